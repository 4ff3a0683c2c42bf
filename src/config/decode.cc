// YAML decoding of the configuration.
//
// yaml-cpp resolves nothing for us that we can trust: its conversions read quoted "42" as an
// integer, 017 as octal, and it keeps duplicate keys silently. So every scalar is classified here
// by its node tag ("!" quoted, "?" plain) and its text, the way a YAML 1.2 core-schema reader
// would, and every mapping that is decoded is checked for duplicate keys. Wrong types and duplicate
// keys are collected and reported together; a bad duration or byte size ends decoding at once.
#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "config/config.h"

namespace nerra::config {
namespace {

enum class Kind { kNull, kBool, kInt, kFloat, kStr, kMap, kSeq, kOther };

bool AllOf(std::string_view s, size_t from, bool (*pred)(char)) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i) {
    if (!pred(s[i])) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctDigit(char c) { return c >= '0' && c <= '7'; }

bool LooksInt(std::string_view s) {
  if (s.starts_with("0x")) return AllOf(s, 2, IsHexDigit);
  if (s.starts_with("0o")) return AllOf(s, 2, IsOctDigit);
  size_t from = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  return AllOf(s, from, IsDigit);
}

bool LooksFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  size_t i = 0;
  size_t int_digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && IsDigit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

Kind KindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Kind::kNull;
    case YAML::NodeType::Map:
      return Kind::kMap;
    case YAML::NodeType::Sequence:
      return Kind::kSeq;
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Kind::kStr;
  if (tag == "tag:yaml.org,2002:int") return Kind::kInt;
  if (tag == "tag:yaml.org,2002:float") return Kind::kFloat;
  if (tag == "tag:yaml.org,2002:bool") return Kind::kBool;
  if (tag != "?" && !tag.empty()) return Kind::kOther;
  const std::string& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return Kind::kBool;
  }
  if (LooksInt(s)) return Kind::kInt;
  if (LooksFloat(s)) return Kind::kFloat;
  return Kind::kStr;
}

std::string_view ShortTag(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "!!null";
    case Kind::kBool:
      return "!!bool";
    case Kind::kInt:
      return "!!int";
    case Kind::kFloat:
      return "!!float";
    case Kind::kStr:
      return "!!str";
    case Kind::kMap:
      return "!!map";
    case Kind::kSeq:
      return "!!seq";
    case Kind::kOther:
      break;
  }
  return "!!str";
}

int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Parses an integer scalar (decimal, 0x hex, 0o octal; a leading zero is still decimal).
template <typename T>
bool ParseIntText(std::string_view s, T* out) {
  int base = 10;
  bool neg = false;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned __int128 mag = 0;
  for (char c : s) {
    const int d = HexDigitValue(c);
    if (d < 0 || d >= base) return false;
    mag = mag * base + d;
    if (mag > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  __int128 v = neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
  if (v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      v > static_cast<__int128>(std::numeric_limits<T>::max())) {
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

class Decoder {
 public:
  // Wrong types and duplicate keys, reported together at the end.
  std::vector<std::string> type_errors;

  // Where a value stands: "line 17: limits: " (the line and the path of keys that lead to it),
  // "line 1: " for the document itself.
  std::string Where(const YAML::Node& n) const {
    std::string at = fmt::format("line {}: ", LineOf(n));
    if (path_.empty()) return at;
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) at += '.';
      at += PathSegment(path_[i]);
    }
    return at + ": ";
  }

  // A key as the path shows it: as written when it is short plain text, else quoted (and cut
  // short), so that no key a file holds can stretch or break the message.
  static std::string PathSegment(std::string_view key) {
    constexpr size_t kShown = 64;
    bool plain = !key.empty() && key.size() <= kShown;
    for (char c : key) plain = plain && c > ' ' && c < 0x7f && c != '"' && c != '\\';
    if (plain) return std::string(key);
    if (key.size() > kShown) return Quote(key.substr(0, kShown)) + "...";
    return Quote(key);
  }

  void TypeError(const YAML::Node& n, std::string_view into) {
    Kind k = KindOf(n);
    std::string value;
    if (n.IsScalar()) {
      std::string v = n.Scalar();
      if (v.size() > 10) v = v.substr(0, 7) + "...";
      value = " `" + v + "`";
    }
    type_errors.push_back(
        fmt::format("{}cannot unmarshal {}{} into {}", Where(n), ShortTag(k), value, into));
  }

  // Any scalar reads as its text; null leaves the field alone.
  void Str(const YAML::Node& n, std::string* out) {
    Kind k = KindOf(n);
    if (k == Kind::kNull) return;
    if (k == Kind::kMap || k == Kind::kSeq) return TypeError(n, "string");
    *out = n.Scalar();
  }

  // A boolean scalar, or one of the older YAML spellings (yes/no, on/off, y/n) that configuration
  // files written for other YAML readers use for a boolean key.
  void Bool(const YAML::Node& n, bool* out) {
    Kind k = KindOf(n);
    if (k == Kind::kNull) return;
    const std::string& s = n.Scalar();
    if (k == Kind::kBool) {
      if (s == "true" || s == "True" || s == "TRUE") {
        *out = true;
        return;
      }
      if (s == "false" || s == "False" || s == "FALSE") {
        *out = false;
        return;
      }
    } else if (k == Kind::kStr) {
      for (std::string_view t : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
        if (s == t) {
          *out = true;
          return;
        }
      }
      for (std::string_view f : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
        if (s == f) {
          *out = false;
          return;
        }
      }
    }
    TypeError(n, "bool");
  }

  template <typename T>
  void Int(const YAML::Node& n, T* out, std::string_view type_name) {
    Kind k = KindOf(n);
    if (k == Kind::kNull) return;
    T v{};
    if (k != Kind::kInt || !ParseIntText(n.Scalar(), &v)) return TypeError(n, type_name);
    *out = v;
  }

  void OptInt(const YAML::Node& n, std::optional<int64_t>* out) {
    if (KindOf(n) == Kind::kNull) return;
    int64_t v = 0;
    size_t before = type_errors.size();
    Int(n, &v, "int64");
    if (type_errors.size() == before) *out = v;
  }

  Status Dur(const YAML::Node& n, Duration* out) {
    Kind k = KindOf(n);
    if (k == Kind::kNull) return OkStatus();
    if (k == Kind::kMap || k == Kind::kSeq) {
      return Errorf("{}cannot unmarshal {} into a duration", Where(n), ShortTag(k));
    }
    const std::string& text = n.Scalar();
    if (k == Kind::kInt) {
      int64_t v = 0;
      if (!ParseIntText(text, &v)) {
        return Errorf("{}invalid duration {}: cannot unmarshal !!int `{}` into int64", Where(n),
                      Quote(text), text);
      }
      if (v != 0) {
        return Errorf(
            "{}invalid duration {}: bare integers other than 0 are not allowed; write a "
            "duration with a unit, such as \"336h\", \"1h30m\", \"90s\" or \"500ms\"",
            Where(n), Quote(text));
      }
      *out = 0;
      return OkStatus();
    }
    auto parsed = ParseDuration(text);
    if (!parsed.ok()) {
      return Error::Wrapping(
          fmt::format("{}invalid duration {}: {}", Where(n), Quote(text), parsed.error().message()),
          parsed.error());
    }
    *out = *parsed;
    return OkStatus();
  }

  Status OptDur(const YAML::Node& n, std::optional<Duration>* out) {
    if (KindOf(n) == Kind::kNull) return OkStatus();
    Duration d = 0;
    NERRA_RETURN_IF_ERROR(Dur(n, &d));
    *out = d;
    return OkStatus();
  }

  Status Bytes(const YAML::Node& n, ByteSize* out) {
    Kind k = KindOf(n);
    if (k == Kind::kNull) return OkStatus();
    if (k == Kind::kMap || k == Kind::kSeq) {
      return Errorf("{}cannot unmarshal {} into a byte size", Where(n), ShortTag(k));
    }
    const std::string& text = n.Scalar();
    if (k == Kind::kInt) {
      uint64_t v = 0;
      if (!ParseIntText(text, &v)) {
        return Errorf("{}invalid byte size {}: cannot unmarshal !!int `{}` into uint64", Where(n),
                      Quote(text), text);
      }
      *out = v;
      return OkStatus();
    }
    auto parsed = ParseByteSize(text);
    if (!parsed.ok()) {
      return Error::Wrapping(Where(n) + parsed.error().message(), parsed.error());
    }
    *out = *parsed;
    return OkStatus();
  }

  using FieldFn = std::function<Status(const std::string& key, const YAML::Node& value)>;

  // Walks a mapping: null is absent, another kind is a type error, duplicate keys are reported.
  // Answers whether the node was a mapping.
  Status Map(const YAML::Node& n, std::string_view type_name, const FieldFn& field,
             bool* present = nullptr) {
    Kind k = KindOf(n);
    if (present != nullptr) *present = false;
    if (k == Kind::kNull) return OkStatus();
    if (k != Kind::kMap) {
      TypeError(n, type_name);
      return OkStatus();
    }
    if (present != nullptr) *present = true;
    // Duplicate keys first, as one list; only the first of each is decoded.
    std::vector<bool> skip;
    std::unordered_map<std::string, int> first_line;
    for (auto it = n.begin(); it != n.end(); ++it) {
      YAML::Node key = it->first;
      bool dup = false;
      if (key.IsScalar()) {
        auto [pos, inserted] = first_line.try_emplace(key.Scalar(), LineOf(key));
        if (!inserted) {
          type_errors.push_back(fmt::format("line {}: mapping key {} already defined at line {}",
                                            LineOf(key), Quote(key.Scalar()), pos->second));
          dup = true;
        }
      }
      skip.push_back(dup);
    }
    // The mapping's own keys, then what its "<<" keys merge in under the keys not written here.
    std::vector<std::pair<YAML::Node, YAML::Node>> entries;
    std::unordered_set<std::string> seen;
    std::vector<YAML::Node> merges;
    size_t i = 0;
    for (auto it = n.begin(); it != n.end(); ++it, ++i) {
      if (skip[i]) continue;
      if (IsMergeKey(it->first)) {
        merges.push_back(it->second);
        continue;
      }
      if (it->first.IsScalar()) seen.insert(it->first.Scalar());
      entries.emplace_back(it->first, it->second);
    }
    NERRA_RETURN_IF_ERROR(Merge(merges, 0, &seen, &entries));
    for (const auto& [key, value] : entries) {
      if (!key.IsScalar()) {
        if (KindOf(key) != Kind::kNull) TypeError(key, "string");
        continue;
      }
      path_.push_back(key.Scalar());
      Status st = field(key.Scalar(), value);
      path_.pop_back();
      NERRA_RETURN_IF_ERROR(st);
    }
    return OkStatus();
  }

  // A plain "<<" key merges the mapping, or the sequence of mappings, that it names.
  static bool IsMergeKey(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" &&
           (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
  }

  // Appends the entries of the merged mappings whose keys are not in `seen` yet: a mapping's own
  // keys win over those it merges, and an earlier merged mapping wins over a later one.
  // Aliases let a small file merge one mapping twice at every level ({<<: [*m1, *m1]} with m1
  // merging m0 twice, and so on), so the walk counts the entries it visits over the whole
  // document and stops once they pass what any configuration file holds.
  Status Merge(const std::vector<YAML::Node>& sources, int depth,
               std::unordered_set<std::string>* seen,
               std::vector<std::pair<YAML::Node, YAML::Node>>* entries) {
    constexpr int kMaxMergeDepth = 32;
    constexpr size_t kMaxMergedEntries = 10000;
    if (sources.empty()) return OkStatus();
    if (depth >= kMaxMergeDepth) return Error::New("yaml: map merges nested too deeply");
    std::vector<YAML::Node> maps;
    for (const YAML::Node& src : sources) {
      if (src.IsMap()) {
        maps.push_back(src);
      } else if (src.IsSequence()) {
        for (const YAML::Node& m : src) {
          if (!m.IsMap())
            return Error::New("yaml: map merge requires map or sequence of maps as the value");
          maps.push_back(m);
        }
      } else {
        return Error::New("yaml: map merge requires map or sequence of maps as the value");
      }
    }
    for (const YAML::Node& m : maps) {
      std::vector<YAML::Node> nested;
      for (auto it = m.begin(); it != m.end(); ++it) {
        if (++merged_entries_ > kMaxMergedEntries) {
          return Error::New("yaml: document contains excessive aliasing");
        }
        if (IsMergeKey(it->first)) {
          nested.push_back(it->second);
        } else if (!it->first.IsScalar() || seen->insert(it->first.Scalar()).second) {
          entries->emplace_back(it->first, it->second);
        }
      }
      NERRA_RETURN_IF_ERROR(Merge(nested, depth + 1, seen, entries));
    }
    return OkStatus();
  }

 private:
  size_t merged_entries_ = 0;      // entries the merge walks visited, over the whole document
  std::vector<std::string> path_;  // the keys that lead to the value being decoded
};

// ---- The fields of each configuration block ---------------------------------------------------
//
// Every block is decoded by its table: key, then the decoder of the field it sets. A key no table
// lists is ignored; a wrong type is collected by the decoder; a returned error (a bad duration or
// byte size) ends decoding.

template <typename S>
struct Field {
  std::string_view key;
  Status (*decode)(Decoder& d, const YAML::Node& v, S* s);
};

// The table of a block: its Go type name, as the type errors name it, and its fields.
template <typename S>
struct Table;

template <typename M>
struct MemberOf;
template <typename S, typename T>
struct MemberOf<T S::*> {
  using Struct = S;
  using Type = T;
};
template <auto M>
using StructOf = typename MemberOf<decltype(M)>::Struct;
template <auto M>
using TypeOf = typename MemberOf<decltype(M)>::Type;

template <typename T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else {
    static_assert(std::is_same_v<T, uint16_t>, "an integer field of another width");
    return "uint16";
  }
}

// A block (a mapping) into `out` by its table; `present` tells whether it was a mapping.
template <typename S>
Status DecodeBlock(Decoder& d, const YAML::Node& n, S* out, bool* present = nullptr) {
  return d.Map(
      n, Table<S>::kType,
      [&](const std::string& key, const YAML::Node& v) -> Status {
        for (const Field<S>& f : Table<S>::kFields) {
          if (f.key == key) return f.decode(d, v, out);
        }
        return OkStatus();
      },
      present);
}

template <auto M>
Status AsString(Decoder& d, const YAML::Node& v, StructOf<M>* s) {
  d.Str(v, &(s->*M));
  return OkStatus();
}
template <auto M>
Status AsBool(Decoder& d, const YAML::Node& v, StructOf<M>* s) {
  d.Bool(v, &(s->*M));
  return OkStatus();
}
template <auto M>
Status AsInt(Decoder& d, const YAML::Node& v, StructOf<M>* s) {
  d.Int(v, &(s->*M), IntTypeName<TypeOf<M>>());
  return OkStatus();
}
template <auto M>
Status AsOptInt(Decoder& d, const YAML::Node& v, StructOf<M>* s) {
  d.OptInt(v, &(s->*M));
  return OkStatus();
}
template <auto M>
Status AsDuration(Decoder& d, const YAML::Node& v, StructOf<M>* s) {
  return d.Dur(v, &(s->*M));
}
template <auto M>
Status AsOptDuration(Decoder& d, const YAML::Node& v, StructOf<M>* s) {
  return d.OptDur(v, &(s->*M));
}
template <auto M>
Status AsByteSize(Decoder& d, const YAML::Node& v, StructOf<M>* s) {
  return d.Bytes(v, &(s->*M));
}
// A nested block, always there.
template <auto M>
Status AsBlock(Decoder& d, const YAML::Node& v, StructOf<M>* s) {
  return DecodeBlock(d, v, &(s->*M));
}
// A nested block that is set only when the file holds it as a mapping.
template <auto M>
Status AsOptBlock(Decoder& d, const YAML::Node& v, StructOf<M>* s) {
  typename TypeOf<M>::value_type block;
  bool present = false;
  NERRA_RETURN_IF_ERROR(DecodeBlock(d, v, &block, &present));
  if (present) s->*M = std::move(block);
  return OkStatus();
}

Status AsStreams(Decoder& d, const YAML::Node& v, Retention* r) {
  return d.Map(v, "map[string]config.StreamRetention",
               [&](const std::string& name, const YAML::Node& entry) -> Status {
                 StreamRetention s;
                 NERRA_RETURN_IF_ERROR(DecodeBlock(d, entry, &s));
                 r->streams[name] = s;
                 return OkStatus();
               });
}

Status AsPlugin(Decoder& d, const YAML::Node& v, Config* c) {
  return d.Map(v, "map[string]string", [&](const std::string& name, const YAML::Node& value) {
    std::string text;
    d.Str(value, &text);
    c->plugin[name] = text;
    return OkStatus();
  });
}

template <>
struct Table<Endpoint> {
  static constexpr std::string_view kType = "config.Endpoint";
  static constexpr Field<Endpoint> kFields[] = {{"addr", AsString<&Endpoint::addr>}};
};

template <>
struct Table<TLS> {
  static constexpr std::string_view kType = "config.TLS";
  static constexpr Field<TLS> kFields[] = {
      {"cert_file", AsString<&TLS::cert_file>},
      {"key_file", AsString<&TLS::key_file>},
  };
};

template <>
struct Table<API> {
  static constexpr std::string_view kType = "config.API";
  static constexpr Field<API> kFields[] = {
      {"addr", AsString<&API::addr>},
      {"token", AsString<&API::token>},
      {"local_addr", AsString<&API::local_addr>},
  };
};

template <>
struct Table<Parent> {
  static constexpr std::string_view kType = "config.Parent";
  static constexpr Field<Parent> kFields[] = {
      {"url", AsString<&Parent::url>},
      {"pubkey", AsString<&Parent::pubkey>},
  };
};

template <>
struct Table<Auth> {
  static constexpr std::string_view kType = "config.Auth";
  static constexpr Field<Auth> kFields[] = {
      {"issuer", AsString<&Auth::issuer>},
      {"audience", AsString<&Auth::audience>},
      {"jwks_url", AsString<&Auth::jwks_url>},
      {"jwks_refresh", AsDuration<&Auth::jwks_refresh>},
  };
};

template <>
struct Table<MQTTHuman> {
  static constexpr std::string_view kType = "config.MQTTHuman";
  static constexpr Field<MQTTHuman> kFields[] = {
      {"tcp_addr", AsString<&MQTTHuman::tcp_addr>},
      {"ws_addr", AsString<&MQTTHuman::ws_addr>},
  };
};

template <>
struct Table<MQTTLimits> {
  static constexpr std::string_view kType = "config.MQTTLimits";
  static constexpr Field<MQTTLimits> kFields[] = {
      {"max_clients", AsInt<&MQTTLimits::max_clients>},
      {"max_subscriptions_per_client", AsInt<&MQTTLimits::max_subscriptions_per_client>},
      {"receive_maximum", AsInt<&MQTTLimits::receive_maximum>},
      {"maximum_inflight", AsInt<&MQTTLimits::maximum_inflight>},
      {"max_pending_writes_per_client", AsInt<&MQTTLimits::max_pending_writes_per_client>},
      {"max_topic_aliases_per_client", AsInt<&MQTTLimits::max_topic_aliases_per_client>},
      {"max_session_expiry", AsDuration<&MQTTLimits::max_session_expiry>},
  };
};

template <>
struct Table<StreamRetention> {
  static constexpr std::string_view kType = "config.StreamRetention";
  static constexpr Field<StreamRetention> kFields[] = {
      {"max_age", AsDuration<&StreamRetention::max_age>},
      {"max_bytes", AsByteSize<&StreamRetention::max_bytes>},
      {"ignore_cursors_after", AsDuration<&StreamRetention::ignore_cursors_after>},
      {"keep_forever", AsBool<&StreamRetention::keep_forever>},
  };
};

template <>
struct Table<Retention> {
  static constexpr std::string_view kType = "config.Retention";
  static constexpr Field<Retention> kFields[] = {
      {"interval", AsOptDuration<&Retention::interval>},
      {"streams", AsStreams},
  };
};

template <>
struct Table<Limits> {
  static constexpr std::string_view kType = "config.Limits";
  static constexpr Field<Limits> kFields[] = {
      {"max_record_bytes", AsByteSize<&Limits::max_record_bytes>},
      {"max_blob_bytes", AsByteSize<&Limits::max_blob_bytes>},
      {"memory_budget", AsByteSize<&Limits::memory_budget>},
  };
};

template <>
struct Table<BlobGC> {
  static constexpr std::string_view kType = "config.BlobGC";
  static constexpr Field<BlobGC> kFields[] = {
      {"interval", AsOptDuration<&BlobGC::interval>},
      {"grace", AsOptDuration<&BlobGC::grace>},
  };
};

template <>
struct Table<TimeSync> {
  static constexpr std::string_view kType = "config.TimeSync";
  static constexpr Field<TimeSync> kFields[] = {
      {"beacon_interval", AsDuration<&TimeSync::beacon_interval>},
      {"hold_ms", AsOptInt<&TimeSync::hold_ms>},
      {"drift_warn_ms", AsOptInt<&TimeSync::drift_warn_ms>},
  };
};

template <>
struct Table<Contracts> {
  static constexpr std::string_view kType = "config.Contracts";
  static constexpr Field<Contracts> kFields[] = {
      {"bundle", AsString<&Contracts::bundle>},
      {"sha256", AsString<&Contracts::sha256>},
  };
};

template <>
struct Table<Config> {
  static constexpr std::string_view kType = "config.Config";
  static constexpr Field<Config> kFields[] = {
      {"ulid", AsString<&Config::ulid>},
      {"name", AsString<&Config::name>},
      {"topic_root", AsString<&Config::topic_root>},
      {"data_dir", AsString<&Config::data_dir>},
      {"addr_file", AsString<&Config::addr_file>},
      {"secrets_dir", AsString<&Config::secrets_dir>},
      {"log_level", AsString<&Config::log_level>},
      {"key_file", AsString<&Config::key_file>},
      {"tls", AsBlock<&Config::tls>},
      {"api", AsBlock<&Config::api>},
      {"mqtt", AsBlock<&Config::mqtt>},
      {"repl", AsBlock<&Config::repl>},
      {"mqtt_local", AsBlock<&Config::mqtt_local>},
      {"parent", AsOptBlock<&Config::parent>},
      {"standalone", AsBool<&Config::standalone>},
      {"auth", AsOptBlock<&Config::auth>},
      {"mqtt_human", AsBlock<&Config::mqtt_human>},
      {"mqtt_limits", AsBlock<&Config::mqtt_limits>},
      {"retention", AsBlock<&Config::retention>},
      {"limits", AsBlock<&Config::limits>},
      {"blob_gc", AsBlock<&Config::blob_gc>},
      {"time_sync", AsBlock<&Config::time_sync>},
      {"contracts", AsBlock<&Config::contracts>},
      {"plugin", AsPlugin},
  };
};

// Refuses text a YAML reader must refuse before yaml-cpp sees it: invalid UTF-8 and control
// characters (yaml-cpp would take both, and a zero byte would cut scalars short).
Status CheckText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int line = 1;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n') continue;
    std::string_view l = text.substr(start, i - start);
    if (!ValidUTF8(l)) return Errorf("yaml: line {}: invalid UTF-8", line);
    for (char ch : l) {
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
        return Errorf("yaml: line {}: control characters are not allowed", line);
      }
    }
    ++line;
    start = i + 1;
  }
  return OkStatus();
}

// yaml-cpp spends some hundreds of bytes on every node of the tree it builds, so a file of a few
// megabytes of "[0,0,0,...]" would take gigabytes. The document's nodes are counted on a streaming
// pass first, and a document with more than any configuration needs is refused before the tree is
// built. Aliases count once: they share their anchor's node.
constexpr size_t kMaxNodes = 100000;

struct TooManyNodes {};

class NodeCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Count(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Count(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    Count();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Count();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Count();
  }
  void OnMapEnd() override {}

 private:
  void Count() {
    if (++nodes_ > kMaxNodes) throw TooManyNodes{};
  }
  size_t nodes_ = 0;
};

Result<Config> DecodeText(std::string_view text) {
  NERRA_RETURN_IF_ERROR(CheckText(text));
  YAML::Node root;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    NodeCounter counter;
    parser.HandleNextDocument(counter);
  } catch (const TooManyNodes&) {
    return Errorf("yaml: the document has more than {} nodes", kMaxNodes);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Errorf("yaml: {}", e.msg);
    return Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: {}", e.what());
  }
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Errorf("yaml: {}", e.msg);
    return Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: {}", e.what());
  }
  Config c;
  Decoder d;
  try {
    NERRA_RETURN_IF_ERROR(DecodeBlock(d, root, &c));
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: {}", e.msg);
  }
  if (d.type_errors.size() == 1) return Errorf("yaml: {}", d.type_errors.front());
  if (!d.type_errors.empty()) {
    // A file full of mistakes is reported by its first ones.
    constexpr size_t kMaxListed = 20;
    std::string msg = "yaml: unmarshal errors:";
    for (size_t i = 0; i < d.type_errors.size() && i < kMaxListed; ++i) {
      msg += "\n  " + d.type_errors[i];
    }
    if (d.type_errors.size() > kMaxListed) {
      msg += fmt::format("\n  ... and {} more", d.type_errors.size() - kMaxListed);
    }
    return Error::New(std::move(msg));
  }
  return c;
}

}  // namespace

Result<Config> Decode(std::string_view yaml, std::string_view path) {
  auto c = DecodeText(yaml);
  if (!c.ok()) return Wrapf(std::move(c).error(), "config: parse {}", path);
  // Keys are held and compared in lower case.
  if (c->parent.has_value()) {
    for (char& ch : c->parent->pubkey) {
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return c;
}

}  // namespace nerra::config
