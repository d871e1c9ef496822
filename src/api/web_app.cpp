#include "api/web_app.h"

#include "http/answers.h"

namespace qelva {

void ServeWebApp(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (path.ends_with("/index.html")) {
    LocalRedirect(req, res, "./");
    return;
  }
  if (path == "/index.html/") {
    LocalRedirect(req, res, "../index.html");
    return;
  }
  // The page and the files it loads, each built into the executable.
  struct Asset {
    std::string_view path, type, body;
  };
  const Asset assets[] = {
      {"/", kHtmlType, kWebIndexHtml},
      {"/app.js", "text/javascript; charset=utf-8", kWebAppJs},
      {"/app.css", "text/css; charset=utf-8", kWebAppCss},
      {"/diagram.js", "text/javascript; charset=utf-8", kWebDiagramJs},
  };
  for (const Asset& asset : assets) {
    if (path != asset.path) continue;
    res.status = 200;
    SetHeader(res, "Content-Type", asset.type);
    res.body = asset.body;
    return;
  }
  NotFound(res);
}

}  // namespace qelva
