/*
 * Keeps the effective comments of one connection and database in an open-addressing hash table
 * whose slots point into one byte arena. Set strips the "<conn id>:<database>:" prefix, splits the
 * rest at its first ':', and either overwrites an entry's text in place or appends a new entry.
 * Find hashes and probes the same way. Slots store arena offset plus one, so the arena may
 * reallocate without invalidating them, and grow moves only slot values, never entries.
 */
#include "comment_index.h"

#include <cstring>
#include <limits>

namespace qelva {
namespace {

// FNV-1a starting value. Hashing the parts one after another gives the same result as hashing the
// joined "<table>:<column>" bytes.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr size_t kHeader = 2 * sizeof(uint32_t);

uint64_t Fnv(uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The hash of "<table>:<column>", whatever the split.
uint32_t KeyHash(std::string_view table, std::string_view column) {
  const uint64_t h = Fnv(Fnv(Fnv(kFnvOffset, table), ":"), column);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t LoadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void AppendU32(std::string& out, uint32_t v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

}  // namespace

CommentIndex::CommentIndex(int64_t conn_id, std::string_view database, size_t expected_bytes)
    : prefix_(std::to_string(conn_id)) {
  prefix_ += ':';
  prefix_ += database;
  prefix_ += ':';
  arena_.reserve(expected_bytes);
}

CommentIndex::View CommentIndex::entryAt(uint32_t offset) const {
  const char* p = arena_.data() + offset;
  const uint32_t key_size = LoadU32(p);
  const uint32_t text_size = LoadU32(p + sizeof(uint32_t));
  return {std::string_view(p + kHeader, key_size),
          std::string_view(p + kHeader + key_size, text_size)};
}

size_t CommentIndex::slotOf(uint32_t hash, std::string_view table, std::string_view column) const {
  // The slot count is always 1024 doubled, a power of two, so masking wraps the probe. The loop
  // ends because grow keeps a quarter of the slots empty. The parts are compared without building
  // the joined key.
  const size_t mask = slots_.size() - 1;
  const size_t key_size = table.size() + 1 + column.size();
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return i;
    const std::string_view key = entryAt(slots_[i] - 1).key;
    if (key.size() == key_size && key.substr(0, table.size()) == table &&
        key[table.size()] == ':' && key.substr(table.size() + 1) == column) {
      return i;
    }
  }
}

void CommentIndex::grow() {
  // A zeroed table twice the size is swapped in, leaving the previous slots in old to reinsert.
  // Removed entries keep their slots, so they move too.
  std::vector<uint32_t> old(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const uint32_t slot : old) {
    if (slot == 0) continue;
    const std::string_view key = entryAt(slot - 1).key;
    const size_t colon = key.find(':');
    // Splitting at the first ':' reproduces Set's hash, since the hash covers the joined bytes
    // however they are split.
    size_t i = KeyHash(key.substr(0, colon), key.substr(colon + 1)) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void CommentIndex::Set(std::string_view key, std::string_view text) {
  // Keys of other connections and databases can never be looked up.
  if (!key.starts_with(prefix_)) return;
  key.remove_prefix(prefix_.size());
  // Any ':' splits the key the same way for the hash and the comparison.
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return;  // no column: never looked up
  const std::string_view table = key.substr(0, colon);
  const std::string_view column = key.substr(colon + 1);

  // Grows before probing, keeping the table at most three quarters full. With 1024 slots, the
  // 769th key gives 3076 > 3072, so the table doubles to 2048.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t slot = slotOf(KeyHash(table, column), table, column);
  if (slots_[slot] != 0) {
    const uint32_t offset = slots_[slot] - 1;
    const View old = entryAt(offset);
    if (text.size() <= old.text.size()) {
      // A text no larger than the old one overwrites it in place, and only the stored size
      // changes. An empty text leaves the key with size 0, which Find returns as empty.
      arena_.replace(offset + kHeader + old.key.size(), text.size(), text);
      const auto size = static_cast<uint32_t>(text.size());
      std::memcpy(arena_.data() + offset + sizeof(uint32_t), &size, sizeof size);
      return;
    }
    // The old entry stays behind unused: a key given twice is rare.
  } else if (text.empty()) {
    return;
  } else {
    ++count_;
  }
  // Offsets are 32 bits: past 4 GiB of comments (far more than any comment file holds),
  // further entries are not kept.
  const size_t size = kHeader + key.size() + text.size();
  if (arena_.size() + size >= std::numeric_limits<uint32_t>::max()) return;
  slots_[slot] = static_cast<uint32_t>(arena_.size()) + 1;
  AppendU32(arena_, static_cast<uint32_t>(key.size()));
  AppendU32(arena_, static_cast<uint32_t>(text.size()));
  arena_ += key;
  arena_ += text;
}

std::string_view CommentIndex::Find(std::string_view table, std::string_view column) const {
  if (slots_.empty()) return {};
  const size_t slot = slotOf(KeyHash(table, column), table, column);
  return slots_[slot] == 0 ? std::string_view() : entryAt(slots_[slot] - 1).text;
}

}  // namespace qelva
