/*
 * Checks that errors keep their cause while messages are wrapped around it, and that results carry
 * either a value or such an error. Sentinels are matched by identity and payloads by type, both
 * through wrapping. The small functions below feed the propagation macros, and the death tests
 * reuse them to take what a result does not hold.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace nerra {
namespace {

inline const Sentinel ErrTest{"test sentinel"};
inline const Sentinel ErrOther{"other sentinel"};

struct Reject {
  std::string reason;
  bool denied = false;
  // Comparing addresses keeps identity as the rule: a sentinel with the same text would not match.
  bool Matches(const Sentinel& s) const { return denied && &s == &ErrOther; }
};

TEST(Error, WrapChainsMessagesAndKeepsIdentity) {
  Error e = Wrapf(Wrap(ErrTest, "open store"), "node {}", "01H");
  EXPECT_EQ(e.message(), "node 01H: open store: test sentinel");
  EXPECT_TRUE(Is(e, ErrTest));
  EXPECT_FALSE(Is(e, ErrOther));
  EXPECT_FALSE(Is(Error::New("test sentinel"), ErrTest)) << "identity, not text";
}

TEST(Error, PayloadFoundThroughWrapping) {
  Error e = Wrap(Error::WithPayload(Reject{"grammar", false}, "bad topic"), "ingest");
  const Reject* r = As<Reject>(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->reason, "grammar");
  EXPECT_EQ(As<int>(e), nullptr);
  EXPECT_FALSE(Is(e, ErrOther));
  Error denied = Wrap(Error::WithPayload(Reject{"cmd_denied", true}, "denied"), "ingest");
  EXPECT_TRUE(Is(denied, ErrOther)) << "payload decides whether it matches a sentinel";
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  NERRA_ASSIGN_OR_RETURN(int h, Half(v));
  // For 6 the first half is 3, so this second call fails with "odd value 3"; for 8 the halves are
  // 4 and 2.
  NERRA_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status NeedsEven(int v) {
  // Only the error matters here; the halved value is dropped.
  NERRA_RETURN_IF_ERROR(Half(v));
  if (v == 0) return ErrTest;
  return OkStatus();
}

TEST(Result, PropagatesErrorsAndValues) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd value 3");
  EXPECT_TRUE(NeedsEven(2).ok());
  EXPECT_EQ(NeedsEven(3).error().message(), "odd value 3");
  EXPECT_TRUE(Is(NeedsEven(0).error(), ErrTest));
  Result<std::string> s = std::string("x");
  EXPECT_EQ(s.value_or("y"), "x");
}

// Taking what a Result does not hold stops the process in every build (no assert that a release
// build drops), naming what was taken and the error a value was taken from.
TEST(ResultDeathTest, MisuseStopsTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> misuse;
    const char* message;
  };
  // The messages are regular expressions, so ".*" spans whatever stands between the two parts.
  const std::vector<Case> cases = {
      {"value of an error", [] { (void)*Quarter(6); }, "value of a failed Result.*odd value 3"},
      {"value through ->", [] { (void)Result<std::string>(ErrTest)->size(); },
       "value of a failed Result"},
      {"moved value of an error", [] { std::string v = Result<std::string>(ErrTest).value(); },
       "value of a failed Result"},
      {"error of a value", [] { (void)Quarter(8).error(); }, "error of a successful Result"},
      {"error of a success", [] { (void)OkStatus().error(); }, "error of a successful Result"},
  };
  for (const Case& c : cases) {
    // The misuse runs in a child process, so each case can die and the loop goes on.
    EXPECT_DEATH(c.misuse(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace nerra
