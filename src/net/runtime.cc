#include "net/runtime.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "log/log.h"
#include "net/blocking.h"
#include "net/internal.h"
#include "net/io_governor.h"

namespace nerra::net {

namespace {

// Ties an io_context to the blocking pool of its runtime, so Blocking() finds the pool from any
// executor of that context.
class PoolService : public boost::asio::execution_context::service {
 public:
  using key_type = PoolService;
  static inline boost::asio::execution_context::id id;

  explicit PoolService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}
  void shutdown() override {}

  Mutex mu;
  boost::asio::thread_pool* pool GUARDED_BY(mu) = nullptr;
  // For contexts that no Runtime owns (tests of single components): a small pool of its own.
  std::unique_ptr<boost::asio::thread_pool> own GUARDED_BY(mu);
};

}  // namespace

namespace internal {

boost::asio::thread_pool::executor_type BlockingExecutor(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  auto& svc = boost::asio::use_service<PoolService>(ctx);
  MutexLock l(svc.mu);
  if (svc.pool == nullptr) {
    svc.own = std::make_unique<boost::asio::thread_pool>(4);
    svc.pool = svc.own.get();
  }
  return svc.pool->get_executor();
}

}  // namespace internal

namespace {

// The runtime whose I/O thread this is (nullptr on every other thread).
thread_local const void* t_io_runtime = nullptr;

// The governor's ticks: while the loop is served by several threads or its threads spend more
// than kLively cores; while they spend less; and while they spend next to nothing (an idle node
// wakes for them once a second, a burst after that waits a second at most for the others).
constexpr double kLively = 0.05;
constexpr double kIdle = 0.005;
constexpr auto kBusyTick = std::chrono::milliseconds(10);
constexpr auto kQuietTick = std::chrono::milliseconds(100);
constexpr auto kIdleTick = std::chrono::milliseconds(1000);
// How long a thread beside the first waits for a handler before it looks whether it still serves.
constexpr auto kRecheck = std::chrono::milliseconds(20);

// An io_context whose services can be shut down ahead of its destruction.
class Loop final : public boost::asio::io_context {
 public:
  using io_context::io_context;
  // Destroys the handlers still queued (coroutine frames among them) and shuts the services
  // down; the context stays usable for destruction only. Asio's own destructor does the same
  // again, harmlessly.
  void ShutDown() { shutdown(); }
};

}  // namespace

struct Runtime::Impl {
  size_t n_io = 0;
  size_t n_blocking = 0;
  // The one loop every I/O thread serves.
  std::unique_ptr<Loop> loop;
  std::unique_ptr<boost::asio::thread_pool> pool;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // How many of the I/O threads serve the loop now: the first `serving`; the others wait on it.
  // The governor (Govern) alone changes it while the loop runs, and Halt sets it to kReleased.
  std::atomic<size_t> serving{1};
  static constexpr size_t kReleased = ~size_t{0};
  // The I/O threads' CPU clocks, set before the governor's first tick.
  std::vector<clockid_t> clocks;
  // The governor and its timer, touched by the timer's handler alone (one at a time: it re-arms
  // itself).
  std::optional<IoGovernor> governor;
  std::unique_ptr<boost::asio::steady_timer> governor_timer;
  MonotonicTime last_tick;
  MonotonicTime due_tick;
  double last_cpu_s = 0;
  std::atomic<bool> halted{false};
  Mutex stop_mu;
  bool stopped GUARDED_BY(stop_mu) = false;
  StopSignal* signal = nullptr;
  uint64_t signal_sub = 0;

  ~Impl() {
    // What is still queued holds objects of the loop (a coroutine of one connection holds a
    // strand or a timer of it): the queue is destroyed while the loop still stands, the
    // blocking pool's first.
    pool.reset();
    governor_timer.reset();
    if (loop != nullptr) loop->ShutDown();
  }

  // Stops the loop and the pool; joins nothing (safe on any thread).
  void Halt() {
    halted.store(true);
    work.reset();
    loop->stop();
    serving.store(kReleased);
    serving.notify_all();
  }

  // The CPU the I/O threads have spent so far, in seconds.
  double IoCpuSeconds() const {
    std::chrono::nanoseconds sum{0};
    for (const clockid_t clock : clocks) sum += ThreadCpuTime(clock);
    return std::chrono::duration<double>(sum).count();
  }

  // Once a tick, on the loop: the governor learns what the I/O threads spent since the last.
  void Govern() {
    const MonotonicTime now = TimeSource::Real().MonotonicNow();
    const double cpu_s = IoCpuSeconds();
    const double wall_s = std::chrono::duration<double>(now - last_tick).count();
    const double busy = wall_s > 0 ? (cpu_s - last_cpu_s) / wall_s : 0;
    last_tick = now;
    last_cpu_s = cpu_s;
    if (serving.load(std::memory_order_relaxed) == kReleased) return;
    const size_t before = governor->serving();
    // How long the tick waited behind the work queued on the loop.
    const double late_s = std::chrono::duration<double>(now - due_tick).count();
    const size_t after = governor->Tick(busy, wall_s, late_s);
    if (after != before) {
      serving.store(after, std::memory_order_release);
      if (after > before) serving.notify_all();
    }
    ArmGovernor(after > 1 || busy > kLively ? kBusyTick : busy > kIdle ? kQuietTick : kIdleTick);
  }

  void ArmGovernor(std::chrono::milliseconds after) {
    due_tick = TimeSource::Real().MonotonicNow() + after;
    governor_timer->expires_at(due_tick);
    governor_timer->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Govern();
    });
  }

  // The body of I/O thread `i`.
  void Serve(size_t i) {
    t_io_runtime = this;
    for (;;) {
      try {
        if (i == 0) {
          // The first thread always serves.
          loop->run();
          return;
        }
        for (;;) {
          const size_t n = serving.load(std::memory_order_acquire);
          // (a loop stopped from anywhere ends its threads, as it ends the first's run())
          if (halted.load() || loop->stopped()) return;
          if (i >= n) {
            serving.wait(n);
            continue;
          }
          // One handler, or a pause when none comes, then whether it still serves: a thread
          // the governor let go leaves within the pause.
          loop->run_one_for(kRecheck);
        }
      } catch (const std::exception& e) {
        // A completion handler threw; the loop keeps serving the other connections.
        log::Default().Error("network handler threw; the I/O loop goes on",
                             {{"comp", "net"}, {"err", std::string_view(e.what())}});
      } catch (...) {
        log::Default().Error("network handler threw a non-standard exception; the I/O loop goes on",
                             {{"comp", "net"}});
      }
    }
  }
};

size_t DefaultIoThreads(size_t cpus) { return std::max<size_t>(2, cpus / 4); }

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // A mask larger than cpu_set_t (over 1024 CPUs) fails the call: the machine's count then.
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  size_t n_io = options.io_threads;
  if (n_io == 0) n_io = DefaultIoThreads(UsableCpus());
  size_t n_blocking = options.blocking_threads == 0 ? 64 : options.blocking_threads;
  impl_->n_io = n_io;
  impl_->n_blocking = n_blocking;
  impl_->pool = std::make_unique<boost::asio::thread_pool>(n_blocking);
  // A loop served by one thread alone is told so: the hint lets it skip the hand-offs that
  // sharing needs.
  impl_->loop = std::make_unique<Loop>(n_io == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  {
    auto& svc = boost::asio::use_service<PoolService>(*impl_->loop);
    MutexLock l(svc.mu);
    svc.pool = impl_->pool.get();
  }
  impl_->work.emplace(impl_->loop->get_executor());
  for (size_t i = 0; i < n_io; ++i) {
    impl_->threads.emplace_back([impl = impl_.get(), i] { impl->Serve(i); });
    NameThread(impl_->threads.back().native_handle(), fmt::format("io-{}", i));
    clockid_t clock{};
    if (::pthread_getcpuclockid(impl_->threads.back().native_handle(), &clock) == 0) {
      impl_->clocks.push_back(clock);
    }
  }
  if (n_io > 1) {
    impl_->governor.emplace(n_io, IoGovernor::Options{});
    impl_->governor_timer =
        std::make_unique<boost::asio::steady_timer>(impl_->loop->get_executor());
    boost::asio::post(impl_->loop->get_executor(), [impl = impl_.get()] {
      impl->last_tick = TimeSource::Real().MonotonicNow();
      impl->last_cpu_s = impl->IoCpuSeconds();
      impl->ArmGovernor(kQuietTick);
    });
  }
}

Runtime::~Runtime() {
  Stop();
  if (impl_->signal != nullptr) impl_->signal->Unsubscribe(impl_->signal_sub);
}

boost::asio::io_context& Runtime::io() { return *impl_->loop; }

bool Runtime::OnIoThread() const { return t_io_runtime == impl_.get(); }

size_t Runtime::serving_io_threads() const {
  const size_t n = impl_->serving.load(std::memory_order_relaxed);
  return n == Impl::kReleased ? impl_->n_io : n;
}

bool Runtime::Stopped() const { return impl_->halted.load(); }

size_t Runtime::ReserveDescriptors(size_t n) {
  // The reactor keeps the state of every descriptor it has seen registered at once (for reuse),
  // for good. Made on demand, each lands among the memory of the connection it came with and
  // holds its page once the connection is gone: a burst of connections would leave its memory
  // pinned by them. Made here together, they sit side by side. The sockets opened for it leave
  // the process at least half of its free descriptors, and 1024, for what runs meanwhile.
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
    n = std::min<size_t>(n, fds.rlim_cur > 1024 ? (fds.rlim_cur - 1024) / 2 : 0);
  }
  std::vector<boost::asio::ip::tcp::socket> socks;
  socks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(*impl_->loop);
    s.open(boost::asio::ip::tcp::v4(), ec);
    if (ec) break;
    socks.push_back(std::move(s));
  }
  return socks.size();
}
boost::asio::thread_pool& Runtime::blocking_pool() { return *impl_->pool; }

void Runtime::RunBlocking(std::function<void()> fn) {
  boost::asio::post(*impl_->pool, std::move(fn));
}

void Runtime::StopOn(StopSignal& signal) {
  impl_->signal = &signal;
  // The callback runs on the thread that closes the signal; it must not join from a runtime
  // thread, so it only stops the loop, and Stop() (destructor) joins.
  impl_->signal_sub = signal.OnStop([this] {
    impl_->Halt();
    impl_->pool->stop();
  });
}

void Runtime::Stop() {
  MutexLock l(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The sockets closing gracefully end first (their peers read the last answers), within a
  // bound: a loop stopped under them would leave them to the system, which resets them.
  const MonotonicTime deadline = TimeSource::Real().MonotonicNow() + std::chrono::seconds(3);
  if (!impl_->halted.load()) {
    // Once a stop: peers still writing after the bound are reset.
    if (!internal::AwaitGracefulCloses(*impl_->loop, deadline)) {
      log::Default().Debug("runtime stop: connections still closing are reset", {{"comp", "net"}});
    }
  }
  impl_->Halt();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->pool->stop();
  impl_->pool->join();
}

size_t Runtime::io_threads() const { return impl_->n_io; }
size_t Runtime::blocking_threads() const { return impl_->n_blocking; }

}  // namespace nerra::net
