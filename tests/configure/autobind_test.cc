// Binding connector tag catalogues to signals: "signal/autobind" and Observe.
#include "fixture.h"

namespace nerra::configure::testing {
namespace {

struct T {
  std::string id, name, data_type, element, unit;
};

std::string Catalogue(const std::vector<T>& tags) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("connector", kConnector).Key("data_tags").BeginArray();
  for (const T& t : tags) {
    w.BeginObject().Member("id", t.id).Member("name", t.name).Member("data_type", t.data_type);
    w.Key("meta").BeginObject().Member("element", t.element).Member("unit", t.unit).EndObject();
    w.EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

const std::string kCatalogue = Topic("_DataTags", "plant/line1/plc");
const std::string kBind = R"({"connector":")" + kConnector + R"("})";

class AutobindTest : public ConfigureTest {
 protected:
  void SetUp() override {
    store_.Put(Elem("plant"), ElementPayload("P", "plant"));
    store_.Put(Elem("plant/line1"), ElementPayload("L1", "line1"));
    EnrollConnector("L1");
  }
  void Publish(const std::vector<T>& tags, ConfigExec* exec = nullptr) {
    const std::string payload = Catalogue(tags);
    store_.Put(kCatalogue, payload);
    (exec != nullptr ? exec : exec_.get())->Observe("_DataTags", kCatalogue, payload);
  }
  // The retained signals of this node, by path.
  std::map<std::string, std::string> Signals() {
    std::map<std::string, std::string> out;
    auto records = store_.KVScan("_Signal", kNode);
    for (const uns::KVRecord& r : *records) out[r.path] = r.payload;
    return out;
  }
  // The tag each retained signal holds, by path.
  std::map<std::string, std::string> Bound() {
    std::map<std::string, std::string> out;
    for (const auto& [path, payload] : Signals()) {
      auto v = json::Parse(payload);
      const auto* tag = v->as_object().if_contains("data_tag");
      out[path] = tag != nullptr && tag->is_string() ? std::string(tag->get_string()) : "";
    }
    return out;
  }
};

TEST_F(AutobindTest, SignalNamesFromTagNames) {
  store_.Put(kCatalogue, Catalogue({{"t1", "Temp/A", "float", "", "C"},
                                    {"t2", "+++", "", "", ""},
                                    {"t3", "/x/", "", "", ""},
                                    {"t4",
                                     "a b\x01"
                                     "c\x7f",
                                     "", "", ""}}));
  engine::ExecResult r = Run("signal/autobind", kBind);
  EXPECT_ANSWER(r, 200, "ok", R"({"created":4,"skipped":0})");
  EXPECT_EQ(r.writes.size(), 4u);
  EXPECT_EQ(Bound(), (std::map<std::string, std::string>{{"plant/line1/Temp_A", "t1"},
                                                         {"plant/line1/tag", "t2"},
                                                         {"plant/line1/x", "t3"},
                                                         {"plant/line1/a_b_c", "t4"}}));
  EXPECT_EQ(
      Held(Sig("plant/line1/Temp_A")),
      R"({"data_tag":"t1","data_type":"float","id":"ID1","is_published":true,"name":"Temp_A","system_element_id":"L1","unit":"C"})");
  EXPECT_EQ(
      Held(Sig("plant/line1/tag")),
      R"({"data_tag":"t2","id":"ID2","is_published":true,"name":"tag","system_element_id":"L1"})");
}

TEST_F(AutobindTest, UniquePaths) {
  // Three names that sanitize alike, and a path held by a signal of another tag.
  store_.Put(Sig("plant/line1/temp"), R"({"id":"s0","data_tag":"other"})");
  store_.Put(kCatalogue, Catalogue({{"t1", "speed", "", "", ""},
                                    {"t2", " speed", "", "", ""},
                                    {"t3", "speed/", "", "", ""},
                                    {"t4", "temp", "", "", ""}}));
  EXPECT_ANSWER(Run("signal/autobind", kBind), 200, "ok", R"({"created":4,"skipped":0})");
  EXPECT_EQ(Bound(), (std::map<std::string, std::string>{{"plant/line1/speed", "t1"},
                                                         {"plant/line1/speed-2", "t2"},
                                                         {"plant/line1/speed-3", "t3"},
                                                         {"plant/line1/temp", "other"},
                                                         {"plant/line1/temp-2", "t4"}}));
  EXPECT_NE(Held(Sig("plant/line1/speed-2")).find(R"("name":"speed-2")"), std::string::npos);
}

TEST_F(AutobindTest, TakesOverAnUnboundSignal) {
  const std::string old = R"({"name":"speed","id":"s7","is_published":false,"scale":1.0})";
  store_.Put(Sig("plant/line1/speed"), old);
  // Two tags whose names meet at the one unbound signal: the second gets a signal of its own.
  store_.Put(kCatalogue,
             Catalogue({{"t1", "speed", "int", "", "rpm"}, {"t2", "speed", "", "", ""}}));
  EXPECT_ANSWER(Run("signal/autobind", kBind), 200, "ok", R"({"created":2,"skipped":0})");
  EXPECT_EQ(
      Held(Sig("plant/line1/speed")),
      R"({"data_tag":"t1","data_type":"int","id":"s7","is_published":false,"name":"speed","scale":1.0,"unit":"rpm"})");
  EXPECT_EQ(Bound()["plant/line1/speed-2"], "t2");
}

TEST_F(AutobindTest, SkipsBoundTags) {
  store_.Put(Sig("plant/line1/a"), R"({"id":"sa","data_tag":"t1"})");
  store_.Put(
      kCatalogue,
      Catalogue({{"t1", "a", "", "", ""}, {"t2", "b", "", "", ""}, {"t3", "c", "", "", ""}}));
  engine::ExecResult r = Run("signal/autobind", kBind);
  EXPECT_ANSWER(r, 200, "ok", R"({"created":2,"skipped":1})");
  EXPECT_EQ(r.writes.size(), 2u);
  const size_t published = store_.published().size();
  r = Run("signal/autobind", kBind);
  EXPECT_ANSWER(r, 200, "ok", R"({"created":0,"skipped":3})");
  EXPECT_TRUE(r.writes.empty());
  EXPECT_EQ(store_.published().size(), published);
  // A tag id twice in one catalogue is bound once.
  store_.Put(kCatalogue, Catalogue({{"t9", "x", "", "", ""}, {"t9", "y", "", "", ""}}));
  EXPECT_ANSWER(Run("signal/autobind", kBind), 200, "ok", R"({"created":1,"skipped":1})");
}

TEST_F(AutobindTest, PositionsOfTags) {
  // A tag's own element path is authored first, each missing element in its own commit.
  store_.Put(kCatalogue, Catalogue({{"t1", "level", "", "site/line9", ""}}));
  EXPECT_ANSWER(Run("signal/autobind", kBind), 200, "ok", R"({"created":1,"skipped":0})");
  EXPECT_EQ(Held(Elem("site")), R"({"id":"ID1","name":"site"})");
  EXPECT_EQ(Held(Elem("site/line9")), R"({"id":"ID2","name":"line9"})");
  EXPECT_EQ(
      Held(Sig("site/line9/level")),
      R"({"data_tag":"t1","id":"ID3","is_published":true,"name":"level","system_element_id":"ID2"})");
  // `under` places the signals at another element.
  store_.Put(kCatalogue, Catalogue({{"t2", "flow", "", "", ""}}));
  EXPECT_EQ(Run("signal/autobind", R"({"connector":")" + kConnector + R"(","under":"plant"})").code,
            200);
  EXPECT_NE(Held(Sig("plant/flow")).find(R"("system_element_id":"P")"), std::string::npos);
  // A connector placed at no element, without `under`: the bare name, no element id.
  EnrollConnector("", "");
  store_.Put(Topic("_DataTags", kConnector), Catalogue({{"t3", "rate", "", "", ""}}));
  EXPECT_EQ(Run("signal/autobind", kBind).code, 200);
  EXPECT_EQ(Held(Sig("rate")), R"({"data_tag":"t3","id":"ID5","is_published":true,"name":"rate"})");
}

TEST_F(AutobindTest, Refusals) {
  store_.Put(kCatalogue, Catalogue({{"t1", "a", "", "", ""}}));
  const std::string stranger = "01HZX3K8M2Q4R5S6T7V8W9XYZQ";
  EXPECT_ANSWER(Run("signal/autobind", R"({"connector":")" + stranger + R"("})"), 404, "invalid",
                "signal/autobind: " + stranger + " is not enrolled at this node");
  EXPECT_ANSWER(
      Run("signal/autobind", R"({"connector":")" + kConnector + R"(","under":"nowhere"})"), 409,
      "conflict",
      "signal/autobind: no element at nowhere — a signal binds to the element at its "
      "path, so one must be authored there first");
  EXPECT_ANSWER(Run("signal/autobind", R"({"connector":")" + kConnector + R"(","under":"a/#"})"),
                422, "invalid", "signal/autobind: under: path \"a/#\" contains an MQTT wildcard");
  store_.Put(kCatalogue, Catalogue({{"t1", "a", "", "x//y", ""}}));
  EXPECT_ANSWER(Run("signal/autobind", kBind), 422, "invalid",
                "signal/autobind: tag \"t1\": meta.element: path \"x//y\" is not canonical");
  store_.Put(kCatalogue, R"({"data_tags":{}})");
  EXPECT_TRUE(
      Run("signal/autobind", kBind).message.starts_with("signal/autobind: unreadable catalogue: "));
  store_.Put(kCatalogue, "");
  EXPECT_ANSWER(Run("signal/autobind", kBind), 409, "conflict",
                "signal/autobind: plc has published no catalogue");
  EnrollConnector("ghost");
  EXPECT_ANSWER(Run("signal/autobind", kBind), 409, "conflict",
                "signal/autobind: plc is bound to an element this node cannot resolve");
  EXPECT_TRUE(store_.published().empty());
}

TEST_F(AutobindTest, ObserveBindsNewTagsOnly) {
  exec_ = NewExec(true);
  Publish({{"t1", "a", "", "", ""}, {"t2", "b", "", "", ""}});
  EXPECT_EQ(Bound(),
            (std::map<std::string, std::string>{{"plant/line1/a", "t1"}, {"plant/line1/b", "t2"}}));
  Publish({{"t1", "a", "", "", ""}, {"t2", "b", "", "", ""}, {"t3", "c", "", "", ""}});
  EXPECT_EQ(Bound().size(), 3u);
  EXPECT_EQ(Bound()["plant/line1/c"], "t3");
  // Dropping t2 and bringing it back tries it again; it is still bound, so nothing changes.
  Publish({{"t1", "a", "", "", ""}});
  const size_t published = store_.published().size();
  Publish({{"t1", "a", "", "", ""}, {"t2", "b", "", "", ""}});
  EXPECT_EQ(store_.published().size(), published);
  // A user unbinds a tag by deleting its signal: a later catalogue that re-adds it rebinds it.
  EXPECT_EQ(Run("signal/delete", R"({"paths":["plant/line1/b"]})").code, 200);
  Publish({{"t1", "a", "", "", ""}});
  Publish({{"t1", "a", "", "", ""}, {"t2", "b", "", "", ""}});
  EXPECT_EQ(Bound()["plant/line1/b"], "t2");
}

TEST_F(AutobindTest, FirstCatalogueAfterRestart) {
  store_.Put(Sig("plant/line1/a"), R"({"id":"sa","data_tag":"t1"})");
  exec_ = NewExec(true);
  // Some tag already bound: the first catalogue binds nothing, a later one only what it adds.
  Publish({{"t1", "a", "", "", ""}, {"t2", "b", "", "", ""}});
  EXPECT_EQ(Bound().size(), 1u);
  Publish({{"t1", "a", "", "", ""}, {"t2", "b", "", "", ""}, {"t3", "c", "", "", ""}});
  EXPECT_EQ(Bound(),
            (std::map<std::string, std::string>{{"plant/line1/a", "t1"}, {"plant/line1/c", "t3"}}));
  // None bound: the whole first catalogue is bound.
  auto fresh = NewExec(true);
  EXPECT_EQ(Run("signal/delete", R"({"paths":["plant/line1/a","plant/line1/c"]})").code, 200);
  Publish({{"t1", "a", "", "", ""}, {"t2", "b", "", "", ""}}, fresh.get());
  EXPECT_EQ(Bound(),
            (std::map<std::string, std::string>{{"plant/line1/a", "t1"}, {"plant/line1/b", "t2"}}));
}

TEST_F(AutobindTest, ObserveIgnores) {
  // Switched off: nothing is bound.
  Publish({{"t1", "a", "", "", ""}});
  EXPECT_TRUE(Signals().empty());

  exec_ = NewExec(true);
  Publish({{"t1", "a", "", "", ""}});
  ASSERT_EQ(Bound().size(), 1u);
  // A removal, another contract and an undecodable catalogue leave the last-seen set alone...
  exec_->Observe("_DataTags", kCatalogue, "");
  exec_->Observe("_Signal", kCatalogue, Catalogue({}));
  exec_->Observe("_DataTags", kCatalogue, "[1,2]");
  // ...so this is a later catalogue of [t1], and t2 is new.
  Publish({{"t1", "a", "", "", ""}, {"t2", "b", "", "", ""}});
  EXPECT_EQ(Bound()["plant/line1/b"], "t2");

  // A catalogue no enrolled identity owns is not remembered: once its owner is enrolled, the
  // same catalogue is a first one.
  const std::string topic = Topic("_DataTags", "plant/line1/vision");
  const std::string payload = Catalogue({{"v1", "cam", "", "", ""}});
  store_.Put(topic, payload);
  exec_->Observe("_DataTags", topic, payload);
  EXPECT_EQ(Bound().count("plant/line1/cam"), 0u);
  bindings_.Enroll(uns::Entry{.ulid = kOther,
                              .pubkey = std::string(64, 'd'),
                              .kind = uns::EntryKind::kExternal,
                              .name = "vision",
                              .element = "L1"});
  exec_->Observe("_DataTags", topic, payload);
  EXPECT_EQ(Bound()["plant/line1/cam"], "v1");

  // A first catalogue whose bindings cannot be read is not remembered either.
  auto fresh = NewExec(true);
  const std::string other = Topic("_DataTags", "plant/line1/plc");
  store_.FailReads(true);
  fresh->Observe("_DataTags", other, Catalogue({{"t7", "g", "", "", ""}}));
  store_.FailReads(false);
  store_.Put(other, Catalogue({{"t7", "g", "", "", ""}}));
  fresh->Observe("_DataTags", other, Catalogue({{"t7", "g", "", "", ""}}));
  EXPECT_EQ(Bound()["plant/line1/g"], "t7");
}

}  // namespace
}  // namespace nerra::configure::testing
