#include "doc/document.h"

#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "json/json.h"

namespace qelva {

// The page template, built into the executable from web/export_page.html.
extern const std::string_view kExportPageHtml;

namespace {

// Finds the comment records of one connection and database by table and column, through
// their comment keys: one map lookup per column.
class CommentLookup final {
 public:
  CommentLookup(const CommentMap& comments, int64_t conn_id, std::string_view database)
      : comments_(comments), prefix_(CommentKey(conn_id, database, "", "")) {
    prefix_.pop_back();  // CommentKey ends "::"; keep "<conn id>:<database>:"
  }

  // Starts the lookups of the columns of `table`.
  void SetTable(std::string_view table) {
    key_ = prefix_;
    key_ += table;
    key_ += ':';
    table_size_ = key_.size();
  }

  // The record of `column` of the current table, or null.
  const Comment* Find(std::string_view column) {
    key_.resize(table_size_);
    key_ += column;
    const auto it = comments_.find(key_);
    return it == comments_.end() ? nullptr : &it->second;
  }

 private:
  const CommentMap& comments_;
  std::string prefix_;
  std::string key_;
  size_t table_size_ = 0;
};

// The user comment if not empty, else the AI comment if not empty, else `fallback`.
std::string_view Effective(const Comment* c, std::string_view fallback) {
  const std::string_view text = c == nullptr ? "" : EffectiveText(*c);
  return text.empty() ? fallback : text;
}

void AppendInt(std::string& out, int64_t value) { out += std::to_string(value); }

// The search keywords of a table: its comment, a blank, its column names joined by blanks.
std::string ColumnKeywords(std::string_view comment, const std::vector<Column>& columns) {
  std::string keywords(comment);
  keywords += ' ';
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) keywords += ' ';
    keywords += columns[i].Name;
  }
  return keywords;
}

// buildMeta through the lookup of the document's connection and database; leaves the lookup
// on `table`.
TableMeta buildMetaWith(CommentLookup& lookup, std::string_view table, std::string_view comment,
                        int64_t row_count, const std::vector<Column>& columns) {
  int64_t ai = 0;
  int64_t user = 0;
  lookup.SetTable(table);
  for (const Column& col : columns) {
    const Comment* c = lookup.Find(col.Name);
    if (c == nullptr) continue;
    if (!c->UserComment.empty()) {
      ++user;
    } else if (!c->AIComment.empty()) {
      ++ai;
    }
  }

  TableMeta meta;
  if (ai > 0) {
    meta.badges += "<span class=\"badge ai\">🤖 AI 推断 ";
    AppendInt(meta.badges, ai);
    meta.badges += "</span>";
  }
  if (user > 0) {
    meta.badges += "<span class=\"badge user\">✎ 人工修正 ";
    AppendInt(meta.badges, user);
    meta.badges += "</span>";
  }

  meta.stats = "<span class=\"stat\"><span class=\"num\">";
  AppendInt(meta.stats, static_cast<int64_t>(columns.size()));
  meta.stats +=
      "</span><span class=\"label\">字段数</span></span><span class=\"stat\"><span class=\"num\">";
  AppendInt(meta.stats, row_count);
  meta.stats += "</span><span class=\"label\">行数</span></span>";

  meta.keywords = ColumnKeywords(comment, columns);
  return meta;
}

// ---------------------------------------------------------------------------------------
// The page template: plain HTML with {{Name}} fields and one {{range Tables}} ... {{end}}
// block repeated per table. Every field is HTML-escaped except DataJSON, which the JSON
// writer has already made safe inside a script element.

struct Piece {
  bool field = false;     // a field to fill, else literal text
  std::string_view text;  // the literal text or the field's name
};

struct PageTemplate {
  std::vector<Piece> head;  // before the table block
  std::vector<Piece> item;  // once per table
  std::vector<Piece> tail;  // after it
};

constexpr std::string_view kPageFields[] = {"Database", "TableCount", "GeneratedAt", "DataJSON"};
constexpr std::string_view kItemFields[] = {"Name", "Keywords", "ColumnCount"};

template <size_t N>
bool Known(const std::string_view (&names)[N], std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

Result<PageTemplate> parseTemplate(std::string_view src) {
  PageTemplate t;
  enum { kHead, kItem, kTail } part = kHead;
  std::vector<Piece>* out = &t.head;
  size_t pos = 0;
  while (pos < src.size()) {
    const size_t open = src.find("{{", pos);
    if (open == std::string_view::npos) {
      out->push_back({false, src.substr(pos)});
      break;
    }
    if (open > pos) out->push_back({false, src.substr(pos, open - pos)});
    const size_t close = src.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Fail("page template: unclosed \"{{\" at byte " + std::to_string(open));
    }
    const std::string_view name = src.substr(open + 2, close - open - 2);
    pos = close + 2;
    if (name == "range Tables") {
      if (part != kHead) return Fail("page template: a second {{range Tables}}");
      part = kItem;
      out = &t.item;
    } else if (name == "end") {
      if (part != kItem) return Fail("page template: {{end}} without {{range Tables}}");
      part = kTail;
      out = &t.tail;
    } else if (part == kItem ? Known(kItemFields, name) : Known(kPageFields, name)) {
      out->push_back({true, name});
    } else {
      return Fail("page template: unknown field {{" + std::string(name) + "}}");
    }
  }
  if (part == kItem) return Fail("page template: {{range Tables}} without {{end}}");
  return t;
}

// One table of the page and what the sidebar shows of it.
struct htmlTable {
  const Table* table;
  std::string column_kw;  // the search keywords of buildMeta
};

// The table's entry of the page's data: name, comment, columns, samples, badges, stats,
// column_kw. The columns carry their effective comment (empty fallback); the stored sample
// rows are copied compactly, null when they could not be read.
Result<std::string> encodeTable(const Table& table, CommentLookup& lookup) {
  TableMeta meta = buildMetaWith(lookup, table.Name, table.Comment, table.RowCount, table.Columns);
  json::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(table.Name);
  w.Key("comment");
  w.String(table.Comment);
  w.Key("columns");
  w.BeginArray();
  for (const Column& col : table.Columns) {
    Column copy = col;
    copy.EffectiveComment = Effective(lookup.Find(col.Name), "");  // lookup is on this table
    Write(w, copy);
  }
  w.EndArray();
  w.Key("samples");
  Write(w, table.Samples);
  w.Key("badges");
  w.String(meta.badges);
  w.Key("stats");
  w.String(meta.stats);
  w.Key("column_kw");
  w.String(meta.keywords);
  w.EndObject();
  return std::move(w).Finish();
}

// The Markdown dictionary, a piece at a time: the title block, then each table.
void AppendMarkdownTitle(std::string& out, std::string_view database,
                         std::string_view generated_at) {
  out += "# ";
  out += database;
  out += " 数据字典\n\n> 由 Qelva 自动生成 · ";
  out += generated_at;
  out += "\n\n";
}

void AppendMarkdownTable(std::string& out, const Table& table, const CommentIndex& comments) {
  constexpr std::string_view kDash = "—";
  out += "## `";
  out += table.Name;
  out += "`\n\n";
  if (!table.Comment.empty()) {
    out += table.Comment;
    out += "\n\n";
  }
  out += "行数估计：";
  AppendInt(out, table.RowCount);
  out += " ｜ 字段数：";
  AppendInt(out, static_cast<int64_t>(table.Columns.size()));
  out += "\n\n| 字段 | 类型 | 可空 | 键 | 注释 |\n|---|---|---|---|---|\n";
  for (const Column& col : table.Columns) {
    std::string_view comment = comments.Find(table.Name, col.Name);
    if (comment.empty()) comment = col.Comment;
    out += "| `";
    out += col.Name;
    out += "` | `";
    out += col.Type;
    out += "` | ";
    out += col.Nullable ? "是" : "否";
    out += " | ";
    out += col.Key.empty() ? kDash : std::string_view(col.Key);
    out += " | ";
    out += comment.empty() ? kDash : comment;
    out += " |\n";
  }
  out += '\n';
}

// A generous estimate of encodeTable's size: the page's buffer is reserved once, and
// address space reserved but never written costs no memory.
size_t EstimatedEntrySize(const Table& table) {
  size_t size = 2 * (table.Name.size() + table.Comment.size()) + 600;
  if (table.Samples.text) size += table.Samples.text->size() * 2;
  for (const Column& col : table.Columns) {
    size += 2 * (col.Name.size() * 2 + col.Type.size() + col.Key.size() +
                 col.Default.String.size() + col.Extra.size() + col.Comment.size()) +
            200;
  }
  return size;
}

}  // namespace

TableMeta buildMeta(const CommentMap& comments, std::string_view table, std::string_view comment,
                    int64_t row_count, const std::vector<Column>& columns) {
  // Every record of the map belongs to the same connection and database; the first one
  // names them.
  int64_t conn_id = 0;
  std::string_view database;
  if (!comments.empty()) {
    conn_id = comments.begin()->second.ConnID;
    database = comments.begin()->second.Database;
  }
  CommentLookup lookup(comments, conn_id, database);
  return buildMetaWith(lookup, table, comment, row_count, columns);
}

std::string RenderMarkdown(const Schema& schema, int64_t conn_id, const CommentMap& comments,
                           std::string_view generated_at) {
  const CommentIndex index = MakeCommentIndex(comments, conn_id, schema.Database);
  std::string out;
  AppendMarkdownTitle(out, schema.Database, generated_at);
  for (const Table& table : schema.Tables) AppendMarkdownTable(out, table, index);
  return out;
}

Result<std::string> RenderHTML(const Schema& schema, const CommentMap& comments, int64_t conn_id,
                               std::string_view generated_at) {
  auto page = parseTemplate(kExportPageHtml);
  if (!page) return std::unexpected(page.error());

  CommentLookup lookup(comments, conn_id, schema.Database);
  std::vector<htmlTable> tables;
  tables.reserve(schema.Tables.size());
  size_t size = kExportPageHtml.size();
  for (const Table& table : schema.Tables) {
    htmlTable t{&table, ColumnKeywords(table.Comment, table.Columns)};
    size += EstimatedEntrySize(table) + 2 * t.column_kw.size() + 4 * table.Name.size() + 160;
    tables.push_back(std::move(t));
  }

  // The data object: by name in ascending byte order; a later table of the same name
  // replaces the earlier.
  std::map<std::string_view, const htmlTable*> by_name;
  for (const htmlTable& t : tables) by_name.insert_or_assign(t.table->Name, &t);

  // One buffer for the whole page: growing a large text step by step costs more than
  // building it. Each table's data entry is encoded where it goes, so that the entries
  // are never held besides the page.
  std::string out;
  out.reserve(size);
  const std::string table_count = std::to_string(tables.size());
  auto fill_page = [&](const std::vector<Piece>& pieces) -> Status {
    for (const Piece& p : pieces) {
      if (!p.field) {
        out += p.text;
      } else if (p.text == "DataJSON") {
        out += '{';
        for (const auto& [name, t] : by_name) {
          if (out.back() != '{') out += ',';
          out += '"';
          json::AppendEscaped(out, name);
          out += "\":";
          auto entry = encodeTable(*t->table, lookup);
          if (!entry) return std::unexpected(entry.error());
          out += *entry;
        }
        out += '}';
      } else if (p.text == "Database") {
        AppendHtmlEscaped(out, schema.Database);
      } else if (p.text == "TableCount") {
        out += table_count;
      } else if (p.text == "GeneratedAt") {
        AppendHtmlEscaped(out, generated_at);
      }
    }
    return {};
  };
  if (auto s = fill_page(page->head); !s) return std::unexpected(s.error());
  for (const htmlTable& t : tables) {
    for (const Piece& p : page->item) {
      if (!p.field) {
        out += p.text;
      } else if (p.text == "Name") {
        AppendHtmlEscaped(out, t.table->Name);
      } else if (p.text == "Keywords") {
        AppendHtmlEscaped(out, t.table->Name);
        out += ' ';
        AppendHtmlEscaped(out, t.table->Comment);
        out += ' ';
        AppendHtmlEscaped(out, t.column_kw);
      } else if (p.text == "ColumnCount") {
        AppendInt(out, static_cast<int64_t>(t.table->Columns.size()));
      }
    }
  }
  if (auto s = fill_page(page->tail); !s) return std::unexpected(s.error());
  return out;
}

Status GenerateMarkdown(const SchemaTextOpener& schema, const CommentSource& comments,
                        const std::string& path) {
  auto file = AtomicFile::Create(path, 0644);
  if (!file) return std::unexpected(file.error());
  // Written out in pieces of about this size, so that only one piece is ever held.
  constexpr size_t kPiece = 16 * 1024;
  const std::string generated_at = Timestamp::Now().Minutes();
  std::string out;
  std::optional<CommentIndex> index;
  auto flush = [&]() -> Status {
    Status s = file->Write(out);
    out.clear();
    return s;
  };
  const Status read = ReadSchemaTables(
      schema,
      [&](const std::string& database) -> Status {
        index.emplace(comments(database));
        AppendMarkdownTitle(out, database, generated_at);
        return {};
      },
      [&](Table&& table) -> Status {
        AppendMarkdownTable(out, table, *index);
        return out.size() >= kPiece ? flush() : Status();
      });
  if (!read) return read;
  if (auto s = flush(); !s) return s;
  return file->Commit();
}

Status GenerateHTML(const Schema& schema, const CommentMap& comments, int64_t conn_id,
                    const std::string& directory) {
  auto page = RenderHTML(schema, comments, conn_id, Timestamp::Now().Minutes());
  if (!page) return std::unexpected(page.error());
  // A directory that cannot be made shows up as the write's failure.
  (void)MakeDirs(directory);
  return WriteFileAtomic(JoinPath(directory, "index.html"), *page, 0666);
}

}  // namespace qelva
