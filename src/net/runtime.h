// Runtime: the process's I/O threads and its blocking pool.
//
// One Runtime per process. Its I/O threads serve one io_context (the event loop: every socket,
// timer and connection strand) and must never block; anything that may block (a synced store
// write, an engine ingest, a synchronous outbound call, an HTTP handler) runs on the blocking
// pool, from a coroutine through `co_await net::Blocking(fn)` (net/blocking.h) or from plain code
// through `RunBlocking`.
//
// The first I/O thread always serves the loop, the others only under a load it cannot carry
// alone (a governor looks every few milliseconds, see net/io_governor.h): at an everyday rate a
// message costs less than the wake-ups it brings, and a thread that is already awake for one
// connection's bytes takes the next connection's too, where threads sharing the load would each
// wake for their own and hand work to one another. The threads not serving wait outside the
// loop, so it never wakes them.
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
  // I/O threads at most (see net/io_governor.h); 0 means a quarter of the CPUs, at least 2 (see
  // DefaultIoThreads).
  size_t io_threads = 0;
  // Blocking-pool threads; 0 means 64. HTTP handlers (each step of a long poll) and every
  // `Blocking` call share this pool.
  size_t blocking_threads = 0;
};

// The I/O threads a runtime has by default on a machine of `cpus` CPUs, all of which serve the
// loop under a heavy load: a quarter of them, at least 2. Measured on 16 CPUs with 16 durable QoS
// 1 publishers, unpaced: 4 carried as much as 8, 2 a fifth to a third less.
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

  // The loop.
  boost::asio::io_context& io();
  // Whether the calling thread is one of this runtime's I/O threads (which must never wait).
  bool OnIoThread() const;
  // Whether Stop has stopped the loop (or StopOn's signal has closed).
  bool Stopped() const;
  // Has the loop's reactor hold the state of `n` descriptors from now on (see runtime.cc);
  // answers how many it holds, fewer when descriptors ran out.
  size_t ReserveDescriptors(size_t n);
  boost::asio::thread_pool& blocking_pool();

  // Queues `fn` on the blocking pool.
  void RunBlocking(std::function<void()> fn);

  // Stops the loop and the pool as soon as `signal` closes; `signal` must outlive this
  // runtime (it unsubscribes in its destructor). For programs whose whole shutdown is that
  // signal. The node does not use it: its ordered stop still needs the I/O threads (servers
  // closing, publishes draining), so it calls Stop() as its last step instead.
  void StopOn(StopSignal& signal);

  // Stops the loop and the blocking pool and joins every thread. Pending coroutines are
  // destroyed without resuming. Idempotent; must not be called from one of the runtime's own
  // threads.
  void Stop();

  size_t io_threads() const;
  // How many of them serve the loop now.
  size_t serving_io_threads() const;
  size_t blocking_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nerra::net
