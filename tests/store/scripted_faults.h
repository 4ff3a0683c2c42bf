// store::Faults for tests: each injection point runs the function a test put there (none: no
// failure). Set or clear them while no store operation runs; the store may call them from
// several threads at once.
#pragma once

#include <functional>
#include <string_view>

#include "store/faults.h"

namespace nerra::store::testing {

class ScriptedFaults final : public Faults {
 public:
  std::function<Status()> commit;                    // Faults::BeforeCommit
  std::function<Status(std::string_view key)> read;  // Faults::OnRead
  std::function<void(std::string_view op)> scan;     // Faults::AfterScan

  Status BeforeCommit() override { return commit ? commit() : OkStatus(); }
  Status OnRead(std::string_view key) override { return read ? read(key) : OkStatus(); }
  void AfterScan(std::string_view op) override {
    if (scan) scan(op);
  }
};

}  // namespace nerra::store::testing
