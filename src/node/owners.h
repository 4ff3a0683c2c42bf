// The owner objects of the running node. Each subsystem that start-up makes is held by one owner,
// whose destruction is that subsystem's stop: the node keeps its owners in the order it made
// them, so they stop in the reverse order, and a start that fails stops exactly what it had made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/sync.h"
#include "node/node_record.h"
#include "nodelog/publisher.h"
#include "nodelog/sink.h"
#include "secretstore/secretstore.h"
#include "store/store.h"

namespace nerra::node {

// The record store on `data_dir` and, when configured, the secret store. Closed together, the
// record store first; their close errors are not reported.
class Stores {
 public:
  // Opens the record store with its payload limit, then the secret store when `secrets_dir` is
  // not empty (closing the record store again when that fails). The errors name what failed:
  // "open store <dir>: ..." or "open secret store <dir>: ...".
  static Result<std::unique_ptr<Stores>> Open(const std::string& data_dir,
                                              uint64_t max_record_bytes,
                                              const std::string& secrets_dir);
  ~Stores();
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  store::Store& records() { return *records_; }
  // nullptr when `secrets_dir` is empty.
  secretstore::Store* secrets() { return secrets_.get(); }

 private:
  Stores(std::unique_ptr<store::Store> records, std::unique_ptr<secretstore::Store> secrets);
  std::unique_ptr<store::Store> records_;
  std::unique_ptr<secretstore::Store> secrets_;
};

// A background task on its own thread. `body` runs at once and must return once the node's stop
// signal closes; destruction waits for it.
class BackgroundTask {
 public:
  explicit BackgroundTask(std::function<void()> body);
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

 private:
  std::thread thread_;
};

// The node record once the engine and the configure executor exist: the ports and the author,
// which start-up gives the engine as its position hook. Its refresh task (RunRefresh on the
// node's stop signal) is an owner of its own, made after the MQTT binding so that it has ended
// before the MQTT service closes.
class NodeRecord {
 public:
  NodeRecord(std::unique_ptr<NodeRecordPorts> ports, NodeRecordOptions options);
  NodeRecord(const NodeRecord&) = delete;
  NodeRecord& operator=(const NodeRecord&) = delete;

  NodeRecordAuthor& author() { return author_; }

 private:
  std::unique_ptr<NodeRecordPorts> ports_;
  NodeRecordAuthor author_;
};

// Waits, when destroyed, until every request that the in-flight gate admitted has finished. Made
// before the first listener, so it is destroyed once every listener has closed and before
// anything those requests use goes.
class RequestWait {
 public:
  explicit RequestWait(const WaitGroup& admitted) : admitted_(admitted) {}
  ~RequestWait() { admitted_.Wait(); }
  RequestWait(const RequestWait&) = delete;
  RequestWait& operator=(const RequestWait&) = delete;

 private:
  const WaitGroup& admitted_;
};

// The mirror of the node's log into its `_Log` topics once the engine exists: made with the
// engine's administrator-attributed ingest, it attaches the node log sink; Start starts the
// publishing task at the end of start-up; destruction stops it (records still queued are lost).
class LogMirror {
 public:
  // `publisher`, `sink` and `engine` must outlive the mirror.
  LogMirror(nodelog::LogPublisher& publisher, nodelog::Sink& sink, nodelog::AdminIngest& engine,
            std::string node_id);
  ~LogMirror();
  LogMirror(const LogMirror&) = delete;
  LogMirror& operator=(const LogMirror&) = delete;

  void Start();

 private:
  nodelog::LogPublisher& publisher_;
};

}  // namespace nerra::node
