/*
 * Runs the HTTP service on top of httplib: it resolves and binds the listening socket, serves each
 * accepted connection on its own thread through a buffered blocking stream, and passes every
 * request through the cross-site guard and then the router. Server::Impl extends httplib::Server;
 * Bind must succeed before Serve, which blocks in the accept loop until Stop shuts the sockets
 * down. PrepareRequest rewrites each parsed request, AnswerWithBody collects bodies, and Answer
 * checks RefuseCrossSite before Router::Dispatch cleans the path, redirects, or calls the best
 * matching handler. Helpers build answers (JSON, errors, redirects, streamed files) and read
 * parameters from queries, form bodies and multipart fields.
 */
#include "http/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/files.h"

namespace qelva {
namespace {

constexpr std::string_view kNotFoundText = "404 page not found\n";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kMarkdownType = "text/markdown; charset=utf-8";
constexpr std::string_view kCrossSiteText = "禁止跨站请求";
// URL-encoded form bodies beyond this size are not read for form values.
constexpr size_t kMaxFormBody = size_t{10} << 20;
// Stack of every connection thread, whatever the process's stack limit: routing matches
// paths of up to 8 KiB with a recursive regular expression.
constexpr size_t kConnectionStack = size_t{8} << 20;
// Matches every path, line breaks included.
constexpr const char* kAnyPath = "[\\s\\S]*";

std::string ErrnoText(int err) { return SystemErrorText(err); }

// Only ASCII A to Z change; every other byte, UTF-8 bytes included, passes through.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// The sizes are compared first, so std::equal never reads past the end of b.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

// Only spaces and tabs are trimmed; other whitespace stays.
std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Replaces every value of header `key` with `value`.
void SetHeader(httplib::Response& res, const std::string& key, std::string_view value) {
  res.headers.erase(key);
  res.headers.emplace(key, std::string(value));
}

// The query string of the request target, as it came (after the first "?").
std::string_view RawQuery(const httplib::Request& req) {
  const std::string_view target = req.target;
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// ---------------------------------------------------------------------------------------
// Path and URL texts

bool IsUnreservedInPath(unsigned char c) {
  // Letters, digits and the listed marks stay as they are, '/' included, so that separators
  // survive. Every other byte is escaped by EscapePath, including '%', '?', '#', blanks and
  // non-ASCII bytes.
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
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // A blank becomes %20 and the byte 0xC3 becomes %C3, with uppercase hex.
    if (IsUnreservedInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Bytes outside ASCII as %xx, the form a Location header carries.
std::string HexEscapeNonASCII(std::string_view text) {
  // This uses lowercase hex, unlike EscapePath. ASCII bytes, '%' and blanks among them, pass
  // untouched, so an already escaped URL is not escaped twice.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Covers the characters that matter in HTML text and in attributes with either kind of quote, such
// as the href in Redirect's body.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  SetHeader(res, "Content-Type", "text/plain; charset=utf-8");
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  res.body = kNotFoundText;
}

// A permanent redirect to `url` (an absolute path with its query), with the short
// link body that GET answers carry.
void Redirect(const httplib::Request& req, httplib::Response& res, const std::string& url) {
  res.status = 301;
  // Location gets only its non-ASCII bytes escaped, while the link in the body uses the raw url
  // through HtmlEscape.
  SetHeader(res, "Location", HexEscapeNonASCII(url));
  // HEAD gets the same headers as GET but no body.
  if (req.method == "GET" || req.method == "HEAD") {
    SetHeader(res, "Content-Type", kHtmlType);
  }
  if (req.method == "GET") {
    res.body = "<a href=\"" + HtmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  }
}

// A redirect relative to the request path, sent as it stands.
void LocalRedirect(const httplib::Request& req, httplib::Response& res, std::string target) {
  // The query is appended exactly as received, without decoding or re-escaping.
  const auto query = RawQuery(req);
  if (!query.empty()) {
    target += '?';
    target += query;
  }
  res.status = 301;
  SetHeader(res, "Location", target);
}

// ---------------------------------------------------------------------------------------
// Request parameters

int HexValue(char c) {
  // -1 marks a byte that is not a hex digit.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component ("+" is a blank); false for a malformed %-escape.
bool UnescapeQueryComponent(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two bytes must follow '%'. In "a%4" the '%' is at 1 and 1+2 equals the size 3, so the
      // whole component is rejected.
      if (i + 2 >= text.size()) return false;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%41" gives 4*16+1 = 65, which is 'A'. "%00" puts a NUL byte into the output.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool IsURLEncodedForm(const httplib::Request& req) {
  const std::string header = req.get_header_value("Content-Type");
  // Parameters after ';', such as a charset, are ignored, and the type is compared without letter
  // case.
  const std::string_view type = std::string_view(header).substr(0, header.find(';'));
  return EqualFoldASCII(TrimBlanks(type), "application/x-www-form-urlencoded");
}

// Returns the first pair whose decoded key equals name exactly, so later duplicates are ignored.
// Pairs that ParseURLEncoded skips never match.
std::optional<std::string> FirstValue(std::string_view encoded, std::string_view name) {
  for (auto& [key, value] : ParseURLEncoded(encoded)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Cross-site guard

// `host` without its port; an IPv6 address without its brackets.
std::string_view StripPort(std::string_view host) {
  // If no closing bracket follows, the text is returned unchanged, brackets and all.
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(1, end - 1);
  }
  const auto colon = host.find(':');
  // A single colon separates a port; with two or more the text is taken as a bare IPv6 address.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (EqualFoldASCII(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // Every 127.x.y.z address is loopback.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Covers IPv4-mapped forms such as ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The host of an origin such as "https://a.example:8443", without port or brackets.
std::string_view OriginHost(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end != std::string_view::npos) origin.remove_prefix(scheme_end + 3);
  origin = origin.substr(0, origin.find('/'));
  return StripPort(origin);
}

bool IsAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  // This is a whole-text comparison without letter case, so an allowed entry must match the Origin
  // exactly, apart from the trailing slashes ParseAllowedOrigins drops.
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return EqualFoldASCII(a, origin); });
}

// ---------------------------------------------------------------------------------------
// Listening

// "host:port" split at the last colon, a bracketed IPv6 host unwrapped; `why` is set on
// failure.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port,
                   std::string& why) {
  // The port is whatever follows the last colon: "[::1]:5000" gives host "::1" and port "5000",
  // and ":5000" gives an empty host.
  const auto last = address.rfind(':');
  if (last == std::string_view::npos) {
    why = "missing port in address";
    return false;
  }
  size_t j = 0;
  size_t k = 0;
  if (address.starts_with('[')) {
    const auto end = address.find(']');
    if (end == std::string_view::npos) {
      why = "missing ']' in address";
      return false;
    }
    if (end + 1 == address.size()) {
      why = "missing port in address";
      return false;
    }
    // The closing bracket must be followed directly by the last colon. "[::1]x:80" reports a
    // missing port, and "[::1]:80:81" reports too many colons.
    if (end + 1 != last) {
      why = address[end + 1] == ':' ? "too many colons in address" : "missing port in address";
      return false;
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, last);
    // An unbracketed host may not contain a colon, so "::1:80" is refused.
    if (host.find(':') != std::string::npos) {
      why = "too many colons in address";
      return false;
    }
  }
  // j and k step past the one expected bracket pair, so any other '[' or ']' is rejected.
  if (address.find('[', j) != std::string_view::npos) {
    why = "unexpected '[' in address";
    return false;
  }
  if (address.find(']', k) != std::string_view::npos) {
    why = "unexpected ']' in address";
    return false;
  }
  port = address.substr(last + 1);
  return true;
}

// The port number of `service`: decimal (sign allowed, "" is 0) or a service name.
Result<int> LookupPort(const std::string& service) {
  const auto invalid = [&] { return Fail("address " + service + ": invalid port"); };
  // An empty port gives 0, so the system picks the port, and BoundPort reports which one.
  if (service.empty()) return 0;
  std::string_view digits = service;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool numeric =
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    uint64_t n = 0;
    for (const char c : digits) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Checking after every digit keeps n small, so no digit string can overflow; "70000" fails
      // at its fifth digit.
      if (n > 65535) return invalid();
    }
    // A minus sign is accepted only before zero: "-0" and "+80" pass, "-1" fails.
    if (negative && n != 0) return invalid();
    return static_cast<int>(n);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buf{};
  // Names are looked up in lower case for tcp. s_port is in network byte order, hence ntohs.
  const std::string name = ToLowerASCII(service);
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return Fail("lookup tcp/" + service + ": unknown port");
  }
  return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// An address to listen on; `text` is its form in messages ("127.0.0.1:5000",
// "[::1]:5000", ":5000").
struct ListenAddress {
  // Holds either a sockaddr_in or a sockaddr_in6; len is the size that bind gets.
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dual_stack = false;  // every local address, IPv4 and IPv6
  std::string text;
};

// Any family other than AF_INET is formatted as IPv6, in brackets, e.g. "[::1]:5000".
std::string FormatAddress(const sockaddr* sa, int port) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf.data(), buf.size());
    return std::string(buf.data()) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf.data(),
            buf.size());
  return "[" + std::string(buf.data()) + "]:" + std::to_string(port);
}

Result<ListenAddress> ResolveListenAddress(const std::string& host, int port) {
  ListenAddress out;
  // An empty host means the IPv6 wildcard, marked dual_stack so that OpenListener turns
  // IPV6_V6ONLY off and IPv4 clients are accepted too.
  if (host.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    out.dual_stack = true;
    out.text = ":" + std::to_string(port);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Lookup failures that mean the name has no address get one fixed message; any other resolver
    // error gives the library's text in lower case.
    std::string reason = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
                             ? "no such host"
                             : ToLowerASCII(gai_strerror(rc));
    return Fail("lookup " + host + ": " + reason);
  }
  // Frees the resolver's list on every return path below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  // An IPv4 address is preferred.
  const addrinfo* pick = nullptr;
  // The first IPv4 result wins at once. Otherwise the first IPv6 result is kept, and other
  // families are ignored.
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (pick == nullptr && a->ai_family == AF_INET6) pick = a;
  }
  if (pick == nullptr) return Fail("lookup " + host + ": no suitable address");
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  if (pick->ai_family == AF_INET) {
    // The resolver was given no service, so the port is written into the copied address here.
    reinterpret_cast<sockaddr_in*>(&out.addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.addr)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  out.text = FormatAddress(reinterpret_cast<const sockaddr*>(&out.addr), port);
  return out;
}

// Owns a socket until released.
class SocketOwner final {
 public:
  explicit SocketOwner(int fd) : fd_(fd) {}
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;
  ~SocketOwner() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1, so the destructor does not close it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A listening socket on `addr`. Failures name the call that failed:
// "listen tcp 127.0.0.1:5000: bind: address already in use".
Result<int> OpenListener(const ListenAddress& addr) {
  const auto fail = [&](std::string_view call, int err) {
    return Fail("listen tcp " + addr.text + ": " + std::string(call) + ": " + ErrnoText(err),
                ErrorKind::kIo);
  };
  sockaddr_storage bind_addr = addr.addr;
  socklen_t bind_len = addr.len;
  int raw = ::socket(bind_addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // Only the wildcard address falls back, and only when the socket call reports IPv6 as
  // unsupported. The port carries over, still in network order.
  if (raw < 0 && addr.dual_stack && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: every IPv4 address instead.
    const in_port_t port = reinterpret_cast<const sockaddr_in6*>(&addr.addr)->sin6_port;
    bind_addr = {};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&bind_addr);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = port;
    bind_len = sizeof(sockaddr_in);
    raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  }
  if (raw < 0) return fail("socket", errno);
  SocketOwner fd(raw);
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt", errno);
  }
  if (bind_addr.ss_family == AF_INET6) {
    // This is set explicitly in both cases rather than left to the system default: 0 for the
    // wildcard, so IPv4 clients arrive as mapped addresses, and 1 for a specific IPv6 address.
    const int v6only = addr.dual_stack ? 0 : 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return fail("setsockopt", errno);
    }
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bind_addr), bind_len) != 0) {
    return fail("bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  // Every earlier return closes the socket through SocketOwner; only success hands it over.
  return fd.release();
}

// Reports the port actually bound, which differs from the requested one when 0 let the system
// choose. Returns -1 if the socket cannot be queried.
int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// ---------------------------------------------------------------------------------------
// Connections

// One accepted connection, read through a buffer that lives as long as the connection
// (so pipelined requests are not lost between requests). Reads and writes block without
// time limit; Server::Impl::Stop wakes them by shutting the socket down.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  // Bytes already buffered count as readable without polling, so a pipelined request is not waited
  // for.
  bool is_readable() const override { return pos_ < len_ || Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      // Large reads bypass the buffer, while smaller ones refill it and are served from it.
      if (size >= buf_.size()) return Receive(ptr, size);
      const ssize_t n = Receive(buf_.data(), buf_.size());
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Name(&::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Name(&::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t Receive(char* ptr, size_t size) const {
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  bool Wait(short events) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      const int rc = ::poll(&p, 1, -1);
      // Waits without time limit and retries on EINTR. POLLHUP counts as ready so that the next
      // read sees the end; POLLNVAL means not ready.
      if (rc > 0) return (p.revents & (events | POLLHUP)) != 0 && (p.revents & POLLNVAL) == 0;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  void Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    // A failed call or an unknown family leaves an empty ip and port -1.
    port = -1;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    std::array<char, INET6_ADDRSTRLEN> buf{};
    if (addr.ss_family == AF_INET) {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &in4->sin_addr, buf.data(), buf.size());
      port = ntohs(in4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf.data(), buf.size());
      port = ntohs(in6->sin6_port);
    }
    ip = buf.data();
  }

  const int fd_;
  // The bytes from pos_ up to len_ were received but not yet handed out; pos_ equal to len_ means
  // the buffer is empty.
  std::array<char, 4096> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Runs every task (one connection) on a thread of its own, so that no request waits for
// another. shutdown() waits until every task has ended.
class ThreadPerTask final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      // The count rises before the thread starts, so shutdown() cannot see zero while this task is
      // pending.
      std::lock_guard lock(state_->mu);
      ++state_->running;  // REQUIRES: state_->mu held
    }
    auto task = std::make_unique<Task>(Task{std::move(fn), state_});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // On success ThreadMain owns the Task through this raw pointer; on failure it stays owned
    // here.
    const int rc = pthread_create(&thread, &attr, &ThreadMain, task.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      task.release();  // the thread owns it now
      return;
    }
    // No thread to be had: serve this connection on the accepting thread.
    Run(std::move(task));
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    // Blocks with the mutex released until every enqueued task, inline ones included, has
    // finished.
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  // Outlives the queue while tasks still run.
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    size_t running = 0;  // GUARDED_BY mu
  };
  struct Task {
    std::function<void()> fn;
    std::shared_ptr<State> state;
  };

  static void* ThreadMain(void* arg) {
    Run(std::unique_ptr<Task>(static_cast<Task*>(arg)));
    return nullptr;
  }

  static void Run(std::unique_ptr<Task> task) {
    task->fn();
    // The task is destroyed before the count drops, so shutdown() never returns while a task's
    // captures still exist.
    const std::shared_ptr<State> state = std::move(task->state);
    task.reset();
    std::lock_guard lock(state->mu);
    --state->running;
    state->idle.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Only these methods have their body read; a framed body on any other method is left on the
// socket.
bool ReadsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Set by the request in progress on this connection thread when the connection cannot
// carry another request (its body was not read, or could not be).
thread_local bool t_close_connection = false;

// Prepares a parsed request before routing: answers go out as written (no compression,
// no byte ranges); a request without length or chunking has no body; a body that the
// method does not read ends the connection after the answer.
void PrepareRequest(httplib::Request& req) {
  req.headers.erase("Accept-Encoding");
  req.ranges.clear();
  // A body counts as present when it has either a length or chunked framing.
  const bool framed = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (ReadsBody(req.method)) {
    if (!framed) req.set_header("Content-Length", "0");
  } else if (framed && req.get_header_value("Content-Length") != "0") {
    t_close_connection = true;
    req.headers.erase("Connection");
    req.set_header("Connection", "close");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Routing

std::string CleanPath(std::string_view path) {
  // Splits on '/', drops empty and "." segments, and lets ".." remove the previous segment, so the
  // result never goes above "/". "/a/./b/../c/" gives "/a/c/", and "a//b" gives "/a/b".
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
  if (out.empty()) return "/";
  // A trailing slash is kept; an empty result has already returned "/", so the slash is never
  // doubled.
  if (path.ends_with('/')) out += '/';
  return out;
}

Status Router::Handle(const std::string& pattern, Handler handler) {
  // Patterns must be absolute and unique, and must have a handler; a failure leaves the router
  // unchanged.
  if (pattern.empty() || pattern.front() != '/') {
    return Fail("http: invalid pattern \"" + pattern + "\": must begin with \"/\"");
  }
  if (!handler) return Fail("http: nil handler for pattern \"" + pattern + "\"");
  if (patterns_.contains(pattern)) return Fail("http: multiple registrations for " + pattern);
  patterns_.emplace(pattern, std::move(handler));
  // A pattern ending in '/' also matches every path beneath it. prefixes_ stays longest first,
  // since each new pattern goes before the first shorter one, so with "/" and "/api/" registered,
  // "/api/x" matches "/api/".
  if (pattern.ends_with('/')) {
    const auto at = std::find_if(prefixes_.begin(), prefixes_.end(),
                                 [&](const auto& p) { return p.size() < pattern.size(); });
    prefixes_.insert(at, pattern);
  }
  return {};
}

const Handler* Router::Match(const std::string& path) const {
  // An exact registration beats any prefix.
  if (const auto it = patterns_.find(path); it != patterns_.end()) return &it->second;
  for (const auto& prefix : prefixes_) {
    if (path.starts_with(prefix)) return &patterns_.at(prefix);
  }
  return nullptr;
}

bool Router::NeedsSlash(const std::string& path) const {
  // With only "/api/" registered, "/api" needs the slash. An exact registration of the path itself
  // takes precedence, and a path that already ends in '/' never does.
  if (path.empty() || patterns_.contains(path)) return false;
  return patterns_.contains(path + "/") && !path.ends_with('/');
}

void Router::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  // The asterisk target has no path to route. Any method other than OPTIONS is a bad request and
  // ends the connection.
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
  // The slash rule runs on the cleaned path before the cleaning redirect, so "/api/../api" goes
  // straight to "/api/" in a single redirect.
  if (NeedsSlash(path)) {
    Redirect(req, res, with_query(EscapePath(path + "/")));
    return;
  }
  // A double slash, a dot segment or a missing leading slash sends a 301 to the cleaned form with
  // the query kept, so handlers for methods other than CONNECT see cleaned paths only.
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

void serveWebApp(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // Every path ending in "/index.html" is sent to "./", which a browser resolves to the directory
  // containing it, query kept.
  if (path.ends_with("/index.html")) {
    LocalRedirect(req, res, "./");
    return;
  }
  // "../index.html" from "/index.html/" resolves to "/index.html", which the rule above then sends
  // on to "/".
  if (path == "/index.html/") {
    LocalRedirect(req, res, "../index.html");
    return;
  }
  // The page and the two files it loads, each built into the executable.
  struct Asset {
    std::string_view path, type, body;
  };
  // Only these exact paths are served; any other path that reaches this handler gets a 404.
  const Asset assets[] = {
      {"/", kHtmlType, kWebIndexHtml},
      {"/app.js", "text/javascript; charset=utf-8", kWebAppJs},
      {"/app.css", "text/css; charset=utf-8", kWebAppCss},
  };
  for (const Asset& asset : assets) {
    if (path != asset.path) continue;
    res.status = 200;
    SetHeader(res, "Content-Type", asset.type);
    res.body = asset.body;
    return;
  }
  NotFound(res);
}

// ---------------------------------------------------------------------------------------
// Answers

void writeEncodedJSON(httplib::Response& res, int status, const Result<std::string>& encoded) {
  res.status = status;
  SetHeader(res, "Content-Type", "application/json");
  // A failed encoding still sets the status and JSON type, with an empty body.
  if (encoded) {
    res.body.reserve(encoded->size() + 1);
    res.body = *encoded;
    res.body += '\n';
  } else {
    res.body.clear();
  }
}

// Produces {"error":text} in the same form as other JSON answers, trailing newline included.
void writeError(httplib::Response& res, int status, std::string_view text) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  writeEncodedJSON(res, status, std::move(w).Finish());
}

void writeOk(httplib::Response& res, std::string_view text) {
  json::Writer w;
  w.BeginObject();
  w.Key("ok");
  w.String(text);
  w.EndObject();
  writeEncodedJSON(res, 200, std::move(w).Finish());
}

// Scans back from the end for a '.' within the last path segment, and a separator stops the scan.
// "docs/README.MD" is Markdown, while "a.md/b" and "notes.markdown" are HTML.
std::string_view FileContentType(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      return EqualFoldASCII(path.substr(i - 1), ".md") ? kMarkdownType : kHtmlType;
    }
  }
  return kHtmlType;
}

namespace {

// An open file read by offset; closed when the last copy of the provider goes, whether
// the answer was sent whole, cut short, or never sent.
class FileSource final {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  // The descriptor is owned from construction, and the shared_ptr in serveFile keeps it open as
  // long as any copy of the provider lambda exists.
  ~FileSource() { ::close(fd_); }

  // Sends up to `length` bytes from `offset`; false ends the answer (read failure, a
  // file that shrank, a client that went away).
  bool Send(size_t offset, size_t length, httplib::DataSink& sink) {
    // Each call returns at most one 64 KiB buffer, and the next request continues from where the
    // last write ended. pread does not move the file offset, so no shared position exists.
    const size_t want = std::min(length, buf_.size());
    ssize_t n;
    do {
      n = ::pread(fd_, buf_.data(), want, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    // Zero means the file ended before its announced size and -1 means a read error; either one
    // ends the answer early.
    if (n <= 0) return false;
    return sink.write(buf_.data(), static_cast<size_t>(n));
  }

 private:
  const int fd_;
  std::vector<char> buf_ = std::vector<char>(size_t{64} << 10);
};

}  // namespace

void serveFile(httplib::Response& res, const std::string& path) {
  const std::string_view type = FileContentType(path);
  // This is set before anything can fail, so the early return for a non-regular file still answers
  // with the file's type.
  SetHeader(res, "Content-Type", type);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // writeError replaces the Content-Type with JSON.
    writeError(res, 500, "open " + path + ": " + ErrnoText(err));
    return;
  }
  // Made before fstat so that the descriptor is also closed on the non-regular-file return.
  auto source = std::make_shared<FileSource>(fd);
  res.status = 200;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Not a file to copy (a directory, say): the copy ends before its first byte.
    return;
  }
  // Announces st_size as the length; the lambda then supplies chunks on demand, so the file stays
  // open after serveFile returns.
  res.set_content_provider(static_cast<size_t>(st.st_size), std::string(type),
                           [source](size_t offset, size_t length, httplib::DataSink& sink) {
                             return source->Send(offset, length, sink);
                           });
  // SetHeader leaves a single Content-Type, however many values set_content_provider added.
  SetHeader(res, "Content-Type", type);
}

void health(const httplib::Request&, httplib::Response& res) {
  writeJSON(res, 200, std::map<std::string, std::string>{{"status", "ok"}});
}

// ---------------------------------------------------------------------------------------
// Request parameters

std::vector<std::pair<std::string, std::string>> ParseURLEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs, pairs containing ';' and pairs with a malformed escape are skipped.
    // "a=1&&b;c=2&d=%zz&e" yields a="1" and e="".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    // A pair without '=' gets an empty value.
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key;
    std::string value;
    if (!UnescapeQueryComponent(raw_key, key) || !UnescapeQueryComponent(raw_value, value)) {
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string QueryValue(const httplib::Request& req, std::string_view name) {
  // A missing name and an empty value both give "".
  return FirstValue(RawQuery(req), name).value_or("");
}

std::string FormValue(const httplib::Request& req, std::string_view name) {
  // The sources are tried in order: the url-encoded body (only for POST, PUT and PATCH, and only
  // up to kMaxFormBody), then the query string, then multipart fields. The first source that has
  // the name wins, even when its value is empty.
  const bool form_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (form_method && IsURLEncodedForm(req) && req.body.size() <= kMaxFormBody) {
    if (auto value = FirstValue(req.body, name)) return std::move(*value);
  }
  if (auto value = FirstValue(RawQuery(req), name)) return std::move(*value);
  // Multipart fields (files aside) come after the query string.
  for (const auto& [key, part] : req.files) {
    // A part with a filename is an upload and never counts as a field.
    if (key == name && part.filename.empty()) return part.content;
  }
  return "";
}

// Returns 0 for anything it cannot parse: an empty text, a lone sign, a non-digit, or a magnitude
// out of range.
int64_t ParseID(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Magnitudes up to 2^63 fit; 2^63 itself only as a negative number.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    // This is the overflow test rearranged: it fails exactly when n*10 + digit would exceed 2^63,
    // so n never wraps.
    if (n > (kLimit - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  // "-9223372036854775808" gives the int64 minimum, while the same digits without a minus give 0.
  if (negative) return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  if (n == kLimit) return 0;
  return static_cast<int64_t>(n);
}

// ---------------------------------------------------------------------------------------
// Cross-site guard

std::vector<std::string> ParseAllowedOrigins(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (entry.ends_with('/')) entry.remove_suffix(1);
    if (!entry.empty()) out.emplace_back(entry);
  }
  return out;
}

bool RefuseCrossSite(std::string_view path, const httplib::Headers& headers,
                     std::string_view listen_host, const std::vector<std::string>& allowed) {
  // Only "/api" and paths under "/api/" are checked; "/apix" is not.
  if (path != "/api" && !path.starts_with("/api/")) return false;
  const auto header = [&](const char* key) -> std::optional<std::string_view> {
    const auto it = headers.find(key);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  const auto host = header("Host");
  const auto origin = header("Origin");
  // An Origin on the allow list skips both the Host comparison and the Sec-Fetch-Site check.
  const bool origin_allowed = origin && IsAllowedOrigin(*origin, allowed);
  if (origin && !origin_allowed) {
    if (!host || !EqualFoldASCII(*origin, "http://" + std::string(*host))) return true;
  }
  if (const auto site = header("Sec-Fetch-Site")) {
    // "same-origin" and "none" pass, while "same-site" and "cross-site" need an allowed Origin.
    if (*site != "same-origin" && *site != "none" && !origin_allowed) return true;
  }
  // Applies only while listening on a loopback host; a missing or empty Host passes.
  if (host && !host->empty() && IsLoopbackHost(listen_host)) {
    const std::string_view name = StripPort(*host);
    if (IsLoopbackHost(name)) return false;
    const bool allowed_host = std::any_of(allowed.begin(), allowed.end(), [&](const auto& a) {
      return EqualFoldASCII(OriginHost(a), name);
    });
    if (!allowed_host) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Server

// httplib parses requests and writes answers; this class owns the listening socket, the
// connections (one thread each, no time limits) and the hand-over to the guard and the
// router.
class Server::Impl final : public httplib::Server {
 public:
  Impl(Router router, std::vector<std::string> allowed)
      : router_(std::move(router)), allowed_(std::move(allowed)) {
    // Every connection httplib accepts goes to a ThreadPerTask, one thread each.
    new_task_queue = [] { return std::make_unique<ThreadPerTask>().release(); };
    // Zero means no time limit on the accepted sockets.
    set_read_timeout(0, 0);
    set_write_timeout(0, 0);
    // Connections stay open as long as the client wants; these values only reach the
    // Keep-Alive header.
    set_keep_alive_timeout(3600);
    set_keep_alive_max_count(1000000);

    // Methods that httplib has no handler table for (TRACE, CONNECT) are answered here;
    // the others go through the tables below so that their bodies are read first.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      static const std::set<std::string> kTabled = {"GET",   "HEAD",   "POST",   "PUT",
                                                    "PATCH", "DELETE", "OPTIONS"};
      if (kTabled.contains(req.method)) return HandlerResponse::Unhandled;
      Answer(req, res);
      return HandlerResponse::Handled;
    });
    const auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      Answer(req, res);
    };
    const auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      AnswerWithBody(req, res, reader);
    };
    // kAnyPath matches every path, so httplib's own routing never answers 404, and
    // Router::Dispatch decides instead.
    Get(kAnyPath, plain);  // GET and HEAD
    Options(kAnyPath, plain);
    // Body methods get a ContentReader, so AnswerWithBody reads the body, multipart parts
    // included.
    Post(kAnyPath, with_body);
    Put(kAnyPath, with_body);
    Patch(kAnyPath, with_body);
    Delete(kAnyPath, with_body);
    // A throwing handler becomes a 500 with the exception's message, or "internal error" for an
    // exception that is not a std::exception.
    set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "internal error";
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          writeError(res, 500, what);
        });
  }

  // Stops first and then waits for a running Serve to return, so the base is not destroyed while
  // another thread is still in its accept loop.
  ~Impl() override {
    Stop();
    std::unique_lock lock(mu_);
    served_.wait(lock, [&] { return !serving_; });
  }

  // Host and port are joined and split again, so an IPv6 host must come in brackets: "::1" with
  // "5000" gives "::1:5000", which fails with too many colons.
  Result<int> Bind(std::string_view host, std::string_view port) {
    const std::string address = std::string(host) + ":" + std::string(port);
    std::string host_part;
    std::string port_part;
    std::string why;
    if (!SplitHostPort(address, host_part, port_part, why)) {
      return Fail("listen tcp: address " + address + ": " + why);
    }
    auto port_number = LookupPort(port_part);
    if (!port_number) return Fail("listen tcp: " + port_number.error().message);
    auto addr = ResolveListenAddress(host_part, *port_number);
    if (!addr) return Fail("listen tcp: " + addr.error().message);
    auto fd = OpenListener(*addr);
    // The listener's error already names the call and the address, so it is returned unchanged.
    if (!fd) return std::unexpected(fd.error());
    std::lock_guard lock(mu_);
    // The server binds only once and never after Stop; a socket opened in that case is closed at
    // once.
    if (stopping_ || svr_sock_ != INVALID_SOCKET) {
      ::close(*fd);
      return Fail("listen tcp " + addr->text + ": server already bound or stopped");
    }
    svr_sock_ = *fd;
    listen_host_ = host_part;
    address_ = addr->text;
    // Reports the port actually bound, which matters when the port was "0" or empty.
    return BoundPort(*fd);
  }

  Status Serve() {
    {
      std::lock_guard lock(mu_);
      // After Stop, Serve returns success at once.
      if (stopping_) return {};
      if (svr_sock_ == INVALID_SOCKET) return Fail("http: Serve called before Bind");
      serving_ = true;
    }
    // Blocks accepting connections on svr_sock_ until Stop closes it or accepting fails.
    const bool ok = listen_after_bind();
    // errno is saved at once, before locking or anything else can change it.
    const int err = errno;
    Status result;
    std::lock_guard lock(mu_);
    // A failure after Stop is the expected end of the loop, not an error.
    if (!ok && !stopping_) {
      // httplib closed the listener itself.
      svr_sock_ = INVALID_SOCKET;
      result = Fail("accept tcp " + address_ + ": " + ErrnoText(err), ErrorKind::kIo);
    }
    serving_ = false;
    // Wakes ~Impl, which waits for serving_ to turn false.
    served_.notify_all();
    return result;
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting each connection down wakes its blocked poll, recv or send, and its thread then
    // leaves its loop and closes its own socket.
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    // The exchange leaves INVALID_SOCKET behind, so a second Stop, such as the one from the
    // destructor, closes nothing twice.
    const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    if (listener != INVALID_SOCKET) {
      ::shutdown(listener, SHUT_RDWR);
      ::close(listener);
    }
  }

 private:
  // One connection: requests one after another until the client closes, a request
  // cannot be read, or the server stops.
  bool process_and_close_socket(socket_t sock) override {
    // An answer is written in parts (head, then body); with Nagle's algorithm the later
    // part would wait for the client's delayed acknowledgement, about 40 ms per answer
    // on a kept-alive connection.
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      // A connection accepted while Stop runs is shut down at once; it is still registered so that
      // the erase below stays paired.
      std::lock_guard lock(mu_);
      if (stopping_) ::shutdown(sock, SHUT_RDWR);
      connections_.insert(sock);
    }
    // One stream serves the whole connection, so bytes buffered past one request are read by the
    // next.
    ConnectionStream stream(sock);
    for (;;) {
      // Cleared before each request; PrepareRequest or AnswerWithBody set it when that request
      // leaves the stream unusable.
      t_close_connection = false;
      bool prepared = false;
      bool client_closes = false;
      // prepared records whether the request reached PrepareRequest; close_connection false keeps
      // the connection open for the next request.
      const bool ok = process_request(stream, /*close_connection=*/false, client_closes,
                                      [&](httplib::Request& req) {
                                        prepared = true;
                                        PrepareRequest(req);
                                      });
      // A request that never reached routing was malformed: the stream cannot be trusted.
      if (!ok || client_closes || !prepared || t_close_connection) break;
    }
    {
      std::lock_guard lock(mu_);
      connections_.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void AnswerWithBody(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    // A copy whose body and parts are filled in here; the router sees only this copy.
    httplib::Request full = req;
    bool ok;
    if (req.is_multipart_form_data()) {
      httplib::MultipartFormData* part = nullptr;
      ok = reader(
          [&](const httplib::MultipartFormData& header) {
            // Each part header adds an entry, and the data chunks that follow append to that entry
            // until the next header.
            part = &full.files.emplace(header.name, header)->second;
            return true;
          },
          [&](const char* data, size_t size) {
            if (part != nullptr) part->content.append(data, size);
            return true;
          });
    } else {
      ok = reader([&](const char* data, size_t size) {
        full.body.append(data, size);
        return true;
      });
    }
    // A body that failed to read leaves the stream position unknown, so the connection ends. A
    // status already at 400 or above is kept.
    if (!ok) {
      t_close_connection = true;
      if (res.status < 400) res.status = 400;
      return;
    }
    Answer(full, res);
  }

  void Answer(const httplib::Request& req, httplib::Response& res) const {
    // The guard runs before routing, so a refused request never reaches a handler or a redirect.
    if (RefuseCrossSite(req.path, req.headers, listen_host_, allowed_)) {
      writeError(res, 403, kCrossSiteText);
      return;
    }
    router_.Dispatch(req, res);
  }

  const Router router_;
  const std::vector<std::string> allowed_;
  // Set by Bind before serving starts, read by request threads afterwards.
  std::string listen_host_;
  // Text form of the bound address, used in Serve's accept error.
  std::string address_;

  std::mutex mu_;
  std::set<int> connections_;  // GUARDED_BY mu_
  bool stopping_ = false;      // GUARDED_BY mu_
  bool serving_ = false;       // GUARDED_BY mu_
  // Signalled when Serve returns; ~Impl waits on it.
  std::condition_variable served_;
};

// The origin list is parsed once here and used by every request.
Server::Server(Router router, std::string_view allowed_origins)
    : impl_(std::make_unique<Impl>(std::move(router), ParseAllowedOrigins(allowed_origins))) {}

Server::~Server() = default;

Result<int> Server::Bind(std::string_view host, std::string_view port) {
  return impl_->Bind(host, port);
}

Status Server::Serve() { return impl_->Serve(); }

// Bind followed by Serve, with the bound port dropped.
Status Server::Listen(std::string_view host, std::string_view port) {
  auto bound = impl_->Bind(host, port);
  if (!bound) return std::unexpected(bound.error());
  return impl_->Serve();
}

// Takes the mutex, so it may be called from another thread to end a Serve or Listen that is
// blocking.
void Server::Stop() { impl_->Stop(); }

}  // namespace qelva
