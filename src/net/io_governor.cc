#include "net/io_governor.h"

#include <algorithm>

namespace nerra::net {

IoGovernor::IoGovernor(size_t most, Options options)
    : most_(std::max<size_t>(1, most)), opt_(options), hold_s_(options.first_hold_s) {}

size_t IoGovernor::Tick(double busy_cores, double wall_s, double late_s) {
  if (wall_s <= 0) return serving_;
  if (since_drop_s_ >= 0) {
    since_drop_s_ += wall_s;
    if (since_drop_s_ > opt_.trial_s) {
      // The drop held: the next may come after the first hold again.
      hold_s_ = opt_.first_hold_s;
      since_drop_s_ = -1;
    }
  }
  if (serving_ == 1) {
    saturated_run_ = busy_cores > opt_.saturated ? saturated_run_ + 1 : 0;
    const bool saturated = late_s > opt_.late_s || saturated_run_ >= opt_.saturated_ticks;
    if (!saturated || most_ == 1) return serving_;
    saturated_run_ = 0;
    if (since_drop_s_ >= 0) {
      // The one thread left could not carry the load: the next drop waits twice as long.
      hold_s_ = std::min(hold_s_ * 2, opt_.last_hold_s);
      since_drop_s_ = -1;
    }
    window_s_ = 0;
    window_cpu_s_ = 0;
    serving_ = most_;
    return serving_;
  }
  window_s_ += wall_s;
  window_cpu_s_ += busy_cores * wall_s;
  if (window_s_ < hold_s_) return serving_;
  const bool light = window_cpu_s_ < opt_.drop_below * static_cast<double>(most_) * window_s_;
  window_s_ = 0;
  window_cpu_s_ = 0;
  if (light) {
    serving_ = 1;
    since_drop_s_ = 0;
  }
  return serving_;
}

}  // namespace nerra::net
