/*
 * Serves the browser application built into the executable: it redirects index.html paths, then
 * matches the request path exactly against a fixed table of embedded assets, and answers 404 for
 * anything else.
 */
#include "api/web_app.h"

#include "http/answers.h"
#include "web_files.h"

namespace qelva {

void ServeWebApp(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // Checked before the table, so "/index.html" goes to "/" and "/views/index.html" goes to its own
  // folder instead of failing the lookup.
  if (path.ends_with("/index.html")) {
    LocalRedirect(req, res, "./");
    return;
  }
  // With the trailing slash the browser treats index.html as a folder, so "../index.html" climbs
  // back to "/index.html", which the rule above then sends to "./".
  if (path == "/index.html/") {
    LocalRedirect(req, res, "../index.html");
    return;
  }
  // The page and the files it loads, each built into the executable.
  struct Asset {
    std::string_view path, type, body;
  };
  constexpr std::string_view kJs = "text/javascript; charset=utf-8";
  const Asset assets[] = {
      {"/", kHtmlType, kWebIndexHtml},
      {"/app.css", "text/css; charset=utf-8", kWebAppCss},
      {"/main.js", kJs, kWebMainJs},
      {"/api.js", kJs, kWebApiJs},
      {"/markup.js", kJs, kWebMarkupJs},
      {"/relations.js", kJs, kWebRelationsJs},
      {"/markdown.js", kJs, kWebMarkdownJs},
      {"/state.js", kJs, kWebStateJs},
      {"/ui.js", kJs, kWebUiJs},
      {"/diagram.js", kJs, kWebDiagramJs},
      {"/views/shell.js", kJs, kWebViewsShellJs},
      {"/views/dashboard.js", kJs, kWebViewsDashboardJs},
      {"/views/connections.js", kJs, kWebViewsConnectionsJs},
      {"/views/scan.js", kJs, kWebViewsScanJs},
      {"/views/jobs.js", kJs, kWebViewsJobsJs},
      {"/views/panels.js", kJs, kWebViewsPanelsJs},
      {"/views/panel_list.js", kJs, kWebViewsPanelListJs},
      {"/views/docs.js", kJs, kWebViewsDocsJs},
      {"/views/print.js", kJs, kWebViewsPrintJs},
      {"/views/diff.js", kJs, kWebViewsDiffJs},
      {"/views/comments.js", kJs, kWebViewsCommentsJs},
      {"/views/settings.js", kJs, kWebViewsSettingsJs},
  };
  // Matching is exact and case-sensitive, so "/app.css/" or "/Main.js" fall through to the 404.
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
