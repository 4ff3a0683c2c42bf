// The executor of `_CmdEdit` commands: one change of this node's information model by a person,
// made idempotent by its operation id, checked against the versions the person saw, authorized at
// every position it touches and committed in one batch together with its receipt.
//
// Edits run one at a time, from the first check to the commit, on the caller's thread. The
// commit goes through only while every retained value the edit read is still the one it read
// (a conditional batch append), so a configure command or an ingest that changes one of them in
// the meantime is never overwritten: the edit answers 409 "stale_version: ..." instead and may be
// sent again.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "edit/envelope.h"
#include "edit/receipts.h"
#include "engine/executor.h"
#include "uns/entry.h"
#include "uns/ports.h"

namespace nerra::edit {

class Snapshot;
struct Intent;

// Remembered outcomes kept in memory, most recent last.
inline constexpr size_t kMaxReplays = 1024;

class EditExec : public engine::CommandExecutor {
 public:
  // The ports; each must outlive the executor. Only `store` is required.
  struct Ports {
    uns::EntityStore* store = nullptr;
    uns::Bindings* bindings = nullptr;                 // identities placed at elements
    uns::NodeAttachmentWriter* attachments = nullptr;  // drain and remount of child nodes
    const uns::Scope* scope = nullptr;                 // element paths and ancestry for grants
    uns::Blobs* blobs = nullptr;                       // resource blobs
  };

  explicit EditExec(Ports ports);
  EditExec(const EditExec&) = delete;
  EditExec& operator=(const EditExec&) = delete;

  // Set a port after construction (node start-up may know it only later).
  void SetBlobs(uns::Blobs* blobs) EXCLUDES(mu_);
  void SetScope(const uns::Scope* scope) EXCLUDES(mu_);

  engine::ExecResult Execute(const uns::CommandContext& ctx, std::string_view contract,
                             std::string_view verb, std::string_view payload) override
      EXCLUDES(mu_);
  bool Handles(std::string_view contract) const override;

 private:
  struct Edit;  // one edit's state, for the steps below

  engine::ExecResult Run(Edit& e) REQUIRES(mu_);
  engine::ExecResult Commit(Edit& e, const std::vector<uns::StateRecord>& records,
                            const std::string& message) REQUIRES(mu_);
  engine::ExecResult AnnotationWrite(Edit& e, const std::vector<uns::StateRecord>& records,
                                     const std::string& message) REQUIRES(mu_);
  bool AttachmentAlreadyApplied(Edit& e) REQUIRES(mu_);
  engine::ExecResult AttachmentReplay(Edit& e) REQUIRES(mu_);
  engine::ExecResult NodeAttachment(Edit& e) REQUIRES(mu_);
  engine::ExecResult Remember(const Edit& e, engine::ExecResult r) REQUIRES(mu_);
  engine::ExecResult Remember(const std::string& operation_id, const Digest& digest,
                              engine::ExecResult r) REQUIRES(mu_);
  engine::ExecResult Answer(const Edit& e, int code, std::string message, std::string word,
                            bool remember) REQUIRES(mu_);

  uns::EntityStore* const store_;
  uns::Bindings* const bindings_;
  uns::NodeAttachmentWriter* const attachments_;

  Mutex mu_;
  const uns::Scope* scope_ GUARDED_BY(mu_);
  uns::Blobs* blobs_ GUARDED_BY(mu_);
  std::map<std::string, Replay, std::less<>> replays_ GUARDED_BY(mu_);
  std::deque<std::string> replay_order_ GUARDED_BY(mu_);
  ReceiptIndex receipts_ GUARDED_BY(mu_);
};

}  // namespace nerra::edit
