// TopicsIndex: who listens to what, and the retained messages.
//
// A tree with one particle per topic level. Each particle holds the plain, shared and in-process
// subscriptions whose filter ends at it and the retained message of the topic that ends at it.
// Changes run one at a time under the index's lock, held exclusively; scans hold it shared, so
// they walk the levels without further locks or reference counts. The index keeps its own
// invariants: a particle left without subscriptions, children or retained message is pruned at
// once, whoever removed the last of them (an unsubscribe, a cleared or an expired message).
// Every walk is iterative, so filters and topics of any depth are safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "mqtt/packets/packets.h"
#include "mqtt/read_mostly.h"
#include "mqtt/subscriptions.h"

namespace nerra::mqtt {

// True when the first level of the filter is "$share" (any case).
bool IsSharedFilter(std::string_view filter);
// Judges a subscription filter, or with `for_publish` a publish topic.
bool IsValidFilter(std::string_view filter, bool for_publish);

class TopicsIndex {
 public:
  // A retained message, shared with every reader and subscriber it is sent to.
  using Message = std::shared_ptr<const packets::Packet>;

  TopicsIndex();
  ~TopicsIndex();
  TopicsIndex(const TopicsIndex&) = delete;
  TopicsIndex& operator=(const TopicsIndex&) = delete;

  // True when the client had no subscription with that filter before.
  bool Subscribe(const std::string& client, const packets::Subscription& sub) EXCLUDES(mu_);
  // False when no particle exists for the filter's path.
  bool Unsubscribe(const std::string& filter, const std::string& client) EXCLUDES(mu_);
  // As Unsubscribe, also telling whether the client had an entry there.
  bool UnsubscribeExisting(const std::string& filter, const std::string& client, bool* existed)
      EXCLUDES(mu_);
  bool InlineSubscribe(const InlineSubscription& sub) EXCLUDES(mu_);
  bool InlineUnsubscribe(int64_t id, const std::string& filter) EXCLUDES(mu_);

  // Stores the publish (without packet id and topic alias) as its topic's retained message, or
  // clears it for an empty payload: 1 stored, -1 an existing retained message removed, 0
  // nothing changed. A message stored with `ages` false never expires (ExpireRetained).
  int64_t RetainMessage(const packets::Packet& pk, bool ages = true) EXCLUDES(mu_);
  // The same, storing `copy` (the publish without packet id and topic alias, made by the caller
  // to share with its deliveries); `copy` is not used for an empty payload.
  int64_t RetainMessage(const packets::Packet& pk, Message copy, bool ages) EXCLUDES(mu_);
  // The retained messages matching the filter.
  std::vector<Message> Messages(const std::string& filter) const EXCLUDES(mu_);
  size_t RetainedLen() const EXCLUDES(mu_);
  // Removes the retained messages that have expired at `now` (Unix seconds): a version 5
  // message past its own expiry time, or any message created more than `maximum` seconds before
  // (when `maximum` is above 0). A message retained again meanwhile is kept, and the levels left
  // empty are pruned. Answers the topics removed.
  std::vector<std::string> ExpireRetained(int64_t now, int64_t maximum) EXCLUDES(mu_);

  // The subscriptions matching the topic.
  mqtt::Subscribers Subscribers(const std::string& topic) const EXCLUDES(mu_);
  // Whether any plain subscription of `client` matches the topic.
  bool HasSubscriber(const std::string& topic, const std::string& client) const EXCLUDES(mu_);

  // For tests: the number of particles below the root.
  size_t ParticleCount() const EXCLUDES(mu_);

  struct Particle;

 private:
  Particle* Set(const std::vector<std::string_view>& levels, size_t first) REQUIRES(mu_);
  Particle* Seek(const std::vector<std::string_view>& levels, size_t first) const
      REQUIRES_SHARED(mu_);
  void Trim(Particle* p) REQUIRES(mu_);

  // One lock for the tree and the retained messages: changes hold it exclusively, scans shared
  // (a read-mostly lock whose readers on different threads do not meet). Every field of every
  // particle is read and written only under it.
  mutable ReadMostlyMutex mu_;
  const std::unique_ptr<Particle> root_ PT_GUARDED_BY(mu_);
  // The particle of each topic with a retained message, for exact lookups and the sweep.
  std::map<std::string, Particle*, std::less<>> retained_ GUARDED_BY(mu_);
  // Held, beside `mu_` held shared, to replace or read the retained message of a particle that
  // has one (`mu_` held exclusively excludes both).
  mutable Mutex retained_mu_ ACQUIRED_AFTER(mu_);
};

}  // namespace nerra::mqtt
