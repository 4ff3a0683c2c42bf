// The human and administrator roads: their refusals in order, with exact messages, and what
// they store.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

// Runs tables of refused records through the human and the administrator road, then records that
// the roads accept. A refusal row names the reason and, for most rows, the exact message, and rows
// that break more than one rule fix which check answers first. What is accepted is read back from
// the streams with its attribution, from Deliveries, and from exec_, which notes the commands run
// on this node. Denials are looked up in the last audit record, so the order of the rows matters
// there too.
class RoadsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // From here on both roads refuse a command under plant/child; commands at other paths, such as
    // plant/line1, are not affected.
    mounts_.Drain("plant/child");
  }
};

TEST_F(RoadsTest, HumanRefusalsInOrder) {
  // The grant covers the whole tree but just two verbs. So the _CmdMaintain row fails for want of
  // a grant, while the _CmdConfigure row, whose verb is granted, shows that its refusal does not
  // depend on grants.
  const uns::Entry person = Person({"cmd:#:operate,configure"});
  // The payload rows use this topic because it passes the checks before them: well formed, not
  // draining and covered by the grant.
  const std::string op = T("_CmdOperate", kMachine, "plant/line1/valve");
  // The path alone is over 65,535 bytes, so the length of the prefix T puts before it does not
  // matter. The expected message takes its number from the finished topic.
  const std::string long_topic = T("_CmdOperate", kMachine, std::string(70000, 'x'));
  // Where two rules apply, the row shows the order: _CmdConfigure under plant/child is both barred
  // to people and draining, and the answer is human_write. The bare "nerra" is refused as outside
  // the root although an MQTT filter nerra/# would match it. A topic that cannot be parsed is
  // reported with its segment count, 3 for nerra/v1/_CmdOperate.
  const std::vector<RefusalCase> cases = {
      {"outside the root", "other/v1/_CmdOperate/x/y", Cmd(), "grammar",
       "human publish must be nerra/#", true, false},
      {"the bare root", "nerra", Cmd(), "grammar", "human publish must be nerra/#", true, false},
      {"too long", long_topic, Cmd(), "grammar",
       "human alice: topic of " + std::to_string(long_topic.size()) +
           " bytes exceeds the 65535-byte limit of a topic",
       true, false},
      {"malformed", "nerra/v1/_CmdOperate", Cmd(), "grammar",
       "uns grammar: need >=5 segments, got 3 in \"nerra/v1/_CmdOperate\"", true, false},
      {"registry record", T("_EnrolledIdentity", kNode, "_nerra/identities/x"), "{}",
       "registry_contract", "_EnrolledIdentity is enrollment-door only — use POST /enroll", true,
       false},
      {"no class", T("_Whatever", kNode, "a"), "{}", "grammar", "unknown contract _Whatever", true,
       false},
      {"time sync", std::string("nerra/v1/_TimeSync/") + kNode, R"({"now_ms":1})", "time_sync",
       "human alice may not publish _TimeSync: it is node-local and never replicated", false,
       false},
      {"audit event", T("_AuditEvent", kNode, "_nerra/audit/e1"), "{}", "write_denied",
       "human alice may not publish _AuditEvent — the audit producer is local-only", true, true},
      {"state", T("_Metric", kNode, "a"), R"({"v":1})", "human_write",
       "human alice may not publish _Metric — humans command, machines write state", true, true},
      {"an acknowledgement", T("_Ack", kNode, "a"), "{}", "human_write",
       "human alice may not publish _Ack — humans command, machines write state", true, true},
      {"configure, even under a draining mount", T("_CmdConfigure", kNode, "plant/child/x"), Cmd(),
       "human_write",
       "human alice may not publish _CmdConfigure: people configure through _CmdEdit, where each "
       "write is authorized as them",
       true, true},
      {"draining mount", T("_CmdOperate", kMachine, "plant/child/x"), Cmd(), "draining",
       "human alice: plant/child/x is draining, no new commands admitted", true, false},
      {"no covering grant", T("_CmdMaintain", kMachine, "plant/line1/valve"), Cmd(), "cmd_denied",
       std::string("human alice: no cmd grant covers ") +
           T("_CmdMaintain", kMachine, "plant/line1/valve"),
       true, true},
      {"payload rule", op, R"({"correlation_id":"c"})", "validation", "", true, false},
      {"not JSON", op, "{", "validation", "", true, false},
  };
  // The label "Alice Doe" differs from the entry's own "alice" on purpose, so that the audit
  // record shows which of the two was used.
  Check(cases, [&](const RefusalCase& c) {
    return IngestHumanAttributed(*engine_, person, "Alice Doe", c.topic, c.payload);
  });
  // Denials are audited with the entry's own attribution, not the caller's label.
  const std::string audit = LastAuditPayload();
  EXPECT_NE(audit.find(R"("actor_label":"alice")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("actor_kind":"human")"), std::string::npos) << audit;
  // The _CmdMaintain row is the last denial in the table. The two payload rows after it are
  // validation refusals and leave no audit record, so it is still the latest; a denial added below
  // it would change what is read here.
  EXPECT_NE(audit.find(R"("entity_type":"_CmdMaintain")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("operation":"execute")"), std::string::npos) << audit;
}

TEST_F(RoadsTest, HumanCommandsAreStoredAndDelivered) {
  const uns::Entry person = Person({"cmd:#:operate,configure"});
  // The version segment is not examined; the node id may name any node.
  const std::string topic = "nerra/v2/_CmdOperate/" + std::string(kMachine) + "/plant/valve";
  auto r = IngestHumanAttributed(*engine_, person, "Alice Doe", topic, Cmd());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->persisted);
  EXPECT_EQ(r->stream, "commands");
  // The first record in the stream, so the engine wrote nothing before or beside it.
  EXPECT_EQ(r->offset, 1u);
  // The topic is kept as it was sent, with v2 in place, and not rewritten to v1.
  EXPECT_EQ(r->topic, topic);
  // The command is for kMachine, not for this node, so it is stored and delivered but not run
  // here, and there is no result to return.
  EXPECT_FALSE(r->command.has_value());
  auto recs = Stream("commands");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].attribution.written_by, kPerson);
  EXPECT_EQ(recs[0].attribution.actor.id, kPerson);
  // A stored command carries the label the caller gave, unlike a denial, which is audited under
  // the entry's own label. The id comes out as the person's in both fields that hold one.
  EXPECT_EQ(recs[0].attribution.actor.label, "Alice Doe");
  EXPECT_EQ(recs[0].attribution.actor.KindName(), "human");
  EXPECT_EQ(recs[0].attribution.actor.groups, std::vector<std::string>{"ops"});
  // The time is the engine's own, since the caller passes none.
  EXPECT_EQ(recs[0].ts, now_ms_.load());
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].topic, topic);
  // A retained command would be handed by the broker to each later subscriber and could be acted
  // on again.
  EXPECT_FALSE(d[0].retain);

  // An edit for this node runs within the call, with the person acting.
  auto edit = IngestHuman(*engine_, person, T("_CmdEdit", kNode, "apply"), Cmd());
  ASSERT_TRUE(edit.ok()) << edit.error().message();
  // Addressed to kNode, the edit has been run by the time the call returns, so its result is part
  // of the answer.
  ASSERT_TRUE(edit->command.has_value());
  EXPECT_EQ(edit->command->result_code, 200);
  // One call in total: the earlier command for kMachine did not reach the executor.
  ASSERT_EQ(exec_.Calls().size(), 1u);
  // Compared by address: the executor gets the caller's own entry and not a copy, so the entry has
  // to live until the call returns.
  EXPECT_EQ(exec_.Calls()[0].acting, &person);
  EXPECT_EQ(Stream("commands").back().attribution.actor.label,
            kPerson);  // the ack, labelled by IngestHuman
}

TEST_F(RoadsTest, AdminRefusalsInOrder) {
  // The three names differ, svc-x as writer, op-1 as actor id and Operator as label, so a mix-up
  // between the fields would show in the audit record.
  Attribution who{"svc-x", {"op-1", "Operator", ActorKind::kHuman, {"g"}}};
  // One more than the limit before the prefix is even counted.
  const std::string long_topic = T("_Metric", kNode, std::string(65536, 'x'));
  // The identity rows break one rule at a time. For _Node the first has the wrong author while
  // path and id agree with it, the second a wrong path, the third a wrong id; the last two share
  // one message. For _Group an id that differs from the path is refused, and so is another node's
  // id even with an empty payload: a removal is not exempt from the author rule.
  const std::vector<RefusalCase> cases = {
      {"outside the root", "other/v1/_Metric/x/y", "{}", "grammar", "admin publish must be nerra/#",
       false, false},
      {"too long", long_topic, R"({"v":1})", "grammar",
       "admin: topic of " + std::to_string(long_topic.size()) +
           " bytes exceeds the 65535-byte limit of a topic",
       false, false},
      {"malformed", "nerra/v1/_Metric/x", "{}", "grammar",
       "uns grammar: need >=5 segments, got 4 in \"nerra/v1/_Metric/x\"", false, false},
      {"registry record", T("_EnrolledIdentity", kNode, "_nerra/identities/x"), "{}",
       "registry_contract", "_EnrolledIdentity is enrollment-door only — use POST /enroll", false,
       false},
      {"time sync", std::string("nerra/v1/_TimeSync/") + kNode, R"({"now_ms":1})", "time_sync",
       "admin may not publish _TimeSync: it is node-local and never replicated", false, false},
      {"audit event", T("_AuditEvent", kNode, "_nerra/audit/e1"), "{}", "write_denied",
       "admin may not publish _AuditEvent — use the local audit producer", true, true},
      {"draining mount", T("_CmdOperate", kMachine, "plant/child/x"), Cmd(), "draining",
       "admin: plant/child/x is draining, no new commands admitted", false, false},
      {"no class", T("_Whatever", kNode, "a"), "{}", "grammar", "unknown contract _Whatever", false,
       false},
      {"payload rule", T("_Metric", kNode, "a"), R"({"v":"x"})", "validation", "", false, false},
      {"service details", T("_ServiceDetails", kNode, "a/_service"), R"({"id":"s"})", "identity",
       "_ServiceDetails is observed state authored by the service identity", false, false},
      {"node record of another node", T("_Node", "01HOTHER", "_nerra/nodes/01HOTHER"),
       R"({"id":"01HOTHER"})", "identity",
       std::string("_Node author \"01HOTHER\" must equal local node \"") + kNode + "\"", false,
       false},
      {"node record at another path", T("_Node", kNode, "_nerra/nodes/x"),
       std::string(R"({"id":")") + kNode + "\"}", "identity",
       std::string("_Node must describe local node \"") + kNode + "\" at \"_nerra/nodes/" + kNode +
           "\"",
       false, false},
      {"node record naming another node", T("_Node", kNode, std::string("_nerra/nodes/") + kNode),
       R"({"id":"01HOTHER"})", "identity",
       std::string("_Node must describe local node \"") + kNode + "\" at \"_nerra/nodes/" + kNode +
           "\"",
       false, false},
      {"definition id and path", T("_Group", kNode, "g1"), R"({"id":"g2"})", "identity",
       "_Group path \"g1\" does not name definition id \"g2\"", false, false},
      {"external reference path", T("_ExternalReference", kNode, "refs/r1"), R"({"id":"r1"})",
       "identity", "_ExternalReference path \"refs/r1\" does not name payload id \"r1\"", false,
       false},
      {"definition of another node", T("_Group", "01HOTHER", "g1"), "", "identity",
       std::string("_Group author \"01HOTHER\" must equal local node \"") + kNode + "\"", false,
       false},
  };
  // The same attribution goes with every row, so the audit check below does not depend on which
  // row was denied.
  Check(cases, [&](const RefusalCase& c) {
    return IngestAdminAttributed(*engine_, c.topic, c.payload, who);
  });
  // The one denial is audited with the given attribution.
  const std::string audit = LastAuditPayload();
  // The _AuditEvent row is the one denial here; the other refusals of this table are not audited.
  // The record names the actor, op-1, and not the writer svc-x.
  EXPECT_NE(audit.find(R"("actor_id":"op-1")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("actor_label":"Operator")"), std::string::npos) << audit;
}

TEST_F(RoadsTest, AdminStoresWhatItsRulesAdmit) {
  struct Case {
    const char* name;
    std::string topic;
    std::string payload;
    const char* stream;
  };
  // These are the near neighbours of the refusals above. Another node's id is fine on a metric,
  // though not on a node record or a definition. A removal has no payload id to compare, so the
  // _Group at any/path and the _ExternalReference at x are accepted where a record with a
  // different id would not be.
  const std::vector<Case> cases = {
      {"a metric of another node", T("_Metric", "01HOTHER", "a"), R"({"v":1})", "metrics"},
      {"the node record with its id", T("_Node", kNode, std::string("_nerra/nodes/") + kNode),
       std::string(R"({"id":")") + kNode + "\"}", "entities"},
      {"the node record's tombstone", T("_Node", kNode, std::string("_nerra/nodes/") + kNode), "",
       "entities"},
      {"a definition named by its path", T("_Group", kNode, "g1"),
       R"({"id":"g1","grants":["admin:#"]})", "definitions"},
      {"a definition tombstone", T("_Group", kNode, "any/path"), "", "definitions"},
      {"an external reference tombstone at any path", T("_ExternalReference", kNode, "x"), "",
       "entities"},
  };
  // Writer, actor id and label are all the node's own name and the kind is system, as opposed to
  // the human actor of the refusal test.
  Attribution who{"nerra", {"nerra", "nerra", ActorKind::kSystem, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = IngestAdminAttributed(*engine_, c.topic, c.payload, who);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->stream, c.stream);
    // The cases share streams, "entities" holding three of them by the end, so the record just
    // written is the last one.
    auto last = Stream(c.stream).back();
    EXPECT_EQ(last.topic, c.topic);
    EXPECT_EQ(last.attribution.written_by, "nerra");
    EXPECT_EQ(last.attribution.actor.KindName(), "system");
  }
  // The cases are metrics, entities and definitions, whose classes keep a last value, and the
  // removals are delivered retained as well. This has to come before the command below, which is
  // delivered without the flag.
  for (const Delivery& d : Deliveries()) EXPECT_TRUE(d.retain) << d.topic;

  // A command for this node runs with no acting entry: the node itself acts.
  auto cmd = IngestAdmin(*engine_, T("_CmdAdmin", kNode, "enroll"), Cmd());
  ASSERT_TRUE(cmd.ok()) << cmd.error().message();
  // As on the human road, a command for kNode is run before the call returns and its result comes
  // with the answer.
  ASSERT_TRUE(cmd->command.has_value());
  ASSERT_EQ(exec_.Calls().size(), 1u);
  // The null tells the executor that no person stands behind the command; the human road passes
  // the person's entry here.
  EXPECT_EQ(exec_.Calls()[0].acting, nullptr);
  // The first record is the command itself, since the acknowledgement is appended after it.
  // IngestAdmin supplies "admin" as the writer, where the cases above passed "nerra" themselves.
  EXPECT_EQ(Stream("commands")[0].attribution.written_by, "admin");
}

}  // namespace
}  // namespace nerra::engine::testing
