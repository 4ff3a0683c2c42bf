// The verifier's ports served by the node's own record store and metrics.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tokenauth/tokenauth.h"

namespace nerra::store {
class Store;
}
namespace nerra::metrics {
class Metrics;
}

namespace nerra::tokenauth {

// The record store's key-set document and standalone state. `store` must outlive this.
class StorePort : public RecordStore {
 public:
  explicit StorePort(store::Store* store) : store_(store) {}
  Result<std::optional<std::string>> JWKSGet() const override;
  Status JWKSPut(std::string_view document) override;
  Result<std::optional<Handover>> StandaloneGet() const override;

 private:
  store::Store* store_;
};

// The node's metrics. `metrics` must outlive this.
class MetricsPort : public Metrics {
 public:
  explicit MetricsPort(metrics::Metrics& metrics) : metrics_(metrics) {}
  void JWKSRefreshFailed() override;
  void SetJWKSKeys(int64_t count) override;

 private:
  metrics::Metrics& metrics_;
};

}  // namespace nerra::tokenauth
