// Local service registration: a service on the node's host names itself and is enrolled, placed
// at the path it declares, on first contact.
#include "base/ulid.h"
#include "registry/registry.h"

namespace nerra::registry {

std::string NewULID() { return NewUlidString(); }

// Splits on slashes and keeps the non-empty segments, so "/a//b/" becomes "a/b" and "" or "///"
// becomes "". When no slash is left, slash is set to the path's end and pos moves one past it,
// which ends the loop.
std::string NormalizeMount(std::string_view path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) {
      if (!out.empty()) out.push_back('/');
      out.append(path.substr(pos, slash - pos));
    }
    pos = slash + 1;
  }
  return out;
}

// An empty mount yields an empty element, which enrolls the service unplaced. The callback is
// copied under the lock and called after its release, so authoring never runs with mu_ held.
Result<std::string> Manager::ElementFor(std::string_view mount) {
  if (mount.empty()) return std::string();
  AuthorFn author;
  {
    ReaderLock lock(mu_);
    author = author_;
  }
  if (!author) return Error::New("register: mount authoring is not wired at this node");
  auto id = author(mount);  // as declared: the configure executor takes the path as given
  if (!id.ok()) {
    return Error::Wrapping(
        fmt::format("register: could not author {}: {}", mount, id.error().message()), id.error());
  }
  return std::move(*id);
}

EntryPtr Manager::Registered(std::string_view name, std::string_view mount) const {
  if (name.empty()) return nullptr;
  EntryPtr known = ByName(name);
  if (known == nullptr || mount.empty()) return known;
  std::optional<std::string> bound;
  {
    ReaderLock lock(mu_);
    bound = MountOfLocked(*known);
  }
  // The declared path is normalized before comparing, so "/a/b/" agrees with a bound "a/b". A
  // mismatch is only logged, and the caller still gets the existing entry.
  if (bound.has_value() && *bound != NormalizeMount(mount)) {
    log_.Info("local service declares a mount it is not bound to — the entry wins",
              {{"name", name}, {"declared", mount}, {"bound", *bound}});
  }
  return known;
}

// Repeating a call with the same name returns the existing entry and authors nothing. If two first
// calls overlap, EnrollLocked refuses the later one, because the name already belongs to another
// ULID.
Result<EntryPtr> Manager::Register(std::string_view name, std::string_view mount) {
  if (name.empty()) return Error::New("register: a local service needs a name");
  if (EntryPtr known = Registered(name, mount)) return known;
  NERRA_ASSIGN_OR_RETURN(std::string element, ElementFor(mount));
  uns::Entry entry;
  entry.ulid = NewULID();
  entry.kind = uns::EntryKind::kLocal;
  entry.name = std::string(name);
  entry.element = std::move(element);
  NERRA_ASSIGN_OR_RETURN(Enrolled enrolled, Enroll(entry.ToJSON()));
  log_.Info("local service registered",
            {{"name", name}, {"ulid", enrolled.ulid}, {"element", entry.element}});
  EntryPtr made = Get(enrolled.ulid);
  if (made == nullptr) {
    // Revoked between the enrolment and this lookup: answer what was enrolled.
    made = std::make_shared<const uns::Entry>(std::move(entry));
  }
  return made;
}

}  // namespace nerra::registry
