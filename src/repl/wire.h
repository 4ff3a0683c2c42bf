// The replication wire: the record every route carries in either direction, the body of a push
// ("POST /replicate") with its answer, and the downlink answer as a child reads it.
//
// A wire record is a JSON object with the keys, in this order: `skip_from` (omitted when 0),
// `o`, `oo` (omitted when 0), `t`, `p` (standard base64; "" or null both mean empty), `ts`, `wb`,
// `aid`, `al`, `ak`, `ag` (the last five omitted when empty). Readers ignore keys they do not know.
// Everything here is plain code over strings: no sockets, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/actor.h"
#include "base/result.h"
#include "clock/clock.h"
#include "json/json.h"
#include "repl/ports.h"
#include "store/store.h"
#include "uns/elements.h"

namespace nerra::repl {

// The most records one push or one downlink answer carries.
inline constexpr size_t kMaxBatchRecords = 200;

struct WireRec {
  uint64_t skip_from = 0;  // a skip range of local-only metrics skip_from..o (nothing else set)
  uint64_t o = 0;          // the child's offset going up, the parent's coming down
  uint64_t oo = 0;         // origin offset
  std::string t;
  std::string p;
  int64_t ts = 0;
  std::string wb;
  Actor actor;  // `aid`, `al`, `ak`, `ag`

  friend bool operator==(const WireRec&, const WireRec&) = default;
};

// Appends the record as one JSON object.
void WriteWireRec(json::Writer& w, const WireRec& rec);
std::string EncodeWireRec(const WireRec& rec);

// A child's batch entry on the wire: a skip range as {skip_from, o}, any other record whole.
WireRec WireFromRepl(const store::ReplRecord& rec);
// A stored record as the downlink sends it (no `oo`, no `skip_from`); `topic` replaces its topic.
WireRec WireFromStored(const store::StoredRecord& rec, std::string topic);
DownRec DownFromWire(WireRec rec);

// ---- "POST /replicate" -----------------------------------------------------------------------

// The replication request bound: max(2 * R + 65536, 64 MiB), R the record limit (4 MiB when 0).
uint64_t ReplicationRequestBound(uint64_t max_record_bytes);

// The request body: {"records":[...],"stream":"..."} with no line feed; with `from` (when not 0)
// also "from", where the child resumes (see ReplicateRequest).
std::string MarshalReplication(std::string_view stream,
                               const std::vector<store::ReplRecord>& records, uint64_t from = 0);

struct FittedBatch {
  size_t count = 0;  // the longest prefix whose body fits the bound
  std::string body;  // its body
};
// The longest prefix of `records` whose body is at most `bound` bytes; "replicate: one record
// exceeds the %d-byte request limit" when not even the first fits.
Result<FittedBatch> FitReplicationBatch(std::string_view stream,
                                        const std::vector<store::ReplRecord>& records,
                                        uint64_t bound, uint64_t from = 0);

struct ReplicateRequest {
  std::string stream;
  std::vector<WireRec> records;
  // Where the child resumes: it takes the parent to hold every record of the stream it sent below
  // `from`, and sends every one from there on (those it leaves out never travel). 0 when absent
  // (older children): the parent then applies what lies above its mark, as ever. A parent holding
  // less than `from` - 1 applies nothing and answers its mark, from which the child sends again.
  uint64_t from = 0;
};
// Decodes the first JSON value of a push body (anything after it is not read); unknown keys are
// ignored. The error is the decoder's message.
Result<ReplicateRequest> DecodeReplicateRequest(std::string_view body);

struct ReplicateAnswer {
  uint64_t hwm = 0;
  int64_t now_ms = 0;
  // Not on the wire: when the child sent the request and when the answer arrived, which time
  // `now_ms` as a clock sample.
  clock::Time sent, received;

  clock::Sample ClockSample() const { return {now_ms, sent, received}; }
};
// {"hwm":..,"now_ms":..} followed by a line feed.
std::string EncodeReplicateAnswer(const ReplicateAnswer& a);
Result<ReplicateAnswer> DecodeReplicateAnswer(std::string_view body);

// ---- "GET /downlink" -------------------------------------------------------------------------

// The answer as a child reads it; a key the parent left out reads as empty, none or 0.
struct DownlinkAnswer {
  std::vector<DownRec> records;
  uint64_t next = 0;
  std::optional<store::GapSpan> gap;
  int64_t now_ms = 0;
  std::optional<uns::Ancestry> ancestry;
  std::vector<DownRec> definitions;
  uint64_t def_next = 0;
  uint64_t head = 0;
  // Not on the wire, as for ReplicateAnswer.
  clock::Time sent, received;

  clock::Sample ClockSample() const { return {now_ms, sent, received}; }
};
Result<DownlinkAnswer> DecodeDownlinkAnswer(std::string_view body);

// The answer as the door writes it: keys in ascending order, a line feed at the end. Optional
// members are left out when absent.
struct DownlinkReply {
  std::optional<uns::Ancestry> ancestry;
  bool has_definitions = false;  // false: reading the definitions failed
  uint64_t def_next = 0;
  std::vector<WireRec> definitions;
  std::optional<store::GapSpan> gap;
  // First contact; and a poll whose `after` lies past the head (the child's cursor is ahead of
  // this node's stream, as after a restore from an older copy).
  std::optional<uint64_t> head;
  uint64_t next = 0;
  std::optional<int64_t> now_ms;  // polls only
  std::vector<WireRec> records;
};
std::string EncodeDownlinkReply(const DownlinkReply& r);

// Writes an ancestry as the downlink sends it: [{"element":..,"name":..},...].
void WriteAncestry(json::Writer& w, const uns::Ancestry& a);
// Writes a gap span: {"stream","from_offset","to_offset","first_ts","last_ts","approx"}.
void WriteGap(json::Writer& w, const store::GapSpan& g);

}  // namespace nerra::repl
