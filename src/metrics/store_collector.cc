/*
 * Computes the store's gauges afresh at each scrape, keeping no values between scrapes. Collect
 * reads the clock once, then walks the streams, the cursors, the pruned streams and the child
 * high-water marks, emitting samples under descriptors picked by enum index. The two retention
 * gauges are worked out by helpers that apply each stream's effective policy to the same reading
 * of the clock. Describe hands out the same descriptors, so what is declared and what is emitted
 * come from one table.
 */
#include "metrics/store_collector.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "uns/stream.h"

namespace nerra::metrics {

namespace {

// Indexes into the array that Descs returns. The order here must match the order there, or samples
// go out under another metric's name and labels; a new entry belongs before kDescCount, which
// sizes the array.
enum : size_t {
  kNextOffset,
  kLowWaterMark,
  kLiveBytes,
  kCursorPosition,
  kCursorLag,
  kCursorAdvanceAge,
  kCursorNextRecordAge,
  kPressure,
  kBlocked,
  kChildHWM,
  kDescCount,
};

// A function-local static, so the addresses that Describe gives away stay valid after it returns.
const std::array<prom::Desc, kDescCount>& Descs() {
  static const std::array<prom::Desc, kDescCount> descs = {
      prom::Desc{"nerra_stream_next_offset",
                 "Next offset the stream will assign (derived from the store at scrape time).",
                 prom::Type::kGauge,
                 {"stream"}},
      prom::Desc{
          "nerra_stream_low_water_mark",
          "Lowest offset still retained (derived from the store at scrape time); next_offset - "
          "low_water_mark = live records.",
          prom::Type::kGauge,
          {"stream"}},
      prom::Desc{
          "nerra_stream_live_bytes",
          "Live logical bytes retained on the stream (derived from the store at scrape time).",
          prom::Type::kGauge,
          {"stream"}},
      prom::Desc{"nerra_cursor_position",
                 "Next offset the named cursor will read (derived from the store at scrape time).",
                 prom::Type::kGauge,
                 {"cursor", "stream"}},
      prom::Desc{"nerra_cursor_lag_records",
                 "Records the cursor has not read yet: next_offset - position, floored at 0.",
                 prom::Type::kGauge,
                 {"cursor", "stream"}},
      prom::Desc{
          "nerra_cursor_last_advance_age_seconds",
          "Seconds since the cursor last advanced, which is what staleness is measured from; 0 "
          "for a cursor never seen advancing.",
          prom::Type::kGauge,
          {"cursor", "stream"}},
      prom::Desc{
          "nerra_cursor_next_record_age_seconds",
          "Age of the next retained record awaiting this cursor, floored at zero; zero when "
          "caught up. Includes local-only records awaiting uplink progress, not only uploadable "
          "samples.",
          prom::Type::kGauge,
          {"cursor", "stream"}},
      prom::Desc{"nerra_retention_pressure",
                 "max(age_used/max_age, live_bytes/max_bytes) for the stream's currently retained "
                 "window; >1 means policy wants to prune further but is cursor-clamped.",
                 prom::Type::kGauge,
                 {"stream"}},
      prom::Desc{
          "nerra_retention_blocked_by_cursor",
          "Count of cursors currently clamping the stream below where the age/size policy would "
          "otherwise prune to. The policy target itself is scanned under a bounded record cap "
          "(store.DefaultPolicyScanCap): in an extreme backlog (e.g. a long-dead consumer) the "
          "scan may stop before reaching the policy's true target, in which case this gauge "
          "counts cursors below that capped FLOOR instead — every counted cursor is still "
          "exactly blocked, so the value can only undercount, never overcount. "
          "nerra_stream_live_bytes is the O(1), never-capped signal for unbounded backlog "
          "pressure.",
          prom::Type::kGauge,
          {"stream"}},
      prom::Desc{"nerra_child_hwm",
                 "Highest child offset already applied, per (child, stream).",
                 prom::Type::kGauge,
                 {"child", "stream"}},
  };
  return descs;
}

// Seconds from `ts_ms` (Unix milliseconds) to `now_ns` (Unix nanoseconds), with fraction.
double SecondsSince(int64_t now_ns, int64_t ts_ms) {
  // Converting before multiplying keeps a large millisecond stamp from overflowing int64_t. With
  // now at 5,000,000,000 ns and a stamp of 3,500 ms the result is 1.5. It is negative when the
  // stamp lies ahead of the clock.
  return (static_cast<double>(now_ns) - static_cast<double>(ts_ms) * 1e6) / 1e9;
}

// Integer division rounds towards zero, so negative times need their own branch: -1 ns gives -1 ms
// and -1,000,001 ns gives -2 ms. Adding 1 before negating also keeps the smallest int64_t from
// overflowing.
int64_t NanosToMillis(int64_t ns) {
  // Whole milliseconds, towards the past.
  return ns >= 0 ? ns / 1000000 : -((-(ns + 1)) / 1000000) - 1;
}

// The time stamp of the record stored exactly at `offset`; nullopt when none is stored there.
Result<std::optional<int64_t>> RecordTimeAt(const StoreView& st, std::string_view stream,
                                            uint64_t offset) {
  // Stays empty unless the scan reports exactly this offset, so "no record there" remains distinct
  // from a failed scan, which returns the error.
  std::optional<int64_t> ts;
  Status s = st.ScanRecords(stream, offset, offset + 1, [&](uint64_t off, int64_t t, uint64_t) {
    if (off == offset) ts = t;
    return false;
  });
  if (!s.ok()) return s.error();
  return ts;
}

}  // namespace

StoreCollector::StoreCollector(std::shared_ptr<const StoreView> store, config::Retention retention,
                               uint64_t scan_cap, const TimeSource& time)
    : st_(std::move(store)), cfg_(std::move(retention)), scan_cap_(scan_cap), time_(time) {}

std::vector<const prom::Desc*> StoreCollector::Describe() const {
  std::vector<const prom::Desc*> out;
  for (const prom::Desc& d : Descs()) out.push_back(&d);
  return out;
}

void StoreCollector::Collect(prom::Emitter& out) const {
  // Without a store the descriptors are still declared, but no samples are emitted.
  if (!st_) return;
  const auto& d = Descs();
  const StoreView& st = *st_;
  // Read once, so all ages and policy decisions of one scrape refer to the same moment.
  const int64_t now_ns = UnixNanos(time_.SystemNow());

  for (std::string_view s : uns::kStreamNames) {
    std::string stream(s);
    out.Add(d[kNextOffset], {stream}, static_cast<double>(st.NextOffset(s)));
    out.Add(d[kLowWaterMark], {stream}, static_cast<double>(st.LWM(s)));
    out.Add(d[kLiveBytes], {stream}, static_cast<double>(st.StreamBytes(s)));
  }

  for (const store::CursorInfo& c : st.Cursors()) {
    const uint64_t head = st.NextOffset(c.stream);
    out.Add(d[kCursorPosition], {c.name, c.stream}, static_cast<double>(c.position));
    // The offsets are unsigned: a position of 12 with a head of 10 would wrap to a huge number
    // without this test.
    out.Add(d[kCursorLag], {c.name, c.stream},
            head > c.position ? static_cast<double>(head - c.position) : 0.0);
    out.Add(d[kCursorAdvanceAge], {c.name, c.stream},
            c.last_advance.has_value() && UnixMillis(*c.last_advance) > 0
                ? SecondsSince(now_ns, UnixMillis(*c.last_advance))
                : 0.0);

    // A cursor can stand below the oldest retained record. With position 5, low-water mark 20 and
    // head 30, the lag above is 25, but the age is taken from the record at 20, the first one
    // still there to read.
    const uint64_t p = std::max(c.position, st.LWM(c.stream));
    double age = 0;
    if (p < head) {
      Result<std::optional<int64_t>> ts = RecordTimeAt(st, c.stream, p);
      if (!ts.ok()) {
        // Only the age fails for this cursor; its samples above stand. Skipping the rest of the
        // pass matters, because emitting the initial 0 would report the cursor as caught up.
        out.Fail(d[kCursorNextRecordAge], {c.name, c.stream}, ts.error());
        continue;
      }
      // If nothing is stored exactly at `p`, the age stays 0.
      if (ts->has_value()) age = std::max(0.0, SecondsSince(now_ns, **ts));
    }
    out.Add(d[kCursorNextRecordAge], {c.name, c.stream}, age);
  }

  for (std::string_view s : uns::kPrunedStreamNames) {
    out.Add(d[kPressure], {std::string(s)}, Pressure(s, now_ns));
    out.Add(d[kBlocked], {std::string(s)}, BlockedByCursor(s, now_ns));
  }

  for (const store::HWMInfo& h : st.HWMs()) {
    out.Add(d[kChildHWM], {h.child, h.stream}, static_cast<double>(h.hwm));
  }
}

// The larger of two ratios, each left at 0 when its limit is not set. A record half as old as
// max_age gives 0.5 and 150 bytes against a limit of 100 give 1.5, so the result is 1.5. If the
// oldest record cannot be read, the age term is 0 and the size term alone decides.
double StoreCollector::Pressure(std::string_view stream, int64_t now_ns) const {
  const config::StreamRetention pol = cfg_.EffectiveStream(stream);
  double age_term = 0;
  if (pol.max_age > 0) {
    Result<std::optional<int64_t>> ts = RecordTimeAt(*st_, stream, st_->LWM(stream));
    if (ts.ok() && ts->has_value()) {
      age_term = SecondsSince(now_ns, **ts) / (static_cast<double>(pol.max_age) / 1e9);
      // Written as a negation so that NaN also becomes 0, along with the negative age of a record
      // stamped in the future.
      if (!(age_term > 0)) age_term = 0;
    }
  }
  double size_term = 0;
  if (pol.max_bytes != 0) {
    size_term = static_cast<double>(st_->StreamBytes(stream)) / static_cast<double>(pol.max_bytes);
  }
  return size_term > age_term ? size_term : age_term;
}

// Counts the protected cursors that stand before the offset the policy would prune to. With a
// low-water mark of 100 and a target of 150, a cursor at 120 counts and one at 150 does not, since
// it no longer needs anything below the target.
double StoreCollector::BlockedByCursor(std::string_view stream, int64_t now_ns) const {
  const config::StreamRetention pol = cfg_.EffectiveStream(stream);
  // With neither an age nor a size limit the policy prunes nothing, so no cursor can be in its way
  // and the walk is skipped.
  if (pol.max_age <= 0 && pol.max_bytes == 0) return 0;
  const uint64_t lwm = st_->LWM(stream);
  const uint64_t head = st_->NextOffset(stream);
  const uint64_t bytes = st_->StreamBytes(stream);
  const int64_t now_ms = NanosToMillis(now_ns);
  // A failed walk still answers how far it got: the policy wants at least that much, so the
  // cursors below it are blocked and the count stays an undercount.
  const uint64_t target = st_->PolicyPruneTarget(stream, lwm, head, now_ms, pol.max_age,
                                                 pol.max_bytes, bytes, head, scan_cap_)
                              .target;
  // The policy wants nothing beyond what is already pruned, so nothing is being held back.
  if (target <= lwm) return 0;
  double n = 0;
  for (const store::CursorInfo& c :
       st_->ProtectedCursors(stream, now_ms, pol.ignore_cursors_after)) {
    if (c.position < target) ++n;
  }
  return n;
}

}  // namespace nerra::metrics
