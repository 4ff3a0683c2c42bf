// The local-only decision of the records of "metrics": asked of the store's LocalOnlyPolicy
// inside the write, against the group's staged view, and the cache of its answers by the last
// value each was drawn from.
#include "store/codec.h"
#include "store/impl.h"

namespace nerra::store {

namespace {

// The cache forgets everything when it would grow past this many last values.
constexpr size_t kMaxCachedPolicies = 1u << 16;

}  // namespace

std::string Store::Impl::PolicyKey(const Record& r) const {
  if (local_only == nullptr) return std::string();
  std::optional<LastValueKey> k = local_only->DecidingValue(r);
  if (!k.has_value()) return std::string();
  return internal::KVKey(k->path, k->node, k->topic);
}

Result<bool> Store::Impl::DecideLocalOnly(const std::optional<std::string>& value) const {
  if (!value.has_value()) return local_only->LocalOnly(std::nullopt);
  NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*value));
  return local_only->LocalOnly(kv.payload);
}

Result<bool> Store::Impl::MetricLocalOnly(Txn& txn, const Record& r) {
  if (local_only == nullptr) return r.source_local_only;
  return LocalOnlyAt(txn, PolicyKey(r));
}

Result<bool> Store::Impl::LocalOnlyAt(Txn& txn, const std::string& key) {
  if (key.empty()) return false;
  // A value staged in this group is not committed yet: it is read, never cached.
  if (const auto* staged = txn.Staged(key)) return DecideLocalOnly(*staged);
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
    NERRA_ASSIGN_OR_RETURN(local, DecideLocalOnly(value));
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
