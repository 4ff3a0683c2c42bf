// The signal policy of metric records: whether a metric stays on this node, from its signal's
// stored replication policy, and the cache of those decisions.
#include "base/text.h"
#include "store/codec.h"
#include "store/impl.h"
#include "uns/topic.h"

namespace nerra::store {

namespace {

// The policy cache forgets everything when it would grow past this many signals.
constexpr size_t kMaxCachedPolicies = 1u << 16;

Result<bool> PolicyIsSourceLocalOnly(const std::optional<std::string>& value) {
  if (!value.has_value()) return false;
  NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*value));
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> policy,
                         internal::SignalReplicationPolicy(kv.payload));
  if (!policy.has_value()) return false;
  if (*policy == "source_local_only") return true;
  if (*policy == "replicate_to_parents") return false;
  return Errorf("invalid signal replication_policy {}", Quote(*policy));
}

}  // namespace

std::string SignalPolicyKey(const Record& r) {
  auto parsed = uns::Parse(r.topic);
  if (!parsed.ok() || !uns::IsMetric(parsed->contract)) return std::string();
  return internal::KVKey(parsed->path, parsed->node_id,
                         uns::SignalTopicForMetric(parsed->node_id, parsed->path));
}

Result<bool> Store::Impl::MetricSourceLocalOnly(Txn& txn, const Record& r) {
  return SignalSourceLocalOnly(txn, SignalPolicyKey(r));
}

Result<bool> Store::Impl::SignalSourceLocalOnly(Txn& txn, const std::string& key) {
  if (key.empty()) return false;
  // A value staged in this group is not committed yet: it is read, never cached.
  if (const auto* staged = txn.Staged(key)) return PolicyIsSourceLocalOnly(*staged);
  if (key == txn.policy_memo_key) return txn.policy_memo;
  bool local = false;
  bool cached = false;
  {
    MutexLock l(policy_mu_);
    if (auto it = policies_.find(key); it != policies_.end()) {
      local = it->second;
      cached = true;
    }
  }
  if (!cached) {
    NERRA_ASSIGN_OR_RETURN(auto value, txn.Get(key));
    NERRA_ASSIGN_OR_RETURN(local, PolicyIsSourceLocalOnly(value));
    MutexLock l(policy_mu_);
    if (policies_.size() >= kMaxCachedPolicies) policies_.clear();
    policies_.emplace(key, local);
  }
  txn.policy_memo_key = key;
  txn.policy_memo = local;
  return local;
}

void Store::Impl::ForgetPolicies(const Txn& txn) {
  std::vector<std::string_view> kv_keys;
  txn.ForEachStagedKey([&](std::string_view key) {
    if (key.size() > 2 && key[0] == 'k' && key[1] == '\0') kv_keys.push_back(key);
  });
  if (kv_keys.empty()) return;
  MutexLock l(policy_mu_);
  for (std::string_view key : kv_keys) policies_.erase(std::string(key));
}

void Store::Impl::ForgetAllPolicies() {
  MutexLock l(policy_mu_);
  policies_.clear();
}

}  // namespace nerra::store
