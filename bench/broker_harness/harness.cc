// broker_harness: the broker core alone, with a hook that lets everyone in, on the listeners
// given on the command line. Prints one line "<listener> <address>" per bound listener, then
// "ready", and runs until its standard input closes or it gets SIGINT/SIGTERM.
//
// With --manual-clock the broker's time stands still until a line "advance <seconds>" on the
// standard input moves it on; the broker's expiry sweeps have then run at the new time when the
// harness answers "advanced". A line "settle <n>" is answered "settled" once at most n clients
// count as connected (every other connection has ended at the current time).
//
//   broker_harness --tcp 127.0.0.1:0 --ws 127.0.0.1:0 --unix /tmp/b.sock \
//                  --tls 127.0.0.1:0 --cert c.pem --key k.pem --stats 127.0.0.1:0
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "log/log.h"
#include "mqtt/server.h"
#include "net/tls.h"

namespace {

using namespace nerra;

// Lets everyone in. Publishes are judged as the node's hook judges those that need nothing
// blocking: taken from the connection's thread (TryPublishBatchAsync) and answered at once, so
// that with --blocking-pool the broker core runs a publish as the node does (every other packet
// goes to the pool).
class AllowHook : public mqtt::HookBase {
 public:
  std::string ID() const override { return "allow-all"; }
  bool Provides(uint8_t event) const override {
    return event == mqtt::HookEvent::OnConnectAuthenticate ||
           event == mqtt::HookEvent::OnACLCheck || event == mqtt::HookEvent::OnPublish ||
           event == mqtt::HookEvent::OnPublishBatch ||
           event == mqtt::HookEvent::OnPublishBatchAsync;
  }
  bool OnConnectAuthenticate(mqtt::Client&, const mqtt::packets::Packet&) override { return true; }
  bool OnACLCheck(mqtt::Client&, const std::string& topic, bool) override {
    return topic.rfind("denied/", 0) != 0;  // a topic prefix the tests use for refusals
  }
  Result<mqtt::packets::Packet> OnPublish(mqtt::Client&, mqtt::packets::Packet pk) override {
    return pk;
  }
  size_t TryPublishBatchAsync(mqtt::Client&, std::span<const mqtt::packets::Packet> pks,
                              std::function<void(PublishAnswers)> done) override {
    const size_t n = pks.size();
    done([n] { return std::vector<Status>(n); });
    return n;
  }
};

mqtt::listeners::Config Cfg(std::string type, std::string id, std::string address) {
  mqtt::listeners::Config c;
  c.Type = std::move(type);
  c.ID = std::move(id);
  c.Address = std::move(address);
  return c;
}

void Usage() {
  std::fprintf(stderr,
               "usage: broker_harness [--tcp ADDR] [--ws ADDR] [--unix PATH] [--tls ADDR --cert F "
               "--key F] [--wss ADDR] [--stats ADDR] [--health ADDR] [--max-packet-size N]\n"
               "       [--receive-maximum N] [--topic-alias-maximum N] [--max-session-expiry S]\n"
               "       [--max-writes-pending N] [--connect-deadline S] [--max-qos N] [--debug] "
               "[--blocking-pool]\n"
               "       [--write-buffer-size N] [--max-unauthenticated N] [--manual-clock]\n");
}

}  // namespace

int main(int argc, char** argv) {
  // As many connections as the hard descriptor limit allows (the idle-connection benchmark
  // opens tens of thousands).
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<mqtt::listeners::Config> listeners;
  std::string cert, key;
  auto caps = std::make_shared<mqtt::Capabilities>();
  mqtt::Options opts;
  opts.Time = &TimeSource::Real();  // --manual-clock: a manual one
  opts.InlineClient = true;
  std::unique_ptr<ManualTimeSource> manual;
  log::Level level = log::Level::kInfo;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tcp")
      listeners.push_back(Cfg("tcp", "tcp", next()));
    else if (a == "--ws")
      listeners.push_back(Cfg("ws", "ws", next()));
    else if (a == "--unix")
      listeners.push_back(Cfg("unix", "unix", next()));
    else if (a == "--tls")
      listeners.push_back(Cfg("tcp", "tls", next()));
    else if (a == "--wss")
      listeners.push_back(Cfg("ws", "wss", next()));
    else if (a == "--stats")
      listeners.push_back(Cfg("sysinfo", "stats", next()));
    else if (a == "--health")
      listeners.push_back(Cfg("healthcheck", "health", next()));
    else if (a == "--cert")
      cert = next();
    else if (a == "--key")
      key = next();
    else if (a == "--max-packet-size")
      caps->MaximumPacketSize = std::stoul(next());
    else if (a == "--receive-maximum")
      caps->ReceiveMaximum = std::stoi(next());
    else if (a == "--topic-alias-maximum")
      caps->TopicAliasMaximum = std::stoi(next());
    else if (a == "--max-session-expiry")
      caps->MaximumSessionExpiryInterval = std::stoul(next());
    else if (a == "--max-writes-pending")
      caps->MaximumClientWritesPending = std::stoi(next());
    else if (a == "--max-qos")
      caps->MaximumQos = std::stoi(next());
    else if (a == "--connect-deadline")
      opts.ConnectDeadline = std::stoi(next());
    else if (a == "--debug")
      level = log::Level::kDebug;
    else if (a == "--blocking-pool")
      opts.ProcessOnBlockingPool = true;
    else if (a == "--write-buffer-size")
      opts.ClientNetWriteBufferSize = std::stoi(next());
    else if (a == "--max-unauthenticated")
      opts.MaximumUnauthenticated = std::stoll(next());
    else if (a == "--manual-clock")
      opts.Time = (manual = std::make_unique<ManualTimeSource>()).get();
    else {
      Usage();
      return 2;
    }
  }
  std::shared_ptr<const net::ServerTls> tls;
  for (auto& l : listeners) {
    if (l.ID != "tls" && l.ID != "wss") continue;
    if (!tls) {
      auto pem = net::LoadPemFiles(cert, key);
      if (!pem.ok()) {
        std::fprintf(stderr, "tls: %s\n", pem.error().message().c_str());
        return 1;
      }
      auto ctx = net::NewServerTls(*pem, net::ClientCertMode::kRequire);
      if (!ctx.ok()) {
        std::fprintf(stderr, "tls: %s\n", ctx.error().message().c_str());
        return 1;
      }
      tls = *ctx;
    }
    l.TLSConfig = tls;
  }
  opts.Capabilities = caps;
  opts.Logger = log::Logger(log::NewTextHandler(level, 2));
  mqtt::Server srv(std::move(opts));
  if (Status st = srv.AddHook(std::make_shared<AllowHook>(), {}); !st.ok()) {
    std::fprintf(stderr, "hook: %s\n", st.error().message().c_str());
    return 1;
  }
  for (const auto& c : listeners) {
    if (Status st = srv.AddListenersFromConfig({c}); !st.ok()) {
      std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  if (Status st = srv.Serve(); !st.ok()) {
    std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
    return 1;
  }
  for (const auto& c : listeners) {
    auto [l, ok] = srv.listeners().Get(c.ID);
    if (ok) std::printf("%s %s\n", c.ID.c_str(), l->Address().c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stdin_watch([&srv, clock = manual.get()] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (int64_t open = 0; std::sscanf(line.c_str(), "settle %" SCNd64, &open) == 1) {
        // Every connection a client closed has ended (its stop time taken at the current time):
        // at most `open` clients count as connected. Bounded: "busy" after 10 s.
        bool idle = false;
        for (int i = 0; i < 10'000 && !(idle = srv.info().ClientsConnected.load() <= open); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf(idle ? "settled\n" : "busy\n");
        std::fflush(stdout);
        continue;
      }
      int64_t seconds = 0;
      if (clock == nullptr || std::sscanf(line.c_str(), "advance %" SCNd64, &seconds) != 1)
        continue;
      clock->Advance(std::chrono::seconds(seconds));
      srv.SweepNow();
      std::printf("advanced\n");
      std::fflush(stdout);
    }
    kill(getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  (void)srv.Close();
  return 0;
}
