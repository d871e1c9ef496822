/*
 * Implements the whole-database catalogue reads. Each takes its query text and row positions from
 * DialectFor(scope.dialect) and runs them through QueryCatalogue, which fills a schema mark where
 * the dialect names the schema in the text and binds nothing, the database or the only schema.
 * Rows are decoded into maps keyed by TableId. The scope, as ReadScope builds it, decides what
 * QueryCatalogue binds and how ShownName qualifies names, including the referenced tables of
 * foreign keys. Key markers keep the strongest per column, and foreign keys are regrouped and put
 * in order in code rather than in the server's order.
 */
#include "scan/catalogue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "scan/dialect.h"

namespace qelva {

namespace {

// The text columns `indexes` of the current row into `out`, in order.
template <size_t N>
Status ReadTexts(const sql::Rows& rows, const std::array<size_t, N>& indexes,
                 std::array<std::string, N>& out) {
  // Reading stops at the first unreadable column, and `out` may then hold the earlier texts.
  for (size_t i = 0; i < N; ++i) {
    auto text = rows.Text(indexes[i]);
    if (!text) return std::unexpected(text.error());
    out[i] = std::move(*text);
  }
  return {};
}

// What a relation is where it is not a table, from the kind its catalogue names.
std::string KindOf(std::string_view catalogue_kind) {
  // "VIEW" and "SYSTEM VIEW" both become "VIEW", "MATERIALIZED VIEW" is kept, and any other kind
  // counts as a table and gives empty text.
  if (catalogue_kind == "VIEW" || catalogue_kind == "SYSTEM VIEW") return "VIEW";
  if (catalogue_kind == "MATERIALIZED VIEW") return std::string(catalogue_kind);
  return "";
}

// Names a table's unnamed foreign keys as PostgreSQL names its own, <table>_<columns>_fkey,
// a number added where two keys would share a name, and puts them in name order.
void NameForeignKeys(const std::string& table, std::vector<ForeignKey>& keys) {
  // `taken` counts each generated name: two keys on column a of table t become t_a_fkey and
  // t_a_fkey2, and a third becomes t_a_fkey3.
  std::map<std::string, int> taken;
  for (ForeignKey& fk : keys) {
    std::string name = table;
    for (const std::string& column : fk.Columns) name += "_" + column;
    name += "_fkey";
    if (const int n = ++taken[name]; n > 1) name += std::to_string(n);
    fk.Name = std::move(name);
  }
  // The sort runs after naming, so the list is in byte order of the new names, as ForeignKeys
  // promises.
  std::sort(keys.begin(), keys.end(),
            [](const ForeignKey& a, const ForeignKey& b) { return a.Name < b.Name; });
}

// Ranks markers for ReadKeyMarkers: PRI 3, UNI 2, MUL 1, and anything else, including the empty
// text of a new entry, 0.
int MarkerRank(std::string_view marker) {
  if (marker == "PRI") return 3;
  if (marker == "UNI") return 2;
  if (marker == "MUL") return 1;
  return 0;
}

// An optional leading sign, then digits, dots, e, E and signs, with at least one digit: "-1.5e+3"
// passes, "" and "+" fail.
bool IsNumberLiteral(std::string_view text) {
  if (text.empty()) return false;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  bool digits = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') {
      return false;
    }
  }
  return digits;
}

// Each single quote and each backslash is doubled inside the quotes: it's becomes 'it''s'.
std::string QuoteMySqlText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string SqliteIdent(std::string_view name) { return kSqliteDialect.Quote(name); }

// Each search resumes after the mark just replaced, so text inserted by quoting is never searched
// again: "<schema>.t" with main becomes "main".t.
std::string SqliteQuery(std::string_view text, std::string_view schema) {
  constexpr std::string_view kMark = "<schema>";
  const std::string quoted = SqliteIdent(schema);
  std::string out;
  for (size_t at; (at = text.find(kMark)) != std::string_view::npos;
       text.remove_prefix(at + kMark.size())) {
    out += text.substr(0, at);
    out += quoted;
  }
  out += text;
  return out;
}

std::string CatalogueText(const ScanScope& scope, std::string_view text, std::string_view schema) {
  if (!DialectFor(scope.dialect).schema_in_text) return std::string(text);
  return SqliteQuery(text, schema);
}

Result<sql::Rows> QueryCatalogue(sql::Conn& db, const ScanScope& scope, std::string_view text) {
  const std::string sql = CatalogueText(scope, text, scope.database);
  switch (DialectFor(scope.dialect).catalogue_param) {
    case CatalogueParam::kNone:
      return db.Query(sql);
    case CatalogueParam::kDatabase: {
      const std::string params[] = {scope.database};
      return db.Query(sql, params);
    }
    case CatalogueParam::kOnlySchema: {
      const std::string params[] = {scope.only_schema};
      return db.Query(sql, params);
    }
  }
  // Reached only by a value outside the CatalogueParam enumeration, since every case above
  // returns.
  return Fail("catalogue query: unknown parameter");
}

Result<ScanScope> ReadScope(sql::Conn& db, sql::Driver driver, std::string_view database) {
  const Dialect& dialect = DialectFor(driver);
  ScanScope scope;
  scope.dialect = driver;
  scope.database = std::string(database);
  // Without a scope query no round trip is needed: home is the database unless the dialect never
  // qualifies names, and only_schema stays empty.
  if (dialect.scope.empty()) {
    if (dialect.naming != Naming::kAlwaysPlain) scope.home = scope.database;
    return scope;
  }
  const std::string params[] = {scope.database};
  auto rows = db.Query(dialect.scope, params);
  if (!rows) return std::unexpected(rows.error());
  // The scope query must answer one row, whose first column counts the schemas named like the
  // database.
  if (!rows->Next()) return std::unexpected(Error{"pg_namespace: no answer"});
  auto count = rows->Int(0);
  if (!count) return std::unexpected(count.error());
  // A count above zero makes that schema both home and the only schema read (database shop: home
  // shop, only_schema shop); zero makes "public" home and reads every user schema.
  scope.home = *count > 0 ? scope.database : "public";
  scope.only_schema = *count > 0 ? scope.database : "";
  return scope;
}

std::string ShownSchema(const ScanScope& scope, std::string_view schema) {
  // Dialects that never qualify show no schema; the others hide only the home schema.
  if (DialectFor(scope.dialect).naming == Naming::kAlwaysPlain || schema == scope.home) return "";
  return std::string(schema);
}

std::string ShownName(const ScanScope& scope, const TableId& id) {
  const std::string schema = ShownSchema(scope, id.first);
  // Where names are never qualified (MySQL and SQL Server tables of the scan, PostgreSQL's
  // schema named like the database) they stay exactly as earlier scans stored them and
  // comments were keyed: a dot inside one cannot be taken for a qualifier.
  const bool qualifying =
      DialectFor(scope.dialect).naming == Naming::kHomeOrEverySchema && scope.only_schema.empty();
  // A home-schema table keeps its bare name unless several PostgreSQL schemas are documented; then
  // QualifiedTableName is called with the empty schema too.
  if (schema.empty() && !qualifying) return id.second;
  return QualifiedTableName(schema, id.second);
}

Result<std::vector<CatalogueTable>> ReadTables(sql::Conn& db, const ScanScope& scope) {
  const Dialect& dialect = DialectFor(scope.dialect);
  auto rows = QueryCatalogue(db, scope, dialect.tables);
  if (!rows) return std::unexpected(rows.error());

  const TablesRow& at = dialect.tables_row;
  std::vector<CatalogueTable> tables;
  tables.reserve(rows->RowCount());
  while (rows->Next()) {
    std::array<std::string, 2> texts;  // name, comment
    if (auto read = ReadTexts(*rows, std::array{at.name, at.comment}, texts); !read) {
      return std::unexpected(read.error());
    }
    // A row without a schema column belongs to the scope's database.
    std::string schema = scope.database;
    if (at.schema != kAbsent) {
      auto owner = rows->Text(at.schema);
      if (!owner) return std::unexpected(owner.error());
      schema = std::move(*owner);
    }
    std::string kind;
    if (at.kind != kAbsent) {
      auto named = rows->Text(at.kind);
      if (!named) return std::unexpected(named.error());
      kind = KindOf(*named);
    }
    bool empty_comment = false;
    if (at.described != kAbsent) {
      auto described = rows->Int(at.described);
      if (!described) return std::unexpected(described.error());
      // As for columns, empty_comment needs both the flag and an empty comment.
      empty_comment = *described != 0 && texts[1].empty();
    }
    tables.push_back({{std::move(schema), std::move(texts[0])},
                      std::move(texts[1]),
                      std::move(kind),
                      empty_comment});
  }
  return tables;
}

Result<KeyMarkers> ReadKeyMarkers(sql::Conn& db, const ScanScope& scope) {
  KeyMarkers markers;
  const Dialect& dialect = DialectFor(scope.dialect);
  if (dialect.key_markers.empty()) return markers;
  auto rows = QueryCatalogue(db, scope, dialect.key_markers);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    std::array<std::string, 4> row;  // schema, table, column, marker
    if (auto read = ReadTexts(*rows, std::array<size_t, 4>{0, 1, 2, 3}, row); !read) {
      return std::unexpected(read.error());
    }
    // operator[] creates an entry with an empty marker of rank 0, which a known marker beats; rows
    // MUL then PRI leave PRI, and PRI then UNI also leave PRI. row[3] is still unmoved here.
    std::string& marker = markers[{std::move(row[0]), std::move(row[1])}][std::move(row[2])];
    if (MarkerRank(row[3]) > MarkerRank(marker)) marker = std::move(row[3]);
  }
  return markers;
}

Result<ForeignKeys> ReadForeignKeys(sql::Conn& db, const ScanScope& scope) {
  const Dialect& dialect = DialectFor(scope.dialect);
  auto rows = QueryCatalogue(db, scope, dialect.foreign_keys);
  if (!rows) return std::unexpected(rows.error());
  // One entry per column, gathered by table and constraint and put in order afterwards:
  // MariaDB orders its catalogue without regard to letter case, so the server's order is
  // not the byte order the record promises.
  struct KeyColumn {
    int64_t position = 0;
    std::string column;
    std::string ref_column;
  };
  struct Key {
    std::string ref_table;
    std::vector<KeyColumn> columns;
  };
  std::map<TableId, std::map<std::string, Key>> found;
  while (rows->Next()) {
    // schema, table, constraint, column, referenced schema, table and column
    std::array<std::string, 7> row;
    // Index 3 is skipped because it holds the column's position in the key, read below as an
    // integer.
    if (auto read = ReadTexts(*rows, std::array<size_t, 7>{0, 1, 2, 4, 5, 6, 7}, row); !read) {
      return std::unexpected(read.error());
    }
    auto position = rows->Int(3);
    if (!position) return std::unexpected(position.error());
    Key& key = found[{std::move(row[0]), std::move(row[1])}][std::move(row[2])];
    // row[4] and row[5] are copied, not moved, and ref_table keeps the value of the constraint's
    // last row.
    key.ref_table = ShownName(scope, {row[4], row[5]});
    key.columns.push_back({*position, std::move(row[3]), std::move(row[6])});
  }

  ForeignKeys keys;
  for (auto& [table, constraints] : found) {
    std::vector<ForeignKey>& list = keys[table];
    for (auto& [name, key] : constraints) {
      // Sorting by position gives key order whatever order the rows came in; the constraints
      // already leave the inner map in byte order of name.
      std::sort(key.columns.begin(), key.columns.end(),
                [](const KeyColumn& a, const KeyColumn& b) { return a.position < b.position; });
      ForeignKey fk;
      fk.Name = name;
      fk.RefTable = std::move(key.ref_table);
      for (KeyColumn& column : key.columns) {
        fk.Columns.push_back(std::move(column.column));
        fk.RefColumns.push_back(std::move(column.ref_column));
      }
      list.push_back(std::move(fk));
    }
    // Where the dialect keeps no constraint names, the names taken from the rows are replaced and
    // the list re-sorted.
    if (dialect.names_foreign_keys) NameForeignKeys(table.second, list);
  }
  return keys;
}

Result<MySqlDetails> ReadMySqlDetails(sql::Conn& db, const ScanScope& scope) {
  MySqlDetails details;
  const Dialect& dialect = DialectFor(scope.dialect);
  // Dialects without a details query get empty details, mariadb false, and no check query runs.
  if (dialect.column_details.empty()) return details;
  auto rows = QueryCatalogue(db, scope, dialect.column_details);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    std::array<std::optional<std::string>, 6> row;
    for (size_t i = 0; i < row.size(); ++i) {
      auto value = rows->NullableText(i);
      if (!value) return std::unexpected(value.error());
      row[i] = std::move(*value);
    }
    auto text = [&row](size_t i) { return row[i] ? *row[i] : std::string(); };
    const TableId table{scope.database, text(0)};
    // Every row carries the server version text in its sixth column; the flag follows the last row
    // and stays false with no rows, which skips the check query.
    details.mariadb = text(5).find("MariaDB") != std::string::npos;
    // check starts empty; only the MariaDB check query below fills it.
    details.columns[table][text(1)] = {text(2), text(3), text(4), ""};
  }
  if (!details.mariadb) return details;
  auto checks = QueryCatalogue(db, scope, dialect.column_checks);
  if (!checks) return std::unexpected(checks.error());
  while (checks->Next()) {
    std::array<std::string, 3> row;  // table, constraint (the column), clause
    if (auto read = ReadTexts(*checks, std::array<size_t, 3>{0, 1, 2}, row); !read) {
      return std::unexpected(read.error());
    }
    auto table = details.columns.find({scope.database, row[0]});
    // The constraint's name is taken as the column's name; checks for tables or columns the
    // details query did not list are dropped.
    if (table == details.columns.end()) continue;
    if (auto column = table->second.find(row[1]); column != table->second.end()) {
      column->second.check = std::move(row[2]);
    }
  }
  return details;
}

std::string MySqlDefaultSql(bool mariadb, const NullString& column_default,
                            std::string_view extra) {
  // A NULL default gives empty text, which callers read as no default.
  if (!column_default.Valid) return "";
  const std::string& text = column_default.String;
  if (mariadb) {
    // Literals and the time functions as written; any other expression in parentheses,
    // the form every version takes.
    if (text == "NULL" || text.starts_with('\'') || IsNumberLiteral(text) ||
        text.starts_with("current_timestamp") || text.starts_with('(')) {
      return text;
    }
    return "(" + text + ")";
  }
  // MySQL marks expression defaults in EXTRA: CURRENT_TIMESTAMP stays bare and rand() becomes
  // (rand()).
  if (extra.find("DEFAULT_GENERATED") != std::string_view::npos) {
    if (text.starts_with("CURRENT_TIMESTAMP")) return text;
    return "(" + text + ")";
  }
  // Any other MySQL default is a bare literal and is quoted: abc becomes 'abc' and 5 becomes '5'.
  return QuoteMySqlText(text);
}

}  // namespace qelva
