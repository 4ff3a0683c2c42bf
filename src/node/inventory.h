// The host's network inventory and the health-metric catalogue that the node's own `_Node` record
// carries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/log.h"

namespace nerra::node {

// One network interface as the operating system reports it.
struct NetInterface {
  std::string name;
  bool loopback = false;
  std::string hardware_addr;           // raw bytes; empty when the interface has none
  std::vector<std::string> addresses;  // "192.168.1.20/24", "fe80::1/64"
};

// Enumerates the host's interfaces. The default reads them from the kernel.
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;
Result<std::vector<NetInterface>> ListHostInterfaces();

// "loopback", "wifi", "cellular", "bridge", "vpn", "virtual", "ethernet" or "other", by the
// first rule of the interface-type table that matches (names compared in lower case).
std::string_view InterfaceType(const NetInterface& ifc);

// The inventory as JSON: one object per interface, ordered by name, with `addresses` (sorted),
// `interface_type`, `mac_address` ("aa:bb:..", "" for none), `name` and `observed_at` (the
// given Unix seconds), members in sorted order. An enumeration that fails or finds nothing gives
// an empty list and a warning on `lg`.
std::string NetworkInventory(int64_t unix_seconds, const InterfaceLister& list,
                             const log::Logger& lg);

// True when `stored` (a JSON value) lists the same interfaces as `fresh` (NetworkInventory's
// text): as many elements, each an object equal to its counterpart once both lose `observed_at`
// and are written in canonical form.
bool SameNetworkInventory(std::string_view stored, std::string_view fresh);

// The six panels of the health-metric catalogue, as JSON with sorted members.
std::string NodeHealthMetrics();

}  // namespace nerra::node
