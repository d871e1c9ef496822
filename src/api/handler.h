// The endpoint methods of the JSON API and the route table that binds them.
//
// Thread-safe: every request runs on its own thread. The store serialises its own
// operations; the AI settings and the current client are read and replaced under the
// settings lock, so a request sees the old or the new settings, never a mix.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "api/settings.h"
#include "http/http.h"
#include "scan/scan_job.h"
#include "scan/scan_progress.h"
#include "store/store.h"

namespace qelva {

// The endpoint methods, one file per resource (settings, connections, scan, scans,
// comments, documents) and the route table (routes.cpp); each answers one request with
// writeJSON (or serveFile).
class handler final {
 public:
  // `access` decides who may change where secrets go and answers the login.
  handler(Settings& settings, Store& store, AccessGuard& access)
      : settings_(settings), store_(store), access_(access) {}

  // Registers the API routes, the login and then the browser application at "/".
  [[nodiscard]] Status Register(Router& router);

  void settings(const httplib::Request& req, httplib::Response& res);

  void listConns(const httplib::Request& req, httplib::Response& res);
  void saveConn(const httplib::Request& req, httplib::Response& res);
  void testConn(const httplib::Request& req, httplib::Response& res);
  void deleteConn(const httplib::Request& req, httplib::Response& res);
  // Adds the connection to the built-in demo database (written on first use), or answers
  // the one added before.
  void AddDemoConn(const httplib::Request& req, httplib::Response& res);

  void listDatabases(const httplib::Request& req, httplib::Response& res);
  void scan(const httplib::Request& req, httplib::Response& res);

  void listScans(const httplib::Request& req, httplib::Response& res);
  void deleteScan(const httplib::Request& req, httplib::Response& res);
  void getSchema(const httplib::Request& req, httplib::Response& res);
  void ReaskScan(const httplib::Request& req, httplib::Response& res);

  // Long work (scans, re-asking): the list, one job's progress, cancelling one.
  void ListJobs(const httplib::Request& req, httplib::Response& res);
  void GetJobProgress(const httplib::Request& req, httplib::Response& res);
  void CancelJob(const httplib::Request& req, httplib::Response& res);

  void getComments(const httplib::Request& req, httplib::Response& res);
  void saveComment(const httplib::Request& req, httplib::Response& res);
  void acceptComment(const httplib::Request& req, httplib::Response& res);
  void acceptAll(const httplib::Request& req, httplib::Response& res);
  void getCoverage(const httplib::Request& req, httplib::Response& res);

  void diffSchema(const httplib::Request& req, httplib::Response& res);
  void exportHTML(const httplib::Request& req, httplib::Response& res);
  void exportMarkdown(const httplib::Request& req, httplib::Response& res);
  void exportWriteback(const httplib::Request& req, httplib::Response& res);

 private:
  // The scan named by the rest of the request path after `prefix`, or a 404 answer.
  std::optional<StoredScan> ExportedScan(const httplib::Request& req, std::string_view prefix,
                                         httplib::Response& res);
  // 409 {"cancelled": true, "error": "扫描已取消"}: the answer of a cancelled job.
  static void WriteCancelled(httplib::Response& res);
  // Registers the job named by the request's "job_id" (a fresh id when there is none) and
  // names it in the X-Qelva-Job header; null, with a 409 answer, when the id is malformed
  // or taken.
  std::shared_ptr<JobProgress> StartJob(const httplib::Request& req, httplib::Response& res,
                                        std::string kind, int64_t conn_id, std::string database,
                                        int64_t scan_id = 0);
  // A scan job under the current settings (client, model, sample masking) that reports to
  // `progress`; the client is taken once, so a settings change meanwhile does not affect it.
  ScanJob MakeScanJob(JobProgress& progress);
  // Ends `progress` after `failure` and answers: the cancelled answer, or `status`.
  static void FinishFailedJob(JobProgress& progress, const ScanFailure& failure, int status,
                              httplib::Response& res);
  // `conn` with the file of a SQLite connection as it may be opened (AllowedSqlitePath
  // under the current configuration); other connections unchanged.
  Result<Connection> Openable(Connection conn) const;
  // DataDir/exports/<scan id>.
  std::string ExportDir(int64_t scan_id) const;

  Settings& settings_;
  Store& store_;
  AccessGuard& access_;
  JobRegistry jobs_;
};

}  // namespace qelva
