// The stored side of the page benchmark.
//
//   seed:  writes a data directory holding one saved MariaDB connection (id 1) and one
//          stored scan of a made-up database of N tables of C columns, as a large
//          production database looks: names built from business words, database comments
//          on some tables and columns, foreign keys between tables, three sample rows per
//          table, and AI comments (some corrected by people, some accepted) on most
//          tables, so that every view of the page has its full load to show.
//
// Usage: qelva_bench_page seed --data-dir DIR [--tables 1000] [--columns 20]
//                              [--database erp_main] [--secret bench]
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "bench_util.h"
#include "store/secrets.h"
#include "store/store.h"

namespace {

using namespace qelva;

struct Word {
  std::string_view name;
  std::string_view meaning;
};

// Tables are named area_module_kind, with a _p<n> suffix once every combination is used,
// as partitioned or sharded tables are.
constexpr Word kAreas[] = {{"crm", "客户关系"}, {"erp", "企业资源"}, {"mall", "商城"},
                           {"wms", "仓储"},     {"hr", "人事"},      {"fin", "财务"},
                           {"ops", "运营"},     {"bi", "数据分析"}};
constexpr Word kModules[] = {
    {"order", "订单"},      {"user", "用户"},      {"product", "商品"},  {"inventory", "库存"},
    {"payment", "支付"},    {"shipment", "发货"},  {"invoice", "发票"},  {"customer", "客户"},
    {"supplier", "供应商"}, {"warehouse", "仓库"}, {"coupon", "优惠券"}, {"refund", "退款"},
    {"cart", "购物车"},     {"review", "评价"},    {"category", "类目"}, {"employee", "员工"},
    {"department", "部门"}, {"contract", "合同"},  {"ticket", "工单"},   {"account", "账户"}};
constexpr Word kKinds[] = {
    {"", "主"},          {"_item", "明细"},  {"_log", "日志"},      {"_history", "历史"},
    {"_detail", "详情"}, {"_audit", "审计"}, {"_snapshot", "快照"}, {"_address", "地址"},
    {"_tag", "标签"},    {"_stat", "统计"}};

struct ColumnWord {
  std::string_view name;
  std::string_view type;
  std::string_view meaning;
  bool nullable;
};

// The columns after the id and the foreign keys, taken in turn from an offset that depends
// on the table, so that tables differ.
constexpr ColumnWord kColumns[] = {
    {"name", "varchar(64)", "名称", false},
    {"code", "varchar(32)", "编码", false},
    {"status", "tinyint", "状态：0 停用 1 启用", false},
    {"amount", "decimal(12,2)", "金额（元）", true},
    {"quantity", "int", "数量", true},
    {"remark", "varchar(255)", "备注", true},
    {"created_by", "bigint", "创建人", true},
    {"created_at", "datetime", "创建时间", false},
    {"updated_at", "datetime", "更新时间", true},
    {"is_deleted", "tinyint(1)", "逻辑删除标记", false},
    {"version", "int", "乐观锁版本号", false},
    {"tenant_id", "bigint", "租户", false},
    {"sort_order", "int", "排序号", true},
    {"description", "text", "描述", true},
    {"start_date", "date", "生效日期", true},
    {"end_date", "date", "失效日期", true},
    {"price", "decimal(10,2)", "单价", true},
    {"email", "varchar(128)", "联系邮箱", true},
    {"phone", "varchar(32)", "联系电话", true},
    {"external_no", "varchar(64)", "外部单号", true},
    {"source", "varchar(16)", "来源渠道", true},
    {"region_code", "varchar(12)", "行政区划代码", true},
    {"audit_status", "tinyint", "审核状态", true},
    {"paid_at", "datetime", "支付时间", true},
    {"weight_kg", "decimal(8,3)", "重量（千克）", true},
    {"currency", "char(3)", "币种", false},
    {"owner_name", "varchar(64)", "负责人", true},
    {"ip_address", "varchar(45)", "来源 IP", true},
    {"extra_json", "json", "扩展属性", true},
    {"closed_at", "datetime", "关闭时间", true},
};
constexpr size_t kColumnWords = std::size(kColumns);

constexpr size_t kCombinations = std::size(kAreas) * std::size(kModules) * std::size(kKinds);

struct TableWords {
  const Word& area;
  const Word& module;
  const Word& kind;
  size_t part;
};

TableWords WordsOf(size_t t) {
  const size_t c = t % kCombinations;
  return {kAreas[c / (std::size(kModules) * std::size(kKinds))],
          kModules[c / std::size(kKinds) % std::size(kModules)], kKinds[c % std::size(kKinds)],
          t / kCombinations};
}

std::string TableName(size_t t) {
  const TableWords w = WordsOf(t);
  std::string name =
      std::string(w.area.name) + "_" + std::string(w.module.name) + std::string(w.kind.name);
  if (w.part > 0) name += "_p" + std::to_string(w.part);
  return name;
}

std::string TableMeaning(size_t t) {
  const TableWords w = WordsOf(t);
  std::string text = std::string(w.area.meaning) + std::string(w.module.meaning) +
                     std::string(w.kind.meaning) + "表";
  if (w.part > 0) text += "（分区 " + std::to_string(w.part) + "）";
  return text;
}

// The earlier table the t-th table's first foreign key points at: a spread of targets,
// some of them referenced by many tables, as parents are.
size_t ParentOf(size_t t) { return t % 4 == 1 && t > 20 ? t % 20 : (t * 7919 + 13) % t; }

// Three sample rows in the scanner's form: an array of objects, one member per column.
std::string SamplesOf(const Table& table, size_t t) {
  json::Writer w;
  w.BeginArray();
  for (int r = 0; r < 3; ++r) {
    w.BeginObject();
    for (size_t c = 0; c < table.Columns.size(); ++c) {
      const Column& col = table.Columns[c];
      w.Key(col.Name);
      if (col.Nullable && (c + static_cast<size_t>(r)) % 5 == 0) {
        w.Null();
      } else if (col.Type.find("int") != std::string::npos) {
        w.Int(static_cast<int64_t>((t + 1) * 1000 + c * 10 + static_cast<size_t>(r)));
      } else if (col.Type.starts_with("date")) {
        w.String("2024-0" + std::to_string(r + 1) + "-1" + std::to_string(c % 10) +
                 (col.Type == "date" ? "" : " 08:30:00"));
      } else if (col.Type.starts_with("decimal")) {
        w.String(std::to_string(r + 1) + std::to_string(c) + ".50");
      } else {
        w.String(col.Name + "-" + std::to_string(t) + "-" + std::to_string(r));
      }
    }
    w.EndObject();
  }
  w.EndArray();
  auto text = std::move(w).Finish();
  if (!text) bench::Die(text.error().message);
  return std::move(*text);
}

Column MakeColumn(std::string name, std::string_view type, bool nullable, std::string key) {
  Column c;
  c.Name = std::move(name);
  c.Type = std::string(type);
  c.Nullable = nullable;
  c.Key = std::move(key);
  return c;
}

Table MakeTable(size_t t, size_t columns) {
  Table table;
  table.Name = TableName(t);
  if (t % 3 != 2) table.Comment = TableMeaning(t);
  table.RowCount = static_cast<int64_t>((t * 7577) % 2000000);
  table.Columns.push_back(MakeColumn("id", "bigint", false, "PRI"));
  table.Columns.back().Comment = "主键";
  // Two tables in three point at an earlier table, one in five at a second one too.
  if (t > 0 && t % 3 != 0) {
    const size_t parent = ParentOf(t);
    const std::string column = std::string(WordsOf(parent).module.name) + "_id";
    table.Columns.push_back(MakeColumn(column, "bigint", false, "MUL"));
    table.ForeignKeys.push_back(
        {"fk_" + table.Name + "_" + column, {column}, TableName(parent), {"id"}});
    if (t % 5 == 0 && t > 20) {
      const size_t other = (t * 104729 + 7) % t;
      const std::string second = "parent_" + std::string(WordsOf(other).module.name) + "_id";
      table.Columns.push_back(MakeColumn(second, "bigint", true, "MUL"));
      table.ForeignKeys.push_back(
          {"fk_" + table.Name + "_" + second, {second}, TableName(other), {"id"}});
    }
  }
  for (size_t i = 0; table.Columns.size() < columns; ++i) {
    const ColumnWord& w = kColumns[(t * 7 + i) % kColumnWords];
    if (i >= kColumnWords) {
      table.Columns.push_back(
          MakeColumn(std::string(w.name) + "_" + std::to_string(i), w.type, true, ""));
    } else {
      table.Columns.push_back(
          MakeColumn(std::string(w.name), w.type, w.nullable, w.name == "code" ? "UNI" : ""));
    }
    // The database itself describes one column in three.
    if ((t + i) % 3 == 0) table.Columns.back().Comment = std::string(w.meaning);
  }
  table.Samples.text = SamplesOf(table, t);
  return table;
}

// The meaning an AI would propose for a column: its word's meaning, with the table's.
std::string ProposedMeaning(const Table& table, const Column& column, size_t t) {
  for (const ColumnWord& w : kColumns) {
    if (column.Name == w.name) return std::string(w.meaning);
  }
  if (column.Name == "id") return TableMeaning(t) + "主键";
  return "关联" + column.Name.substr(0, column.Name.size() - 3) + "的编号（" + table.Name + "）";
}

int Seed(const bench::Flags& flags) {
  const std::string dir = flags.Require("data-dir");
  const int tables = flags.Int("tables", 1000);
  const int columns = flags.Int("columns", 20);
  if (tables < 1 || columns < 3) bench::Die("--tables must be at least 1, --columns at least 3");
  if (auto s = MakeDirs(dir); !s) bench::Die(s.error().message);

  Store store(dir, SecretKey::FromSecret(flags.Get("secret", "bench")));
  Connection conn;
  conn.Name = "erp-prod";
  conn.DBType = "mysql";
  conn.Host = "127.0.0.1";
  conn.Port = "1";  // nothing listens there: the page never reaches a database
  conn.User = "reader";
  conn.Password = "bench";
  if (auto s = store.SaveConn(conn); !s) bench::Die(s.error().message);

  Schema schema;
  schema.Database = flags.Get("database", "erp_main");
  schema.Tables.reserve(static_cast<size_t>(tables));
  for (size_t t = 0; t < static_cast<size_t>(tables); ++t) {
    schema.Tables.push_back(MakeTable(t, static_cast<size_t>(columns)));
  }

  // AI comments on four tables in five (and on their own meaning); a person corrected
  // every seventh column and accepted every fifth proposal. Written whole in the store's
  // own file form: one call per comment through the store would rewrite the file each time.
  CommentMap comments;
  for (size_t t = 0; t < schema.Tables.size(); ++t) {
    if (t % 5 == 4) continue;
    const Table& table = schema.Tables[t];
    comments[CommentKey(conn.ID, schema.Database, table.Name, "")] =
        Comment{conn.ID, schema.Database, table.Name, "", "AI：" + TableMeaning(t), ""};
    for (size_t c = 0; c < table.Columns.size(); ++c) {
      const Column& column = table.Columns[c];
      Comment comment{conn.ID,
                      schema.Database,
                      table.Name,
                      column.Name,
                      ProposedMeaning(table, column, t),
                      (t + c) % 7 == 0 ? "人工修订：" + ProposedMeaning(table, column, t) : ""};
      if (comment.UserComment.empty() && (t + c) % 5 == 0) comment.Review = "accepted";
      comments[CommentKey(conn.ID, schema.Database, table.Name, column.Name)] = std::move(comment);
    }
  }

  ScanRecord scan;
  scan.ConnID = conn.ID;
  scan.Database = schema.Database;
  scan.TableCount = static_cast<int64_t>(schema.Tables.size());
  scan.AIModel = "deepseek-chat";
  auto schema_text = json::Encode(schema);
  if (!schema_text) bench::Die(schema_text.error().message);
  scan.SchemaJSON = std::move(*schema_text);
  if (auto s = store.SaveScan(scan); !s) bench::Die(s.error().message);

  auto encoded = json::Encode(comments, json::Style::kIndented);
  if (!encoded) bench::Die(encoded.error().message);
  if (auto s = WriteFileAtomic(JoinPath(dir, "comments.json"), *encoded, 0644); !s) {
    bench::Die(s.error().message);
  }
  if (store.GetComments(conn.ID, schema.Database).size() != comments.size() ||
      !store.GetScan(scan.ID)) {
    bench::Die("the seeded store does not read back");
  }

  size_t foreign_keys = 0;
  for (const Table& t : schema.Tables) foreign_keys += t.ForeignKeys.size();
  bench::Report r;
  r.Text("database", schema.Database);
  r.Text("last_table", schema.Tables.back().Name);
  r.Num("conn_id", static_cast<double>(conn.ID));
  r.Num("scan_id", static_cast<double>(scan.ID));
  r.Num("tables", static_cast<double>(schema.Tables.size()));
  r.Num("columns", static_cast<double>(columns));
  r.Num("foreign_keys", static_cast<double>(foreign_keys));
  r.Num("comments", static_cast<double>(comments.size()));
  r.Num("schema_bytes", static_cast<double>(scan.SchemaJSON.size()));
  r.Print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "seed") return Seed(bench::Flags(argc, argv, 2));
  bench::Flags::Usage(
      "usage: qelva_bench_page seed --data-dir DIR [--tables N] [--columns N] "
      "[--database NAME] [--secret TEXT]");
}
