/*
 * Keeps the tables behind topic aliases and subscriptions, and merges the subscriptions that match
 * one message. The alias tables take no lock here, while the subscription maps guard each call
 * with their own mutex and hand out copies. For shared subscriptions, SelectShared picks the
 * receivers first and MergeSharedSelected then folds them into the ordinary ones.
 */
#include "mqtt/subscriptions.h"

#include <random>

namespace nerra::mqtt {

// A topic sent with an alias binds or rebinds it, and an empty topic looks it up. After Set(3,
// "a/b"), Set(3, "") gives "a/b", while Set(4, "") gives nullopt if 4 was never bound. With a
// maximum of 0 the topic comes back as it is.
std::optional<std::string> InboundTopicAliases::Set(uint16_t alias, const std::string& topic) {
  if (maximum_ == 0) return topic;
  if (topic.empty()) {
    auto it = internal_.find(alias);
    if (it != internal_.end()) return it->second;
    return std::nullopt;
  }
  internal_[alias] = topic;
  return topic;
}

// The flag says whether the topic already had its alias; {0, false} means there is none to use.
// With a maximum of 2, "a" gives {1, false}, "b" {2, false}, "a" again {1, true} and "c" {0,
// false}, as no alias is evicted.
std::pair<uint16_t, bool> OutboundTopicAliases::Set(const std::string& topic) {
  if (maximum_ == 0) return {0, false};
  auto it = internal_.find(topic);
  if (it != internal_.end()) return {it->second, true};
  // Wider than the alias, so 65535 + 1 exceeds the maximum instead of wrapping to 0.
  uint32_t candidate = cursor_ + 1;
  if (candidate > maximum_) return {0, false};
  internal_[topic] = static_cast<uint16_t>(candidate);
  cursor_ = candidate;
  return {static_cast<uint16_t>(candidate), false};
}

// Takes back an assignment only if topic and alias still match. The number is freed for reuse only
// if it was the last one given; an earlier one leaves a gap.
void OutboundTopicAliases::Unset(const std::string& topic, uint16_t alias) {
  auto it = internal_.find(topic);
  if (it == internal_.end() || it->second != alias) return;
  internal_.erase(it);
  if (cursor_ == alias) --cursor_;
}

// True means the key is new; an existing one is replaced and gives false.
bool Subscriptions::Add(const std::string& key, const packets::Subscription& sub) {
  WriterLock l(mu_);
  auto [it, inserted] = internal_.insert_or_assign(key, sub);
  return inserted;
}

std::optional<packets::Subscription> Subscriptions::Get(const std::string& key) const {
  ReaderLock l(mu_);
  auto it = internal_.find(key);
  if (it == internal_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, packets::Subscription> Subscriptions::GetAll() const {
  ReaderLock l(mu_);
  return internal_;
}

size_t Subscriptions::Len() const {
  ReaderLock l(mu_);
  return internal_.size();
}

bool Subscriptions::Delete(const std::string& key) {
  WriterLock l(mu_);
  return internal_.erase(key) != 0;
}

bool SharedSubscriptions::Add(const std::string& group, const std::string& client,
                              const packets::Subscription& sub) {
  WriterLock l(mu_);
  auto [it, inserted] = internal_[group].insert_or_assign(client, sub);
  return inserted;
}

bool SharedSubscriptions::Delete(const std::string& group, const std::string& client) {
  WriterLock l(mu_);
  auto g = internal_.find(group);
  if (g == internal_.end()) return false;
  bool had = g->second.erase(client) != 0;
  // Empty groups are removed, so GroupLen counts only groups that have members.
  if (g->second.empty()) internal_.erase(g);
  return had;
}

std::optional<packets::Subscription> SharedSubscriptions::Get(const std::string& group,
                                                              const std::string& client) const {
  ReaderLock l(mu_);
  auto g = internal_.find(group);
  if (g == internal_.end()) return std::nullopt;
  auto it = g->second.find(client);
  if (it == g->second.end()) return std::nullopt;
  return it->second;
}

size_t SharedSubscriptions::GroupLen() const {
  ReaderLock l(mu_);
  return internal_.size();
}

size_t SharedSubscriptions::Len() const {
  ReaderLock l(mu_);
  size_t n = 0;
  // A client that belongs to two groups counts twice.
  for (const auto& [g, m] : internal_) n += m.size();
  return n;
}

std::map<std::string, std::map<std::string, packets::Subscription>> SharedSubscriptions::GetAll()
    const {
  ReaderLock l(mu_);
  return internal_;
}

bool InlineSubscriptions::Add(const InlineSubscription& sub) {
  WriterLock l(mu_);
  // The identifier alone is the key, so a second subscription under it replaces the first even if
  // its filter differs.
  auto [it, inserted] = internal_.insert_or_assign(sub.sub.identifier, sub);
  return inserted;
}

std::optional<InlineSubscription> InlineSubscriptions::Get(int64_t id) const {
  ReaderLock l(mu_);
  auto it = internal_.find(id);
  if (it == internal_.end()) return std::nullopt;
  return it->second;
}

std::map<int64_t, InlineSubscription> InlineSubscriptions::GetAll() const {
  ReaderLock l(mu_);
  return internal_;
}

size_t InlineSubscriptions::Len() const {
  ReaderLock l(mu_);
  return internal_.size();
}

bool InlineSubscriptions::Delete(int64_t id) {
  WriterLock l(mu_);
  return internal_.erase(id) != 0;
}

void MergeInto(std::map<std::string, packets::Subscription>& m, const std::string& key,
               const packets::Subscription& n) {
  auto it = m.find(key);
  if (it == m.end()) {
    // Merged with itself so that a first entry, too, is a result of Merge and not the raw
    // subscription.
    m.emplace(key, n.Merge(n));
  } else {
    it->second = it->second.Merge(n);
  }
}

void Subscribers::SelectShared() {
  SharedSelected.clear();
  // One generator for each thread, seeded at its first use, needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (const auto& [filter, members] : Shared) {
    // Without this, size() - 1 would wrap for an empty group. With three members the pick is 0, 1
    // or 2.
    if (members.empty()) continue;
    std::uniform_int_distribution<size_t> pick(0, members.size() - 1);
    auto it = members.begin();
    std::advance(it, static_cast<long>(pick(rng)));
    // A client picked for several groups ends up with one merged entry.
    MergeInto(SharedSelected, it->first, it->second);
  }
}

void Subscribers::MergeSharedSelected() {
  // A client that also matched by an ordinary subscription keeps a single entry here, with both
  // merged.
  for (const auto& [client, sub] : SharedSelected) MergeInto(Subscriptions, client, sub);
}

}  // namespace nerra::mqtt
