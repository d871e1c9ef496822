/*
 * Decides whether the API needs the access token, and enforces it. Free functions parse the
 * setting, pick the mode from the listen address and read tokens from Authorization and Cookie
 * headers. AccessGuard loads or makes the token under mu_ and caches it; Refuse gates API paths in
 * token mode, Demand checks a request whatever the mode, and Login turns a right token into a
 * cookie. Wrong tokens are recorded in failures_, and beyond the allowance within the window they
 * are answered late, with the lock released before the wait.
 */
#include "http/access.h"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <sys/random.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "http/answers.h"
#include "http/cross_site.h"
#include "json/json.h"

namespace qelva {
namespace {

constexpr size_t kTokenBytes = 32;
// The accepted length range is wider than a made token (64 hex characters), so a token written by
// hand may have other lengths.
constexpr size_t kMinTokenSize = 32;
constexpr size_t kMaxTokenSize = 256;
// Owner read and write only, 0600.
constexpr mode_t kTokenFileMode = S_IRUSR | S_IWUSR;
// One year: the page asks once, and the token lives as long as its file.
constexpr std::string_view kCookieAttributes =
    "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000";

// `text` without blanks and line ends at either end.
std::string_view TrimLine(std::string_view text) {
  // The token file is written with a trailing newline, so "abc\n" reads as "abc"; an all-blank
  // file gives an empty view, which IsWellFormedToken rejects.
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// These characters alone let a token go into a cookie or header without quoting.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// `host` without the brackets of an IPv6 address.
std::string_view Unbracketed(std::string_view host) {
  // "[::1]" becomes "::1"; a host with only one of the brackets is kept as it is.
  if (host.starts_with('[') && host.ends_with(']')) return host.substr(1, host.size() - 2);
  return host;
}

bool ListensEverywhere(std::string_view host) {
  host = Unbracketed(host);
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// The paths a request may reach without the token: the liveness check, which says nothing
// but "ok", and the login itself.
bool IsOpenPath(std::string_view path) { return path == "/api/health" || path == "/api/login"; }

// Matches "/api" and paths under "/api/", but not "/apix".
bool IsApiPath(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

}  // namespace

Result<bool> ParseAccessSetting(std::string_view setting) {
  const std::string_view value = TrimBlanks(setting);
  // Surrounding blanks are ignored and the words are compared without regard to case; the error
  // message quotes the setting untrimmed.
  if (value.empty() || EqualFoldAscii(value, "auto")) return false;
  if (EqualFoldAscii(value, "required")) return true;
  return Fail("QELVA_ACCESS_TOKEN=" + std::string(setting) +
              ": unknown value (\"required\" asks for the token on every address, \"auto\" or "
              "empty only beyond loopback)");
}

AccessMode AccessModeFor(std::string_view listen_host, bool required) {
  if (required || ListensEverywhere(listen_host) || !IsLoopbackHost(listen_host)) {
    return AccessMode::kToken;
  }
  return AccessMode::kOpen;
}

bool IsWellFormedToken(std::string_view token) {
  if (token.size() < kMinTokenSize || token.size() > kMaxTokenSize) return false;
  for (const char c : token) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  authorization = TrimBlanks(authorization);
  constexpr std::string_view kScheme = "bearer";
  // At least one character must follow the scheme, and it must be a blank, so "Bearerabc" is
  // refused. "Bearer  xyz " gives "xyz"; its form is checked later.
  if (authorization.size() <= kScheme.size() ||
      !EqualFoldAscii(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const char after = authorization[kScheme.size()];
  if (after != ' ' && after != '\t') return std::nullopt;
  const std::string_view token = TrimBlanks(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

// Cookie names are compared exactly. Every value is kept so that a stale cookie of the same name
// cannot hide a right one: "a=1; q=\"t\"; q=u" with name q gives ["t", "u"].
std::vector<std::string_view> CookieValues(std::string_view cookie_header, std::string_view name) {
  std::vector<std::string_view> values;
  while (!cookie_header.empty()) {
    const size_t end = cookie_header.find(';');
    const std::string_view pair = TrimBlanks(cookie_header.substr(0, end));
    cookie_header =
        end == std::string_view::npos ? std::string_view() : cookie_header.substr(end + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || TrimBlanks(pair.substr(0, eq)) != name) continue;
    std::string_view value = TrimBlanks(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    values.push_back(value);
  }
  return values;
}

bool TokensEqual(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is visited whatever `given` holds; the accumulated
  // difference is looked at only at the end.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
  }
  // An empty expected token never matches, not even an empty `given`.
  return diff == 0 && !expected.empty();
}

Result<std::string> NewToken() {
  unsigned char bytes[kTokenBytes];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop retries
    // until all 32 are filled.
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail("access token: getrandom: " + SystemErrorText(errno), ErrorKind::kIo);
    }
    filled += static_cast<size_t>(got);
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string LoginAddress(std::string_view listen_host, std::string_view port,
                         std::string_view token, std::string_view machine_name) {
  std::string host(ListensEverywhere(listen_host) ? machine_name : Unbracketed(listen_host));
  // Any colon means an IPv6 literal, which needs brackets before the port: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::string(port) + "/#token=" + std::string(token);
}

AccessGuard::AccessGuard(AccessOptions options) : options_(std::move(options)) {}

Result<std::string> AccessGuard::Token(bool* created) {
  // Reset first, so the caller sees false after any failure.
  if (created != nullptr) *created = false;
  MutexLock lock(mu_);
  // mu_ is held across the file read and write, so two first calls make only one token.
  if (token_) return *token_;
  const std::string& path = options_.token_path;
  Result<std::string> text = ReadFile(path);
  if (text) {
    const std::string_view line = TrimLine(*text);
    // A file without one well-formed token fails instead of being overwritten, so a token set by
    // hand is never silently replaced.
    if (!IsWellFormedToken(line)) {
      return Fail("access token: " + path +
                  " holds no token (32 to 256 letters, digits, \"-\" or \"_\"); remove it to "
                  "have a new one made");
    }
    RestrictMode(path, kTokenFileMode);
    token_ = std::string(line);
    return *token_;
  }
  // Only a missing file leads to a new token; any other read failure keeps its kind, so a
  // permission problem never replaces an existing token.
  if (text.error().kind != ErrorKind::kNotFound) {
    return Fail("access token: " + text.error().message, text.error().kind);
  }
  Result<std::string> made = NewToken();
  if (!made) return made;
  // The trailing newline is removed by TrimLine when the file is read back.
  if (Status s = WriteFileAtomic(path, *made + "\n", kTokenFileMode); !s) {
    return Fail("access token: " + s.error().message, s.error().kind);
  }
  // token_ is set only after the write succeeds, so a failed call caches nothing and the next call
  // tries again.
  token_ = std::move(*made);
  if (created != nullptr) *created = true;
  return *token_;
}

std::string AccessGuard::KnownToken() {
  {
    MutexLock lock(mu_);
    if (token_) return *token_;
  }
  // A token file written by an earlier run, or by hand, counts even on loopback.
  if (::access(options_.token_path.c_str(), F_OK) != 0) return "";
  Result<std::string> token = Token();
  // An unreadable token gives "", which TokensEqual never matches.
  return token ? *token : "";
}

// Every Authorization and Cookie header counts. Once any value matches, kRight stays; otherwise
// any value seen gives kWrong, and none gives kNone. With an empty token every value shown is
// wrong.
AccessGuard::Shown AccessGuard::Check(const httplib::Request& req, std::string_view token) const {
  Shown shown = Shown::kNone;
  const auto consider = [&](std::string_view given) {
    if (shown == Shown::kRight) return;
    shown = !token.empty() && TokensEqual(given, token) ? Shown::kRight : Shown::kWrong;
  };
  const auto [auth_begin, auth_end] = req.headers.equal_range("Authorization");
  for (auto it = auth_begin; it != auth_end; ++it) {
    if (const auto bearer = BearerToken(it->second)) consider(*bearer);
  }
  const auto [cookie_begin, cookie_end] = req.headers.equal_range("Cookie");
  for (auto it = cookie_begin; it != cookie_end; ++it) {
    for (const std::string_view value : CookieValues(it->second, options_.cookie_name)) {
      consider(value);
    }
  }
  return shown;
}

void AccessGuard::Unauthorized(httplib::Response& res, Shown shown, std::string_view text) {
  // Only wrong tokens are counted; a request that shows none never waits.
  if (shown == Shown::kWrong) {
    bool wait = false;
    {
      const auto now = std::chrono::steady_clock::now();
      MutexLock lock(mu_);
      while (!failures_.empty() && now - failures_.front() >= options_.failure_window) {
        failures_.pop_front();
      }
      failures_.push_back(now);
      // With the defaults, a sixth wrong token within 60 seconds is answered after one second, and
      // so is every later one while six remain in the window.
      wait = failures_.size() > static_cast<size_t>(options_.failures_allowed);
      // Only whether the allowance is spent matters, so the list stays short.
      while (failures_.size() > static_cast<size_t>(options_.failures_allowed) + 1) {
        failures_.pop_front();
      }
    }
    // Only this request's own thread waits; other clients are answered meanwhile.
    if (wait) std::this_thread::sleep_for(options_.failure_delay);
  }
  WriteError(res, 401, text);
  SetHeader(res, "WWW-Authenticate", "Bearer realm=\"qelva\"");
  // Keeps a 401 from being served from a cache once the token is right.
  SetHeader(res, "Cache-Control", "no-store");
}

bool AccessGuard::Refuse(const httplib::Request& req, httplib::Response& res) {
  // In open mode nothing is refused here; Demand still guards its own endpoints.
  if (options_.mode != AccessMode::kToken) return false;
  if (!IsApiPath(req.path) || IsOpenPath(req.path)) return false;
  // With no token file yet, every request that shows a token is kWrong, so it is refused.
  const std::string token = KnownToken();
  const Shown shown = Check(req, token);
  if (shown == Shown::kRight) return false;
  Unauthorized(res, shown, shown == Shown::kWrong ? kTokenWrongText : kTokenMissingText);
  return true;
}

bool AccessGuard::Demand(const httplib::Request& req, httplib::Response& res,
                         std::string_view reason) {
  // Unlike Refuse, this checks in either mode.
  const std::string token = KnownToken();
  const Shown shown = Check(req, token);
  if (shown == Shown::kRight) return true;
  std::string text(shown == Shown::kWrong ? kTokenWrongText : reason);
  if (options_.mode == AccessMode::kOpen) {
    // On loopback the user may not have a token yet: make it now and say where it is.
    // Beyond loopback the path is not told to a client that has not shown the token.
    (void)Token();
    text += "（令牌在 " + options_.token_path + " 文件中）";
  } else {
    // Beyond loopback, only the file's name is given, not its path.
    text += "（令牌在数据目录的 access_token 文件中）";
  }
  Unauthorized(res, shown, text);
  return false;
}

void AccessGuard::Login(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    SetHeader(res, "Allow", "POST");
    WriteError(res, 405, "请用 POST 提交访问令牌");
    return;
  }
  std::string given;
  // A body that is not JSON or lacks "token" leaves `given` empty, which is answered as missing
  // and not counted as a failure.
  if (Result<json::Document> doc = json::Document::ParseFirstValue(req.body)) {
    (void)json::DecodeObject(doc->Root(), {json::Bind("token", given)});
  }
  given = std::string(TrimBlanks(given));
  // KnownToken does not make a token, so login fails as wrong until a token file exists.
  const std::string token = KnownToken();
  if (given.empty()) {
    Unauthorized(res, Shown::kNone, kTokenMissingText);
    return;
  }
  if (token.empty() || !TokensEqual(given, token)) {
    Unauthorized(res, Shown::kWrong, kTokenWrongText);
    return;
  }
  // The cookie carries the token itself; no-store keeps the response that sets it out of caches.
  SetHeader(res, "Set-Cookie", options_.cookie_name + "=" + token + std::string(kCookieAttributes));
  SetHeader(res, "Cache-Control", "no-store");
  WriteOk(res, "已登录");
}

}  // namespace qelva
