// IoGovernor: how many of the runtime's I/O threads serve its loop.
//
// One thread serves the loop until it is saturated (work waits on the loop); then every thread
// serves it until the load has fallen well below what they can carry, and then one again. At an
// everyday rate a message costs less than the wake-ups it brings: one thread that is already
// awake for one connection's bytes takes the next connection's too, where threads sharing the
// loop each wake for their own and hand work to one another (on 16 CPUs, 20,000 durable
// publishes a second cost one thread 0.64 core and two sharing the loop 1.1). Under a heavy load
// it is the other way round: clients with many publishes in flight wait on the answers, and
// every thread that takes a share of them shortens the wait even when none of them is
// saturated, so the threads that joined stay while the load lasts, not while each is busy.
// Leaving is a trial: if the one thread left is saturated again at once, the next trial waits
// twice as long.
#pragma once

#include <cstddef>

namespace nerra::net {

class IoGovernor {
 public:
  struct Options {
    // Every thread serves once the one serving thread is saturated: a tick of it came this many
    // seconds late, having waited behind as much work queued on the loop, which a thread that
    // keeps up never lets pile up (at 20,000 durable publishes a second, at 0.65 to 0.85 of a
    // CPU, ticks came 4 ms late at the most; saturated, 30 to 75 ms)...
    double late_s = 0.01;
    // ...or it spent more than this share of its CPU for this many ticks in a row: near
    // saturation the work a thread takes in turn already waits for the work before it.
    double saturated = 0.95;
    int saturated_ticks = 3;
    // Back to one once all of them together spent less than this share of `most` cores over a
    // hold interval...
    double drop_below = 0.7;
    // ...which starts at this many seconds, doubles (up to the last) after each drop that failed
    // (the one thread was saturated again within `trial_s`) and is back at the first after one
    // that held.
    double first_hold_s = 0.5;
    double last_hold_s = 8;
    double trial_s = 0.5;
  };

  // `most` threads at most, one serving at first.
  IoGovernor(size_t most, Options options);

  // One tick: the serving threads spent `busy_cores` (CPU seconds a second, all of them
  // together) over the `wall_s` seconds since the last, and this tick ran `late_s` seconds
  // after it was due. Answers how many are to serve next.
  size_t Tick(double busy_cores, double wall_s, double late_s);

  size_t serving() const { return serving_; }

 private:
  const size_t most_;
  const Options opt_;
  size_t serving_ = 1;
  int saturated_run_ = 0;
  // The hold interval under way, since the threads joined or the last look: its wall time, and
  // the CPU the serving threads spent in it.
  double window_s_ = 0;
  double window_cpu_s_ = 0;
  double hold_s_;
  // Seconds since the last drop to one thread; negative when none is under watch.
  double since_drop_s_ = -1;
};

}  // namespace nerra::net
