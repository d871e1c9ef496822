// The effective comments of one connection and database in a compact form: what a
// document needs of the comment records, without the records. A column's effective
// comment is its record's user comment if not empty, else its AI comment.
//
// Entries are found by comment key ("<conn id>:<database>:<table>:<column>"); keys of other
// connections and databases are never stored. Set and Erase follow the comment file in
// order, so the later entry of a key given twice holds.
//
// Thread-safe: const operations only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelva {

class CommentIndex final {
 public:
  // `expected_bytes` is about how much text will be set (the size of the comment file
  // serves): room for it is set aside once, which is cheaper than growing step by step.
  CommentIndex(int64_t conn_id, std::string_view database, size_t expected_bytes = 0);

  // Keeps `text` as the effective comment under `key`; an empty text removes the key.
  void Set(std::string_view key, std::string_view text);
  void Erase(std::string_view key) { Set(key, ""); }

  // The effective comment of a column of this connection and database; empty when none.
  std::string_view Find(std::string_view table, std::string_view column) const;

 private:
  // Each entry lies in arena_ as its key size and text size (4 bytes each), then the key
  // after the prefix ("<table>:<column>"), then the text. A removed entry keeps its key
  // with a text size of 0; a text that grows moves the entry to the end of the arena.
  struct View {
    std::string_view key;
    std::string_view text;
  };
  View entryAt(uint32_t offset) const;
  // The slot of the key given in two parts, or of the empty slot where it would go.
  size_t slotOf(uint32_t hash, std::string_view table, std::string_view column) const;
  void grow();

  std::string prefix_;  // "<conn id>:<database>:"
  std::string arena_;
  std::vector<uint32_t> slots_;  // entry offset + 1; 0 is empty
  size_t count_ = 0;
};

}  // namespace qelva
