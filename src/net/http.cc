/*
 * Carries a request from its raw target to an answer: the router splits and decodes the path,
 * picks the best route, and runs its handler or leaves it in the response for the blocking pool. A
 * response can also stay open, through a deferred answer or a later step. Holds, such as a place
 * in the in-flight gate, are attached after a handler returns and travel with whatever is still
 * pending. A deferred answer and the sink that takes it may arrive in either order; the second to
 * come delivers.
 */
#include "net/http.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/encoding.h"
#include "base/text.h"

namespace nerra::net {

namespace {

// Percent-decoding of one path segment; false on a malformed escape.
bool Unescape(std::string_view in, std::string* out) {
  // After a failure this keeps what was decoded before the bad escape, so callers must check the
  // result before using it.
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Both digits must be present: in "%41" the index 0 + 2 is below the size 3, while "%4"
      // fails.
      if (i + 2 >= in.size()) return false;
      int hi = HexDigitValue(in[i + 1]), lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(in[i]);
    }
  }
  return true;
}

// The raw path of a request target (before "?").
std::string_view RawPath(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// A segment that names no position of its own: empty (a doubled slash), "." or "..". Such a
// path is never cleaned into another (a client that followed would reach another name).
bool Reserved(std::string_view seg) { return seg.empty() || seg == "." || seg == ".."; }

}  // namespace

// The first field wins. A missing field and an empty one both give an empty view; Has tells them
// apart. The view points into the stored field, so a later change to the headers may invalidate
// it.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removes every field of that name, so one remains afterwards, at the end. Neither argument may
  // point into the fields being removed, as they are read again by Add.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

namespace {
// Go's query decoding: "+" is a space, %XX an escape; a malformed pair is skipped. With `all`,
// every value of the key is appended to it and the search goes on to the end.
bool FindQuery(std::string_view raw, std::string_view key, std::string* value,
               std::vector<std::string>* all = nullptr) {
  bool found = false;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k(pair.substr(0, eq));
    std::string v(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Before the percent-decoding, so that an escaped plus survives: "1%2B2+3" becomes "1%2B2 3"
    // and then "1+2 3".
    std::replace(k.begin(), k.end(), '+', ' ');
    std::replace(v.begin(), v.end(), '+', ' ');
    std::string dk, dv;
    if (!Unescape(k, &dk) || !Unescape(v, &dv)) continue;
    if (dk == key) {
      found = true;
      if (all == nullptr) {
        // HasQuery passes no value and asks just whether the key is there; "key" without "="
        // counts as present with an empty value.
        if (value) *value = std::move(dv);
        return true;
      }
      all->push_back(std::move(dv));
    }
  }
  return found;
}
}  // namespace

std::string Request::Query(std::string_view key) const {
  std::string v;
  FindQuery(raw_query, key, &v);
  return v;
}

bool Request::HasQuery(std::string_view key) const { return FindQuery(raw_query, key, nullptr); }

std::vector<std::string> Request::QueryAll(std::string_view key) const {
  std::vector<std::string> out;
  FindQuery(raw_query, key, nullptr, &out);
  return out;
}

// Zero means the end of the body, or no body at all, or an empty buffer. The limit goes along with
// each read, so enforcing it is the body source's part.
Result<size_t> Request::ReadBody(char* buf, size_t n) {
  if (!body_ || n == 0) return size_t{0};
  if (on_io_thread_ && !body_->InMemory()) {
    // The body would be waited for on the thread that reads it: a handler's fault.
    return Error::Wrapping("http: read body: not on the blocking pool", ErrBodyRead);
  }
  return body_->Read(buf, n, body_limit_);
}

bool Request::BodyInMemory() const { return !body_ || body_->InMemory(); }

std::function<void(std::function<void()>)> Request::Poster() const {
  // The returned function shares ownership of the body source, so it stays usable after the
  // request is gone. Without a body there is no connection to post to, and the function runs in
  // place.
  if (!body_) return [](std::function<void()> fn) { fn(); };
  return [conn = body_](std::function<void()> fn) { conn->Post(std::move(fn)); };
}

Result<std::string> Request::ReadAll() {
  std::string out;
  // The declared length is the client's word: it reserves memory just when it is within the limit.
  // A larger or unknown length leaves the string to grow with what is really read.
  if (content_length > 0 && static_cast<uint64_t>(content_length) <= body_limit_) {
    out.reserve(static_cast<size_t>(content_length));
  }
  char buf[16384];
  for (;;) {
    NERRA_ASSIGN_OR_RETURN(size_t n, ReadBody(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

namespace {
// A request body held in memory (Request::ForTest).
class StringBody : public internal::BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  Result<size_t> Read(char* buf, size_t n, uint64_t limit) override {
    if (pos_ >= body_.size()) return size_t{0};
    size_t k = std::min(n, body_.size() - pos_);
    // The limit counts the whole body, not one read. With 10 bytes, a limit of 8 and reads of 4,
    // two reads succeed and the third fails, as 8 + 2 exceeds 8. A body of exactly the limit
    // passes.
    if (pos_ + k > limit) return ErrBodyTooLarge;
    std::copy_n(body_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  bool InMemory() const override { return true; }
  void Post(std::function<void()> fn) override { fn(); }

 private:
  std::string body_;
  size_t pos_ = 0;
};
}  // namespace

Request Request::ForTest(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  std::string_view raw = RawPath(r.target);
  Unescape(raw, &r.path);
  size_t q = r.target.find('?');
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.remote_addr = "127.0.0.1:1";
  // Taken before the body is moved into its source below.
  r.content_length = static_cast<int64_t>(body.size());
  r.set_body_source(std::make_shared<StringBody>(std::move(body)));
  return r;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor closes nothing and the descriptor keeps one
    // owner.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Response::Text(int code, std::string_view text) {
  status = code;
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  headers.Set("X-Content-Type-Options", "nosniff");
  body.assign(text);
  body.push_back('\n');
}

// Registers "METHOD /path", where a segment is a literal, "{x}" for one segment or a final
// "{x...}" for the rest. A malformed pattern is a programming error and aborts the process. Serve
// reads the routes without a lock and may keep a pointer to one, so registration must end before
// the first request.
void Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto fail = [&](const char* why) {
    std::fprintf(stderr, "net: bad route pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), why);
    std::abort();
  };
  size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos) fail("want \"METHOD /path\"");
  Route r;
  r.method = std::string(pattern.substr(0, sp));
  std::string_view path = pattern.substr(sp + 1);
  if (path.empty() || path[0] != '/') fail("path must begin with /");
  r.handler = std::move(handler);
  r.options = options;
  path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') {
    r.trailing_slash = true;
    path.remove_suffix(1);
  }
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg.empty()) fail("empty segment");
    if (Reserved(seg)) fail("\".\" or \"..\" segment");
    if (seg.front() == '{') {
      if (seg.back() != '}' || seg.size() < 3) fail("bad wildcard");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.ends_with("...")) {
        if (slash != std::string_view::npos) fail("{x...} must be last");
        r.segments.push_back({Segment::kRest, std::string(name.substr(0, name.size() - 3))});
      } else {
        r.segments.push_back({Segment::kParam, std::string(name)});
      }
    } else {
      r.segments.push_back({Segment::kLiteral, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  routes_.push_back(std::move(r));
}

// Tries every route and keeps the highest rank, compared element by element from the left: 2 for a
// literal, 1 for a parameter, 0 for a rest. For GET "/a/b", "/a/b" ranks {1,2,2} and beats
// "/a/{id}" with {1,2,1}. On a tie the route registered first stays. The values are written just
// when a route is found.
const Router::Route* Router::Match(const std::string& method, const std::vector<std::string>& segs,
                                   bool trailing_slash,
                                   std::vector<std::pair<std::string, std::string>>* vals,
                                   std::vector<std::string>* allowed) const {
  const Route* best = nullptr;
  std::vector<int> best_rank;
  std::vector<std::pair<std::string, std::string>> best_vals;
  for (const Route& r : routes_) {
    std::vector<std::pair<std::string, std::string>> v;
    std::vector<int> rank;
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size() && ok; ++i) {
      const Segment& s = r.segments[i];
      if (s.kind == Segment::kRest) {
        // The slash before the rest must be there ("/files/" matches, "/files" does not).
        if (i >= segs.size() && !trailing_slash) {
          ok = false;
          break;
        }
        // Joins the decoded segments again, the trailing slash included: "/files/{p...}" gives
        // "a/b/" for "/files/a/b/" and an empty value for "/files/".
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest.push_back('/');
          rest += segs[j];
        }
        if (trailing_slash && i < segs.size()) rest.push_back('/');
        v.emplace_back(s.text, std::move(rest));
        rank.push_back(0);
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
        break;
      }
      if (s.kind == Segment::kLiteral) {
        ok = segs[i] == s.text;
        rank.push_back(2);
      } else {
        // A parameter refuses empty, "." and ".." segments, so its handler does not see them.
        ok = !Reserved(segs[i]);
        v.emplace_back(s.text, segs[i]);
        rank.push_back(1);
      }
    }
    if (!ok) continue;
    bool rest = !r.segments.empty() && r.segments.back().kind == Segment::kRest;
    if (!rest) {
      // The loop stops at the pattern's end, so surplus request segments are caught here; "/a" and
      // "/a/" are different paths.
      if (r.segments.size() != segs.size() || r.trailing_slash != trailing_slash) continue;
    } else if (segs.size() < r.segments.size() - 1) {
      continue;
    }
    // Tested after the path, so that the collected methods belong to routes that fit it. They let
    // Serve tell 405 from 404.
    if (r.method != method && !(method == "HEAD" && r.method == "GET")) {
      if (allowed) allowed->push_back(r.method);
      continue;
    }
    // Exact method beats GET-for-HEAD; then the more specific pattern.
    rank.insert(rank.begin(), r.method == method ? 1 : 0);
    if (best == nullptr || rank > best_rank) {
      best = &r;
      best_rank = std::move(rank);
      best_vals = std::move(v);
    }
  }
  if (best != nullptr) *vals = std::move(best_vals);
  return best;
}

void Router::Serve(Request& req, Response& res) const {
  std::string_view raw = RawPath(req.target);
  if (raw.empty() || raw[0] != '/') {
    res.Text(400, "400 Bad Request");
    return;
  }
  std::vector<std::string> segs;
  std::string_view p = raw.substr(1);
  bool trailing = false;
  if (!p.empty() && p.back() == '/') {
    trailing = true;
    p.remove_suffix(1);
  }
  // Every segment between two slashes counts, an empty one too ("/a//" is "a", "" and the
  // trailing slash; "//" is one empty segment).
  for (size_t start = 0; !p.empty() || raw.size() > 1;) {
    const size_t slash = p.find('/', start);
    std::string seg;
    // Split first, decode second: "%2F" stays inside its segment as a slash, and "%2e%2e" becomes
    // ".." in time for the reserved check. For the last segment the length computed from npos is
    // huge, and substr cuts it to what is left.
    if (!Unescape(p.substr(start, slash - start), &seg)) {
      res.Text(400, "400 Bad Request");
      return;
    }
    segs.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<std::pair<std::string, std::string>> vals;
  std::vector<std::string> allowed;
  const Route* r = Match(req.method, segs, trailing, &vals, &allowed);
  // Checked before the 405 case, so a reserved segment gives 400 even where a rest route fits the
  // path under another method.
  if (r == nullptr && std::any_of(segs.begin(), segs.end(), Reserved)) {
    // Only a route's "{x...}" takes such segments, for its handler to judge.
    res.status = 400;
    res.headers.Set("Content-Type", "application/json");
    res.body = R"({"error":"invalid path: segment is empty or reserved"})";
    res.body += "\n";
    return;
  }
  if (r == nullptr) {
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) {
        if (allow.find(m) != std::string::npos) continue;
        if (!allow.empty()) allow += ", ";
        allow += m;
        // Match lets a GET route answer HEAD, so HEAD is listed with it: routes for GET and PUT
        // give "GET, HEAD, PUT".
        if (m == "GET" && allow.find("HEAD") == std::string::npos) allow += ", HEAD";
      }
      res.headers.Set("Allow", allow);
      res.Text(405, "Method Not Allowed");
      return;
    }
    res.Text(404, "404 page not found");
    return;
  }
  req.set_path_values(std::move(vals));
  // Set before the handler can read. A route that leaves its limit at 0 gets 1 MiB (1048576
  // bytes).
  req.SetBodyLimit(r->options.max_body == 0 ? (1u << 20) : r->options.max_body);
  if (req.on_io_thread() && !r->options.io_thread) {
    // Routes are fixed once serving: the route outlives the request.
    res.blocking = [r](Request& q, Response& s) { r->handler(q, s); };
    return;
  }
  r->handler(req, res);
}

Handler Router::AsHandler() const {
  // Holds a plain pointer to the router, which must outlive the handler and stay where it is.
  return [this](Request& req, Response& res) { Serve(req, res); };
}

// The check and the count happen under one reader lock, so Stop cannot fall between them: once
// Stop has returned, nothing more is counted in. Each true result needs one Leave; a false one
// needs none.
bool InflightGate::Enter() {
  ReaderLock l(mu_);
  if (stopping_) return false;
  wg_.Add(1);
  return true;
}

void InflightGate::Leave() { wg_.Done(); }

// Refuses new entries but does not wait for those already admitted; they can still leave, as Leave
// takes no lock.
void InflightGate::Stop() {
  WriterLock l(mu_);
  stopping_ = true;
}

bool InflightGate::stopping() const {
  ReaderLock l(mu_);
  return stopping_;
}

Handler Admit(std::function<bool()> enter, std::function<void()> leave, Handler next) {
  return [enter = std::move(enter), leave = std::move(leave), next = std::move(next)](
             Request& req, Response& res) {
    if (!enter()) {
      res.Text(503, "node is stopping");
      return;
    }
    // Counted until the request ends, later steps included.
    class Leave {
     public:
      explicit Leave(std::function<void()> fn) : fn_(std::move(fn)) {}
      Leave(const Leave&) = delete;
      Leave& operator=(const Leave&) = delete;
      ~Leave() { fn_(); }

     private:
      const std::function<void()> fn_;
    };
    // The function is copied, not moved, because this handler runs once per request. Being owned
    // by a shared pointer, the count is also given back when the next handler throws.
    auto counted = std::make_shared<Leave>(leave);
    next(req, res);
    // Must follow the handler, which decides whether anything is still pending. If nothing is, the
    // hold ends on return.
    HoldUntilAnswered(res, std::move(counted));
  };
}

namespace {
// The rest of a request that holds something: what the rest holds itself is released first (the
// members go in reverse order), so an outer hold outlives the inner ones.
struct Holding {
  std::shared_ptr<void> hold;
  Handler next;
  void operator()(Request& req, Response& res) const {
    next(req, res);
    // This step may itself defer the answer or leave another step, so the hold is passed on again.
    HoldUntilAnswered(res, hold);
  }
};
}  // namespace

// Ties the hold to whichever continuation the handler left: a deferred answer, a blocking step or
// a later one. The steps are wrapped, so nested calls put the outer hold around the inner.
void HoldUntilAnswered(Response& res, std::shared_ptr<void> hold) {
  if (res.deferred) return res.deferred->Hold(std::move(hold));
  if (res.blocking) {
    res.blocking = Holding{std::move(hold), std::move(res.blocking)};
    return;
  }
  if (!res.later.has_value()) return;
  res.later->next = Holding{std::move(hold), std::move(res.later->next)};
}

void OnBlockingPool(Request& req, Response& res, Handler rest) {
  // Already off the I/O thread, the rest runs at once and its answer is complete on return.
  if (!req.on_io_thread()) return rest(req, res);
  res.blocking = std::move(rest);
}

// ---- Deferred answers ------------------------------------------------------------------------

namespace internal {

// Takes the first answer and ignores the others. Without a sink the answer waits for Attach, and
// the holds stay with it.
void Deferred::Give(Response res) {
  std::function<void(Response)> sink;
  std::vector<std::shared_ptr<void>> holds;
  {
    MutexLock l(mu_);
    if (given_) return;
    given_ = true;
    if (!sink_) {
      answer_ = std::move(res);
      return;
    }
    // Taken out under the lock but called after it, so neither the sink nor a hold's destructor
    // runs with the mutex held.
    sink = std::exchange(sink_, nullptr);
    holds = std::move(holds_);
    delivered_ = true;
  }
  // Released before the answer goes out, as a handler's are when it returns: once the answer is
  // delivered, what they point into (a limiter, a gate) may go away.
  holds.clear();
  sink(std::move(res));
}

void Deferred::Attach(std::function<void(Response)> sink) {
  std::vector<std::shared_ptr<void>> holds;
  Response res;
  {
    MutexLock l(mu_);
    // No answer yet: Give will find the sink and deliver from its own thread.
    if (!answer_.has_value()) {
      sink_ = std::move(sink);
      return;
    }
    res = std::move(*answer_);
    answer_.reset();
    holds = std::move(holds_);
    delivered_ = true;
  }
  holds.clear();  // as in Give
  sink(std::move(res));
}

void Deferred::Hold(std::shared_ptr<void> hold) {
  MutexLock l(mu_);
  // Tests delivery, not the answer: a hold that arrives after Give but before Attach is still
  // kept.
  if (delivered_) return;  // answered and on its way: let it go at once
  holds_.push_back(std::move(hold));
}

}  // namespace internal

// A responder dropped without an answer, on an early return or an exception, still ends the
// request, with a 500.
Responder::~Responder() {
  Response res;
  res.Text(500, "Internal Server Error");
  d_->Give(std::move(res));  // nothing when answered
}

void Responder::Answer(Response res) { d_->Give(std::move(res)); }

std::unique_ptr<Responder> Defer(Response& res) {
  // Shared by the response, where the sink is attached and holds are added, and the responder,
  // which gives the answer from wherever it ends up.
  res.deferred = std::make_shared<internal::Deferred>();
  return std::make_unique<Responder>(res.deferred);
}

Handler Admit(InflightGate& gate, Handler next) {
  // The gate is captured by reference and must outlive the handler and every request still counted
  // in it.
  return Admit([&gate] { return gate.Enter(); }, [&gate] { gate.Leave(); }, std::move(next));
}

}  // namespace nerra::net
