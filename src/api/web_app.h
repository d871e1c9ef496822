// The browser application at "/": the page, its scripts and its style, each built into
// the executable from web/.
//
// Thread-safe: no shared state.
#pragma once

#include <httplib.h>

#include <string_view>

namespace qelva {

// Built from web/index.html, web/app.css, and the modules the export page carries too:
// web/markup.js, web/relations.js and web/diagram.js.
extern const std::string_view kWebIndexHtml;
extern const std::string_view kWebAppCss;
extern const std::string_view kWebMarkupJs;
extern const std::string_view kWebRelationsJs;
extern const std::string_view kWebDiagramJs;

// Registered under "/": the page for "/" (200, text/html), its ES modules at "/main.js",
// "/api.js", ... "/views/docs.js", ... (text/javascript), its style at "/app.css", a 301 to
// "./" for a path ending in "/index.html", and 404 "404 page not found" for every other path.
void ServeWebApp(const httplib::Request& req, httplib::Response& res);

}  // namespace qelva
