// The broker over real sockets: wills, take-over, delivery limits, topic aliases, retained expiry
// and connection admission, driven by a minimal peer (peer.h) that speaks exact packets.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "mqtt/client_io.h"
#include "mqtt/peer.h"
#include "mqtt/server.h"
#include "net/testutil.h"
#include "net/tls.h"
#include "testing/temp_dir.h"

namespace nerra::mqtt {
namespace {

using namespace std::chrono_literals;
using packets::Packet;
using test::AckPacket;
using test::ConnectPacket;
using test::Peer;
using test::PublishPacket;
using test::SubscribePacket;

// Lets everyone in but "bob" on the client id "x" taken by "alice" (the sessions of "passing"
// end with their connections); refuses access to topics under "denied/" (publish and delivery)
// and records what it was asked.
class FlowHook : public HookBase {
 public:
  std::string ID() const override { return "flow"; }
  bool Provides(uint8_t e) const override {
    return e == HookEvent::OnConnectAuthenticate || e == HookEvent::OnACLCheck ||
           e == HookEvent::OnRetainedExpired || e == HookEvent::OnPacketEncode;
  }
  bool OnConnectAuthenticate(Client& cl, const Packet& pk) override {
    if (pk.connect->username == "passing") cl.EndSessionWithConnection();
    return true;
  }
  bool OnACLCheck(Client&, const std::string& topic, bool write) override {
    std::lock_guard<std::mutex> l(mu);
    if (write) written.push_back(topic);
    return topic.rfind("denied/", 0) != 0;
  }
  void OnRetainedExpired(const std::string& topic) override {
    if (on_expired) on_expired(topic);
  }
  Packet OnPacketEncode(Client& cl, Packet pk) override {
    if (on_encode) on_encode(cl, pk);
    return pk;
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> l(mu);
    return written;
  }

  std::mutex mu;
  std::vector<std::string> written;
  std::function<void(const std::string&)> on_expired;
  std::function<void(Client&, const Packet&)> on_encode;
};

log::Logger Quiet() { return log::Logger(log::NewTextHandler(log::Level::kError, 2)); }

// A broker with one TCP listener on loopback and a FlowHook.
class Broker {
 public:
  explicit Broker(const std::function<void(Options&)>& configure = {}, bool with_others = false) {
    Options o;
    o.Logger = Quiet();
    o.Time = &TimeSource::Real();
    o.InlineClient = true;
    o.SysTopicResendInterval = 3600;
    o.Capabilities = std::make_shared<Capabilities>();
    if (configure) configure(o);
    srv = std::make_unique<Server>(std::move(o));
    hook = std::make_shared<FlowHook>();
    EXPECT_TRUE(srv->AddHook(hook, {}).ok());
    listeners::Config c;
    c.ID = "t";
    c.Address = "127.0.0.1:0";
    auto tcp = listeners::NewTCP(c);
    EXPECT_TRUE(srv->AddListener(tcp).ok());
    port = PortOf(tcp->Address());
    if (with_others) {
      tmp = std::make_unique<nerra::test::TempDir>("nerra-mqtt-flow");
      auto cert = net::testing::MakeCert(tmp->str(), "broker");
      auto tls = net::NewServerTls(cert.pem, net::ClientCertMode::kNone);
      EXPECT_TRUE(tls.ok());
      listeners::Config t = c;
      t.ID = "tls";
      t.TLSConfig = *tls;
      auto tls_listener = listeners::NewTCP(t);
      EXPECT_TRUE(srv->AddListener(tls_listener).ok());
      tls_port = PortOf(tls_listener->Address());
      listeners::Config w = c;
      w.ID = "ws";
      auto ws = listeners::NewWebsocket(w);
      EXPECT_TRUE(srv->AddListener(ws).ok());
      ws_port = PortOf(ws->Address());
    }
    EXPECT_TRUE(srv->Serve().ok());
  }
  static int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }
  ~Broker() { Close(); }
  void Close() {
    if (!closed) (void)srv->Close();
    closed = true;
  }

  // Connects and reads the CONNACK into *ack; `tweak` adjusts the CONNECT.
  std::unique_ptr<Peer> Dial(const std::string& id, uint8_t version, Packet* ack = nullptr,
                             const std::function<void(Packet&)>& tweak = {}, bool clean = true) {
    auto p = Peer::Dial(port, version);
    if (!p) return nullptr;
    Packet c = ConnectPacket(id, clean);
    if (tweak) tweak(c);
    if (!p->Send(c)) return nullptr;
    auto got = p->Read();
    if (!got || got->fixed_header.type != packets::Connack) return nullptr;
    if (ack != nullptr) *ack = *got;
    return p;
  }
  // Connects and expects success.
  std::unique_ptr<Peer> Connect(const std::string& id, uint8_t version,
                                const std::function<void(Packet&)>& tweak = {}, bool clean = true) {
    Packet ack;
    auto p = Dial(id, version, &ack, tweak, clean);
    EXPECT_TRUE(p != nullptr) << id;
    if (p) EXPECT_EQ(ack.reason_code, 0) << id;
    return p;
  }
  // A subscriber to `filter` at `qos`, SUBACK read.
  std::unique_ptr<Peer> Subscriber(const std::string& id, const std::string& filter,
                                   uint8_t qos = 0, uint8_t version = 4,
                                   const std::function<void(Packet&)>& tweak = {}) {
    auto p = Connect(id, version, tweak);
    if (!p) return nullptr;
    EXPECT_TRUE(p->Send(SubscribePacket(1, filter, qos)));
    auto ack = p->ReadType(packets::Suback);
    EXPECT_TRUE(ack.has_value());
    return p;
  }

  std::unique_ptr<Server> srv;
  std::shared_ptr<FlowHook> hook;
  int port = 0;
  int tls_port = 0;  // a TLS listener (with `with_others`)
  int ws_port = 0;   // a WebSocket listener (with `with_others`)
  std::unique_ptr<nerra::test::TempDir> tmp;
  bool closed = false;
};

void WithWill(Packet& c, const std::string& topic, uint32_t delay = 0) {
  c.connect->will_flag = true;
  c.connect->will_topic = topic;
  c.connect->will_payload = "gone";
  c.connect->will_properties.will_delay_interval = delay;
}

void WithSessionExpiry(Packet& c, uint32_t seconds) {
  c.properties.session_expiry_interval = seconds;
  c.properties.session_expiry_interval_flag = true;
}

// The topic of the next PUBLISH the peer receives, or "" when none comes in time.
std::string NextTopic(Peer& p, std::chrono::milliseconds timeout = 5s) {
  auto pk = p.ReadType(packets::Publish, timeout);
  return pk ? pk->topic_name : "";
}

// True when the peer gets a PINGRESP for a PINGREQ before any other packet.
bool PingsFirst(Peer& p) {
  Packet ping;
  ping.fixed_header.type = packets::Pingreq;
  if (!p.Send(ping)) return false;
  auto next = p.Read();
  return next && next->fixed_header.type == packets::Pingresp;
}

TEST(Wills, SentWhenTheServerEndsTheConnection) {
  Broker b;
  auto sub = b.Subscriber("s", "will/#");
  ASSERT_TRUE(sub);

  // Taken over by a new connection with the same client id.
  auto a = b.Connect("a", 5, [](Packet& c) { WithWill(c, "will/a"); });
  auto a2 = b.Connect("a", 5);
  ASSERT_TRUE(a && a2);
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_EQ(NextTopic(*sub), "will/a");

  // Kicked by the broker's owner.
  auto k = b.Connect("k", 4, [](Packet& c) { WithWill(c, "will/k"); });
  ASSERT_TRUE(k);
  auto kc = b.srv->clients().Get("k");
  ASSERT_TRUE(kc);
  (void)b.srv->DisconnectClient(*kc, packets::NotAuthorizedCode);
  EXPECT_TRUE(k->WaitClosed());
  EXPECT_EQ(NextTopic(*sub), "will/k");

  // A plain DISCONNECT discards the will: the next message is the marker published after it.
  auto d = b.Connect("d", 5, [](Packet& c) { WithWill(c, "will/d"); });
  ASSERT_TRUE(d);
  Packet bye;
  bye.fixed_header.type = packets::Disconnect;
  ASSERT_TRUE(d->Send(bye));
  EXPECT_TRUE(d->WaitClosed());
  ASSERT_TRUE(b.srv->Publish("will/marker", "m", false, 0).ok());
  EXPECT_EQ(NextTopic(*sub), "will/marker");

  // Closed with the server.
  std::mutex mu;
  std::vector<std::string> seen;
  ASSERT_TRUE(b.srv
                  ->Subscribe("will/#", 7,
                              [&](Client&, const packets::Subscription&, const Packet& pk) {
                                std::lock_guard<std::mutex> l(mu);
                                seen.push_back(pk.topic_name);
                              })
                  .ok());
  auto c = b.Connect("c", 5, [](Packet& c) { WithWill(c, "will/c"); });
  ASSERT_TRUE(c);
  b.Close();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "will/c"), seen.end());
}

TEST(Delivery, TooLargeForTheClientIsDroppedAndGivesBackItsQuota) {
  Broker b;
  auto small_client = [](Packet& c) {
    c.properties.maximum_packet_size = 64;
    c.properties.receive_maximum = 1;
    WithSessionExpiry(c, 300);
  };
  auto sub = b.Subscriber("small", "big/#", 1, 5, small_client);
  auto pub = b.Connect("pub", 4);
  ASSERT_TRUE(sub && pub);
  ASSERT_TRUE(pub->Send(PublishPacket("big/1", std::string(200, 'x'), 1, 1)));
  ASSERT_TRUE(pub->ReadType(packets::Puback));
  ASSERT_TRUE(pub->Send(PublishPacket("big/2", "small", 1, 2)));
  ASSERT_TRUE(pub->ReadType(packets::Puback));
  auto got = sub->ReadType(packets::Publish);
  ASSERT_TRUE(got) << "the small message waits behind the one that cannot be sent";
  EXPECT_EQ(got->topic_name, "big/2");

  ASSERT_TRUE(sub->Send(AckPacket(packets::Puback, got->packet_id)));
  EXPECT_TRUE(PingsFirst(*sub));

  // A message kept for the session while it is away, too large for the maximum it announces
  // when it comes back, is dropped: the session resumes.
  sub.reset();
  auto unlimited = [](Packet& c) { WithSessionExpiry(c, 300); };
  Packet ack;
  auto away = b.Dial("small", 5, &ack, unlimited, false);
  ASSERT_TRUE(away && ack.session_present);
  away.reset();
  ASSERT_TRUE(pub->Send(PublishPacket("big/3", std::string(200, 'y'), 1, 3)));
  ASSERT_TRUE(pub->ReadType(packets::Puback));
  auto again = b.Dial("small", 5, &ack, small_client, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(ack.reason_code, 0);
  EXPECT_TRUE(ack.session_present);
  EXPECT_TRUE(PingsFirst(*again));
  EXPECT_EQ(b.srv->info().MessagesTooLarge.load(), 2);
}

TEST(Takeover, RefusedUnderAnotherUserName) {
  Broker b;
  auto as = [](const char* user) {
    return [user](Packet& c) {
      c.connect->username = user;
      c.connect->username_flag = true;
    };
  };
  auto alice = b.Connect("x", 5, as("alice"));
  ASSERT_TRUE(alice);
  Packet ack;
  auto bob = b.Dial("x", 5, &ack, as("bob"));
  ASSERT_TRUE(bob);
  EXPECT_EQ(ack.reason_code, packets::ClientIdentifierNotValidCode.code);
  auto bob4 = b.Dial("x", 4, &ack, as("bob"));
  ASSERT_TRUE(bob4);
  EXPECT_EQ(ack.reason_code, 2);  // identifier rejected
  EXPECT_TRUE(PingsFirst(*alice)) << "the refused connection must not disturb the session";
  // The same user takes over as before.
  auto alice2 = b.Connect("x", 5, as("alice"));
  ASSERT_TRUE(alice2);
  EXPECT_TRUE(alice->WaitClosed());
}

// A session that ends with its connection, whatever the CONNECT asked: the client that comes back
// or takes over is told no session is present, and indeed nothing of it remains (no message kept
// while it was away, no subscription); a version 5 CONNACK says its session expiry is 0.
TEST(Takeover, SessionEndingWithItsConnectionIsNeitherKeptNorHandedOn) {
  Broker b;
  auto pub = b.Connect("pub", 4);
  ASSERT_TRUE(pub);
  auto passing = [](Packet& c) {
    c.connect->username = "passing";
    c.connect->username_flag = true;
    WithSessionExpiry(c, 300);
  };
  uint16_t id = 0;
  for (uint8_t version : {4, 5}) {
    SCOPED_TRACE(static_cast<int>(version));
    const std::string topic = "passing/" + std::to_string(version);
    for (bool live : {false, true}) {
      SCOPED_TRACE(live ? "taken over while connected" : "back after leaving");
      Packet ack;
      auto first = b.Dial("p", version, &ack, passing, false);
      ASSERT_TRUE(first);
      EXPECT_FALSE(ack.session_present);
      EXPECT_EQ(ack.properties.session_expiry_interval_flag, version == 5);
      EXPECT_EQ(ack.properties.session_expiry_interval, 0u);
      ASSERT_TRUE(first->Send(SubscribePacket(1, topic, 1)));
      ASSERT_TRUE(first->ReadType(packets::Suback));
      if (!live) first.reset();
      ASSERT_TRUE(pub->Send(PublishPacket(topic, "while away", 1, ++id)));
      ASSERT_TRUE(pub->ReadType(packets::Puback));
      auto second = b.Dial("p", version, &ack, passing, false);
      ASSERT_TRUE(second);
      EXPECT_EQ(ack.reason_code, 0);
      EXPECT_FALSE(ack.session_present);
      EXPECT_TRUE(PingsFirst(*second)) << "nothing kept is resent";
      if (live) EXPECT_TRUE(first->WaitClosed());
      // No subscription came along: a marker reaches only a fresh subscriber.
      auto watcher = b.Subscriber("watcher", topic, 1);
      ASSERT_TRUE(watcher);
      ASSERT_TRUE(pub->Send(PublishPacket(topic, "marker", 1, ++id)));
      ASSERT_TRUE(pub->ReadType(packets::Puback));
      EXPECT_EQ(NextTopic(*watcher), topic);
      EXPECT_TRUE(PingsFirst(*second)) << "no subscription was handed on";
      second.reset();
    }
  }
}

TEST(Retained, InProcessMessagesNeverAgeOut) {
  Broker b;
  ASSERT_TRUE(b.srv->Publish("r/inline", "v", true, 0).ok());
  auto p = b.Connect("p", 4);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Send(PublishPacket("r/net", "v", 1, 1, true)));
  ASSERT_TRUE(p->ReadType(packets::Puback));
  b.srv->ClearExpiredRetainedMessages(NowUnix(TimeSource::Real()) + 2 * 86400);
  EXPECT_EQ(b.srv->topics().Messages("r/inline").size(), 1u);
  EXPECT_TRUE(b.srv->topics().Messages("r/net").empty());
}

TEST(Retained, NewSubscriptionWaitsForRoomRatherThanDropping) {
  // A queue of two deliveries and forty retained messages: on the blocking pool the subscriber's
  // task waits for its writer instead of dropping what the subscription asked for.
  Broker b([](Options& o) {
    o.ProcessOnBlockingPool = true;
    o.Capabilities->MaximumClientWritesPending = 2;
  });
  constexpr int kRetained = 40;
  for (int i = 0; i < kRetained; ++i) {
    ASSERT_TRUE(b.srv->Publish("r/" + std::to_string(i), "v", true, 0).ok());
  }
  auto p = b.Connect("s", 4);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Send(SubscribePacket(1, "r/#", 0)));
  ASSERT_TRUE(p->ReadType(packets::Suback));
  std::set<std::string> got;
  for (int i = 0; i < kRetained; ++i) {
    auto pk = p->Read();
    ASSERT_TRUE(pk.has_value()) << "after " << got.size();
    EXPECT_TRUE(pk->fixed_header.retain);
    got.insert(pk->topic_name);
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kRetained));
  EXPECT_EQ(b.srv->info().MessagesDropped.load(), 0);
}

TEST(Retained, TheWaitForRoomIsBoundByTheBrokersTime) {
  // A subscriber that reads nothing past its SUBACK, with more retained bytes than the socket
  // takes: its task waits for room while the broker's clock stands still, and once the clock
  // has passed one and a half keep-alives (90 s) the copies that still find none are dropped.
  ManualTimeSource time;
  Broker b([&](Options& o) {
    o.ProcessOnBlockingPool = true;
    o.Capabilities->MaximumClientWritesPending = 2;
    o.Time = &time;
  });
  constexpr int kRetained = 200;
  const std::string payload(64 << 10, 'v');
  for (int i = 0; i < kRetained; ++i) {
    ASSERT_TRUE(b.srv->Publish("r/" + std::to_string(i), payload, true, 0).ok());
  }
  auto p = b.Connect("s", 4);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Send(SubscribePacket(1, "r/#", 0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.srv->info().MessagesDropped.load(), 0) << "the clock has not moved: it waits";
  time.Advance(std::chrono::seconds(91));
  for (int i = 0; i < 500 && b.srv->info().MessagesDropped.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(b.srv->info().MessagesDropped.load(), 0);
}

TEST(Retained, SweepTrimsTheTreeAndKeepsWhatIsRetainedMeanwhile) {
  Broker b;
  auto p = b.Connect("p", 4);
  ASSERT_TRUE(p);
  for (int i = 0; i < 1000; ++i) {
    char topic[32];
    std::snprintf(topic, sizeof topic, "old/%04d", i);
    ASSERT_TRUE(p->Send(PublishPacket(topic, "v", 0, 0, true)));
  }
  ASSERT_TRUE(p->Send(PublishPacket("old/flush", "v", 1, 1, false)));
  ASSERT_TRUE(p->ReadType(packets::Puback));
  EXPECT_EQ(b.srv->topics().Messages("old/#").size(), 1000u);
  // The first expiry retains a fresh message under a topic the sweep has yet to reach.
  b.hook->on_expired = [&](const std::string& topic) {
    if (topic == "old/0000") (void)b.srv->Publish("old/0999", "fresh", true, 0);
  };
  const int64_t later = NowUnix(TimeSource::Real()) + 86400 + 10;
  b.srv->ClearExpiredRetainedMessages(later);
  auto kept = b.srv->topics().Messages("old/#");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->payload, "fresh");
  // Only the path of the one kept message is left of "old" ("old" and "0999"); the $SYS topics
  // expired in the same sweep.
  EXPECT_EQ(b.srv->topics().ParticleCount(), 2u);
}

TEST(Aliases, WriteAccessIsJudgedOnTheResolvedTopic) {
  Broker b;
  auto p = b.Connect("p", 5);
  ASSERT_TRUE(p);
  Packet bind = PublishPacket("t/a", "1", 1, 1);
  bind.properties.topic_alias = 1;
  bind.properties.topic_alias_flag = true;
  ASSERT_TRUE(p->Send(bind));
  ASSERT_TRUE(p->ReadType(packets::Puback));
  Packet use = PublishPacket("", "2", 1, 2);
  use.properties.topic_alias = 1;
  use.properties.topic_alias_flag = true;
  ASSERT_TRUE(p->Send(use));
  ASSERT_TRUE(p->ReadType(packets::Puback));
  EXPECT_EQ(b.hook->Written(), (std::vector<std::string>{"t/a", "t/a"}));

  // A refused topic stays refused when it is reached through its alias.
  Packet deny = PublishPacket("denied/x", "3", 1, 3);
  deny.properties.topic_alias = 3;
  deny.properties.topic_alias_flag = true;
  ASSERT_TRUE(p->Send(deny));
  auto refused = p->ReadType(packets::Puback);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason_code, packets::NotAuthorizedCode.code);
  Packet via = PublishPacket("", "4", 1, 4);
  via.properties.topic_alias = 3;
  via.properties.topic_alias_flag = true;
  ASSERT_TRUE(p->Send(via));
  refused = p->ReadType(packets::Puback);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason_code, packets::NotAuthorizedCode.code);

  // An alias never bound, without a topic, is a protocol error.
  Packet unknown = PublishPacket("", "5", 1, 5);
  unknown.properties.topic_alias = 9;
  unknown.properties.topic_alias_flag = true;
  ASSERT_TRUE(p->Send(unknown));
  auto disc = p->Read();
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->fixed_header.type, packets::Disconnect);
  EXPECT_EQ(disc->reason_code, packets::TopicAliasInvalidCode.code);
  EXPECT_TRUE(p->WaitClosed());
}

// Judges the publishes of a read together: "store/" ones are taken (acknowledged, not
// forwarded), "refuse/" ones refused with their own code, "reject/" ones refused with no code the
// client is to learn; records the packet ids of each batch.
class BatchHook : public HookBase {
 public:
  std::string ID() const override { return "batch"; }
  bool Provides(uint8_t e) const override {
    return e == HookEvent::OnPublish || e == HookEvent::OnPublishBatch;
  }
  Result<Packet> OnPublish(Client&, Packet pk) override {
    Record(std::span<const Packet>(&pk, 1));
    NERRA_RETURN_IF_ERROR(Judge(pk));
    return pk;
  }
  void OnPublishBatch(Client&, std::span<Packet> pks, std::span<Status> answers) override {
    Record(pks);
    for (size_t i = 0; i < pks.size(); ++i) answers[i] = Judge(pks[i]);
  }
  std::vector<std::vector<uint16_t>> Batches() {
    std::lock_guard<std::mutex> l(mu);
    return batches;
  }

 private:
  static Status Judge(const Packet& pk) {
    if (pk.topic_name.starts_with("store/")) return packets::IgnorePacketCode.Err();
    if (pk.topic_name.starts_with("refuse/")) return packets::ImplementationSpecificErrorCode.Err();
    if (pk.topic_name.starts_with("reject/")) return packets::RejectPacketCode.Err();
    return OkStatus();
  }
  void Record(std::span<const Packet> pks) {
    std::vector<uint16_t> ids;
    for (const Packet& pk : pks) ids.push_back(pk.packet_id);
    std::lock_guard<std::mutex> l(mu);
    batches.push_back(std::move(ids));
  }
  std::mutex mu;
  std::vector<std::vector<uint16_t>> batches;
};

// The bytes of these publishes, in one write.
std::string Encoded(const std::vector<Packet>& pks, uint8_t version) {
  std::string out;
  for (Packet pk : pks) {
    pk.protocol_version = version;
    packets::ByteBuffer b;
    EXPECT_TRUE(pk.Encode(b).ok());
    out += b.Str();
  }
  return out;
}

// The publishes of one read are judged together and answered in their packet order: a refusal
// in the middle has its own code, a publish answered by its own checks (here the access check)
// is answered after those before it, and only what the hook let through is delivered.
TEST(Batches, OneReadIsJudgedTogetherAndAnsweredInOrder) {
  Broker b;
  auto hook = std::make_shared<BatchHook>();
  ASSERT_TRUE(b.srv->AddHook(hook, {}).ok());
  auto sub = b.Subscriber("s", "#");
  ASSERT_TRUE(sub);
  auto p = b.Connect("p", 5);
  ASSERT_TRUE(p);
  Packet ping;
  ping.fixed_header.type = packets::Pingreq;
  ASSERT_TRUE(p->SendRaw(
      Encoded({PublishPacket("plain/1", "a", 1, 1), PublishPacket("store/2", "b", 1, 2),
               PublishPacket("refuse/3", "c", 1, 3), PublishPacket("denied/4", "d", 1, 4),
               PublishPacket("store/5", "e", 1, 5), PublishPacket("plain/6", "f", 0),
               PublishPacket("store/7", "g", 1, 7), ping},
              5)));
  const std::vector<std::pair<uint16_t, uint8_t>> want = {
      {1, 0},
      {2, 0},
      {3, packets::ImplementationSpecificErrorCode.code},
      {4, packets::NotAuthorizedCode.code},
      {5, 0},
      {7, 0}};
  for (const auto& [id, code] : want) {
    auto ack = p->Read();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->fixed_header.type, packets::Puback);
    EXPECT_EQ(ack->packet_id, id);
    EXPECT_EQ(ack->reason_code, code) << id;
  }
  auto pong = p->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->fixed_header.type, packets::Pingresp);
  // What came before the access refusal, then what followed it up to the PINGREQ.
  EXPECT_EQ(hook->Batches(), (std::vector<std::vector<uint16_t>>{{1, 2, 3}, {5, 0, 7}}));
  EXPECT_EQ(NextTopic(*sub), "plain/1");
  EXPECT_EQ(NextTopic(*sub), "plain/6");
  EXPECT_EQ(NextTopic(*sub, 200ms), "");
}

// A QoS 1 or 2 publish refused is never acknowledged as taken. Before version 5 a client cannot
// be told: the publishes of the read taken before and after it are acknowledged, then the
// connection is closed and nothing after that read is processed. A version 5 client is answered
// with the refusal's code and goes on. A refused QoS 0 publish is dropped either way.
TEST(Batches, RefusalWithoutAnAnswerClosesAVersion3Connection) {
  Packet ping;
  ping.fixed_header.type = packets::Pingreq;
  struct Case {
    std::string name;
    uint8_t version;
    std::vector<Packet> sent;
    std::vector<std::pair<uint16_t, uint8_t>> answers;  // then a PINGRESP, or the close
    bool closes;
  };
  const Case cases[] = {
      {"3.1.1, refused by the hook",
       4,
       {PublishPacket("store/1", "a", 1, 1), PublishPacket("reject/2", "b", 1, 2),
        PublishPacket("store/3", "c", 2, 3), ping},
       {{1, 0}, {3, 0}},
       true},
      {"3.1, refused by the hook at QoS 2",
       3,
       {PublishPacket("reject/1", "a", 2, 1), ping},
       {},
       true},
      {"3.1.1, a topic no client may publish to",
       4,
       {PublishPacket("store/1", "a", 1, 1), PublishPacket("$SYS/x", "b", 1, 2), ping},
       {{1, 0}},
       true},
      {"3.1.1, refused at QoS 0",
       4,
       {PublishPacket("reject/1", "a", 0), PublishPacket("$SYS/x", "b", 0),
        PublishPacket("store/2", "c", 1, 2), ping},
       {{2, 0}},
       false},
      {"5, refused by the hook",
       5,
       {PublishPacket("store/1", "a", 1, 1), PublishPacket("reject/2", "b", 1, 2),
        PublishPacket("store/3", "c", 1, 3), ping},
       {{1, 0}, {2, packets::RejectPacketCode.code}, {3, 0}},
       false},
      {"5, a topic no client may publish to",
       5,
       {PublishPacket("$SYS/x", "b", 1, 2), ping},
       {{2, packets::TopicNameInvalidCode.code}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker b;
    auto hook = std::make_shared<BatchHook>();
    ASSERT_TRUE(b.srv->AddHook(hook, {}).ok());
    auto p = b.Connect("p", c.version, [&](Packet& pk) {
      if (c.version == 3) pk.connect->protocol_name = "MQIsdp";
    });
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendRaw(Encoded(c.sent, c.version)));
    for (const auto& [id, code] : c.answers) {
      auto ack = p->Read();
      ASSERT_TRUE(ack);
      EXPECT_TRUE(ack->fixed_header.type == packets::Puback ||
                  ack->fixed_header.type == packets::Pubrec);
      EXPECT_EQ(ack->packet_id, id);
      EXPECT_EQ(ack->reason_code, code) << id;
    }
    if (c.closes) {
      // A DISCONNECT at most (without a reason before version 5), then the close.
      auto last = p->Read();
      if (last) EXPECT_EQ(last->fixed_header.type, packets::Disconnect);
      EXPECT_TRUE(p->WaitClosed());
    } else {
      auto pong = p->Read();
      ASSERT_TRUE(pong);
      EXPECT_EQ(pong->fixed_header.type, packets::Pingresp);
    }
  }
}

// A QoS 2 publish sent again under the packet id of one waiting in the same read is judged
// against the first one answered, as one at a time: the first is taken, the second answered
// "packet identifier in use" without reaching the hook. Once that exchange is released, the id
// is free again in a later batch of the same read.
TEST(Batches, ResentPacketIdIsJudgedAgainstTheFirst) {
  Broker b;
  auto hook = std::make_shared<BatchHook>();
  ASSERT_TRUE(b.srv->AddHook(hook, {}).ok());
  auto p = b.Connect("p", 5);
  ASSERT_TRUE(p);
  Packet rel = AckPacket(packets::Pubrel, 9);
  rel.fixed_header.qos = 1;
  ASSERT_TRUE(p->SendRaw(
      Encoded({PublishPacket("store/a", "1", 2, 9), PublishPacket("store/b", "2", 1, 8),
               PublishPacket("store/c", "3", 2, 9), rel, PublishPacket("store/d", "4", 1, 9)},
              5)));
  const std::vector<std::tuple<uint8_t, uint16_t, uint8_t>> want = {
      {packets::Pubrec, 9, 0},
      {packets::Puback, 8, 0},
      {packets::Pubrec, 9, packets::PacketIDInUseCode.code},
      {packets::Pubcomp, 9, 0},
      {packets::Puback, 9, 0}};
  for (const auto& [type, id, code] : want) {
    auto ack = p->Read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->fixed_header.type, type) << id;
    EXPECT_EQ(ack->packet_id, id);
    EXPECT_EQ(ack->reason_code, code) << id;
  }
  EXPECT_EQ(hook->Batches(), (std::vector<std::vector<uint16_t>>{{9, 8}, {9}}));
}

// No more of a client's acknowledged publishes wait together than its receive quota allows, and
// a client that keeps within its receive maximum is never cut off for sending them together.
TEST(Batches, NoMoreWaitThanTheReceiveQuota) {
  Broker b([](Options& o) { o.Capabilities->ReceiveMaximum = 2; });
  auto hook = std::make_shared<BatchHook>();
  ASSERT_TRUE(b.srv->AddHook(hook, {}).ok());
  auto p = b.Connect("p", 5);
  ASSERT_TRUE(p);
  std::vector<Packet> pks;
  for (uint16_t id = 1; id <= 5; ++id) pks.push_back(PublishPacket("store/x", "v", 1, id));
  ASSERT_TRUE(p->SendRaw(Encoded(pks, 5)));
  for (uint16_t id = 1; id <= 5; ++id) {
    auto ack = p->Read();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->fixed_header.type, packets::Puback);
    EXPECT_EQ(ack->packet_id, id);
    EXPECT_EQ(ack->reason_code, 0);
  }
  EXPECT_TRUE(PingsFirst(*p));
  std::vector<uint16_t> all;
  for (const auto& batch : hook->Batches()) {
    EXPECT_LE(batch.size(), 2u);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(all, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
}

// BatchHook that also takes, without blocking, the front publishes of a read on "async/" topics
// (TryPublishBatchAsync), and answers them only when the test lets it, from the test's thread:
// "async/keep/" ones pass (delivered), "async/refuse/" ones are refused, others stored.
class AsyncBatchHook : public BatchHook {
 public:
  std::string ID() const override { return "async-batch"; }
  bool Provides(uint8_t e) const override {
    return BatchHook::Provides(e) || e == HookEvent::OnPublishBatchAsync;
  }
  size_t TryPublishBatchAsync(Client&, std::span<const Packet> pks,
                              std::function<void(PublishAnswers)> done) override {
    std::vector<Status> answers;
    std::vector<uint16_t> ids;
    for (const Packet& pk : pks) {
      if (!pk.topic_name.starts_with("async/")) break;
      ids.push_back(pk.packet_id);
      if (pk.topic_name.starts_with("async/keep/")) {
        answers.emplace_back();
      } else if (pk.topic_name.starts_with("async/refuse/")) {
        answers.push_back(packets::ImplementationSpecificErrorCode.Err());
      } else {
        answers.push_back(packets::IgnorePacketCode.Err());
      }
    }
    if (ids.empty()) return 0;
    std::lock_guard<std::mutex> l(mu_);
    taken_.push_back(ids);
    held_.push_back([done, answers] { done([answers] { return answers; }); });
    return ids.size();
  }
  // Answers what it holds; answers how many batches it held.
  size_t Release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> l(mu_);
      held.swap(held_);
    }
    for (auto& f : held) f();
    return held.size();
  }
  std::vector<std::vector<uint16_t>> Taken() {
    std::lock_guard<std::mutex> l(mu_);
    return taken_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint16_t>> taken_;
  std::vector<std::function<void()>> held_;
};

// Publishes a hook takes without blocking are answered only once it answers them, in their
// packet order, and before anything that followed them in the same read: what the hook did not
// take (a publish it leaves, a PINGREQ) is processed after, as usual. Only what the hook let
// through is delivered.
TEST(Batches, PublishesTakenWithoutBlockingAreAnsweredInOrderOnceTheHookAnswers) {
  Broker b([](Options& o) { o.ProcessOnBlockingPool = true; });
  auto hook = std::make_shared<AsyncBatchHook>();
  ASSERT_TRUE(b.srv->AddHook(hook, {}).ok());
  auto sub = b.Subscriber("s", "#");
  ASSERT_TRUE(sub);
  auto p = b.Connect("p", 5);
  ASSERT_TRUE(p);
  Packet ping;
  ping.fixed_header.type = packets::Pingreq;
  ASSERT_TRUE(p->SendRaw(
      Encoded({PublishPacket("async/keep/1", "a", 1, 1), PublishPacket("async/2", "b", 1, 2),
               PublishPacket("async/refuse/3", "c", 1, 3), PublishPacket("async/keep/4", "d", 0),
               PublishPacket("store/5", "e", 1, 5), ping, PublishPacket("async/keep/6", "f", 1, 6)},
              5)));
  // Nothing is answered while the hook holds its answers.
  for (int i = 0; i < 200 && hook->Taken().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(p->Read(300ms));
  EXPECT_EQ(NextTopic(*sub, 100ms), "");
  ASSERT_EQ(hook->Release(), 1u);
  const std::vector<std::tuple<uint8_t, uint16_t, uint8_t>> want = {
      {packets::Puback, 1, 0},
      {packets::Puback, 2, 0},
      {packets::Puback, 3, packets::ImplementationSpecificErrorCode.code},
      {packets::Puback, 5, 0},
      {packets::Pingresp, 0, 0},
      {packets::Puback, 6, 0}};
  for (const auto& [type, id, code] : want) {
    auto ack = p->Read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->fixed_header.type, type) << id;
    EXPECT_EQ(ack->packet_id, id);
    EXPECT_EQ(ack->reason_code, code) << id;
  }
  // A later read starting with such a publish is taken again.
  ASSERT_TRUE(p->Send(PublishPacket("async/7", "g", 1, 7)));
  for (int i = 0; i < 200 && hook->Taken().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(p->Read(200ms));
  ASSERT_EQ(hook->Release(), 1u);
  auto last = p->Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->fixed_header.type, packets::Puback);
  EXPECT_EQ(last->packet_id, 7);
  EXPECT_EQ(hook->Taken(), (std::vector<std::vector<uint16_t>>{{1, 2, 3, 0}, {7}}));
  // What the hook left went through OnPublishBatch, after.
  EXPECT_EQ(hook->Batches(), (std::vector<std::vector<uint16_t>>{{5}, {6}}));
  EXPECT_EQ(NextTopic(*sub), "async/keep/1");
  EXPECT_EQ(NextTopic(*sub), "async/keep/4");
  EXPECT_EQ(NextTopic(*sub), "async/keep/6");
  EXPECT_EQ(NextTopic(*sub, 200ms), "");
}

TEST(Wills, DelayedWillSweepLeavesTheReconnectedSessionsWillAlone) {
  Broker b;
  auto sub = b.Subscriber("s", "will/#");
  ASSERT_TRUE(sub);
  auto w1 = b.Connect("w", 5, [](Packet& c) {
    WithWill(c, "will/w1", 60);
    WithSessionExpiry(c, 300);
  });
  ASSERT_TRUE(w1);
  w1.reset();  // dropped: the will waits for its delay
  // The broker has ended the connection (its will waits) once the session shows it stopped.
  for (int i = 0; i < 500; ++i) {
    auto cl = b.srv->clients().Get("w");
    if (cl && cl->StopTime() != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  // The sweep runs while the reconnection is being acknowledged (between its registration and
  // the cancellation of the delayed will).
  std::atomic<bool> swept{false};
  b.hook->on_encode = [&](Client& cl, const Packet& pk) {
    if (pk.fixed_header.type == packets::Connack && cl.ID() == "w" && !swept.exchange(true)) {
      b.srv->SendDelayedLWT(NowUnix(TimeSource::Real()) + 1000);
    }
  };
  auto w2 = b.Connect(
      "w", 5,
      [](Packet& c) {
        WithWill(c, "will/w2");
        WithSessionExpiry(c, 300);
      },
      false);
  ASSERT_TRUE(w2);
  EXPECT_EQ(NextTopic(*sub), "will/w1");
  w2.reset();
  EXPECT_EQ(NextTopic(*sub), "will/w2");
}

TEST(Inflight, ResentHeldMessageIsReleasedOnce) {
  Broker b;
  auto slow = [](Packet& c) {
    c.properties.receive_maximum = 1;
    WithSessionExpiry(c, 300);
  };
  auto sub = b.Subscriber("h", "h/#", 1, 5, slow);
  auto pub = b.Connect("pub", 4);
  ASSERT_TRUE(sub && pub);
  ASSERT_TRUE(pub->Send(PublishPacket("h/1", "1", 1, 1)));
  ASSERT_TRUE(pub->Send(PublishPacket("h/2", "2", 1, 2)));
  ASSERT_TRUE(pub->ReadType(packets::Puback));
  ASSERT_TRUE(pub->ReadType(packets::Puback));
  ASSERT_EQ(NextTopic(*sub), "h/1");  // h/2 is held for send quota
  sub.reset();
  Packet ack;
  auto again = b.Dial("h", 5, &ack, slow, false);
  ASSERT_TRUE(again);
  ASSERT_TRUE(ack.session_present);
  auto first = again->ReadType(packets::Publish);
  auto second = again->ReadType(packets::Publish);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->topic_name, "h/1");
  EXPECT_EQ(second->topic_name, "h/2");
  ASSERT_TRUE(again->Send(AckPacket(packets::Puback, first->packet_id)));
  EXPECT_TRUE(PingsFirst(*again)) << "h/2 was sent again";
}

TEST(Connect, ProtocolVersionSixIsUnacceptable) {
  Broker b;
  auto p = Peer::Dial(b.port, 4);
  ASSERT_TRUE(p);
  const char connect[] = {0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 6, 2, 0, 60, 0, 1, 'v'};
  ASSERT_TRUE(p->SendRaw(std::string_view(connect, sizeof connect)));
  auto ack = p->Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->fixed_header.type, packets::Connack);
  EXPECT_EQ(ack->reason_code, 1);  // unacceptable protocol version
  EXPECT_TRUE(p->WaitClosed());
}

// True when, within five seconds, a plain MQTT connection is refused (closed without a CONNACK:
// the broker counts another connection as awaiting authentication), or with `accepted` when one
// gets its CONNACK. With `silent`, a connection kept open to that port without a byte sent: when
// a probe came first and the broker refused the silent one, it is dialled again.
bool ProbeSoon(Broker& b, bool accepted, int silent_port = 0) {
  std::unique_ptr<Peer> silent;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (silent_port != 0 && (!silent || silent->ClosedNow())) {
      silent = Peer::Dial(silent_port, 4);
      if (!silent) return false;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    auto p = Peer::Dial(b.port, 4);
    if (!p) return false;
    // A refused connection may be closed before the CONNECT is even written.
    const bool acked = p->Send(ConnectPacket("probe")) && p->Read(2s).has_value();
    if (acked == accepted) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Connections count for the memory they hold. Of the connections the budget holds, an eighth is
// kept for those being set up: a CONNECT beyond the rest is refused ("quota exceeded" on version
// 5, "server unavailable" before), and a connection beyond them all is closed as it is accepted.
// A connection that ends makes room again.
TEST(Admission, ConnectionsAreBoundedByTheirMemoryBudget) {
  Broker b([](Options& o) {
    o.ClientMemoryBytes = 1000;
    o.ClientsMemoryBudget = 8000;  // 8 connections, 7 of them authenticated
  });
  std::vector<std::unique_ptr<Peer>> in;
  for (int i = 0; i < 7; ++i) {
    in.push_back(b.Connect("c" + std::to_string(i), 5));
    ASSERT_TRUE(in.back());
  }
  for (uint8_t version : {5, 4}) {
    Packet ack;
    auto refused = b.Dial("over", version, &ack);
    ASSERT_TRUE(refused);
    // Version 3's return code 3: server unavailable.
    EXPECT_EQ(ack.reason_code, version == 5 ? packets::QuotaExceededCode.code : 3);
    EXPECT_TRUE(refused->WaitClosed());
  }
  // A connection that never sends its CONNECT takes the last place.
  EXPECT_TRUE(ProbeSoon(b, false, b.port));
  in.pop_back();
  EXPECT_TRUE(ProbeSoon(b, true));
}

TEST(Admission, HandshakesAndUpgradesCountAsUnauthenticated) {
  Broker b([](Options& o) { o.MaximumUnauthenticated = 1; }, true);
  // A TCP connection to the TLS listener that never sends its ClientHello.
  EXPECT_TRUE(ProbeSoon(b, false, b.tls_port));
  EXPECT_TRUE(ProbeSoon(b, true));  // the silent one is gone and uncounted
  // A connection to the WebSocket listener that never sends its upgrade request.
  EXPECT_TRUE(ProbeSoon(b, false, b.ws_port));
  EXPECT_TRUE(ProbeSoon(b, true));
}

TEST(Counts, RefusedDeliveries) {
  Broker b;
  auto sub = b.Subscriber("s", "#");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(b.srv->Publish("denied/x", "secret", false, 0).ok());
  ASSERT_TRUE(b.srv->Publish("open/x", "fine", false, 0).ok());
  EXPECT_EQ(NextTopic(*sub), "open/x");
  EXPECT_EQ(b.srv->info().DeliveriesRefused.load(), 1);
}

TEST(Memory, ReadBufferShrinksAfterALargePacket) {
  ReadBuffer rb;
  const size_t chunk = 2048;
  rb.need = 1 << 20;  // a large packet announced: the buffer grows as its bytes arrive
  size_t reads = 0;
  while (rb.end < rb.need) {
    std::span<uint8_t> room = rb.Room(chunk);
    ASSERT_LE(room.size() + rb.end, std::max<size_t>(rb.need, chunk));
    rb.Filled(room.size(), room.size());
    ++reads;
  }
  EXPECT_GE(rb.data.size(), size_t{1} << 20);
  EXPECT_GT(reads, 5u);  // doubling, not one allocation of the announced size
  rb.begin = rb.end;     // processed
  rb.need = 0;
  rb.Room(chunk);
  EXPECT_LE(rb.data.capacity(), 4 * chunk);
  rb.Release();
  EXPECT_EQ(rb.data.capacity(), std::string().capacity());
}

TEST(Memory, ReadBufferGrowsWithTheBytesThatArrive) {
  // A large packet announced, then its bytes one at a time (a WebSocket frame each): the room
  // offered follows what arrived, never what was announced.
  ReadBuffer rb;
  const size_t chunk = 2048;
  rb.need = size_t{256} << 20;
  for (int i = 0; i < 64; ++i) {
    std::span<uint8_t> room = rb.Room(chunk);
    rb.Filled(1, room.size());
  }
  EXPECT_EQ(rb.end, 64u);
  EXPECT_LE(rb.data.size(), 2 * chunk);
}

TEST(Memory, OneSharedPayloadForEverySubscriber) {
  Broker b;
  std::mutex mu;
  std::vector<const char*> seen;
  for (int id : {1, 2}) {
    ASSERT_TRUE(b.srv
                    ->Subscribe("share/#", id,
                                [&](Client&, const packets::Subscription&, const Packet& pk) {
                                  std::lock_guard<std::mutex> l(mu);
                                  seen.push_back(pk.payload.data());
                                })
                    .ok());
  }
  packets::Payload body(std::string(4096, 'p'));
  ASSERT_TRUE(b.srv->Publish("share/x", body, false, 0).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], body.data());
  EXPECT_EQ(seen[1], body.data());
}

TEST(Memory, OutboundQueueIsBoundedInBytes) {
  Broker b([](Options& o) { o.MaximumClientPendingBytes = 64 * 1024; });
  // A subscriber that never reads, behind a small receive window.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(b.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  packets::ByteBuffer out;
  Packet c = ConnectPacket("stalled");
  c.protocol_version = 4;
  ASSERT_TRUE(c.Encode(out).ok());
  Packet sub = SubscribePacket(1, "flood/#", 0);
  sub.protocol_version = 4;
  ASSERT_TRUE(sub.Encode(out).ok());
  ASSERT_EQ(write(fd, out.Str().data(), out.Str().size()), static_cast<ssize_t>(out.Str().size()));
  // The SUBACK is in before the flood: the session is subscribed.
  for (int i = 0; i < 500 && b.srv->info().Subscriptions.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(b.srv->info().Subscriptions.load(), 1);
  // 4 MB in 1,000 messages: far below the count bound, far above the byte bound once the
  // sockets' buffers are full.
  packets::Payload kb(std::string(4096, 'z'));
  // Each publish whose copy the stalled subscriber could not take says so to its publisher.
  int64_t missed = 0;
  for (int i = 0; i < 1000; ++i) {
    Status st = b.srv->Publish("flood/t", kb, false, 0);
    if (st.ok()) continue;
    EXPECT_TRUE(packets::IsCode(st, packets::TooManyPendingWritesCode)) << st.error().message();
    ++missed;
  }
  EXPECT_GT(b.srv->info().MessagesDropped.load(), 0);
  EXPECT_EQ(missed, b.srv->info().MessagesDropped.load());
  close(fd);
}

}  // namespace
}  // namespace nerra::mqtt
