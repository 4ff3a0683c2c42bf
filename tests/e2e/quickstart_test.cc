// The README's quick start, run as written against the real nerrad on examples/root.yaml (with
// its listeners on port 0, the only change): a machine enrolled with an openssl key publishes over
// HTTPS and over MQTT (QoS 1, TLS) with its certificate, and a local service reads the records
// back with curl and mosquitto_sub. The node's metrics page then describes its metrics as the
// kept page of the metrics tests does. Then the README's child node, as written beside that root:
// its own copy of examples/child.yaml, enrolled at the root, publishing a record the root holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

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

// The ```sh blocks of the README's section under `heading`, in order.
std::vector<std::string> ShBlocks(const std::string& readme, const std::string& heading) {
  std::vector<std::string> blocks;
  auto at = readme.find("\n## " + heading + "\n");
  if (at == std::string::npos) return blocks;
  const auto end = std::min(readme.find("\n## ", at + 1), readme.size());
  for (;;) {
    auto open = readme.find("\n```sh\n", at);
    if (open == std::string::npos || open > end) return blocks;
    open += 7;
    auto close = readme.find("\n```\n", open);
    if (close == std::string::npos) return blocks;
    blocks.push_back(readme.substr(open, close - open + 1));
    at = close;
  }
}

// The first ```sh block after the "## Quick start" heading.
std::string QuickStartScript(const std::string& readme) {
  std::vector<std::string> blocks = ShBlocks(readme, "Quick start");
  return blocks.empty() ? "" : blocks.front();
}

// Waits (bounded) until `path` exists, reading the node's output meanwhile.
void AwaitFile(Process& node, const fs::path& path) {
  for (auto end = std::chrono::steady_clock::now() + seconds(60);
       !fs::exists(path) && std::chrono::steady_clock::now() < end;) {
    node.WaitForStderr("\x01", milliseconds(10));
  }
}

TEST(QuickStartTest, RunsAsWritten) {
  const std::string src = getenv("NERRA_SOURCE_DIR");
  const std::string script = QuickStartScript(test::ReadFileText(src + "/README.md"));
  ASSERT_FALSE(script.empty()) << "README.md has no quick start block";

  // The repository's top directory as the quick start sees it: examples/ and a var/ of its own.
  test::TempDir tmp("nerra-e2e-quickstart");
  const fs::path top = tmp.path();
  fs::create_directory_symlink(src + "/examples", top / "examples");
  const std::string root = std::regex_replace(test::ReadFileText(src + "/examples/root.yaml"),
                                              std::regex(R"(127\.0\.0\.1:[0-9]+)"), "127.0.0.1:0");
  std::ofstream(top / "root.yaml") << root;
  std::ofstream(top / "quickstart.sh") << script;

  Process node(NerradPath(), {"root.yaml"}, top.string());
  ASSERT_TRUE(node.WaitForStderr("nerra node started", seconds(60))) << node.err();
  AwaitFile(node, top / "var/root/addr.json");

  test::CommandResult run =
      test::RunCommand("cd '" + top.string() + "' && bash -eo pipefail quickstart.sh 2>&1");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string node_id = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
  const std::string metric = "nerra/v1/_Metric/" + node_id + "/plant/line1/temp";
  for (const std::string& want : std::vector<std::string>{
           R"({"stream":"entities",)",
           R"("ulid":"01JG2M1AC41NE000000000000M"})",
           R"({"stream":"metrics","offset":1,"topic":")" + metric + R"("})",
           // /fetch: the record over HTTPS, then the one over MQTT, both written by the machine.
           R"("offset":1,"origin_offset":1,"topic":")" + metric + R"(","payload":{"v":21.5},)",
           R"("offset":2,"origin_offset":2,"topic":")" + metric + R"(","payload":{"v":22.5},)",
           R"("written_by":"01JG2M1AC41NE000000000000M")",
           // /kv: the last value.
           R"("path":"plant/line1/temp","node_id":")" + node_id + R"(","topic":")" + metric +
               R"(","payload":{"v":22.5})",
           "nerra_ingest_records_total{stream=\"metrics\"} 2\n",
           // mosquitto_sub: the retained last value.
           metric + " {\"v\":22.5}\n",
       }) {
    EXPECT_NE(run.output.find(want), std::string::npos) << want << "\n" << run.output;
  }

  // The running node's metrics page says what the kept page says: every HELP and TYPE line of it
  // stands, letter for letter, in tests/metrics/testdata/exposition.txt.
  const std::string golden = test::ReadFileText(src + "/tests/metrics/testdata/exposition.txt");
  const std::string local =
      Member(test::ReadFileText((top / "var/root/addr.json").string()), "api_local");
  test::CurlAnswer page = test::Curl("http://" + local + "/metrics");
  ASSERT_EQ(page.status, 200) << page.output;
  std::istringstream lines(page.output);
  int described = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# HELP ") && !line.starts_with("# TYPE ")) continue;
    ++described;
    EXPECT_NE(golden.find(line + "\n"), std::string::npos) << line;
  }
  EXPECT_GT(described, 0) << page.output;

  node.Signal(SIGTERM);
  Exit e = node.Wait(seconds(60));
  ASSERT_TRUE(e.exited) << e.err;
  EXPECT_EQ(e.code, 0) << e.err;
}

TEST(ChildNodeTest, RunsAsWritten) {
  const std::string src = getenv("NERRA_SOURCE_DIR");
  const std::vector<std::string> blocks =
      ShBlocks(test::ReadFileText(src + "/README.md"), "A child node");
  ASSERT_EQ(blocks.size(), 3u) << "README.md: \"A child node\" has its setup, start and use";
  const std::string kStart = "build/release/src/nerrad/nerrad ";
  ASSERT_TRUE(blocks[1].starts_with(kStart) && blocks[1].find('\n') + 1 == blocks[1].size())
      << blocks[1];
  const std::string child_config =
      blocks[1].substr(kStart.size(), blocks[1].size() - 1 - kStart.size());

  // The top directory: examples/ as in the repository with every listener on port 0, the only
  // change (the child's parent URL names the root's door once it is bound), and a var/ of its
  // own. The root runs on examples/root.yaml as `make run` starts it.
  test::TempDir tmp("nerra-e2e-child");
  const fs::path top = tmp.path();
  fs::create_directory(top / "examples");
  fs::create_symlink(src + "/examples/contracts-bundle.json",
                     top / "examples/contracts-bundle.json");
  const std::regex addr(R"(127\.0\.0\.1:[0-9]+)");
  std::ofstream(top / "examples/root.yaml")
      << std::regex_replace(test::ReadFileText(src + "/examples/root.yaml"), addr, "127.0.0.1:0");
  fs::create_directory(top / "var");
  Process root(NerradPath(), {"examples/root.yaml"}, top.string());
  ASSERT_TRUE(root.WaitForStderr("nerra node started", seconds(60))) << root.err();
  AwaitFile(root, top / "var/root/addr.json");
  const std::string repl =
      Member(test::ReadFileText((top / "var/root/addr.json").string()), "repl");
  ASSERT_FALSE(repl.empty());
  const std::string child_yaml =
      std::regex_replace(test::ReadFileText(src + "/examples/child.yaml"), addr, "127.0.0.1:0");
  std::ofstream(top / "examples/child.yaml") << std::regex_replace(
      child_yaml, std::regex("url: https://127\\.0\\.0\\.1:0"), "url: https://" + repl);
  for (size_t i : {0, 2}) std::ofstream(top / ("child-" + std::to_string(i) + ".sh")) << blocks[i];
  auto run = [&](size_t i) {
    return test::RunCommand("cd '" + top.string() + "' && bash -eo pipefail child-" +
                            std::to_string(i) + ".sh 2>&1");
  };

  test::CommandResult setup = run(0);
  ASSERT_EQ(setup.exit_code, 0) << setup.output;
  const std::string child_id = "01JFZ8Q4M6V3N2W5X7Y9A0B1C3";
  EXPECT_NE(setup.output.find(R"("ulid":")" + child_id + "\"}"), std::string::npos) << setup.output;
  EXPECT_EQ(test::ReadFileText(src + "/examples/child.yaml").find("pubkey: \"0000"),
            test::ReadFileText(src + "/examples/child.yaml").find("pubkey: \""))
      << "the tracked example is left as it is";

  Process child(NerradPath(), {child_config}, top.string());
  ASSERT_TRUE(child.WaitForStderr("nerra node started", seconds(60))) << child.err();
  AwaitFile(child, top / "var/child/addr.json");
  EXPECT_EQ(child.err().find("minted this node's identity"), std::string::npos)
      << "the child runs on the key enrolled for it";

  test::CommandResult use = run(2);
  EXPECT_EQ(use.exit_code, 0) << use.output;
  for (const std::string& want : std::vector<std::string>{
           R"({"stream":"metrics","offset":1,)",
           R"("topic":"nerra/v1/_Metric/)" + child_id + R"(/plant/line2/oven/temp")",
           R"("payload":{"v":180})",
       }) {
    EXPECT_NE(use.output.find(want), std::string::npos) << want << "\n"
                                                        << use.output << "\n"
                                                        << child.err();
  }

  for (Process* p : {&child, &root}) {
    p->Signal(SIGTERM);
    Exit e = p->Wait(seconds(60));
    ASSERT_TRUE(e.exited) << e.err;
    EXPECT_EQ(e.code, 0) << e.err;
  }
}

}  // namespace
}  // namespace nerra::e2e
