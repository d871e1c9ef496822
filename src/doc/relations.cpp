/*
 * Keeps every foreign key with its table in one vector, sorted by constraint name within each
 * table, plus, per referenced table, the positions in that vector of the keys pointing at it; Of
 * joins a table's own keys with those positions, and Edges lists the vector.
 */
#include "doc/relations.h"

#include <algorithm>

namespace qelva {

std::vector<const ForeignKey*> ByConstraintName(const std::vector<ForeignKey>& keys) {
  std::vector<const ForeignKey*> sorted;
  sorted.reserve(keys.size());
  for (const ForeignKey& key : keys) sorted.push_back(&key);
  std::ranges::stable_sort(sorted, {}, &ForeignKey::Name);
  return sorted;
}

void RelationIndex::Add(std::string_view table, const std::vector<ForeignKey>& keys) {
  for (const ForeignKey* key : ByConstraintName(keys)) {
    if (key->RefTable != table) {
      auto it = incoming_.find(key->RefTable);
      // Positions rather than pointers are stored because the keys_.push_back below may move the
      // vector's elements.
      if (it == incoming_.end()) it = incoming_.emplace(key->RefTable, std::vector<size_t>()).first;
      it->second.push_back(keys_.size());
    }
    keys_.push_back({std::string(table), *key});
  }
}

std::vector<Relation> RelationIndex::Of(std::string_view table,
                                        const std::vector<ForeignKey>& own) const {
  std::vector<Relation> relations;
  for (const ForeignKey* key : ByConstraintName(own)) {
    relations.push_back({.outgoing = true,
                         .key = key,
                         .other = key->RefTable,
                         .columns = &key->Columns,
                         .other_columns = &key->RefColumns});
  }
  const auto in = incoming_.find(table);
  if (in == incoming_.end()) return relations;
  for (const size_t i : in->second) {
    const Entry& e = keys_[i];
    // For a key pointing at this table, the referenced columns are this table's, so Columns and
    // RefColumns swap roles here.
    relations.push_back({.outgoing = false,
                         .key = &e.key,
                         .other = e.table,
                         .columns = &e.key.RefColumns,
                         .other_columns = &e.key.Columns});
  }
  return relations;
}

std::vector<RelationIndex::Edge> RelationIndex::Edges() const {
  std::vector<Edge> edges;
  edges.reserve(keys_.size());
  // These pointers point into keys_ and hold only until the next Add.
  for (const Entry& e : keys_) edges.push_back({&e.table, &e.key});
  return edges;
}

std::string MermaidText(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // The full-width replacements are three bytes each in UTF-8, so `out` may outgrow its
  // reservation; bytes from 0x80 up pass unchanged, which keeps multibyte names whole.
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      out += '\'';
    } else if (c == '%') {
      out += "％";
    } else if (c == '\\') {
      out += "＼";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qelva
