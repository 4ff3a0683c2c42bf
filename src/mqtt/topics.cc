#include "mqtt/topics.h"

#include <strings.h>

#include <map>

namespace nerra::mqtt {

// Every field is read under the index's lock held shared and changed only under it held
// exclusively, so a scan walks the tree without locks or reference counts of its own.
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
  std::string retain_path;  // the topic of the retained message stored here, if any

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
    if (!p->retain_path.empty() || !p->children.empty() || p->subscriptions.Len() != 0 ||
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
  ReadMostlyWriterLock l(root_mu_);
  auto levels = SplitLevels(sub.filter);
  if (IsSharePrefix(levels[0])) {
    if (levels.size() < 3) return false;
    Particle* p = Set(levels, 2);
    bool added = p->shared.Add(std::string(levels[1]), client, sub);
    p->shared_count = p->shared.Len();
    return added;
  }
  Particle* p = Set(levels, 0);
  return p->subscriptions.Add(client, sub);
}

bool TopicsIndex::UnsubscribeExisting(const std::string& filter, const std::string& client,
                                      bool* existed) {
  ReadMostlyWriterLock l(root_mu_);
  *existed = false;
  auto levels = SplitLevels(filter);
  bool shared = IsSharePrefix(levels[0]);
  if (shared && levels.size() < 3) return false;
  Particle* p = Seek(levels, shared ? 2 : 0);
  if (p == nullptr) return false;
  if (shared) {
    *existed = p->shared.Delete(std::string(levels[1]), client);
    p->shared_count = p->shared.Len();
  } else {
    *existed = p->subscriptions.Delete(client);
  }
  Trim(p);
  return true;
}

bool TopicsIndex::Unsubscribe(const std::string& filter, const std::string& client) {
  bool existed;
  return UnsubscribeExisting(filter, client, &existed);
}

bool TopicsIndex::InlineSubscribe(const InlineSubscription& sub) {
  ReadMostlyWriterLock l(root_mu_);
  Particle* p = Set(SplitLevels(sub.sub.filter), 0);
  bool added = p->inline_subscriptions.Add(sub);
  p->inline_count = p->inline_subscriptions.Len();
  return added;
}

bool TopicsIndex::InlineUnsubscribe(int64_t id, const std::string& filter) {
  ReadMostlyWriterLock l(root_mu_);
  Particle* p = Seek(SplitLevels(filter), 0);
  if (p == nullptr) return false;
  p->inline_subscriptions.Delete(id);
  p->inline_count = p->inline_subscriptions.Len();
  if (p->inline_count == 0) Trim(p);
  return true;
}

int64_t TopicsIndex::RetainMessage(const packets::Packet& pk) {
  ReadMostlyWriterLock l(root_mu_);
  Particle* p = Set(SplitLevels(pk.topic_name), 0);
  if (!pk.payload.empty()) {
    p->retain_path = pk.topic_name;
    Retained.Add(pk.topic_name, pk);
    return 1;
  }
  int64_t out = 0;
  auto existing = Retained.Get(pk.topic_name);
  if (existing && !existing->payload.empty() && existing->fixed_header.retain) out = -1;
  p->retain_path.clear();
  Retained.Delete(pk.topic_name);
  Trim(p);
  return out;
}

bool TopicsIndex::HasRetained(const Particle* p, packets::Packet* out) const {
  if (p->retain_path.empty()) return false;
  auto pk = Retained.Get(p->retain_path);
  if (!pk) return false;
  *out = std::move(*pk);
  return true;
}

std::vector<packets::Packet> TopicsIndex::Messages(const std::string& filter) const {
  std::vector<packets::Packet> out;
  if (filter.empty() || Retained.Len() == 0) return out;
  if (!HasWildcard(filter)) {
    if (auto pk = Retained.Get(filter)) out.push_back(std::move(*pk));
    return out;
  }
  auto levels = SplitLevels(filter);
  const size_t last = levels.size() - 1;
  struct Step {
    const Particle* n;
    size_t d;
  };
  ReadMostlyReaderLock l(root_mu_);
  std::vector<Step> stack{{root_.get(), 0}};
  packets::Packet pk;
  while (!stack.empty()) {
    Step s = stack.back();
    stack.pop_back();
    std::string_view key = s.d <= last ? levels[s.d] : levels[last];
    bool more = s.d < last;
    if (key == "#" && s.d == last && s.d >= 1) {
      if (HasRetained(s.n, &pk)) out.push_back(pk);
    }
    if (key == "+" || key == "#") {
      s.n->ForEachChild([&](const Particle* c) {
        if (s.d == 0 && c->key == "$SYS") return;
        if (!more && HasRetained(c, &pk)) out.push_back(pk);
        if (more || key == "#") stack.push_back({c, s.d + 1});
      });
    } else if (const Particle* c = s.n->Find(key)) {
      if (more) {
        stack.push_back({c, s.d + 1});
      } else if (HasRetained(c, &pk)) {
        out.push_back(pk);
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
  auto levels = SplitLevels(topic);
  const bool dollar = topic[0] == '$';
  const size_t last = levels.size() - 1;
  struct Step {
    const Particle* n;
    size_t d;
  };
  ReadMostlyReaderLock l(root_mu_);
  std::vector<Step> stack{{root_.get(), 0}};
  while (!stack.empty()) {
    Step s = stack.back();
    stack.pop_back();
    const bool more = s.d < last;
    for (std::string_view key : {levels[s.d], std::string_view("+")}) {
      const Particle* c = s.n->Find(key);
      if (c == nullptr) continue;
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
  ReadMostlyReaderLock l(root_mu_);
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
