#include "doc/markdown.h"

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "base/timestamp.h"
#include "doc/coverage.h"
#include "doc/relations.h"
#include "store/next_value.h"

namespace qelva {
namespace {

// Written out in pieces of about this size, so that only one piece is ever held.
constexpr size_t kPieceSize = 16 * 1024;

void AppendTitle(std::string& out, std::string_view database, std::string_view generated_at) {
  out += "# ";
  out += database;
  out += " 数据字典\n\n> 由 Qelva 自动生成 · ";
  out += generated_at;
  out += "\n\n";
}

// Text for a table cell: "|" escaped so that it does not end the cell, every line break
// ("\r\n", "\n" or "\r") written as "<br>" so that it does not end the row.
void AppendCellText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else {
      out += c;
    }
  }
}

// Where a code span goes: a table cell, where "|" must be escaped, or a line of its own.
enum class Place { kCell, kLine };

// `text` as a code span that holds whatever it contains: fenced by one backtick more than
// its longest run of backticks, padded with a blank where it begins or ends with one or
// with blanks (a code span drops one blank at each end); line breaks written as blanks,
// which a code span cannot hold.
void AppendCode(std::string& out, std::string_view text, Place place = Place::kCell) {
  size_t longest = 0;
  size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`' ||
                                     (text.front() == ' ' && text.back() == ' '));
  out += fence;
  if (pad) out += ' ';
  for (const char c : text) {
    if (c == '|' && place == Place::kCell) {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  if (pad) out += ' ';
  out += fence;
}

void AppendColumnRow(std::string& out, const Column& col, std::string_view comment) {
  constexpr std::string_view kDash = "—";
  out += "| ";
  AppendCode(out, col.Name);
  out += " | ";
  AppendCode(out, col.Type);
  out += " | ";
  out += col.Nullable ? "是" : "否";
  out += " | ";
  AppendCellText(out, col.Key.empty() ? kDash : std::string_view(col.Key));
  out += " | ";
  AppendCellText(out, comment.empty() ? kDash : comment);
  out += " |\n";
}

// Names as code spans joined by ", ".
void AppendNames(std::string& out, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    AppendCode(out, names[i]);
  }
}

// The table's relations under "**关联**", when it has any.
void AppendRelations(std::string& out, const std::vector<Relation>& relations) {
  if (relations.empty()) return;
  out += "**关联**\n\n| 方向 | 约束 | 字段 | 关联表 | 关联字段 |\n|---|---|---|---|---|\n";
  for (const Relation& r : relations) {
    out += r.outgoing ? "| 引用 | " : "| 被引用 | ";
    AppendCode(out, r.key->Name);
    out += " | ";
    AppendNames(out, *r.columns);
    out += " | ";
    AppendCode(out, r.other);
    out += " | ";
    AppendNames(out, *r.other_columns);
    out += " |\n";
  }
  out += '\n';
}

// The Mermaid diagram of every foreign key, when there is one.
void AppendDiagram(std::string& out, const RelationIndex& relations) {
  if (!relations.HasKeys()) return;
  out += "## 关系图\n\n```mermaid\nerDiagram\n";
  for (const RelationIndex::Edge& e : relations.Edges()) {
    out += "    \"";
    out += MermaidText(*e.table);
    out += "\" }o--|| \"";
    out += MermaidText(e.key->RefTable);
    out += "\" : \"";
    out += MermaidText(e.key->Name);
    out += "\"\n";
  }
  out += "```\n";
}

// "有含义 80%（4/5） ｜ 已审核 60%（3/5）"
void AppendShares(std::string& out, const Coverage& c) {
  out += "有含义 " + std::to_string(Percent(c.described, c.columns)) + "%（" +
         std::to_string(c.described) + "/" + std::to_string(c.columns) + "） ｜ 已审核 " +
         std::to_string(Percent(c.reviewed, c.columns)) + "%（" + std::to_string(c.reviewed) + "/" +
         std::to_string(c.columns) + "）";
}

// The scan's coverage, when it has tables: the whole, then every table, worst first.
void AppendCoverage(std::string& out, std::vector<TableCoverage> tables) {
  if (tables.empty()) return;
  Coverage total;
  for (const TableCoverage& t : tables) total.Add(t.coverage);
  SortWorstFirst(tables);
  out += "## 文档覆盖率\n\n全库：";
  AppendShares(out, total);
  out += "\n\n| 表 | 字段数 | 有含义 | 已审核 |\n|---|---|---|---|\n";
  for (const TableCoverage& t : tables) {
    const Coverage& c = t.coverage;
    out += "| ";
    AppendCode(out, t.table);
    out += " | " + std::to_string(c.columns) + " | " +
           std::to_string(Percent(c.described, c.columns)) + "% | " +
           std::to_string(Percent(c.reviewed, c.columns)) + "% |\n";
  }
  out += '\n';
}

void AppendTable(std::string& out, const Table& table, const CommentIndex& comments,
                 const RelationIndex& relations) {
  out += "## ";
  AppendCode(out, table.Name, Place::kLine);
  out += "\n\n";
  // The table's own comment in Qelva (the column "" of its comment records) wins over the
  // database's, as a column's does.
  const std::string_view own = comments.Find(table.Name, "");
  const std::string_view comment = own.empty() ? std::string_view(table.Comment) : own;
  if (!comment.empty()) {
    out += comment;
    out += "\n\n";
  }
  // A table the scan could not read (a broken view) says why, on one quoted line.
  if (!table.ReadError.empty()) {
    out += "> 读取失败：";
    for (const char c : table.ReadError) out += (c == '\n' || c == '\r') ? ' ' : c;
    out += "\n\n";
  }
  out += "行数估计：";
  out += std::to_string(table.RowCount);
  out += " ｜ 字段数：";
  out += std::to_string(table.Columns.size());
  out += "\n\n文档覆盖：";
  AppendShares(out, MeasureTable(table, comments));
  out += "\n\n| 字段 | 类型 | 可空 | 键 | 注释 |\n|---|---|---|---|---|\n";
  for (const Column& col : table.Columns) {
    const std::string_view comment = comments.Find(table.Name, col.Name);
    AppendColumnRow(out, col, comment.empty() ? std::string_view(col.Comment) : comment);
  }
  out += '\n';
  AppendRelations(out, relations.Of(table.Name, table.ForeignKeys));
}

// The foreign keys of every table of the schema text, read ahead of the document so that a
// table can list the keys of later tables that point at it.
Result<RelationIndex> CollectRelations(const SchemaTextOpener& schema) {
  RelationIndex relations;
  // Only the name and the keys of each table are decoded: no columns, no sample rows.
  const Status read = ReadSchemaTableValues(
      schema, [](const std::string&) -> Status { return {}; },
      [&](json::Value value) -> Status {
        Table table;
        (void)json::DecodeObject(value, {json::Bind(kTableNameKey, table.Name),
                                         json::Bind(kTableForeignKeysKey, table.ForeignKeys)});
        relations.Add(table.Name, table.ForeignKeys);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return relations;
}

}  // namespace

std::string RenderMarkdown(const Schema& schema, int64_t conn_id, const CommentMap& comments,
                           std::string_view generated_at) {
  const CommentIndex index = MakeCommentIndex(comments, conn_id, schema.Database);
  std::string out;
  RelationIndex relations;
  for (const Table& table : schema.Tables) relations.Add(table.Name, table.ForeignKeys);
  AppendTitle(out, schema.Database, generated_at);
  std::vector<TableCoverage> coverage;
  for (const Table& table : schema.Tables) {
    AppendTable(out, table, index, relations);
    coverage.push_back({table.Name, MeasureTable(table, index)});
  }
  AppendCoverage(out, std::move(coverage));
  AppendDiagram(out, relations);
  return out;
}

Result<std::string> RenderMarkdownStart(const SchemaTextOpener& schema,
                                        const TableCommentSource& comments, size_t tables) {
  auto source = schema();
  if (!source) return std::unexpected(source.error());
  json::StreamReader reader(**source);
  json::Reparser parser;
  std::string database, key, raw;
  std::vector<Table> shown;
  RelationIndex relations;
  // Of a table after the shown ones only its name and keys, for the relations.
  auto read_keys = [&]() -> Status {
    if (Status s = reader.EnterObject(); !s) return s;
    Table table;
    for (;;) {
      Result<bool> more = reader.NextMember(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (key == kTableNameKey) {
        if (Status s = reader.ReadString(table.Name); !s) return s;
      } else if (key == kTableForeignKeysKey) {
        auto value = ParseNextValue(reader, parser, raw);
        if (!value) return std::unexpected(value.error());
        (void)json::Decode(*value, table.ForeignKeys);
      } else if (Status s = reader.SkipValue(); !s) {
        return s;
      }
    }
    relations.Add(table.Name, table.ForeignKeys);
    return {};
  };
  auto read_tables = [&]() -> Status {
    if (Status s = reader.EnterArray(); !s) return s;
    for (;;) {
      Result<bool> next = reader.NextElement();
      if (!next) return std::unexpected(next.error());
      if (!*next) return {};
      if (shown.size() >= tables) {
        if (Status s = read_keys(); !s) return s;
        continue;
      }
      auto value = ParseNextValue(reader, parser, raw);
      if (!value) return std::unexpected(value.error());
      Table table;
      (void)Decode(*value, table);
      relations.Add(table.Name, table.ForeignKeys);
      shown.push_back(std::move(table));
    }
  };
  if (Status s = reader.EnterObject(); !s) return std::unexpected(s.error());
  for (bool first = true;; first = false) {
    Result<bool> more = reader.NextMember(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The store writes the database's name first, then the tables, once each.
    if (first && key != kSchemaDatabaseKey) {
      return Fail("schema text not in the store's form", ErrorKind::kDecode);
    }
    Status s = key == kSchemaDatabaseKey ? reader.ReadString(database)
               : key == kSchemaTablesKey ? read_tables()
                                         : reader.SkipValue();
    if (!s) return std::unexpected(s.error());
  }
  if (Status s = reader.ExpectEnd(); !s) return std::unexpected(s.error());

  std::vector<std::string> names;
  for (const Table& table : shown) names.push_back(table.Name);
  const CommentIndex index = comments(database, names);
  std::string out;
  AppendTitle(out, database, Timestamp::Now().Minutes());
  for (const Table& table : shown) AppendTable(out, table, index, relations);
  return out;
}

Status GenerateMarkdown(const SchemaTextOpener& schema, const CommentSource& comments,
                        const std::string& path) {
  auto relations = CollectRelations(schema);
  if (!relations) return std::unexpected(relations.error());
  auto file = AtomicFile::Create(path, 0644 & ~CurrentUmask());
  if (!file) return std::unexpected(file.error());
  const std::string generated_at = Timestamp::Now().Minutes();
  std::string out;
  std::optional<CommentIndex> index;
  std::vector<TableCoverage> coverage;  // names and counts only
  auto flush = [&]() -> Status {
    Status s = file->Write(out);
    out.clear();
    return s;
  };
  const Status read = ReadSchemaTables(
      schema,
      [&](const std::string& database) -> Status {
        index.emplace(comments(database));
        AppendTitle(out, database, generated_at);
        return {};
      },
      [&](Table&& table) -> Status {
        AppendTable(out, table, *index, *relations);
        coverage.push_back({table.Name, MeasureTable(table, *index)});
        return out.size() >= kPieceSize ? flush() : Status();
      });
  if (!read) return read;
  AppendCoverage(out, std::move(coverage));
  AppendDiagram(out, *relations);
  if (auto s = flush(); !s) return s;
  return file->Commit();
}

}  // namespace qelva
