// The node's configuration: one YAML file, decoded once at start and validated.
//
// A Config holds the values exactly as written. Defaults are never filled in at load time: every
// reader asks the Effective* accessor of the block it reads (and NodeName for the display name).
// After start-up the Config is shared read-only; only the standalone switch writes the runtime-only
// fields (`standalone_since`, `retired_pats`) and clears `api.token`, before anything reads them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "uns/stream.h"

namespace nerra::config {

// Signed nanoseconds. In YAML: duration text ("336h", "1h30m", "1.5s") or the bare integer 0.
using Duration = int64_t;
// Unsigned bytes. In YAML: a plain integer, or text such as "4MiB", "1.5GiB", "1024".
using ByteSize = uint64_t;

inline constexpr Duration kSecond = 1'000'000'000;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

inline constexpr uint64_t kKiB = 1ull << 10;
inline constexpr uint64_t kMiB = 1ull << 20;
inline constexpr uint64_t kGiB = 1ull << 30;
inline constexpr uint64_t kTiB = 1ull << 40;

// The streams `retention.streams` may configure: the pruned streams of the stream table
// (`definitions` is compacted, never pruned).
inline constexpr const auto& kRetentionStreams = uns::kPrunedStreamNames;

// The age limit a stream gets when its entry sets neither `max_age` nor `keep_forever`;
// 0 for a name without a default.
Duration DefaultMaxAge(std::string_view stream);

// The smallest age limit of the `commands` stream (its TTL floor).
inline constexpr Duration kCommandTTLFloor = 168 * kHour;

struct Endpoint {
  std::string addr;  // empty: the listener is off
};

struct TLS {
  std::string cert_file;  // both or neither (checked when the certificate is built)
  std::string key_file;
};

struct API {
  std::string addr;        // HTTPS API; empty: off
  std::string token;       // static administrator token
  std::string local_addr;  // plain local HTTP API, loopback only; empty: off
};

struct Parent {
  std::string url;     // the parent's replication door
  std::string pubkey;  // the parent's Ed25519 key, 64 hex (read in lower case, compared exactly)
};

struct MQTTHuman {
  std::string tcp_addr;
  std::string ws_addr;
};

struct Contracts {
  std::string bundle;  // path of the contracts bundle file
  std::string sha256;  // expected content digest of the bundle
};

struct Auth {
  std::string issuer;
  std::string audience;
  std::string jwks_url;
  Duration jwks_refresh = 0;  // 0: one hour

  Duration EffectiveRefresh() const;
};

struct MQTTLimits {
  int64_t max_clients = 0;
  int64_t max_subscriptions_per_client = 0;
  uint16_t receive_maximum = 0;
  uint16_t maximum_inflight = 0;
  int32_t max_pending_writes_per_client = 0;
  uint16_t max_topic_aliases_per_client = 0;
  Duration max_session_expiry = 0;

  int64_t EffectiveMaxClients() const;                 // 4096 when 0
  int64_t EffectiveMaxSubscriptionsPerClient() const;  // 1024 when 0
  uint16_t EffectiveReceiveMaximum() const;            // 1024 when 0
  uint16_t EffectiveMaximumInflight() const;           // 65535 when 0
  int32_t EffectiveMaxPendingWritesPerClient() const;  // 8192 when 0
  uint16_t EffectiveMaxTopicAliasesPerClient() const;  // 256 when 0
  Duration EffectiveMaxSessionExpiry() const;          // 168h when 0
};

struct StreamRetention {
  Duration max_age = 0;               // 0: the stream's default age (see DefaultMaxAge)
  ByteSize max_bytes = 0;             // 0: no size limit
  Duration ignore_cursors_after = 0;  // 0: cursors always hold pruning back
  bool keep_forever = false;          // no age limit

  bool operator==(const StreamRetention&) const = default;
};

struct Retention {
  std::optional<Duration> interval;  // absent: 5 minutes; an explicit 0 turns the pruner off
  std::map<std::string, StreamRetention> streams;

  Duration EffectiveInterval() const;
  // The stream's entry (all zero when there is none) with the default age filled in when the
  // entry sets neither `max_age` nor `keep_forever`.
  StreamRetention EffectiveStream(std::string_view stream) const;
};

struct Limits {
  ByteSize max_record_bytes = 0;
  ByteSize max_blob_bytes = 0;
  // The memory the node keeps within whatever its data size and uptime; the record store's
  // block cache, memtables included, takes a quarter of it.
  ByteSize memory_budget = 0;

  uint64_t EffectiveMaxRecordBytes() const;  // 4 MiB when 0
  uint64_t EffectiveMaxBlobBytes() const;    // 32 MiB when 0
  uint64_t EffectiveMemoryBudget() const;    // 256 MiB when 0
};

struct BlobGC {
  std::optional<Duration> interval;  // absent: 15 minutes; explicit 0 turns the sweeper off
  std::optional<Duration> grace;     // absent: 1 hour

  Duration EffectiveInterval() const;
  Duration EffectiveGrace() const;
};

struct TimeSync {
  Duration beacon_interval = 0;          // 0 or below: 30 seconds
  std::optional<int64_t> hold_ms;        // absent: 10000
  std::optional<int64_t> drift_warn_ms;  // absent: 5000; an explicit 0 warns at any offset

  Duration EffectiveBeaconInterval() const;
  int64_t EffectiveHoldMS() const;
  int64_t EffectiveDriftWarnMS() const;
};

struct Config {
  std::string ulid;  // required
  std::string name;
  std::string topic_root;
  std::string data_dir;  // required
  std::string addr_file;
  std::string secrets_dir;
  std::string log_level;
  std::string key_file;  // required
  TLS tls;
  API api;
  Endpoint mqtt;
  Endpoint repl;
  std::optional<Parent> parent;  // present: the node is a child
  bool standalone = false;
  int64_t standalone_since = 0;        // runtime only: never read from the file
  std::set<std::string> retired_pats;  // runtime only: never read from the file
  Endpoint mqtt_local;
  std::optional<Auth> auth;  // present: bearer tokens are verified
  MQTTHuman mqtt_human;
  MQTTLimits mqtt_limits;
  Retention retention;
  Limits limits;
  BlobGC blob_gc;
  TimeSync time_sync;
  Contracts contracts;
  std::map<std::string, std::string> plugin;

  // `name`, or the ULID when it is empty.
  const std::string& NodeName() const;
  // NERRA_TOPIC_ROOT when set and not empty, else `topic_root` when not empty, else "nerra".
  // Reads the environment at each call.
  std::string EffectiveTopicRoot() const;
  // True exactly when `plugin.autobind` is "on_new_connector".
  bool AutobindOnNewConnector() const;

  // The ordered checks; the first failure is returned.
  Status Validate() const;
};

// Reads, decodes and validates the file. Read failures read as the system reports them
// ("open <path>: no such file or directory"); decoding failures as "config: parse <path>: ...";
// validation failures as Validate returns them.
Result<Config> Load(const std::string& path);

// Decodes YAML text into a Config without validating it. `path` only names the source in errors.
Result<Config> Decode(std::string_view yaml, std::string_view path);

// The byte-size text rule: "1024", "4MiB", "1.5GiB", " 1KiB " (trimmed). Fails with
// "invalid byte size %q".
Result<uint64_t> ParseByteSize(std::string_view text);

// True for host:port addresses that net::ParseAddress reads as loopback (127.0.0.0/8, ::1 or
// "localhost", which the listeners bind as 127.0.0.1).
bool IsLoopbackAddr(std::string_view addr);

}  // namespace nerra::config
