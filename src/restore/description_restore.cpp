// Restoring from a description file: the container is re-created, and no
// file is written, as a description carries no file contents. Its files are
// those an external archiver put back at the saved host paths: a named
// volume's are found under its name, and an anonymous volume is made again
// under its saved name when no volume has that name, so that its files are
// found too (a copy under another name gets fresh volumes instead).
#include <set>
#include <string>

#include "description/description.h"
#include "fsys/fsys.h"
#include "restore/created.h"
#include "restore/existing_data.h"
#include "restore/host_settings.h"
#include "restore/restore.h"

namespace berthstow::restore {

namespace {

Status restoreDescription(Daemon& daemon, Created& created, const std::string& file,
                          const Options& options) {
  auto bytes = fsys::readFile(file);
  if (!bytes) return unexpected(bytes.error());
  auto backup = description::decodeDescription(*bytes);
  if (!backup) return unexpected(backup.error());
  auto prepared = prepareRestore(daemon, *backup, options, Writes::nothing);
  if (!prepared) return unexpected(prepared.error());
  created.missingPaths(prepared->backup);
  std::set<std::string> anonymousByName;
  if (options.copyName.empty()) {
    auto free = freeAnonymousVolumes(daemon, prepared->backup);
    if (!free) return unexpected(free.error());
    anonymousByName = std::move(*free);
  }
  auto id = createContainer(daemon, prepared->backup, {}, prepared->notes, anonymousByName,
                            prepared->oldMounts);
  if (!id) return unexpected(id.error());
  created.complete();
  if (options.start) return startContainer(daemon, *id);
  return {};
}

}  // namespace

Status restore(Daemon& daemon, const std::string& file, const Options& options) {
  Created created;
  RecordingDaemon recording(daemon, created);
  return created.finish(daemon, restoreDescription(recording, created, file, options), file);
}

}  // namespace berthstow::restore
