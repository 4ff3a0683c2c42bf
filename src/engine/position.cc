// The node's position in the tree, the namespace scope that follows from it, and clock samples.
#include <cstdlib>

#include "engine/engine.h"
#include "metrics/metrics.h"

namespace nerra::engine {

// Both values are copied under one lock, so the flag belongs to the ancestry returned with it.
std::pair<uns::Ancestry, bool> Engine::Ancestry() const {
  ReaderLock lock(pos_mu_);
  return {ancestry_, ancestry_known_};
}

// An unknown position gives an empty prefix with false; callers have to test the flag and not the
// text.
std::pair<std::string, bool> Engine::Prefix() const {
  ReaderLock lock(pos_mu_);
  if (!ancestry_known_) return {"", false};
  return {ancestry_.Prefix(), true};
}

void Engine::SetAncestry(uns::Ancestry ancestry) {
  const std::string doc = ancestry.ToJSON();
  uns::Ancestry old;
  bool was_known = false;
  {
    WriterLock lock(pos_mu_);
    // An unchanged position ends here, without a store write or a callback. The known flag is
    // tested too, so that the first ancestry passes even if it equals the default value.
    if (ancestry_known_ && ancestry_ == ancestry) return;
    old = std::move(ancestry_);
    was_known = ancestry_known_;
    ancestry_ = ancestry;
    ancestry_known_ = true;
  }
  // A failed write is logged and not returned: the new position is already in force in memory, and
  // the steps below still run.
  if (Status st = store_->AncestryPut(doc); !st.ok()) {
    log_.Error("ancestry persistence failed — active in-memory only",
               {{"ancestry", doc}, {"err", st.error()}});
  }
  const std::string prefix = ancestry.Prefix();
  metrics_.SetNodePrefix(prefix);
  if (was_known) {
    log_.Info("node position changed", {{"old", old.Prefix()}, {"new", prefix}});
  } else {
    log_.Info("node position learned", {{"prefix", prefix}});
  }
  // Called after the lock is released. A callback that asks for Ancestry or Prefix would otherwise
  // wait on a lock its own thread holds.
  if (on_position_) on_position_(ancestry);
}

std::optional<std::string> Engine::PathOf(std::string_view element_id) const {
  return elements_.PathOf(element_id);
}

// False also while the position is unknown, so a caller cannot tell "outside" from "not yet
// learned".
bool Engine::Reaches(std::string_view element_id) const {
  if (element_id.empty()) return false;
  ReaderLock lock(pos_mu_);
  return ancestry_known_ && ancestry_.Covers(element_id);
}

uns::GroupIndex Engine::Groups() {
  return uns::GroupIndex(own_store_.get(), standalone_ ? node_id_ : std::string());
}

void Engine::WarnOfDrift(int64_t offset_ms, std::vector<log::Attr> attrs) {
  // The size of the offset counts, not its sign, and the limit itself is still silent: with a
  // limit of 500, both 500 and -500 pass quietly and -501 warns.
  if (std::llabs(offset_ms) <= drift_warn_ms_) return;
  int64_t suppressed = 0;
  // One key serves both ApplyClockSample overloads, so they share the rate limit. Admit also
  // reports how many warnings it held back.
  if (!drift_window_.Admit("clock drift", clk_->Now().unix_nanos, suppressed)) return;
  if (suppressed > 0) attrs.emplace_back("repeats_suppressed", suppressed);
  log_.Warn("clock drift exceeds warn threshold", std::move(attrs));
}

// A bare time carries no round trip, so it is applied without the spacing and delay checks of the
// other overload.
int64_t Engine::ApplyClockSample(int64_t parent_unix_ms) {
  const int64_t offset = clk_->ApplySample(parent_unix_ms);
  WarnOfDrift(offset, {{"offset_ms", offset}, {"drift_warn_ms", drift_warn_ms_}});
  return offset;
}

clock::SampleVerdict Engine::ApplyClockSample(const clock::Sample& sample) {
  clock::SampleVerdict v;
  {
    // Held across the check and the update, so that two samples arriving together cannot both pass
    // the spacing test.
    MutexLock l(sample_mu_);
    // The time since the last sample taken arrived, by the monotonic clock where both readings
    // carry it.
    if (last_sample_.has_value() &&
        clock::Sample{.sent = *last_sample_, .received = sample.received}.RoundTripMillis() <
            kClockSampleEveryMS) {
      v.offset_ms = clk_->OffsetMS();
      v.round_trip_ms = sample.RoundTripMillis();
      return v;
    }
    v = clk_->ApplySample(sample, kMaxClockRoundTripMS);
    // Only a sample that was taken restarts the spacing. After one refused as too slow, the next
    // may be tried at once.
    if (v.taken) last_sample_ = sample.received;
  }
  if (!v.taken) {
    // A held or slow answer says little about when the parent wrote its time.
    log_.Debug("clock sample refused: its round trip is too long",
               {{"round_trip_ms", v.round_trip_ms},
                {"max_round_trip_ms", kMaxClockRoundTripMS},
                {"offset_ms", v.offset_ms}});
    return v;
  }
  log_.Debug("clock sample", {{"offset_ms", v.offset_ms}, {"round_trip_ms", v.round_trip_ms}});
  WarnOfDrift(v.offset_ms, {{"offset_ms", v.offset_ms},
                            {"drift_warn_ms", drift_warn_ms_},
                            {"round_trip_ms", v.round_trip_ms}});
  return v;
}

}  // namespace nerra::engine
