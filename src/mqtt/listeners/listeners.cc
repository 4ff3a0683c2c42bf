/*
 * Keeps listeners in a map by ID and passes Serve and Close on to them, one by one or all
 * together. The registry lock covers only map access: calls go to a listener through a shared
 * pointer taken by Get, so a slow or re-entrant listener does not block the map. The mock records
 * its calls as flags under its own lock.
 */
#include "mqtt/listeners/listeners.h"

namespace nerra::mqtt::listeners {

void MockListener::Close(const CloseFn& close) {
  MutexLock l(mu_);
  serving_ = false;
  if (close) close(id_);
  closed_ = true;
}

Status MockListener::Init(log::Logger, net::Runtime&) {
  if (ErrListen.load()) return Error::New("listen failure");
  MutexLock l(mu_);
  listening_ = true;
  return OkStatus();
}

void MockListener::Serve(Establish) {
  MutexLock l(mu_);
  serving_ = true;
}

bool MockListener::IsServing() const {
  MutexLock l(mu_);
  return serving_;
}

bool MockListener::IsListening() const {
  MutexLock l(mu_);
  return listening_;
}

void Listeners::Add(std::shared_ptr<Listener> l) {
  WriterLock lk(mu_);
  // A listener with an ID already present replaces the old one, which is released but not closed.
  internal_[l->ID()] = std::move(l);
}

std::pair<std::shared_ptr<Listener>, bool> Listeners::Get(const std::string& id) const {
  ReaderLock lk(mu_);
  auto it = internal_.find(id);
  if (it == internal_.end()) return {nullptr, false};
  return {it->second, true};
}

size_t Listeners::Len() const {
  ReaderLock lk(mu_);
  return internal_.size();
}

void Listeners::Delete(const std::string& id) {
  WriterLock lk(mu_);
  internal_.erase(id);
}

void Listeners::Clear() {
  // Declared before the lock, so it is destroyed after the unlock and listener destructors run
  // without mu_ held.
  std::map<std::string, std::shared_ptr<Listener>> gone;
  WriterLock lk(mu_);
  gone.swap(internal_);
}

void Listeners::Serve(const std::string& id, const Establish& establish) {
  auto [l, ok] = Get(id);
  if (ok) l->Serve(establish);
}

void Listeners::ServeAll(const Establish& establish) {
  std::vector<std::string> ids;
  {
    ReaderLock lk(mu_);
    for (const auto& [id, l] : internal_) ids.push_back(id);
  }
  // An ID deleted since the snapshot is skipped, because Serve looks it up again.
  for (const auto& id : ids) Serve(id, establish);
}

void Listeners::Close(const std::string& id, const CloseFn& close) {
  auto [l, ok] = Get(id);
  if (ok) l->Close(close);
}

void Listeners::CloseAll(const CloseFn& close) {
  std::vector<std::string> ids;
  {
    ReaderLock lk(mu_);
    for (const auto& [id, l] : internal_) ids.push_back(id);
  }
  for (const auto& id : ids) Close(id, close);
  ClientsWg.Wait();
}

}  // namespace nerra::mqtt::listeners
