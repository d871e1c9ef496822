/*
 * Builds a table's badges, count boxes and search keywords. CommentLookup rebuilds comment keys in
 * one reused string: the constructor fixes the connection and database part, SetTable appends the
 * table and marks where the column starts, and each Find cuts back to that mark and appends the
 * column, so SetTable must come before Find; buildMeta calls it before counting.
 */
#include "doc/table_meta.h"

namespace qelva {
namespace {

// How many columns of the lookup's current table take their comment from the user, and
// how many (of the others) from the AI.
struct SourceCounts {
  int64_t user = 0;
  int64_t ai = 0;
};

SourceCounts CountSources(CommentLookup& lookup, const std::vector<Column>& columns) {
  SourceCounts counts;
  // A user comment wins: a column with both comments counts only as user, and one with no record
  // or two empty comments counts in neither; columns with user and AI, AI only and no record give
  // user 1, ai 1.
  for (const Column& col : columns) {
    const Comment* c = lookup.Find(col.Name);
    if (c == nullptr) continue;
    if (!c->UserComment.empty()) {
      ++counts.user;
    } else if (!c->AIComment.empty()) {
      ++counts.ai;
    }
  }
  return counts;
}

std::string Badges(const SourceCounts& counts) {
  std::string badges;
  // The AI badge comes first; with both counts zero the result is empty.
  if (counts.ai > 0) {
    badges += "<span class=\"badge ai\">🤖 AI 推断 ";
    badges += std::to_string(counts.ai);
    badges += "</span>";
  }
  if (counts.user > 0) {
    badges += "<span class=\"badge user\">✎ 人工修正 ";
    badges += std::to_string(counts.user);
    badges += "</span>";
  }
  return badges;
}

std::string Stats(size_t column_count, int64_t row_count) {
  std::string stats = "<span class=\"stat\"><span class=\"num\">";
  stats += std::to_string(column_count);
  stats +=
      "</span><span class=\"label\">字段数</span></span><span class=\"stat\"><span class=\"num\">";
  stats += std::to_string(row_count);
  stats += "</span><span class=\"label\">行数</span></span>";
  return stats;
}

}  // namespace

CommentLookup::CommentLookup(const CommentMap& comments, int64_t conn_id, std::string_view database)
    : comments_(comments), prefix_(CommentKey(conn_id, database, "", "")) {
  prefix_.pop_back();  // CommentKey ends "::"; keep "<conn id>:<database>:"
}

void CommentLookup::SetTable(std::string_view table) {
  key_ = prefix_;
  key_ += table;
  key_ += ':';
  // With prefix P, SetTable("orders") leaves key_ = P + "orders:" and table_size_ = P's size + 7,
  // and Find("id") then looks up P + "orders:id".
  table_size_ = key_.size();
}

const Comment* CommentLookup::Find(std::string_view column) {
  key_.resize(table_size_);
  key_ += column;
  const auto it = comments_.find(key_);
  return it == comments_.end() ? nullptr : &it->second;
}

std::string ColumnKeywords(std::string_view comment, const std::vector<Column>& columns) {
  std::string keywords(comment);
  // The blank follows the comment even when it is empty, so an empty comment gives a leading blank
  // and no columns a trailing one.
  keywords += ' ';
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) keywords += ' ';
    keywords += columns[i].Name;
  }
  return keywords;
}

TableMeta buildMeta(CommentLookup& lookup, std::string_view table, std::string_view comment,
                    int64_t row_count, const std::vector<Column>& columns) {
  lookup.SetTable(table);
  return TableMeta{.badges = Badges(CountSources(lookup, columns)),
                   .stats = Stats(columns.size(), row_count),
                   .keywords = ColumnKeywords(comment, columns)};
}

TableMeta buildMeta(const CommentMap& comments, std::string_view table, std::string_view comment,
                    int64_t row_count, const std::vector<Column>& columns) {
  // Every record of the map belongs to the same connection and database; the first one
  // names them.
  int64_t conn_id = 0;
  std::string_view database;
  // An empty map gives connection 0 and an empty database, and lookups in it find nothing.
  if (!comments.empty()) {
    conn_id = comments.begin()->second.ConnID;
    database = comments.begin()->second.Database;
  }
  CommentLookup lookup(comments, conn_id, database);
  return buildMeta(lookup, table, comment, row_count, columns);
}

}  // namespace qelva
