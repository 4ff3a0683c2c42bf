/*
 * Copies the statistics record and turns it into JSON and back, driven by one table that pairs
 * each JSON key with a pointer to its counter. Copying, writing and reading walk that table in the
 * same order, so the keys written are the keys looked up. Version is a string outside the table,
 * so each method handles it separately, before the counters.
 */
#include "mqtt/system/info.h"

#include <boost/json.hpp>

#include "json/json.h"
#include "json/raw.h"

namespace nerra::mqtt::system {
namespace {

struct Field {
  const char* key;
  std::atomic<int64_t> Info::*member;
};

// A counter added to Info needs a row here, or copies do not carry it and the JSON omits it. Row
// order is output order.
constexpr Field kFields[] = {
    {"started", &Info::Started},
    {"time", &Info::Time},
    {"uptime", &Info::Uptime},
    {"bytes_received", &Info::BytesReceived},
    {"bytes_sent", &Info::BytesSent},
    {"clients_connected", &Info::ClientsConnected},
    {"clients_disconnected", &Info::ClientsDisconnected},
    {"clients_maximum", &Info::ClientsMaximum},
    {"clients_total", &Info::ClientsTotal},
    {"messages_received", &Info::MessagesReceived},
    {"messages_sent", &Info::MessagesSent},
    {"messages_dropped", &Info::MessagesDropped},
    {"retained", &Info::Retained},
    {"inflight", &Info::Inflight},
    {"inflight_dropped", &Info::InflightDropped},
    {"subscriptions", &Info::Subscriptions},
    {"packets_received", &Info::PacketsReceived},
    {"packets_sent", &Info::PacketsSent},
    {"memory_alloc", &Info::MemoryAlloc},
    {"threads", &Info::Threads},
    {"messages_too_large", &Info::MessagesTooLarge},
    {"deliveries_refused", &Info::DeliveriesRefused},
};

}  // namespace

void Info::CopyFrom(const Info& other) {
  Version = other.Version;
  for (const Field& f : kFields) {
    (this->*f.member)
        .store((other.*f.member).load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

std::string Info::ToJSON(bool indent) const {
  std::string out;
  if (!indent) {
    json::Writer w(out);
    w.BeginObject();
    w.Member("version", Version);
    for (const Field& f : kFields) {
      w.Member(f.key, static_cast<int64_t>((this->*f.member).load(std::memory_order_relaxed)));
    }
    w.EndObject();
    return out;
  }
  out = "{\n\t\"version\": " + json::Quoted(Version);
  for (const Field& f : kFields) {
    // Version always comes first, so each row can open with a comma. Keys are appended unescaped
    // and must stay plain literals.
    out += ",\n\t\"";
    out += f.key;
    out += "\": ";
    out += std::to_string((this->*f.member).load(std::memory_order_relaxed));
  }
  out += "\n}";
  return out;
}

Status Info::FromJSON(std::string_view text) {
  NERRA_ASSIGN_OR_RETURN(boost::json::value v, json::Parse(text));
  if (!v.is_object()) return json::CannotUnmarshal(json::KindName(v), "system info");
  const auto& obj = v.as_object();
  NERRA_ASSIGN_OR_RETURN(auto version, json::GetString(obj, "version"));
  if (version) Version = *version;
  // A failure returns at once and undoes nothing: one at "uptime" leaves version, "started" and
  // "time" already replaced where present.
  for (const Field& f : kFields) {
    NERRA_ASSIGN_OR_RETURN(auto n, json::GetInt(obj, f.key));
    if (n) (this->*f.member).store(*n);
  }
  return OkStatus();
}

}  // namespace nerra::mqtt::system
