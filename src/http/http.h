// The HTTP layer: the router with its path handling, the server that runs every
// connection on its own thread, the answer helpers shared by all endpoints (JSON answers,
// file streaming), request parameters, the cross-site guard, and the browser page at "/".
//
// Thread-safe: a Router is filled before serving and only read afterwards; the answer
// and parameter helpers keep no state. Server::Stop may be called from any thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace qelva {

// The browser application, built from web/index.html, web/app.js and web/app.css.
extern const std::string_view kWebIndexHtml;
extern const std::string_view kWebAppJs;
extern const std::string_view kWebAppCss;

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// ---------------------------------------------------------------------------------------
// Routing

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

// The browser application, registered under "/": the page for "/" (200, text/html), its
// script at "/app.js" and style at "/app.css", a 301 to "./" for a path ending in
// "/index.html", and 404 "404 page not found" for every other path.
void serveWebApp(const httplib::Request& req, httplib::Response& res);

// ---------------------------------------------------------------------------------------
// Answers

// Sets the status and a JSON answer: Content-Type "application/json", `encoded` and a
// newline, or an empty body when encoding failed.
void writeEncodedJSON(httplib::Response& res, int status, const Result<std::string>& encoded);

// Answers `value` as compact JSON (any value with a json::Write overload).
template <class T>
void writeJSON(httplib::Response& res, int status, const T& value) {
  writeEncodedJSON(res, status, json::Encode(value, json::Style::kCompact));
}

// Answers {"error": text}.
void writeError(httplib::Response& res, int status, std::string_view text);

// Answers 200 {"ok": text}.
void writeOk(httplib::Response& res, std::string_view text);

// Streams the file at `path` as the answer, in chunks, never holding it whole. Content
// type "text/markdown; charset=utf-8" for a ".md" extension in any letter case,
// "text/html; charset=utf-8" otherwise. When the file does not open: 500 {"error":
// "open <path>: <reason>"}. A read failure part way ends the answer where it stopped.
void serveFile(httplib::Response& res, const std::string& path);

// The content type serveFile sends for `path`.
std::string_view FileContentType(std::string_view path);

// 200 {"status":"ok"}, whatever the method and parameters.
void health(const httplib::Request& req, httplib::Response& res);

// ---------------------------------------------------------------------------------------
// Request parameters

// The first value of `name` from the URL-encoded form body of a POST, PUT or PATCH
// request, else the first from the query string; "" when neither has it. A multipart
// body's fields count after the query string.
std::string FormValue(const httplib::Request& req, std::string_view name);

// The first value of `name` in the query string; "" when absent.
std::string QueryValue(const httplib::Request& req, std::string_view name);

// Name/value pairs of a URL-encoded text in order: "&" separates pairs, "+" is a blank,
// %XX escapes are decoded; a pair with a bad escape or a ";" in it is skipped.
std::vector<std::pair<std::string, std::string>> ParseURLEncoded(std::string_view text);

// A decimal 64-bit integer with an optional sign; 0 for anything else (blanks,
// fractions, overflow, the empty text).
int64_t ParseID(std::string_view text);

// ---------------------------------------------------------------------------------------
// Cross-site guard

// Origins from a comma-separated list ("https://a.example, http://b:8080"): blanks
// around entries and a trailing "/" dropped, empty entries skipped.
std::vector<std::string> ParseAllowedOrigins(std::string_view list);

// Whether a request must be refused (403 {"error":"禁止跨站请求"}). Only paths under
// "/api/" are guarded. Refused: an Origin that is neither "http://" + Host nor allowed;
// a Sec-Fetch-Site other than "same-origin" or "none" unless the Origin is allowed;
// and, while `listen_host` is a loopback address or "localhost", a Host (port
// stripped) that is none of those nor the host of an allowed origin. Host names compare
// regardless of ASCII letter case. A request without these headers passes.
bool RefuseCrossSite(std::string_view path, const httplib::Headers& headers,
                     std::string_view listen_host, const std::vector<std::string>& allowed);

// ---------------------------------------------------------------------------------------
// Server

// One HTTP/1.1 server. Every connection runs on its own thread, so a slow request never
// holds up another; there are no read, write or idle time-outs. Every request, whatever
// its method, passes the cross-site guard and then reaches the router. Request bodies
// are read whole before the handler runs.
class Server final {
 public:
  // `allowed_origins`: the comma-separated list of origins that pass the guard.
  Server(Router router, std::string_view allowed_origins);
  ~Server();  // stops and waits for Serve to return
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host + ":" + port, the two joined as they stand ("" host: every local
  // address; "0" port: a free one). Returns the bound port. Fails with the reason, e.g.
  // "listen tcp 127.0.0.1:5000: bind: address already in use" or "listen tcp: lookup
  // tcp/abc: unknown port".
  [[nodiscard]] Result<int> Bind(std::string_view host, std::string_view port);

  // Serves on the bound socket until Stop() (then succeeds) or until accepting fails.
  [[nodiscard]] Status Serve();

  // Bind, then Serve.
  [[nodiscard]] Status Listen(std::string_view host, std::string_view port);

  // Closes the listener and every open connection. Serve returns once the requests in
  // progress have ended. Safe from any thread, also before Serve has started.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelva
