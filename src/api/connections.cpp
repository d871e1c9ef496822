// Endpoints of the saved connections: list, save, delete, and the demo database.
#include <cstdlib>
#include <memory>

#include "api/handler.h"
#include "http/cross_site.h"
#include "scan/sqlite_files.h"

namespace qelva {

namespace {

constexpr std::string_view kDemoName = "示例数据库（网店）";

// The absolute form of `path`, for a stored connection that must not depend on the
// working directory; `path` itself when it does not resolve.
std::string Absolute(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

}  // namespace

Result<Connection> handler::Openable(Connection conn) const {
  if (conn.DBType != "sqlite") return conn;
  const Config config = settings_.Snapshot();
  // The service's own demo folder is always allowed besides the configured one.
  const std::string allowed[] = {config.SqliteDir, DemoDir(config.DataDir)};
  auto path = AllowedSqlitePath(conn.Path, IsLoopbackHost(config.Host), allowed);
  if (!path) return std::unexpected(path.error());
  conn.Path = std::move(*path);
  return conn;
}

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
  // A SQLite connection names only its file; a server connection names none.
  if (conn.DBType == "sqlite") {
    conn.Host.clear();
    conn.Port.clear();
    conn.User.clear();
    conn.Password.clear();
    if (auto openable = Openable(conn); !openable) {
      WriteError(res, 400, openable.error().message);
      return;
    }
  } else {
    conn.Path.clear();
  }
  if (conn.ID != 0 && conn.Password.empty() && conn.DBType != "sqlite") {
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

void handler::AddDemoConn(const httplib::Request&, httplib::Response& res) {
  const std::string data_dir = settings_.Snapshot().DataDir;
  if (auto s = EnsureDemoDatabase(data_dir); !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  const std::string path = Absolute(DemoDatabasePath(data_dir));
  for (Connection& existing : store_.ListConns()) {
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
  if (auto s = store_.SaveConn(conn); !s) {
    WriteError(res, 500, s.error().message);
    return;
  }
  writeJSON(res, 200, conn);
}

}  // namespace qelva
