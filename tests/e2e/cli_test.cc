// The command line of the real binary: usage, version, configuration errors, start and stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "e2e/process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kUsage = "usage: nerrad <config.yaml>\n       nerrad --version\n";
const std::string kUlid = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";

using test::ReadFileText;

class CliTest : public ::testing::Test {
 protected:
  // A configuration file in the test directory: the base keys plus `extra`.
  std::string Config(const std::string& extra) {
    std::string path = (dir_ / "node.yaml").string();
    std::ofstream(path) << "ulid: " << kUlid << "\n"
                        << "data_dir: " << (dir_ / "data").string() << "\n"
                        << "key_file: " << (dir_ / "keys" / "node.key").string() << "\n"
                        << extra;
    return path;
  }

  test::TempDir tmp_{"nerra-e2e-cli"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(CliTest, UsageAndVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"a.yaml", "b.yaml"}, {"--version", "x"}, {"-version", "-v"}}) {
    Exit e = RunNerrad(args);
    ASSERT_TRUE(e.exited) << testing::PrintToString(args);
    EXPECT_EQ(e.code, 2) << testing::PrintToString(args);
    EXPECT_EQ(e.err, kUsage);
    EXPECT_EQ(e.out, "");
  }
  for (const char* flag : {"--version", "-version"}) {
    Exit e = RunNerrad({flag}, dir_.string());
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.out, "nerrad 0.3.0\n");
    EXPECT_EQ(e.err, "");
  }
  // Asked for, the usage goes to standard output and the exit is 0.
  for (const char* flag : {"--help", "-h"}) {
    Exit e = RunNerrad({flag}, dir_.string());
    ASSERT_TRUE(e.exited) << flag;
    EXPECT_EQ(e.code, 0) << flag;
    EXPECT_EQ(e.out, kUsage) << flag;
    EXPECT_EQ(e.err, "") << flag;
  }
  EXPECT_TRUE(fs::is_empty(dir_));  // nothing was read or written
}

TEST_F(CliTest, ConfigurationErrorsExitOne) {
  // The configuration file is the base keys plus `extra`, or `file` alone when set; every error
  // starts with one "config:" and names the key it is about.
  struct Case {
    const char* name;
    std::string extra;  // "-" means: no file at all
    std::string want;   // the whole standard error, "<path>" standing for the file's path
    bool prefix_only = false;
    std::string file;
  } cases[] = {
      {"missing file", "-", "config: open <path>: no such file or directory\n"},
      {"bad YAML", "retention: [\n", "config: parse <path>: yaml: line ", true},
      {"unknown retention stream", "retention:\n  streams:\n    bogus: {max_age: 24h}\n",
       "config: retention.streams: unknown stream \"bogus\", want one of metrics, "
       "entities, commands, audit, alarms, annotations, logs\n"},
      {"commands below the TTL floor", "retention:\n  streams:\n    commands: {max_age: 100h}\n",
       "config: retention.streams.commands.max_age must be >= 168h0m0s (the command TTL "
       "floor), got 100h0m0s\n"},
      {"bare integer duration", "retention: {interval: 10}\n",
       "config: parse <path>: line 4: retention.interval: invalid duration \"10\": bare integers "
       "other than 0 are not allowed",
       true},
      {"bad byte size", "limits:\n  max_blob_bytes: 1kib\n",
       "config: parse <path>: line 5: limits.max_blob_bytes: invalid byte size \"1kib\"\n"},
      {"limits", "limits: {max_blob_bytes: 1MiB}\n",
       "config: limits: max_blob_bytes (1048576) is below max_record_bytes (4194304)\n"},
      {"a block given a number", "\nlimits: 5\n",
       "config: parse <path>: yaml: line 5: limits: cannot unmarshal !!int `5` into "
       "config.Limits\n"},
      {"a key given a list", "mqtt_limits:\n  max_clients: [1]\n",
       "config: parse <path>: yaml: line 5: mqtt_limits.max_clients: cannot unmarshal !!seq into "
       "int64\n"},
      {"ulid that is not a ULID", "",
       "config: ulid must be a ULID (26 characters of Crockford "
       "base32), got \"not-a-ulid\"\n",
       false, "ulid: not-a-ulid\n"},
      {"parent key that is not 64 hex digits",
       "parent: {url: 'https://127.0.0.1:1', pubkey: abcd}\n",
       "config: parent.pubkey must be the parent's Ed25519 public key as 64 hex digits, got "
       "\"abcd\"\n"},
  };
  for (const Case& c : cases) {
    std::string path;
    if (c.extra == "-") {
      path = (dir_ / "absent.yaml").string();
    } else {
      path = Config(c.extra);
    }
    if (!c.file.empty()) {
      std::ofstream(path) << c.file << "data_dir: " << (dir_ / "data").string() << "\n"
                          << "key_file: " << (dir_ / "keys" / "node.key").string() << "\n";
    }
    Exit e = RunNerrad({path}, dir_.string());
    ASSERT_TRUE(e.exited) << c.name;
    EXPECT_EQ(e.code, 1) << c.name;
    std::string want = c.want;
    if (auto pos = want.find("<path>"); pos != std::string::npos) want.replace(pos, 6, path);
    if (c.prefix_only) {
      EXPECT_TRUE(e.err.starts_with(want)) << c.name << ": " << e.err;
      EXPECT_TRUE(e.err.ends_with("\n")) << c.name;
    } else {
      EXPECT_EQ(e.err, want) << c.name;
    }
    EXPECT_EQ(e.out, "") << c.name;
    // Nothing was started: no key, no data directory.
    EXPECT_FALSE(fs::exists(dir_ / "keys")) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "data")) << c.name;
  }
}

TEST_F(CliTest, UnusableKeyFileStopsStartAndIsKept) {
  std::string path = Config("");
  fs::create_directories(dir_ / "keys");
  std::string key = (dir_ / "keys" / "node.key").string();
  std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::string before = ReadFileText(key);
  Exit e = RunNerrad({path}, dir_.string());
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  std::string want = "start: node " + kUlid + ": key " + key + ": identity " + key +
                     " exists but is unusable (refusing to mint over it — that would change this "
                     "node's identity): ";
  EXPECT_NE(e.err.find(want), std::string::npos) << e.err;
  EXPECT_EQ(e.err.find("nerra node started"), std::string::npos);
  EXPECT_EQ(ReadFileText(key), before);
}

// Each stop signal (SIGHUP too: a closed terminal, a log rotation hook) stops the node in order,
// with its stop lines, and the process exits 0.
TEST_F(CliTest, StartsAndStopsOnSignal) {
  std::string addr_file = (dir_ / "run" / "addr.json").string();
  std::string path = Config("addr_file: " + addr_file + "\n");
  struct Case {
    int sig;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    const int sig = c.sig;
    Process p(NerradPath(), {path}, dir_.string());
    ASSERT_TRUE(p.WaitForStderr("nerra node started", seconds(60))) << p.err();
    // The address file follows the started line.
    auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (!fs::exists(addr_file) && std::chrono::steady_clock::now() < deadline) {
      usleep(10000);
    }
    EXPECT_EQ(ReadFileText(addr_file),
              R"({"api":"","api_local":"","mqtt":"","mqtt_local":"","repl":""})");
    if (sig == SIGTERM) {
      // ps, top and pkill know the process by the name it was started by, though it starts
      // itself again at once; its I/O loops are named too.
      const fs::path proc = "/proc/" + std::to_string(p.pid());
      EXPECT_EQ(ReadFileText((proc / "comm").string()), "nerrad\n");
      std::set<std::string> names;
      for (const fs::directory_entry& t : fs::directory_iterator(proc / "task")) {
        names.insert(ReadFileText((t.path() / "comm").string()));
      }
      EXPECT_TRUE(names.contains("io-0\n") && names.contains("io-1\n"))
          << ::testing::PrintToString(names);
    }
    p.Signal(sig);
    ASSERT_TRUE(p.WaitForStderr("msg=\"nerra node stopping\"", seconds(60))) << p.err();
    p.Signal(sig == SIGTERM ? SIGINT : SIGTERM);  // a second signal does not cut the stop short
    Exit e = p.Wait(seconds(60));
    ASSERT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.err;
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.out, "");
    // The stop ran, once, between its two lines, each naming the signal that asked for it.
    const std::string named = std::string(" signal=") + c.name + "\n";
    const size_t stopping = e.err.find("msg=\"nerra node stopping\"");
    const size_t stopped = e.err.find("msg=\"nerra node stopped\"");
    ASSERT_NE(stopping, std::string::npos) << e.err;
    ASSERT_NE(stopped, std::string::npos) << e.err;
    EXPECT_LT(e.err.find("msg=\"nerra node started\""), stopping);
    EXPECT_LT(stopping, stopped);
    EXPECT_EQ(e.err.find("msg=\"nerra node stopping\"", stopping + 1), std::string::npos);
    EXPECT_EQ(e.err.substr(e.err.find('\n', stopping) - named.size() + 1, named.size()), named);
    EXPECT_TRUE(e.err.ends_with(named)) << "the stopped line is the last: " << e.err;
  }
  // The first start minted the key (reported once), the second loaded it.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "keys" / "node.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What the node stores is for its own user only, whatever umask it was started under: every
// directory it makes or owns is 0700 and every file in them 0600. A data or secrets directory made
// beforehand with access for others is tightened at start, with one WARN naming it, and the next
// start has nothing to say about it.
TEST_F(CliTest, StoredFilesAreTheOwnersOnly) {
  struct Case {
    const char* name;
    bool made_open;  // the data and secrets directories exist beforehand, mode 0755
  };
  for (const Case& c : {Case{"fresh start", false}, Case{"directories made open", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / (c.made_open ? "open" : "fresh");
    const fs::path data = root / "data", secrets = root / "secrets";
    const fs::path owned[] = {data, secrets, root / "keys", root / "run"};
    if (c.made_open) {
      for (const fs::path& d : {data, secrets}) {
        fs::create_directories(d);
        fs::permissions(d, fs::perms(0755));
      }
    }
    const std::string path = (root / "node.yaml").string();
    fs::create_directories(root);
    std::ofstream(path) << "ulid: " << kUlid << "\n"
                        << "data_dir: " << data.string() << "\n"
                        << "secrets_dir: " << secrets.string() << "\n"
                        << "key_file: " << (root / "keys" / "node.key").string() << "\n"
                        << "addr_file: " << (root / "run" / "addr.json").string() << "\n";
    const std::string tightened =
        "level=WARN msg=\"directory was open to other local users — tightened to owner only\"";
    auto warnings = [&](const std::string& err) {
      std::vector<std::string> found;
      std::istringstream in(err);
      for (std::string line; std::getline(in, line);) {
        if (line.find(tightened) == std::string::npos) continue;
        const size_t at = line.find(" dir=");
        found.push_back(line.substr(at + 5, line.find(' ', at + 5) - at - 5) +
                        (line.find(" mode=0755 now=0700") != std::string::npos ? " 0755" : " ?"));
      }
      return found;
    };
    for (int start = 0; start < 2; ++start) {
      // Started under the usual umask, which the child inherits.
      const mode_t old = ::umask(022);
      Process p(NerradPath(), {path}, root.string());
      ::umask(old);
      ASSERT_TRUE(p.WaitForStderr("nerra node started", seconds(60))) << p.err();
      for (auto end = std::chrono::steady_clock::now() + seconds(60);
           !fs::exists(root / "run" / "addr.json") && std::chrono::steady_clock::now() < end;) {
        usleep(10000);
      }
      p.Signal(SIGTERM);
      Exit e = p.Wait(seconds(60));
      ASSERT_TRUE(e.exited && e.code == 0) << e.err;
      std::vector<std::string> want;
      if (c.made_open && start == 0) want = {data.string() + " 0755", secrets.string() + " 0755"};
      EXPECT_EQ(warnings(e.err), want) << "start " << start << "\n" << e.err;

      size_t files = 0;
      auto check = [&files](const fs::path& at) {
        struct stat st {};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0) << at;
        EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << at;
        files += S_ISREG(st.st_mode);
      };
      for (const fs::path& top : owned) {
        check(top);
        for (const auto& entry : fs::recursive_directory_iterator(top)) check(entry.path());
      }
      // The record store and the secret store each hold their RocksDB files.
      EXPECT_GE(files, 10u);
    }
  }
}

// An address file that cannot be written fails a node that had fully started: the node is stopped
// again and the process exits 1 with the start line as its last word; a later start with a
// writable path runs.
TEST_F(CliTest, AddressFileFailureAfterAFullStart) {
  const fs::path in_the_way = dir_ / "run";
  std::ofstream(in_the_way) << "not a directory\n";
  const std::string addr_file = (in_the_way / "addr.json").string();
  Exit e = RunNerrad({Config("addr_file: " + addr_file + "\n")}, dir_.string());
  ASSERT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.err;
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.out, "");
  const std::string want = "start: node " + kUlid + ": write addr_file " + addr_file + ": mkdir " +
                           in_the_way.string() + ": not a directory\n";
  ASSERT_TRUE(e.err.ends_with(want)) << e.err;
  auto started = e.err.find("msg=\"nerra node started\"");
  EXPECT_NE(started, std::string::npos) << "the failure comes after a full start: " << e.err;
  // Between the started line and the failure only the log mirror's notices may stand (without a
  // bundle it cannot publish the node's log records).
  std::istringstream between(e.err.substr(
      e.err.find('\n', started) + 1, e.err.size() - want.size() - e.err.find('\n', started) - 1));
  for (std::string line; std::getline(between, line);) {
    EXPECT_TRUE(line.starts_with("[nerra-log-publisher] "))
        << "between started and failure: " << line;
  }
  EXPECT_EQ(ReadFileText(in_the_way), "not a directory\n");

  // The stopped node left its store closed and its key in place: the next start runs.
  const std::string good = (dir_ / "ok" / "addr.json").string();
  Process p(NerradPath(), {Config("addr_file: " + good + "\n")}, dir_.string());
  ASSERT_TRUE(p.WaitForStderr("nerra node started", seconds(60))) << p.err();
  p.Signal(SIGTERM);
  Exit again = p.Wait(seconds(60));
  ASSERT_TRUE(again.exited) << again.err;
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err.find("minted this node's identity"), std::string::npos)
      << "the key minted by the failed start is loaded";
  EXPECT_EQ(ReadFileText(good), R"({"api":"","api_local":"","mqtt":"","mqtt_local":"","repl":""})");
}

// A daemon started with SIGINT and SIGTERM blocked (the mask is inherited across exec) still
// stops cleanly on SIGTERM.
TEST_F(CliTest, StopsOnSignalWhenStartedWithItBlocked) {
  std::string path = Config("");
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  Process p(NerradPath(), {path}, dir_.string());
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ASSERT_TRUE(p.WaitForStderr("nerra node started", seconds(60))) << p.err();
  p.Signal(SIGTERM);
  Exit e = p.Wait(seconds(60));
  ASSERT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.err;
  EXPECT_EQ(e.code, 0) << e.err;
}

TEST_F(CliTest, LogsIdentityAndStart) {
  std::string path = Config("");
  Process p(NerradPath(), {path}, dir_.string());
  ASSERT_TRUE(p.WaitForStderr("nerra node started", seconds(60))) << p.err();
  p.Signal(SIGTERM);
  Exit e = p.Wait(seconds(60));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_NE(e.err.find("msg=\"minted this node's identity — enroll it at its parent\""),
            std::string::npos)
      << e.err;
  EXPECT_NE(e.err.find("pubkey="), std::string::npos);
  EXPECT_NE(e.err.find("service=nerra"), std::string::npos);
  EXPECT_NE(e.err.find("ulid=" + kUlid), std::string::npos);
}

// A client that goes away without DISCONNECT is an ordinary end of a connection, whenever it
// goes: one that opens a connection to the TLS listener and drops it before the handshake, and
// local clients killed once subscribed (their connections closed by the kernel). The node notes
// them at DEBUG and writes no WARN for them.
TEST_F(CliTest, AClientThatVanishesIsNoWarning) {
  const std::string addr_file = (dir_ / "addr.json").string();
  std::string path = Config("addr_file: " + addr_file +
                            "\nlog_level: debug\nmqtt: {addr: 127.0.0.1:0}\n"
                            "mqtt_local: {addr: 127.0.0.1:0}\n");
  Process node(NerradPath(), {path}, dir_.string());
  ASSERT_TRUE(node.WaitForStderr("nerra node started", seconds(60))) << node.err();
  auto wait_until = [&](const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         !done() && std::chrono::steady_clock::now() < end;) {
      node.WaitForStderr("\x01", std::chrono::milliseconds(10));
    }
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return fs::exists(addr_file); }));
  const std::string addrs = ReadFileText(addr_file);
  auto port_of = [&](const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = addrs.find(key);
    if (at == std::string::npos) return std::string();
    const size_t end = addrs.find('"', at + key.size());
    return addrs.substr(addrs.rfind(':', end) + 1, end - addrs.rfind(':', end) - 1);
  };
  const std::string tls_port = port_of("mqtt"), local_port = port_of("mqtt_local");
  ASSERT_FALSE(tls_port.empty() || local_port.empty()) << addrs;
  auto lines_with = [&](const std::string& err, const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  };

  // Gone before the TLS handshake.
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(tls_port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  ASSERT_TRUE(wait_until([&] { return !lines_with(node.err(), {"mqtt transport error"}).empty(); }))
      << node.err();

  for (const char* id : {"vanishing-0", "vanishing-1"}) {
    // Line-buffered, so that its debug lines arrive as they happen.
    Process client("/usr/bin/stdbuf", {"-oL", "/usr/bin/mosquitto_sub", "-d", "-h", "127.0.0.1",
                                       "-p", local_port, "-u", "vanisher", "-i", id, "-t", "x/#"});
    ASSERT_TRUE(client.WaitForStdout("SUBACK", seconds(30))) << client.out() << client.err();
    client.Signal(SIGKILL);
    client.Wait(seconds(30));
    ASSERT_TRUE(wait_until([&] {
      return !lines_with(node.err(), {"msg=\"client disconnected\"", std::string("client=") + id})
                  .empty();
    })) << node.err();
  }
  node.Signal(SIGTERM);
  Exit e = node.Wait(seconds(60));
  ASSERT_TRUE(e.exited && e.code == 0) << e.err;
  EXPECT_EQ(lines_with(e.err, {"level=WARN", "mqtt transport error"}), std::vector<std::string>{});
  EXPECT_FALSE(
      lines_with(e.err, {"level=DEBUG", "mqtt transport error", "read connection"}).empty())
      << e.err;
}

}  // namespace
}  // namespace nerra::e2e
