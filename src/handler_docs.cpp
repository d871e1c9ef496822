// Endpoints that read stored scans back as documents: the comparison of two scans.
#include "diff.h"
#include "handler.h"

namespace qelva {

void handler::diffSchema(const httplib::Request& req, httplib::Response& res) {
  const auto scan_a = store_.GetScan(ParseID(QueryValue(req, "scan_a")));
  const auto scan_b = store_.GetScan(ParseID(QueryValue(req, "scan_b")));
  if (!scan_a || !scan_b) {
    writeError(res, 404, "扫描记录不存在");
    return;
  }
  // A stored schema that cannot be decoded compares as whatever could be read.
  Schema a, b;
  (void)json::DecodeText(scan_a->SchemaJSON, a);
  (void)json::DecodeText(scan_b->SchemaJSON, b);
  const SchemaDiff diff = DiffSchemas(a, b);
  writeJSON(res, 200,
            DiffAnswer{diff, a.Database, b.Database, scan_a->ScannedAt, scan_b->ScannedAt});
}

}  // namespace qelva
