// The layer over the database that injects read failures (Faults::OnRead): its point reads and
// iterator steps fail at the keys the faults pick, as a failing disk would fail them.
#include <rocksdb/utilities/stackable_db.h>

#include <memory>
#include <utility>

#include "store/faults.h"
#include "store/impl.h"

namespace nerra::store {
namespace {

// Turns a refusal from the faults into an IOError carrying its message, so callers handle it
// through the same path as a real disk error.
rocksdb::Status Judge(Faults& faults, const rocksdb::Slice& key) {
  Status st = faults.OnRead(std::string_view(key.data(), key.size()));
  if (st.ok()) return rocksdb::Status::OK();
  return rocksdb::Status::IOError(st.error().message());
}

// An iterator that stops, with the injected error as its status, on the first key that fails.
class FaultIterator final : public rocksdb::Iterator {
 public:
  FaultIterator(std::unique_ptr<rocksdb::Iterator> it, Faults& faults)
      : it_(std::move(it)), faults_(faults) {}

  // The inner iterator may still stand on a good key after a failure. The stored error alone ends
  // the iteration, and no later seek clears it.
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
  // Every move goes through here and is judged by the key it lands on. If "b" is set to fail, a
  // scan reads "a", then Next reaches "b" and Valid turns false with the error in status. Running
  // off the end judges nothing, and after the first failure the faults are not asked again.
  template <typename Move>
  void Step(Move move) {
    move();
    if (failed_.ok() && it_->Valid()) failed_ = Judge(faults_, it_->key());
  }

  std::unique_ptr<rocksdb::Iterator> it_;
  Faults& faults_;
  rocksdb::Status failed_;
};

// StackableDB forwards the calls not overridden here to the wrapped database, which it owns. The
// using declarations keep the other overloads visible, since an override would hide them.
class FaultDB final : public rocksdb::StackableDB {
 public:
  FaultDB(rocksdb::DB* db, Faults& faults) : StackableDB(db), faults_(faults) {}

  using StackableDB::Get;
  rocksdb::Status Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* cf,
                      const rocksdb::Slice& key, rocksdb::PinnableSlice* value) override {
    // The key is judged before the lookup, so a failing read never reaches the database and leaves
    // value untouched.
    rocksdb::Status s = Judge(faults_, key);
    if (!s.ok()) return s;
    return StackableDB::Get(options, cf, key, value);
  }

  using StackableDB::NewIterator;
  rocksdb::Iterator* NewIterator(const rocksdb::ReadOptions& options,
                                 rocksdb::ColumnFamilyHandle* cf) override {
    // The caller owns the returned iterator, which in turn owns the inner one.
    return new FaultIterator(
        std::unique_ptr<rocksdb::Iterator>(StackableDB::NewIterator(options, cf)), faults_);
  }

 private:
  Faults& faults_;
};

}  // namespace

std::unique_ptr<rocksdb::DB> Store::Impl::WithFaults(std::unique_ptr<rocksdb::DB> db) const {
  if (faults == nullptr || db == nullptr) return db;
  // Ownership passes from the released pointer to the wrapper. The faults are held by reference
  // and must outlive it.
  return std::make_unique<FaultDB>(db.release(), *faults);
}

}  // namespace nerra::store
