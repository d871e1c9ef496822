/*
 * Runs the connection endpoints over Services. The store holds the connections, and
 * services_.openable vets a connection and may return it changed before it is used. Save and test
 * both fill an empty password from the stored connection with the same nonzero id. Every answer
 * clears the password before it is written. addDemoConn creates the demo SQLite file in the data
 * directory when needed and returns any connection already stored for its absolute path instead of
 * adding another.
 */
#include "api/connections.h"

#include <cstdlib>
#include <memory>

#include "scan/scanner.h"
#include "scan/sqlite_files.h"

namespace qelva {
namespace {

constexpr std::string_view kDemoName = "示例数据库（网店）";

// The absolute form of `path`, for a stored connection that must not depend on the
// working directory; `path` itself when it does not resolve.
std::string Absolute(const std::string& path) {
  // realpath with a null buffer returns memory the caller must release with free, so the
  // unique_ptr calls free. A null result, such as for a path that does not exist, falls back to
  // `path` unchanged.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

}  // namespace

void ConnectionEndpoints::listConns(const httplib::Request&, httplib::Response& res) {
  auto conns = services_.store.ListConns();
  // conns is a local list, so clearing passwords changes only what is written.
  for (auto& c : conns) c.Password.clear();
  writeJSON(res, 200, conns);
}

void ConnectionEndpoints::saveConn(const httplib::Request& req, httplib::Response& res) {
  Connection conn;
  if (auto s = json::DecodeFirstValue(req.body, conn); !s) {
    WriteError(res, 400, s.error().message);
    return;
  }
  if (conn.DBType.empty()) conn.DBType = "mysql";
  // A SQLite connection names only its file; a server connection names none.
  if (conn.DBType == "sqlite") {
    conn.Host.clear();
    conn.Port.clear();
    conn.User.clear();
    conn.Password.clear();
    // Only SQLite connections are vetted when saved. A server connection is stored without being
    // reached.
    if (auto openable = services_.openable(conn); !openable) {
      WriteError(res, 400, openable.error().message);
      return;
    }
  } else {
    conn.Path.clear();
  }
  // Only an update of a server connection takes the stored password, so a form that sends no
  // password keeps the old one. An id that is not stored keeps the empty password.
  if (conn.ID != 0 && conn.Password.empty() && conn.DBType != "sqlite") {
    if (auto stored = services_.store.GetConn(conn.ID)) conn.Password = stored->Password;
  }
  if (auto s = services_.store.SaveConn(conn); !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  // The store received the password, and only the answer has it cleared.
  conn.Password.clear();
  writeJSON(res, 200, conn);
}

void ConnectionEndpoints::testConn(const httplib::Request& req, httplib::Response& res) {
  Connection conn;
  (void)json::DecodeFirstValue(req.body, conn);  // the test goes on with what could be read
  // Unlike save, there is no DBType check here, so any saved id with an empty password takes its
  // stored one.
  if (conn.ID != 0 && conn.Password.empty()) {
    if (auto stored = services_.store.GetConn(conn.ID)) conn.Password = stored->Password;
  }
  // The connection openable returns replaces the request's connection and is the one opened. A
  // refusal answers 400 before any driver is opened.
  auto openable = services_.openable(std::move(conn));
  if (!openable) {
    WriteError(res, 400, openable.error().message);
    return;
  }
  conn = std::move(*openable);
  auto db = openDB(conn.DBType, ConnectParamsOf(conn, ""));
  if (!db) {
    WriteError(res, 400, db.error().message);
    return;
  }
  // The open can succeed without reaching the server, so Ping asks it to answer. Its failure text
  // becomes the 400 answer.
  if (auto s = db->Ping(); !s) {
    WriteError(res, 400, s.error().message);
    return;
  }
  WriteOk(res, "连接成功");
}

void ConnectionEndpoints::deleteConn(const httplib::Request& req, httplib::Response& res) {
  IdRequest request;
  // An absent or unreadable id leaves 0, which is passed to DeleteConn as it stands.
  ReadParams(req, ParamSource::kForm, request, kIdRequestFields);
  if (auto s = services_.store.DeleteConn(request.id); !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  WriteOk(res, "deleted");
}

void ConnectionEndpoints::addDemoConn(const httplib::Request&, httplib::Response& res) {
  const std::string data_dir = services_.settings.snapshot().DataDir;
  if (auto s = EnsureDemoDatabase(data_dir); !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  // The path is made absolute so that it compares equal to the Path an earlier call stored,
  // whatever the working directory.
  const std::string path = Absolute(DemoDatabasePath(data_dir));
  // This is a linear search, and the first SQLite connection with exactly this path is answered.
  for (Connection& existing : services_.store.ListConns()) {
    if (existing.DBType == "sqlite" && existing.Path == path) {
      existing.Password.clear();
      writeJSON(res, 200, existing);
      return;
    }
  }
  Connection conn;
  conn.Name = std::string(kDemoName);
  conn.DBType = "sqlite";
  conn.Path = path;
  if (auto s = services_.store.SaveConn(conn); !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  // No password was ever set on the new connection, so there is nothing to clear.
  writeJSON(res, 200, conn);
}

}  // namespace qelva
