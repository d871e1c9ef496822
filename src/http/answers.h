// Answers shared by every endpoint: JSON bodies, errors, redirects, streamed files.
//
// Thread-safe: no shared state.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace qelva {

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Replaces every value of header `key` with `value`.
void SetHeader(httplib::Response& res, const std::string& key, std::string_view value);

// The query string of the request target, as it came (after the first "?").
std::string_view RawQuery(const httplib::Request& req);

// 404 "404 page not found" as plain text.
void NotFound(httplib::Response& res);

// A permanent redirect to `url` (an absolute path with its query), with the short link
// body that GET answers carry.
void Redirect(const httplib::Request& req, httplib::Response& res, const std::string& url);

// A redirect relative to the request path, sent as it stands, keeping the query string.
void LocalRedirect(const httplib::Request& req, httplib::Response& res, std::string target);

// Sets the status and a JSON answer: Content-Type "application/json", `encoded` and a
// newline, or an empty body when encoding failed.
void WriteEncodedJSON(httplib::Response& res, int status, Result<std::string> encoded);

// Answers `value` as compact JSON (any value with a json::Write overload).
template <class T>
void writeJSON(httplib::Response& res, int status, const T& value) {
  WriteEncodedJSON(res, status, json::Encode(value, json::Style::kCompact));
}

// Answers {"error": text}.
void WriteError(httplib::Response& res, int status, std::string_view text);

// Answers 200 {"ok": text}.
void WriteOk(httplib::Response& res, std::string_view text);

// Streams the file at `path` as the answer, in chunks, never holding it whole. Content
// type "text/markdown; charset=utf-8" for a ".md" extension in any letter case,
// "text/html; charset=utf-8" otherwise. When the file does not open: 500 {"error":
// "open <path>: <reason>"}. A read failure part way ends the answer where it stopped.
void serveFile(httplib::Response& res, const std::string& path);

// The content type serveFile sends for `path`.
std::string_view FileContentType(std::string_view path);

// 200 {"status":"ok"}, whatever the method and parameters.
void health(const httplib::Request& req, httplib::Response& res);

}  // namespace qelva
