// The README's quick start, run as written against the real nerrad on examples/root.yaml (with
// its listeners on port 0, the only change): a machine enrolled with an openssl key publishes over
// HTTPS and over MQTT (QoS 1, TLS) with its certificate, and a local service reads the records
// back with curl and mosquitto_sub. The node's metrics page then describes its metrics as the
// kept page of the metrics tests does.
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

// The first ```sh block after the "## Quick start" heading.
std::string QuickStartScript(const std::string& readme) {
  auto section = readme.find("\n## Quick start\n");
  if (section == std::string::npos) return "";
  auto open = readme.find("\n```sh\n", section);
  if (open == std::string::npos) return "";
  open += 7;
  auto close = readme.find("\n```\n", open);
  if (close == std::string::npos) return "";
  return readme.substr(open, close - open + 1);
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
  for (auto end = std::chrono::steady_clock::now() + seconds(60);
       !fs::exists(top / "var/root/addr.json") && std::chrono::steady_clock::now() < end;) {
    node.WaitForStderr("\x01", milliseconds(10));
  }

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

}  // namespace
}  // namespace nerra::e2e
