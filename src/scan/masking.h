// Masking of sample values: values that look like e-mail addresses, mainland mobile or
// landline numbers, mainland ID card numbers, bank card numbers or IPv4 addresses keep
// their shape (length, separators, the few characters that show what kind of value it
// is) but lose the digits and letters that identify a person. Everything else, Chinese
// text included, passes unchanged.
//
// Values are looked for as whole runs of ASCII letters, digits and . _ % + - @ (digit
// groups joined by single blanks count as one run), so a number inside a Chinese
// sentence is masked and the sentence kept.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "store/records.h"

namespace qelva {

// The setting "采样数据脱敏": off (samples as read), mask (masked where stored and where
// sent to the AI), no samples sent to the AI at all (stored masked).
enum class SampleMasking { kOff, kMask, kNoSamples };

// "mask" and "none" name the two stricter levels; any other text is off.
SampleMasking ParseSampleMasking(std::string_view name);
std::string_view SampleMaskingName(SampleMasking level);  // "off", "mask", "none"

// `text` with every value of the kinds above masked.
std::string MaskText(std::string_view text);

// Sample rows (a JSON array of row objects) with every string masked, and every integer
// that is one of the kinds written as its masked text; other values unchanged. Absent or
// unreadable samples stay as they are.
RawJson MaskSamples(const RawJson& samples);

// Masks the samples of every table of `schema` as `level` asks (off: unchanged).
void MaskSchemaSamples(Schema& schema, SampleMasking level);

// What the AI is sent of `schema` under `level`: for "none" every table's samples become
// the empty list; otherwise the schema as it is.
Schema SchemaForAI(const Schema& schema, SampleMasking level);

}  // namespace qelva
