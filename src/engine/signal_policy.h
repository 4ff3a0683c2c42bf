// The engine's decision which metrics stay on this node: a metric record takes the replication
// policy of its signal, the _Signal last value at the metric's path and node ("source_local_only"
// keeps it here, "replicate_to_parents" or none sends it up). The store asks it inside the write
// of every record of "metrics" (store::Options::local_only).
#pragma once

#include "store/policy.h"

namespace nerra::engine {

// The policy; it holds no state and lives as long as the process.
const store::LocalOnlyPolicy& SignalLocalOnlyPolicy();

}  // namespace nerra::engine
