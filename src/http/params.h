// Request parameters: form and query values, URL-encoded texts, numeric ids.
//
// Thread-safe: no shared state.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelva {

// The first value of `name` from the URL-encoded form body of a POST, PUT or PATCH
// request, else the first from the query string; "" when neither has it. A multipart
// body's fields count after the query string.
std::string FormValue(const httplib::Request& req, std::string_view name);

// The first value of `name` in the query string; "" when absent.
std::string QueryValue(const httplib::Request& req, std::string_view name);

// Name/value pairs of a URL-encoded text in order: "&" separates pairs, "+" is a blank,
// %XX escapes are decoded; a pair with a bad escape or a ";" in it is skipped.
std::vector<std::pair<std::string, std::string>> ParseURLEncoded(std::string_view text);

// A decimal 64-bit integer with an optional sign; 0 for anything else (blanks,
// fractions, overflow, the empty text).
int64_t ParseID(std::string_view text);

}  // namespace qelva
