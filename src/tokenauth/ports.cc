/*
 * Forwards the verifier's storage and metrics calls to the node's own store and metrics objects,
 * converting only the standalone state into the verifier's type.
 */
#include "tokenauth/ports.h"

#include "metrics/metrics.h"
#include "store/store.h"

namespace nerra::tokenauth {

Result<std::optional<std::string>> StorePort::JWKSGet() const { return store_->JWKSGet(); }

Status StorePort::JWKSPut(std::string_view document) { return store_->JWKSPut(document); }

Result<std::optional<Handover>> StorePort::StandaloneGet() const {
  // A failed read returns from here as an error, so nullopt means that nothing was stored.
  NERRA_ASSIGN_OR_RETURN(std::optional<store::StandaloneState> state, store_->StandaloneGet());
  if (!state) return std::optional<Handover>();
  return std::optional<Handover>(Handover{state->since, state->ready});
}

void MetricsPort::JWKSRefreshFailed() { metrics_.JWKSRefreshFailed(); }

void MetricsPort::SetJWKSKeys(int64_t count) { metrics_.SetJWKSKeys(count); }

}  // namespace nerra::tokenauth
