// TopicsIndex: who listens to what, and the retained messages.
//
// A tree with one particle per topic level. Each particle holds the plain, shared and in-process
// subscriptions whose filter ends at it and marks a retained message stored for its topic; the
// retained messages themselves live in one map by topic name. Changes run one at a time under the
// index's lock, held exclusively; scans hold it shared (a read-mostly lock whose readers on
// different threads do not meet), so they walk the levels without further locks or reference
// counts. Every walk is iterative, so filters and topics of any depth are safe.
#pragma once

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
  TopicsIndex();
  ~TopicsIndex();
  TopicsIndex(const TopicsIndex&) = delete;
  TopicsIndex& operator=(const TopicsIndex&) = delete;

  packets::Packets Retained;

  // True when the client had no subscription with that filter before.
  bool Subscribe(const std::string& client, const packets::Subscription& sub);
  // False when no particle exists for the filter's path.
  bool Unsubscribe(const std::string& filter, const std::string& client);
  // As Unsubscribe, also telling whether the client had an entry there.
  bool UnsubscribeExisting(const std::string& filter, const std::string& client, bool* existed);
  bool InlineSubscribe(const InlineSubscription& sub);
  bool InlineUnsubscribe(int64_t id, const std::string& filter);
  // 1 stored, -1 an existing retained message removed, 0 nothing changed.
  int64_t RetainMessage(const packets::Packet& pk);
  // The retained messages matching the filter.
  std::vector<packets::Packet> Messages(const std::string& filter) const;
  // The subscriptions matching the topic.
  Subscribers Subscribers(const std::string& topic) const;
  // Whether any plain subscription of `client` matches the topic.
  bool HasSubscriber(const std::string& topic, const std::string& client) const;

  // For tests: the number of particles below the root.
  size_t ParticleCount() const;

  struct Particle;

 private:
  Particle* Set(const std::vector<std::string_view>& levels, size_t first) REQUIRES(root_mu_);
  Particle* Seek(const std::vector<std::string_view>& levels, size_t first) const
      REQUIRES(root_mu_);
  void Trim(Particle* p) REQUIRES(root_mu_);
  bool HasRetained(const Particle* p, packets::Packet* out) const REQUIRES_SHARED(root_mu_);

  mutable ReadMostlyMutex root_mu_;
  std::unique_ptr<Particle> root_;
};

}  // namespace nerra::mqtt
