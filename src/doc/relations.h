// The relations between the tables of a schema, as the documents list them: per table its
// own foreign keys ("引用") and the keys of other tables that point at it ("被引用").
//
// The index keeps only table names and foreign keys, so a document that reads the schema
// a table at a time can collect it in a first reading and hold no more than that.
//
// Thread-safe: a RelationIndex is filled by one thread and then only read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace qelva {

// One line of a table's relations, viewed from that table. The pointers and views refer
// into the index or the table they were made from.
struct Relation {
  bool outgoing = false;  // this table's own key, else another's pointing at it
  const ForeignKey* key = nullptr;
  std::string_view other;                                   // the other table's name
  const std::vector<std::string>* columns = nullptr;        // this table's, in key order
  const std::vector<std::string>* other_columns = nullptr;  // the other's, in the same order
};

class RelationIndex final {
 public:
  // Adds a table's foreign keys; tables are added in the schema's order.
  void Add(std::string_view table, const std::vector<ForeignKey>& keys);

  // Whether any table added has a foreign key.
  bool HasKeys() const { return !keys_.empty(); }

  // The relations of `table` with its own keys `own`: first `own` by constraint name, then
  // the keys of other tables that reference it, in the order the tables were added and
  // then by constraint name. A key of a table to itself is listed once, as its own.
  std::vector<Relation> Of(std::string_view table, const std::vector<ForeignKey>& own) const;

  // Every foreign key as (table, key), tables in the order added, keys by constraint name.
  struct Edge {
    const std::string* table;
    const ForeignKey* key;
  };
  std::vector<Edge> Edges() const;

 private:
  struct Entry {
    std::string table;
    ForeignKey key;
  };
  std::vector<Entry> keys_;  // in the order Edges gives
  // For each referenced table, the positions in keys_ of the keys pointing at it from
  // another table.
  std::map<std::string, std::vector<size_t>, std::less<>> incoming_;
};

// The keys of `keys` sorted by constraint name (stable for equal names).
std::vector<const ForeignKey*> ByConstraintName(const std::vector<ForeignKey>& keys);

// A name made fit for a double-quoted Mermaid name or label: `"` becomes `'`, `%` becomes
// `％`, `\` becomes `＼`, and line breaks and other control characters a blank.
std::string MermaidText(std::string_view name);

}  // namespace qelva
