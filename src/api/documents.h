// Endpoints that read stored scans back as documents: the two exports, the comment
// write-back script and the comparison of two scans. An export names its scan by the rest
// of its path (/api/export/html/<scan id>); a scan that is not stored answers 404
// {"error": "未找到"}.
//
// Thread-safe: see Services.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/services.h"

namespace qelva {

// ?scan_a=N&scan_b=M: the older and the newer scan.
struct DiffRequest {
  int64_t scan_a = 0;
  int64_t scan_b = 0;
};
inline constexpr std::tuple kDiffRequestFields{Field{"scan_a", &DiffRequest::scan_a},
                                               Field{"scan_b", &DiffRequest::scan_b}};

// ?scope=all takes every effective comment; anything else only the reviewed ones.
struct WritebackRequest {
  std::string scope;
};
inline constexpr std::tuple kWritebackRequestFields{Field{"scope", &WritebackRequest::scope}};

// ?tables=N for the start of the Markdown dictionary: its first N tables only.
struct MarkdownRequest {
  int64_t tables = 0;
};
inline constexpr std::tuple kMarkdownRequestFields{Field{"tables", &MarkdownRequest::tables}};

class DocumentEndpoints final {
 public:
  explicit DocumentEndpoints(Services& services) : services_(services) {}

  // GET /api/diff, DiffRequest (query) → 200 DiffAnswer; 404 {"error": "扫描记录不存在"}
  // when either scan is not stored.
  void diffSchema(const httplib::Request& req, httplib::Response& res);

  // Each export regenerates its document from the stored scan and the current comments,
  // written into place atomically, then streams the file. A failed generation is not
  // reported: the file that is there (an earlier export, or none) is what is sent, and a
  // missing file answers 500 {"error": "open <path>: <reason>"}.
  //
  // GET /api/export/html/<scan id> → 200 the page (text/html).
  void exportHTML(const httplib::Request& req, httplib::Response& res);
  // GET /api/export/markdown/<scan id> → 200 the dictionary (text/markdown), written as
  // the stored schema is read, a table at a time. With MarkdownRequest's `tables` (query),
  // 200 the start of the same document (RenderMarkdownStart), made in memory and not kept:
  // what a preview shows while the whole is made.
  void exportMarkdown(const httplib::Request& req, httplib::Response& res);

  // GET /api/export/writeback/<scan id>, WritebackRequest (query) → 200 the script that
  // writes the scan's comments back, for its connection's dialect, as a download
  // (application/sql); 404 {"error"} when the connection was deleted; 400 {"error"} for a
  // SQLite connection, which keeps no comments.
  void exportWriteback(const httplib::Request& req, httplib::Response& res);

 private:
  // The scan named by the rest of the request path after `prefix`, or a 404 answer.
  std::optional<StoredScan> exportedScan(const httplib::Request& req, std::string_view prefix,
                                         httplib::Response& res);

  Services& services_;
};

}  // namespace qelva
