// What the endpoints of every resource share: the service's settings, its store, the
// access guard and the registry of long work, with the few helpers that several
// resources need; and how an endpoint reads its request's fields.
//
// Thread-safe: the settings, the store, the guard and the registry serialise their own
// operations; the helpers only read them.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/settings.h"
#include "base/error.h"
#include "http/answers.h"
#include "http/http.h"
#include "json/fields.h"
#include "scan/scan_progress.h"
#include "store/records.h"
#include "store/store.h"

namespace qelva {

struct Services {
  Settings& settings;
  Store& store;
  AccessGuard& access;  // decides who may change where secrets go
  JobRegistry& jobs;    // scans and re-asking, shared by the scan and job endpoints

  // `conn` with the file of a SQLite connection as it may be opened (AllowedSqlitePath
  // under the current configuration, the service's demo folder always allowed); other
  // connections unchanged. Fails with the text to show when the file is refused.
  [[nodiscard]] Result<Connection> openable(Connection conn) const;
  // DataDir/exports/<scan id>: where a scan's documents are written.
  std::string exportDir(int64_t scan_id) const;
};

// Where an endpoint's parameters come from: the form body of a POST (else the query
// string), as FormValue reads them, or the query string alone, as QueryValue does.
enum class ParamSource { kForm, kQuery };

// A parameter's text as a field's value: a whole number as ParseID reads it (0 for
// anything else), a text as it stands, a flag set by "1" alone.
inline void ParseParam(std::string_view text, int64_t& out) { out = ParseID(text); }
inline void ParseParam(std::string_view text, std::string& out) { out = text; }
inline void ParseParam(std::string_view text, bool& out) { out = text == "1"; }
// An optional number is set only by a parameter that is there and not empty.
inline void ParseParam(std::string_view text, std::optional<int64_t>& out) {
  if (!text.empty()) out = ParseID(text);
}

// Reads every field of the record from the request's parameters of that name; an absent
// parameter reads as "".
template <class R, class... F>
void ReadParams(const httplib::Request& req, ParamSource source, R& record,
                const std::tuple<F...>& fields) {
  std::apply(
      [&](const auto&... field) {
        (ParseParam(
             source == ParamSource::kForm ? FormValue(req, field.key) : QueryValue(req, field.key),
             record.*field.member),
         ...);
      },
      fields);
}

// Whether `found` (an optional or a pointer) holds what the request names; when it does
// not, answers 404 {"error": message}.
template <class T>
[[nodiscard]] bool Found(const T& found, httplib::Response& res,
                         std::string_view message = "未找到") {
  if (found) return true;
  WriteError(res, 404, message);
  return false;
}

// The request of an endpoint that names one record by its id.
struct IdRequest {
  int64_t id = 0;
};
inline constexpr std::tuple kIdRequestFields{Field{"id", &IdRequest::id}};

// The request of an endpoint that reads one stored scan: ?scan_id=N.
struct ScanIdRequest {
  int64_t scan_id = 0;
};
inline constexpr std::tuple kScanIdRequestFields{Field{"scan_id", &ScanIdRequest::scan_id}};

}  // namespace qelva
