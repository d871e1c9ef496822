/*
 * Gives a SQLite connection the file path it may be opened at, and places each scan's exports
 * under the data folder.
 */
#include "api/services.h"

#include "base/files.h"
#include "http/cross_site.h"
#include "scan/sqlite_files.h"

namespace qelva {

Result<Connection> Services::openable(Connection conn) const {
  if (conn.DBType != "sqlite") return conn;
  // One snapshot feeds both folders and the host, so a concurrent settings change cannot mix them.
  const Config config = settings.snapshot();
  // The service's own demo folder is always allowed besides the configured one.
  const std::string allowed[] = {config.SqliteDir, DemoDir(config.DataDir)};
  auto path = AllowedSqlitePath(conn.Path, IsLoopbackHost(config.Host), allowed);
  if (!path) return std::unexpected(path.error());
  conn.Path = std::move(*path);
  return conn;
}

std::string Services::exportDir(int64_t scan_id) const {
  return JoinPath(JoinPath(settings.snapshot().DataDir, "exports"), std::to_string(scan_id));
}

}  // namespace qelva
