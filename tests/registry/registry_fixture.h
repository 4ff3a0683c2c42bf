// Shared set-up of the registry tests: a record store in a temporary directory, a namespace of
// element ids, recorded kicks and deliveries, and captured log records.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "node/store_adapters.h"
#include "registry/registry.h"
#include "store/documents.h"
#include "store/scripted_faults.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "uns/fakes.h"
#include "uns/ports.h"

namespace nerra::registry::testing {

// The ids have the 26 characters of a ULID and differ near the front, so they are easy to tell
// apart in failure messages. The keys are 64 repeated letters.
inline constexpr const char* kNode = "01HN0DE0000000000000000000";
inline constexpr const char* kMachineA = "01HA0000000000000000000000";
inline constexpr const char* kMachineB = "01HB0000000000000000000000";
inline constexpr const char* kChild = "01HC0000000000000000000000";
inline const std::string kKeyA(64, 'a');
inline const std::string kKeyB(64, 'b');
inline const std::string kKeyC(64, 'c');

// Holds owned strings, because the callback receives views that need not outlive the call.
struct Delivery {
  std::string topic;
  std::string payload;
  bool retain = false;
};

class RegistryTest : public ::testing::Test {
 protected:
  // The order matters: the port wraps the store, and Open needs the port. The three elements are
  // in the namespace before a test enrols anything at them.
  void SetUp() override {
    auto st = store::Store::Open(dir_.str(), {.time = &TimeSource::Real(), .faults = &faults_});
    ASSERT_TRUE(st.ok()) << st.error().message();
    store_ = std::move(*st);
    port_ = node::RegistryStoreOf(*store_);
    ns_.Put("el-a", "plant/line1");
    ns_.Put("el-b", "plant/line2");
    ns_.Put("el-c", "site/a/b");
    Open();
  }

  // (Re)creates the registry over the store; fails the test when loading fails.
  void Open() {
    // The new registry is loaded while the old one still exists, and replaces it only on success.
    // Captured logs, kicks and deliveries carry over from one opening to the next.
    auto m = TryOpen();
    ASSERT_TRUE(m.ok()) << m.error().message();
    reg_ = std::move(*m);
  }

  // Returns the load error instead of failing the test, for tests that expect loading to fail.
  Result<std::unique_ptr<Manager>> TryOpen() {
    Options opts;
    opts.log_handler = logs_->handler();
    auto m = Manager::New(port_.get(), kNode, TimeSource::Real(), opts);
    if (!m.ok()) return m;
    Manager* r = m->get();
    // The namespace and callbacks are set after New has loaded the store, so no kick or delivery
    // made during loading is recorded.
    r->SetNamespace(&ns_);
    r->SetKick([this](std::string_view ulid) {
      MutexLock l(mu_);
      kicks_.emplace_back(ulid);
    });
    r->SetDeliver([this](std::string_view topic, std::string_view payload, bool retain) {
      MutexLock l(mu_);
      deliveries_.push_back({std::string(topic), std::string(payload), retain});
    });
    return m;
  }

  // Builds the JSON by plain joining, without escaping, so arguments must not contain quotes. The
  // extra text goes in after the element and must start with a comma, as in ,"name":"press".
  static std::string Machine(const std::string& ulid, const std::string& key,
                             const std::string& element, const std::string& extra = "") {
    return R"({"ulid":")" + ulid + R"(","pubkey":")" + key + R"(","kind":"external","element":")" +
           element + "\"" + extra + "}";
  }
  static std::string Child(const std::string& ulid, const std::string& key,
                           const std::string& element) {
    return R"({"ulid":")" + ulid + R"(","pubkey":")" + key + R"(","kind":"node","element":")" +
           element + R"("})";
  }
  static std::string Local(const std::string& ulid, const std::string& name,
                           const std::string& element = "") {
    std::string s = R"({"ulid":")" + ulid + R"(","kind":"local","name":")" + name + "\"";
    // An empty element leaves the field out altogether rather than writing an empty value.
    if (!element.empty()) s += R"(,"element":")" + element + "\"";
    return s + "}";
  }

  // Returns a copy taken under the lock, so a test can inspect it while callbacks keep adding.
  std::vector<std::string> Kicks() {
    MutexLock l(mu_);
    return kicks_;
  }
  std::vector<Delivery> Deliveries() {
    MutexLock l(mu_);
    return deliveries_;
  }

  // Appends `n` plain commands so that the commands stream has a head above 1.
  void FillCommands(int n) {
    // All n records are identical and go to the store in a single Append.
    std::vector<store::Record> recs(n);
    for (auto& r : recs) {
      r.topic = "nerra/v1/_CmdOperate/01HX/valve";
      r.payload = "{}";
      r.ts = 1;
    }
    ASSERT_TRUE(store_->Append("commands", recs).ok());
  }

  // Members are destroyed in reverse order, so the registry goes before the port, the port before
  // the store, and the store before its fault source and directory. Keep this order when adding
  // members.
  test::TempDir dir_{"nerra-registry"};
  store::testing::ScriptedFaults faults_;  // the store's injected failures
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<RecordStore> port_;
  uns::testing::FakeNamespace ns_;
  std::shared_ptr<test::LogCapture> logs_ = std::make_shared<test::LogCapture>();
  std::unique_ptr<Manager> reg_;
  Mutex mu_;
  std::vector<std::string> kicks_ GUARDED_BY(mu_);
  std::vector<Delivery> deliveries_ GUARDED_BY(mu_);
};

}  // namespace nerra::registry::testing
