/*
 * Tests the HTTP access guard in three layers. The pure helpers come first: which bind address
 * needs a token, parsing the setting, extracting bearer and cookie tokens, token shape, comparison
 * and generation, and the login address. Then come the token file's creation and permissions.
 * Last, a whole service started by ServiceFixture is driven over HTTP to check which paths demand
 * the token, how login sets the cookie, that loopback stays open except for moving the AI base
 * address, and that repeated wrong tokens are delayed for their sender alone. Each service test
 * builds its own fixture and token, so nothing carries over between tests.
 */
#include "http/access.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

using testing::ServiceFixture;
using testing::TempDir;

// A 64-character lowercase hex token of the shape NewToken produces. It serves both as a
// well-formed token and, in the service tests, as a wrong one, since the service's own token is
// generated fresh.
constexpr std::string_view kGoodToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Permission bits of `path` (setuid, setgid, sticky and rwx), with the file type masked off. A
// failed stat gives 0, which no expected mode equals, so a missing file fails the comparison
// rather than the test crashing.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The exact JSON body of a refusal, trailing newline included; ErrorBody("x") gives {"error":"x"}
// and a newline. The text is inserted without escaping.
std::string ErrorBody(std::string_view text) {
  return "{\"error\":\"" + std::string(text) + "\"}\n";
}

// Loopback names (any 127.x address, ::1 with or without brackets, localhost in any case) stay
// open unless the setting requires a token. Wildcard, empty, private, link-local and named hosts
// get token mode, and required turns every host in the table, loopback included, into token mode.
TEST(AccessMode, TokenEverywhereButLoopbackUnlessRequired) {
  struct Case {
    const char* host;
    bool required;
    AccessMode want;
  };
  const Case cases[] = {
      {"127.0.0.1", false, AccessMode::kOpen},    {"127.1.2.3", false, AccessMode::kOpen},
      {"::1", false, AccessMode::kOpen},          {"[::1]", false, AccessMode::kOpen},
      {"localhost", false, AccessMode::kOpen},    {"LocalHost", false, AccessMode::kOpen},
      {"0.0.0.0", false, AccessMode::kToken},     {"::", false, AccessMode::kToken},
      {"[::]", false, AccessMode::kToken},        {"", false, AccessMode::kToken},
      {"192.168.1.5", false, AccessMode::kToken}, {"10.0.0.1", false, AccessMode::kToken},
      {"fe80::1", false, AccessMode::kToken},     {"db.example", false, AccessMode::kToken},
      {"127.0.0.1", true, AccessMode::kToken},    {"::1", true, AccessMode::kToken},
      {"localhost", true, AccessMode::kToken},    {"0.0.0.0", true, AccessMode::kToken},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccessModeFor(c.host, c.required), c.want)
        << "host \"" << c.host << "\" required=" << c.required;
  }
}

// Only auto and required are accepted, case-insensitively and with blanks trimmed, and the empty
// setting means auto. Every other word, even a near one like require, is an error whose message
// quotes the word.
TEST(AccessMode, SettingIsAutoOrRequired) {
  const std::pair<const char*, bool> known[] = {
      {"", false}, {"auto", false}, {"AUTO", false}, {"required", true}, {" Required ", true}};
  for (const auto& [text, want] : known) {
    const Result<bool> got = ParseAccessSetting(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  for (const char* text : {"off", "no", "0", "1", "yes", "require"}) {
    const Result<bool> got = ParseAccessSetting(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().message.find(text), std::string::npos) << got.error().message;
  }
}

// The scheme matches in any case and may be surrounded by blanks or tabs; the token is trimmed at
// both ends but kept whole inside. A missing token, no separator after the scheme (Bearerabc) or
// another scheme gives nullopt.
TEST(AccessParsing, BearerTokens) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},
      {"BEARER\tabc  ", "abc"},    {"  Bearer   abc", "abc"},
      {"Bearer a b", "a b"},  // not a token; compared as it is and refused
      {"Bearer", std::nullopt},    {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt}, {"Basic YWxhZGRpbjpvcGVu", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(BearerToken(header), want) << "\"" << header << "\"";
  }
}

// Names and values are trimmed and one pair of quotes is stripped. Only the exact name counts,
// with no prefix or suffix match, and every occurrence is returned in order. An empty value is
// kept as "", and entries without a name or without an equals sign are skipped.
TEST(AccessParsing, CookieValuesOfOneName) {
  using Values = std::vector<std::string_view>;
  const std::pair<const char*, Values> cases[] = {
      {"qelva_token_5000=abc", {"abc"}},
      {"a=1; qelva_token_5000=abc; b=2", {"abc"}},
      {"qelva_token_5000=\"abc\"", {"abc"}},
      {"  qelva_token_5000 = abc ;", {"abc"}},
      {"qelva_token_5000=one; qelva_token_5000=two", {"one", "two"}},
      {"qelva_token_5000=", {""}},
      {"qelva_token_5001=abc; qelva_token_500=abc; xqelva_token_5000=abc", {}},
      {"qelva_token_5000; =abc; ;;", {}},
      {"", {}},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(CookieValues(header, "qelva_token_5000"), want) << "\"" << header << "\"";
  }
}

// Well-formed means 32 to 256 characters from the base64url alphabet: 31 or 257 fail, as do
// blanks, separators, padding and non-ASCII bytes.
TEST(AccessParsing, WellFormedTokensAndComparison) {
  EXPECT_TRUE(IsWellFormedToken(kGoodToken));
  EXPECT_TRUE(IsWellFormedToken("AbCdEfGhIjKlMnOpQrStUvWxYz-_0123"));  // base64url, 32
  EXPECT_TRUE(IsWellFormedToken(std::string(256, 'a')));
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(257, 'a'), std::string(), std::string(kGoodToken) + " ",
        std::string(kGoodToken) + ";", std::string(40, 'a') + "=", std::string(40, 'a') + "\xe4"}) {
    EXPECT_FALSE(IsWellFormedToken(bad)) << bad;
  }

  const std::string token(kGoodToken);
  EXPECT_TRUE(TokensEqual(token, token));
  // last differs from token only in its final character (kGoodToken ends in f, so it becomes e),
  // so a comparison that stopped before the end would wrongly accept it.
  std::string last = token;
  last.back() = 'e';
  for (const std::string& other :
       {last, token.substr(1), token + "0", std::string(), std::string("0")}) {
    EXPECT_FALSE(TokensEqual(other, token)) << other;
  }
  // The empty pair is checked on its own because TokensEqual must not accept two empty strings as
  // a match.
  EXPECT_FALSE(TokensEqual("", "")) << "no token matches nothing";
}

// Two calls must give different 64-character lowercase hex strings, each of which also passes
// IsWellFormedToken.
TEST(AccessParsing, NewTokensAreRandomHex) {
  const Result<std::string> a = NewToken();
  const Result<std::string> b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64U);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_TRUE(IsWellFormedToken(*a));
  EXPECT_NE(*a, *b);
}

// The arguments are host, port, token and the machine's name, and the token goes into the URL
// fragment. Wildcard or empty hosts are replaced by the machine's name (box here), and IPv6
// literals are bracketed exactly once even when already bracketed. Other hosts are used as given.
TEST(AccessParsing, LoginAddresses) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.5", "http://192.168.1.5:5000/#token=T"},
      {"0.0.0.0", "http://box:5000/#token=T"},
      {"", "http://box:5000/#token=T"},
      {"::", "http://box:5000/#token=T"},
      {"fe80::1", "http://[fe80::1]:5000/#token=T"},
      {"[2001:db8::5]", "http://[2001:db8::5]:5000/#token=T"},
      {"127.0.0.1", "http://127.0.0.1:5000/#token=T"},
      {"qelva.example", "http://qelva.example:5000/#token=T"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginAddress(c.host, "5000", "T", "box"), c.want) << c.host;
  }
}

// The token file is made once, 0600 whatever the umask, and read back by a later guard
// (a restart); a wider file left by hand is tightened.
TEST(AccessToken, MadeOncePrivateAndKeptAcrossStarts) {
  // Both an open umask (0) and a strict one (077) must still yield exactly 0600, so the file's
  // mode cannot come from the umask.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    TempDir dir;
    const std::string path = dir.file("access_token");
    // The umask is process-wide, so it is restored right after Token creates the file and before
    // any assertion can return early.
    const mode_t old_mask = ::umask(mask);
    AccessOptions options{.mode = AccessMode::kToken, .token_path = path};
    AccessGuard first(options);
    // Token reports through its out-parameter whether it wrote a new file; the first call must
    // create one holding the token and a newline.
    bool created = false;
    const Result<std::string> token = first.Token(&created);
    ::umask(old_mask);
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_TRUE(created);
    EXPECT_EQ(ModeOf(path), 0600U) << "umask " << mask;
    EXPECT_EQ(ReadFile(path).value(), *token + "\n");
    EXPECT_EQ(first.Token(&created).value(), *token);
    EXPECT_FALSE(created);

    // Widen the file by hand; a new guard reading it, as after a restart, must keep the same token
    // and tighten the mode back to 0600.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    AccessGuard second(options);
    EXPECT_EQ(second.Token(&created).value(), *token);
    EXPECT_FALSE(created);
    EXPECT_EQ(ModeOf(path), 0600U);
  }
}

// A token written by hand (hex or base64url, with a line end) is used as it is; a file that
// holds no token stops the start and is left for the user to look at.
TEST(AccessToken, HandWrittenFiles) {
  TempDir dir;
  // Leading blanks and the CRLF line end are trimmed, and the remaining 38-character base64url
  // token is used verbatim.
  const std::string own = "AbCdEfGhIjKlMnOpQrStUvWxYz-_0123456789";
  const std::string path = dir.Write("own", "  " + own + "\r\n");
  EXPECT_EQ(AccessGuard({.token_path = path}).Token().value(), own);

  // An empty file, a too-short token and a token followed by extra text are each refused with an
  // error naming the file, and the file's content is left exactly as it was.
  for (const std::string& bad :
       {std::string(""), std::string("short\n"), std::string(kGoodToken) + " extra"}) {
    const std::string bad_path = dir.Write("bad", bad);
    const Result<std::string> token = AccessGuard({.token_path = bad_path}).Token();
    ASSERT_FALSE(token) << bad;
    EXPECT_NE(token.error().message.find(bad_path), std::string::npos) << token.error().message;
    EXPECT_EQ(ReadFile(bad_path).value(), bad);
  }

  // A token path under a folder that does not exist is an error whose message names the missing
  // folder.
  const Result<std::string> no_dir =
      AccessGuard({.token_path = dir.file("missing/dir/access_token")}).Token();
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().message.find("missing/dir"), std::string::npos);
}

// A service in token mode, as beyond loopback: every API path but the health check and the
// login needs the token, by cookie or bearer header; the page itself loads without it.
TEST(AccessService, ApiNeedsTheTokenByCookieOrBearer) {
  // The third argument sets the access options. Cookie names carry a per-service suffix, and this
  // fixture's is qelva_token_test, so a qelva_token_5000 cookie belongs to some other service.
  ServiceFixture service({}, "", {.mode = AccessMode::kToken});
  const std::string token = service.access().Token().value();
  auto client = service.Client();
  const std::string cookie = "qelva_token_test=" + token;
  std::string wrong = token;
  // wrong differs from token in one character only (index 10 becomes b if it was a, otherwise a),
  // so it keeps the same length and stays well-formed.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';

  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
    std::string body;  // "" for any
  };
  // Missing and wrong get different texts. A token in a place the guard does not read (another
  // cookie name, the Basic scheme) counts as missing, while a well-formed token that does not
  // match counts as wrong. A right cookie is accepted even alongside a wrong bearer header.
  const Case cases[] = {
      {"no token", {}, 401, ErrorBody(kTokenMissingText)},
      {"wrong bearer", {{"Authorization", "Bearer " + wrong}}, 401, ErrorBody(kTokenWrongText)},
      {"wrong cookie", {{"Cookie", "qelva_token_test=" + wrong}}, 401, ErrorBody(kTokenWrongText)},
      {"short token",
       {{"Authorization", "Bearer " + token.substr(1)}},
       401,
       ErrorBody(kTokenWrongText)},
      {"another port's cookie",
       {{"Cookie", "qelva_token_5000=" + token}},
       401,
       ErrorBody(kTokenMissingText)},
      {"basic scheme", {{"Authorization", "Basic " + token}}, 401, ErrorBody(kTokenMissingText)},
      {"right bearer", {{"Authorization", "Bearer " + token}}, 200, "[]\n"},
      {"right bearer, other case", {{"Authorization", "bearer  " + token}}, 200, "[]\n"},
      {"right cookie", {{"Cookie", "a=b; " + cookie + "; c=d"}}, 200, "[]\n"},
      {"right cookie, wrong bearer",
       {{"Cookie", cookie}, {"Authorization", "Bearer " + wrong}},
       200,
       "[]\n"},
  };
  for (const Case& c : cases) {
    auto res = client.Get("/api/connections", c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(res->body, c.body) << c.what;
    // Every refusal is JSON and carries a Bearer challenge naming the qelva realm.
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.what;
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer realm=\"qelva\"") << c.what;
    }
  }

  // Every method and path under /api, the unknown and the uncleaned ones too.
  for (const char* path : {"/api", "/api/", "/api/settings", "/api/nothing", "/api/login/",
                           "/api/export/html/1", "/api/health/"}) {
    // The exemptions for login and health hold only for their exact paths, so /api/login/ and
    // /api/health/ are refused too. Unknown paths answer 401, not 404, for every method.
    for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
      httplib::Request req;
      req.method = method;
      req.path = path;
      auto res = client.send(req);
      ASSERT_TRUE(res) << method << " " << path;
      EXPECT_EQ(res->status, 401) << method << " " << path;
    }
  }
  // Nothing was changed by the refused requests.
  auto settings =
      client.Post("/api/settings", R"({"ai_base_url":"http://10.0.0.66"})", "application/json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 401);
  EXPECT_EQ(service.settings().snapshot().AIBaseURL, "");

  // The page's static files and the health check load without any token.
  for (const char* open : {"/", "/main.js", "/views/docs.js", "/api/health"}) {
    auto res = client.Get(open);
    ASSERT_TRUE(res) << open;
    EXPECT_EQ(res->status, 200) << open;
  }
}

// Login takes the token from a JSON body and trims blanks around it. A well-formed token that does
// not match is wrong, while an empty or absent token, a non-string token or a body that is not
// JSON counts as missing. No refusal sets a cookie, and GET on the login path answers 405.
TEST(AccessService, LoginSetsAPrivateCookie) {
  ServiceFixture service({}, "", {.mode = AccessMode::kToken});
  const std::string token = service.access().Token().value();
  auto client = service.Client();

  const std::pair<std::string, std::string> refused[] = {
      {R"({"token":"0123456789abcdef0123456789abcdef"})", ErrorBody(kTokenWrongText)},
      {R"({"token":""})", ErrorBody(kTokenMissingText)},
      {R"({})", ErrorBody(kTokenMissingText)},
      {R"(not json)", ErrorBody(kTokenMissingText)},
      {R"({"token":1})", ErrorBody(kTokenMissingText)},
  };
  for (const auto& [body, want] : refused) {
    auto res = client.Post("/api/login", body, "application/json");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 401) << body;
    EXPECT_EQ(res->body, want) << body;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << body;
  }
  auto get = client.Get("/api/login");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  auto res = client.Post("/api/login", "{\"token\":\" " + token + " \"}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":\"已登录\"}\n");
  const std::string set_cookie = res->get_header_value("Set-Cookie");
  // The cookie is HttpOnly, SameSite=Strict, valid for the whole site and kept for a year
  // (31536000 seconds).
  EXPECT_EQ(set_cookie,
            "qelva_token_test=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");

  // Only the name=value part before the first semicolon is sent back, as a browser would send it.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto after = client.Get("/api/scans?light=1", {{"Cookie", cookie}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// On loopback nothing changes: no token, no token file, and the cross-site guard still
// refuses other sites (in token mode as well).
TEST(AccessService, LoopbackAnswersWithoutTokenAndCrossSiteStaysRefused) {
  // Default options on loopback give open mode, so reads and same-site saves answer 200 without
  // any token.
  ServiceFixture open;
  auto client = open.Client();
  for (const char* path : {"/api/connections", "/api/scans", "/api/settings"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  auto same_base = client.Post("/api/settings", R"({"ai_model":"m2"})", "application/json");
  ASSERT_TRUE(same_base);
  EXPECT_EQ(same_base->status, 200);
  // No token file exists while nothing on loopback has needed a token.
  EXPECT_FALSE(std::filesystem::exists(open.DataFile("access_token")));

  ServiceFixture guarded({}, "", {.mode = AccessMode::kToken});
  const std::string token = guarded.access().Token().value();
  // A foreign Origin is refused with 403 even when the right bearer token is sent, in open and
  // token mode alike.
  for (ServiceFixture* service : {&open, &guarded}) {
    auto res = service->Client().Get("/api/connections", {{"Origin", "http://evil.example"},
                                                          {"Authorization", "Bearer " + token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
}

// On loopback a new AI base address takes the token: the first refusal makes the token
// file and names it; the token from it, by bearer header or login cookie, lets the change
// through. Saves that keep the address need nothing.
TEST(AccessService, NewAIBaseAddressTakesTheTokenOnLoopback) {
  Config config;
  config.AIBaseURL = "https://api.deepseek.com";
  ServiceFixture service(config);
  auto client = service.Client();
  const std::string token_path = service.DataFile("access_token");

  // Saves that keep the configured address, send it empty or leave it out all pass without a
  // token.
  const char* keeps[] = {
      R"({"ai_base_url":"https://api.deepseek.com","ai_model":"m2"})",
      R"({"ai_base_url":"","ai_key":"sk-0123456789"})",
      R"({"system_prompt":"p"})",
  };
  for (const char* body : keeps) {
    auto res = client.Post("/api/settings", body, "application/json");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 200) << body;
  }
  EXPECT_FALSE(std::filesystem::exists(token_path));

  const std::string moves = R"({"ai_base_url":"http://10.0.0.66","ai_model":"m3"})";
  // The first save that moves the address is refused, and that refusal creates the token file with
  // mode 0600; the error names the file's path.
  auto refused = client.Post("/api/settings", moves, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body,
            ErrorBody("修改 AI Base URL 需要访问令牌（令牌在 " + token_path + " 文件中）"));
  EXPECT_EQ(ModeOf(token_path), 0600U);
  Config now = service.settings().snapshot();
  EXPECT_EQ(now.AIBaseURL, "https://api.deepseek.com");
  EXPECT_EQ(now.AIModel, "m2") << "a refused save changes nothing";

  // The file holds the 64-character token followed by a newline, and substr drops the newline.
  const std::string token = ReadFile(token_path).value().substr(0, 64);
  // A wrong bearer token gets the wrong-token text plus the same hint naming the file.
  auto wrong =
      client.Post("/api/settings", {{"Authorization", "Bearer " + std::string(kGoodToken)}}, moves,
                  "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->body,
            ErrorBody(std::string(kTokenWrongText) + "（令牌在 " + token_path + " 文件中）"));

  auto bearer = client.Post("/api/settings", {{"Authorization", "Bearer " + token}}, moves,
                            "application/json");
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 200);
  EXPECT_EQ(service.settings().snapshot().AIBaseURL, "http://10.0.0.66");

  // Login also works on loopback, and its cookie alone is then enough to authorise the next
  // address change.
  auto login = client.Post("/api/login", "{\"token\":\"" + token + "\"}", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string set_cookie = login->get_header_value("Set-Cookie");
  auto by_cookie =
      client.Post("/api/settings", {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}},
                  R"({"ai_base_url":"http://127.0.0.1:9"})", "application/json");
  ASSERT_TRUE(by_cookie);
  EXPECT_EQ(by_cookie->status, 200);
  EXPECT_EQ(service.settings().snapshot().AIBaseURL, "http://127.0.0.1:9");
}

// Wrong tokens past the allowance wait before their answer; requests without a token are
// not counted, and a client with the right token is answered while another waits.
TEST(AccessService, RepeatedWrongTokensAreSlowedForThemAlone) {
  // With two failures allowed, the third and later wrong tokens wait failure_delay (3 s) before
  // their 401.
  const auto delay = std::chrono::seconds(3);
  ServiceFixture service(
      {}, "", {.mode = AccessMode::kToken, .failures_allowed = 2, .failure_delay = delay});
  const std::string token = service.access().Token().value();
  const httplib::Headers wrong = {{"Authorization", "Bearer " + std::string(kGoodToken)}};

  const auto start = std::chrono::steady_clock::now();
  // Five requests carrying no token must be answered at once, because a missing token is not
  // counted as a failure.
  for (int i = 0; i < 5; ++i) {
    auto res = service.Client().Get("/api/connections");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  // Two wrong tokens use up the allowance without delay, so all seven requests so far must finish
  // in under 3 s.
  for (int i = 0; i < 2; ++i) {
    auto res = service.Client().Get("/api/connections", wrong);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, delay) << "held back within the allowance";

  std::atomic<bool> answered{false};
  std::chrono::steady_clock::duration waited{};
  // The third wrong token, sent through login on another thread, is the first one to be delayed.
  std::thread slowed([&] {
    const auto sent = std::chrono::steady_clock::now();
    auto res = service.Client().Post("/api/login", R"({"token":"nope"})", "application/json");
    waited = std::chrono::steady_clock::now() - sent;
    answered = true;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  });
  // Gives the slowed request 200 ms to reach the server and start waiting before the right token
  // is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto right = service.Client().Get("/api/connections", {{"Authorization", "Bearer " + token}});
  // answered is read before the join: had the right request queued behind the delayed one,
  // answered would already be true at this point.
  const bool right_first = !answered;
  slowed.join();
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_TRUE(right_first) << "the right token waited for the wrong one";
  // The delayed login must have taken at least the full 3 s.
  EXPECT_GE(waited, delay);
}

}  // namespace
}  // namespace qelva
