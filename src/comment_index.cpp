#include "comment_index.h"

namespace qelva {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;

uint64_t Fnv(uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

uint32_t Fold(uint64_t hash) { return static_cast<uint32_t>(hash ^ (hash >> 32)); }

uint32_t KeyHash(std::string_view table, std::string_view column) {
  return Fold(Fnv(Fnv(Fnv(kFnvOffset, table), ":"), column));
}

}  // namespace

CommentIndex::CommentIndex(int64_t conn_id, std::string_view database)
    : prefix_(std::to_string(conn_id)) {
  prefix_ += ':';
  prefix_ += database;
  prefix_ += ':';
}

const CommentIndex::Entry* CommentIndex::find(uint32_t hash, std::string_view table,
                                              std::string_view column) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  const size_t key_size = table.size() + 1 + column.size();
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return nullptr;
    const Entry& e = entries_[slots_[i] - 1];
    if (e.hash != hash || e.key_size != key_size) continue;
    const std::string_view key(arena_.data() + e.offset, e.key_size);
    if (key.substr(0, table.size()) == table && key[table.size()] == ':' &&
        key.substr(table.size() + 1) == column) {
      return &e;
    }
  }
}

void CommentIndex::grow() {
  std::vector<uint32_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t n = 1; n <= entries_.size(); ++n) {
    size_t i = entries_[n - 1].hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = n;
  }
  slots_ = std::move(slots);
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
  const uint32_t hash = KeyHash(table, column);

  if (const Entry* found = find(hash, table, column)) {
    Entry& e = entries_[found - entries_.data()];
    if (text.size() <= e.text_size) {
      arena_.replace(e.offset + e.key_size, text.size(), text);
    } else {
      // The old text stays behind unused: a key given twice is rare.
      e.offset = arena_.size();
      arena_ += key;
      arena_ += text;
    }
    e.text_size = static_cast<uint32_t>(text.size());
    return;
  }
  if (text.empty()) return;
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  entries_.push_back(
      {hash, static_cast<uint32_t>(key.size()), static_cast<uint32_t>(text.size()), arena_.size()});
  arena_ += key;
  arena_ += text;
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = static_cast<uint32_t>(entries_.size());
}

std::string_view CommentIndex::Find(std::string_view table, std::string_view column) const {
  const Entry* e = find(KeyHash(table, column), table, column);
  if (e == nullptr) return {};
  return std::string_view(arena_).substr(e->offset + e->key_size, e->text_size);
}

}  // namespace qelva
