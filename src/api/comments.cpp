// Endpoints of the comments: one scan's comments, saving a user comment, accepting the AI's
// proposals one column or one table at a time, and how far a scan is documented. A comment
// whose column is the empty name is the table's own comment; it is saved and accepted like
// a column's, and coverage, which counts columns, leaves it out.
#include <map>

#include "api/handler.h"
#include "doc/coverage.h"

namespace qelva {

void handler::getComments(const httplib::Request& req, httplib::Response& res) {
  const auto scan = store_.GetScan(ParseID(QueryValue(req, "scan_id")));
  if (!scan) {
    WriteError(res, 404, "未找到");
    return;
  }
  std::map<std::string, Comment> answer;
  for (auto& [key, comment] : store_.GetComments(scan->ConnID, scan->Database)) {
    answer.insert_or_assign(comment.Table + "." + comment.Column, std::move(comment));
  }
  writeJSON(res, 200, answer);
}

namespace {

struct CommentSave {
  int64_t conn_id = 0;
  std::string database, table, column, comment;
  // Whether the body named a column at all: "column": "" names the table's own comment,
  // where a body without the key names no comment.
  bool column_given = false;
};

Status DecodeColumn(json::Value v, void* target) {
  auto& s = *static_cast<CommentSave*>(target);
  if (v.is_null()) return {};
  Status read = json::Decode(v, s.column);
  s.column_given = read.has_value();
  return read;
}

Status Decode(json::Value v, CommentSave& s) {
  return json::DecodeObject(
      v, {json::Bind("conn_id", s.conn_id), json::Bind("database", s.database),
          json::Bind("table", s.table), json::FieldRef{"column", &DecodeColumn, &s},
          json::Bind("comment", s.comment)});
}

}  // namespace

void handler::saveComment(const httplib::Request& req, httplib::Response& res) {
  CommentSave body;
  (void)json::DecodeFirstValue(req.body, body);  // the body is not validated
  // A comment that could not be stored is reported, so the page does not show it as saved.
  if (auto s = store_.SaveUserComment(body.conn_id, body.database, body.table, body.column,
                                      body.comment);
      !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  WriteOk(res, "saved");
}

}  // namespace qelva

namespace qelva {
namespace {

// {"accepted": n}: how many proposals the request accepted.
struct AcceptAnswer {
  int accepted = 0;
};

void Write(json::Writer& w, const AcceptAnswer& a) {
  w.BeginObject();
  w.Key("accepted");
  w.Int(a.accepted);
  w.EndObject();
}

}  // namespace

// Accepts the proposal of {conn_id, database, table, column}, the table's own comment's
// for the column ""; acceptAll ignores the column and accepts every unreviewed proposal of
// the table, its own comment's too.
void handler::acceptComment(const httplib::Request& req, httplib::Response& res) {
  CommentSave body;
  (void)json::DecodeFirstValue(req.body, body);
  if (body.table.empty() || !body.column_given) {
    WriteError(res, 400, "缺少表名或列名");
    return;
  }
  AcceptAnswer answer;
  if (auto s = store_.AcceptComment(body.conn_id, body.database, body.table, body.column,
                                    answer.accepted);
      !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  writeJSON(res, 200, answer);
}

void handler::acceptAll(const httplib::Request& req, httplib::Response& res) {
  CommentSave body;
  (void)json::DecodeFirstValue(req.body, body);
  if (body.table.empty()) {
    WriteError(res, 400, "缺少表名");
    return;
  }
  AcceptAnswer answer;
  if (auto s = store_.AcceptComments(body.conn_id, body.database, body.table, "", answer.accepted);
      !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  writeJSON(res, 200, answer);
}

}  // namespace qelva

namespace qelva {

// The coverage of the scan ?scan_id=N, its tables in the schema's order.
void handler::getCoverage(const httplib::Request& req, httplib::Response& res) {
  const auto scan = store_.GetScan(ParseID(QueryValue(req, "scan_id")));
  if (!scan) {
    WriteError(res, 404, "未找到");
    return;
  }
  // A stored schema that cannot be decoded counts as whatever could be read.
  Schema schema;
  (void)json::DecodeTaken(std::string(scan->SchemaJSON), schema);
  writeJSON(res, 200, MeasureScan(schema, store_.GetCommentIndex(scan->ConnID, scan->Database)));
}

}  // namespace qelva
