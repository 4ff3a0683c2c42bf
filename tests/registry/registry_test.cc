/*
 * Exercises an identity registry through its public calls: entries are enrolled, looked up,
 * listed, drained, revoked and loaded again after a restart. A test calls reg_ and then reads the
 * effects back from the store, the recorded deliveries and kicks, and the log. These are shared by
 * the steps of one test, so offsets, delivery counts and cursor positions depend on the calls made
 * before. Tests of refusals note the next offset of the entities stream first and compare it
 * afterwards, which shows that a refused document wrote no record.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>

#include "registry/registry_fixture.h"

namespace nerra::registry::testing {
namespace {

using log::Level;

// The ULID is the last segment and nothing else varies, so an enrolment, its replacement and its
// revocation share one topic, and the value retained there is overwritten each time.
std::string Topic(const std::string& ulid) {
  return std::string("nerra/v1/_EnrolledIdentity/") + kNode + "/_nerra/identities/" + ulid;
}

TEST_F(RegistryTest, EnrollPersistsIndexesAndPublishes) {
  // An upper-case key is kept in lower case, so the peer key (always lower case) finds it.
  std::string upper(64, 'A');
  // The last argument adds a grant and an unknown member, x. The JSON expected below has the grant
  // and the lower-case key but no x, so what is kept is written out from the parsed entry and is
  // not the text that came in.
  auto r = reg_->Enroll(Machine(kMachineA, upper, "el-a", R"(,"grants":["write:#"],"x":1)"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ulid, kMachineA);
  EXPECT_EQ(r->offset, 1u);
  ASSERT_NE(reg_->ByPubkey(kKeyA), nullptr);
  EXPECT_EQ(reg_->ByPubkey(upper), nullptr);  // compared exactly as held
  EXPECT_EQ(reg_->Get(kMachineA)->element, "el-a");

  // The same string is compared with the stream record, the stored document and the delivery, so
  // the order of the members is part of the check.
  const std::string want = R"({"ulid":")" + std::string(kMachineA) + R"(","pubkey":")" + kKeyA +
                           R"(","kind":"external","element":"el-a","grants":["write:#"]})";
  auto recs = store_->ReadRecords("entities", 1, 10, nullptr);
  ASSERT_EQ(recs.records.size(), 1u);
  EXPECT_EQ(recs.records[0].topic, Topic(kMachineA));
  EXPECT_EQ(recs.records[0].payload, want);
  EXPECT_EQ(recs.records[0].attribution.written_by, "");
  auto kv = store_->KVScan(std::string("_nerra/identities/") + kMachineA);
  ASSERT_TRUE(kv.ok());
  ASSERT_EQ(kv->size(), 1u);
  EXPECT_EQ((*kv)[0].node_id, kNode);
  EXPECT_EQ(store::Documents(*store_).RegistryScan().entries.at(kMachineA), want);

  auto d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].topic, Topic(kMachineA));
  EXPECT_EQ(d[0].payload, want);
  EXPECT_TRUE(d[0].retain);
  // A kick belongs to an entry that is replaced or revoked; a first enrolment has no predecessor.
  EXPECT_TRUE(Kicks().empty());

  // Re-enrolling the same entry replaces it: a new record, a kick, logged as an update.
  auto again = reg_->Enroll(Machine(kMachineA, kKeyA, "el-a"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->offset, 2u);
  EXPECT_EQ(Kicks(), std::vector<std::string>{kMachineA});
  // Both enrolments are found in order: index 0 is the first one, index 1 the replacement.
  auto enrolled = logs_->With(Level::kInfo, "identity enrolled");
  ASSERT_EQ(enrolled.size(), 2u);
  EXPECT_EQ(test::LogCapture::Attr(enrolled[0], "updated"), "false");
  EXPECT_EQ(test::LogCapture::Attr(enrolled[1], "updated"), "true");
  EXPECT_EQ(test::LogCapture::Attr(enrolled[1], "mount"),
            std::string("_nerra/identities/") + kMachineA);
}

// Tries documents that Enroll must turn down, all against the same two entries. A case that got
// through would move the head offset and change what the later cases collide with.
TEST_F(RegistryTest, EnrollRefusals) {
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineA, kKeyA, "el-a")).ok());
  ASSERT_TRUE(reg_->Enroll(Local("01HD0000000000000000000000", "historian")).ok());
  const uint64_t head = store_->NextOffset("entities");
  // Differs from kKeyA only in the case of its first character. Enroll lowers the key before it
  // looks for a holder, so this must clash, whereas ByPubkey compares the text as given.
  std::string mixed = kKeyA;
  mixed[0] = 'A';

  // An empty message or a null sentinel leaves that comparison out; the case must still fail,
  // begin with "enroll" and not count as a store failure.
  struct Case {
    const char* name;
    std::string json;
    std::string message;
    const Sentinel* sentinel;
  };
  // The conflict cases cover what one entry holds alone: its key, its name and its element. They
  // use a ULID that is not enrolled yet, because the same ULID would replace its own entry and be
  // accepted.
  const std::vector<Case> cases = {
      {"key held by another ULID", Machine(kMachineB, kKeyA, "el-b"),
       std::string("enroll ") + kMachineB + ": pubkey already enrolled for " + kMachineA +
           ": enrollment conflict",
       &ErrEnrollmentConflict},
      {"the same key in another case", Machine(kMachineB, mixed, "el-b"),
       std::string("enroll ") + kMachineB + ": pubkey already enrolled for " + kMachineA +
           ": enrollment conflict",
       &ErrEnrollmentConflict},
      {"name held", Local("01HM0000000000000000000000", "historian"),
       "enroll 01HM0000000000000000000000: name \"historian\" already enrolled for "
       "01HD0000000000000000000000: enrollment conflict",
       &ErrEnrollmentConflict},
      {"element bound by a machine", Local("01HM0000000000000000000000", "reader", "el-a"),
       std::string("enroll 01HM0000000000000000000000: element el-a already bound by ") +
           kMachineA + ": enrollment conflict",
       &ErrEnrollmentConflict},
      {"element not placed here", Machine(kMachineB, kKeyB, "el-x"),
       std::string("enroll ") + kMachineB +
           ": element el-x is not placed at this node — author it first: unknown element",
       &ErrUnknownElement},
      {"not JSON", "{", "", nullptr},
      {"a ULID that is not one", Machine("not-a-ulid", kKeyB, "el-b"), "", nullptr},
      {"an admin grant", Machine(kMachineB, kKeyB, "el-b", R"(,"grants":["admin:#"])"), "",
       nullptr},
      {"a person", R"({"ulid":"01HP0000000000000000000000","kind":"human"})", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reg_->Enroll(c.json);
    ASSERT_FALSE(r.ok());
    if (!c.message.empty()) EXPECT_EQ(r.error().message(), c.message);
    if (c.sentinel != nullptr) EXPECT_TRUE(Is(r.error(), *c.sentinel));
    // ErrStoreFailed is kept for a failed commit, as StoreFailureChangesNothing shows; here the
    // document itself is turned down.
    EXPECT_FALSE(Is(r.error(), ErrStoreFailed));
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(r.error().message().rfind("enroll", 0), 0u) << r.error().message();
  }
  EXPECT_EQ(store_->NextOffset("entities"), head);
  EXPECT_EQ(reg_->Get(kMachineB), nullptr);
  EXPECT_EQ(reg_->ByPubkey(kKeyA)->ulid, kMachineA);

  // A local service needs no element and has no mount.
  EXPECT_TRUE(reg_->Enroll(Local("01HM0000000000000000000000", "reader")).ok());
}

// One child's mount may not contain another's, in either direction. With el-c at site/a/b, both
// site/a/b/sub and site clash. The path site/a/bc does not, because whole segments are compared
// and not characters.
TEST_F(RegistryTest, AChildInsideOrAroundAnotherChildsMountIsRefused) {
  // Elements must be placed before they are enrolled, or Enroll would refuse them as unknown and
  // the mount check would not be what fails.
  ns_.Put("el-inner", "site/a/b/sub");
  ns_.Put("el-outer", "site");
  ns_.Put("el-sibling", "site/a/bc");
  ASSERT_TRUE(reg_->Enroll(Child(kChild, kKeyC, "el-c")).ok());
  const uint64_t head = store_->NextOffset("entities");
  const std::string second = "01HD0000000000000000000000";
  struct Case {
    const char* element;
    std::string message;
  };
  // Both cases use the same ULID and key, so the first refusal must leave nothing behind that
  // alters the second.
  for (const Case& c : std::vector<Case>{
           {"el-inner", "enroll " + second +
                            ": element el-inner at site/a/b/sub lies inside the mount site/a/b of "
                            "child " +
                            kChild + ": enrollment conflict"},
           {"el-outer", "enroll " + second +
                            ": element el-outer at site contains the mount site/a/b of child " +
                            kChild + ": enrollment conflict"},
       }) {
    auto r = reg_->Enroll(Child(second, kKeyB, c.element));
    ASSERT_FALSE(r.ok()) << c.element;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(Is(r.error(), ErrEnrollmentConflict));
  }
  EXPECT_EQ(store_->NextOffset("entities"), head);
  EXPECT_EQ(reg_->Get(second), nullptr);

  // The child enrolled again in its place, a sibling whose path only begins like the mount and
  // a machine inside the mount are no conflict.
  EXPECT_TRUE(reg_->Enroll(Child(kChild, kKeyC, "el-c")).ok());
  EXPECT_TRUE(reg_->Enroll(Child(second, kKeyB, "el-sibling")).ok());
  EXPECT_TRUE(reg_->Enroll(Machine(kMachineA, kKeyA, "el-inner")).ok());
}

TEST_F(RegistryTest, StoreFailureChangesNothing) {
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineA, kKeyA, "el-a")).ok());
  // The hook stays in force for the Enroll and the Revoke below, until it is cleared at the end.
  faults_.commit = [] { return Status(Error::New("disk gone")); };
  auto r = reg_->Enroll(Machine(kMachineB, kKeyB, "el-b"));
  ASSERT_FALSE(r.ok());
  // The store's own text comes through without the "enroll" prefix that refusals carry; the
  // sentinel is what tells the two kinds of failure apart.
  EXPECT_EQ(r.error().message(), "disk gone");
  EXPECT_TRUE(Is(r.error(), ErrStoreFailed));
  EXPECT_EQ(reg_->Get(kMachineB), nullptr);
  EXPECT_EQ(reg_->ByPubkey(kKeyB), nullptr);

  auto rv = reg_->Revoke(kMachineA);
  ASSERT_FALSE(rv.ok());
  EXPECT_TRUE(Is(rv.error(), ErrStoreFailed));
  EXPECT_NE(reg_->Get(kMachineA), nullptr);
  // The one delivery is from the first enrolment: neither failed call published anything.
  EXPECT_EQ(Deliveries().size(), 1u);
  faults_.commit = nullptr;
}

// Enrolment seats a cursor at the next offset of the commands stream, so the backlog is not
// replayed to a new entry. Three commands take offsets 1 to 3, which puts the seat at 4.
TEST_F(RegistryTest, CursorsSeatedAtTheCommandsHeadOnlyOnce) {
  // An empty commands stream seats nothing.
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineA, kKeyA, "el-a")).ok());
  EXPECT_TRUE(store_->Cursors().empty());

  FillCommands(3);
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineB, kKeyB, "el-b")).ok());
  ASSERT_TRUE(reg_->Enroll(Child(kChild, kKeyC, "el-c")).ok());
  ASSERT_TRUE(reg_->Enroll(Local("01HD0000000000000000000000", "historian")).ok());
  // The cursor's name depends on the kind: a machine has its ULID with /cmd, a child node has
  // downlink: with its ULID, and a local service has none. kMachineA was enrolled while the stream
  // was empty, so two cursors exist in total.
  EXPECT_EQ(store_->CursorGet(std::string(kMachineB) + "/cmd", "commands").value(), 4u);
  EXPECT_EQ(store_->CursorGet(std::string("downlink:") + kChild, "commands").value(), 4u);
  EXPECT_EQ(store_->Cursors().size(), 2u);

  // A later re-enrolment leaves the cursor where it is.
  FillCommands(2);
  // Five commands are stored by now and the next offset is 6. Seating the cursor again would skip
  // commands 4 and 5, which the machine has not taken yet.
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineB, kKeyB, "el-b")).ok());
  EXPECT_EQ(store_->CursorGet(std::string(kMachineB) + "/cmd", "commands").value(), 4u);
}

TEST_F(RegistryTest, RevokeRemovesEntryCursorsAndRetainedValue) {
  // The stream must hold something before the enrolment; otherwise no cursor is seated and Revoke
  // would have none to delete.
  FillCommands(1);
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineA, kKeyA, "el-a")).ok());
  ASSERT_TRUE(reg_->Enroll(Local("01HD0000000000000000000000", "historian")).ok());
  ASSERT_EQ(store_->Cursors().size(), 1u);

  auto r = reg_->Revoke(kMachineA);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->was_draining);
  EXPECT_EQ(reg_->Get(kMachineA), nullptr);
  EXPECT_EQ(reg_->ByPubkey(kKeyA), nullptr);
  EXPECT_TRUE(store_->Cursors().empty());
  EXPECT_EQ(store::Documents(*store_).RegistryScan().entries.count(kMachineA), 0u);
  auto kv = store_->KVScan(std::string("_nerra/identities/") + kMachineA);
  ASSERT_TRUE(kv.ok());
  EXPECT_TRUE(kv->empty());
  // A revocation is a record too: an empty payload on the entry's topic, found at the offset that
  // Revoke returned.
  auto recs = store_->ReadRecords("entities", r->offset, 1, nullptr);
  ASSERT_EQ(recs.records.size(), 1u);
  EXPECT_EQ(recs.records[0].topic, Topic(kMachineA));
  EXPECT_EQ(recs.records[0].payload, "");
  EXPECT_EQ(Kicks(), std::vector<std::string>{kMachineA});
  auto d = Deliveries();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back().topic, Topic(kMachineA));
  EXPECT_EQ(d.back().payload, "");
  EXPECT_TRUE(d.back().retain);

  // A local service is revoked without any cursor to delete.
  EXPECT_TRUE(reg_->Revoke("01HD0000000000000000000000").ok());
  // A missing cursor is normal for a local service, so it must not be logged as a warning.
  EXPECT_EQ(logs_->Count(Level::kWarn), 0u);

  // Revoking twice is an error and not a quiet success, so a caller can tell that nothing was
  // removed this time.
  auto again = reg_->Revoke(kMachineA);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            std::string("revoke ") + kMachineA + ": identity not enrolled at this node");
  EXPECT_TRUE(Is(again.error(), ErrNotEnrolled));
}

// Only a child node can be drained. From then until it is revoked, DrainingMount is true for paths
// below its mount. RoutesUnder is true before the drain already and turns false with the
// revocation.
TEST_F(RegistryTest, DrainAndMounts) {
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineA, kKeyA, "el-a")).ok());
  ASSERT_TRUE(reg_->Enroll(Child(kChild, kKeyC, "el-c")).ok());

  auto ext = reg_->Drain(kMachineA);
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().message(),
            std::string("drain ") + kMachineA + ": move-drain applies only to kind=node entries");
  EXPECT_TRUE(Is(ext.error(), ErrNotNodeKind));
  EXPECT_TRUE(Is(reg_->Drain(kMachineB).error(), ErrNotEnrolled));

  // site/a/b is the child's mount.
  EXPECT_TRUE(reg_->RoutesUnder("site/a/b/x"));
  EXPECT_FALSE(reg_->DrainingMount("site/a/b/x"));
  auto d = reg_->Drain(kChild);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE(reg_->Get(kChild)->IsDraining());
  // The status must be in the stored document as well, since that is what a restart loads.
  EXPECT_EQ(store::Documents(*store_).RegistryScan().entries.at(kChild).find(
                R"("status":"draining")") != std::string::npos,
            true);
  EXPECT_TRUE(Deliveries().back().retain);
  // Draining ends nothing by itself: the entry stays enrolled and nobody is kicked until Revoke.
  EXPECT_EQ(Kicks().size(), 0u);

  struct Case {
    const char* path;
    bool draining;
  };
  // A path counts only with at least one segment after the mount: site/a/b itself does not, and
  // site/a/bc/x merely starts with the same characters.
  for (const Case& c : std::vector<Case>{{"site/a/b/x", true},
                                         {"site/a/b/x/y", true},
                                         {"site/a/b", false},
                                         {"site/a/bc/x", false},
                                         {"plant/line1/x", false}}) {
    EXPECT_EQ(reg_->DrainingMount(c.path), c.draining) << c.path;
  }

  auto twice = reg_->Drain(kChild);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), std::string("drain ") + kChild + ": already draining");

  auto rv = reg_->Revoke(kChild);
  ASSERT_TRUE(rv.ok());
  EXPECT_TRUE(rv->was_draining);
  EXPECT_FALSE(reg_->DrainingMount("site/a/b/x"));
  EXPECT_FALSE(reg_->RoutesUnder("site/a/b/x"));
}

TEST_F(RegistryTest, ListsAndBindings) {
  // Enrolled out of order on purpose of the paging checks: pages go by ULID, so the order coming
  // back is ids[1], ids[2], ids[0].
  const char* ids[] = {"01HZ0000000000000000000000", "01HB0000000000000000000000",
                       "01HM0000000000000000000000"};
  ASSERT_TRUE(reg_->Enroll(Machine(ids[0], kKeyA, "el-a")).ok());
  ASSERT_TRUE(reg_->Enroll(Local(ids[1], "historian")).ok());
  ASSERT_TRUE(reg_->Enroll(Machine(ids[2], kKeyB, "el-b")).ok());

  // The page marker is exclusive: next is the last ULID shown, and the following page starts after
  // it. Three entries at two a page give 01HB and 01HM with next at 01HM, then 01HZ with an empty
  // next.
  Page p = reg_->ListPage("", 2);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0]->ulid, ids[1]);
  EXPECT_EQ(p.entries[1]->ulid, ids[2]);
  EXPECT_EQ(p.next, ids[2]);
  p = reg_->ListPage(p.next, 2);
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0]->ulid, ids[0]);
  EXPECT_EQ(p.next, "");
  EXPECT_TRUE(reg_->ListPage("", 0).entries.empty());
  // A page that ends exactly on the last entry has an empty next, so a caller is not sent to fetch
  // an empty page.
  EXPECT_EQ(reg_->ListPage("", 3).next, "");

  EXPECT_EQ(reg_->BoundTo("el-a"), std::vector<std::string>{ids[0]});
  // The historian was enrolled without an element, and an empty element must not match it.
  EXPECT_TRUE(reg_->BoundTo("").empty());
  auto ref = reg_->EntryOf(ids[1]);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->name, "historian");
  EXPECT_EQ(reg_->EntryOf(ids[0])->name, ids[0]);  // unnamed: its ULID
  EXPECT_FALSE(reg_->EntryOf("01HQ0000000000000000000000").has_value());
  EXPECT_EQ(reg_->Entries().size(), 3u);
}

TEST_F(RegistryTest, RestartLoadsEntriesAndRefusesABadOne) {
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineA, kKeyA, "el-a")).ok());
  ASSERT_TRUE(reg_->Enroll(Local("01HD0000000000000000000000", "historian")).ok());
  // Opens the registry again over the same store; finding entries by key and by name shows that
  // both indexes are rebuilt from what was persisted.
  Open();
  EXPECT_EQ(reg_->ByPubkey(kKeyA)->ulid, kMachineA);
  EXPECT_EQ(reg_->ByName("historian")->ulid, "01HD0000000000000000000000");

  struct Case {
    const char* value;
    std::string message;
  };
  // The first value does not parse; the second parses but has a key of 2 characters where 64 are
  // needed. Only the start of the message is compared, as the first one goes on with the parser's
  // own text.
  const std::vector<Case> cases = {
      {"{not json", std::string("registry: corrupt persisted entry ") + kMachineB + ": "},
      {R"({"ulid":"01HB0000000000000000000000","pubkey":"ab","kind":"external","element":"x"})",
       std::string("registry: persisted entry ") + kMachineB + " invalid: entry " + kMachineB +
           ": pubkey must be 64 hex chars (ed25519), got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    store::Record rec;
    rec.topic = Topic(kMachineB);
    rec.payload = "{}";
    rec.ts = 1;
    // Written past Enroll, which would refuse such a value. The second case overwrites the first
    // under the same ULID, so each attempt to open meets one bad entry.
    ASSERT_TRUE(store::Documents(*store_).RegistryPut(kMachineB, c.value, "entities", rec).ok());
    // One bad entry fails the whole load; the two good ones do not come up without it.
    auto m = TryOpen();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().rfind(c.message, 0), 0u) << m.error().message();
  }
}

TEST_F(RegistryTest, CallbacksMayCallBackIntoTheRegistry) {
  // Kick and delivery run with no registry lock held: each looks the identity up again.
  int seen = 0;
  reg_->SetKick([&](std::string_view ulid) {
    EXPECT_EQ(reg_->Get(ulid) == nullptr, true);  // revoked already
    ++seen;
  });
  reg_->SetDeliver([&](std::string_view, std::string_view payload, bool) {
    // The payload tells the two deliveries apart: an enrolment carries one and the entry is listed
    // already, while a revocation is empty and the entry is gone.
    EXPECT_EQ(reg_->List().size(), payload.empty() ? 0u : 1u);
    EXPECT_FALSE(reg_->DrainingMount("x/y"));
    ++seen;
  });
  ASSERT_TRUE(reg_->Enroll(Machine(kMachineA, kKeyA, "el-a")).ok());
  ASSERT_TRUE(reg_->Revoke(kMachineA).ok());
  // One delivery for the enrolment, then a kick and a delivery for the revocation.
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace nerra::registry::testing
