// One lock per machine for the in-order delivery of its commands: a live delivery and a replay
// for the same machine never interleave, different machines proceed in parallel.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"

namespace nerra::engine {

class ReplayLocks {
 public:
  // Holds the machine's lock for its lifetime. The table lock is released before the machine's
  // lock is taken.
  class SCOPED_CAPABILITY Held {
   public:
    explicit Held(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
    ~Held() RELEASE() { mu_->unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Mutex* mu_;
  };

  // The machine's lock, made on first use and kept for the life of the table. Thread-safe.
  Mutex* For(std::string_view ulid) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, std::unique_ptr<Mutex>, std::less<>> locks_ GUARDED_BY(mu_);
};

}  // namespace nerra::engine
