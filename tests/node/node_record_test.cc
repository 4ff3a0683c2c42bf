/*
 * Tests how a node describes itself: the class given to a network interface, the inventory text
 * and its comparison, the health metric catalogue, and the author that puts these into one stored
 * record. The fixture runs the author through the real configure executor over an in-memory store,
 * so a test changes the interfaces or the stored text, calls OnPosition or Refresh, and reads the
 * record back. The record's offset tells whether anything was written. An author writes nothing
 * until OnPosition has given it a place, and an empty ancestry is a place too: that of a root. The
 * last two tests run the refresh on a second thread, which has to see the stop signal before it
 * can be waited for.
 */
#include "node/node_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <thread>

#include "configure/configure.h"
#include "json/raw.h"
#include "node/owners.h"
#include "testing/log_capture.h"
#include "uns/fakes.h"

namespace nerra::node {
namespace {

// The store fake, the author's options, the topic and the expected JSON share this id, so a record
// and the topic it is looked up under belong to the same node.
const std::string kNode = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";

// Builds an interface from the parts the tests vary. `hw` holds the raw address bytes, not their
// text form, and empty means the interface has no hardware address. The order here differs from
// the struct's, which takes the loopback flag second.
NetInterface Nic(std::string name, std::vector<std::string> addrs, std::string hw = "",
                 bool loopback = false) {
  return NetInterface{std::move(name), loopback, std::move(hw), std::move(addrs)};
}

// The rows fix which sign wins when several apply. The loopback flag beats a name that says wlan,
// "virbr0" is virtual although it contains "br", and upper case "WLAN0" still counts as wifi. A
// name that matches nothing is settled by the hardware address: eth0 with one is ethernet, eth1
// without one is other.
TEST(InterfaceTypeTest, Table) {
  // The length is given because the address contains a zero byte: read as a C string the literal
  // would end after four of its six bytes.
  const std::string mac("\x02\x42\xac\x11\x00\x02", 6);
  struct Case {
    NetInterface ifc;
    std::string_view type;
  } cases[] = {
      {Nic("WLAN0", {}, mac), "wifi"},
      {Nic("wlp2s0", {}, mac), "wifi"},
      {Nic("my-wifi", {}), "wifi"},
      {Nic("wwan0", {}, mac), "cellular"},
      {Nic("cell1", {}), "cellular"},
      {Nic("br-1a2b", {}, mac), "bridge"},
      {Nic("lxdbridge", {}), "bridge"},
      {Nic("virbr0", {}, mac), "virtual"},
      {Nic("docker0", {}, mac), "virtual"},
      {Nic("veth12ab", {}, mac), "virtual"},
      {Nic("tun0", {}), "vpn"},
      {Nic("tap3", {}, mac), "vpn"},
      {Nic("corpvpn", {}), "vpn"},
      {Nic("lo", {}, "", true), "loopback"},
      {Nic("wlan-loop", {}, mac, true), "loopback"},
      {Nic("eth0", {}, mac), "ethernet"},
      {Nic("eth1", {}), "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(InterfaceType(c.ifc), c.type) << c.ifc.name;
}

TEST(InventoryTest, OrderTextAndComparison) {
  auto lg = log::Logger(log::NewDiscardHandler());
  std::vector<NetInterface> nics = {
      Nic("eth0", {"192.168.1.20/24", "10.0.0.2/8", "fe80::1/64"},
          std::string("\x02\x42\xAC\x11\x00\x02", 6)),
      Nic("lo", {"127.0.0.1/8", "::1/128"}, "", true),
      Nic("Eth9", {}),
  };
  // Captures `nics` by reference, so changes made to the vector further down show up in the next
  // inventory without a new lister.
  auto list = [&]() -> Result<std::vector<NetInterface>> { return nics; };
  const std::string inv = NetworkInventory(1700000000, list, lg);
  EXPECT_EQ(inv, R"([{"addresses":[],"interface_type":"other","mac_address":"","name":"Eth9",)"
                 R"("observed_at":1700000000},)"
                 R"({"addresses":["10.0.0.2/8","192.168.1.20/24","fe80::1/64"],)"
                 R"("interface_type":"ethernet","mac_address":"02:42:ac:11:00:02","name":"eth0",)"
                 R"("observed_at":1700000000},)"
                 R"({"addresses":["127.0.0.1/8","::1/128"],"interface_type":"loopback",)"
                 R"("mac_address":"","name":"lo","observed_at":1700000000}])");

  EXPECT_TRUE(SameNetworkInventory(inv, NetworkInventory(1800000000, list, lg)))
      << "only the time of observation differs";
  // Stored with other member order, white space and escapes: still the same.
  auto elems = json::RawElements(inv);
  std::string reordered = R"([ {"name":"Eth9","observed_at":1,"mac_address":"",)"
                          R"("interface_type":"\u006fther","addresses":[]},)" +
                          std::string((*elems)[1]) + "," + std::string((*elems)[2]) + "]";
  EXPECT_TRUE(SameNetworkInventory(reordered, inv));

  nics[0].addresses.push_back("10.0.0.3/8");
  EXPECT_FALSE(SameNetworkInventory(inv, NetworkInventory(1, list, lg))) << "a new address";
  // The added address is taken out again so that the next check differs from `inv` by the new
  // interface alone.
  nics[0].addresses.pop_back();
  nics.push_back(Nic("wlan0", {}));
  EXPECT_FALSE(SameNetworkInventory(inv, NetworkInventory(1, list, lg))) << "a new interface";
  // Stored text that is empty of interfaces, or not a list of objects at all, must compare as
  // different and not fail, since a stored record may hold any JSON.
  for (std::string_view stored : {"[]", "null", R"({"a":1})", "[1,2,3]", R"("x")"}) {
    EXPECT_FALSE(SameNetworkInventory(stored, inv)) << stored;
  }
  // Two empty inventories are equal, so a host without interfaces does not cause a rewrite each
  // time.
  EXPECT_TRUE(SameNetworkInventory("[]", "[]"));
}

TEST(InventoryTest, TheHostsOwnInterfaces) {
  auto listed = ListHostInterfaces();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  bool loopback = false;
  for (const NetInterface& ifc : *listed) {
    if (ifc.loopback) {
      loopback = true;
      EXPECT_TRUE(ifc.hardware_addr.empty()) << "the loopback's all-zero address is none";
      EXPECT_NE(std::find(ifc.addresses.begin(), ifc.addresses.end(), "127.0.0.1/8"),
                ifc.addresses.end());
    }
  }
  EXPECT_TRUE(loopback);
}

// The order of the panels is part of what is checked, and the first and last are compared as whole
// text. A changed label, query or threshold in either of them therefore needs a change here as
// well.
TEST(InventoryTest, HealthMetricCatalogue) {
  auto v = json::Parse(NodeHealthMetrics());
  ASSERT_TRUE(v.ok());
  const auto& panels = v->as_array();
  ASSERT_EQ(panels.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& p : panels) keys.emplace_back(p.as_object().at("key").as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"health", "cpu", "disk", "replication_lag",
                                            "uplink_backlog_age", "broker_metric_bytes"}));
  EXPECT_EQ(json::Serialize(panels[0]),
            R"({"description":"Share of services on this node reporting healthy.","key":"health",)"
            R"("max_value":100,"metric":"edge:services_healthy_pct","min_value":0,)"
            R"("name":"Service health","precision":1,"query":"max({{__name__=~\"(edge|hub):)"
            R"(services_healthy_pct\",node_id=~\"{node_id_pattern}\"}}) * 100",)"
            R"("thresholds":{"critical":50,"warning":90},"unit":"%","visualization":"gauge"})");
  // This panel has no max_value and an empty thresholds object. Its query divides by 1048576,
  // which is 1024 * 1024, to turn bytes into the MiB named as its unit.
  EXPECT_EQ(json::Serialize(panels[5]),
            R"({"description":"Logical bytes in the broker's metric stream, including uploaded )"
            R"(and local-only records still retained. Disk files and historian storage use )"
            R"(additional space.","key":"broker_metric_bytes","metric":"broker_retained_bytes",)"
            R"("min_value":0,"name":"Buffered metric storage","precision":1,)"
            R"("query":"max({{__name__=~\"(edge|hub):broker_retained_bytes\",)"
            R"(node_id=~\"{node_id_pattern}\",stream=\"metrics\"}}) / 1048576",)"
            R"("thresholds":{},"unit":"MiB","visualization":"timeline"})");
  // as_int64 accepts only a number held as a signed integer, so a threshold written as 90.0 would
  // fail here even though its value is equal.
  EXPECT_EQ(panels[1].as_object().at("thresholds").as_object().at("critical").as_int64(), 90);
  EXPECT_EQ(panels[3].as_object().at("precision").as_int64(), 0);
}

// The record authored through the real configure executor over an in-memory entity store.
class NodeRecordTest : public ::testing::Test {
 protected:
  NodeRecordTest() { Rebuild(); }

  // Replaces the executor, the ports and the author but keeps the store, much like a restart on
  // the same data. The new author knows no position, so a test has to call OnPosition again before
  // Refresh writes anything.
  void Rebuild(std::string name = "plant-gw") {
    configure::Options o;
    o.store = &store_;
    exec_ = std::make_unique<configure::ConfigExec>(std::move(o));
    ports_ = ConfigurePorts(store_, *exec_);
    NodeRecordOptions opts;
    opts.node_id = kNode;
    opts.name = std::move(name);
    // Looks at list_fails_ and nics_ on each call, so a test changes what the host reports, or
    // makes the listing fail, just by assigning the members.
    opts.interfaces = [this]() -> Result<std::vector<NetInterface>> {
      if (list_fails_) return Error::New("list network interfaces: permission denied");
      return nics_;
    };
    opts.log = log::Logger(log_.handler());
    // Both loggers feed the same capture, so a test finds a message without knowing which of the
    // two it went to.
    opts.inventory_log = log::Logger(log_.handler());
    author_ = std::make_unique<NodeRecordAuthor>(*ports_, time_, std::move(opts));
  }

  std::string Topic() const { return NodeRecordTopic(kNode); }
  std::optional<std::string> Stored() const { return store_.Get(Topic()); }
  // Compared before and after a call to see whether a write took place; comparing the text alone
  // would miss a rewrite with equal content.
  uint64_t Offset() const { return store_.OffsetOf(Topic()); }
  // Gives the member as JSON text, so a string comes back with its quotes: "E7" is five bytes less
  // one, that is, four. "<absent>" is not valid JSON and cannot be confused with a stored value.
  // With no record at all, "{}" stands in and the answer is also "<absent>".
  std::string Member(std::string_view key) const {
    auto v = json::Parse(Stored().value_or("{}"));
    const auto* m = v->as_object().if_contains(key);
    return m == nullptr ? "<absent>" : json::Serialize(*m);
  }
  // A position two levels deep. The record is expected to name the last entry, `element`, as its
  // root_system_element_id, and not the site E0 above it.
  static uns::Ancestry At(std::string element) {
    return uns::Ancestry{{{"E0", "site"}, {std::move(element), "line1"}}};
  }

  // Members are destroyed in reverse order, so the author goes before the ports it refers to, then
  // the executor, then the store beneath them.
  uns::testing::FakeEntityStore store_{kNode};
  std::unique_ptr<configure::ConfigExec> exec_;
  std::unique_ptr<NodeRecordPorts> ports_;
  std::unique_ptr<NodeRecordAuthor> author_;
  // This address has no zero byte, so the plain literal yields its six bytes without an explicit
  // length.
  std::vector<NetInterface> nics_ = {Nic("eth0", {"192.168.1.20/24"}, "\x02\x10\x20\x30\x40\x01"),
                                     Nic("lo", {"127.0.0.1/8"}, "", true)};
  bool list_fails_ = false;
  ManualTimeSource time_{SystemTime(std::chrono::seconds(1700000000))};
  test::LogCapture log_;
};

TEST_F(NodeRecordTest, RootAuthorsAtOnceAndRewritesOnlyWhatChanged) {
  // No position yet is a different state from the empty ancestry passed below: the first holds
  // authoring back, the second lets a root write.
  EXPECT_FALSE(author_->KnownPosition());
  author_->Refresh();
  EXPECT_FALSE(Stored()) << "no position, no record";

  author_->OnPosition(uns::Ancestry{});
  ASSERT_TRUE(Stored());
  // The expected text takes the catalogue and inventory from the functions tested above, so this
  // checks how the record is put together. The time must equal the start of time_, 1700000000,
  // because it ends up in observed_at.
  EXPECT_EQ(*Stored(),
            R"({"health_metrics":)" + NodeHealthMetrics() + R"(,"id":")" + kNode +
                R"(","name":"plant-gw","network_interfaces":)" +
                NetworkInventory(
                    1700000000, [this] { return nics_; }, log::Logger(log::NewDiscardHandler())) +
                R"(,"root_system_element_id":""})");
  const uint64_t first = Offset();

  // Later authorings with only a new time of observation write nothing.
  time_.Advance(std::chrono::seconds(300));
  // A fresh inventory would now carry 1700000300 where the stored one has 1700000000. That
  // difference alone must not count as a change, or the record would be rewritten at each refresh.
  author_->Refresh();
  author_->OnPosition(uns::Ancestry{});
  EXPECT_EQ(Offset(), first);

  // A new address, a new interface: written again.
  nics_[0].addresses.push_back("10.1.0.5/16");
  author_->Refresh();
  EXPECT_GT(Offset(), first);
  const uint64_t second = Offset();
  nics_.push_back(Nic("wlan0", {}));
  author_->Refresh();
  EXPECT_GT(Offset(), second);
  EXPECT_NE(Member("network_interfaces").find("wlan0"), std::string::npos);
}

TEST_F(NodeRecordTest, StoredMembersNamesAndCatalogue) {
  // A record someone else wrote, with a name of its own and a member the node does not set.
  store_.Put(Topic(), R"({"id":")" + kNode + R"(","name":"Line gateway","owner":{"team":"ot"}})");
  author_->OnPosition(uns::Ancestry{});
  EXPECT_EQ(Member("name"), R"("Line gateway")");
  EXPECT_EQ(Member("owner"), R"({"team":"ot"})");

  // A name that is empty, missing or not text is replaced: by `name`, else the ULID.
  for (std::string stored_name : {R"("name":"",)", "", R"("name":7,)"}) {
    // A fragment brings its own trailing comma, so the empty one still leaves a valid object that
    // simply lacks the name.
    store_.Put(Topic(), "{" + stored_name + R"("id":")" + kNode + R"("})");
    author_->Refresh();
    EXPECT_EQ(Member("name"), R"("plant-gw")") << stored_name;
  }
  // The configured name is now the id itself, and the stored record has no name that could be kept
  // in its place.
  Rebuild(kNode);
  store_.Put(Topic(), R"({"id":")" + kNode + R"("})");
  author_->OnPosition(uns::Ancestry{});
  EXPECT_EQ(Member("name"), "\"" + kNode + "\"");

  // A missing or empty catalogue is written even when nothing else changed ...
  author_->Refresh();
  // Taken from a record the author has just written, so the records planted below agree with the
  // host in their inventory and differ in the catalogue alone. Their name "n" is not empty and is
  // therefore kept.
  const std::string inventory = Member("network_interfaces");
  for (std::string metrics : {std::string(), std::string(R"("health_metrics":[],)")}) {
    store_.Put(Topic(), "{" + metrics + R"("id":")" + kNode + R"(","name":"n",)" +
                            R"("network_interfaces":)" + inventory +
                            R"(,"root_system_element_id":""})");
    author_->Refresh();
    EXPECT_EQ(Member("health_metrics"), NodeHealthMetrics()) << metrics;
  }
  // ... but an older, non-empty catalogue alone is left as it is.
  store_.Put(Topic(), R"({"health_metrics":[{"key":"old"}],"id":")" + kNode +
                          R"(","name":"n","network_interfaces":)" + inventory +
                          R"(,"root_system_element_id":""})");
  // Read after the Put, which stores a record itself; an offset taken earlier would make the check
  // fail for the wrong reason.
  const uint64_t before = Offset();
  author_->Refresh();
  EXPECT_EQ(Offset(), before);

  // A stored value that is not an object counts as absent.
  store_.Put(Topic(), "[1]");
  author_->Refresh();
  EXPECT_EQ(Member("id"), "\"" + kNode + "\"");
}

TEST_F(NodeRecordTest, ChildAuthorsOnceItLearnsItsPositionAndAFormerChildClearsIt) {
  author_->Refresh();
  EXPECT_FALSE(Stored());
  author_->OnPosition(At("E7"));
  EXPECT_EQ(Member("root_system_element_id"), R"("E7")");
  EXPECT_EQ(author_->KnownPosition(), At("E7"));

  author_->OnPosition(At("E8"));
  EXPECT_EQ(Member("root_system_element_id"), R"("E8")");

  // Now running as a root: the stored element is cleared once, and the record then stays.
  author_->OnPosition(uns::Ancestry{});
  EXPECT_EQ(Member("root_system_element_id"), R"("")");
  // The record now holds "" for the element. An author that took this for something still to be
  // cleared would write again on both refreshes.
  const uint64_t cleared = Offset();
  author_->Refresh();
  author_->Refresh();
  EXPECT_EQ(Offset(), cleared) << "no rewrite on every refresh";
}

TEST_F(NodeRecordTest, FailuresAreLoggedAndTheNextAuthoringTriesAgain) {
  // The host's interfaces cannot be listed: an empty inventory, a warning, the record goes on.
  list_fails_ = true;
  author_->OnPosition(uns::Ancestry{});
  EXPECT_EQ(Member("network_interfaces"), "[]");
  auto warned = log_.With("network inventory unavailable — the node will report no interfaces");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  EXPECT_EQ(test::LogCapture::Attr(warned[0], "err"), "list network interfaces: permission denied");
  list_fails_ = false;
  // The listing now succeeds with nothing in it, which has a message of its own, distinct from the
  // one for a listing that failed.
  nics_.clear();
  author_->Refresh();
  EXPECT_EQ(log_.With("network inventory is empty — the host reported no interfaces at all").size(),
            1u);

  // The executor refuses: logged with its code and message; nothing stored changes.
  nics_ = {Nic("eth0", {"10.0.0.1/8"})};
  // The stored inventory is still [] while the host now has eth0, so the refresh has something to
  // write and really reaches the failing store.
  const std::string before = *Stored();
  store_.FailWrites(true);
  author_->Refresh();
  auto refused = log_.With("node record not authored");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::kError);
  EXPECT_NE(test::LogCapture::Attr(refused[0], "code"), "200");
  EXPECT_NE(test::LogCapture::Attr(refused[0], "msg").find("fake store: write failed"),
            std::string::npos);
  EXPECT_EQ(*Stored(), before);

  // The stored record cannot be read: nothing is written over it.
  store_.FailWrites(false);
  store_.FailReads(true);
  // eth0 is still waiting to be written, so the failed read is what holds the write back. Carrying
  // on as if no record existed would lose members that others had stored.
  author_->Refresh();
  EXPECT_EQ(log_.With("node record not read — not authored").size(), 1u);
  store_.FailReads(false);
  EXPECT_EQ(*Stored(), before);
  author_->Refresh();
  EXPECT_NE(*Stored(), before) << "the next authoring writes";
}

TEST_F(NodeRecordTest, OwnerRefreshesUntilTheStop) {
  // Guards `nics`, which the test changes while the refresh task may be listing it.
  Mutex mu;
  std::vector<NetInterface> nics = {Nic("eth0", {"10.0.0.1/8"})};
  NodeRecordOptions opts;
  opts.node_id = kNode;
  opts.name = "n";
  opts.interfaces = [&]() -> Result<std::vector<NetInterface>> {
    MutexLock l(mu);
    return nics;
  };
  opts.log = opts.inventory_log = log::Logger(log::NewDiscardHandler());
  StopSignal stop;
  {
    NodeRecord owner(ConfigurePorts(store_, *exec_), TimeSource::Real(), opts);
    // Declared after the owner, so at the end of the block the task is waited for first and the
    // author it uses is destroyed afterwards.
    BackgroundTask refresh([&] { owner.author().RunRefresh(stop, std::chrono::milliseconds(1)); });
    owner.author().OnPosition(uns::Ancestry{});
    const uint64_t first = Offset();
    ASSERT_GT(first, 0u);
    {
      MutexLock l(mu);
      nics.push_back(Nic("wlan0", {}));
    }
    // The deadline turns a refresh that never comes into a failed check instead of a test that
    // hangs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Offset() == first && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(Offset(), first) << "the refresh task wrote the new inventory";
    // Has to come before the end of the block, where the task is waited for: without the signal
    // RunRefresh would keep going.
    stop.Stop();
  }  // the task has ended
  const uint64_t last = Offset();
  EXPECT_NE(Member("network_interfaces").find("wlan0"), std::string::npos);
  EXPECT_EQ(Offset(), last);
}

// Counts how many authorings run at once.
class OverlapPorts final : public NodeRecordPorts {
 public:
  // A call that arrives while another is inside sees a count of 2, and the yield gives a second
  // thread the chance to get there. The empty optional means that no record is stored, so the
  // author goes on to write.
  Result<std::optional<std::string>> StoredRecord(std::string_view) override {
    int now = ++running_;
    max_ = std::max(max_.load(), now);
    std::this_thread::yield();
    --running_;
    return std::optional<std::string>();
  }
  // Refuses the write after counting it. As nothing gets stored, the next authoring finds no
  // record again and makes another attempt, so writes_ counts authorings and not just changes.
  engine::ExecResult UpsertEntities(std::string_view) override {
    ++writes_;
    return {422, "entity/upsert: entry 0 has no id", "invalid", {}};
  }
  std::atomic<int> running_{0}, max_{0}, writes_{0};
};

TEST(NodeRecordConcurrencyTest, OneAuthoringAtATimeAndTheRefreshTask) {
  OverlapPorts ports;
  NodeRecordOptions opts;
  opts.node_id = kNode;
  opts.interfaces = []() -> Result<std::vector<NetInterface>> {
    return std::vector<NetInterface>{};
  };
  opts.log = opts.inventory_log = log::Logger(log::NewDiscardHandler());
  NodeRecordAuthor author(ports, TimeSource::Real(), opts);
  StopSignal stop;
  std::thread refresh([&] { author.RunRefresh(stop, std::chrono::microseconds(100)); });
  std::vector<std::thread> hooks;
  for (int t = 0; t < 4; ++t) {
    hooks.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        author.OnPosition(uns::Ancestry{{{"E" + std::to_string(t), "x"}}});
    });
  }
  for (auto& h : hooks) h.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Read after the hook threads are joined, so a higher count later can only come from the refresh
  // task.
  const int hooked = ports.writes_.load();
  while (ports.writes_.load() == hooked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(ports.writes_.load(), hooked) << "the refresh task authors with the known position";
  stop.Stop();
  refresh.join();
  EXPECT_EQ(ports.max_.load(), 1);
  // Four threads make 50 calls each, and each call leads to one attempted write, which gives 200;
  // the refresh task adds its own on top.
  EXPECT_GE(ports.writes_.load(), 200);
}

}  // namespace
}  // namespace nerra::node
