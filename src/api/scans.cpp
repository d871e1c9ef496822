// Endpoints of the stored scans: the list, one scan's schema, deleting one.
#include <filesystem>
#include <system_error>

#include "api/handler.h"

namespace qelva {

// ?light=1 lists the records without their schema texts, from the store's index: what the
// page needs to count scans and fill its lists, at a cost that does not grow with the
// schemas. Without it every record comes with its schema text, as it always has.
void handler::listScans(const httplib::Request& req, httplib::Response& res) {
  const int64_t conn_id = ParseID(QueryValue(req, "conn_id"));
  if (QueryValue(req, "light") == "1") {
    writeJSON(res, 200, ScanSummaries{store_.ListScanSummaries(conn_id)});
    return;
  }
  writeJSON(res, 200, store_.ListScans(conn_id));
}

// The scan's record and file go, and its export folder; the comments of its database stay.
void handler::deleteScan(const httplib::Request& req, httplib::Response& res) {
  const int64_t id = ParseID(FormValue(req, "id"));
  if (auto s = store_.DeleteScan(id); !s) {
    if (s.error().kind == ErrorKind::kNotFound) {
      WriteError(res, 404, "未找到");
    } else {
      WriteError(res, 500, s.error().message);
    }
    return;
  }
  std::error_code ignored;  // an export folder that cannot be removed is only a leftover
  std::filesystem::remove_all(ExportDir(id), ignored);
  WriteOk(res, "deleted");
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
