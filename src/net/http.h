// Plain HTTP request and response types, the router and the admission gate.
//
// Handlers run on the runtime's blocking pool, one call per request: they may block, read the
// body on demand and fill a `Response`, which the server sends only after the handler has
// returned (a response is built in full before its status goes out). A long poll does not block
// while it waits: it answers "later" (Response::later) and is called again after a while, with
// no thread held in between.
//
// A server may instead call its handler first on the connection's own I/O thread
// (ServerOptions::io_thread_first): a router then runs there only the routes marked
// RouteOptions::io_thread, which must not block, and hands every other one to the blocking pool
// before it has done anything (Response::blocking). Such a route hands what may block to the
// pool itself, before it has done anything that cannot be undone (OnBlockingPool).
//
//   net::Router r;
//   r.Handle("GET /blobs/{sha}", [](net::Request& req, net::Response& res) {
//     res.headers.Set("Content-Type", "application/octet-stream");
//     res.body = Load(req.PathValue("sha"));
//   });
//   r.Handle("POST /blobs", Upload, {.max_body = 32 << 20});
//
// This header stays free of Asio and Beast.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace nerra::net {

// The request body is larger than the route's cap (answer 413).
inline const Sentinel ErrBodyTooLarge{"http: request body too large"};
// The body could not be read: the client went away, stalled or sent a malformed body.
inline const Sentinel ErrBodyRead{"http: request body read failed"};

// Header fields; names compare without regard to case, order is kept.
class Headers {
 public:
  // The first value, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of this name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Request;
struct Response;
using Handler = std::function<void(Request&, Response&)>;

namespace internal {
class Deferred;
// The connection's side of a request: its body, and the thread that serves it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes of body; 0 at its end. `limit` is the cap in force.
  virtual Result<size_t> Read(char* buf, size_t n, uint64_t limit) = 0;
  // Whether Read answers without waiting: the body is absent or was read in full already.
  virtual bool InMemory() const = 0;
  // Runs `fn` where the connection is served, after what runs there now.
  virtual void Post(std::function<void()> fn) = 0;
};
}  // namespace internal

class Request {
 public:
  std::string method;     // "GET", "HEAD", ...
  std::string target;     // the request target as sent ("/fetch?after=3")
  std::string path;       // decoded path ("/secrets/a b")
  std::string raw_query;  // "after=3" (no "?")
  Headers headers;
  std::string remote_addr;  // "host:port"
  bool tls = false;
  // TLS client certificate: present or not, and its Ed25519 key hex (empty when the certificate
  // is not Ed25519; peer_key_error then holds PeerPubHex's message).
  bool has_peer_cert = false;
  std::string peer_key_hex;
  std::string peer_key_error;
  std::string peer_cert_der;  // the leaf certificate (DER) when one was sent
  // Content-Length, or -1 when absent (chunked or none).
  int64_t content_length = -1;

  // A named path segment of the matched route ("{sha}" or "{name...}"), "" when absent.
  std::string_view PathValue(std::string_view name) const;
  // The first value of a query parameter, decoded; "" when absent. HasQuery tells them apart.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Every value of a repeated query parameter, decoded, in order.
  std::vector<std::string> QueryAll(std::string_view key) const;

  // The body cap; reads past it fail with ErrBodyTooLarge. The route's cap is set before the
  // handler runs; a handler may lower or raise it before its first read.
  void SetBodyLimit(uint64_t limit) { body_limit_ = limit; }
  uint64_t body_limit() const { return body_limit_; }
  // Reads up to n bytes of the body; 0 at its end. Blocks (handlers run on the blocking pool),
  // unless BodyInMemory; on an I/O thread a body that is not fails (ErrBodyRead).
  Result<size_t> ReadBody(char* buf, size_t n);
  // The whole body (within the cap).
  Result<std::string> ReadAll();
  // Whether the body is read without waiting: it is absent, or it came in full with the headers
  // (a small body announced by its Content-Length).
  bool BodyInMemory() const;

  // Whether the handler runs on the connection's I/O thread (ServerOptions::io_thread_first),
  // where it must not block; false on the blocking pool.
  bool on_io_thread() const { return on_io_thread_; }
  // A function that runs its argument where this request's connection is served (an I/O
  // thread: what it runs must not block), after what runs there now; for a request that no
  // connection serves (ForTest), at once. Callable from any thread, before and after the answer:
  // it keeps what it needs of the connection alive. For the work that ends a deferred answer, so
  // that it runs beside the answer's write rather than on the thread that gave the outcome.
  std::function<void(std::function<void()>)> Poster() const;

  // Closes when the client went away (noticed once the body has been read in full) or the
  // server closed the connection.
  const StopSignal& Done() const { return *done_; }

  // For the server and tests.
  void set_path_values(std::vector<std::pair<std::string, std::string>> values) {
    path_values_ = std::move(values);
  }
  void set_body_source(std::shared_ptr<internal::BodySource> src) { body_ = std::move(src); }
  void set_on_io_thread(bool on) { on_io_thread_ = on; }
  // A request whose body is `body` (tests of handlers).
  static Request ForTest(std::string method, std::string target, std::string body = "");
  std::shared_ptr<StopSignal> done_signal() const { return done_; }

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::shared_ptr<internal::BodySource> body_;
  std::shared_ptr<StopSignal> done_ = std::make_shared<StopSignal>();
  uint64_t body_limit_ = 1 << 20;
  bool on_io_thread_ = false;
};

// An open file descriptor; closed when the owner is destroyed.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Response {
  int status = 200;
  Headers headers;
  // The body, unless `file` is set. Content-Length is always sent; HEAD answers carry no body
  // (a HEAD handler may set Content-Length itself and leave the body empty).
  std::string body;
  // A download: `size` bytes of this file from offset 0 (or of `read`), sent with Content-Length
  // and read on the blocking pool. The server closes it.
  struct File {
    OwnedFd fd;
    uint64_t size = 0;
    // When set, the bytes come from it instead of `fd`: it fills at most `n` bytes of `buf` and
    // answers how many (on the blocking pool); 0 or an error before `size` bytes breaks the answer
    // off. The server destroys it once the answer is sent.
    std::function<Result<size_t>(char* buf, size_t n)> read = nullptr;
  };
  std::optional<File> file;
  // A download pulled from a reader: exactly `size` bytes, sent with Content-Length, each chunk
  // read on the blocking pool by `read` (at most `n` bytes into `buf`; 0 or an error before
  // `size` bytes ends the answer where it stands). Destroyed with the response, after the last
  // read. Ignored when `file` is set.
  struct Stream {
    uint64_t size = 0;
    std::function<Result<size_t>(char* buf, size_t n)> read;
  };
  std::optional<Stream> stream;

  // Set by a handler that has nothing to answer yet (a long poll), with nothing else: the server
  // holds the request for `after_ns` with no thread waiting, then calls `next` on the blocking
  // pool with the same request and a fresh response, which `next` fills or sets to later again.
  // When the client goes away or the server closes meanwhile, the request ends unanswered and
  // `next` is destroyed uncalled, possibly on an I/O thread (what it holds must not block when
  // released).
  struct Later {
    int64_t after_ns = 0;
    Handler next;
  };
  std::optional<Later> later;

  // Set by a handler running on an I/O thread (Request::on_io_thread) whose request needs what
  // may block, with nothing else (OnBlockingPool sets it): the server calls it on the blocking
  // pool with the same request and a fresh response, as the request's handler there.
  Handler blocking;

  // A plain-text answer ("text/plain; charset=utf-8"), the text followed by a newline.
  void Text(int code, std::string_view text);

  // Set by Defer.
  std::shared_ptr<internal::Deferred> deferred;
};

namespace internal {
// What a deferred request and its responder share: the answer meets the server's sink, whichever
// comes first, and what the request holds is released just before the answer is delivered.
class Deferred {
 public:
  // The answer; the first call counts.
  void Give(Response res) EXCLUDES(mu_);
  // Where the answer goes (the server, once the handler returned); called at once when given.
  void Attach(std::function<void(Response)> sink) EXCLUDES(mu_);
  void Hold(std::shared_ptr<void> hold) EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool given_ GUARDED_BY(mu_) = false;
  bool delivered_ GUARDED_BY(mu_) = false;
  std::optional<Response> answer_ GUARDED_BY(mu_);
  std::function<void(Response)> sink_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<void>> holds_ GUARDED_BY(mu_);
};
}  // namespace internal

// The answer of a deferred request (Defer): given once, from any thread. Destroyed unanswered,
// it answers 500.
class Responder {
 public:
  explicit Responder(std::shared_ptr<internal::Deferred> d) : d_(std::move(d)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // The request's answer; later calls do nothing.
  void Answer(Response res);

 private:
  std::shared_ptr<internal::Deferred> d_;
};

// Makes `res` answer later, with no thread held meanwhile: the handler returns with nothing else
// set in `res`, and the server writes the response handed to the responder's Answer, called from
// any thread (the thread that committed a write for many requests together), before or after the
// handler returned. What HoldUntilAnswered holds is kept until the answer is given, and released
// before it is handed to the server.
std::unique_ptr<Responder> Defer(Response& res);

// Keeps `hold` (a limiter's place, a count of requests inside) until the request ends: when `res`
// answers later or goes on on the blocking pool, `hold` moves into the rest of the request (and
// on into each later step); when it is deferred, until its answer is given; otherwise it is
// dropped here.
void HoldUntilAnswered(Response& res, std::shared_ptr<void> hold);

// Runs `rest` now on the blocking pool; on an I/O thread (Request::on_io_thread) it sets `res`
// to go on with `rest` on the pool instead (Response::blocking), and nothing else of `res` may be
// set. What a handler on an I/O thread calls before anything that may block, and before it has
// done anything it could not do again: `rest` does the request's whole remaining work.
void OnBlockingPool(Request& req, Response& res, Handler rest);

struct RouteOptions {
  // Body cap (ErrBodyTooLarge beyond it); 0 keeps the default of 1 MiB.
  uint64_t max_body = 0;
  // On a server that calls its handler on the I/O thread first (ServerOptions::io_thread_first),
  // the route's handler runs there: it must not block, and hands what may block to the blocking
  // pool (OnBlockingPool). Every other route runs on the pool.
  bool io_thread = false;
};

// Routes by method and path pattern: "GET /kv", "GET /resources/{id}/file",
// "PUT /secrets/{owner}/{name...}". "{x}" matches one non-empty segment, "{x...}" the rest of
// the path (may hold "/", may be empty). A literal segment wins over "{x}", which wins over
// "{x...}". A GET route also answers HEAD unless a HEAD route matches. No match: 404
// "404 page not found"; a path with routes for other methods only: 405 with Allow.
// A path is never cleaned or redirected: a segment that is empty (a doubled slash), "." or ".."
// (after decoding) matches neither a literal nor "{x}", only "{x...}", whose handler judges it;
// a path that matches no route for that reason is answered 400 in JSON, {"error":"invalid path:
// segment is empty or reserved"}.
// Routes are registered during start-up and read-only afterwards.
class Router {
 public:
  // Aborts on a malformed pattern (a programming error).
  void Handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  void Serve(Request& req, Response& res) const;
  // A handler that serves through this router; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kRest } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool trailing_slash = false;
    Handler handler;
    RouteOptions options;
  };
  const Route* Match(const std::string& method, const std::vector<std::string>& segs,
                     bool trailing_slash, std::vector<std::pair<std::string, std::string>>* vals,
                     std::vector<std::string>* allowed) const;
  std::vector<Route> routes_;
};

// The node's in-flight gate: requests are admitted until Stop; every admitted request is counted
// in `wg` until it ends, so the stop can wait for them.
class InflightGate {
 public:
  explicit InflightGate(WaitGroup& wg) : wg_(wg) {}
  // True and counted in the wait group, or false once stopping.
  bool Enter();
  void Leave();
  // Marks stopping; later Enter calls fail. Every Enter that succeeded before is counted.
  void Stop();
  bool stopping() const;

 private:
  mutable SharedMutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  WaitGroup& wg_;
};

// Wraps `next` behind the gate: once stopping, 503 "node is stopping" in plain text. A request
// that answers later stays counted until it ends.
Handler Admit(InflightGate& gate, Handler next);
// The same around any enter/leave pair (enter answers false once stopping).
Handler Admit(std::function<bool()> enter, std::function<void()> leave, Handler next);

}  // namespace nerra::net
