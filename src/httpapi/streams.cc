// "GET /fetch", "POST /ack" and "GET /kv": reading streams from owned cursors and paging the
// last values, filtered by what the caller may read.
#include <boost/json/value.hpp>
#include <set>

#include "httpapi/internal.h"
#include "json/raw.h"
#include "metrics/metrics.h"

namespace nerra::httpapi {

namespace {

constexpr int64_t kDefaultFetch = 100;
constexpr int64_t kMaxFetch = 1000;
// Counts unique ids. The limit is also spelled out in Fetch's error text, so change both together.
constexpr size_t kMaxSignalFilters = 1000;
// In bytes; the 413 message in Ack gives the same limit as 16 KiB.
constexpr uint64_t kAckCap = 16384;

// The admin flag is tested first, so an administrator passes for any cursor without its entry
// being looked at. For others the entry decides, and a caller with none owns no cursor.
bool OwnsCursor(const Caller& caller, std::string_view cursor) {
  if (caller.admin) return true;
  return caller.entry != nullptr && caller.entry->OwnsCursor(cursor);
}

// Records the refusal of a cursor the caller does not own and answers 403.
void DenyCursor(Api::Context& c, const net::Request& req, net::Response& res, const Caller& caller,
                std::string_view operation, std::string_view stream, std::string_view cursor) {
  const uns::Entry& e = *caller.entry;
  // The refusal leaves three traces: this audit record, the refusal log and the 403. `operation`
  // is the caller's word for what was tried: "read", "ack" or "cursor_delete".
  engine::AuditDenial denial;
  denial.operation = std::string(operation);
  denial.reason_code = "cursor_denied";
  denial.actor = e.AuditedActor();
  denial.metadata["door"] = "http";
  denial.metadata["route"] = boost::json::string(req.path);
  denial.metadata["stream"] = boost::json::string(stream);
  denial.metadata["cursor"] = boost::json::string(cursor);
  // RecordDenial logs and counts its own failure; the refusal stands either way.
  (void)c.d.engine->RecordDenial(denial);
  c.LogRefusal(req.path, 403, "cursor_denied", CallerLimitKey(caller),
               {{"stream", stream}, {"cursor", cursor}});
  c.ReplyError(res, 403,
               "cursor not owned: this identity's cursors are named " + e.CursorPrefix() + "...");
}

// The `signal_id` member of a metric's payload, when it is a JSON object holding that string.
std::optional<std::string> SignalOf(std::string_view payload) {
  // Nullopt covers invalid JSON, a missing member and a value that is not a string.
  // {"signal_id":"a1"} gives a1, while {"signal_id":7} gives nothing and Fetch drops the record.
  if (!ValidJSON(payload)) return std::nullopt;
  auto raw = json::RawMemberValue(payload, "signal_id");
  if (!raw) return std::nullopt;
  return json::RawString(*raw);
}

// Members appear in the output in call order. WritePayload is called in the middle of the object,
// so it must leave that object open.
void WriteRecord(json::Writer& w, const store::StoredRecord& r) {
  w.BeginObject()
      .Member("offset", r.offset)
      .Member("origin_offset", r.origin_offset)
      .Member("topic", r.topic);
  WritePayload(w, r.payload);
  w.Member("ts", r.ts)
      .Member("written_by", r.attribution.written_by)
      .Member("actor_id", r.attribution.actor.id)
      .Member("actor_label", r.attribution.actor.label)
      .Member("actor_kind", r.attribution.actor.KindName())
      .EndObject();
}

// Reads from the cursor's position without moving it; only Ack does that. A repeated fetch
// therefore starts at the same place until the client acknowledges.
void Fetch(Api::Context& c, net::Request& req, net::Response& res, const Caller& caller) {
  const std::string stream = req.Query("stream");
  const std::string cursor = req.Query("cursor");
  // The offset the next record will get. Zero marks an unknown stream, so below this check `head`
  // is at least 1.
  const uint64_t head = c.d.store->NextOffset(stream);
  if (head == 0) return c.ReplyError(res, 400, "unknown stream " + Quote(stream));
  int64_t max = kDefaultFetch;
  // A value that is missing, unreadable or out of range falls back to the default and is not
  // clamped: max=5000 reads 100 records, not 1000.
  if (auto n = Atoi(req.Query("max")); n && *n >= 1 && *n <= kMaxFetch) max = *n;

  const bool by_signal = req.HasQuery("signal_id");
  std::set<std::string, std::less<>> signals;
  if (by_signal) {
    if (stream != "metrics") {
      return c.ReplyError(res, 400, "signal_id is valid only for the metrics stream");
    }
    for (std::string& id : req.QueryAll("signal_id")) {
      if (id.empty()) return c.ReplyError(res, 400, "signal_id must not be empty");
      // Inserting before counting lets repeated ids collapse, so 1000 different ids pass however
      // often each is repeated, and the 1001st different one is refused.
      signals.insert(std::move(id));
      if (signals.size() > kMaxSignalFilters) {
        return c.ReplyError(res, 400, "at most 1000 unique signal_id filters are allowed");
      }
    }
  }
  // Checked before the cursor is looked up, and also for a tail read, which then does not use the
  // cursor's position.
  if (!OwnsCursor(caller, cursor)) return DenyCursor(c, req, res, caller, "read", stream, cursor);

  Result<uint64_t> at = c.d.store->CursorGet(cursor, stream);
  if (!at.ok()) return c.ReplyError(res, 500, at.error().message());
  uint64_t start = *at;
  if (!req.Query("tail").empty()) {
    // With head 500 and max 100 the read starts at 400 and covers 400 to 499. With head 50 it
    // starts at 1, which also keeps the subtraction from wrapping below zero. The window is
    // counted before filtering, so a filtered tail may return fewer than max.
    start = head > static_cast<uint64_t>(max) ? head - static_cast<uint64_t>(max) : 1;
  }
  const std::string prefix = req.Query("prefix");
  const bool commands = stream == "commands";
  // Passed to ReadRecords to pick records. The payload is parsed as JSON only for a record that
  // has passed the other tests.
  auto keep = [&](const store::StoredRecord& r) {
    if (commands && c.d.engine->CommandRetired(r)) return false;
    // Compares the parsed path, not the raw topic, and by characters: "site/a" also matches
    // "site/ab". When a prefix is given, a topic that cannot be parsed is dropped.
    if (!prefix.empty()) {
      auto parsed = uns::Parse(r.topic);
      if (!parsed.ok() || !parsed->path.starts_with(prefix)) return false;
    }
    // A record the caller may not read is left out without any sign in the reply.
    if (!c.MayRead(caller, r.topic)) return false;
    if (by_signal) {
      auto parsed = uns::Parse(r.topic);
      if (!parsed.ok() || parsed->contract != "_Metric") return false;
      auto id = SignalOf(r.payload);
      if (!id || !signals.contains(*id)) return false;
    }
    return true;
  };
  store::ReadResult read = c.d.store->ReadRecords(stream, start, max, keep);
  if (!read.status.ok()) return c.ReplyError(res, 500, read.status.error().message());
  // Asked for the offset actually used, so a tail read is checked from its own start and not from
  // the cursor. A gap does not fail the request; it is reported beside the records.
  std::optional<store::GapSpan> gap = c.d.store->Gap(stream, start);
  if (gap) c.d.metrics->GapServed(stream, "fetch");

  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("records").BeginArray();
  for (const store::StoredRecord& r : read.records) WriteRecord(w, r);
  // Taken from the read, not from the last record written, since there may be none when `keep`
  // turns all of them down.
  w.EndArray().Member("next", read.next);
  if (gap) w.Key("gap").Raw(gap->ToJSON());
  w.EndObject();
  c.Reply(res, 200, std::move(out));
}

void Ack(Api::Context& c, net::Request& req, net::Response& res, const Caller& caller) {
  BodyReader body(req, kAckCap);
  Result<std::string> raw = ReadFirstValue(body);
  std::string cursor, stream;
  uint64_t offset = 0;
  bool del = false;
  // The lambda gives the macros a function returning Status to leave from. Ack itself returns
  // void, and this way every decoding error reaches the one check below.
  Status decoded = [&]() -> Status {
    if (!raw.ok()) return raw.error();
    NERRA_ASSIGN_OR_RETURN(ObjectReader obj, ObjectReader::Of(*raw));
    NERRA_RETURN_IF_ERROR(obj.String("cursor", &cursor));
    NERRA_RETURN_IF_ERROR(obj.String("stream", &stream));
    NERRA_RETURN_IF_ERROR(obj.Uint("offset", &offset));
    return obj.Bool("delete", &del);
  }();
  if (!decoded.ok()) {
    if (Is(decoded.error(), net::ErrBodyTooLarge)) {
      return c.ReplyError(res, 413, "ack request exceeds 16 KiB");
    }
    return c.ReplyError(res, 400, decoded.error().message());
  }
  // Covers both acknowledging and deleting, so neither touches the store for a cursor the caller
  // does not own.
  if (!OwnsCursor(caller, cursor)) {
    return DenyCursor(c, req, res, caller, del ? "cursor_delete" : "ack", stream, cursor);
  }
  // A delete ignores `offset` and returns before the acknowledgement.
  if (del) {
    if (Status st = c.d.store->CursorDelete(cursor, stream); !st.ok()) {
      return c.ReplyError(res, c.WriteFailureStatus(st.error(), 500), st.error().message());
    }
    return c.Reply(res, 200, JsonMap().Bool("deleted", true).Encode());
  }
  // The client sends the last offset it has handled, while the cursor holds the next one to read:
  // acknowledging 41 stores 42, where the following Fetch starts.
  Result<bool> moved = c.d.store->CursorAck(cursor, stream, offset + 1);
  if (!moved.ok() && Is(moved.error(), store::ErrNotWritable)) {
    return c.ReplyError(res, c.WriteFailureStatus(moved.error(), 503), moved.error().message());
  }
  c.Reply(res, 200, JsonMap().Bool("moved", moved.ok() && *moved).Encode());
}

void KV(Api::Context& c, net::Request& req, net::Response& res, const Caller& caller) {
  std::optional<PageRequest> page = ParsePageRequest(req);
  if (!page) return c.ReplyError(res, 400, kBadMax);
  std::vector<std::string> contracts = req.QueryAll("contract");
  // Checked before the scan, so a mistyped contract is answered 400 and not with an empty page
  // that looks like a true result.
  for (const std::string& k : contracts) {
    if (c.d.engine->ClassOf(k) == uns::ClassUnknown) {
      return c.ReplyError(res, 400, "unknown contract: " + Quote(k));
    }
  }
  const std::string prefix = req.Query("prefix");
  Result<store::KVPage> got = c.d.store->KVScanPage(prefix, page->after, page->max, contracts);
  if (!got.ok()) {
    if (Is(got.error(), store::ErrInvalidKVPageToken)) {
      return c.ReplyError(res, 400, "invalid page token");
    }
    c.log.Error("kv scan failed", {{"prefix", prefix}, {"err", got.error()}});
    return c.ReplyError(res, 500, "scan failed");
  }
  bool filtered = false;
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("entries").BeginArray();
  for (const store::KVEntry& e : got->entries) {
    // Entries are dropped after the store has cut the page. A page can thus hold fewer than `max`
    // entries, or none, while `next` still leads on, so clients must follow `next` and not stop at
    // a short page.
    if (!c.MayRead(caller, e.topic)) {
      filtered = true;
      continue;
    }
    w.BeginObject().Member("path", e.path).Member("node_id", e.node_id).Member("topic", e.topic);
    WritePayload(w, e.payload);
    w.Member("ts", e.ts).Member("offset", e.offset).EndObject();
  }
  w.EndArray().Member("next", got->next_token).EndObject();
  // Counted once per request, however many entries were dropped.
  if (filtered) c.d.metrics->ACLDeny("read");
  c.Reply(res, 200, std::move(out));
}

}  // namespace

// The handlers capture `c` by reference, so it must outlive the router.
void MountStreamRoutes(Api::Context& c, net::Router& r) {
  r.Handle("GET /fetch",
           c.Guard(kFetchClass, [&c](net::Request& req, net::Response& res, const Caller& caller) {
             Fetch(c, req, res, caller);
           }));
  r.Handle("POST /ack",
           c.Guard(kWriteClass, [&c](net::Request& req, net::Response& res, const Caller& caller) {
             Ack(c, req, res, caller);
           }));
  r.Handle("GET /kv", c.Guard(kScanClass, [&c](net::Request& req, net::Response& res,
                                               const Caller& caller) { KV(c, req, res, caller); }));
}

}  // namespace nerra::httpapi
