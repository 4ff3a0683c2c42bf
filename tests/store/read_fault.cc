// Read-failure injection for tests: a thin layer over the database whose point reads and
// iterator steps fail at the keys a testing hook picks, as a failing disk would fail them.
#include <rocksdb/utilities/stackable_db.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "store/impl.h"
#include "store/store.h"

namespace nerra::store {
namespace {

using ReadHook = std::function<Status(std::string_view key)>;

// Without a hook every key passes. A hook's error keeps only its message and becomes an IOError,
// whose text RocksDB prefixes with "IO error: ".
rocksdb::Status Judge(const ReadHook& hook, const rocksdb::Slice& key) {
  if (!hook) return rocksdb::Status::OK();
  Status st = hook(std::string_view(key.data(), key.size()));
  if (st.ok()) return rocksdb::Status::OK();
  return rocksdb::Status::IOError(st.error().message());
}

// An iterator that stops, with the hook's error as its status, on the first key the hook fails.
class FaultIterator final : public rocksdb::Iterator {
 public:
  FaultIterator(std::unique_ptr<rocksdb::Iterator> it, const ReadHook& hook)
      : it_(std::move(it)), hook_(hook) {}

  // A failure looks like the end of the data here, so a caller must check status() after its loop
  // to tell the two apart.
  bool Valid() const override { return failed_.ok() && it_->Valid(); }
  void SeekToFirst() override {
    Step([&] { it_->SeekToFirst(); });
  }
  void SeekToLast() override {
    Step([&] { it_->SeekToLast(); });
  }
  void Seek(const rocksdb::Slice& target) override {
    Step([&] { it_->Seek(target); });
  }
  void SeekForPrev(const rocksdb::Slice& target) override {
    Step([&] { it_->SeekForPrev(target); });
  }
  void Next() override {
    Step([&] { it_->Next(); });
  }
  void Prev() override {
    Step([&] { it_->Prev(); });
  }
  rocksdb::Slice key() const override { return it_->key(); }
  rocksdb::Slice value() const override { return it_->value(); }
  rocksdb::Status status() const override { return failed_.ok() ? it_->status() : failed_; }

 private:
  template <typename Move>
  void Step(Move move) {
    move();
    // The key is judged after the move, once it is known. An invalid position has no key to judge,
    // and the first failure sticks: no later move or seek clears it.
    if (failed_.ok() && it_->Valid()) failed_ = Judge(hook_, it_->key());
  }

  std::unique_ptr<rocksdb::Iterator> it_;
  // Refers to the hook inside the FaultDB that made the iterator, so the iterator must not outlive
  // that layer.
  const ReadHook& hook_;
  rocksdb::Status failed_;
};

class FaultDB final : public rocksdb::StackableDB {
 public:
  // StackableDB takes ownership of the raw pointer and deletes the wrapped database with itself.
  explicit FaultDB(rocksdb::DB* db) : StackableDB(db) {}

  void SetHook(ReadHook hook) { hook_ = std::move(hook); }

  using StackableDB::Get;
  rocksdb::Status Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                      const rocksdb::Slice& key, rocksdb::PinnableSlice* value) override {
    // Judged before the lookup, so a picked key fails even when the database does not hold it.
    rocksdb::Status s = Judge(hook_, key);
    if (!s.ok()) return s;
    return StackableDB::Get(options, cf, key, value);
  }

  using StackableDB::NewIterator;
  rocksdb::Iterator* NewIterator(const rocksdb::ReadOptions& options,
                                 rocksdb::ColumnFamilyHandle* cf) override {
    return new FaultIterator(
        std::unique_ptr<rocksdb::Iterator>(StackableDB::NewIterator(options, cf)), hook_);
  }

 private:
  ReadHook hook_;  // set before concurrent use (tests)
};

}  // namespace

void Store::SetReadHookForTesting(std::function<Status(std::string_view key)> hook) {
  // A layer from an earlier call is reused, so repeated calls replace the hook instead of stacking
  // layers.
  auto* layer = dynamic_cast<FaultDB*>(impl_->db.get());
  if (layer == nullptr) {
    // Ownership is released before wrapping; otherwise the reset below would delete the database
    // the new layer is using.
    layer = new FaultDB(impl_->db.release());
    impl_->db.reset(layer);
  }
  // An empty hook turns the failures off, while the layer stays in place.
  layer->SetHook(std::move(hook));
}

}  // namespace nerra::store
