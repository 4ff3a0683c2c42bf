// Helpers of the token-verifier tests: tokens minted by PyJWT, fakes of the verifier's ports,
// a log handler that keeps records, and a clock moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "clock/clock.h"
#include "json/json.h"
#include "log/log.h"
#include "testing/command.h"
#include "testing/temp_dir.h"
#include "tokenauth/tokenauth.h"

namespace nerra::tokenauth::testing {

// Nanoseconds in a second. The clocks count nanoseconds while kNow and the token claims count
// seconds, so multiply by this when crossing over.
inline constexpr int64_t kSec = 1'000'000'000;
// The tests' "now": 2027-01-15T08:00:00Z.
inline constexpr int64_t kNow = 1'800'000'000;

// The tables fill this by position, so the member order matters. The signing key and the kid are
// separate, which lets a token be signed by one key and name another.
struct MintRequest {
  std::string name;
  std::string alg;     // RS256, ES256, HS256
  // Empty in the HS256 requests.
  std::string key;     // r1, r2, e1, e2
  std::string kid;     // "-": no kid header
  // Must be valid JSON: Mint dereferences the parse result unchecked.
  std::string claims;  // a JSON object
};

// Both maps stay empty when minting failed.
struct Minted {
  std::map<std::string, boost::json::object> jwk;  // by key name
  std::map<std::string, std::string> tokens;       // by request name

  // A key-set document of the named keys.
  std::string Document(std::initializer_list<std::string> names) const {
    boost::json::array keys;
    // `at` throws for a key name the script did not return.
    for (const std::string& n : names) keys.push_back(jwk.at(n));
    return boost::json::serialize(boost::json::object{{"keys", std::move(keys)}});
  }
};

// Runs mint.py under /usr/bin/python3 (PyJWT and cryptography import only there).
inline Minted Mint(const std::vector<MintRequest>& requests) {
  boost::json::array list;
  for (const MintRequest& s : requests) {
    boost::json::object o{
        {"name", s.name}, {"alg", s.alg}, {"key", s.key}, {"claims", *json::Parse(s.claims)}};
    // The member is left out rather than sent blank, so the script can tell "no kid" from an empty
    // one.
    if (s.kid != "-") o["kid"] = s.kid;
    list.push_back(std::move(o));
  }
  test::TempDir dir("mint");
  const std::string req = dir.str() + "/req.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the script reads it.
  std::ofstream(req) << boost::json::serialize(boost::json::object{{"tokens", std::move(list)}});
  // The environment variable wins over the compiled-in path; with neither, the script is looked
  // for under the current directory.
  const char* src = std::getenv("NERRA_SOURCE_DIR");
#ifdef NERRA_TEST_SOURCE_DIR
  if (src == nullptr) src = NERRA_TEST_SOURCE_DIR;
#endif
  const std::string script = std::string(src ? src : ".") + "/tests/tokenauth/mint.py";
  // Errors go to a file of their own so that they cannot mix with the JSON on standard output.
  test::CommandResult r =
      test::RunCommand("/usr/bin/python3 " + script + " < " + req + " 2>" + dir.str() + "/err");
  if (r.exit_code != 0) {
    // ASSERT macros need a void function, so the failure is recorded and an empty result returned;
    // the fixture's suite setup checks for that.
    ADD_FAILURE() << "mint.py: " << r.output;
    return {};
  }
  auto out = json::Parse(r.output);
  if (!out.ok()) {
    ADD_FAILURE() << "mint.py output: " << r.output;
    return {};
  }
  Minted m;
  for (const auto& [k, v] : out->at("jwks").as_object()) m.jwk[k] = v.as_object();
  for (const auto& [k, v] : out->at("tokens").as_object()) {
    m.tokens[k] = std::string(v.as_string());
  }
  return m;
}

// A clock for the verifier: wall and monotonic readings moved together by the test.
struct FakeClock final : TimeSource {
  // Atomic because verifications on other threads may read it.
  std::atomic<int64_t> unix_nanos{kNow * kSec};
  // Far from the wall reading, so code that mixes up the two clocks would be off by decades.
  std::atomic<int64_t> mono_nanos{5 * kSec};
  // The two additions are separate steps, so a concurrent reader could see only one of them. Call
  // it while no verification is running.
  void Advance(int64_t ns) {
    unix_nanos += ns;
    mono_nanos += ns;
  }
  SystemTime SystemNow() const override {
    return SystemTime(std::chrono::nanoseconds(unix_nanos.load()));
  }
  MonotonicTime MonotonicNow() const override {
    return MonotonicTime(std::chrono::nanoseconds(mono_nanos.load()));
  }
};

// Holds the key set and handover record in memory. One mutex covers the data and the failure
// switches, so a test can change them while a verifier works on another thread.
class FakeRecordStore : public RecordStore {
 public:
  Result<std::optional<std::string>> JWKSGet() const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    // An error differs from an empty optional, which means no key set is stored.
    if (fail_get_) return Error::New("read failed");
    return jwks_;
  }
  Status JWKSPut(std::string_view doc) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    // A failed write leaves the old document and the count as they were.
    if (fail_put_) return Error::New("disk full");
    jwks_ = std::string(doc);
    // Counts successful writes by the verifier only; SetJWKS does not add to it.
    ++puts_;
    return OkStatus();
  }
  Result<std::optional<Handover>> StandaloneGet() const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (fail_standalone_) return Error::New("invalid standalone journal");
    return handover_;
  }

  // Seeds the document directly, even while puts are set to fail.
  void SetJWKS(std::optional<std::string> doc) EXCLUDES(mu_) {
    MutexLock l(mu_);
    jwks_ = std::move(doc);
  }
  void FailPuts(bool fail) EXCLUDES(mu_) {
    MutexLock l(mu_);
    fail_put_ = fail;
  }
  void FailGets(bool fail) EXCLUDES(mu_) {
    MutexLock l(mu_);
    fail_get_ = fail;
  }
  // Since `fail` defaults to false, a plain call also clears an earlier failure.
  void SetHandover(std::optional<Handover> h, bool fail = false) EXCLUDES(mu_) {
    MutexLock l(mu_);
    handover_ = h;
    fail_standalone_ = fail;
  }
  int puts() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return puts_;
  }

 private:
  mutable Mutex mu_;
  std::optional<std::string> jwks_ GUARDED_BY(mu_);
  bool fail_put_ GUARDED_BY(mu_) = false;
  bool fail_get_ GUARDED_BY(mu_) = false;
  std::optional<Handover> handover_ GUARDED_BY(mu_);
  bool fail_standalone_ GUARDED_BY(mu_) = false;
  int puts_ GUARDED_BY(mu_) = 0;
};

class FakeMetrics : public Metrics {
 public:
  void JWKSRefreshFailed() override { ++failures; }
  void SetJWKSKeys(int64_t count) override { keys = count; }
  std::atomic<int> failures{0};
  // -1 means no count was ever reported, which differs from a reported 0.
  std::atomic<int64_t> keys{-1};
};

// Keeps every record handed to it.
class CaptureHandler : public log::Handler, public std::enable_shared_from_this<CaptureHandler> {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    records_.push_back(r);
  }
  // Returning the same handler keeps the records of derived loggers in one list. The bound
  // attributes are dropped, so Attr cannot find them. shared_from_this needs the object to be
  // owned by a shared_ptr.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) override { return shared_from_this(); }

  // The messages logged so far at `level`.
  std::vector<std::string> Messages(log::Level level) const EXCLUDES(mu_) {
    MutexLock l(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // The text value of attribute `key` of the last record with `message`; "" when none.
  std::string Attr(std::string_view message, std::string_view key) const EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Newest first. If the newest matching record lacks the key, the search goes on to older ones
    // with the same message.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->message != message) continue;
      for (const auto& a : it->attrs) {
        if (a.key == key) return log::ValueText(a.value);
      }
    }
    return "";
  }
  void Clear() EXCLUDES(mu_) {
    MutexLock l(mu_);
    records_.clear();
  }

 private:
  mutable Mutex mu_;
  std::vector<log::Record> records_ GUARDED_BY(mu_);
};

}  // namespace nerra::tokenauth::testing
