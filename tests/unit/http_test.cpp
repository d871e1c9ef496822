/*
 * Tests the HTTP layer: Router pattern matching, path cleaning and redirects, the answer helpers
 * (JSON, escaped errors, file serving and its content types), request parameter parsing, the
 * cross-site guard, and the Server's concurrency, connection handling, listen errors and shutdown.
 * TestServer runs a Server on a kernel-chosen loopback port on its own thread and stops and joins
 * it when destroyed. Most tests route through ProductRouter, which mixes real handlers with Tag
 * handlers that echo their name, method and path, so an answer shows which pattern matched.
 * RawExchange sends exact bytes the httplib client would not send, and some tests read
 * /proc/self/fd to inspect descriptors the in-process server holds.
 */
#include "http/http.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "support/http_checks.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

namespace fs = std::filesystem;

// A refused pattern is recorded as a test failure without stopping, so the remaining routes still
// get registered.
void Add(Router& router, const std::string& pattern, Handler handler) {
  const Status s = router.Handle(pattern, std::move(handler));
  EXPECT_TRUE(s) << pattern << ": " << s.error().message;
}

// Answers "<name> <method> <path>" as plain text.
Handler Tag(std::string name) {
  // The name is captured by value, so the handler keeps its own copy after Tag returns.
  return [name](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(name + " " + req.method + " " + req.path, "text/plain");
  };
}

// A server on a free loopback port, serving until the object goes.
class TestServer {
 public:
  explicit TestServer(Router router, std::string_view allowed = "")
      : server_(std::move(router), allowed) {
    // Port "0" lets the kernel choose a free port, which Bind returns; a constructor cannot hand
    // back a Status, so failure throws.
    auto port = server_.Bind("127.0.0.1", "0");
    if (!port) throw std::runtime_error(port.error().message);
    port_ = *port;
    // served_ is written by the serving thread when Serve returns and is only safe to read after
    // the join in the destructor.
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  ~TestServer() {
    // Stop comes first because join waits for Serve to return.
    server_.Stop();
    thread_.join();
  }

  int port() const { return port_; }
  Server& server() { return server_; }

  // A client that sends paths as given (already encoded) and never follows redirects.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    // URL encoding is off, so test paths such as %2e%2e reach the server exactly as written; the
    // 60-second read timeout covers the slow tests.
    client.set_url_encode(false);
    client.set_read_timeout(60, 0);
    return client;
  }

 private:
  Server server_;
  int port_ = 0;
  std::thread thread_;
  Status served_;
};

// A socket connected to `port` on the loopback address, or -1.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed before returning -1, so no descriptor is left open.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` over a fresh connection and returns everything the server sends back
// until it closes (or 20 s pass).
std::string RawExchange(int port, const std::string& request) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < request.size()) {
    // The send loop covers partial sends; MSG_NOSIGNAL keeps the process from being killed by
    // SIGPIPE if the server closes first, as it may after a 414.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The routes most tests use: the product's own shape plus a few probes.
Router ProductRouter() {
  // Patterns ending in "/" match as prefixes and the others match only themselves; "/" catches
  // whatever no longer pattern takes.
  Router router;
  Add(router, "/api/health", health);
  Add(router, "/api/export/html/", Tag("html"));
  Add(router, "/api/export/markdown/", Tag("markdown"));
  Add(router, "/tree/", Tag("tree"));
  Add(router, "/tree/deep/", Tag("deep"));
  Add(router, "/exact", Tag("exact"));
  Add(router, "/api/fail", [](const httplib::Request&, httplib::Response& res) {
    WriteError(res, 400, "bad <input> & \"more\"");
  });
  Add(router, "/api/file", [](const httplib::Request& req, httplib::Response& res) {
    serveFile(res, QueryValue(req, "path"));
  });
  Add(router, "/api/form", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(FormValue(req, "a") + "|" + QueryValue(req, "a"), "text/plain");
  });
  Add(router, "/", ServeWebApp);
  return router;
}

// ---------------------------------------------------------------------------------------
// Routing

TEST(HttpRouter, RoutesRedirectsAndNotFound) {
  TestServer server(ProductRouter());
  auto client = server.Client();
  struct Case {
    std::string path;
    int status;
    std::string body_or_location;  // the body for 200 and 404, the Location for 301
  };
  // "/tree/deeper" does not start with "/tree/deep/", so "/tree/" takes it; "/exact/" misses the
  // exact pattern and falls to the plain 404; a path with a query keeps it when redirected to the
  // slashed prefix; "/index.html" and "/sub/index.html" redirect relatively to "./".
  const Case cases[] = {
      // Exact and prefix patterns, longest match.
      {"/exact", 200, "exact GET /exact"},
      {"/exact/", 404, "404 page not found\n"},
      {"/exact/more", 404, "404 page not found\n"},
      {"/api/export/html/12", 200, "html GET /api/export/html/12"},
      {"/api/export/html/", 200, "html GET /api/export/html/"},
      {"/api/export/markdown/7?x=1", 200, "markdown GET /api/export/markdown/7"},
      {"/tree/a/b", 200, "tree GET /tree/a/b"},
      {"/tree/deep/a", 200, "deep GET /tree/deep/a"},
      {"/tree/deeper", 200, "tree GET /tree/deeper"},
      {"/api/unknown", 404, "404 page not found\n"},
      {"/nothing.txt", 404, "404 page not found\n"},
      // A prefix pattern without its slash.
      {"/api/export/html", 301, "/api/export/html/"},
      {"/api/export/html?scan=3&x=1", 301, "/api/export/html/?scan=3&x=1"},
      {"/tree/deep", 301, "/tree/deep/"},
      {"//api//export//html", 301, "/api/export/html/"},
      // Paths that are not clean.
      {"/a/./b", 301, "/a/b"},
      {"/a//b", 301, "/a/b"},
      {"/a/../b", 301, "/b"},
      {"/a/b/..", 301, "/a"},
      {"/a/%2e%2e/b", 301, "/b"},
      {"/%2E%2E/%2e%2e/api/health", 301, "/api/health"},
      {"/a/./b/", 301, "/a/b/"},
      {"/x/../api/health?q=1&r=2", 301, "/api/health?q=1&r=2"},
      {"/a/b/", 404, "404 page not found\n"},
      // The page and its redirect.
      {"/index.html", 301, "./"},
      {"/index.html?v=2", 301, "./?v=2"},
      {"/sub/index.html", 301, "./"},
      {"/index.html/", 301, "../index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(res->get_header_value("Location"), c.body_or_location);
    } else {
      EXPECT_EQ(res->body, c.body_or_location);
    }
    // Every 404 must carry the plain-text type with its charset.
    if (c.status == 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(HttpRouter, RedirectCarriesLinkForGetOnly) {
  TestServer server(ProductRouter());
  auto client = server.Client();
  auto get = client.Get("/api/export/html");
  ASSERT_TRUE(get);
  // A GET redirect carries a small HTML link to the new place; the POST below gets the same status
  // and Location but an empty body.
  EXPECT_EQ(get->body, "<a href=\"/api/export/html/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto post = client.Post("/api/export/html", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 301);
  EXPECT_EQ(post->get_header_value("Location"), "/api/export/html/");
  EXPECT_EQ(post->body, "");
}

TEST(HttpRouter, RedirectLocationIsEscaped) {
  TestServer server(ProductRouter());
  struct Case {
    std::string target;
    std::string location;
  };
  // The path is escaped for a URL; the query string goes back as it came.
  const Case cases[] = {
      {"/a%20b/../c%20d", "/c%20d"},
      {"/x/../%E4%B8%AD%3F%23/", "/%E4%B8%AD%3F%23/"},
      {"/x/../a;b,c@d:e$f&g=h+i~j", "/a;b,c@d:e$f&g=h+i~j"},
      {"/x/../y?q=%20%3C&r=<\xE4>", "/y?q=%20%3C&r=<%e4>"},
      {"/api/export/html?x=%20", "/api/export/html/?x=%20"},
      {"/x/..?", "/"},
  };
  for (const auto& c : cases) {
    const std::string reply =
        RawExchange(server.port(), "GET " + c.target +
                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 301")) << c.target << "\n" << reply;
    EXPECT_NE(reply.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos)
        << c.target << "\n"
        << reply;
  }
}

TEST(HttpRouter, ServesThePageAtRoot) {
  TestServer server(ProductRouter());
  auto client = server.Client();
  testing::ExpectServesThePage(client);
}

TEST(HttpRouter, RejectsBadPatterns) {
  Router router;
  // Duplicate patterns, the empty pattern, a pattern without a leading slash and an empty handler
  // are all refused.
  EXPECT_TRUE(router.Handle("/a", health));
  EXPECT_FALSE(router.Handle("/a", health));  // twice
  EXPECT_FALSE(router.Handle("", health));
  EXPECT_FALSE(router.Handle("api/x", health));
  EXPECT_FALSE(router.Handle("/b", Handler()));
}

TEST(HttpRouter, CleanPath) {
  // Empty and relative input gain a leading slash, a trailing slash is kept, ".." never climbs
  // above the root ("/a/b/../../.." gives "/"), and names like "..." or "a..b" are ordinary.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a/", "/a/"},
      {"/a/b/../../..", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a..b/.c", "/a..b/.c"},
      {"/a///b//", "/a/b/"},
      {"/.../x", "/.../x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << "input: " << in;
}

// ---------------------------------------------------------------------------------------
// Answers

TEST(HttpAnswers, HealthForAnyMethod) {
  TestServer server(ProductRouter());
  auto client = server.Client();
  std::vector<httplib::Result> results;
  results.push_back(client.Get("/api/health"));
  results.push_back(client.Post("/api/health", "x=1", "application/x-www-form-urlencoded"));
  for (const auto& res : results) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

TEST(HttpAnswers, ErrorTextIsEscaped) {
  TestServer server(ProductRouter());
  auto res = server.Client().Get("/api/fail");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, "{\"error\":\"bad \\u003cinput\\u003e \\u0026 \\\"more\\\"\"}\n");
}

TEST(HttpAnswers, WriteJSONKeepsStatusWhenEncodingFails) {
  httplib::Response res;
  res.set_header("Content-Type", "text/html");
  // The Content-Type set beforehand is replaced, not duplicated, and < > in values are escaped.
  writeJSON(res, 201, std::map<std::string, std::string>{{"k", "<v>"}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"k\":\"\\u003cv\\u003e\"}\n");
  EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");

  httplib::Response failed;
  // When encoding has failed, the given status is still kept with an empty body and the JSON type.
  WriteEncodedJSON(failed, 200, Fail("json: unsupported value"));
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(failed.get_header_value("Content-Type"), "application/json");
}

TEST(HttpAnswers, FileContentTypeFromExtension) {
  constexpr std::string_view kMd = "text/markdown; charset=utf-8";
  constexpr std::string_view kHtml = "text/html; charset=utf-8";
  // Only the last path element's extension counts, matched without case and only if it is exactly
  // "md"; anything else, no extension, a trailing slash or a backslash-joined name, gives HTML.
  const std::pair<std::string, std::string_view> cases[] = {
      {"x/data_dictionary.md", kMd},
      {"x/index.html", kHtml},
      {"x/noext", kHtml},
      {"a.b/noext", kHtml},
      {"X.MD", kMd},
      {"x.Md", kMd},
      {"a.md\\noext", kHtml},
      {"x.md/", kHtml},
      {".md", kMd},
      {"", kHtml},
      {"x.mdx", kHtml},
      {"x.md.html", kHtml},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(FileContentType(path), type) << path;
}

TEST(HttpAnswers, ServeFileSendsContentWithItsType) {
  testing::TempDir dir;
  TestServer server(ProductRouter());
  auto client = server.Client();
  const std::pair<std::string, std::string> cases[] = {
      {"x/data_dictionary.md", "text/markdown; charset=utf-8"},
      {"x/index.html", "text/html; charset=utf-8"},
      {"x/noext", "text/html; charset=utf-8"},
      {"a.b/noext", "text/html; charset=utf-8"},
      {"X.MD", "text/markdown; charset=utf-8"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    const std::string content = "# " + name + "\n中文 <b>&</b>\n";
    const std::string path = dir.Write(name, content);
    // The file path goes as a query parameter; the type must appear exactly once and the body must
    // match byte for byte, non-ASCII included.
    auto res = client.Get("/api/file", {{"path", path}}, httplib::Headers());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), type);
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->body, content);
  }
  const std::string empty = dir.Write("empty.md", "");
  auto res = client.Get("/api/file", {{"path", empty}}, httplib::Headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
}

TEST(HttpAnswers, ServeFileMissingIsJSONError) {
  testing::TempDir dir;
  TestServer server(ProductRouter());
  const std::string missing = dir.file("missing.md");
  auto res = server.Client().Get("/api/file", {{"path", missing}}, httplib::Headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // A missing file gets 500 with a JSON error naming the open call, the path and the system's
  // error text.
  EXPECT_EQ(res->body, "{\"error\":\"open " + missing + ": no such file or directory\"}\n");
}

TEST(HttpAnswers, ServeFileStreamsLargeFileWhole) {
  testing::TempDir dir;
  // Six MiB of pseudo-random bytes with a fixed seed, NULs included, so any truncation or text
  // handling shows up in the comparison.
  std::string content(6 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  const std::string path = dir.Write("big.html", content);
  TestServer server(ProductRouter());
  auto res = server.Client().Get("/api/file", {{"path", path}}, httplib::Headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), content.size());
  EXPECT_TRUE(res->body == content);
}

// Whether any descriptor of this process is open on `path`.
bool IsOpenHere(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload turns an unreadable entry into an empty path instead of an
    // exception, so that entry simply does not match.
    if (fs::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

TEST(HttpAnswers, ServeFileClosesFileWhenClientLeaves) {
  testing::TempDir dir;
  const fs::path path = dir.file("huge.md");
  {
    // Far larger than the socket buffers, so the copy is cut short.
    std::ofstream(path, std::ios::binary).flush();
    // A 256 MiB file made by resizing an empty one, so no data has to be written.
    fs::resize_file(path, size_t{256} << 20);
  }
  TestServer server(ProductRouter());
  const int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string request =
      "GET /api/file?path=" + path.string() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buf[65536];
  size_t received = 0;
  // Reading a full MiB makes sure the server has opened the file and is streaming it.
  while (received < (1u << 20)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    received += static_cast<size_t>(n);
  }
  EXPECT_TRUE(IsOpenHere(path));  // still streaming
  ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // After the client closes, the server gets up to 20 seconds to notice and close the file.
  while (IsOpenHere(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(IsOpenHere(path));
}

TEST(HttpAnswers, AnswersGoOutAsWritten) {
  TestServer server(ProductRouter());
  auto client = server.Client();
  // No compression, no byte ranges: the body is exactly what the handler wrote.
  auto res =
      client.Get("/api/health", {{"Accept-Encoding", "gzip, deflate, br"}, {"Range", "bytes=0-3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(res->body, "{\"status\":\"ok\"}\n");
}

// ---------------------------------------------------------------------------------------
// Request parameters

TEST(HttpParams, FormValuePrefersBodyThenQuery) {
  TestServer server(ProductRouter());
  auto client = server.Client();
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string type;
    std::string want;  // FormValue("a") + "|" + QueryValue("a")
  };
  const std::string long_value(20000, 'x');
  // Form bodies on POST, PUT and PATCH win over the query, with the type matched without case and
  // with a charset; DELETE, JSON and text bodies fall back to the query. The first of repeated
  // keys wins. Pairs with bad escapes or ';' are dropped, so "a=%zz&a=ok" gives "ok". An empty key
  // is skipped and "a" alone gives an empty value. In the query "%41%2b+" becomes "A+ ". A
  // 20000-byte value passes whole.
  const Case cases[] = {
      {"POST", "/api/form?a=q1&a=q2", "a=b1&a=b2", form, "b1|q1"},
      {"POST", "/api/form?a=q1", "b=1", form, "q1|q1"},
      {"POST", "/api/form", "a=x+y%21%E4%B8%AD", form, "x y!中|"},
      {"POST", "/api/form", "a=%zz&a=ok", form, "ok|"},
      {"POST", "/api/form", "a=1;b=2&a=3", form, "3|"},
      {"POST", "/api/form", "=v&a", form, "|"},
      {"POST", "/api/form?a=q", "a=b", form + "; charset=UTF-8", "b|q"},
      {"POST", "/api/form?a=q", "a=b", "Application/X-WWW-Form-URLEncoded", "b|q"},
      {"POST", "/api/form?a=q", "a=b", "application/json", "q|q"},
      {"POST", "/api/form?a=q", "a=b", "text/plain", "q|q"},
      {"PUT", "/api/form?a=q", "a=b", form, "b|q"},
      {"PATCH", "/api/form?a=q", "a=b", form, "b|q"},
      {"DELETE", "/api/form?a=q", "a=b", form, "q|q"},
      {"GET", "/api/form?a=q1&a=q2", "", "", "q1|q1"},
      {"GET", "/api/form?b=1", "", "", "|"},
      {"GET", "/api/form?a=%41%2b+", "", "", "A+ |A+ "},
      {"POST", "/api/form", "a=" + long_value, form, long_value + "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 40) + " " + c.type);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    req.body = c.body;
    if (!c.type.empty()) req.set_header("Content-Type", c.type);
    auto res = client.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.want);
  }
}

TEST(HttpParams, MultipartFieldsFollowQuery) {
  TestServer server(ProductRouter());
  auto client = server.Client();
  const httplib::MultipartFormDataItems items = {
      {"f", "file text", "f.txt", "text/plain"},
      {"a", "m1", "", ""},
      {"a", "m2", "", ""},
  };
  auto res = client.Post("/api/form", items);
  ASSERT_TRUE(res);
  // For multipart bodies the first field "a" is read when the query has none; below, the query's
  // "a" wins instead.
  EXPECT_EQ(res->body, "m1|");
  res = client.Post("/api/form?a=q", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "q|q");
}

TEST(HttpParams, ParseURLEncoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pairs are skipped, "+" becomes a space in keys and values, a value keeps everything
  // after the first '=', pairs with bad escapes or ';' are dropped, and order and duplicates are
  // kept.
  const std::pair<std::string, Pairs> cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a&b=", {{"a", ""}, {"b", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"k+1=v+1&%6B=%76%3d", {{"k 1", "v 1"}, {"k", "v="}}},
      {"a=%&b=%4&c=%41", {{"c", "A"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"a=b=c", {{"a", "b=c"}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseURLEncoded(in), want) << "input: " << in;
}

TEST(HttpParams, ParseID) {
  // One optional sign followed by ASCII digits within the int64 range parses; anything else,
  // including overflow by one, spaces, hex, exponents and non-ASCII digits, gives 0, the same as
  // the input "0".
  const std::pair<std::string, int64_t> cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"1.5", 0},
      {" 1", 0},
      {"1 ", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"1e3", 0},
      {"abc", 0},
      {"١٢", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseID(in), want) << "input: " << in;
}

// ---------------------------------------------------------------------------------------
// Cross-site guard

TEST(HttpGuard, ParseAllowedOrigins) {
  EXPECT_EQ(ParseAllowedOrigins(""), std::vector<std::string>{});
  // Entries are split on commas and trimmed, a trailing slash is dropped, and empty entries are
  // skipped.
  EXPECT_EQ(ParseAllowedOrigins(" https://a.example/ , ,http://b:8080,"),
            (std::vector<std::string>{"https://a.example", "http://b:8080"}));
}

TEST(HttpGuard, RefusesCrossSiteRequests) {
  const std::vector<std::string> none;
  const std::vector<std::string> proxy = {"https://docs.example.com", "http://[::2]:9000"};
  struct Case {
    std::string path;
    httplib::Headers headers;
    std::string listen;
    const std::vector<std::string>* allowed;
    bool refuse;
  };
  const Case cases[] = {
      // No telling headers.
      {"/api/scan", {}, "127.0.0.1", &none, false},
      // Host while listening on loopback.
      {"/api/scan", {{"Host", "127.0.0.1:5000"}}, "127.0.0.1", &none, false},
      {"/api/scan", {{"Host", "localhost:5000"}}, "127.0.0.1", &none, false},
      {"/api/scan", {{"Host", "LOCALHOST"}}, "127.0.0.1", &none, false},
      {"/api/scan", {{"Host", "[::1]:5000"}}, "127.0.0.1", &none, false},
      {"/api/scan", {{"Host", "127.9.8.7"}}, "127.0.0.1", &none, false},
      {"/api/scan", {{"Host", "evil.example:5000"}}, "127.0.0.1", &none, true},
      {"/api/scan", {{"Host", "evil.example:5000"}}, "localhost", &none, true},
      {"/api/scan", {{"Host", "evil.example"}}, "::1", &none, true},
      {"/api/scan", {{"Host", "evil.example"}}, "[::1]", &none, true},
      {"/api/scan", {{"Host", "192.168.1.5:5000"}}, "127.0.0.1", &none, true},
      {"/api/scan", {{"Host", "evil.example:5000"}}, "0.0.0.0", &none, false},
      {"/api/scan", {{"Host", "evil.example:5000"}}, "", &none, false},
      {"/api/scan", {{"Host", "docs.example.com"}}, "127.0.0.1", &proxy, false},
      {"/api/scan", {{"Host", "[::2]:9000"}}, "127.0.0.1", &proxy, false},
      {"/api/scan", {{"Host", "other.example.com"}}, "127.0.0.1", &proxy, true},
      // Origin.
      {"/api/scan",
       {{"Host", "127.0.0.1:5000"}, {"Origin", "http://127.0.0.1:5000"}},
       "127.0.0.1",
       &none,
       false},
      {"/api/scan",
       {{"Host", "127.0.0.1:5000"}, {"Origin", "http://localhost:3000"}},
       "127.0.0.1",
       &none,
       true},
      {"/api/scan",
       {{"Host", "127.0.0.1:5000"}, {"Origin", "https://127.0.0.1:5000"}},
       "127.0.0.1",
       &none,
       true},
      {"/api/scan", {{"Host", "127.0.0.1:5000"}, {"Origin", "null"}}, "127.0.0.1", &none, true},
      {"/api/scan", {{"Origin", "http://127.0.0.1:5000"}}, "127.0.0.1", &none, true},
      {"/api/scan",
       {{"Host", "127.0.0.1:5000"}, {"Origin", "https://docs.example.com"}},
       "127.0.0.1",
       &proxy,
       false},
      // Fetch metadata.
      {"/api/scan",
       {{"Host", "127.0.0.1:5000"}, {"Sec-Fetch-Site", "same-origin"}},
       "127.0.0.1",
       &none,
       false},
      {"/api/scan",
       {{"Host", "127.0.0.1:5000"}, {"Sec-Fetch-Site", "none"}},
       "127.0.0.1",
       &none,
       false},
      {"/api/scan",
       {{"Host", "127.0.0.1:5000"}, {"Sec-Fetch-Site", "same-site"}},
       "127.0.0.1",
       &none,
       true},
      {"/api/scan",
       {{"Host", "127.0.0.1:5000"}, {"Sec-Fetch-Site", "cross-site"}},
       "127.0.0.1",
       &none,
       true},
      {"/api/scan",
       {{"Host", "127.0.0.1:5000"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Origin", "http://127.0.0.1:5000"}},
       "127.0.0.1",
       &none,
       true},
      {"/api/scan",
       {{"Host", "docs.example.com"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Origin", "https://docs.example.com"}},
       "127.0.0.1",
       &proxy,
       false},
      // Only the API is guarded.
      {"/",
       {{"Host", "evil.example"}, {"Origin", "http://evil.example:1"}},
       "127.0.0.1",
       &none,
       false},
      {"/index.html", {{"Sec-Fetch-Site", "cross-site"}}, "127.0.0.1", &none, false},
      {"/apix", {{"Sec-Fetch-Site", "cross-site"}}, "127.0.0.1", &none, false},
      {"/api", {{"Sec-Fetch-Site", "cross-site"}}, "127.0.0.1", &none, true},
      {"/api/export/html/3", {{"Sec-Fetch-Site", "cross-site"}}, "127.0.0.1", &none, true},
  };
  for (const auto& c : cases) {
    std::string trace = c.path + " listen=" + c.listen;
    for (const auto& [k, v] : c.headers) trace += " " + k + ": " + v;
    // The trace lists path, listen address and headers, so a failing case can be found.
    EXPECT_EQ(RefuseCrossSite(c.path, c.headers, c.listen, *c.allowed), c.refuse) << trace;
  }
}

TEST(HttpGuard, ServerRefusesOnlyTheAPI) {
  TestServer server(ProductRouter(), "https://proxy.example");
  auto client = server.Client();
  const httplib::Headers cross = {{"Origin", "http://evil.example"},
                                  {"Sec-Fetch-Site", "cross-site"}};
  std::vector<httplib::Result> results;
  // An unknown API path is refused the same way, so the guard acts before the route is looked up.
  results.push_back(client.Get("/api/health", cross));
  results.push_back(client.Post("/api/health", cross, "", ""));
  results.push_back(client.Get("/api/nothing", cross));
  for (const auto& res : results) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, "{\"error\":\"禁止跨站请求\"}\n");
  }
  auto page = client.Get("/", cross);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto allowed = client.Get(
      "/api/health", {{"Origin", "https://proxy.example"}, {"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  // A Host naming some other machine at the server's port is refused, because the test server
  // listens on 127.0.0.1.
  auto rebound =
      client.Get("/api/health", {{"Host", "attacker.example:" + std::to_string(server.port())}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

// ---------------------------------------------------------------------------------------
// Server

TEST(HttpServer, SlowRequestsRunAtOnce) {
  constexpr int kClients = 50;
  std::mutex mu;
  std::condition_variable changed;
  int in_flight = 0;
  int max_in_flight = 0;
  Router router;
  // Each request holds until all of them are in flight (or a generous deadline passes),
  // so the peak shows how many the server runs side by side.
  Add(router, "/api/slow", [&](const httplib::Request&, httplib::Response& res) {
    // If the server ran fewer than 50 handlers at once, each wait would end at 30 seconds with the
    // peak below kClients.
    std::unique_lock lock(mu);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return max_in_flight >= kClients; });
    --in_flight;
    lock.unlock();
    writeJSON(res, 200, std::map<std::string, std::string>{{"status", "ok"}});
  });
  TestServer server(std::move(router));
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto client = server.Client();
      auto res = client.Get("/api/slow");
      if (res && res->status == 200) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  std::lock_guard lock(mu);  // the handlers wrote it on the server's threads
  EXPECT_EQ(max_in_flight, kClients);
  EXPECT_EQ(ok.load(), kClients);
}

TEST(HttpServer, OddMethodsAndLongPaths) {
  TestServer server(ProductRouter());
  auto client = server.Client();
  struct Case {
    std::string method;
    int status;
  };
  // Standard methods, HEAD and TRACE included, reach the health handler; unknown methods get 400.
  const Case cases[] = {
      {"GET", 200},    {"HEAD", 200},    {"POST", 200},  {"PUT", 200},      {"PATCH", 200},
      {"DELETE", 200}, {"OPTIONS", 200}, {"TRACE", 200}, {"PROPFIND", 400}, {"FOO", 400},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = "/api/health";
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.method;
    EXPECT_EQ(res->status, c.status) << c.method;
  }
  const std::string long_tail(8000, 'a');
  auto res = client.Get("/api/export/html/" + long_tail);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "html GET /api/export/html/" + long_tail);
  // A long path with an encoded newline gets a plain 404.
  res = client.Get("/" + std::string(5000, 'b') + "/%0A/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // Far beyond the request-line limit: refused, and the server lives on.
  const std::string reply = RawExchange(
      server.port(), "GET /" + std::string(200000, 'c') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 414")) << reply.substr(0, 40);
  // Bytes that are not a request line get 400, and CONNECT gets 404; the health GET after these
  // shows the server still answers.
  EXPECT_EQ(RawExchange(server.port(), "\x01\x02 garbage\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(RawExchange(server.port(),
                        "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .substr(0, 12),
            "HTTP/1.1 404");
  res = client.Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The server's end of the connection whose peer is the local port `client_port`, found
// among this process's open descriptors; -1 when there is none.
int ServerSideOf(int server_port, int client_port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Entries that are not sockets, not connected or not IPv4 fail these calls and are skipped.
    // The client's own socket has the ports the other way round, so it does not match.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return fd;
  }
  return -1;
}

// An answer goes out in more than one write (head, then body). With Nagle's algorithm on,
// the body of every answer after the first on a kept-alive connection waits for the
// client's delayed acknowledgement, some 40 ms each; the server turns it off.
TEST(HttpServer, ConnectionsSendWithoutDelay) {
  TestServer server(ProductRouter());
  const int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // One answered request: the server has accepted the connection and keeps it open.
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[1024];
  // Reading up to the end of the body shows the server has accepted and answered; without
  // Connection: close it keeps the connection open.
  while (!reply.ends_with("{\"status\":\"ok\"}\n")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << reply;
    reply.append(buf, static_cast<size_t>(n));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const int accepted = ServerSideOf(server.port(), ntohs(local.sin_port));
  ASSERT_GE(accepted, 0);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  // TCP_NODELAY must be set on the server's end of the accepted connection.
  ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_NE(nodelay, 0);
  ::close(fd);
}

TEST(HttpServer, RequestWithoutLengthHasNoBody) {
  TestServer server(ProductRouter());
  // No Content-Length and no chunking: answered at once, not after the client closes.
  const std::string reply = RawExchange(
      server.port(), "POST /api/form?a=q HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nq|q")) << reply;
}

TEST(HttpServer, KeepsConnectionsAndPipelines) {
  TestServer server(ProductRouter());
  // Two requests in one write: both answered on the one connection.
  const std::string reply =
      RawExchange(server.port(),
                  "GET /exact HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /tree/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Both answers must come back on the one connection, the second closing it.
  EXPECT_NE(reply.find("exact GET /exact"), std::string::npos) << reply;
  EXPECT_NE(reply.find("tree GET /tree/1"), std::string::npos) << reply;
  // A GET whose body the server does not read ends the connection after its answer.
  const std::string with_body = RawExchange(
      server.port(), "GET /exact HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  // The unread body ends the connection, and the answer says so with Connection: close.
  EXPECT_TRUE(with_body.starts_with("HTTP/1.1 200")) << with_body;
  EXPECT_NE(with_body.find("Connection: close"), std::string::npos) << with_body;
}

TEST(HttpServer, StopEndsIdleConnections) {
  // Held in a unique_ptr so the server can be destroyed in the middle of the test.
  auto server = std::make_unique<TestServer>(ProductRouter());
  httplib::Client client("127.0.0.1", server->port());
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/api/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  server.reset();  // must return although the client keeps its connection open
  // With the server gone, the kept connection is dead and a new request fails.
  EXPECT_FALSE(client.Get("/api/health"));
}

TEST(HttpServer, ListenErrors) {
  TestServer taken(ProductRouter());
  const std::string port = std::to_string(taken.port());
  struct Case {
    std::string host;
    std::string port;
    std::string message_prefix;
  };
  // A port in use, an unknown named port, a port out of range or negative, a bare IPv6 address, an
  // unclosed bracket, an address not on this machine and a host that cannot be resolved. Only the
  // start of each message is compared, which leaves the resolver's own text unchecked.
  const Case cases[] = {
      {"127.0.0.1", port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"127.0.0.1", "abc", "listen tcp: lookup tcp/abc: unknown port"},
      {"127.0.0.1", "70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1", "-1", "listen tcp: address -1: invalid port"},
      {"::1", "5000", "listen tcp: address ::1:5000: too many colons in address"},
      {"[::1", "5000", "listen tcp: address [::1:5000: missing ']' in address"},
      {"192.0.2.1", "0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
      {"no-such-host.invalid", "5000", "listen tcp: lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    Server server(ProductRouter(), "");
    const Status s = server.Listen(c.host, c.port);
    ASSERT_FALSE(s) << c.host << ":" << c.port;
    EXPECT_TRUE(s.error().message.starts_with(c.message_prefix))
        << c.host << ":" << c.port << " -> " << s.error().message;
  }
}

TEST(HttpServer, BindsNamesAndBrackets) {
  for (const std::string host : {"localhost", "[127.0.0.1]", "127.0.0.1"}) {
    Server server(ProductRouter(), "");
    // An empty port also gets a kernel-chosen port, and an IPv4 address in brackets is accepted.
    auto port = server.Bind(host, "");
    ASSERT_TRUE(port) << host << ": " << port.error().message;
    EXPECT_GT(*port, 0);
    std::thread serving([&] { EXPECT_TRUE(server.Serve()); });
    httplib::Client client("127.0.0.1", *port);
    auto res = client.Get("/api/health");
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 200);
    server.Stop();
    serving.join();
  }
}

TEST(HttpServer, StopBeforeServe) {
  Server server(ProductRouter(), "");
  ASSERT_TRUE(server.Bind("127.0.0.1", "0"));
  server.Stop();
  // Stop before Serve must make Serve return at once and report success.
  EXPECT_TRUE(server.Serve());  // returns at once
}

}  // namespace
}  // namespace qelva
