// One small interface over the native database drivers (MariaDB Connector/C for MySQL
// and MariaDB, libpq for PostgreSQL, FreeTDS db-lib for SQL Server, libsqlite3 for
// SQLite files). Nothing above this module includes a driver header.
//
// A Conn is opened from separate connection parameters without touching the network;
// the first Ping or Query connects. Every result is read into memory whole before Query
// returns, so a Rows object still alive never blocks the next query on the same Conn.
//
// Thread-safe: none. A Conn and its Rows belong to one thread; separate Conns share
// nothing and may be used on separate threads.
//
//   auto db = sql::Conn::Open(sql::Driver::kPostgres, {host, port, user, password, "shop"});
//   if (!db) return std::unexpected(db.error());   // parameters the driver cannot take
//   const std::string params[] = {"public"};
//   auto rows = db->Query("SELECT relname FROM pg_class c JOIN pg_namespace n "
//                         "ON n.oid=c.relnamespace WHERE n.nspname=$1", params);
//   if (!rows) return std::unexpected(rows.error());  // the server's own text
//   while (rows->Next()) {
//     auto name = rows->Text(0);                    // fails for NULL, names the column
//     if (!name) return std::unexpected(name.error());
//     names.push_back(std::move(*name));
//   }
//
// Statements that change nothing and need no parameters may travel together, each
// answered (or failed) on its own: db->QueryEach(statements).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"

namespace qelva::sql {

enum class Driver { kMySql, kPostgres, kSqlServer, kSqlite };

// Passed to the driver value by value, never spliced into a connection string, so
// separators inside a password or a name connect as typed. An empty database means none
// (MySQL) or the server's default for the user (PostgreSQL, SQL Server); an empty port the
// driver's default port. SQLite reads only `path`, the database file.
struct ConnectParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::string path = {};
};

// Bytes delivered by the driver without a type of their own.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One value as the driver delivers it. std::monostate is SQL NULL; std::string is text.
using SampleValue = std::variant<std::monostate, int64_t, uint64_t, float, double, bool,
                                 std::string, Bytes, Timestamp>;

struct ColumnInfo {
  std::string name;
  // Driver-level type: the MySQL field type code (enum_field_types), the PostgreSQL
  // type OID or the db-lib type code (SYBINT4, ...).
  uint32_t type = 0;
};

// A whole result set held in memory. Starts before the first row: call Next() first.
class Rows final {
 public:
  Rows() = default;
  // `cells` holds row_count rows of columns.size() values, row after row.
  Rows(std::vector<ColumnInfo> columns, std::vector<SampleValue> cells, size_t row_count);

  const std::vector<ColumnInfo>& Columns() const { return columns_; }
  std::vector<std::string> ColumnNames() const;
  size_t RowCount() const { return row_count_; }

  // Moves to the next row; false once past the last one.
  bool Next();

  // Reads of the current row's column `index`. Each fails with a message naming the
  // column when the value does not fit (SQL NULL into a text or integer, a text that
  // is not an integer, an index out of range, no current row).
  [[nodiscard]] Result<std::string> Text(size_t index) const;
  [[nodiscard]] Result<std::optional<std::string>> NullableText(size_t index) const;
  [[nodiscard]] Result<int64_t> Int(size_t index) const;
  [[nodiscard]] Result<SampleValue> Value(size_t index) const;
  // The value itself, valid until the Rows object is gone.
  [[nodiscard]] Result<const SampleValue*> Cell(size_t index) const;

 private:
  std::vector<ColumnInfo> columns_;
  std::vector<SampleValue> cells_;
  size_t row_count_ = 0;
  size_t next_ = 0;  // one past the current row; 0 before the first
};

// A handle to one database server. Move-only; closing (or destroying) it ends its
// connection.
class Conn final {
 public:
  // Prepares a handle without connecting. Fails only for parameters the driver cannot
  // take at all (a NUL character in a value, a MySQL or SQL Server port that is not a
  // number) and for a driver that is not built in.
  [[nodiscard]] static Result<Conn> Open(Driver driver, ConnectParams params);

  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  Driver driver() const;

  // Connects if not yet connected and checks the server answers. Errors carry the
  // driver's own text.
  [[nodiscard]] Status Ping();

  // Runs one statement with `params` bound at the driver's positional markers ("?" for
  // MySQL, SQL Server and SQLite, "$1", "$2", ... for PostgreSQL); values go over the wire
  // separately from the text (for SQL Server as nvarchar parameters of sp_executesql).
  // Without parameters MySQL uses its text protocol, so values arrive as the server
  // sends them. Connects first when needed.
  //
  // A row whose values the driver cannot convert ends the rows early; the rows before
  // it are kept.
  [[nodiscard]] Result<Rows> Query(std::string_view sql, std::span<const std::string> params = {});

  // Runs each of `statements` (without parameters, as Query runs them) on its own and
  // gives each one's answer, in order: a statement that fails (a missing table, a denied
  // privilege) fails alone and the others still run. The statements travel together in
  // a few round trips instead of one each: a PostgreSQL pipeline, MySQL multi-statement
  // batches, SQL Server batches. Statements that change anything do not belong here:
  // after a failure the ones behind it may be sent again. When the connection cannot be
  // made or is lost, the statements not answered carry that error.
  [[nodiscard]] std::vector<Result<Rows>> QueryEach(std::span<const std::string> statements);

  // Ends the connection now; later calls connect afresh.
  void Close();

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a new SQLite database file at `path` from the statements of `script`, mode 0600.
// The file appears whole or not at all: it is built beside `path` and moved there. Fails
// with the path and the library's or the file system's text; an existing `path` is
// replaced.
[[nodiscard]] Status WriteSqliteDatabase(const std::string& path, std::string_view script);

}  // namespace qelva::sql
