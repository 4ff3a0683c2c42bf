// http_bench: requests per second of a trivial route over plain HTTP and TLS 1.3, and the same
// while a second route sleeps 100 ms per request on the blocking pool (the I/O threads must
// keep serving the trivial route).
//
//   build/<dir>/bench/http/http_bench [seconds]
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/runtime.h"
#include "net/tls.h"

using namespace nerra;
using Clock = std::chrono::steady_clock;

namespace {

// Measures two servers that share one runtime and one router, so the plain and TLS figures come
// from the same handlers and the same two I/O threads. main makes a throwaway certificate through
// the shell, starts both servers on ports the system picks and builds the URLs from the addresses
// Listen returns. /fast is loaded by a separate wrk process and then by ClientLoop, whose clients
// are built on the servers' own runtime. The runs follow one another, except the last, where
// ClientLoop on /sleep overlaps a wrk run.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// wrk's "Requests/sec:" figure, or -1 when wrk is missing or failed.
double Wrk(const std::string& url, int secs, int conns) {
  std::string out =
      Sh("wrk -t2 -c" + std::to_string(conns) + " -d" + std::to_string(secs) + "s " + url);
  size_t p = out.find("Requests/sec:");
  if (p == std::string::npos) {
    fprintf(stderr, "wrk %s: %s\n", url.c_str(), out.c_str());
    return -1;
  }
  // 13 is the length of "Requests/sec:". stod skips the blanks after it and stops at the line end,
  // so "Requests/sec:  51234.56" gives 51234.56.
  return std::stod(out.substr(p + 13));
}

// Requests/s of `threads` clients each looping over one kept-alive connection.
double ClientLoop(net::Runtime& rt, const std::string& url, int secs, int threads,
                  const net::ClientOptions& opts) {
  std::atomic<long> done{0}, failed{0};
  auto until = Clock::now() + std::chrono::seconds(secs);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      auto c = net::HttpClient::New(rt, opts);
      if (!c.ok()) return;
      // The deadline is checked only between requests, so one begun just before it still finishes
      // and counts, while the rate divides by the nominal secs.
      while (Clock::now() < until) {
        auto r = (*c)->Do({.url = url});
        if (r.ok() && r->status == 200) {
          done++;
        } else {
          // The post-increment hands the old value 0 to just one thread, so one failure is
          // described and the rest are only counted.
          if (failed++ == 0) {
            fprintf(stderr, "first failure: %s\n",
                    r.ok() ? std::to_string(r->status).c_str() : r.error().message().c_str());
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed > 0) fprintf(stderr, "%ld failed requests on %s\n", failed.load(), url.c_str());
  return static_cast<double>(done) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? atoi(argv[1]) : 5;
  char tmpl[] = "/tmp/nerra-http-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  std::string dir = mkdtemp(tmpl);
  // -nodes leaves the key unencrypted, so it can be read back without a passphrase.
  Sh("openssl req -x509 -newkey ed25519 -nodes -days 1 -subj /CN=bench -keyout " + dir +
     "/k.pem -out " + dir + "/c.pem");
  net::CertificatePem pem{Slurp(dir + "/c.pem"), Slurp(dir + "/k.pem")};

  // 64 blocking threads are twice the 32 sleeping clients of the last run, so those cannot fill
  // the pool.
  net::Runtime rt({.io_threads = 2, .blocking_threads = 64});
  net::Router router;
  router.Handle("GET /fast", [](net::Request&, net::Response& res) { res.body = "ok"; });
  router.Handle("GET /sleep", [](net::Request&, net::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.body = "slept";
  });
  auto tls = net::NewServerTls(pem, net::ClientCertMode::kRequest);
  if (!tls.ok()) {
    fprintf(stderr, "%s\n", tls.error().message().c_str());
    return 1;
  }
  net::Server plain(rt, router.AsHandler(), {});
  net::Server secure(rt, router.AsHandler(), {.tls = *tls});
  std::string pa = *plain.Listen("127.0.0.1:0");
  std::string sa = *secure.Listen("127.0.0.1:0");
  plain.Start();
  secure.Start();

  auto client_tls = net::NewClientTls(std::nullopt);
  net::ClientOptions topts{.tls = *client_tls};

  printf("io threads %zu, blocking threads %zu, %d s per run\n", rt.io_threads(),
         rt.blocking_threads(), secs);
  double wrk_plain = Wrk("http://" + pa + "/fast", secs, 32);
  printf("plain  /fast  wrk 32 conns          %10.0f req/s\n", wrk_plain);
  double wrk_tls = Wrk("https://" + sa + "/fast", secs, 32);
  // Wrk returns -1 on failure and has already printed wrk's output, so the line is left out then.
  if (wrk_tls > 0) printf("tls1.3 /fast  wrk 32 conns          %10.0f req/s\n", wrk_tls);
  printf("plain  /fast  client 8 threads      %10.0f req/s\n",
         ClientLoop(rt, "http://" + pa + "/fast", secs, 8, {}));
  printf("tls1.3 /fast  client 8 threads      %10.0f req/s\n",
         ClientLoop(rt, "https://" + sa + "/fast", secs, 8, topts));

  // 32 clients keep 32 blocking-pool threads asleep (100 ms per request) meanwhile.
  std::atomic<long> sleeps{0};
  std::thread sleeper([&] {
    // Multiplying by the same secs + 2 turns ClientLoop's rate back into a request count. With
    // secs = 5 the sleepers run 7 s and wrk covers about 0.5 to 5.5 s, so the load spans the whole
    // measurement; 32 clients at 100 ms each make at most about 2240 requests.
    sleeps =
        static_cast<long>(ClientLoop(rt, "http://" + pa + "/sleep", secs + 2, 32, {}) * (secs + 2));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double busy = Wrk("http://" + pa + "/fast", secs, 32);
  // sleeps is assigned only when ClientLoop returns, so reading it before the join could still
  // give 0.
  sleeper.join();
  printf("plain  /fast  wrk 32 conns, 32 sleepers %6.0f req/s (sleep route: %ld requests)\n", busy,
         sleeps.load());
  plain.Close();
  secure.Close();
  Sh("rm -rf " + dir);
  return 0;
}
