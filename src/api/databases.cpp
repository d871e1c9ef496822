// Endpoints that reach a scanned server: testing a connection, listing its databases and
// scanning one of them (a ScanJob runs the scan; here its result becomes the answer).
#include "api/handler.h"
#include "scan/scan_job.h"
#include "scan/scanner.h"

namespace qelva {
namespace {

constexpr std::string_view kNoDatabaseName = "参数错误：请指定要扫描的数据库";

// The scan answer: {"ai": meanings, "schema": …} or {"ai_error": text, "schema": …}.
struct ScanAnswer {
  const Schema& schema;
  const TableMeanings* meanings;  // null when inference did not run
  std::string ai_error;
};

void Write(json::Writer& w, const ScanAnswer& a) {
  w.BeginObject();
  if (a.meanings != nullptr) {
    w.Key("ai");
    json::Write(w, *a.meanings);
  } else {
    w.Key("ai_error");
    w.String(a.ai_error);
  }
  w.Key("schema");
  Write(w, a.schema);
  w.EndObject();
}

// The scan answer's text with the schema as the store encoded it: the bytes Write(ScanAnswer)
// gives, without encoding a large schema a second time.
Result<std::string> ScanAnswerText(const ScanOutcome& outcome) {
  json::Writer w;
  w.BeginObject();
  if (outcome.meanings) {
    w.Key("ai");
    json::Write(w, *outcome.meanings);
  } else {
    w.Key("ai_error");
    w.String(outcome.meanings.error().message);
  }
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  if (!text) return text;
  text->pop_back();  // the closing brace, put back after the schema
  text->reserve(text->size() + outcome.schema_json.size() + 12);
  *text += ",\"schema\":";
  *text += outcome.schema_json;
  *text += '}';
  return text;
}

int StatusOf(ScanFailureClass failure) {
  switch (failure) {
    case ScanFailureClass::kNotFound:
      return 404;
    case ScanFailureClass::kBadRequest:
      return 400;
    case ScanFailureClass::kCancelled:
      return 409;
    case ScanFailureClass::kInternal:
      break;
  }
  return 500;
}

}  // namespace

void handler::testConn(const httplib::Request& req, httplib::Response& res) {
  Connection conn;
  (void)json::DecodeFirstValue(req.body, conn);  // the test goes on with what could be read
  if (conn.ID != 0 && conn.Password.empty()) {
    if (auto stored = store_.GetConn(conn.ID)) conn.Password = stored->Password;
  }
  auto openable = Openable(std::move(conn));
  if (!openable) {
    WriteError(res, 400, openable.error().message);
    return;
  }
  conn = std::move(*openable);
  auto db = openDB(conn.DBType, ConnectParamsOf(conn, ""));
  if (!db) {
    WriteError(res, 400, db.error().message);
    return;
  }
  if (auto s = db->Ping(); !s) {
    WriteError(res, 400, s.error().message);
    return;
  }
  WriteOk(res, "连接成功");
}

void handler::listDatabases(const httplib::Request& req, httplib::Response& res) {
  const auto stored = store_.GetConn(ParseID(QueryValue(req, "conn_id")));
  if (!stored) {
    WriteError(res, 404, "连接不存在");
    return;
  }
  const auto conn = Openable(*stored);
  if (!conn) {
    WriteError(res, 400, conn.error().message);
    return;
  }
  auto db = openDB(conn->DBType, ConnectParamsOf(*conn, ""));
  if (!db) {
    WriteError(res, 400, db.error().message);
    return;
  }
  auto names = ListDatabases(*db, conn->DBType);
  if (!names) {
    WriteError(res, 400, names.error().message);
    return;
  }
  writeJSON(res, 200, *names);
}

// A new optional "job_id" names the scan's progress (see scans.cpp); the answer names it
// in the X-Qelva-Job header and is otherwise as it always was.
void handler::scan(const httplib::Request& req, httplib::Response& res) {
  const int64_t conn_id = ParseID(FormValue(req, "conn_id"));
  const std::string database = FormValue(req, "database");
  // Refused before anything is opened: without a database name each dialect reads
  // something else (the login's default database, no schema at all) or fails late.
  // A SQLite file outside the allowed folder is refused before the scan opens it.
  if (const auto stored = store_.GetConn(conn_id)) {
    if (database.empty()) {
      WriteError(res, 400, kNoDatabaseName);
      return;
    }
    if (auto openable = Openable(*stored); !openable) {
      WriteError(res, 400, openable.error().message);
      return;
    }
  }
  const auto progress = StartJob(req, res, "scan", conn_id, database);
  if (!progress) return;
  JobProgress& job_progress = *progress;
  const auto outcome = MakeScanJob(job_progress).Run(conn_id, database);
  if (!outcome) {
    FinishFailedJob(job_progress, outcome.error(), StatusOf(outcome.error().failure_class), res);
    return;
  }
  job_progress.Finish(JobState::kDone);
  if (!outcome->schema_json.empty()) {
    WriteEncodedJSON(res, outcome->meanings ? 200 : 206, ScanAnswerText(*outcome));
    return;
  }
  if (outcome->meanings) {
    writeJSON(res, 200, ScanAnswer{outcome->schema, &*outcome->meanings, ""});
  } else {
    writeJSON(res, 206, ScanAnswer{outcome->schema, nullptr, outcome->meanings.error().message});
  }
}

}  // namespace qelva
