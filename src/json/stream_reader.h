// The one JSON tokenizer: a pull reader that walks objects and arrays, reads strings
// (whole, or as a stream of their unescaped bytes) and hands any value over as its raw
// text. Over a byte source it reads large texts piece by piece, never holding them whole,
// for the DOM reader (document.h) to decode one small value at a time; over a text in
// memory it reads in place, which is how the writer replays ready-made JSON and how a
// request body's first value is found.
//
// It reads as json::Document does: invalid UTF-8 inside strings reads as U+FFFD, one per
// invalid byte; escapes and surrogate pairs are checked; control characters in strings,
// anything after the value and nesting deeper than kMaxDepth are errors. What it hands
// over raw is checked by whoever parses it (json::Reparser).
//
// Each call returns a Status or Result; after a failure the reader is not used again.
// Walking {"tables":[{"name":"a",...},...]} one table at a time, never holding the text:
//
//   json::FileSource source(fd, 0);  // or StreamReader reader(text) to read in place
//   json::StreamReader reader(source);
//   if (Status s = reader.EnterObject(); !s) return s;
//   std::string key;
//   while (true) {
//     Result<bool> more = reader.NextMember(key);
//     if (!more) return std::unexpected(more.error());
//     if (!*more) break;  // the object is left
//     if (key != "tables") {
//       if (Status s = reader.SkipValue(); !s) return s;  // every value is consumed
//       continue;
//     }
//     if (Status s = reader.EnterArray(); !s) return s;
//     Result<bool> next;
//     while ((next = reader.NextElement()) && *next) {
//       std::string raw;  // one table's text as it stands
//       if (Status s = reader.SkipValue(&raw); !s) return s;
//       Handle(raw);  // e.g. json::Document::Parse(raw)
//     }
//     if (!next) return std::unexpected(next.error());
//   }
//   return reader.ExpectEnd();
//
// Thread-safe: a reader belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/byte_source.h"

namespace qelva::json {

// JSON's blanks: space, tab, line feed and carriage return.
inline constexpr std::string_view kBlanks = " \t\n\r";
// Whether `c`, a byte as char or int, is one of kBlanks.
constexpr bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class StreamReader final {
 public:
  static constexpr size_t kMaxDepth = 1024;  // as the DOM parser

  explicit StreamReader(ByteSource& source);
  // Reads `text` where it lies; it must outlive the reader.
  explicit StreamReader(std::string_view text);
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
  // The same, with the key appended to `token` as it stands in the text: quotes and escapes
  // included, checked as reading it would.
  [[nodiscard]] Result<bool> NextMemberToken(std::string& token);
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

  // How NextMember hands a key over.
  enum class KeyForm : uint8_t { kSkipped, kText, kToken };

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
  // NextMember, with the key read into `key` in the given form (null when skipped).
  Result<bool> ReadMember(std::string* key, KeyForm form);
  // Runs `consume` and appends the bytes it consumed to `raw`.
  template <class F>
  Status Capture(std::string& raw, F&& consume);
  // Appends one character of a string body (an escape or a UTF-8 sequence) to `out`.
  Status StringChar(int c, char* out, size_t& n);

  ByteSource* const source_;         // null when reading a text in place
  std::unique_ptr<char[]> storage_;  // the buffer a source is read into
  const char* buf_;                  // storage_, or the text read in place
  size_t pos_ = 0;                   // next unread byte in buf_
  size_t end_ = 0;                   // bytes of buf_ filled
  uint64_t consumed_ = 0;            // source bytes that came before buf_[0]
  bool eof_ = false;
  std::string* capture_ = nullptr;  // receives consumed bytes while a value is skipped
  size_t capture_from_ = 0;         // first byte of buf_ not yet captured
  bool in_string_ = false;
  std::vector<Level> levels_;
  Status error_;  // a read failure of the source
};

}  // namespace qelva::json
