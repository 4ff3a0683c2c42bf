/*
 * Checks how a word becomes an actor's kind and comes back out. Parsing a word and setting it on
 * an actor must reach the same kind, and the actor must give the word back exactly, even one that
 * matches no listed kind.
 */
#include "base/actor.h"

#include <gtest/gtest.h>

namespace nerra {
namespace {

TEST(ActorKindTest, EachWordRoundTripsAndAnyOtherIsKeptAsWritten) {
  struct Case {
    std::string_view word;
    ActorKind kind;
  };
  for (const Case& c : {
           Case{"node", ActorKind::kNode},
           Case{"human", ActorKind::kHuman},
           Case{"service", ActorKind::kService},
           Case{"system", ActorKind::kSystem},
           Case{"anonymous", ActorKind::kAnonymous},
           Case{"", ActorKind::kNone},
           // Words are case-sensitive; anything outside the five is unlisted, never refused.
           Case{"Human", ActorKind::kUnlisted},
           Case{"robot", ActorKind::kUnlisted},
           Case{"human ", ActorKind::kUnlisted},
           Case{std::string_view("node\0x", 6), ActorKind::kUnlisted},
       }) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ParseActorKind(c.word), c.kind);
    const bool listed = c.kind != ActorKind::kNone && c.kind != ActorKind::kUnlisted;
    EXPECT_EQ(IsListedActorKind(c.kind), listed);
    // The kind alone can't name an unlisted word, so this gives "" for "robot", while KindName()
    // on the actor below still gives "robot".
    EXPECT_EQ(ActorKindName(c.kind), listed ? c.word : "");
    Actor a;
    a.SetKind(c.word);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.KindName(), c.word);
  }
}

TEST(ActorKindTest, SettingAListedKindDropsAnEarlierUnlistedWord) {
  Actor a{.id = "op"};
  a.SetKind("robot");
  EXPECT_EQ(a.unlisted_kind, "robot");
  a.SetKind("human");
  // The expected actor never held an unlisted word.
  EXPECT_EQ(a, (Actor{.id = "op", .kind = ActorKind::kHuman}));
  EXPECT_EQ(a.KindName(), "human");
}

}  // namespace
}  // namespace nerra
