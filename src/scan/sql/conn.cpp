/*
 * Opens a database connection through one of four built-in drivers and forwards every later call
 * to that driver's session. Open rejects parameters holding NUL characters, builds the chosen
 * driver's session, and stores it with the driver tag in a heap-held Impl. Ping, Query, QueryEach
 * and Close each use std::visit to reach whichever session the variant holds.
 */
#include <variant>

#include "scan/sql/mysql.h"
#include "scan/sql/postgres.h"
#include "scan/sql/sqlclient.h"
#include "scan/sql/sqlite.h"
#include "scan/sql/sqlserver.h"

namespace qelva::sql {

// One alternative per built-in driver; a further driver adds its session here.
struct Conn::Impl {
  Driver driver;
  std::variant<detail::MySqlSession, detail::PgSession, detail::SqlServerSession,
               detail::SqliteSession>
      session;
};

namespace {

// Any of the six string fields containing a NUL rejects the whole set; such a value would be cut
// short wherever it is passed on as a C string.
bool HoldsNul(const ConnectParams& p) {
  for (const std::string* value : {&p.host, &p.port, &p.user, &p.password, &p.database, &p.path}) {
    if (value->find('\0') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<Conn> Conn::Open(Driver driver, ConnectParams params) {
  // The check runs before any driver session is built, so no driver sees such a value.
  if (HoldsNul(params)) return Fail("connection parameters must not hold NUL characters");
  switch (driver) {
    case Driver::kMySql: {
      auto session = detail::MySqlSession::Create(std::move(params));
      // The session's own error passes through unchanged, so callers get driver-specific messages.
      if (!session) return std::unexpected(session.error());
      return Conn(std::make_unique<Impl>(Impl{driver, std::move(*session)}));
    }
    case Driver::kPostgres: {
      auto session = detail::PgSession::Create(std::move(params));
      if (!session) return std::unexpected(session.error());
      return Conn(std::make_unique<Impl>(Impl{driver, std::move(*session)}));
    }
    case Driver::kSqlServer: {
      auto session = detail::SqlServerSession::Create(std::move(params));
      if (!session) return std::unexpected(session.error());
      return Conn(std::make_unique<Impl>(Impl{driver, std::move(*session)}));
    }
    case Driver::kSqlite: {
      auto session = detail::SqliteSession::Create(std::move(params));
      if (!session) return std::unexpected(session.error());
      return Conn(std::make_unique<Impl>(Impl{driver, std::move(*session)}));
    }
  }
  // Reached only when driver holds a value outside the four enumerators, such as one cast from an
  // integer.
  return Fail("unknown database driver");
}

Driver Conn::driver() const { return impl_->driver; }

Status Conn::Ping() {
  // The generic lambda is instantiated once per alternative, so every session type must offer
  // these methods with matching signatures.
  return std::visit([](auto& session) { return session.Ping(); }, impl_->session);
}

Result<Rows> Conn::Query(std::string_view sql, std::span<const std::string> params) {
  return std::visit([&](auto& session) { return session.Query(sql, params); }, impl_->session);
}

std::vector<Result<Rows>> Conn::QueryEach(std::span<const std::string> statements) {
  return std::visit([&](auto& session) { return session.QueryEach(statements); }, impl_->session);
}

void Conn::Close() {
  std::visit([](auto& session) { session.Close(); }, impl_->session);
}

}  // namespace qelva::sql
