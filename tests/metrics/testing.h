// Helpers of the node metrics tests: an in-memory store view and the check against the node's
// metric table.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "metrics/metrics.h"
#include "metrics/store_view.h"
#include "prom/testing.h"

namespace nerra::metrics::testing {

// A cursor's time stamp as the store gives it back: `ms` after the Unix epoch, none for 0.
inline std::optional<SystemTime> AdvancedAt(int64_t ms) {
  // Zero is taken as "no stamp", so the epoch itself cannot be expressed; 1500 gives one and a
  // half seconds after it.
  if (ms == 0) return std::nullopt;
  return SystemTime(std::chrono::milliseconds(ms));
}

// A store as the metrics see it, set up field by field.
class FakeStoreView final : public StoreView {
 public:
  // The fields are independent: adding to `records` moves neither `next` nor `bytes`, so a test
  // sets each one it relies on.
  struct Stream {
    uint64_t next = 1;
    uint64_t lwm = 1;
    uint64_t bytes = 0;
    std::map<uint64_t, int64_t> records;  // offset -> time stamp (ms); holes are absent
    uint64_t policy_target = 0;           // what PolicyPruneTarget answers
    bool policy_fails = false;            // ... together with a failure
  };

  // The transparent std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, Stream, std::less<>> streams;
  std::vector<store::CursorInfo> cursors;
  std::vector<store::CursorInfo> stale;  // cursors ProtectedCursors leaves out
  std::vector<store::HWMInfo> hwms;
  std::map<std::string, std::string> registry;
  bool registry_fails = false;
  // Zero turns this off. The offset must be present in `records` and inside the scanned range: a
  // hole there fails nothing.
  uint64_t failing_offset = 0;  // a scan reaching this offset fails
  // Mutable because the const PolicyPruneTarget writes it; it is not locked.
  mutable int64_t last_policy_now_ms = 0;

  // An unknown stream answers 0 here and in the two getters below, not the defaults of 1 that a
  // Stream starts with.
  uint64_t NextOffset(std::string_view s) const override { return Get(s, &Stream::next); }
  uint64_t LWM(std::string_view s) const override { return Get(s, &Stream::lwm); }
  uint64_t StreamBytes(std::string_view s) const override { return Get(s, &Stream::bytes); }
  std::vector<store::CursorInfo> Cursors() const override {
    // A cursor belongs in one of the two lists only; put in both, it would be returned twice.
    std::vector<store::CursorInfo> all = cursors;
    all.insert(all.end(), stale.begin(), stale.end());
    return all;
  }
  std::vector<store::CursorInfo> ProtectedCursors(std::string_view stream, int64_t,
                                                  int64_t) const override {
    std::vector<store::CursorInfo> out;
    // Only the stream name is compared. The two numbers passed in are ignored, so a test decides
    // what is left out by filling `stale`.
    for (const auto& c : cursors) {
      if (c.stream == stream) out.push_back(c);
    }
    return out;
  }
  std::vector<store::HWMInfo> HWMs() const override { return hwms; }
  Status ScanRecords(std::string_view stream, uint64_t from, uint64_t to,
                     const store::ScanVisitor& visit) const override {
    auto it = streams.find(stream);
    // An unknown stream scans as an empty one, without an error.
    if (it == streams.end()) return OkStatus();
    // The range is half-open and skips holes: with records 1, 2 and 5, a scan from 2 to 5 visits
    // only 2.
    for (auto r = it->second.records.lower_bound(from);
         r != it->second.records.end() && r->first < to; ++r) {
      // Checked before the visit, so the visitor has already seen the earlier records of the range
      // when the error comes back.
      if (failing_offset != 0 && r->first == failing_offset) {
        return Errorf("decode record {} during scan: bad value", r->first);
      }
      // Each record is reported with size 100, whatever `bytes` says. A visitor returning false
      // ends the scan early, still with an OK status.
      if (!visit(r->first, r->second, 100)) break;
    }
    return OkStatus();
  }
  store::PolicyTarget PolicyPruneTarget(std::string_view stream, uint64_t from, uint64_t,
                                        int64_t now_ms, int64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) const override {
    // Stored before the lookup, so the time is captured for an unknown stream too.
    last_policy_now_ms = now_ms;
    auto it = streams.find(stream);
    // An unknown stream gets its own `from` back, whereas a known one whose policy_target was left
    // unset answers 0.
    if (it == streams.end()) return {.target = from};
    store::PolicyTarget t{.target = it->second.policy_target};
    // The target stays filled in beside the error, so a caller can be tested on a partial answer.
    if (it->second.policy_fails) t.status = Error::New("iterator failed");
    return t;
  }
  store::RegistryScanResult RegistryScan() const override {
    store::RegistryScanResult r;
    // The entries are returned even when the scan also reports a failure.
    r.entries = registry;
    if (registry_fails) r.status = Error::New("registry scan: io error");
    return r;
  }

 private:
  // The member pointer picks the field, which lets one lookup serve all three uint64_t getters.
  uint64_t Get(std::string_view s, uint64_t Stream::*field) const {
    auto it = streams.find(s);
    return it == streams.end() ? 0 : it->second.*field;
  }
};

// The Prometheus client's check of a node exposition, against the node's metric table
// (tests/metrics/expected_metrics.json).
inline prom::testing::CheckResult CheckNodeExposition(const std::string& text,
                                                      prom::Format format = prom::Format::kText) {
  return prom::testing::CheckWithPrometheusClient(
      text, format, prom::testing::TestsPath("metrics/expected_metrics.json"));
}

// Every update, once, with label values both pre-created and new, and one that needs escaping.
inline void TouchEveryMetric(Metrics& m) {
  // A new update method needs a call in this list to keep it complete.
  m.IngestRecord("metrics");
  m.IngestRecord("elsewhere");
  m.RejectPublish("grammar");
  m.UplinkPushed("logs", 1'700'000'000'500'000'000);
  m.UplinkPushFailed("audit");
  m.UplinkRefused("alarms");
  m.DownlinkFetched(1'700'000'001'250'000'000);
  m.DownlinkFetchFailed();
  m.DownlinkCursorBeyondHead();
  m.DownlinkHeadAbsent();
  m.SetReseedCount(12);
  m.AuthReject("mqtt", "kind");
  m.AuthReject("http", "bad_token");
  m.ACLDeny("sub");
  m.SessionKick();
  m.PublishDropped();
  m.SetHumanSessions(3);
  m.SetJWKSKeys(2);
  m.JWKSRefreshFailed();
  m.NodeCmd("_CmdAdmin", "enroll", "ok");
  // Newline, double quote and backslash are the three characters the Prometheus text format
  // escapes in label values.
  m.NodeCmd("_CmdEdit", "apply\n\"x\"\\", "invalid");
  m.SetNodePrefix("plant/line1");
  m.CommandUndelivered();
  m.CommandUnroutable();
  m.CommandRedelivered();
  m.SetBundleInfo("3", "ab12", "bundle", 7);
  m.RetentionPruned("logs", 4, 1500);
  m.RetentionPruneRun("logs");
  m.RetentionGapRecorded("logs");
  m.StateRefreshApplied();
  m.StateRefreshSkipped();
  m.StateRefreshFailed();
  m.GapServed("commands", "downlink");
  m.GapReceived("definitions");
  m.GapApplied("01CHILD", "metrics");
  m.DrainStarted();
  m.DrainPending("01D", 3);
  m.DrainPending("01E", 1);
  // Only 01E completes; 01D, set to 3 above, gets no completion.
  m.DrainCompleted("01E", "expired");
  m.DefinitionApplied();
  m.DefinitionRejected();
  m.AuditWriteFailure();
  m.BlobTransfer("pull", "ok");
  m.BlobRejected("digest_mismatch");
  m.RecordRejected("too_large");
  m.HTTPRequestLimited("http", "publish");
  m.ResourceRead("pending");
  m.BlobSwept();
  m.MetricUnbound();
}

}  // namespace nerra::metrics::testing
