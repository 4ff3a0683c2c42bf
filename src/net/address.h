// Address: a listening address "host:port", read one way by the configuration's checks and by
// every listener, so that what a check approved is what gets bound.
//
//   NERRA_ASSIGN_OR_RETURN(net::Address a, net::ParseAddress("localhost:1883"));
//   a.IsLoopback();  // true, and a listener binds 127.0.0.1 for it
//
// The host is an IPv4 literal, an IPv6 literal in brackets ("[::1]:0"), "localhost" in any case,
// empty (every interface: ":8443") or another host name. "localhost" is never looked up: it
// stands for the IPv4 loopback address 127.0.0.1, whatever the resolver would say. Other names
// are resolved when bound. The port is decimal, 0 to 65535 (0 picks a free one).
//
// This header stays free of Asio.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nerra::net {

struct Address {
  enum class Host {
    kAny,        // empty host: every interface
    kLocalhost,  // "localhost": 127.0.0.1
    kLiteral,    // an IPv4 or IPv6 literal
    kName,       // any other name, resolved when bound
  };
  Host kind = Host::kAny;
  std::string host;  // as written, without brackets ("" for kAny)
  uint16_t port = 0;

  // True for "localhost" and for literals in 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
  bool IsLoopback() const;
  // "host:port", IPv6 literals in brackets.
  std::string ToString() const;
};

// Parses "host:port". Errors read "address <text>: <reason>".
Result<Address> ParseAddress(std::string_view text);

// True for a host (no port) that ParseAddress would take as loopback: "localhost" in any case or
// a loopback literal, IPv6 with or without brackets.
bool IsLoopbackHost(std::string_view host);

}  // namespace nerra::net
