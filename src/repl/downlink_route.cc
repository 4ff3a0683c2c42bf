// The route "GET /downlink": first contact, and long polls of the commands stored under a child's
// mount together with every definition of this node.
#include <algorithm>
#include <chrono>
#include <memory>
#include <tuple>

#include "base/time_source.h"
#include "repl/door_checks.h"
#include "repl/server.h"
#include "uns/topic.h"

namespace nerra::repl {

bool Server::IsCommandUnder(std::string_view topic, std::string_view mount,
                            const std::vector<std::string>& inner) const {
  auto p = uns::Parse(topic);
  return p.ok() && d_.engine->ClassOf(p->contract) == uns::ClassCmd &&
         AddressedTo(p->path, mount, inner);
}

std::optional<uns::Ancestry> Server::AncestryFor(std::string_view mount) const {
  auto [ancestry, known] = d_.engine->Ancestry();
  if (!known) return std::nullopt;
  return ancestry.Extend(*d_.placements, mount);
}

void Server::AddDefinitions(DownlinkReply& reply, std::string_view child, uint64_t def_after,
                            int64_t max) {
  store::ReadResult read = d_.store->Read(uns::kStreamDefinitions, def_after, max, nullptr);
  if (!read.status.ok()) {
    log_.Error("downlink: reading definitions failed \xE2\x80\x94 the child stays behind on them",
               {{"child", child}, {"err", read.status.error()}});
    return;
  }
  uint64_t next = read.next;
  if (next == def_after) {
    // Compaction can leave holes; a child must not stay on one.
    next = std::max(next, d_.store->NextOffset(uns::kStreamDefinitions));
  }
  reply.has_definitions = true;
  reply.def_next = next;
  reply.definitions.reserve(read.records.size());
  for (store::StoredRecord& r : read.records) {
    std::string topic = r.topic;
    reply.definitions.push_back(WireFromStored(r, std::move(topic)));
  }
}

struct Server::Poll {
  uns::Caller child;
  std::vector<std::string> inner;  // the mounts of other children inside the child's
  DownlinkQuery q;
  std::chrono::steady_clock::time_point deadline;
};

void Server::HandleDownlink(net::Request& req, net::Response& res) {
  std::string refusal;
  std::optional<uns::Caller> child = ChildFromReq(req, &refusal);
  if (!child.has_value()) {
    res.Text(401, refusal);
    return;
  }
  const uns::Entry& entry = *child->entry;
  auto release = AcquireRequest(res, "replication", entry.ulid, kReplReplicationPolicy);
  if (!release.has_value()) return;
  // The place is held until the poll is answered or ends.
  auto held = std::make_shared<ReleaseOnExit>();
  held->fn = std::move(*release);
  const DownlinkQuery q = ParseDownlinkQuery(req);

  if (q.hello) {
    DownlinkReply reply;
    reply.next = q.after;
    reply.head = d_.store->NextOffset(uns::kStreamCommands);
    reply.ancestry = AncestryFor(child->mount);
    AddDefinitions(reply, entry.ulid, q.def_after, q.max);
    WriteJSONAnswer(res, EncodeDownlinkReply(reply));
    return;
  }

  // The child's cursors here only keep what it has not taken from retention: a move that fails
  // keeps records a little longer, and the child's next poll moves them again. A child asking
  // past the head (this node was restored from an older copy) moves its cursor no further than
  // the head: what is stored from now on is still owed to it.
  const uint64_t owed_from = std::min(q.after, d_.store->NextOffset(uns::kStreamCommands));
  for (const auto& [cursor, stream, after] :
       {std::tuple{"downlink:" + entry.ulid, uns::kStreamCommands, owed_from},
        std::tuple{"downlink-def:" + entry.ulid, uns::kStreamDefinitions, q.def_after}}) {
    if (Result<bool> moved = d_.store->CursorAck(cursor, stream, after); !moved.ok()) {
      log_.Warn("child's downlink cursor not moved \xE2\x80\x94 its next poll moves it",
                {{"child", entry.ulid}, {"cursor", cursor}, {"to", after}, {"err", moved.error()}});
    }
  }
  if (entry.IsDraining()) EvaluateDrain(entry.ulid);

  std::vector<std::string> inner =
      InnerMounts(*d_.registry, *d_.elements, entry.ulid, child->mount);
  auto poll = std::make_shared<const Poll>(Poll{std::move(*child), std::move(inner), q,
                                                TimeSource::Real().MonotonicNow() + t_.poll_hold});
  PollDownlink(req, res, poll);
  net::HoldUntilAnswered(res, std::move(held));
}

void Server::PollDownlink(net::Request& req, net::Response& res,
                          const std::shared_ptr<const Poll>& poll) {
  const uns::Entry& entry = *poll->child.entry;
  const std::string& mount = poll->child.mount;
  const DownlinkQuery& q = poll->q;
  store::ReadResult read = d_.store->Read(uns::kStreamCommands, q.after, q.max,
                                          [this, &mount, &poll](std::string_view topic) {
                                            return IsCommandUnder(topic, mount, poll->inner);
                                          });
  if (!read.status.ok()) {
    res.Text(500, read.status.error().message());
    return;
  }
  std::optional<store::GapSpan> gap = d_.store->Gap(uns::kStreamCommands, q.after);
  // Read after the records: a child asking past it found nothing, and is told at once where the
  // stream stands so that it takes what is stored from there.
  const uint64_t head = d_.store->NextOffset(uns::kStreamCommands);
  const bool past_head = q.after > head;
  const bool due = !read.records.empty() || gap.has_value() || past_head ||
                   q.def_after < d_.store->NextOffset(uns::kStreamDefinitions) ||
                   TimeSource::Real().MonotonicNow() >= poll->deadline;
  if (!due) {
    // Nothing yet: looked at again after a tick, with no thread waiting meanwhile. The request
    // ends unanswered when the child goes away or the door stops.
    if (req.Done().stopped()) return;
    res.later = net::Response::Later{
        std::chrono::duration_cast<std::chrono::nanoseconds>(t_.poll_tick).count(),
        [this, poll](net::Request& rq, net::Response& rs) { PollDownlink(rq, rs, poll); }};
    return;
  }
  DownlinkReply reply;
  reply.records.reserve(read.records.size());
  for (const store::StoredRecord& r : read.records) {
    auto [topic, stripped] = uns::MountStrip(r.topic, mount);
    if (stripped) reply.records.push_back(WireFromStored(r, std::move(topic)));
  }
  reply.next = read.next;
  if (past_head) reply.head = head;
  reply.now_ms = d_.engine->AuthoritativeNowMillis();
  reply.ancestry = AncestryFor(mount);
  AddDefinitions(reply, entry.ulid, q.def_after, q.max);
  if (gap.has_value()) {
    reply.next = std::max(reply.next, gap->to_offset + 1);
    reply.gap = gap;
    d_.metrics->GapServed(uns::kStreamCommands, "downlink");
  }
  log_.Debug("downlink", {{"child", entry.ulid},
                          {"delivered", reply.records.size()},
                          {"next", reply.next},
                          {"gap", gap.has_value()}});
  WriteJSONAnswer(res, EncodeDownlinkReply(reply));
}

}  // namespace nerra::repl
