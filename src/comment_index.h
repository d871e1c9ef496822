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
  CommentIndex(int64_t conn_id, std::string_view database);

  // Keeps `text` as the effective comment under `key`; an empty text removes the key.
  void Set(std::string_view key, std::string_view text);
  void Erase(std::string_view key) { Set(key, ""); }

  // The effective comment of a column of this connection and database; empty when none.
  std::string_view Find(std::string_view table, std::string_view column) const;

 private:
  struct Entry {
    uint32_t hash;
    uint32_t key_size;   // of the key after the prefix: "<table>:<column>"
    uint32_t text_size;  // 0 when removed
    uint64_t offset;     // in arena_: the key, then the text
  };

  const Entry* find(uint32_t hash, std::string_view table, std::string_view column) const;
  void grow();

  std::string prefix_;  // "<conn id>:<database>:"
  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry index + 1; 0 is empty
};

}  // namespace qelva
