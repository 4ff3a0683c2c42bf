#include "node/owners.h"

namespace nerra::node {

Result<std::unique_ptr<Stores>> Stores::Open(const std::string& data_dir, uint64_t max_record_bytes,
                                             const std::string& secrets_dir) {
  auto records = store::Store::Open(data_dir);
  if (!records.ok()) return Wrapf(std::move(records).error(), "open store {}", data_dir);
  (*records)->SetMaxRecordBytes(max_record_bytes);
  std::unique_ptr<secretstore::Store> secrets;
  if (!secrets_dir.empty()) {
    auto opened = secretstore::Store::Open(secrets_dir);
    if (!opened.ok()) {
      (void)(*records)->Close();
      return Wrapf(std::move(opened).error(), "open secret store {}", secrets_dir);
    }
    secrets = std::move(*opened);
  }
  return std::unique_ptr<Stores>(new Stores(std::move(*records), std::move(secrets)));
}

Stores::Stores(std::unique_ptr<store::Store> records, std::unique_ptr<secretstore::Store> secrets)
    : records_(std::move(records)), secrets_(std::move(secrets)) {}

Stores::~Stores() {
  (void)records_->Close();
  if (secrets_) (void)secrets_->Close();
}

BackgroundTask::BackgroundTask(std::function<void()> body) : thread_(std::move(body)) {}

BackgroundTask::~BackgroundTask() { thread_.join(); }

NodeRecord::NodeRecord(std::unique_ptr<NodeRecordPorts> ports, NodeRecordOptions options)
    : ports_(std::move(ports)), author_(*ports_, std::move(options)) {}

LogMirror::LogMirror(nodelog::LogPublisher& publisher, nodelog::Sink& sink,
                     nodelog::AdminIngest& engine, std::string node_id)
    : publisher_(publisher) {
  sink.Attach(&engine, std::move(node_id));
}

LogMirror::~LogMirror() { publisher_.Stop(); }

void LogMirror::Start() { publisher_.Start(); }

}  // namespace nerra::node
