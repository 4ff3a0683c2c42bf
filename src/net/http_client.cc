/*
 * Sends HTTP/1.1 requests over plain TCP or TLS with Asio coroutines and keeps reusable
 * connections in a pool. Do starts Run on a strand of the runtime's I/O context and blocks its
 * caller on a future. Run parses the URL, arms the deadline and the cancel hook and calls Attempt,
 * which takes a pooled connection or dials one and hands it to Exchange. The timer and cancel
 * callbacks share a ReqState with the coroutine and interrupt it by closing the current
 * connection, so that pending I/O fails; Attempt then reports the time-out or the cancel. The pool
 * is shared between requests under a mutex.
 */
#include "net/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "net/blocking.h"
#include "net/runtime.h"
#include "net/tls_internal.h"

namespace nerra::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so each call
// site can map the failure to its own message.
constexpr auto kTuple = asio::as_tuple(use_awaitable);
using Clock = std::chrono::steady_clock;

// Shared between a request's coroutine and its timer and cancel callbacks, which may run after
// the coroutine has finished.
struct ReqState {
  // Set when the deadline of the whole request passes; it outranks whatever I/O error the closed
  // socket produced.
  bool timed_out = false;
  bool cancelled = false;
  // Kept apart from timed_out so that Dial can tell its own connect limit from the request's
  // deadline.
  bool connect_timed_out = false;
  // Not owned. It must be null before the connection is pooled or destroyed, or a late callback
  // would close the wrong socket or touch freed memory.
  struct ClientConn* current = nullptr;
};

struct Target {
  bool https = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;  // path and query
  std::string key;   // pool key
};

// Splits an absolute URL into what dialling, the request line and the pool need. Fails on an
// unparsable URL, a scheme other than http or https, or an empty host.
Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf("parse url {}: {}", url, u.error().message());
  Target t;
  std::string scheme(u->scheme());
  if (scheme == "https") {
    t.https = true;
  } else if (scheme != "http") {
    return Errorf("url {}: unsupported scheme {}", url, scheme);
  }
  // The resolver and the TLS calls want the bare address, so "[::1]" becomes "::1" here;
  // host_header below keeps the brackets.
  if (u->host_type() == boost::urls::host_type::ipv6) {
    t.host = std::string(u->host_address());
  } else {
    t.host = std::string(u->host());
  }
  if (t.host.empty()) return Errorf("url {}: no host", url);
  t.port = u->has_port() ? std::string(u->port()) : (t.https ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  t.key = scheme + "://" + t.host + ":" + t.port;
  return t;
}

// One connection to a server, plain or TLS.
struct ClientConn {
  explicit ClientConn(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  // Refers to `sock`, so it is declared after it (and destroyed before it), and the object must
  // stay at one address; it is passed around by unique_ptr.
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  // Lives as long as the connection, because a read may take in more bytes than the parser
  // consumes and the next read must start with them.
  beast::flat_buffer buf;
  Clock::time_point idle_since;

  // Closing makes pending operations on the socket complete with an error, which is how a timer or
  // a cancel wakes the coroutine. Errors are ignored: the peer may be gone already, and a second
  // call does no harm.
  void Close() {
    boost::system::error_code ec;
    sock.shutdown(asio::socket_base::shutdown_both, ec);
    sock.close(ec);
  }
};

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(Runtime& r, ClientOptions o) : rt(r), opts(std::move(o)) {}
  Runtime& rt;
  ClientOptions opts;
  Mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<ClientConn>>> idle GUARDED_BY(mu);

  // Takes the most recently parked connection of this key, or null. Entries are pushed at the
  // back, so when the last one has expired the older ones before it have too, and the loop closes
  // them on its way.
  std::unique_ptr<ClientConn> TakeIdle(const std::string& key) {
    MutexLock l(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = TimeSource::Real().MonotonicNow();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idle_since < std::chrono::nanoseconds(opts.idle_conn_timeout_ns)) return c;
      c->Close();
    }
    return nullptr;
  }

  void PutIdle(const std::string& key, std::unique_ptr<ClientConn> c) {
    c->idle_since = TimeSource::Real().MonotonicNow();
    MutexLock l(mu);
    auto& v = idle[key];
    // With the key's pool full, the connection just returned is closed and the parked ones stay.
    if (v.size() >= opts.max_idle_per_host) {
      c->Close();
      return;
    }
    v.push_back(std::move(c));
  }

  // Resolves, connects and, for https, shakes hands and checks the peer. While it runs,
  // st->current points at the new connection; the caller must clear it afterwards, since on
  // failure the connection is destroyed here.
  awaitable<Result<std::unique_ptr<ClientConn>>> Dial(const Target& t,
                                                      std::shared_ptr<ReqState> st) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_unique<ClientConn>(rt.io());
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, kTuple);
    if (rec) co_return Errorf("dial {}:{}: {}", t.host, t.port, rec.message());
    asio::steady_timer ct(ex);
    // Armed after the name lookup, which it therefore does not count; it covers the TCP connect
    // and the TLS handshake together.
    ct.expires_after(std::chrono::nanoseconds(opts.connect_timeout_ns));
    st->current = conn.get();
    ct.async_wait([st](boost::system::error_code ec) {
      if (!ec) {
        st->connect_timed_out = true;
        if (st->current) st->current->Close();
      }
    });
    auto [cec, ep] = co_await asio::async_connect(conn->sock, results, kTuple);
    if (cec) {
      ct.cancel();
      // Both timers close the same socket, so the error code alone cannot say which one fired; the
      // flags do, and the request's deadline is asked first.
      if (st->timed_out) co_return ErrTimeout;
      if (st->connect_timed_out) co_return Errorf("dial {}:{}: connect time-out", t.host, t.port);
      co_return Errorf("dial {}:{}: {}", t.host, t.port, cec.message());
    }
    // These options only tune the connection, so a failure to set them is ignored.
    boost::system::error_code ig;
    conn->sock.set_option(tcp::no_delay(true), ig);
    conn->sock.set_option(asio::socket_base::keep_alive(true), ig);
    int idle_s = 30;  // first keep-alive probe after 30 s of silence
    ::setsockopt(conn->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    if (t.https) {
      const auto& tls = opts.tls;
      if (!tls) co_return Error::New("https: no TLS context");
      conn->tls.emplace(conn->sock, internal::Native(*tls));
      SSL* ssl = conn->tls->native_handle();
      boost::system::error_code not_ip;
      asio::ip::make_address(t.host, not_ip);
      if (not_ip) SSL_set_tlsext_host_name(ssl, t.host.c_str());  // SNI only for names
      // Ties the certificate to the host that was asked for; it must be set before the handshake,
      // which does the check.
      if (tls->verifying()) SSL_set1_host(ssl, t.host.c_str());
      auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
      ct.cancel();
      if (hec) {
        if (st->timed_out) co_return ErrTimeout;
        if (st->connect_timed_out)
          co_return Errorf("tls handshake with {}:{}: time-out", t.host, t.port);
        co_return Errorf("tls handshake with {}:{}: {}", t.host, t.port, hec.message());
      }
      // Runs once per dialled connection, before any request byte is sent; a pooled connection is
      // not checked again. It is called directly on the I/O thread, so it must not block.
      if (opts.peer_check) {
        Status s = opts.peer_check(internal::PeerKey(ssl));
        if (!s.ok()) {
          conn->Close();
          co_return std::move(s).error();
        }
      }
    } else {
      ct.cancel();
    }
    co_return std::move(conn);
  }

  // Sends one request on `s` and reads the answer. `s` is the TLS stream or the bare socket of
  // `c`. *got_bytes becomes true once the response head is read, *keep only after the whole body
  // is read and the connection may be reused; both stay false on earlier failures.
  template <typename S>
  awaitable<Result<ClientResponse>> Exchange(S& s, ClientConn& c, ClientRequest& req,
                                             const Target& t, bool* keep, bool* got_bytes) {
    if (req.body_source) {
      Status w = co_await WriteStreamed(s, req, t);
      if (!w.ok()) co_return std::move(w).error();
    } else {
      bhttp::request<bhttp::string_body> msg{bhttp::string_to_verb(req.method), t.path, 11};
      // An extension method has no verb constant, so its name is set as text.
      if (msg.method() == bhttp::verb::unknown) msg.method_string(req.method);
      for (const auto& [k, v] : req.headers.fields()) msg.insert(k, v);
      // Set after the caller's fields are copied, so it replaces a Host field among them.
      msg.set(bhttp::field::host, t.host_header);
      if (!req.headers.Has("User-Agent")) msg.set(bhttp::field::user_agent, opts.user_agent);
      msg.body() = req.body;
      msg.prepare_payload();
      // An empty POST or PUT states a length of 0 explicitly, so that the server does not have to
      // guess whether a body follows.
      if (req.body.empty() && (req.method == "POST" || req.method == "PUT")) {
        msg.content_length(0);
      }
      auto [wec, wn] = co_await bhttp::async_write(s, msg, kTuple);
      if (wec) co_return Errorf("write request: {}", wec.message());
    }

    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.header_limit(1 << 20);
    // Lifts the parser's own body limit, leaving max_response_bytes, checked below, as the one
    // that counts.
    parser.body_limit(boost::none);
    // An answer to HEAD may announce a Content-Length without sending a body; without this the
    // parser would wait for bytes that never come.
    if (req.method == "HEAD") parser.skip(true);
    auto [hec, hn] = co_await bhttp::async_read_header(s, c.buf, parser, kTuple);
    if (hec) co_return Errorf("read response: {}", hec.message());
    *got_bytes = true;
    ClientResponse res;
    res.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) res.headers.Add(f.name_string(), f.value());
    // The callbacks run on the blocking pool while this coroutine is suspended, so the references
    // into its frame stay valid. got_bytes is already true, so a callback's error ends the request
    // and is never retried.
    if (req.on_head) {
      auto& fn = req.on_head;
      const int code = res.status;
      const Headers& hs = res.headers;
      Status st = co_await Blocking([&fn, code, &hs] { return fn(code, hs); });
      if (!st.ok()) co_return std::move(st).error();
    }
    uint64_t cap = opts.max_response_bytes;
    // Refuses an oversized answer before reading its body when the length is announced; a chunked
    // one is caught by the running total below. A cap of 0 means no cap.
    if (auto cl = parser.content_length(); cl && cap > 0 && *cl > cap) {
      co_return ErrResponseTooLarge;
    }
    std::vector<char> chunk(64 * 1024);
    uint64_t total = 0;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [rec, rn] = co_await bhttp::async_read_some(s, c.buf, parser, kTuple);
      // The parser reports need_buffer when the chunk is full, which is not a failure: the loop
      // hands it the chunk afresh.
      if (rec == bhttp::error::need_buffer) rec = {};
      if (rec) co_return Errorf("read response body: {}", rec.message());
      // The parser leaves the unused room in `size`: with 65536 offered and 61440 left, 4096 bytes
      // arrived.
      size_t got = chunk.size() - parser.get().body().size;
      total += got;
      if (cap > 0 && total > cap) co_return ErrResponseTooLarge;
      // A read may only have consumed framing, such as a chunk header, and then yields nothing to
      // pass on.
      if (got == 0) continue;
      if (req.on_body) {
        std::string_view piece(chunk.data(), got);
        auto& fn = req.on_body;
        Status st = co_await Blocking([&fn, piece] { return fn(piece); });
        if (!st.ok()) co_return std::move(st).error();
      } else {
        res.body.append(chunk.data(), got);
      }
    }
    *keep = parser.keep_alive();
    co_return res;
  }

  // Writes the request head and then the body from req.body_source, chunk by chunk.
  template <typename S>
  awaitable<Status> WriteStreamed(S& s, ClientRequest& req, const Target& t) {
    bhttp::request<bhttp::buffer_body> msg{bhttp::string_to_verb(req.method), t.path, 11};
    if (msg.method() == bhttp::verb::unknown) msg.method_string(req.method);
    for (const auto& [k, v] : req.headers.fields()) msg.insert(k, v);
    msg.set(bhttp::field::host, t.host_header);
    if (!req.headers.Has("User-Agent")) msg.set(bhttp::field::user_agent, opts.user_agent);
    // The length is announced up front, so the source must deliver exactly body_length bytes. For
    // 100000 bytes the loop asks for at most 65536 and then, if that was filled, for 34464, with
    // `more` false on the last piece.
    msg.content_length(req.body_length);
    msg.body().data = nullptr;
    msg.body().more = req.body_length > 0;
    bhttp::request_serializer<bhttp::buffer_body> sr{msg};
    auto [hec, hn] = co_await bhttp::async_write_header(s, sr, kTuple);
    if (hec) co_return Errorf("write request: {}", hec.message());
    std::vector<char> chunk(64 * 1024);
    uint64_t left = req.body_length;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), left));
      auto& src = req.body_source;
      char* buf = chunk.data();
      Result<size_t> got = co_await Blocking([&src, buf, want] { return src(buf, want); });
      if (!got.ok()) co_return std::move(got).error();
      // Ending short would leave the server waiting for the announced rest, and a count above
      // `want` would claim bytes beyond the buffer. The error makes Attempt close the half-used
      // connection.
      if (*got == 0 || *got > want) co_return Error::New("request body source ended early");
      left -= *got;
      msg.body().data = chunk.data();
      msg.body().size = *got;
      msg.body().more = left > 0;
      auto [wec, wn] = co_await bhttp::async_write(s, sr, kTuple);
      // need_buffer means here that the piece was written and the serializer wants the next one.
      if (wec == bhttp::error::need_buffer) wec = {};
      if (wec) co_return Errorf("write request: {}", wec.message());
    }
    // Finishes the message when the serializer is not done yet, as can happen with a body_length
    // of 0, where the loop never runs.
    if (!sr.is_done()) {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
      auto [wec, wn] = co_await bhttp::async_write(s, sr, kTuple);
      if (wec == bhttp::error::need_buffer) wec = {};
      if (wec) co_return Errorf("write request: {}", wec.message());
    }
    co_return OkStatus();
  }

  // One exchange on an idle or a new connection. Sets *retry when it failed on a reused
  // connection before any answer byte arrived.
  awaitable<Result<ClientResponse>> Attempt(ClientRequest& req, const Target& t,
                                            std::shared_ptr<ReqState> st, bool* retry) {
    *retry = false;
    // Asks the signal itself as well, since the flag is only set once the posted cancel callback
    // has run on the strand.
    if (st->cancelled || (req.cancel && req.cancel->stopped())) co_return ErrCancelled;
    // A streamed body cannot be sent twice: it takes a fresh connection, never a reused one.
    std::unique_ptr<ClientConn> conn = req.body_source ? nullptr : TakeIdle(t.key);
    bool reused = conn != nullptr;
    if (!conn) {
      Result<std::unique_ptr<ClientConn>> d = co_await Dial(t, st);
      // Cleared before the result is looked at, because after a failed dial the connection no
      // longer exists. The flags come before d's error, which may just be the result of the forced
      // close.
      st->current = nullptr;
      if (st->timed_out) co_return ErrTimeout;
      if (st->cancelled) co_return ErrCancelled;
      if (!d.ok()) co_return std::move(d).error();
      conn = std::move(*d);
    }
    st->current = conn.get();
    if (st->timed_out) co_return ErrTimeout;
    bool keep = false, got_bytes = false;
    Result<ClientResponse> out =
        conn->tls ? co_await Exchange(*conn->tls, *conn, req, t, &keep, &got_bytes)
                  : co_await Exchange(conn->sock, *conn, req, t, &keep, &got_bytes);
    // From here a late callback finds no connection to close, so it cannot hit one that goes back
    // to the pool.
    st->current = nullptr;
    // A deadline or cancel that came during the exchange wins even over a complete answer, and the
    // connection is not reused.
    if (st->timed_out) {
      conn->Close();
      co_return ErrTimeout;
    }
    if (st->cancelled) {
      conn->Close();
      co_return ErrCancelled;
    }
    if (out.ok() && keep) {
      PutIdle(t.key, std::move(conn));
      co_return out;
    }
    conn->Close();
    // A streamed body never gets here with `reused` set, so its source is not read a second time.
    if (!out.ok() && reused && !got_bytes) *retry = true;
    co_return out;
  }

  awaitable<Result<ClientResponse>> Run(ClientRequest& req, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto parsed = ParseTarget(req.url);
    if (!parsed.ok()) co_return std::move(parsed).error();
    Target t = std::move(*parsed);
    auto st = std::make_shared<ReqState>();
    asio::steady_timer dt(ex);
    // Armed once per request, so both attempts share the same deadline.
    if (deadline != Clock::time_point::max()) {
      dt.expires_at(deadline);
      dt.async_wait([st](boost::system::error_code ec) {
        if (!ec) {
          st->timed_out = true;
          if (st->current) st->current->Close();
        }
      });
    }
    uint64_t sub = 0;
    if (req.cancel) {
      // The signal may stop on another thread; posting to the strand keeps ReqState and the socket
      // on the request's own executor, without a lock.
      sub = const_cast<StopSignal*>(req.cancel)->OnStop([st, ex] {
        asio::post(ex, [st] {
          st->cancelled = true;
          if (st->current) st->current->Close();
        });
      });
    }
    // Unsubscribes on every way out, exceptions included. A callback posted before that is
    // harmless: it holds its own reference to the state.
    struct Cleanup {
      const StopSignal* sig;
      uint64_t sub;
      ~Cleanup() {
        if (sig) const_cast<StopSignal*>(sig)->Unsubscribe(sub);
      }
    } cleanup{req.cancel, sub};

    // At most two attempts: a kept-alive connection that the server closed meanwhile is retried
    // once on a new connection.
    bool retry = false;
    Result<ClientResponse> out = co_await Attempt(req, t, st, &retry);
    if (retry) out = co_await Attempt(req, t, st, &retry);
    // Attempt can also return right after setting `current`, so it is cleared here too, before a
    // callback still queued can use it.
    st->current = nullptr;
    dt.cancel();
    co_return out;
  }
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() { CloseIdle(); }

Result<std::unique_ptr<HttpClient>> HttpClient::New(Runtime& rt, ClientOptions options) {
  // A client without a TLS context gets a verifying one, even if it only speaks http; a failure to
  // build it fails New.
  if (!options.tls) {
    NERRA_ASSIGN_OR_RETURN(options.tls, NewVerifyingClientTls());
  }
  auto impl = std::make_shared<Impl>(rt, std::move(options));
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<ClientResponse> HttpClient::Do(ClientRequest request) {
  if (impl_->rt.OnIoThread()) {
    // Waiting here would hold the very thread the request needs.
    return Error::New("http: Do called on an I/O thread");
  }
  // A positive time-out in the request overrides the client's; if neither is positive, there is no
  // deadline.
  int64_t timeout = request.timeout_ns > 0 ? request.timeout_ns : impl_->opts.timeout_ns;
  auto deadline = timeout > 0
                      ? TimeSource::Real().MonotonicNow() + std::chrono::nanoseconds(timeout)
                      : Clock::time_point::max();
  // Shared, because Do may return early when the runtime stops while the coroutine still holds its
  // end.
  auto p = std::make_shared<std::promise<Result<ClientResponse>>>();
  auto fut = p->get_future();
  auto impl = impl_;
  asio::co_spawn(
      asio::make_strand(impl->rt.io()),
      [impl, p, req = std::move(request), deadline]() mutable -> awaitable<void> {
        try {
          p->set_value(co_await impl->Run(req, deadline));
        } catch (const std::exception& ex) {
          p->set_value(Errorf("http: {}", ex.what()));
        }
      },
      asio::detached);
  // A stopped runtime may never finish the coroutine, so the wait wakes every 500 ms to check
  // instead of blocking for good.
  while (fut.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
    if (impl->rt.Stopped()) return Error::New("http: runtime stopped");
  }
  return fut.get();
}

// Touches parked connections only: one in use was taken out of the map by TakeIdle, or has not
// been put there yet.
void HttpClient::CloseIdle() {
  MutexLock l(impl_->mu);
  for (auto& [k, v] : impl_->idle) {
    for (auto& c : v) c->Close();
  }
  impl_->idle.clear();
}

}  // namespace nerra::net
