// SQL Server: a database holds schemas, and the scan documents every one, each table
// named plainly and read in its own schema. The catalogue queries read the connection's
// database whole and bind nothing. Extended properties describe many classes of object,
// whose major_id and minor_id mean different things: only class 1 (objects and columns)
// may join a table or column, else an index's (class 7) minor_id, its own id, would match
// the column with that id.
#include "scan/dialect.h"

namespace qelva {

namespace {

constexpr std::string_view kDatabases =
    "SELECT name FROM sys.databases WHERE name NOT IN ('master','tempdb','model','msdb')";

// Each table with the schema it lives in and whether a description exists (an empty one
// is not none). Ordered by the schema after the name, so that equal names in two schemas
// keep a stable order.
constexpr std::string_view kTables =
    "SELECT t.name, COALESCE(CAST(ep.value AS NVARCHAR(MAX)),''), SCHEMA_NAME(t.schema_id),"
    "\n\t\t\t CASE WHEN ep.major_id IS NULL THEN 0 ELSE 1 END"
    "\n\t\t\t FROM sys.tables t"
    "\n\t\t\t LEFT JOIN sys.extended_properties ep ON ep.class=1 AND ep.major_id=t.object_id "
    "AND ep.minor_id=0 AND ep.name='MS_Description'"
    "\n\t\t\t ORDER BY t.name, SCHEMA_NAME(t.schema_id)";

// One row per index and column, so one column may come several times.
constexpr std::string_view kKeys =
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

constexpr std::string_view kForeignKeys =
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

// ---- Columns: one text for the whole-database and the per-table read ----
// The seven values of a column, then whether a description exists ...
constexpr std::string_view kColumnValues =
    "c.name, ty.name,"
    "\n\t\t\t CASE WHEN c.is_nullable=1 THEN 'YES' ELSE 'NO' END,"
    "\n\t\t\t '',"
    "\n\t\t\t CAST(c.default_object_id AS VARCHAR),"
    "\n\t\t\t '',"
    "\n\t\t\t COALESCE(CAST(ep.value AS NVARCHAR(MAX)),''),"
    "\n\t\t\t CASE WHEN ep.major_id IS NULL THEN 0 ELSE 1 END"
    "\n\t\t\t FROM sys.columns c";
// ... with the type's name and the description joined.
constexpr std::string_view kTypeAndDescription =
    "\n\t\t\t JOIN sys.types ty ON c.user_type_id=ty.user_type_id"
    "\n\t\t\t LEFT JOIN sys.extended_properties ep ON ep.class=1 AND "
    "ep.major_id=c.object_id AND ep.minor_id=c.column_id AND ep.name='MS_Description'";

// Every column, its schema and table first.
constexpr std::string_view kSelectTable = "SELECT SCHEMA_NAME(t.schema_id), t.name, ";
constexpr std::string_view kJoinTable = "\n\t\t\t JOIN sys.tables t ON t.object_id=c.object_id";
constexpr std::string_view kOrderByTable =
    "\n\t\t\t ORDER BY SCHEMA_NAME(t.schema_id), t.name, c.column_id";
constexpr std::string_view kAllColumns =
    JoinedText<kSelectTable, kColumnValues, kJoinTable, kTypeAndDescription, kOrderByTable>::kText;

// Its one parameter is the quoted two-part name "[schema].[table]" for OBJECT_ID.
constexpr std::string_view kSelect = "SELECT ";
constexpr std::string_view kIsTable =
    "\n\t\t\t WHERE c.object_id=OBJECT_ID(?) ORDER BY c.column_id";
constexpr std::string_view kTableColumns =
    JoinedText<kSelect, kColumnValues, kTypeAndDescription, kIsTable>::kText;

}  // namespace

constexpr Dialect kSqlServerDialect = {
    .driver = sql::Driver::kSqlServer,
    .db_type = "sqlserver",
    .param_marker = ParamMarker::kQuestion,
    .quote_open = '[',
    .quote_close = ']',
    .row_limit = RowLimit::kTop,
    .naming = Naming::kAlwaysPlain,
    .default_schema = "dbo",
    .three_part_names = true,
    .records_catalogue_schema = true,
    .tells_empty_descriptions = true,
    .databases = kDatabases,
    .catalogue_param = CatalogueParam::kNone,
    .tables = kTables,
    .tables_row = {.schema = 2, .name = 0, .comment = 1, .kind = kAbsent, .described = 3},
    .key_markers = kKeys,
    .foreign_keys = kForeignKeys,
    .all_columns = kAllColumns,
    .all_columns_row = {.schema = 0, .table = 1, .first = 2},
    .table_columns = kTableColumns,
    .table_param = TableParam::kQuotedTwoPartName,
};

}  // namespace qelva
