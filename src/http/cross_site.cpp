/*
 * Decides whether a request to /api must be refused as cross-site, using its Host, Origin and
 * Sec-Fetch-Site headers, the host the server listens on, and a list of allowed origins.
 * ParseAllowedOrigins normalizes that list once. RefuseCrossSite then applies an origin check, a
 * fetch-site check and, on loopback only, a host-name check, in that order. StripPort and
 * OriginHost reduce texts to bare host names, and IsLoopbackHost recognizes loopback names and
 * addresses.
 */
#include "http/cross_site.h"

#include <algorithm>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.h"

namespace qelva {
namespace {

// `host` without its port; an IPv6 address without its brackets.
std::string_view StripPort(std::string_view host) {
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(1, end - 1);
  }
  const auto colon = host.find(':');
  // A single colon separates a port, so "a:80" gives "a". Two or more colons mean a bare IPv6
  // address, which is returned whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

// The host of an origin such as "https://a.example:8443", without port or brackets.
std::string_view OriginHost(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end != std::string_view::npos) origin.remove_prefix(scheme_end + 3);
  origin = origin.substr(0, origin.find('/'));
  return StripPort(origin);
}

bool IsAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return EqualFoldAscii(a, origin); });
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (EqualFoldAscii(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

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
  if (path != "/api" && !path.starts_with("/api/")) return false;
  const auto header = [&](const char* key) -> std::optional<std::string_view> {
    const auto it = headers.find(key);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  const auto host = header("Host");
  const auto origin = header("Origin");
  const bool origin_allowed = origin && IsAllowedOrigin(*origin, allowed);
  if (origin && !origin_allowed) {
    if (!host || !EqualFoldAscii(*origin, "http://" + std::string(*host))) return true;
  }
  if (const auto site = header("Sec-Fetch-Site")) {
    // Values other than these two need an allowed Origin.
    if (*site != "same-origin" && *site != "none" && !origin_allowed) return true;
  }
  // This check applies only while listening on a loopback host. A Host naming any other name is
  // refused unless it matches the host of an allowed origin, while an empty or missing Host
  // passes.
  if (host && !host->empty() && IsLoopbackHost(listen_host)) {
    const std::string_view name = StripPort(*host);
    if (IsLoopbackHost(name)) return false;
    const bool allowed_host = std::any_of(allowed.begin(), allowed.end(), [&](const auto& a) {
      return EqualFoldAscii(OriginHost(a), name);
    });
    if (!allowed_host) return true;
  }
  return false;
}

}  // namespace qelva
