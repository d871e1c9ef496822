#include "store/comment_index.h"

#include <cstring>
#include <limits>
#include <utility>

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

// Sizes are written in 7-bit groups, low group first, the top bit marking that more
// follow: the names and comments here mostly take one byte each.
void AppendSize(PageBuffer& out, uint32_t v) {
  char bytes[5];
  size_t n = 0;
  while (v >= 0x80) {
    bytes[n++] = static_cast<char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  bytes[n++] = static_cast<char>(v);
  out.Append(std::string_view(bytes, n));
}

uint32_t ReadSize(const char*& p) {
  uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

}  // namespace

CommentIndex::CommentIndex(int64_t conn_id, std::string_view database)
    : prefix_(std::to_string(conn_id)) {
  prefix_ += ':';
  prefix_ += database;
  prefix_ += ':';
}

uint32_t CommentIndex::Slot(size_t i) const {
  return LoadU32(slots_.data() + i * sizeof(uint32_t));
}

void CommentIndex::SetSlot(size_t i, uint32_t value) {
  std::memcpy(slots_.data() + i * sizeof(uint32_t), &value, sizeof value);
}

CommentIndex::View CommentIndex::EntryAt(uint32_t offset) const {
  const char* p = arena_.data() + offset;
  const uint32_t key_size = ReadSize(p);
  const uint32_t text_size = ReadSize(p);
  return {std::string_view(p, key_size), std::string_view(p + key_size, text_size),
          p[key_size + text_size] == 1};
}

size_t CommentIndex::SlotOf(uint32_t hash, std::string_view table, std::string_view column) const {
  const size_t mask = SlotCount() - 1;
  const size_t key_size = table.size() + 1 + column.size();
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (Slot(i) == 0) return i;
    const std::string_view key = EntryAt(Slot(i) - 1).key;
    if (key.size() == key_size && key.substr(0, table.size()) == table &&
        key[table.size()] == ':' && key.substr(table.size() + 1) == column) {
      return i;
    }
  }
}

void CommentIndex::Grow() {
  const size_t old_count = SlotCount();
  PageBuffer old =
      std::exchange(slots_, PageBuffer((old_count == 0 ? 1024 : old_count * 2) * sizeof(uint32_t)));
  const size_t mask = SlotCount() - 1;
  for (size_t n = 0; n < old_count; ++n) {
    const uint32_t entry = LoadU32(old.data() + n * sizeof(uint32_t));
    if (entry == 0) continue;
    const std::string_view key = EntryAt(entry - 1).key;
    const size_t colon = key.find(':');
    size_t i = KeyHash(key.substr(0, colon), key.substr(colon + 1)) & mask;
    while (Slot(i) != 0) i = (i + 1) & mask;
    SetSlot(i, entry);
  }
}

void CommentIndex::Set(std::string_view key, std::string_view text, bool reviewed) {
  // Keys of other connections and databases can never be looked up.
  if (!key.starts_with(prefix_)) return;
  key.remove_prefix(prefix_.size());
  // Any ':' splits the key the same way for the hash and the comparison.
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return;  // no column: never looked up
  const std::string_view table = key.substr(0, colon);
  const std::string_view column = key.substr(colon + 1);

  if ((count_ + 1) * 4 > SlotCount() * 3) Grow();
  const size_t at = SlotOf(KeyHash(table, column), table, column);
  if (Slot(at) != 0) {
    // A key given again gets a new entry (an empty text for a removed key); the old one
    // stays behind unused: a key given twice is rare.
  } else if (text.empty()) {
    return;
  } else {
    ++count_;
  }
  // Offsets are 32 bits: past 4 GiB of comments (far more than any comment file holds),
  // further entries are not kept.
  const size_t size = 11 + key.size() + text.size();
  if (arena_.size() + size >= std::numeric_limits<uint32_t>::max()) return;
  SetSlot(at, static_cast<uint32_t>(arena_.size()) + 1);
  AppendSize(arena_, static_cast<uint32_t>(key.size()));
  AppendSize(arena_, static_cast<uint32_t>(text.size()));
  arena_.Append(key);
  arena_.Append(text);
  arena_.Append(reviewed ? std::string_view("\1", 1) : std::string_view("\0", 1));
}

std::string_view CommentIndex::Find(std::string_view table, std::string_view column) const {
  if (SlotCount() == 0) return {};
  const uint32_t entry = Slot(SlotOf(KeyHash(table, column), table, column));
  return entry == 0 ? std::string_view() : EntryAt(entry - 1).text;
}

bool CommentIndex::Reviewed(std::string_view table, std::string_view column) const {
  if (SlotCount() == 0) return false;
  const uint32_t entry = Slot(SlotOf(KeyHash(table, column), table, column));
  return entry != 0 && EntryAt(entry - 1).reviewed;
}

}  // namespace qelva
