// MySQL and MariaDB: the database is the schema. MariaDB opens every table of every
// database for an information_schema query that does not pin one schema by equality, so
// each query filters TABLE_SCHEMA=? on every information_schema table it reads; nor does
// any join two information_schema views (MariaDB 10.11 takes seconds over such a join of a
// 1,000-table schema whose views read apart take milliseconds): what belongs together is
// joined in memory.
#include "scan/dialect.h"

namespace qelva {

namespace {

constexpr std::string_view kDatabases = "SHOW DATABASES";

constexpr std::string_view kTables =
    "SELECT TABLE_NAME, TABLE_COMMENT, TABLE_TYPE FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA=? ORDER BY TABLE_NAME";

constexpr std::string_view kForeignKeys =
    "SELECT TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION, COLUMN_NAME, "
    "REFERENCED_TABLE_SCHEMA, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME"
    "\n\t\t\t FROM information_schema.KEY_COLUMN_USAGE"
    "\n\t\t\t WHERE TABLE_SCHEMA=? AND REFERENCED_TABLE_NAME IS NOT NULL";

// The server's own key markers come with the columns. Ordered by table, then position, so
// each table's columns come together and in order.
constexpr std::string_view kAllColumns =
    "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, COLUMN_DEFAULT, "
    "EXTRA, COLUMN_COMMENT"
    "\n\t\t\t FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=?"
    "\n\t\t\t ORDER BY TABLE_NAME, ORDINAL_POSITION";
constexpr std::string_view kTableColumns =
    "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, COLUMN_DEFAULT, EXTRA, "
    "COLUMN_COMMENT\n\t\t\t FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND "
    "TABLE_NAME=? ORDER BY ORDINAL_POSITION";

constexpr std::string_view kColumnDetails =
    "SELECT TABLE_NAME, COLUMN_NAME, CHARACTER_SET_NAME, COLLATION_NAME, "
    "GENERATION_EXPRESSION, VERSION()"
    "\n\t\t\t FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=?";
// MariaDB names a column's own constraint after the column.
constexpr std::string_view kColumnChecks =
    "SELECT TABLE_NAME, CONSTRAINT_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS"
    "\n\t\t\t WHERE CONSTRAINT_SCHEMA=? AND LEVEL='Column'";

}  // namespace

constexpr Dialect kMySqlDialect = {
    .driver = sql::Driver::kMySql,
    .db_type = "mysql",
    .param_marker = ParamMarker::kQuestion,
    .quote_open = '`',
    .quote_close = '`',
    .row_limit = RowLimit::kLimit,
    .naming = Naming::kDatabaseSchema,
    .records_catalogue_schema = true,
    .databases = kDatabases,
    .catalogue_param = CatalogueParam::kDatabase,
    .tables = kTables,
    .tables_row = {.schema = kAbsent, .name = 0, .comment = 1, .kind = 2, .described = kAbsent},
    .foreign_keys = kForeignKeys,
    .all_columns = kAllColumns,
    .all_columns_row = {.schema = kAbsent, .table = 0, .first = 1},
    .table_columns = kTableColumns,
    .column_details = kColumnDetails,
    .column_checks = kColumnChecks,
};

}  // namespace qelva
