// The volumes and bind sources a restore would write into that are already
// there: looked at before anything is created, so that a restore never
// writes into live or newer data unless the user says what to do with it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "description/description.h"
#include "fsys/contents.h"
#include "restore/daemon.h"
#include "restore/restore.h"

namespace berthstow::restore {

// Whether the restore writes the saved files (from an archive) or only
// creates the container on its volumes (from a description, whose files an
// archiver of the user's may already have put back).
enum class Writes { files, nothing };

// What the restore does with the existing data it may go on with.
struct ExistingData {
  // Progress lines, one per volume or source kept as it is.
  std::vector<std::string> notes;
  // The saved mount sources whose entries are not written.
  std::vector<std::string> keptSources;
  // The directories to empty before the entries are written.
  struct Emptied {
    std::string what;  // "Volume: pgdata", "Bind Source: /srv/conf"
    std::string hostPath;
  };
  std::vector<Emptied> emptied;
};

// Looks at every named volume and bind source of the saved mounts that
// exists: what it holds (counted on the host, links not followed) and which
// containers use it (by the daemon's list). Fails, naming each one and what
// holds it, where `existing` does not allow going on: an archive restore
// refuses one that holds an entry or serves any container, a description
// restore one that a running container uses; replacing is refused while a
// running container uses it, whatever the restore. The archive being read,
// which the restore never writes over, does not count as data where it
// lies, and is never emptied away. Makes nothing.
Result<ExistingData> lookAtExistingData(Daemon& daemon, const description::Backup& backup,
                                        Existing existing, Writes writes,
                                        std::optional<fsys::FileKey> archive = std::nullopt);

// What a restore goes on with once it has looked at what is there.
struct Prepared {
  description::Backup backup;      // the saved one, or its copy's (copy_name.h)
  std::vector<std::string> notes;  // the copy's differences, then what is kept
  ExistingData existing;
  // The original's mounts, for a copy.
  std::optional<std::vector<api::MountPoint>> oldMounts{};
};

// The copy's description when the options name one, the restore's first
// line, then the look above at what its volumes and sources hold.
Result<Prepared> prepareRestore(Daemon& daemon, const description::Backup& backup,
                                const Options& options, Writes writes,
                                std::optional<fsys::FileKey> archive = std::nullopt);

// Empties the directories to be replaced, one progress line each; a link
// inside is removed, never followed (fsys/contents.h).
Status emptyReplaced(const ExistingData& data);

// 1021 as "1,021".
std::string withThousands(std::uint64_t n);

}  // namespace berthstow::restore
