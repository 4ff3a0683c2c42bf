// Fuzzes WebSocket connections as the stream listener serves them, without sockets: the upgrade
// request read and answered, the client's frames read as one byte stream of binary messages,
// and the broker's MQTT session read over that stream. The connection's far end is an in-memory
// stream holding the input, then its end. The first input byte is the mode:
//   bit 0   the rest is sent as it is, at once (an upgrade request, then what the upgrade
//           drops); else a valid upgrade request goes first and the rest, the client's frames,
//           follows the answer
//   bit 1   the broker runs an MQTT session over the stream; else a reader takes the bytes
//   bits 2-3  the reader's buffer size (1, 7, 64 or 4096 bytes)
//   bits 4-5  the subprotocols the built request offers
// With the built request the upgrade must succeed, the stream names the subprotocol "mqtt"
// exactly when it was offered, and the reader gets exactly the payload bytes of the binary
// messages, in order, up to the first text message, close frame or broken frame (a frame cut by
// the end of the input, or one the protocol forbids, leaves what was read a prefix of them).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.h"
#include "log/log.h"
#include "mqtt/hooks.h"
#include "mqtt/server.h"
#include "net/runtime.h"
#include "net/ws_stream.h"

using nerra::fuzz::Check;
using namespace nerra;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kRequestHead =
    "GET /mqtt HTTP/1.1\r\n"
    "Host: broker\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";
struct Offer {
  std::string_view header;  // the Sec-WebSocket-Protocol value; empty: none
  bool mqtt;                // it offers "mqtt"
};
constexpr Offer kOffers[] = {
    {"", false}, {"mqtt", true}, {"mqttv3.1, mqtt ", true}, {"mqtt-sn,x", false}};
constexpr size_t kBufferSizes[] = {1, 7, 64, 4096};

// What the client's frames must come to, read plainly from the protocol's rules.
struct Expected {
  std::string bytes;     // payload bytes of the binary messages, in order
  bool definite = true;  // false: what is read need only be a prefix of `bytes`
  bool text = false;     // the frames stop at a text message seen as such (its first frame ASCII)
};

Expected ReadFrames(std::string_view in) {
  Expected e;
  bool in_message = false;
  while (!in.empty()) {
    if (in.size() < 2) {
      e.definite = false;
      return e;
    }
    const auto b0 = static_cast<uint8_t>(in[0]);
    const auto b1 = static_cast<uint8_t>(in[1]);
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t op = b0 & 0x0f;
    const bool control = (op & 0x08) != 0;
    uint64_t len = b1 & 0x7f;
    size_t at = 2;
    // A reserved bit (no extension was agreed), an unknown opcode, an unmasked client frame.
    bool broken = (b0 & 0x70) != 0 || (op > 2 && op < 8) || op > 10 || (b1 & 0x80) == 0;
    if (len == 126 || len == 127) {
      const size_t width = len == 126 ? 2 : 8;
      if (in.size() < at + width) {
        e.definite = false;
        return e;
      }
      len = 0;
      for (size_t i = 0; i < width; ++i) len = len << 8 | static_cast<uint8_t>(in[at + i]);
      at += width;
      // The shortest form of the length only, and no top bit.
      broken =
          broken || (width == 2 && len < 126) || (width == 8 && (len < 65536 || (len >> 63) != 0));
    }
    if (control && (!fin || len > 125)) broken = true;
    if (op == 0 && !in_message) broken = true;
    if ((op == 1 || op == 2) && in_message) broken = true;
    if (broken) {
      e.definite = false;
      return e;
    }
    if (op == 8) return e;  // close: what came before is all there is
    if (in.size() < at + 4) {
      e.definite = false;
      return e;
    }
    const std::string_view mask = in.substr(at, 4);
    at += 4;
    const bool whole = in.size() - at >= len;
    const size_t have = whole ? static_cast<size_t>(len) : in.size() - at;
    if (op == 1) {
      // Text that is not UTF-8 fails as a protocol error rather than as a text message, and a
      // first frame that is empty and not the last may be read past.
      bool ascii = whole && (fin || have > 0);
      for (size_t i = 0; i < have; ++i) ascii = ascii && ((in[at + i] ^ mask[i % 4]) & 0x80) == 0;
      e.text = ascii;
      return e;
    }
    if (!control) {
      for (size_t i = 0; i < have; ++i)
        e.bytes.push_back(static_cast<char>(in[at + i] ^ mask[i % 4]));
      if (op != 0 || in_message) in_message = !fin;
    }
    if (!whole) {
      e.definite = false;
      return e;
    }
    in.remove_prefix(at + have);
  }
  // The input ends between frames: the end of the stream.
  return e;
}

struct AllowAll : mqtt::HookBase {
  std::string ID() const override { return "allow"; }
  bool Provides(uint8_t e) const override {
    return e == mqtt::HookEvent::OnConnectAuthenticate || e == mqtt::HookEvent::OnACLCheck;
  }
  bool OnConnectAuthenticate(mqtt::Client&, const mqtt::packets::Packet&) override { return true; }
  bool OnACLCheck(mqtt::Client&, const std::string&, bool) override { return true; }
};

net::Runtime& SharedRuntime() {
  static auto* rt = new net::Runtime(net::RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  return *rt;
}

// The client's side once its request is sent: it waits for the answer's head, as a client must
// before it sends frames, then sends the frames and ends the connection.
asio::awaitable<void> Client(beast::test::stream& peer, std::string frames) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    got.append(buf, n);
  }
  co_await asio::async_write(peer, asio::buffer(frames), kTuple);
  peer.close();
}

struct Outcome {
  bool served = false;
  std::string read;
  Status end;
  std::string subprotocol;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool raw = (mode & 1) != 0;
  const bool broker = (mode & 2) != 0;
  const size_t chunk = kBufferSizes[(mode >> 2) & 3];
  const Offer offer = kOffers[(mode >> 4) & 3];

  asio::io_context io;
  beast::test::stream conn(io);
  beast::test::stream peer(io);
  conn.connect(peer);
  if (raw) {
    conn.append(rest);
    conn.close_remote();
  } else {
    std::string request(kRequestHead);
    if (!offer.header.empty()) {
      request += "Sec-WebSocket-Protocol: " + std::string(offer.header) + "\r\n";
    }
    request += "\r\n";
    conn.append(request);
    asio::co_spawn(io, Client(peer, std::string(rest)), asio::detached);
  }

  std::unique_ptr<mqtt::Server> srv;
  if (broker) {
    mqtt::Options o;
    o.Logger = log::Logger(log::NewDiscardHandler());
    o.Runtime = &SharedRuntime();
    o.Time = &TimeSource::Real();
    o.Capabilities = std::make_shared<mqtt::Capabilities>();
    srv = std::make_unique<mqtt::Server>(std::move(o));
    Check(srv->AddHook(std::make_shared<AllowAll>(), {}).ok(), "the broker takes the hook");
  }

  auto out = std::make_shared<Outcome>();
  net::StreamHandler handler = [out, chunk,
                                &srv](std::shared_ptr<net::Stream> s) -> asio::awaitable<void> {
    out->served = true;
    out->subprotocol = s->info().ws_subprotocol;
    if (srv != nullptr) {
      out->end = co_await srv->EstablishConnection("ws", s);
      co_return;
    }
    std::vector<uint8_t> buf(chunk);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n.ok()) {
        out->end = std::move(n).error();
        co_return;
      }
      Check(*n > 0 && *n <= buf.size(), "a read answers at least one byte, within the buffer");
      out->read.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  };
  net::ConnInfo info;
  info.transport = "ws";
  asio::co_spawn(io, net::internal::UpgradeAndServe(std::move(conn), info, handler, 60, {}),
                 asio::detached);
  io.run();
  srv.reset();

  if (raw) return 0;
  Check(out->served, "a valid upgrade request is served");
  Check(out->subprotocol == (offer.mqtt ? "mqtt" : ""), "the subprotocol mqtt when offered");
  if (broker) return 0;
  const Expected want = ReadFrames(rest);
  Check(!out->end.ok(), "a read loop ends in an error");
  if (want.definite) {
    Check(out->read == want.bytes, "the payload of the binary messages");
    if (want.text) Check(Is(out->end.error(), net::ErrNotBinary), "a text message ends the stream");
  } else {
    Check(want.bytes.compare(0, out->read.size(), out->read) == 0 &&
              out->read.size() <= want.bytes.size(),
          "a prefix of the payload of the binary messages");
  }
  return 0;
}
