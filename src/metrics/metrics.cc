/*
 * Turns the metric table into members, registration and update methods by including it repeatedly
 * under different macro definitions. Construction builds the members, creates the series of known
 * label values, counts the drains already under way and registers everything, the store's
 * collector last. After that, labelled updates look for a pre-created series first and otherwise
 * go through the metric's own label lookup. Scrapes run through the registry, which calls the
 * bound reader functions for the gauges that have no stored value.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "metrics/store_collector.h"
#include "uns/entry.h"
#include "uns/stream.h"
#include "uns/topic.h"

namespace nerra::metrics {

namespace {

// Label value sets whose series exist from start (the stream sets come from the namespace's
// stream table: every stream, the upward ones sorted, and the pruned ones).
constexpr std::array<std::string_view, 10> kRefusalReasons = {
    "node_id",    "grammar",           "validation",  "identity",  "write_denied",
    "cmd_denied", "registry_contract", "human_write", "time_sync", "draining"};
constexpr std::array<std::string_view, 4> kDoors = {"mqtt", "http", "repl", "local"};
constexpr std::array<std::string_view, 6> kAuthReasons = {
    "unknown_key", "kind", "username_mismatch", "token", "no_name", "register"};
constexpr std::array<std::string_view, 2> kReadDenials = {"sub", "read"};
constexpr std::array<std::string_view, 3> kSecurityKinds = {"enroll", "revoke", "configure"};
constexpr std::array<std::string_view, 2> kGapSurfaces = {"fetch", "downlink"};
constexpr std::array<std::string_view, 4> kDrainOutcomes = {"delivered", "expired", "forced",
                                                            "gapped"};
constexpr std::array<std::string_view, 3> kBlobDirections = {"push", "pull", "receive"};
constexpr std::array<std::string_view, 2> kBlobResults = {"ok", "error"};
constexpr std::array<std::string_view, 3> kBlobRefusals = {"too_large", "digest_mismatch",
                                                           "bad_digest"};
constexpr std::array<std::string_view, 1> kRecordRefusals = {"too_large"};
constexpr std::array<std::string_view, 5> kResourceResults = {"ok", "pending", "denied",
                                                              "not_found", "error"};

// The metrics carry seconds while callers pass nanoseconds: 1,500,000,000 becomes 1.5.
double UnixSeconds(int64_t unix_nanos) { return static_cast<double>(unix_nanos) / 1e9; }

// The series of one labelled metric created at start, by label values; written only in New.
template <typename S, size_t N>
class Precreated {
 public:
  using Values = std::array<std::string_view, N>;

  // Creates the series of every combination of `sets` (one value set per label; none: nothing).
  template <typename Vec, typename... Sets>
  void Fill(Vec& vec, const std::tuple<Sets...>& sets) {
    // An empty tuple is allowed and leaves the table empty, so each lookup misses and updates take
    // the slower path through the metric itself. Any other count that differs from the number of
    // labels stops the build.
    static_assert(sizeof...(Sets) == 0 || sizeof...(Sets) == N, "one value set per label");
    if constexpr (sizeof...(Sets) == N) {
      Values v;
      std::apply([&](const auto&... s) { Combine<0>(vec, v, s...); }, sets);
    }
  }

  // A linear scan that takes no lock, which is sound only because the entries stop changing once
  // construction ends. A null result means the values were not known at start, and the caller must
  // then go through the metric itself.
  S* Get(const Values& values) const {
    for (const auto& [k, s] : entries_) {
      if (std::equal(k.begin(), k.end(), values.begin())) return s;
    }
    return nullptr;
  }

 private:
  template <size_t I, typename Vec, typename First, typename... Rest>
  void Combine(Vec& vec, Values& v, const First& first, const Rest&... rest) {
    for (std::string_view x : first) {
      v[I] = x;
      if constexpr (sizeof...(Rest) == 0) {
        // The key owns its text, so later lookups do not depend on the lifetime of the value sets.
        // The series pointer beside it is kept as long as the table, so a series created here must
        // not be deleted from its metric.
        std::array<std::string, N> key;
        std::copy(v.begin(), v.end(), key.begin());
        entries_.emplace_back(std::move(key), vec.With(std::span<const std::string_view>(v)));
      } else {
        Combine<I + 1>(vec, v, rest...);
      }
    }
  }

  std::vector<std::pair<std::array<std::string, N>, S*>> entries_;
};

// Adds `n` to the series of `values`: the pre-created one when there is one.
template <size_t N>
void Bump(const Precreated<prom::CounterSeries, N>& pre, prom::CounterVec& vec,
          const std::array<std::string_view, N>& values, uint64_t n = 1) {
  // Both branches move the same metric; the pointer only spares the label lookup. N is deduced
  // from the table, which lets callers pass the values as a plain braced list.
  if (prom::CounterSeries* s = pre.Get(values)) {
    s->Add(n);
  } else {
    vec.Add(std::span<const std::string_view>(values), n);
  }
}

// The functions the gauges read at every scrape, by metric.
struct Readers {
// Only the function-read gauges leave a member here; the other entry kinds expand to nothing. All
// five macros still have to be defined before each include, or an entry of that kind would not
// compile.
#define NERRA_COUNTER(update, name, help)
#define NERRA_GAUGE(update, name, help)
#define NERRA_COUNTER_BY(update, name, labels, values, help)
#define NERRA_BY_HAND(type, name, labels, values, help)
#define NERRA_GAUGE_FUNC(name, help) std::function<double()> name;
#include "metrics/metrics.def"
};

}  // namespace

// The member of each kind of metric and, for a labelled one, its pre-created series.
#define NERRA_MEMBER_Counter(name, labels, help) prom::Counter name##_{#name, help};
#define NERRA_MEMBER_Gauge(name, labels, help) prom::Gauge name##_{#name, help};
// The labels arrive as one parenthesised list. NERRA_UNPAREN strips the parentheses for the
// initializer, while NERRA_METRICS_COUNT placed before the list becomes a call that yields its
// length: for two labels the argument shifted into `n` is 2. The counting works for one to three
// labels.
#define NERRA_MEMBER_CounterVec(name, labels, help)              \
  prom::CounterVec name##_{#name, help, {NERRA_UNPAREN labels}}; \
  Precreated<prom::CounterSeries, NERRA_METRICS_COUNT labels> name##_pre_;
#define NERRA_MEMBER_GaugeVec(name, labels, help)              \
  prom::GaugeVec name##_{#name, help, {NERRA_UNPAREN labels}}; \
  Precreated<prom::GaugeSeries, NERRA_METRICS_COUNT labels> name##_pre_;
#define NERRA_UNPAREN(...) __VA_ARGS__

// Holds the metrics and the functions they read. It is defined here so that the header need not
// show the generated members.
struct Metrics::Members {
  explicit Members(Readers r) : readers(std::move(r)) {}

  const Readers readers;  // before the gauges that read them

#define NERRA_COUNTER(update, name, help) NERRA_MEMBER_Counter(name, (), help)
#define NERRA_GAUGE(update, name, help) NERRA_MEMBER_Gauge(name, (), help)
#define NERRA_COUNTER_BY(update, name, labels, values, help) \
  NERRA_MEMBER_CounterVec(name, labels, help)
// The entry's type is pasted onto the prefix to pick the member macro, so CounterVec selects
// NERRA_MEMBER_CounterVec. A new type therefore needs both a NERRA_MEMBER_ and a NERRA_PRECREATE_
// macro.
#define NERRA_BY_HAND(type, name, labels, values, help) \
  NERRA_METRICS_CAT(NERRA_MEMBER_, type)(name, labels, help)
#define NERRA_GAUGE_FUNC(name, help) prom::GaugeFunc name##_{#name, help, readers.name};
#include "metrics/metrics.def"

  // Every metric, in the order of the table.
  std::vector<prom::Collector*> All() {
    return {
#define NERRA_COUNTER(update, name, help) &name##_,
#define NERRA_GAUGE(update, name, help) &name##_,
#define NERRA_COUNTER_BY(update, name, labels, values, help) &name##_,
#define NERRA_BY_HAND(type, name, labels, values, help) &name##_,
#define NERRA_GAUGE_FUNC(name, help) &name##_,
#include "metrics/metrics.def"
    };
  }

  // Creates the series of every label value known at start.
  void Precreate() {
// Metrics without labels have no label values to create series for, so these two expand to
// nothing.
#define NERRA_PRECREATE_Counter(name, values)
#define NERRA_PRECREATE_Gauge(name, values)
// The entry's value sets are a parenthesised list that becomes the argument list of
// forward_as_tuple. Empty parentheses give an empty tuple, and Fill then creates nothing. The
// tuple holds references, which is enough because Fill is done with them before the statement
// ends.
#define NERRA_PRECREATE_CounterVec(name, values) \
  name##_pre_.Fill(name##_, std::forward_as_tuple values);
#define NERRA_PRECREATE_GaugeVec NERRA_PRECREATE_CounterVec
#define NERRA_COUNTER(update, name, help)
#define NERRA_GAUGE(update, name, help)
#define NERRA_COUNTER_BY(update, name, labels, values, help) \
  NERRA_PRECREATE_CounterVec(name, values)
#define NERRA_BY_HAND(type, name, labels, values, help) \
  NERRA_METRICS_CAT(NERRA_PRECREATE_, type)(name, values)
#define NERRA_GAUGE_FUNC(name, help)
#include "metrics/metrics.def"
  }
};

namespace {

// Every function-read gauge of the table needs an assignment here, or its std::function stays
// empty. The lambdas keep the clock's raw pointer and read it anew at each call. Without a clock
// the sync age is infinite rather than 0, since 0 would look like a sync that has just happened.
Readers BindReaders(const clock::Clock* clock, std::function<int64_t()> http_connections) {
  Readers r;
  r.nerra_clock_offset_ms = [clock] {
    return clock ? static_cast<double>(clock->OffsetMS()) : 0.0;
  };
  r.nerra_clock_sync_age_seconds = [clock] {
    return clock ? clock->SyncAgeSeconds(clock->Now()) : std::numeric_limits<double>::infinity();
  };
  r.nerra_http_connections = [read = std::move(http_connections)] {
    return read ? static_cast<double>(read()) : 0.0;
  };
  return r;
}

// The registry entries draining at start (what a failed scan read still counts).
int64_t CountDraining(const StoreView& store, const std::shared_ptr<log::Handler>& handler) {
  // An entry that does not parse is left out of the count without a warning; only a failure of the
  // scan itself is logged, and the entries read before it still count.
  store::RegistryScanResult scan = store.RegistryScan();
  int64_t draining = 0;
  for (const auto& [ulid, json] : scan.entries) {
    Result<uns::Entry> e = uns::ParseEntry(json);
    if (e.ok() && e->IsDraining()) ++draining;
  }
  if (!scan.status.ok()) {
    log::Logger lg = handler ? log::Logger(handler) : log::Default();
    lg.Warn("metrics: cannot count draining entries", {{"err", scan.status.error()}});
  }
  return draining;
}

}  // namespace

// The store is copied into the collector rather than moved because the body still needs it for the
// draining count. Of the options only the connection reader is moved out, so the cap, the time
// source and the log handler remain valid for the later uses.
Metrics::Metrics(std::shared_ptr<const StoreView> store, config::Retention retention,
                 const clock::Clock* clock, Options options)
    : m_(std::make_unique<Members>(BindReaders(clock, std::move(options.http_connections)))),
      store_collector_(std::make_unique<StoreCollector>(
          store, std::move(retention), options.scan_cap,
          // Only the store's gauges read the clock: without a store nothing does.
          store ? RequiredTime(options.time, "metrics::Options::time") : TimeSource::Real())) {
  // Must run before the object is shared: it is the one step that writes the pre-created tables,
  // which updates later read without a lock.
  m_->Precreate();
  // DrainStarted and DrainCompleted only add and subtract one, so the gauge has to begin at the
  // drains already under way. With two at start, one completion leaves 1; from 0 it would show -1.
  if (store) {
    m_->nerra_drains_active_.Set(static_cast<double>(CountDraining(*store, options.log_handler)));
  }
  std::vector<prom::Collector*> all = m_->All();
  all.push_back(store_collector_.get());
  for (prom::Collector* col : all) {
    Status st = registry_.Register(col);
    if (!st.ok()) {
      // A fixed set of names: a failure here is a programming error.
      fmt::print(stderr, "metrics: register: {}\n", st.error().message());
      std::abort();
    }
  }
}

// Defined where Members and StoreCollector are complete types, which the unique_ptr members need
// in order to delete them.
Metrics::~Metrics() = default;

// The constructor is private, so std::make_unique could not call it.
std::unique_ptr<Metrics> Metrics::New(std::shared_ptr<const StoreView> store,
                                      config::Retention retention, const clock::Clock* clock,
                                      Options options) {
  return std::unique_ptr<Metrics>(
      new Metrics(std::move(store), std::move(retention), clock, std::move(options)));
}

HandlerFunc Metrics::Handler() const {
  return [this](std::string_view accept) { return prom::Expose(registry_, accept); };
}

Metrics& NullMetrics() {
  // The static is initialised once even when several threads make the first call. Releasing the
  // pointer means no destructor runs at exit, so a component still counting during shutdown keeps
  // a live instance.
  static Metrics* const m = Metrics::New(nullptr, {}, nullptr).release();
  return *m;
}

// ---- The updates the table generates -----------------------------------------------------------

#define NERRA_METRICS_ARGS(...) \
  NERRA_METRICS_CAT(NERRA_METRICS_ARGS_, NERRA_METRICS_COUNT(__VA_ARGS__))
// These names must match the parameter names of the NERRA_METRICS_PARAMS macros, which declare v0
// to v2 for the same label counts.
#define NERRA_METRICS_ARGS_1 v0
#define NERRA_METRICS_ARGS_2 v0, v1
#define NERRA_METRICS_ARGS_3 v0, v1, v2

// From here each entry macro defines the body of the method that the macro of the same name
// declared in the class. Entries moved by hand and function-read gauges produce nothing.
#define NERRA_COUNTER(update, name, help) \
  void Metrics::update() { m_->name##_.Inc(); }
#define NERRA_GAUGE(update, name, help) \
  void Metrics::update(int64_t value) { m_->name##_.Set(static_cast<double>(value)); }
// For two labels this yields a method taking v0 and v1 that calls Bump with {v0, v1}; the order of
// the arguments is the order of the labels in the table.
#define NERRA_COUNTER_BY(update, name, labels, values, help)         \
  void Metrics::update(NERRA_METRICS_PARAMS labels) {                \
    Bump(m_->name##_pre_, m_->name##_, {NERRA_METRICS_ARGS labels}); \
  }
#define NERRA_BY_HAND(type, name, labels, values, help)
#define NERRA_GAUGE_FUNC(name, help)
#include "metrics/metrics.def"

// ---- The updates written by hand ---------------------------------------------------------------

void Metrics::UplinkPushed(std::string_view stream, int64_t unix_nanos) {
  // The same choice as Bump makes for counters, but a gauge is set to the new time instead of
  // being added to.
  if (prom::GaugeSeries* s = m_->nerra_uplink_last_success_timestamp_seconds_pre_.Get({stream})) {
    s->Set(UnixSeconds(unix_nanos));
  } else {
    m_->nerra_uplink_last_success_timestamp_seconds_.Set({stream}, UnixSeconds(unix_nanos));
  }
}

void Metrics::DownlinkFetched(int64_t unix_nanos) {
  m_->nerra_downlink_last_success_timestamp_seconds_.Set(UnixSeconds(unix_nanos));
}

// Every command is counted whatever its result; the security counter moves only for "ok". So
// `_CmdAdmin` with "enroll" and "ok" moves both counters, while the same command with another
// result moves only the first. For `_CmdConfigure` the verb does not matter: the kind is
// "configure".
void Metrics::NodeCmd(std::string_view contract, std::string_view verb, std::string_view result) {
  m_->nerra_node_cmds_total_.Inc({contract, verb, result});
  if (result != "ok") return;
  std::string_view kind;
  if (contract == "_CmdAdmin" && (verb == "enroll" || verb == "revoke")) {
    kind = verb;
  } else if (contract == "_CmdConfigure") {
    kind = "configure";
  } else {
    return;
  }
  Bump(m_->nerra_security_changes_total_pre_, m_->nerra_security_changes_total_, {kind});
}

// The value is a constant 1; the information is in the label.
void Metrics::SetNodePrefix(std::string_view prefix) {
  m_->nerra_node_prefix_info_.SetOnly({prefix}, 1);
}

void Metrics::SetBundleInfo(std::string_view version, std::string_view digest,
                            std::string_view source, int64_t count) {
  m_->nerra_contracts_bundle_info_.SetOnly({version, digest, source}, 1);
  m_->nerra_contracts_bundle_contracts_.Set(static_cast<double>(count));
}

// The amounts are added as given, so callers pass what this prune removed, not a running total.
void Metrics::RetentionPruned(std::string_view stream, uint64_t records, uint64_t bytes) {
  Bump(m_->nerra_retention_pruned_records_total_pre_, m_->nerra_retention_pruned_records_total_,
       {stream}, records);
  Bump(m_->nerra_retention_pruned_bytes_total_pre_, m_->nerra_retention_pruned_bytes_total_,
       {stream}, bytes);
}

void Metrics::GapApplied(std::string_view child, std::string_view stream) {
  m_->nerra_repl_gap_applied_total_.Inc({child, stream});
  m_->nerra_replication_integrity_failures_total_.Inc();
}

// Each call must be matched by one DrainCompleted, or the active gauge drifts.
void Metrics::DrainStarted() { m_->nerra_drains_active_.Add(1); }

// Replaces the child's previous count, so callers pass the number still pending, not a change.
void Metrics::DrainPending(std::string_view child, int64_t count) {
  m_->nerra_drain_pending_commands_.Set({child}, static_cast<double>(count));
}

// Call it last for a drain: a later DrainPending for the same child would create the pending
// series again. Deleting is sound because pending updates look the series up by label each time
// and hold no pointer to it.
void Metrics::DrainCompleted(std::string_view child, std::string_view outcome) {
  m_->nerra_drains_active_.Add(-1);
  m_->nerra_drain_pending_commands_.Delete({child});
  Bump(m_->nerra_drains_completed_total_pre_, m_->nerra_drains_completed_total_, {outcome});
}

}  // namespace nerra::metrics
