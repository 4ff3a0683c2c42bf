#include "metrics/metrics.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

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

double UnixSeconds(int64_t unix_nanos) { return static_cast<double>(unix_nanos) / 1e9; }

}  // namespace

// The metric objects, in registration order.
struct Metrics::Collectors {
  Collectors(const clock::Clock* clock, std::function<int64_t()> http_connections)
      : ingest_records_total{"nerra_ingest_records_total",
                             "Records durably persisted, by stream. Resets on restart.",
                             {"stream"}},
        rejected_publishes_total{
            "nerra_rejected_publishes_total",
            "Publishes rejected before persistence, by reason. Resets on restart.",
            {"reason"}},
        uplink_last_success_timestamp_seconds{
            "nerra_uplink_last_success_timestamp_seconds",
            "Unix time of the last successful uplink push+ack, by stream (0 = never this "
            "process).",
            {"stream"}},
        uplink_push_failures_total{"nerra_uplink_push_failures_total",
                                   "Failed uplink pushes, by stream. Resets on restart.",
                                   {"stream"}},
        uplink_refused_total{
            "nerra_uplink_refused_total",
            "Uplink pushes the parent ANSWERED and refused (4xx), by stream — a "
            "misconfiguration or a bug between the two nodes, not an outage. Nothing is "
            "dropped: the batch is held and retried, so this counter rising is a lane that "
            "is not moving. Resets on restart.",
            {"stream"}},
        downlink_last_success_timestamp_seconds{
            "nerra_downlink_last_success_timestamp_seconds",
            "Unix time of the last successful downlink fetch, empty fetches included (0 = "
            "never this process)."},
        downlink_fetch_failures_total{"nerra_downlink_fetch_failures_total",
                                      "Failed downlink fetches. Resets on restart."},
        downlink_cursor_beyond_head_total{
            "nerra_downlink_cursor_beyond_head_total",
            "Starts at which this node's command cursor was already past its parent's "
            "stream head (parent pruned past it, or was rebuilt). Resets on restart."},
        downlink_head_absent_total{
            "nerra_downlink_head_absent_total",
            "Process starts whose parent answered hello without a command head (a parent "
            "predating parent-scoped cursors). A node with no commands cursor for that "
            "parent yet starts at 1 and may be handed commands issued under its mount "
            "before it attached; one that already has a cursor keeps it and loses nothing. "
            "Resets on restart."},
        retained_reseed_records{"nerra_retained_reseed_records",
                                "KV entries replayed into the broker's retained set at startup."},
        auth_rejections_total{
            "nerra_auth_rejections_total",
            "Identities turned away at a door, by door and reason. Resets on restart.",
            {"door", "reason"}},
        acl_denials_total{
            "nerra_acl_denials_total",
            "Read-side authorization denials (sub = MQTT subscribe, read = HTTP scope). "
            "Resets on restart.",
            {"action"}},
        session_kicks_total{
            "nerra_session_kicks_total",
            "Live MQTT sessions disconnected by a registry change or token expiry. Resets "
            "on restart."},
        mqtt_publish_dropped_total{
            "nerra_mqtt_publish_dropped_total",
            "Publishes the broker dropped because a client's outbound queue was full "
            "(MaximumClientWritesPending). Resets on restart."},
        human_sessions{"nerra_human_sessions",
                       "Live token-authenticated MQTT sessions on the human doors."},
        jwks_keys{"nerra_jwks_keys",
                  "Issuer signing keys currently cached (0 on a node with an auth block is "
                  "alertable)."},
        jwks_refresh_failures_total{
            "nerra_jwks_refresh_failures_total",
            "Failed JWKS fetches (cached keys keep serving). Resets on restart."},
        node_cmds_total{
            "nerra_node_cmds_total",
            "Commands executed BY this node (as opposed to riding through to a machine), by "
            "contract, verb and outcome. Resets on restart.",
            {"contract", "verb", "result"}},
        security_changes_total{
            "nerra_security_changes_total",
            "Successful enrollment, revocation and node-configuration changes requiring "
            "operator review, by bounded kind. Resets on restart.",
            {"kind"}},
        node_prefix_info{
            "nerra_node_prefix_info",
            "The node's root-frame prefix as taught by its parent (info gauge, value 1; "
            "absent until learned).",
            {"prefix"}},
        command_undelivered_total{
            "nerra_command_undelivered_total",
            "Live commands addressed to a machine enrolled at THIS node, published to its "
            "local MQTT bus with zero live subscriptions at that moment (that machine was "
            "not connected). Commands transiting toward a descendant, or addressed to a "
            "child node, are excluded — those are delivered over replication and reach no "
            "local subscriber by design. Subscription existence, not byte-level delivery "
            "confirmation — can undercount a delivery that failed after a write to a live "
            "subscriber, never overcounts. The record is still durable in the commands "
            "stream — this counts a delivery attempt reaching nobody, not data loss. Resets "
            "on restart."},
        command_unroutable_total{
            "nerra_command_unroutable_total",
            "Commands addressed to another node and persisted at admission while no "
            "enrolled child node's mount covered their path — nothing will ever hand them "
            "down, execute them or ack them, and they never expire visibly because expiry "
            "is evaluated at the target. Excludes commands for this node (executed "
            "in-process), for a machine enrolled here (see nerra_command_undelivered_total) "
            "and for a draining child (a drain delivers what is queued). Observability "
            "only: nothing is refused on this, because refusing would break "
            "publish-before-enroll and every reparent window. Resets on restart."},
        command_redelivered_total{
            "nerra_command_redelivered_total",
            "Commands replayed from the durable commands stream onto the local MQTT bus "
            "when the machine they address subscribed with its delivery cursor still "
            "standing before them. The recovery half of nerra_command_undelivered_total: "
            "these are deliveries that a broker restart, or an issue-before-first-connect, "
            "would otherwise have dropped. Resets on restart."},
        contracts_bundle_info{
            "nerra_contracts_bundle_info",
            "Identity of the loaded contracts bundle (info gauge, value 1). source=builtin "
            "means the floor rules apply — the one-glance answer to which rules this node "
            "enforces.",
            {"version", "digest", "source"}},
        contracts_bundle_contracts{
            "nerra_contracts_bundle_contracts",
            "Number of contracts the loaded bundle carries (0 under the builtin floor)."},
        retention_pruned_records_total{
            "nerra_retention_pruned_records_total",
            "Records removed by the retention pruner, by stream. Resets on restart.",
            {"stream"}},
        retention_pruned_bytes_total{
            "nerra_retention_pruned_bytes_total",
            "Logical bytes removed by the retention pruner, by stream. Resets on restart.",
            {"stream"}},
        retention_prune_runs_total{
            "nerra_retention_prune_runs_total",
            "Prune cycles that actually removed at least one record, by stream. Resets on "
            "restart.",
            {"stream"}},
        retention_gap_records_total{
            "nerra_retention_gap_records_total",
            "Durable _StreamGap records emitted by the pruner, by stream. Resets on "
            "restart.",
            {"stream"}},
        retention_state_refresh_records_total{
            "nerra_retention_state_refresh_records_total",
            "KV entries re-appended to entities by the state refresh. Resets on restart."},
        retention_state_refresh_skipped_total{
            "nerra_retention_state_refresh_skipped_total",
            "State-refresh appends skipped because the snapshot was superseded by a "
            "tombstone or a newer write. Resets on restart."},
        retention_state_refresh_failures_total{
            "nerra_retention_state_refresh_failures_total",
            "State-refresh appends that failed and left the refresh obligation pending. "
            "Resets on restart."},
        gap_served_total{
            "nerra_gap_served_total",
            "Wire gaps served to a consumer, by stream and surface (fetch|downlink). Resets "
            "on restart.",
            {"stream", "surface"}},
        gap_received_total{
            "nerra_gap_received_total",
            "Gaps a repl client hit — uplink LWM jump or downlink gap object — by stream. "
            "Resets on restart.",
            {"stream"}},
        repl_gap_applied_total{
            "nerra_repl_gap_applied_total",
            "Child-offset jumps observed in ApplyReplicated, by child and stream. Resets on "
            "restart.",
            {"child", "stream"}},
        replication_integrity_failures_total{
            "nerra_replication_integrity_failures_total",
            "Child-offset jumps observed in ApplyReplicated, summarized without dynamic "
            "labels so the first event is alertable. Resets on restart."},
        drains_active{"nerra_drains_active",
                      "Enrolled kind=node children currently draining before a move."},
        drain_pending_commands{
            "nerra_drain_pending_commands",
            "Live, undelivered ClassCmd records still blocking a draining child's "
            "completion, by child.",
            {"child"}},
        drains_completed_total{
            "nerra_drains_completed_total",
            "Move-drains that reached a terminal outcome, by outcome: delivered (queue "
            "empty), expired (leftovers timed out), forced (DELETE during drain). Resets on "
            "restart.",
            {"outcome"}},
        definitions_applied_total{
            "nerra_definitions_applied_total",
            "Definitions handed down by the parent and applied here as state. Resets on "
            "restart; the current set is the KV view, not this counter."},
        definitions_rejected_total{
            "nerra_definitions_rejected_total",
            "Definitions the parent handed down that this node refused (bad grammar, wrong "
            "class, failed validation). Non-zero means policy or types are NOT arriving and "
            "the node's cursor is parked on the offending record — always worth an alert."},
        audit_write_failures_total{
            "nerra_audit_write_failures_total",
            "Security audit events that could not be durably appended. The protected "
            "operation remains denied. Resets on restart."},
        blob_transfers_total{
            "nerra_blob_transfers_total",
            "Blob transfers by direction (push to parent, pull from parent, receive from "
            "child) and outcome. Resets on restart.",
            {"direction", "result"}},
        blob_rejects_total{"nerra_blob_rejects_total",
                           "Blobs refused at ingress, by reason. Resets on restart.",
                           {"reason"}},
        record_rejects_total{
            "nerra_record_rejects_total",
            "Records refused at ingress for exceeding the configured size cap. Resets on "
            "restart.",
            {"reason"}},
        resource_reads_total{
            "nerra_resource_reads_total",
            "Resource file reads on the published door's GET /resources/{id}/file, by "
            "result: ok (bytes served), pending (blob_pending — the record exists but its "
            "bytes have not replicated here, the only retryable case), denied (no read "
            "grant on the resource's element), not_found (unknown resource id), error (an "
            "internal fault reading the blob — a malformed stored digest or a "
            "disk/permission fault on this node; never retryable the way pending is). "
            "Resets on restart.",
            {"result"}},
        http_request_limited_total{
            "nerra_http_request_limited_total",
            "HTTP requests refused by Nerra's rate or concurrency controls, by bounded door "
            "and route class. Resets on restart.",
            {"door", "class"}},
        blobs_swept_total{
            "nerra_blobs_swept_total",
            "Blobs deleted by the background sweeper because no live _Resource referenced "
            "them and they were older than the configured grace period. Resets on restart."},
        metrics_unbound_total{
            "nerra_metrics_unbound_total",
            "_Metric records accepted on a path with no _Signal at that path: a valid, "
            "authorized write that does not appear as a signal until something binds that "
            "path. Accompanied by a rate-limited log line naming the path. Resets on "
            "restart."},
        clock_offset_ms{
            "nerra_clock_offset_ms",
            "Current authoritative-time offset estimate in milliseconds: offset_ms = now_ms "
            "- wall_receipt from the most recent /downlink or /replicate response. Always 0 "
            "on the root and on a node that has never synced.",
            [clock] { return clock ? static_cast<double>(clock->OffsetMS()) : 0.0; }},
        clock_sync_age_seconds{
            "nerra_clock_sync_age_seconds",
            "Seconds since the last accepted offset sample. The root exports 0 by "
            "definition. +Inf means never synced.",
            [clock] {
              return clock ? clock->SyncAgeSeconds(clock->Now())
                           : std::numeric_limits<double>::infinity();
            }},
        http_connections{"nerra_http_connections",
                         "HTTP connections of the node's API and replication listeners that "
                         "hold state: accepted and not yet freed.",
                         [read = std::move(http_connections)] {
                           return read ? static_cast<double>(read()) : 0.0;
                         }} {}

  std::vector<prom::Collector*> All() {
    return {&ingest_records_total,
            &rejected_publishes_total,
            &uplink_last_success_timestamp_seconds,
            &uplink_push_failures_total,
            &uplink_refused_total,
            &downlink_last_success_timestamp_seconds,
            &downlink_fetch_failures_total,
            &downlink_cursor_beyond_head_total,
            &downlink_head_absent_total,
            &retained_reseed_records,
            &auth_rejections_total,
            &acl_denials_total,
            &session_kicks_total,
            &mqtt_publish_dropped_total,
            &human_sessions,
            &jwks_keys,
            &jwks_refresh_failures_total,
            &node_cmds_total,
            &security_changes_total,
            &node_prefix_info,
            &command_undelivered_total,
            &command_unroutable_total,
            &command_redelivered_total,
            &contracts_bundle_info,
            &contracts_bundle_contracts,
            &retention_pruned_records_total,
            &retention_pruned_bytes_total,
            &retention_prune_runs_total,
            &retention_gap_records_total,
            &retention_state_refresh_records_total,
            &retention_state_refresh_skipped_total,
            &retention_state_refresh_failures_total,
            &gap_served_total,
            &gap_received_total,
            &repl_gap_applied_total,
            &replication_integrity_failures_total,
            &drains_active,
            &drain_pending_commands,
            &drains_completed_total,
            &definitions_applied_total,
            &definitions_rejected_total,
            &audit_write_failures_total,
            &blob_transfers_total,
            &blob_rejects_total,
            &record_rejects_total,
            &resource_reads_total,
            &http_request_limited_total,
            &blobs_swept_total,
            &metrics_unbound_total,
            &clock_offset_ms,
            &clock_sync_age_seconds,
            &http_connections};
  }

  prom::CounterVec ingest_records_total;
  prom::CounterVec rejected_publishes_total;
  prom::GaugeVec uplink_last_success_timestamp_seconds;
  prom::CounterVec uplink_push_failures_total;
  prom::CounterVec uplink_refused_total;
  prom::Gauge downlink_last_success_timestamp_seconds;
  prom::Counter downlink_fetch_failures_total;
  prom::Counter downlink_cursor_beyond_head_total;
  prom::Counter downlink_head_absent_total;
  prom::Gauge retained_reseed_records;
  prom::CounterVec auth_rejections_total;
  prom::CounterVec acl_denials_total;
  prom::Counter session_kicks_total;
  prom::Counter mqtt_publish_dropped_total;
  prom::Gauge human_sessions;
  prom::Gauge jwks_keys;
  prom::Counter jwks_refresh_failures_total;
  prom::CounterVec node_cmds_total;
  prom::CounterVec security_changes_total;
  prom::GaugeVec node_prefix_info;
  prom::Counter command_undelivered_total;
  prom::Counter command_unroutable_total;
  prom::Counter command_redelivered_total;
  prom::GaugeVec contracts_bundle_info;
  prom::Gauge contracts_bundle_contracts;
  prom::CounterVec retention_pruned_records_total;
  prom::CounterVec retention_pruned_bytes_total;
  prom::CounterVec retention_prune_runs_total;
  prom::CounterVec retention_gap_records_total;
  prom::Counter retention_state_refresh_records_total;
  prom::Counter retention_state_refresh_skipped_total;
  prom::Counter retention_state_refresh_failures_total;
  prom::CounterVec gap_served_total;
  prom::CounterVec gap_received_total;
  prom::CounterVec repl_gap_applied_total;
  prom::Counter replication_integrity_failures_total;
  prom::Gauge drains_active;
  prom::GaugeVec drain_pending_commands;
  prom::CounterVec drains_completed_total;
  prom::Counter definitions_applied_total;
  prom::Counter definitions_rejected_total;
  prom::Counter audit_write_failures_total;
  prom::CounterVec blob_transfers_total;
  prom::CounterVec blob_rejects_total;
  prom::CounterVec record_rejects_total;
  prom::CounterVec resource_reads_total;
  prom::CounterVec http_request_limited_total;
  prom::Counter blobs_swept_total;
  prom::Counter metrics_unbound_total;
  prom::GaugeFunc clock_offset_ms;
  prom::GaugeFunc clock_sync_age_seconds;
  prom::GaugeFunc http_connections;
};

namespace {

template <typename S, typename Vec, typename Values>
void Fill(Vec& vec, const Values& values, auto& table) {
  for (std::string_view v : values) table.Put(std::string(v), vec.With({v}));
}

}  // namespace

Metrics::Metrics(std::shared_ptr<const StoreView> store, config::Retention retention,
                 const clock::Clock* clock, Options options)
    : c_(std::make_unique<Collectors>(clock, std::move(options.http_connections))),
      store_collector_(std::make_unique<StoreCollector>(
          store, std::move(retention), options.scan_cap, std::move(options.now_unix_nanos))) {
  Collectors& c = *c_;
  Fill<prom::CounterSeries>(c.ingest_records_total, uns::kStreamNames, ingest_);
  Fill<prom::CounterSeries>(c.rejected_publishes_total, kRefusalReasons, rejected_);
  Fill<prom::GaugeSeries>(c.uplink_last_success_timestamp_seconds, uns::UplinkStreams(),
                          uplink_success_);
  Fill<prom::CounterSeries>(c.uplink_push_failures_total, uns::UplinkStreams(), uplink_failures_);
  Fill<prom::CounterSeries>(c.uplink_refused_total, uns::UplinkStreams(), uplink_refused_);
  for (std::string_view door : kDoors) {
    for (std::string_view reason : kAuthReasons) c.auth_rejections_total.With({door, reason});
  }
  Fill<prom::CounterSeries>(c.acl_denials_total, kReadDenials, acl_);
  Fill<prom::CounterSeries>(c.security_changes_total, kSecurityKinds, security_);
  Fill<prom::CounterSeries>(c.retention_pruned_records_total, uns::kPrunedStreamNames,
                            pruned_records_);
  Fill<prom::CounterSeries>(c.retention_pruned_bytes_total, uns::kPrunedStreamNames, pruned_bytes_);
  Fill<prom::CounterSeries>(c.retention_prune_runs_total, uns::kPrunedStreamNames, prune_runs_);
  Fill<prom::CounterSeries>(c.retention_gap_records_total, uns::kPrunedStreamNames, gap_records_);
  for (std::string_view stream : uns::kStreamNames) {
    Table<prom::CounterSeries> surfaces;
    for (std::string_view surface : kGapSurfaces) {
      surfaces.Put(std::string(surface), c.gap_served_total.With({stream, surface}));
    }
    gap_served_.emplace_back(std::string(stream), std::move(surfaces));
  }
  Fill<prom::CounterSeries>(c.gap_received_total, uns::kStreamNames, gap_received_);
  Fill<prom::CounterSeries>(c.drains_completed_total, kDrainOutcomes, drains_completed_);
  for (std::string_view dir : kBlobDirections) {
    for (std::string_view result : kBlobResults) {
      blob_transfers_.Put(fmt::format("{}|{}", dir, result),
                          c.blob_transfers_total.With({dir, result}));
    }
  }
  Fill<prom::CounterSeries>(c.blob_rejects_total, kBlobRefusals, blob_rejects_);
  Fill<prom::CounterSeries>(c.record_rejects_total, kRecordRefusals, record_rejects_);
  Fill<prom::CounterSeries>(c.resource_reads_total, kResourceResults, resource_reads_);

  if (store) {
    store::RegistryScanResult scan = store->RegistryScan();
    int64_t draining = 0;
    for (const auto& [ulid, json] : scan.entries) {
      Result<uns::Entry> e = uns::ParseEntry(json);
      if (e.ok() && e->IsDraining()) ++draining;
    }
    if (!scan.status.ok()) {
      log::Logger lg = options.log_handler ? log::Logger(options.log_handler) : log::Default();
      lg.Warn("metrics: cannot count draining entries", {{"err", scan.status.error()}});
    }
    c.drains_active.Set(static_cast<double>(draining));
  }

  std::vector<prom::Collector*> all = c.All();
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

Metrics::~Metrics() = default;

std::unique_ptr<Metrics> Metrics::New(std::shared_ptr<const StoreView> store,
                                      config::Retention retention, const clock::Clock* clock,
                                      Options options) {
  return std::unique_ptr<Metrics>(
      new Metrics(std::move(store), std::move(retention), clock, std::move(options)));
}

HandlerFunc Metrics::Handler() const {
  return [this](std::string_view accept) { return prom::Expose(registry_, accept); };
}

namespace {

void Bump(prom::CounterSeries* pre, prom::CounterVec& vec, std::string_view value, uint64_t n = 1) {
  if (pre != nullptr) {
    pre->Add(n);
  } else {
    vec.Add({value}, n);
  }
}

}  // namespace

void Metrics::IngestRecord(std::string_view stream) {
  Bump(ingest_.Get(stream), c_->ingest_records_total, stream);
}
void Metrics::RejectPublish(std::string_view reason) {
  Bump(rejected_.Get(reason), c_->rejected_publishes_total, reason);
}
void Metrics::UplinkPushed(std::string_view stream, int64_t unix_nanos) {
  if (prom::GaugeSeries* s = uplink_success_.Get(stream)) {
    s->Set(UnixSeconds(unix_nanos));
  } else {
    c_->uplink_last_success_timestamp_seconds.Set({stream}, UnixSeconds(unix_nanos));
  }
}
void Metrics::UplinkPushFailed(std::string_view stream) {
  Bump(uplink_failures_.Get(stream), c_->uplink_push_failures_total, stream);
}
void Metrics::UplinkRefused(std::string_view stream) {
  Bump(uplink_refused_.Get(stream), c_->uplink_refused_total, stream);
}
void Metrics::DownlinkFetched(int64_t unix_nanos) {
  c_->downlink_last_success_timestamp_seconds.Set(UnixSeconds(unix_nanos));
}
void Metrics::DownlinkFetchFailed() { c_->downlink_fetch_failures_total.Inc(); }
void Metrics::DownlinkCursorBeyondHead() { c_->downlink_cursor_beyond_head_total.Inc(); }
void Metrics::DownlinkHeadAbsent() { c_->downlink_head_absent_total.Inc(); }
void Metrics::SetReseedCount(int64_t count) {
  c_->retained_reseed_records.Set(static_cast<double>(count));
}
void Metrics::AuthReject(std::string_view door, std::string_view reason) {
  c_->auth_rejections_total.Inc({door, reason});
}
void Metrics::ACLDeny(std::string_view action) {
  Bump(acl_.Get(action), c_->acl_denials_total, action);
}
void Metrics::SessionKick() { c_->session_kicks_total.Inc(); }
void Metrics::PublishDropped() { c_->mqtt_publish_dropped_total.Inc(); }
void Metrics::SetHumanSessions(int64_t count) {
  c_->human_sessions.Set(static_cast<double>(count));
}
void Metrics::SetJWKSKeys(int64_t count) { c_->jwks_keys.Set(static_cast<double>(count)); }
void Metrics::JWKSRefreshFailed() { c_->jwks_refresh_failures_total.Inc(); }

void Metrics::NodeCmd(std::string_view contract, std::string_view verb, std::string_view result) {
  c_->node_cmds_total.Inc({contract, verb, result});
  if (result != "ok") return;
  std::string_view kind;
  if (contract == "_CmdAdmin" && (verb == "enroll" || verb == "revoke")) {
    kind = verb;
  } else if (contract == "_CmdConfigure") {
    kind = "configure";
  } else {
    return;
  }
  Bump(security_.Get(kind), c_->security_changes_total, kind);
}

void Metrics::SetNodePrefix(std::string_view prefix) { c_->node_prefix_info.SetOnly({prefix}, 1); }
void Metrics::CommandUndelivered() { c_->command_undelivered_total.Inc(); }
void Metrics::CommandUnroutable() { c_->command_unroutable_total.Inc(); }
void Metrics::CommandRedelivered() { c_->command_redelivered_total.Inc(); }

void Metrics::SetBundleInfo(std::string_view version, std::string_view digest,
                            std::string_view source, int64_t count) {
  c_->contracts_bundle_info.SetOnly({version, digest, source}, 1);
  c_->contracts_bundle_contracts.Set(static_cast<double>(count));
}

void Metrics::RetentionPruned(std::string_view stream, uint64_t records, uint64_t bytes) {
  Bump(pruned_records_.Get(stream), c_->retention_pruned_records_total, stream, records);
  Bump(pruned_bytes_.Get(stream), c_->retention_pruned_bytes_total, stream, bytes);
}
void Metrics::RetentionPruneRun(std::string_view stream) {
  Bump(prune_runs_.Get(stream), c_->retention_prune_runs_total, stream);
}
void Metrics::RetentionGapRecorded(std::string_view stream) {
  Bump(gap_records_.Get(stream), c_->retention_gap_records_total, stream);
}
void Metrics::StateRefreshApplied() { c_->retention_state_refresh_records_total.Inc(); }
void Metrics::StateRefreshSkipped() { c_->retention_state_refresh_skipped_total.Inc(); }
void Metrics::StateRefreshFailed() { c_->retention_state_refresh_failures_total.Inc(); }

void Metrics::GapServed(std::string_view stream, std::string_view surface) {
  for (const auto& [s, surfaces] : gap_served_) {
    if (s != stream) continue;
    if (prom::CounterSeries* series = surfaces.Get(surface)) {
      series->Inc();
      return;
    }
    break;
  }
  c_->gap_served_total.Inc({stream, surface});
}
void Metrics::GapReceived(std::string_view stream) {
  Bump(gap_received_.Get(stream), c_->gap_received_total, stream);
}
void Metrics::GapApplied(std::string_view child, std::string_view stream) {
  c_->repl_gap_applied_total.Inc({child, stream});
  c_->replication_integrity_failures_total.Inc();
}

void Metrics::DrainStarted() { c_->drains_active.Add(1); }
void Metrics::DrainPending(std::string_view child, int64_t count) {
  c_->drain_pending_commands.Set({child}, static_cast<double>(count));
}
void Metrics::DrainCompleted(std::string_view child, std::string_view outcome) {
  c_->drains_active.Add(-1);
  c_->drain_pending_commands.Delete({child});
  Bump(drains_completed_.Get(outcome), c_->drains_completed_total, outcome);
}

void Metrics::DefinitionApplied() { c_->definitions_applied_total.Inc(); }
void Metrics::DefinitionRejected() { c_->definitions_rejected_total.Inc(); }
void Metrics::AuditWriteFailure() { c_->audit_write_failures_total.Inc(); }

void Metrics::BlobTransfer(std::string_view direction, std::string_view result) {
  std::string key;
  key.reserve(direction.size() + 1 + result.size());
  key.append(direction).append("|").append(result);
  if (prom::CounterSeries* s = blob_transfers_.Get(key)) {
    s->Inc();
  } else {
    c_->blob_transfers_total.Inc({direction, result});
  }
}
void Metrics::BlobRejected(std::string_view reason) {
  Bump(blob_rejects_.Get(reason), c_->blob_rejects_total, reason);
}
void Metrics::RecordRejected(std::string_view reason) {
  Bump(record_rejects_.Get(reason), c_->record_rejects_total, reason);
}
void Metrics::HTTPRequestLimited(std::string_view door, std::string_view route_class) {
  c_->http_request_limited_total.Inc({door, route_class});
}
void Metrics::ResourceRead(std::string_view result) {
  Bump(resource_reads_.Get(result), c_->resource_reads_total, result);
}
void Metrics::BlobSwept() { c_->blobs_swept_total.Inc(); }
void Metrics::MetricUnbound() { c_->metrics_unbound_total.Inc(); }

}  // namespace nerra::metrics
