// Bytes from real MQTT clients (mosquitto_pub, mosquitto_sub, paho-mqtt) decode to the expected
// packets, and the clients accept the packets our encoders write. A small scripted peer on
// 127.0.0.1 records every packet a client sends and answers it with our own encoders.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/packets/packets.h"
#include "test_util.h"

namespace nerra::mqtt::packets {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  // If the shell can't be started the result is empty, which the callers then see as missing
  // output or as a client that never connected.
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Waits for the command to exit, so the client process is finished when the output is returned.
  pclose(f);
  return out;
}

// True when the check command exits with status 0. Its output is discarded to keep it out of the
// test log. The tests use this to skip themselves on machines without the client.
bool HaveTool(const std::string& check) {
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

// A one-connection MQTT peer: accepts one client, decodes each packet it sends, answers it and
// stops at DISCONNECT, at end of stream or at the deadline.
class CapturePeer {
 public:
  struct Options {
    // After a SUBACK, send a QoS 0 PUBLISH of this topic and payload (when the topic is set).
    std::string publish_topic;
    std::string publish_payload;
    // Goes out with the PUBLISH that follows a SUBACK. Tests fill it for version 5 alone, as older
    // versions have no properties.
    Properties publish_properties;
  };

  // Listens before returning, so a client started right after construction can connect even if the
  // thread hasn't reached accept yet: the kernel queues the connection.
  explicit CapturePeer(Options opts) : opts_(std::move(opts)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel test runs don't collide.
    addr.sin_port = 0;
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 1), 0);
    socklen_t len = sizeof addr;
    // Reads back the address to learn which port was picked. It has to come after bind.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses the listening socket at once. In the constructor body all
    // members exist already, including the vectors declared after thread_.
    thread_ = std::thread([this] { Serve(); });
  }
  ~CapturePeer() {
    // Join comes before close: the thread may still be polling the socket, and destroying a
    // std::thread that is still joinable ends the program. If no client ever connects, this waits
    // until Serve reaches its deadline.
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  // Needs no join, since port_ is set before the thread starts and doesn't change afterwards.
  int port() const { return port_; }
  // Waits for the connection to end, then returns what was received.
  const std::vector<Packet>& Received() {
    // Serve fills the vectors without a lock, so the join is what makes reading them correct. A
    // second call finds nothing to join and returns at once. The reference is valid as long as the
    // peer lives.
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // Every byte the client sent.
  const std::string& Raw() {
    if (thread_.joinable()) thread_.join();
    return raw_;
  }
  const std::vector<std::string>& Errors() {
    if (thread_.joinable()) thread_.join();
    return errors_;
  }

 private:
  void Serve() {
    // One deadline covers both waiting for the client and talking to it.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int fd = -1;
    while (fd < 0 && Clock::now() < deadline) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Polls in steps of 200 ms, so that the loop gets back to the deadline check instead of
      // blocking in accept.
      if (poll(&p, 1, 200) > 0) fd = accept(listen_fd_, nullptr, nullptr);
    }
    if (fd < 0) {
      errors_.push_back("no client connected");
      return;
    }
    // Holds bytes that don't form a whole packet yet. One read may bring half a packet or several
    // at once.
    std::string in;
    // Stays 0 until a CONNECT tells the version, which later packets need in order to be decoded.
    uint8_t version = 0;
    bool done = false;
    while (!done && Clock::now() < deadline) {
      // Decode every whole packet that has arrived.
      while (!done) {
        // The scan has three outcomes: an error for a bad header, an empty value when more bytes
        // are needed, and a header once it is complete.
        auto scan = ScanFixedHeader(in);
        if (!scan.ok()) {
          errors_.push_back("header: " + scan.error().message());
          done = true;
          break;
        }
        if (!scan->has_value()) break;
        // The header size plus the remaining length gives the packet's full size. For 40 02 00 01
        // that is 2 + 2 = 4 bytes.
        size_t total = (*scan)->size + static_cast<size_t>((*scan)->header.remaining);
        if (in.size() < total) break;
        auto pk = DecodePacket(std::string_view(in).substr(0, total), version);
        // Removes exactly one packet, so the next scan starts at the following fixed header.
        in.erase(0, total);
        if (!pk.ok()) {
          errors_.push_back("decode: " + pk.error().message());
          done = true;
          break;
        }
        // Has to happen before Answer, because the CONNACK must already be encoded in the client's
        // version.
        if (pk->fixed_header.type == Connect) version = pk->protocol_version;
        // Recorded before the answer decides whether to stop, so the final DISCONNECT is in the
        // list too.
        received_.push_back(*pk);
        done = Answer(fd, *pk, version);
      }
      if (done) break;
      pollfd p{fd, POLLIN, 0};
      // A timeout isn't an error: the loop goes round and checks the deadline again.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      // Zero means the client closed the connection. This ends the loop without an entry in
      // errors_, so tests look for the DISCONNECT packet themselves.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // A second copy is kept because the decoding loop erases from the other buffer as it goes.
      raw_.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }

  void Send(int fd, Packet pk, uint8_t version) {
    // The packet is taken by value so that the version can be set on a copy, and callers of Send
    // don't have to fill it in.
    pk.protocol_version = version;
    ByteBuffer out;
    Status st = pk.Encode(out);
    if (!st.ok()) {
      // Nothing is written after a failed encode. The client then waits in vain, and the reason
      // shows up in Errors.
      errors_.push_back("encode: " + st.error().message());
      return;
    }
    std::string_view b = out.Bytes();
    while (!b.empty()) {
      // One write may take just part of the bytes, so the loop drops what was sent and goes on
      // with the rest.
      ssize_t n = write(fd, b.data(), b.size());
      if (n <= 0) return;
      b.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Answers one packet; true when the connection is to end.
  bool Answer(int fd, const Packet& pk, uint8_t version) {
    switch (pk.fixed_header.type) {
      case Connect: {
        Packet ack{.fixed_header = {.type = Connack}};
        if (version == 5) ack.properties.topic_alias_maximum = 0;
        Send(fd, ack, version);
        return false;
      }
      case Publish:
        // The QoS decides the handshake: 0 gets no answer, 1 gets PUBACK, and 2 gets PUBREC. The
        // client then sends PUBREL, which the next case answers with PUBCOMP.
        if (pk.fixed_header.qos == 1) {
          Send(fd, {.fixed_header = {.type = Puback}, .packet_id = pk.packet_id}, version);
        } else if (pk.fixed_header.qos == 2) {
          Send(fd, {.fixed_header = {.type = Pubrec}, .packet_id = pk.packet_id}, version);
        }
        return false;
      case Pubrel:
        Send(fd, {.fixed_header = {.type = Pubcomp}, .packet_id = pk.packet_id}, version);
        return false;
      case Subscribe: {
        Packet ack{.fixed_header = {.type = Suback}, .packet_id = pk.packet_id};
        // One code per filter, in the order of the request. Granting the requested QoS works
        // without conversion because the grant codes 0, 1 and 2 equal the QoS levels.
        for (const Subscription& s : pk.filters)
          ack.reason_codes.push_back(static_cast<char>(s.qos));
        Send(fd, ack, version);
        // Sent after the SUBACK, so the client sees its subscription confirmed first. The header
        // leaves QoS at its default of 0, so no packet id is needed and no acknowledgement
        // follows.
        if (!opts_.publish_topic.empty()) {
          Send(fd,
               {.properties = opts_.publish_properties,
                .payload = opts_.publish_payload,
                .topic_name = opts_.publish_topic,
                .fixed_header = {.type = Publish}},
               version);
        }
        return false;
      }
      case Unsubscribe: {
        Packet ack{.fixed_header = {.type = Unsuback}, .packet_id = pk.packet_id};
        // One zero byte, meaning success, for each filter in the request.
        ack.reason_codes.assign(pk.filters.size(), '\0');
        Send(fd, ack, version);
        return false;
      }
      case Pingreq:
        Send(fd, {.fixed_header = {.type = Pingresp}}, version);
        return false;
      case Disconnect:
        return true;
      default:
        return false;
    }
  }

  Options opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Written by the thread running Serve, like the two fields below, and read by the test after a
  // join.
  std::vector<Packet> received_;
  std::vector<std::string> errors_;
  std::string raw_;
};

// Returns the packet of this type at position nth, counted from 0, or null. The count goes down on
// matching packets alone, because && stops at a wrong type. With nth = 1 the first match lowers it
// to 0 and the second is returned. The pointer refers into the given vector.
const Packet* Find(const std::vector<Packet>& pks, uint8_t type, int nth = 0) {
  for (const Packet& p : pks) {
    if (p.fixed_header.type == type && nth-- == 0) return &p;
  }
  return nullptr;
}

struct Version {
  const char* flag;  // mosquitto's -V
  uint8_t version;   // on the wire
  const char* name;  // protocol name
};
// Version 3 uses the older protocol name, so the tests compare the name as well as the number.
const Version kVersions[] = {
    {"mqttv31", 3, "MQIsdp"}, {"mqttv311", 4, "MQTT"}, {"mqttv5", 5, "MQTT"}};

TEST(Interop, MosquittoPubDecodes) {
  if (!HaveTool("command -v mosquitto_pub")) GTEST_SKIP() << "mosquitto_pub not installed";
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.flag);
    // A new peer for each version, since one peer serves a single connection.
    CapturePeer peer({});
    // The -D options set version 5 properties, so the older versions run without them.
    std::string props = v.version == 5
                            ? " -D publish user-property k v -D publish content-type text/plain"
                              " -D connect session-expiry-interval 30"
                            : "";
    RunCommand("timeout 60 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(peer.port()) + " -V " +
               v.flag + " -q 1 -r -t a/b -m hello -i pubclient -u user -P secret -k 33" + props +
               " 2>&1");
    // Errors waits for the connection to end, so the lines below see the complete recording. The
    // call to front() runs on failure alone, when the list isn't empty.
    EXPECT_TRUE(peer.Errors().empty()) << peer.Errors().front();
    testing::WriteSeed(std::string("mosquitto_pub ") + v.flag, v.version, peer.Raw());
    const auto& got = peer.Received();
    const Packet* con = Find(got, Connect);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con->ConnectValidate(), SuccessCode);
    EXPECT_EQ(con->protocol_version, v.version);
    EXPECT_EQ(con->connect->protocol_name, v.name);
    EXPECT_EQ(con->connect->client_identifier, "pubclient");
    EXPECT_EQ(con->connect->username, "user");
    EXPECT_EQ(con->connect->password, "secret");
    EXPECT_EQ(con->connect->keepalive, 33);
    EXPECT_TRUE(con->connect->clean);
    const Packet* pub = Find(got, Publish);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->topic_name, "a/b");
    EXPECT_EQ(pub->payload, "hello");
    EXPECT_EQ(pub->fixed_header.qos, 1);
    EXPECT_TRUE(pub->fixed_header.retain);
    EXPECT_NE(pub->packet_id, 0);
    // A maximum of 0 means the client may not use topic aliases, and mosquitto_pub was offered
    // none.
    EXPECT_EQ(pub->PublishValidate(0), SuccessCode);
    if (v.version == 5) {
      EXPECT_TRUE(con->properties.session_expiry_interval_flag);
      EXPECT_EQ(con->properties.session_expiry_interval, 30u);
      EXPECT_EQ(pub->properties.user, (std::vector<UserProperty>{{"k", "v"}}));
      EXPECT_EQ(pub->properties.content_type, "text/plain");
    }
    // A client that rejected one of our answers wouldn't get as far as a regular DISCONNECT.
    ASSERT_NE(Find(got, Disconnect), nullptr) << "the client took our CONNACK and PUBACK";
  }
}

TEST(Interop, MosquittoSubAcceptsOurPackets) {
  if (!HaveTool("command -v mosquitto_sub")) GTEST_SKIP() << "mosquitto_sub not installed";
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.flag);
    CapturePeer peer({.publish_topic = "a/b/c", .publish_payload = "from-nerra"});
    std::string will = " --will-topic w/t --will-payload gone --will-qos 1";
    std::string props = v.version == 5 ? " -D subscribe subscription-identifier 7" : "";
    // With -C 1 the client exits after one message, and -v prints the topic in front of the
    // payload. Standard error is merged in, so a warning would also break the comparison below.
    std::string out = RunCommand(
        "timeout 60 mosquitto_sub -h 127.0.0.1 -p " + std::to_string(peer.port()) + " -V " +
        v.flag + " -q 2 -t a/# -t x/+/y -C 1 -v -i subclient" + will + props + " 2>&1");
    // This line appears after the client has accepted our CONNACK, SUBACK and PUBLISH, so it
    // checks three encoders at once.
    EXPECT_EQ(out, "a/b/c from-nerra\n");
    EXPECT_TRUE(peer.Errors().empty()) << peer.Errors().front();
    testing::WriteSeed(std::string("mosquitto_sub ") + v.flag, v.version, peer.Raw());
    const auto& got = peer.Received();
    const Packet* con = Find(got, Connect);
    ASSERT_NE(con, nullptr);
    EXPECT_TRUE(con->connect->will_flag);
    EXPECT_EQ(con->connect->will_topic, "w/t");
    EXPECT_EQ(con->connect->will_payload, "gone");
    EXPECT_EQ(con->connect->will_qos, 1);
    EXPECT_EQ(con->ConnectValidate(), SuccessCode);
    const Packet* sub = Find(got, Subscribe);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->SubscribeValidate(), SuccessCode);
    // The two -t options arrive as one SUBSCRIBE with two filters, in the order of the command
    // line.
    ASSERT_EQ(sub->filters.size(), 2u);
    EXPECT_EQ(sub->filters[0].filter, "a/#");
    EXPECT_EQ(sub->filters[1].filter, "x/+/y");
    EXPECT_EQ(sub->filters[0].qos, 2);
    if (v.version == 5) EXPECT_EQ(sub->filters[0].identifier, 7);
  }
}

TEST(Interop, PahoFullFlow) {
  // Uses the same interpreter path as the run below, so the check speaks for the Python that will
  // run the script.
  if (!HaveTool("/usr/bin/python3 -c 'import paho.mqtt.client'")) {
    GTEST_SKIP() << "paho-mqtt not installed";
  }
  // The script is passed to the shell inside single quotes, so it must not contain one itself. It
  // waits for an event after each step, which keeps the order of packets fixed: connect,
  // subscribe, our message, a QoS 2 publish, unsubscribe, disconnect.
  const char* script = R"PY(
import sys, threading, paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes
port, ver = int(sys.argv[1]), sys.argv[2]
proto = {"3": mqtt.MQTTv31, "4": mqtt.MQTTv311, "5": mqtt.MQTTv5}[ver]
c = mqtt.Client(client_id="paho-" + ver, protocol=proto)
got = threading.Event(); conn = threading.Event(); subd = threading.Event(); unsubd = threading.Event()
c.on_connect = lambda *a: conn.set()
c.on_subscribe = lambda *a: subd.set()
c.on_unsubscribe = lambda *a: unsubd.set()
def on_message(cl, ud, m):
    print("message", m.topic, m.payload.decode(), m.qos); got.set()
c.on_message = on_message
c.username_pw_set("paho-user", "paho-pass")
c.will_set("will/topic", b"", qos=2, retain=False)
if proto == mqtt.MQTTv5:
    p = Properties(PacketTypes.CONNECT); p.SessionExpiryInterval = 10; p.ReceiveMaximum = 20
    c.connect("127.0.0.1", port, keepalive=45, properties=p)
else:
    c.connect("127.0.0.1", port, keepalive=45)
c.loop_start()
assert conn.wait(20)
c.subscribe([("s/#", 1), ("t", 2)])
assert subd.wait(20) and got.wait(20)
if proto == mqtt.MQTTv5:
    pp = Properties(PacketTypes.PUBLISH); pp.UserProperty = ("a", "b"); pp.MessageExpiryInterval = 9
    info = c.publish("p/q", b"\x00\x01binary", qos=2, properties=pp)
else:
    info = c.publish("p/q", b"\x00\x01binary", qos=2)
info.wait_for_publish(20)
assert info.is_published()
c.unsubscribe("s/#")
assert unsubd.wait(20)
c.disconnect(); c.loop_stop()
print("done")
)PY";
  for (uint8_t version : {3, 4, 5}) {
    SCOPED_TRACE(int(version));
    CapturePeer::Options opts{.publish_topic = "s/x", .publish_payload = "hi"};
    if (version == 5) opts.publish_properties.user = {{"from", "nerra"}};
    CapturePeer peer(opts);
    std::string out =
        RunCommand("timeout 90 /usr/bin/python3 -c '" + std::string(script) + "' " +
                   std::to_string(peer.port()) + " " + std::to_string(version) + " 2>&1");
    // The message line comes first because the script waits for it before publishing. A failed
    // assert or a traceback would appear here too, through 2>&1.
    EXPECT_EQ(out, "message s/x hi 0\ndone\n");
    EXPECT_TRUE(peer.Errors().empty()) << peer.Errors().front();
    testing::WriteSeed("paho " + std::to_string(version), version, peer.Raw());
    const auto& got = peer.Received();
    const Packet* con = Find(got, Connect);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con->protocol_version, version);
    EXPECT_EQ(con->connect->client_identifier, "paho-" + std::to_string(version));
    EXPECT_EQ(con->connect->keepalive, 45);
    EXPECT_EQ(con->connect->will_qos, 2);
    EXPECT_EQ(con->connect->will_topic, "will/topic");
    EXPECT_TRUE(con->connect->will_payload.empty());
    EXPECT_EQ(con->ConnectValidate(), SuccessCode) << "an empty will message is valid";
    const Packet* sub = Find(got, Subscribe);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->filters.size(), 2u);
    EXPECT_EQ(sub->filters[1].filter, "t");
    EXPECT_EQ(sub->filters[1].qos, 2);
    const Packet* pub = Find(got, Publish);
    ASSERT_NE(pub, nullptr);
    // The length 8 is given because the payload starts with a NUL, which would otherwise end the
    // string at once. The literal is split since "\x01b" would be read as the single byte 0x1b.
    EXPECT_EQ(pub->payload, std::string("\x00\x01"
                                        "binary",
                                        8));
    EXPECT_EQ(pub->fixed_header.qos, 2);
    // PUBREL is the client's reply to PUBREC, so finding it shows that the QoS 2 handshake went
    // past its first step.
    ASSERT_NE(Find(got, Pubrel), nullptr) << "the client took our PUBREC";
    const Packet* unsub = Find(got, Unsubscribe);
    ASSERT_NE(unsub, nullptr);
    EXPECT_EQ(unsub->filters.at(0).filter, "s/#");
    EXPECT_NE(Find(got, Disconnect), nullptr);
    if (version == 5) {
      // These values come from the properties the script sets for version 5: 10 and 20 on CONNECT,
      // the pair and 9 on PUBLISH.
      EXPECT_EQ(con->properties.session_expiry_interval, 10u);
      EXPECT_EQ(con->properties.receive_maximum, 20);
      EXPECT_EQ(pub->properties.user, (std::vector<UserProperty>{{"a", "b"}}));
      EXPECT_EQ(pub->properties.message_expiry_interval, 9u);
    }
  }
}

}  // namespace
}  // namespace nerra::mqtt::packets
