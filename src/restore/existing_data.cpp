/*
 * Finds out, ahead of a restore, which volumes and bind sources named in the saved mounts are
 * already on this host, what they hold and which containers use them. A list of places is gathered
 * from the backup, cut down to those that exist, then filled in with contents and users. The
 * user's choice to refuse, keep or replace turns that list into either one error naming the places
 * at fault or lists of what to keep and what to empty. Deletion waits for the last function, which
 * works from the finished list, so a refusal comes before any file is removed.
 */
#include "restore/existing_data.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "api/types.h"
#include "base/output.h"
#include "fsys/contents.h"
#include "fsys/fsys.h"
#include "restore/copy_name.h"
#include "restore/paths.h"

namespace berthstow::restore {
namespace {

// A volume or bind source that the restore would write into and that is
// there already.
struct Place {
  bool volume = false;
  std::string name{};      // the volume's name, or the bind source
  std::string hostPath{};  // where its files are on this host
  // The Source of each saved mount that led here, as the backup spells it; for a volume it can
  // differ from hostPath.
  std::vector<std::string> savedSources{};
  bool isDirectory = false;
  bool holdsArchive = false;  // the archive being read lies in it
  std::string holds{};        // what it holds, or empty when nothing
  std::vector<std::string> users{};
  bool usedByRunning = false;

  std::string label() const { return (volume ? "volume " : "bind source ") + name; }
  std::string title() const { return (volume ? "Volume: " : "Bind Source: ") + name; }
  // A stopped container's claim is enough, even on an empty place.
  bool inUse() const { return !users.empty() || !holds.empty(); }
};

std::string entries(std::uint64_t n) {
  return n == 1 ? "holds 1 entry" : "holds " + withThousands(n) + " entries";
}

// What lies at the host path; empty for nothing (no entry below a
// directory, an empty file, nothing there at all).
// The host path is resolved as the daemon resolves a mount's source (a link
// naming it is followed); a path that cannot be resolved holds nothing here,
// and the restore's own steps report why.
Result<std::string> contentsOf(Place& p, bool count, std::optional<fsys::FileKey> archive) {
  struct stat st;
  if (::stat(p.hostPath.c_str(), &st) != 0) return std::string();
  if (S_ISDIR(st.st_mode)) {
    p.isDirectory = true;
    // Without a count a directory passes as empty and holdsArchive stays false; only its users can
    // then matter.
    if (!count) return std::string();
    auto n = fsys::countEntries(p.hostPath, archive);
    if (!n) return unexpected(n.error());
    p.holdsArchive = n->metExcept;
    return n->entries == 0 ? std::string() : entries(n->entries);
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_size == 0) return std::string();
    return "holds a file of " + withThousands(static_cast<std::uint64_t>(st.st_size)) + " bytes";
  }
  return std::string("is a special file");
}

// Merges mounts by kind and name: a volume "data" mounted at two paths becomes one place with two
// saved sources, so it is reported once.
void addSource(std::vector<Place>& places, bool volume, const std::string& name,
               const std::string& savedSource) {
  for (auto& p : places) {
    if (p.volume == volume && p.name == name) {
      p.savedSources.push_back(savedSource);
      return;
    }
  }
  places.push_back(Place{.volume = volume, .name = name, .savedSources = {savedSource}});
}

// The named volumes and bind sources the saved mounts write into.
std::vector<Place> placesOf(const description::Backup& backup) {
  std::vector<Place> places;
  if (!backup.Mounts) return places;
  for (const auto& m : *backup.Mounts) {
    if (m.Type == "volume" && api::isNamedVolume(m.Name)) addSource(places, true, m.Name, m.Source);
    if (m.Type == "bind" && !m.Source.empty()) addSource(places, false, m.Source, m.Source);
  }
  return places;
}

// Keeps the places that exist, with their host paths.
Status findExisting(Daemon& daemon, std::vector<Place>& places) {
  // Places are moved out one by one, so after an error the caller's vector holds emptied elements
  // and must not be used.
  std::vector<Place> found;
  for (auto& p : places) {
    if (p.volume) {
      auto inspected = daemon.volumeInspect(p.name);
      if (!inspected) return unexpected(inspected.error());
      // A failed inspection ends the search, while a successful one with no volume in it only
      // drops the place.
      if (!*inspected) continue;
      p.hostPath = (*inspected)->textOf("Mountpoint");
    } else {
      struct stat st;
      if (::stat(p.name.c_str(), &st) != 0) continue;  // made by the restore, or refused there
      p.hostPath = p.name;
    }
    found.push_back(std::move(p));
  }
  places = std::move(found);
  return {};
}

bool overlaps(std::string_view a, std::string_view b) { return liesUnder(a, b) || liesUnder(b, a); }

// A volume matches by name, and any mount also by path: a bind of a directory above or below the
// volume's Mountpoint counts as use. Empty paths are left out of the comparison.
bool uses(const api::MountPoint& m, const Place& p) {
  if (p.volume && m.Type == "volume" && m.Name == p.name) return true;
  return !m.Source.empty() && !p.hostPath.empty() && overlaps(m.Source, p.hostPath);
}

std::string containerName(const api::ContainerSummary& c) {
  if (c.Names && !c.Names->empty()) {
    std::string_view name = c.Names->front();
    if (name.starts_with('/')) name.remove_prefix(1);
    return std::string(name);
  }
  return c.Id.substr(0, 12);
}

// The daemon's word for a container's state, as a user reads it.
std::string stateText(const std::string& state) {
  if (state == "exited") return "stopped";
  if (state.empty()) return "not running";
  return state;
}

// A paused container still has its processes and a restarting one will soon have them again, so
// both count as running.
bool live(const std::string& state) {
  return state == "running" || state == "paused" || state == "restarting";
}

// Who uses each place: the list's mounts, or an inspection's for an engine
// that leaves them out of its list.
Status findUsers(Daemon& daemon, std::vector<Place>& places) {
  auto listed = daemon.containerList();
  if (!listed) return unexpected(listed.error());
  for (const auto& c : *listed) {
    std::vector<api::MountPoint> mounts;
    // Only a missing list leads to an inspection; an empty one means the container has no mounts.
    if (c.Mounts) {
      mounts = *c.Mounts;
    } else {
      auto inspected = daemon.containerInspect(c.Id);
      if (!inspected) return unexpected(inspected.error());
      mounts = inspected->Mounts.value_or(std::vector<api::MountPoint>{});
    }
    for (auto& p : places) {
      // Gathered over all mounts first, so that a container reaching the place through several of
      // them is named once.
      bool used = false;
      for (const auto& m : mounts) used = used || uses(m, p);
      if (!used) continue;
      p.users.push_back("container " + containerName(c) + " (" + stateText(c.State) + ")");
      p.usedByRunning = p.usedByRunning || live(c.State);
    }
  }
  return {};
}

// Gives, for example, "volume data: used by container web (running), holds 3 entries".
std::string describe(const Place& p) {
  std::string text = p.label() + ":";
  if (!p.users.empty()) {
    text += " used by ";
    for (std::size_t i = 0; i < p.users.size(); ++i) text += (i ? ", " : "") + p.users[i];
  }
  if (!p.holds.empty()) text += (p.users.empty() ? " " : ", ") + p.holds;
  return text;
}

Error refusal(const std::string& head, const std::vector<const Place*>& places,
              const std::string& choices) {
  std::string text = head;
  for (const Place* p : places) text += "\n  " + describe(*p);
  return Error{text + "\n" + choices};
}

}  // namespace

std::string withThousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so the positions still to come do not shift: 1234567 becomes 1234,567
  // and then 1,234,567. Stopping at 3 keeps 100 from getting a leading comma.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

Result<ExistingData> lookAtExistingData(Daemon& daemon, const description::Backup& backup,
                                        Existing existing, Writes writes,
                                        std::optional<fsys::FileKey> archive) {
  if (writes == Writes::nothing && existing == Existing::replace) {
    return fail(
        "--existing replace needs an archive: a restore from a description writes no files to "
        "replace what is there with");
  }
  std::vector<Place> places = placesOf(backup);
  if (auto found = findExisting(daemon, places); !found) return unexpected(found.error());
  if (places.empty()) return ExistingData{};
  for (auto& p : places) {
    auto holds = contentsOf(p, writes == Writes::files, archive);
    if (!holds) return unexpected(holds.error());
    p.holds = std::move(*holds);
  }
  if (auto users = findUsers(daemon, places); !users) return unexpected(users.error());

  // Points into places, which must not grow or be reordered from here on.
  std::vector<const Place*> refused;
  // With no files to write, only sharing with a running container is refused; contents and stopped
  // users do not matter. Replace was turned away at the top, so what is left after keep is refuse.
  if (writes == Writes::nothing) {
    if (existing == Existing::keep) return ExistingData{};
    for (const auto& p : places) {
      if (p.usedByRunning) refused.push_back(&p);
    }
    if (refused.empty()) return ExistingData{};
    return unexpected(refusal(
        "refusing to create the container on data that a running container uses:", refused,
        "Choose --existing keep to share it as it is, or --name NEW to create a copy on volumes "
        "of its own"));
  }

  ExistingData data;
  for (const auto& p : places) {
    if (!p.inUse()) continue;
    switch (existing) {
      case Existing::refuse:
        refused.push_back(&p);
        break;
      case Existing::keep:
        data.notes.push_back("Keeping " + p.title() +
                             ": its files are not restored from this archive");
        // All saved spellings go in, since one kept place may stand for several saved mounts.
        data.keptSources.insert(data.keptSources.end(), p.savedSources.begin(),
                                p.savedSources.end());
        break;
      case Existing::replace:
        // Checked before the running users and returned at once: emptying this place would delete
        // the archive before it is read.
        if (p.holdsArchive) {
          return fail("refusing to empty " + p.label() +
                      ": the archive being read lies in it; restore from a copy of the archive "
                      "kept elsewhere");
        }
        if (p.usedByRunning) {
          // Anything but a directory, such as a bind source that is a single file, is not listed
          // for emptying.
          refused.push_back(&p);
        } else if (p.isDirectory) {
          data.emptied.push_back({p.title(), p.hostPath});
        }
        break;
    }
  }
  // One refused place stops the whole restore, and the notes and lists gathered for the others are
  // dropped with it.
  if (refused.empty()) return data;
  if (existing == Existing::replace) {
    return unexpected(refusal(
        "refusing to empty data that a running container uses:", refused,
        "Stop that container first, or choose --existing keep to use it as it is and restore "
        "none of its files, or --name NEW to restore a copy beside it"));
  }
  // Reached only with refuse, as keep adds nothing to the refused places.
  return unexpected(refusal(
      "refusing to restore into data that is already there:", refused,
      "Choose --existing keep to use it as it is and restore none of its files, --existing "
      "replace to empty it and restore the archive's (not while a running container uses it), "
      "or --name NEW to restore a copy beside it"));
}

Result<Prepared> prepareRestore(Daemon& daemon, const description::Backup& backup,
                                const Options& options, Writes writes,
                                std::optional<fsys::FileKey> archive) {
  Prepared p;
  if (options.copyName.empty()) {
    p.backup = backup;
  } else {
    Copy copy = copyOf(backup, options.copyName);
    // The mounts as they were before the copy; the checks below look at the copy's own mounts
    // instead.
    p.oldMounts = backup.Mounts;
    p.backup = std::move(copy.backup);
    p.notes = std::move(copy.notes);
  }
  announceContainer(p.backup);
  auto existing = lookAtExistingData(daemon, p.backup, options.existing, writes, archive);
  if (!existing) return unexpected(existing.error());
  p.existing = std::move(*existing);
  // Notes about the copy come first, then those about kept places, which also stay in p.existing.
  p.notes.insert(p.notes.end(), p.existing.notes.begin(), p.existing.notes.end());
  return p;
}

// Must run only after the checks have passed. It stops at the first failure, and places emptied
// before that stay empty.
Status emptyReplaced(const ExistingData& data) {
  for (const auto& e : data.emptied) {
    auto removed = fsys::removeContents(e.hostPath);
    if (!removed) return unexpected(removed.error());
    // The count can be 0: an empty directory that a stopped container uses is on the list too.
    output::line("Emptied " + e.what + ": " +
                 (*removed == 1 ? std::string("1 entry") : withThousands(*removed) + " entries") +
                 " removed");
  }
  return {};
}

}  // namespace berthstow::restore
