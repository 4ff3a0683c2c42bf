// BatchTurn: how the batches of one connection keep their order while one is being stored and
// the next is already checked.
//
// A connection's batch may be checked, and its records queued for the store, while the batch
// before it still waits for its commit. What it does beyond that (run a command, store what
// later checks read, deliver, answer) waits for its turn: until every batch before it is
// finished. The batch's last append tells when it is queued, which lets the next batch go on.
#pragma once

namespace nerra {

class BatchTurn {
 public:
  virtual ~BatchTurn() = default;
  // The batch's last append has its place in the store's write queue: an append of the next
  // batch commits after it. Idempotent: the first call counts.
  virtual void Queued() = 0;
  // Returns once every batch before this one is finished. Idempotent.
  virtual void WaitPrevious() = 0;

  // The turn of the batch the calling thread has judged now, if any (see Scope).
  static BatchTurn* Current() { return current_; }
  // Makes `turn` the calling thread's current one for its lifetime.
  class Scope {
   public:
    explicit Scope(BatchTurn* turn) : saved_(current_) { current_ = turn; }
    ~Scope() { current_ = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    BatchTurn* const saved_;
  };

 private:
  static inline thread_local BatchTurn* current_ = nullptr;
};

}  // namespace nerra
