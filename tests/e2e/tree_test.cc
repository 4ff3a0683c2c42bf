// Two real nerrad processes as a root and its child: the child, once enrolled at the root, learns
// its position and pushes its records up, where they stand under its mount. The child's
// configuration writes the root's key in upper case.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/process.h"
#include "testing/command.h"
#include "testing/curl.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kRoot = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
const std::string kChild = "01JFZ8Q4M6V3N2W5X7Y9A0B1C3";

// The value of `key` in the compact JSON object `text` ("" when absent).
// The public key a node logs when it mints its identity.
std::string MintedKey(const std::string& err) {
  std::smatch m;
  if (std::regex_search(err, m, std::regex("pubkey=([0-9a-f]{64})"))) return m[1];
  return "";
}

class Tree {
 public:
  explicit Tree(const fs::path& dir) : dir_(dir) {}

  // Starts a node on `yaml` in its own directory; answers its address file once written.
  std::string Run(std::unique_ptr<Process>& p, const std::string& name, const std::string& yaml) {
    const fs::path home = dir_ / name;
    fs::create_directories(home);
    std::ofstream(home / "node.yaml") << yaml << "data_dir: " << (home / "data").string() << "\n"
                                      << "key_file: " << (home / "node.key").string() << "\n"
                                      << "addr_file: " << (home / "addr.json").string() << "\n";
    p = std::make_unique<Process>(
        NerradPath(), std::vector<std::string>{(home / "node.yaml").string()}, home.string());
    EXPECT_TRUE(p->WaitForStderr("nerra node started", seconds(60))) << p->err();
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         !fs::exists(home / "addr.json") && std::chrono::steady_clock::now() < end;) {
      p->WaitForStderr("\x01", milliseconds(10));
    }
    return test::ReadFileText((home / "addr.json").string());
  }

 private:
  fs::path dir_;
};

std::string Curl(const std::string& args) { return test::Curl("-k " + args).output; }

TEST(TreeTest, ChildRecordsReachTheRootUnderItsMount) {
  test::TempDir tmp("nerra-e2e-tree");
  Tree tree(tmp.path());
  const std::string bundle =
      std::string(getenv("NERRA_SOURCE_DIR")) + "/examples/contracts-bundle.json";

  std::unique_ptr<Process> root;
  const std::string root_addrs = tree.Run(
      root, "root",
      "ulid: " + kRoot + "\napi: {addr: 127.0.0.1:0, local_addr: 127.0.0.1:0, token: t0k}\n" +
          "repl: {addr: 127.0.0.1:0}\ncontracts: {bundle: " + bundle + "}\n");
  const std::string root_key = MintedKey(root->err());
  ASSERT_EQ(root_key.size(), 64u) << root->err();
  const std::string api = "https://" + Member(root_addrs, "api");
  const std::string root_local = "http://" + Member(root_addrs, "api_local");

  // The child names the root's key in upper case: keys are compared in lower case.
  std::string upper_key = root_key;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::unique_ptr<Process> child;
  const std::string child_addrs =
      tree.Run(child, "child",
               "ulid: " + kChild + "\napi: {local_addr: 127.0.0.1:0}\nparent:\n  url: https://" +
                   Member(root_addrs, "repl") + "\n  pubkey: " + upper_key +
                   "\ncontracts: {bundle: " + bundle + "}\n");
  const std::string child_key = MintedKey(child->err());
  ASSERT_EQ(child_key.size(), 64u) << child->err();

  // The root places the child at an element of its own.
  const std::string admin = "-H 'X-Nerra-Token: t0k' ";
  EXPECT_NE(Curl(admin + R"(--data '{"topic":"nerra/v1/_SystemElement/)" + kRoot +
                 R"(/plant/line2","payload":{"id":"el-line2"}}' )" + api + "/publish")
                .find(R"("stream":"entities")"),
            std::string::npos);
  EXPECT_NE(Curl(admin + R"(--data '{"ulid":")" + kChild + R"(","kind":"node","pubkey":")" +
                 child_key + R"(","element":"el-line2"}' )" + api + "/enroll")
                .find(R"("ulid":")" + kChild),
            std::string::npos);

  // A record of the child reaches the root under the child's mount.
  const std::string published = Curl(
      R"(-H 'X-Nerra-Service: sensor' --data '{"topic":"nerra/v1/_Metric/)" + kChild +
      R"(/cell/temp","payload":{"v":7}}' http://)" + Member(child_addrs, "api_local") + "/publish");
  EXPECT_NE(published.find(R"("stream":"metrics")"), std::string::npos) << published;
  const std::string want = R"("topic":"nerra/v1/_Metric/)" + kChild + R"(/plant/line2/cell/temp")";
  std::string kv;
  for (auto end = std::chrono::steady_clock::now() + seconds(60);
       kv.find(want) == std::string::npos && std::chrono::steady_clock::now() < end;) {
    root->WaitForStderr("\x01", milliseconds(50));
    child->WaitForStderr("\x01", milliseconds(50));
    kv = Curl("-H 'X-Nerra-Service: reader' '" + root_local + "/kv?prefix=plant/line2/cell'");
  }
  EXPECT_NE(kv.find(want), std::string::npos) << kv << "\n" << child->err();
  EXPECT_NE(kv.find(R"("payload":{"v":7})"), std::string::npos) << kv;

  for (Process* p : {child.get(), root.get()}) {
    p->Signal(SIGTERM);
    Exit e = p->Wait(seconds(60));
    EXPECT_TRUE(e.exited && e.code == 0) << e.err;
  }
}

}  // namespace
}  // namespace nerra::e2e
