// A ticker for tests of background tasks: it ticks at once, a given number of times, and no more
// once the stop signal has closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/sync.h"

namespace nerra::test {

struct ManualTicker {
  int ticks = 0;  // ticks still to give
  // The interval of every ticker made, in order.
  std::vector<std::chrono::nanoseconds> intervals;
  // Runs at the start of each wait, with the number of waits before it.
  std::function<void(int wait_number)> on_wait;
  int waits = 0;

  // The factory to hand to the task; this object must outlive the tickers it makes.
  TickerFactory Factory() {
    return [this](std::chrono::nanoseconds interval) -> std::unique_ptr<Ticker> {
      intervals.push_back(interval);
      return std::make_unique<Impl>(this);
    };
  }

 private:
  struct Impl final : Ticker {
    explicit Impl(ManualTicker* t) : t(t) {}
    bool Wait(const StopSignal& stop) override {
      if (t->on_wait) t->on_wait(t->waits);
      ++t->waits;
      if (stop.stopped() || t->ticks <= 0) return false;
      --t->ticks;
      return true;
    }
    ManualTicker* t;
  };
};

}  // namespace nerra::test
