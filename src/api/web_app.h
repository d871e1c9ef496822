// The browser application at "/": the page, its scripts and its style, each built into
// the executable from web/.
//
// Thread-safe: no shared state.
#pragma once

#include <httplib.h>

#include "web_files.h"  // the embedded files it serves (kWebIndexHtml, ...)

namespace qelva {

// Registered under "/": the page for "/" (200, text/html), its ES modules at "/main.js",
// "/api.js", ... "/views/docs.js", ... (text/javascript), its style at "/app.css", a 301 to
// "./" for a path ending in "/index.html", and 404 "404 page not found" for every other path.
void ServeWebApp(const httplib::Request& req, httplib::Response& res);

}  // namespace qelva
