// Placeholder for the table of people connected on the human listeners, until its own
// implementation lands beside it: the interface the service and its hook use, kept in memory.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "base/sync.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "uns/entry.h"

namespace nerra::mqttsrv {

// What authenticated one person's connection.
struct HumanSession {
  uns::Entry entry;  // kind "human", as the token verifier built it
  std::string sub;
  std::string username;    // may be empty
  Timestamp exp;           // a personal access token without expiry: 9999-12-31T23:59:59Z
  std::string credential;  // "pat" or "oidc"
  std::string credential_id;
  std::string credential_digest;
};

// Sessions by client identifier. Thread-safe.
class HumanSessions {
 public:
  // Stores the session, replacing any; answers the table's size.
  size_t Put(const std::string& client_id, HumanSession s) EXCLUDES(mu_) {
    WriterLock l(mu_);
    m_[client_id] = std::move(s);
    return m_.size();
  }
  std::optional<HumanSession> Get(const std::string& client_id) const EXCLUDES(mu_) {
    ReaderLock l(mu_);
    auto it = m_.find(client_id);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  size_t Drop(const std::string& client_id) EXCLUDES(mu_) {
    WriterLock l(mu_);
    m_.erase(client_id);
    return m_.size();
  }
  std::map<std::string, HumanSession> Snapshot() const EXCLUDES(mu_) {
    ReaderLock l(mu_);
    return m_;
  }

 private:
  mutable SharedMutex mu_;
  std::map<std::string, HumanSession> m_ GUARDED_BY(mu_);
};

}  // namespace nerra::mqttsrv
