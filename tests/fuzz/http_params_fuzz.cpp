// Path cleaning and routing, URL-encoded forms and ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"

namespace {

// Built once on the first call and shared by every input. Each route answers 200, so only path
// matching is exercised: routes ending in a slash, one without, and the root.
const qelva::Router& TheRouter() {
  static const qelva::Router router = [] {
    qelva::Router r;
    auto ok = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
    for (const char* p : {"/api/health", "/api/export/html/", "/api/export/markdown/", "/"}) {
      (void)r.Handle(p, ok);
    }
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string clean = qelva::CleanPath(input);
  // Abort unless the cleaned path is non-empty, starts with '/', and is left unchanged by a second
  // cleaning.
  if (clean.empty() || clean.front() != '/') std::abort();
  if (qelva::CleanPath(clean) != clean) std::abort();

  httplib::Request req;
  req.method = "GET";
  // The raw input goes in as both path and target, so Dispatch sees paths CleanPath never touched.
  req.path = std::string(input);
  req.target = req.path;
  httplib::Response res;
  TheRouter().Dispatch(req, res);

  for (const auto& [key, value] : qelva::ParseURLEncoded(input)) {
    (void)key;
    (void)value;
  }
  (void)qelva::ParseID(input);
  (void)qelva::ParseAllowedOrigins(input);
  return 0;
}
