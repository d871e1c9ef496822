// The catalogue reads of a scan that cover a whole database at once: which schemas it
// documents and under which names, its tables, the key markers of their columns and
// their foreign keys. Each is one query per scan (none per table), with every name
// bound as a parameter. The query texts and where their rows hold each value come from
// the scope's dialect (dialect.h); these functions read them the same way for every one.
//
// Thread-safe: no shared state; the reads on one handle run one after another.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "scan/sql/sqlclient.h"
#include "store/records.h"

namespace qelva {

// What one scan documents.
struct ScanScope {
  sql::Driver dialect = sql::Driver::kMySql;
  std::string database;
  // The schema whose tables keep their plain names: the database itself for MySQL and
  // SQLite (the file's "main" or an attached name); for
  // PostgreSQL the schema named like the database where there is one, else "public";
  // empty for SQL Server, whose tables are named plainly in every schema.
  std::string home;
  // PostgreSQL: the one schema read (the one named like the database), or empty for
  // every user schema of the database. Unused by the other dialects.
  std::string only_schema;
};

// A table as the catalogue knows it: the schema it lives in (MySQL: the database) and its
// own name.
using TableId = std::pair<std::string, std::string>;

struct CatalogueTable {
  TableId id;
  std::string comment;
  // What a MySQL or PostgreSQL relation is where it is not a table: "VIEW", or (PostgreSQL)
  // "MATERIALIZED VIEW". Empty for tables and for the other dialects.
  std::string kind = {};
  // The database holds a description, and it is empty (SQL Server only).
  bool empty_comment = false;
};

// A column's key marker ("PRI", "UNI", "MUL"), by table and column name; columns without
// one are absent.
using KeyMarkers = std::map<TableId, std::map<std::string, std::string>>;

// Each table's foreign keys in constraint-name order (byte order), its columns in key
// order; tables without any are absent.
using ForeignKeys = std::map<TableId, std::vector<ForeignKey>>;

// `name` as one SQLite identifier: in double quotes, a quote inside doubled.
std::string SqliteIdent(std::string_view name);
// A SQLite catalogue query `text` with each "<schema>" replaced by SqliteIdent(schema).
std::string SqliteQuery(std::string_view text, std::string_view schema);

// A catalogue query text of the scope's dialect as it is sent for `schema`: unchanged, or
// for a dialect that names the schema in the text (Dialect::schema_in_text), filled.
std::string CatalogueText(const ScanScope& scope, std::string_view text, std::string_view schema);

// Runs the whole-database catalogue query `text` of the scope's dialect with what that
// dialect binds to it (Dialect::catalogue_param). Fails with the driver's error.
[[nodiscard]] Result<sql::Rows> QueryCatalogue(sql::Conn& db, const ScanScope& scope,
                                               std::string_view text);

// The scope of a scan of `database`. For PostgreSQL this asks the server whether a
// schema is named like the database; fails with the driver's error when it cannot.
[[nodiscard]] Result<ScanScope> ReadScope(sql::Conn& db, sql::Driver dialect,
                                          std::string_view database);

// How the scan names a table: QualifiedTableName with the schema left out for the home
// schema (and always for SQL Server), when the scan documents several PostgreSQL schemas
// or the table lies outside the scan (a MySQL key into another database); otherwise its
// own name unchanged, as earlier scans named it.
std::string ShownName(const ScanScope& scope, const TableId& id);
// The schema a table's record carries (Table::SchemaName): empty for the home schema.
std::string ShownSchema(const ScanScope& scope, std::string_view schema);

// The tables and views of the scope: MySQL, SQLite and PostgreSQL by name (PostgreSQL: the home
// schema first, then the other schemas by name), SQL Server by name, then schema.
// PostgreSQL lists its materialized views among the views and leaves out partitions (their
// partitioned table stands for them), the system schemas and tables the login may not see. Fails
// with the driver's error.
[[nodiscard]] Result<std::vector<CatalogueTable>> ReadTables(sql::Conn& db, const ScanScope& scope);

// The key markers PostgreSQL, SQL Server and SQLite derive from their indexes and constraints:
// "PRI" for every key column of the primary key, "UNI" for the one key column of a
// unique index or constraint (PostgreSQL: without a WHERE clause; SQL Server: without a
// filter), "MUL" for the first key column of any other index; the stronger marker wins
// (PRI, then UNI, then MUL). MySQL reads its own markers with the columns: empty.
// Fails with the driver's error.
[[nodiscard]] Result<KeyMarkers> ReadKeyMarkers(sql::Conn& db, const ScanScope& scope);

// The foreign keys of the scope's tables, the referenced table named by ShownName (a
// table of another schema or database qualified). SQLite keeps no constraint names: its
// keys are named <table>_<columns>_fkey. Fails with the driver's error.
[[nodiscard]] Result<ForeignKeys> ReadForeignKeys(sql::Conn& db, const ScanScope& scope);

// What restating a MySQL column needs that the column query does not read.
struct MySqlColumnDetail {
  std::string character_set, collation, generated, check;
};
struct MySqlDetails {
  bool mariadb = false;  // the server's flavour: it decides how defaults are written
  std::map<TableId, std::map<std::string, MySqlColumnDetail>> columns;
};

// The character sets, collations, generation expressions and own CHECK clauses of the
// columns of a MySQL scan: two queries per scan, each reading one information_schema view
// (which tables are views comes with ReadTables). A server without column-level CHECK
// constraints (MySQL) has none. Empty for the other dialects. Fails with the driver's
// error.
[[nodiscard]] Result<MySqlDetails> ReadMySqlDetails(sql::Conn& db, const ScanScope& scope);

// The default of a MySQL column as SQL text that restates it, from the catalogue's
// COLUMN_DEFAULT and EXTRA: empty when the column has none. MariaDB already writes SQL
// (quoted literals, NULL, functions, expressions); MySQL writes literals bare and marks
// expressions DEFAULT_GENERATED.
std::string MySqlDefaultSql(bool mariadb, const NullString& column_default, std::string_view extra);

}  // namespace qelva
