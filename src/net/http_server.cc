#include "net/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/no_block.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "net/blocking.h"
#include "net/internal.h"
#include "net/runtime.h"
#include "net/tls_internal.h"

namespace nerra::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);
using Strand = asio::strand<asio::io_context::executor_type>;

// The Date header's text, formatted once a second by each thread that writes answers.
const std::string& HttpDate() {
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  const std::time_t t = std::chrono::system_clock::to_time_t(TimeSource::Real().SystemNow());
  if (t != shown) {
    std::tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    shown = t;
  }
  return text;
}

tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }
unix_proto::socket& Lowest(unix_proto::socket& s) { return s; }

std::atomic<int64_t> live_conns{0};

class ConnBase {
 public:
  ConnBase() { live_conns.fetch_add(1, std::memory_order_relaxed); }
  virtual ~ConnBase() { live_conns.fetch_sub(1, std::memory_order_relaxed); }
  virtual void CloseNow() = 0;
  // Closes at once unless a request is being served; that one finishes and writes its answer,
  // and the connection closes after it.
  virtual void Drain() = 0;
};

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Judges a request's framing before any of its body is read (RFC 9112 sections 6.1 and 6.3):
// the status and text of its refusal, or nullopt when its body is framed as the parser reads
// it. The parser takes a request whose Transfer-Encoding does not end in "chunked" for one
// without a body, and so would read that body as the next request; a proxy in front may frame
// it otherwise. So a Transfer-Encoding is accepted only as "chunked" alone, only in HTTP/1.1 and
// never beside a Content-Length; a coding this server does not decode before the final chunked
// is 501. `chunked` tells whether the parser reads the body as chunked.
std::optional<std::pair<int, std::string>> FramingRefusal(const bhttp::request_header<>& h,
                                                          bool chunked) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view rest = f.value();
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);  // empty list elements do not count
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return std::nullopt;
  auto bad = [](std::string why) {
    return std::optional<std::pair<int, std::string>>{{400, "400 Bad Request: " + why}};
  };
  if (h.count(bhttp::field::content_length) > 0) {
    return bad("Transfer-Encoding together with Content-Length");
  }
  if (h.version() < 11) return bad("Transfer-Encoding in an HTTP/1.0 request");
  if (codings.empty()) return bad("Transfer-Encoding names no transfer coding");
  // A coding's name, then its parameters (";" name "=" value), which no coding here takes.
  auto name = [](std::string_view coding) { return coding.substr(0, coding.find(';')); };
  for (std::string_view c : codings) {
    const std::string_view n = name(c);
    if (n.empty() || !std::all_of(n.begin(), n.end(), IsTokenChar)) {
      return bad("malformed Transfer-Encoding");
    }
  }
  if (!beast::iequals(codings.back(), "chunked")) {
    return bad("the final transfer coding is not chunked");
  }
  const size_t last = codings.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    if (beast::iequals(name(codings[i]), "chunked"))
      return bad("chunked is applied more than once");
  }
  if (last > 0) {
    const std::string shown(name(codings[0]).substr(0, 64));
    return std::pair{501,
                     "501 Not Implemented: transfer coding \"" + shown + "\" is not supported"};
  }
  // "chunked" alone: the parser must read it so.
  if (!chunked) return bad("the final transfer coding is not chunked");
  return std::nullopt;
}

// How long Close waits for the requests being served to write their answers.
constexpr auto kCloseDrain = std::chrono::seconds(2);
// What a connection discards of a refused body before it closes (within 2 s).
constexpr size_t kLingerBytes = 64u << 20;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Runtime& r, Handler h, ServerOptions o)
      : rt(r), handler(std::move(h)), opts(std::move(o)), strand(asio::make_strand(r.io())) {}

  Runtime& rt;
  Handler handler;
  ServerOptions opts;
  Strand strand;
  Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  // Filled by Listen before Start, read-only afterwards (closed on the strand).
  std::vector<std::unique_ptr<tcp::acceptor>> tcp_acceptors;
  std::vector<std::unique_ptr<unix_proto::acceptor>> unix_acceptors;
  uint64_t next_conn GUARDED_BY(mu) = 1;
  std::unordered_map<uint64_t, std::weak_ptr<ConnBase>> conns GUARDED_BY(mu);

  // Returns 0 once closed (the connection must not be served).
  uint64_t Register(std::weak_ptr<ConnBase> c) {
    MutexLock l(mu);
    if (closed) return 0;
    uint64_t id = next_conn++;
    conns.emplace(id, std::move(c));
    return id;
  }
  void Unregister(uint64_t id) {
    {
      MutexLock l(mu);
      conns.erase(id);
    }
    drained.notify_all();
  }
  // Waits until every connection has ended or the deadline passed.
  void AwaitDrained(std::chrono::steady_clock::time_point deadline) {
    MutexLock l(mu);
    while (!conns.empty()) {
      if (drained.wait_until(mu, deadline) == std::cv_status::timeout) return;
    }
  }
  std::condition_variable_any drained;
  bool is_closed() {
    MutexLock l(mu);
    return closed;
  }

  template <typename Acceptor>
  awaitable<void> AcceptLoop(Acceptor* acc);
};

namespace {

// One HTTP/1.1 connection: reads requests one at a time, runs the handler on the blocking pool
// (or first here, ServerOptions::io_thread_first) and writes its response.
template <typename S>
class Conn final : public ConnBase,
                   public internal::BodySource,
                   public std::enable_shared_from_this<Conn<S>> {
  static constexpr bool kTls = std::is_same_v<S, asio::ssl::stream<tcp::socket>>;

 public:
  Conn(std::shared_ptr<Server::Impl> srv, S stream, std::string remote)
      : srv_(std::move(srv)),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        hold_(stream_.get_executor()),
        remote_(std::move(remote)) {}

  void set_id(uint64_t id) { id_ = id; }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  void CloseNow() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseHere(); });
  }

  void Drain() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      // A request that answers later holds nothing stored: it ends with the connection.
      if (!self->serving_ || self->holding_) self->CloseHere();
    });
  }

  awaitable<void> Run() {
    co_await Serve();
    CloseSocket();
    if (gone_) gone_->Stop();
    // The timers' waits hold this connection: cancelled, they let it go now rather than when
    // the idle time-out would have run out.
    StopTimer();
    hold_.cancel();
    srv_->Unregister(id_);
  }

  // Called from the handler's thread; the body is read on the connection's strand.
  Result<size_t> Read(char* buf, size_t n, uint64_t limit) override {
    if (prefetched_) {
      // Read in full before the handler ran; nothing on the strand touches it meanwhile.
      if (prefetch_.size() > limit) return Error(ErrBodyTooLarge);
      size_t k = std::min(n, prefetch_.size() - prefetch_pos_);
      std::copy_n(prefetch_.data() + prefetch_pos_, k, buf);
      prefetch_pos_ += k;
      return k;
    }
    // No body, or read to its end. Changed on the strand only while a read of this thread waits.
    if (body_done_) return size_t{0};
    const asio::any_io_executor ex = stream_.get_executor();
    if (const Strand* own = ex.target<Strand>(); own != nullptr && own->running_in_this_thread()) {
      // Waiting here for the strand would wait for this very thread.
      return Error::Wrapping("http: read body: not on the blocking pool", ErrBodyRead);
    }
    MayBlock("http body read");
    auto p = std::make_shared<std::promise<Result<size_t>>>();
    auto fut = p->get_future();
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), p, buf, n, limit] {
      self->ReadOnStrand(buf, n, limit, p);
    });
    while (fut.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
      if (srv_->rt.Stopped())
        return Error::Wrapping("http: read body: server stopped", ErrBodyRead);
    }
    return fut.get();
  }

  bool InMemory() const override { return prefetched_ || body_done_; }

  // What runs here runs on an I/O thread: it must not block.
  void Post(std::function<void()> fn) override {
    asio::post(stream_.get_executor(), [fn = std::move(fn)] {
      NoBlockingScope here;
      fn();
    });
  }

 private:
  const ServerOptions& opts() const { return srv_->opts; }

  void CloseHere() {
    closed_ = true;
    CloseSocket();
    if (gone_) gone_->Stop();
    hold_.cancel();
  }

  void CloseSocket() {
    boost::system::error_code ec;
    auto& s = Lowest(stream_);
    if (s.is_open()) {
      s.shutdown(asio::socket_base::shutdown_both, ec);
      s.close(ec);
    }
  }

  // The connection's one time-out is a deadline, checked when its timer fires: a timer that
  // fires before the deadline waits again for the rest. So moving the deadline later, or taking
  // it away, costs nothing, and the time-outs of each request of a kept-alive connection (idle,
  // headers, body) touch the timer only when one comes due before the timer would fire.
  void Arm(int64_t ns) {
    const MonotonicTime now = TimeSource::Real().MonotonicNow();
    // A time-out too long to add is as good as none, short of the end of time.
    const int64_t room = (MonotonicTime::max() - now).count() - 1;
    deadline_ = now + std::chrono::nanoseconds(std::min(ns, room));
    if (!timer_waiting_) return WaitTimer();
    if (deadline_ < timer_.expiry()) timer_.cancel();  // the cancelled wait waits again
  }
  void Disarm() { deadline_ = MonotonicTime::max(); }
  void WaitTimer() {
    timer_waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [self = this->shared_from_this()](boost::system::error_code) { self->TimerFired(); });
  }
  void TimerFired() {
    timer_waiting_ = false;
    if (timer_stopped_ || deadline_ == MonotonicTime::max()) return;  // the next Arm waits
    if (TimeSource::Real().MonotonicNow() < deadline_) return WaitTimer();
    timed_out_ = true;
    CloseSocket();
  }
  // For good: the timer's wait lets the connection go.
  void StopTimer() {
    timer_stopped_ = true;
    Disarm();
    timer_.cancel();
  }

  awaitable<void> WriteSimple(int status, std::string_view text) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.set(bhttp::field::date, HttpDate());
    res.body() = std::string(text) + "\n";
    res.prepare_payload();
    Arm(opts().header_timeout_ns);
    co_await bhttp::async_write(stream_, res, kTuple);
    Disarm();
  }

  // A refusal of the request itself (its framing or its headers): the answer, then the
  // connection closes, with what the client still sends discarded for a little while so that
  // the close does not reset the connection before the client has read the answer. Whatever
  // follows in the connection's bytes is never read as a request.
  awaitable<void> Refuse(int status, std::string_view text) {
    co_await WriteSimple(status, text);
    if (!closed_ && !timed_out_) co_await Linger();
  }

  awaitable<void> Serve() {
    Arm(opts().header_timeout_ns);
    if constexpr (kTls) {
      if (!co_await TlsHandshake()) co_return;
    }
    bool first = true;
    for (;;) {
      if (!first && !co_await AwaitNextRequest()) co_return;
      first = false;
      if (!co_await ReadHeaders()) co_return;
      Disarm();
      // From here until its answer is written the request is served to its end, even when the
      // server closes meanwhile (Drain); one read after the close is the handler's to refuse.
      serving_ = true;
      struct Served {
        bool& flag;
        ~Served() { flag = false; }
      } served{serving_};

      Request req;
      bool keep = FillRequest(req);
      if (req.target.empty() || req.target[0] != '/') {
        co_await Refuse(400, "400 Bad Request");
        co_return;
      }
      co_await StartBody(req);
      if (!co_await Answer(req, keep)) co_return;
    }
  }

  // The server's side of the TLS handshake, and what the client's certificate says. False: the
  // handshake failed and the connection ends.
  awaitable<bool> TlsHandshake() {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return false;
    ConnInfo info;
    internal::FillPeer(stream_.native_handle(), info);
    has_peer_cert_ = info.has_peer_cert;
    peer_key_hex_ = std::move(info.peer_key_hex);
    peer_key_error_ = std::move(info.peer_key_error);
    peer_cert_der_ = std::move(info.peer_cert_der);
    co_return true;
  }

  // Kept alive: waits for the next request's first bytes, then gives its headers the header
  // time-out. False: the connection ends.
  awaitable<bool> AwaitNextRequest() {
    Arm(opts().idle_timeout_ns);
    if (watch_started_) {
      if (!watch_done_) co_await AwaitWatch();
      watch_started_ = false;
      if (watch_failed_) co_return false;
    } else if (buf_.size() == 0) {
      auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(4096), kTuple);
      if (ec) co_return false;
      buf_.commit(n);
    }
    if (closed_) co_return false;
    Arm(opts().header_timeout_ns);
    co_return true;
  }

  // Reads the next request's headers into a fresh parser, refusing those too large or badly
  // framed. False: the connection ends (answered or not).
  awaitable<bool> ReadHeaders() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts().max_header_bytes));
    parser_->body_limit(boost::none);
    // Headers that came whole (the usual case) are parsed here, without a turn through the
    // executor for a read that has nothing left to read.
    beast::error_code ec = PutBuffered();
    if (!ec && !parser_->is_header_done()) {
      auto [rec, hn] = co_await bhttp::async_read_header(stream_, buf_, *parser_, kTuple);
      ec = rec;
    }
    if (ec) {
      if (closed_ || timed_out_) co_return false;
      if (ec == bhttp::error::header_limit) {
        co_await Refuse(431, "431 Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::ssl::error::stream_truncated) {
        co_await Refuse(400, "400 Bad Request");
      }
      co_return false;
    }
    if (auto refused = FramingRefusal(parser_->get(), parser_->chunked())) {
      co_await Refuse(refused->first, refused->second);
      co_return false;
    }
    co_return true;
  }

  // The request the parsed headers describe, with what the connection knows of its peer.
  // Answers whether the connection may be kept alive after it.
  bool FillRequest(Request& req) {
    auto& h = parser_->get();
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    size_t q = req.target.find('?');
    std::string_view raw_path = std::string_view(req.target).substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.path = DecodePath(raw_path);
    for (const auto& f : h) req.headers.Add(f.name_string(), f.value());
    req.remote_addr = remote_;
    req.tls = kTls;
    req.has_peer_cert = has_peer_cert_;
    req.peer_key_hex = peer_key_hex_;
    req.peer_key_error = peer_key_error_;
    req.peer_cert_der = peer_cert_der_;
    if (auto cl = parser_->content_length()) req.content_length = static_cast<int64_t>(*cl);
    bool keep = parser_->keep_alive();
    if (h.version() < 11 && !bhttp::token_list(h[bhttp::field::connection]).exists("keep-alive")) {
      keep = false;
    }
    return keep;
  }

  // Makes the connection the request's body source: a small body is read at once, and a
  // request whose body is all here has the connection watched for its client going away.
  awaitable<void> StartBody(Request& req) {
    auto& h = parser_->get();
    body_read_ = 0;
    body_failed_ = false;
    body_error_.reset();
    continue_sent_ = false;
    expect_continue_ = h.version() >= 11 && beast::iequals(h[bhttp::field::expect], "100-continue");
    body_done_ = parser_->is_done();
    prefetched_ = false;
    if (!body_done_ && !expect_continue_) {
      if (auto cl = parser_->content_length(); cl && *cl <= kPrefetchBytes) {
        co_await Prefetch(static_cast<size_t>(*cl));
      }
    }
    gone_ = req.done_signal();
    req.set_body_source(std::shared_ptr<internal::BodySource>(this->shared_from_this(), this));
    if (body_done_) StartWatch();
  }

  // Runs the handler (and the handlers it answers later with) and writes the answer. False:
  // the connection ends.
  awaitable<bool> Answer(Request& req, bool keep) {
    Response res;
    if (!co_await Handle(srv_->handler, req, res, opts().io_thread_first)) keep = false;
    // A request that answers later waits here, on a timer, with no thread held.
    while (res.later.has_value()) {
      Handler next = std::move(res.later->next);
      const int64_t after = res.later->after_ns;
      res = Response();
      if (!co_await Hold(after)) {
        req.set_body_source(nullptr);
        co_return false;  // ended unanswered: the client went away or the server closed
      }
      if (!co_await Handle(next, req, res)) keep = false;
    }
    req.set_body_source(nullptr);
    if (!body_done_) keep = false;  // unread body: answer and close
    if (closed_) co_return false;
    if (srv_->is_closed()) keep = false;
    if (!co_await WriteResponse(req, res, keep)) co_return false;
    if (!body_done_) co_await Linger();
    co_return keep;
  }

  // Reads a small body announced by its Content-Length on the connection's own strand, before
  // the handler runs: it usually came with the headers, and the handler then reads it without a
  // hop between threads. A body that fails to arrive leaves its error for the handler's first
  // read.
  awaitable<void> Prefetch(size_t size) {
    prefetch_.assign(size, '\0');
    prefetch_pos_ = 0;
    size_t got = 0;
    auto& body = parser_->get().body();
    Arm(opts().body_timeout_ns);
    while (!parser_->is_done()) {
      body.data = prefetch_.data() + got;
      body.size = size - got;
      body.more = true;
      // What came with the headers is taken without a read.
      beast::error_code ec = PutBuffered();
      if (!ec && !parser_->is_done() && body.size == size - got) {
        auto [rec, n] = co_await bhttp::async_read_some(stream_, buf_, *parser_, kTuple);
        ec = rec;
      }
      got = size - body.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        body.data = nullptr;
        Disarm();
        body_error_ = Error::Wrapping("http: read body: " + ec.message(), ErrBodyRead);
        co_return;
      }
    }
    body.data = nullptr;
    Disarm();
    body_read_ = got;
    body_done_ = true;
    prefetched_ = true;
  }

  // Runs one step of a request on the blocking pool, or first here on the I/O thread (`here`)
  // and on the pool what it hands on; false when it threw (the answer is then 500). A deferred
  // step resumes the connection when its answer is given, from the thread that gives it: no
  // thread waits meanwhile, and the connection is woken once.
  awaitable<bool> Handle(const Handler& handler, Request& req, Response& res, bool here = false) {
    try {
      if (!here) {
        co_await RunOnPool(handler, req, res);
      } else {
        RunHere(handler, req, res);
        if (res.blocking) {
          Handler rest = std::move(res.blocking);
          res = Response();
          co_await RunOnPool(rest, req, res);
        } else if (res.deferred) {
          co_await AwaitAnswer(std::move(res.deferred), res);
        }
      }
      co_return true;
    } catch (const std::exception& e) {
      internal::LogWarn("http handler failed", "err", e.what());
      res = Response();
      res.Text(500, "Internal Server Error");
      co_return false;
    }
  }

  static void RunHere(const Handler& handler, Request& req, Response& res) {
    struct Here {
      Request& req;
      NoBlockingScope scope;
      explicit Here(Request& r) : req(r) { req.set_on_io_thread(true); }
      ~Here() { req.set_on_io_thread(false); }
    } here(req);
    handler(req, res);
  }

  // Waits, with no thread held, for the answer of a request deferred on this thread. The
  // answer is written into `res` by the thread that gives it; given later on this connection's
  // own strand, it resumes the connection there and then. One given already resumes it from the
  // executor, not from within the wait's start.
  awaitable<void> AwaitAnswer(std::shared_ptr<internal::Deferred> deferred, Response& res) {
    auto ex = stream_.get_executor();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [ex, &res, deferred](auto done) {
          auto resume = std::make_shared<decltype(done)>(std::move(done));
          auto attaching = std::make_shared<std::atomic<bool>>(true);
          deferred->Attach([resume, ex, &res, attaching](Response answer) {
            res = std::move(answer);
            if (attaching->load()) {
              asio::post(ex, [resume] { std::move (*resume)(); });
            } else {
              asio::dispatch(ex, [resume] { std::move (*resume)(); });
            }
          });
          attaching->store(false);
        },
        asio::use_awaitable);
  }

  awaitable<void> RunOnPool(const Handler& handler, Request& req, Response& res) {
    auto ex = stream_.get_executor();
    auto pool = internal::BlockingExecutor(ex);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [pool, ex, &handler, &req, &res](auto done) {
          asio::post(pool, [d = std::move(done), ex, &handler, &req, &res]() mutable {
            std::exception_ptr eptr;
            try {
              handler(req, res);
            } catch (...) {
              eptr = std::current_exception();
            }
            std::shared_ptr<internal::Deferred> deferred = std::move(res.deferred);
            if (eptr || !deferred) {
              asio::post(ex, [d = std::move(d), eptr]() mutable { std::move(d)(eptr); });
              return;
            }
            // The answer is written into `res` by the thread that gives it; the coroutine, and
            // with it `res`, lives until `d` has run or is destroyed.
            auto resume = std::make_shared<decltype(d)>(std::move(d));
            deferred->Attach([resume, ex, &res](Response answer) {
              res = std::move(answer);
              asio::dispatch(ex, [resume] { std::move (*resume)(nullptr); });
            });
          });
        },
        asio::use_awaitable);
  }

  // Holds a request that answers later for `ns`; false when the client went away or the
  // connection closed meanwhile (both cancel the wait).
  awaitable<bool> Hold(int64_t ns) {
    auto ended = [this] { return closed_ || srv_->is_closed() || (gone_ && gone_->stopped()); };
    if (ended()) co_return false;
    hold_.expires_after(std::chrono::nanoseconds(ns));
    holding_ = true;
    co_await hold_.async_wait(kTuple);
    holding_ = false;
    co_return !ended();
  }

  // After answering a request whose body was left unread: stop sending and discard what the
  // client still sends for a little while, so that closing does not reset the connection before
  // the client has read the answer. A reset throws away what the client has not read yet, so the
  // bound is generous: a client that keeps sending a large refused body while the answer waits
  // in its socket (curl does, until it next polls its input) must not lose the answer to it.
  awaitable<void> Linger() {
    boost::system::error_code ec;
    auto& sock = Lowest(stream_);
    sock.shutdown(asio::socket_base::shutdown_send, ec);
    Arm(2'000'000'000);
    std::vector<char> sink(16384);
    size_t total = 0;
    while (total < kLingerBytes) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
    Disarm();
  }

  static std::string DecodePath(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(raw[i + 1]) &&
          std::isxdigit(raw[i + 2])) {
        out.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(raw[i]);
      }
    }
    return out;
  }

  template <typename Msg>
  void CopyHeaders(const Response& res, Msg& msg, bool keep) {
    for (const auto& [k, v] : res.headers.fields()) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection") ||
          beast::iequals(k, "Transfer-Encoding")) {
        continue;
      }
      msg.insert(k, v);
    }
    if (!res.headers.Has("Date")) msg.set(bhttp::field::date, HttpDate());
    if (!keep) msg.set(bhttp::field::connection, "close");
  }

  // False when the connection broke.
  awaitable<bool> WriteResponse(const Request& req, Response& res, bool keep) {
    if (res.status < 100 || res.status > 999) {
      internal::LogWarn("http handler set an invalid status", "status", std::to_string(res.status));
      res = Response();
      res.Text(500, "Internal Server Error");
    }
    auto status = static_cast<bhttp::status>(res.status);
    bool head = req.method == "HEAD";
    bool no_body = head || res.status == 204 || res.status == 304 || res.status < 200;
    const bool streamed = !res.file && res.stream && res.stream->read;
    if (res.file.has_value() || streamed || head) {
      bhttp::response<bhttp::empty_body> msg{status, 11};
      CopyHeaders(res, msg, keep);
      uint64_t len = res.file ? res.file->size : streamed ? res.stream->size : res.body.size();
      if (head && !res.file && !streamed && res.body.empty() && res.headers.Has("Content-Length")) {
        msg.set(bhttp::field::content_length, res.headers.Get("Content-Length"));
      } else if (res.status != 204 && res.status != 304) {
        msg.content_length(len);
      }
      bhttp::response_serializer<bhttp::empty_body> sr{msg};
      auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, kTuple);
      if (ec) co_return false;
      if (no_body) co_return true;
      if (res.file) co_return co_await SendFile(*res.file);
      if (streamed) co_return co_await SendStream(*res.stream);
      co_return true;
    }
    bhttp::response<bhttp::string_body> msg{status, 11};
    CopyHeaders(res, msg, keep);
    if (!no_body && !res.body.empty() && !res.headers.Has("Content-Type")) {
      msg.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    msg.body() = std::move(res.body);
    if (no_body) msg.body().clear();
    msg.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    if constexpr (!kTls) {
      // An answer that fits the socket's buffer (most do) is written here and now, without a
      // turn through the executor for its completion; only what does not fit waits.
      beast::error_code ec;
      auto& sock = Lowest(stream_);
      if (!sock.non_blocking()) sock.non_blocking(true, ec);
      if (!ec) {  // else written as any other answer
        while (!ec && !sr.is_done()) bhttp::write_some(sock, sr, ec);
        if (sr.is_done()) co_return !ec;
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
      }
    }
    auto [ec, n] = co_await bhttp::async_write(stream_, sr, kTuple);
    co_return !ec;
  }

  awaitable<bool> SendFile(Response::File& file) {
    constexpr size_t kChunk = 64 * 1024;
    std::vector<char> chunk(kChunk);
    uint64_t off = 0;
    int fd = file.fd.get();
    auto& read = file.read;
    while (off < file.size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, file.size - off));
      ssize_t got = co_await Blocking([fd, &read, &chunk, want, off]() -> ssize_t {
        if (read) {
          Result<size_t> n = read(chunk.data(), want);
          return n.ok() && *n <= want ? static_cast<ssize_t>(*n) : -1;
        }
        return ::pread(fd, chunk.data(), want, static_cast<off_t>(off));
      });
      if (got <= 0) co_return false;  // the file shrank: the answer cannot be completed
      auto [ec, n] = co_await asio::async_write(
          stream_, asio::buffer(chunk.data(), static_cast<size_t>(got)), kTuple);
      if (ec) co_return false;
      off += static_cast<uint64_t>(got);
    }
    co_return true;
  }

  awaitable<bool> SendStream(Response::Stream& src) {
    constexpr size_t kChunk = 64 * 1024;
    std::vector<char> chunk(kChunk);
    uint64_t off = 0;
    while (off < src.size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, src.size - off));
      Result<size_t> got = co_await Blocking([&src, &chunk, want] {
        try {
          return src.read(chunk.data(), want);
        } catch (const std::exception& e) {
          return Result<size_t>(Error::New(e.what()));
        }
      });
      if (!got.ok() || *got == 0) co_return false;  // the source ended early: cut the answer
      size_t n = std::min(*got, want);
      auto [ec, w] = co_await asio::async_write(stream_, asio::buffer(chunk.data(), n), kTuple);
      if (ec) co_return false;
      off += n;
    }
    co_return true;
  }

  // Parses what the buffer holds already, without reading: no error when the parser wants more
  // (need_more) or has no room for more body (need_buffer).
  beast::error_code PutBuffered() {
    beast::error_code ec;
    if (buf_.size() == 0) return ec;
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
    return ec;
  }

  // Waits for the watch's read (StartWatch), which resumes this connection itself when it ends.
  awaitable<void> AwaitWatch() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto done) {
          auto resume = std::make_shared<decltype(done)>(std::move(done));
          watch_waiter_ = [resume] { std::move (*resume)(); };
        },
        asio::use_awaitable);
  }

  void StartWatch() {
    if (watch_started_) return;
    watch_started_ = true;
    watch_failed_ = false;
    if (buf_.size() > 0) {  // the next request is already here
      watch_done_ = true;
      return;
    }
    watch_done_ = false;
    stream_.async_read_some(buf_.prepare(4096), [self = this->shared_from_this()](
                                                    boost::system::error_code ec, size_t n) {
      if (ec) {
        self->watch_failed_ = true;
        if (self->gone_) self->gone_->Stop();
        self->hold_.cancel();
      } else {
        self->buf_.commit(n);
      }
      self->watch_done_ = true;
      // On the connection's strand: a connection waiting for it goes on here and now.
      if (std::function<void()> waiter = std::exchange(self->watch_waiter_, nullptr)) waiter();
    });
  }

  void Finish(const std::shared_ptr<std::promise<Result<size_t>>>& p, Result<size_t> r) {
    p->set_value(std::move(r));
  }

  void ReadOnStrand(char* buf, size_t n, uint64_t limit,
                    std::shared_ptr<std::promise<Result<size_t>>> p) {
    if (body_error_) return Finish(p, *body_error_);
    if (body_done_) return Finish(p, size_t{0});
    if (closed_)
      return Finish(p, Error::Wrapping("http: read body: connection closed", ErrBodyRead));
    if (auto cl = parser_->content_length(); cl && *cl > limit) {
      body_error_ = Error(ErrBodyTooLarge);
      return Finish(p, *body_error_);
    }
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Arm(opts().body_timeout_ns);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this(), buf, n, limit, p](
                            boost::system::error_code ec, size_t) {
                          self->Disarm();
                          if (ec) {
                            self->body_error_ =
                                Error::Wrapping("http: read body: " + ec.message(), ErrBodyRead);
                            return self->Finish(p, *self->body_error_);
                          }
                          self->ReadOnStrand(buf, n, limit, p);
                        });
      return;
    }
    // At most one byte past the cap (that byte tells an overflowing body); the largest limit is
    // no cap at all. body_read_ never exceeds the limit here.
    size_t want = n;
    if (limit != std::numeric_limits<uint64_t>::max()) {
      want = static_cast<size_t>(std::min<uint64_t>(want, limit + 1 - body_read_));
    }
    if (want == 0) want = 1;
    // Let one socket read bring in up to 64 KiB: each body read is a hop between threads, so a
    // buffer left at the size of the headers would make a large upload crawl.
    constexpr size_t kBodyReadRoom = 64 * 1024;
    if (buf_.capacity() - buf_.size() < kBodyReadRoom) buf_.reserve(buf_.size() + kBodyReadRoom);
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = want;
    body.more = true;
    Arm(opts().body_timeout_ns);
    bhttp::async_read_some(
        stream_, buf_, *parser_,
        [self = this->shared_from_this(), buf, n, limit, want, p](boost::system::error_code ec,
                                                                  size_t) {
          self->Disarm();
          size_t got = want - self->parser_->get().body().size;
          self->parser_->get().body().data = nullptr;
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) {
            self->body_error_ = Error::Wrapping("http: read body: " + ec.message(), ErrBodyRead);
            return self->Finish(p, *self->body_error_);
          }
          self->body_read_ += got;
          if (self->body_read_ > limit) {
            self->body_error_ = Error(ErrBodyTooLarge);
            return self->Finish(p, *self->body_error_);
          }
          if (self->parser_->is_done()) {
            self->body_done_ = true;
            self->StartWatch();
          } else if (got == 0) {
            return self->ReadOnStrand(buf, n, limit, p);  // chunk framing only: read on
          }
          self->Finish(p, got);
        });
  }

  std::shared_ptr<Server::Impl> srv_;
  S stream_;
  beast::flat_buffer buf_;
  asio::steady_timer timer_;
  MonotonicTime deadline_ = MonotonicTime::max();  // max: no time-out runs
  bool timer_waiting_ = false;
  bool timer_stopped_ = false;
  bool timed_out_ = false;
  bool closed_ = false;
  bool serving_ = false;  // a request is being served: headers read, answer not yet written
  bool holding_ = false;  // the request being served waits to answer later (Hold)
  std::function<void()> watch_waiter_;  // the connection waiting for the watch (AwaitWatch)
  bool watch_started_ = false;
  bool watch_done_ = false;
  bool watch_failed_ = false;
  asio::steady_timer hold_;  // a request that answers later waits on it
  std::shared_ptr<StopSignal> gone_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  uint64_t body_read_ = 0;
  bool body_done_ = false;
  // Bodies up to this size are read before the handler runs (Prefetch).
  static constexpr uint64_t kPrefetchBytes = 64 * 1024;
  bool prefetched_ = false;
  std::string prefetch_;
  size_t prefetch_pos_ = 0;
  bool body_failed_ = false;
  std::optional<Error> body_error_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::string remote_;
  bool has_peer_cert_ = false;
  std::string peer_key_hex_;
  std::string peer_key_error_;
  std::string peer_cert_der_;
  uint64_t id_ = 0;
};

template <typename C>
void StartConn(const std::shared_ptr<Server::Impl>& srv, std::shared_ptr<C> conn) {
  uint64_t id = srv->Register(conn);
  if (id == 0) return;  // closed meanwhile; the socket closes with the connection
  conn->set_id(id);
  auto ex = conn->executor();
  asio::co_spawn(
      ex, [conn]() -> awaitable<void> { co_await conn->Run(); },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          internal::LogWarn("http connection failed", "err", ex.what());
        }
      });
}

}  // namespace

template <typename Acceptor>
awaitable<void> Server::Impl::AcceptLoop(Acceptor* acc) {
  auto self = shared_from_this();
  co_await internal::AcceptLoop(
      *acc, rt, [self] { return self->is_closed(); },
      [self](typename Acceptor::protocol_type::socket sock) {
        std::string remote = "@";
        if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
          boost::system::error_code rec;
          remote = internal::FormatEndpoint(sock.remote_endpoint(rec));
          sock.set_option(tcp::no_delay(true), rec);
          if (self->opts.tls) {
            using S = asio::ssl::stream<tcp::socket>;
            auto conn = std::make_shared<Conn<S>>(
                self, S(std::move(sock), internal::Native(*self->opts.tls)), std::move(remote));
            StartConn(self, conn);
            return;
          }
        }
        using S = typename Acceptor::protocol_type::socket;
        auto conn = std::make_shared<Conn<S>>(self, std::move(sock), std::move(remote));
        StartConn(self, conn);
      },
      [self](const boost::system::error_code& ec) {
        if (self->opts.on_serve_error)
          self->opts.on_serve_error(Errorf("accept: {}", ec.message()));
      });
}

Server::Server(Runtime& rt, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(rt, std::move(handler), std::move(options))) {}

Server::~Server() { Close(); }

int64_t Server::LiveConnections() { return live_conns.load(std::memory_order_relaxed); }

Result<std::string> Server::Listen(std::string_view addr) {
  NERRA_ASSIGN_OR_RETURN(auto acc, internal::BindTcp(impl_->rt.io(), addr));
  boost::system::error_code ec;
  std::string bound = internal::FormatEndpoint(acc->local_endpoint(ec));
  MutexLock l(impl_->mu);
  impl_->tcp_acceptors.push_back(std::move(acc));
  return bound;
}

Result<std::string> Server::ListenUnix(const std::string& path) {
  if (impl_->opts.tls) return Error::New("listen unix: TLS is not offered on Unix sockets");
  NERRA_ASSIGN_OR_RETURN(auto acc, internal::BindUnix(impl_->rt.io(), path));
  MutexLock l(impl_->mu);
  impl_->unix_acceptors.push_back(std::move(acc));
  return path;
}

void Server::Start() {
  MutexLock l(impl_->mu);
  if (impl_->started || impl_->closed) return;
  impl_->started = true;
  for (auto& a : impl_->tcp_acceptors) {
    asio::co_spawn(impl_->strand, impl_->AcceptLoop(a.get()), asio::detached);
  }
  for (auto& a : impl_->unix_acceptors) {
    asio::co_spawn(impl_->strand, impl_->AcceptLoop(a.get()), asio::detached);
  }
}

void Server::Close() {
  std::vector<std::shared_ptr<ConnBase>> open;
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [id, w] : impl_->conns) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  auto impl = impl_;
  auto close_acceptors = [impl] {
    boost::system::error_code ec;
    for (auto& a : impl->tcp_acceptors) a->close(ec);
    for (auto& a : impl->unix_acceptors) a->close(ec);
  };
  if (impl_->rt.Stopped()) {
    close_acceptors();
  } else {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(impl_->strand, [close_acceptors, done] {
      close_acceptors();
      done->set_value();
    });
    // Wait for the acceptors to close (the port is free on return), except on an I/O thread,
    // which must not block.
    if (!impl_->rt.OnIoThread()) {
      fut.wait_for(std::chrono::seconds(5));
    }
  }
  // The requests being served finish and write their answers, within a bound; every other
  // connection closes at once.
  for (auto& c : open) c->Drain();
  if (!impl_->rt.Stopped() && !impl_->rt.OnIoThread()) {
    impl_->AwaitDrained(TimeSource::Real().MonotonicNow() + kCloseDrain);
  }
  for (auto& c : open) c->CloseNow();
}

}  // namespace nerra::net
