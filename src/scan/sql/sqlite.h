// The SQLite driver (libsqlite3). Internal to the sqlclient module.
//
// The database is a file named by ConnectParams::path, opened read-only: never created,
// never written, and never holding a lock longer than one query. A file in WAL mode
// whose folder cannot take the -shm file the library needs is read as an unchanging file
// when its -wal file is empty, and fails naming the cause and the remedy otherwise. A writer that
// holds the file is waited for briefly (kBusyTimeoutMs) and then reported as "database is locked".
// The schema of the file is not trusted: its views and triggers cannot call functions with side
// effects.
//
// Thread-safe: none; a session belongs to one Conn.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/owner.h"
#include "scan/sql/sqlclient.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qelva::sql::detail {

void CloseSqlite(sqlite3* db);
void FinalizeSqlite(sqlite3_stmt* statement);

// The error of a failed library call `code` on the file at `path`: a file that is no
// database and one that cannot be opened said in our words, the library's text after.
Error FileError(const std::string& path, sqlite3* db, int code);

class SqliteSession final {
 public:
  // How long a query waits for a writer's lock on the file.
  static constexpr int kBusyTimeoutMs = 2000;

  // Does not open the file. Fails for an empty path.
  [[nodiscard]] static Result<SqliteSession> Create(ConnectParams params);

  // Opens the file and reads its header: a missing file, one that cannot be read and
  // one that is not a SQLite database fail here, with the path in the message.
  [[nodiscard]] Status Ping();
  // Binds `params` as text at "?" (or "?N") markers. Integers come as int64_t, reals as
  // double, texts as std::string and blobs as Bytes, each value by its own storage
  // class (a SQLite column has no one type); ColumnInfo::type is 0.
  [[nodiscard]] Result<Rows> Query(std::string_view sql, std::span<const std::string> params);
  // Each statement in turn; the file is local, so there is no round trip to save.
  [[nodiscard]] std::vector<Result<Rows>> QueryEach(std::span<const std::string> statements);
  void Close();

 private:
  using Database = Owned<sqlite3, CloseSqlite>;
  using Statement = Owned<sqlite3_stmt, FinalizeSqlite>;

  explicit SqliteSession(ConnectParams params) : params_(std::move(params)) {}

  Status Connect();
  // The file opened read-only; `immutable` tells the library the file cannot change while
  // it is read, so that it needs no lock and no -shm file.
  Result<Database> Open(bool immutable) const;

  ConnectParams params_;
  // The statements run with parameters, by their text: the catalogue queries run once per
  // table, and parsing them anew each time costs more than running them. Declared after
  // db_, so they are finalized before it closes.
  Database db_;  // set while open
  std::map<std::string, Statement, std::less<>> prepared_;
};

}  // namespace qelva::sql::detail
