// The router: exact and prefix patterns, the longest match wins, request paths cleaned
// and redirected before dispatch.
//
//   Router router;
//   auto list_jobs = [](const httplib::Request& req, httplib::Response& res) {
//     writeJSON(res, 200, JobList{...});
//   };
//   // Exact: "/api/jobs" alone, whatever its query string.
//   if (auto s = router.Handle("/api/jobs", list_jobs); !s) return s;
//   // Prefix: "/api/export/html/" and every path below it; the handler reads the rest of
//   // req.path ("/api/export/html/7" names scan 7).
//   if (auto s = router.Handle("/api/export/html/", export_html); !s) return s;
//   Server server(std::move(router), allowed_origins, &access);  // filled, then served
//
// The service registers its routes in one table (api/routes.cpp); a new endpoint is one
// line there.
//
// Thread-safe: a Router is filled before serving and only read afterwards.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelva {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Patterns: one ending in "/" is a prefix pattern and matches itself and every path
// below it; any other pattern matches exactly that path. The longest matching pattern
// wins; the query string plays no part.
//
// Before dispatch, on the percent-decoded path: a path with "." or ".." elements or
// repeated slashes is redirected (301) to its cleaned form, a trailing slash kept; a
// request for a prefix pattern without its trailing "/" that no exact pattern takes is
// redirected (301) to the path with the "/". Both keep the query string. A path that no
// pattern matches answers 404 "404 page not found".
class Router final {
 public:
  // Fails, registering nothing, for a pattern that is empty, does not begin with "/",
  // or is already registered, and for an empty handler.
  [[nodiscard]] Status Handle(const std::string& pattern, Handler handler);

  // Answers one request.
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;

 private:
  // The handler of the longest pattern matching `path`, or null.
  const Handler* Match(const std::string& path) const;
  // Whether `path` names a prefix pattern without its "/" and no exact pattern.
  bool NeedsSlash(const std::string& path) const;

  std::map<std::string, Handler> patterns_;  // every pattern, exact and prefix
  std::vector<std::string> prefixes_;        // the prefix patterns, longest first
};

// The cleaned form of a request path: "/" for "", a leading "/" added, "." and ".."
// elements resolved, repeated slashes folded, a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace qelva
