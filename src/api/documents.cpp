/*
 * Serves documents built from stored scans. exportedScan turns the rest of the request path into a
 * scan id and opens the scan, and each export combines the scan's schema JSON with the current
 * comments of its connection and database. HTML and the full Markdown dictionary are generated
 * into the scan's export directory, with their status ignored, and sent with serveFile. The
 * Markdown preview and the write-back script are built in memory and set as the body. diffSchema
 * decodes two stored scans and answers DiffSchemas of them, along with each side's database and
 * scan time.
 */
#include "api/documents.h"

#include "base/files.h"
#include "doc/compare.h"
#include "doc/document.h"
#include "doc/writeback.h"
#include "scan/scanner.h"

namespace qelva {
namespace {

constexpr std::string_view kHtmlPrefix = "/api/export/html/";
constexpr std::string_view kMarkdownPrefix = "/api/export/markdown/";
constexpr std::string_view kWritebackPrefix = "/api/export/writeback/";
constexpr std::string_view kSqliteKeepsNoComments =
    "SQLite 数据库不保存表和字段注释，无法生成注释回写 SQL";

WritebackDialect WritebackDialectOf(std::string_view db_type) {
  // Postgres and SQL Server get their own dialect, and every other driver, MySQL included, falls
  // to kMySql.
  switch (DialectOf(db_type)) {
    case sql::Driver::kPostgres:
      return WritebackDialect::kPostgres;
    case sql::Driver::kSqlServer:
      return WritebackDialect::kSqlServer;
    default:  // SQLite is refused before a script is written
      return WritebackDialect::kMySql;
  }
}

// A file name of letters, digits, "_" and "-" only; anything else becomes "_".
std::string SafeFileName(std::string_view name) {
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 from reaching std::isalnum as negative
  // values. Each byte of a multi-byte UTF-8 character becomes its own "_", so "db名" gives "db___".
  for (unsigned char c : name) {
    out += (std::isalnum(c) || c == '_' || c == '-') ? static_cast<char>(c) : '_';
  }
  return out;
}

}  // namespace

std::optional<StoredScan> DocumentEndpoints::exportedScan(const httplib::Request& req,
                                                          std::string_view prefix,
                                                          httplib::Response& res) {
  std::string_view rest = req.path;
  // std::min keeps remove_prefix in range for a path shorter than the prefix. For
  // "/api/export/html/42" the rest is "42", which ParseID turns into the id.
  rest.remove_prefix(std::min(rest.size(), prefix.size()));
  auto scan = services_.store.OpenScan(ParseID(rest));
  if (!scan) WriteError(res, 404, "未找到");
  return scan;
}

void DocumentEndpoints::exportHTML(const httplib::Request& req, httplib::Response& res) {
  auto scan = exportedScan(req, kHtmlPrefix, res);
  if (!scan) return;
  // A stored schema that cannot be read makes a page without tables.
  Schema schema;
  if (auto text = json::ReadAll(*scan->OpenSchema())) {
    (void)json::DecodeTaken(std::move(*text), schema);
  }
  const ScanRecord& record = scan->record;
  const CommentMap comments = services_.store.GetComments(record.ConnID, record.Database);
  // The export directory is asked for by scan id, and the page is generated there before
  // index.html is served from it.
  const std::string dir = services_.exportDir(record.ID);
  (void)GenerateHTML(schema, comments, record.ConnID, dir);
  serveFile(res, JoinPath(dir, "index.html"));
}

void DocumentEndpoints::exportMarkdown(const httplib::Request& req, httplib::Response& res) {
  auto scan = exportedScan(req, kMarkdownPrefix, res);
  if (!scan) return;
  const int64_t conn_id = scan->record.ConnID;
  // Each call of the opener opens the stored schema again, so the preview and the whole dictionary
  // each read it from the start. scan, captured by reference, lives until the handler returns.
  const auto opener = [&scan]() -> Result<std::unique_ptr<json::ByteSource>> {
    return scan->OpenSchema();
  };
  MarkdownRequest request;
  ReadParams(req, ParamSource::kQuery, request, kMarkdownRequestFields);
  // Only a positive `tables` asks for the preview. 0 or a negative count goes straight to the
  // whole document.
  if (request.tables > 0) {
    auto start = RenderMarkdownStart(
        opener,
        [&](const std::string& database, const std::vector<std::string>& tables) {
          return services_.store.GetCommentIndex(conn_id, database, tables);
        },
        static_cast<size_t>(request.tables));
    // A text the start cannot be read from gets the whole document, which reads any.
    if (start) {
      res.status = 200;
      res.body = std::move(*start);
      SetHeader(res, "Content-Type", "text/markdown; charset=utf-8");
      return;
    }
  }
  const std::string dir = services_.exportDir(scan->record.ID);
  (void)MakeDirs(dir);
  const std::string path = JoinPath(dir, "data_dictionary.md");
  (void)GenerateMarkdown(
      opener,
      // The dictionary's comments follow the schema's own database, as the page's do.
      [&](const std::string& database) {
        return services_.store.GetCommentIndex(conn_id, database);
      },
      path);
  serveFile(res, path);
}

void DocumentEndpoints::exportWriteback(const httplib::Request& req, httplib::Response& res) {
  auto scan = exportedScan(req, kWritebackPrefix, res);
  if (!scan) return;
  const ScanRecord& record = scan->record;
  const auto conn = services_.store.GetConn(record.ConnID);
  if (!Found(conn, res, "连接已删除，无法确定数据库类型")) return;
  // A SQLite file has no place for comments, so there is nothing to write back.
  if (DialectOf(conn->DBType) == sql::Driver::kSqlite) {
    WriteError(res, 400, kSqliteKeepsNoComments);
    return;
  }
  Schema schema;
  if (auto text = json::ReadAll(*scan->OpenSchema())) {
    (void)json::DecodeTaken(std::move(*text), schema);
  }
  WritebackOptions options;
  options.dialect = WritebackDialectOf(conn->DBType);
  WritebackRequest request;
  ReadParams(req, ParamSource::kQuery, request, kWritebackRequestFields);
  options.reviewed_only = request.scope != "all";
  options.conn_id = record.ConnID;
  // The title names the database, the connection, the scan id and the scan time as RFC 3339. For
  // example: 数据库 shop（本地），扫描 #7，followed by the time.
  options.title = "数据库 " + record.Database + "（" + conn->Name + "），扫描 #" +
                  std::to_string(record.ID) + "，" + record.ScannedAt.Rfc3339();
  const CommentMap comments = services_.store.GetComments(record.ConnID, record.Database);
  res.status = 200;
  res.body = WritebackScript(schema, comments, options);
  SetHeader(res, "Content-Type", "application/sql; charset=utf-8");
  // SafeFileName leaves no quote or path character in the quoted file name. Database "my shop"
  // with scan 7 gives comments_my_shop_7.sql.
  SetHeader(res, "Content-Disposition",
            "attachment; filename=\"comments_" + SafeFileName(record.Database) + "_" +
                std::to_string(record.ID) + ".sql\"");
}

void DocumentEndpoints::diffSchema(const httplib::Request& req, httplib::Response& res) {
  DiffRequest request;
  ReadParams(req, ParamSource::kQuery, request, kDiffRequestFields);
  // Both scans are fetched before the check, and either one missing answers 404. scan_a and scan_b
  // keep their order into DiffSchemas and the answer.
  auto scan_a = services_.store.GetScan(request.scan_a);
  auto scan_b = services_.store.GetScan(request.scan_b);
  if (!scan_a || !scan_b) {
    WriteError(res, 404, "扫描记录不存在");
    return;
  }
  // A stored schema that cannot be decoded compares as whatever could be read.
  Schema a, b;
  (void)json::DecodeTaken(std::move(scan_a->SchemaJSON), a);
  (void)json::DecodeTaken(std::move(scan_b->SchemaJSON), b);
  const SchemaDiff diff = DiffSchemas(a, b);
  writeJSON(res, 200,
            DiffAnswer{diff, a.Database, b.Database, scan_a->ScannedAt, scan_b->ScannedAt});
}

}  // namespace qelva
