// Endpoints of the scans: scanning a database, the stored scans (the list, one scan's
// schema, deleting one) and asking the AI again for a stored scan's failed tables. A scan
// and a re-ask are long work: each registers a job (see JobEndpoints) named in the answer's
// X-Qelva-Job header, and a cancelled one answers 409 CancelledAnswer.
//
// Thread-safe: see Services.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/services.h"
#include "scan/scan_job.h"

namespace qelva {

// conn_id, database, and an optional job_id naming the job (1–64 of [A-Za-z0-9_-]).
struct ScanRequest {
  int64_t conn_id = 0;
  std::string database;
  std::string job_id;
};
inline constexpr std::tuple kScanRequestFields{Field{"conn_id", &ScanRequest::conn_id},
                                               Field{"database", &ScanRequest::database},
                                               Field{"job_id", &ScanRequest::job_id}};

// {"ai": meanings, "schema": Schema} or {"ai_error": text, "schema": Schema}.
struct ScanAnswer {
  const TableMeanings* ai = nullptr;         // when inference ran
  std::optional<std::string_view> ai_error;  // why it did not, when it did not
  const Schema* schema = nullptr;            // left out while the answer is spliced
};
inline constexpr std::tuple kScanAnswerFields{
    Field{"ai", &ScanAnswer::ai, WhenEmpty::kOmit},
    Field{"ai_error", &ScanAnswer::ai_error, WhenEmpty::kOmit},
    Field{"schema", &ScanAnswer::schema, WhenEmpty::kOmit},
};
void Write(json::Writer& w, const ScanAnswer& value);

// ?conn_id=N (0: every connection) and ?light=1 for the records without their schemas.
struct ScanListRequest {
  int64_t conn_id = 0;
  bool light = false;
};
inline constexpr std::tuple kScanListRequestFields{Field{"conn_id", &ScanListRequest::conn_id},
                                                   Field{"light", &ScanListRequest::light}};

// {"conn_id": N, "database": name, "tables": [Table…]}: the stored schema with its
// connection.
struct SchemaAnswer {
  int64_t conn_id = 0;
  std::optional<std::string_view> database;    // left out while the answer is spliced
  const std::vector<Table>* tables = nullptr;  // left out while the answer is spliced
};
void Write(json::Writer& w, const SchemaAnswer& value);

// ?scan_id=N, and for one page of the schema's tables ?offset=O (0 when absent) and
// ?limit=L.
struct SchemaPageRequest {
  int64_t scan_id = 0;
  int64_t offset = 0;
  std::optional<int64_t> limit;
};
inline constexpr std::tuple kSchemaPageRequestFields{Field{"scan_id", &SchemaPageRequest::scan_id},
                                                     Field{"offset", &SchemaPageRequest::offset},
                                                     Field{"limit", &SchemaPageRequest::limit}};

// {"conn_id": N, "database": name, "table_count": N, "offset": O, "tables": [Table…]}:
// the tables from `offset` on, at most `limit` of them, as stored, and how many the schema
// has in all, so that a page can show the first tables of a large schema at once.
struct SchemaPageAnswer {
  int64_t conn_id = 0;
  std::string database;
  int64_t table_count = 0;
  int64_t offset = 0;
  std::vector<RawJson> tables;
};
void Write(json::Writer& w, const SchemaPageAnswer& value);

// scan_id and an optional job_id, as ScanRequest's.
struct ReaskRequest {
  int64_t scan_id = 0;
  std::string job_id;
};
inline constexpr std::tuple kReaskRequestFields{Field{"scan_id", &ReaskRequest::scan_id},
                                                Field{"job_id", &ReaskRequest::job_id}};

// {"ai": meanings of the tables asked, "asked": n, "scan_id": id}, or "ai_error" in place
// of "ai" when inference did not run.
struct ReaskAnswer {
  const TableMeanings* ai = nullptr;
  std::optional<std::string_view> ai_error;
  int64_t asked = 0;
  int64_t scan_id = 0;
};
inline constexpr std::tuple kReaskAnswerFields{
    Field{"ai", &ReaskAnswer::ai, WhenEmpty::kOmit},
    Field{"ai_error", &ReaskAnswer::ai_error, WhenEmpty::kOmit},
    Field{"asked", &ReaskAnswer::asked},
    Field{"scan_id", &ReaskAnswer::scan_id},
};
void Write(json::Writer& w, const ReaskAnswer& value);

// 409 {"cancelled": true, "error": "扫描已取消"}: the answer of a cancelled job.
struct CancelledAnswer {
  bool cancelled = true;
  std::string_view error;
};
inline constexpr std::tuple kCancelledAnswerFields{
    Field{"cancelled", &CancelledAnswer::cancelled},
    Field{"error", &CancelledAnswer::error},
};
void Write(json::Writer& w, const CancelledAnswer& value);

class ScanEndpoints final {
 public:
  explicit ScanEndpoints(Services& services) : services_(services) {}

  // POST /api/scan, ScanRequest (form) → 200 ScanAnswer; 206 ScanAnswer with "ai_error"
  // when the scan was stored but inference did not run; 400 {"error"} without a database
  // name, for a refused SQLite file or a server that cannot be reached; 404 {"error"} for
  // an unknown connection; 409 {"error"} for a malformed or taken job_id; 409
  // CancelledAnswer; 500 {"error"} when the scan cannot be stored.
  void scan(const httplib::Request& req, httplib::Response& res);

  // GET /api/scans, ScanListRequest (query) → 200 [ScanRecord…] in the order stored,
  // streamed a scan at a time; with light=1, the records without schema_json, from the
  // store's index.
  void listScans(const httplib::Request& req, httplib::Response& res);

  // POST /api/scans/delete, IdRequest (form) → 200 {"ok": "deleted"}: the scan's record,
  // file and export folder go, the comments of its database stay; 404 {"error": "未找到"};
  // 500 {"error"} when the store fails.
  void deleteScan(const httplib::Request& req, httplib::Response& res);

  // GET /api/schema, SchemaPageRequest (query) → 200 SchemaAnswer, the stored schema sent
  // as it is stored; with `limit`, 200 SchemaPageAnswer; 400 {"error"} for a negative
  // offset or limit; 404 {"error": "未找到"}.
  void getSchema(const httplib::Request& req, httplib::Response& res);

  // POST /api/scans/reask, ReaskRequest (form): asks the AI again for the tables of the
  // stored scan that lack AI comments → 200 ReaskAnswer; 206 ReaskAnswer with "ai_error";
  // 404 {"error": "未找到"}; 405 {"error": "请使用 POST"}; 409 as for a scan; 500 {"error"}.
  void reaskScan(const httplib::Request& req, httplib::Response& res);

 private:
  // Registers the job named by `job_id` (a fresh id when empty) and names it in the
  // X-Qelva-Job header; null, with a 409 answer, when the id is malformed or taken.
  std::shared_ptr<JobProgress> startJob(const std::string& job_id, httplib::Response& res,
                                        std::string kind, int64_t conn_id, std::string database,
                                        int64_t scan_id = 0);
  // A scan job under the current settings (client, model, sample masking) that reports to
  // `progress`; the client is taken once, so a settings change meanwhile does not affect it.
  ScanJob makeScanJob(JobProgress& progress);
  // Ends `progress` after `failure` and answers: CancelledAnswer, or `status` {"error"}.
  static void finishFailedJob(JobProgress& progress, const ScanFailure& failure, int status,
                              httplib::Response& res);

  Services& services_;
};

}  // namespace qelva
