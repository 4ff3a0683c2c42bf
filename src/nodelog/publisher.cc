#include "nodelog/publisher.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "json/json.h"
#include "uns/topic.h"

namespace nerra::nodelog {
namespace {

// A record waiting for the publishing task.
struct Queued {
  std::string level;  // the level name, the topic's last segment
  LogRecord record;
};

std::string Slashless(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '.';
  }
  return text;
}

bool NamesLogger(std::string_view key) { return key == "service" || key == "logger"; }

// "/src/node/node.cc" -> "node".
std::string ModuleOf(std::string_view file) {
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (auto dot = file.rfind('.'); dot != std::string_view::npos && dot > 0) {
    file = file.substr(0, dot);
  }
  return std::string(file);
}

// The position of the '(' matching the ')' at `close`; npos when there is none.
size_t OpeningParen(std::string_view s, size_t close) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The last "::"-separated component of a qualified name, ignoring separators inside brackets.
std::string_view LastComponent(std::string_view qualified, std::string_view* scope) {
  int depth = 0;
  for (size_t i = qualified.size(); i-- > 1;) {
    char c = qualified[i];
    if (c == ')' || c == '>') ++depth;
    if (c == '(' || c == '<') --depth;
    if (depth == 0 && c == ':' && qualified[i - 1] == ':') {
      *scope = qualified.substr(0, i - 1);
      return qualified.substr(i + 1);
    }
  }
  *scope = {};
  return qualified;
}

// The function's own name from the compiler's signature text: "void a::B::Run(int) const" ->
// "Run". A lambda is named by the function that holds it.
std::string FunctionOf(std::string_view signature) {
  std::string_view s = signature;
  if (s.ends_with("]")) {  // a template's arguments: "void f(T) [T = int]"
    if (auto open = s.rfind(" ["); open != std::string_view::npos) s = s.substr(0, open);
  }
  for (int round = 0; round < 4; ++round) {
    auto close = s.rfind(')');
    if (close == std::string_view::npos) break;
    auto open = OpeningParen(s, close);
    if (open == std::string_view::npos) break;
    std::string_view scope;
    std::string_view name = LastComponent(s.substr(0, open), &scope);
    if (auto blank = name.rfind(' '); blank != std::string_view::npos) {
      name.remove_prefix(blank + 1);  // the return type of an unqualified function
    }
    if (name != "operator()" || !scope.ends_with(")")) return std::string(name);
    // "...::Run(int)::(anonymous class)::operator()": strip the closure, name its holder.
    std::string_view holder;
    LastComponent(scope, &holder);
    s = holder;
  }
  return "unknown";
}

LogRecord BuildRecord(const log::Record& r, const std::string& handler_name) {
  LogRecord out;
  out.timestamp = FormatRFC3339Nano(r.time_unix_nanos);
  out.level = std::string(NodeLogLevel(r.level));
  out.message = r.message;
  if (r.source.file.empty()) {
    out.module = "nerra";
    out.function = "unknown";
  } else {
    out.module = ModuleOf(r.source.file);
    out.function = FunctionOf(r.source.function);
    out.line_no = r.source.line;
  }
  bool named = false;  // the first `service` or `logger` attribute decides
  for (const log::Attr& a : r.attrs) {
    if (NamesLogger(a.key) && !named) {
      named = true;
      out.logger_name = Slashless(log::ValueText(a.value));
    }
    out.extra.insert_or_assign(a.key, log::ValueText(a.value));
  }
  if (out.logger_name.empty()) out.logger_name = handler_name;
  if (out.logger_name.empty()) out.logger_name = "nerra";
  return out;
}

// The log's own last resort: a stderr that cannot be written has nowhere left to report to.
void WriteStderr(std::string_view line) { (void)WriteFully(2, line, "stderr"); }

}  // namespace

std::string LogRecord::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (!extra.empty()) {
    w.Key("extra").BeginObject();
    for (const auto& [k, v] : extra) w.Member(k, v);
    w.EndObject();
  }
  w.Member("function", function)
      .Member("level", level)
      .Member("line_no", line_no)
      .Member("logger_name", logger_name)
      .Member("message", message)
      .Member("module", module)
      .Member("timestamp", timestamp)
      .EndObject();
  return out;
}

std::string_view NodeLogLevel(log::Level level) {
  const int v = static_cast<int>(level);
  if (v >= static_cast<int>(log::Level::kError)) return "ERROR";
  if (v >= static_cast<int>(log::Level::kWarn)) return "WARNING";
  if (v >= static_cast<int>(log::Level::kInfo)) return "INFO";
  return "DEBUG";
}

bool SkipsItsOwnPublishing(const log::Record& record) {
  for (const log::Attr& a : record.attrs) {
    if (a.key == "topic" && log::ValueText(a.value).find("/_Log/") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// What the publisher and every handler derived from it share.
struct LogPublisher::Core {
  LogSink* sink = nullptr;
  log::Level min_level = log::Level::kInfo;
  size_t capacity = kDefaultQueueSize;
  SkipFilter skip;
  PublisherOptions options;

  Mutex mu;
  std::condition_variable_any wake;
  std::deque<Queued> queue GUARDED_BY(mu);
  bool cancelled GUARDED_BY(mu) = false;

  // The failure notice.
  Mutex notice_mu;
  int64_t dropped GUARDED_BY(notice_mu) = 0;  // since start, never reset
  std::optional<MonotonicTime> last_notice GUARDED_BY(notice_mu);

  // The publishing task, run by its owner's thread.
  Mutex task_mu;
  std::condition_variable_any task_done;
  bool started GUARDED_BY(task_mu) = false;
  bool running GUARDED_BY(task_mu) = false;

  // Offers a record: never waits; a full queue gives up its oldest record.
  void Offer(Queued q) EXCLUDES(mu) {
    {
      MutexLock l(mu);
      if (queue.size() >= capacity) queue.pop_front();
      queue.push_back(std::move(q));
    }
    wake.notify_one();
  }

  void Note(std::string_view failure) EXCLUDES(notice_mu) {
    MutexLock l(notice_mu);
    ++dropped;
    const MonotonicTime now = options.time->MonotonicNow();
    if (last_notice && now - *last_notice < kNoticeInterval) return;
    last_notice = now;
    options.notice_out(
        fmt::format("[nerra-log-publisher] {} log record(s) not published to the node: {}\n",
                    dropped, failure));
  }

  // The publishing task: one record at a time until cancelled. `name` is the logger name of the
  // publisher New made, the position segment when the sink reports none.
  void Run(const std::string& name) EXCLUDES(mu) {
    bool resolved = false;
    LogSink::Position where;
    for (;;) {
      Queued q;
      {
        MutexLock l(mu);
        while (queue.empty() && !cancelled) wake.wait(mu);
        if (cancelled) return;
        q = std::move(queue.front());
        queue.pop_front();
      }
      if (!resolved) {
        resolved = true;  // tried once: a node that cannot be resolved is never asked again
        if (auto pos = sink->LogPosition(); pos.ok()) {
          where = std::move(*pos);
          if (where.segments.empty() && !name.empty()) where.segments.push_back(name);
        }
      }
      if (where.node.empty()) continue;
      std::string topic = std::string(uns::Prefix()) + "_Log/" + where.node;
      for (const std::string& seg : where.segments) topic += "/" + seg;
      topic += "/" + q.level;
      if (Status s = sink->PublishLog(topic, q.record); !s.ok()) {
        Note(fmt::format("{} ({}): {}", topic, Quote(q.record.message), s.error().message()));
      }
    }
  }
};

std::shared_ptr<LogPublisher> LogPublisher::New(std::shared_ptr<log::Handler> base, LogSink* sink,
                                                log::Level min_level, int queue_size,
                                                SkipFilter skip, PublisherOptions options) {
  if (base == nullptr || log::IsBuiltinDefault(base.get())) {
    base = log::NewTextHandler(log::Level::kInfo, 2);
  }
  auto core = std::make_shared<Core>();
  core->sink = sink;
  core->min_level = min_level;
  core->capacity = queue_size > 0 ? static_cast<size_t>(queue_size) : kDefaultQueueSize;
  core->skip = std::move(skip);
  if (options.time == nullptr) options.time = &TimeSource::Real();
  if (!options.notice_out) options.notice_out = WriteStderr;
  core->options = std::move(options);
  return std::shared_ptr<LogPublisher>(
      new LogPublisher(std::move(core), std::move(base), "", /*root=*/true));
}

LogPublisher::LogPublisher(std::shared_ptr<Core> core, std::shared_ptr<log::Handler> inner,
                           std::string name, bool root)
    : core_(std::move(core)), inner_(std::move(inner)), name_(std::move(name)), root_(root) {}

LogPublisher::~LogPublisher() {
  if (root_) Stop();
}

bool LogPublisher::Enabled(log::Level level) const { return inner_->Enabled(level); }

void LogPublisher::Handle(const log::Record& record) {
  inner_->Handle(record);
  if (static_cast<int>(record.level) < static_cast<int>(core_->min_level)) return;
  if (core_->skip && core_->skip(record)) return;
  Queued q{std::string(NodeLogLevel(record.level)), BuildRecord(record, name_)};
  core_->Offer(std::move(q));
}

std::shared_ptr<log::Handler> LogPublisher::WithAttrs(std::vector<log::Attr> attrs) {
  std::string name = name_;
  for (const log::Attr& a : attrs) {
    if (NamesLogger(a.key)) name = Slashless(log::ValueText(a.value));
  }
  auto inner = inner_->WithAttrs(std::move(attrs));
  return std::shared_ptr<LogPublisher>(
      new LogPublisher(core_, std::move(inner), std::move(name), /*root=*/false));
}

std::shared_ptr<log::Handler> LogPublisher::WithGroup(std::string name) {
  return std::shared_ptr<LogPublisher>(
      new LogPublisher(core_, inner_->WithGroup(std::move(name)), name_, /*root=*/false));
}

void LogPublisher::Run() {
  if (!root_) return;
  {
    MutexLock l(core_->task_mu);
    if (core_->started) return;
    core_->started = true;
    core_->running = true;
  }
  core_->Run(name_);
  {
    MutexLock l(core_->task_mu);
    core_->running = false;
  }
  core_->task_done.notify_all();
}

void LogPublisher::Stop() {
  if (!root_) return;
  {
    MutexLock q(core_->mu);
    core_->cancelled = true;
  }
  core_->wake.notify_all();
  MutexLock l(core_->task_mu);
  while (core_->running) core_->task_done.wait(core_->task_mu);
}

size_t LogPublisher::Pending() const {
  MutexLock l(core_->mu);
  return core_->queue.size();
}

}  // namespace nerra::nodelog
