// Test doubles of the log publisher's neighbours: a base handler that keeps what it was given
// and a sink that keeps what it was asked to publish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "log/log.h"
#include "nodelog/publisher.h"

namespace nerra::nodelog::testing {

// The publisher's task on a thread of the test's, as the node's log mirror runs it; stopped and
// joined when this goes.
class PublisherTask {
 public:
  explicit PublisherTask(LogPublisher& p) : p_(p), thread_([&p] { p.Run(); }) {}
  ~PublisherTask() {
    p_.Stop();
    thread_.join();
  }
  PublisherTask(const PublisherTask&) = delete;
  PublisherTask& operator=(const PublisherTask&) = delete;

 private:
  LogPublisher& p_;
  std::thread thread_;
};

// Keeps the messages of the records it handles, at every level from `min` on.
class KeepingHandler final : public log::Handler {
 public:
  explicit KeepingHandler(log::Level min = log::Level::kDebug) : shared_(std::make_shared<S>()) {
    shared_->min = min;
  }
  bool Enabled(log::Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(shared_->min);
  }
  void Handle(const log::Record& r) override {
    MutexLock l(shared_->mu);
    shared_->messages.push_back(r.message);
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override {
    return std::make_shared<KeepingHandler>(shared_);
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) override {
    return std::make_shared<KeepingHandler>(shared_);
  }
  std::vector<std::string> Messages() const {
    MutexLock l(shared_->mu);
    return shared_->messages;
  }

  struct S {
    log::Level min = log::Level::kDebug;
    Mutex mu;
    std::vector<std::string> messages GUARDED_BY(mu);
  };
  explicit KeepingHandler(std::shared_ptr<S> s) : shared_(std::move(s)) {}

 private:
  std::shared_ptr<S> shared_;
};

struct Published {
  std::string topic;
  LogRecord record;
};

// A sink at node "N1" with no segments of its own (the publisher adds none for an unnamed root).
class FakeSink final : public LogSink {
 public:
  Result<Position> LogPosition() override EXCLUDES(mu_) {
    MutexLock l(mu_);
    ++position_calls_;
    if (!position_error_.empty()) return Error::New(position_error_);
    return Position{"N1", {"nerra"}};
  }
  Status PublishLog(std::string_view topic, const LogRecord& record) override EXCLUDES(mu_) {
    std::function<void()> during;
    {
      MutexLock l(mu_);
      during = during_;
    }
    if (during) during();
    MutexLock l(mu_);
    ++attempts_;
    cv_.notify_all();
    if (!publish_error_.empty()) return Error::New(publish_error_);
    published_.push_back({std::string(topic), record});
    return OkStatus();
  }

  void FailPosition(std::string msg) EXCLUDES(mu_) {
    MutexLock l(mu_);
    position_error_ = std::move(msg);
  }
  void FailPublish(std::string msg) EXCLUDES(mu_) {
    MutexLock l(mu_);
    publish_error_ = std::move(msg);
  }
  // Runs inside every PublishLog, before it answers (no lock of the sink held).
  void During(std::function<void()> fn) EXCLUDES(mu_) {
    MutexLock l(mu_);
    during_ = std::move(fn);
  }
  // Waits until PublishLog was called `n` times (30 s at most).
  bool WaitAttempts(int n) EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (attempts_ < n) {
      if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) return attempts_ >= n;
    }
    return true;
  }
  std::vector<Published> PublishedRecords() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return published_;
  }
  int PositionCalls() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return position_calls_;
  }

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::string position_error_ GUARDED_BY(mu_);
  std::string publish_error_ GUARDED_BY(mu_);
  std::function<void()> during_ GUARDED_BY(mu_);
  int attempts_ GUARDED_BY(mu_) = 0;
  int position_calls_ GUARDED_BY(mu_) = 0;
  std::vector<Published> published_ GUARDED_BY(mu_);
};

}  // namespace nerra::nodelog::testing
