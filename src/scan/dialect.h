// What sets one database apart for the scanner, in one constant description per driver:
// its catalogue queries (those that read a whole database at once and those that read one
// table), how it quotes an identifier and marks a bound parameter, where the values lie in
// the rows its queries give, and how it names tables. The scanner and the catalogue reads
// consult the description instead of asking which database they talk to, so a dialect's
// facts are read in one place and a new driver is one new description (dialect_<name>.cpp,
// listed in dialect.cpp).
//
//   const Dialect& dialect = DialectNamed(conn.DBType);
//   std::string ref = dialect.Quote(schema) + "." + dialect.Quote(table);
//   auto rows = db.Query(dialect.SampleQuery(ref, 3));
//
// Thread-safe: the descriptions are constants.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "scan/sql/sqlclient.h"

namespace qelva {

// Where a row holds no such value.
inline constexpr size_t kAbsent = static_cast<size_t>(-1);

// How a statement marks its bound parameters.
enum class ParamMarker {
  kQuestion,      // ? in order (SQLite also ?1, ?2 to name one twice)
  kDollarNumber,  // $1, $2, ...
};

// What a whole-database catalogue query binds.
enum class CatalogueParam {
  kNone,        // nothing: it reads every schema of the connection's database
  kDatabase,    // the scanned database (for SQLite also written into the text, see below)
  kOnlySchema,  // the schema read, or '' for every user schema
};

// What the per-table column query binds.
enum class TableParam {
  kSchemaAndName,     // the table's schema, then its name
  kQuotedTwoPartName  // one text, schema.table with each part quoted (for OBJECT_ID)
};

// How the scan names the tables of the schemas it documents.
enum class Naming {
  // The database is the one schema: its tables plain, a table elsewhere (a foreign key
  // into another database) qualified.
  kDatabaseSchema,
  // Plain when the scan reads the one schema named like the database (its home); when it
  // reads every user schema, qualified, the home schema left out of the name.
  kHomeOrEverySchema,
  // Every table plain, whatever its schema.
  kAlwaysPlain,
};

// How a query asks for a table's first rows.
enum class RowLimit {
  kLimit,  // SELECT * FROM t LIMIT n
  kTop,    // SELECT TOP n * FROM t
};

// Where a row of the tables query holds each value (kAbsent where it holds none).
struct TablesRow {
  size_t schema;  // absent: the scanned database is the schema
  size_t name;
  size_t comment;
  // The relation's kind as the catalogue spells it: "VIEW" and "SYSTEM VIEW" read as
  // "VIEW", "MATERIALIZED VIEW" as itself, anything else as a table.
  size_t kind;
  // Whether a description exists (nonzero), so that an empty one is not taken for none.
  size_t described;
};

// Where a row of the whole-database column query holds the column's table. The seven
// values of a column (name, type, nullable "YES", key marker, default, extra, comment)
// follow from `first`, then, where the dialect tells empty descriptions apart, whether
// a description exists; the per-table query gives the same from its first value.
struct ColumnsRow {
  size_t schema;  // absent: the scanned database is the schema
  size_t table;
  size_t first;
};

// A description names what sets its dialect apart; what it leaves out is the common case
// (no such query, no such trait).
struct Dialect {
  sql::Driver driver;
  // The connection type that selects it (Connection::DBType).
  std::string_view db_type;
  ParamMarker param_marker;
  // An identifier's quotes; a closing quote inside is doubled.
  char quote_open;
  char quote_close;
  RowLimit row_limit;
  Naming naming;
  // The schema a table is looked for in when only its database is known (scanTable,
  // tableRef); empty: the database itself.
  std::string_view default_schema = "";
  // Sample and count queries name a table database.schema.table; else schema.table.
  bool three_part_names = false;
  // Which tables of a scan record their catalogue schema (Table::CatalogueSchema), for
  // statements written back to them.
  bool records_catalogue_schema;
  // Tables and columns tell an empty description from none (TablesRow::described and the
  // value after a column's seven).
  bool tells_empty_descriptions = false;
  // The dialect keeps no foreign-key names: the scan names its keys itself.
  bool names_foreign_keys = false;

  // ---- Catalogue queries; an empty text means the dialect has no such query. ----
  // The server's databases, first column; the system databases are left out afterwards.
  std::string_view databases;
  // Whether a schema is named like the database ($1): a count. Without it the home
  // schema is the database (Naming::kDatabaseSchema) or none (Naming::kAlwaysPlain).
  std::string_view scope = "";
  CatalogueParam catalogue_param;
  // SQLite names a schema's catalogue table in the text: each "<schema>" in a catalogue
  // text stands for the scanned schema's quoted name.
  bool schema_in_text = false;
  std::string_view tables;
  TablesRow tables_row;
  // Key markers: schema, table, column, marker. Empty where the column query reads them.
  std::string_view key_markers = "";
  // Foreign keys: schema, table, constraint, position, column, referenced schema, table
  // and column.
  std::string_view foreign_keys;
  // Every column of the scan in one query. Empty: columns are read table by table.
  std::string_view all_columns = "";
  ColumnsRow all_columns_row = {.schema = kAbsent, .table = kAbsent, .first = kAbsent};
  // One table's columns.
  std::string_view table_columns;
  TableParam table_param = TableParam::kSchemaAndName;
  // Whether ?1 names a view of the schema: a view whose column query fails is kept with
  // its error instead of failing the scan. Empty where views resolve when created.
  std::string_view view_check = "";
  // What restating a column needs beyond the column query: table, column, character set,
  // collation, generation expression, server version. Then, where the version names
  // MariaDB, each column's own CHECK: table, constraint (the column), clause.
  std::string_view column_details = "";
  std::string_view column_checks = "";

  // `name` as one identifier.
  std::string Quote(std::string_view name) const;
  // The query of the first `count` rows of the table `ref` (already quoted).
  std::string SampleQuery(std::string_view ref, int count) const;
};

// The constant texts `Parts` joined into one, so that queries sharing a clause spell it
// once: JoinedText<kSelect, kWhere>::kText.
template <const std::string_view&... Parts>
struct JoinedText {
 private:
  static constexpr auto kChars = [] {
    std::array<char, (Parts.size() + ...)> chars{};
    size_t at = 0;
    for (std::string_view part : {Parts...}) {
      for (char c : part) chars[at++] = c;
    }
    return chars;
  }();

 public:
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

// The description of `driver`'s dialect.
const Dialect& DialectFor(sql::Driver driver);
// The description whose db_type is exactly `db_type`; MySQL's for every other text.
const Dialect& DialectNamed(std::string_view db_type);

// The descriptions, one per driver (dialect_<name>.cpp).
extern const Dialect kMySqlDialect;
extern const Dialect kPostgresDialect;
extern const Dialect kSqlServerDialect;
extern const Dialect kSqliteDialect;

}  // namespace qelva
