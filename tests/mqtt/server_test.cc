// The broker without sockets: options, the hook dispatcher, in-process publish and subscribe,
// restore from a storage hook, the expiry sweeps and the persistence records.
#include "mqtt/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "mqtt/storage.h"

namespace nerra::mqtt {
namespace {

using packets::Packet;

// Only records at error level pass, so the broker's routine logging stays out of the test output.
log::Logger Quiet() { return log::Logger(log::NewTextHandler(log::Level::kError, 2)); }

// Capabilities stays unset here. A Server fills it in when it is built, but a test that builds a
// Client by hand must call EnsureDefaults itself first. The clock is the real one, the same source
// the sweep tests read through NowUnix.
Options QuietOptions() {
  Options o;
  o.Logger = Quiet();
  o.Time = &TimeSource::Real();
  return o;
}

// Records events and answers as configured.
class TestHook : public HookBase {
 public:
  // With the default empty list the hook registers but provides no event, so the dispatcher passes
  // it over even though its overrides exist and would answer.
  explicit TestHook(std::string id, std::vector<uint8_t> events = {})
      : id_(std::move(id)), events_(std::move(events)) {}
  std::string ID() const override { return id_; }
  // The list given at construction decides which overrides take part. An event left out of it is
  // not dispatched here, whatever the fields below are set to.
  bool Provides(uint8_t e) const override {
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  // The config is ignored. The text "boom" should come back wrapped in the error of Hooks::Add,
  // which names the hook as well.
  Status Init(const std::any& config) override {
    if (fail_init) return Error::New("boom");
    return OkStatus();
  }
  // The call is counted before the answer is given, so a test can tell a hook that refused from
  // one that was not asked.
  bool OnConnectAuthenticate(Client&, const Packet&) override {
    ++auth_calls;
    return allow;
  }
  // Shares the allow flag with authentication, so switching it off refuses both.
  bool OnACLCheck(Client&, const std::string&, bool) override { return allow; }
  // Each hook that runs leaves its id in the topic, which makes the order of the chain readable:
  // "t" through a and then b becomes "t+a+b". A configured error is returned before the packet is
  // changed.
  Result<Packet> OnPacketRead(Client&, Packet pk) override {
    if (read_error) return read_error->Err();
    pk.topic_name += "+" + id_;
    return pk;
  }
  // Adds one "!" for each hook that ran, so the payload's length tells how many did.
  Result<Packet> OnPublish(Client&, Packet pk) override {
    if (publish_error) return publish_error->Err();
    pk.payload += "!";
    return pk;
  }
  // Keeps repeats, because the in-flight sweep is expected to report the same packet id twice.
  void OnQosDropped(Client&, const Packet& pk) override { dropped.push_back(pk.packet_id); }
  void OnClientExpired(Client& cl) override { expired.push_back(cl.ID()); }
  // The cause is dropped and only the client id and the expire flag are kept, in the order of the
  // calls.
  void OnDisconnect(Client& cl, const Status&, bool expire) override {
    disconnects.emplace_back(cl.ID(), expire);
  }
  // The three Stored methods hand out copies of the vectors below. A test must fill those before
  // Serve, since the restored sessions are already expected when it returns.
  Result<std::vector<hooks::storage::Client>> StoredClients() override { return clients; }
  Result<std::vector<hooks::storage::Subscription>> StoredSubscriptions() override {
    return subscriptions;
  }
  Result<std::vector<hooks::storage::Message>> StoredRetainedMessages() override {
    return retained;
  }

  // These settings are read anew at each call, so a test that keeps its own pointer to the hook
  // can change them after Add and see the effect at the next event.
  bool allow = true;
  bool fail_init = false;
  int auth_calls = 0;
  // Unset means the packet is changed and passed on; set means this code is returned as the error
  // instead.
  std::optional<packets::Code> read_error;
  std::optional<packets::Code> publish_error;
  std::vector<uint16_t> dropped;
  std::vector<std::string> expired;
  std::vector<std::pair<std::string, bool>> disconnects;
  std::vector<hooks::storage::Client> clients;
  std::vector<hooks::storage::Subscription> subscriptions;
  std::vector<hooks::storage::Message> retained;

 private:
  std::string id_;
  std::vector<uint8_t> events_;
};

// Checks what the server does with missing settings, and which given ones it keeps or replaces.
TEST(Server, DefaultsAndGivenCapabilities) {
  Server a(QuietOptions());
  const Capabilities& c = *a.options().Capabilities;
  EXPECT_EQ(c.MaximumClients, INT64_MAX);
  EXPECT_EQ(c.MaximumMessageExpiryInterval, 86400);
  EXPECT_EQ(c.ReceiveMaximum, 1024);
  EXPECT_EQ(c.MaximumInflight, 8192);
  EXPECT_EQ(a.options().SysTopicResendInterval, 1);
  EXPECT_EQ(a.options().ClientNetWriteBufferSize, 2048);
  EXPECT_EQ(a.info().Version, "2.7.9");

  Options o = QuietOptions();
  o.Capabilities = std::make_shared<Capabilities>();
  // A zero in-flight limit counts as not given and becomes 8192, while a zero QoS is a real choice
  // and is kept.
  o.Capabilities->MaximumInflight = 0;
  o.Capabilities->MaximumQos = 0;
  // The packet id limit cannot be lowered from outside: the 7 is overwritten with 65535.
  o.Capabilities->maximumPacketID = 7;
  // This switch makes the server register its own client under the id "inline" when it is built.
  o.InlineClient = true;
  Server b(std::move(o));
  EXPECT_EQ(b.options().Capabilities->MaximumInflight, 8192);
  EXPECT_EQ(b.options().Capabilities->MaximumQos, 0);  // a given zero stays
  EXPECT_EQ(b.options().Capabilities->maximumPacketID, 65535u);
  ASSERT_NE(b.clients().Get("inline"), nullptr);
  EXPECT_TRUE(b.clients().Get("inline")->Inline());
}

TEST(Server, ListenerRegistration) {
  Server s(QuietOptions());
  auto m1 = std::make_shared<listeners::MockListener>("m", "x");
  ASSERT_TRUE(s.AddListener(m1).ok());
  // Same id but a different object and address: the id alone decides that it is a duplicate.
  auto m2 = std::make_shared<listeners::MockListener>("m", "y");
  Status st = s.AddListener(m2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "listener id already exists");
  EXPECT_FALSE(m2->IsListening());  // never initialised
  auto bad = std::make_shared<listeners::MockListener>("bad", "z");
  // The mock then fails when the server initialises it, and its error must reach the caller
  // unchanged.
  bad->ErrListen = true;
  EXPECT_EQ(s.AddListener(bad).error().message(), "listen failure");
  // Types are matched in any case; unknown types are skipped.
  listeners::Config mock, unknown;
  mock.Type = "MOCK";
  mock.ID = "m3";
  unknown.Type = "nope";
  unknown.ID = "n";
  // The unknown type does not fail the call, so a success here does not mean that each entry
  // became a listener. Only the lookups below tell.
  ASSERT_TRUE(s.AddListenersFromConfig({mock, unknown}).ok());
  EXPECT_TRUE(s.listeners().Get("m3").second);
  EXPECT_FALSE(s.listeners().Get("n").second);
}

// Each kind of event joins the answers of several hooks by its own rule. Hooks run in the order
// they were added, so a goes before b in each case below.
TEST(Hooks, Combinations) {
  Hooks hooks(Quiet());
  auto a = std::make_shared<TestHook>(
      "a", std::vector<uint8_t>{OnConnectAuthenticate, OnPacketRead, OnPublish});
  auto b = std::make_shared<TestHook>(
      "b", std::vector<uint8_t>{OnConnectAuthenticate, OnPacketRead, OnPublish});
  auto silent = std::make_shared<TestHook>("silent");
  auto broken = std::make_shared<TestHook>("broken");
  broken->fail_init = true;
  ASSERT_TRUE(hooks.Add(a, {}).ok());
  ASSERT_TRUE(hooks.Add(b, {}).ok());
  ASSERT_TRUE(hooks.Add(silent, {}).ok());
  Status st = hooks.Add(broken, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed initialising broken hook: boom");
  // The hook whose Init failed is not kept: four were offered and three remain.
  EXPECT_EQ(hooks.Len(), 3);

  // ClientOps holds plain pointers to these locals. They are declared before the client so that
  // they are destroyed after it.
  Options o = QuietOptions();
  o.EnsureDefaults();
  system::Info info;
  log::Logger lg = Quiet();
  Client cl(nullptr, ClientOps{&o, &info, &hooks, &lg});
  Packet pk;

  // Any true: the second is asked only when the first refuses.
  EXPECT_TRUE(hooks.OnConnectAuthenticate(cl, pk));
  // a allowed the client, so the question ended there.
  EXPECT_EQ(b->auth_calls, 0);
  a->allow = false;
  EXPECT_TRUE(hooks.OnConnectAuthenticate(cl, pk));
  EXPECT_EQ(b->auth_calls, 1);

  // Chain, reject ends; other errors are skipped.
  pk.topic_name = "t";
  auto r = hooks.OnPacketRead(cl, pk);
  ASSERT_TRUE(r.ok());
  // Each hook gets the packet returned by the one before it.
  EXPECT_EQ(r->topic_name, "t+a+b");
  // This error only drops a's turn: b receives the packet as it was before a, so the topic is
  // "t+b" without "+a".
  a->read_error = packets::ImplementationSpecificErrorCode;
  r = hooks.OnPacketRead(cl, pk);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->topic_name, "t+b");
  // This code differs from the one above in that it stops the chain, and b cannot rescue the
  // packet.
  a->read_error = packets::RejectPacketCode;
  r = hooks.OnPacketRead(cl, pk);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(packets::IsCode(r.error(), packets::RejectPacketCode));

  // OnPublish: any error ends the chain with the packet as received.
  pk.payload = "p";
  auto [out, err] = hooks.OnPublish(cl, pk);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(out.payload, "p!!");
  // a has already made the payload "p!" when b fails. The result must still be "p", so the
  // dispatcher has to keep the received packet aside while the chain runs.
  b->publish_error = packets::IgnorePacketCode;
  auto [out2, err2] = hooks.OnPublish(cl, pk);
  EXPECT_TRUE(packets::IsCode(err2, packets::IgnorePacketCode));
  EXPECT_EQ(out2.payload, "p");
  hooks.Stop();
}

// A hook that judges network clients' publishes only is not asked about the in-process
// client's: they go by it as they are, refused by none, while a hook without the flag still
// judges them.
TEST(Hooks, NetworkOnlyHookIsNotAskedAboutInProcessPublishes) {
  Hooks hooks(Quiet());
  auto net =
      std::make_shared<TestHook>("net", std::vector<uint8_t>{OnPublish, OnPublishNetworkOnly});
  // Refusing makes it visible if the hook is asked by mistake: the in-process publish would then
  // fail.
  net->publish_error = packets::RejectPacketCode;
  ASSERT_TRUE(hooks.Add(net, {}).ok());
  Options o = QuietOptions();
  o.EnsureDefaults();
  system::Info info;
  log::Logger lg = Quiet();
  Client network(nullptr, ClientOps{&o, &info, &hooks, &lg});
  Client in_process(nullptr, ClientOps{&o, &info, &hooks, &lg});
  // The two clients are built alike. Only this call, with true as its last argument, marks the
  // second one as in-process.
  in_process.SetIdentity("inline", "local", true);
  Packet pk;
  pk.payload = "p";

  // Tells whether at least one hook would be asked about this client's publishes, without running
  // any.
  EXPECT_TRUE(hooks.JudgesPublishOf(network));
  EXPECT_FALSE(hooks.JudgesPublishOf(in_process));
  auto [refused, why] = hooks.OnPublish(network, pk);
  EXPECT_TRUE(packets::IsCode(why, packets::RejectPacketCode));
  auto [passed, none] = hooks.OnPublish(in_process, pk);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(passed.payload, "p");

  // One hook without the flag is enough to turn the answer for the in-process client to true.
  auto every = std::make_shared<TestHook>("every", std::vector<uint8_t>{OnPublish});
  ASSERT_TRUE(hooks.Add(every, {}).ok());
  EXPECT_TRUE(hooks.JudgesPublishOf(in_process));
  auto [changed, ok] = hooks.OnPublish(in_process, pk);
  EXPECT_TRUE(ok.ok());
  // A single "!" and no error: the new hook ran, while the refusing one was still passed over.
  EXPECT_EQ(changed.payload, "p!");
  hooks.Stop();
}

// With nobody to ask, permission questions are answered with no, so a broker without an allowing
// hook admits nobody.
TEST(Hooks, NoHookRefusesEverything) {
  Hooks hooks(Quiet());
  Options o = QuietOptions();
  o.EnsureDefaults();
  system::Info info;
  log::Logger lg = Quiet();
  Client cl(nullptr, ClientOps{&o, &info, &hooks, &lg});
  EXPECT_FALSE(hooks.OnConnectAuthenticate(cl, Packet{}));
  EXPECT_FALSE(hooks.OnACLCheck(cl, "t", true));
  // True needs a hook that provides one of the listed events, and here there is none.
  EXPECT_FALSE(hooks.Provides({StoredClients, StoredSysInfo}));
  // A query for stored data is not a permission: without a hook it succeeds and returns an empty
  // record instead of an error.
  auto sys = hooks.StoredSysInfo();
  ASSERT_TRUE(sys.ok());
  EXPECT_TRUE(sys->Info.Version.empty());
  hooks.Stop();
}

// The server's own client publishes and subscribes by direct calls. Nothing here waits before
// checking the results, so handlers must have run by the time the call returns.
TEST(Server, InlinePublishAndSubscribe) {
  Options o = QuietOptions();
  // Built without InlineClient, so that publishing in-process must fail with a message naming the
  // option.
  Server off(QuietOptions());
  EXPECT_EQ(off.Publish("a", "x", false, 0).error().message(),
            "please set Options.InlineClient=true to use this feature");
  o.InlineClient = true;
  Server s(std::move(o));
  ASSERT_TRUE(
      s.AddHook(std::make_shared<TestHook>("allow", std::vector<uint8_t>{OnACLCheck}), {}).ok());
  // A missing handler is refused when subscribing, before there is a message to deliver.
  EXPECT_TRUE(packets::IsCode(s.Subscribe("a/#", 1, nullptr), packets::InlineHandlerInvalidCode));
  // In MQTT "#" may stand only as the last level of a filter, so "a/#/b" is invalid.
  EXPECT_TRUE(packets::IsCode(s.Subscribe("a/#/b", 1, [](auto&, auto&, auto&) {}),
                              packets::TopicFilterInvalidCode));
  // Published before the subscription exists, so only the retained copy can reach the handler.
  ASSERT_TRUE(s.Publish("a/kept", "r", true, 1).ok());
  std::vector<std::string> got;
  ASSERT_TRUE(
      s.Subscribe("a/#", 1, [&](Client& cl, const packets::Subscription&, const Packet& pk) {
         EXPECT_EQ(cl.ID(), "inline");
         // The handler writes to a local by reference, which works because deliveries end with the
         // Unsubscribe below, well within the vector's life.
         got.push_back(pk.topic_name + "=" + pk.payload.str());
       }).ok());
  EXPECT_EQ(got, std::vector<std::string>{"a/kept=r"});  // the retained message, at once
  ASSERT_TRUE(s.Publish("a", "live", false, 2).ok());    // "a/#" matches "a"
  EXPECT_EQ(got.back(), "a=live");
  // The filter and the number 1 together name the subscription, so both must match those given to
  // Subscribe.
  ASSERT_TRUE(s.Unsubscribe("a/#", 1).ok());
  ASSERT_TRUE(s.Publish("a", "gone", false, 0).ok());
  // Still the two earlier messages: "gone" was not delivered.
  EXPECT_EQ(got.size(), 2u);
  // Of the three publishes only "a/kept" carried the retain flag.
  EXPECT_EQ(s.info().Retained.load(), 1);
}

// Follows sessions, a subscription and a retained message from the storage hook into the server,
// and then out again through the three sweeps. The sweeps take the current time as an argument, so
// expiry is tested without sleeping.
TEST(Server, RestoreAndSweeps) {
  Options o = QuietOptions();
  o.Capabilities = std::make_shared<Capabilities>();
  // Both limits are in seconds and drive the sweeps below: 10 for a session without a connection,
  // 100 for a message.
  o.Capabilities->MaximumSessionExpiryInterval = 10;
  o.Capabilities->MaximumMessageExpiryInterval = 100;
  Server s(std::move(o));
  auto hook = std::make_shared<TestHook>(
      "store", std::vector<uint8_t>{StoredClients, StoredSubscriptions, StoredRetainedMessages,
                                    OnClientExpired, OnDisconnect, OnQosDropped});
  hooks::storage::Client kept;
  kept.ID = "kept";
  kept.ProtocolVersion = 4;
  // Copied from kept, so that the two sessions differ only in their id and the clean flag.
  hooks::storage::Client clean = kept;
  clean.ID = "clean";
  clean.Clean = true;
  hook->clients = {kept, clean};
  hooks::storage::Subscription sub;
  // Stored subscriptions point to their session by client id, so this must match a restored
  // client.
  sub.Client = "kept";
  sub.Filter = "k/#";
  hook->subscriptions = {sub};
  hooks::storage::Message old;
  old.TopicName = "old";
  old.Payload = "v";
  old.FixedHeader.type = packets::Publish;
  old.FixedHeader.retain = true;
  // One second after the Unix epoch, so the message is past the 100 second limit at any present
  // time.
  old.Created = 1;
  hook->retained = {old};
  // The hook must be in place before Serve, which is where its records are picked up.
  ASSERT_TRUE(s.AddHook(hook, {}).ok());
  ASSERT_TRUE(s.Serve().ok());

  // Each restored session gets a disconnect event, in stored order. The flag is true for the clean
  // one, which is why it is gone from the client list below.
  EXPECT_EQ(hook->disconnects,
            (std::vector<std::pair<std::string, bool>>{{"kept", false}, {"clean", true}}));
  auto cl = s.clients().Get("kept");
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(s.clients().Get("clean"), nullptr);
  EXPECT_EQ(cl->OwnSubscriptions().Len(), 1u);
  // Restoring fills two places, the client's own list and the topic index used for delivery. One
  // without the other would break either delivery or later removal.
  EXPECT_EQ(s.topics().Subscribers("k/x").Subscriptions.count("kept"), 1u);

  // In-flight expiry: two drop events, the second with only the packet id.
  Packet inflight;
  inflight.fixed_header.type = packets::Publish;
  inflight.packet_id = 42;
  // Created 1000 seconds ago, ten times the limit, so the sweep must drop it.
  inflight.created = NowUnix(TimeSource::Real()) - 1000;
  cl->InflightStore().Set(inflight);
  s.ClearExpiredInflights(NowUnix(TimeSource::Real()));
  EXPECT_EQ(hook->dropped, (std::vector<uint16_t>{42, 42}));

  // The retained message is far past the maximum message expiry.
  s.ClearExpiredRetainedMessages(NowUnix(TimeSource::Real()));
  EXPECT_TRUE(s.topics().Messages("old").empty());

  // The limit is exclusive: at t + 10 the session is exactly as old as the maximum and stays, at t
  // + 11 it is past it and goes.
  int64_t t = cl->StopTime();
  s.ClearExpiredClients(t + 10);
  EXPECT_NE(s.clients().Get("kept"), nullptr);
  s.ClearExpiredClients(t + 11);
  EXPECT_EQ(s.clients().Get("kept"), nullptr);
  // The clean session is not in the list: it left during the restore, without an expiry event.
  EXPECT_EQ(hook->expired, std::vector<std::string>{"kept"});
  // Expiry must also clear the topic index, or messages would still be matched to a client that no
  // longer exists.
  EXPECT_TRUE(s.topics().Subscribers("k/x").Subscriptions.empty());
  ASSERT_TRUE(s.Close().ok());
}

// Uses a client with no connection (the null first argument) to test id allocation, writing and
// stopping without a socket.
TEST(Client, PacketIDsWritesAndStop) {
  Options o = QuietOptions();
  o.EnsureDefaults();
  system::Info info;
  Hooks hooks(Quiet());
  log::Logger lg = Quiet();
  Client cl(nullptr, ClientOps{&o, &info, &hooks, &lg});
  auto first = cl.NextPacketID();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);
  Packet pk;
  pk.fixed_header.type = packets::Publish;
  // The counter is wider than a packet id on purpose: a 16-bit one would wrap from 65535 to 0 and
  // the loop would not end. Zero is left out because MQTT does not allow it as a packet id.
  for (uint32_t id = 1; id <= 65535; ++id) {
    pk.packet_id = static_cast<uint16_t>(id);
    cl.InflightStore().Set(pk);
  }
  // Each of the 65535 ids is in flight, so the search must give up with an error rather than hand
  // out a used id or loop forever.
  auto none = cl.NextPacketID();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(packets::IsCode(none.error(), packets::QuotaExceededCode));
  // With a single id free, the search has to reach it wherever it starts from.
  cl.InflightStore().Delete(300);
  auto freed = cl.NextPacketID();
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(*freed, 300);

  // A session without a connection accepts writes and writes nothing.
  Packet ping;
  ping.fixed_header.type = packets::Pingresp;
  EXPECT_TRUE(cl.WritePacket(ping).ok());
  // The write succeeded but is not counted, since no bytes left the process.
  EXPECT_EQ(info.PacketsSent.load(), 0);

  cl.Stop(packets::SessionTakeoverCode.Err());
  int64_t t = cl.StopTime();
  // Only the first Stop counts: a later one must not replace the cause or move the stop time, from
  // which session expiry is measured.
  cl.Stop(packets::ServerShuttingDownCode.Err());
  ASSERT_TRUE(cl.StopCause().has_value());
  EXPECT_TRUE(packets::IsCode(*cl.StopCause(), packets::SessionTakeoverCode));
  EXPECT_EQ(cl.StopTime(), t);
  EXPECT_TRUE(cl.Closed());
  // The same write succeeded before Stop, so it is the stopped state that refuses it, not the
  // missing connection.
  EXPECT_EQ(cl.WritePacket(ping).error().message(), "connection not open");
}

// The client offers larger values than the server or its own session allows, and each must be
// lowered to the smaller one.
TEST(Client, ParseConnect) {
  Options o = QuietOptions();
  o.Capabilities = std::make_shared<Capabilities>();
  // Set before EnsureDefaults, which replaces only a zero here, so the 50 stays.
  o.Capabilities->MaximumInflight = 50;
  o.EnsureDefaults();
  system::Info info;
  Hooks hooks(Quiet());
  log::Logger lg = Quiet();
  Client cl(nullptr, ClientOps{&o, &info, &hooks, &lg});
  Packet pk;
  pk.fixed_header.type = packets::Connect;
  pk.protocol_version = 5;
  pk.properties.receive_maximum = 70;
  pk.properties.session_expiry_interval = 60;
  // The flag marks the interval as sent by the client.
  pk.properties.session_expiry_interval_flag = true;
  pk.connect->will_flag = true;
  pk.connect->will_topic = "w";
  pk.connect->will_payload = "x";
  pk.connect->will_properties.will_delay_interval = 600;
  // The CONNECT carries no client id, so the client must make one of 20 characters and report it
  // as the assigned id.
  cl.ParseConnect("t1", pk);
  EXPECT_EQ(cl.ID().size(), 20u);
  EXPECT_EQ(cl.ConnectProperties().assigned_client_id, cl.ID());
  // The client asks for 70 but the server holds at most 50 in flight, so min(70, 50) = 50 also
  // becomes the send quota.
  EXPECT_EQ(cl.ConnectProperties().receive_maximum, 50);
  EXPECT_EQ(cl.InflightStore().MaximumSendQuota(), 50);
  // The receive quota follows the server's own default of 1024 and does not depend on what the
  // client offered.
  EXPECT_EQ(cl.InflightStore().MaximumReceiveQuota(), 1024);
  EXPECT_EQ(cl.PendingWill().WillDelayInterval, 60u);  // lowered to the session expiry
  EXPECT_EQ(cl.Listener(), "t1");
}

// Runs one real connection through a TCP listener, from binding to the server's shutdown.
TEST(Listeners, TCPAddressCloseAndWaitForConnections) {
  Server s(QuietOptions());
  // Authentication and topic access both need a hook that allows them, or the CONNECT below would
  // be refused.
  ASSERT_TRUE(s.AddHook(std::make_shared<TestHook>(
                            "allow", std::vector<uint8_t>{OnConnectAuthenticate, OnACLCheck}),
                        {})
                  .ok());
  listeners::Config c;
  c.ID = "t";
  // Port 0 lets the system choose a free port. The listener reports this text until AddListener
  // binds it, and the real port after that.
  c.Address = "127.0.0.1:0";
  auto tcp = listeners::NewTCP(c);
  EXPECT_EQ(tcp->Address(), "127.0.0.1:0");
  ASSERT_TRUE(s.AddListener(tcp).ok());
  std::string addr = tcp->Address();
  ASSERT_NE(addr, "127.0.0.1:0");
  // Takes what follows the last colon as the port.
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  ASSERT_TRUE(s.Serve().ok());

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // CONNECT, MQTT 3.1.1, client id "w", keep alive 60.
  const unsigned char connect_pk[] = {0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60, 0, 1, 'w'};
  // The second byte, 13, is the length of what follows it: 2 + 4 for the protocol name, 1 for the
  // level, 1 for the flags, 2 for keep alive and 2 + 1 for the client id. Changing the id means
  // changing this number too.
  ASSERT_EQ(write(fd, connect_pk, sizeof connect_pk), static_cast<ssize_t>(sizeof connect_pk));
  unsigned char ack[4];
  // A 3.1.1 CONNACK has four bytes: the type 0x20, a length of 2, the session flag and the return
  // code, where 0 means accepted.
  ASSERT_EQ(read(fd, ack, 4), 4);
  EXPECT_EQ(ack[0], 0x20);
  EXPECT_EQ(ack[3], 0);

  // Close disconnects the client and returns only once its connection task has ended.
  ASSERT_TRUE(s.Close().ok());
  EXPECT_EQ(s.info().ClientsConnected.load(), 0);
  unsigned char buf[8];
  ssize_t n = read(fd, buf, sizeof buf);
  ASSERT_GE(n, 2);
  EXPECT_EQ(buf[0], 0xE0);  // a version 3.1.1 DISCONNECT is the bare fixed header
  // A read of zero bytes means the server closed its side after the DISCONNECT.
  EXPECT_EQ(read(fd, buf, sizeof buf), 0);
  close(fd);

  int calls = 0;
  tcp->Close([&](const std::string&) { ++calls; });  // already closed: no second callback
  EXPECT_EQ(calls, 0);
}

// Pins the stored text exactly, since records written earlier must stay readable, and checks what
// reading leaves alone.
TEST(StorageRecords, JSONRoundTrips) {
  hooks::storage::Message m;
  m.TopicName = "a/b";
  m.Payload = "hi";
  m.PacketID = 7;
  m.FixedHeader.type = packets::Publish;
  m.FixedHeader.qos = 1;
  m.FixedHeader.dup = true;
  m.Properties.User = {{"k", "v"}};
  auto text = hooks::storage::MarshalBinary(m);
  ASSERT_TRUE(text.ok());
  // The comparison covers key order and omissions: the unset client, origin and times are missing,
  // while the fixed header is written in full with its zeros. The payload "hi" appears in base64
  // as "aGk=".
  EXPECT_EQ(*text,
            R"({"properties":{"user":[{"k":"k","v":"v"}]},"payload":"aGk=","topic_name":"a/b",)"
            R"("fixedheader":{"remaining":0,"type":3,"qos":1,"dup":true,"retain":false},)"
            R"("packet_id":7})");
  hooks::storage::Message back;
  ASSERT_TRUE(hooks::storage::UnmarshalBinary(*text, back).ok());
  Packet pk = back.ToPacket();
  EXPECT_TRUE(pk.fixed_header.dup);
  EXPECT_EQ(pk.packet_id, 7);
  EXPECT_EQ(pk.payload, "hi");
  EXPECT_EQ(pk.properties.user.size(), 1u);

  hooks::storage::Client c;
  c.ID = "x";
  // Empty text is not an error, and the record keeps the id it had.
  ASSERT_TRUE(hooks::storage::UnmarshalBinary("", c).ok());
  EXPECT_EQ(c.ID, "x");
  EXPECT_FALSE(hooks::storage::UnmarshalBinary("{not json", c).ok());
  // Unknown keys are ignored, and the id, which is absent from this text, keeps its earlier value.
  ASSERT_TRUE(hooks::storage::UnmarshalBinary(R"({"clean":true,"unknown":1})", c).ok());
  EXPECT_TRUE(c.Clean);
  EXPECT_EQ(c.ID, "x");

  hooks::storage::SystemInfo si;
  si.Info.Retained = 5;
  si.T = "sysinfo";
  auto st = hooks::storage::MarshalBinary(si);
  ASSERT_TRUE(st.ok());
  hooks::storage::SystemInfo si2;
  ASSERT_TRUE(hooks::storage::UnmarshalBinary(*st, si2).ok());
  // The counters and the t field take different paths through the code but share one JSON object,
  // so both are checked.
  EXPECT_EQ(si2.Info.Retained.load(), 5);
  EXPECT_EQ(si2.T, "sysinfo");

  system::Info live;
  // The copy must be detached: the count set on the original afterwards does not show in it.
  system::Info copy = live.Clone();
  live.BytesSent = 10;
  EXPECT_EQ(copy.BytesSent.load(), 0);
}

}  // namespace
}  // namespace nerra::mqtt
