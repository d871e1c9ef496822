// The effective comments of one connection and database in a compact form: what a
// document needs of the comment records, without the records. A column's effective
// comment is its record's user comment if not empty, else its AI comment.
//
// Entries are found by comment key ("<conn id>:<database>:<table>:<column>"); keys of other
// connections and databases are never stored. Set and Erase follow the comment file in
// order, so the later entry of a key given twice holds.
//
// Thread-safe: const operations only. Out of memory throws std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/page_buffer.h"

namespace qelva {

class CommentIndex final {
 public:
  CommentIndex(int64_t conn_id, std::string_view database);

  // Keeps `text` as the effective comment under `key`, with whether a person reviewed it
  // (store/review.h); an empty text removes the key.
  void Set(std::string_view key, std::string_view text, bool reviewed = false);
  void Erase(std::string_view key) { Set(key, ""); }

  // The effective comment of a column of this connection and database; empty when none.
  std::string_view Find(std::string_view table, std::string_view column) const;
  // Whether the column's effective comment was accepted or corrected by a person; false
  // when it has none.
  bool Reviewed(std::string_view table, std::string_view column) const;

 private:
  // Each entry lies in arena_ as its key size and text size (see AppendSize), then the
  // key after the prefix ("<table>:<column>"), then the text, then one byte: 1 when
  // reviewed. Setting a key again appends
  // a new entry; a removed key's entry has an empty text.
  struct View {
    std::string_view key;
    std::string_view text;
    bool reviewed = false;
  };
  View EntryAt(uint32_t offset) const;
  uint32_t Slot(size_t i) const;
  void SetSlot(size_t i, uint32_t value);
  size_t SlotCount() const { return slots_.size() / sizeof(uint32_t); }
  // The slot of the key given in two parts, or of the empty slot where it would go.
  size_t SlotOf(uint32_t hash, std::string_view table, std::string_view column) const;
  void Grow();

  std::string prefix_;  // "<conn id>:<database>:"
  // Both in pages of their own: an index of many comments is built for one document and
  // dropped, and its memory should not stay with the process.
  PageBuffer arena_;
  PageBuffer slots_;  // uint32 each: entry offset + 1; 0 is empty
  size_t count_ = 0;
};

}  // namespace qelva
