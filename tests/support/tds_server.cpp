/*
 * Runs a loopback server that speaks enough TDS to answer a SQL Server client from a fixed,
 * in-memory set of databases. An acceptor thread hands each connection to its own worker running
 * Serve, which reads whole messages and answers prelogin, LOGIN7, attention, SQL batches and
 * sp_executesql RPCs. Queries are recognised by exact text against the catalogue queries below, or
 * by a few simple shapes (SELECT TOP n *, COUNT(*), SET TEXTSIZE, the extended-property
 * procedures); other text draws an "unknown query" error. Answers are token streams built in an
 * Out buffer from column descriptions and text cells converted to wire bytes, then split into
 * reply packets. Faults, recorded requests, open connections and the editable extended properties
 * are shared under mu_; the fixture is built once, and table object ids come from element
 * positions inside it.
 */
#include "support/tds_server.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/timestamp.h"
#include "support/sockets.h"

namespace qelva::testing {
namespace {

// ---------------------------------------------------------------------------------------
// Query texts the scanner sends, written out independently of the scanner's own copies.

constexpr std::string_view kListDatabases =
    "SELECT name FROM sys.databases WHERE name NOT IN ('master','tempdb','model','msdb')";
// The table, per-table column and all-column queries join sys.extended_properties for the
// descriptions. Each is known in two forms, both answered as a SQL Server answers them: the
// current one, which joins class 1 (objects and columns) only and adds whether a
// description exists, and the earlier one, which joins every class, so that a description
// of an index (class 7, whose minor_id is the index's id) also matches the column with that
// id and the column comes twice.
constexpr std::string_view kTables =
    "SELECT t.name, COALESCE(CAST(ep.value AS NVARCHAR(MAX)),''), SCHEMA_NAME(t.schema_id),"
    "\n\t\t\t CASE WHEN ep.major_id IS NULL THEN 0 ELSE 1 END"
    "\n\t\t\t FROM sys.tables t"
    "\n\t\t\t LEFT JOIN sys.extended_properties ep ON ep.class=1 AND ep.major_id=t.object_id "
    "AND ep.minor_id=0 AND ep.name='MS_Description'"
    "\n\t\t\t ORDER BY t.name, SCHEMA_NAME(t.schema_id)";
// The earlier form: no class filter in the join and no found-flag column, so class-7 index
// descriptions can add extra rows.
constexpr std::string_view kTablesAnyClass =
    "SELECT t.name, COALESCE(CAST(ep.value AS NVARCHAR(MAX)),''), SCHEMA_NAME(t.schema_id)"
    "\n\t\t\t FROM sys.tables t"
    "\n\t\t\t LEFT JOIN sys.extended_properties ep ON ep.major_id=t.object_id AND ep.minor_id=0 "
    "AND ep.name='MS_Description'"
    "\n\t\t\t ORDER BY t.name, SCHEMA_NAME(t.schema_id)";
// The column queries, in the two forms above: per table (the columns of OBJECT_ID(@p1)) or,
// with `all`, of every table at once, schema and table first.
std::string ColumnQuery(bool all, bool current) {
  // Built piece by piece so the four variants stay in step. Incoming text is compared with these
  // results by equality, so every blank, tab and line break must match what the client sends.
  std::string q =
      all ? "SELECT SCHEMA_NAME(t.schema_id), t.name, c.name, ty.name," : "SELECT c.name, ty.name,";
  // Nullability as 'YES' or 'NO', then two empty placeholders around the default's object id, then
  // the description; ColumnRows emits its values in this same order.
  q += "\n\t\t\t CASE WHEN c.is_nullable=1 THEN 'YES' ELSE 'NO' END,"
       "\n\t\t\t '',"
       "\n\t\t\t CAST(c.default_object_id AS VARCHAR),"
       "\n\t\t\t '',"
       "\n\t\t\t COALESCE(CAST(ep.value AS NVARCHAR(MAX)),'')";
  // Only the current form carries the found flag, as the last column of its result.
  if (current) q += ",\n\t\t\t CASE WHEN ep.major_id IS NULL THEN 0 ELSE 1 END";
  q += "\n\t\t\t FROM sys.columns c";
  // The all-column form needs sys.tables for the schema and table names in its select list and its
  // ORDER BY.
  if (all) q += "\n\t\t\t JOIN sys.tables t ON t.object_id=c.object_id";
  q += "\n\t\t\t JOIN sys.types ty ON c.user_type_id=ty.user_type_id"
       "\n\t\t\t LEFT JOIN sys.extended_properties ep ON ";
  // Pinning class 1 here is what keeps index descriptions (class 7) from matching columns that
  // share their minor_id.
  if (current) q += "ep.class=1 AND ";
  q += "ep.major_id=c.object_id AND ep.minor_id=c.column_id AND ep.name='MS_Description'";
  // The per-table form names its table through the parameter @p1 and arrives as the first
  // sp_executesql parameter; the all-column form arrives as a batch statement.
  q += all ? "\n\t\t\t ORDER BY SCHEMA_NAME(t.schema_id), t.name, c.column_id"
           : "\n\t\t\t WHERE c.object_id=OBJECT_ID(@p1) ORDER BY c.column_id";
  return q;
}
// Built once at start-up. The per-table pair is matched against the first sp_executesql parameter,
// the all-column pair against batch statements.
const std::string kColumns = ColumnQuery(false, true);
const std::string kColumnsAnyClass = ColumnQuery(false, false);
const std::string kAllColumns = ColumnQuery(true, true);
const std::string kAllColumnsAnyClass = ColumnQuery(true, false);
// Key markers: one row per index and key column that can mark it.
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
// Foreign keys: one row per column of each key.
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

// Sent as the server name in every ERROR and INFO token.
constexpr std::string_view kServerName = "QELVA-TDS";
// The command code put into the DONE token after each SELECT answer.
constexpr uint16_t kSelectCmd = 0xC1;
// SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, sort order 52 (code page 1252).
constexpr char kCollation[5] = {0x09, 0x04, static_cast<char>(0xD0), 0x00, 0x34};

// ---------------------------------------------------------------------------------------
// Fixture.

enum class Ty {
  // TypeInfo, VariantHeader, Payload and Value each switch on these members, so a new member needs
  // a case in every one of them.
  kTinyInt,
  kSmallInt,
  kInt,
  kBigInt,
  kBit,
  kReal,
  kFloat,
  kChar,
  kVarChar,
  kText,
  kNChar,
  kNVarChar,
  kNText,
  kXml,
  kDate,
  kTime,
  kSmallDateTime,
  kDateTime,
  kDateTime2,
  kDateTimeOffset,
  kDecimal,
  kNumeric,
  kMoney,
  kSmallMoney,
  kBinary,
  kVarBinary,
  kImage,
  kGuid,
  kVariant,  // sql_variant holding a value of the column's `base` type
  kUdt,      // a CLR type (geography, geometry, hierarchyid or a user's), named by `udt`
};

// The names returned in the type column of the column answers. kUdt's generic name is replaced by
// Col::udt in the overload further down.
const char* TypeName(Ty t) {
  switch (t) {
    case Ty::kTinyInt:
      return "tinyint";
    case Ty::kSmallInt:
      return "smallint";
    case Ty::kInt:
      return "int";
    case Ty::kBigInt:
      return "bigint";
    case Ty::kBit:
      return "bit";
    case Ty::kReal:
      return "real";
    case Ty::kFloat:
      return "float";
    case Ty::kChar:
      return "char";
    case Ty::kVarChar:
      return "varchar";
    case Ty::kText:
      return "text";
    case Ty::kNChar:
      return "nchar";
    case Ty::kNVarChar:
      return "nvarchar";
    case Ty::kNText:
      return "ntext";
    case Ty::kXml:
      return "xml";
    case Ty::kDate:
      return "date";
    case Ty::kTime:
      return "time";
    case Ty::kSmallDateTime:
      return "smalldatetime";
    case Ty::kDateTime:
      return "datetime";
    case Ty::kDateTime2:
      return "datetime2";
    case Ty::kDateTimeOffset:
      return "datetimeoffset";
    case Ty::kDecimal:
      return "decimal";
    case Ty::kNumeric:
      return "numeric";
    case Ty::kMoney:
      return "money";
    case Ty::kSmallMoney:
      return "smallmoney";
    case Ty::kBinary:
      return "binary";
    case Ty::kVarBinary:
      return "varbinary";
    case Ty::kImage:
      return "image";
    case Ty::kGuid:
      return "uniqueidentifier";
    case Ty::kVariant:
      return "sql_variant";
    case Ty::kUdt:
      return "udt";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

// Marker in Col::length for (max) types: TypeInfo writes their length as 0xFFFF, and Value sends
// their values as PLP.
constexpr int kMax = -1;

// One column of a fixture table. It carries both what the catalogue answers report and what
// TypeInfo and Payload need to encode its values.
struct Col {
  std::string name;
  Ty type = Ty::kInt;
  int length = 0;  // characters or bytes; kMax for (max)
  // Total digits of decimal and numeric values. Through DecimalSize it picks their byte size, for
  // example 9 bytes at precision 10.
  int precision = 0;
  int scale = 0;  // decimal digits, or fractional second digits of time types
  // Decides both the metadata (n-type or fixed type) and whether a fixed-type value carries a
  // length byte. Rows must therefore hold no NULL in a column where this is false.
  bool nullable = true;
  // Each pk column yields a 'PRI' row in the keys answer. Key() also clears nullable.
  bool pk = false;
  int default_id = 0;  // the default constraint's object id; 0 without one
  // FixtureProperties turns this into a class-1 MS_Description with minor_id equal to the column's
  // position plus one. An empty string means no description.
  std::string comment;
  Ty base = Ty::kInt;  // kVariant: the type of the values it holds
  std::string udt;     // kUdt: the type's name as sys.types gives it
};

// The type's name as sys.types gives it.
std::string TypeName(const Col& c) { return c.type == Ty::kUdt ? c.udt : TypeName(c.type); }

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;
// A NULL cell. A row holding one travels as NBCROW.
const Cell kNull = std::nullopt;

// An index other than the primary key (which the columns' pk flags make).
struct Index {
  std::vector<std::string> keys;  // key columns in order; included columns are left out
  // Only a unique, unfiltered index with a single key column marks that column 'UNI' in the keys
  // answer; every other index gives 'MUL'.
  bool unique = false;
  bool filtered = false;  // has a WHERE clause
};

// A foreign key of a fixture table. columns and ref_columns pair up by position and must be
// equally long, because the foreign-key answer indexes both with the same i.
struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_schema;
  std::string ref_table;
  std::vector<std::string> ref_columns;
};

// One row of sys.extended_properties.
struct Property {
  int klass = 1;     // 1 an object or column, 7 an index
  int major_id = 0;  // the table's object id
  int minor_id = 0;  // class 1: the column's id, 0 for the table itself; class 7: the index's
  // Only properties named exactly MS_Description take part in the description joins. Others, such
  // as Caption, only sit in the catalogue.
  std::string name;
  std::string value;
};

// A fixture table: its catalogue facts and its rows, each row holding one cell per column in
// column order.
struct Table {
  std::string schema;
  std::string name;
  std::string comment;  // its MS_Description; none when empty
  std::vector<Col> columns;
  // Cells are text in the fixture's own notation: decimal digits, hex for binary and CLR values,
  // and dates as "YYYY-MM-DD HH:MM:SS[.f] [+HH:MM]". Payload converts them; the sample answer
  // returns the rows in this order.
  std::vector<Row> rows;
  // Indexes other than the primary key. Each one yields a single row in the keys answer, for its
  // first key column.
  std::vector<Index> indexes = {};
  std::vector<ForeignKey> foreign_keys = {};
  // Extended properties beyond the descriptions in `comment` and the columns' comments
  // (other names, other classes, empty descriptions), major_id left 0 for the table's own.
  // Index ids: 1 is the clustered primary key; the indexes in `indexes` are 2, 3, ...
  std::vector<Property> properties = {};
};

// One fixture database. Its position in Databases() is part of each of its tables' object ids.
struct Database {
  std::string name;
  std::vector<Table> tables;  // in the order of ORDER BY t.name, schema
};

// Builds a nullable column with no key, default or comment. The wrappers below each adjust one
// field and take the column by value, so they nest, as in Commented(NotNull(C(...)), ...).
Col C(std::string name, Ty type, int length = 0, int precision = 0, int scale = 0) {
  Col c;
  c.name = std::move(name);
  c.type = type;
  c.length = length;
  c.precision = precision;
  c.scale = scale;
  return c;
}
// Primary-key columns are always NOT NULL, so their metadata uses the fixed types.
Col Key(Col c) {
  c.pk = true;
  c.nullable = false;
  return c;
}
Col NotNull(Col c) {
  c.nullable = false;
  return c;
}
Col Commented(Col c, std::string comment) {
  c.comment = std::move(comment);
  return c;
}
// `id` is reported as the column's default_object_id; 0 leaves the column without a default.
Col Defaulted(Col c, int id) {
  c.default_id = id;
  return c;
}

// Keys and relations: primary, composite, unique, filtered unique and plain indexes,
// foreign keys of one and of two columns, a self-reference, keys across schemas, and
// names with "]", quotes, dots, colons, blanks and Chinese.
std::vector<Table> KeysFixture() {
  // A self-reference: fk_categories_parent points back at this table's own id, and the plain index
  // on parent_id marks that column 'MUL'.
  Table categories{
      "dbo",
      "categories",
      "分类（自引用）",
      {Key(C("id", Ty::kInt)), C("parent_id", Ty::kInt), NotNull(C("name", Ty::kNVarChar, 20))},
      {{"1", kNull, "根"}, {"2", "1", "子"}},
      {{{"parent_id"}}},
      {{"fk_categories_parent", {"parent_id"}, "dbo", "categories", {"id"}}}};
  // Its composite foreign key references the two-column primary key of sales.orders, across
  // schemas. The foreign-key answer gives one row per column, numbered 1 and 2.
  Table order_lines{"dbo",
                    "order_lines",
                    "订单明细（复合外键）",
                    {Key(C("region_code", Ty::kVarChar, 8)), Key(C("order_no", Ty::kInt)),
                     Key(C("line_no", Ty::kInt)), NotNull(C("qty", Ty::kInt))},
                    {{"BJ", "1", "1", "3"}, {"BJ", "1", "2", "5"}},
                    {},
                    {{"fk_lines_order",
                      {"region_code", "order_no"},
                      "sales",
                      "orders",
                      {"region_code", "order_no"}}}};
  // The three indexes give 'MUL' for each first key column: customer (not unique), placed_on
  // (unique, but with two keys) and region_id (unique, but filtered).
  Table orders{
      "sales",
      "orders",
      "订单（复合主键）",
      {Key(C("region_code", Ty::kVarChar, 8)), Key(C("order_no", Ty::kInt)),
       Commented(NotNull(C("customer", Ty::kNVarChar, 20)), "客户"),
       NotNull(C("placed_on", Ty::kDate)), C("region_id", Ty::kInt)},
      {{"BJ", "1", "张三", "2024-01-02", "1"}, {"SH", "1", "Bob", "2024-01-03", "2"}},
      {{{"customer", "placed_on"}}, {{"placed_on", "order_no"}, true}, {{"region_id"}, true, true}},
      {{"fk_orders_region", {"region_id"}, "dbo", "regions", {"id"}}}};
  // code has a unique, unfiltered, one-column index, so it is the column answered 'UNI'.
  Table regions{
      "dbo",
      "regions",
      "地区",
      {Key(C("id", Ty::kInt)), NotNull(C("code", Ty::kVarChar, 8)), C("name", Ty::kNVarChar, 20)},
      {{"1", "BJ", "北京"}, {"2", "SH", "上海"}},
      {{{"code"}, true}}};
  // The schema name holds a dot, so a query naming it resolves only with bracketed or quoted
  // parts. Inside brackets, each ']' must be doubled.
  Table odd_refs{"odd.s]1 \"q\"",
                 "t.x]",
                 "怪模式",
                 {Key(C("k:1", Ty::kInt)), Key(C("k ]2[", Ty::kInt)), C("ref id", Ty::kInt)},
                 {{"1", "2", "1"}},
                 {},
                 {{"fk.odd", {"ref id"}, "dbo", "名 ]q[.x:y \"z\"", {"编号 ]id["}}}};
  // Its foreign key references its own table by the odd name, and its key column's name also holds
  // brackets.
  Table odd{"dbo",
            "名 ]q[.x:y \"z\"",
            "怪名 <&>",
            {Key(C("编号 ]id[", Ty::kInt)),
             Commented(C("a.b:c d", Ty::kNVarChar, 10), "点、冒号与空格"), C("上级", Ty::kInt)},
            {{"1", "x", kNull}, {"2", "y", "1"}},
            {{{"a.b:c d"}, true}},
            {{"fk ]odd[.self:1", {"上级"}, "dbo", "名 ]q[.x:y \"z\"", {"编号 ]id["}}}};
  return {categories, order_lines, orders, regions, odd_refs, odd};
}

// Values of the types the driver meets less often, short and long: a sql_variant column
// per base type, and CLR values (spatial, hierarchyid, a user's own type) up to 100 000
// bytes. Row 1 holds short values, row 2 long or extreme ones, row 3 NULLs.
Col Variant(std::string name, Ty base, int precision = 0, int scale = 0) {
  // precision and scale describe the held values (decimal digits, or fractional-second digits),
  // because VariantHeader writes them from the column.
  Col c = C(std::move(name), Ty::kVariant, 0, precision, scale);
  c.base = base;
  return c;
}
// `type` serves both as the sys.types name and as the type name in the UDT metadata. Only 'Point'
// is placed in dbo, with its own assembly.
Col Clr(std::string name, std::string type) {
  Col c = C(std::move(name), Ty::kUdt);
  c.udt = std::move(type);
  return c;
}
// `n` bytes as hex, counting up from `first`.
std::string HexBytes(size_t n, unsigned first = 0) {
  // Each byte is (first + i) & 0xFF, so the count wraps after FF: HexBytes(3, 254) gives "FEFF00".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned b = (first + i) & 0xFF;
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}
// With a multibyte unit the result has n characters but more bytes: Repeated("é", 4000) is 8000
// UTF-8 bytes.
std::string Repeated(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::vector<Table> ValuesFixture() {
  // Row 2 pushes each base type to its limits. Character and binary values reach 8000 bytes on the
  // wire, which leaves room for the 9-byte variant header within the 8016 that TypeInfo announces.
  Table variants{"dbo",
                 "variants",
                 "sql_variant 的每种基础类型",
                 {
                     Key(C("id", Ty::kInt)),
                     Variant("v_tinyint", Ty::kTinyInt),
                     Variant("v_smallint", Ty::kSmallInt),
                     Variant("v_int", Ty::kInt),
                     Variant("v_bigint", Ty::kBigInt),
                     Variant("v_bit", Ty::kBit),
                     Variant("v_decimal", Ty::kDecimal, 38, 10),
                     Variant("v_numeric", Ty::kNumeric, 5, 0),
                     Variant("v_money", Ty::kMoney),
                     Variant("v_smallmoney", Ty::kSmallMoney),
                     Variant("v_real", Ty::kReal),
                     Variant("v_float", Ty::kFloat),
                     Variant("v_char", Ty::kChar),
                     Variant("v_varchar", Ty::kVarChar),
                     Variant("v_nchar", Ty::kNChar),
                     Variant("v_nvarchar", Ty::kNVarChar),
                     Variant("v_binary", Ty::kBinary),
                     Variant("v_varbinary", Ty::kVarBinary),
                     Variant("v_date", Ty::kDate),
                     Variant("v_time", Ty::kTime, 0, 7),
                     Variant("v_datetime", Ty::kDateTime),
                     Variant("v_datetime2", Ty::kDateTime2, 0, 7),
                     Variant("v_datetimeoffset", Ty::kDateTimeOffset, 0, 7),
                     Variant("v_smalldatetime", Ty::kSmallDateTime),
                     Variant("v_uniqueidentifier", Ty::kGuid),
                 },
                 {
                     {"1",
                      "7",
                      "-2",
                      "42",
                      "-1",
                      "1",
                      "12.5",
                      "7",
                      "1.25",
                      "0.5",
                      "3.5",
                      "0.1",
                      "ab",
                      "café",
                      "汉字",
                      "你好, world",
                      "DEADBEEF",
                      HexBytes(32),
                      "2024-02-29",
                      "23:59:59.1234567",
                      "2024-03-01 12:34:56.500",
                      "2024-03-01 12:34:56.1234567",
                      "2024-03-01 12:34:56.1234567 +08:00",
                      "2024-03-01 12:35:00",
                      "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                     {"2",
                      "255",
                      "-32768",
                      "-2147483648",
                      "9223372036854775807",
                      "0",
                      "-1234567890123456789012345678.0123456789",
                      "-99999",
                      "-922337203685477.5808",
                      "214748.3647",
                      "-3.4e+38",
                      "1.7976931348623157e+308",
                      Repeated("c", 8000),
                      Repeated("v", 8000),
                      Repeated("字", 4000),
                      Repeated("é", 4000),
                      HexBytes(8000, 1),
                      HexBytes(8000, 2),
                      "9999-12-31",
                      "00:00:00",
                      "1753-01-01 00:00:00.000",
                      "9999-12-31 23:59:59.9999999",
                      "9999-12-31 23:59:59.9999999 +14:00",
                      "2079-06-06 23:59:00",
                      "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
                     Row{"3",   kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull,
                         kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull,
                         kNull, kNull, kNull, kNull, kNull, kNull, kNull},
                 }};
  // Row 2's geography value of 100 000 bytes spans many reply packets. As a PLP value it is still
  // written as one chunk (see Out::Plp).
  Table clr{"dbo",
            "clr_values",
            "空间、层次与自定义类型",
            {Key(C("id", Ty::kInt)), Clr("c_geography", "geography"), Clr("c_geometry", "geometry"),
             Clr("c_hierarchyid", "hierarchyid"), Clr("c_point", "Point")},
            {
                {"1", HexBytes(22), HexBytes(22, 7), "58", HexBytes(5)},
                {"2", HexBytes(100000), HexBytes(300), HexBytes(892), HexBytes(8000)},
                {"3", kNull, kNull, kNull, kNull},
            }};
  return {clr, variants};
}

// Values past the server's default text size (4 KB) in every type it cuts there: the
// (max) types, text, ntext and image, and a description longer than that; a table before
// them whose sample query can close the connection, so that the long values are read on a
// connection made afresh.
std::vector<Table> TextsFixture() {
  Table first{"dbo",
              "a_first",
              "",
              {Key(C("id", Ty::kInt)), C("note", Ty::kVarChar, 10)},
              {{"1", "x"}, {"2", "y"}}};
  // Row 1 exceeds 4096 bytes in every cut column. c_varchar is 8000 bytes but is not a (max) type,
  // so it is sent whole. The c_ntext description is 6000 bytes in UTF-16, so the column answers
  // cut it too until TEXTSIZE is raised.
  Table long_values{
      "dbo",
      "long_values",
      "",
      {
          Key(C("id", Ty::kInt)),
          C("c_varchar_max", Ty::kVarChar, kMax),
          C("c_nvarchar_max", Ty::kNVarChar, kMax),
          C("c_varbinary_max", Ty::kVarBinary, kMax),
          C("c_text", Ty::kText),
          Commented(C("c_ntext", Ty::kNText), Repeated("长", 3000)),
          C("c_image", Ty::kImage),
          C("c_varchar", Ty::kVarChar, 8000),
      },
      {
          {"1", Repeated("v", 10000), Repeated("字", 5000), HexBytes(10000), Repeated("t", 10000),
           Repeated("n", 5000), HexBytes(10000, 3), Repeated("s", 8000)},
          {"2", "a", "b", "0C", "c", "d", "0E", "e"},
      }};
  return {first, long_values};
}

// Extended properties of several classes: a heap whose nonclustered index (id 2, as the
// column b) and a table whose primary key (index 1, as the column id) are described, a
// property of another name, and descriptions that exist but are empty.
std::vector<Table> PropsFixture() {
  // Without a primary key, its one index is numbered 2. That class-7 property has minor_id 2, so
  // under the any-class join it also matches column b (column_id 2), giving b two rows. The
  // Caption property never joins.
  Table heap{"dbo",        "t",
             "",           {Commented(C("a", Ty::kInt), "甲"), Commented(C("b", Ty::kInt), "乙")},
             {{"1", "2"}}, {{{"b"}}},
             {},           {{7, 0, 2, "MS_Description", "按 b 查找"}, {1, 0, 1, "Caption", "A"}}};
  // Its class-7 property on index 1 collides, under the any-class join, with column id (column_id
  // 1).
  Table keyed{
      "dbo",        "keyed", "有主键", {Key(C("id", Ty::kInt)), C("name", Ty::kNVarChar, 20)},
      {{"1", "x"}}, {},      {},       {{7, 0, 1, "MS_Description", "主键"}}};
  // Empty descriptions exist on the table (minor 0) and on body (minor 2). The current queries
  // answer '' with flag 1 for them, while title has no description and gets '' with flag 0.
  Table notes{"dbo",
              "notes",
              "",
              {Key(C("id", Ty::kInt)), C("body", Ty::kNVarChar, 100), C("title", Ty::kNVarChar, 20),
               Commented(C("memo", Ty::kNVarChar, 20), "备注")},
              {{"1", "正文", "标题", "m"}},
              {},
              {},
              {{1, 0, 0, "MS_Description", ""}, {1, 0, 2, "MS_Description", ""}}};
  return {keyed, notes, heap};
}

// Builds every database once. The four system databases come first and have no tables; the
// database-list answer leaves them out by name, as the query's NOT IN does.
std::vector<Database> Fixture() {
  // One column per type. Row 2 is all NULL and goes as NBCROW with a 4-byte bitmap for its 31
  // columns; row 3 holds zeros, empty strings and range ends; row 4 holds ones.
  Table all_types{
      "dbo",
      "all_types",
      "每种类型一列",
      {
          Commented(Key(C("id", Ty::kInt)), "编号"),
          C("c_tinyint", Ty::kTinyInt),
          C("c_smallint", Ty::kSmallInt),
          C("c_int", Ty::kInt),
          C("c_bigint", Ty::kBigInt),
          Defaulted(C("c_bit", Ty::kBit), 1045578763),
          C("c_real", Ty::kReal),
          C("c_float", Ty::kFloat),
          C("c_char", Ty::kChar, 5),
          C("c_varchar", Ty::kVarChar, 20),
          C("c_varchar_max", Ty::kVarChar, kMax),
          C("c_text", Ty::kText),
          C("c_nchar", Ty::kNChar, 4),
          Commented(C("c_nvarchar", Ty::kNVarChar, 20), "中文备注"),
          C("c_ntext", Ty::kNText),
          C("c_xml", Ty::kXml),
          C("c_date", Ty::kDate),
          C("c_time", Ty::kTime, 0, 0, 7),
          C("c_smalldatetime", Ty::kSmallDateTime),
          C("c_datetime", Ty::kDateTime),
          C("c_datetime2", Ty::kDateTime2, 0, 0, 7),
          C("c_datetimeoffset", Ty::kDateTimeOffset, 0, 0, 7),
          C("c_decimal", Ty::kDecimal, 0, 10, 2),
          C("c_numeric", Ty::kNumeric, 0, 18, 4),
          C("c_money", Ty::kMoney),
          C("c_smallmoney", Ty::kSmallMoney),
          C("c_binary", Ty::kBinary, 4),
          C("c_varbinary", Ty::kVarBinary, 10),
          C("c_varbinary_max", Ty::kVarBinary, kMax),
          C("c_image", Ty::kImage),
          C("c_uniqueidentifier", Ty::kGuid),
      },
      {
          {"1",
           "255",
           "-32768",
           "2147483647",
           "-9223372036854775808",
           "1",
           "3.5",
           "0.1",
           "ab",
           "café",
           "plp text",
           "long text",
           "汉字",
           "你好, world",
           "长文本",
           "<a>1 &amp; 2</a>",
           "2024-02-29",
           "23:59:59.1234567",
           "2024-03-01 12:35:00",
           "2024-03-01 12:34:56.500",
           "2024-03-01 12:34:56.1234567",
           "2024-03-01 12:34:56.1234567 +08:00",
           "12345.67",
           "-0.5000",
           "922337203685477.5807",
           "-214748.3648",
           "DEADBEEF",
           "0102",
           "0A0B0C",
           "89504E47",
           "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
          Row{"2",   kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull,
              kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull,
              kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull},
          {"3",
           "0",
           "0",
           "-1",
           "0",
           "0",
           "-0.25",
           "-1e+100",
           "",
           "",
           "",
           "",
           "",
           "",
           "",
           "",
           "0001-01-01",
           "00:00:00",
           "1900-01-01 00:00:00",
           "1753-01-01 00:00:00.000",
           "9999-12-31 23:59:59.9999999",
           "2000-01-01 00:00:00 -05:30",
           "0.00",
           "100.0000",
           "0.0000",
           "0.0100",
           "00000000",
           "",
           "",
           "",
           "00000000-0000-0000-0000-000000000000"},
          {"4",
           "1",
           "1",
           "1",
           "1",
           "1",
           "1",
           "1",
           "x",
           "x",
           "x",
           "x",
           "x",
           "x",
           "x",
           "<x/>",
           "2024-01-01",
           "01:00:00",
           "2024-01-01 00:00:00",
           "2024-01-01 00:00:00.000",
           "2024-01-01 00:00:00",
           "2024-01-01 00:00:00 +00:00",
           "1.00",
           "1.0000",
           "1.0000",
           "1.0000",
           "01020304",
           "01",
           "01",
           "01",
           "00000000-0000-0000-0000-000000000001"},
      }};
  // email has a default and is NULL in row 2, so that row travels as NBCROW.
  Table customers{"dbo",
                  "customers",
                  "客户表",
                  {
                      Key(C("id", Ty::kInt)),
                      Commented(NotNull(C("name", Ty::kNVarChar, 50)), "客户名称"),
                      Defaulted(C("email", Ty::kVarChar, 100), 1977058079),
                      Commented(C("city", Ty::kNVarChar, 20), "城市"),
                  },
                  {
                      {"1", "张三", "zhang@example.com", "北京"},
                      {"2", "李四", kNull, "上海"},
                  }};
  // No rows: the sample answer is metadata plus a DONE with count 0.
  Table empty_table{
      "dbo", "empty_table", "", {Key(C("id", Ty::kInt)), C("note", Ty::kVarChar, 10)}, {}};
  // happened_at has scale 3 and so keeps milliseconds: "08:00:00.250" is sent as 28 800 250 units.
  Table events{"audit",
               "events",
               "审计事件",
               {
                   Key(C("id", Ty::kBigInt)),
                   NotNull(C("happened_at", Ty::kDateTime2, 0, 0, 3)),
                   Commented(C("note", Ty::kNVarChar, kMax), "说明"),
               },
               {
                   {"1", "2024-05-01 08:00:00.250", "登录"},
                   {"2", "2024-05-02 09:30:00", kNull},
               }};
  // The table name holds ']', which a query must write as [Order]]Lines]. qty is decimal(9,3), so
  // its values take DecimalSize(9) = 5 bytes.
  Table order_lines{"dbo",
                    "Order]Lines",
                    "订单明细 <&>",
                    {
                        Key(C("order_id", Ty::kInt)),
                        Key(C("line_no", Ty::kSmallInt)),
                        Defaulted(NotNull(C("qty", Ty::kDecimal, 0, 9, 3)), 2009058193),
                    },
                    {{"7", "1", "2.500"}}};
  return {
      {"master", {}},
      {"tempdb", {}},
      {"model", {}},
      {"msdb", {}},
      {"qelva_shop", {all_types, customers, empty_table, events, order_lines}},
      {"archive_2023", {}},
      {"qelva_keys", KeysFixture()},
      {"qelva_values", ValuesFixture()},
      {"qelva_texts", TextsFixture()},
      {"qelva_props", PropsFixture()},
  };
}

// Built on first use and kept for the process, so pointers into it stay valid. Function-local
// static initialisation is thread-safe, and every Database and Table reference passed to ObjectId
// must point into this one vector.
const std::vector<Database>& Databases() {
  static const std::vector<Database> databases = Fixture();
  return databases;
}

// Names of equal length compared without regard to letter case, as the server's case-insensitive
// collation does.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the first database whose name matches, ignoring case, or nullptr when none does.
const Database* FindDatabase(std::string_view name) {
  for (const auto& db : Databases()) {
    if (SameName(db.name, name)) return &db;
  }
  return nullptr;
}

// A table's object id, unique across the server as on a SQL Server.
int ObjectId(const Database& db, const Table& t) {
  // The positions come from address differences, so `db` must be an element of Databases() and `t`
  // an element of db.tables, never a copy.
  const auto d = static_cast<int>(&db - Databases().data());
  const auto i = static_cast<int>(&t - db.tables.data());
  // Example: qelva_shop is database 4 and customers its table 1, giving 245575913 + 4 000 012 + 32
  // 004 = 249 607 929.
  return 245575913 + 1000003 * d + 32004 * i;
}

// sys.extended_properties of a fixture database as it starts: the descriptions of the
// tables and columns, then each table's other properties.
std::vector<Property> FixtureProperties(const Database& db) {
  std::vector<Property> out;
  for (const Table& t : db.tables) {
    const int id = ObjectId(db, t);
    // A table's own description has minor_id 0.
    if (!t.comment.empty()) out.push_back({1, id, 0, "MS_Description", t.comment});
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (!t.columns[i].comment.empty()) {
        // Column ids count from 1 in column order, matching the ids ColumnRows and the procedures
        // use.
        out.push_back({1, id, static_cast<int>(i) + 1, "MS_Description", t.columns[i].comment});
      }
    }
    for (Property p : t.properties) {
      // A major_id of 0 stands for this table; any other value is kept as given.
      if (p.major_id == 0) p.major_id = id;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// The properties a LEFT JOIN of sys.extended_properties on major_id, minor_id and the name
// MS_Description matches, of class 1 only or (an unpinned join) of any class.
std::vector<const Property*> Descriptions(const std::vector<Property>& properties, int major_id,
                                          int minor_id, bool class_one) {
  std::vector<const Property*> out;
  // With class_one false, a class-7 index property whose minor_id equals a column's id matches
  // that column too. Several matches mean several joined rows.
  for (const Property& p : properties) {
    if ((!class_one || p.klass == 1) && p.major_id == major_id && p.minor_id == minor_id &&
        p.name == "MS_Description") {
      out.push_back(&p);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Text conversions.

std::string Utf16(std::string_view utf8) {
  // Encodes UTF-8 as UTF-16LE. The lead byte gives the sequence length, each continuation byte
  // adds six bits, and code points above FFFF become surrogate pairs. Example: "é" (C3 A9) gives
  // E9 00.
  std::string out;
  auto put = [&out](uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // Input is taken as valid UTF-8: lead bytes below 0x80 take one byte, 110xxxxx two, 1110xxxx
    // three, and the rest four.
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Stops at the end of the text, so a sequence cut short keeps only the bits read so far.
    for (int k = 1; k < n && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += n;
    // Example: U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, and its low ten, 0x200,
    // give D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// Writes one code point as 1 to 4 UTF-8 bytes chosen by range; this is the inverse of the decoding
// in Utf16.
void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes UTF-16LE to UTF-8, joining a high surrogate with the unit after it. An odd trailing byte
// is dropped.
std::string FromUtf16(std::string_view le) {
  std::string out;
  for (size_t i = 0; i + 1 < le.size(); i += 2) {
    uint32_t unit =
        static_cast<unsigned char>(le[i]) | (static_cast<unsigned char>(le[i + 1]) << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < le.size()) {
      const uint32_t low =
          static_cast<unsigned char>(le[i + 2]) | (static_cast<unsigned char>(le[i + 3]) << 8);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    PutUtf8(out, unit);
  }
  return out;
}

// Code page 1252 agrees with Latin-1 for every character the fixture uses.
std::string Latin1(std::string_view utf8) {
  // Goes through UTF-16 to get the characters. Units below 0x100 become one byte each and others
  // become '?', so "café" is 63 61 66 E9 and each Chinese character is one '?'.
  const std::string wide = Utf16(utf8);
  std::string out;
  for (size_t i = 0; i + 1 < wide.size(); i += 2) {
    const uint32_t unit =
        static_cast<unsigned char>(wide[i]) | (static_cast<unsigned char>(wide[i + 1]) << 8);
    out.push_back(unit < 0x100 ? static_cast<char>(unit) : '?');
  }
  return out;
}

// Each byte becomes the code point of the same value; this is the inverse of Latin1 for the
// characters Latin1 keeps.
std::string FromLatin1(std::string_view bytes) {
  std::string out;
  for (char c : bytes) PutUtf8(out, static_cast<unsigned char>(c));
  return out;
}

// Two hex digits per byte, so "DEADBEEF" gives four bytes. An odd last digit is ignored.
std::string Hex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<char>(std::strtoul(std::string(text.substr(i, 2)).c_str(), nullptr, 16)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Wire buffers.

class Out final {
 public:
  // All integers go out little-endian, built byte by byte, so the host's byte order does not
  // matter.
  void U8(uint32_t v) { s_.push_back(static_cast<char>(v & 0xFF)); }
  void U16(uint32_t v) {
    U8(v);
    U8(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  // Little-endian, `n` bytes.
  void Int(uint64_t v, int n) {
    // Example: Int(0x0A0B0C, 3) writes 0C 0B 0A, the widths dates and times need.
    for (int i = 0; i < n; ++i) U8(static_cast<uint32_t>(v >> (8 * i)));
  }
  void Raw(std::string_view bytes) { s_.append(bytes); }
  // Character count in one byte, then UTF-16.
  void BVarChar(std::string_view utf8) {
    // The count is of UTF-16 units in one byte, so the text must stay within 255 units.
    const std::string wide = Utf16(utf8);
    U8(static_cast<uint32_t>(wide.size() / 2));
    Raw(wide);
  }
  // Character count in two bytes, then UTF-16.
  void UsVarChar(std::string_view utf8) {
    // Used for message texts and the UDT assembly name, which can be longer than a one-byte count
    // allows.
    const std::string wide = Utf16(utf8);
    U16(static_cast<uint32_t>(wide.size() / 2));
    Raw(wide);
  }
  // A length-prefixed token body: token byte, two-byte length, body.
  void Token(uint8_t token, const Out& body) {
    // The body must stay under 64 KiB because its length takes two bytes. ERROR, INFO, ENVCHANGE
    // and LOGINACK are written this way.
    U8(token);
    U16(static_cast<uint32_t>(body.s_.size()));
    Raw(body.s_);
  }
  // Partially length-prefixed bytes: total, one chunk, terminator.
  void Plp(std::string_view bytes) {
    // Example: "ab" gives a total of 2, a chunk length of 2, the two bytes, then the zero
    // terminator. An empty value is the total 0 and the terminator alone; NULL is written by Value
    // instead.
    U64(bytes.size());
    if (!bytes.empty()) {
      U32(static_cast<uint32_t>(bytes.size()));
      Raw(bytes);
    }
    U32(0);
  }

  const std::string& str() const { return s_; }
  size_t size() const { return s_.size(); }
  // Sets `bits` in the status of the DONE token that ends the bytes so far.
  void MarkLastDone(uint16_t bits) {
    constexpr size_t kDoneSize = 13;  // token, status, command, eight-byte row count
    // Callers use this only when the buffer ends in a DONE, DONEPROC or DONEINPROC, which share
    // this layout. A buffer too short to hold one is left alone.
    if (s_.size() < kDoneSize) return;
    // The status follows the token byte, 12 bytes from the end. The bits are OR-ed in, keeping any
    // already set, such as kDoneCount.
    const size_t at = s_.size() - kDoneSize + 1;
    s_[at] = static_cast<char>(static_cast<uint8_t>(s_[at]) | (bits & 0xFF));
    s_[at + 1] = static_cast<char>(static_cast<uint8_t>(s_[at + 1]) | (bits >> 8));
  }

 private:
  std::string s_;
};

// Reads a client message from the front. A read past the end clears ok_, and from then on every
// read yields zeros, so decoders can read a whole structure and test ok() once.
class In final {
 public:
  explicit In(std::string_view data) : d_(data) {}
  bool ok() const { return ok_; }
  // Bytes still unread; 0 once any read has failed.
  size_t left() const { return ok_ ? d_.size() - at_ : 0; }
  uint32_t U8() { return static_cast<unsigned char>(Take(1)[0]); }
  uint32_t U16() {
    auto b = Take(2);
    return static_cast<unsigned char>(b[0]) | (static_cast<unsigned char>(b[1]) << 8);
  }
  uint32_t U32() { return U16() | (U16() << 16); }
  // The low four bytes are read into `low` by a separate statement, so they are taken before the
  // high four.
  uint64_t U64() {
    const uint64_t low = U32();
    return low | (static_cast<uint64_t>(U32()) << 32);
  }
  std::string_view Take(size_t n) {
    // Fallback for a short read: up to eight zero bytes, enough for any integer read. A larger
    // failing Take yields an empty view.
    static const char kZeros[8] = {};
    if (!ok_ || d_.size() - at_ < n) {
      ok_ = false;
      return std::string_view(kZeros, n <= sizeof kZeros ? n : 0);
    }
    auto out = d_.substr(at_, n);
    at_ += n;
    return out;
  }
  // A one-byte count of UTF-16 units, then the text, as RPC parameter names are sent.
  std::string BVarChar() { return FromUtf16(Take(U8() * 2)); }

 private:
  std::string_view d_;
  size_t at_ = 0;
  bool ok_ = true;
};

// ---------------------------------------------------------------------------------------
// Packets.

constexpr uint8_t kPacketBatch = 0x01;
constexpr uint8_t kPacketRpc = 0x03;
constexpr uint8_t kPacketReply = 0x04;
constexpr uint8_t kPacketAttention = 0x06;
constexpr uint8_t kPacketLogin7 = 0x10;
constexpr uint8_t kPacketPrelogin = 0x12;

// One whole client message, all its packets joined; false at the end of the stream.
bool ReadMessage(int fd, uint8_t& type, std::string& payload) {
  // Packets are joined until one has status bit 0, the end of the message. The type kept is that
  // of the last packet.
  payload.clear();
  for (;;) {
    char header[8];
    if (!ReceiveAll(fd, header, sizeof header)) return false;
    type = static_cast<uint8_t>(header[0]);
    const bool last = (header[1] & 0x01) != 0;
    // The header length is big-endian and counts the 8 header bytes. A value below 8 is malformed
    // and ends the connection.
    const size_t length =
        (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
    if (length < 8) return false;
    std::string body(length - 8, '\0');
    if (!ReceiveAll(fd, body.data(), body.size())) return false;
    payload += body;
    if (last) return true;
  }
}

// `payload` as reply packets of at most `packet_size` bytes; the last one ends the
// message unless `finish` is false.
bool SendReply(int fd, std::string_view payload, size_t packet_size, bool finish = true) {
  // Each packet carries at most packet_size - 8 payload bytes: at 4096, a 10 000-byte payload goes
  // as 4088, 4088 and 1824 bytes. The do-while sends one empty packet for an empty payload.
  const size_t room = packet_size - 8;
  uint8_t id = 1;
  do {
    const size_t n = payload.size() < room ? payload.size() : room;
    const bool last = n == payload.size();
    std::string packet(8, '\0');
    packet[0] = static_cast<char>(kPacketReply);
    // With finish false no packet carries the end-of-message bit, so the client keeps waiting for
    // more until the connection closes.
    packet[1] = static_cast<char>(last && finish ? 0x01 : 0x00);
    packet[2] = static_cast<char>((n + 8) >> 8);
    packet[3] = static_cast<char>((n + 8) & 0xFF);
    packet[5] = 0x35;  // SPID 53
    // Packet ids count from 1 within each message and wrap after 255.
    packet[6] = static_cast<char>(id++);
    packet.append(payload.substr(0, n));
    if (!SendAll(fd, packet)) return false;
    payload.remove_prefix(n);
  } while (!payload.empty());
  return true;
}

// ---------------------------------------------------------------------------------------
// Tokens.

constexpr uint8_t kTokenColMetadata = 0x81;
constexpr uint8_t kTokenReturnStatus = 0x79;
constexpr uint8_t kTokenError = 0xAA;
constexpr uint8_t kTokenInfo = 0xAB;
constexpr uint8_t kTokenLoginAck = 0xAD;
constexpr uint8_t kTokenRow = 0xD1;
constexpr uint8_t kTokenNbcRow = 0xD2;
constexpr uint8_t kTokenEnvChange = 0xE3;
constexpr uint8_t kTokenDone = 0xFD;
constexpr uint8_t kTokenDoneProc = 0xFE;
constexpr uint8_t kTokenDoneInProc = 0xFF;

// DONE status bits: more results follow, an error occurred, the row count is valid, and the
// attention was acknowledged.
constexpr uint16_t kDoneMore = 0x01;
constexpr uint16_t kDoneError = 0x02;
constexpr uint16_t kDoneCount = 0x10;
constexpr uint16_t kDoneAttention = 0x20;

void Message(Out& o, uint8_t token, int32_t number, int state, int severity,
             std::string_view text) {
  Out body;
  body.U32(static_cast<uint32_t>(number));
  body.U8(static_cast<uint32_t>(state));
  body.U8(static_cast<uint32_t>(severity));
  body.UsVarChar(text);
  body.BVarChar(kServerName);
  body.BVarChar("");
  body.U32(1);
  o.Token(token, body);
}

// DONE, DONEPROC and DONEINPROC share this 13-byte layout with an eight-byte row count, which
// MarkLastDone relies on.
void Done(Out& o, uint8_t token, uint16_t status, uint16_t command, uint64_t rows) {
  o.U8(token);
  o.U16(status);
  o.U16(command);
  o.U64(rows);
}

// An ENVCHANGE with a new and an old text value. The collation change in Login is written by hand
// because its values are bytes, not text.
void EnvChange(Out& o, int type, std::string_view now, std::string_view before) {
  Out body;
  body.U8(static_cast<uint32_t>(type));
  body.BVarChar(now);
  body.BVarChar(before);
  o.Token(kTokenEnvChange, body);
}

// ---------------------------------------------------------------------------------------
// Values.

bool IsBlob(Ty t) { return t == Ty::kText || t == Ty::kNText || t == Ty::kImage; }

// The text size a session starts with: values of the types below are cut there until the
// client sends SET TEXTSIZE.
constexpr size_t kDefaultTextSize = 4096;

// Whether the server cuts the column's values at the session's text size (in bytes).
bool CutAtTextSize(const Col& c) {
  // Example: nvarchar(max), text and image values are cut; nvarchar(20) and varchar(8000) values
  // never are.
  return IsBlob(c.type) ||
         (c.length == kMax &&
          (c.type == Ty::kVarChar || c.type == Ty::kNVarChar || c.type == Ty::kVarBinary));
}

// The byte size of an integer type, also written as the intn width. Every type not listed counts
// as 4.
int IntSize(Ty t) {
  switch (t) {
    case Ty::kTinyInt:
      return 1;
    case Ty::kSmallInt:
      return 2;
    case Ty::kBigInt:
      return 8;
    default:
      return 4;
  }
}

// The bytes of a decimal value, its sign byte included: precision 10 gives 9 bytes, and precision
// 38 gives 17.
int DecimalSize(int precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

// The bytes of the time part at a given fractional-second scale: scale 3 gives 4, and scale 7
// gives 5.
int TimeSize(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Writes a column's TYPE_INFO. For every type, the value encoding in Value must agree with what is
// announced here.
void TypeInfo(Out& o, const Col& c) {
  // A nullable column uses the variable n-type with its byte size, so its values carry a length
  // byte that is 0 for NULL. A NOT NULL column uses the fixed type and sends its values without a
  // length.
  auto fixed_or_n = [&](uint8_t fixed, uint8_t variable, int size) {
    if (c.nullable) {
      o.U8(variable);
      o.U8(static_cast<uint32_t>(size));
    } else {
      o.U8(fixed);
    }
  };
  // The length is in bytes (two per character for the national types), or 0xFFFF for (max). The
  // collation follows for character types.
  auto short_len = [&](uint8_t type, int bytes, bool collated) {
    o.U8(type);
    o.U16(c.length == kMax ? 0xFFFF : static_cast<uint32_t>(bytes));
    if (collated) o.Raw(std::string_view(kCollation, 5));
  };
  switch (c.type) {
    case Ty::kTinyInt:
      return fixed_or_n(0x30, 0x26, 1);
    case Ty::kSmallInt:
      return fixed_or_n(0x34, 0x26, 2);
    case Ty::kInt:
      return fixed_or_n(0x38, 0x26, 4);
    case Ty::kBigInt:
      return fixed_or_n(0x7F, 0x26, 8);
    case Ty::kBit:
      return fixed_or_n(0x32, 0x68, 1);
    case Ty::kReal:
      return fixed_or_n(0x3B, 0x6D, 4);
    case Ty::kFloat:
      return fixed_or_n(0x3E, 0x6D, 8);
    case Ty::kMoney:
      return fixed_or_n(0x3C, 0x6E, 8);
    case Ty::kSmallMoney:
      return fixed_or_n(0x7A, 0x6E, 4);
    case Ty::kDateTime:
      return fixed_or_n(0x3D, 0x6F, 8);
    case Ty::kSmallDateTime:
      return fixed_or_n(0x3A, 0x6F, 4);
    case Ty::kDecimal:
    case Ty::kNumeric:
      // A length byte from DecimalSize, then precision and scale: decimal(10,2) writes 6A 09 0A
      // 02.
      o.U8(c.type == Ty::kDecimal ? 0x6A : 0x6C);
      o.U8(static_cast<uint32_t>(DecimalSize(c.precision)));
      o.U8(static_cast<uint32_t>(c.precision));
      o.U8(static_cast<uint32_t>(c.scale));
      return;
    case Ty::kDate:
      o.U8(0x28);
      return;
    // The time types carry only their scale; the value's size follows from it through TimeSize.
    case Ty::kTime:
      o.U8(0x29);
      o.U8(static_cast<uint32_t>(c.scale));
      return;
    case Ty::kDateTime2:
      o.U8(0x2A);
      o.U8(static_cast<uint32_t>(c.scale));
      return;
    case Ty::kDateTimeOffset:
      o.U8(0x2B);
      o.U8(static_cast<uint32_t>(c.scale));
      return;
    case Ty::kChar:
      return short_len(0xAF, c.length, true);
    case Ty::kVarChar:
      return short_len(0xA7, c.length, true);
    case Ty::kNChar:
      return short_len(0xEF, 2 * c.length, true);
    case Ty::kNVarChar:
      return short_len(0xE7, 2 * c.length, true);
    case Ty::kBinary:
      return short_len(0xAD, c.length, false);
    case Ty::kVarBinary:
      return short_len(0xA5, c.length, false);
    case Ty::kText:
      o.U8(0x23);
      // text and image announce a large maximum length; their values then carry a text pointer
      // (see Value).
      o.U32(0x7FFFFFFF);
      o.Raw(std::string_view(kCollation, 5));
      return;
    case Ty::kNText:
      o.U8(0x63);
      o.U32(0x7FFFFFFE);
      o.Raw(std::string_view(kCollation, 5));
      return;
    case Ty::kImage:
      o.U8(0x22);
      o.U32(0x7FFFFFFF);
      return;
    case Ty::kGuid:
      o.U8(0x24);
      o.U8(16);
      return;
    case Ty::kXml:
      o.U8(0xF1);
      o.U8(0);
      return;
    // sql_variant announces a maximum of 8016 bytes; each value starts with its own type header
    // from VariantHeader.
    case Ty::kVariant:
      o.U8(0x62);
      o.U32(8016);
      return;
    case Ty::kUdt:
      o.U8(0xF0);
      o.U16(0xFFFF);  // no fixed size: the values travel in chunks
      // The database, schema, type name and assembly-qualified name of the UDT. 'Point' is placed
      // in dbo and every other name in sys.
      o.BVarChar("qelva_values");
      o.BVarChar(c.udt == "Point" ? "dbo" : "sys");
      o.BVarChar(c.udt);
      o.UsVarChar(c.udt == "Point" ? "QelvaTypes.Point, QelvaTypes, Version=1.0.0.0"
                                   : "Microsoft.SqlServer.Types.Sql" + c.udt +
                                         ", Microsoft.SqlServer.Types, Version=16.0.0.0");
      return;
  }
}

// The type byte and the properties that precede a value of `c.base` inside a sql_variant.
// Character and binary values declare their own length as their maximum.
std::string VariantHeader(const Col& c, size_t value_bytes) {
  // The header's second byte counts the property bytes that follow it. Fixed types have 0; time
  // types 1 (the scale); decimals 2 (precision, scale); character types 7 (collation, two-byte
  // length); binary 2 (the length). Example: an int 42 gives 38 00 and then four value bytes.
  Out o;
  auto max_length = [&] { o.U16(static_cast<uint32_t>(value_bytes)); };
  switch (c.base) {
    case Ty::kTinyInt:
      o.U8(0x30);
      o.U8(0);
      break;
    case Ty::kSmallInt:
      o.U8(0x34);
      o.U8(0);
      break;
    case Ty::kInt:
      o.U8(0x38);
      o.U8(0);
      break;
    case Ty::kBigInt:
      o.U8(0x7F);
      o.U8(0);
      break;
    case Ty::kBit:
      o.U8(0x32);
      o.U8(0);
      break;
    case Ty::kReal:
      o.U8(0x3B);
      o.U8(0);
      break;
    case Ty::kFloat:
      o.U8(0x3E);
      o.U8(0);
      break;
    case Ty::kMoney:
      o.U8(0x3C);
      o.U8(0);
      break;
    case Ty::kSmallMoney:
      o.U8(0x7A);
      o.U8(0);
      break;
    case Ty::kDateTime:
      o.U8(0x3D);
      o.U8(0);
      break;
    case Ty::kSmallDateTime:
      o.U8(0x3A);
      o.U8(0);
      break;
    case Ty::kGuid:
      o.U8(0x24);
      o.U8(0);
      break;
    case Ty::kDate:
      o.U8(0x28);
      o.U8(0);
      break;
    case Ty::kTime:
    case Ty::kDateTime2:
    case Ty::kDateTimeOffset:
      o.U8(c.base == Ty::kTime ? 0x29 : c.base == Ty::kDateTime2 ? 0x2A : 0x2B);
      o.U8(1);
      o.U8(static_cast<uint32_t>(c.scale));
      break;
    case Ty::kDecimal:
    case Ty::kNumeric:
      o.U8(c.base == Ty::kDecimal ? 0x6A : 0x6C);
      o.U8(2);
      o.U8(static_cast<uint32_t>(c.precision));
      o.U8(static_cast<uint32_t>(c.scale));
      break;
    case Ty::kChar:
    case Ty::kVarChar:
    case Ty::kNChar:
    case Ty::kNVarChar:
      o.U8(c.base == Ty::kChar      ? 0xAF
           : c.base == Ty::kVarChar ? 0xA7
           : c.base == Ty::kNChar   ? 0xEF
                                    : 0xE7);
      o.U8(7);
      o.Raw(std::string_view(kCollation, 5));
      max_length();
      break;
    case Ty::kBinary:
    case Ty::kVarBinary:
      o.U8(c.base == Ty::kBinary ? 0xAD : 0xA5);
      o.U8(2);
      max_length();
      break;
    default:  // no other type can be held
      break;
  }
  return o.str();
}

// Days since 0001-01-01 and 100-nanosecond units since midnight of a fixture text
// "YYYY-MM-DD", "HH:MM:SS[.fffffff]" or both joined by a blank; the offset of a trailing
// " +HH:MM" in minutes.
struct Parsed {
  int64_t days = 0;
  uint64_t ticks = 0;  // 100 ns
  // Signed minutes east of UTC: " +08:00" gives 480, and " -05:30" gives -330.
  int offset = 0;
};

Parsed ParseTime(std::string_view text) {
  Parsed p;
  auto num = [](std::string_view s) { return std::atoll(std::string(s).c_str()); };
  // The date must come first. "2024-02-29" alone removes 10 characters; with a time after it, 11
  // are removed, counting the blank.
  if (text.size() >= 10 && text[4] == '-') {
    p.days = DaysFromCivil(num(text.substr(0, 4)), static_cast<unsigned>(num(text.substr(5, 2))),
                           static_cast<unsigned>(num(text.substr(8, 2)))) -
             DaysFromCivil(1, 1, 1);
    text.remove_prefix(text.size() > 10 ? 11 : 10);
  }
  if (text.size() >= 8 && text[2] == ':') {
    // Whole seconds as ticks: "12:35:00" is 45 300 s, which is 453 000 000 000 ticks.
    p.ticks = static_cast<uint64_t>(num(text.substr(0, 2)) * 3600 + num(text.substr(3, 2)) * 60 +
                                    num(text.substr(6, 2))) *
              10'000'000u;
    text.remove_prefix(8);
    if (!text.empty() && text[0] == '.') {
      std::string digits;
      size_t i = 1;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
      // Fractional digits are padded or cut to seven, so ".5" and ".500" both add 5 000 000 ticks,
      // and digits past the seventh are dropped.
      digits.resize(7, '0');
      p.ticks += static_cast<uint64_t>(num(digits));
      text.remove_prefix(i);
    }
  }
  // The offset is read from fixed positions in " +HH:MM": the sign at 1, hours at 2 and minutes at
  // 5.
  if (text.size() >= 7 && text[0] == ' ') {
    const int minutes = static_cast<int>(num(text.substr(2, 2)) * 60 + num(text.substr(5, 2)));
    p.offset = text[1] == '-' ? -minutes : minutes;
  }
  return p;
}

// Wide enough for 38 decimal digits.
__extension__ typedef unsigned __int128 Uint128;

// A decimal text as an integer scaled by 10^scale, and its sign.
Uint128 Scaled(std::string_view text, int scale, bool& negative) {
  // Example: "1.25" at scale 4 reads 125 with two fractional digits, then multiplies by 10 twice
  // to get 12 500. "2.345" at scale 2 skips the digit past the scale and gives 234, so extra
  // digits are cut, not rounded.
  negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  Uint128 v = 0;
  // Stays -1 until the point is seen, then counts the fractional digits taken.
  int fraction = -1;
  for (char c : text) {
    if (c == '.') {
      fraction = 0;
      continue;
    }
    if (fraction >= 0) {
      if (fraction == scale) continue;
      ++fraction;
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Appends zeros for fractional digits the text lacks, all of them when it has no point.
  for (int i = fraction < 0 ? 0 : fraction; i < scale; ++i) v *= 10;
  return v;
}

// Limited to 64 bits, enough for money. "-922337203685477.5808" at scale 4 is 2^63, and the
// wraparound below turns it into the least int64.
int64_t ScaledSigned(std::string_view text, int scale) {
  bool negative = false;
  const auto v = static_cast<uint64_t>(Scaled(text, scale, negative));
  // Negated without a sign, so the most negative value (money's least) is its own negation.
  return static_cast<int64_t>(negative ? 0 - v : v);
}

// Strips the dashes to get 16 bytes, then reverses the first 4-byte group and each of the next two
// 2-byte groups in place. The last 8 bytes keep their text order.
std::string Guid(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  std::string b = Hex(hex);
  // The first three groups travel little-endian.
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}

// `bytes` as a column of the fixed-length type `fixed` (CHAR(n), BINARY(n)) keeps them:
// padded with `pad` to its n bytes; other types' bytes as they are.
std::string PaddedIf(const Col& c, Ty fixed, std::string bytes, char pad) {
  // Example: CHAR(5) with "ab" becomes "ab" plus three blanks. VARCHAR, TEXT and a sql_variant's
  // held CHAR (length 0) keep their bytes.
  if (c.type == fixed && c.length > 0) bytes.resize(static_cast<size_t>(c.length), pad);
  return bytes;
}

// The bytes of a non-NULL value, without the length prefix its type may need.
std::string Payload(const Col& c, const std::string& v) {
  Out o;
  switch (c.type) {
    case Ty::kTinyInt:
    case Ty::kSmallInt:
    case Ty::kInt:
    case Ty::kBigInt:
      // strtoll, then the low IntSize bytes: a smallint "-32768" goes as 00 80.
      o.Int(static_cast<uint64_t>(std::strtoll(v.c_str(), nullptr, 10)), IntSize(c.type));
      break;
    case Ty::kBit:
      // Any text other than "1" is false.
      o.U8(v == "1" ? 1 : 0);
      break;
    case Ty::kReal: {
      const float f = std::strtof(v.c_str(), nullptr);
      o.Raw(std::string_view(reinterpret_cast<const char*>(&f), 4));
      break;
    }
    case Ty::kFloat: {
      const double d = std::strtod(v.c_str(), nullptr);
      o.Raw(std::string_view(reinterpret_cast<const char*>(&d), 8));
      break;
    }
    case Ty::kMoney: {
      // money goes as its high 32 bits, then its low 32 bits, each little-endian: "1.0000" is 10
      // 000, sent as 00 00 00 00 10 27 00 00.
      const auto m = static_cast<uint64_t>(ScaledSigned(v, 4));
      o.U32(static_cast<uint32_t>(m >> 32));
      o.U32(static_cast<uint32_t>(m));
      break;
    }
    case Ty::kSmallMoney:
      // smallmoney is the scaled value in four bytes: "-214748.3648" becomes -2 147 483 648.
      o.U32(static_cast<uint32_t>(ScaledSigned(v, 4)));
      break;
    case Ty::kDateTime: {
      const Parsed p = ParseTime(v);
      // Days are counted from 1900-01-01. Dates before it, such as "1753-01-01", go as negative
      // counts in two's complement.
      const int64_t days = p.days - (DaysFromCivil(1900, 1, 1) - DaysFromCivil(1, 1, 1));
      o.U32(static_cast<uint32_t>(days));
      // The time is in 1/300 s, rounded to the nearest unit: "00:00:01" is 10 000 000 ticks, which
      // makes 300 units.
      o.U32(static_cast<uint32_t>((p.ticks * 300 + 5'000'000) / 10'000'000));
      break;
    }
    case Ty::kSmallDateTime: {
      const Parsed p = ParseTime(v);
      o.U16(static_cast<uint32_t>(p.days - (DaysFromCivil(1900, 1, 1) - DaysFromCivil(1, 1, 1))));
      // Whole minutes since midnight: "12:35:00" is 755, and seconds are dropped.
      o.U16(static_cast<uint32_t>(p.ticks / 600'000'000u));
      break;
    }
    case Ty::kDecimal:
    case Ty::kNumeric: {
      bool negative = false;
      // A sign byte (1 for positive, 0 for negative), then the magnitude little-endian in
      // DecimalSize - 1 bytes: "12345.67" at decimal(10,2) is 1 234 567 in eight bytes.
      const Uint128 m = Scaled(v, c.scale, negative);
      o.U8(negative ? 0 : 1);
      for (int i = 0; i < DecimalSize(c.precision) - 1; ++i) {
        o.U8(static_cast<uint32_t>((m >> (8 * i)) & 0xFF));
      }
      break;
    }
    case Ty::kDate:
      // Three bytes of days since 0001-01-01.
      o.Int(static_cast<uint64_t>(ParseTime(v).days), 3);
      break;
    case Ty::kTime:
    case Ty::kDateTime2:
    case Ty::kDateTimeOffset: {
      Parsed p = ParseTime(v);
      if (c.type == Ty::kDateTimeOffset) {  // date and time travel in UTC
        // The local time minus the offset, with the day moved until the time falls within one day.
        // "00:30 +01:00" gives -30 minutes, so the day goes back by one and the time becomes
        // 23:30.
        int64_t t = static_cast<int64_t>(p.ticks) - int64_t{p.offset} * 600'000'000;
        constexpr int64_t kDay = 864'000'000'000;
        while (t < 0) {
          t += kDay;
          --p.days;
        }
        while (t >= kDay) {
          t -= kDay;
          ++p.days;
        }
        p.ticks = static_cast<uint64_t>(t);
      }
      uint64_t units = p.ticks;
      // Drops the digits past the column's scale: at scale 3 the ticks are divided by 10^4, so
      // "08:00:00.250" becomes 28 800 250.
      for (int i = c.scale; i < 7; ++i) units /= 10;
      o.Int(units, TimeSize(c.scale));
      // The time comes first, then the date, then for datetimeoffset the offset in minutes as a
      // signed 16-bit value.
      if (c.type != Ty::kTime) o.Int(static_cast<uint64_t>(p.days), 3);
      if (c.type == Ty::kDateTimeOffset)
        o.U16(static_cast<uint16_t>(static_cast<int16_t>(p.offset)));
      break;
    }
    case Ty::kChar:
    case Ty::kVarChar:
    case Ty::kText:
      // Single-byte text. Only CHAR(n) is padded; text and varchar(max) keep their length.
      o.Raw(PaddedIf(c, Ty::kChar, Latin1(v), ' '));
      break;
    case Ty::kNChar:
    case Ty::kNVarChar:
    case Ty::kNText:
    case Ty::kXml: {
      std::string wide = Utf16(v);
      // nchar(n) is padded with UTF-16 blanks to 2n bytes, so a two-character value in nchar(4)
      // gets two blanks.
      if (c.type == Ty::kNChar && c.length > 0) {
        while (wide.size() < 2 * static_cast<size_t>(c.length)) wide.append(" \0", 2);
      }
      o.Raw(wide);
      break;
    }
    case Ty::kBinary:
    case Ty::kVarBinary:
    case Ty::kImage:
      // Hex text becomes bytes; binary(n) is padded with zero bytes.
      o.Raw(PaddedIf(c, Ty::kBinary, Hex(v), '\0'));
      break;
    case Ty::kGuid:
      o.Raw(Guid(v));
      break;
    case Ty::kVariant: {
      // The held value is encoded as a column of the base type, with length 0 and so no padding.
      // The variant header, whose lengths describe exactly these bytes, is written in front of it.
      Col held = c;
      held.type = c.base;
      const std::string bytes = Payload(held, v);
      o.Raw(VariantHeader(c, bytes.size()));
      o.Raw(bytes);
      break;
    }
    case Ty::kUdt:
      // UDT values are given in hex and go out as those bytes.
      o.Raw(Hex(v));
      break;
  }
  return o.str();
}

// One value as a ROW carries it, cut at `text_size` bytes where the server cuts it; NULL
// only for columns that allow it.
void Value(Out& o, const Col& c, const Cell& v, size_t text_size) {
  // xml, UDT and (max) columns go as PLP, where NULL is an all-ones total length.
  const bool plp = c.type == Ty::kXml || c.type == Ty::kUdt || c.length == kMax;
  if (!v) {
    if (plp) {
      o.U64(~uint64_t{0});
    } else if (c.type == Ty::kVariant) {
      // A sql_variant NULL is a four-byte zero length.
      o.U32(0);
    } else if (c.type == Ty::kChar || c.type == Ty::kVarChar || c.type == Ty::kNChar ||
               c.type == Ty::kNVarChar || c.type == Ty::kBinary || c.type == Ty::kVarBinary) {
      o.U16(0xFFFF);
    } else {
      o.U8(0);  // a zero length, or no text pointer
    }
    return;
  }
  std::string bytes = Payload(c, *v);
  // The cut is made after encoding, so the limit counts wire bytes. At the default 4096, an
  // nvarchar(max) of 5000 CJK characters (10 000 bytes) goes as 4096 bytes, 2048 characters.
  if (CutAtTextSize(c) && bytes.size() > text_size) {
    const bool wide = c.type == Ty::kNVarChar || c.type == Ty::kNText;
    // Wide types are cut to an even count so that no UTF-16 unit is split: a text size of 4095
    // gives 4094.
    bytes.resize(wide ? text_size & ~size_t{1} : text_size);
  }
  // The PLP total then states the cut length, not the stored one.
  if (plp) return o.Plp(bytes);
  switch (c.type) {
    case Ty::kChar:
    case Ty::kVarChar:
    case Ty::kNChar:
    case Ty::kNVarChar:
    case Ty::kBinary:
    case Ty::kVarBinary:
      o.U16(static_cast<uint32_t>(bytes.size()));
      break;
    case Ty::kVariant:
      o.U32(static_cast<uint32_t>(bytes.size()));
      break;
    case Ty::kText:
    case Ty::kNText:
    case Ty::kImage:
      // text, ntext and image values: a 16-byte text pointer, an eight-byte timestamp, then a
      // four-byte length.
      o.U8(16);
      o.Raw(std::string(16, '\x11'));  // text pointer
      o.Raw(std::string(8, '\x22'));   // timestamp
      o.U32(static_cast<uint32_t>(bytes.size()));
      break;
    // These types always carry a one-byte length, whatever their nullability, because TypeInfo
    // always writes them in their variable form.
    case Ty::kDecimal:
    case Ty::kNumeric:
    case Ty::kDate:
    case Ty::kTime:
    case Ty::kDateTime2:
    case Ty::kDateTimeOffset:
    case Ty::kGuid:
      o.U8(static_cast<uint32_t>(bytes.size()));
      break;
    default:
      // Fixed types carry a length byte only when the metadata announced the n-type, that is, for
      // nullable columns.
      if (c.nullable) o.U8(static_cast<uint32_t>(bytes.size()));
      break;
  }
  o.Raw(bytes);
}

// The column count, then for each column user type 0, flags with only the nullable bit, TYPE_INFO,
// a one-part table name for text, ntext and image, and the column name.
void ColMetadata(Out& o, const std::vector<Col>& columns) {
  o.U8(kTokenColMetadata);
  o.U16(static_cast<uint32_t>(columns.size()));
  for (const Col& c : columns) {
    o.U32(0);                   // user type
    o.U16(c.nullable ? 1 : 0);  // flags
    TypeInfo(o, c);
    if (IsBlob(c.type)) {
      o.U8(1);
      o.UsVarChar("t");
    }
    o.BVarChar(c.name);
  }
}

// A row; rows holding a NULL travel as NBCROW with a null bitmap.
void RowToken(Out& o, const std::vector<Col>& columns, const Row& row, size_t text_size) {
  bool any_null = false;
  // A single NULL is enough to send the whole row as NBCROW.
  for (const Cell& cell : row) any_null = any_null || !cell;
  if (!any_null) {
    o.U8(kTokenRow);
    for (size_t i = 0; i < columns.size(); ++i) Value(o, columns[i], row[i], text_size);
    return;
  }
  o.U8(kTokenNbcRow);
  // One bit per column, with column i at bit i % 8 of byte i / 8. For example, 25 columns need 4
  // bytes, and a NULL in column 9 sets bit 1 of byte 1.
  std::string bitmap((columns.size() + 7) / 8, '\0');
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!row[i]) bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1 << (i % 8)));
  }
  o.Raw(bitmap);
  for (size_t i = 0; i < columns.size(); ++i) {
    // NULL cells appear only in the bitmap; no bytes are written for them.
    if (row[i]) Value(o, columns[i], row[i], text_size);
  }
}

// COLMETADATA, then one row token per row. The caller writes the DONE afterwards, which lets the
// batch loop mark it.
void Results(Out& o, size_t text_size, const std::vector<Col>& columns,
             const std::vector<Row>& rows) {
  ColMetadata(o, columns);
  for (const Row& row : rows) RowToken(o, columns, row, text_size);
}

// sysname is nvarchar(128), NOT NULL unless the caller asks otherwise, as it does for SCHEMA_NAME
// results.
Col Sysname(std::string name, bool nullable = false) {
  Col c = C(std::move(name), Ty::kNVarChar, 128);
  c.nullable = nullable;
  return c;
}

// ---------------------------------------------------------------------------------------
// Names.

// The parts of a multi-part name such as [db].[dbo].[t]]x] or dbo.t; empty when it does
// not parse.
std::vector<std::string> NameParts(std::string_view text) {
  // Examples: "dbo.t" gives {dbo, t}, and "[db].[dbo].[t]]x]" gives {db, dbo, t]x}. A doubled
  // closing character inside brackets or quotes stands for one.
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    std::string part;
    if (i < text.size() && (text[i] == '[' || text[i] == '"')) {
      const char close = text[i] == '[' ? ']' : '"';
      ++i;
      for (;;) {
        // An unclosed bracket or quote makes the name unparseable.
        if (i >= text.size()) return {};
        if (text[i] == close) {
          if (i + 1 < text.size() && text[i + 1] == close) {
            part += close;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        part += text[i++];
      }
    } else {
      while (i < text.size() && text[i] != '.') part += text[i++];
      // An empty plain part, as in "dbo." or "a..b", fails the parse. Blanks are kept inside plain
      // parts.
      if (part.empty()) return {};
    }
    parts.push_back(std::move(part));
    // More than three parts are not resolved.
    if (i == text.size()) return parts.size() <= 3 ? parts : std::vector<std::string>{};
    // Only a dot may follow a bracketed part, so "[a]b" fails.
    if (text[i] != '.') return {};
    ++i;
  }
}

// db is set when the database exists, and table only when the table exists too. Both stay null
// when the name does not parse.
struct Resolved {
  const Database* db = nullptr;
  const Table* table = nullptr;
  std::string written;  // the name's parts joined by points, for messages
};

Resolved Resolve(std::string_view name, const std::string& current_db) {
  Resolved r;
  const auto parts = NameParts(name);
  if (parts.empty()) return r;
  // Missing parts default as on a server, to the session's database and schema dbo: "t" resolves
  // to current.dbo.t, and "s.t" to current.s.t.
  std::string database = current_db, schema = "dbo", table = parts.back();
  if (parts.size() >= 2) schema = parts[parts.size() - 2];
  if (parts.size() == 3) database = parts[0];
  for (size_t i = 0; i < parts.size(); ++i) r.written += (i ? "." : "") + parts[i];
  r.db = FindDatabase(database);
  if (r.db == nullptr) return r;
  // The loop does not stop at a match, so if two tables match, the later one wins.
  for (const Table& t : r.db->tables) {
    if (SameName(t.schema, schema) && SameName(t.name, table)) r.table = &t;
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Server.

struct TdsServer::Catalogue {
  // sys.extended_properties, by database.
  std::map<std::string, std::vector<Property>> properties;
};

TdsServer::TdsServer(int port) {
  // On any failure listen_fd_ stays -1, and neither the catalogue nor the acceptor thread is
  // created.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads back the bound port, which is how the real port is learned when `port` is 0.
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  catalogue_ = std::make_unique<Catalogue>();
  // Each server starts from the fixture's properties and keeps its own copy, so procedure calls
  // change only this instance's catalogue.
  for (const Database& db : Databases()) catalogue_->properties[db.name] = FixtureProperties(db);
  // Started last, once every member that Accept and Serve use has been set.
  acceptor_ = std::thread([this] { Accept(); });
}

TdsServer::~TdsServer() {
  // The order matters. The acceptor sees stopping_ within one 50 ms poll and is joined before the
  // listening socket closes, so it never polls a closed descriptor; only then are the workers
  // woken and joined.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // shutdown, rather than close, wakes any worker blocked in recv and leaves the descriptor for
    // Serve to close itself.
    for (auto [connection, fd] : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined outside the lock, because each worker takes mu_ on its way out.
  for (auto& w : workers) w.join();
}

// Later prelogins are recorded but not answered; connections already past prelogin are not
// affected.
void TdsServer::SetSilentPrelogin(bool on) {
  std::lock_guard lock(mu_);
  silent_prelogin_ = on;
}

// Keyed by table name alone, so the fault hits a table of that name in any schema or database. It
// changes the SELECT TOP answers, and kGone also changes COUNT(*).
void TdsServer::SetSampleFault(const std::string& table, TdsFault fault) {
  std::lock_guard lock(mu_);
  faults_[table] = fault;
}

// Clears faults, recorded requests and the silent prelogin. Extended properties changed by
// procedure calls keep those changes.
void TdsServer::Reset() {
  std::lock_guard lock(mu_);
  faults_.clear();
  requests_.clear();
  silent_prelogin_ = false;
}

// A copy taken under the lock, in the order the workers recorded the requests across all
// connections.
std::vector<TdsRequest> TdsServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int TdsServer::OpenConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_.size());
}

// Woken by Serve's notify when a connection ends. The predicate guards against spurious wakeups
// and against returning before the last connection is gone.
bool TdsServer::WaitForNoConnections(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return closed_.wait_for(lock, timeout, [this] { return open_.empty(); });
}

// Every branch of Serve records its request before sending the reply, so a request is visible once
// its reply has been read.
void TdsServer::Record(TdsRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
}

// Polls with a 50 ms timeout so that stopping_ is seen even when no connection arrives.
void TdsServer::Accept() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Connection numbers start at 1 and are never reused; open_ keeps each live connection's
    // descriptor for the destructor.
    const int connection = ++accepted_;
    open_[connection] = fd;
    // The worker is added under the same lock the destructor takes, so the destructor's swap sees
    // every worker.
    workers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

namespace {

// What one connection knows between messages.
struct Session {
  int fd = -1;
  int connection = 0;
  // Replies are split at this size. LOGIN7 may change it to a value within 512..32767.
  size_t packet_size = 4096;
  // Applies to every value this connection sends afterwards, until SET TEXTSIZE changes it.
  size_t text_size = kDefaultTextSize;
  // Set at login from a successful FindDatabase, so the lookups the query answers make by this
  // name find it.
  std::string database;
  // Until this is true, only prelogin, LOGIN7 and attention are served; any other message ends the
  // connection.
  bool logged_in = false;
};

// kClose sends the reply first and then ends the connection.
enum class Outcome { kContinue, kClose };

// The answer to LOGIN7, or an error that ends the connection.
Outcome Login(Session& s, const TdsRequest& login, Out& o) {
  // A failure sends each error with severity 14, then a DONE with the error bit, and closes after
  // the reply.
  auto fail = [&](std::vector<std::pair<int, std::string>> errors) {
    for (auto& [number, text] : errors) Message(o, kTokenError, number, 1, 14, text);
    Done(o, kTokenDone, kDoneError, 0, 0);
    return Outcome::kClose;
  };
  const std::string login_failed = "Login failed for user '" + login.user + "'.";
  // The top byte of the LOGIN7 version decides: below 0x73, the login fails.
  if ((login.tds_version >> 24) < 0x73) {
    return fail({{18456, login_failed + " The test server speaks TDS 7.3 and 7.4 only."}});
  }
  if (login.user != TdsServer::kUser || login.password != TdsServer::kPassword) {
    return fail({{18456, login_failed}});
  }
  // A login naming no database means master, which exists, so such a login succeeds.
  const std::string database = login.database.empty() ? "master" : login.database;
  const Database* db = FindDatabase(database);
  if (db == nullptr) {
    return fail({{4060, "Cannot open database \"" + database +
                            "\" requested by the login. The login failed."},
                 {18456, login_failed}});
  }
  // Keeps the fixture's spelling, so a login naming "QELVA_SHOP" reports qelva_shop.
  s.database = db->name;
  // ENVCHANGE type 1 (database), then the INFO 5701 that a server sends with it.
  EnvChange(o, 1, s.database, "master");
  Message(o, kTokenInfo, 5701, 2, 0, "Changed database context to '" + s.database + "'.");
  {
    Out body;
    // ENVCHANGE type 7 with the 5-byte collation as its new value and an empty old value.
    body.U8(7);
    body.U8(5);
    body.Raw(std::string_view(kCollation, 5));
    body.U8(0);
    o.Token(kTokenEnvChange, body);
  }
  EnvChange(o, 2, "us_english", "");
  Message(o, kTokenInfo, 5703, 1, 0, "Changed language setting to us_english.");
  {
    Out body;
    body.U8(1);  // T-SQL
    // The version in LOGINACK is the client's, capped at 0x74000004, and is written big-endian,
    // unlike the other integers.
    const uint32_t version = login.tds_version >= 0x74000004 ? 0x74000004 : login.tds_version;
    for (int shift = 24; shift >= 0; shift -= 8) body.U8(version >> shift);
    body.BVarChar("Microsoft SQL Server");
    body.U8(15);
    body.U8(0);
    body.U8(0x07);
    body.U8(0xD0);
    o.Token(kTokenLoginAck, body);
  }
  // ENVCHANGE type 4 reports the packet size in effect, as both its new and its old value.
  EnvChange(o, 4, std::to_string(s.packet_size), std::to_string(s.packet_size));
  Done(o, kTokenDone, 0, 0, 0);
  s.logged_in = true;
  return Outcome::kContinue;
}

// Reads the LOGIN7 fixed part: total length, TDS version, then the packet size the client asks
// for.
TdsRequest DecodeLogin(std::string_view payload, size_t& packet_size) {
  TdsRequest r;
  r.kind = TdsRequest::Kind::kLogin;
  In in(payload);
  in.U32();  // length
  r.tds_version = in.U32();
  packet_size = in.U32();
  // Each variable field is a two-byte offset and a two-byte length, with the offset counted from
  // the message start and the length in UTF-16 characters. A field that points outside the message
  // yields an empty string.
  auto field = [&payload](size_t at, bool password = false) {
    In f(payload.substr(at));
    const size_t offset = f.U16();
    const size_t chars = f.U16();
    if (offset + 2 * chars > payload.size()) return std::string();
    std::string bytes(payload.substr(offset, 2 * chars));
    if (password) {
      for (char& b : bytes) {
        // Password bytes are decoded by XOR with 0xA5 and then swapping the two nibbles of each
        // byte, which undoes the encoding LOGIN7 applies.
        const auto x = static_cast<unsigned char>(b) ^ 0xA5;
        b = static_cast<char>(((x << 4) | (x >> 4)) & 0xFF);
      }
    }
    return FromUtf16(bytes);
  };
  // Offsets 40, 44, 48 and 68 hold the pairs for user name, password, application name and
  // database. A message too short for that table leaves all four empty.
  if (payload.size() >= 94) {
    r.user = field(40);
    r.password = field(44, true);
    r.app = field(48);
    r.database = field(68);
  }
  return r;
}

// SQL text after the ALL_HEADERS block.
std::string_view SkipHeaders(std::string_view payload) {
  // ALL_HEADERS starts with its total length, which counts those four bytes. A total that cannot
  // be right leaves the payload as it is.
  In in(payload);
  const uint32_t total = in.U32();
  if (!in.ok() || total > payload.size() || total < 4) return payload;
  return payload.substr(total);
}

TdsRequest DecodeRpc(std::string_view payload) {
  TdsRequest r;
  r.kind = TdsRequest::Kind::kRpc;
  In in(SkipHeaders(payload));
  const uint32_t name_length = in.U16();
  // A name length of 0xFFFF means a procedure number follows instead of a name; it is recorded as
  // "#" and the number, e.g. "#10".
  if (name_length == 0xFFFF) {
    r.text = "#" + std::to_string(in.U16());
  } else {
    r.text = FromUtf16(in.Take(2 * name_length));
  }
  in.U16();  // option flags
  // Reads parameters until the data ends or a read fails.
  while (in.ok() && in.left() > 0) {
    TdsRequest::Param p;
    p.name = in.BVarChar();
    in.U8();  // status
    p.type = static_cast<uint8_t>(in.U8());
    switch (p.type) {
      case 0xE7:  // nvarchar
      case 0xEF:  // nchar
      case 0xA7:  // varchar
      case 0xAF: {
        const uint32_t max = in.U16();
        in.Take(5);  // collation
        const bool wide = p.type == 0xE7 || p.type == 0xEF;
        // A maximum of 0xFFFF marks a PLP value: a total length (all ones for NULL), then chunks
        // up to a zero length.
        if (max == 0xFFFF) {
          const uint64_t total = in.U64();
          if (total != ~uint64_t{0}) {
            std::string bytes;
            for (uint32_t chunk = in.U32(); in.ok() && chunk != 0; chunk = in.U32()) {
              bytes += in.Take(chunk);
            }
            p.value = wide ? FromUtf16(bytes) : FromLatin1(bytes);
          }
        } else {
          // Otherwise a two-byte length follows, where 0xFFFF means NULL and leaves the value
          // empty.
          const uint32_t length = in.U16();
          if (length != 0xFFFF) {
            auto bytes = in.Take(length);
            p.value = wide ? FromUtf16(bytes) : FromLatin1(bytes);
          }
        }
        break;
      }
      case 0x63:  // ntext
      case 0x23: {
        // ntext and text parameters: a four-byte maximum, the collation, then a four-byte length
        // that is all ones for NULL.
        in.U32();
        in.Take(5);
        const uint32_t length = in.U32();
        if (length != 0xFFFFFFFF) {
          auto bytes = in.Take(length);
          p.value = p.type == 0x63 ? FromUtf16(bytes) : FromLatin1(bytes);
        }
        break;
      }
      case 0x26: {  // intn
        // The maximum length, then the actual length, then the value read little-endian as
        // unsigned bits; a length of 0 means NULL. So -1 sent as int reads as 4294967295.
        in.U8();
        const uint32_t length = in.U8();
        uint64_t v = 0;
        for (uint32_t i = 0; i < length; ++i) v |= uint64_t{in.U8()} << (8 * i);
        if (length > 0) p.value = std::to_string(v);
        break;
      }
      default:  // nothing else is expected; stop decoding
        r.params.push_back(std::move(p));
        return r;
    }
    r.params.push_back(std::move(p));
  }
  return r;
}

// Trailing blanks, line breaks and semicolons go, and so do leading blanks and line breaks; tabs
// stay.
std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == ';')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  return std::string(text);
}

// The word must match ignoring case and be followed by the end, a blank or a line break: "SET
// TEXTSIZE" starts with set, while "SETX" does not.
bool StartsWithWord(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && SameName(text.substr(0, word.size()), word) &&
         (text.size() == word.size() || text[word.size()] == ' ' || text[word.size()] == '\n');
}

// The statements of a batch, each trimmed; one statement without a separator is the
// whole text.
std::vector<std::string> Statements(std::string_view batch) {
  // Splits only at ";" followed by a line break. "SET TEXTSIZE 100000;\nSELECT 1" gives two
  // statements, while "SELECT 1; SELECT 2" on one line stays one.
  std::vector<std::string> out;
  for (size_t end; (end = batch.find(";\n")) != std::string_view::npos;
       batch.remove_prefix(end + 2)) {
    out.push_back(Trimmed(batch.substr(0, end)));
  }
  out.push_back(Trimmed(batch));
  // A batch ending in ";\n" leaves an empty last statement, which is dropped here. An empty batch
  // keeps its single empty statement, which is then answered as unknown.
  if (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

// The rows a LEFT JOIN of the descriptions gives for one table or column: one for each
// description found, or one without; the description's text goes between `before` and
// `after`, and the current queries end with whether one was found.
void JoinDescriptions(std::vector<Row>& rows, const Row& before, const Row& after,
                      const std::vector<const Property*>& found, bool current) {
  // Example: in the current form, table keyed with its description gives {"keyed", its
  // description, "dbo", "1"}. Without a description the text is '' and the flag is "0".
  auto add = [&](const Property* p) {
    Row row = before;
    row.push_back(p != nullptr ? p->value : "");
    row.insert(row.end(), after.begin(), after.end());
    if (current) row.push_back(p != nullptr ? "1" : "0");
    rows.push_back(std::move(row));
  };
  // As with a LEFT JOIN, no match still gives one row, and n matches give n rows.
  if (found.empty()) add(nullptr);
  for (const Property* p : found) add(p);
}

// COALESCE(CAST(ep.value AS NVARCHAR(MAX)),'').
Col DescriptionColumn() {
  // nvarchar(max) NOT NULL, so descriptions go as PLP and are cut at the session's text size.
  Col comment = C("", Ty::kNVarChar, kMax);
  comment.nullable = false;
  return comment;
}

// What the per-table and the all-column queries answer for the columns of `t`, each row
// after `lead` (the all-column query's schema and table): name, type, nullability, '', the
// default's object id, '', then the descriptions joined as JoinDescriptions says.
void ColumnRows(std::vector<Row>& rows, const Row& lead, const Database& db, const Table& t,
                const std::vector<Property>& properties, bool current) {
  const int id = ObjectId(db, t);
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const Col& c = t.columns[i];
    Row values = lead;
    // Default ids go out as decimal text, "0" for columns without one.
    values.insert(values.end(), {c.name, TypeName(c), c.nullable ? "YES" : "NO", "",
                                 std::to_string(c.default_id), ""});
    // Column i is matched with minor_id i + 1; the current form joins class 1 only.
    JoinDescriptions(rows, values, {},
                     Descriptions(properties, id, static_cast<int>(i) + 1, current), current);
  }
}

// The result columns of those rows, after `lead`.
std::vector<Col> ColumnRowColumns(std::vector<Col> lead, bool current) {
  // name and type as sysname; varchar(3) for 'YES'/'NO' and for the first ''; a nullable
  // varchar(30) for the default id; varchar(1) for the second ''; then the description; and, in
  // the current form, a NOT NULL int flag.
  lead.insert(lead.end(), {Sysname("name"), Sysname("name"), NotNull(C("", Ty::kVarChar, 3)),
                           NotNull(C("", Ty::kVarChar, 3)), C("", Ty::kVarChar, 30),
                           NotNull(C("", Ty::kVarChar, 1)), DescriptionColumn()});
  if (current) lead.push_back(NotNull(C("", Ty::kInt)));
  return lead;
}

// The size of "SET TEXTSIZE <n>"; -1 for another argument; nothing for another statement.
std::optional<int64_t> TextSize(std::string_view text) {
  if (!StartsWithWord(text, "set")) return std::nullopt;
  text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  if (!StartsWithWord(text, "textsize")) return std::nullopt;
  text.remove_prefix(8);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // More than ten characters cannot be a valid size, and this limit keeps the loop within int64.
  if (text.empty() || text.size() > 10) return -1;
  int64_t n = 0;
  for (char c : text) {
    // Any character other than a digit, a sign included, gives -1: "SET TEXTSIZE -1" draws the
    // syntax error.
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  // Sizes above 2 147 483 647 are refused in the same way.
  return n <= 2147483647 ? n : -1;
}

// "EXEC [sys.]name @a = N'x', @b = 'y'": the procedure's name (lower case, without
// "sys.") and its arguments by name (lower case, without "@"); nothing when it does not
// parse.
struct ProcedureCall {
  std::string name;
  std::map<std::string, std::string> args;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<ProcedureCall> ParseCall(std::string_view text) {
  ProcedureCall call;
  // The procedure name is the word after the first blank, so both EXEC and EXECUTE are skipped. A
  // call without arguments parses.
  size_t i = text.find(' ');
  if (i == std::string_view::npos) return std::nullopt;
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
  };
  skip();
  const size_t name_end = std::min(text.find(' ', i), text.size());
  call.name = Lower(text.substr(i, name_end - i));
  // sys.sp_addextendedproperty and sp_addextendedproperty are the same call.
  if (call.name.starts_with("sys.")) call.name.erase(0, 4);
  i = name_end;
  for (;;) {
    skip();
    if (i == text.size()) return call;
    // Only named arguments are accepted; a positional one makes the call unparseable.
    if (text[i] != '@') return std::nullopt;
    const size_t start = ++i;
    while (i < text.size() && text[i] != ' ' && text[i] != '=') ++i;
    const std::string arg = Lower(text.substr(start, i - start));
    skip();
    if (i == text.size() || text[i] != '=') return std::nullopt;
    ++i;
    skip();
    // An N prefix is allowed and ignored. Every value must be a quoted string, so @level2type =
    // NULL fails the parse.
    if (i < text.size() && (text[i] == 'N' || text[i] == 'n')) ++i;
    if (i == text.size() || text[i] != '\'') return std::nullopt;
    std::string value;
    for (++i;; ++i) {
      if (i == text.size()) return std::nullopt;
      if (text[i] == '\'') {
        // A doubled quote is one quote in the value: 'it''s' reads it's.
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          value += '\'';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      value += text[i];
    }
    // A repeated argument keeps its last value.
    call.args[arg] = std::move(value);
    skip();
    // The comma between arguments is optional.
    if (i < text.size() && text[i] == ',') ++i;
  }
}

// A severity-16 error echoing the text, ended by the given kind of DONE: DONE for batches,
// DONEPROC for RPCs.
void Unknown(Out& o, std::string_view text, uint8_t done_token) {
  Message(o, kTokenError, 50000, 1, 16, "test server: unknown query: " + std::string(text));
  Done(o, done_token, kDoneError, 0, 0);
}

}  // namespace

void TdsServer::Serve(int fd, int connection) {
  Session s;
  s.fd = fd;
  s.connection = connection;
  // The extended properties of a database as they are now.
  auto properties_of = [this](const Database& db) {
    // Returns a copy, so each answer is built from one consistent state while other connections
    // change the catalogue.
    std::lock_guard lock(mu_);
    return catalogue_->properties[db.name];
  };
  // sp_addextendedproperty, sp_updateextendedproperty and sp_dropextendedproperty on a
  // table or column of the current database, with a SQL Server's checks and errors.
  auto call_procedure = [this, &s](std::string_view text, Out& o) {
    const std::optional<ProcedureCall> call = ParseCall(text);
    const bool add = call && call->name == "sp_addextendedproperty";
    const bool update = call && call->name == "sp_updateextendedproperty";
    const bool drop = call && call->name == "sp_dropextendedproperty";
    // Any other EXEC is an unknown query.
    if (!add && !update && !drop) return Unknown(o, text, kTokenDone);
    auto arg = [&](const char* name) {
      auto it = call->args.find(name);
      return it == call->args.end() ? std::string() : it->second;
    };
    // Each failure is an error, RETURNSTATUS 1 and a DONEPROC with the error bit.
    auto fail = [&](int number, const std::string& message) {
      Message(o, kTokenError, number, 1, 16, message);
      o.U8(kTokenReturnStatus);
      o.U32(1);
      Done(o, kTokenDoneProc, kDoneError, 0xE0, 0);
    };
    // Only tables of the session's database can be named.
    const Database& db = *FindDatabase(s.database);
    std::string target = arg("level0name") + "." + arg("level1name");
    const Table* table = nullptr;
    // level0type must be SCHEMA and level1type TABLE, both compared ignoring case; otherwise table
    // stays null and error 15135 follows.
    if (SameName(arg("level0type"), "SCHEMA") && SameName(arg("level1type"), "TABLE")) {
      for (const Table& t : db.tables) {
        if (SameName(t.schema, arg("level0name")) && SameName(t.name, arg("level1name"))) {
          table = &t;
        }
      }
    }
    int minor = 0;
    // A level2 of type COLUMN picks column i + 1. Any other level2 type, or an unknown column,
    // sets -1, which is refused like a missing table.
    if (table != nullptr && !arg("level2type").empty()) {
      target += "." + arg("level2name");
      minor = -1;
      if (SameName(arg("level2type"), "COLUMN")) {
        for (size_t i = 0; i < table->columns.size(); ++i) {
          if (SameName(table->columns[i].name, arg("level2name"))) {
            minor = static_cast<int>(i) + 1;
          }
        }
      }
    }
    if (table == nullptr || minor < 0) {
      return fail(15135, "Object is invalid. Extended properties are not permitted on '" + target +
                             "', or the object does not exist.");
    }
    const std::string name = arg("name");
    // The lock is held across the lookup and the change, so concurrent procedure calls and
    // properties_of copies see only whole updates.
    std::lock_guard lock(mu_);
    std::vector<Property>& properties = catalogue_->properties[db.name];
    // Only class-1 properties of this exact target match, by name ignoring case. A new or updated
    // value goes in as given, an empty one included.
    auto found = std::find_if(properties.begin(), properties.end(), [&](const Property& p) {
      return p.klass == 1 && p.major_id == ObjectId(db, *table) && p.minor_id == minor &&
             SameName(p.name, name);
    });
    // Adding an existing name fails with 15233, and updating or dropping a missing one fails with
    // 15217.
    if (add && found != properties.end()) {
      return fail(15233, "Property cannot be added. Property '" + name + "' already exists for '" +
                             target + "'.");
    }
    if (!add && found == properties.end()) {
      return fail(15217, "Property cannot be updated or deleted. Property '" + name +
                             "' does not exist for '" + target + "'.");
    }
    if (add) {
      properties.push_back({1, ObjectId(db, *table), minor, name, arg("value")});
    } else if (update) {
      found->value = arg("value");
    } else {
      properties.erase(found);
    }
    // Success is RETURNSTATUS 0, then a DONEPROC without the error bit.
    o.U8(kTokenReturnStatus);
    o.U32(0);
    Done(o, kTokenDoneProc, 0, 0xE0, 0);
  };
  uint8_t type = 0;
  std::string payload;
  // One message in, one reply out, until the client closes, the server stops or a branch breaks
  // out. The destructor's shutdown makes ReadMessage fail here.
  while (!stopping_ && ReadMessage(fd, type, payload)) {
    Out o;
    Outcome outcome = Outcome::kContinue;
    if (type == kPacketPrelogin) {
      TdsRequest r;
      r.kind = TdsRequest::Kind::kPrelogin;
      r.connection = connection;
      In in(payload);
      // Reads each option's token, offset and length up to the 0xFF terminator. Only the byte of
      // option 1, the encryption the client asks for, is kept.
      for (uint32_t option = in.U8(); in.ok() && option != 0xFF; option = in.U8()) {
        const uint32_t offset = (in.U8() << 8) | in.U8();
        const uint32_t length = (in.U8() << 8) | in.U8();
        if (option == 1 && length >= 1 && offset < payload.size()) {
          r.encryption = static_cast<unsigned char>(payload[offset]);
        }
      }
      Record(r);
      bool silent = false;
      {
        std::lock_guard lock(mu_);
        silent = silent_prelogin_;
      }
      if (silent) {  // hold the socket until the client gives up
        char sink[256];
        // recv returns 0 or -1 once the client closes or the destructor shuts the socket down. The
        // connection then closes without a reply.
        while (!stopping_ && ::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        break;
      }
      // Options: version, encryption (not supported), instance, thread id, MARS.
      const uint8_t table[] = {0x00, 0x00, 0x1A, 0x00, 0x06, 0x01, 0x00, 0x20, 0x00,
                               0x01, 0x02, 0x00, 0x21, 0x00, 0x01, 0x03, 0x00, 0x22,
                               0x00, 0x00, 0x04, 0x00, 0x22, 0x00, 0x01, 0xFF};
      // The option table, followed by the option data it points at, sent as one message.
      o.Raw(std::string_view(reinterpret_cast<const char*>(table), sizeof table));
      const uint8_t data[] = {0x0F, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x02, 0x00, 0x00};
      o.Raw(std::string_view(reinterpret_cast<const char*>(data), sizeof data));
    } else if (type == kPacketLogin7) {
      size_t asked = 0;
      TdsRequest r = DecodeLogin(payload, asked);
      r.connection = connection;
      // Sizes outside 512..32767 keep 4096; the ENVCHANGE in Login reports the size in effect.
      if (asked >= 512 && asked <= 32767) s.packet_size = asked;
      Record(r);
      outcome = Login(s, r, o);
    } else if (type == kPacketAttention) {
      TdsRequest r;
      r.kind = TdsRequest::Kind::kAttention;
      r.connection = connection;
      Record(r);
      // Requests are served one at a time, so attention only gets a DONE with the attention bit;
      // nothing is running to cancel.
      Done(o, kTokenDone, kDoneAttention, 0, 0);
    } else if (!s.logged_in) {
      // Before login, any message other than the three above ends the connection with no reply.
      break;
    } else if (type == kPacketBatch) {
      TdsRequest r;
      r.kind = TdsRequest::Kind::kBatch;
      r.connection = connection;
      // The SQL text as UTF-8, taken after the headers and recorded before it is answered.
      r.text = FromUtf16(SkipHeaders(payload));
      Record(r);
      static constexpr std::string_view kTop = "SELECT TOP ";
      static constexpr std::string_view kCount = "SELECT COUNT(*) FROM ";
      // A batch of several statements, each ending in ";" and a line break, is answered
      // statement by statement, every DONE but the last saying more follows. As on a SQL
      // Server, a statement's error ends only that statement, except an invalid object
      // name, which ends the batch there.
      const std::vector<std::string> statements = Statements(r.text);
      bool hang_up = false;
      for (size_t part = 0; part < statements.size(); ++part) {
        const std::string& text = statements[part];
        bool batch_ends = false;
        // Each catalogue query is recognised only by exact equality with the trimmed statement.
        if (text == kListDatabases) {
          std::vector<Row> rows;
          // The system databases are left out by name; the others are listed in fixture order.
          for (const auto& db : Databases()) {
            if (db.name != "master" && db.name != "tempdb" && db.name != "model" &&
                db.name != "msdb") {
              rows.push_back({db.name});
            }
          }
          Results(o, s.text_size, {Sysname("name")}, rows);
          Done(o, kTokenDone, kDoneCount, kSelectCmd, rows.size());
        } else if (text == kTables || text == kTablesAnyClass) {
          // The table answer joins minor_id 0, the table's own descriptions, using a snapshot from
          // properties_of.
          const bool current = text == kTables;
          const Database& db = *FindDatabase(s.database);
          const std::vector<Property> properties = properties_of(db);
          std::vector<Row> rows;
          for (const Table& t : db.tables) {
            JoinDescriptions(rows, {t.name}, {t.schema},
                             Descriptions(properties, ObjectId(db, t), 0, current), current);
          }
          // name, description, a nullable schema and, in the current form, the found flag.
          std::vector<Col> columns{Sysname("name"), DescriptionColumn(), Sysname("", true)};
          if (current) columns.push_back(NotNull(C("", Ty::kInt)));
          Results(o, s.text_size, columns, rows);
          Done(o, kTokenDone, kDoneCount, kSelectCmd, rows.size());
        } else if (text == kAllColumns || text == kAllColumnsAnyClass) {
          const bool current = text == kAllColumns;
          const Database& db = *FindDatabase(s.database);
          const std::vector<Property> properties = properties_of(db);
          std::vector<Row> rows;
          for (const Table& t : db.tables) {
            ColumnRows(rows, {t.schema, t.name}, db, t, properties, current);
          }
          Results(o, s.text_size, ColumnRowColumns({Sysname("", true), Sysname("name")}, current),
                  rows);
          Done(o, kTokenDone, kDoneCount, kSelectCmd, rows.size());
        } else if (text == kKeys) {
          // Rows in the order of the fixture; the scanner keeps the strongest per column.
          std::vector<Row> rows;
          for (const Table& t : FindDatabase(s.database)->tables) {
            for (const Col& c : t.columns) {
              if (c.pk) rows.push_back({t.schema, t.name, c.name, "PRI"});
            }
            for (const Index& i : t.indexes) {
              const bool alone = i.unique && !i.filtered && i.keys.size() == 1;
              // keys[0] requires each index to have at least one key column.
              rows.push_back({t.schema, t.name, i.keys[0], alone ? "UNI" : "MUL"});
            }
          }
          Results(o, s.text_size,
                  {Sysname("", true), Sysname("name"), Sysname("name"),
                   NotNull(C("", Ty::kVarChar, 3))},
                  rows);
          Done(o, kTokenDone, kDoneCount, kSelectCmd, rows.size());
        } else if (text == kForeignKeys) {
          std::vector<Row> rows;
          for (const Table& t : FindDatabase(s.database)->tables) {
            for (const ForeignKey& fk : t.foreign_keys) {
              for (size_t i = 0; i < fk.columns.size(); ++i) {
                // constraint_column_id counts from 1 within each key.
                rows.push_back({t.schema, t.name, fk.name, std::to_string(i + 1), fk.columns[i],
                                fk.ref_schema, fk.ref_table, fk.ref_columns[i]});
              }
            }
          }
          Results(o, s.text_size,
                  {Sysname("", true), Sysname("name"), Sysname("name"),
                   NotNull(C("constraint_column_id", Ty::kInt)), Sysname("name"), Sysname("", true),
                   Sysname("name"), Sysname("name")},
                  rows);
          Done(o, kTokenDone, kDoneCount, kSelectCmd, rows.size());
        } else if (text.starts_with(kTop) && text.find(" * FROM ") != std::string::npos) {
          const size_t from = text.find(" * FROM ");
          // atoi of the text between TOP and the star: "SELECT TOP 100 * FROM t" gives 100, and a
          // non-number gives 0 and so no rows.
          const int limit = std::atoi(text.substr(kTop.size(), from - kTop.size()).c_str());
          const Resolved r2 = Resolve(text.substr(from + 8), s.database);
          TdsFault fault = TdsFault::kNone;
          if (r2.table != nullptr) {
            std::lock_guard lock(mu_);
            if (auto found = faults_.find(r2.table->name); found != faults_.end())
              fault = found->second;
          }
          // kGone and a name that does not resolve both give error 208, which also ends the rest
          // of the batch.
          if (r2.table == nullptr || fault == TdsFault::kGone) {
            Message(o, kTokenError, 208, 1, 16, "Invalid object name '" + r2.written + "'.");
            Done(o, kTokenDone, kDoneError, 0, 0);
            batch_ends = true;
          } else if (fault == TdsFault::kError) {
            // kError gives the permission error 229, and the batch goes on with its next
            // statement.
            Message(o, kTokenError, 229, 5, 14,
                    "The SELECT permission was denied on the object '" + r2.table->name +
                        "', database '" + r2.db->name + "', schema '" + r2.table->schema + "'.");
            Done(o, kTokenDone, kDoneError, 0, 0);
          } else {
            // The first `limit` rows, in fixture order.
            std::vector<Row> rows(
                r2.table->rows.begin(),
                r2.table->rows.begin() +
                    std::min<size_t>(r2.table->rows.size(), static_cast<size_t>(limit)));
            Results(o, s.text_size, r2.table->columns, rows);
            if (fault == TdsFault::kDropMidRow) {
              // Everything up to the middle of the second row (or the first), then close.
              Out before, through;
              // `before` holds the metadata and the rows before the cut row; `through` holds those
              // plus the cut row. Halfway between their sizes lies the middle of that row: the
              // second row when there are two or more, the first when there is one, and the end of
              // the metadata when there are none.
              ColMetadata(before, r2.table->columns);
              ColMetadata(through, r2.table->columns);
              const size_t whole = rows.size() > 1 ? 1 : 0;
              for (size_t i = 0; i < whole; ++i) {
                RowToken(before, r2.table->columns, rows[i], s.text_size);
                RowToken(through, r2.table->columns, rows[i], s.text_size);
              }
              if (!rows.empty()) RowToken(through, r2.table->columns, rows[whole], s.text_size);
              const size_t cut = (before.size() + through.size()) / 2;
              // Sent without the end-of-message bit, and the connection is closed afterwards, so
              // the client sees a reply that ends mid-row.
              SendReply(fd, std::string_view(o.str()).substr(0, cut), s.packet_size, false);
              hang_up = true;
              break;
            }
            Done(o, kTokenDone, kDoneCount, kSelectCmd, rows.size());
          }
        } else if (text.starts_with(kCount)) {
          // COUNT(*) answers the table's row count; only kGone changes this answer.
          const Resolved r2 = Resolve(text.substr(kCount.size()), s.database);
          bool gone = r2.table == nullptr;
          if (!gone) {
            std::lock_guard lock(mu_);
            auto found = faults_.find(r2.table->name);
            gone = found != faults_.end() && found->second == TdsFault::kGone;
          }
          if (gone) {
            Message(o, kTokenError, 208, 1, 16, "Invalid object name '" + r2.written + "'.");
            Done(o, kTokenDone, kDoneError, 0, 0);
            batch_ends = true;
          } else {
            Results(o, s.text_size, {C("", Ty::kInt)}, {{std::to_string(r2.table->rows.size())}});
            Done(o, kTokenDone, kDoneCount, kSelectCmd, 1);
          }
        } else if (text == "SELECT 1" || text == "select 1") {
          // Fixed connection probes. The @@spid answer, 53, matches the SPID in every reply
          // header.
          Results(o, s.text_size, {NotNull(C("", Ty::kInt))}, {{"1"}});
          Done(o, kTokenDone, kDoneCount, kSelectCmd, 1);
        } else if (StartsWithWord(text, "select") && text.find("@@spid") != std::string::npos) {
          Results(o, s.text_size, {NotNull(C("spid", Ty::kSmallInt))}, {{"53"}});
          Done(o, kTokenDone, kDoneCount, kSelectCmd, 1);
        } else if (auto size = TextSize(text)) {
          // SET TEXTSIZE is tried before the general SET branch, so its size takes effect.
          if (*size < 0) {
            Message(o, kTokenError, 102, 1, 15, "Incorrect syntax near 'TEXTSIZE'.");
            Done(o, kTokenDone, kDoneError, 0, 0);
          } else {
            // 0 restores the default.
            s.text_size = *size == 0 ? kDefaultTextSize : static_cast<size_t>(*size);
            // A DONE with no count, the same answer as for any other SET.
            Done(o, kTokenDone, 0, 0xBA, 0);
          }
        } else if (StartsWithWord(text, "exec") || StartsWithWord(text, "execute")) {
          call_procedure(text, o);
        } else if (StartsWithWord(text, "set")) {
          // Any other SET is accepted and has no effect.
          Done(o, kTokenDone, 0, 0xBA, 0);
        } else {
          Unknown(o, text, kTokenDone);
        }
        // A hang-up, or an error that ends the batch, stops here, so the last DONE sent does not
        // get the more bit.
        if (hang_up || batch_ends) break;
        // Every statement's DONE but the last gets the more bit, which tells the client another
        // result follows.
        if (part + 1 < statements.size()) o.MarkLastDone(kDoneMore);
      }
      // Part of the reply was already sent, so the loop ends without sending o.
      if (hang_up) break;
    } else if (type == kPacketRpc) {
      TdsRequest r = DecodeRpc(payload);
      r.connection = connection;
      Record(r);
      // sp_executesql by name, in any case, or as procedure number 10.
      const bool executesql = SameName(r.text, "sp_executesql") || r.text == "#10";
      // Another procedure, or fewer than two parameters, is answered as an unknown query.
      if (!executesql || r.params.size() < 2) {
        Unknown(o, r.text, kTokenDoneProc);
      } else if (r.params[0].type != 0xE7 && r.params[0].type != 0xEF && r.params[0].type != 0x63) {
        // The first two parameters must be nvarchar, nchar or ntext; otherwise error 214 names the
        // parameter at fault.
        Message(o, kTokenError, 214, 2, 16,
                "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'.");
        Done(o, kTokenDoneProc, kDoneError, 0, 0);
      } else if (r.params[1].type != 0xE7 && r.params[1].type != 0xEF && r.params[1].type != 0x63) {
        Message(o, kTokenError, 214, 3, 16,
                "Procedure expects parameter '@params' of type 'ntext/nchar/nvarchar'.");
        Done(o, kTokenDoneProc, kDoneError, 0, 0);
      } else if ((r.params[0].value.value_or("") != kColumns &&
                  r.params[0].value.value_or("") != kColumnsAnyClass) ||
                 r.params.size() != 3 ||
                 (!SameName(r.params[1].value.value_or(""), "@p1 nvarchar(max)") &&
                  !SameName(r.params[1].value.value_or(""), "@p1 nvarchar(4000)")) ||
                 r.params[2].name != "@p1") {
        // Well-typed calls other than the per-table column query, with one @p1 declared
        // nvarchar(max) or nvarchar(4000), get the statement echoed as unknown.
        Unknown(o, r.params[0].value.value_or(""), kTokenDoneProc);
      } else {
        // OBJECT_ID of a name that does not resolve is NULL: no rows.
        const bool current = *r.params[0].value == kColumns;
        // @p1 is resolved like any name. A NULL parameter, a name that does not parse or an
        // unknown table leaves found.table null, and the answer is metadata with no rows.
        const Resolved found =
            r.params[2].value ? Resolve(*r.params[2].value, s.database) : Resolved{};
        std::vector<Row> rows;
        if (found.table != nullptr) {
          ColumnRows(rows, {}, *found.db, *found.table, properties_of(*found.db), current);
        }
        Results(o, s.text_size, ColumnRowColumns({}, current), rows);
        // The result's DONEINPROC has the more bit, because RETURNSTATUS and DONEPROC follow it.
        Done(o, kTokenDoneInProc, kDoneMore | kDoneCount, kSelectCmd, rows.size());
        o.U8(kTokenReturnStatus);
        o.U32(0);
        Done(o, kTokenDoneProc, 0, 0xE0, 0);
      }
    } else {
      // Any other packet type ends the connection.
      break;
    }
    // A failed send means the client is gone.
    if (!SendReply(fd, o.str(), s.packet_size)) break;
    // A failed login closes only after its errors have been sent.
    if (outcome == Outcome::kClose) break;
  }
  // The descriptor is closed under the lock together with the erase, so the destructor never shuts
  // down a descriptor that is already closed and perhaps reused.
  std::lock_guard lock(mu_);
  ::close(fd);
  open_.erase(connection);
  // Wakes WaitForNoConnections.
  closed_.notify_all();
}

}  // namespace qelva::testing
