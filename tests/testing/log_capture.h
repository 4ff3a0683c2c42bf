// A log handler that keeps every record it is given, for tests that check what a component
// logs. Attributes added with WithAttrs are dropped; a record keeps only its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "log/log.h"

namespace nerra::test {

class LogCapture final : public log::Handler, public std::enable_shared_from_this<LogCapture> {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    MutexLock l(mu_);
    records_.push_back(r);
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) override { return shared_from_this(); }

  std::vector<log::Record> Records() const {
    MutexLock l(mu_);
    return records_;
  }
  void Clear() {
    MutexLock l(mu_);
    records_.clear();
  }
  // The records at `level` whose message is exactly `message`.
  std::vector<log::Record> With(log::Level level, std::string_view message) const {
    std::vector<log::Record> out;
    for (const log::Record& r : Records()) {
      if (r.level == level && r.message == message) out.push_back(r);
    }
    return out;
  }
  // How many records are at `level`.
  size_t Count(log::Level level) const {
    size_t n = 0;
    for (const log::Record& r : Records()) n += r.level == level ? 1 : 0;
    return n;
  }

  // The plain text of a record's attribute, or "" when it has none of that key.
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

}  // namespace nerra::test
