/*
 * Splits a listening address at its last colon, checks the port and sorts the host into any,
 * localhost, literal or name without resolving anything. The loopback tests share the same literal
 * parser, so an address and a bare host are judged alike. A name is not counted as loopback, since
 * what it resolves to is unknown here.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <strings.h>

namespace nerra::net {

namespace {

bool EqualsLocalhost(std::string_view host) {
  return host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0;
}

// 4 for an IPv4 literal, 6 for an IPv6 one, 0 otherwise; the address in *v4 or *v6.
int ParseLiteral(std::string_view host, in_addr* v4, in6_addr* v6) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return 4;
  if (inet_pton(AF_INET6, h.c_str(), v6) == 1) return 6;
  return 0;
}

bool LoopbackLiteral(std::string_view host) {
  in_addr v4{};
  in6_addr v6{};
  switch (ParseLiteral(host, &v4, &v6)) {
    case 4:
      return (ntohl(v4.s_addr) >> 24) == 127;
    case 6:
      return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    default:
      return false;
  }
}

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  auto fail = [text](std::string_view reason) -> Error {
    return Errorf("address {}: {}", text, reason);
  };
  // The last colon ends the host: "[::1]:0" gives "[::1]" and "0". "[::1]" without a port gives
  // "[:" and fails on the bracket; a bare "::1:80" leaves "::1" and is refused as ambiguous.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return fail("missing ']'");
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons");
  }
  // Five digits at most keep the sum at 99999, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return fail("invalid port");
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return fail("invalid port");

  Address a;
  a.host = std::string(host);
  a.port = static_cast<uint16_t>(p);
  in_addr v4{};
  in6_addr v6{};
  if (host.empty()) {
    if (bracketed) return fail("empty host in brackets");
    a.kind = Address::Host::kAny;
  } else if (EqualsLocalhost(host)) {
    a.kind = Address::Host::kLocalhost;
  } else if (int family = ParseLiteral(host, &v4, &v6); family != 0) {
    a.kind = Address::Host::kLiteral;
  } else if (bracketed) {
    return fail("not an IP address in brackets");
  } else {
    a.kind = Address::Host::kName;
  }
  return a;
}

bool Address::IsLoopback() const {
  return kind == Host::kLocalhost || (kind == Host::kLiteral && LoopbackLiteral(host));
}

std::string Address::ToString() const {
  // ParseAddress stores the host without brackets, so a colon in it marks an IPv6 literal.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return EqualsLocalhost(host) || LoopbackLiteral(host);
}

}  // namespace nerra::net
