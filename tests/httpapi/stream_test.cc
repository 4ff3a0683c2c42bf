// A 1 GiB blob through the local listener, up and down, while the process's resident memory is
// watched: the body streams between the socket and the blob store and is never held.
#include <atomic>
#include <fstream>
#include <thread>

#include "httpapi/fixture.h"
#include "net/runtime.h"
#include "net/testutil.h"
#include "testing/command.h"

// AddressSanitizer's own memory would read as growth: the freed memory it holds back (256 MiB by
// default) and the fake stack frames it hands out round-robin, which touch fresh pages of every
// thread's fake stack for a long while.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=8:detect_stack_use_after_return=0";
}
#endif
#endif

namespace nerra::httpapi::testing {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The resident set of this process in bytes.
int64_t Rss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Samples the resident set until stopped; answers the highest.
class RssWatch {
 public:
  RssWatch()
      : peak_(Rss()), thread_([this] {
          while (!stop_) {
            int64_t now = Rss();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  int64_t Stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_;
  std::thread thread_;
};

TEST(Streaming, AGibibyteBlobGoesUpAndDownWithFlatMemory) {
  net::Runtime rt({.io_threads = 2, .blocking_threads = 8});
  TestNode node({.secrets = false, .max_blob_bytes = 2 * kGiB});
  auto api = node.NewApi(true);
  auto ln = Listener::Start(rt, *api, {.addr = "127.0.0.1:0", .local = true});
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  const std::string addr = (*ln)->Address();
  const std::string port = addr.substr(addr.rfind(':') + 1);

  // Warm up the paths once so that their one-time allocations are not counted.
  ASSERT_EQ(net::testing::Sh("curl -sS -o /dev/null -H 'X-Nerra-Service: up' --data-binary x "
                             "http://" +
                             addr + "/blobs")
                .code,
            0);
  const int64_t before = Rss();
  RssWatch up;
  const std::string program = node.dir.str() + "/upload.py";
  net::testing::WriteFile(node.dir.str(), "upload.py", R"(
import hashlib, http.client, json, os, sys
block = os.urandom(1 << 20)
h = hashlib.sha256()
def body():
    for _ in range(1024):
        h.update(block)
        yield block
c = http.client.HTTPConnection("127.0.0.1", )" + port + R"(, timeout=120)
c.request("POST", "/blobs", body=body(),
          headers={"X-Nerra-Service": "up", "Content-Length": str(1 << 30)})
r = c.getresponse()
print(json.dumps({"status": r.status, "body": r.read().decode(), "sha": h.hexdigest()}))
)");
  test::CommandResult r = test::RunCommand("/usr/bin/python3 " + program + " 2>&1");
  const int64_t up_peak = up.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto out = json::Parse(r.output);
  ASSERT_TRUE(out.ok()) << r.output;
  ASSERT_EQ(out->at("status"), 201) << r.output;
  const std::string sha(out->at("sha").as_string());
  EXPECT_EQ(out->at("body"), (R"({"sha256":")" + sha +
                              R"(","size":1073741824})"
                              "\n")
                                 .c_str());
  EXPECT_LT(up_peak - before, 64 << 20)
      << "upload grew the resident set by " << (up_peak - before) / (1 << 20) << " MiB";

  RssWatch down;
  net::testing::CmdResult got = net::testing::Sh("curl -sS -H 'X-Nerra-Service: down' http://" +
                                                 addr + "/blobs/" + sha + " | sha256sum");
  const int64_t down_peak = down.Stop();
  EXPECT_EQ(got.out.substr(0, 64), sha) << got.out;
  EXPECT_LT(down_peak - before, 64 << 20)
      << "download grew the resident set by " << (down_peak - before) / (1 << 20) << " MiB";
  (*ln)->Close();
}

}  // namespace
}  // namespace nerra::httpapi::testing
