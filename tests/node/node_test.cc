/*
 * Starts real nodes in a scratch directory and checks what they make, refuse and release. A test
 * fills in cfg_, calls Start and works through the node it gets back; the node must be stopped or
 * destroyed before another start uses the same data directory. Between them the tests cover failed
 * starts, the admission of requests, the order of a stop, the time source, storage across restarts
 * and on a full disk, and the mirrored log. Waits on other threads poll against a deadline of 30
 * seconds, so a missing event shows as a failed check. The tests that load a contracts bundle find
 * it through NERRA_SOURCE_DIR, which must be set.
 */
#include "node/node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/shorthands.h"
#include "node/owners.h"
#include "store/scripted_faults.h"
#include "uns/topic.h"

namespace nerra::node {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened gives "", the
// same as an empty one, so existence has to be checked separately where it matters.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A topic root from the caller's environment must not decide which topics the tests see.
    unsetenv("NERRA_TOPIC_ROOT");
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("nerra-node-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early can leave its directory behind, and a later process may get the same
    // id; an old key or store would change what a first start does.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_.ulid = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
    cfg_.data_dir = (dir_ / "data").string();
    // Neither data nor keys is created here, so a start has to make the directories it needs.
    cfg_.key_file = (dir_ / "keys" / "node.key").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  config::Config cfg_;
};

TEST_F(NodeTest, StartSetsRootMintsKeyAndWritesAddrFile) {
  cfg_.topic_root = "plant-1";
  // Neither run nor deep exists yet, so writing the file includes creating both of its parent
  // directories.
  cfg_.addr_file = (dir_ / "run" / "deep" / "addr.json").string();
  auto n = Start(cfg_, TimeSource::Real());
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The root is read through a free function and not through the node: it is state of the whole
  // process, set by the start.
  EXPECT_EQ(uns::Root(), "plant-1");
  EXPECT_TRUE(fs::exists(cfg_.key_file));
  // The key is 32 bytes, written as two hex digits each, hence 64 characters.
  EXPECT_EQ((*n)->Identity().PublicHex().size(), 64u);
  EXPECT_TRUE((*n)->Clock().IsRoot());

  // No listener is configured, so the addresses are present but empty, and a reader of the file
  // finds the same members either way.
  EXPECT_EQ(ReadAll(cfg_.addr_file),
            R"({"api":"","api_local":"","mqtt":"","mqtt_local":"","repl":""})");
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.addr_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the file is for its owner alone,
  // as is the new directory checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A leftover .tmp file would mean that the last step of writing the address file did not
  // complete.
  EXPECT_FALSE(fs::exists(cfg_.addr_file + ".tmp"));
  // Copied out before the stop, to be compared with the key the second node loads.
  std::string pub = (*n)->Identity().PublicHex();
  (*n)->Stop();

  // A second start loads the same key; a child gets a child clock.
  cfg_.parent = config::Parent{"https://127.0.0.1:1", std::string(64, '0')};
  // The first node object still exists here but has been stopped, which is what lets a second
  // start open the same data directory. The test sets up nothing at the parent's address, and the
  // start is expected to succeed all the same.
  auto again = Start(cfg_, TimeSource::Real());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Identity().PublicHex(), pub);
  EXPECT_FALSE((*again)->Clock().IsRoot());
}

// Every failed start answers its error only after undoing what it had made: the stores it opened
// are closed again (another start opens them), and nothing is left running.
TEST_F(NodeTest, EveryFailedStartUndoesWhatItMade) {
  // Start-up errors begin with the node's id. The standalone case below is the exception and
  // expects its message without it.
  const std::string u = "node 01JFZ8Q4M6V3N2W5X7Y9A0B1C2: ";
  // An address another listener holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address is zeroed and its port left at 0, so bind picks a free port; getsockname then
  // reports which one. The socket stays open through the loop, so binding `taken` again fails in
  // each case that uses it.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  std::ofstream(dir_ / "plain-file") << "x";
  // A regular file used where a directory is needed fails whatever the user's rights are, unlike a
  // directory with its permissions removed, which root could still use.
  const std::string in_the_way = (dir_ / "plain-file").string();
  const std::string bundle =
      std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/contracts/testdata/contracts-bundle.json";
  // One way for a start to fail. `set` changes a copy of the configuration and may also put files
  // in the way. `want` is compared in full only where the whole wording is fixed; otherwise the
  // rest of the message may vary, for example with the system's error text.
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    std::string want;  // the whole message, or its beginning when `prefix`
    bool prefix = true;
  } cases[] = {
      {"topic root", [](config::Config& c) { c.topic_root = "no/slash"; },
       u + "topic root \"no/slash\": only letters, digits, '-', '_' and '.' are allowed, starting "
           "with a letter or digit",
       false},
      {"unusable key file",
       [&](config::Config& c) {
         // No start has made the keys directory at this point, and the file could not be written
         // without it.
         fs::create_directories(dir_ / "keys");
         std::ofstream(c.key_file) << "garbage\n";
       },
       u + "key " + cfg_.key_file + ": identity " + cfg_.key_file +
           " exists but is unusable (refusing to mint over it — that would change this node's "
           "identity): no PEM block in " +
           cfg_.key_file,
       false},
      {"record store", [&](config::Config& c) { c.data_dir = in_the_way; },
       u + "open store " + in_the_way + ": "},
      {"secret store", [&](config::Config& c) { c.secrets_dir = in_the_way; },
       u + "open secret store " + in_the_way + ": "},
      {"contracts bundle",
       [&](config::Config& c) {
         c.contracts.bundle = bundle;
         // The digest has the right length and valid hex digits, so what fails is the comparison
         // with the bundle and not the form of the setting.
         c.contracts.sha256 = std::string(64, 'a');
       },
       u + "contracts bundle " + bundle + ": digest "},
      {"blob store",
       [&](config::Config& c) {
         // Uses a data directory of its own, so the file that blocks the blob store does not get
         // in the way of the later cases.
         c.data_dir = (dir_ / "blobs-in-the-way").string();
         fs::create_directories(c.data_dir);
         std::ofstream(c.data_dir + "/blobs") << "x";
       },
       u + "open blob store: "},
      {"standalone switch",
       [&](config::Config& c) {
         c.standalone = true;
         c.parent = config::Parent{"https://127.0.0.1:1", std::string(64, 'b')};
       },
       "standalone: standalone cannot have a parent", false},
      {"token verifier",
       [&](config::Config& c) {
         c.auth = config::Auth{"", "nerra", "", 0};
       },
       u + "tokenauth: "},
      {"HTTPS API certificate",
       [&](config::Config& c) {
         c.api.addr = "127.0.0.1:0";
         // The file exists but holds just "x", so the start fails on the content of the
         // certificate and not on a missing path.
         c.tls.cert_file = in_the_way;
         c.tls.key_file = in_the_way;
       },
       u + "api tls: "},
      {"HTTPS API listener", [&](config::Config& c) { c.api.addr = taken; },
       u + "api listen " + taken + ": "},
      {"local API listener",
       [&](config::Config& c) {
         // Port 0 asks for any free port, so the main API address cannot clash and the local one
         // is left as the cause.
         c.api.addr = "127.0.0.1:0";
         c.api.local_addr = taken;
       },
       u + "local api listen " + taken + ": "},
      {"MQTT listener", [&](config::Config& c) { c.mqtt_local.addr = taken; }, u + "mqtt listen: "},
      {"replication door", [&](config::Config& c) { c.repl.addr = taken; },
       u + "repl listen " + taken + ": "},
      {"address file", [&](config::Config& c) { c.addr_file = in_the_way + "/addr.json"; },
       u + "write addr_file " + in_the_way + "/addr.json: "},
  };
  for (const Case& c : cases) {
    // Each case works on a fresh copy, so settings do not carry over to the next one. Files do,
    // because the cases share the same scratch directory.
    config::Config cfg = cfg_;
    c.set(cfg);
    auto n = Start(cfg, TimeSource::Real());
    ASSERT_FALSE(n.ok()) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(n.error().message().starts_with(c.want)) << c.name << ": " << n.error().message();
    } else {
      EXPECT_EQ(n.error().message(), c.want) << c.name;
    }
    if (c.name == "unusable key file") {
      EXPECT_EQ(ReadAll(cfg.key_file), "garbage\n") << "left as it was";
      // This holds only while no earlier case has created the data directory, so a case that gets
      // as far as opening the store must stay below this one in the table.
      EXPECT_FALSE(fs::exists(cfg.data_dir)) << "nothing is opened before the identity";
      // The cases that follow use the same key path and need it free, so that a good key can be
      // made there.
      fs::remove(cfg.key_file);
      continue;
    }
    // The record store it opened is closed again.
    if (cfg.data_dir != in_the_way && fs::exists(cfg.data_dir)) {
      // Opening the store here fails if the failed start still holds it. The handle goes at the
      // end of this block, before the next case starts on the same directory.
      auto again = store::Store::Open(cfg.data_dir, {.time = &TimeSource::Real()});
      EXPECT_TRUE(again.ok()) << c.name << ": " << again.error().message();
    }
  }
  EXPECT_FALSE(fs::exists(in_the_way + "/addr.json"));
  ::close(holder);

  // A start with a secret store, failing after both stores opened, closes both.
  cfg_.secrets_dir = (dir_ / "secrets").string();
  cfg_.addr_file = in_the_way + "/addr.json";
  ASSERT_FALSE(Start(cfg_, TimeSource::Real()).ok());
  auto secrets = secretstore::Store::Open(cfg_.secrets_dir);
  EXPECT_TRUE(secrets.ok()) << secrets.error().message();
}

TEST_F(NodeTest, GateAnswersStoppingRequestsWithoutRunningThem) {
  auto started = Start(cfg_, TimeSource::Real());
  ASSERT_TRUE(started.ok()) << started.error().message();
  Node& n = **started;
  int ran = 0;
  // Wraps a handler so that each call is counted as a request in progress. Whether the node is
  // stopping is looked at when the wrapped handler is called and not when it is made, so the same
  // `h` serves now and refuses later.
  net::Handler h = n.TrackInflight([&](net::Request&, net::Response& res) {
    ++ran;
    res.body = "served";
  });
  net::Request req = net::Request::ForTest("GET", "/healthz");
  net::Response res;
  h(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "served");
  // Enter takes a place that has to be given back with Leave; without that the Stop below would
  // wait for it.
  EXPECT_TRUE(n.Enter()) << "the served request no longer counts";
  n.Leave();

  n.Stop();
  net::Response refused;
  h(req, refused);
  // Still 1: the refusal was answered by the wrapper, and the inner handler never saw the second
  // request.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "node is stopping\n");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.headers.Get("X-Content-Type-Options"), "nosniff");
}

// The owners: a task is waited for; the log mirror publishes once started and stops when it goes.
TEST(OwnersTest, TaskAndLogMirror) {
  // Declared outside the block because the task waits on it and must find it alive until it has
  // ended.
  StopSignal stop;
  std::atomic<bool> returned{false};
  {
    BackgroundTask task([&] {
      stop.Wait();
      returned = true;
    });
    // Releases the task before its owner is destroyed. The destructor waits for the task, so
    // without this line it would not come back.
    stop.Stop();
  }
  EXPECT_TRUE(returned) << "destruction waits for the task";

  // Stands in for the engine and keeps just the topics. The mutex is needed because the publishing
  // runs in the background while the test asks for the count.
  class Ingest final : public nodelog::AdminIngest {
   public:
    Status IngestAdminAttributed(std::string_view topic, std::string_view,
                                 const Attribution&) override EXCLUDES(mu_) {
      MutexLock l(mu_);
      topics_.emplace_back(topic);
      return OkStatus();
    }
    size_t Count() EXCLUDES(mu_) {
      MutexLock l(mu_);
      return topics_.size();
    }

   private:
    Mutex mu_;
    std::vector<std::string> topics_ GUARDED_BY(mu_);
  } engine;
  nodelog::Sink sink;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The text output goes to /dev/null, since what matters here is what reaches the sink and not
  // what is printed.
  auto pub = nodelog::LogPublisher::New(log::NewTextHandler(log::Level::kInfo, devnull), &sink,
                                        log::Level::kInfo, 0, nodelog::SkipsItsOwnPublishing);
  log::Logger lg(pub);
  // Logged while there is nowhere to publish to. The line must wait in the queue, and the mirror
  // must deliver it once started.
  lg.Info("queued before the engine");
  {
    LogMirror mirror(*pub, sink, engine, "01JFZ8Q4M6V3N2W5X7Y9A0B1C2");
    EXPECT_EQ(pub->Pending(), 1u) << "nothing is published before Start";
    mirror.Start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine.Count() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exactly one: the queued line arrives once, and publishing it does not create further lines
    // to publish.
    EXPECT_EQ(engine.Count(), 1u);
  }
  lg.Info("after the mirror went");
  // The new line stays in the queue because nothing takes from it any more, which also leaves the
  // engine's count at 1.
  EXPECT_EQ(pub->Pending(), 1u) << "the publisher stopped with the mirror";
  EXPECT_EQ(engine.Count(), 1u);
  pub.reset();
  ::close(devnull);
}

// Every part reads the time the node is given: moved by the test, the node's clock and the
// store's cursor stamps follow it without anyone waiting.
TEST_F(NodeTest, ThePartsReadTheNodesTimeSource) {
  // Declared before the node, which keeps reading it, so it is destroyed after the node. The start
  // is 1,000,000,000 seconds, or 1,000,000,000,000 in milliseconds.
  ManualTimeSource time(SystemTime(std::chrono::seconds(1'000'000'000)));
  auto n = Start(cfg_, time);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Compares addresses: the node has to use this very object, since a copy would not follow
  // Advance.
  EXPECT_EQ(&(*n)->Time(), &time);
  EXPECT_EQ((*n)->Clock().Now().UnixMillis(), 1'000'000'000'000);
  store::Store& st = (*n)->Store();
  ASSERT_TRUE(st.CursorSetIfAbsent("c/test", "logs", 1).ok());
  time.Advance(std::chrono::minutes(90));
  // 90 minutes are 5,400 seconds, or 5,400,000 milliseconds, which added to the start gives
  // 1,000,005,400,000.
  EXPECT_EQ((*n)->Clock().AuthoritativeNowMillis(), 1'000'005'400'000);
  ASSERT_TRUE(st.CursorSetIfAbsent("d/test", "logs", 1).ok());
  std::map<std::string, int64_t> stamps;
  for (const auto& c : st.Cursors()) {
    // A cursor without a stamp is entered as 0, which matches neither expected time and so fails
    // the checks below.
    stamps[c.name] = c.last_advance.has_value() ? UnixMillis(*c.last_advance) : 0;
  }
  // The first cursor keeps the time at which it was set; moving the clock afterwards changes only
  // what the second one gets.
  EXPECT_EQ(stamps["c/test"], 1'000'000'000'000);
  EXPECT_EQ(stamps["d/test"], 1'000'005'400'000);
  (*n)->Stop();
}

TEST_F(NodeTest, StoreAndContractsBundle) {
  // The record store opens on data_dir and keeps what was appended across a restart.
  {
    auto n = Start(cfg_, TimeSource::Real());
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ((*n)->Contracts(), nullptr) << "no bundle configured: built-in rules";
    // Calls the metrics handler directly, so no API listener has to be configured to see which
    // source of contracts is reported.
    auto scrape = (*n)->Metrics().Handler()("text/plain");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.body.find("source=\"builtin\""), std::string::npos) << scrape.body;
    store::Record rec;
    rec.topic = "nerra/v1/_AuditEvent/01JFZ8Q4M6V3N2W5X7Y9A0B1C2/_nerra/audit/x";
    rec.payload = "{}";
    rec.ts = 1;
    auto appended = (*n)->Store().Append("audit", {rec});
    ASSERT_TRUE(appended.ok()) << appended.error().message();
  }
  {
    auto n = Start(cfg_, TimeSource::Real());
    ASSERT_TRUE(n.ok()) << n.error().message();
    // Offsets start at 1, so after the single append the next free one is 2. A store that began
    // anew would answer 1.
    EXPECT_EQ((*n)->Store().NextOffset("audit"), 2u);
  }

  // A configured bundle is loaded.
  const std::string bundle =
      std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/contracts/testdata/contracts-bundle.json";
  cfg_.contracts.bundle = bundle;
  // The nodes of the two blocks above are gone, so this start can open the same data directory
  // again.
  auto loaded = Start(cfg_, TimeSource::Real());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_NE((*loaded)->Contracts(), nullptr);
  EXPECT_GT((*loaded)->Contracts()->Info().contracts, 0);
  EXPECT_NE((*loaded)->Metrics().Handler()("").body.find("source=\"bundle\""), std::string::npos);
}

// The shipped example bundle classes the node's own log: with it, the node's log lines land in
// its `_Log` topics as the node's records, the start-up lines queued before the engine existed
// included.
TEST_F(NodeTest, ExampleBundleLetsTheNodeMirrorItsLog) {
  cfg_.contracts.bundle =
      std::string(getenv("NERRA_SOURCE_DIR")) + "/examples/contracts-bundle.json";
  auto n = Start(cfg_, TimeSource::Real());
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Goes through the process-wide logger and not through anything taken from the node, so it shows
  // that the start has connected that logger to the mirror.
  log::Default().Info("mirrored after start", {{"k", "v"}});
  store::Store& st = (*n)->Store();
  const std::string prefix = "nerra/v1/_Log/" + cfg_.ulid + "/nerra/INFO";
  bool minted = false, started = false, after = false;
  // Mirrored lines arrive some time after they are logged, so the stream is read again until the
  // three have been seen or the deadline passes.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(minted && started && after) && std::chrono::steady_clock::now() < deadline;) {
    // Reads from offset 1 on each round, so lines already seen come back; the flags below are only
    // ever switched on, which makes that harmless.
    store::ReadResult got = st.ReadRecords("logs", 1, 1000, {});
    ASSERT_TRUE(got.status.ok()) << got.status.error().message();
    for (const store::StoredRecord& r : got.records) {
      // The prefix ends in INFO, so a line of another level in this stream would fail the check as
      // well.
      EXPECT_TRUE(r.topic.starts_with(prefix)) << r.topic;
      minted |= r.payload.find("minted this node's identity") != std::string::npos;
      started |= r.payload.find("nerra node started") != std::string::npos;
      after |= r.payload.find("mirrored after start") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(minted && started && after) << minted << started << after;
}

// A full disk under load: while every synced write fails, every record is refused with the
// store's error (none is acknowledged), reads keep answering what was stored, and once space
// returns the node stores again at the next offset, none skipped or reused.
TEST_F(NodeTest, FullDiskRefusesWritesKeepsReadsAndRecovers) {
  cfg_.contracts.bundle =
      std::string(getenv("NERRA_SOURCE_DIR")) + "/examples/contracts-bundle.json";
  // Atomic because the test flips it while the store's commits, which may run on other threads,
  // read it. The flag, the faults and the hooks are declared before the node and so outlive it.
  std::atomic<bool> full{false};
  store::testing::ScriptedFaults faults;
  // Asked at each commit: an error returned here makes that commit fail as if the disk had refused
  // it.
  faults.commit = [&full]() -> Status {
    if (full.load()) return Errorf("write: no space left on device");
    return OkStatus();
  };
  StartHooks hooks;
  hooks.store_faults = &faults;
  auto n = Start(cfg_, TimeSource::Real(), hooks);
  ASSERT_TRUE(n.ok()) << n.error().message();
  engine::Engine& eng = (*n)->Engine();
  store::Store& st = (*n)->Store();
  // Each writer has a line of its own with four metrics, so the load covers 16 topics: i = 5 in
  // thread 2 gives line2/m1.
  auto topic = [this](int t, int i) {
    return "nerra/v1/_Metric/" + cfg_.ulid + "/line" + std::to_string(t) + "/m" +
           std::to_string(i % 4);
  };
  auto before = IngestAdmin(eng, topic(0, 0), R"({"v":1})");
  ASSERT_TRUE(before.ok()) << before.error().message();
  ASSERT_TRUE(before->persisted);
  // The offset the next stored record must get. It is checked again after the failures, to show
  // that refused records use up none.
  const uint64_t next = st.NextOffset(before->stream);
  ASSERT_EQ(next, before->offset + 1);

  full = true;
  constexpr int kThreads = 4, kEach = 25;
  // An error with any other text is counted in neither, so the check for kThreads * kEach = 100
  // refusals covers the wording too.
  std::atomic<int> acknowledged{0}, refused{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = IngestAdmin(eng, topic(t, i), R"({"v":2})");
        if (r.ok()) {
          acknowledged++;
        } else if (r.error().message().find("no space left on device") != std::string::npos) {
          refused++;
        }
      }
    });
  }
  // Reads keep answering while the writers fail.
  for (int i = 0; i < 20; ++i) {
    // Asks for up to 10 records and must get exactly one, so a refused record that became visible
    // to readers would be noticed.
    store::ReadResult read = st.ReadRecords(before->stream, before->offset, 10, {});
    ASSERT_TRUE(read.status.ok()) << read.status.error().message();
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].payload, R"({"v":1})");
    auto kv = st.KVScan("line0");
    ASSERT_TRUE(kv.ok()) << kv.error().message();
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(acknowledged.load(), 0) << "no record is acknowledged while nothing can be written";
  EXPECT_EQ(refused.load(), kThreads * kEach) << "each refusal names the store's failure";
  EXPECT_EQ(st.NextOffset(before->stream), next);

  // Space returns: the next record takes the next offset.
  full = false;
  // The three writes must land on next, next + 1 and next + 2. A gap would mean that a refused
  // record had taken an offset.
  for (uint64_t want = next; want < next + 3; ++want) {
    auto after = IngestAdmin(eng, topic(1, 1), R"({"v":3})");
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->offset, want);
  }
  store::ReadResult read = st.ReadRecords(before->stream, before->offset, 10, {});
  ASSERT_TRUE(read.status.ok());
  // One record from before the failure and three from after it; the loop then checks that their
  // offsets follow on without a break.
  ASSERT_EQ(read.records.size(), 4u);
  for (size_t i = 0; i < read.records.size(); ++i) {
    EXPECT_EQ(read.records[i].offset, before->offset + i);
  }
}

TEST_F(NodeTest, LogLevelIsDebugOnlyWhenWrittenExactly) {
  for (const auto& [level, debug] : std::vector<std::pair<std::string, bool>>{
           {"debug", true}, {"DEBUG", false}, {"Debug", false}, {"", false}, {"info", false}}) {
    // The node of one round is destroyed before the next starts, so the rounds can share the data
    // directory, and each start sets the level of the default logger anew.
    cfg_.log_level = level;
    auto n = Start(cfg_, TimeSource::Real());
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(log::Default().Enabled(log::Level::kDebug), debug) << level;
    // A level with another spelling is not an error: the node starts and logs from info upwards.
    EXPECT_TRUE(log::Default().Enabled(log::Level::kInfo)) << level;
  }
}

// Configuration validation and the namespace apply one topic root rule with one wording.
TEST(TopicRootRule, ConfigAgreesWithNamespace) {
  // This test does not use the fixture, so it has to clear the variable itself.
  unsetenv("NERRA_TOPIC_ROOT");
  // The values sit at the edges of the rule: 64 and 65 characters, a leading digit, dash or
  // underscore, signs with a meaning in topics, a space, and a letter outside ASCII that takes two
  // bytes.
  for (const std::string& root :
       {std::string("nerra"), std::string(64, 'r'), std::string(65, 'r'), std::string("a/b"),
        std::string("-a"), std::string("a-b_c.d"), std::string("9lives"),
        std::string("caf\xc3\xa9"), std::string("a b"), std::string("a+"), std::string("_x")}) {
    config::Config c;
    c.ulid = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
    // The other settings are filled in so that the root is the only thing left to object to. These
    // paths are only validated and never opened here.
    c.data_dir = "/d";
    c.key_file = "/k";
    c.topic_root = root;
    Status cfg = c.Validate();
    Status ns = uns::ValidRoot(root);
    // Asks only that both sides give the same verdict. When the rule itself changes the test still
    // holds, as long as both change together.
    ASSERT_EQ(cfg.ok(), ns.ok()) << root;
    if (!ns.ok()) EXPECT_EQ(cfg.error().message(), "config: " + ns.error().message()) << root;
  }
}

TEST_F(NodeTest, StopRefusesNewRequestsAndWaitsForAdmittedOnes) {
  auto started = Start(cfg_, TimeSource::Real());
  ASSERT_TRUE(started.ok()) << started.error().message();
  Node& n = **started;
  // Stands for a request in progress. It stays admitted until the Leave near the end, and both
  // stops have to wait for it.
  ASSERT_TRUE(n.Enter());

  std::atomic<int> returned{0};
  // Two threads stop the node at once: neither may return early just because the other has already
  // begun.
  std::thread a([&] {
    n.Stop();
    returned++;
  });
  std::thread b([&] {
    n.Stop();
    returned++;
  });
  // Once stopping is set, new requests are refused while the admitted one still runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    // A successful Enter is undone at once, or this loop would itself add requests for the stops
    // to wait for.
    if (n.Enter()) {
      n.Leave();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // The stop signal is raised while the admitted request is still running, so background work can
  // begin to wind down before the wait is over.
  EXPECT_TRUE(n.StopSignalRef().WaitFor(std::chrono::seconds(30)));
  // Gives a stop that wrongly returns early the time to show itself. A correct one cannot fail
  // here, however slow the machine is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(returned.load(), 0) << "Stop returned while an admitted request was running";
  n.Leave();
  a.join();
  b.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_FALSE(n.Enter());
  n.Stop();  // a later call returns at once
}

// A request still inside an HTTP route when the node stops (here one waiting for the rest of its
// body) finishes before the route tables go: the stop closes its connection, waits for it, and
// only then takes the API down.
TEST_F(NodeTest, StopWaitsForARequestInsideAnHttpRoute) {
  cfg_.api.local_addr = "127.0.0.1:0";
  auto started = Start(cfg_, TimeSource::Real());
  ASSERT_TRUE(started.ok()) << started.error().message();
  Node& n = **started;
  // The configured port was 0, so the one actually in use has to be read back from the node.
  const std::string addr = n.Addresses().api_local;
  ASSERT_FALSE(addr.empty());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  // Announces 100000 bytes of body but sends 9, so the route is left waiting for 99991 more that
  // never come.
  const std::string head =
      "POST /publish HTTP/1.1\r\nHost: x\r\nX-Nerra-Service: slow\r\nContent-Length: 100000\r\n\r\n"
      "{\"topic\":";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // The caller is registered once the route runs; it then waits for the rest of the body (too
  // long to be read before the route runs).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (n.Registry().ByName("slow") == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(n.Registry().ByName("slow"), nullptr);

  // Called while the client keeps its end open and sends nothing, so it can only return because
  // the node closes the connection itself.
  n.Stop();
  char buf[4096];
  ssize_t got;
  std::string answer;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(got));
  // The body was never complete, so whatever the node sent before closing, it must not claim
  // success. The read loop ends both on an orderly close (0) and on a reset (-1).
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
  ::close(fd);
}

}  // namespace
}  // namespace nerra::node
