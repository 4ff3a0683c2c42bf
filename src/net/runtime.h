// Runtime: the process's I/O threads and its blocking pool.
//
// One Runtime per process. Each of its I/O threads runs an io_context of its own (an event loop)
// and must never block; anything
// that may block (a synced store write, an engine ingest, a synchronous outbound call, an HTTP
// handler) runs on the blocking pool, from a coroutine through `co_await net::Blocking(fn)`
// (net/blocking.h) or from plain code through `RunBlocking`.
//
// A connection lives on one loop for its whole life: the listeners hand each accepted one to the
// next loop in turn (NextIo), so what wakes for a connection's read, its answers and its writes is
// the one thread that serves it, and a loop's idle thread sleeps in its own poll rather than
// being woken to hand work on to another. Everything else (acceptors, timers, outbound clients)
// lives on the first loop (io()).
//
// Servers, listeners and clients built on a runtime must be closed and destroyed before it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace nerra {
class StopSignal;
}

namespace nerra::net {

struct RuntimeOptions {
  // I/O threads, each with its own loop; 0 means a quarter of the CPUs, at least 2 (see
  // DefaultIoThreads).
  size_t io_threads = 0;
  // Blocking-pool threads; 0 means 64. HTTP handlers (each step of a long poll) and every
  // `Blocking` call share this pool.
  size_t blocking_threads = 0;
};

// The I/O threads a runtime has by default on a machine of `cpus` CPUs: a quarter of them, at
// least 2. A connection's loop spends far less on its packets than on waking for them: at an
// everyday rate (a publish every few hundred microseconds over all connections) each wake-up of a
// sleeping loop and each hand-off between loops costs more than the work it brings, and a loop
// that serves more connections is more often already awake when their bytes or answers arrive; a
// commit's answers wake every loop that serves one of its writers. Measured on 16 CPUs with 16
// durable QoS 1 publishers: at 20,000 messages/s 2 loops took a quarter less CPU than 8, 4 a sixth
// less; unpaced, 4 carried as much as 8, 2 a fifth to a third less.
size_t DefaultIoThreads(size_t cpus);

// The CPUs this process may run on: those of its affinity mask (taskset, a container's cpuset,
// systemd's CPUAffinity=), not every CPU of the machine, which is what the defaults that scale
// with CPUs are sized for. At least 1.
size_t UsableCpus();

class Runtime {
 public:
  // Starts the threads at once.
  explicit Runtime(RuntimeOptions options = {});
  // Stops and joins (see Stop).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop.
  boost::asio::io_context& io();
  // The loop the next accepted connection is to be served on: each loop in turn.
  boost::asio::io_context& NextIo();
  // Whether the calling thread is one of this runtime's I/O threads (which must never wait).
  bool OnIoThread() const;
  // Whether Stop has stopped the loops (or StopOn's signal has closed).
  bool Stopped() const;
  // Has the loops' reactors hold the state of `n` descriptors in all from now on (see
  // runtime.cc), shared out as NextIo shares the connections; answers how many they hold, fewer
  // when descriptors ran out.
  size_t ReserveDescriptors(size_t n);
  boost::asio::thread_pool& blocking_pool();

  // Queues `fn` on the blocking pool.
  void RunBlocking(std::function<void()> fn);

  // Stops the loops and the pool as soon as `signal` closes; `signal` must outlive this
  // runtime (it unsubscribes in its destructor). For programs whose whole shutdown is that
  // signal. The node does not use it: its ordered stop still needs the I/O threads (servers
  // closing, publishes draining), so it calls Stop() as its last step instead.
  void StopOn(StopSignal& signal);

  // Stops the loops and the blocking pool and joins every thread. Pending coroutines are
  // destroyed without resuming. Idempotent; must not be called from one of the runtime's own
  // threads.
  void Stop();

  size_t io_threads() const;
  size_t blocking_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nerra::net
