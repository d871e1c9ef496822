// The browser application at "/": the page, its scripts and its style, each built into
// the executable from web/.
//
// Thread-safe: no shared state.
#pragma once

#include <httplib.h>

#include <string_view>

namespace qelva {

// Built from web/index.html, web/app.js, web/app.css and web/diagram.js (which the export
// page carries too).
extern const std::string_view kWebIndexHtml;
extern const std::string_view kWebAppJs;
extern const std::string_view kWebAppCss;
extern const std::string_view kWebDiagramJs;

// Registered under "/": the page for "/" (200, text/html), its scripts at "/app.js" and
// "/diagram.js", its style at "/app.css", a 301 to "./" for a path ending in "/index.html",
// and 404 "404 page not found" for every other path.
void ServeWebApp(const httplib::Request& req, httplib::Response& res);

}  // namespace qelva
