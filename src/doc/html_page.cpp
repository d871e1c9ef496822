#include "doc/html_page.h"

#include <map>
#include <span>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "doc/coverage.h"
#include "doc/page_template.h"
#include "doc/relations.h"
#include "doc/script_inline.h"
#include "doc/table_meta.h"
#include "json/json.h"
#include "store/review.h"
#include "web_files.h"

namespace qelva {

namespace {

// The template's fields. Every field is HTML-escaped except DataJSON and TableOrder, which
// the JSON writer has already made safe inside a script element (it writes "<", ">" and "&"
// as \u escapes), and Script, the page's modules made safe by InlineModules.
constexpr std::string_view kPageFields[] = {"Database", "TableCount", "GeneratedAt",
                                            "DataJSON", "TableOrder", "Script"};

// What the page's fields are filled from.
struct PageData {
  std::string_view database;
  std::string_view generated_at;
  std::vector<const Table*> tables;  // in the schema's order, for the sidebar
  // The data object's entries: by name in ascending byte order; a later table of the same
  // name replaces the earlier.
  std::map<std::string_view, const Table*> by_name;
  RelationIndex relations;
};

// The page's one script: its module and the shared modules it imports, inlined once per
// process (the modules are built in, so the result never changes).
Result<std::string_view> PageScript() {
  static const Result<std::string> kScript = [] {
    const ScriptModule modules[] = {{"markup.js", kWebMarkupJs},
                                    {"relations.js", kWebRelationsJs},
                                    {"diagram.js", kWebDiagramJs},
                                    {"export_page.js", kExportPageJs}};
    return InlineModules(modules, "export_page.js");
  }();
  if (!kScript) return std::unexpected(kScript.error());
  return std::string_view(*kScript);
}

// The table's relations as the page lists and draws them: {"kind": "out" for its own key,
// "in" for another table's key pointing at it, "name", "columns" (this table's), "table"
// (the other's name), "table_columns"}, in the order of RelationIndex::Of.
void WriteRelations(json::Writer& w, const std::vector<Relation>& relations) {
  w.BeginArray();
  for (const Relation& r : relations) {
    w.BeginObject();
    json::WriteMember(w, "kind", std::string_view(r.outgoing ? "out" : "in"));
    json::WriteMember(w, "name", r.key->Name);
    json::WriteMember(w, "columns", *r.columns);
    json::WriteMember(w, "table", r.other);
    json::WriteMember(w, "table_columns", *r.other_columns);
    w.EndObject();
  }
  w.EndArray();
}

// "review": each column's review state where it has a comment in Qelva, and "coverage":
// the table's shares (doc/coverage.h). Leaves the lookup on the table.
void WriteReview(json::Writer& w, const Table& table, CommentLookup& lookup) {
  lookup.SetTable(table.Name);
  Coverage coverage;
  w.Key("review");
  w.BeginObject();
  for (const Column& col : table.Columns) {
    const Comment* c = lookup.Find(col.Name);
    const ReviewState state = c == nullptr ? ReviewState::kNone : ReviewOf(*c);
    if (state != ReviewState::kNone) json::WriteMember(w, col.Name, ReviewName(state));
    CountColumn(coverage, c == nullptr ? std::string_view() : EffectiveText(*c), IsReviewed(state),
                col.Comment);
  }
  w.EndObject();
  w.Key("coverage");
  Write(w, coverage);
}

// The table's entry of the page's data: name, comment, effective_comment (left out when
// empty), columns, samples, badges, stats, column_kw, relations, review, coverage. The
// columns carry their effective comment (empty fallback); the stored sample rows are copied
// compactly, null when they could not be read.
Result<std::string> EncodeTable(const Table& table, CommentLookup& lookup,
                                const RelationIndex& relations) {
  // The table's own comment in Qelva (the column "" of its comment records), when it has
  // one: the page shows it, and searches it, before the database's, as it does a column's.
  lookup.SetTable(table.Name);
  const Comment* own_record = lookup.Find("");
  const std::string own(own_record == nullptr ? std::string_view() : EffectiveText(*own_record));
  TableMeta meta = buildMeta(lookup, table.Name, own.empty() ? table.Comment : own, table.RowCount,
                             table.Columns);
  json::Writer w;
  w.BeginObject();
  json::WriteMember(w, "name", table.Name);
  json::WriteMember(w, "comment", table.Comment);
  if (!own.empty()) json::WriteMember(w, "effective_comment", own);
  w.Key("columns");
  w.BeginArray();
  for (const Column& col : table.Columns) {
    Column copy = col;
    const Comment* c = lookup.Find(col.Name);  // the lookup is on this table
    copy.EffectiveComment = c == nullptr ? std::string_view() : EffectiveText(*c);
    Write(w, copy);
  }
  w.EndArray();
  json::WriteMember(w, "samples", table.Samples);
  json::WriteMember(w, "badges", meta.badges);
  json::WriteMember(w, "stats", meta.stats);
  json::WriteMember(w, "column_kw", meta.keywords);
  w.Key("relations");
  WriteRelations(w, relations.Of(table.Name, table.ForeignKeys));
  WriteReview(w, table, lookup);
  w.EndObject();
  return std::move(w).Finish();
}

// A generous estimate of EncodeTable's size: the page's buffer is reserved once, and
// address space reserved but never written costs no memory.
size_t EstimatedEntrySize(const Table& table) {
  size_t size = 2 * (table.Name.size() + table.Comment.size()) + 600;
  if (table.Samples.text) size += table.Samples.text->size() * 2;
  for (const Column& col : table.Columns) {
    size += 2 * (col.Name.size() * 2 + col.Type.size() + col.Key.size() +
                 col.Default.String.size() + col.Extra.size() + col.Comment.size()) +
            200;
  }
  // Each key is listed by its own table and by the one it references.
  for (const ForeignKey& key : table.ForeignKeys) {
    size_t names = key.Name.size() + key.RefTable.size() + table.Name.size() + 120;
    for (const std::string& c : key.Columns) names += c.size() + 4;
    for (const std::string& c : key.RefColumns) names += c.size() + 4;
    size += 4 * names;
  }
  return size;
}

PageData CollectTables(const Schema& schema, std::string_view generated_at) {
  PageData data;
  data.database = schema.Database;
  data.generated_at = generated_at;
  data.tables.reserve(schema.Tables.size());
  for (const Table& table : schema.Tables) data.tables.push_back(&table);
  for (const Table* t : data.tables) data.by_name.insert_or_assign(t->Name, t);
  // The relations of the tables the data keeps, in the schema's order; of a name given twice
  // only the later table counts.
  for (const Table* t : data.tables) {
    if (data.by_name[t->Name] == t) data.relations.Add(t->Name, t->ForeignKeys);
  }
  return data;
}

size_t EstimatedPageSize(const PageData& data, std::string_view script) {
  size_t size = kExportPageHtml.size() + script.size();
  for (const Table* t : data.tables) size += EstimatedEntrySize(*t) + 4 * t->Name.size() + 20;
  return size;
}

// The DataJSON field: an object of the tables' entries, each encoded where it goes, so
// that the entries are never held beside the page.
Status AppendDataJson(std::string& out, const PageData& data, CommentLookup& lookup) {
  out += '{';
  for (const auto& [name, t] : data.by_name) {
    if (out.back() != '{') out += ',';
    out += '"';
    json::AppendEscaped(out, name);
    out += "\":";
    auto entry = EncodeTable(*t, lookup, data.relations);
    if (!entry) return std::unexpected(entry.error());
    out += *entry;
  }
  out += '}';
  return {};
}

// The TableOrder field: the tables' names in the schema's order, a name given twice twice.
void AppendTableOrder(std::string& out, const PageData& data) {
  out += '[';
  for (const Table* t : data.tables) {
    if (out.back() != '[') out += ',';
    out += '"';
    json::AppendEscaped(out, t->Name);
    out += '"';
  }
  out += ']';
}

// The page: its text with each field filled.
Status AppendPagePieces(std::string& out, std::span<const Piece> pieces, const PageData& data,
                        CommentLookup& lookup, std::string_view script) {
  for (const Piece& p : pieces) {
    if (!p.field) {
      out += p.text;
    } else if (p.text == "DataJSON") {
      if (auto s = AppendDataJson(out, data, lookup); !s) return s;
    } else if (p.text == "Database") {
      AppendHtmlEscaped(out, data.database);
    } else if (p.text == "TableCount") {
      out += std::to_string(data.tables.size());
    } else if (p.text == "GeneratedAt") {
      AppendHtmlEscaped(out, data.generated_at);
    } else if (p.text == "TableOrder") {
      AppendTableOrder(out, data);
    } else if (p.text == "Script") {
      out += script;
    }
  }
  return {};
}

}  // namespace

Result<std::string> RenderHTML(const Schema& schema, const CommentMap& comments, int64_t conn_id,
                               std::string_view generated_at) {
  auto page = ParseTemplate(kExportPageHtml, kPageFields);
  if (!page) return std::unexpected(page.error());
  auto script = PageScript();
  if (!script) return std::unexpected(script.error());
  const PageData data = CollectTables(schema, generated_at);
  CommentLookup lookup(comments, conn_id, schema.Database);

  // One buffer for the whole page: growing a large text step by step costs more than
  // building it.
  std::string out;
  out.reserve(EstimatedPageSize(data, *script));
  if (auto s = AppendPagePieces(out, *page, data, lookup, *script); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

Status GenerateHTML(const Schema& schema, const CommentMap& comments, int64_t conn_id,
                    const std::string& directory) {
  auto page = RenderHTML(schema, comments, conn_id, Timestamp::Now().Minutes());
  if (!page) return std::unexpected(page.error());
  // A directory that cannot be made shows up as the write's failure.
  (void)MakeDirs(directory);
  return WriteFileAtomic(JoinPath(directory, "index.html"), *page, 0644 & ~CurrentUmask());
}

}  // namespace qelva
