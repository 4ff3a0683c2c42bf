/*
 * Tests how a local service gets its registry entry by name. An unknown name is enrolled, with its
 * mount first turned into an element by an authoring callback; a known name answers the entry it
 * already has, whatever mount is declared. The tests install their own callbacks to count, fail or
 * delay authoring. They read the next offset of the "entities" stream to see how many records were
 * written: 1 means none, 2 means one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/ulid.h"
#include "registry/registry.h"
#include "registry/registry_fixture.h"

namespace nerra::registry::testing {
namespace {

using log::Level;

class RegisterTest : public RegistryTest {
 protected:
  // Authoring that places "el-<n>" at each new path, remembering the paths asked for.
  void WireAuthoring() {
    // The list keeps the path exactly as the registry passed it, while the namespace gets the
    // normalized form. The id uses the list size after the append, so the first path becomes el-1.
    reg_->SetAuthoring([this](std::string_view path) -> Result<std::string> {
      MutexLock l(author_mu_);
      authored_.emplace_back(path);
      std::string id = "el-" + std::to_string(authored_.size());
      ns_.Put(id, NormalizeMount(path));
      return id;
    });
  }
  std::vector<std::string> Authored() {
    MutexLock l(author_mu_);
    return authored_;
  }

  Mutex author_mu_;
  std::vector<std::string> authored_ GUARDED_BY(author_mu_);
};

// Without a mount no authoring is needed, so this works although no callback is set and the
// element stays empty.
TEST_F(RegisterTest, FirstContactEnrolsThenTheNameFindsTheEntry) {
  auto e = reg_->Register("historian", "");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ((*e)->kind, uns::EntryKind::kLocal);
  EXPECT_EQ((*e)->name, "historian");
  EXPECT_EQ((*e)->element, "");
  EXPECT_EQ((*e)->ulid.size(), 26u);
  EXPECT_EQ(logs_->With(Level::kInfo, "local service registered").size(), 1u);

  auto again = reg_->Register("historian", "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *e);
  // Reopening builds a new registry over the same store, so the matching ULID must come from the
  // stored record. The offset of 2 shows that three registrations wrote once.
  Open();
  auto restarted = reg_->Register("historian", "");
  ASSERT_TRUE(restarted.ok());
  EXPECT_EQ((*restarted)->ulid, (*e)->ulid);
  EXPECT_EQ(store_->NextOffset("entities"), 2u);
}

TEST_F(RegisterTest, DeclaredMountIsAuthoredOnceAndNeverMovesTheEntry) {
  WireAuthoring();
  auto e = reg_->Register("reader", "/plant//cell9/");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(Authored(), std::vector<std::string>{"/plant//cell9/"});  // passed as declared
  EXPECT_EQ((*e)->element, "el-1");

  const std::string moved = "local service declares a mount it is not bound to — the entry wins";
  // Mounts are compared in normalized form, so these spellings count as the bound one and log
  // nothing.
  for (const char* same : {"plant/cell9", "plant/cell9/", "/plant//cell9"}) {
    ASSERT_TRUE(reg_->Register("reader", same).ok());
  }
  EXPECT_TRUE(logs_->With(Level::kInfo, moved).empty());
  ASSERT_TRUE(reg_->Register("reader", "plant/cell10").ok());
  // A differing mount is logged on every call, not just the first, and neither authors an element
  // nor changes the entry.
  ASSERT_TRUE(reg_->Register("reader", "plant/cell10").ok());
  auto lines = logs_->With(Level::kInfo, moved);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(test::LogCapture::Attr(lines[0], "bound"), "plant/cell9");
  EXPECT_EQ(test::LogCapture::Attr(lines[0], "declared"), "plant/cell10");
  EXPECT_EQ(reg_->ByName("reader")->element, "el-1");
  EXPECT_EQ(Authored().size(), 1u);
}

TEST_F(RegisterTest, NameOfAnEnrolledMachineAnswersTheMachine) {
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineA, kKeyA, "el-a", R"(,"name":"press")")).ok());
  // Names are shared between machines and local services. The lookup succeeds before the mount
  // matters: no authoring is wired here, yet "elsewhere" causes no error.
  auto e = reg_->Register("press", "elsewhere");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->ulid, kMachineA);
  EXPECT_EQ((*e)->kind, uns::EntryKind::kExternal);
}

TEST_F(RegisterTest, Failures) {
  EXPECT_EQ(reg_->Register("", "").error().message(), "register: a local service needs a name");

  auto unwired = reg_->Register("reader", "plant/x");
  ASSERT_FALSE(unwired.ok());
  EXPECT_EQ(unwired.error().message(), "register: mount authoring is not wired at this node");

  reg_->SetAuthoring([](std::string_view path) -> Result<std::string> {
    return Errorf("author element at {}: {}", path, "element/author: no path given");
  });
  auto failed = reg_->Register("reader", "plant/x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "register: could not author plant/x: author element at plant/x: element/author: no "
            "path given");
  // Authoring runs before enrolment, so its failure leaves neither an entry in memory nor a record
  // in the store.
  EXPECT_EQ(reg_->ByName("reader"), nullptr);
  EXPECT_EQ(store_->NextOffset("entities"), 1u);
}

TEST_F(RegisterTest, TwoRacingFirstRegistrationsEnrolOnce) {
  // Both calls pass the name lookup and author before either enrols.
  Mutex mu;
  // The _any variant is needed because the lock is over the project's Mutex rather than
  // std::mutex.
  std::condition_variable_any cv;
  int arrived = 0;
  reg_->SetAuthoring([&](std::string_view path) -> Result<std::string> {
    std::unique_lock<Mutex> l(mu);
    ++arrived;
    cv.notify_all();
    // Acts as a barrier: each call waits until both have arrived, which proves that both found the
    // name free. If registration held a lock across authoring, the second could not arrive and
    // this would fail after 10 seconds.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return arrived >= 2; }));
    ns_.Put("el-same", std::string(path));
    return std::string("el-same");
  });
  // Each thread writes only its own slot, and the slots are read after both joins, so they need no
  // lock.
  Result<EntryPtr> results[2] = {Error::New("unset"), Error::New("unset")};
  std::thread a([&] { results[0] = reg_->Register("reader", "plant/x"); });
  std::thread b([&] { results[1] = reg_->Register("reader", "plant/x"); });
  a.join();
  b.join();
  // Exactly one call may succeed. The loser gets a conflict error rather than the winner's entry,
  // and only one record is written.
  ASSERT_NE(results[0].ok(), results[1].ok());
  const Error& lost = results[0].ok() ? results[1].error() : results[0].error();
  EXPECT_TRUE(Is(lost, ErrEnrollmentConflict)) << lost.message();
  EXPECT_NE(lost.message().find("name \"reader\" already enrolled for"), std::string::npos);
  EXPECT_EQ(reg_->List().size(), 1u);
  EXPECT_EQ(store_->NextOffset("entities"), 2u);
}

TEST(RegistryNames, NewULIDAndNormalizeMount) {
  std::string first = NewULID();
  // A ULID starts with its millisecond timestamp, so text order follows time only across different
  // milliseconds. Without the pause the random part could decide the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string later = NewULID();
  EXPECT_EQ(first.size(), 26u);
  EXPECT_LT(first, later);
  EXPECT_TRUE(Ulid::Valid(first));

  struct Case {
    const char* in;
    const char* out;
  };
  // Empty segments are dropped wherever they occur: "//a///b//" leaves a and b, giving "a/b", and
  // "/" leaves nothing.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"/", ""},
                                         {"a", "a"},
                                         {"/a/b/", "a/b"},
                                         {"a//b", "a/b"},
                                         {"//a///b//", "a/b"}}) {
    EXPECT_EQ(NormalizeMount(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace nerra::registry::testing
