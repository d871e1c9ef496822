/*
 * Reads JSON piece by piece, either from a text in place or from a ByteSource through a 16 KiB
 * buffer. Callers drive it: EnterObject or EnterArray, then loop on NextMember or NextElement
 * until it returns false, read each value with ReadString, ReadStringPart or the skip methods, and
 * finish with ExpectEnd. A stack of levels checks commas and closing brackets and caps nesting
 * depth. Strings are decoded to UTF-8 with escapes resolved and invalid bytes turned into U+FFFD.
 * Capture records the exact source bytes of a key or skipped value even across refills, and a read
 * failure from the source is kept and reported instead of syntax errors.
 */
#include "json/stream_reader.h"

#include <array>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "json/escape.h"

namespace qelva::json {
namespace {

// Refill can never make more than this many bytes available, so no lookahead may exceed it.
constexpr size_t kBufferSize = 16 * 1024;

// Bytes that stand for themselves inside a string: all but control characters, the quote
// and the backslash.
constexpr auto kPlain = [] {
  // Bytes 0x80 and up count as plain, so SkipString passes over UTF-8 unchecked; ReadStringPart
  // tests for ASCII itself before using the table.
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 256; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

bool Digit(int c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit given as a byte or -1, else -1.
int HexValue(int c) { return c < 0 ? -1 : HexDigitValue(static_cast<char>(c)); }

// Writes `code` in UTF-8 to `out`; returns the bytes written (1 to 4).
size_t EncodeUtf8(uint32_t code, char* out) {
  // Callers pass at most U+10FFFF and leave four bytes of room; for example, 0x20AC yields E2 82
  // AC.
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

}  // namespace

// The owned buffer is left uninitialised because Refill writes each byte before it is read; buf_
// points into it.
StreamReader::StreamReader(ByteSource& source)
    : source_(&source),
      storage_(std::make_unique_for_overwrite<char[]>(kBufferSize)),
      buf_(storage_.get()) {}

// The caller's text is read where it lies, so it must outlive the reader. eof_ is set from the
// start because there is nothing to refill.
StreamReader::StreamReader(std::string_view text)
    : source_(nullptr), buf_(text.data()), end_(text.size()), eof_(true) {}

// Makes at least want bytes available from pos_ onward, and returns false if input ends first.
// Unread bytes move to the buffer start, and consumed_ grows by the bytes dropped.
bool StreamReader::Refill(size_t want) {
  if (source_ == nullptr) return end_ - pos_ >= want;  // a text in place has no more
  // Bytes being captured are copied out before the move overwrites them, and capture resumes from
  // the new buffer start.
  if (capture_ != nullptr) {
    capture_->append(buf_ + capture_from_, pos_ - capture_from_);
    capture_from_ = 0;
  }
  std::memmove(storage_.get(), buf_ + pos_, end_ - pos_);
  consumed_ += pos_;
  end_ -= pos_;
  pos_ = 0;
  while (end_ < want && !eof_) {
    auto n = source_->Read(storage_.get() + end_, kBufferSize - end_);
    if (!n) {
      // A read error is kept and treated as end of input, so later failures report it instead.
      error_ = std::unexpected(n.error());
      eof_ = true;
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
  return end_ >= want;
}

template <class F>
Status StreamReader::Capture(std::string& raw, F&& consume) {
  // Runs consume and appends to raw every byte it moved past. Refill flushes the part about to be
  // discarded, so raw ends up as contiguous source text even across refills.
  capture_ = &raw;
  capture_from_ = pos_;
  Status s = consume();
  raw.append(buf_ + capture_from_, pos_ - capture_from_);
  capture_ = nullptr;
  return s;
}

int StreamReader::PeekByte(size_t ahead) {
  // Returns the byte ahead positions past pos_, refilling as needed, or -1 at end of input.
  if (pos_ + ahead >= end_ && !Refill(ahead + 1)) return -1;
  return static_cast<unsigned char>(buf_[pos_ + ahead]);
}

int StreamReader::SkipBlanks() {
  for (;;) {
    const int c = PeekByte();
    if (!IsBlank(c)) return c;
    Advance();
  }
}

Status StreamReader::Unexpected(std::string_view what) {
  // A stored read error takes precedence, because the end of input it caused would otherwise be
  // reported as a syntax error.
  if (!error_) return error_;
  return Fail("json: " + std::string(what) + " at byte " + std::to_string(Offset()),
              ErrorKind::kDecode);
}

Result<char> StreamReader::PeekValue() {
  const int c = SkipBlanks();
  if (c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
      Digit(c)) {
    return static_cast<char>(c);
  }
  // Only the first byte is checked; the caller reads the value itself.
  const Status s = Unexpected(c < 0 ? "unexpected end of JSON input" : "expected a value");
  return std::unexpected(s.error());
}

Status StreamReader::Enter(Container kind, char open) {
  if (SkipBlanks() != open) {
    return Unexpected(kind == Container::kObject ? "expected an object" : "expected an array");
  }
  // Depth is checked before the bracket is consumed.
  if (levels_.size() >= kMaxDepth) return Unexpected("nesting too deep");
  Advance();
  levels_.push_back({kind, false});
  return {};
}

Status StreamReader::EnterObject() { return Enter(Container::kObject, '{'); }
Status StreamReader::EnterArray() { return Enter(Container::kArray, '['); }

// Returns false after consuming the closing bracket and popping the level, or true when another
// item follows. A comma is required between items but not before the first, so '[1 2]' fails on
// its second item with "expected ',' or ']'".
Result<bool> StreamReader::NextItem(Container kind, char close) {
  if (levels_.empty() || levels_.back().kind != kind) {
    return Fail("json: reader misused: no such container is open");
  }
  int c = SkipBlanks();
  if (c == close) {
    Advance();
    levels_.pop_back();
    return false;
  }
  if (levels_.back().has_items) {
    if (c != ',') {
      const Status s = Unexpected(std::string("expected ',' or '") + close + "'");
      return std::unexpected(s.error());
    }
    Advance();
  }
  levels_.back().has_items = true;
  return true;
}

Result<bool> StreamReader::NextMember(std::string& key) { return ReadMember(&key, KeyForm::kText); }

Result<bool> StreamReader::NextMemberToken(std::string& token) {
  return ReadMember(&token, KeyForm::kToken);
}

// form chooses what happens to the key: kText decodes it into key, kToken captures the raw quoted
// text with its escapes as written, and kSkipped checks and discards it, so key may be null.
Result<bool> StreamReader::ReadMember(std::string* key, KeyForm form) {
  auto more = NextItem(Container::kObject, '}');
  if (!more || !*more) return more;
  if (SkipBlanks() != '"') return std::unexpected(Unexpected("expected a key").error());
  Status read;
  switch (form) {
    case KeyForm::kSkipped:
      read = SkipString();
      break;
    case KeyForm::kText:
      key->clear();
      read = ReadString(*key);
      break;
    case KeyForm::kToken:
      read = Capture(*key, [this] { return SkipString(); });
      break;
  }
  if (!read) return std::unexpected(read.error());
  if (SkipBlanks() != ':') return std::unexpected(Unexpected("expected ':'").error());
  Advance();
  return true;
}

Result<bool> StreamReader::NextElement() { return NextItem(Container::kArray, ']'); }

Status StreamReader::EnterString() {
  if (SkipBlanks() != '"') return Unexpected("expected a string");
  Advance();
  in_string_ = true;
  return {};
}

// Handles the single byte at pos_ where the fast paths stop: end of input, a control byte, a
// non-ASCII lead or a backslash. It appends at most four bytes at out + n, which the caller must
// have room for, and advances past what it used.
Status StreamReader::StringChar(int c, char* out, size_t& n) {
  if (c < 0) return Unexpected("unterminated string");
  if (c < 0x20) return Unexpected("control character in a string");
  if (c >= 0x80) {
    // As Document sanitizes a whole text: an invalid byte becomes U+FFFD.
    char seq[4];
    size_t have = 0;
    // Up to four bytes are peeked, so a sequence split across a refill is still checked whole.
    for (; have < 4; ++have) {
      const int b = PeekByte(have);
      if (b < 0) break;
      seq[have] = static_cast<char>(b);
    }
    const size_t len = Utf8SequenceLength(std::string_view(seq, have), 0);
    if (len == 0) {
      std::memcpy(out + n, kReplacementCharacter.data(), kReplacementCharacter.size());
      n += kReplacementCharacter.size();
      Advance();
    } else {
      std::memcpy(out + n, seq, len);
      n += len;
      Advance(len);
    }
    return {};
  }
  // c == '\\'
  const int e = PeekByte(1);
  if (e != 'u') {
    const char plain = UnescapeLetter(e);
    // A zero from UnescapeLetter marks a letter that is not a valid escape.
    if (plain == 0) return Unexpected("invalid escape in a string");
    out[n++] = plain;
    Advance(2);
    return {};
  }
  auto hex4 = [this](size_t at) -> int32_t {
    int32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = HexValue(PeekByte(at + k));
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  int32_t code = hex4(2);
  if (code < 0) return Unexpected("invalid \\u escape in a string");
  size_t used = 6;
  if (code >= 0xD800 && code < 0xDC00) {
    const int32_t low = PeekByte(6) == '\\' && PeekByte(7) == 'u' ? hex4(8) : -1;
    if (low < 0xDC00 || low > 0xDFFF) return Unexpected("unpaired surrogate in a string");
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    used = 12;
  } else if (code >= 0xDC00 && code <= 0xDFFF) {
    return Unexpected("unpaired surrogate in a string");
  }
  n += EncodeUtf8(static_cast<uint32_t>(code), out + n);
  Advance(used);
  return {};
}

// Decodes the open string into out and returns the bytes written; consuming the closing quote
// turns in_string_ false. It stops with four bytes unfilled so that any StringChar result fits,
// which means a size under 4 returns 0 without reading.
Result<size_t> StreamReader::ReadStringPart(char* out, size_t size) {
  size_t n = 0;
  while (in_string_ && n + 4 <= size) {
    // Plain ASCII and one-letter escapes straight from the buffer.
    while (pos_ < end_ && n < size) {
      const auto b = static_cast<unsigned char>(buf_[pos_]);
      if (b < 0x80 && kPlain[b]) {
        out[n++] = static_cast<char>(b);
        ++pos_;
        continue;
      }
      // One-letter escapes are decoded here only when both bytes are already buffered; otherwise
      // StringChar handles them.
      const char plain = b == '\\' && pos_ + 1 < end_ ? UnescapeLetter(buf_[pos_ + 1]) : 0;
      if (plain == 0) break;
      out[n++] = plain;
      pos_ += 2;
    }
    if (n + 4 > size) break;
    const int c = PeekByte();
    if (c == '"') {
      Advance();
      in_string_ = false;
    } else if (c >= 0x20 && c != '\\' && c < 0x80) {
      continue;  // the buffer ran out mid-run; PeekByte refilled it
    } else if (auto s = StringChar(c, out, n); !s) {
      in_string_ = false;
      return std::unexpected(s.error());
    }
  }
  return n;
}

// Skips a string without decoding it. Plain bytes, including non-ASCII ones, pass unchecked, while
// escapes and control bytes go through StringChar into a scratch buffer and are checked the same
// way a read would check them.
Status StreamReader::SkipString() {
  if (auto s = EnterString(); !s) return s;
  for (;;) {
    const char* p = buf_ + pos_;
    const char* const end = buf_ + end_;
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    pos_ = static_cast<size_t>(p - buf_);
    const int c = PeekByte();
    if (c == '"') {
      Advance();
      in_string_ = false;
      return {};
    }
    if (c >= 0x20 && c != '\\') continue;  // the buffer ran out; PeekByte refilled it
    // An escape is checked as reading it would; anything else here is an error.
    char scratch[4];
    size_t n = 0;
    if (auto s = StringChar(c, scratch, n); !s) {
      in_string_ = false;
      return s;
    }
  }
}

// Appends the decoded string to out in 512-byte parts. A call that returns nothing once the string
// has closed marks the end.
Status StreamReader::ReadString(std::string& out) {
  if (auto s = EnterString(); !s) return s;
  char part[512];
  for (;;) {
    auto n = ReadStringPart(part, sizeof part);
    if (!n) return std::unexpected(n.error());
    if (*n == 0 && !in_string_) return {};
    out.append(part, *n);
  }
}

// The first byte is expected to have been checked by PeekValue. Only a literal's own letters are
// matched, so in 'truex' the 'x' is left for the next step to reject.
Status StreamReader::SkipScalar() {
  const int c = PeekByte();
  for (const std::string_view word : {"true", "false", "null"}) {
    if (c != word[0]) continue;
    for (size_t k = 1; k < word.size(); ++k) {
      if (PeekByte(k) != word[k]) return Unexpected("invalid literal");
    }
    Advance(word.size());
    return {};
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  if (PeekByte() == '-') Advance();
  if (PeekByte() == '0') {
    Advance();
  } else if (Digit(PeekByte())) {
    while (Digit(PeekByte())) Advance();
  } else {
    return Unexpected("invalid number");
  }
  if (PeekByte() == '.') {
    Advance();
    if (!Digit(PeekByte())) return Unexpected("invalid number");
    while (Digit(PeekByte())) Advance();
  }
  if (PeekByte() == 'e' || PeekByte() == 'E') {
    Advance();
    if (PeekByte() == '+' || PeekByte() == '-') Advance();
    if (!Digit(PeekByte())) return Unexpected("invalid number");
    while (Digit(PeekByte())) Advance();
  }
  return {};
}

// Skips one whole value without recursion by using the level stack: base is the depth at entry,
// and the walk ends when the stack is back to it. The check before base is set skips leading
// blanks, so a capture into raw holds exactly the value's source text.
Status StreamReader::SkipValue(std::string* raw) {
  if (auto c = PeekValue(); !c) return std::unexpected(c.error());
  const size_t base = levels_.size();
  auto skip = [&]() -> Status {
    for (;;) {
      auto c = PeekValue();
      if (!c) return std::unexpected(c.error());
      Status s;
      if (*c == '{') {
        s = EnterObject();
      } else if (*c == '[') {
        s = EnterArray();
      } else if (*c == '"') {
        s = SkipString();
      } else {
        s = SkipScalar();
      }
      if (!s) return s;
      // Up through the containers this value closed, to the next value or the end.
      for (;;) {
        if (levels_.size() == base) return {};
        auto more = levels_.back().kind == Container::kObject
                        ? ReadMember(nullptr, KeyForm::kSkipped)
                        : NextElement();
        if (!more) return std::unexpected(more.error());
        // true means another member or element follows and the outer loop reads it; false means a
        // container closed and the climb goes on. In '[1,[2]]' both closing brackets are consumed
        // here, one after the other.
        if (*more) break;
      }
    }
  };
  return raw != nullptr ? Capture(*raw, skip) : skip();
}

// Fails on any non-blank byte after the value; otherwise returns the stored read error, if there
// is one.
Status StreamReader::ExpectEnd() {
  if (SkipBlanks() >= 0) return Unexpected("text after the JSON value");
  return error_;
}

}  // namespace qelva::json
