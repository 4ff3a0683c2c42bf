// The structured logger: levels, attributes, derived loggers with added attributes and groups,
// replaceable handlers, and the call site of every record.
//
//   auto lg = log::Default().With({{"comp", "store"}, {"node", node_id}});
//   lg.Info("opened store", {{"dir", dir}, {"streams", 8}});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace nerra::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

struct Attr;

// An attribute value. A duration is nanoseconds printed in Go's text form ("1.5s").
struct Duration {
  int64_t nanos;
};
using Group = std::vector<Attr>;
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Group>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)),
        value(Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, Group g) : key(std::move(k)), value(std::move(g)) {}
  template <typename I>
    requires std::is_integral_v<I> && std::is_signed_v<I> && (!std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <typename I>
    requires std::is_integral_v<I> && std::is_unsigned_v<I> && (!std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
};

// The plain-text form of a value ("1.5s" for a duration, "true", decimal numbers).
std::string ValueText(const Value& v);

struct Source {
  std::string file;
  std::string function;
  int line = 0;
};

struct Record {
  int64_t time_unix_nanos = 0;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;  // the record's own attributes, not those of a derived logger
  Source source;
};

// Receives records. Implementations are thread-safe.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
  // A handler that adds these attributes to every record (inside the current group, if any).
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  // A handler that nests later attributes under this group name.
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

// Go slog's text format on a file descriptor (stderr by default):
//   time=2026-12-15T20:08:39.123Z level=INFO msg="nerra node started" service=nerra
// Values with spaces, quotes, "=" or control characters are quoted with %q.
std::shared_ptr<Handler> NewTextHandler(Level min_level, int fd = 2);

struct TextOptions {
  Level min_level = Level::kInfo;
  int fd = 2;
  bool add_source = false;  // "source=file:line" after the level
};
std::shared_ptr<Handler> NewTextHandler(const TextOptions& options);

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler);

  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;
  const std::shared_ptr<Handler>& handler() const { return handler_; }
  bool Enabled(Level level) const;

  void Log(Level level, std::string_view message, std::vector<Attr> attrs = {},
           std::source_location loc = std::source_location::current()) const;
  void Debug(std::string_view message, std::vector<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) const;
  void Info(std::string_view message, std::vector<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) const;
  void Warn(std::string_view message, std::vector<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) const;
  void Error(std::string_view message, std::vector<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) const;

 private:
  std::shared_ptr<Handler> handler_;
};

// A handler that drops every record (tests, and components built without a logger).
std::shared_ptr<Handler> NewDiscardHandler();

// The process-wide default logger (a text handler on stderr at INFO until SetDefault).
Logger Default();
void SetDefault(Logger logger);
// True when `h` is the built-in default handler, the one in place before any SetDefault.
bool IsBuiltinDefault(const Handler* h);

}  // namespace nerra::log
