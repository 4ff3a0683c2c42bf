// The log publisher: the log handler in front of the node's text log that mirrors the records at
// INFO and above into the namespace, on the node's own `_Log` topics, so that a node's log travels
// up the tree like any other upward record.
//
// A log call never waits for the namespace: Handle writes the record to the text log, builds its
// node log record and puts it on a bounded queue that drops its oldest record when full. One
// publishing task (Run), run once the node can take records, empties the queue through the LogSink.
// Records the sink cannot publish are lost; a line on standard error reports them, at most once
// every five minutes.
//
//   auto pub = nodelog::LogPublisher::New(text, &sink, log::Level::kInfo, 0,
//                                         nodelog::SkipsItsOwnPublishing);
//   log::SetDefault(log::Logger(pub).With({{"service", "nerra"}}));
//   ...                // records queue up
//   node::BackgroundTask task([&] { pub->Run(); });  // once the sink can publish
//   pub->Stop();       // during the node's stop; then the task ends
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_source.h"
#include "log/log.h"

namespace nerra::nodelog {

// The payload of one mirrored record. JSON with its keys in ascending byte order.
struct LogRecord {
  std::string timestamp;  // RFC 3339 in UTC, up to nine fraction digits
  std::string level;      // "ERROR", "WARNING", "INFO" or "DEBUG"
  std::string message;
  std::string logger_name;  // "nerra" unless the record or its logger names another
  std::string module;       // the calling source file's base name without its suffix
  std::string function;     // the calling function's own name
  int64_t line_no = 0;
  std::map<std::string, std::string> extra;  // the record's own attributes as text; none: left out

  // {"extra"?,"function","level","line_no","logger_name","message","module","timestamp"}
  std::string ToJSON() const;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// The level's name in a node log record and its topic: "ERROR" from 8, "WARNING" from 4, "INFO"
// from 0, "DEBUG" below.
std::string_view NodeLogLevel(log::Level level);

// Where the mirrored records go. Served by the node (nodelog::Sink). Thread-safe.
class LogSink {
 public:
  struct Position {
    std::string node;                   // the node's ULID
    std::vector<std::string> segments;  // the topic segments between the node and the level
  };

  virtual ~LogSink() = default;
  // Where this node's log records are published; an error while the node cannot take them.
  virtual Result<Position> LogPosition() = 0;
  // Publishes one record on `topic`. Every refusal comes back as an error.
  virtual Status PublishLog(std::string_view topic, const LogRecord& record) = 0;
};

// True for a record that is not to be mirrored.
using SkipFilter = std::function<bool(const log::Record&)>;

// The node's skip filter: true when an attribute of the record itself has the key "topic" and a
// value whose text contains "/_Log/". The records that publishing a node log record produces name
// that record's topic, so they are never mirrored again.
bool SkipsItsOwnPublishing(const log::Record& record);

inline constexpr int kDefaultQueueSize = 512;
// The least time between two failure notices on standard error.
inline constexpr std::chrono::minutes kNoticeInterval{5};

// Seams for tests; the defaults are the system's time source and standard error.
struct PublisherOptions {
  // Its monotonic clock is read when a failure is noted; must outlive the publisher.
  const TimeSource* time = nullptr;
  // Writes one notice line (newline included), bypassing the logger.
  std::function<void(std::string_view line)> notice_out;
};

class LogPublisher final : public log::Handler {
 public:
  // `base` receives every record first; absent or the logger's built-in default handler, it is
  // replaced by a text handler on standard error at INFO. `sink` must outlive the publishing
  // task (Stop ends it), and the publisher must outlive its Run. A `queue_size` of 0 or less means
  // kDefaultQueueSize. `skip` may be empty.
  static std::shared_ptr<LogPublisher> New(std::shared_ptr<log::Handler> base, LogSink* sink,
                                           log::Level min_level, int queue_size, SkipFilter skip,
                                           PublisherOptions options = {});
  // Stops the publishing task of the publisher New made.
  ~LogPublisher() override;

  // The base handler's answer.
  bool Enabled(log::Level level) const override;
  // The base handler first; then, at `min_level` and above and unless the filter skips it, the
  // record is queued without waiting.
  void Handle(const log::Record& record) override;
  // A publisher over the base's derived handler, sharing the queue, sink, filter and failure
  // count. An attribute `service` or `logger` becomes its logger name ("/" read as "."; the last
  // one wins).
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override;
  std::shared_ptr<log::Handler> WithGroup(std::string name) override;

  // The publishing task, on the caller's thread until Stop (the node's log mirror runs it as a
  // background task). Only the publisher New made has one, and it serves the records of every
  // derived publisher; a second call, a call on a derived publisher and a call after Stop return
  // at once. The sink's node is resolved at the first record: when that fails, this publisher
  // never publishes anything, so run it only once the sink can answer.
  void Run();
  // Ends the publishing task after the publication under way, if any, and waits until Run has
  // returned; records still queued are not published (and the queue keeps filling). Returns at
  // once when the task does not run. Never call it from the publishing task itself.
  void Stop();
  // How many records wait for the publishing task.
  size_t Pending() const;

  struct Core;

 private:
  LogPublisher(std::shared_ptr<Core> core, std::shared_ptr<log::Handler> inner, std::string name,
               bool root);

  const std::shared_ptr<Core> core_;
  const std::shared_ptr<log::Handler> inner_;
  const std::string name_;
  const bool root_;  // made by New: has the publishing task
};

}  // namespace nerra::nodelog
