// A node whose files cannot be used at start: a key, a contracts bundle or an address-file
// directory that is missing, unreadable or corrupt, or a data directory whose lock another
// process holds. Each start fails with its own "start:" line, exits 1, and leaves the node's files
// and its stored data as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "e2e/process.h"
#include "store/store.h"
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
  auto st = store::Store::Open(data_dir.string());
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

}  // namespace
}  // namespace nerra::e2e
