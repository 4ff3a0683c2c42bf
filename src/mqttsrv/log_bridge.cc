#include "mqttsrv/log_bridge.h"

#include <utility>

#include "base/text.h"

namespace nerra::mqttsrv {
namespace {

// The broker's listeners log connection errors with no message of their own.
constexpr std::string_view kTransportError = "mqtt transport error";

// The attributes that tell one party, or one kind of refusal, from another.
bool KeyAttr(std::string_view key) {
  return key == "client" || key == "listener" || key == "identity" || key == "ulid" ||
         key == "sub" || key == "reason" || key == "remote" || key == "name";
}

// Level name, message, and the record's own "client", "listener", "identity", "ulid", "sub" (a
// person), "reason", "remote" (an unauthenticated client's host) and "name" (a local service's)
// attributes in order: each client, and each kind of refusal, has its own window.
std::string SuppressionKey(const log::Record& r) {
  std::string key(log::LevelName(r.level));
  key += '|';
  key += r.message;
  for (const log::Attr& a : r.attrs) {
    if (!KeyAttr(a.key)) continue;
    key += '|';
    key += a.key;
    key += '=';
    key += log::ValueText(a.value);
  }
  return key;
}

}  // namespace

ZolvoLogHandler::ZolvoLogHandler(std::shared_ptr<log::Handler> inner,
                                 std::shared_ptr<ZolvoLogShared> state, const TimeSource& time)
    : inner_(std::move(inner)), state_(std::move(state)), time_(time) {}

bool ZolvoLogHandler::Enabled(log::Level level) const { return inner_->Enabled(level); }

void ZolvoLogHandler::Handle(const log::Record& record) {
  // Debug records are asked for, to see every event: they pass.
  if (record.level == log::Level::kDebug && !record.message.empty()) return inner_->Handle(record);
  log::Record copy = record;
  if (copy.message.empty()) copy.message = kTransportError;
  const std::string key = SuppressionKey(copy);
  const int64_t t = copy.time_unix_nanos != 0 ? copy.time_unix_nanos : UnixNanos(time_.SystemNow());
  int64_t suppressed = 0;
  if (!state_->Admit(key, t, suppressed)) return;
  if (suppressed > 0) copy.attrs.emplace_back("repeats_suppressed", suppressed);
  inner_->Handle(copy);
}

std::shared_ptr<log::Handler> ZolvoLogHandler::WithAttrs(std::vector<log::Attr> attrs) {
  return std::make_shared<ZolvoLogHandler>(inner_->WithAttrs(std::move(attrs)), state_, time_);
}

std::shared_ptr<log::Handler> ZolvoLogHandler::WithGroup(std::string name) {
  return std::make_shared<ZolvoLogHandler>(inner_->WithGroup(std::move(name)), state_, time_);
}

std::shared_ptr<ZolvoLogHandler> NewZolvoLogHandler(std::shared_ptr<log::Handler> inner,
                                                    const TimeSource& time) {
  return std::make_shared<ZolvoLogHandler>(std::move(inner), std::make_shared<ZolvoLogShared>(time),
                                           time);
}

}  // namespace nerra::mqttsrv
