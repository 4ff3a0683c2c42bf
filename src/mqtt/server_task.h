// Server::Task: one read of a connection processed on the blocking pool, in the order of the
// connection's reads. Internal to the broker.
#pragma once

#include <functional>

#include "base/batch_turn.h"
#include "mqtt/client_io.h"
#include "mqtt/server.h"

namespace nerra::mqtt {

// The task may go ahead of the one before it as far as queueing the append of its read's last
// batch (Queued, from the store's write queue through the hooks): that releases the connection,
// which reads on and may start the next task. Everything else it does (answers, deliveries,
// other packets) waits for the task before it to finish (WaitPrevious).
class Server::Task final : public BatchTurn {
 public:
  // `release` resumes the connection's task with the outcome so far; it is called once.
  using Release = std::function<void(Status, Step)>;
  Task(Client& cl, uint64_t ticket, Release release)
      : cl_(cl), tasks_(*cl.io()->tasks), ticket_(ticket), release_(std::move(release)) {}

  void Queued() override {
    if (released_) return;
    released_ = true;
    release_(OkStatus(), Step::kMore);
  }
  void WaitPrevious() override {
    if (waited_) return;
    MutexLock l(tasks_.mu);
    while (tasks_.finished + 1 < ticket_) tasks_.finished_cv.wait(tasks_.mu);
    waited_ = true;
  }
  // Before the last batch goes ahead: its acknowledged publishes, which the next task's batches
  // count against the receive quota until this one is finished.
  void GoingAhead(size_t acked) {
    MutexLock l(tasks_.mu);
    tasks_.ahead_acked = acked;
    tasks_.ahead_ticket = ticket_;
  }
  size_t AheadAcked() {
    MutexLock l(tasks_.mu);
    return tasks_.ahead_acked;
  }
  // The task is done with `st` and `step`: the connection resumes now, or learns of an error
  // it met after going ahead (which stops the session).
  void Finish(Status st, Step step);

 private:
  Client& cl_;
  Client::IO::Tasks& tasks_;
  const uint64_t ticket_;
  Release release_;
  bool released_ = false;
  bool waited_ = false;
};

}  // namespace nerra::mqtt
