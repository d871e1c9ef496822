/*
 * Lists a saved connection's databases. The connection is looked up by conn_id, vetted by
 * openable, opened through the driver and asked for its database names. A connection that is not
 * stored answers 404, and each later failure answers 400 with its message.
 */
#include "api/databases.h"

#include "scan/scanner.h"

namespace qelva {

void DatabaseEndpoints::listDatabases(const httplib::Request& req, httplib::Response& res) {
  DatabaseListRequest request;
  ReadParams(req, ParamSource::kQuery, request, kDatabaseListRequestFields);
  const auto stored = services_.store.GetConn(request.conn_id);
  if (!Found(stored, res, "连接不存在")) return;
  const auto conn = services_.openable(*stored);
  if (!conn) {
    WriteError(res, 400, conn.error().message);
    return;
  }
  auto db = openDB(conn->DBType, ConnectParamsOf(*conn, ""));
  if (!db) {
    WriteError(res, 400, db.error().message);
    return;
  }
  auto names = ListDatabases(*db, conn->DBType);
  if (!names) {
    WriteError(res, 400, names.error().message);
    return;
  }
  writeJSON(res, 200, *names);
}

}  // namespace qelva
