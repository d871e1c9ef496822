// Endpoints of the column comments: one scan's comments, saving a user comment.
#include <map>

#include "api/handler.h"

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
};

Status Decode(json::Value v, CommentSave& s) {
  return json::DecodeObject(v, {json::Bind("conn_id", s.conn_id),
                                json::Bind("database", s.database), json::Bind("table", s.table),
                                json::Bind("column", s.column), json::Bind("comment", s.comment)});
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
