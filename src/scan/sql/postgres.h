// The PostgreSQL driver (libpq). Internal to the sqlclient module.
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

struct pg_conn;

namespace qelva::sql::detail {

void ClosePg(pg_conn* conn);

class PgSession final {
 public:
  // No network traffic.
  [[nodiscard]] static Result<PgSession> Create(ConnectParams params);

  [[nodiscard]] Status Ping();
  [[nodiscard]] Result<Rows> Query(std::string_view sql, std::span<const std::string> params);
  [[nodiscard]] std::vector<Result<Rows>> QueryEach(std::span<const std::string> statements);
  void Close();

 private:
  using Connection = Owned<pg_conn, ClosePg>;

  explicit PgSession(ConnectParams params) : params_(std::move(params)) {}

  Status Connect();
  // Forgets a connection that the server or network has closed.
  void DropIfBroken();

  ConnectParams params_;
  Connection conn_;  // set while connected
  // Names of the statements prepared on this connection, by their text: catalogue
  // queries run once per table, and planning them anew each time costs more than
  // running them.
  std::map<std::string, std::string, std::less<>> prepared_;
};

}  // namespace qelva::sql::detail
