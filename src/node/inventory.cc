/*
 * Builds two JSON texts for the node's record: the host's network interfaces and a fixed set of
 * health panels. For the first, a lister (by default the kernel's list, grouped by interface name)
 * yields structs whose type comes from an ordered rule table, and these are sorted and written
 * out. The comparison takes two such texts and ignores the observation time, so a later reading of
 * an unchanged host counts as equal. That comparison goes element by element, so it relies on the
 * sorting done when the text is written. The panels come from a constant table and need no input.
 * No state is kept between calls.
 */
#include "node/inventory.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"
#include "json/json.h"
#include "json/raw.h"

namespace nerra::node {
namespace {

// The number of leading one bits of a netmask.
int PrefixLength(const unsigned char* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    for (int b = 7; b >= 0; --b) {
      if ((mask[i] >> b & 1) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

// "addr/prefix" of an IPv4 or IPv6 entry; nullopt for any other family.
std::optional<std::string> AddressText(const ifaddrs& ifa) {
  // The IPv6 text limit is the larger of the two, so one buffer serves both families.
  char text[INET6_ADDRSTRLEN] = {};
  // The address pointer is read without a check, so the caller must have ruled out null.
  const int family = ifa.ifa_addr->sa_family;
  int prefix = 0;
  if (family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    if (ifa.ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
      prefix = PrefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
  } else if (family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    if (ifa.ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
      prefix = PrefixLength(m->sin6_addr.s6_addr, 16);
    }
  } else {
    return std::nullopt;
  }
  return std::string(text) + "/" + std::to_string(prefix);
}

// Each byte is encoded on its own so that a colon can go between the pairs; an empty address gives
// an empty string.
std::string MacText(std::string_view hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) out += ':';
    out += HexEncode(hw.substr(i, 1));
  }
  return out;
}

// Folds only ASCII A to Z, so the result does not depend on the process locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Has(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

// The lambdas capture nothing and so convert to plain function pointers, which lets the table be
// constexpr. The name passed to a rule must already be in lower case, as the patterns are.
struct TypeRule {
  std::string_view type;
  bool (*matches)(const NetInterface& ifc, std::string_view name);
};

// The interface-type table, in order: the first rule that matches wins.
constexpr std::array<TypeRule, 8> kTypeRules = {{
    {"loopback", [](const NetInterface& i, std::string_view) { return i.loopback; }},
    {"wifi",
     [](const NetInterface&, std::string_view n) {
       return n.starts_with("wl") || Has(n, "wifi") || Has(n, "wlan");
     }},
    {"cellular",
     [](const NetInterface&, std::string_view n) { return Has(n, "wwan") || Has(n, "cell"); }},
    {"bridge", [](const NetInterface&,
                  std::string_view n) { return n.starts_with("br") || Has(n, "bridge"); }},
    {"vpn",
     [](const NetInterface&, std::string_view n) {
       return n.starts_with("tun") || n.starts_with("tap") || Has(n, "vpn");
     }},
    {"virtual",
     [](const NetInterface&, std::string_view n) {
       // Name rules stand before the hardware-address rule because these devices can have a MAC
       // too: "veth12" with one is virtual, not ethernet. "virbr0" also ends here, since the
       // bridge rule wants "br" at the start or "bridge" anywhere.
       return Has(n, "docker") || n.starts_with("veth") || n.starts_with("vir");
     }},
    {"ethernet", [](const NetInterface& i, std::string_view) { return !i.hardware_addr.empty(); }},
    {"other", [](const NetInterface&, std::string_view) { return true; }},
}};

// An object's canonical text without its `observed_at`; nullopt when it is not an object.
std::optional<std::string> WithoutObservedAt(std::string_view element) {
  auto members = json::RawMemberMap(element);
  if (!members) return std::nullopt;
  std::map<std::string, std::string, std::less<>> kept;
  for (const auto& [k, v] : *members) {
    if (k != "observed_at") kept.emplace(k, std::string(v));
  }
  // Canonical form removes differences of layout between the two texts, so a plain string
  // comparison is enough afterwards.
  auto canonical = json::Canonical(json::EncodeSortedRaw(kept));
  if (!canonical.ok()) return std::nullopt;
  return std::move(*canonical);
}

struct Panel {
  std::string_view key;
  std::string_view name;
  std::string_view metric;
  std::string_view description;
  std::string_view query;
  std::string_view visualization;
  std::string_view unit;
  int precision;
  bool bounded;  // has `max_value` 100 and the thresholds `warning` and `critical`
  int warning;
  int critical;
};

// Array order is output order. The queries are written out as they stand, doubled braces and
// placeholder included. The two thresholds may run either way: health warns at 90 and is critical
// at 50 because low is bad, while cpu and disk use 70 and 90. The cpu query turns an idle share of
// 0.25 into 100 - 25 = 75, which is above its warning level.
constexpr std::array<Panel, 6> kPanels = {{
    {"health", "Service health", "edge:services_healthy_pct",
     "Share of services on this node reporting healthy.",
     R"q(max({{__name__=~"(edge|hub):services_healthy_pct",node_id=~"{node_id_pattern}"}}) * 100)q",
     "gauge", "%", 1, true, 90, 50},
    {"cpu", "CPU", "cpu_idle_pct", "Node CPU utilization.",
     R"q(100 - (avg({{__name__=~"(edge|hub):cpu_idle_pct",node_id=~"{node_id_pattern}"}}) * 100))q",
     "timeline", "%", 1, true, 70, 90},
    {"disk", "Disk", "disk_used_pct", "Node disk utilization.",
     R"q(max({{__name__=~"(edge|hub):disk_used_pct",node_id=~"{node_id_pattern}"}}) * 100)q",
     "timeline", "%", 1, true, 70, 90},
    {"replication_lag", "Replication lag", "replication_lag_records",
     "Records waiting behind this node's replication cursors.",
     R"q(max({{__name__=~"(edge|hub):replication_lag_records",node_id=~"{node_id_pattern}"}}))q",
     "timeline", "records", 0, false, 0, 0},
    {"uplink_backlog_age", "Upload backlog age", "uplink_next_record_age_seconds",
     "Age of the next retained record awaiting uplink progress. Includes local-only records until "
     "progress is acknowledged; zero when caught up.",
     R"q(max({{__name__=~"(edge|hub):uplink_next_record_age_seconds",node_id=~"{node_id_pattern}",stream="metrics"}}) / 86400)q",
     "timeline", "days", 1, false, 0, 0},
    {"broker_metric_bytes", "Buffered metric storage", "broker_retained_bytes",
     "Logical bytes in the broker's metric stream, including uploaded and local-only records "
     "still retained. Disk files and historian storage use additional space.",
     R"q(max({{__name__=~"(edge|hub):broker_retained_bytes",node_id=~"{node_id_pattern}",stream="metrics"}}) / 1048576)q",
     "timeline", "MiB", 1, false, 0, 0},
}};

}  // namespace

Result<std::vector<NetInterface>> ListHostInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return SysError("list", "network interfaces", errno);
  std::map<std::string, NetInterface> by_name;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // The kernel returns a separate entry per address, so entries of one name merge here. The map
    // entry is made before the address check, which keeps an interface without any address in the
    // result.
    NetInterface& ifc = by_name[ifa->ifa_name];
    ifc.name = ifa->ifa_name;
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) ifc.loopback = true;
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      // The reported length can exceed the 8-byte field, so it is capped to keep the copy inside
      // the structure.
      const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      std::string hw(reinterpret_cast<const char*>(ll->sll_addr), len);
      // An all-zero address (the loopback's) is no hardware address.
      if (hw.find_first_not_of('\0') != std::string::npos) ifc.hardware_addr = std::move(hw);
    } else if (auto text = AddressText(*ifa)) {
      ifc.addresses.push_back(std::move(*text));
    }
  }
  // Names and addresses were copied into strings above, so nothing refers to the list once it is
  // freed.
  freeifaddrs(head);
  std::vector<NetInterface> out;
  for (auto& [name, ifc] : by_name) out.push_back(std::move(ifc));
  return out;
}

std::string_view InterfaceType(const NetInterface& ifc) {
  const std::string name = Lower(ifc.name);
  for (const TypeRule& rule : kTypeRules) {
    if (rule.matches(ifc, name)) return rule.type;
  }
  return "other";
}

std::string NetworkInventory(int64_t unix_seconds, const InterfaceLister& list,
                             const log::Logger& lg) {
  auto listed = list();
  if (!listed.ok()) {
    lg.Warn("network inventory unavailable — the node will report no interfaces",
            {{"err", listed.error()}});
    return "[]";
  }
  std::vector<NetInterface> interfaces = std::move(*listed);
  if (interfaces.empty()) {
    lg.Warn("network inventory is empty — the host reported no interfaces at all");
    return "[]";
  }
  // The lister is supplied by the caller and may return any order, while the comparison pairs
  // elements by index.
  std::sort(interfaces.begin(), interfaces.end(),
            [](const NetInterface& a, const NetInterface& b) { return a.name < b.name; });
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (NetInterface& ifc : interfaces) {
    std::sort(ifc.addresses.begin(), ifc.addresses.end());
    w.BeginObject().Key("addresses").BeginArray();
    for (const std::string& a : ifc.addresses) w.String(a);
    w.EndArray()
        .Member("interface_type", InterfaceType(ifc))
        .Member("mac_address", MacText(ifc.hardware_addr))
        .Member("name", ifc.name)
        .Member("observed_at", unix_seconds)
        .EndObject();
  }
  w.EndArray();
  return out;
}

bool SameNetworkInventory(std::string_view stored, std::string_view fresh) {
  auto old_list = json::RawElements(stored);
  auto new_list = json::RawElements(fresh);
  // Text that does not parse as a list counts as different, as does a changed number of
  // interfaces.
  if (!old_list || !new_list || old_list->size() != new_list->size()) return false;
  for (size_t i = 0; i < old_list->size(); ++i) {
    auto a = WithoutObservedAt((*old_list)[i]);
    auto b = WithoutObservedAt((*new_list)[i]);
    if (!a || !b || *a != *b) return false;
  }
  return true;
}

std::string NodeHealthMetrics() {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const Panel& p : kPanels) {
    w.BeginObject().Member("description", p.description).Member("key", p.key);
    // Written between "key" and "metric" to keep the members sorted; a new member must go at its
    // alphabetical place too.
    if (p.bounded) w.Member("max_value", 100);
    w.Member("metric", p.metric)
        .Member("min_value", 0)
        .Member("name", p.name)
        .Member("precision", p.precision)
        .Member("query", p.query)
        .Key("thresholds")
        .BeginObject();
    // An unbounded panel still gets a "thresholds" object, but an empty one.
    if (p.bounded) w.Member("critical", p.critical).Member("warning", p.warning);
    w.EndObject().Member("unit", p.unit).Member("visualization", p.visualization).EndObject();
  }
  w.EndArray();
  return out;
}

}  // namespace nerra::node
