// Topic index, retained messages, filter rules and the small keyed sets they are built from.
#include "mqtt/topics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/inflight.h"
#include "mqtt/subscriptions.h"

namespace nerra::mqtt {
namespace {

using packets::Packet;
using packets::Subscription;

Subscription Sub(std::string filter, uint8_t qos = 0, int64_t id = 0) {
  Subscription s;
  s.filter = std::move(filter);
  s.qos = qos;
  s.identifier = id;
  return s;
}

Packet Retained(std::string topic, std::string payload = "v") {
  Packet pk;
  pk.fixed_header.type = packets::Publish;
  pk.fixed_header.retain = true;
  pk.topic_name = std::move(topic);
  pk.payload = std::move(payload);
  return pk;
}

std::set<std::string> Topics(const std::vector<TopicsIndex::Message>& pks) {
  std::set<std::string> out;
  for (const auto& pk : pks) out.insert(pk->topic_name);
  return out;
}

std::set<std::string> Clients(const Subscribers& s) {
  std::set<std::string> out;
  for (const auto& [c, sub] : s.Subscriptions) out.insert(c);
  return out;
}

TEST(TopicsIndex, SubscribersMatchWildcards) {
  TopicsIndex idx;
  // One client per filter; the client id is the filter.
  for (const char* f : {"a", "+", "#", "a/#", "+/#", "a/b", "a/+", "a/b/#", "a/+/#", "+/+",
                        "$SYS/#", "+/broker/uptime", "a//c", "a/+/c"}) {
    ASSERT_TRUE(idx.Subscribe(f, Sub(f)));
  }
  struct Case {
    std::string topic;
    std::set<std::string> want;
  } cases[] = {
      // "#" also matches its parent level, so "+/#" matches "a" as "a/+/#" matches "a/b".
      {"a", {"a", "+", "#", "a/#", "+/#"}},
      {"a/b", {"#", "a/#", "+/#", "a/b", "a/+", "a/b/#", "a/+/#", "+/+"}},
      {"a/b/c", {"#", "a/#", "+/#", "a/b/#", "a/+/#", "a/+/c"}},
      {"a//c", {"#", "a/#", "+/#", "a/+/#", "a//c", "a/+/c"}},
      {"$SYS/broker/uptime", {"$SYS/#"}},
      {"x", {"+", "#", "+/#"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clients(idx.Subscribers(c.topic)), c.want) << c.topic;
  }
  EXPECT_TRUE(idx.Subscribers("").Subscriptions.empty());
}

TEST(TopicsIndex, MergesOneClientsMatchesAndGathersIdentifiers) {
  TopicsIndex idx;
  idx.Subscribe("c", Sub("a/+", 0, 3));
  Subscription n = Sub("a/#", 2, 5);
  n.no_local = true;
  // A client holds one entry per filter: the index keys by client at each particle.
  idx.Subscribe("c", n);
  auto s = idx.Subscribers("a/b");
  ASSERT_EQ(s.Subscriptions.size(), 1u);
  const Subscription& m = s.Subscriptions.at("c");
  EXPECT_EQ(m.qos, 2);
  EXPECT_TRUE(m.no_local);
  ASSERT_TRUE(m.identifiers.has_value());
  EXPECT_EQ(*m.identifiers, (std::map<std::string, int64_t>{{"a/+", 3}, {"a/#", 5}}));
}

TEST(TopicsIndex, SharedSubscriptionsAndSelection) {
  TopicsIndex idx;
  EXPECT_TRUE(idx.Subscribe("x", Sub("$share/g/a/b")));
  EXPECT_TRUE(idx.Subscribe("y", Sub("$SHARE/g/a/b")));
  EXPECT_FALSE(idx.Subscribe("y", Sub("$SHARE/g/a/b", 1)));  // replaces, not new
  auto s = idx.Subscribers("a/b");
  EXPECT_TRUE(s.Subscriptions.empty());
  ASSERT_EQ(s.Shared.size(), 2u);  // keyed by the full filter as sent
  EXPECT_EQ(s.Shared.at("$share/g/a/b").count("x"), 1u);
  s.SelectShared();
  EXPECT_EQ(s.SharedSelected.size(), 2u);  // one member of each of the two keyed groups
  s.MergeSharedSelected();
  EXPECT_EQ(Clients(s), (std::set<std::string>{"x", "y"}));
}

TEST(TopicsIndex, UnsubscribePrunesEmptyLevels) {
  TopicsIndex idx;
  EXPECT_FALSE(idx.Unsubscribe("a/b/c", "c1"));
  idx.Subscribe("c1", Sub("a/b/c"));
  idx.Subscribe("c2", Sub("a/b"));
  idx.RetainMessage(Retained("a"));
  EXPECT_EQ(idx.ParticleCount(), 3u);
  EXPECT_TRUE(idx.Unsubscribe("a/b/c", "nobody"));  // path exists through another client
  EXPECT_TRUE(idx.Unsubscribe("a/b/c", "c1"));
  EXPECT_EQ(idx.ParticleCount(), 2u);  // "c" went; "b" holds c2
  idx.Unsubscribe("a/b", "c2");
  EXPECT_EQ(idx.ParticleCount(), 1u);  // "a" holds a retained message
  EXPECT_EQ(idx.RetainMessage(Retained("a", "")), -1);
  EXPECT_EQ(idx.ParticleCount(), 0u);
  EXPECT_EQ(idx.RetainMessage(Retained("a", "")), 0);
}

TEST(TopicsIndex, RetainedMessagesForFilters) {
  TopicsIndex idx;
  for (const char* t : {"a", "a/x", "a/x/y", "$SYS/uptime", "b"}) {
    EXPECT_EQ(idx.RetainMessage(Retained(t)), 1);
  }
  struct Case {
    std::string filter;
    std::set<std::string> want;
  } cases[] = {
      {"a/+", {"a/x"}},
      {"a/#", {"a", "a/x", "a/x/y"}},
      {"a/+/#", {"a/x", "a/x/y"}},  // "a/+/#" also matches "a/x"
      {"#", {"a", "a/x", "a/x/y", "b"}},
      {"+", {"a", "b"}},
      {"$SYS/#", {"$SYS/uptime"}},
      {"a", {"a"}},
      {"a/x/y/z", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Topics(idx.Messages(c.filter)), c.want) << c.filter;
}

// Values published again and again replace their topics' retained messages while other threads
// read them (exactly and through wildcards), clear and set topics that change the tree, and
// sweep: every message read is whole, and each topic ends with the last value its writer set.
TEST(TopicsIndex, RetainedMessagesReplacedWhileRead) {
  TopicsIndex idx;
  constexpr int kWriters = 4, kRounds = 10000;
  auto topic = [](int w) { return "v/" + std::to_string(w); };
  auto value = [](int w, int i) { return std::to_string(w) + ":" + std::to_string(i); };
  for (int w = 0; w < kWriters; ++w) idx.RetainMessage(Retained(topic(w), value(w, 0)));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kRounds; ++i) idx.RetainMessage(Retained(topic(w), value(w, i)));
    });
  }
  threads.emplace_back([&] {  // readers: every message read is one some writer set
    while (!done.load()) {
      for (const std::string& f : {std::string("v/#"), std::string("v/+"), topic(1)}) {
        for (const TopicsIndex::Message& m : idx.Messages(f)) {
          const std::string prefix = m->topic_name.substr(2) + ":";
          if (!m->payload.view().starts_with(prefix)) torn.fetch_add(1);
        }
      }
    }
  });
  threads.emplace_back([&] {  // the tree changes beside them: a topic set, cleared, swept
    for (int i = 0; !done.load(); ++i) {
      idx.RetainMessage(Retained("w/" + std::to_string(i % 8), "x"));
      idx.RetainMessage(Retained("w/" + std::to_string((i + 4) % 8), ""));
      (void)idx.ExpireRetained(0, 0);  // the sweep runs beside the writers; its count is moot
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    auto got = idx.Messages(topic(w));
    ASSERT_EQ(got.size(), 1u) << topic(w);
    EXPECT_EQ(got[0]->payload.view(), value(w, kRounds)) << topic(w);
  }
}

TEST(TopicsIndex, DeepFiltersAreWalkedWithoutRecursion) {
  TopicsIndex idx;
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += i ? "/l" : "l";
  ASSERT_TRUE(idx.Subscribe("deep", Sub(deep + "/#")));
  idx.RetainMessage(Retained(deep + "/end"));
  EXPECT_EQ(Clients(idx.Subscribers(deep + "/end")), std::set<std::string>{"deep"});
  std::string plus;
  for (int i = 0; i < 20000; ++i) plus += i ? "/+" : "+";
  EXPECT_EQ(idx.Messages(plus + "/#").size(), 1u);
  EXPECT_TRUE(idx.Unsubscribe(deep + "/#", "deep"));
}

// A scan for subscribers passes over the branches that hold none (here the levels of retained
// messages): it still finds every subscriber, of every kind, as subscriptions come, are
// replaced and go, in a branch that held none before.
TEST(TopicsIndex, SubscribersFoundAsSubscriptionsComeAndGo) {
  TopicsIndex idx;
  for (const char* t : {"r/x/y", "r/x", "s"}) idx.RetainMessage(Retained(t));
  auto count = [&](const std::string& topic) {
    Subscribers s = idx.Subscribers(topic);
    size_t shared = 0;
    for (const auto& [filter, members] : s.Shared) shared += members.size();
    return s.Subscriptions.size() + shared + s.InlineSubscriptions.size();
  };
  EXPECT_EQ(count("r/x/y"), 0u);
  InlineSubscription in{Sub("r/+/y", 0, 1), [](Client&, const Subscription&, const Packet&) {}};
  struct Step {
    std::function<void()> change;
    size_t at_y, at_x;  // subscribers of "r/x/y" and of "r/x" afterwards
  } steps[] = {
      {[&] { idx.Subscribe("c1", Sub("r/x/y")); }, 1, 0},
      {[&] { idx.Subscribe("c1", Sub("r/x/y", 1)); }, 1, 0},  // replaced
      {[&] { idx.Subscribe("c2", Sub("r/#")); }, 2, 1},
      {[&] { idx.Subscribe("c3", Sub("$share/g/r/x")); }, 2, 2},
      {[&] { idx.InlineSubscribe(in); }, 3, 2},
      {[&] { idx.Unsubscribe("r/x/y", "nobody"); }, 3, 2},
      {[&] { idx.Unsubscribe("r/x/y", "c1"); }, 2, 2},
      {[&] { idx.Unsubscribe("$share/g/r/x", "c3"); }, 2, 1},
      {[&] { idx.InlineUnsubscribe(1, "r/+/y"); }, 1, 1},
      {[&] { idx.Unsubscribe("r/#", "c2"); }, 0, 0},
      {[&] { idx.Subscribe("c4", Sub("r/x")); }, 0, 1},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    EXPECT_EQ(count("r/x/y"), steps[i].at_y) << i;
    EXPECT_EQ(count("r/x"), steps[i].at_x) << i;
    EXPECT_EQ(count("s"), 0u) << i;
  }
}

TEST(TopicsIndex, InlineSubscriptions) {
  TopicsIndex idx;
  InlineSubscription a{Sub("a/#", 0, 1), [](Client&, const Subscription&, const Packet&) {}};
  EXPECT_TRUE(idx.InlineSubscribe(a));
  EXPECT_FALSE(idx.InlineSubscribe(a));  // same identifier replaces
  auto s = idx.Subscribers("a");
  EXPECT_EQ(s.InlineSubscriptions.size(), 1u);
  EXPECT_TRUE(idx.InlineUnsubscribe(1, "a/#"));
  EXPECT_FALSE(idx.InlineUnsubscribe(1, "b/#"));
  EXPECT_EQ(idx.ParticleCount(), 0u);
}

TEST(Filters, Validity) {
  struct Case {
    std::string text;
    bool filter_ok;
    bool topic_ok;
  } cases[] = {
      {"a/#/b", false, false},       {"#", true, false},         {"a/#", true, false},
      {"a#", true, false},           {"$share/g", false, false}, {"$share/g/#", true, false},
      {"$share/g+/x", false, false}, {"", false, true},          {"$sys/x", true, false},
      {"a/+", true, false},          {"$share", false, false},   {"$share/x", false, false},
      {"a/b", true, true},           {"a//b", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidFilter(c.text, false), c.filter_ok) << c.text;
    EXPECT_EQ(IsValidFilter(c.text, true), c.topic_ok) << c.text;
  }
  EXPECT_TRUE(IsSharedFilter("$Share/g/x"));
  EXPECT_FALSE(IsSharedFilter("share/g/x"));
}

TEST(TopicAliases, InboundAndOutbound) {
  InboundTopicAliases in(10);
  EXPECT_EQ(in.Set(3, ""), std::nullopt);  // never bound
  EXPECT_EQ(in.Set(3, "a/b"), "a/b");
  EXPECT_EQ(in.Set(3, ""), "a/b");
  EXPECT_EQ(in.Set(3, "c"), "c");
  InboundTopicAliases off(0);
  EXPECT_EQ(off.Set(3, "a/b"), "a/b");
  EXPECT_EQ(off.Set(3, ""), "");

  OutboundTopicAliases out(3);
  using P = std::pair<uint16_t, bool>;
  EXPECT_EQ(out.Set("a"), P(1, false));
  EXPECT_EQ(out.Set("b"), P(2, false));
  EXPECT_EQ(out.Set("c"), P(3, false));
  EXPECT_EQ(out.Set("d"), P(0, false));
  EXPECT_EQ(out.Set("a"), P(1, true));
  OutboundTopicAliases none(0);
  EXPECT_EQ(none.Set("a"), P(0, false));
}

TEST(SharedSubscriptions, LastMemberRemovesGroup) {
  SharedSubscriptions s;
  s.Add("g", "x", Sub("$share/g/t"));
  s.Add("h", "x", Sub("$share/h/t"));
  EXPECT_EQ(s.GroupLen(), 2u);
  EXPECT_TRUE(s.Delete("g", "x"));
  EXPECT_EQ(s.GroupLen(), 1u);
  EXPECT_FALSE(s.Get("g", "x").has_value());
  EXPECT_FALSE(s.Delete("g", "x"));
}

TEST(Inflight, StoreAndQuotas) {
  Inflight inf;
  Packet a;
  a.packet_id = 1;
  a.created = 2 * 86400;
  Packet b;
  b.packet_id = 2;
  b.created = 86400 + 3600 * 23;  // a day earlier, later in the day
  EXPECT_TRUE(inf.Set(a));
  EXPECT_FALSE(inf.Set(a));
  EXPECT_TRUE(inf.Set(b));
  auto all = inf.GetAll(false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].packet_id, 2);
  EXPECT_TRUE(inf.GetAll(true).empty());
  EXPECT_FALSE(inf.NextImmediate().has_value());
  b.expiry = -1;
  inf.Set(b);
  ASSERT_TRUE(inf.NextImmediate().has_value());
  EXPECT_EQ(inf.NextImmediate()->packet_id, 2);
  EXPECT_FALSE(inf.Delete(9));

  inf.ResetReceiveQuota(5);
  inf.ResetSendQuota(10);
  auto copy = inf.Clone();
  EXPECT_EQ(copy->Len(), 2u);
  EXPECT_EQ(copy->ReceiveQuota(), 0);
  EXPECT_EQ(copy->MaximumSendQuota(), 0);

  inf.ResetSendQuota(1);
  inf.IncreaseSendQuota();
  EXPECT_EQ(inf.SendQuota(), 1);  // never above its maximum
  inf.DecreaseSendQuota();
  inf.DecreaseSendQuota();
  EXPECT_EQ(inf.SendQuota(), 0);  // never below 0
}

TEST(Inflight, InboundAndOutboundIdsAreSeparate) {
  Inflight inf;
  Packet rec;
  rec.fixed_header.type = packets::Pubrec;  // the client's QoS 2 publish with id 5
  rec.packet_id = 5;
  Packet out;
  out.fixed_header.type = packets::Publish;  // the broker's publish with id 5
  out.packet_id = 5;
  EXPECT_TRUE(inf.Set(rec));
  EXPECT_TRUE(inf.Set(out));
  EXPECT_EQ(inf.Len(), 2u);
  EXPECT_TRUE(inf.HasType(5, packets::Pubrec, Inflight::Space::kInbound));
  EXPECT_TRUE(inf.HasType(5, packets::Publish, Inflight::Space::kOutbound));
  EXPECT_TRUE(inf.Delete(5));  // the broker's PUBACK arrived
  EXPECT_TRUE(inf.Has(5, Inflight::Space::kInbound));
  EXPECT_FALSE(inf.Has(5));
}

}  // namespace
}  // namespace nerra::mqtt
