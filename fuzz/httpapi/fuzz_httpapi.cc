// Fuzzes the HTTP API without sockets: requests answered by the route tables of both listeners
// (the route guard, the admin gate and every route's decoding of its path, query and body, the
// publish, ack, secret and enrolment bodies among them) over fakes of the engine, the registry
// and the record store and a real secret store; and the body and query readers on their own.
// The first input byte is the mode:
//   bit 7   the readers on their own: the rest is a body (read under a cap from bits 0-5)
//           whose first JSON value is then read as an object, and a query value
//   else    a request, answered by the HTTPS (bit 0 clear) or the local listener (bit 0 set),
//           from the caller bits 1-2 pick: none, the administrator's token, the machine (a client
//           certificate) or a local service by name, or a person by bearer token. The rest is
//           "METHOD TARGET", header lines, an empty line, then the body.
// What must hold: an answer has a status of 100 to 599 and, when it says it is JSON, a body of
// one JSON value; the first JSON value read from a body is valid JSON, found after white space
// only, what follows it is judged white space exactly when it is, and a body within the cap is
// never too large; page requests read `max` as Go's Atoi does.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.h"
#include "common/go_atoi.h"
#include "config/config.h"
#include "httpapi/httpapi.h"
#include "httpapi/internal.h"
#include "httpapi/ports.h"
#include "log/log.h"
#include "net/http.h"
#include "secretstore/secretstore.h"
#include "uns/entry.h"

using nerra::fuzz::Check;
using nerra::fuzz::GoAtoi;
using namespace nerra;
using namespace nerra::httpapi;

namespace {

constexpr std::string_view kNode = "01J0N0DE000000000000000000";
constexpr std::string_view kMachine = "01J0MACH1NE000000000000000";
constexpr std::string_view kAdminToken = "s3cret-admin-token";
constexpr std::string_view kPersonToken = "person-token";
const std::string kMachineKey(64, 'a');

std::shared_ptr<const uns::Entry> MachineEntry() {
  static const auto e = [] {
    auto entry = std::make_shared<uns::Entry>();
    entry->ulid = kMachine;
    entry->pubkey = kMachineKey;
    entry->kind = uns::EntryKind::kExternal;
    entry->grants = {"read:#", "write:#"};
    return entry;
  }();
  return e;
}

class NoScope final : public uns::Scope {
 public:
  std::optional<std::string> PathOf(std::string_view) const override { return std::nullopt; }
  bool Reaches(std::string_view) const override { return false; }
};

// Every write is taken; the reads find nothing.
class FakeEngine final : public Engine {
 public:
  Result<engine::IngestResult> IngestAdminAttributed(std::string_view topic, std::string_view,
                                                     const Attribution&) override {
    return Took(topic);
  }
  Result<engine::IngestResult> IngestHumanAttributed(const uns::Entry&, std::string_view,
                                                     std::string_view topic,
                                                     std::string_view) override {
    return Took(topic);
  }
  Result<engine::IngestResult> IngestClient(std::string_view, std::string_view topic,
                                            std::string_view) override {
    return Took(topic);
  }
  Result<engine::IngestResult> IngestLocalAttributed(std::string_view, std::string_view topic,
                                                     std::string_view,
                                                     const Attribution&) override {
    return Took(topic);
  }
  uns::Class ClassOf(std::string_view) const override { return uns::ClassUnknown; }
  Status RecordDenial(const engine::AuditDenial&) override { return OkStatus(); }
  const uns::Scope& Scope() const override { return scope_; }
  std::optional<std::string> ElementPathOf(std::string_view) const override { return std::nullopt; }
  Result<std::vector<uns::KVRecord>> KVScanAll(std::string_view) override {
    return std::vector<uns::KVRecord>{};
  }
  bool CommandRetired(const store::StoredRecord&) const override { return false; }

 private:
  static engine::IngestResult Took(std::string_view topic) {
    engine::IngestResult r;
    r.persisted = true;
    r.stream = "data";
    r.offset = 1;
    r.topic = std::string(topic);
    return r;
  }
  NoScope scope_;
};

// One machine; local services are whoever names themselves; enrolment reads the entry as the
// registry does.
class FakeRegistry final : public Registry {
 public:
  registry::EntryPtr Get(std::string_view ulid) const override {
    return ulid == kMachine ? MachineEntry() : nullptr;
  }
  registry::EntryPtr ByPubkey(std::string_view hex) const override {
    return hex == kMachineKey ? MachineEntry() : nullptr;
  }
  Result<registry::EntryPtr> Register(std::string_view name, std::string_view mount) override {
    auto e = std::make_shared<uns::Entry>();
    e->ulid = "01J0SERV1CE000000000000000";
    e->kind = uns::EntryKind::kLocal;
    e->name = std::string(name);
    e->grants = {"read:#", "write:#"};
    return registry::EntryPtr(std::move(e));
  }
  Result<registry::Enrolled> Enroll(std::string_view json) override {
    NERRA_ASSIGN_OR_RETURN(uns::Entry e, uns::ParseEntry(json));
    NERRA_RETURN_IF_ERROR(e.Validate());
    return registry::Enrolled{e.ulid, 1};
  }
  Result<registry::Revoked> Revoke(std::string_view) override { return registry::ErrNotEnrolled; }
  Result<uint64_t> Drain(std::string_view) override { return registry::ErrNotEnrolled; }
  registry::Page ListPage(std::string_view, int64_t) const override { return {}; }
};

// Empty streams whose cursors move.
class FakeStore final : public RecordStore {
 public:
  uint64_t NextOffset(std::string_view) const override { return 1; }
  nerra::Result<uint64_t> CursorGet(std::string_view, std::string_view) const override {
    return uint64_t{1};
  }
  store::ReadResult ReadRecords(std::string_view, uint64_t from, int64_t,
                                const store::RecordPredicate&) const override {
    store::ReadResult r;
    r.next = from;
    return r;
  }
  std::optional<store::GapSpan> Gap(std::string_view, uint64_t) const override {
    return std::nullopt;
  }
  Result<bool> CursorAck(std::string_view, std::string_view, uint64_t) override { return true; }
  Status CursorDelete(std::string_view, std::string_view) override { return OkStatus(); }
  Result<store::KVPage> KVScanPage(std::string_view, std::string_view, int64_t,
                                   const std::vector<std::string>&) const override {
    return store::KVPage{};
  }
  Result<std::optional<store::StandaloneState>> StandaloneGet() const override {
    return std::optional<store::StandaloneState>();
  }
  Result<store::StandaloneState> CompleteStandalone() override {
    return Error::New("not standalone");
  }
};

class FakeVerifier final : public TokenVerifier {
 public:
  Result<tokenauth::Verified> VerifyForScope(std::string_view token, std::string_view) override {
    if (token != kPersonToken) {
      return Error::WithPayload(tokenauth::Refusal{tokenauth::Reason::kBadToken}, "refused");
    }
    tokenauth::Verified v;
    auto e = uns::TokenEntry("person-1", {"read:#", "write:#"});
    if (!e.ok()) return std::move(e).error();
    v.entry = *e;
    v.sub = "person-1";
    v.credential = "oidc";
    return v;
  }
};

// A fixed wall clock, and a monotonic clock that leaps a minute per reading: the request limiter
// never runs dry.
struct LeapingTime final : TimeSource {
  SystemTime SystemNow() const override { return SystemTime(std::chrono::seconds(1'800'000'000)); }
  MonotonicTime MonotonicNow() const override {
    return MonotonicTime(std::chrono::minutes(1) * ++readings);
  }
  mutable std::atomic<int64_t> readings{0};
};

struct Node {
  LeapingTime time;
  config::Config cfg;
  FakeEngine engine;
  FakeRegistry registry;
  FakeStore store;
  FakeVerifier verifier;
  std::unique_ptr<secretstore::Store> secrets;
  std::unique_ptr<Api> https;
  std::unique_ptr<Api> local;
  std::string dir;

  Node() {
    cfg.ulid = kNode;
    cfg.api.token = kAdminToken;
    // Small caps, so that bodies past them are within the fuzzer's reach.
    cfg.limits.max_record_bytes = 512;
    cfg.limits.max_blob_bytes = 1024;
    dir = "/tmp/nerra-fuzz-httpapi-XXXXXX";
    Check(mkdtemp(dir.data()) != nullptr, "a directory for the secret store");
    auto s = secretstore::Store::Open(dir);
    Check(s.ok(), "the secret store opens");
    secrets = std::move(*s);
    https = Api::New(MakeDeps(), false);
    local = Api::New(MakeDeps(), true);
  }

  Deps MakeDeps() {
    Deps d;
    d.engine = &engine;
    d.config = &cfg;
    d.registry = &registry;
    d.store = &store;
    d.verifier = &verifier;
    d.secrets = secrets.get();
    d.node_pubkey = std::string(64, 'e');
    d.logger = log::Logger(log::NewDiscardHandler());
    d.time = &time;
    return d;
  }
};

Node& TheNode() {
  static Node* node = [] {
    auto* n = new Node();
    std::atexit([] { std::filesystem::remove_all(TheNode().dir); });
    return n;
  }();
  return *node;
}

std::string_view NextLine(std::string_view& s) {
  const size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void FuzzReaders(uint8_t mode, std::string_view body) {
  const uint64_t cap = mode & 0x3f;
  net::Request req = net::Request::ForTest("POST", "/publish", std::string(body));
  BodyReader reader(req, cap * 8);
  std::string rest;
  Result<std::string> value = ReadFirstValue(reader, &rest);
  if (value.ok()) {
    Check(ValidJSON(*value), "the first value is one JSON value");
    const size_t at = body.find(*value);
    Check(at != std::string_view::npos, "the first value is the body's own text");
    for (size_t i = 0; i < at; ++i) Check(IsSpace(body[i]), "only white space before the value");
    if (body.size() <= reader.cap()) {
      std::string_view after = body.substr(at + value->size());
      bool space = true;
      for (char c : after) space = space && IsSpace(c);
      Check(OnlySpaceFollows(reader, rest) == space, "white space after the value");
    }
    if (Result<ObjectReader> obj = ObjectReader::Of(*value); obj.ok()) {
      std::string s;
      bool b = false;
      uint64_t u = 0;
      std::vector<std::string> list;
      (void)obj->String("topic", &s);
      (void)obj->Bool("hello", &b);
      (void)obj->Uint("position", &u);
      (void)obj->StringList("actor_groups", &list);
      (void)obj->RawValue("payload");
    }
  } else {
    Check(body.size() > reader.cap() || !Is(value.error(), net::ErrBodyTooLarge),
          "a body within the cap is never too large");
  }

  const std::string_view query = body.substr(0, body.find('\n'));
  Check(Atoi(query) == GoAtoi(query), "Atoi reads as Go's does");
  net::Request list = net::Request::ForTest("GET", "/enroll?" + std::string(query));
  const std::optional<PageRequest> page = ParsePageRequest(list);
  const std::string max = list.Query("max");
  const auto n = GoAtoi(max);
  Check(page.has_value() == (max.empty() || (n && *n >= 1 && *n <= 10000)), "max in range");
  if (page) Check(page->max == (max.empty() ? 1000 : *n), "max as given, else 1000");
}

void FuzzRequest(uint8_t mode, std::string_view in) {
  Node& node = TheNode();
  const bool local = (mode & 1) != 0;
  const std::string_view start = NextLine(in);
  const size_t sp = start.find(' ');
  const std::string method(start.substr(0, sp));
  std::string target = sp == std::string_view::npos ? "/" : std::string(start.substr(sp + 1));
  if (target.empty() || target[0] != '/') target.insert(0, "/");

  std::vector<std::pair<std::string, std::string>> headers;
  for (std::string_view line = NextLine(in); !line.empty(); line = NextLine(in)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    headers.emplace_back(line.substr(0, colon), v);
  }
  const std::string body(in);

  net::Request req = net::Request::ForTest(method, target, body);
  req.remote_addr = "127.0.0.1:40000";
  switch ((mode >> 1) & 3) {
    case 1:
      req.headers.Add("X-Nerra-Token", std::string(kAdminToken));
      break;
    case 2:
      if (local) {
        req.headers.Add("X-Nerra-Service", "fuzz-svc");
      } else {
        req.has_peer_cert = true;
        req.peer_key_hex = kMachineKey;
      }
      break;
    case 3:
      req.headers.Add("Authorization", "Bearer " + std::string(kPersonToken));
      break;
    default:
      break;
  }
  for (const auto& [k, v] : headers) req.headers.Add(k, v);

  net::Response res;
  (local ? node.local : node.https)->Serve(req, res);
  Check(res.status >= 100 && res.status <= 599, "an answer's status");
  if (res.headers.Get("Content-Type").find("application/json") == 0 && !res.stream &&
      !res.body.empty()) {
    Check(ValidJSON(res.body), "a JSON answer is one JSON value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 0x80) != 0) {
    FuzzReaders(data[0], rest);
  } else {
    FuzzRequest(data[0], rest);
  }
  return 0;
}
