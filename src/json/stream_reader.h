// Reading large JSON texts piece by piece, never holding them whole: a pull reader over a
// byte source that walks objects and arrays, reads strings (whole, or as a stream of their
// unescaped bytes) and hands any other value over as its raw text, for the DOM reader
// (json.h) to decode one small value at a time.
//
// It reads as json::Document does: invalid UTF-8 inside strings reads as U+FFFD, one per
// invalid byte; escapes and surrogate pairs are checked; control characters in strings,
// anything after the value and nesting deeper than kMaxDepth are errors. What it hands
// over raw is checked by whoever parses it (json::Reparser).
//
// Thread-safe: a reader belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelva::json {

// Where a reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` next bytes into `buf`; 0 at the end of the text.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// The bytes of an open file from `offset` on, read with pread: several sources can share
// one descriptor. The descriptor must outlive the source.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t offset) : fd_(fd), offset_(offset) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  int fd_;
  uint64_t offset_;
};

// No bytes at all.
class EmptySource final : public ByteSource {
 public:
  Result<size_t> Read(char*, size_t) override { return 0; }
};

// The bytes of a text held elsewhere, which must outlive the source.
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  std::string_view text_;
};

// Everything left in `source`.
[[nodiscard]] Result<std::string> ReadAll(ByteSource& source);

class StreamReader final {
 public:
  static constexpr size_t kMaxDepth = 1024;  // as the DOM parser

  explicit StreamReader(ByteSource& source);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Bytes of the source consumed so far.
  uint64_t Offset() const { return consumed_ + pos_; }

  // The first byte of the next value ('{', '[', '"', 't', 'f', 'n', '-' or a digit), blanks
  // skipped, without consuming it. Fails on anything else and at the end of the text.
  [[nodiscard]] Result<char> PeekValue();

  // Enters the next value, which must be an object.
  [[nodiscard]] Status EnterObject();
  // Moves to the next member of the innermost open object and reads its key into `key`;
  // false (with the object left) after its last member. The member's value must be
  // consumed before the next call.
  [[nodiscard]] Result<bool> NextMember(std::string& key);
  // Enters the next value, which must be an array.
  [[nodiscard]] Status EnterArray();
  // Moves to the next element of the innermost open array; false (with the array left)
  // after its last element. The element must be consumed before the next call.
  [[nodiscard]] Result<bool> NextElement();

  // Consumes the next value; appends its text, exactly as it stands, to `*raw` when given.
  [[nodiscard]] Status SkipValue(std::string* raw = nullptr);
  // Consumes the next value, which must be a string, and appends it unescaped to `out`.
  [[nodiscard]] Status ReadString(std::string& out);
  // Starts consuming the next value, a string, piece by piece: ReadStringPart then returns
  // its unescaped bytes until it returns 0 after the closing quote.
  [[nodiscard]] Status EnterString();
  // REQUIRES: inside a string entered with EnterString; size >= 4.
  [[nodiscard]] Result<size_t> ReadStringPart(char* buf, size_t size);

  // Succeeds when only blanks are left.
  [[nodiscard]] Status ExpectEnd();

 private:
  enum class Container : uint8_t { kObject, kArray };
  struct Level {
    Container kind;
    bool has_items;
  };

  // The byte `ahead` places after the current one, or -1 past the end (or on a read
  // failure, kept in error_).
  int PeekByte(size_t ahead = 0);
  void Advance(size_t n = 1) { pos_ += n; }
  bool Refill(size_t want);
  int SkipBlanks();  // the next byte after blanks, not consumed
  Status Unexpected(std::string_view what);
  Status Enter(Container kind, char open);
  Result<bool> NextItem(Container kind, char close);
  Status SkipScalar();
  // Consumes the next value, a string, checking it as reading it would, without its text.
  Status SkipString();
  // NextMember, with the key read into `key` or, when null, skipped.
  Result<bool> nextMember(std::string* key);
  // Appends one character of a string body (an escape or a UTF-8 sequence) to `out`.
  Status StringChar(int c, char* out, size_t& n);

  ByteSource& source_;
  std::vector<char> buf_;
  size_t pos_ = 0;         // next unread byte in buf_
  size_t end_ = 0;         // bytes of buf_ filled
  uint64_t consumed_ = 0;  // source bytes that came before buf_[0]
  bool eof_ = false;
  std::string* capture_ = nullptr;  // receives consumed bytes while a value is skipped
  size_t capture_from_ = 0;         // first byte of buf_ not yet captured
  bool in_string_ = false;
  std::vector<Level> levels_;
  Status error_;  // a read failure of the source
};

}  // namespace qelva::json
