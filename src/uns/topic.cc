/*
 * Turns topic text into views of its segments and contract names into record classes, then derives
 * from the class which stream holds a record and whether it travels to the parent. The usual path
 * is Parse, then ClassOf on the contract, then StreamFor, FlowsUp or MatchesUplinkStream with that
 * class. Stream lists are built from the constant tables on first use and do not change
 * afterwards. The only state that can be replaced is the topic root, read through one atomic
 * pointer, so SetRoot must run before topics are built with Prefix.
 */
#include "uns/topic.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "base/text.h"

namespace nerra::uns {
namespace {

// The root in force with its prefix. Replaced whole by SetRoot; an old value is never freed, so
// the views handed out by Root() and Prefix() stay valid (the root is set once at start).
struct RootValue {
  std::string root;
  // Stored ready-made so that Prefix can return a view instead of building a string on each call.
  std::string prefix;
  const RootValue* previous;  // keeps every value ever set reachable
};

// The two strings must agree in the way SetRoot builds them: the prefix is the root followed by
// "/v1/".
const RootValue* DefaultRoot() {
  static const RootValue* const value = new RootValue{"nerra", "nerra/v1/", nullptr};
  return value;
}

// A function-local static is initialised on first use, so the root can be read even from another
// file's static initialiser.
std::atomic<const RootValue*>& RootSlot() {
  static std::atomic<const RootValue*> slot{DefaultRoot()};
  return slot;
}

// Explicit ranges keep the test independent of the locale; bytes from 0x80 up fail, so non-ASCII
// letters are rejected.
bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct ContractClass {
  std::string_view name;
  Class cls;
};

// The exact built-in names; "_Cmd..." is tested after them.
constexpr std::array<ContractClass, 28> kBuiltins = {{
    {"_Metric", ClassData},
    {"_EnrolledIdentity", ClassEntity},
    {"_Node", ClassEntity},
    {"_ServiceDetails", ClassEntity},
    {"_SystemElement", ClassEntity},
    {"_Signal", ClassEntity},
    {"_Constant", ClassEntity},
    {"_ExternalReference", ClassEntity},
    {"_Resource", ClassEntity},
    {"_EditOperation", ClassEntity},
    {"_AlarmNotificationConfig", ClassEntity},
    {"_NotificationConfigStatus", ClassEntity},
    {"_AlarmState", ClassEntity},
    {"_Group", ClassDefinition},
    {"_MetadataType", ClassDefinition},
    {"_AnnotationType", ClassDefinition},
    {"_DataModel", ClassDefinition},
    {"_ExternalSystem", ClassDefinition},
    {"_SemanticTag", ClassDefinition},
    {"_PersonalAccessToken", ClassDefinition},
    {"_Ack", ClassAck},
    {"_StreamGap", ClassStreamGap},
    {"_TimeSync", ClassTimeSync},
    {"_AuditEvent", ClassAudit},
    {"_AlarmStateChange", ClassAlarm},
    {"_NotificationDispatched", ClassAlarm},
    {"_Log", ClassLog},
    {"_Annotation", ClassAnnotation},
}};

struct ClassWord {
  std::string_view word;
  Class cls;
};
// Read in both directions, so each word and each class may appear once. UplinkStreams and
// GappedStreams also walk this table: a class without a row adds no stream to either list.
constexpr std::array<ClassWord, 9> kClassNames = {{
    {"data", ClassData},
    {"entity", ClassEntity},
    {"definition", ClassDefinition},
    {"cmd", ClassCmd},
    {"ack", ClassAck},
    {"audit", ClassAudit},
    {"alarm", ClassAlarm},
    {"log", ClassLog},
    {"annotation", ClassAnnotation},
}};

// Privacy is by contract, not by class: "_EditOperation" is an entity, and FlowsUp is true for
// entities. Code that decides what leaves the node therefore needs IsNodePrivate as well as the
// class tests.
constexpr std::array<std::string_view, 1> kNodePrivateContracts = {"_EditOperation"};

constexpr std::array<std::string_view, 5> kCmdClasses = {"param", "operate", "maintain",
                                                         "configure", "admin"};

struct Pair {
  std::string_view a;
  std::string_view b;
};
// Searched from either side by KindContract and ContractKind, so both columns must stay free of
// duplicates.
constexpr std::array<Pair, 5> kKindContracts = {{
    {"system-element", "_SystemElement"},
    {"signal", "_Signal"},
    {"constant", "_Constant"},
    {"nerra-node", "_Node"},
    {"external-reference", "_ExternalReference"},
}};
constexpr std::array<Pair, 5> kDataTypeNames = {{
    {"boolean", "boolean"},
    {"integer", "int"},
    {"number", "float"},
    {"string", "string"},
    {"json", "json"},
}};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// std::unique drops only neighbouring duplicates, so the sort has to come first.
std::vector<std::string_view> SortedUnique(std::vector<std::string_view> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Streams a parent receives only in part from a child: those of the classes that do not flow up,
// and those of the node-private contracts.
const std::vector<std::string_view>& GappedStreams() {
  // Definition and cmd do not flow up, which gives "definitions" and "commands"; "_EditOperation"
  // adds "entities". "commands" is an uplink stream too, because acks share it and do flow up.
  static const std::vector<std::string_view> streams = [] {
    std::vector<std::string_view> v;
    for (const auto& cw : kClassNames) {
      if (!FlowsUp(cw.cls) && !StreamFor(cw.cls).empty()) v.push_back(StreamFor(cw.cls));
    }
    for (std::string_view contract : kNodePrivateContracts) {
      std::string_view s = StreamFor(ClassOf(contract));
      if (!s.empty()) v.push_back(s);
    }
    return SortedUnique(std::move(v));
  }();
  return streams;
}

// Splits a topic into its first four segments and the rest. Returns the number of "/" found,
// at most four.
int SplitFive(std::string_view topic, std::array<std::string_view, 5>& parts) {
  // "nerra/v1/_Metric/n1/a/b" returns 4 with "a/b" in parts[4]; "a/b" returns 1 and fills only
  // parts[0] and parts[1]. Entries past the returned index are left as the caller set them.
  int found = 0;
  size_t start = 0;
  while (found < 4) {
    size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) break;
    parts[found++] = topic.substr(start, slash - start);
    start = slash + 1;
  }
  // After a trailing "/" start equals the size, which substr accepts, so the last part is empty:
  // "a/b/c/d/" still returns 4.
  parts[found] = topic.substr(start);
  return found;
}

// Takes the first four parts and puts `path` in place of parts[4], which is ignored. The 4 in the
// reservation counts the slashes.
std::string Join5(const std::array<std::string_view, 5>& parts, std::string_view path) {
  std::string out;
  out.reserve(parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size() + path.size() +
              4);
  for (int i = 0; i < 4; ++i) {
    out.append(parts[i]);
    out.push_back('/');
  }
  out.append(path);
  return out;
}

}  // namespace

// Refusing "/" keeps the root a single segment, on which the segment positions in SplitFive
// depend.
Status ValidRoot(std::string_view root) {
  if (root.empty() || root.size() > 64) {
    return Errorf("topic root must be 1 to 64 characters, got {}", Quote(root));
  }
  for (size_t i = 0; i < root.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(root[i]);
    if (IsAsciiAlnum(c)) continue;
    if (i > 0 && (c == '-' || c == '_' || c == '.')) continue;
    return Errorf(
        "topic root {}: only letters, digits, '-', '_' and '.' are allowed, starting with a "
        "letter or digit",
        Quote(root));
  }
  return OkStatus();
}

Status SetRoot(std::string_view root) {
  NERRA_RETURN_IF_ERROR(ValidRoot(root));
  std::string r(root);
  // SetRoot runs once at start; a second call from tests is not raced by another SetRoot.
  auto* value = new RootValue{r, r + "/v1/", RootSlot().load(std::memory_order_acquire)};
  // Stored only once both strings are complete. The release pairs with the acquire loads in Root
  // and Prefix, so a reader that sees the new pointer also sees finished strings.
  RootSlot().store(value, std::memory_order_release);
  return OkStatus();
}

std::string_view Root() { return RootSlot().load(std::memory_order_acquire)->root; }

std::string_view Prefix() { return RootSlot().load(std::memory_order_acquire)->prefix; }

// The strict size test keeps the index of the following "/" in range. With root "nerra", "nerra/x"
// passes, while "nerra" and "nerra2/x" do not.
bool IsUns(std::string_view topic) {
  std::string_view root = Root();
  return topic.size() > root.size() && topic.substr(0, root.size()) == root &&
         topic[root.size()] == '/';
}

// The node id is appended as given; one containing "/" would yield five or more segments, which
// Parse no longer treats as the four-segment beacon.
std::string TimeSyncTopic(std::string_view node_id) {
  std::string out(Prefix());
  out.append("_TimeSync/");
  out.append(node_id);
  return out;
}

std::string SignalTopicForMetric(std::string_view node_id, std::string_view path) {
  std::string out(Prefix());
  out.append("_Signal/");
  out.append(node_id);
  out.push_back('/');
  out.append(path);
  return out;
}

Result<Parsed> Parse(std::string_view topic) {
  std::array<std::string_view, 5> parts;
  int slashes = SplitFive(topic, parts);
  Parsed p;
  // Tested before the general segment count, which would reject three slashes. A longer topic with
  // "_TimeSync" third takes the ordinary branch and keeps its path.
  if (slashes == 3 && parts[2] == "_TimeSync") {
    p = Parsed{parts[0], parts[1], parts[2], parts[3], {}};
  } else if (slashes < 4) {
    return Errorf("uns grammar: need >=5 segments, got {} in {}", slashes + 1, Quote(topic));
  } else {
    // The empty test guards the index, as in "nerra/v1//n1/a", where segment 3 has no first
    // character.
    if (parts[2].empty() || parts[2][0] != '_') {
      return Errorf("uns grammar: level 3 must be _Contract, got {}", Quote(parts[2]));
    }
    p = Parsed{parts[0], parts[1], parts[2], parts[3], parts[4]};
  }
  // Runs after the shape checks, so the topic has at least three slashes here and its data pointer
  // is not null. A topic wrong in both ways reports the shape error.
  if (std::memchr(topic.data(), 0, topic.size()) != nullptr || !ValidUTF8(topic)) {
    return Errorf("uns grammar: topic {} must be valid UTF-8 without zero bytes", Quote(topic));
  }
  return p;
}

Class ClassOf(std::string_view contract) {
  for (const auto& b : kBuiltins) {
    if (b.name.size() == contract.size() && b.name == contract) return b.cls;
  }
  // "_Cmd" alone counts as a command, as does "_CmdStart"; "_cmdStart" stays unknown.
  if (contract.size() >= 4 && contract.substr(0, 4) == "_Cmd") return ClassCmd;
  return ClassUnknown;
}

std::optional<Class> ClassFromManifest(std::string_view word) {
  for (const auto& cw : kClassNames) {
    if (cw.word == word) return cw.cls;
  }
  return std::nullopt;
}

std::string_view ClassName(Class c) {
  for (const auto& cw : kClassNames) {
    if (cw.cls == c) return cw.word;
  }
  return {};
}

// A range test that relies on data being the lowest known value and annotation the highest; a
// class numbered above annotation needs the upper bound moved.
bool IsKnown(Class c) { return c >= ClassData && c <= ClassAnnotation; }
bool IsState(Class c) { return c == ClassData || c == ClassEntity || c == ClassDefinition; }
bool IsOwnedState(Class c) { return c == ClassData || c == ClassEntity; }
// Overlaps with IsOwnedState: entity is in both groups, data only in the owned one, definition
// only in this one.
bool IsCommandAuthoredState(Class c) { return c == ClassEntity || c == ClassDefinition; }
bool IsCommandAuthoredEvent(Class c) { return c == ClassAnnotation; }
bool IsCommand(Class c) { return c == ClassCmd; }
bool IsDefinition(Class c) { return c == ClassDefinition; }
bool IsAudit(Class c) { return c == ClassAudit; }
bool IsNodeLocal(Class c) { return c == ClassTimeSync; }

bool IsMetric(std::string_view contract) { return contract == "_Metric"; }

const std::vector<std::string_view>& AllStreams() {
  static const std::vector<std::string_view> streams(kStreamNames.begin(), kStreamNames.end());
  return streams;
}

bool IsStream(std::string_view name) { return ParseStream(name).has_value(); }

// Commands and their acks share one stream. Callers must test for the empty result before using it
// as a stream name.
std::string_view StreamFor(Class c) {
  switch (c) {
    case ClassData:
      return kStreamMetrics;
    case ClassEntity:
      return kStreamEntities;
    case ClassDefinition:
      return kStreamDefinitions;
    case ClassCmd:
    case ClassAck:
      return kStreamCommands;
    case ClassAudit:
      return kStreamAudit;
    case ClassAlarm:
      return kStreamAlarms;
    case ClassLog:
      return kStreamLogs;
    case ClassAnnotation:
      return kStreamAnnotations;
    default:
      return {};
  }
}

// A class not listed stays on the node, so a new one must be added here before its records can
// travel up.
bool FlowsUp(Class c) {
  switch (c) {
    case ClassData:
    case ClassEntity:
    case ClassAck:
    case ClassStreamGap:
    case ClassAudit:
    case ClassAlarm:
    case ClassLog:
    case ClassAnnotation:
      return true;
    default:
      return false;
  }
}

// A path without "/" is itself the name. MountInsert adds segments only in front, so "metrics"
// mounted as "site/a/metrics" still gives "metrics".
std::string_view GapStream(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool MatchesUplinkStream(Class c, std::string_view stream, const Parsed& topic) {
  if (!FlowsUp(c)) return false;
  // A gap record has no stream of its own in StreamFor; it travels on the stream its path names.
  if (c == ClassStreamGap) return stream == GapStream(topic.path);
  return stream == StreamFor(c);
}

const std::vector<std::string_view>& UplinkStreams() {
  // Seven streams result: alarms, annotations, audit, commands, entities, logs and metrics.
  // "definitions" is absent because its class does not flow up.
  static const std::vector<std::string_view> streams = [] {
    std::vector<std::string_view> v;
    for (const auto& cw : kClassNames) {
      if (FlowsUp(cw.cls) && !StreamFor(cw.cls).empty()) v.push_back(StreamFor(cw.cls));
    }
    return SortedUnique(std::move(v));
  }();
  return streams;
}

bool IsUplinkStream(std::string_view stream) {
  const auto& up = UplinkStreams();
  return std::find(up.begin(), up.end(), stream) != up.end();
}

// True for any name outside the gapped list, even one that is no stream, so the answer means
// something only for a name IsUplinkStream accepts.
bool UplinkCarriesEveryRecord(std::string_view stream) {
  const auto& gapped = GappedStreams();
  return std::find(gapped.begin(), gapped.end(), stream) == gapped.end();
}

bool IsNodePrivate(std::string_view contract) { return Contains(kNodePrivateContracts, contract); }

const std::vector<std::string_view>& NodePrivateStreams() {
  static const std::vector<std::string_view> streams = [] {
    std::vector<std::string_view> v;
    for (std::string_view contract : kNodePrivateContracts) {
      std::string_view s = StreamFor(ClassOf(contract));
      if (!s.empty()) v.push_back(s);
    }
    return SortedUnique(std::move(v));
  }();
  return streams;
}

// Mount "site/x" turns "nerra/v1/_Metric/n1/a" into "nerra/v1/_Metric/n1/site/x/a"; the node id
// stays in segment 4. The mount is inserted unchecked, so an empty one leaves a path starting with
// "/".
std::string MountInsert(std::string_view topic, std::string_view mount) {
  std::array<std::string_view, 5> parts;
  if (SplitFive(topic, parts) < 4) return std::string(topic);
  std::string path;
  path.reserve(mount.size() + 1 + parts[4].size());
  path.append(mount);
  path.push_back('/');
  path.append(parts[4]);
  return Join5(parts, path);
}

std::pair<std::string, bool> MountStrip(std::string_view topic, std::string_view mount) {
  std::array<std::string_view, 5> parts;
  if (SplitFive(topic, parts) < 4) return {std::string(topic), false};
  std::string_view path = parts[4];
  // The "/" after the mount stops "site/xy/a" from matching mount "site/x". A path equal to the
  // mount fails the size test, which also keeps the index in range.
  if (path.size() <= mount.size() || path.substr(0, mount.size()) != mount ||
      path[mount.size()] != '/') {
    return {std::string(topic), false};
  }
  return {Join5(parts, path.substr(mount.size() + 1)), true};
}

bool UnderMount(std::string_view path, std::string_view mount) {
  // Without this test, an empty mount would match any path that starts with "/".
  if (mount.empty()) return false;
  return path.size() > mount.size() && path.substr(0, mount.size()) == mount &&
         path[mount.size()] == '/';
}

std::string UplinkCursor(std::string_view parent_key) {
  return std::string("up:").append(parent_key);
}
std::string DownlinkCursor(std::string_view parent_key) {
  return std::string("down:").append(parent_key);
}
// The prefixes keep the three cursors of one parent apart: "down:" and "down-def:" differ at the
// fifth character, whatever the key.
std::string DownlinkDefCursor(std::string_view parent_key) {
  return std::string("down-def:").append(parent_key);
}

bool IsCmdClass(std::string_view word) { return Contains(kCmdClasses, word); }

std::string_view KindContract(std::string_view kind) {
  for (const auto& p : kKindContracts) {
    if (p.a == kind) return p.b;
  }
  return {};
}

std::string_view ContractKind(std::string_view contract) {
  for (const auto& p : kKindContracts) {
    if (p.b == contract) return p.a;
  }
  return {};
}

std::string_view DataTypeName(std::string_view word) {
  for (const auto& p : kDataTypeNames) {
    if (p.a == word) return p.b;
  }
  return {};
}

}  // namespace nerra::uns
