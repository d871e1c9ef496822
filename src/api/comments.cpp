/*
 * Runs the comment endpoints over the shared Services store. Each handler reads its query or JSON
 * body, makes one store call and writes a JSON answer or an error. getComments and getCoverage
 * first look up the scan named by scan_id, and Found answers for a scan that is not stored. The
 * two accept handlers pass their store call through AnswerAccepted, so a failure answers 500 and a
 * success answers the count the call filled in.
 */
#include "api/comments.h"

#include <map>

#include "doc/coverage.h"

namespace qelva {
namespace {

// The stored scan that ?scan_id=N names.
std::optional<ScanRecord> RequestedScan(Store& store, const httplib::Request& req) {
  // Whatever ReadParams leaves in scan_id is looked up as it stands, and the field defaults to 0.
  ScanIdRequest request;
  ReadParams(req, ParamSource::kQuery, request, kScanIdRequestFields);
  return store.GetScan(request.scan_id);
}

// Answers how many proposals `accept` took over, or the store's failure.
template <class Accept>
void AnswerAccepted(httplib::Response& res, Accept accept) {
  int accepted = 0;
  // The callback fills `accepted`, and that count is written only when the store call succeeds.
  if (auto s = accept(accepted); !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  writeJSON(res, 200, AcceptAnswer{accepted});
}

}  // namespace

Status Decode(json::Value value, CommentRequest& out) {
  return DecodeFields(value, out, kCommentRequestFields);
}

void Write(json::Writer& w, const AcceptAnswer& value) {
  WriteFields(w, value, kAcceptAnswerFields);
}

void CommentEndpoints::getComments(const httplib::Request& req, httplib::Response& res) {
  const auto scan = RequestedScan(services_.store, req);
  if (!Found(scan, res)) return;
  std::map<std::string, Comment> answer;
  // The store's entries are re-keyed as "table.column". For example, a column "id" of table
  // "orders" becomes "orders.id", and a table's own comment becomes "orders.". insert_or_assign
  // keeps the last entry for a repeated key, and std::map sorts the answer by key.
  for (auto& [key, comment] : services_.store.GetComments(scan->ConnID, scan->Database)) {
    answer.insert_or_assign(comment.Table + "." + comment.Column, std::move(comment));
  }
  writeJSON(res, 200, answer);
}

void CommentEndpoints::saveComment(const httplib::Request& req, httplib::Response& res) {
  CommentRequest body;
  (void)json::DecodeFirstValue(req.body, body);
  // With the decode status dropped, a malformed body saves with the defaults (conn_id 0, empty
  // strings). A body without "column" is saved as column "", which is the table's own comment.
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
  // Unlike saving, accepting needs the "column" key to be present, but its value may be "", which
  // names the table's own comment.
  if (body.table.empty() || !body.column) {
    WriteError(res, 400, "缺少表名或列名");
    return;
  }
  AnswerAccepted(res, [&](int& accepted) {
    return services_.store.AcceptComment(body.conn_id, body.database, body.table, *body.column,
                                         accepted);
  });
}

void CommentEndpoints::acceptAll(const httplib::Request& req, httplib::Response& res) {
  CommentRequest body;
  (void)json::DecodeFirstValue(req.body, body);
  if (body.table.empty()) {
    WriteError(res, 400, "缺少表名");
    return;
  }
  AnswerAccepted(res, [&](int& accepted) {
    return services_.store.AcceptComments(body.conn_id, body.database, body.table, "", accepted);
  });
}

// A stored schema that cannot be decoded counts as whatever could be read.
void CommentEndpoints::getCoverage(const httplib::Request& req, httplib::Response& res) {
  const auto scan = RequestedScan(services_.store, req);
  if (!Found(scan, res)) return;
  Schema schema;
  (void)json::DecodeTaken(std::string(scan->SchemaJSON), schema);
  writeJSON(res, 200,
            MeasureScan(schema, services_.store.GetCommentIndex(scan->ConnID, scan->Database)));
}

}  // namespace qelva
