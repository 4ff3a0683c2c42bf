// A log handler that keeps every record, with the attributes of derived loggers, for tests that
// check exact log lines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "log/log.h"

namespace nerra::test {

class LogCapture {
 public:
  // One record with the attributes its logger carried, then its own.
  struct Line {
    log::Level level;
    std::string message;
    std::vector<log::Attr> attrs;

    // The text of an attribute, or nullopt when the record has none by that key.
    std::optional<std::string> Attr(std::string_view key) const {
      for (const log::Attr& a : attrs) {
        if (a.key == key) return log::ValueText(a.value);
      }
      return std::nullopt;
    }
    // The keys of the record's attributes, in order.
    std::vector<std::string> Keys() const {
      std::vector<std::string> keys;
      for (const log::Attr& a : attrs) keys.push_back(a.key);
      return keys;
    }
  };

  LogCapture() : shared_(std::make_shared<Shared>()) {}

  std::shared_ptr<log::Handler> handler() const {
    return std::make_shared<Handler>(shared_, std::vector<log::Attr>{});
  }

  std::vector<Line> Lines() const {
    MutexLock l(shared_->mu);
    return shared_->lines;
  }
  std::vector<Line> Records() const { return Lines(); }
  // The records with this message.
  std::vector<Line> With(std::string_view message) const {
    std::vector<Line> out;
    for (Line& l : Lines()) {
      if (l.message == message) out.push_back(std::move(l));
    }
    return out;
  }
  // The records at `level` with this message.
  std::vector<Line> With(log::Level level, std::string_view message) const {
    std::vector<Line> out;
    for (Line& l : Lines()) {
      if (l.level == level && l.message == message) out.push_back(std::move(l));
    }
    return out;
  }
  // How many records are at `level`.
  size_t Count(log::Level level) const {
    size_t n = 0;
    for (const Line& l : Lines()) n += l.level == level ? 1 : 0;
    return n;
  }
  // The text of a record's attribute, or "" when it has none by that key.
  static std::string Attr(const Line& line, std::string_view key) {
    return line.Attr(key).value_or("");
  }
  void Clear() {
    MutexLock l(shared_->mu);
    shared_->lines.clear();
  }

 private:
  struct Shared {
    Mutex mu;
    std::vector<Line> lines GUARDED_BY(mu);
  };

  class Handler final : public log::Handler {
   public:
    Handler(std::shared_ptr<Shared> shared, std::vector<log::Attr> attrs)
        : shared_(std::move(shared)), attrs_(std::move(attrs)) {}
    bool Enabled(log::Level) const override { return true; }
    void Handle(const log::Record& r) override {
      Line line{r.level, r.message, attrs_};
      line.attrs.insert(line.attrs.end(), r.attrs.begin(), r.attrs.end());
      MutexLock l(shared_->mu);
      shared_->lines.push_back(std::move(line));
    }
    std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override {
      std::vector<log::Attr> all = attrs_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<Handler>(shared_, std::move(all));
    }
    std::shared_ptr<log::Handler> WithGroup(std::string) override {
      return std::make_shared<Handler>(shared_, attrs_);
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::vector<log::Attr> attrs_;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace nerra::test
