// The listening socket: parsing "host:port" the way the service's settings write it,
// resolving it, and opening the socket. Used by the server only.
//
// Thread-safe: no shared state.
#pragma once

#include <string>
#include <string_view>

#include <sys/socket.h>

#include "base/error.h"
#include "base/files.h"

namespace qelva::listener {

// "host:port" split at the last colon, a bracketed IPv6 host unwrapped; `why` is set on
// failure ("missing port in address", "too many colons in address", ...).
bool SplitHostPort(std::string_view address, std::string& host, std::string& port,
                   std::string& why);

// The port number of `service`: decimal (sign allowed, "" is 0) or a service name.
[[nodiscard]] Result<int> LookupPort(const std::string& service);

// An address to listen on; `text` is its form in messages ("127.0.0.1:5000",
// "[::1]:5000", ":5000").
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dual_stack = false;  // every local address, IPv4 and IPv6
  std::string text;
};

// The address for `host` ("" is every local address; an IPv4 address is preferred).
[[nodiscard]] Result<ListenAddress> ResolveListenAddress(const std::string& host, int port);

// A listening socket on `addr`. Failures name the call that failed:
// "listen tcp 127.0.0.1:5000: bind: address already in use".
[[nodiscard]] Result<UniqueFd> OpenListener(const ListenAddress& addr);

// The port a socket is bound to; -1 when it cannot be read.
int BoundPort(int fd);

}  // namespace qelva::listener
