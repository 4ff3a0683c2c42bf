/*
 * Loads and checks a node's configuration: Load reads the whole file, passes the text to Decode
 * and returns the result only if Config::Validate accepts it. Validation ends at the first failed
 * check. The Effective methods fill in defaults when a value is read, so the fields keep what was
 * configured, and a check that depends on a default, such as those on size limits and command
 * retention, works on the effective value. ParseByteSize turns size texts into byte counts without
 * needing a Config.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/ulid.h"
#include "net/address.h"
#include "uns/topic.h"

namespace nerra::config {
namespace {

// Configuration files are small; anything bigger than this is not one.
constexpr uint64_t kMaxFileBytes = 16 * kMiB;

// The bounds used by ValidateLimits are inclusive: a value equal to a maximum, or to the minimum
// memory budget, passes.
constexpr uint64_t kMaxRecordLimit = kGiB;
constexpr uint64_t kMaxBlobLimit = kTiB;
constexpr uint64_t kMinMemoryBudget = 32 * kMiB;
// The largest session expiry interval MQTT can carry.
constexpr Duration kMaxSessionExpiry = 4294967295LL * kSecond;

// Lexical cleaning of a slash-separated path: a/./b/ and a/b are the same; ".." removes the
// element before it. Nothing is resolved on disk.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." with nothing left to remove is kept in a relative path and dropped at the root:
      // "a/../../b" becomes "../b", while "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  // A relative path whose elements cancel out, such as "a/..", names the current directory.
  if (r.empty()) return ".";
  return r;
}

// The host of an absolute URL's authority ("" when it has none); userinfo and port removed.
std::string_view UrlHost(std::string_view rest) {
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the userinfo, so "u@x@host" gives "host"; splitting at the first would give
  // "x@host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host contains colons, so it is taken from between its brackets before the port is cut
  // off: "[::1]:8443" gives "::1". A missing closing bracket gives no host.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

Status CheckJWKSURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep);
    std::string_view host = UrlHost(url.substr(sep + 3));
    if (EqualFoldASCII(scheme, "https") && !host.empty()) return OkStatus();
    if (EqualFoldASCII(scheme, "http") && net::IsLoopbackHost(host)) return OkStatus();
  }
  return Errorf(
      "config: auth.jwks_url must be an https URL (plain http only for a loopback host), got {}",
      Quote(url));
}

Status CheckLocalAddr(std::string_view key, std::string_view addr) {
  // An empty address is accepted without a check. One that does not parse is not loopback, so it
  // gets the same error as a public address.
  if (addr.empty() || IsLoopbackAddr(addr)) return OkStatus();
  return Errorf(
      "config: {} must be a loopback address (127.0.0.0/8, ::1 or localhost), got {}: the local "
      "listeners trust the name a caller gives itself",
      key, Quote(addr));
}

Status ValidateRetention(const Retention& r) {
  // An unset interval passes, and so does an explicit 0, which EffectiveInterval hands on
  // unchanged.
  if (r.interval && *r.interval < 0) {
    return Errorf("config: retention.interval must not be negative, got {}",
                  FormatDuration(*r.interval));
  }
  for (const auto& [name, s] : r.streams) {
    std::optional<uns::Stream> stream = uns::ParseStream(name);
    // The name must be a known stream and also one that is pruned; a stream that parses but is not
    // pruned is refused with the same message.
    if (!stream || !uns::IsPrunedStream(*stream)) {
      return Errorf("config: retention.streams: unknown stream {}, want one of {}", Quote(name),
                    fmt::join(kRetentionStreams, ", "));
    }
    if (s.max_age < 0) {
      return Errorf("config: retention.streams.{}.max_age must not be negative, got {}", name,
                    FormatDuration(s.max_age));
    }
    if (s.keep_forever && s.max_age > 0) {
      return Errorf("config: retention.streams.{} cannot set both keep_forever and max_age", name);
    }
    if (s.ignore_cursors_after < 0) {
      return Errorf(
          "config: retention.streams.{}.ignore_cursors_after must not be negative, got {}", name,
          FormatDuration(s.ignore_cursors_after));
    }
  }
  // Checked on the effective setting and outside the loop, so it also covers a configuration
  // without a commands entry: its max_age of 0 first becomes the default of 2160 hours. With
  // keep_forever there is no age to compare.
  StreamRetention commands = r.EffectiveStream(uns::StreamName(uns::Stream::kCommands));
  if (!commands.keep_forever && commands.max_age < kCommandTTLFloor) {
    return Errorf(
        "config: retention.streams.commands.max_age must be >= {} (the command TTL floor), got {}",
        FormatDuration(kCommandTTLFloor), FormatDuration(commands.max_age));
  }
  return OkStatus();
}

Status ValidateLimits(const Limits& l) {
  uint64_t rec = l.EffectiveMaxRecordBytes();
  uint64_t blob = l.EffectiveMaxBlobBytes();
  if (rec > kMaxRecordLimit) {
    return Errorf("limits: max_record_bytes ({}) exceeds the maximum of {}", rec, kMaxRecordLimit);
  }
  if (blob > kMaxBlobLimit) {
    return Errorf("limits: max_blob_bytes ({}) exceeds the maximum of {}", blob, kMaxBlobLimit);
  }
  // Both sides are effective values, so raising one limit can clash with the default of the other:
  // max_record_bytes of 64 MiB with max_blob_bytes unset fails, because the blob limit is then 32
  // MiB.
  if (blob < rec) {
    return Errorf("limits: max_blob_bytes ({}) is below max_record_bytes ({})", blob, rec);
  }
  if (uint64_t mem = l.EffectiveMemoryBudget(); mem < kMinMemoryBudget) {
    return Errorf("limits: memory_budget ({}) is below the minimum of {}", mem, kMinMemoryBudget);
  }
  return OkStatus();
}

Status ValidateMQTTLimits(const MQTTLimits& m) {
  if (m.max_clients < 0) {
    return Errorf("config: mqtt_limits.max_clients must not be negative, got {}", m.max_clients);
  }
  if (m.max_subscriptions_per_client < 0) {
    return Errorf("config: mqtt_limits.max_subscriptions_per_client must not be negative, got {}",
                  m.max_subscriptions_per_client);
  }
  if (m.max_pending_writes_per_client < 0) {
    return Errorf("config: mqtt_limits.max_pending_writes_per_client must not be negative, got {}",
                  m.max_pending_writes_per_client);
  }
  Duration e = m.max_session_expiry;
  if (e < 0) {
    return Errorf("config: mqtt_limits.max_session_expiry must not be negative, got {}",
                  FormatDuration(e));
  }
  // MQTT carries the expiry in whole seconds, so a positive value below one second cannot be
  // expressed. Zero passes because it selects the default.
  if (e > 0 && e < kSecond) {
    return Errorf("config: mqtt_limits.max_session_expiry must be at least 1s, got {}",
                  FormatDuration(e));
  }
  if (e > kMaxSessionExpiry) {
    return Errorf("config: mqtt_limits.max_session_expiry exceeds the MQTT maximum of {}, got {}",
                  FormatDuration(kMaxSessionExpiry), FormatDuration(e));
  }
  return OkStatus();
}

Status ValidateBlobGC(const BlobGC& b) {
  if (b.interval && *b.interval < 0) {
    return Errorf("config: blob_gc.interval must not be negative, got {}",
                  FormatDuration(*b.interval));
  }
  if (b.grace && *b.grace < 0) {
    return Errorf("config: blob_gc.grace must not be negative, got {}", FormatDuration(*b.grace));
  }
  return OkStatus();
}

Status ValidateTimeSync(const TimeSync& t) {
  if (t.beacon_interval < 0) {
    return Errorf("config: time_sync.beacon_interval must not be negative, got {}",
                  FormatDuration(t.beacon_interval));
  }
  // An optional value is read only when it is set; an explicit 0 passes and is kept by the
  // Effective method.
  if (t.hold_ms && *t.hold_ms < 0) {
    return Errorf("config: time_sync.hold_ms must not be negative, got {}", *t.hold_ms);
  }
  if (t.drift_warn_ms && *t.drift_warn_ms < 0) {
    return Errorf("config: time_sync.drift_warn_ms must not be negative, got {}", *t.drift_warn_ms);
  }
  return OkStatus();
}

// A value from the file, quoted, cut short when it is longer than any right value would be.
std::string QuoteShort(std::string_view v) {
  // Lengths are in bytes: a value of 100 bytes shows its first 80 and then "(and 20 more bytes)".
  constexpr size_t kShown = 80;
  if (v.size() <= kShown) return Quote(v);
  return Quote(v.substr(0, kShown)) + fmt::format(" (and {} more bytes)", v.size() - kShown);
}

// Accepts both letter cases. 64 digits are the 32 bytes of an Ed25519 public key.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The node's id and its parent's key: a node that cannot be the one it says, or that could
// never recognise its parent, is refused before it starts.
Status ValidateIdentity(const Config& c) {
  if (!Ulid::Valid(c.ulid)) {
    return Errorf("config: ulid must be a ULID (26 characters of Crockford base32), got {}",
                  QuoteShort(c.ulid));
  }
  if (c.parent.has_value() && !IsHex64(c.parent->pubkey)) {
    return Errorf(
        "config: parent.pubkey must be the parent's Ed25519 public key as 64 hex digits, got {}",
        QuoteShort(c.parent->pubkey));
  }
  return OkStatus();
}

// The system's text for an errno, starting lower case ("no such file or directory").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Reads the whole file; errors read as the system reports them ("open x: no such file...").
Result<std::string> ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, ErrnoText(e));
    }
    if (n == 0) break;
    // Tested before the chunk is appended, so the buffer never holds more than the limit; a file
    // of exactly 16 MiB passes. Counting the bytes as they arrive also covers a file that grows
    // while it is read.
    if (data.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return Errorf("read {}: file is larger than {} bytes", path, kMaxFileBytes);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

// The defaults are 14 days for metrics and logs, 90 days for commands and 365 days for the next
// group. Definitions and unknown names give 0, which EffectiveStream then leaves as the max_age.
Duration DefaultMaxAge(std::string_view stream) {
  std::optional<uns::Stream> s = uns::ParseStream(stream);
  if (!s) return 0;
  switch (*s) {
    case uns::Stream::kMetrics:
    case uns::Stream::kLogs:
      return 336 * kHour;
    case uns::Stream::kCommands:
      return 2160 * kHour;
    case uns::Stream::kEntities:
    case uns::Stream::kAudit:
    case uns::Stream::kAlarms:
    case uns::Stream::kAnnotations:
      return 8760 * kHour;
    case uns::Stream::kDefinitions:
      return 0;
  }
  return 0;
}

Duration Auth::EffectiveRefresh() const { return jwks_refresh == 0 ? kHour : jwks_refresh; }

// In the MQTT limits 0 means unset, so it yields the default and cannot express "none" or "no
// limit". Negative values would pass through here; Validate refuses them.
int64_t MQTTLimits::EffectiveMaxClients() const { return max_clients == 0 ? 4096 : max_clients; }
int64_t MQTTLimits::EffectiveMaxSubscriptionsPerClient() const {
  return max_subscriptions_per_client == 0 ? 1024 : max_subscriptions_per_client;
}
uint16_t MQTTLimits::EffectiveReceiveMaximum() const {
  return receive_maximum == 0 ? 1024 : receive_maximum;
}
uint16_t MQTTLimits::EffectiveMaximumInflight() const {
  return maximum_inflight == 0 ? 65535 : maximum_inflight;
}
int32_t MQTTLimits::EffectiveMaxPendingWritesPerClient() const {
  return max_pending_writes_per_client == 0 ? 8192 : max_pending_writes_per_client;
}
uint16_t MQTTLimits::EffectiveMaxTopicAliasesPerClient() const {
  return max_topic_aliases_per_client == 0 ? 256 : max_topic_aliases_per_client;
}
Duration MQTTLimits::EffectiveMaxSessionExpiry() const {
  return max_session_expiry == 0 ? 168 * kHour : max_session_expiry;
}

// The interval is optional, so unset and 0 differ: unset gives 5 minutes, an explicit 0 stays 0.
Duration Retention::EffectiveInterval() const { return interval ? *interval : 5 * kMinute; }

StreamRetention Retention::EffectiveStream(std::string_view stream) const {
  StreamRetention s;
  auto it = streams.find(std::string(stream));
  if (it != streams.end()) s = it->second;
  // Only a missing age is filled in, on a copy: an entry that sets just ignore_cursors_after keeps
  // it and gains the stream's default max_age. With keep_forever the age stays as configured.
  if (!s.keep_forever && s.max_age <= 0) s.max_age = DefaultMaxAge(stream);
  return s;
}

uint64_t Limits::EffectiveMaxRecordBytes() const {
  return max_record_bytes == 0 ? 4 * kMiB : max_record_bytes;
}
uint64_t Limits::EffectiveMaxBlobBytes() const {
  return max_blob_bytes == 0 ? 32 * kMiB : max_blob_bytes;
}
uint64_t Limits::EffectiveMemoryBudget() const {
  return memory_budget == 0 ? 256 * kMiB : memory_budget;
}

Duration BlobGC::EffectiveInterval() const { return interval ? *interval : 15 * kMinute; }
Duration BlobGC::EffectiveGrace() const { return grace ? *grace : kHour; }

Duration TimeSync::EffectiveBeaconInterval() const {
  // Here 0 selects the default of 30 seconds, unlike hold_ms and drift_warn_ms, where an explicit
  // 0 is kept.
  return beacon_interval > 0 ? beacon_interval : 30 * kSecond;
}
int64_t TimeSync::EffectiveHoldMS() const { return hold_ms ? *hold_ms : 10000; }
int64_t TimeSync::EffectiveDriftWarnMS() const { return drift_warn_ms ? *drift_warn_ms : 5000; }

// The reference points into this Config, so it must not outlive it.
const std::string& Config::NodeName() const { return name.empty() ? ulid : name; }

std::string Config::EffectiveTopicRoot() const {
  // The environment wins over the file, and an empty variable counts as unset. It is read at each
  // call, so a change to it after Validate changes the answer without a new check.
  const char* env = std::getenv("NERRA_TOPIC_ROOT");
  if (env != nullptr && *env != '\0') return env;
  if (!topic_root.empty()) return topic_root;
  return "nerra";
}

bool Config::AutobindOnNewConnector() const {
  auto it = plugin.find("autobind");
  return it != plugin.end() && it->second == "on_new_connector";
}

Status Config::Validate() const {
  if (standalone && parent.has_value()) {
    return Error::New("config: standalone cannot have a parent");
  }
  // Tested before ValidateIdentity, so a missing ulid is reported as missing rather than as
  // malformed.
  if (ulid.empty() || data_dir.empty() || key_file.empty()) {
    return Error::New("config: ulid, data_dir, key_file are required");
  }
  NERRA_RETURN_IF_ERROR(ValidateIdentity(*this));
  // Checks the root that will be used, so an invalid NERRA_TOPIC_ROOT fails here even when the
  // file's topic_root is valid.
  if (Status s = uns::ValidRoot(EffectiveTopicRoot()); !s.ok()) {
    return Wrap(std::move(s).error(), "config");
  }
  // Both paths are cleaned first, so "/srv/n" and "/srv/./n/" count as the same directory.
  if (!secrets_dir.empty() && CleanPath(secrets_dir) == CleanPath(data_dir)) {
    return Error::New("config: secrets_dir must be separate from data_dir");
  }
  if ((!mqtt_human.tcp_addr.empty() || !mqtt_human.ws_addr.empty()) && !auth.has_value()) {
    return Error::New(
        "config: mqtt_human requires an auth: block — a token door with no verifier "
        "authenticates nobody");
  }
  NERRA_RETURN_IF_ERROR(CheckLocalAddr("api.local_addr", api.local_addr));
  NERRA_RETURN_IF_ERROR(CheckLocalAddr("mqtt_local.addr", mqtt_local.addr));
  // An auth block must be complete whenever it is present, even if no mqtt_human address is set.
  if (auth.has_value()) {
    if (auth->issuer.empty() || auth->audience.empty() || auth->jwks_url.empty()) {
      return Error::New("config: auth needs issuer, audience and jwks_url");
    }
    if (auth->jwks_refresh < 0) {
      return Error::New("config: auth.jwks_refresh must not be negative");
    }
    NERRA_RETURN_IF_ERROR(CheckJWKSURL(auth->jwks_url));
  }
  NERRA_RETURN_IF_ERROR(ValidateRetention(retention));
  NERRA_RETURN_IF_ERROR(ValidateLimits(limits));
  NERRA_RETURN_IF_ERROR(ValidateMQTTLimits(mqtt_limits));
  NERRA_RETURN_IF_ERROR(ValidateBlobGC(blob_gc));
  NERRA_RETURN_IF_ERROR(ValidateTimeSync(time_sync));
  return OkStatus();
}

Result<Config> Load(const std::string& path) {
  NERRA_ASSIGN_OR_RETURN(std::string text, ReadConfigFile(path));
  NERRA_ASSIGN_OR_RETURN(Config c, Decode(text, path));
  // Runs after Decode because several checks compare settings with each other, which needs the
  // whole configuration.
  NERRA_RETURN_IF_ERROR(c.Validate());
  return c;
}

Result<uint64_t> ParseByteSize(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Captures the text by reference after trimming, so the message quotes it without the outer
  // white space.
  auto invalid = [&] { return Errorf("invalid byte size {}", Quote(text)); };

  // "B" must stay last, because every other suffix also ends in it: tried first, it would split
  // "4KiB" into "4Ki" and fail.
  static constexpr std::pair<std::string_view, uint64_t> kSuffixes[] = {
      {"TiB", kTiB}, {"GiB", kGiB}, {"MiB", kMiB}, {"KiB", kKiB}, {"B", 1}};
  for (const auto& [suffix, mult] : kSuffixes) {
    // The suffix must leave at least one character, which makes `num[0]` below valid. A bare "B"
    // matches nothing here and is refused by the digit loop at the end.
    if (text.size() <= suffix.size() || !text.ends_with(suffix)) continue;
    std::string_view num = text.substr(0, text.size() - suffix.size());
    // Decimal digits, an optional fraction, an optional exponent; an optional leading "+".
    size_t i = 0;
    if (num[0] == '+') i = 1;
    size_t digits = 0;
    while (i < num.size() && num[i] >= '0' && num[i] <= '9') ++i, ++digits;
    if (i < num.size() && num[i] == '.') {
      ++i;
      while (i < num.size() && num[i] >= '0' && num[i] <= '9') ++i, ++digits;
    }
    // Digits on either side of the point count together: ".5KiB" is 512 and "1.KiB" is 1024, but
    // ".KiB" is refused.
    if (digits == 0) return invalid();
    if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
      ++i;
      if (i < num.size() && (num[i] == '+' || num[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < num.size() && num[i] >= '0' && num[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return invalid();
    }
    // Anything left over is an error, including a space before the suffix, as in "4 KiB".
    if (i != num.size()) return invalid();
    // strtod needs a terminated string, which a view does not promise. The scan above has already
    // ruled out the other forms strtod takes, such as hex, "inf" and "nan".
    std::string s(num);
    double product = std::strtod(s.c_str(), nullptr) * static_cast<double>(mult);
    // The bound is 2^64, the first value that does not fit; converting it or more to uint64_t
    // would be undefined. "16777216TiB" is exactly 2^64 and is refused, and a huge exponent gives
    // infinity, which is refused too.
    if (!std::isfinite(product) || product < 0 || product >= 18446744073709551616.0) {
      return invalid();
    }
    // A fraction of a byte is cut off: "1.5KiB" is 1536, "1.5B" is 1.
    return static_cast<uint64_t>(product);
  }
  // Without this check an empty text would skip the loop and come out as 0.
  if (text.empty()) return invalid();
  // A number without a suffix is summed in integers, so large values stay exact. The total is at
  // most 2^64 - 1 before each step, so ten times that plus a digit fits in 128 bits and the
  // overflow is seen. No sign or fraction is taken here: "+5B" is valid, "+5" is not.
  unsigned __int128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<uint64_t>::max()) return invalid();
  }
  return static_cast<uint64_t>(v);
}

bool IsLoopbackAddr(std::string_view addr) {
  auto a = net::ParseAddress(addr);
  // The parsed address exists only on success, so ok() must be tested first; text that does not
  // parse answers false.
  return a.ok() && a->IsLoopback();
}

}  // namespace nerra::config
