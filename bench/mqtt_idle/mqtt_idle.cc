// mqtt_idle: the broker's memory per idle MQTT 3.1.1 connection.
//
//   mqtt_idle --harness build/bench/bench/broker_harness/broker_harness [--connections N] [--tls]
//
// With --tls the connections are TLS 1.3 with a client certificate, as a machine's are: the
// harness serves a TLS listener with a certificate made here, and every connection presents it.
// Starts the harness (a TCP listener on loopback), reads its resident set, opens N connections
// that each send a CONNECT and wait for its CONNACK, lets the broker settle and reads the
// resident set again. Prints the growth per connection. Without --connections it opens 100,000
// when it can raise its descriptor limit that far (the harness inherits the limit), else
// 10,000. Connections beyond one source address's ephemeral ports come from further loopback
// addresses (127.0.0.2, ...). With --port and --broker-pid it measures a broker already running.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string harness;
  std::vector<std::string> harness_args;
  int port = 0;
  int broker_pid = 0;
  long connections = 0;  // 0: 100,000 when the descriptor limit allows, else 10,000
  int settle_ms = 2000;
  bool tls = false;
  std::string cert_file;  // with tls: made at start
  std::string key_file;
};

// A self-signed Ed25519 certificate and its key in PEM files under `dir`; false on failure.
bool MakeCertificate(const std::string& dir, std::string* cert_file, std::string* key_file) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) return false;
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("mqtt-idle"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  bool ok = X509_sign(x, key, nullptr) > 0;
  *cert_file = dir + "/idle.crt";
  *key_file = dir + "/idle.key";
  FILE* c = std::fopen(cert_file->c_str(), "w");
  FILE* k = std::fopen(key_file->c_str(), "w");
  ok = ok && c != nullptr && k != nullptr && PEM_write_X509(c, x) == 1 &&
       PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c != nullptr) std::fclose(c);
  if (k != nullptr) std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

SSL_CTX* ClientContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate_file(ctx, o.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

void Usage() {
  std::fprintf(stderr,
               "usage: mqtt_idle (--harness PATH [--harness-arg ARG ...] | --port P --broker-pid "
               "PID) [--connections N] [--settle-ms MS] [--tls]\n");
}

// Resident set of a process in KiB (VmRSS), or -1.
long RssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Raises the descriptor limit to `want` (soft and, as far as allowed, hard); answers the soft
// limit in force afterwards.
rlim_t RaiseFdLimit(rlim_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= want) return rl.rlim_cur;
  rlimit up = rl;
  up.rlim_cur = want;
  if (up.rlim_max < want) up.rlim_max = want;
  if (setrlimit(RLIMIT_NOFILE, &up) != 0) {
    up.rlim_max = rl.rlim_max;
    up.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &up);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// Starts the harness and reads its TCP port; answers its pid.
int StartHarness(const Options& o, int* port, int* stdin_fd) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    close(out[0]);
    close(in[1]);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    std::vector<std::string> args{o.harness};
    if (o.tls) {
      args.insert(args.end(), {"--tls", "127.0.0.1:0", "--cert", o.cert_file, "--key", o.key_file});
    } else {
      args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
    }
    args.insert(args.end(), o.harness_args.begin(), o.harness_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  *stdin_fd = in[1];
  FILE* f = fdopen(out[0], "r");
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    if (l.rfind(o.tls ? "tls " : "tcp ", 0) == 0) {
      *port = std::atoi(l.substr(l.rfind(':') + 1).c_str());
    }
    if (l.rfind("ready", 0) == 0) break;
  }
  return *port > 0 ? pid : -1;
}

// The CONNECT of an MQTT 3.1.1 client with this id, clean session, keep alive 600 s.
std::string ConnectPacket(const std::string& id) {
  std::string body;
  body += std::string("\0\4MQTT", 6);
  body += '\4';
  body += '\2';
  body += static_cast<char>(600 >> 8);
  body += static_cast<char>(600 & 0xFF);
  body += static_cast<char>(id.size() >> 8);
  body += static_cast<char>(id.size() & 0xFF);
  body += id;
  return std::string(1, '\x10') + static_cast<char>(body.size()) + body;
}

// One open connection: its socket and, with TLS, its session.
struct Open {
  int fd = -1;
  SSL* ssl = nullptr;
};

bool WriteAll(const Open& c, const std::string& data) {
  if (c.ssl != nullptr) return SSL_write(c.ssl, data.data(), static_cast<int>(data.size())) > 0;
  return write(c.fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

ssize_t ReadSome(const Open& c, unsigned char* buf, size_t n) {
  if (c.ssl != nullptr) return SSL_read(c.ssl, buf, static_cast<int>(n));
  pollfd p{c.fd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return -1;
  return read(c.fd, buf, n);
}

void CloseOne(Open& c) {
  if (c.ssl != nullptr) SSL_free(c.ssl);
  if (c.fd >= 0) close(c.fd);
  c = Open{};
}

// Opens one connection from source address 127.0.0.<src> and completes CONNECT / CONNACK (after
// the TLS handshake when `ctx` is given).
Open OpenOne(int port, int src, long n, SSL_CTX* ctx) {
  Open c;
  c.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (c.fd < 0) return c;
  int one = 1;
  setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(src));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    CloseOne(c);
    return c;
  }
  if (ctx != nullptr) {
    timeval tv{10, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c.ssl = SSL_new(ctx);
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1 || SSL_connect(c.ssl) != 1) {
      CloseOne(c);
      return c;
    }
  }
  std::string pk = ConnectPacket("idle-" + std::to_string(getpid()) + "-" + std::to_string(n));
  if (!WriteAll(c, pk)) {
    CloseOne(c);
    return c;
  }
  unsigned char ack[4];
  size_t got = 0;
  while (got < sizeof ack) {
    ssize_t r = ReadSome(c, ack + got, sizeof ack - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got != sizeof ack || ack[0] != 0x20 || ack[3] != 0) CloseOne(c);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--harness") {
      o.harness = next();
    } else if (a == "--harness-arg") {
      o.harness_args.push_back(next());
    } else if (a == "--port") {
      o.port = std::stoi(next());
    } else if (a == "--broker-pid") {
      o.broker_pid = std::stoi(next());
    } else if (a == "--connections") {
      o.connections = std::stol(next());
    } else if (a == "--settle-ms") {
      o.settle_ms = std::stoi(next());
    } else if (a == "--tls") {
      o.tls = true;
    } else {
      Usage();
      return 2;
    }
  }
  if (o.harness.empty() && (o.port == 0 || o.broker_pid == 0)) {
    Usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  constexpr long kSpare = 256;
  long n = o.connections;
  rlim_t limit = RaiseFdLimit(static_cast<rlim_t>((n > 0 ? n : 100000) + kSpare));
  if (n == 0) n = limit >= 100000 + kSpare ? 100000 : 10000;
  if (static_cast<long>(limit) < n + kSpare) {
    std::fprintf(stderr, "descriptor limit %ld is too low for %ld connections\n",
                 static_cast<long>(limit), n);
    return 1;
  }

  SSL_CTX* ctx = nullptr;
  if (o.tls) {
    char dir[] = "/tmp/mqtt-idle-XXXXXX";
    if (mkdtemp(dir) == nullptr || !MakeCertificate(dir, &o.cert_file, &o.key_file) ||
        (ctx = ClientContext(o)) == nullptr) {
      std::fprintf(stderr, "tls: no certificate\n");
      return 1;
    }
  }
  int stdin_fd = -1;
  int pid = o.broker_pid;
  int port = o.port;
  if (!o.harness.empty()) {
    pid = StartHarness(o, &port, &stdin_fd);
    if (pid < 0) {
      std::fprintf(stderr, "harness did not start\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
  long before = RssKiB(pid);

  constexpr long kPerSource = 25000;  // below one source address's ephemeral port range
  std::vector<Open> fds;
  fds.reserve(static_cast<size_t>(n));
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    Open fd = OpenOne(port, 1 + static_cast<int>(i / kPerSource), i, ctx);
    if (fd.fd < 0) {
      std::fprintf(stderr, "connection %ld failed: %s\n", i, std::strerror(errno));
      break;
    }
    fds.push_back(fd);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
  long after = RssKiB(pid);
  long opened = static_cast<long>(fds.size());
  double per = opened > 0 ? static_cast<double>(after - before) / static_cast<double>(opened) : 0;
  std::printf(
      "idle %s connections=%ld connect_s=%.1f rss_before_kib=%ld rss_after_kib=%ld "
      "rss_per_connection_kib=%.2f\n",
      o.tls ? "tls" : "tcp", opened, secs, before, after, per);
  std::fflush(stdout);
  for (Open& fd : fds) CloseOne(fd);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  if (stdin_fd >= 0) {
    close(stdin_fd);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  return opened == n ? 0 : 1;
}
