// Fuzzes the configuration decoder and its validation with any text as the YAML file. Decoding
// gives a Config or an error that names the file, never a crash, a hang or unbounded memory
// (the node-count limit bounds the tree yaml-cpp builds). Every duration decoded reads back from
// its printed form, and the default accessors answer on whatever was decoded. A short text is
// also read as a duration and as a byte size, the two value grammars of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "common/check.h"
#include "config/config.h"

using nerra::fuzz::Check;
using namespace nerra::config;

namespace {

// A duration prints as Go's time.Duration.String and reads back as itself.
void CheckDuration(Duration d) {
  auto back = nerra::ParseDuration(nerra::FormatDuration(d));
  Check(back.ok() && *back == d, "a printed duration reads back");
}

void CheckDecoded(const Config& c) {
  if (c.auth) {
    CheckDuration(c.auth->jwks_refresh);
    (void)c.auth->EffectiveRefresh();
  }
  CheckDuration(c.mqtt_limits.max_session_expiry);
  if (c.retention.interval) CheckDuration(*c.retention.interval);
  for (const auto& [name, s] : c.retention.streams) {
    CheckDuration(s.max_age);
    CheckDuration(s.ignore_cursors_after);
  }
  if (c.blob_gc.interval) CheckDuration(*c.blob_gc.interval);
  if (c.blob_gc.grace) CheckDuration(*c.blob_gc.grace);
  CheckDuration(c.time_sync.beacon_interval);

  (void)c.NodeName();
  (void)c.EffectiveTopicRoot();
  (void)c.AutobindOnNewConnector();
  (void)c.mqtt_limits.EffectiveMaxClients();
  (void)c.mqtt_limits.EffectiveMaxSubscriptionsPerClient();
  (void)c.mqtt_limits.EffectiveReceiveMaximum();
  (void)c.mqtt_limits.EffectiveMaximumInflight();
  (void)c.mqtt_limits.EffectiveMaxPendingWritesPerClient();
  (void)c.mqtt_limits.EffectiveMaxTopicAliasesPerClient();
  (void)c.mqtt_limits.EffectiveMaxSessionExpiry();
  (void)c.retention.EffectiveInterval();
  for (std::string_view stream : kRetentionStreams) (void)c.retention.EffectiveStream(stream);
  (void)c.limits.EffectiveMaxRecordBytes();
  (void)c.limits.EffectiveMaxBlobBytes();
  (void)c.blob_gc.EffectiveInterval();
  (void)c.blob_gc.EffectiveGrace();
  (void)c.time_sync.EffectiveBeaconInterval();
  (void)c.time_sync.EffectiveHoldMS();
  (void)c.time_sync.EffectiveDriftWarnMS();
  for (const std::string* addr : {&c.api.local_addr, &c.mqtt_local.addr, &c.api.addr}) {
    (void)IsLoopbackAddr(*addr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= 64) {
    if (auto d = nerra::ParseDuration(text); d.ok()) CheckDuration(*d);
    (void)ParseByteSize(text);
    (void)IsLoopbackAddr(text);
  }
  auto c = Decode(text, "fuzz.yaml");
  if (!c.ok()) {
    Check(c.error().message().starts_with("config: "), "a decoding error names the config");
    return 0;
  }
  CheckDecoded(*c);
  nerra::Status valid = c->Validate();
  if (!valid.ok()) Check(valid.error().message().starts_with("config: "), "a validation error");
  return 0;
}
