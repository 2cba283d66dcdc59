// The archive writer of one container's backup, given the options and the
// place that holds the archive's writer while it is written.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "backup/options.h"
#include "base/result.h"
#include "description/description.h"
#include "tar/tar.h"

namespace berthstow::backup {

// Writes <filename>.tar: the description entry, then an entry for every
// path the walks of the record's mounts visit. `tw` holds the writer from
// the first entry on and is empty again when this returns.
Status backupTar(const Options& options, std::unique_ptr<tar::Writer>& tw,
                 const std::string& filename, const description::Backup& backup);
// The walk callback of archive mode for a path opened by its name: the
// entry goes to `tw`.
Status collectFileTar(const Options& options, tar::Writer& tw, const std::string& path,
                      const struct stat* info, const Error* err);

}  // namespace berthstow::backup
