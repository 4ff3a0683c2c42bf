#include "store/memory.h"

#include <malloc.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/table.h>
#include <rocksdb/write_buffer_manager.h>

#include <algorithm>

#include "log/log.h"

namespace nerra::store {

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// A memtable between these sizes: small enough for a small budget, large enough that flushes
// stay rare under a steady load.
constexpr uint64_t kMinWriteBuffer = 2 * kMiB;
constexpr uint64_t kMaxWriteBuffer = 64 * kMiB;
// Each open table file costs a descriptor and a few KiB outside the cache.
constexpr int kMaxOpenFiles = 256;

// After every flush the memory of the memtable it wrote out goes back to the system (the
// allocator keeps freed pages otherwise, and the next memtable's blocks land elsewhere), and the
// store's memory figures are logged at DEBUG.
class FlushListener final : public rocksdb::EventListener {
 public:
  explicit FlushListener(std::shared_ptr<rocksdb::Cache> cache) : cache_(std::move(cache)) {}

  void OnFlushCompleted(rocksdb::DB* db, const rocksdb::FlushJobInfo&) override {
    malloc_trim(0);
    log::Logger lg = log::Default();
    if (!lg.Enabled(log::Level::kDebug)) return;
    const MemoryUsage u = UsageOf(db, cache_.get());
    lg.Debug("store memtable flushed", {{"comp", "store"},
                                        {"cache_usage", u.cache_usage},
                                        {"cache_pinned", u.cache_pinned},
                                        {"cache_capacity", u.cache_capacity},
                                        {"memtables", u.memtables},
                                        {"table_readers", u.table_readers}});
  }

 private:
  const std::shared_ptr<rocksdb::Cache> cache_;
};

}  // namespace

MemoryUsage UsageOf(rocksdb::DB* db, const rocksdb::Cache* cache) {
  MemoryUsage u;
  if (cache != nullptr) {
    u.cache_capacity = cache->GetCapacity();
    u.cache_usage = cache->GetUsage();
    u.cache_pinned = cache->GetPinnedUsage();
  }
  if (db == nullptr) return u;
  // A property the database does not report leaves its figure at 0: a gauge, not a fault.
  (void)db->GetIntProperty("rocksdb.cur-size-all-mem-tables", &u.memtables);
  (void)db->GetIntProperty("rocksdb.estimate-table-readers-mem", &u.table_readers);
  return u;
}

MemoryBounds MemoryBoundsFor(uint64_t budget) {
  if (budget == 0) budget = kDefaultMemoryBudget;
  budget = std::max(budget, kMinMemoryBudget);
  MemoryBounds b;
  b.cache_bytes = budget / 4;
  b.memtable_bytes = budget / 8;
  b.max_write_buffers = 2;
  b.write_buffer_bytes =
      std::clamp(b.memtable_bytes / b.max_write_buffers, kMinWriteBuffer, kMaxWriteBuffer);
  b.max_open_files = kMaxOpenFiles;
  return b;
}

std::shared_ptr<rocksdb::Cache> ApplyMemoryBounds(const MemoryBounds& bounds,
                                                  rocksdb::Options& options) {
  rocksdb::LRUCacheOptions co;
  co.capacity = bounds.cache_bytes;
  co.num_shard_bits = -1;
  co.strict_capacity_limit = false;  // a read never fails for want of room; the LRU evicts
  co.high_pri_pool_ratio = 0.5;      // index and filter blocks first in line to stay
  std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(co);

  rocksdb::BlockBasedTableOptions t;
  t.block_cache = cache;
  t.cache_index_and_filter_blocks = true;
  t.cache_index_and_filter_blocks_with_high_priority = true;
  t.pin_l0_filter_and_index_blocks_in_cache = true;
  t.pin_top_level_index_and_filter = true;
  // A point read of a key that is absent (a metric's signal before any is defined, a cursor
  // never set) is answered by each table file's filter instead of its index and data blocks.
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));

  options.write_buffer_size = bounds.write_buffer_bytes;
  options.max_write_buffer_number = bounds.max_write_buffers;
  options.write_buffer_manager =
      std::make_shared<rocksdb::WriteBufferManager>(bounds.memtable_bytes, cache);
  options.max_open_files = bounds.max_open_files;
  options.listeners.push_back(std::make_shared<FlushListener>(cache));
  return cache;
}

}  // namespace nerra::store
