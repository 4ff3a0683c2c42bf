// A log handler for the node's tests: keeps every record it is given (a record keeps only its own
// attributes).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "log/log.h"

namespace nerra::node::testing {

class Captured final : public log::Handler, public std::enable_shared_from_this<Captured> {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    records_.push_back(r);
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) override { return shared_from_this(); }

  // The records whose message is exactly `message`.
  std::vector<log::Record> Named(std::string_view message) const EXCLUDES(mu_) {
    MutexLock l(mu_);
    std::vector<log::Record> out;
    for (const log::Record& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // The text of a record's attribute; "" when it has none of that key.
  static std::string Attr(const log::Record& r, std::string_view key) {
    for (const log::Attr& a : r.attrs) {
      if (a.key == key) return log::ValueText(a.value);
    }
    return "";
  }

 private:
  mutable Mutex mu_;
  std::vector<log::Record> records_ GUARDED_BY(mu_);
};

}  // namespace nerra::node::testing
