// The staged view of one write group (Txn) and the bounded range iterator.
#include "base/no_block.h"
#include "store/impl.h"

namespace nerra::store {

// ---- RangeIter, Txn -------------------------------------------------------------------------

RangeIter::RangeIter(const DBHandle& db, std::string lower, std::string upper, bool fill_cache)
    : db_(db.Use()), lower_(std::move(lower)), upper_(std::move(upper)), upper_slice_(upper_) {
  MayBlock("store scan");
  rocksdb::ReadOptions ro;
  ro.iterate_upper_bound = &upper_slice_;
  ro.fill_cache = fill_cache;
  it_.reset(db_->NewIterator(ro));
  it_->Seek(lower_);
}

const std::optional<std::string>* Txn::Staged(std::string_view key) const {
  if (auto it = writer_.find(key); it != writer_.end()) return &it->second;
  if (auto it = group_.find(key); it != group_.end()) return &it->second;
  return nullptr;
}

Result<std::optional<std::string>> Txn::Get(std::string_view key) {
  if (const auto* staged = Staged(key)) return *staged;
  std::string value;
  rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return DBError(s);
  return std::optional<std::string>(std::move(value));
}

void Txn::Put(std::string_view key, std::string_view value) {
  batch.Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
  writer_.insert_or_assign(std::string(key), std::optional<std::string>(std::string(value)));
}

void Txn::Delete(std::string_view key) {
  batch.Delete(rocksdb::Slice(key.data(), key.size()));
  writer_.insert_or_assign(std::string(key), std::optional<std::string>());
}

void Txn::StageLastValue(std::string_view key, std::optional<std::string> value) {
  // A writer's records mostly change the same few last values over and over: a key already
  // staged by this writer is neither copied nor listed again.
  if (auto it = writer_.find(key); it != writer_.end()) {
    it->second = std::move(value);
  } else {
    writer_.emplace(std::string(key), std::move(value));
  }
  if (!writer_last_values_.contains(key)) writer_last_values_.emplace(key);
}

void Txn::PutLastValue(std::string_view key, std::string value) {
  StageLastValue(key, std::optional<std::string>(std::move(value)));
}

void Txn::DeleteLastValue(std::string_view key) { StageLastValue(key, std::nullopt); }

rocksdb::WriteBatch* Txn::Sealed() {
  // A Txn used without writer scopes (an exclusive writer's) keeps what it staged.
  last_values_.merge(writer_last_values_);
  writer_last_values_.clear();
  for (const std::string& key : last_values_) {
    const std::optional<std::string>* v = Staged(key);
    if (v == nullptr) continue;  // cannot happen: a kept writer staged it
    const rocksdb::Slice k(key.data(), key.size());
    if (v->has_value()) {
      batch.Put(k, rocksdb::Slice((*v)->data(), (*v)->size()));
    } else {
      batch.Delete(k);
    }
  }
  last_values_.clear();
  return &batch;
}

void Txn::PutRecord(const rocksdb::SliceParts& key, const rocksdb::SliceParts& value) {
  batch.Put(key, value);
}

void Txn::DeleteRange(std::string_view begin, std::string_view end) {
  batch.DeleteRange(rocksdb::Slice(begin.data(), begin.size()),
                    rocksdb::Slice(end.data(), end.size()));
}

void Txn::BeginWriter() {
  batch.SetSavePoint();
  saved_ = counters;
  saved_records_ = records;
  writer_.clear();
  writer_last_values_.clear();
}

void Txn::CommitWriter() {
  (void)batch.PopSavePoint();  // fails only without a save point, which BeginWriter always set
  for (auto& [k, v] : writer_) group_.insert_or_assign(k, std::move(v));
  writer_.clear();
  last_values_.merge(writer_last_values_);
  writer_last_values_.clear();
}

void Txn::RollbackWriter() {
  (void)batch.RollbackToSavePoint();  // as above: BeginWriter set the save point
  counters = saved_;
  records = saved_records_;
  writer_.clear();
  writer_last_values_.clear();
}

}  // namespace nerra::store
