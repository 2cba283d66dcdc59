// The output files of one container's backup: what may be replaced, and
// how a new one is started.
#pragma once

#include <string>
#include <vector>

#include "backup/mounts.h"
#include "base/result.h"
#include "fsys/pending_file.h"

namespace berthstow::backup {

// What an existing file at an output's name must be for the backup to
// replace it: a backup of the same container.
enum class OutputKind {
  archive,      // <tag>.tar: its first entry is the description
  description,  // <tag>.backup.json
  fileList,     // <tag>.backup.files: its first line names the description
};

// Refuses to replace a file that is another container's backup or no
// backup of ours. `container` is the name the new backup records; a file
// list, which records no name, is checked against `descriptionName`. An
// existing file is added to `own`.
Status checkReplaceable(const std::string& path, OutputKind kind, const std::string& container,
                        const std::string& descriptionName, OwnFiles& own);

// Claims a backup's outputs for this run: an exclusive lock per tag in the
// working directory, held until the new files have their names, so that a
// second run of the same backup refuses at once rather than writing the
// same files. Under the lock, the temporary files that killed runs left of
// these outputs are removed, one line each. The lock file is added to
// `own`.
Result<fsys::LockFile> claimOutputs(const std::string& tag, const std::string& container,
                                    const std::vector<std::string>& outputs, OwnFiles& own);

// A step that a signal ended fails with whatever it met first; the run
// reports the signal instead, naming the output it was writing:
// "interrupted by SIGTERM while writing web.tar".
Status interruptedWhile(Status failed, const std::string& output);

// Creates the temporary file of an output and adds it to `own`.
Result<fsys::PendingFile> startOutput(const std::string& path, OwnFiles& own);

}  // namespace berthstow::backup
