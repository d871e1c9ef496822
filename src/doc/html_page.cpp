#include "doc/html_page.h"

#include <map>
#include <span>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "doc/coverage.h"
#include "doc/packed_text.h"
#include "doc/page_template.h"
#include "doc/relations.h"
#include "doc/script_inline.h"
#include "doc/table_meta.h"
#include "json/json.h"
#include "store/review.h"
#include "web_files.h"

namespace qelva {

namespace {

// The template's fields. Every field is HTML-escaped except Index and Data, which are
// base64 (doc/packed_text.h) and so hold no markup, and Script, the page's modules made
// safe by InlineModules.
constexpr std::string_view kPageFields[] = {"Database", "TableCount", "GeneratedAt",
                                            "Index",    "Data",       "Script"};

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
// the table's shares (doc/coverage.h), which it also adds to `coverage`. Leaves the lookup
// on the table.
void WriteReview(json::Writer& w, const Table& table, CommentLookup& lookup, Coverage& total) {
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
  total.Add(coverage);
}

// A table's entry of the page's data, and what the page's index keeps of it.
struct EncodedTable {
  std::string entry;
  std::string keywords;  // the entry's column_kw
};

// The table's entry of the page's data: name, comment, effective_comment (left out when
// empty), columns, samples, badges, stats, column_kw, relations, review, coverage. The
// columns carry their effective comment (empty fallback); the stored sample rows are copied
// compactly, null when they could not be read. Adds the table's coverage to `coverage`.
Result<EncodedTable> EncodeTable(const Table& table, CommentLookup& lookup,
                                 const RelationIndex& relations, Coverage& coverage) {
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
  WriteReview(w, table, lookup, coverage);
  w.EndObject();
  auto entry = std::move(w).Finish();
  if (!entry) return std::unexpected(entry.error());
  return EncodedTable{std::move(*entry), std::move(meta.keywords)};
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

// The page's data, packed (doc/packed_text.h):
//   Data   every table's entry (EncodeTable) one after another, by name in ascending byte
//          order, a name given twice once (the later table);
//   Index  what the page needs before a table is opened, as JSON:
//          {"tables": [[name, columns, search, keys], ...] in the order of Data, where
//                      columns is the number of columns, search the text the sidebar's
//                      search looks in besides the name (comment and column_kw), keys
//                      the table's own foreign keys as [[name, referenced table], ...],
//           "order": the positions in "tables" of the schema's tables, in its order,
//           "offsets": where each entry starts in the unpacked Data, in bytes, and where
//                      the last ends,
//           "coverage": the whole document's coverage}.
// Each entry is encoded and packed where it goes, so that the entries are never held
// beside the page.
struct PackedData {
  std::string index;
  std::string data;
};

Result<PackedData> PackData(const PageData& data, CommentLookup& lookup) {
  PackedText records;
  json::Writer index;
  index.BeginObject();
  index.Key("tables");
  index.BeginArray();
  std::vector<size_t> offsets;
  offsets.reserve(data.by_name.size() + 1);
  std::map<std::string_view, size_t> position;
  Coverage coverage;
  for (const auto& [name, t] : data.by_name) {
    auto entry = EncodeTable(*t, lookup, data.relations, coverage);
    if (!entry) return std::unexpected(entry.error());
    position.emplace(name, offsets.size());
    offsets.push_back(records.size());
    if (auto s = records.Add(entry->entry); !s) return std::unexpected(s.error());
    index.BeginArray();
    index.String(name);
    index.Uint(t->Columns.size());
    index.String(t->Comment + " " + entry->keywords);
    index.BeginArray();
    for (const Relation& r : data.relations.Of(t->Name, t->ForeignKeys)) {
      if (!r.outgoing) continue;
      index.BeginArray();
      index.String(r.key->Name);
      index.String(r.other);
      index.EndArray();
    }
    index.EndArray();
    index.EndArray();
  }
  offsets.push_back(records.size());
  index.EndArray();
  index.Key("order");
  index.BeginArray();
  for (const Table* t : data.tables) index.Uint(position[t->Name]);
  index.EndArray();
  index.Key("offsets");
  index.BeginArray();
  for (const size_t at : offsets) index.Uint(at);
  index.EndArray();
  index.Key("coverage");
  Write(index, coverage);
  index.EndObject();

  auto index_text = std::move(index).Finish();
  if (!index_text) return std::unexpected(index_text.error());
  PackedText packed_index;
  if (auto s = packed_index.Add(*index_text); !s) return std::unexpected(s.error());
  PackedData out;
  auto packed = std::move(packed_index).Finish();
  if (!packed) return std::unexpected(packed.error());
  out.index = std::move(*packed);
  packed = std::move(records).Finish();
  if (!packed) return std::unexpected(packed.error());
  out.data = std::move(*packed);
  return out;
}

// The page: its text with each field filled.
void AppendPagePieces(std::string& out, std::span<const Piece> pieces, const PageData& data,
                      const PackedData& packed, std::string_view script) {
  for (const Piece& p : pieces) {
    if (!p.field) {
      out += p.text;
    } else if (p.text == "Data") {
      out += packed.data;
    } else if (p.text == "Index") {
      out += packed.index;
    } else if (p.text == "Database") {
      AppendHtmlEscaped(out, data.database);
    } else if (p.text == "TableCount") {
      out += std::to_string(data.tables.size());
    } else if (p.text == "GeneratedAt") {
      AppendHtmlEscaped(out, data.generated_at);
    } else if (p.text == "Script") {
      out += script;
    }
  }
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

  auto packed = PackData(data, lookup);
  if (!packed) return std::unexpected(packed.error());
  std::string out;
  out.reserve(kExportPageHtml.size() + script->size() + packed->index.size() + packed->data.size() +
              4 * data.database.size() + 64);
  AppendPagePieces(out, *page, data, *packed, *script);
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
