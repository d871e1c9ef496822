#include "api/comments.h"

#include <map>

#include "doc/coverage.h"

namespace qelva {

Status Decode(json::Value value, CommentRequest& out) {
  return DecodeFields(value, out, kCommentRequestFields);
}

void Write(json::Writer& w, const AcceptAnswer& value) {
  WriteFields(w, value, kAcceptAnswerFields);
}

void CommentEndpoints::getComments(const httplib::Request& req, httplib::Response& res) {
  ScanIdRequest request;
  ReadParams(req, ParamSource::kQuery, request, kScanIdRequestFields);
  const auto scan = services_.store.GetScan(request.scan_id);
  if (!scan) {
    WriteError(res, 404, "未找到");
    return;
  }
  std::map<std::string, Comment> answer;
  for (auto& [key, comment] : services_.store.GetComments(scan->ConnID, scan->Database)) {
    answer.insert_or_assign(comment.Table + "." + comment.Column, std::move(comment));
  }
  writeJSON(res, 200, answer);
}

void CommentEndpoints::saveComment(const httplib::Request& req, httplib::Response& res) {
  CommentRequest body;
  (void)json::DecodeFirstValue(req.body, body);
  if (auto s = services_.store.SaveUserComment(body.conn_id, body.database, body.table,
                                               body.column.value_or(""), body.comment);
      !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  WriteOk(res, "saved");
}

void CommentEndpoints::acceptComment(const httplib::Request& req, httplib::Response& res) {
  CommentRequest body;
  (void)json::DecodeFirstValue(req.body, body);
  if (body.table.empty() || !body.column) {
    WriteError(res, 400, "缺少表名或列名");
    return;
  }
  int accepted = 0;
  if (auto s = services_.store.AcceptComment(body.conn_id, body.database, body.table, *body.column,
                                             accepted);
      !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  writeJSON(res, 200, AcceptAnswer{accepted});
}

void CommentEndpoints::acceptAll(const httplib::Request& req, httplib::Response& res) {
  CommentRequest body;
  (void)json::DecodeFirstValue(req.body, body);
  if (body.table.empty()) {
    WriteError(res, 400, "缺少表名");
    return;
  }
  int accepted = 0;
  if (auto s =
          services_.store.AcceptComments(body.conn_id, body.database, body.table, "", accepted);
      !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  writeJSON(res, 200, AcceptAnswer{accepted});
}

// A stored schema that cannot be decoded counts as whatever could be read.
void CommentEndpoints::getCoverage(const httplib::Request& req, httplib::Response& res) {
  ScanIdRequest request;
  ReadParams(req, ParamSource::kQuery, request, kScanIdRequestFields);
  const auto scan = services_.store.GetScan(request.scan_id);
  if (!scan) {
    WriteError(res, 404, "未找到");
    return;
  }
  Schema schema;
  (void)json::DecodeTaken(std::string(scan->SchemaJSON), schema);
  writeJSON(res, 200,
            MeasureScan(schema, services_.store.GetCommentIndex(scan->ConnID, scan->Database)));
}

}  // namespace qelva
