// The small keyed sets the broker is built from: a session's topic-alias tables, subscription
// sets, share groups, in-process subscriptions, and Subscribers, the per-message result of
// matching a topic. Every set guards itself with its own lock and hands out copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/thread_annotations.h"
#include "mqtt/packets/packets.h"

namespace nerra::mqtt {

class Client;

// Topic aliases a client declared in its publishes. Used by the client's connection task only.
class InboundTopicAliases {
 public:
  explicit InboundTopicAliases(uint16_t maximum) : maximum_(maximum) {}
  // The topic of a publish carrying `alias` and `topic`: a topic binds the alias to it; an empty
  // topic takes the topic bound to the alias, and nothing when none is. With aliases off
  // (maximum 0) the topic unchanged.
  std::optional<std::string> Set(uint16_t alias, const std::string& topic);

 private:
  std::map<uint16_t, std::string> internal_;
  const uint16_t maximum_;
};

// Topic aliases the broker assigned to a client; never freed during a connection. Used by the
// client's writer only.
class OutboundTopicAliases {
 public:
  explicit OutboundTopicAliases(uint16_t maximum = 0) : maximum_(maximum) {}
  // Forgets every alias and takes a new maximum (the client's own, from its CONNECT).
  void Reset(uint16_t maximum) {
    internal_.clear();
    cursor_ = 0;
    maximum_ = maximum;
  }
  // (alias to send, 0 for none; whether the client already knows it).
  std::pair<uint16_t, bool> Set(const std::string& topic);
  // Takes back the alias the last Set gave `topic` when that packet never reached the wire.
  void Unset(const std::string& topic, uint16_t alias);

 private:
  std::map<std::string, uint16_t> internal_;
  uint32_t cursor_ = 0;
  uint16_t maximum_;
};

// Subscriptions by a text key: client id at a level of the topic index, filter in a session.
class Subscriptions {
 public:
  // True when the key was new.
  bool Add(const std::string& key, const packets::Subscription& sub) EXCLUDES(mu_);
  std::optional<packets::Subscription> Get(const std::string& key) const EXCLUDES(mu_);
  std::map<std::string, packets::Subscription> GetAll() const EXCLUDES(mu_);
  size_t Len() const EXCLUDES(mu_);
  // True when there was an entry.
  bool Delete(const std::string& key) EXCLUDES(mu_);
  // Calls fn(key, subscription) for each entry under the read lock; fn must not re-enter.
  template <typename F>
  void ForEach(F&& fn) const EXCLUDES(mu_) {
    ReaderLock l(mu_);
    for (const auto& [k, v] : internal_) fn(k, v);
  }
  // As ForEach without the set's own lock, for an owner that makes every change to the set
  // under a lock of its own which the caller holds.
  template <typename F>
  void ForEachUnlocked(F&& fn) const NO_THREAD_SAFETY_ANALYSIS {
    for (const auto& [k, v] : internal_) fn(k, v);
  }

 private:
  mutable SharedMutex mu_;
  std::map<std::string, packets::Subscription> internal_ GUARDED_BY(mu_);
};

// Share groups: group name -> client id -> subscription. A group exists while it has a member.
class SharedSubscriptions {
 public:
  // True when the client was new in the group.
  bool Add(const std::string& group, const std::string& client, const packets::Subscription& sub)
      EXCLUDES(mu_);
  bool Delete(const std::string& group, const std::string& client) EXCLUDES(mu_);
  std::optional<packets::Subscription> Get(const std::string& group,
                                           const std::string& client) const EXCLUDES(mu_);
  size_t GroupLen() const EXCLUDES(mu_);
  size_t Len() const EXCLUDES(mu_);
  std::map<std::string, std::map<std::string, packets::Subscription>> GetAll() const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::map<std::string, packets::Subscription>> internal_ GUARDED_BY(mu_);
};

// The handler of an in-process subscription, called on the publishing task.
using InlineSubFn =
    std::function<void(Client& cl, const packets::Subscription& sub, const packets::Packet& pk)>;

struct InlineSubscription {
  packets::Subscription sub;
  InlineSubFn handler;
};

// In-process subscriptions by subscription identifier.
class InlineSubscriptions {
 public:
  // True when the identifier was new.
  bool Add(const InlineSubscription& sub) EXCLUDES(mu_);
  std::optional<InlineSubscription> Get(int64_t id) const EXCLUDES(mu_);
  std::map<int64_t, InlineSubscription> GetAll() const EXCLUDES(mu_);
  size_t Len() const EXCLUDES(mu_);
  bool Delete(int64_t id) EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::map<int64_t, InlineSubscription> internal_ GUARDED_BY(mu_);
};

// Merges `n` into the entry of `m` under `key` (or makes it from n).
void MergeInto(std::map<std::string, packets::Subscription>& m, const std::string& key,
               const packets::Subscription& n);

// The subscriptions that match one topic; made afresh for each message, used by one task.
struct Subscribers {
  // Full shared filter -> client id -> subscription.
  std::map<std::string, std::map<std::string, packets::Subscription>> Shared;
  std::map<std::string, packets::Subscription> SharedSelected;
  std::map<std::string, packets::Subscription> Subscriptions;
  std::map<int64_t, InlineSubscription> InlineSubscriptions;

  // Picks one member of each shared group at random into SharedSelected.
  void SelectShared();
  // Merges SharedSelected into Subscriptions.
  void MergeSharedSelected();
};

}  // namespace nerra::mqtt
