#include "scan/catalogue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>

namespace qelva {

namespace {

using sql::Driver;

// ---- Query texts ------------------------------------------------------------------------
// Names are bound as parameters, never written into the text. MariaDB opens every table of
// every database for an information_schema query that does not pin one schema by equality,
// so each of its queries filters TABLE_SCHEMA=? on every information_schema table it reads.
// Nor does any of them join two information_schema views: MariaDB 10.11 takes seconds over
// such a join of a 1,000-table schema whose views read apart take milliseconds, and the
// cost grows with every other database of the server. What belongs together is joined here.
//
// The PostgreSQL reads take the schema to read as $1, or '' for every user schema: not
// information_schema and none of the pg_ schemas (pg_catalog, pg_toast, the temporary
// schemas), a prefix no user schema may take.

constexpr std::string_view kPgScope = "SELECT COUNT(*) FROM pg_namespace WHERE nspname=$1";

constexpr std::string_view kMySqlTables =
    "SELECT TABLE_NAME, TABLE_COMMENT, TABLE_TYPE FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA=? ORDER BY TABLE_NAME";
// Tables, views, materialized views, foreign and partitioned tables that the login owns
// or holds a privilege on (the tables the information_schema views show, and the
// materialized views they leave out), partitions left out.
constexpr std::string_view kPgTables =
    "SELECT n.nspname, c.relname, COALESCE(obj_description(c.oid,'pg_class'),''),"
    "\n\t\t\t CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW' ELSE '' END"
    "\n\t\t\t FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace"
    "\n\t\t\t WHERE c.relkind IN ('r','v','m','f','p') AND NOT c.relispartition"
    "\n\t\t\t AND (n.nspname=$1 OR ($1='' AND n.nspname<>'information_schema' AND "
    "n.nspname NOT LIKE 'pg\\_%'))"
    "\n\t\t\t AND (pg_has_role(c.relowner,'USAGE') OR has_table_privilege(c.oid,"
    "'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER') OR "
    "has_any_column_privilege(c.oid,'SELECT, INSERT, UPDATE, REFERENCES'))"
    "\n\t\t\t ORDER BY n.nspname<>'public', n.nspname, c.relname";
// Every schema's tables, each with the schema it lives in, so that its columns, samples
// and row count are read there, and whether a description exists (an empty one is not
// none). Ordered by the schema after the name, so that equal names in two schemas keep a
// stable order. Extended properties of other classes (schemas, types, principals...) take
// their major_id from other numberings, so only class 1 (objects and columns) may join.
constexpr std::string_view kSqlServerTables =
    "SELECT t.name, COALESCE(CAST(ep.value AS NVARCHAR(MAX)),''), SCHEMA_NAME(t.schema_id),"
    "\n\t\t\t CASE WHEN ep.major_id IS NULL THEN 0 ELSE 1 END"
    "\n\t\t\t FROM sys.tables t"
    "\n\t\t\t LEFT JOIN sys.extended_properties ep ON ep.class=1 AND ep.major_id=t.object_id "
    "AND ep.minor_id=0 AND ep.name='MS_Description'"
    "\n\t\t\t ORDER BY t.name, SCHEMA_NAME(t.schema_id)";

// Key markers: schema, table, column, marker; one row per index and column, so one column
// may come several times.
constexpr std::string_view kPgKeys =
    "SELECT n.nspname, c.relname, a.attname,"
    "\n\t\t\t CASE WHEN i.indisprimary THEN 'PRI' WHEN i.indisunique AND i.indnkeyatts=1 AND "
    "i.indpred IS NULL THEN 'UNI' ELSE 'MUL' END"
    "\n\t\t\t FROM pg_index i"
    "\n\t\t\t JOIN pg_class c ON c.oid=i.indrelid"
    "\n\t\t\t JOIN pg_namespace n ON n.oid=c.relnamespace"
    "\n\t\t\t CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, pos)"
    "\n\t\t\t JOIN pg_attribute a ON a.attrelid=i.indrelid AND a.attnum=k.attnum"
    "\n\t\t\t WHERE NOT c.relispartition AND (k.pos=1 OR (i.indisprimary AND "
    "k.pos<=i.indnkeyatts))"
    "\n\t\t\t AND (n.nspname=$1 OR ($1='' AND n.nspname<>'information_schema' AND "
    "n.nspname NOT LIKE 'pg\\_%'))";
constexpr std::string_view kSqlServerKeys =
    "SELECT SCHEMA_NAME(t.schema_id), t.name, c.name,"
    "\n\t\t\t CASE WHEN i.is_primary_key=1 THEN 'PRI' WHEN i.is_unique=1 AND i.has_filter=0 AND "
    "NOT EXISTS (SELECT 1 FROM sys.index_columns o WHERE o.object_id=i.object_id AND "
    "o.index_id=i.index_id AND o.is_included_column=0 AND o.key_ordinal>1) THEN 'UNI' "
    "ELSE 'MUL' END"
    "\n\t\t\t FROM sys.indexes i"
    "\n\t\t\t JOIN sys.tables t ON t.object_id=i.object_id"
    "\n\t\t\t JOIN sys.index_columns ic ON ic.object_id=i.object_id AND ic.index_id=i.index_id "
    "AND ic.is_included_column=0"
    "\n\t\t\t JOIN sys.columns c ON c.object_id=ic.object_id AND c.column_id=ic.column_id"
    "\n\t\t\t WHERE i.type IN (1,2,7) AND i.is_hypothetical=0 AND (ic.key_ordinal=1 OR "
    "i.is_primary_key=1)";

// Foreign keys: schema, table, constraint, position, column, referenced schema,
// referenced table, referenced column; one row per column of each key.
constexpr std::string_view kMySqlForeignKeys =
    "SELECT TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION, COLUMN_NAME, "
    "REFERENCED_TABLE_SCHEMA, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME"
    "\n\t\t\t FROM information_schema.KEY_COLUMN_USAGE"
    "\n\t\t\t WHERE TABLE_SCHEMA=? AND REFERENCED_TABLE_NAME IS NOT NULL";
// Only a constraint's own row (conparentid=0): the copies PostgreSQL keeps on partitions
// and for the partitions of a referenced partitioned table are left out.
constexpr std::string_view kPgForeignKeys =
    "SELECT n.nspname, c.relname, con.conname, k.pos, a.attname, rn.nspname, rc.relname, "
    "ra.attname"
    "\n\t\t\t FROM pg_constraint con"
    "\n\t\t\t JOIN pg_class c ON c.oid=con.conrelid"
    "\n\t\t\t JOIN pg_namespace n ON n.oid=c.relnamespace"
    "\n\t\t\t JOIN pg_class rc ON rc.oid=con.confrelid"
    "\n\t\t\t JOIN pg_namespace rn ON rn.oid=rc.relnamespace"
    "\n\t\t\t CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS "
    "k(attnum, refnum, pos)"
    "\n\t\t\t JOIN pg_attribute a ON a.attrelid=con.conrelid AND a.attnum=k.attnum"
    "\n\t\t\t JOIN pg_attribute ra ON ra.attrelid=con.confrelid AND ra.attnum=k.refnum"
    "\n\t\t\t WHERE con.contype='f' AND con.conparentid=0"
    "\n\t\t\t AND (n.nspname=$1 OR ($1='' AND n.nspname<>'information_schema' AND "
    "n.nspname NOT LIKE 'pg\\_%'))";
constexpr std::string_view kSqlServerForeignKeys =
    "SELECT SCHEMA_NAME(t.schema_id), t.name, fk.name, fkc.constraint_column_id, c.name, "
    "SCHEMA_NAME(rt.schema_id), rt.name, rc.name"
    "\n\t\t\t FROM sys.foreign_keys fk"
    "\n\t\t\t JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id=fk.object_id"
    "\n\t\t\t JOIN sys.tables t ON t.object_id=fk.parent_object_id"
    "\n\t\t\t JOIN sys.tables rt ON rt.object_id=fk.referenced_object_id"
    "\n\t\t\t JOIN sys.columns c ON c.object_id=fkc.parent_object_id AND "
    "c.column_id=fkc.parent_column_id"
    "\n\t\t\t JOIN sys.columns rc ON rc.object_id=fkc.referenced_object_id AND "
    "rc.column_id=fkc.referenced_column_id";

// SQLite keeps each schema's catalogue in its own sqlite_schema table, which a query can
// only name in its text: "<schema>" in these texts stands for the schema's quoted name
// (SqliteQuery), and ?1 is the schema itself, which the pragma functions read as their
// last argument. Tables whose names begin "sqlite_" are the library's own.
constexpr std::string_view kSqliteTables =
    "SELECT ?1, m.name, '' FROM <schema>.sqlite_schema m WHERE m.type IN ('table','view') "
    "AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY m.name";
// "PRI" for the columns of the primary key (a rowid alias has no index of its own), then
// the first column of each other index: "UNI" where it alone makes a unique index without
// a WHERE clause. An index on an expression names no column and is left out.
constexpr std::string_view kSqliteKeys =
    "SELECT ?1, m.name, p.name, 'PRI' FROM <schema>.sqlite_schema m"
    " JOIN pragma_table_info(m.name, ?1) p"
    " WHERE m.type='table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND p.pk>0"
    " UNION ALL SELECT ?1, m.name, ii.name, CASE WHEN il.\"unique\" AND NOT il.partial AND "
    "(SELECT COUNT(*) FROM pragma_index_info(il.name, ?1))=1 THEN 'UNI' ELSE 'MUL' END"
    " FROM <schema>.sqlite_schema m JOIN pragma_index_list(m.name, ?1) il"
    " JOIN pragma_index_info(il.name, ?1) ii"
    " WHERE m.type='table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
    " AND il.origin<>'pk' AND ii.seqno=0 AND ii.name IS NOT NULL";
// A key without referenced columns refers to the primary key of its table, read here in
// key order; the referenced table is named as it was created where the key spells it in
// other letter case. The key's number stands in for a constraint name, which SQLite does
// not keep.
constexpr std::string_view kSqliteForeignKeys =
    "SELECT ?1, m.name, CAST(f.id AS TEXT), f.seq, f.\"from\", ?1,"
    " COALESCE((SELECT t.name FROM <schema>.sqlite_schema t WHERE t.type='table' AND "
    "t.name=f.\"table\" COLLATE NOCASE), f.\"table\"),"
    " COALESCE(f.\"to\", (SELECT p.name FROM pragma_table_info(f.\"table\", ?1) p WHERE "
    "p.pk=f.seq+1), '')"
    " FROM <schema>.sqlite_schema m JOIN pragma_foreign_key_list(m.name, ?1) f"
    " WHERE m.type='table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";

// ---- Reading rows -----------------------------------------------------------------------

// The text columns `indexes` of the current row into `out`, in order.
template <size_t N>
Status ReadTexts(const sql::Rows& rows, const std::array<size_t, N>& indexes,
                 std::array<std::string, N>& out) {
  for (size_t i = 0; i < N; ++i) {
    auto text = rows.Text(indexes[i]);
    if (!text) return std::unexpected(text.error());
    out[i] = std::move(*text);
  }
  return {};
}

// Names SQLite's unnamed foreign keys as PostgreSQL names its own, <table>_<columns>_fkey,
// a number added where two keys would share a name, and puts them in name order.
void NameSqliteKeys(const std::string& table, std::vector<ForeignKey>& keys) {
  std::map<std::string, int> taken;
  for (ForeignKey& fk : keys) {
    std::string name = table;
    for (const std::string& column : fk.Columns) name += "_" + column;
    name += "_fkey";
    if (const int n = ++taken[name]; n > 1) name += std::to_string(n);
    fk.Name = std::move(name);
  }
  std::sort(keys.begin(), keys.end(),
            [](const ForeignKey& a, const ForeignKey& b) { return a.Name < b.Name; });
}

int MarkerRank(std::string_view marker) {
  if (marker == "PRI") return 3;
  if (marker == "UNI") return 2;
  if (marker == "MUL") return 1;
  return 0;
}

}  // namespace

std::string SqliteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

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

Result<ScanScope> ReadScope(sql::Conn& db, Driver dialect, std::string_view database) {
  ScanScope scope;
  scope.dialect = dialect;
  scope.database = std::string(database);
  switch (dialect) {
    case Driver::kMySql:
    case Driver::kSqlite:
      scope.home = scope.database;
      break;
    case Driver::kSqlServer:
      break;
    case Driver::kPostgres: {
      const std::string params[] = {scope.database};
      auto rows = db.Query(kPgScope, params);
      if (!rows) return std::unexpected(rows.error());
      if (!rows->Next()) return std::unexpected(Error{"pg_namespace: no answer"});
      auto count = rows->Int(0);
      if (!count) return std::unexpected(count.error());
      scope.home = *count > 0 ? scope.database : "public";
      scope.only_schema = *count > 0 ? scope.database : "";
      break;
    }
  }
  return scope;
}

std::string ShownSchema(const ScanScope& scope, std::string_view schema) {
  if (scope.dialect == Driver::kSqlServer || schema == scope.home) return "";
  return std::string(schema);
}

std::string ShownName(const ScanScope& scope, const TableId& id) {
  const std::string schema = ShownSchema(scope, id.first);
  // Where names are never qualified (MySQL and SQL Server tables of the scan, PostgreSQL's
  // schema named like the database) they stay exactly as earlier scans stored them and
  // comments were keyed: a dot inside one cannot be taken for a qualifier.
  const bool qualifying = scope.dialect == Driver::kPostgres && scope.only_schema.empty();
  if (schema.empty() && !qualifying) return id.second;
  return QualifiedTableName(schema, id.second);
}

Result<std::vector<CatalogueTable>> ReadTables(sql::Conn& db, const ScanScope& scope) {
  Result<sql::Rows> rows;
  // Where each dialect's row holds the schema, name and comment; MySQL has no schema
  // column (the database is the schema).
  std::array<size_t, 2> name_comment = {0, 1};
  size_t schema_at = 2;
  switch (scope.dialect) {
    case Driver::kMySql: {
      const std::string params[] = {scope.database};
      rows = db.Query(kMySqlTables, params);
      break;
    }
    case Driver::kPostgres: {
      const std::string params[] = {scope.only_schema};
      rows = db.Query(kPgTables, params);
      name_comment = {1, 2};
      schema_at = 0;
      break;
    }
    case Driver::kSqlServer:
      rows = db.Query(kSqlServerTables);
      break;
    case Driver::kSqlite: {
      const std::string params[] = {scope.database};
      rows = db.Query(SqliteQuery(kSqliteTables, scope.database), params);
      name_comment = {1, 2};
      schema_at = 0;
      break;
    }
  }
  if (!rows) return std::unexpected(rows.error());

  std::vector<CatalogueTable> tables;
  tables.reserve(rows->RowCount());
  while (rows->Next()) {
    std::array<std::string, 2> texts;
    if (auto read = ReadTexts(*rows, name_comment, texts); !read) {
      return std::unexpected(read.error());
    }
    std::string schema = scope.database;
    if (scope.dialect != Driver::kMySql) {
      auto owner = rows->Text(schema_at);
      if (!owner) return std::unexpected(owner.error());
      schema = std::move(*owner);
    }
    std::string kind;
    bool empty_comment = false;
    if (scope.dialect == Driver::kMySql) {
      auto type = rows->Text(2);
      if (!type) return std::unexpected(type.error());
      if (*type == "VIEW" || *type == "SYSTEM VIEW") kind = "VIEW";
    } else if (scope.dialect == Driver::kPostgres) {
      auto relkind = rows->Text(3);
      if (!relkind) return std::unexpected(relkind.error());
      kind = std::move(*relkind);
    } else if (scope.dialect == Driver::kSqlServer) {
      auto described = rows->Int(3);
      if (!described) return std::unexpected(described.error());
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
  Result<sql::Rows> rows;
  if (scope.dialect == Driver::kMySql) return markers;
  if (scope.dialect == Driver::kPostgres) {
    const std::string params[] = {scope.only_schema};
    rows = db.Query(kPgKeys, params);
  } else if (scope.dialect == Driver::kSqlite) {
    const std::string params[] = {scope.database};
    rows = db.Query(SqliteQuery(kSqliteKeys, scope.database), params);
  } else {
    rows = db.Query(kSqlServerKeys);
  }
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    std::array<std::string, 4> row;  // schema, table, column, marker
    if (auto read = ReadTexts(*rows, std::array<size_t, 4>{0, 1, 2, 3}, row); !read) {
      return std::unexpected(read.error());
    }
    std::string& marker = markers[{std::move(row[0]), std::move(row[1])}][std::move(row[2])];
    if (MarkerRank(row[3]) > MarkerRank(marker)) marker = std::move(row[3]);
  }
  return markers;
}

Result<ForeignKeys> ReadForeignKeys(sql::Conn& db, const ScanScope& scope) {
  Result<sql::Rows> rows;
  switch (scope.dialect) {
    case Driver::kMySql: {
      const std::string params[] = {scope.database};
      rows = db.Query(kMySqlForeignKeys, params);
      break;
    }
    case Driver::kPostgres: {
      const std::string params[] = {scope.only_schema};
      rows = db.Query(kPgForeignKeys, params);
      break;
    }
    case Driver::kSqlServer:
      rows = db.Query(kSqlServerForeignKeys);
      break;
    case Driver::kSqlite: {
      const std::string params[] = {scope.database};
      rows = db.Query(SqliteQuery(kSqliteForeignKeys, scope.database), params);
      break;
    }
  }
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
    if (auto read = ReadTexts(*rows, std::array<size_t, 7>{0, 1, 2, 4, 5, 6, 7}, row); !read) {
      return std::unexpected(read.error());
    }
    auto position = rows->Int(3);
    if (!position) return std::unexpected(position.error());
    Key& key = found[{std::move(row[0]), std::move(row[1])}][std::move(row[2])];
    key.ref_table = ShownName(scope, {row[4], row[5]});
    key.columns.push_back({*position, std::move(row[3]), std::move(row[6])});
  }

  ForeignKeys keys;
  for (auto& [table, constraints] : found) {
    std::vector<ForeignKey>& list = keys[table];
    for (auto& [name, key] : constraints) {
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
    if (scope.dialect == Driver::kSqlite) NameSqliteKeys(table.second, list);
  }
  return keys;
}

}  // namespace qelva

namespace qelva {
namespace {

constexpr std::string_view kMySqlColumnDetails =
    "SELECT TABLE_NAME, COLUMN_NAME, CHARACTER_SET_NAME, COLLATION_NAME, "
    "GENERATION_EXPRESSION, VERSION()"
    "\n\t\t\t FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=?";
// MariaDB names a column's own constraint after the column.
constexpr std::string_view kMariaDbColumnChecks =
    "SELECT TABLE_NAME, CONSTRAINT_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS"
    "\n\t\t\t WHERE CONSTRAINT_SCHEMA=? AND LEVEL='Column'";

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

Result<MySqlDetails> ReadMySqlDetails(sql::Conn& db, const ScanScope& scope) {
  MySqlDetails details;
  if (scope.dialect != Driver::kMySql) return details;
  const std::string params[] = {scope.database};
  auto rows = db.Query(kMySqlColumnDetails, params);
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
    details.mariadb = text(5).find("MariaDB") != std::string::npos;
    details.columns[table][text(1)] = {text(2), text(3), text(4), ""};
  }
  if (!details.mariadb) return details;
  const std::string check_params[] = {scope.database};
  auto checks = db.Query(kMariaDbColumnChecks, check_params);
  if (!checks) return std::unexpected(checks.error());
  while (checks->Next()) {
    std::array<std::string, 3> row;  // table, constraint (the column), clause
    if (auto read = ReadTexts(*checks, std::array<size_t, 3>{0, 1, 2}, row); !read) {
      return std::unexpected(read.error());
    }
    auto table = details.columns.find({scope.database, row[0]});
    if (table == details.columns.end()) continue;
    if (auto column = table->second.find(row[1]); column != table->second.end()) {
      column->second.check = std::move(row[2]);
    }
  }
  return details;
}

std::string MySqlDefaultSql(bool mariadb, const NullString& column_default,
                            std::string_view extra) {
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
  if (extra.find("DEFAULT_GENERATED") != std::string_view::npos) {
    if (text.starts_with("CURRENT_TIMESTAMP")) return text;
    return "(" + text + ")";
  }
  return QuoteMySqlText(text);
}

}  // namespace qelva
