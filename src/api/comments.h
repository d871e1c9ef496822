// Endpoints of the comments: one scan's comments, saving a person's comment, accepting the
// AI's proposals one column or one table at a time, and how far a scan is documented. A
// comment whose column is the empty name is the table's own comment; it is saved and
// accepted like a column's, and coverage, which counts columns, leaves it out.
//
// Thread-safe: see Services.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/services.h"

namespace qelva {

// The body naming one comment, and the text to save. The body is not validated: what
// could be read is used.
struct CommentRequest {
  int64_t conn_id = 0;
  std::string database;
  std::string table;
  // "column": "" names the table's own comment; a body without the key names none.
  std::optional<std::string> column;
  std::string comment;
};
inline constexpr std::tuple kCommentRequestFields{
    Field{"conn_id", &CommentRequest::conn_id}, Field{"database", &CommentRequest::database},
    Field{"table", &CommentRequest::table},     Field{"column", &CommentRequest::column},
    Field{"comment", &CommentRequest::comment},
};
[[nodiscard]] Status Decode(json::Value value, CommentRequest& out);

// {"accepted": n}: how many proposals the request accepted.
struct AcceptAnswer {
  int64_t accepted = 0;
};
inline constexpr std::tuple kAcceptAnswerFields{Field{"accepted", &AcceptAnswer::accepted}};
void Write(json::Writer& w, const AcceptAnswer& value);

class CommentEndpoints final {
 public:
  explicit CommentEndpoints(Services& services) : services_(services) {}

  // GET /api/comments, ScanIdRequest (query) → 200 {"<table>.<column>": Comment…} for the
  // scan's connection and database; 404 {"error": "未找到"}.
  void getComments(const httplib::Request& req, httplib::Response& res);

  // POST /api/comments/save, CommentRequest → 200 {"ok": "saved"}; 500 {"error"} when the
  // store fails, so that the page does not show the comment as saved.
  void saveComment(const httplib::Request& req, httplib::Response& res);

  // POST /api/comments/accept, CommentRequest (column given) → 200 AcceptAnswer; 400
  // {"error": "缺少表名或列名"}; 500 {"error"} when the store fails.
  void acceptComment(const httplib::Request& req, httplib::Response& res);

  // POST /api/comments/accept_all, CommentRequest (column ignored): every unreviewed
  // proposal of the table, its own comment's too → 200 AcceptAnswer; 400 {"error":
  // "缺少表名"}; 500 {"error"} when the store fails.
  void acceptAll(const httplib::Request& req, httplib::Response& res);

  // GET /api/coverage, ScanIdRequest (query) → 200 ScanCoverage, tables in the schema's
  // order; 404 {"error": "未找到"}.
  void getCoverage(const httplib::Request& req, httplib::Response& res);

 private:
  Services& services_;
};

}  // namespace qelva
