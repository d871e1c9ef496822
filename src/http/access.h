// The access token: what a request must show when the service is reachable beyond this
// machine, and for the settings that decide where secrets are sent.
//
// A service listening on a loopback address answers its API to anyone on this machine
// (the cross-site guard keeps other sites out). Listening on any other address, or when
// QELVA_ACCESS_TOKEN=required, every "/api" request but the health check and the login
// must carry the token: in the cookie that the login sets, or as "Authorization: Bearer
// <token>". The token is 32 random bytes in hexadecimal, kept in the data directory
// (mode 0600) and the same across restarts.
//
// Thread-safe: the token and the count of recent failures are read and changed under
// one lock; no lock is held while a refused request waits.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace qelva {

// The file in the data directory that holds the token.
inline constexpr std::string_view kAccessTokenFile = "access_token";

enum class AccessMode {
  kOpen,   // loopback: the API answers without a token
  kToken,  // every "/api" request needs the token
};

// The value of QELVA_ACCESS_TOKEN: "" or "auto" (the listen address decides) gives
// false, "required" (token on every address) true; any other value fails, naming it.
[[nodiscard]] Result<bool> ParseAccessSetting(std::string_view setting);

// kToken when `required` or when `listen_host` is not a loopback address or "localhost"
// ("" and "0.0.0.0" and "::" listen on every address); kOpen otherwise.
AccessMode AccessModeFor(std::string_view listen_host, bool required);

// ---- Parsing --------------------------------------------------------------------------

// Whether `token` may be a token: 32 to 256 letters, digits, "-" and "_" (hexadecimal and
// base64url both fit), so it goes into a cookie and a header unquoted.
bool IsWellFormedToken(std::string_view token);

// The credentials of an Authorization header value "Bearer <token>": the scheme in any
// letter case, blanks around the token dropped. nullopt for another scheme or an empty
// token.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// Every value of the cookie `name` in a Cookie header value ("a=1; b=2"), in order; a
// value in double quotes without them. Pairs without "=" are skipped.
std::vector<std::string_view> CookieValues(std::string_view cookie_header, std::string_view name);

// Whether `given` equals `expected`, in a time that depends on the length of `expected`
// only, never on where the two first differ.
bool TokensEqual(std::string_view given, std::string_view expected);

// A new token: 32 bytes from the system's random source as 64 lowercase hex digits.
[[nodiscard]] Result<std::string> NewToken();

// The address to open the page with the token, e.g. "http://192.168.1.5:5000/#token=…".
// The token travels in the fragment, which the browser never sends, so it stays out of
// request lines and proxy logs; the page logs in with it and drops it from the address.
// An address that listens everywhere ("", "0.0.0.0", "::") shows as `machine_name`; an
// IPv6 address in brackets.
std::string LoginAddress(std::string_view listen_host, std::string_view port,
                         std::string_view token, std::string_view machine_name);

// ---- The guard ------------------------------------------------------------------------

struct AccessOptions {
  AccessMode mode = AccessMode::kOpen;
  std::string token_path{};   // the token file, normally <data dir>/access_token
  std::string cookie_name{};  // one per port, so two services on one machine keep theirs
  // Wrong tokens beyond `failures_allowed` within `failure_window` are each answered
  // after `failure_delay`. Requests without any token are not counted.
  int failures_allowed = 5;
  std::chrono::milliseconds failure_window{60'000};
  std::chrono::milliseconds failure_delay{1'000};
};

// 401 texts, also read by the page.
inline constexpr std::string_view kTokenMissingText =
    "需要访问令牌：请用服务启动时打印的登录地址打开页面，或输入数据目录中 access_token "
    "文件里的令牌";
inline constexpr std::string_view kTokenWrongText = "访问令牌错误";

class AccessGuard final {
 public:
  explicit AccessGuard(AccessOptions options);
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;

  AccessMode Mode() const { return options_.mode; }
  const std::string& TokenPath() const { return options_.token_path; }

  // The token: read from the token file (its mode tightened to 0600), or made and
  // written there (mode 0600) when the file does not exist. Fails, changing nothing, when
  // the file cannot be read or written or holds no well-formed token; `created` tells
  // whether this call made it.
  [[nodiscard]] Result<std::string> Token(bool* created = nullptr);

  // In token mode, answers 401 and returns true for a request under "/api" other than
  // "/api/health" and "/api/login" that does not carry the token; returns false, leaving
  // the answer alone, otherwise.
  bool Refuse(const httplib::Request& req, httplib::Response& res);

  // Whether the request carries the token, whatever the mode. When it does not, answers
  // 401 with `reason` (or, for a wrong token, kTokenWrongText) and where the token is: on
  // loopback the token file's path (the token is made if there is none yet, so that the
  // user can read it there).
  bool Demand(const httplib::Request& req, httplib::Response& res, std::string_view reason);

  // POST /api/login with {"token": "…"}: the right token is answered 200 {"ok": …} and a
  // cookie holding it (HttpOnly, SameSite=Strict, Path=/); a wrong one 401. Other
  // methods answer 405.
  void Login(const httplib::Request& req, httplib::Response& res);

 private:
  enum class Shown { kNone, kWrong, kRight };
  // What the request's cookie and Authorization header show, compared with `token`.
  Shown Check(const httplib::Request& req, std::string_view token) const;
  // Answers 401 with `text`; a wrong token is counted and, past the allowance, answered
  // only after the delay.
  void Unauthorized(httplib::Response& res, Shown shown, std::string_view text);
  // The token without creating it: "" when there is none yet or it cannot be read.
  std::string KnownToken();

  const AccessOptions options_;
  Mutex mu_;
  std::optional<std::string> token_ GUARDED_BY(mu_);
  std::deque<std::chrono::steady_clock::time_point> failures_ GUARDED_BY(mu_);
};

}  // namespace qelva
