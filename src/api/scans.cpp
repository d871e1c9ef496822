// Endpoints of the stored scans: the list and one scan's schema.
#include "api/handler.h"

namespace qelva {

void handler::listScans(const httplib::Request& req, httplib::Response& res) {
  writeJSON(res, 200, store_.ListScans(ParseID(QueryValue(req, "conn_id"))));
}

namespace {

// The schema answer: conn_id, database, tables.
struct SchemaAnswer {
  int64_t conn_id;
  const Schema& schema;
};

void Write(json::Writer& w, const SchemaAnswer& a) {
  w.BeginObject();
  w.Key("conn_id");
  w.Int(a.conn_id);
  w.Key("database");
  w.String(a.schema.Database);
  w.Key("tables");
  json::Write(w, a.schema.Tables);
  w.EndObject();
}

}  // namespace

void handler::getSchema(const httplib::Request& req, httplib::Response& res) {
  auto scan = store_.GetScan(ParseID(QueryValue(req, "scan_id")));
  if (!scan) {
    WriteError(res, 404, "未找到");
    return;
  }
  Schema schema;
  (void)json::DecodeTaken(std::move(scan->SchemaJSON), schema);  // what could be read is used
  writeJSON(res, 200, SchemaAnswer{scan->ConnID, schema});
}

}  // namespace qelva
