// Endpoints of the saved connections: list, save, delete.
#include "api/handler.h"

namespace qelva {

void handler::listConns(const httplib::Request&, httplib::Response& res) {
  auto conns = store_.ListConns();
  for (auto& c : conns) c.Password.clear();
  writeJSON(res, 200, conns);
}

void handler::saveConn(const httplib::Request& req, httplib::Response& res) {
  Connection conn;
  if (auto s = json::DecodeFirstValue(req.body, conn); !s) {
    WriteError(res, 400, s.error().message);
    return;
  }
  if (conn.DBType.empty()) conn.DBType = "mysql";
  if (conn.ID != 0 && conn.Password.empty()) {
    if (auto stored = store_.GetConn(conn.ID)) conn.Password = stored->Password;
  }
  if (auto s = store_.SaveConn(conn); !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  conn.Password.clear();
  writeJSON(res, 200, conn);
}

void handler::deleteConn(const httplib::Request& req, httplib::Response& res) {
  if (auto s = store_.DeleteConn(ParseID(FormValue(req, "id"))); !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  WriteOk(res, "deleted");
}

}  // namespace qelva
