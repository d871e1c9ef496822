// PostgreSQL: a database holds schemas. The scan documents the schema named like the
// database where there is one, else every user schema; the whole-database reads take that
// schema as $1, or '' for every user schema: not information_schema and none of the pg_
// schemas (pg_catalog, pg_toast, the temporary schemas), a prefix no user schema may take.
// The casts compose the regclass text from quoted names, so tables whose names need
// quoting (capitals, blanks, quotes) are found.
#include "scan/dialect.h"

namespace qelva {

namespace {

constexpr std::string_view kDatabases =
    "SELECT datname FROM pg_database WHERE datname NOT IN ('template0','template1','postgres')";

constexpr std::string_view kScope = "SELECT COUNT(*) FROM pg_namespace WHERE nspname=$1";

// Whether the schema in the column `Schema` is read: the one named $1, or, when $1 is '',
// every user schema.
constexpr std::string_view kOpen = "(";
constexpr std::string_view kIsNamed = "=$1 OR ($1='' AND ";
constexpr std::string_view kNotInformationSchema = "<>'information_schema' AND ";
constexpr std::string_view kNotPgSchema = " NOT LIKE 'pg\\_%'))";
template <const std::string_view& Schema>
constexpr std::string_view kInScope =
    JoinedText<kOpen, Schema, kIsNamed, Schema, kNotInformationSchema, Schema, kNotPgSchema>::kText;

// The schemas read, for a query over pg_namespace n.
constexpr std::string_view kAnd = "\n\t\t\t AND ";
constexpr std::string_view kNamespaceName = "n.nspname";
constexpr std::string_view kAndInScope = JoinedText<kAnd, kInScope<kNamespaceName>>::kText;

// Tables, views, materialized views, foreign and partitioned tables that the login owns
// or holds a privilege on (the tables the information_schema views show, and the
// materialized views they leave out), partitions left out; the home schema first.
constexpr std::string_view kTablesSelect =
    "SELECT n.nspname, c.relname, COALESCE(obj_description(c.oid,'pg_class'),''),"
    "\n\t\t\t CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW' ELSE '' END"
    "\n\t\t\t FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace"
    "\n\t\t\t WHERE c.relkind IN ('r','v','m','f','p') AND NOT c.relispartition";
constexpr std::string_view kTablesVisible =
    "\n\t\t\t AND (pg_has_role(c.relowner,'USAGE') OR has_table_privilege(c.oid,"
    "'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER') OR "
    "has_any_column_privilege(c.oid,'SELECT, INSERT, UPDATE, REFERENCES'))"
    "\n\t\t\t ORDER BY n.nspname<>'public', n.nspname, c.relname";
constexpr std::string_view kTables = JoinedText<kTablesSelect, kAndInScope, kTablesVisible>::kText;

// One row per index and column, so one column may come several times.
constexpr std::string_view kKeysSelect =
    "SELECT n.nspname, c.relname, a.attname,"
    "\n\t\t\t CASE WHEN i.indisprimary THEN 'PRI' WHEN i.indisunique AND i.indnkeyatts=1 AND "
    "i.indpred IS NULL THEN 'UNI' ELSE 'MUL' END"
    "\n\t\t\t FROM pg_index i"
    "\n\t\t\t JOIN pg_class c ON c.oid=i.indrelid"
    "\n\t\t\t JOIN pg_namespace n ON n.oid=c.relnamespace"
    "\n\t\t\t CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, pos)"
    "\n\t\t\t JOIN pg_attribute a ON a.attrelid=i.indrelid AND a.attnum=k.attnum"
    "\n\t\t\t WHERE NOT c.relispartition AND (k.pos=1 OR (i.indisprimary AND "
    "k.pos<=i.indnkeyatts))";
constexpr std::string_view kKeys = JoinedText<kKeysSelect, kAndInScope>::kText;

// Only a constraint's own row (conparentid=0): the copies PostgreSQL keeps on partitions
// and for the partitions of a referenced partitioned table are left out.
constexpr std::string_view kForeignKeysSelect =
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
    "\n\t\t\t WHERE con.contype='f' AND con.conparentid=0";
constexpr std::string_view kForeignKeys = JoinedText<kForeignKeysSelect, kAndInScope>::kText;

// ---- Columns: one text for the whole-database and the per-table read ----
// The seven values of a column, then its position, from information_schema.columns ...
constexpr std::string_view kColumnValues =
    "column_name::text, data_type, is_nullable, '', column_default, '',\n\t\t\t "
    "COALESCE(col_description((quote_ident(table_schema)||'.'||quote_ident(table_name))::regclass, "
    "ordinal_position),''), ordinal_position::int\n\t\t\t FROM information_schema.columns";
// ... and of the materialized views, which that view leaves out, from pg_attribute with
// the view's own rules (type names, nullability, visibility).
constexpr std::string_view kMatViewColumnValues =
    "a.attname::text,"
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
    "'SELECT, INSERT, UPDATE, REFERENCES'))";

// Every column of the scope: schema and table first; ordered by them, then position.
constexpr std::string_view kSelectTable = "SELECT table_schema::text, table_name::text, ";
constexpr std::string_view kWhere = "\n\t\t\t WHERE ";
constexpr std::string_view kTableSchema = "table_schema";
constexpr std::string_view kTableInScope = JoinedText<kWhere, kInScope<kTableSchema>>::kText;
constexpr std::string_view kUnionSelectTable =
    "\n\t\t\t UNION ALL SELECT n.nspname::text, c.relname::text, ";
constexpr std::string_view kOrderByTable = "\n\t\t\t ORDER BY 1, 2, 10";
constexpr std::string_view kAllColumns =
    JoinedText<kSelectTable, kColumnValues, kTableInScope, kUnionSelectTable, kMatViewColumnValues,
               kAndInScope, kOrderByTable>::kText;

// The columns of table $2 in schema $1.
constexpr std::string_view kSelect = "SELECT ";
constexpr std::string_view kIsTable = " WHERE table_schema=$1 AND table_name=$2";
constexpr std::string_view kUnionSelect = "\n\t\t\t UNION ALL SELECT ";
constexpr std::string_view kIsMatView = "\n\t\t\t AND n.nspname=$1 AND c.relname=$2";
constexpr std::string_view kOrderByPosition = "\n\t\t\t ORDER BY 8";
constexpr std::string_view kTableColumns =
    JoinedText<kSelect, kColumnValues, kIsTable, kUnionSelect, kMatViewColumnValues, kIsMatView,
               kOrderByPosition>::kText;

}  // namespace

constexpr Dialect kPostgresDialect = {
    .driver = sql::Driver::kPostgres,
    .db_type = "postgresql",
    .param_marker = ParamMarker::kDollarNumber,
    .quote_open = '"',
    .quote_close = '"',
    .row_limit = RowLimit::kLimit,
    .naming = Naming::kHomeOrEverySchema,
    .records_catalogue_schema = true,
    .databases = kDatabases,
    .scope = kScope,
    .catalogue_param = CatalogueParam::kOnlySchema,
    .tables = kTables,
    .tables_row = {.schema = 0, .name = 1, .comment = 2, .kind = 3, .described = kAbsent},
    .key_markers = kKeys,
    .foreign_keys = kForeignKeys,
    .all_columns = kAllColumns,
    .all_columns_row = {.schema = 0, .table = 1, .first = 2},
    .table_columns = kTableColumns,
};

}  // namespace qelva
