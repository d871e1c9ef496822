// The route table: every endpoint of the API and the browser application.
#include "api/endpoints.h"
#include "api/web_app.h"

namespace qelva {
namespace {

// The method of `endpoints` as a handler; `endpoints` must outlive the router.
template <class C>
Handler Bound(C& endpoints, void (C::*method)(const httplib::Request&, httplib::Response&)) {
  // Captures the object by reference and the member pointer by value. The returned Handler holds
  // no copy of the endpoints, hence the lifetime rule.
  return [&endpoints, method](const httplib::Request& req, httplib::Response& res) {
    (endpoints.*method)(req, res);
  };
}

}  // namespace

// Builds the whole table first, then registers it in order. The first failing pattern ends the
// loop with that status, and the routes before it stay registered.
Status Endpoints::registerRoutes(Router& router) {
  // Holds a ready Handler rather than a member pointer, so free functions (health, ServeWebApp),
  // the access guard's login and methods of every endpoint class share one table.
  struct Route {
    const char* pattern;
    Handler handler;
  };
  // The route table, in registration order; the browser application comes last.
  const Route routes[] = {
      {"/api/health", health},
      {"/api/login", Bound(services_.access, &AccessGuard::Login)},
      {"/api/settings", Bound(settings_, &SettingsEndpoints::settings)},
      {"/api/connections", Bound(connections_, &ConnectionEndpoints::listConns)},
      {"/api/connections/save", Bound(connections_, &ConnectionEndpoints::saveConn)},
      {"/api/connections/test", Bound(connections_, &ConnectionEndpoints::testConn)},
      {"/api/connections/delete", Bound(connections_, &ConnectionEndpoints::deleteConn)},
      {"/api/connections/demo", Bound(connections_, &ConnectionEndpoints::addDemoConn)},
      {"/api/databases", Bound(databases_, &DatabaseEndpoints::listDatabases)},
      {"/api/scan", Bound(scans_, &ScanEndpoints::scan)},
      {"/api/scans", Bound(scans_, &ScanEndpoints::listScans)},
      {"/api/scans/delete", Bound(scans_, &ScanEndpoints::deleteScan)},
      {"/api/scans/reask", Bound(scans_, &ScanEndpoints::reaskScan)},
      {"/api/jobs", Bound(jobs_endpoints_, &JobEndpoints::listJobs)},
      {"/api/jobs/progress", Bound(jobs_endpoints_, &JobEndpoints::getJobProgress)},
      {"/api/jobs/cancel", Bound(jobs_endpoints_, &JobEndpoints::cancelJob)},
      {"/api/schema", Bound(scans_, &ScanEndpoints::getSchema)},
      {"/api/diff", Bound(documents_, &DocumentEndpoints::diffSchema)},
      {"/api/comments", Bound(comments_, &CommentEndpoints::getComments)},
      {"/api/comments/save", Bound(comments_, &CommentEndpoints::saveComment)},
      {"/api/comments/accept", Bound(comments_, &CommentEndpoints::acceptComment)},
      {"/api/comments/accept_all", Bound(comments_, &CommentEndpoints::acceptAll)},
      {"/api/coverage", Bound(comments_, &CommentEndpoints::getCoverage)},
      {"/api/export/html/", Bound(documents_, &DocumentEndpoints::exportHTML)},
      {"/api/export/markdown/", Bound(documents_, &DocumentEndpoints::exportMarkdown)},
      {"/api/export/writeback/", Bound(documents_, &DocumentEndpoints::exportWriteback)},
      {"/", ServeWebApp},
  };
  // "/" is the table's last entry, so it is registered after every API pattern.
  for (const Route& route : routes) {
    if (auto s = router.Handle(route.pattern, route.handler); !s) return s;
  }
  // The default Status, returned once every pattern has been registered.
  return {};
}

}  // namespace qelva
