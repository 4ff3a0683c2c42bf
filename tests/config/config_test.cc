/*
 * Pins down how configuration text becomes values and how it is refused, down to the wording of
 * the errors. Typically a fragment is appended to a small valid base and goes through Decode,
 * which handles YAML syntax, types and units, and often through Validate, which handles ranges and
 * rules between keys. The tests then compare a raw field, an Effective value with its defaults
 * applied, or the error text. Load runs both stages on a real file. NERRA_TOPIC_ROOT is
 * process-wide state that overrides the file's topic root, so EnvGuard sets or clears it for one
 * scope and then puts it back.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace nerra::config {
namespace {

constexpr const char* kBase =
    "ulid: 01JABCDEFGHJKMNPQRSTVWXYZ0\n"
    "data_dir: /var/lib/nerra\n"
    "key_file: /var/lib/nerra/node.key\n";

// Decodes and validates; "" when the result is a valid Config.
std::string ErrorOf(const std::string& yaml) {
  // The label "test.yaml" is what parse errors quote as the file name, so expectations that go
  // through this helper contain "config: parse test.yaml".
  auto c = Decode(yaml, "test.yaml");
  if (!c.ok()) return c.error().message();
  // Validate runs only on a decoded Config. A parse error therefore hides whatever Validate would
  // have said, and the returned text comes from whichever stage failed first.
  Status s = c->Validate();
  return s.ok() ? "" : s.error().message();
}

// Returns the Config for tests that expect valid input. It uses EXPECT rather than ASSERT because
// a fatal gtest assertion returns without a value and so cannot stand in a function that returns
// one. A failure is recorded and the caller carries on.
Config MustDecode(const std::string& yaml) {
  auto c = Decode(yaml, "test.yaml");
  // The streamed error() is evaluated only when the expectation fails, so it is not called on a
  // successful result.
  EXPECT_TRUE(c.ok()) << c.error().message();
  // Without this return the code below would dereference a result that holds no Config. The
  // default-constructed one lets the caller's own checks run and fail in their turn.
  if (!c.ok()) return Config{};
  Status s = c->Validate();
  EXPECT_TRUE(s.ok()) << s.error().message();
  return *c;
}

// Holds NERRA_TOPIC_ROOT at a chosen value for one scope. The variable belongs to the whole
// process, so a value left behind would change the topic root seen by later tests. The destructor
// also runs when an ASSERT leaves the test early.
class EnvGuard {
 public:
  // A null value removes the variable, while "" sets it to an empty string. The two are different
  // states of the environment, and TopicRootFromEnvironment uses the second on purpose.
  explicit EnvGuard(const char* value) {
    // The old value is copied before the variable is changed, because the pointer from getenv may
    // stop being valid after setenv or unsetenv.
    if (const char* old = getenv("NERRA_TOPIC_ROOT")) old_ = old;
    if (value) {
      // The last argument, 1, makes setenv replace a value that is already there; with 0 an
      // inherited value would stay in force.
      setenv("NERRA_TOPIC_ROOT", value, 1);
    } else {
      unsetenv("NERRA_TOPIC_ROOT");
    }
  }
  ~EnvGuard() {
    if (old_.empty()) {
      unsetenv("NERRA_TOPIC_ROOT");
    } else {
      setenv("NERRA_TOPIC_ROOT", old_.c_str(), 1);
    }
  }

 private:
  // Empty stands for "nothing to put back", in which case the destructor removes the variable.
  std::string old_;
};

// One row of the validation table. yaml and want are std::string rather than const char* because
// several rows build them by joining repeated characters, such as a 65-character topic root.
struct Case {
  const char* name;
  std::string yaml;  // appended to kBase unless it starts with "!"
  std::string want;  // the whole error text; "" for a valid file
};

// Validate reports one problem, the first it meets, so each row pins the complete text. The rows
// with two mistakes pin the order of the checks: standalone with a parent is reported before the
// missing ulid, and a negative retention interval before a blob limit that is too small.
TEST(ConfigValidate, MessagesInOrder) {
  // The topic root rows need the file's own value to be checked, and a value inherited from the
  // environment would take its place.
  EnvGuard env(nullptr);
  // Many rows sit on either side of a limit. For session expiry, 4294967295s (1193046h28m15s) is
  // accepted and one second more is refused; for the memory budget, 32MiB passes and 31MiB, or
  // 32505856 bytes, does not. Limits are also compared with defaults: max_blob_bytes of 1MiB alone
  // fails because the unwritten max_record_bytes counts as 4194304. A long bad key is cut in the
  // message: of 200 characters, 80 are shown and 120 are counted.
  const Case cases[] = {
      {"empty file", "!", "config: ulid, data_dir, key_file are required"},
      {"only unknown keys", "!colour: blue\n", "config: ulid, data_dir, key_file are required"},
      {"standalone with parent wins over missing ulid",
       "!standalone: true\nparent: {url: https://p:1}\n",
       "config: standalone cannot have a parent"},
      {"missing key_file", "!ulid: x\ndata_dir: /d\n",
       "config: ulid, data_dir, key_file are required"},
      {"ulid not a ULID", "!ulid: not-a-ulid\ndata_dir: /d\nkey_file: /k\n",
       "config: ulid must be a ULID (26 characters of Crockford base32), got \"not-a-ulid\""},
      {"ulid one character short", "!ulid: 01JABCDEFGHJKMNPQRSTVWXYZ\ndata_dir: /d\nkey_file: /k\n",
       "config: ulid must be a ULID (26 characters of Crockford base32), got "
       "\"01JABCDEFGHJKMNPQRSTVWXYZ\""},
      {"ulid in lower case", "!ulid: 01jabcdefghjkmnpqrstvwxyz0\ndata_dir: /d\nkey_file: /k\n", ""},
      {"parent key too short", "parent: {url: 'https://p:1', pubkey: abcd}\n",
       "config: parent.pubkey must be the parent's Ed25519 public key as 64 hex digits, got "
       "\"abcd\""},
      {"parent key not hex", "parent: {url: 'https://p:1', pubkey: " + std::string(64, 'g') + "}\n",
       "config: parent.pubkey must be the parent's Ed25519 public key as 64 hex digits, got \"" +
           std::string(64, 'g') + "\""},
      {"parent key very long",
       "parent: {url: 'https://p:1', pubkey: " + std::string(200, 'a') + "}\n",
       "config: parent.pubkey must be the parent's Ed25519 public key as 64 hex digits, got \"" +
           std::string(80, 'a') + "\" (and 120 more bytes)"},
      {"parent key in upper case",
       "parent: {url: 'https://p:1', pubkey: " + std::string(64, 'C') + "}\n", ""},
      {"topic root too long", "topic_root: " + std::string(65, 'a') + "\n",
       "config: topic root must be 1 to 64 characters, got \"" + std::string(65, 'a') + "\""},
      {"topic root bad char", "topic_root: a/b\n",
       "config: topic root \"a/b\": only letters, digits, '-', '_' and '.' are allowed, starting "
       "with a letter or digit"},
      {"topic root leading dash", "topic_root: -ab\n",
       "config: topic root \"-ab\": only letters, digits, '-', '_' and '.' are allowed, starting "
       "with a letter or digit"},
      {"topic root 64 chars", "topic_root: " + std::string(64, 'z') + "\n", ""},
      {"secrets_dir equal after cleaning", "secrets_dir: /var/lib/./nerra/\n",
       "config: secrets_dir must be separate from data_dir"},
      {"secrets_dir with dotdot", "secrets_dir: /var/lib/x/../nerra\n",
       "config: secrets_dir must be separate from data_dir"},
      {"secrets_dir inside data_dir", "secrets_dir: /var/lib/nerra/secrets\n", ""},
      {"mqtt_human without auth", "mqtt_human: {tcp_addr: ':1883'}\n",
       "config: mqtt_human requires an auth: block — a token door with no verifier authenticates "
       "nobody"},
      {"local api not loopback", "api: {local_addr: '0.0.0.0:8081'}\n",
       "config: api.local_addr must be a loopback address (127.0.0.0/8, ::1 or localhost), got "
       "\"0.0.0.0:8081\": the local listeners trust the name a caller gives itself"},
      {"local api all interfaces", "api: {local_addr: ':8081'}\n",
       "config: api.local_addr must be a loopback address (127.0.0.0/8, ::1 or localhost), got "
       "\":8081\": the local listeners trust the name a caller gives itself"},
      {"local mqtt not loopback", "mqtt_local: {addr: '10.0.0.1:1883'}\n",
       "config: mqtt_local.addr must be a loopback address (127.0.0.0/8, ::1 or localhost), got "
       "\"10.0.0.1:1883\": the local listeners trust the name a caller gives itself"},
      {"auth incomplete", "auth: {issuer: i, audience: a}\n",
       "config: auth needs issuer, audience and jwks_url"},
      {"auth empty block", "auth:\n  {}\n", "config: auth needs issuer, audience and jwks_url"},
      {"auth negative refresh",
       "auth: {issuer: i, audience: a, jwks_url: 'https://idp/keys', jwks_refresh: -1m}\n",
       "config: auth.jwks_refresh must not be negative"},
      {"auth plain http remote", "auth: {issuer: i, audience: a, jwks_url: 'http://idp/keys'}\n",
       "config: auth.jwks_url must be an https URL (plain http only for a loopback host), got "
       "\"http://idp/keys\""},
      {"auth http with loopback userinfo",
       "auth: {issuer: i, audience: a, jwks_url: 'http://127.0.0.1@evil.example/keys'}\n",
       "config: auth.jwks_url must be an https URL (plain http only for a loopback host), got "
       "\"http://127.0.0.1@evil.example/keys\""},
      {"auth http loopback",
       "auth: {issuer: i, audience: a, jwks_url: 'http://127.0.0.1:9000/keys'}\n"
       "mqtt_human: {ws_addr: ':8883'}\n",
       ""},
      {"retention negative interval", "retention: {interval: -5m}\n",
       "config: retention.interval must not be negative, got -5m0s"},
      {"retention definitions stream", "retention: {streams: {definitions: {max_age: 24h}}}\n",
       "config: retention.streams: unknown stream \"definitions\", want one of metrics, entities, "
       "commands, audit, alarms, annotations, logs"},
      {"retention stream with no value", "retention:\n  streams:\n    bogus:\n",
       "config: retention.streams: unknown stream \"bogus\", want one of metrics, entities, "
       "commands, audit, alarms, annotations, logs"},
      {"retention negative max_age", "retention: {streams: {metrics: {max_age: -1h}}}\n",
       "config: retention.streams.metrics.max_age must not be negative, got -1h0m0s"},
      {"keep_forever and max_age",
       "retention: {streams: {logs: {keep_forever: true, max_age: 24h}}}\n",
       "config: retention.streams.logs cannot set both keep_forever and max_age"},
      {"keep_forever with max_bytes",
       "retention: {streams: {logs: {keep_forever: true, max_bytes: 1GiB}}}\n", ""},
      {"negative ignore_cursors_after",
       "retention: {streams: {audit: {ignore_cursors_after: -1s}}}\n",
       "config: retention.streams.audit.ignore_cursors_after must not be negative, got -1s"},
      {"commands below TTL floor", "retention: {streams: {commands: {max_age: 167h}}}\n",
       "config: retention.streams.commands.max_age must be >= 168h0m0s (the command TTL floor), "
       "got 167h0m0s"},
      {"commands at TTL floor", "retention: {streams: {commands: {max_age: 168h}}}\n", ""},
      {"commands keep_forever meets floor",
       "retention: {streams: {commands: {keep_forever: true}}}\n", ""},
      {"record limit over maximum", "limits: {max_record_bytes: 2GiB, max_blob_bytes: 4GiB}\n",
       "limits: max_record_bytes (2147483648) exceeds the maximum of 1073741824"},
      {"blob limit over maximum", "limits: {max_blob_bytes: 2TiB}\n",
       "limits: max_blob_bytes (2199023255552) exceeds the maximum of 1099511627776"},
      {"blob below default record", "limits: {max_blob_bytes: 1MiB}\n",
       "limits: max_blob_bytes (1048576) is below max_record_bytes (4194304)"},
      {"limits at their maxima", "limits: {max_record_bytes: 1GiB, max_blob_bytes: 1TiB}\n", ""},
      {"equal limits", "limits: {max_record_bytes: 8MiB, max_blob_bytes: 8MiB}\n", ""},
      {"memory budget below minimum", "limits: {memory_budget: 31MiB}\n",
       "limits: memory_budget (32505856) is below the minimum of 33554432"},
      {"memory budget at minimum", "limits: {memory_budget: 32MiB}\n", ""},
      {"negative max_clients", "mqtt_limits: {max_clients: -1}\n",
       "config: mqtt_limits.max_clients must not be negative, got -1"},
      {"negative subscriptions", "mqtt_limits: {max_subscriptions_per_client: -2}\n",
       "config: mqtt_limits.max_subscriptions_per_client must not be negative, got -2"},
      {"negative pending writes", "mqtt_limits: {max_pending_writes_per_client: -3}\n",
       "config: mqtt_limits.max_pending_writes_per_client must not be negative, got -3"},
      {"negative session expiry", "mqtt_limits: {max_session_expiry: -1s}\n",
       "config: mqtt_limits.max_session_expiry must not be negative, got -1s"},
      {"session expiry below 1s", "mqtt_limits: {max_session_expiry: 500ms}\n",
       "config: mqtt_limits.max_session_expiry must be at least 1s, got 500ms"},
      {"session expiry over MQTT maximum", "mqtt_limits: {max_session_expiry: 4294967296s}\n",
       "config: mqtt_limits.max_session_expiry exceeds the MQTT maximum of 1193046h28m15s, got "
       "1193046h28m16s"},
      {"session expiry at MQTT maximum", "mqtt_limits: {max_session_expiry: 4294967295s}\n", ""},
      {"negative blob_gc interval", "blob_gc: {interval: -1m}\n",
       "config: blob_gc.interval must not be negative, got -1m0s"},
      {"negative blob_gc grace", "blob_gc: {grace: -2h}\n",
       "config: blob_gc.grace must not be negative, got -2h0m0s"},
      {"negative beacon", "time_sync: {beacon_interval: -1s}\n",
       "config: time_sync.beacon_interval must not be negative, got -1s"},
      {"negative hold_ms", "time_sync: {hold_ms: -1}\n",
       "config: time_sync.hold_ms must not be negative, got -1"},
      {"negative drift_warn_ms", "time_sync: {drift_warn_ms: -7}\n",
       "config: time_sync.drift_warn_ms must not be negative, got -7"},
      {"retention checked before limits",
       "retention: {interval: -1s}\nlimits: {max_blob_bytes: 1MiB}\n",
       "config: retention.interval must not be negative, got -1s"},
  };
  for (const Case& c : cases) {
    // The "!" marks a row that is a whole file by itself and is removed before decoding, so a lone
    // "!" gives the empty file. Other rows are appended to the base and must not repeat its keys,
    // since a duplicate key is a parse error.
    std::string yaml = c.yaml.starts_with("!") ? c.yaml.substr(1) : kBase + c.yaml;
    EXPECT_EQ(ErrorOf(yaml), c.want) << c.name;
  }
}

TEST(ConfigValidate, LoopbackAddresses) {
  for (const char* ok : {"127.0.0.1:0", "127.9.8.7:8081", "[::1]:1883", "localhost:80",
                         "LOCALHOST:80", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_TRUE(IsLoopbackAddr(ok)) << ok;
  }
  for (const char* bad :
       {":8081", "0.0.0.0:1", "[::]:1", "128.0.0.1:1", "localhost", "127.0.0.1", "[::1]",
        "example.com:80", "127.0.0.1:99999", "localhost.evil:1", "127.0.0.1:80:80"}) {
    EXPECT_FALSE(IsLoopbackAddr(bad)) << bad;
  }
}

// The order of precedence is a non-empty environment value, then topic_root in the file, then
// "nerra". Each block gives its guard its own scope, so one value is undone before the next is
// set.
TEST(ConfigValidate, TopicRootFromEnvironment) {
  {
    // The file's value holds a slash, which Validate refuses when that value is in use. MustDecode
    // passing here shows that the environment replaces it before the check.
    EnvGuard env("plant-7");
    Config c = MustDecode(std::string(kBase) + "topic_root: 'not/valid'\n");
    EXPECT_EQ(c.EffectiveTopicRoot(), "plant-7");  // the file's value is neither used nor checked
  }
  {
    // The space is not an allowed character. A value from the environment goes through the same
    // rule as one from the file and gives the same message, which does not say where the value
    // came from.
    EnvGuard env("bad root");
    EXPECT_EQ(ErrorOf(kBase),
              "config: topic root \"bad root\": only letters, digits, '-', '_' and '.' are "
              "allowed, starting with a letter or digit");
  }
  {
    // An empty variable counts as unset: the file's value applies, and without one the default
    // does.
    EnvGuard env("");
    EXPECT_EQ(MustDecode(std::string(kBase) + "topic_root: acme\n").EffectiveTopicRoot(), "acme");
    EXPECT_EQ(MustDecode(kBase).EffectiveTopicRoot(), "nerra");
  }
}

// Durations are held as whole nanoseconds, so "1.5s" becomes 1500000000. They are tested through
// max_age because it sits three mappings deep, which also exercises the key path in the error
// text.
TEST(ConfigDecode, Durations) {
  // Quoting makes no difference to a value that carries a unit, and a bare 0 needs no unit. The
  // micro sign and the Greek letter mu are different characters that look alike; both are read as
  // microseconds, giving 1000 for one of them.
  struct {
    const char* value;
    Duration want;
  } good[] = {
      {"0", 0},
      {"'0'", 0},
      {"336h", 336 * kHour},
      {"'336h'", 336 * kHour},
      {"1h30m", 90 * kMinute},
      {"1.5s", 1500 * 1000 * 1000LL},
      {"500ms", 500'000'000},
      {"+5m", 5 * kMinute},
      {"\"-0\"", 0},
      {"1\u00b5s", 1000},
      {"'1\u03bcs'", 1000},
      {"2us", 2000},
      {"-1m30s", -90 * kSecond},
  };
  for (const auto& g : good) {
    // Only Decode is called. A negative duration such as -1m30s is well formed and decodes to -90
    // seconds; refusing the sign is Validate's work, and it would reject this row.
    auto c =
        Decode(std::string(kBase) + "retention: {streams: {metrics: {max_age: " + g.value + "}}}\n",
               "f.yaml");
    ASSERT_TRUE(c.ok()) << g.value << ": " << c.error().message();
    // Reads the raw field. EffectiveStream would turn the zero rows into the default age of 336h
    // and hide what was decoded.
    EXPECT_EQ(c->retention.streams["metrics"].max_age, g.want) << g.value;
  }
  // The unquoted 10 and the quoted '10' fail with different reasons: the first is a YAML integer
  // and is refused as such, the second is text that lacks a unit. Days are not a known unit, so 3d
  // fails, and 99999999h is more than 64-bit nanoseconds can hold. These messages name the line
  // straight after the file name, without the "yaml:" that type mismatches carry.
  struct {
    const char* value;
    const char* want_prefix;
  } bad[] = {
      {"10",
       "config: parse f.yaml: line 4: retention.streams.metrics.max_age: invalid duration \"10\": "
       "bare integers other than 0 "
       "are not allowed"},
      {"1.5",
       "config: parse f.yaml: line 4: retention.streams.metrics.max_age: invalid duration \"1.5\": "
       "time: missing unit in "
       "duration"},
      {"'10'",
       "config: parse f.yaml: line 4: retention.streams.metrics.max_age: invalid duration \"10\": "
       "time: missing unit"},
      {"5 m",
       "config: parse f.yaml: line 4: retention.streams.metrics.max_age: invalid duration \"5 "
       "m\": "},
      {"3d",
       "config: parse f.yaml: line 4: retention.streams.metrics.max_age: invalid duration \"3d\": "
       "time: unknown unit"},
      {"''",
       "config: parse f.yaml: line 4: retention.streams.metrics.max_age: invalid duration \"\": "},
      {"99999999h",
       "config: parse f.yaml: line 4: retention.streams.metrics.max_age: invalid duration "
       "\"99999999h\": "},
      {"99999999999999999999",
       "config: parse f.yaml: line 4: retention.streams.metrics.max_age: invalid duration "
       "\"99999999999999999999\": "},
      {"[1h]",
       "config: parse f.yaml: line 4: retention.streams.metrics.max_age: cannot unmarshal !!seq "
       "into a duration"},
  };
  for (const auto& b : bad) {
    auto c =
        Decode(std::string(kBase) + "retention: {streams: {metrics: {max_age: " + b.value + "}}}\n",
               "f.yaml");
    ASSERT_FALSE(c.ok()) << b.value;
    // A prefix is compared because several rows stop before the detailed reason, leaving its
    // wording open.
    EXPECT_TRUE(c.error().message().starts_with(b.want_prefix))
        << b.value << ": " << c.error().message();
  }
  // The bare-integer refusal names the duration syntax by example.
  auto c = Decode(std::string(kBase) + "blob_gc: {grace: 10}\n", "f.yaml");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("\"336h\""), std::string::npos) << c.error().message();
}

// A size is either a whole number of bytes or a number with a binary unit. max_blob_bytes is read
// back raw after Decode alone, so values far above the limit Validate sets, up to UINT64_MAX, can
// be tested.
TEST(ConfigDecode, ByteSizes) {
  struct {
    const char* value;
    uint64_t want;
  } good[] = {
      {"1024", 1024},     {"'1024'", 1024},   {"1KiB", 1024},
      {"' 1KiB '", 1024}, {"1.5KiB", 1536},   {"1.5GiB", 1610612736},
      {"0.5B", 0},        {"2TiB", 2 * kTiB}, {"18446744073709551615", UINT64_MAX},
      {"'1e3B'", 1000},   {"4MiB", 4 * kMiB},
  };
  for (const auto& g : good) {
    auto c = Decode(std::string(kBase) + "limits: {max_blob_bytes: " + g.value + "}\n", "f.yaml");
    ASSERT_TRUE(c.ok()) << g.value << ": " << c.error().message();
    EXPECT_EQ(c->limits.max_blob_bytes, g.want) << g.value;
  }
  // Units are case-sensitive and binary only, so kib and KB fail, as does a space between number
  // and unit. A fraction without a unit is refused. Words and hexadecimal that a general number
  // parser might accept (inf, nan, 0x10) are refused too. 16777216TiB is 2^24 times 2^40, which is
  // 2^64 and one more than the field can hold.
  struct {
    const char* value;
    const char* want;  // whole message
  } bad[] = {
      {"1kib", "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"1kib\""},
      {"'1 KiB'",
       "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"1 KiB\""},
      {"1KB", "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"1KB\""},
      {"-1KiB", "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"-1KiB\""},
      {"1.5", "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"1.5\""},
      {"B", "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"B\""},
      {"''", "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"\""},
      {"'.KiB'", "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \".KiB\""},
      {"'infKiB'",
       "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"infKiB\""},
      {"'nanB'", "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"nanB\""},
      {"'0x10B'",
       "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"0x10B\""},
      {"16777216TiB",
       "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size \"16777216TiB\""},
      {"'18446744073709551616'",
       "config: parse f.yaml: line 4: limits.max_blob_bytes: invalid byte size "
       "\"18446744073709551616\""},
  };
  for (const auto& b : bad) {
    auto c = Decode(std::string(kBase) + "limits: {max_blob_bytes: " + b.value + "}\n", "f.yaml");
    ASSERT_FALSE(c.ok()) << b.value;
    EXPECT_EQ(c.error().message(), b.want) << b.value;
  }
  // A plain negative integer is tested apart from the table because its message goes on with a
  // reason after the quoted value, so only the start is compared.
  auto neg = Decode(std::string(kBase) + "limits: {max_record_bytes: -1}\n", "f.yaml");
  ASSERT_FALSE(neg.ok());
  EXPECT_TRUE(neg.error().message().starts_with(
      "config: parse f.yaml: line 4: limits.max_record_bytes: invalid byte size \"-1\": "))
      << neg.error().message();
}

// Gives every key a value different from its default where that matters, so a key that was dropped
// or stored in the wrong field shows up. unknown_key is there to show that unknown keys are
// ignored, even with nested content.
TEST(ConfigDecode, AllKeys) {
  // MustDecode also validates, so the values have to agree with each other: mqtt_human needs the
  // auth block, the local addresses must be loopback, and the record limit may not exceed the blob
  // limit.
  Config c = MustDecode(R"(
ulid: 01JABCDEFGHJKMNPQRSTVWXYZ0
name: press-line
topic_root: acme
data_dir: /d
addr_file: /run/nerra/addr.json
secrets_dir: /s
log_level: debug
key_file: /k
tls: {cert_file: /c.pem, key_file: /c.key}
api: {addr: ':8443', token: tok, local_addr: '127.0.0.1:8081'}
mqtt: {addr: ':8883'}
repl: {addr: ':9443'}
parent: {url: 'https://parent:9443', pubkey: C8D8ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB}
mqtt_local: {addr: 'localhost:1883'}
auth: {issuer: iss, audience: aud, jwks_url: 'https://idp/jwks', jwks_refresh: 10m}
mqtt_human: {tcp_addr: ':1884', ws_addr: ':8080'}
mqtt_limits:
  max_clients: 10
  max_subscriptions_per_client: 11
  receive_maximum: 65535
  maximum_inflight: 13
  max_pending_writes_per_client: 014
  max_topic_aliases_per_client: 15
  max_session_expiry: 1h
retention:
  interval: 0
  streams:
    metrics: {max_age: 24h, max_bytes: 1MiB, ignore_cursors_after: 2h}
    logs: {keep_forever: true}
limits: {max_record_bytes: 1MiB, max_blob_bytes: 2MiB, memory_budget: 1GiB}
blob_gc: {interval: 0, grace: 0}
time_sync: {beacon_interval: 5s, hold_ms: 0, drift_warn_ms: 0}
contracts: {bundle: /b.json, sha256: ff}
plugin: {autobind: on_new_connector, other: 1}
unknown_key: {deep: [1, 2]}
)");
  EXPECT_EQ(c.NodeName(), "press-line");
  EXPECT_EQ(c.addr_file, "/run/nerra/addr.json");
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_EQ(c.tls.key_file, "/c.key");
  EXPECT_EQ(c.api.token, "tok");
  EXPECT_EQ(c.api.local_addr, "127.0.0.1:8081");
  EXPECT_EQ(c.repl.addr, ":9443");
  // A fatal check, because the next expectation dereferences the optional. The same holds for auth
  // below.
  ASSERT_TRUE(c.parent.has_value());
  // Keys are held in lower case, however the file writes them.
  EXPECT_EQ(c.parent->pubkey, "c8d8abababababababababababababababababababababababababababababab");
  ASSERT_TRUE(c.auth.has_value());
  EXPECT_EQ(c.auth->EffectiveRefresh(), 10 * kMinute);
  EXPECT_EQ(c.mqtt_human.ws_addr, ":8080");
  EXPECT_EQ(c.mqtt_limits.EffectiveMaxClients(), 10);
  // 65535 is the largest value the uint16 field takes; 65536 is refused in the type error test.
  EXPECT_EQ(c.mqtt_limits.EffectiveReceiveMaximum(), 65535);
  EXPECT_EQ(c.mqtt_limits.max_pending_writes_per_client, 14);  // a leading zero is not octal
  EXPECT_EQ(c.mqtt_limits.EffectiveMaxSessionExpiry(), kHour);
  // A written 0 is kept as 0 here. Leaving the key out gives 5 minutes instead, so the two cases
  // have to stay distinguishable after decoding. blob_gc and hold_ms behave the same way.
  EXPECT_EQ(c.retention.EffectiveInterval(), 0);
  // The fields of StreamRetention stand in the order max_age, max_bytes, ignore_cursors_after,
  // keep_forever.
  EXPECT_EQ(c.retention.EffectiveStream("metrics"),
            (StreamRetention{24 * kHour, kMiB, 2 * kHour, false}));
  // With keep_forever set, max_age stays 0 and the default age of 336h for logs is not filled in.
  EXPECT_EQ(c.retention.EffectiveStream("logs"), (StreamRetention{0, 0, 0, true}));
  EXPECT_EQ(c.limits.EffectiveMaxRecordBytes(), kMiB);
  EXPECT_EQ(c.limits.EffectiveMemoryBudget(), kGiB);
  EXPECT_EQ(c.blob_gc.EffectiveInterval(), 0);
  EXPECT_EQ(c.blob_gc.EffectiveGrace(), 0);
  EXPECT_EQ(c.time_sync.EffectiveBeaconInterval(), 5 * kSecond);
  EXPECT_EQ(c.time_sync.EffectiveHoldMS(), 0);
  EXPECT_EQ(c.time_sync.EffectiveDriftWarnMS(), 0);
  EXPECT_EQ(c.contracts.bundle, "/b.json");
  EXPECT_TRUE(c.AutobindOnNewConnector());
  // The file holds the integer 1, yet plugin values are strings, so scalars in this map keep their
  // text.
  EXPECT_EQ(c.plugin["other"], "1");
}

TEST(ConfigDecode, DefaultsAndNullAsAbsent) {
  // Every block present with no value behaves as if it were not written.
  const std::string nulls =
      "name:\nparent:\nauth:\nretention:\n  interval:\n  streams:\nlimits:\n  max_record_bytes: "
      "~\nblob_gc: {interval: null, grace: }\ntime_sync: {hold_ms: , drift_warn_ms: null, "
      "beacon_interval: 0}\nmqtt_limits: {max_clients: }\nplugin: {autobind: On_New_Connector}\n";
  // The same expectations run on the bare base and on the base with null values written as
  // nothing, as "~" and as null. That makes absent and null equivalent for every key covered.
  for (const std::string& yaml : {std::string(kBase), kBase + nulls}) {
    Config c = MustDecode(yaml);
    // Without a name the node is called by its ulid.
    EXPECT_EQ(c.NodeName(), c.ulid);
    EXPECT_FALSE(c.parent.has_value());
    EXPECT_FALSE(c.auth.has_value());
    // In the second document autobind is written On_New_Connector, so this also shows that the
    // comparison is case-sensitive.
    EXPECT_FALSE(c.AutobindOnNewConnector());
    // Read from a fresh Auth because the decoded Config has none; the one-hour refresh is the
    // default for an auth block that does not set jwks_refresh.
    EXPECT_EQ(Auth{}.EffectiveRefresh(), kHour);
    EXPECT_EQ(c.mqtt_limits.EffectiveMaxClients(), 4096);
    EXPECT_EQ(c.mqtt_limits.EffectiveMaxSubscriptionsPerClient(), 1024);
    EXPECT_EQ(c.mqtt_limits.EffectiveReceiveMaximum(), 1024);
    EXPECT_EQ(c.mqtt_limits.EffectiveMaximumInflight(), 65535);
    EXPECT_EQ(c.mqtt_limits.EffectiveMaxPendingWritesPerClient(), 8192);
    EXPECT_EQ(c.mqtt_limits.EffectiveMaxTopicAliasesPerClient(), 256);
    EXPECT_EQ(c.mqtt_limits.EffectiveMaxSessionExpiry(), 168 * kHour);
    EXPECT_EQ(c.limits.EffectiveMaxRecordBytes(), 4194304u);
    EXPECT_EQ(c.limits.EffectiveMaxBlobBytes(), 33554432u);
    EXPECT_EQ(c.limits.EffectiveMemoryBudget(), 268435456u);
    EXPECT_EQ(c.retention.EffectiveInterval(), 5 * kMinute);
    EXPECT_EQ(c.blob_gc.EffectiveInterval(), 15 * kMinute);
    EXPECT_EQ(c.blob_gc.EffectiveGrace(), kHour);
    // The second document writes beacon_interval: 0 and still gets 30 seconds. Zero means "use the
    // default" for this key, unlike the retention and blob_gc intervals, where a written 0 stays
    // 0.
    EXPECT_EQ(c.time_sync.EffectiveBeaconInterval(), 30 * kSecond);
    EXPECT_EQ(c.time_sync.EffectiveHoldMS(), 10000);
    EXPECT_EQ(c.time_sync.EffectiveDriftWarnMS(), 5000);
    // The default age of each of the seven streams that the unknown-stream message lists: 336h is
    // 14 days, 2160h is 90 days and 8760h is 365 days. A stream added to that list needs a row
    // here.
    const std::pair<const char*, Duration> ages[] = {
        {"metrics", 336 * kHour},     {"logs", 336 * kHour},   {"commands", 2160 * kHour},
        {"entities", 8760 * kHour},   {"audit", 8760 * kHour}, {"alarms", 8760 * kHour},
        {"annotations", 8760 * kHour}};
    for (const auto& [stream, age] : ages) {
      EXPECT_EQ(c.retention.EffectiveStream(stream), (StreamRetention{age, 0, 0, false})) << stream;
    }
  }
  // An empty mapping is present: the node is a child, with an empty URL and key, which is refused
  // for the key.
  auto child = Decode(std::string(kBase) + "parent: {}\n", "f.yaml");
  // Decode accepts the empty mapping, and only Validate refuses it. That is why Decode is called
  // directly before ErrorOf is asked for the message.
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_TRUE(child->parent.has_value());
  EXPECT_EQ(child->parent->url, "");
  EXPECT_EQ(ErrorOf(std::string(kBase) + "parent: {}\n"),
            "config: parent.pubkey must be the parent's Ed25519 public key as 64 hex digits, got "
            "\"\"");
  // A zero max_age, plain or quoted, takes the default age.
  Config zero =
      MustDecode(std::string(kBase) +
                 "retention: {streams: {metrics: {max_age: 0}, audit: {max_age: '0'}}}\n");
  // Two streams with different defaults are used, so the result shows that each falls back to its
  // own age and not to a shared one.
  EXPECT_EQ(zero.retention.EffectiveStream("metrics").max_age, 336 * kHour);
  EXPECT_EQ(zero.retention.EffectiveStream("audit").max_age, 8760 * kHour);
}

// Accepts the usual spellings, including yes, on and their single letters, in the letter cases
// listed. Null reads as false.
TEST(ConfigDecode, Booleans) {
  // 'On' is accepted with quotes, while the quoted 'true' in the list below is refused as a
  // string. Whether quotes matter therefore depends on the word.
  const std::pair<const char*, bool> good[] = {
      {"true", true}, {"False", false}, {"yes", true}, {"'On'", true}, {"Y", true},
      {"no", false},  {"OFF", false},   {"n", false},  {"~", false},
  };
  for (const auto& [value, want] : good) {
    auto c = Decode(std::string(kBase) + "standalone: " + value + "\n", "f.yaml");
    ASSERT_TRUE(c.ok()) << value << ": " << c.error().message();
    EXPECT_EQ(c->standalone, want) << value;
  }
  // Mixed case such as oN is no known spelling, and the integer 1 is not taken for true.
  for (const char* bad : {"'true'", "yess", "1", "oN"}) {
    auto c = Decode(std::string(kBase) + "standalone: " + bad + "\n", "f.yaml");
    EXPECT_FALSE(c.ok()) << bad;
  }
}

// A "<<" key merges the mappings it names; the keys written beside it win, then the earlier of
// the merged mappings.
TEST(ConfigDecode, MergeKeys) {
  // The x- keys are unknown to the Config and so ignored; they only carry the anchors that the
  // retention block merges. An anchor has to come before its alias in the text.
  Config c = MustDecode(std::string(kBase) + R"(
x-long: &long {max_age: 8760h, max_bytes: 1GiB}
x-small: &small {max_bytes: 1MiB, ignore_cursors_after: 1h}
x-nested: &nested {<<: *long, keep_forever: false}
retention:
  streams:
    metrics: {<<: *long, max_bytes: 2GiB}
    logs: {<<: [*small, *long]}
    audit: {<<: *nested}
    alarms: {"<<": *small}
mqtt_local:
  <<: {addr: '127.0.0.1:1883'}
)");
  // max_age comes from the merged mapping, while the 2GiB written beside the merge beats its 1GiB.
  EXPECT_EQ(c.retention.EffectiveStream("metrics"),
            (StreamRetention{8760 * kHour, 2 * kGiB, 0, false}));
  // Both merged mappings set max_bytes, and 1MiB wins because small is named first. long still
  // supplies the max_age that small lacks.
  EXPECT_EQ(c.retention.EffectiveStream("logs"),
            (StreamRetention{8760 * kHour, kMiB, kHour, false}));
  // The merge goes through two levels: audit merges nested, which itself merges long. The explicit
  // keep_forever: false does not clash with max_age, since only true does.
  EXPECT_EQ(c.retention.EffectiveStream("audit"), (StreamRetention{8760 * kHour, kGiB, 0, false}));
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(c.retention.EffectiveStream("alarms"), (StreamRetention{8760 * kHour, 0, 0, false}));
  EXPECT_EQ(c.mqtt_local.addr, "127.0.0.1:1883");
  // Merged values are checked like written ones.
  EXPECT_EQ(ErrorOf(std::string(kBase) +
                    "x: &bad {max_age: 100h}\nretention: {streams: {commands: {<<: *bad}}}\n"),
            "config: retention.streams.commands.max_age must be >= 168h0m0s (the command TTL "
            "floor), got 100h0m0s");
  // A merge value that is neither a mapping nor a list of mappings fails as a YAML error, and this
  // message carries neither a line number nor a key path.
  EXPECT_EQ(
      ErrorOf(std::string(kBase) + "mqtt: {<<: 5}\n"),
      "config: parse test.yaml: yaml: map merge requires map or sequence of maps as the value");
}

TEST(ConfigDecode, TypeErrorsAndDuplicateKeysAreListedTogether) {
  auto c = Decode(std::string(kBase) +
                      "standalone: 'true'\n"
                      "mqtt_limits:\n"
                      "  receive_maximum: 65536\n"
                      "  max_clients: '42'\n"
                      "  max_pending_writes_per_client: 2147483648\n"
                      "  maximum_inflight: 1.0\n"
                      "api: [a, b]\n"
                      "name: {x: 1}\n"
                      "ulid: again\n",
                  "f.yaml");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "config: parse f.yaml: yaml: unmarshal errors:\n"
            "  line 12: mapping key \"ulid\" already defined at line 1\n"
            "  line 4: standalone: cannot unmarshal !!str `true` into bool\n"
            "  line 6: mqtt_limits.receive_maximum: cannot unmarshal !!int `65536` into uint16\n"
            "  line 7: mqtt_limits.max_clients: cannot unmarshal !!str `42` into int64\n"
            "  line 8: mqtt_limits.max_pending_writes_per_client: cannot unmarshal !!int "
            "`2147483648` into int32\n"
            "  line 9: mqtt_limits.maximum_inflight: cannot unmarshal !!float `1.0` into uint16\n"
            "  line 10: api: cannot unmarshal !!seq into config.API\n"
            "  line 11: name: cannot unmarshal !!map into string");
}

// Each block, and each map of blocks, names its key path and its own type when the file holds
// another kind there; one mistake is reported on one line.
TEST(ConfigDecode, EveryBlockNamesItsTypeWhenGivenAnotherKind) {
  // Each row holds the YAML, the key path expected in the message and the type name expected
  // there. A new block in the Config needs a row here, and the type name is part of the text that
  // users see.
  const std::tuple<const char*, const char*, const char*> blocks[] = {
      {"tls: [x]", "tls", "config.TLS"},
      {"api: [x]", "api", "config.API"},
      {"mqtt: [x]", "mqtt", "config.Endpoint"},
      {"repl: [x]", "repl", "config.Endpoint"},
      {"mqtt_local: [x]", "mqtt_local", "config.Endpoint"},
      {"parent: [x]", "parent", "config.Parent"},
      {"auth: [x]", "auth", "config.Auth"},
      {"mqtt_human: [x]", "mqtt_human", "config.MQTTHuman"},
      {"mqtt_limits: [x]", "mqtt_limits", "config.MQTTLimits"},
      {"retention: [x]", "retention", "config.Retention"},
      {"retention: {streams: [x]}", "retention.streams", "map[string]config.StreamRetention"},
      {"retention: {streams: {logs: [x]}}", "retention.streams.logs", "config.StreamRetention"},
      {"limits: [x]", "limits", "config.Limits"},
      {"blob_gc: [x]", "blob_gc", "config.BlobGC"},
      {"time_sync: [x]", "time_sync", "config.TimeSync"},
      {"contracts: [x]", "contracts", "config.Contracts"},
      {"plugin: [x]", "plugin", "map[string]string"},
  };
  for (const auto& [yaml, key, type] : blocks) {
    auto c = Decode(std::string(kBase) + yaml + "\n", "f.yaml");
    ASSERT_FALSE(c.ok()) << yaml;
    // A single mistake is put on the same line as the file name, without the "unmarshal errors:"
    // heading. The appended text is one line, so the line is 4 in each row, also for the nested
    // keys.
    EXPECT_EQ(c.error().message(), std::string("config: parse f.yaml: yaml: line 4: ") + key +
                                       ": cannot unmarshal !!seq into " + type)
        << yaml;
  }
  // A scalar where a block belongs, deeper down and with its value.
  auto limits = Decode(std::string(kBase) + "\n\nlimits: 5\n", "f.yaml");
  ASSERT_FALSE(limits.ok());
  EXPECT_EQ(limits.error().message(),
            "config: parse f.yaml: yaml: line 6: limits: cannot unmarshal !!int `5` into "
            "config.Limits");
  // Keys that are not short plain text stand quoted (and cut short) in the path.
  auto spaced = Decode(
      std::string(kBase) + "plugin: {'a b': [1], " + std::string(100, 'k') + ": [2]}\n", "f.yaml");
  ASSERT_FALSE(spaced.ok());
  EXPECT_EQ(spaced.error().message(),
            "config: parse f.yaml: yaml: unmarshal errors:\n"
            "  line 4: plugin.\"a b\": cannot unmarshal !!seq into string\n"
            "  line 4: plugin.\"" +
                std::string(64, 'k') + "\"...: cannot unmarshal !!seq into string");
  auto nested = Decode(
      std::string(kBase) + "retention:\n  streams:\n    logs:\n      max_bytes: [1]\n", "f.yaml");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message(),
            "config: parse f.yaml: line 7: retention.streams.logs.max_bytes: cannot unmarshal "
            "!!seq into a byte size");
  // A null block leaves an optional block absent.
  auto c = Decode(std::string(kBase) + "parent: ~\nauth: ~\n", "f.yaml");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE(c->parent.has_value());
  EXPECT_FALSE(c->auth.has_value());
}

// The list of mistakes is capped, so a badly damaged file does not produce an endless message.
TEST(ConfigDecode, ManyMistakesAreReportedByTheFirstOnes) {
  std::string yaml = std::string(kBase) + "plugin:\n";
  for (int i = 0; i < 30; ++i) yaml += "  k: v\n";
  auto c = Decode(yaml, "f.yaml");
  ASSERT_FALSE(c.ok());
  const std::string& msg = c.error().message();
  EXPECT_NE(msg.find("\n  line 6: mapping key \"k\" already defined at line 5\n"),
            std::string::npos)
      << msg;
  // Twenty errors are listed, each after a newline, and a closing line counts the rest: 20 + 1 =
  // 21 newlines, and 29 - 20 = 9 more.
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 21) << msg;
  EXPECT_TRUE(msg.ends_with("\n  ... and 9 more")) << msg;
}

TEST(ConfigDecode, BadInputGivesErrorsNotCrashes) {
  // Covers broken syntax, bad bytes, a wrong top-level kind and input built to exhaust the stack,
  // memory or time. In the invalid UTF-8 row, 0xC3 opens a two-byte character that "(" cannot
  // complete. The zero byte row passes its length of 10, since a string built from the bare
  // literal would end at the zero.
  struct {
    const char* name;
    std::string yaml;
    std::string want_prefix;
  } cases[] = {
      {"unclosed flow", "ulid: [1, 2\n", "config: parse f.yaml: yaml: line "},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "config: parse f.yaml: yaml: line "},
      {"invalid UTF-8", std::string(kBase) + "name: caf\xC3(\n",
       "config: parse f.yaml: yaml: line 4: invalid UTF-8"},
      {"zero byte", std::string(kBase) + std::string("name: a\0b\n", 10),
       "config: parse f.yaml: yaml: line 4: "},
      {"top-level sequence", "- 1\n- 2\n",
       "config: parse f.yaml: yaml: line 1: cannot unmarshal !!seq into config.Config"},
      {"top-level scalar", "hello\n",
       "config: parse f.yaml: yaml: line 1: cannot unmarshal !!str `hello` into config.Config"},
      {"deep nesting", std::string(100000, '['), "config: parse f.yaml: yaml: "},
      {"deep mapping nesting",
       [] {
         // 50000 open mappings, none of them closed. Like the row of 100000 brackets, this has to
         // end in an error before the nesting uses up the call stack.
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "{a: ";
         return s;
       }(),
       "config: parse f.yaml: yaml: "},
      {"undefined alias", "ulid: *nope\n", "config: parse f.yaml: yaml: "},
      // A tree of this many nodes would cost yaml-cpp hundreds of megabytes.
      {"too many nodes",
       [] {
         std::string s = std::string(kBase) + "x: [";
         // Writes 200001 elements in all, about twice the limit of 100000 nodes quoted in the
         // expected message, although the nesting is only one level deep.
         for (int i = 0; i < 200000; ++i) s += "0,";
         return s + "0]\n";
       }(),
       "config: parse f.yaml: yaml: the document has more than 100000 nodes"},
      // Found by fuzz_config: each mapping merges the one before twice, so 28 short lines ask
      // for 2^27 merged entries.
      {"merges fanning out through aliases",
       [] {
         std::string s = std::string(kBase) + "m0: &m0 {k: 1}\n";
         // Entries double with each step: m1 asks for 2, m2 for 4 and m27 for 2^27. The mqtt line
         // then merges m27 into a block that Decode does read.
         for (int i = 1; i < 28; ++i) {
           s += fmt::format("m{}: &m{} {{<<: [*m{}, *m{}]}}\n", i, i, i - 1, i - 1);
         }
         return s + "mqtt: {<<: *m27}\n";
       }(),
       "config: parse f.yaml: yaml: document contains excessive aliasing"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.yaml, "f.yaml");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix))
        << c.name << ": " << r.error().message();
  }
  // Aliases share one node: a "billion laughs" file decodes without expanding anything.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Fully expanded, the last of these lists would hold 10 * 8^19 items, more than 10^18. As shared
  // nodes the document stays at a few hundred, so it passes the node limit. The names start at
  // plain "a", which is why the first round refers to an empty suffix.
  for (int i = 1; i < 20; ++i) {
    laughs += fmt::format("a{}: &a{} [*a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}]\n", i, i,
                          i == 1 ? "" : std::to_string(i - 1), i == 1 ? "" : std::to_string(i - 1),
                          i == 1 ? "" : std::to_string(i - 1), i == 1 ? "" : std::to_string(i - 1),
                          i == 1 ? "" : std::to_string(i - 1), i == 1 ? "" : std::to_string(i - 1),
                          i == 1 ? "" : std::to_string(i - 1), i == 1 ? "" : std::to_string(i - 1));
  }
  // Success is the point here: aliases in unknown keys are not refused merely for their number,
  // unlike the merges that fan out above.
  EXPECT_TRUE(Decode(std::string(kBase) + laughs, "f.yaml").ok());
  // An alias of a whole block is read like the block itself.
  Config c = MustDecode(std::string(kBase) +
                        "x-local: &loop {addr: '127.0.0.1:1883'}\nmqtt_local: *loop\n");
  EXPECT_EQ(c.mqtt_local.addr, "127.0.0.1:1883");
}

// Damaged variants of a full file (bytes flipped, dropped, duplicated; cut short) decode to a
// Config or to an error, never to a crash.
TEST(ConfigDecode, DamagedFilesNeverCrash) {
  // A valid file that mixes flow and block style, quoted and plain scalars, an anchor and an
  // alias, so that random damage reaches many parts of the parser and of the decoding.
  const std::string full = std::string(kBase) +
                           "api: {addr: ':8443', local_addr: '127.0.0.1:8081'}\n"
                           "parent:\n  url: https://p:9443\n  pubkey: \"" +
                           std::string(64, 'a') +
                           "\"\n"
                           "auth: {issuer: i, audience: a, jwks_url: 'https://idp/k'}\n"
                           "mqtt_limits: {receive_maximum: 10, max_session_expiry: 1h}\n"
                           "retention:\n  interval: 5m\n  streams:\n    logs: {max_bytes: 1GiB}\n"
                           "limits: {max_record_bytes: 1MiB}\n"
                           "time_sync: {hold_ms: 3, drift_warn_ms: 4}\n"
                           "plugin: &p {autobind: on_new_connector}\nx: *p\n";
  // Mostly characters that mean something in YAML, plus digits and two bytes that break UTF-8. A
  // random byte would more often land in plain text and change nothing of interest.
  const char kNoise[] = "{}[]:,-?*&!|>'\"#%@` \n\t0123456789.e\xff\xc3";
  uint32_t seed = 1;
  // A small linear congruential generator with a fixed start, so the test needs no random source.
  // The multiplication wraps modulo 2^32, which is defined for unsigned integers. The low 8 bits
  // are dropped because they repeat with short periods in such a generator, leaving 24.
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) & 0xffffff;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string s = full;
    int edits = 1 + static_cast<int>(next() % 4);
    // Each round makes one to four edits on a fresh copy. The empty check matters because a cut at
    // position 0, or an erase, can leave nothing, and the next modulo by s.size() would then
    // divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = next() % s.size();
      switch (next() % 4) {
        case 0:
          // The -1 leaves out the terminating zero of the array.
          s[pos] = kNoise[next() % (sizeof kNoise - 1)];
          break;
        case 1:
          // Removes one to eight bytes. erase stops at the end of the string, so a position near
          // the end needs no extra check.
          s.erase(pos, 1 + next() % 8);
          break;
        case 2:
          // Copies up to 15 bytes from elsewhere in the text, which can repeat keys, anchors or
          // brackets. substr also stops at the end, and a length of 0 leaves the text unchanged.
          s.insert(pos, s.substr(next() % s.size(), next() % 16));
          break;
        case 3:
          s.resize(pos);
          break;
      }
    }
    auto c = Decode(s, "f.yaml");
    // Either outcome is accepted, because some edits leave a valid file. Validate still runs on
    // whatever was decoded, and its answer is dropped, since only its returning matters. On
    // failure the message must keep the "config: " prefix.
    if (c.ok()) {
      (void)c->Validate();
    } else {
      EXPECT_TRUE(c.error().message().starts_with("config: ")) << c.error().message();
    }
  }
}

// Gives the file tests a temporary directory and a way to put text in it. gtest builds a new
// fixture for each test, so files written by one test do not show up in another.
class ConfigLoad : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before the path is returned, so Load sees the complete text.
    std::ofstream(p) << text;
    return p;
  }
  // Has to be declared before dir_, because members are initialised in order of declaration and
  // dir_ reads its path from tmp_.
  test::TempDir tmp_{"nerra-config"};
  const std::filesystem::path dir_ = tmp_.path();
};

// Walks through the stages in which Load can fail: opening, reading, parsing and validating. The
// first two give the operation, the path and the system's reason without the "config: " prefix
// that the later stages use.
TEST_F(ConfigLoad, ErrorTexts) {
  std::string missing = (dir_ / "missing.yaml").string();
  auto r = Load(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");

  // Opening a directory for reading succeeds on POSIX systems and the read then fails, so this
  // text starts with "read" and not "open".
  auto d = Load(dir_.string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read " + dir_.string() + ": is a directory");

  std::string bad = Write("bad.yaml", "ulid: [\n");
  r = Load(bad);
  ASSERT_FALSE(r.ok());
  // The path handed to Load takes the place of the label that the other tests pass to Decode. Only
  // the start is compared, which leaves the parser's own wording and the line number open.
  EXPECT_TRUE(r.error().message().starts_with("config: parse " + bad + ": yaml: line "))
      << r.error().message();

  // The text decodes without trouble, so this error shows that Load also validates. Callers get a
  // checked Config or an error, and the message names the key but not the file.
  std::string invalid = Write("invalid.yaml", std::string(kBase) + "retention: {interval: -1s}\n");
  r = Load(invalid);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "config: retention.interval must not be negative, got -1s");

  std::string good = Write("good.yaml", kBase);
  r = Load(good);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->data_dir, "/var/lib/nerra");
}

// The shipped examples (`make run` starts examples/root.yaml) load as they are.
TEST(ConfigExamples, LoadAndValidate) {
  // The examples are checked with their own topic root, whatever the environment of the test run
  // holds.
  EnvGuard env(nullptr);
  const char* src = getenv("NERRA_SOURCE_DIR");
  // The test runner has to set NERRA_SOURCE_DIR to the source tree. The check is fatal because
  // building a std::string from a null pointer below would be undefined behaviour.
  ASSERT_NE(src, nullptr);
  for (const char* name : {"root.yaml", "child.yaml"}) {
    auto c = Load(std::string(src) + "/examples/" + name);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().message();
    // Ties each example to its role: child.yaml must name a parent and root.yaml must not.
    EXPECT_EQ(c->parent.has_value(), std::string(name) == "child.yaml") << name;
  }
}

}  // namespace
}  // namespace nerra::config
