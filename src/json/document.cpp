#include "json/document.h"

#include "json/escape.h"
#include "json/stream_reader.h"

namespace qelva::json {
namespace {

// The bytes that end a number or literal: blanks and punctuation.
constexpr std::string_view kValueDelimiters = " \t\n\r{[\"}],";

// Copies `text` with every invalid UTF-8 byte replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += kReplacementCharacter;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool BlankOnly(std::string_view text) { return text.find_first_not_of(kBlanks) == text.npos; }

// The first JSON value of `text`, leading blanks skipped, for the parser to read. An object,
// array or string ends where the StreamReader finds its end; when the reader rejects it,
// the whole rest goes to the parser, which says what is wrong. A number or literal runs up
// to the next blank or punctuation, so that "1x" or "truex" is refused rather than read as
// its valid beginning.
std::string_view FirstValueSpan(std::string_view text) {
  const size_t start = text.find_first_not_of(kBlanks);
  if (start == text.npos) return {};
  text.remove_prefix(start);
  if (text[0] == '{' || text[0] == '[' || text[0] == '"') {
    StreamReader reader(text);
    if (!reader.SkipValue()) return text;
    return text.substr(0, reader.Offset());
  }
  return text.substr(0, text.find_first_of(kValueDelimiters));
}

std::unexpected<Error> TypeError(std::string_view want, Value found) {
  return Fail("json: expected " + std::string(want) + ", found " + std::string(TypeName(found)),
              ErrorKind::kDecode);
}

}  // namespace

Result<simdjson::dom::array> ArrayOf(Value value) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return TypeError("an array", value);
  return array;
}

Result<simdjson::dom::object> ObjectOf(Value value) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return TypeError("an object", value);
  return object;
}

std::string_view TypeName(Value value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "an array";
    case simdjson::dom::element_type::OBJECT:
      return "an object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
      return "an integer";
    case simdjson::dom::element_type::DOUBLE:
      return "a number";
    case simdjson::dom::element_type::STRING:
      return "a string";
    case simdjson::dom::element_type::BOOL:
      return "a boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "a value";
}

Result<Document> Document::Parse(std::string_view text) {
  if (BlankOnly(text)) return Fail("json: unexpected end of JSON input", ErrorKind::kDecode);
  Document doc;
  doc.parser_ = std::make_unique<simdjson::dom::parser>();
  simdjson::padded_string padded = simdjson::validate_utf8(text.data(), text.size())
                                       ? simdjson::padded_string(text)
                                       : simdjson::padded_string(SanitizeUtf8(text));
  const auto err = doc.parser_->parse(padded).get(doc.root_);
  if (err != simdjson::SUCCESS) {
    return Fail(std::string("json: ") + simdjson::error_message(err), ErrorKind::kDecode);
  }
  return doc;
}

namespace {

// Parses `text` where it lies: invalid UTF-8 is mended in place and the padding the parser
// reads past the end is added for the parse, within the capacity when there is room.
Result<Value> ParseInPlace(simdjson::dom::parser& parser, std::string& text) {
  if (BlankOnly(text)) return Fail("json: unexpected end of JSON input", ErrorKind::kDecode);
  if (!simdjson::validate_utf8(text.data(), text.size())) text = SanitizeUtf8(text);
  const size_t size = text.size();
  text.resize(size + simdjson::SIMDJSON_PADDING, '\0');
  Value root;
  const auto err = parser.parse(text.data(), size, false).get(root);
  text.resize(size);
  if (err != simdjson::SUCCESS) {
    return Fail(std::string("json: ") + simdjson::error_message(err), ErrorKind::kDecode);
  }
  return root;
}

}  // namespace

Result<Document> Document::ParseTaken(std::string text) {
  Document doc;
  doc.parser_ = std::make_unique<simdjson::dom::parser>();
  auto root = ParseInPlace(*doc.parser_, text);
  if (!root) return std::unexpected(root.error());
  doc.root_ = *root;
  return doc;  // the values are the parser's own copies; the text goes here
}

Result<Value> Reparser::Parse(std::string& text) { return ParseInPlace(parser_, text); }

Result<Document> Document::ParseFirstValue(std::string_view text) {
  return Parse(FirstValueSpan(text));
}

Status Decode(Value value, std::string& out) {
  if (value.is_null()) return {};
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return TypeError("a string", value);
  out.assign(s);
  return {};
}

Status Decode(Value value, int64_t& out) {
  if (value.is_null()) return {};
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      out = value.get_int64().value_unsafe();
      return {};
    case simdjson::dom::element_type::UINT64:
      return Fail("json: number " + std::to_string(value.get_uint64().value_unsafe()) +
                      " is out of range for an integer",
                  ErrorKind::kDecode);
    case simdjson::dom::element_type::DOUBLE:
      return Fail("json: expected an integer, found a number with a fraction or exponent",
                  ErrorKind::kDecode);
    default:
      return TypeError("an integer", value);
  }
}

Status Decode(Value value, bool& out) {
  if (value.is_null()) return {};
  bool b = false;
  if (value.get_bool().get(b) != simdjson::SUCCESS) return TypeError("a boolean", value);
  out = b;
  return {};
}

Status Decode(Value value, double& out) {
  if (value.is_null()) return {};
  double d = 0;
  if (value.get_double().get(d) != simdjson::SUCCESS) return TypeError("a number", value);
  out = d;
  return {};
}

Status DecodeObject(Value value, std::initializer_list<FieldRef> fields) {
  if (value.is_null()) return {};
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return TypeError("an object", value);
  Status first;
  for (auto member : object) {
    const FieldRef* match = nullptr;
    for (const FieldRef& f : fields) {
      if (f.key == member.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const FieldRef& f : fields) {
        if (EqualFoldAscii(f.key, member.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    Status s = match->decode(member.value, match->target);
    if (!s && first) {
      first = Fail("json: field \"" + std::string(match->key) + "\": " +
                       (s.error().message.starts_with("json: ") ? s.error().message.substr(6)
                                                                : s.error().message),
                   ErrorKind::kDecode);
    }
  }
  return first;
}

}  // namespace qelva::json
