/*
 * Parses a "host:port" text, turns the port text into a number, resolves the host to a single
 * socket address and opens a listening TCP socket on it. SplitHostPort yields the host and port
 * strings, LookupPort converts the port, and ResolveListenAddress builds a ListenAddress whose
 * text appears in every later error message. OpenListener then opens a socket on that address.
 * BoundPort reads back the port actually taken, which differs from the request when port 0 asked
 * for a free one. The functions share no state; each result is passed on by the caller.
 */
#include "http/listener.h"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/owner.h"
#include "base/text.h"

namespace qelva::listener {
namespace {

// Any family other than AF_INET is read as IPv6 and bracketed, e.g. "[::1]:5000"; a buffer of
// INET6_ADDRSTRLEN bytes holds either form.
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

}  // namespace

// The port is whatever follows the last colon. For "[::1]:80" the bracket branch takes "::1" and
// requires the "]" to stand directly before that colon, so "[::1]" is a missing port and
// "[::1]:80:90" has too many colons. Without brackets, "a:b:80" fails because the host "a:b" still
// holds a colon.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port,
                   std::string& why) {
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
    if (end + 1 != last) {
      why = address[end + 1] == ':' ? "too many colons in address" : "missing port in address";
      return false;
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, last);
    if (host.find(':') != std::string::npos) {
      why = "too many colons in address";
      return false;
    }
  }
  // j and k start the search past the one bracket pair already accepted, so any other bracket
  // fails, e.g. "a]:80" or "[::1]:8]".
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

// An empty text is port 0, which lets the system pick a free port. Digits with an optional sign
// are read as decimal, so "+80" gives 80 and "-0" gives 0, while "-1" fails. Any other text is
// looked up as a TCP service name.
Result<int> LookupPort(const std::string& service) {
  const auto invalid = [&] { return Fail("address " + service + ": invalid port"); };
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
      // Checking inside the loop stops at the first digit past 65535, so even a very long digit
      // string cannot wrap n.
      if (n > 65535) return invalid();
    }
    if (negative && n != 0) return invalid();
    return static_cast<int>(n);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buf{};
  // The name is lower-cased before the lookup, so "HTTP" and "http" find the same entry.
  const std::string name = ToLowerAscii(service);
  // A name that is not found returns 0 with found left null, so both results are checked.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return Fail("lookup tcp/" + service + ": unknown port");
  }
  // s_port holds the port in network byte order.
  return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// An empty host becomes the IPv6 wildcard marked dual_stack, shown as ":port". Any other host goes
// through getaddrinfo with AF_UNSPEC.
Result<ListenAddress> ResolveListenAddress(const std::string& host, int port) {
  ListenAddress out;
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
    // The not-found codes read as "no such host"; any other code uses the resolver's own text,
    // lower-cased.
    std::string reason = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
                             ? "no such host"
                             : ToLowerAscii(gai_strerror(rc));
    return Fail("lookup " + host + ": " + reason);
  }
  // The list is freed on every return below, the "no suitable address" failure included.
  const Owned<addrinfo, freeaddrinfo> owner(list);
  // An IPv4 address is preferred.
  const addrinfo* pick = nullptr;
  // The first IPv4 entry ends the scan at once. Otherwise the first IPv6 entry is kept, and
  // entries of any other family are skipped.
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (pick == nullptr && a->ai_family == AF_INET6) pick = a;
  }
  if (pick == nullptr) return Fail("lookup " + host + ": no suitable address");
  // getaddrinfo was given no service, so the port is written here in network order after the copy.
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  if (pick->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.addr)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  out.text = FormatAddress(reinterpret_cast<const sockaddr*>(&out.addr), port);
  return out;
}

// The calls run in order: socket, SO_REUSEADDR, IPV6_V6ONLY (IPv6 only), bind, listen. On any
// failure UniqueFd closes the socket, and the message names the failing call.
Result<UniqueFd> OpenListener(const ListenAddress& addr) {
  const auto fail = [&](std::string_view call, int err) {
    return Fail("listen tcp " + addr.text + ": " + std::string(call) + ": " + SystemErrorText(err),
                ErrorKind::kIo);
  };
  sockaddr_storage bind_addr = addr.addr;
  socklen_t bind_len = addr.len;
  int raw = ::socket(bind_addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // Only the wildcard address from an empty host falls back to IPv4; a named IPv6 host fails with
  // the socket error.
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
  UniqueFd fd(raw);
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind the port while connections of an earlier socket
  // linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt", errno);
  }
  if (bind_addr.ss_family == AF_INET6) {
    // The wildcard clears V6ONLY so IPv4 clients also arrive, as mapped addresses; a named IPv6
    // address sets it. Setting it explicitly avoids relying on the system default.
    const int v6only = addr.dual_stack ? 0 : 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return fail("setsockopt", errno);
    }
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bind_addr), bind_len) != 0) {
    return fail("bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

// When port 0 was bound, this reports the port the system chose. Any family other than AF_INET is
// read as IPv6.
int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

}  // namespace qelva::listener
