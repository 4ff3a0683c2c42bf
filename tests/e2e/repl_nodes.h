// Real nerrad processes for the replication fault runs: a node restartable on its data directory,
// the python test peer that publishes numbered records and lists a stream, blobs moved through the
// local API, and the checks that a parent holds what its child acknowledged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"

namespace nerra::e2e {

inline const std::string kRoot = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
inline const std::string kArea = "01JFZ8Q4M6V3N2W5X7Y9A0B1C3";
inline const std::string kCell = "01JFZ8Q4M6V3N2W5X7Y9A0B1C4";
inline const std::string kAdmin = "X-Nerra-Token: t0k";
inline const std::string kSensor = "X-Nerra-Service: sensor";

// The python test peer (tests/e2e/repl_client.py).
std::string PeerScript();

// One stored record as the test peer lists it.
struct Rec {
  uint64_t offset = 0;
  uint64_t origin = 0;
  int seq = 0;
};

// A nerrad node in its own directory, restartable on the same data directory and key.
class Node {
 public:
  Node(std::filesystem::path home, std::string ulid, std::string yaml);
  ~Node();

  // The configuration of the next Start (the key and the data stay).
  void Reconfigure(std::string yaml) { yaml_ = std::move(yaml); }
  // Variables ("NAME=value") added to the environment of the next Start.
  void SetEnv(std::vector<std::string> env) { env_ = std::move(env); }
  // Starts the node and waits for its address file; false when it did not come up.
  bool Start();
  void Kill();
  // Kill in two steps, so that two nodes die at once: the signal, then the wait for the exit.
  void SendKill();
  void Reap();
  void Stop();
  // Reads what the node wrote so far, so that it never blocks on a full pipe.
  void Pump();

  const std::string& key() const { return key_; }
  const std::string& ulid() const { return ulid_; }
  // The running process's id (-1 when not started).
  pid_t Pid() const { return p_ ? p_->pid() : -1; }
  const std::filesystem::path& home() const { return home_; }
  std::string Addr(const std::string& name) const { return Member(addrs_, name); }
  std::string Api() const { return "https://" + Addr("api"); }
  std::string Local() const { return "http://" + Addr("api_local"); }
  // True while the node's link to its parent is up (its health shows it connected), which it is
  // first once its downlink has made first contact: commands the parent stores from then on reach
  // it.
  bool Attached() const;
  std::string Log() const;

  // Publishes with the admin token; answers the body.
  std::string AdminPublish(const std::string& topic, const std::string& payload);
  // Enrolls `child` as a node placed at a new element `element` at `path` here.
  void Enroll(const Node& child, const std::string& element, const std::string& path);
  // Every record of `stream` here whose topic starts with `prefix` (and, when `match` is a JSON
  // object, whose payload holds its members), in offset order.
  std::vector<Rec> Records(const std::string& stream, const std::string& prefix,
                           const std::string& match = "") const;
  // The value of the counter `name` on the metrics page summed over its series whose labels
  // contain `labels` (a text such as door="repl").
  double Counter(const std::string& name, const std::string& labels = "") const;

  // Stores the file as a blob through the local API; answers its digest ("" on failure).
  std::string PutBlob(const std::filesystem::path& file) const;
  // Downloads the blob through the local API into `to`; answers the HTTP status. Like every
  // request of a node here, one refused with 429 is asked again after its Retry-After.
  int GetBlob(const std::string& sha, const std::filesystem::path& to) const;

 private:
  std::filesystem::path home_;
  std::string ulid_;
  std::string yaml_;
  std::vector<std::string> env_;
  std::string addrs_;
  std::string key_;
  std::unique_ptr<Process> p_;
};

// The configuration of a node with both API listeners and the example contracts, plus `extra`.
std::string NodeYaml(const std::string& extra = "");
std::string ParentYaml(const std::string& url, const std::string& pubkey);

// Publishes numbered records in the background over one connection, each answer appended to a
// file the test follows; with `rate`, at most that many records a second.
class Publisher {
 public:
  Publisher(std::filesystem::path out, const std::string& url, const std::string& header,
            const std::string& topic, const std::string& payload, int first, int last,
            double rate = 0);
  ~Publisher() { Join(); }
  void Join();
  // The answers other than 200, one a line.
  std::string Refused() const;
  // The numbers acknowledged so far (answered 200 with an offset), in order.
  std::vector<int> Acked() const;

 private:
  std::filesystem::path out_;
  std::thread thread_;
};

// Waits until `cond` holds, reading the nodes' output meanwhile; at most `deadline`.
bool Await(std::initializer_list<Node*> nodes, const std::function<bool()>& cond,
           std::chrono::seconds deadline = std::chrono::seconds(30));

std::vector<int> Seqs(const std::vector<Rec>& recs);
// 1..n.
std::vector<int> Range(int n);
// True when the offsets `of` picks run without a hole.
bool Consecutive(const std::vector<Rec>& recs, uint64_t Rec::*of);
// The parent holds the child's records exactly once, in order, with consecutive offsets on both
// sides and the child's offsets kept as their origin.
void ExpectSameRecords(const std::vector<Rec>& at_child, const std::vector<Rec>& at_parent);
// `part` (sorted) is contained in `whole`, which is sorted.
void ExpectIncludes(const std::vector<int>& whole, const std::vector<int>& part);

// A file of `bytes` pseudo-random bytes; answers its lower-case hex SHA-256.
std::string WriteRandomFile(const std::filesystem::path& file, size_t bytes, uint32_t seed);
std::string FileDigest(const std::filesystem::path& file);

}  // namespace nerra::e2e
