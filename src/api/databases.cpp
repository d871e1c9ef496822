// Endpoints that reach a scanned server: testing a connection, listing its databases and
// scanning one of them (a ScanJob runs the scan; here its result becomes the answer).
#include "api/handler.h"
#include "scan/scan_job.h"
#include "scan/scanner.h"

namespace qelva {
namespace {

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

int StatusOf(ScanFailureClass failure) {
  switch (failure) {
    case ScanFailureClass::kNotFound:
      return 404;
    case ScanFailureClass::kBadRequest:
      return 400;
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

void handler::scan(const httplib::Request& req, httplib::Response& res) {
  // A SQLite file outside the allowed folder is refused before the scan opens it.
  if (const auto stored = store_.GetConn(ParseID(FormValue(req, "conn_id")))) {
    if (auto openable = Openable(*stored); !openable) {
      WriteError(res, 400, openable.error().message);
      return;
    }
  }
  // The client is taken once; a settings change during the scan does not affect it.
  ScanJob job(store_, settings_.Client(), [this] { return settings_.Model(); });
  const auto outcome = job.Run(ParseID(FormValue(req, "conn_id")), FormValue(req, "database"));
  if (!outcome) {
    WriteError(res, StatusOf(outcome.error().failure_class), outcome.error().message);
    return;
  }
  if (outcome->meanings) {
    writeJSON(res, 200, ScanAnswer{outcome->schema, &*outcome->meanings, ""});
  } else {
    writeJSON(res, 206, ScanAnswer{outcome->schema, nullptr, outcome->meanings.error().message});
  }
}

}  // namespace qelva
