// A node whose files cannot be used at start: a key, a contracts bundle or an address-file
// directory that is missing, unreadable or corrupt, a data directory whose lock another process
// holds, or a store missing CURRENT or its newest write-ahead log. Each start fails with its own
// "start:" line, exits 1, and leaves the node's files and its stored data as they were. A corrupt
// table file does not stop the start: the first read that meets it says so, and health too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "e2e/process.h"
#include "json/json.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "store/store.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "uns/stream.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kUlid = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";

// What a failed start must not change: every file and directory of the test directory (the
// record store's own files aside, which the database rewrites whenever it opens) and the data the
// record store holds.
struct Snapshot {
  std::map<std::string, std::string> files;  // path -> content, "<dir>" for a directory
  std::string data;                          // the store's streams, last values and cursors

  bool operator==(const Snapshot&) const = default;
};

std::string StoredData(const fs::path& data_dir) {
  auto st = store::Store::Open(data_dir.string(), {.time = &TimeSource::Real()});
  if (!st.ok()) return "cannot open the store: " + st.error().message();
  std::ostringstream out;
  for (std::string_view stream : uns::kStreamNames) {
    out << stream << " next=" << (*st)->NextOffset(stream) << "\n";
  }
  auto kv = (*st)->KVScan("");
  if (!kv.ok()) return "cannot scan the store: " + kv.error().message();
  for (const store::KVEntry& e : *kv)
    out << e.topic << " @" << e.offset << " " << e.payload << "\n";
  for (const store::CursorInfo& c : (*st)->Cursors()) {
    out << "cursor " << c.name << " " << c.stream << " " << c.position << "\n";
  }
  return out.str();
}

Snapshot Take(const fs::path& dir, const fs::path& data_dir) {
  Snapshot s;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().parent_path() == data_dir && e.is_regular_file()) continue;
    s.files[e.path().string()] = e.is_directory() ? "<dir>" : test::ReadFileText(e.path().string());
  }
  s.data = StoredData(data_dir);
  return s;
}

class StartFilesTest : public ::testing::Test {
 protected:
  // Writes the configuration: the base keys, an address file, and `extra`.
  std::string Config(const std::string& extra = "") {
    std::ofstream(config_) << "ulid: " << kUlid << "\n"
                           << "data_dir: " << data_.string() << "\n"
                           << "key_file: " << key_.string() << "\n"
                           << extra;
    return config_.string();
  }

  // Starts the node once and stops it, so that it has a key, a store and an address file.
  void FirstStart() {
    Process p(NerradPath(), {Config("addr_file: " + addr_.string() + "\n")}, dir_.string());
    ASSERT_TRUE(p.WaitForStderr("nerra node started", seconds(60))) << p.err();
    auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (!fs::exists(addr_) && std::chrono::steady_clock::now() < deadline) usleep(10000);
    p.Signal(SIGTERM);
    Exit e = p.Wait(seconds(60));
    ASSERT_TRUE(e.exited && e.code == 0) << e.err;
  }

  test::TempDir tmp_{"nerra-e2e-start-files"};
  const fs::path dir_ = tmp_.path();
  const fs::path config_ = dir_ / "node.yaml";
  const fs::path data_ = dir_ / "data";
  const fs::path key_ = dir_ / "keys" / "node.key";
  const fs::path addr_ = dir_ / "run" / "addr.json";
};

TEST_F(StartFilesTest, UnusableFilesFailTheStartAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(FirstStart());
  const std::string key_text = test::ReadFileText(key_.string());
  const std::string bundle =
      std::string(getenv("NERRA_SOURCE_DIR")) + "/examples/contracts-bundle.json";
  const std::string bundle_text = test::ReadFileText(bundle);
  const fs::path b = dir_ / "bundle.json";
  const std::string unusable_key = "start: node " + kUlid + ": key " + key_.string() +
                                   ": identity " + key_.string() +
                                   " exists but is unusable (refusing to mint over it — that "
                                   "would change this node's identity): ";
  const std::string in_bundle = "start: node " + kUlid + ": contracts bundle ";
  const std::string in_bundle_unreadable =
      "start: node " + kUlid + ": contracts bundle: configured but unreadable";

  struct Case {
    const char* name;
    std::function<void()> arrange;  // breaks one file (and may rewrite the configuration)
    std::string want;               // the last line of standard error
    std::function<void()> restore;  // puts the working file back
  } cases[] = {
      {"corrupt key",
       [&] {
         std::ofstream(key_) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
       },
       unusable_key + "x509: failed to parse PKCS#8 private key: wrong tag",
       [&] { std::ofstream(key_) << key_text; }},
      {"empty key", [&] { std::ofstream(key_, std::ios::trunc); },
       unusable_key + "no PEM block in " + key_.string(), [&] { std::ofstream(key_) << key_text; }},
      {"unreadable key (a directory)",
       [&] {
         fs::remove(key_);
         fs::create_directory(key_);
       },
       unusable_key + "read " + key_.string() + ": is a directory",
       [&] {
         fs::remove(key_);
         std::ofstream(key_) << key_text;
       }},
      {"missing bundle", [&] { Config("contracts: {bundle: " + b.string() + "}\n"); },
       in_bundle_unreadable + ": open " + b.string() + ": no such file or directory",
       [&] { Config(); }},
      {"unreadable bundle (a directory)",
       [&] {
         fs::create_directory(b);
         Config("contracts: {bundle: " + b.string() + "}\n");
       },
       in_bundle_unreadable + ": read " + b.string() + ": is a directory",
       [&] {
         fs::remove(b);
         Config();
       }},
      {"corrupt bundle",
       [&] {
         std::ofstream(b) << bundle_text.substr(0, bundle_text.size() / 2);
         Config("contracts: {bundle: " + b.string() + "}\n");
       },
       in_bundle + b.string() + ": not valid JSON: unexpected end of JSON input",
       [&] {
         fs::remove(b);
         Config();
       }},
      {"bundle edited after generation",
       [&] {
         std::string edited = bundle_text;
         edited.replace(edited.find("\"2026.1.0\""), 10, "\"2026.1.1\"");
         std::ofstream(b) << edited;
         Config("contracts: {bundle: " + b.string() + "}\n");
       },
       in_bundle + b.string() +
           ": internal digest 98de26017569… does not match content d1d613215786… — artifact "
           "edited after generation",
       [&] {
         fs::remove(b);
         Config();
       }},
      {"bundle other than the pinned one",
       [&] {
         std::ofstream(b) << bundle_text;
         Config("contracts:\n  bundle: " + b.string() + "\n  sha256: " + std::string(64, '0') +
                "\n");
       },
       in_bundle + b.string() +
           ": digest 98de26017569… does not match the pinned sha256 "
           "000000000000…",
       [&] {
         fs::remove(b);
         Config();
       }},
      {"address-file directory that cannot be made",
       [&] {
         fs::remove_all(addr_.parent_path());
         std::ofstream(addr_.parent_path()) << "in the way\n";
         Config("addr_file: " + addr_.string() + "\n");
       },
       "start: node " + kUlid + ": write addr_file " + addr_.string() + ": mkdir " +
           addr_.parent_path().string() + ": not a directory",
       [&] {
         fs::remove(addr_.parent_path());
         Config();
       }},
  };
  for (const Case& c : cases) {
    c.arrange();
    const Snapshot before = Take(dir_, data_);
    Exit e = RunNerrad({config_.string()}, dir_.string());
    ASSERT_TRUE(e.exited) << c.name << ": signal " << e.signal << "\n" << e.err;
    EXPECT_EQ(e.code, 1) << c.name;
    EXPECT_EQ(e.out, "") << c.name;
    EXPECT_TRUE(e.err.ends_with(c.want + "\n")) << c.name << ":\n" << e.err;
    EXPECT_TRUE(Take(dir_, data_) == before) << c.name;
    c.restore();
  }

  // With every file put back, the node starts again on the same key and data.
  Process p(NerradPath(), {Config()}, dir_.string());
  ASSERT_TRUE(p.WaitForStderr("nerra node started", seconds(60))) << p.err();
  p.Signal(SIGTERM);
  Exit e = p.Wait(seconds(60));
  ASSERT_TRUE(e.exited && e.code == 0) << e.err;
  EXPECT_EQ(e.err.find("minted"), std::string::npos) << e.err;
  EXPECT_EQ(test::ReadFileText(key_.string()), key_text);
}

// A second process on the data directory of a running node finds its lock held, fails saying so,
// and leaves the running node and its data alone.
TEST_F(StartFilesTest, DataDirectoryLockedByAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(FirstStart());
  const std::string data_before = StoredData(data_);
  Process running(NerradPath(), {Config()}, dir_.string());
  ASSERT_TRUE(running.WaitForStderr("nerra node started", seconds(60))) << running.err();

  Exit e = RunNerrad({config_.string()}, dir_.string());
  ASSERT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.err;
  EXPECT_EQ(e.code, 1);
  const std::string want = "start: node " + kUlid + ": open store " + data_.string() +
                           ": another process holds the data directory " + data_.string() +
                           " (its lock file LOCK is taken: is another node running on it?)\n";
  EXPECT_TRUE(e.err.ends_with(want)) << e.err;
  EXPECT_EQ(e.err.find("nerra node started"), std::string::npos) << e.err;

  running.Signal(SIGTERM);
  Exit stopped = running.Wait(seconds(60));
  ASSERT_TRUE(stopped.exited && stopped.code == 0) << stopped.err;
  EXPECT_EQ(StoredData(data_), data_before);
}

// ---- Store files ----------------------------------------------------------------------------

const std::string kTopic = "nerra/v1/_Metric/" + kUlid + "/files/v";

class StoreFilesTest : public StartFilesTest {
 protected:
  StoreFilesTest() {
    client_ = std::move(net::HttpClient::New(rt_, {.timeout_ns = 60'000'000'000}).value());
  }

  std::string NodeConfig() {
    return Config("addr_file: " + addr_.string() + "\n" + "secrets_dir: " + secrets_.string() +
                  "\n" + "api: {local_addr: 127.0.0.1:0}\n" + "mqtt_local: {addr: 127.0.0.1:0}\n" +
                  "contracts: {bundle: " + getenv("NERRA_SOURCE_DIR") +
                  "/examples/contracts-bundle.json}\n");
  }

  // Starts the node; answers the local API's base URL.
  std::string StartNode() {
    fs::remove(addr_);
    node_ = std::make_unique<Process>(NerradPath(), std::vector<std::string>{NodeConfig()},
                                      dir_.string());
    EXPECT_TRUE(node_->WaitForStderr("nerra node started", seconds(60))) << node_->err();
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         !fs::exists(addr_) && std::chrono::steady_clock::now() < end;) {
      node_->WaitForStderr("\x01", std::chrono::milliseconds(10));
    }
    auto addrs = json::Parse(test::ReadFileText(addr_.string()));
    if (!addrs.ok()) {
      ADD_FAILURE() << "address file: " << addrs.error().message() << "\n" << node_->err();
      return "";
    }
    const std::string mqtt(addrs->as_object().at("mqtt_local").as_string());
    mqtt_port_ = mqtt.substr(mqtt.rfind(':') + 1);
    base_ = "http://" + std::string(addrs->as_object().at("api_local").as_string());
    return base_;
  }

  // SIGTERM; the node must exit 0. Answers its standard error.
  std::string StopNode() {
    node_->Signal(SIGTERM);
    Exit e = node_->Wait(seconds(60));
    EXPECT_TRUE(e.exited && e.code == 0) << "signal " << e.signal << "\n" << e.err;
    node_.reset();
    return e.err;
  }

  net::ClientResponse Call(const std::string& method, const std::string& url,
                           const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = url;
    req.headers.Set("X-Nerra-Service", "files");
    req.body = body;
    auto res = client_->Do(std::move(req));
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : net::ClientResponse{};
  }

  // Publishes `n` metrics over the local MQTT listener at QoS 1 (mosquitto_pub waits for every
  // PUBACK): record i, counted from the first of the test, is {"v":i,...}.
  void Publish(int n) {
    const fs::path lines = dir_ / "lines";
    {
      std::ofstream out(lines);
      for (int i = 1; i <= n; ++i) {
        out << R"({"v":)" << published_ + i << R"(,"pad":")" << std::string(160, 'p') << "\"}\n";
      }
    }
    test::CommandResult r = test::RunCommand("timeout 120 mosquitto_pub -h 127.0.0.1 -p " +
                                             mqtt_port_ + " -V 311 -i files -u files -q 1 -t " +
                                             kTopic + " -l < " + lines.string() + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    published_ += n;
  }

  // A node holding 3,300 metrics: 3,000 in a table file (written by the open after the first
  // stop) and 300 in the log it was stopped with.
  void NodeWithRecords() {
    StartNode();
    ASSERT_NO_FATAL_FAILURE(Publish(3000));
    StopNode();
    StartNode();
    ASSERT_NO_FATAL_FAILURE(Publish(300));
    StopNode();
    ASSERT_FALSE(test::FilesNamed(data_, ".sst").empty());
  }

  // With the node stopped: the metrics run from offset 1 to the last published, none missing.
  void CheckStored() {
    auto st = store::Store::Open(data_.string(), {.time = &TimeSource::Real()});
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ((*st)->NextOffset("metrics"), static_cast<uint64_t>(published_) + 1);
    store::ReadResult all = (*st)->ReadRecords("metrics", 1, 1 << 20, {});
    ASSERT_TRUE(all.status.ok()) << all.status.error().message();
    ASSERT_EQ(all.records.size(), static_cast<size_t>(published_));
    for (size_t i = 0; i < all.records.size(); ++i) {
      ASSERT_EQ(all.records[i].offset, i + 1);
      ASSERT_TRUE(all.records[i].payload.starts_with(fmt::format(R"({{"v":{},)", i + 1)))
          << all.records[i].payload;
    }
  }

  const fs::path secrets_ = dir_ / "secrets";
  int published_ = 0;
  std::string mqtt_port_;
  std::string base_;  // the local API of the node started last
  net::Runtime rt_;
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<Process> node_;
};

// A missing CURRENT, in the record store or the secret store, or a missing newest log of the
// record store (after a stop, or after a kill): every start refuses, names the store and what is
// missing, and writes nothing into the directory; with the file back, the node starts with every
// record.
TEST_F(StoreFilesTest, MissingStoreFileRefusesEveryStartAndChangesNothing) {
  struct Case {
    const char* name;
    fs::path file;      // taken away
    std::string start;  // the "start:" line begins so
    std::string end;    // and ends so
  };
  const fs::path aside = dir_ / "aside";
  fs::create_directory(aside);
  // Two starts without `c.file`, then puts it back.
  auto refused = [&](const Case& c) {
    fs::rename(c.file, aside / "taken");
    // The store whose file is missing (the record store opens before the secret store).
    const fs::path dir = c.file.parent_path();
    const auto before = test::Listing(dir);
    for (int start = 1; start <= 2; ++start) {
      Exit e = RunNerrad({NodeConfig()}, dir_.string());
      ASSERT_TRUE(e.exited) << c.name << ": signal " << e.signal << "\n" << e.err;
      EXPECT_EQ(e.code, 1) << c.name;
      std::string last = e.err.substr(e.err.rfind('\n', e.err.size() - 2) + 1);
      EXPECT_TRUE(last.starts_with(c.start) && last.ends_with(c.end + "\n"))
          << c.name << " start " << start << ":\n"
          << e.err;
      EXPECT_EQ(e.err.find("nerra node started"), std::string::npos) << c.name;
      EXPECT_EQ(test::Listing(dir), before) << c.name << " start " << start;
      if (start == 1) std::cerr << c.name << ": " << last;
    }
    fs::rename(aside / "taken", c.file);
  };

  ASSERT_NO_FATAL_FAILURE(NodeWithRecords());
  const fs::path log = test::FilesNamed(data_, ".log").back();
  const std::string in_store = "start: node " + kUlid + ": open store " + data_.string();
  const std::string current_missing =
      ": CURRENT is missing while the directory holds the database's files (";
  const std::string current_end =
      "): refusing to open it as a new database; put CURRENT back (one line: the name of the "
      "MANIFEST to use)";
  const Case cases[] = {
      {"record store CURRENT", data_ / "CURRENT", in_store + current_missing, current_end},
      {"record store newest log", log,
       in_store + ": write-ahead log " + log.filename().string() + " is missing (" +
           std::to_string(fs::file_size(log)) + " bytes when the database was stopped)",
       ": refusing to open without the records it holds; put it back"},
      {"secret store CURRENT", secrets_ / "CURRENT",
       "start: node " + kUlid + ": open secret store " + secrets_.string() + ": secretstore: open" +
           current_missing,
       current_end},
  };
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(refused(c));

  // A killed node: the log its open started.
  StartNode();
  net::ClientResponse health = Call("GET", base_ + "/healthz");
  EXPECT_NE(health.body.find(R"("store":{"writable":true})"), std::string::npos) << health.body;
  ASSERT_NO_FATAL_FAILURE(Publish(200));
  node_->Signal(SIGKILL);
  node_->Wait(seconds(60));
  node_.reset();
  const fs::path started = test::FilesNamed(data_, ".log").back();
  ASSERT_NO_FATAL_FAILURE(
      refused({"record store log after a kill", started,
               in_store + ": write-ahead log missing: the log started at the last open, " +
                   started.filename().string() + ", and every later one are gone",
               ": refusing to open without the records they hold; put it back"}));

  StartNode();
  ASSERT_NO_FATAL_FAILURE(Publish(1));
  StopNode();
  CheckStored();
}

// Bytes flipped in a table file: the node starts; the first read that meets them answers an error
// and is logged at ERROR once, naming the file; health says the store is corrupt from then on;
// reads of other data go on.
TEST_F(StoreFilesTest, CorruptTableIsReportedByTheFirstReadAndHealth) {
  ASSERT_NO_FATAL_FAILURE(NodeWithRecords());
  std::vector<fs::path> tables = test::FilesNamed(data_, ".sst");
  ASSERT_EQ(tables.size(), 1u);
  const fs::path table = tables[0];
  {
    // The middle half of the file: blocks of metrics records (the first blocks hold the keys the
    // open reads, the index is at the end).
    const uintmax_t size = fs::file_size(table);
    std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
    for (uintmax_t at = size / 4; at < size * 3 / 4; at += 2048) {
      f.seekp(static_cast<std::streamoff>(at));
      f.write("\xde\xad\xbe\xef", 4);
    }
  }
  const std::string base = StartNode();
  net::ClientResponse health = Call("GET", base + "/healthz");
  EXPECT_NE(health.body.find(R"("store":{"writable":true})"), std::string::npos) << health.body;

  // From the middle of the metrics on.
  net::ClientResponse ack =
      Call("POST", base + "/ack", R"({"cursor":"c/files/read","stream":"metrics","offset":1500})");
  ASSERT_EQ(ack.status, 200) << ack.body;
  const std::string fetch = base + "/fetch?stream=metrics&cursor=c/files/read&max=1000";
  for (int i = 0; i < 2; ++i) {
    net::ClientResponse res = Call("GET", fetch);
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_NE(res.body.find(R"({"error":"Corruption: block checksum mismatch: )"),
              std::string::npos)
        << res.body;
    EXPECT_NE(res.body.find(" in " + table.string() + " offset "), std::string::npos) << res.body;
    if (i == 0) std::cerr << "fetch: " << res.status << " " << res.body << "\n";
  }
  health = Call("GET", base + "/healthz");
  EXPECT_EQ(health.status, 200);
  std::cerr << "healthz: " << health.body << "\n";
  const size_t at = health.body.find(R"("store":{"corrupt":true,"corruption":"Corruption: )");
  ASSERT_NE(at, std::string::npos) << health.body;
  EXPECT_NE(health.body.find(R"(","writable":true})", at), std::string::npos) << health.body;
  EXPECT_NE(health.body.find(table.string(), at), std::string::npos) << health.body;
  EXPECT_NE(health.body.find(R"("ok":true)"), std::string::npos) << health.body;

  // The newest records, in the log the node was stopped with, and writes go on.
  net::ClientResponse tail =
      Call("GET", base + "/fetch?stream=metrics&cursor=c/files/tail&tail=1&max=300");
  EXPECT_EQ(tail.status, 200) << tail.body;
  EXPECT_NE(tail.body.find(R"("offset":3001,)"), std::string::npos) << tail.body;
  EXPECT_NE(tail.body.find(R"("offset":3300,)"), std::string::npos) << tail.body;
  ASSERT_NO_FATAL_FAILURE(Publish(1));

  const std::string err = StopNode();
  const std::string line =
      R"(level=ERROR msg="store read met corrupt data; reads of other data go on")";
  const size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "logged more than once:\n" << err;
  const std::string logged = err.substr(first, err.find('\n', first) - first);
  EXPECT_TRUE(logged.ends_with(" file=" + table.string())) << logged;
  std::cerr << "log: " << logged << "\n";
}

}  // namespace
}  // namespace nerra::e2e
