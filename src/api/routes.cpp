// The route table: every endpoint of the API and the browser application.
#include "api/handler.h"
#include "api/web_app.h"

namespace qelva {

Status handler::Register(Router& router) {
  using Method = void (handler::*)(const httplib::Request&, httplib::Response&);
  struct Route {
    const char* pattern;
    Method method;
  };
  // The route table, in registration order; the browser application comes last.
  const Route routes[] = {
      {"/api/settings", &handler::settings},
      {"/api/connections", &handler::listConns},
      {"/api/connections/save", &handler::saveConn},
      {"/api/connections/test", &handler::testConn},
      {"/api/connections/delete", &handler::deleteConn},
      {"/api/connections/demo", &handler::AddDemoConn},
      {"/api/databases", &handler::listDatabases},
      {"/api/scan", &handler::scan},
      {"/api/scans", &handler::listScans},
      {"/api/scans/delete", &handler::deleteScan},
      {"/api/scans/reask", &handler::ReaskScan},
      {"/api/jobs", &handler::ListJobs},
      {"/api/jobs/progress", &handler::GetJobProgress},
      {"/api/jobs/cancel", &handler::CancelJob},
      {"/api/schema", &handler::getSchema},
      {"/api/diff", &handler::diffSchema},
      {"/api/comments", &handler::getComments},
      {"/api/comments/save", &handler::saveComment},
      {"/api/comments/accept", &handler::acceptComment},
      {"/api/comments/accept_all", &handler::acceptAll},
      {"/api/coverage", &handler::getCoverage},
      {"/api/export/html/", &handler::exportHTML},
      {"/api/export/markdown/", &handler::exportMarkdown},
      {"/api/export/writeback/", &handler::exportWriteback},
  };
  if (auto s = router.Handle("/api/health", health); !s) return s;
  auto login = [this](const httplib::Request& req, httplib::Response& res) {
    access_.Login(req, res);
  };
  if (auto s = router.Handle("/api/login", login); !s) return s;
  for (const Route& route : routes) {
    const Method method = route.method;
    auto bound = [this, method](const httplib::Request& req, httplib::Response& res) {
      (this->*method)(req, res);
    };
    if (auto s = router.Handle(route.pattern, bound); !s) return s;
  }
  return router.Handle("/", ServeWebApp);
}

}  // namespace qelva
