#include "scan/scanner.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/overloaded.h"
#include "scan/bulk_read.h"
#include "scan/catalogue.h"

namespace qelva {

namespace {

using sql::Driver;

// Catalogue queries. Names are bound as parameters, never written into the text. The
// PostgreSQL casts compose the regclass text from quoted names, so tables whose names
// need quoting (capitals, blanks, quotes) are found.
constexpr std::string_view kMySqlDatabases = "SHOW DATABASES";
constexpr std::string_view kPgDatabases =
    "SELECT datname FROM pg_database WHERE datname NOT IN ('template0','template1','postgres')";
constexpr std::string_view kSqlServerDatabases =
    "SELECT name FROM sys.databases WHERE name NOT IN ('master','tempdb','model','msdb')";
// The file's own schema "main" and the attached ones; "temp" holds nothing of the file.
constexpr std::string_view kSqliteDatabases =
    "SELECT name FROM pragma_database_list WHERE name<>'temp' ORDER BY seq";

constexpr std::string_view kMySqlColumns =
    "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, COLUMN_DEFAULT, EXTRA, "
    "COLUMN_COMMENT\n\t\t\t FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND "
    "TABLE_NAME=? ORDER BY ORDINAL_POSITION";
// Its one parameter is the quoted two-part name "[schema].[table]" for OBJECT_ID. After
// the seven values, whether a description exists, so that an empty one is not taken for
// none. Only class 1 of the extended properties describes columns: an index's (class 7)
// minor_id is the index's id, which would match the column with that id.
constexpr std::string_view kSqlServerColumns =
    "SELECT c.name, ty.name,"
    "\n\t\t\t CASE WHEN c.is_nullable=1 THEN 'YES' ELSE 'NO' END,"
    "\n\t\t\t '',"
    "\n\t\t\t CAST(c.default_object_id AS VARCHAR),"
    "\n\t\t\t '',"
    "\n\t\t\t COALESCE(CAST(ep.value AS NVARCHAR(MAX)),''),"
    "\n\t\t\t CASE WHEN ep.major_id IS NULL THEN 0 ELSE 1 END"
    "\n\t\t\t FROM sys.columns c"
    "\n\t\t\t JOIN sys.types ty ON c.user_type_id=ty.user_type_id"
    "\n\t\t\t LEFT JOIN sys.extended_properties ep ON ep.class=1 AND "
    "ep.major_id=c.object_id AND ep.minor_id=c.column_id AND ep.name='MS_Description'"
    "\n\t\t\t WHERE c.object_id=OBJECT_ID(?) ORDER BY c.column_id";

// Materialized views, which information_schema.columns leaves out, read from pg_attribute
// as that view would show them.
constexpr std::string_view kPgColumns =
    "SELECT column_name::text, data_type, is_nullable, '', column_default, '',\n\t\t\t "
    "COALESCE(col_description((quote_ident(table_schema)||'.'||quote_ident(table_name))::regclass, "
    "ordinal_position),''), ordinal_position::int\n\t\t\t FROM information_schema.columns "
    "WHERE table_schema=$1 AND table_name=$2"
    "\n\t\t\t UNION ALL SELECT a.attname::text,"
    "\n\t\t\t CASE WHEN t.typtype='d' THEN CASE WHEN bt.typelem<>0 AND bt.typlen=-1 THEN 'ARRAY' "
    "WHEN nbt.nspname='pg_catalog' THEN format_type(t.typbasetype, NULL) ELSE 'USER-DEFINED' END "
    "ELSE CASE WHEN t.typelem<>0 AND t.typlen=-1 THEN 'ARRAY' WHEN nt.nspname='pg_catalog' THEN "
    "format_type(a.atttypid, NULL) ELSE 'USER-DEFINED' END END,"
    "\n\t\t\t CASE WHEN a.attnotnull OR (t.typtype='d' AND t.typnotnull) THEN 'NO' ELSE 'YES' END, "
    "'', NULL, '', COALESCE(col_description(c.oid, a.attnum),''), a.attnum::int"
    "\n\t\t\t FROM pg_attribute a JOIN pg_class c ON c.oid=a.attrelid"
    "\n\t\t\t JOIN pg_namespace n ON n.oid=c.relnamespace"
    "\n\t\t\t JOIN pg_type t ON t.oid=a.atttypid JOIN pg_namespace nt ON nt.oid=t.typnamespace"
    "\n\t\t\t LEFT JOIN (pg_type bt JOIN pg_namespace nbt ON nbt.oid=bt.typnamespace) ON "
    "t.typtype='d' AND t.typbasetype=bt.oid"
    "\n\t\t\t WHERE c.relkind='m' AND a.attnum>0 AND NOT a.attisdropped"
    "\n\t\t\t AND (pg_has_role(c.relowner,'USAGE') OR has_column_privilege(c.oid, a.attnum, "
    "'SELECT, INSERT, UPDATE, REFERENCES'))"
    "\n\t\t\t AND n.nspname=$1 AND c.relname=$2"
    "\n\t\t\t ORDER BY 8";

// SQLite's columns of table ?2 in schema ?1 (named "<schema>" as SqliteQuery fills it),
// generated columns included. The declared type is shown as written. A column is never
// NULL when declared NOT NULL or when it is the table's rowid (the one INTEGER primary key
// column, which alone may be AUTOINCREMENT, a word only the table's CREATE text keeps).
constexpr std::string_view kSqliteColumns =
    "SELECT p.name, p.type, CASE WHEN p.\"notnull\" OR (p.pk=1 AND upper(p.type)='INTEGER' "
    "AND (SELECT COUNT(*) FROM pragma_table_info(?2, ?1) WHERE pk>0)=1) THEN 'NO' ELSE 'YES' "
    "END, '', p.dflt_value,"
    " CASE WHEN p.pk=1 AND upper(p.type)='INTEGER' AND (SELECT COUNT(*) FROM "
    "pragma_table_info(?2, ?1) WHERE pk>0)=1 AND (SELECT m.sql FROM <schema>.sqlite_schema m "
    "WHERE m.type='table' AND m.name=?2) LIKE '%AUTOINCREMENT%' THEN 'AUTOINCREMENT'"
    " WHEN p.hidden=2 THEN 'VIRTUAL GENERATED' WHEN p.hidden=3 THEN 'STORED GENERATED' ELSE '' "
    "END, '' FROM pragma_table_xinfo(?2, ?1) p WHERE p.hidden<>1 ORDER BY p.cid";

// Whether ?1 names a view in the SQLite schema filled in for "<schema>".
constexpr std::string_view kSqliteIsView =
    "SELECT 1 FROM <schema>.sqlite_schema WHERE type='view' AND name=?1";

// How many tables' sample and count queries ScanSchema sends together.
constexpr size_t kTablesPerBatch = 128;

// Names that no dialect lists as a database.
constexpr std::array<std::string_view, 4> kSystemDatabases = {"information_schema",
                                                              "performance_schema", "mysql", "sys"};

std::string QuoteWith(std::string_view name, char open, char close) {
  std::string out;
  out.reserve(name.size() + 2);
  out += open;
  for (char c : name) {
    if (c == close) out += close;
    out += c;
  }
  out += close;
  return out;
}

std::string OrEmpty(std::optional<std::string> text) { return text ? std::move(*text) : ""; }

// The query of a table's first `sample_count` rows.
std::string SampleQuery(std::string_view db_type, const std::string& ref, int sample_count) {
  return DialectOf(db_type) == Driver::kSqlServer
             ? "SELECT TOP " + std::to_string(sample_count) + " * FROM " + ref
             : "SELECT * FROM " + ref + " LIMIT " + std::to_string(sample_count);
}

// The sample rows as compact JSON with each row's keys sorted, or nothing when the query
// failed or a value cannot be written (a float that is not a number or is infinite).
RawJson SamplesOf(Result<sql::Rows> rows) {
  if (!rows) return RawJson{};

  // The columns in key order, sorted once for every row. Of two columns with one name
  // the later one's value is kept.
  const auto& columns = rows->Columns();
  std::vector<size_t> order(columns.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return columns[a].name < columns[b].name; });
  std::vector<size_t> keys;
  keys.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && columns[order[k + 1]].name == columns[order[k]].name) continue;
    keys.push_back(order[k]);
  }

  json::Writer w(json::Style::kCompact);
  w.BeginArray();
  std::vector<const sql::SampleValue*> row(keys.size());
  while (rows->Next()) {
    bool ok = true;
    for (size_t k = 0; k < keys.size() && ok; ++k) {
      auto cell = rows->Cell(keys[k]);
      ok = cell.has_value();
      if (ok) row[k] = *cell;
    }
    if (!ok) break;  // keep the rows read so far
    w.BeginObject();
    for (size_t k = 0; k < keys.size(); ++k) {
      w.Key(columns[keys[k]].name);
      Write(w, *row[k]);
    }
    w.EndObject();
  }
  w.EndArray();
  auto text = std::move(w).Finish();
  if (!text) return RawJson{};
  return RawJson{std::move(*text)};
}

RawJson ReadSamples(sql::Conn& db, std::string_view db_type, const std::string& ref,
                    int sample_count) {
  return SamplesOf(db.Query(SampleQuery(db_type, ref, sample_count)));
}

// A SQL Server table of `schema` in `database`, every part quoted.
std::string SqlServerRef(std::string_view database, std::string_view schema,
                         std::string_view table) {
  return QuoteWith(database, '[', ']') + "." + QuoteWith(schema, '[', ']') + "." +
         QuoteWith(table, '[', ']');
}

std::string CountQuery(const std::string& ref) { return "SELECT COUNT(*) FROM " + ref; }

// The exact row count, or 0 when it cannot be read.
int64_t CountOf(Result<sql::Rows> rows) {
  if (!rows || !rows->Next()) return 0;
  auto count = rows->Int(0);
  return count ? *count : 0;
}

// What restating the columns of a MySQL table needs (see MySqlDetails).
void AddMySqlDetails(const MySqlDetails& details, const TableId& id, Table& table) {
  table.CatalogueSchema = id.first;
  const auto found = details.columns.find(id);
  for (Column& column : table.Columns) {
    column.DefaultSql = MySqlDefaultSql(details.mariadb, column.Default, column.Extra);
    if (found == details.columns.end()) continue;
    const auto detail = found->second.find(column.Name);
    if (detail == found->second.end()) continue;
    column.CharacterSet = detail->second.character_set;
    column.Collation = detail->second.collation;
    column.Generated = detail->second.generated;
    column.Check = detail->second.check;
  }
}

// The table's own schema and name and its kind as its catalogue holds them (and, for
// MySQL, what restating its columns needs), for statements written back to it.
void AddCatalogueNames(Driver dialect, const MySqlDetails& details, const CatalogueTable& entry,
                       Table& table) {
  const TableId& id = entry.id;
  table.Kind = entry.kind;
  if (dialect == Driver::kMySql) AddMySqlDetails(details, id, table);
  if (dialect == Driver::kPostgres || dialect == Driver::kSqlServer)
    table.CatalogueSchema = id.first;
  if (!table.CatalogueSchema.empty() && table.Name != id.second) table.CatalogueName = id.second;
}

bool IsSqliteView(sql::Conn& db, const std::string& schema, const std::string& name) {
  const std::string params[] = {name};
  auto rows = db.Query(SqliteQuery(kSqliteIsView, schema), params);
  return rows && rows->Next();
}

int64_t CountRows(sql::Conn& db, const std::string& ref) {
  return CountOf(db.Query(CountQuery(ref)));
}

// How the sample and count queries name a table of the scope, every part quoted.
std::string TableRefIn(std::string_view db_type, const ScanScope& scope, const TableId& id) {
  return DialectOf(db_type) == Driver::kSqlServer
             ? SqlServerRef(scope.database, id.first, id.second)
             : quoteIdent(db_type, id.first) + "." + quoteIdent(db_type, id.second);
}

// One table of the scope: its columns, samples and row count read in its own schema, its
// key markers and foreign keys taken from the scan's bulk reads.
Result<Table> ScanTableIn(sql::Conn& db, std::string_view db_type, const ScanScope& scope,
                          const CatalogueTable& entry, const KeyMarkers& markers,
                          const ForeignKeys& foreign_keys, const MySqlDetails& details,
                          int sample_count) {
  const Driver dialect = DialectOf(db_type);
  const auto& [schema, table_name] = entry.id;
  Result<sql::Rows> rows;
  if (dialect == Driver::kSqlServer) {
    // The two-part name OBJECT_ID reads, each part quoted so "]" and "." inside stay.
    const std::string params[] = {QuoteWith(schema, '[', ']') + "." +
                                  QuoteWith(table_name, '[', ']')};
    rows = db.Query(kSqlServerColumns, params);
  } else if (dialect == Driver::kSqlite) {
    const std::string params[] = {schema, table_name};
    rows = db.Query(SqliteQuery(kSqliteColumns, schema), params);
  } else {
    const std::string params[] = {schema, table_name};
    rows = db.Query(dialect == Driver::kPostgres ? kPgColumns : kMySqlColumns, params);
  }
  if (!rows) {
    // A SQLite view is only resolved when it is read: one that names a table or column
    // that is gone fails here, and fails alone, saying why.
    if (dialect == Driver::kSqlite && IsSqliteView(db, schema, table_name)) {
      Table view;
      view.Name = ShownName(scope, entry.id);
      view.SchemaName = ShownSchema(scope, schema);
      view.Comment = entry.comment;
      view.ReadError = "视图无法读取: " + rows.error().message;
      return view;
    }
    return std::unexpected(rows.error());
  }

  const auto table_markers = markers.find(entry.id);
  Table table;
  table.Name = ShownName(scope, entry.id);
  table.SchemaName = ShownSchema(scope, schema);
  table.Comment = entry.comment;
  table.EmptyComment = entry.empty_comment;
  table.Columns.reserve(rows->RowCount());
  while (rows->Next()) {
    Column column;
    auto name = rows->Text(0);
    if (!name) return std::unexpected(name.error());
    auto type = rows->Text(1);
    if (!type) return std::unexpected(type.error());
    std::optional<std::string> nullable, key, def, extra, column_comment;
    for (auto [index, target] : {std::pair{2, &nullable}, std::pair{3, &key}, std::pair{4, &def},
                                 std::pair{5, &extra}, std::pair{6, &column_comment}}) {
      auto value = rows->NullableText(static_cast<size_t>(index));
      if (!value) return std::unexpected(value.error());
      *target = std::move(*value);
    }
    column.Name = std::move(*name);
    column.Type = std::move(*type);
    column.Nullable = nullable == "YES";
    column.Key = OrEmpty(std::move(key));
    if (table_markers != markers.end()) {
      if (auto marker = table_markers->second.find(column.Name);
          marker != table_markers->second.end()) {
        column.Key = marker->second;
      }
    }
    column.Default = def ? NullString{std::move(*def), true} : NullString{};
    column.Extra = OrEmpty(std::move(extra));
    column.Comment = OrEmpty(std::move(column_comment));
    if (dialect == Driver::kSqlServer) {
      auto described = rows->Int(7);
      if (!described) return std::unexpected(described.error());
      column.EmptyComment = *described != 0 && column.Comment.empty();
    }
    table.Columns.push_back(std::move(column));
  }
  if (auto keys = foreign_keys.find(entry.id); keys != foreign_keys.end()) {
    table.ForeignKeys = keys->second;
  }
  AddCatalogueNames(dialect, details, entry, table);

  const std::string ref = TableRefIn(db_type, scope, entry.id);
  if (sample_count >= 1) table.Samples = ReadSamples(db, db_type, ref, sample_count);
  table.RowCount = CountRows(db, ref);
  return table;
}

// The scope of a scan and its bulk catalogue reads, for the tables of one scan.
struct Catalogue {
  ScanScope scope;
  std::vector<CatalogueTable> tables;
  KeyMarkers markers;
  ForeignKeys foreign_keys;
  MySqlDetails mysql_details;
};

Result<Catalogue> ReadCatalogue(sql::Conn& db, std::string_view db_type,
                                std::string_view database) {
  Catalogue catalogue;
  auto scope = ReadScope(db, DialectOf(db_type), database);
  if (!scope) return std::unexpected(scope.error());
  catalogue.scope = std::move(*scope);
  auto tables = ReadTables(db, catalogue.scope);
  if (!tables) return std::unexpected(tables.error());
  catalogue.tables = std::move(*tables);
  auto markers = ReadKeyMarkers(db, catalogue.scope);
  if (!markers) return std::unexpected(markers.error());
  catalogue.markers = std::move(*markers);
  auto foreign_keys = ReadForeignKeys(db, catalogue.scope);
  if (!foreign_keys) return std::unexpected(foreign_keys.error());
  catalogue.foreign_keys = std::move(*foreign_keys);
  auto details = ReadMySqlDetails(db, catalogue.scope);
  if (!details) return std::unexpected(details.error());
  catalogue.mysql_details = std::move(*details);
  return catalogue;
}
}  // namespace

Driver DialectOf(std::string_view db_type) {
  if (db_type == "postgresql") return Driver::kPostgres;
  if (db_type == "sqlserver") return Driver::kSqlServer;
  if (db_type == "sqlite") return Driver::kSqlite;
  return Driver::kMySql;
}

sql::ConnectParams ConnectParamsOf(const Connection& conn, std::string database) {
  return sql::ConnectParams{conn.Host,     conn.Port,           conn.User,
                            conn.Password, std::move(database), conn.Path};
}

Result<sql::Conn> openDB(std::string_view db_type, sql::ConnectParams params) {
  return sql::Conn::Open(DialectOf(db_type), std::move(params));
}

std::string quoteIdent(std::string_view db_type, std::string_view name) {
  switch (DialectOf(db_type)) {
    case Driver::kSqlServer:
      return QuoteWith(name, '[', ']');
    case Driver::kPostgres:
    case Driver::kSqlite:
      return QuoteWith(name, '"', '"');
    case Driver::kMySql:
      break;
  }
  return QuoteWith(name, '`', '`');
}

std::string tableRef(std::string_view db_type, std::string_view database, std::string_view table) {
  if (DialectOf(db_type) == Driver::kSqlServer) return SqlServerRef(database, "dbo", table);
  return quoteIdent(db_type, database) + "." + quoteIdent(db_type, table);
}

Result<std::vector<std::string>> ListDatabases(sql::Conn& db, std::string_view db_type) {
  std::string_view query = kMySqlDatabases;
  switch (DialectOf(db_type)) {
    case Driver::kPostgres:
      query = kPgDatabases;
      break;
    case Driver::kSqlServer:
      query = kSqlServerDatabases;
      break;
    case Driver::kSqlite:
      query = kSqliteDatabases;
      break;
    case Driver::kMySql:
      break;
  }
  auto rows = db.Query(query);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> names;
  while (rows->Next()) {
    auto name = rows->Text(0);
    if (!name) return std::unexpected(name.error());
    bool system = false;
    for (std::string_view s : kSystemDatabases) system = system || *name == s;
    if (!system) names.push_back(std::move(*name));
  }
  return names;
}

Result<Schema> ScanSchemaPerTable(sql::Conn& db, std::string_view db_type,
                                  std::string_view database, int sample_count,
                                  StructureWatcher* watcher) {
  auto catalogue = ReadCatalogue(db, db_type, database);
  if (!catalogue) return std::unexpected(catalogue.error());
  if (watcher != nullptr) watcher->OnTablesListed(catalogue->tables.size());

  Schema schema;
  schema.Database = std::string(database);
  schema.Tables.reserve(catalogue->tables.size());
  for (const CatalogueTable& entry : catalogue->tables) {
    if (watcher != nullptr && watcher->Cancelled()) return Fail(std::string(kStructureCancelled));
    auto table = ScanTableIn(db, db_type, catalogue->scope, entry, catalogue->markers,
                             catalogue->foreign_keys, catalogue->mysql_details, sample_count);
    if (!table) return std::unexpected(table.error());
    schema.Tables.push_back(std::move(*table));
    if (watcher != nullptr) watcher->OnTableRead();
  }
  return schema;
}

Result<Schema> ScanSchema(sql::Conn& db, std::string_view db_type, std::string_view database,
                          int sample_count, StructureWatcher* watcher) {
  // A SQLite file is read where it lies, with no round trip to save; its columns come
  // from a pragma of each table.
  if (DialectOf(db_type) == Driver::kSqlite) {
    return ScanSchemaPerTable(db, db_type, database, sample_count, watcher);
  }
  auto catalogue = ReadCatalogue(db, db_type, database);
  if (!catalogue) return std::unexpected(catalogue.error());
  if (watcher != nullptr) watcher->OnTablesListed(catalogue->tables.size());
  auto columns = ReadAllColumns(db, catalogue->scope);
  if (!columns) return std::unexpected(columns.error());

  Schema schema;
  schema.Database = std::string(database);
  schema.Tables.reserve(catalogue->tables.size());
  // Each table's sample query (when samples are read), then its count query.
  const size_t per_table = sample_count >= 1 ? 2 : 1;
  std::vector<std::string> statements;
  statements.reserve(catalogue->tables.size() * per_table);
  for (const CatalogueTable& entry : catalogue->tables) {
    Table table;
    table.Name = ShownName(catalogue->scope, entry.id);
    table.SchemaName = ShownSchema(catalogue->scope, entry.id.first);
    table.Comment = entry.comment;
    table.EmptyComment = entry.empty_comment;
    if (auto found = columns->find(entry.id); found != columns->end()) {
      table.Columns = std::move(found->second);
    }
    if (auto markers = catalogue->markers.find(entry.id); markers != catalogue->markers.end()) {
      for (Column& column : table.Columns) {
        if (auto marker = markers->second.find(column.Name); marker != markers->second.end()) {
          column.Key = marker->second;
        }
      }
    }
    if (auto keys = catalogue->foreign_keys.find(entry.id); keys != catalogue->foreign_keys.end()) {
      table.ForeignKeys = keys->second;
    }
    AddCatalogueNames(DialectOf(db_type), catalogue->mysql_details, entry, table);
    const std::string ref = TableRefIn(db_type, catalogue->scope, entry.id);
    if (sample_count >= 1) statements.push_back(SampleQuery(db_type, ref, sample_count));
    statements.push_back(CountQuery(ref));
    schema.Tables.push_back(std::move(table));
  }

  // A bounded number of tables at a time, so that the sample rows held before they become
  // JSON stay a small part of the scan's memory; each step is one round trip or a few.
  for (size_t first = 0; first < schema.Tables.size(); first += kTablesPerBatch) {
    if (watcher != nullptr && watcher->Cancelled()) return Fail(std::string(kStructureCancelled));
    const size_t count = std::min(kTablesPerBatch, schema.Tables.size() - first);
    std::vector<Result<sql::Rows>> answers =
        db.QueryEach(std::span(statements).subspan(first * per_table, count * per_table));
    for (size_t i = 0; i < count; ++i) {
      Table& table = schema.Tables[first + i];
      if (sample_count >= 1) table.Samples = SamplesOf(std::move(answers[i * per_table]));
      table.RowCount = CountOf(std::move(answers[i * per_table + per_table - 1]));
      if (watcher != nullptr) watcher->OnTableRead();
    }
  }
  return schema;
}

Result<Table> scanTable(sql::Conn& db, std::string_view db_type, std::string_view database,
                        std::string_view table_name, std::string_view comment, int sample_count) {
  auto catalogue = ReadCatalogue(db, db_type, database);
  if (!catalogue) return std::unexpected(catalogue.error());
  const std::string schema =
      DialectOf(db_type) == Driver::kSqlServer ? "dbo" : std::string(database);
  // Named as the table's own schema holds it, whatever the scope's home schema.
  ScanScope scope = catalogue->scope;
  scope.home = schema;
  CatalogueTable entry{{schema, std::string(table_name)}, std::string(comment)};
  for (const CatalogueTable& listed : catalogue->tables) {
    if (listed.id != entry.id) continue;
    entry.kind = listed.kind;
    entry.empty_comment = listed.empty_comment && entry.comment.empty();
  }
  return ScanTableIn(db, db_type, scope, entry, catalogue->markers, catalogue->foreign_keys,
                     catalogue->mysql_details, sample_count);
}

sql::SampleValue normalize(sql::SampleValue value) {
  if (const auto* bytes = std::get_if<sql::Bytes>(&value)) {
    return "[BLOB " + std::to_string(bytes->data.size()) + " bytes]";
  }
  return value;
}

void Write(json::Writer& w, const sql::SampleValue& value) {
  std::visit(Overloaded{
                 [&w](std::monostate) { w.Null(); },
                 [&w](int64_t v) { w.Int(v); },
                 [&w](uint64_t v) { w.Uint(v); },
                 [&w](float v) { w.Float(v); },
                 [&w](double v) { w.Double(v); },
                 [&w](bool v) { w.Bool(v); },
                 [&w](const std::string& v) { w.String(v); },
                 [&w](const sql::Bytes& v) {
                   w.String("[BLOB " + std::to_string(v.data.size()) + " bytes]");
                 },
                 [&w](const Timestamp& v) { w.String(v.Rfc3339()); },
             },
             value);
}

}  // namespace qelva
