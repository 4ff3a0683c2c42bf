// The registry as the engine's mount table and administration port.
#include "engine/ports.h"

namespace nerra::engine {
namespace {

// Forwards each question to the manager, which it refers to but does not own: the manager must
// outlive the adapter.
class RegistryMounts final : public Mounts {
 public:
  explicit RegistryMounts(const registry::Manager& m) : m_(m) {}
  bool DrainingMount(std::string_view path) const override { return m_.DrainingMount(path); }
  std::shared_ptr<const uns::Entry> Get(std::string_view ulid) const override {
    return m_.Get(ulid);
  }
  bool RoutesUnder(std::string_view path) const override { return m_.RoutesUnder(path); }

 private:
  const registry::Manager& m_;
};

// Holds a non-const reference, since enrolling and revoking change the registry. Results and
// errors pass through unchanged, so the registry's sentinels still match.
class RegistryAdmin final : public AdminExec {
 public:
  explicit RegistryAdmin(registry::Manager& m) : m_(m) {}
  Result<registry::Enrolled> Enroll(std::string_view entry_json) override {
    return m_.Enroll(entry_json);
  }
  Result<registry::Revoked> Revoke(std::string_view ulid) override { return m_.Revoke(ulid); }

 private:
  registry::Manager& m_;
};

}  // namespace

// The caller owns the adapter, not the registry behind it; a const manager is enough for lookups.
std::unique_ptr<Mounts> MountsOf(const registry::Manager& m) {
  return std::make_unique<RegistryMounts>(m);
}

std::unique_ptr<AdminExec> AdminExecOf(registry::Manager& m) {
  return std::make_unique<RegistryAdmin>(m);
}

}  // namespace nerra::engine
