// SQLite: a file holds the schema "main" and those attached to it, and the scan
// documents one of them, its tables named plainly. Each schema keeps its catalogue in its
// own sqlite_schema table, which a query can only name in its text: "<schema>" in these
// texts stands for the schema's quoted name, and ?1 is the schema itself, which the
// pragma functions read as their last argument. Tables whose names begin "sqlite_" are
// the library's own. The file is read where it lies, so its columns come from a pragma
// of each table: there is no round trip to save.
#include "scan/dialect.h"

namespace qelva {

namespace {

// The file's own schema "main" and the attached ones; "temp" holds nothing of the file.
constexpr std::string_view kDatabases =
    "SELECT name FROM pragma_database_list WHERE name<>'temp' ORDER BY seq";

constexpr std::string_view kTables =
    "SELECT ?1, m.name, '' FROM <schema>.sqlite_schema m WHERE m.type IN ('table','view') "
    "AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY m.name";

// "PRI" for the columns of the primary key (a rowid alias has no index of its own), then
// the first column of each other index: "UNI" where it alone makes a unique index without
// a WHERE clause. An index on an expression names no column and is left out.
constexpr std::string_view kKeys =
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
constexpr std::string_view kForeignKeys =
    "SELECT ?1, m.name, CAST(f.id AS TEXT), f.seq, f.\"from\", ?1,"
    " COALESCE((SELECT t.name FROM <schema>.sqlite_schema t WHERE t.type='table' AND "
    "t.name=f.\"table\" COLLATE NOCASE), f.\"table\"),"
    " COALESCE(f.\"to\", (SELECT p.name FROM pragma_table_info(f.\"table\", ?1) p WHERE "
    "p.pk=f.seq+1), '')"
    " FROM <schema>.sqlite_schema m JOIN pragma_foreign_key_list(m.name, ?1) f"
    " WHERE m.type='table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";

// The columns of table ?2 in schema ?1, generated columns included. The declared type is
// shown as written. A column is never NULL when declared NOT NULL or when it is the
// table's rowid (the one INTEGER primary key column, which alone may be AUTOINCREMENT, a
// word only the table's CREATE text keeps).
constexpr std::string_view kTableColumns =
    "SELECT p.name, p.type, CASE WHEN p.\"notnull\" OR (p.pk=1 AND upper(p.type)='INTEGER' "
    "AND (SELECT COUNT(*) FROM pragma_table_info(?2, ?1) WHERE pk>0)=1) THEN 'NO' ELSE 'YES' "
    "END, '', p.dflt_value,"
    " CASE WHEN p.pk=1 AND upper(p.type)='INTEGER' AND (SELECT COUNT(*) FROM "
    "pragma_table_info(?2, ?1) WHERE pk>0)=1 AND (SELECT m.sql FROM <schema>.sqlite_schema m "
    "WHERE m.type='table' AND m.name=?2) LIKE '%AUTOINCREMENT%' THEN 'AUTOINCREMENT'"
    " WHEN p.hidden=2 THEN 'VIRTUAL GENERATED' WHEN p.hidden=3 THEN 'STORED GENERATED' ELSE '' "
    "END, '' FROM pragma_table_xinfo(?2, ?1) p WHERE p.hidden<>1 ORDER BY p.cid";

// A view is only resolved when it is read.
constexpr std::string_view kViewCheck =
    "SELECT 1 FROM <schema>.sqlite_schema WHERE type='view' AND name=?1";

}  // namespace

constexpr Dialect kSqliteDialect = {
    .driver = sql::Driver::kSqlite,
    .db_type = "sqlite",
    .param_marker = ParamMarker::kQuestion,
    .quote_open = '"',
    .quote_close = '"',
    .row_limit = RowLimit::kLimit,
    .naming = Naming::kDatabaseSchema,
    .records_catalogue_schema = false,
    .names_foreign_keys = true,
    .databases = kDatabases,
    .catalogue_param = CatalogueParam::kDatabase,
    .schema_in_text = true,
    .tables = kTables,
    .tables_row = {.schema = 0, .name = 1, .comment = 2, .kind = kAbsent, .described = kAbsent},
    .key_markers = kKeys,
    .foreign_keys = kForeignKeys,
    .table_columns = kTableColumns,
    .view_check = kViewCheck,
};

}  // namespace qelva
