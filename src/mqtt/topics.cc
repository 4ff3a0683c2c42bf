#include "mqtt/topics.h"

#include <strings.h>

#include <map>

namespace nerra::mqtt {

// Every field is read under the index's lock held shared and changed only under it held
// exclusively, so a scan walks the tree without locks or reference counts of its own. The one
// exception is the retained message of a topic that has one, which is also replaced under the
// lock held shared together with `retained_mu_`: readers of it hold that mutex too.
struct TopicsIndex::Particle {
  std::string key;
  Particle* parent = nullptr;
  std::map<std::string, std::unique_ptr<Particle>, std::less<>> children;
  mqtt::Subscriptions subscriptions;
  SharedSubscriptions shared;
  InlineSubscriptions inline_subscriptions;
  // Sizes of the two sets above, so scans skip empty ones without taking their locks.
  size_t shared_count = 0;
  size_t inline_count = 0;
  // The subscriptions of every kind held here and in every particle beneath: a scan for a
  // topic's subscribers skips a branch that holds none (the levels of retained messages alone).
  size_t beneath = 0;
  // The retained message of the topic that ends here, if any; `ages` false for one that never
  // expires.
  Message retained;
  bool ages = true;

  size_t Held() const { return subscriptions.Len() + shared_count + inline_count; }
  // Adds what a change of this particle's subscriptions did to the counts of its branch.
  void Recount(size_t before) {
    const size_t after = Held();
    for (Particle* p = this; p != nullptr; p = p->parent) p->beneath += after - before;
  }

  Particle* Find(std::string_view k) const {
    if (children.empty()) return nullptr;
    auto it = children.find(k);
    return it == children.end() ? nullptr : it->second.get();
  }
  template <typename F>
  void ForEachChild(F&& fn) const {
    for (const auto& [k, c] : children) fn(static_cast<const Particle*>(c.get()));
  }
};

namespace {

std::vector<std::string_view> SplitLevels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

bool IsSharePrefix(std::string_view level) {
  return level.size() == 6 && strncasecmp(level.data(), "$share", 6) == 0;
}

bool HasWildcard(std::string_view s) { return s.find_first_of("+#") != std::string_view::npos; }

}  // namespace

bool IsSharedFilter(std::string_view filter) {
  auto slash = filter.find('/');
  return IsSharePrefix(filter.substr(0, slash));
}

bool IsValidFilter(std::string_view filter, bool for_publish) {
  if (!for_publish && filter.empty()) return false;
  if (for_publish) {
    if (filter.size() >= 4 && strncasecmp(filter.data(), "$SYS", 4) == 0) return false;
    if (HasWildcard(filter)) return false;
  }
  auto hash = filter.find('#');
  if (hash != std::string_view::npos && hash != filter.size() - 1) return false;
  if (IsSharedFilter(filter)) {
    auto levels = SplitLevels(filter);
    if (levels.size() < 3) return false;
    if (HasWildcard(levels[1])) return false;
  }
  return true;
}

TopicsIndex::TopicsIndex() : root_(std::make_unique<Particle>()) {}
TopicsIndex::~TopicsIndex() = default;

TopicsIndex::Particle* TopicsIndex::Set(const std::vector<std::string_view>& levels, size_t first) {
  Particle* n = root_.get();
  for (size_t d = first; d < levels.size(); ++d) {
    Particle* c = n->Find(levels[d]);
    if (c == nullptr) {
      auto fresh = std::make_unique<Particle>();
      fresh->key = std::string(levels[d]);
      fresh->parent = n;
      c = fresh.get();
      n->children.emplace(c->key, std::move(fresh));
    }
    n = c;
  }
  return n;
}

TopicsIndex::Particle* TopicsIndex::Seek(const std::vector<std::string_view>& levels,
                                         size_t first) const {
  Particle* n = root_.get();
  for (size_t d = first; d < levels.size() && n != nullptr; ++d) n = n->Find(levels[d]);
  return n;
}

void TopicsIndex::Trim(Particle* p) {
  while (p != nullptr && p->parent != nullptr) {
    if (p->retained || !p->children.empty() || p->subscriptions.Len() != 0 ||
        p->shared_count != 0 || p->inline_count != 0) {
      return;
    }
    Particle* parent = p->parent;
    std::string key = p->key;
    parent->children.erase(key);  // destroys p
    p = parent;
  }
}

bool TopicsIndex::Subscribe(const std::string& client, const packets::Subscription& sub) {
  ReadMostlyWriterLock l(mu_);
  auto levels = SplitLevels(sub.filter);
  if (IsSharePrefix(levels[0])) {
    if (levels.size() < 3) return false;
    Particle* p = Set(levels, 2);
    const size_t before = p->Held();
    bool added = p->shared.Add(std::string(levels[1]), client, sub);
    p->shared_count = p->shared.Len();
    p->Recount(before);
    return added;
  }
  Particle* p = Set(levels, 0);
  const size_t before = p->Held();
  const bool added = p->subscriptions.Add(client, sub);
  p->Recount(before);
  return added;
}

bool TopicsIndex::UnsubscribeExisting(const std::string& filter, const std::string& client,
                                      bool* existed) {
  ReadMostlyWriterLock l(mu_);
  *existed = false;
  auto levels = SplitLevels(filter);
  bool shared = IsSharePrefix(levels[0]);
  if (shared && levels.size() < 3) return false;
  Particle* p = Seek(levels, shared ? 2 : 0);
  if (p == nullptr) return false;
  const size_t before = p->Held();
  if (shared) {
    *existed = p->shared.Delete(std::string(levels[1]), client);
    p->shared_count = p->shared.Len();
  } else {
    *existed = p->subscriptions.Delete(client);
  }
  p->Recount(before);
  Trim(p);
  return true;
}

bool TopicsIndex::Unsubscribe(const std::string& filter, const std::string& client) {
  bool existed;
  return UnsubscribeExisting(filter, client, &existed);
}

bool TopicsIndex::InlineSubscribe(const InlineSubscription& sub) {
  ReadMostlyWriterLock l(mu_);
  Particle* p = Set(SplitLevels(sub.sub.filter), 0);
  const size_t before = p->Held();
  bool added = p->inline_subscriptions.Add(sub);
  p->inline_count = p->inline_subscriptions.Len();
  p->Recount(before);
  return added;
}

bool TopicsIndex::InlineUnsubscribe(int64_t id, const std::string& filter) {
  ReadMostlyWriterLock l(mu_);
  Particle* p = Seek(SplitLevels(filter), 0);
  if (p == nullptr) return false;
  const size_t before = p->Held();
  p->inline_subscriptions.Delete(id);
  p->inline_count = p->inline_subscriptions.Len();
  p->Recount(before);
  if (p->inline_count == 0) Trim(p);
  return true;
}

int64_t TopicsIndex::RetainMessage(const packets::Packet& pk, bool ages) {
  Message copy;
  if (!pk.payload.empty()) copy = std::make_shared<const packets::Packet>(pk.Copy(false));
  return RetainMessage(pk, std::move(copy), ages);
}

int64_t TopicsIndex::RetainMessage(const packets::Packet& pk, Message copy, bool ages) {
  Message stored;
  if (!pk.payload.empty()) stored = std::move(copy);
  // A topic that holds a retained message already (a value published again and again) only has
  // its message replaced: the tree does not change, so fan-out on other threads goes on. The
  // topic is found under the shared lock alone (the table changes only under the exclusive
  // one); the small mutex covers the swap. The message it held is released outside the locks.
  if (stored) {
    ReadMostlyReaderLock l(mu_);
    if (auto it = retained_.find(pk.topic_name); it != retained_.end()) {
      MutexLock r(retained_mu_);
      it->second->retained.swap(stored);
      it->second->ages = ages;
      return 1;
    }
  }
  ReadMostlyWriterLock l(mu_);
  if (stored) {
    Particle* p = Set(SplitLevels(pk.topic_name), 0);
    p->retained = std::move(stored);
    p->ages = ages;
    retained_[pk.topic_name] = p;
    return 1;
  }
  auto it = retained_.find(pk.topic_name);
  if (it == retained_.end()) return 0;
  Particle* p = it->second;
  const int64_t out = p->retained->fixed_header.retain ? -1 : 0;
  p->retained.reset();
  retained_.erase(it);
  Trim(p);
  return out;
}

size_t TopicsIndex::RetainedLen() const {
  ReadMostlyReaderLock l(mu_);
  return retained_.size();
}

std::vector<std::string> TopicsIndex::ExpireRetained(int64_t now, int64_t maximum) {
  auto expired = [&](const packets::Packet& pk) {
    return (pk.protocol_version == 5 && pk.expiry > 0 && pk.expiry < now) ||
           (maximum > 0 && now - pk.created > maximum);
  };
  // Found under the shared lock, so fan-out goes on meanwhile; removed under the exclusive one
  // only while each topic still holds the message found.
  std::vector<std::pair<std::string, Message>> found;
  {
    ReadMostlyReaderLock l(mu_);
    MutexLock r(retained_mu_);
    for (const auto& [topic, p] : retained_) {
      if (p->ages && expired(*p->retained)) found.emplace_back(topic, p->retained);
    }
  }
  std::vector<std::string> out;
  if (found.empty()) return out;
  ReadMostlyWriterLock l(mu_);
  for (auto& [topic, message] : found) {
    auto it = retained_.find(topic);
    if (it == retained_.end() || it->second->retained != message) continue;
    Particle* p = it->second;
    p->retained.reset();
    retained_.erase(it);
    Trim(p);
    out.push_back(std::move(topic));
  }
  return out;
}

std::vector<TopicsIndex::Message> TopicsIndex::Messages(const std::string& filter) const {
  std::vector<Message> out;
  if (filter.empty()) return out;
  ReadMostlyReaderLock l(mu_);
  MutexLock r(retained_mu_);
  if (retained_.empty()) return out;
  if (!HasWildcard(filter)) {
    auto it = retained_.find(filter);
    if (it != retained_.end()) out.push_back(it->second->retained);
    return out;
  }
  auto levels = SplitLevels(filter);
  const size_t last = levels.size() - 1;
  struct Step {
    const Particle* n;
    size_t d;
  };
  std::vector<Step> stack{{root_.get(), 0}};
  while (!stack.empty()) {
    Step s = stack.back();
    stack.pop_back();
    std::string_view key = s.d <= last ? levels[s.d] : levels[last];
    bool more = s.d < last;
    if (key == "#" && s.d == last && s.d >= 1 && s.n->retained) out.push_back(s.n->retained);
    if (key == "+" || key == "#") {
      for (const auto& [k, c] : s.n->children) {
        if (s.d == 0 && k == "$SYS") continue;
        if (!more && c->retained) out.push_back(c->retained);
        if (more || key == "#") stack.push_back({c.get(), s.d + 1});
      }
    } else if (const Particle* c = s.n->Find(key)) {
      if (more) {
        stack.push_back({c, s.d + 1});
      } else if (c->retained) {
        out.push_back(c->retained);
      }
    }
  }
  return out;
}

namespace {

void GatherAll(const TopicsIndex::Particle& p, bool dollar_topic, mqtt::Subscribers& out);

}  // namespace

mqtt::Subscribers TopicsIndex::Subscribers(const std::string& topic) const {
  mqtt::Subscribers out;
  if (topic.empty()) return out;
  ReadMostlyReaderLock l(mu_);
  if (root_->beneath == 0) return out;
  auto levels = SplitLevels(topic);
  const bool dollar = topic[0] == '$';
  const size_t last = levels.size() - 1;
  struct Step {
    const Particle* n;
    size_t d;
  };
  std::vector<Step> stack{{root_.get(), 0}};
  while (!stack.empty()) {
    Step s = stack.back();
    stack.pop_back();
    const bool more = s.d < last;
    for (std::string_view key : {levels[s.d], std::string_view("+")}) {
      const Particle* c = s.n->Find(key);
      if (c == nullptr || c->beneath == 0) continue;
      if (more) {
        stack.push_back({c, s.d + 1});
      } else {
        GatherAll(*c, dollar, out);
        if (const Particle* h = c->Find("#")) GatherAll(*h, dollar, out);
      }
      if (key == "+") break;
      if (levels[s.d] == "+") break;  // a topic never holds "+", but stay exact
    }
    if (const Particle* h = s.n->Find("#")) GatherAll(*h, dollar, out);
  }
  return out;
}

bool TopicsIndex::HasSubscriber(const std::string& topic, const std::string& client) const {
  auto subs = Subscribers(topic);
  return subs.Subscriptions.count(client) != 0;
}

size_t TopicsIndex::ParticleCount() const {
  ReadMostlyReaderLock l(mu_);
  size_t n = 0;
  std::vector<const Particle*> stack;
  root_->ForEachChild([&](const Particle* c) { stack.push_back(c); });
  while (!stack.empty()) {
    const Particle* p = stack.back();
    stack.pop_back();
    ++n;
    p->ForEachChild([&](const Particle* c) { stack.push_back(c); });
  }
  return n;
}

namespace {

// Runs under the index's shared lock.
void GatherAll(const TopicsIndex::Particle& p, bool dollar_topic, mqtt::Subscribers& out) {
  p.subscriptions.ForEachUnlocked([&](const std::string& client, const packets::Subscription& sub) {
    if (dollar_topic && !sub.filter.empty() && (sub.filter[0] == '+' || sub.filter[0] == '#')) {
      return;
    }
    MergeInto(out.Subscriptions, client, sub);
  });
  if (p.shared_count != 0) {
    for (auto& [group, members] : p.shared.GetAll()) {
      for (auto& [client, sub] : members) out.Shared[sub.filter][client] = sub;
    }
  }
  if (p.inline_count != 0) {
    for (auto& [id, sub] : p.inline_subscriptions.GetAll()) out.InlineSubscriptions[id] = sub;
  }
}

}  // namespace

}  // namespace nerra::mqtt
