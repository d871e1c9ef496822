// Endpoints that reach a scanned server: testing a connection, listing its databases and
// scanning one of them (structure, then AI inference, then storage, then the answer).
#include "api/handler.h"
#include "scan/scanner.h"

namespace qelva {
namespace {

sql::ConnectParams ParamsOf(const Connection& conn, std::string database) {
  return sql::ConnectParams{conn.Host, conn.Port, conn.User, conn.Password, std::move(database)};
}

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

}  // namespace

void handler::testConn(const httplib::Request& req, httplib::Response& res) {
  Connection conn;
  (void)json::DecodeFirstValue(req.body, conn);  // the test goes on with what could be read
  if (conn.ID != 0 && conn.Password.empty()) {
    if (auto stored = store_.GetConn(conn.ID)) conn.Password = stored->Password;
  }
  auto db = openDB(conn.DBType, ParamsOf(conn, ""));
  if (!db) {
    writeError(res, 400, db.error().message);
    return;
  }
  if (auto s = db->Ping(); !s) {
    writeError(res, 400, s.error().message);
    return;
  }
  writeOk(res, "连接成功");
}

void handler::listDatabases(const httplib::Request& req, httplib::Response& res) {
  const auto conn = store_.GetConn(ParseID(QueryValue(req, "conn_id")));
  if (!conn) {
    writeError(res, 404, "连接不存在");
    return;
  }
  auto db = openDB(conn->DBType, ParamsOf(*conn, ""));
  if (!db) {
    writeError(res, 400, db.error().message);
    return;
  }
  auto names = ListDatabases(*db, conn->DBType);
  if (!names) {
    writeError(res, 400, names.error().message);
    return;
  }
  writeJSON(res, 200, *names);
}

void handler::scan(const httplib::Request& req, httplib::Response& res) {
  const int64_t conn_id = ParseID(FormValue(req, "conn_id"));
  const std::string database = FormValue(req, "database");
  const auto conn = store_.GetConn(conn_id);
  if (!conn) {
    writeError(res, 404, "连接不存在");
    return;
  }
  auto db = openDB(conn->DBType, ParamsOf(*conn, database));
  if (!db) {
    writeError(res, 400, db.error().message);
    return;
  }
  auto schema = ScanSchema(*db, conn->DBType, database, 3);
  db->Close();  // the server is not needed any more while the AI answers
  if (!schema) {
    writeError(res, 500, schema.error().message);
    return;
  }

  // The client is taken once; a settings change during inference does not affect it.
  const std::shared_ptr<const aiClient> client = settings_.Client();
  auto meanings = client->InferComments(*schema);

  // Structure read means the scan is stored, whether inference ran or not. A store that
  // cannot keep the scan (or its AI comments) is reported instead of a result that looks
  // kept but is not.
  Status comments_saved;
  if (meanings) comments_saved = store_.SaveAIComments(conn_id, database, *meanings);
  ScanRecord record;
  record.ConnID = conn_id;
  record.Database = database;
  record.TableCount = static_cast<int64_t>(schema->Tables.size());
  record.AIModel = settings_.Model();
  auto schema_text = json::Encode(*schema);
  if (!schema_text) {
    writeError(res, 500, schema_text.error().message);
    return;
  }
  record.SchemaJSON = std::move(*schema_text);
  const Status scan_saved = store_.SaveScan(record);
  if (!scan_saved || !comments_saved) {
    writeError(res, 500, (!scan_saved ? scan_saved : comments_saved).error().message);
    return;
  }
  if (meanings) {
    writeJSON(res, 200, ScanAnswer{*schema, &*meanings, ""});
  } else {
    writeJSON(res, 206, ScanAnswer{*schema, nullptr, meanings.error().message});
  }
}

}  // namespace qelva
