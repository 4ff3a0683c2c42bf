// Fuzzes the broker's filter rules and its topic index. The input is lines: the first is a topic,
// each other line a subscription filter, an in-process filter or a retained topic (its first
// character picks which; the rest is the text). What must hold:
//   - IsValidFilter and IsSharedFilter follow the filter rules read plainly;
//   - the index finds for the topic exactly the subscriptions whose filter matches it as MQTT
//     matches ("+" one level, a last "#" the levels below and its parent level, wildcards at
//     the first level never reaching a topic that begins with "$" for a plain subscription),
//     and for each filter exactly the retained topics it matches;
//   - once every subscription and retained message is removed again, no level is left.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.h"
#include "mqtt/topics.h"

using nerra::fuzz::Check;
using namespace nerra::mqtt;
using nerra::mqtt::packets::Packet;

namespace {

constexpr size_t kMaxLines = 32;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool Wild(std::string_view s) { return s.find_first_of("+#") != std::string_view::npos; }

// The first level is "$share" in any letter case.
bool PlainShared(std::string_view filter) {
  const std::string_view first = Split(filter, '/')[0];
  return first.size() == 6 && strncasecmp(first.data(), "$share", 6) == 0;
}

// The filter rules, read plainly.
bool PlainValid(std::string_view f, bool for_publish) {
  if (!for_publish && f.empty()) return false;
  if (for_publish && ((f.size() >= 4 && strncasecmp(f.data(), "$sys", 4) == 0) || Wild(f))) {
    return false;
  }
  const size_t hash = f.find('#');
  if (hash != std::string_view::npos && hash + 1 != f.size()) return false;
  const auto levels = Split(f, '/');
  if (PlainShared(f) && (levels.size() < 3 || Wild(levels[1]))) return false;
  return true;
}

// MQTT's match of a valid filter's levels against a topic's (no wildcard in the topic).
bool Matches(const std::vector<std::string_view>& f, const std::vector<std::string_view>& t) {
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return t.size() >= i;
    if (i >= t.size() || (f[i] != "+" && f[i] != t[i])) return false;
  }
  return f.size() == t.size();
}

Packet Publish(std::string topic, std::string payload) {
  Packet pk;
  pk.fixed_header.type = nerra::mqtt::packets::Publish;
  pk.fixed_header.retain = true;
  pk.topic_name = std::move(topic);
  pk.payload = std::move(payload);
  return pk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = Split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  if (lines.size() > kMaxLines) lines.resize(kMaxLines);
  const std::string topic(lines[0]);

  TopicsIndex idx;
  struct Sub {
    std::string filter;
    std::string client;
    int64_t inline_id = 0;  // an in-process subscription
  };
  std::vector<Sub> subs;
  std::set<std::string> retained;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    for (bool publish : {false, true}) {
      Check(IsValidFilter(line, publish) == PlainValid(line, publish), "the filter rules");
    }
    Check(IsSharedFilter(line) == PlainShared(line), "the share prefix");
    if (i == 0 || line.empty()) continue;
    const std::string text(line.substr(1));
    switch (static_cast<uint8_t>(line[0]) % 3) {
      case 0: {
        if (!IsValidFilter(text, false)) break;
        packets::Subscription s;
        s.filter = text;
        Sub sub{text, "c" + std::to_string(i)};
        Check(idx.Subscribe(sub.client, s), "a new client's subscription is new");
        Check(!idx.Subscribe(sub.client, s), "the same subscription again is not new");
        subs.push_back(std::move(sub));
        break;
      }
      case 1: {
        if (!IsValidFilter(text, false)) break;
        InlineSubscription s;
        s.sub.filter = text;
        s.sub.identifier = static_cast<int64_t>(i);
        Check(idx.InlineSubscribe(s), "a new in-process subscription is new");
        subs.push_back(Sub{text, "", static_cast<int64_t>(i)});
        break;
      }
      default: {
        if (text.empty() || Wild(text)) break;
        const bool had = retained.erase(text) == 1;
        if (!had) retained.insert(text);
        Check(idx.RetainMessage(Publish(text, had ? "" : "v")) == (had ? -1 : 1),
              "retaining answers stored or removed");
      }
    }
  }

  if (!topic.empty() && !Wild(topic)) {
    const auto t = Split(topic, '/');
    std::set<std::string> plain;
    std::map<std::string, std::set<std::string>> shared;
    std::set<int64_t> inline_ids;
    for (const Sub& s : subs) {
      auto f = Split(s.filter, '/');
      const bool is_shared = s.inline_id == 0 && IsSharedFilter(s.filter);
      if (is_shared) f.erase(f.begin(), f.begin() + 2);
      if (!Matches(f, t)) continue;
      if (s.inline_id != 0) {
        inline_ids.insert(s.inline_id);
      } else if (is_shared) {
        shared[s.filter].insert(s.client);
      } else if (!(topic[0] == '$' && (s.filter[0] == '+' || s.filter[0] == '#'))) {
        plain.insert(s.client);
      }
    }
    const Subscribers got = idx.Subscribers(topic);
    std::set<std::string> got_plain;
    for (const auto& [client, sub] : got.Subscriptions) got_plain.insert(client);
    Check(got_plain == plain, "the plain subscriptions matching a topic");
    std::map<std::string, std::set<std::string>> got_shared;
    for (const auto& [filter, members] : got.Shared) {
      for (const auto& [client, sub] : members) got_shared[filter].insert(client);
    }
    Check(got_shared == shared, "the shared subscriptions matching a topic");
    std::set<int64_t> got_inline;
    for (const auto& [id, sub] : got.InlineSubscriptions) got_inline.insert(id);
    Check(got_inline == inline_ids, "the in-process subscriptions matching a topic");
  }

  for (const Sub& s : subs) {
    if (IsSharedFilter(s.filter)) continue;
    const auto f = Split(s.filter, '/');
    const bool first_wild = f[0] == "+" || f[0] == "#";
    std::set<std::string> want;
    for (const std::string& r : retained) {
      const auto t = Split(r, '/');
      if (Matches(f, t) && !(first_wild && t[0] == "$SYS")) want.insert(r);
    }
    std::set<std::string> got;
    for (const TopicsIndex::Message& pk : idx.Messages(s.filter)) {
      Check(got.insert(pk->topic_name).second, "a retained message comes once");
    }
    Check(got == want, "the retained messages matching a filter");
  }

  for (const Sub& s : subs) {
    if (s.inline_id != 0) {
      Check(idx.InlineUnsubscribe(s.inline_id, s.filter), "an in-process subscription goes");
    } else {
      bool existed = false;
      Check(idx.UnsubscribeExisting(s.filter, s.client, &existed) && existed,
            "a subscription goes");
    }
  }
  for (const std::string& r : retained) {
    Check(idx.RetainMessage(Publish(r, "")) == -1, "a retained message goes");
  }
  Check(idx.ParticleCount() == 0, "an emptied index holds no level");
  return 0;
}
