// The browser application at "/": the page, its script and its style, each built into
// the executable from web/.
//
// Thread-safe: no shared state.
#pragma once

#include <httplib.h>

#include <string_view>

namespace qelva {

// Built from web/index.html, web/app.js and web/app.css.
extern const std::string_view kWebIndexHtml;
extern const std::string_view kWebAppJs;
extern const std::string_view kWebAppCss;

// Registered under "/": the page for "/" (200, text/html), its script at "/app.js" and
// style at "/app.css", a 301 to "./" for a path ending in "/index.html", and 404 "404 page
// not found" for every other path.
void ServeWebApp(const httplib::Request& req, httplib::Response& res);

}  // namespace qelva
