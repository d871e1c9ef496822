// The MySQL and MariaDB driver (MariaDB Connector/C). Internal to the sqlclient module.
//
// Statements without parameters go over the text protocol, those with parameters are
// prepared (once per session) and their values bound as text; either way each value is
// read in the text form the server sends and converted by its column's type, so both
// protocols give the same values. A lost connection is noticed on the error that reveals
// it, and the next call connects afresh.
//
// Thread-safe: none; a session belongs to one Conn.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/owner.h"
#include "scan/sql/sqlclient.h"

struct st_mysql;
struct st_mysql_stmt;

namespace qelva::sql::detail {

void CloseMysql(st_mysql* mysql);
void CloseStatement(st_mysql_stmt* stmt);

class MySqlSession final {
 public:
  // Checks the parameters; no network traffic.
  [[nodiscard]] static Result<MySqlSession> Create(ConnectParams params);

  [[nodiscard]] Status Ping();
  [[nodiscard]] Result<Rows> Query(std::string_view sql, std::span<const std::string> params);
  [[nodiscard]] std::vector<Result<Rows>> QueryEach(std::span<const std::string> statements);
  void Close();

 private:
  using Connection = Owned<st_mysql, CloseMysql>;
  using Statement = Owned<st_mysql_stmt, CloseStatement>;

  MySqlSession(ConnectParams params, unsigned port) : params_(std::move(params)), port_(port) {}

  Status Connect();
  // A statement without parameters over the text protocol: values arrive as the server
  // sends them.
  Result<Rows> QueryText(std::string_view sql);
  // The current result of a text query (or of the next statement of a batch), read whole.
  Result<Rows> StoredRows();

  // A statement with parameters, in three steps: the prepared statement of `sql` ...
  Result<Rows> QueryPrepared(std::string_view sql, std::span<const std::string> params);
  // ... prepared once per session and kept by its text ...
  Result<st_mysql_stmt*> PreparedStatement(std::string_view sql);
  // ... run with `params` bound as text; a statement that fails to run is forgotten, so
  // the next call prepares it anew ...
  Status Execute(std::string_view sql, st_mysql_stmt* stmt, std::span<const std::string> params);
  // ... and its result read whole, every column in its text form.
  Result<Rows> FetchedRows(st_mysql_stmt* stmt);
  // The connection's last error. A lost connection is marked, and the next call
  // connects afresh.
  Error TakeError();
  Error TakeError(st_mysql_stmt* stmt);

  ConnectParams params_;
  unsigned port_ = 0;  // 0: the driver's default
  Connection mysql_;   // set while connected
  bool lost_ = false;  // the server or network closed it
  // Prepared statements by their text, reused within this session. Declared after
  // mysql_ so they are closed before the connection.
  std::map<std::string, Statement, std::less<>> statements_;
};

}  // namespace qelva::sql::detail
