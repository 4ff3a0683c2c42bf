// The route "GET /downlink": first contact, and long polls of the commands stored under a child's
// mount together with every definition of this node.
#include <chrono>

#include "repl/door_checks.h"
#include "repl/server.h"
#include "uns/topic.h"

namespace nerra::repl {

bool Server::IsCommandUnder(std::string_view topic, std::string_view mount) const {
  auto p = uns::Parse(topic);
  return p.ok() && d_.engine->ClassOf(p->contract) == uns::ClassCmd &&
         uns::UnderMount(p->path, mount);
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

void Server::HandleDownlink(net::Request& req, net::Response& res) {
  std::string refusal;
  std::optional<Child> child = ChildFromReq(req, &refusal);
  if (!child.has_value()) {
    res.Text(401, refusal);
    return;
  }
  const uns::Entry& entry = *child->entry;
  auto release = AcquireRequest(res, "replication", entry.ulid, kReplReplicationPolicy);
  if (!release.has_value()) return;
  ReleaseOnExit guard{std::move(*release)};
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

  (void)d_.store->CursorAck("downlink:" + entry.ulid, uns::kStreamCommands, q.after);
  (void)d_.store->CursorAck("downlink-def:" + entry.ulid, uns::kStreamDefinitions, q.def_after);
  if (entry.IsDraining()) EvaluateDrain(entry.ulid);

  const std::string& mount = child->mount;
  const auto deadline = std::chrono::steady_clock::now() + t_.poll_hold;
  while (true) {
    store::ReadResult read = d_.store->Read(
        uns::kStreamCommands, q.after, q.max,
        [this, &mount](std::string_view topic) { return IsCommandUnder(topic, mount); });
    if (!read.status.ok()) {
      res.Text(500, read.status.error().message());
      return;
    }
    std::optional<store::GapSpan> gap = d_.store->Gap(uns::kStreamCommands, q.after);
    const bool due = !read.records.empty() || gap.has_value() ||
                     q.def_after < d_.store->NextOffset(uns::kStreamDefinitions) ||
                     std::chrono::steady_clock::now() >= deadline;
    if (due) {
      DownlinkReply reply;
      reply.records.reserve(read.records.size());
      for (const store::StoredRecord& r : read.records) {
        auto [topic, stripped] = uns::MountStrip(r.topic, mount);
        if (stripped) reply.records.push_back(WireFromStored(r, std::move(topic)));
      }
      reply.next = read.next;
      reply.now_ms = d_.engine->AuthoritativeNowMillis();
      reply.ancestry = AncestryFor(mount);
      AddDefinitions(reply, entry.ulid, q.def_after, q.max);
      if (gap.has_value()) {
        reply.next = std::max(reply.next, gap->to_offset + 1);
        reply.gap = gap;
        metrics::GapServed(d_.metrics, uns::kStreamCommands, "downlink");
      }
      log_.Debug("downlink", {{"child", entry.ulid},
                              {"delivered", reply.records.size()},
                              {"next", reply.next},
                              {"gap", gap.has_value()}});
      WriteJSONAnswer(res, EncodeDownlinkReply(reply));
      return;
    }
    if (req.Done().WaitFor(t_.poll_tick)) return;  // the child went away, or the door stopped
  }
}

}  // namespace nerra::repl
