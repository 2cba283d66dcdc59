// Restoring from a description file: the container is re-created, and no
// file is written, as a description carries no file contents.
#include <string>

#include "description/description.h"
#include "fsys/fsys.h"
#include "restore/created.h"
#include "restore/existing_data.h"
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
  auto id = createContainer(daemon, prepared->backup, {}, prepared->notes);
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
