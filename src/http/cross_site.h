// The cross-site guard: the service has no login on loopback, so its API refuses
// requests that come from other sites, other local ports or, through DNS rebinding,
// other host names.
//
// Thread-safe: no shared state.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <vector>

namespace qelva {

inline constexpr std::string_view kCrossSiteText = "禁止跨站请求";

// Whether `host` (an address or name, IPv6 possibly in brackets) is a loopback address
// or "localhost".
bool IsLoopbackHost(std::string_view host);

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

}  // namespace qelva
