// Topics of the namespace: the grammar, the process-wide root, the record classes of the built-in
// contracts, the streams that hold them and the direction in which they travel between nodes.
//
// A topic is root/v1/_Contract/<node id>/<path...>; the one four-segment topic is the time-sync
// beacon root/v1/_TimeSync/<node id>. Everything here is a pure function of its arguments, of
// constant tables and of the topic root, and may be called from any thread without a lock. The
// class functions allocate nothing; they run for every record the node handles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "uns/stream.h"

namespace nerra::uns {

// ---------------------------------------------------------------------------------------------
// Root and the topics the node builds.

// Checks the root rule: 1 to 64 bytes, ASCII letters and digits anywhere, "-", "_" and "." after
// the first character.
Status ValidRoot(std::string_view root);

// Sets the topic root in force. On failure the root is unchanged. Node start-up calls it once,
// before any other subsystem exists; readers on other threads see the old or the new root whole.
Status SetRoot(std::string_view root);

// The topic root in force: "nerra" until SetRoot succeeds. The view stays valid for the life of
// the process.
std::string_view Root();

// Root() + "/v1/": the beginning of every topic the node builds. Valid for the life of the
// process; read it anew for every topic (never cache it).
std::string_view Prefix();

// True when `topic` begins with the current root followed by "/".
bool IsUns(std::string_view topic);

// Prefix() + "_TimeSync/" + node id.
std::string TimeSyncTopic(std::string_view node_id);
// Prefix() + "_Signal/" + node id + "/" + path: the retained signal beside the metrics at the
// same node and path.
std::string SignalTopicForMetric(std::string_view node_id, std::string_view path);

// ---------------------------------------------------------------------------------------------
// Grammar.

// A topic taken apart. The fields are views into the text given to Parse, which must outlive
// them. `path` is segment 5 and on, joined by "/" as written (empty segments kept); it is empty
// for the time-sync topic.
struct Parsed {
  std::string_view prefix;    // segment 1, the root as written
  std::string_view version;   // segment 2
  std::string_view contract;  // segment 3, begins with "_"
  std::string_view node_id;   // segment 4
  std::string_view path;      // segments 5 and on

  friend bool operator==(const Parsed&, const Parsed&) = default;
};

// Splits a topic. Checks only the shape: at least five segments (or exactly four with
// "_TimeSync" third), a third segment beginning with "_", and text that is valid UTF-8 without a
// zero byte (topics become store keys). Neither the root, the version, the node id nor the
// contract's being known is checked.
Result<Parsed> Parse(std::string_view topic);

// ---------------------------------------------------------------------------------------------
// Contract classes. The integer values are stable: they are stored and named by bundles.
enum Class : int {
  ClassUnknown = 0,
  ClassData = 1,
  ClassEntity = 2,
  ClassDefinition = 3,
  ClassCmd = 4,
  ClassAck = 5,
  ClassStreamGap = 6,
  ClassTimeSync = 7,
  ClassAudit = 8,
  ClassAlarm = 9,
  ClassLog = 10,
  ClassAnnotation = 11,
};

// The built-in class of a contract name (exact, case-sensitive; every name beginning with "_Cmd"
// is a command). A loaded contracts bundle may class contracts differently; that choice belongs
// to the engine, not to these functions.
Class ClassOf(std::string_view contract);

// The class a contracts bundle names by `word` ("data", "entity", "definition", "cmd", "ack",
// "audit", "alarm", "log", "annotation"); nullopt for any other word.
std::optional<Class> ClassFromManifest(std::string_view word);
// The bundle word of a class, empty for stream gap, time sync and unknown.
std::string_view ClassName(Class c);

bool IsKnown(Class c);                 // every class but unknown
bool IsState(Class c);                 // data, entity, definition: keep a last value
bool IsOwnedState(Class c);            // data, entity
bool IsCommandAuthoredState(Class c);  // entity, definition
bool IsCommandAuthoredEvent(Class c);  // annotation
bool IsCommand(Class c);               // cmd
bool IsDefinition(Class c);            // definition
bool IsAudit(Class c);                 // audit
bool IsNodeLocal(Class c);             // time sync: never stored, never replicated

// True exactly for "_Metric" (by name).
bool IsMetric(std::string_view contract);

// ---------------------------------------------------------------------------------------------
// Streams and directions.

// The stream names as text, from the one stream table (stream.h).
inline constexpr std::string_view kStreamMetrics = StreamName(Stream::kMetrics);
inline constexpr std::string_view kStreamEntities = StreamName(Stream::kEntities);
inline constexpr std::string_view kStreamDefinitions = StreamName(Stream::kDefinitions);
inline constexpr std::string_view kStreamCommands = StreamName(Stream::kCommands);
inline constexpr std::string_view kStreamAudit = StreamName(Stream::kAudit);
inline constexpr std::string_view kStreamAlarms = StreamName(Stream::kAlarms);
inline constexpr std::string_view kStreamLogs = StreamName(Stream::kLogs);
inline constexpr std::string_view kStreamAnnotations = StreamName(Stream::kAnnotations);

// The eight stream names in the store's fixed order (kStreamNames); the store knows no others.
const std::vector<std::string_view>& AllStreams();
// True when `name` is one of the eight streams.
bool IsStream(std::string_view name);

// The stream that holds records of a class; empty for unknown, stream gap (see GapStream) and
// time sync (never stored).
std::string_view StreamFor(Class c);
// Whether records of a class travel from a child to its parent.
bool FlowsUp(Class c);

// The stream a gap record belongs to: the last segment of its path.
std::string_view GapStream(std::string_view path);
// Whether a record of this class and topic may travel on `stream` of a child's uplink.
bool MatchesUplinkStream(Class c, std::string_view stream, const Parsed& topic);
// Whether a parent accepts a child's uplink batch for `stream`.
bool IsUplinkStream(std::string_view stream);
// The uplink streams sorted ascending.
const std::vector<std::string_view>& UplinkStreams();
// False for the streams on which a parent receives only part of a child's offsets
// ("definitions", "commands", "entities").
bool UplinkCarriesEveryRecord(std::string_view stream);
// Contracts whose records never leave the node that wrote them ("_EditOperation").
bool IsNodePrivate(std::string_view contract);
// The streams of the node-private contracts, sorted ascending.
const std::vector<std::string_view>& NodePrivateStreams();

// ---------------------------------------------------------------------------------------------
// Mounts: the namespace path at which a child is placed in its parent's namespace.

// The parent's view of a child's topic: the mount and "/" inserted in front of the path. A topic
// of fewer than five segments comes back unchanged.
std::string MountInsert(std::string_view topic, std::string_view mount);
// The child's view of a parent's topic: the mount and "/" taken off the front of the path. The
// flag is false (and the topic unchanged) when the path does not begin with mount + "/".
std::pair<std::string, bool> MountStrip(std::string_view topic, std::string_view mount);
// True when `path` lies strictly below `mount` (begins with mount + "/"); false for an empty
// mount.
bool UnderMount(std::string_view path, std::string_view mount);

// ---------------------------------------------------------------------------------------------
// Replication cursor names.
std::string UplinkCursor(std::string_view parent_key);       // "up:" + key
std::string DownlinkCursor(std::string_view parent_key);     // "down:" + key
std::string DownlinkDefCursor(std::string_view parent_key);  // "down-def:" + key

// ---------------------------------------------------------------------------------------------
// Constant tables.

// The command classes a grant may list: "param", "operate", "maintain", "configure", "admin".
bool IsCmdClass(std::string_view word);
// Entity kind ("system-element", "signal", "constant", "nerra-node", "external-reference") to its
// contract, and back; empty when not in the table.
std::string_view KindContract(std::string_view kind);
std::string_view ContractKind(std::string_view contract);
// Data-model data type word to slot data type ("number" -> "float"...); empty when unknown.
std::string_view DataTypeName(std::string_view word);

}  // namespace nerra::uns
