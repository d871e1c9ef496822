// The store's reading operations done the plain way: the whole text parsed as one
// document, then decoded. The piece-by-piece readers (Store::OpenScan, GetScan,
// GetComments, GetCommentIndex, ReadSchemaTables) must agree with these on every input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "store/records.h"
#include "store/store.h"

namespace qelva::testing {

// The first record of an old scans file whose id is `id`; none for ids below 1, which the
// store never moves over.
inline std::optional<ScanRecord> WholeGetScan(std::string_view text, int64_t id) {
  if (id < 1) return std::nullopt;
  auto doc = json::Document::Parse(text);
  if (!doc) return std::nullopt;
  std::optional<ScanRecord> found;
  (void)json::ForEachElement(doc->Root(), [&](json::Value item) {
    int64_t item_id = 0;
    (void)json::DecodeObject(item, {json::Bind("id", item_id)});
    if (item_id != id) return true;
    found.emplace();
    (void)Decode(item, *found);
    return false;
  });
  return found;
}

// The comments of one connection and database in a comments file; a later entry of a key
// replaces an earlier one.
inline CommentMap WholeGetComments(std::string_view text, int64_t conn_id,
                                   const std::string& database) {
  CommentMap comments;
  auto doc = json::Document::Parse(text);
  if (!doc) return comments;
  (void)json::ForEachMember(doc->Root(), [&](std::string_view key, json::Value value) {
    Comment c;
    (void)Decode(value, c);
    if (c.ConnID == conn_id && c.Database == database) {
      comments.insert_or_assign(std::string(key), std::move(c));
    } else {
      comments.erase(std::string(key));
    }
  });
  return comments;
}

// A schema text decoded whole.
inline Schema WholeSchema(std::string_view text) {
  Schema schema;
  (void)json::DecodeText(text, schema);
  return schema;
}

}  // namespace qelva::testing
