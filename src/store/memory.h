// The record store's memory: the bounds RocksDB works within, drawn from the node's memory
// budget, so that what the store holds does not grow with the amount of data or with uptime.
//
// One LRU cache holds every block the database keeps in memory: data blocks, index and filter
// blocks (which would otherwise live outside any cache, one set per open table file, growing with
// the data), and the memtables, whose memory is charged to it through a write buffer manager.
// The number of open table files is bounded; a table opened again reads its index through the
// cache. Index and filter blocks sit in the cache's high-priority pool, and record reads (pages
// for readers, which move on and do not come back, and whole-stream scans) do not fill the cache,
// so data blocks read once do not push them out.
#pragma once

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <cstdint>
#include <memory>
#include <string>

#include "store/store.h"

namespace nerra::store {

// The node's memory budget when the configuration sets none, and the smallest it may set.
inline constexpr uint64_t kDefaultMemoryBudget = 256ull << 20;
inline constexpr uint64_t kMinMemoryBudget = 32ull << 20;

// What the budget gives the database: the cache a quarter of it, the memtables (charged to the
// cache) an eighth. The rest is the node's own: connections, sessions, the engine, the
// allocator.
struct MemoryBounds {
  uint64_t cache_bytes = 0;         // the shared block cache, memtables included
  uint64_t memtable_bytes = 0;      // all memtables together
  uint64_t write_buffer_bytes = 0;  // one memtable
  int max_write_buffers = 0;        // memtables of the column family, the one being flushed too
  int max_open_files = 0;           // table files held open
};

// The bounds for `budget` bytes (kDefaultMemoryBudget when 0; never below kMinMemoryBudget).
MemoryBounds MemoryBoundsFor(uint64_t budget);

// What `db` and `cache` (either may be null) hold in memory now.
MemoryUsage UsageOf(rocksdb::DB* db, const rocksdb::Cache* cache);

// Sets the block cache, table, memtable and open-file options of `options` to `bounds`; answers
// the cache.
std::shared_ptr<rocksdb::Cache> ApplyMemoryBounds(const MemoryBounds& bounds,
                                                  rocksdb::Options& options);

}  // namespace nerra::store
