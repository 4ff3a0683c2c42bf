/*
 * Runs nerrad nodes as child processes for the end-to-end tests and offers the helpers that drive
 * and check them. Start writes the configuration, launches the process and reads the bound
 * addresses and public key, on which the curl and python requests to that node then rely. A parent
 * has to be started before a child's configuration can name its address and key, and a child has
 * to have started once before Enroll can send its key. Publisher works through an output file that
 * its script writes and the test reads back.
 */
#include "e2e/repl_nodes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "base/crypto.h"
#include "testing/command.h"
#include "testing/curl.h"
#include "testing/files.h"

namespace nerra::e2e {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string PeerScript() {
  return std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/repl_client.py";
}

Node::Node(fs::path home, std::string ulid, std::string yaml)
    : home_(std::move(home)), ulid_(std::move(ulid)), yaml_(std::move(yaml)) {}

// A node already killed and reaped has no process left and is skipped; a running one goes through
// Stop, so a bad exit at teardown fails the test too.
Node::~Node() {
  if (p_ != nullptr) Stop();
}

bool Node::Start() {
  fs::create_directories(home_);
  // The ports are chosen anew on each run, so a file left by the previous one would end the wait
  // below at once and yield stale addresses.
  fs::remove(home_ / "addr.json");
  std::ofstream(home_ / "node.yaml") << "ulid: " << ulid_ << "\n"
                                     << yaml_ << "data_dir: " << (home_ / "data").string() << "\n"
                                     << "key_file: " << (home_ / "node.key").string() << "\n"
                                     << "addr_file: " << (home_ / "addr.json").string() << "\n";
  p_ = std::make_unique<Process>(
      NerradPath(), std::vector<std::string>{(home_ / "node.yaml").string()}, home_.string(), env_);
  if (!p_->WaitForStderr("nerra node started", seconds(60))) return false;
  for (auto end = Clock::now() + seconds(60); !fs::exists(home_ / "addr.json");) {
    if (Clock::now() > end) return false;
    // This text is not expected in the log, so the call serves as a 10 ms wait that keeps reading
    // the node's output.
    p_->WaitForStderr("\x01", milliseconds(10));
  }
  addrs_ = test::ReadFileText((home_ / "addr.json").string());
  std::smatch m;
  // The key is taken from the log of the first start only and kept across restarts. Start still
  // returns true when no such line is found, leaving key() empty.
  if (key_.empty() && std::regex_search(p_->err(), m, std::regex("pubkey=([0-9a-f]{64})"))) {
    key_ = m[1];
  }
  return true;
}

void Node::Kill() {
  SendKill();
  Reap();
}

void Node::SendKill() { p_->Signal(SIGKILL); }

// Dropping the process also drops its captured output: Log() is empty and Pid() is -1 until the
// next Start.
void Node::Reap() {
  p_->Wait(seconds(30));
  p_.reset();
}

void Node::Stop() {
  p_->Signal(SIGTERM);
  Exit e = p_->Wait(seconds(60));
  EXPECT_TRUE(e.exited && e.code == 0) << ulid_ << ": " << e.err;
  p_.reset();
}

void Node::Pump() {
  if (p_ != nullptr) p_->WaitForStderr("\x01", milliseconds(1));
}

bool Node::Attached() const {
  const std::string health = test::Curl("-k " + Api() + "/healthz").output;
  return health.find(R"("state":"connected")") != std::string::npos;
}

std::string Node::Log() const { return p_ != nullptr ? p_->err() : ""; }

// The payload is inserted as raw JSON, while the topic goes inside a JSON string. The whole body
// sits in single quotes on the command line, so neither may contain one.
std::string Node::AdminPublish(const std::string& topic, const std::string& payload) {
  return test::Curl("-k -H '" + kAdmin + "' --data '{\"topic\":\"" + topic +
                    "\",\"payload\":" + payload + "}' " + Api() + "/publish")
      .output;
}

// The element is published first because the enrolment request refers to it by id. Both checks are
// non-fatal, so a test carries on after a failure here.
void Node::Enroll(const Node& child, const std::string& element, const std::string& path) {
  EXPECT_NE(
      AdminPublish("nerra/v1/_SystemElement/" + ulid_ + "/" + path, "{\"id\":\"" + element + "\"}")
          .find(R"("stream":"entities")"),
      std::string::npos);
  const std::string out = test::Curl("-k -H '" + kAdmin + "' --data '{\"ulid\":\"" + child.ulid() +
                                     "\",\"kind\":\"node\",\"pubkey\":\"" + child.key() +
                                     "\",\"element\":\"" + element + "\"}' " + Api() + "/enroll")
                              .output;
  EXPECT_NE(out.find("\"ulid\":\"" + child.ulid()), std::string::npos) << out;
}

std::vector<Rec> Node::Records(const std::string& stream, const std::string& prefix,
                               const std::string& match) const {
  test::CommandResult r =
      test::RunCommand("/usr/bin/python3 " + PeerScript() + " fetch " + Api() + " '" + kAdmin +
                       "' " + stream + " '" + prefix + "' '" + match + "'");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<Rec> out;
  std::istringstream in(r.output);
  // Parsing stops at the first text that is not three numbers, so the records before it are still
  // returned.
  for (Rec x; in >> x.offset >> x.origin >> x.seq;) out.push_back(x);
  return out;
}

double Node::Counter(const std::string& name, const std::string& labels) const {
  const std::string page = test::Curl("-k -H '" + kAdmin + "' " + Api() + "/metrics").output;
  double sum = 0;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0 || line.find(labels) == std::string::npos) continue;
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    // The name must end here, or a longer one sharing the prefix would be added in: for nerra_x,
    // "nerra_x 5" and "nerra_x{...} 5" count but "nerra_x_total 5" does not. With no matching
    // series the sum is 0.
    if (next != '{' && next != ' ') continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

std::string Node::PutBlob(const fs::path& file) const {
  const std::string out =
      test::Curl("-H '" + kSensor + "' --data-binary @" + file.string() + " " + Local() + "/blobs")
          .output;
  return Member(out, "sha256");
}

int Node::GetBlob(const std::string& sha, const fs::path& to) const {
  return test::Curl("-H '" + kSensor + "' -o " + to.string() + " " + Local() + "/blobs/" + sha)
      .status;
}

// Start writes further top-level keys straight after this text, so `extra` has to be top-level
// YAML ending in a newline.
std::string NodeYaml(const std::string& extra) {
  return "api: {addr: 127.0.0.1:0, local_addr: 127.0.0.1:0, token: t0k}\ncontracts: {bundle: " +
         std::string(getenv("NERRA_SOURCE_DIR")) + "/examples/contracts-bundle.json}\n" + extra;
}

std::string ParentYaml(const std::string& url, const std::string& pubkey) {
  return "parent:\n  url: https://" + url + "\n  pubkey: " + pubkey + "\n";
}

Publisher::Publisher(fs::path out, const std::string& url, const std::string& header,
                     const std::string& topic, const std::string& payload, int first, int last,
                     double rate)
    : out_(std::move(out)) {
  const std::string cmd = "/usr/bin/python3 " + PeerScript() + " publish " + url + " '" + header +
                          "' " + topic + " '" + payload + "' " + std::to_string(first) + " " +
                          std::to_string(last) + " " + out_.string() + " " + std::to_string(rate);
  // The thread owns a copy of the command and touches no member. The script's exit code is
  // dropped, so tests judge the run by Acked and Refused.
  thread_ = std::thread([cmd] { test::RunCommand(cmd); });
}

void Publisher::Join() {
  if (thread_.joinable()) thread_.join();
}

std::string Publisher::Refused() const {
  std::string out;
  std::ifstream in(out_);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" 200 ") == std::string::npos) out += line + "\n";
  }
  return out;
}

std::vector<int> Publisher::Acked() const {
  std::vector<int> out;
  std::ifstream in(out_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    int seq = 0;
    std::string status;
    uint64_t offset = 0;
    // A line reads number, status, offset: "7 200 41" yields 7, while "7 429 0" or a line cut off
    // before its offset yields nothing.
    if (f >> seq >> status >> offset && status == "200" && offset > 0) out.push_back(seq);
  }
  return out;
}

// The condition is tried before any waiting, then about every 150 ms plus its own running time. A
// condition that is always false turns this into a plain wait that keeps the nodes' output
// drained.
bool Await(std::initializer_list<Node*> nodes, const std::function<bool()>& cond,
           seconds deadline) {
  for (auto end = Clock::now() + deadline; Clock::now() < end;) {
    if (cond()) return true;
    for (Node* n : nodes) n->Pump();
    std::this_thread::sleep_for(milliseconds(150));
  }
  // One last try catches a condition that came true during the final sleep.
  return cond();
}

std::vector<int> Seqs(const std::vector<Rec>& recs) {
  std::vector<int> out;
  for (const Rec& r : recs) out.push_back(r.seq);
  return out;
}

std::vector<int> Range(int n) {
  std::vector<int> out(n);
  for (int i = 0; i < n; ++i) out[i] = i + 1;
  return out;
}

// Lists of zero or one record pass. Offsets 4, 5, 7 fail, since 7 is not 5 + 1.
bool Consecutive(const std::vector<Rec>& recs, uint64_t Rec::*of) {
  for (size_t i = 1; i < recs.size(); ++i) {
    if (recs[i].*of != recs[i - 1].*of + 1) return false;
  }
  return true;
}

// Suits a parent stream that only this child writes to, as records of other children in between
// would break the consecutive offsets at the parent.
void ExpectSameRecords(const std::vector<Rec>& at_child, const std::vector<Rec>& at_parent) {
  EXPECT_EQ(Seqs(at_parent), Seqs(at_child));
  EXPECT_TRUE(Consecutive(at_parent, &Rec::offset));
  EXPECT_TRUE(Consecutive(at_child, &Rec::offset));
  // Stops here on unequal sizes, since the loop indexes both lists with one counter.
  ASSERT_EQ(at_parent.size(), at_child.size());
  for (size_t i = 0; i < at_parent.size(); ++i) {
    EXPECT_EQ(at_parent[i].origin, at_child[i].offset) << "record " << i;
  }
}

void ExpectIncludes(const std::vector<int>& whole, const std::vector<int>& part) {
  EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end()));
  // std::includes needs both ranges sorted and respects repeats: a number twice in `part` must be
  // twice in `whole`.
  EXPECT_TRUE(std::includes(whole.begin(), whole.end(), part.begin(), part.end()));
}

// The same seed and size give the same bytes on each run, as the generator's sequence is fixed by
// the standard; each byte is the low 8 bits of one output.
std::string WriteRandomFile(const fs::path& file, size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the digest is returned.
  std::ofstream(file, std::ios::binary) << data;
  return Sha256Hex(data);
}

std::string FileDigest(const fs::path& file) {
  return Sha256Hex(test::ReadFileText(file.string()));
}

}  // namespace nerra::e2e
