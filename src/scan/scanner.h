// The schema scanner: which driver and SQL dialect a database type selects, opening a
// handle on a scanned server, and reading its database list, catalogue, sample rows and
// row counts into a Schema. What differs between the databases (queries, quoting, naming)
// is read from their descriptions in dialect.h; the reads here are the same for every one.
//
//   auto db = openDB(conn.DBType, ConnectParamsOf(conn, "shop"));
//   if (!db) return std::unexpected(db.error());
//   auto schema = ScanSchema(*db, conn.DBType, "shop", /*sample_count=*/3);
//   if (!schema) return std::unexpected(schema.error());  // the driver's own text
//
// Thread-safe: no shared state. A handle belongs to the request that opened it; the
// operations on it run one after another on that request's thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "scan/sql/sqlclient.h"
#include "store/records.h"

namespace qelva {

// What a running structure read tells whoever watches it; called on the scanning thread.
class StructureWatcher {
 public:
  virtual ~StructureWatcher() = default;
  virtual void OnTablesListed(size_t total) = 0;
  virtual void OnTableRead() = 0;
  // Polled before each table: true stops the read.
  [[nodiscard]] virtual bool Cancelled() const = 0;
};

// Exactly "postgresql" selects PostgreSQL, exactly "sqlserver" SQL Server and exactly
// "sqlite" SQLite; every other type, "MySQL", "postgres" and the empty text included,
// selects MySQL.
sql::Driver DialectOf(std::string_view db_type);

// The driver parameters of a saved connection, made current on `database` (none when it
// is empty).
sql::ConnectParams ConnectParamsOf(const Connection& conn, std::string database);

// A handle on the server of `db_type`, made current on params.database (none when it
// is empty). Makes no network connection: unreachable servers, refused logins and
// missing databases are reported by the first ping or query. Fails for parameters the
// driver cannot take and for a dialect whose driver is not built in.
[[nodiscard]] Result<sql::Conn> openDB(std::string_view db_type, sql::ConnectParams params);

// `name` as one identifier of the dialect: `name` for MySQL, "name" for PostgreSQL and SQLite,
// [name] for SQL Server, with the closing quote character inside doubled.
std::string quoteIdent(std::string_view db_type, std::string_view name);

// How a query names `table` of `database`: database.table for MySQL, PostgreSQL
// (where the database name stands for a schema of the same name) and SQLite (a schema
// of the file), database.[dbo].table
// for SQL Server; every part quoted. (ScanSchema names a SQL Server table in its own
// schema instead of dbo.)
std::string tableRef(std::string_view db_type, std::string_view database, std::string_view table);

// The server's databases in the server's order, without information_schema,
// performance_schema, mysql and sys. Fails with the driver's error when the list query
// fails or a row cannot be read.
[[nodiscard]] Result<std::vector<std::string>> ListDatabases(sql::Conn& db,
                                                             std::string_view db_type);

// Every table (and view) of `database`, each with its columns and their key markers,
// its foreign keys, up to `sample_count` sample rows (none read when it is below 1) and
// its row count; each table is read in its own schema.
//
// MySQL documents the database, named plainly. PostgreSQL documents the schema named
// like the database where there is one (names plain), else every user schema: the
// tables of "public" keep their plain names, the others are named schema.table
// (QualifiedTableName, Table::SchemaName set); partitions are left out, their
// partitioned table stands for them; views and materialized views carry their kind
// (Table::Kind), as MySQL views do. SQL Server documents every schema, each table
// named plainly. SQLite documents the one schema of the file ("main" or an attached
// name), named plainly; its columns carry no comments. See catalogue.h for the order of the tables
// and the key markers.
//
// Fails with the driver's error when a catalogue query (scope, tables, key markers,
// foreign keys) or any table's column query fails or one of their rows cannot be read;
// a failed sample query leaves that table's samples absent and a failed count leaves
// its row count 0.
//
// The catalogue (scope, tables, key markers, foreign keys, the columns of every table)
// is read in one query each, and the sample and count queries of all tables travel
// together (Conn::QueryEach), so a scan takes a fixed handful of round trips whatever
// the number of tables.
//
// With a `watcher`, the number of tables is reported once they are listed and each table
// as it is read; a watcher that reports Cancelled stops the scan before the next table
// with the error kStructureCancelled.
[[nodiscard]] Result<Schema> ScanSchema(sql::Conn& db, std::string_view db_type,
                                        std::string_view database, int sample_count,
                                        StructureWatcher* watcher = nullptr);

// The text of the error ScanSchema fails with when its watcher cancels it.
inline constexpr std::string_view kStructureCancelled = "扫描已取消";

// ScanSchema as it reads table after table, each table's columns, samples and count in
// queries of their own: the reference the bulk reads are held to (the same Schema for
// the same database), and the baseline of the benchmarks. SQLite files are always read so.
[[nodiscard]] Result<Schema> ScanSchemaPerTable(sql::Conn& db, std::string_view db_type,
                                                std::string_view database, int sample_count,
                                                StructureWatcher* watcher = nullptr);

// One table of ScanSchema, looked for in the schema dbo for SQL Server and in the
// schema named like the database for PostgreSQL; named plainly.
[[nodiscard]] Result<Table> scanTable(sql::Conn& db, std::string_view db_type,
                                      std::string_view database, std::string_view table,
                                      std::string_view comment, int sample_count);

// A sample value as it goes into a sample row: raw bytes become "[BLOB n bytes]" with
// their byte count; every other kind passes unchanged.
sql::SampleValue normalize(sql::SampleValue value);

// One sample row, by column name; written with its keys in byte order.
using SampleRow = std::map<std::string, sql::SampleValue>;

// A sample value as JSON: null, a number (a 32-bit float in its shortest 32-bit form),
// true or false, a string, or a point in time as RFC 3339 text. A float that is not a
// number or is infinite makes the whole encoding fail.
void Write(json::Writer& w, const sql::SampleValue& value);

}  // namespace qelva
