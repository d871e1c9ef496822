// The SQL Server driver (FreeTDS db-lib). Internal to the sqlclient module.
//
// Connects with TDS 7.4 and UTF-8 client text, a 10-second login time-out, the database
// (when one is given) named in the login so the server makes it current, and the login
// encrypted whenever the server offers TLS. Statements with parameters run through
// sp_executesql with every value bound as an nvarchar parameter.
//
// Thread-safe: none; a session belongs to one Conn. Separate sessions may run on
// separate threads (the library is set up once per process; its diagnostics reach the
// session on whose thread they arise).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/owner.h"
#include "scan/sql/sqlclient.h"

struct tds_dblib_dbprocess;

namespace qelva::sql::detail {

// `sql` with its "?" markers (outside string literals, quoted names and comments) turned
// into @p1, @p2, ... in order; a marker whose value is empty becomes the literal N''
// instead, since db-lib sends a zero-length parameter as NULL. Fails when the markers
// and the values differ in number.
[[nodiscard]] Result<std::string> NameParameters(std::string_view sql,
                                                 std::span<const std::string> params);

void CloseProc(tds_dblib_dbprocess* proc);

class SqlServerSession final {
 public:
  // Checks the parameters (the port must be a number); no network traffic.
  [[nodiscard]] static Result<SqlServerSession> Create(ConnectParams params);

  [[nodiscard]] Status Ping();
  [[nodiscard]] Result<Rows> Query(std::string_view sql, std::span<const std::string> params);
  [[nodiscard]] std::vector<Result<Rows>> QueryEach(std::span<const std::string> statements);
  void Close();

 private:
  using Process = Owned<tds_dblib_dbprocess, CloseProc>;

  explicit SqlServerSession(ConnectParams params) : params_(std::move(params)) {}

  // Connects when not connected, or when the connection the session held has died.
  Status Connect();

  ConnectParams params_;
  Process proc_;  // set while connected
};

}  // namespace qelva::sql::detail
