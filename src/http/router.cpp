/*
 * Maps request paths to handlers. Handle stores every pattern in an exact map and also keeps the
 * prefix patterns in a list sorted longest first. Dispatch cleans the request path and redirects
 * when the cleaned or slash-completed form differs from the request. Otherwise it runs the handler
 * that Match finds, or answers not found. All registrations come before any Dispatch, since Match
 * reads both containers without locking.
 */
#include "http/router.h"

#include <algorithm>

#include "base/text.h"
#include "http/answers.h"

namespace qelva {
namespace {

// Letters, digits and the listed punctuation pass unchanged. Every other byte, including "%", "?",
// "#", blanks and non-ASCII bytes, is escaped, so an appended query string cannot be confused with
// the path.
bool IsUnreservedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// `path` with every byte that may not stand in a URL path as %XX.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreservedInPath(c)) {
      out += ch;
    } else {
      out += '%';
      AppendHexByte(out, c, kHexUpper);
    }
  }
  return out;
}

}  // namespace

// For example, "/a/./b/../c//" keeps the parts a and c and gives "/a/c/". A ".." at the root is
// dropped, so "/../x" gives "/x", and "a/b" gains a leading slash.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  // "" and "/" both return here, so the trailing-slash rule below cannot produce "//".
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

Status Router::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return Fail("http: invalid pattern \"" + pattern + "\": must begin with \"/\"");
  }
  if (!handler) return Fail("http: nil handler for pattern \"" + pattern + "\"");
  if (patterns_.contains(pattern)) return Fail("http: multiple registrations for " + pattern);
  // A prefix pattern is also stored in patterns_, so an exact request for it matches directly, and
  // Match looks up its handler there.
  patterns_.emplace(pattern, std::move(handler));
  if (pattern.ends_with('/')) {
    // Inserting before the first shorter entry keeps the list longest first; patterns of equal
    // length stay in registration order.
    const auto at = std::find_if(prefixes_.begin(), prefixes_.end(),
                                 [&](const auto& p) { return p.size() < pattern.size(); });
    prefixes_.insert(at, pattern);
  }
  return {};
}

const Handler* Router::Match(const std::string& path) const {
  // An exact hit beats any prefix. Because the prefixes are sorted longest first, the first that
  // matches is the longest match.
  if (const auto it = patterns_.find(path); it != patterns_.end()) return &it->second;
  for (const auto& prefix : prefixes_) {
    if (path.starts_with(prefix)) return &patterns_.at(prefix);
  }
  return nullptr;
}

bool Router::NeedsSlash(const std::string& path) const {
  if (path.empty() || patterns_.contains(path)) return false;
  // For example, "/api/export/html" with only "/api/export/html/" registered is true; if
  // "/api/export/html" itself is registered, it is false.
  return patterns_.contains(path + "/") && !path.ends_with('/');
}

void Router::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  if (req.target == "*") {
    // "OPTIONS *" asks about the server as a whole.
    if (req.method == "OPTIONS") {
      res.status = 200;
    } else {
      res.status = 400;
      SetHeader(res, "Connection", "close");
    }
    return;
  }
  const std::string_view query = RawQuery(req);
  const auto with_query = [&](std::string url) {
    if (!query.empty()) {
      url += '?';
      url += query;
    }
    return url;
  };
  // A tunnel request names a host, not a path: only the missing-slash rule applies.
  const std::string path = req.method == "CONNECT" ? req.path : CleanPath(req.path);
  // The path tested is already cleaned, so one 301 fixes both the cleaning and the missing slash.
  if (NeedsSlash(path)) {
    Redirect(req, res, with_query(EscapePath(path + "/")));
    return;
  }
  // For CONNECT the path is left uncleaned, so it never differs here.
  if (path != req.path) {
    Redirect(req, res, with_query(EscapePath(path)));
    return;
  }
  if (const Handler* handler = Match(path)) {
    (*handler)(req, res);
    return;
  }
  NotFound(res);
}

}  // namespace qelva
