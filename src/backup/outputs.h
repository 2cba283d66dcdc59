// The output files of one container's backup: what may be replaced, and
// how a new one is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/mounts.h"
#include "backup/options.h"
#include "base/result.h"
#include "compress/writer.h"
#include "fsys/pending_file.h"
#include "tar/tar.h"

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

// The --output value that puts the one archive on standard output.
inline constexpr std::string_view kStandardOutput = "-";

// Refuses, before the daemon is asked anything, an --output that cannot
// take the backup: a directory that is missing or no directory; "-" in JSON
// mode, with --all, or with standard output on a terminal; and a
// --compress that is not one of ours or comes without --tar.
Status checkOutputOption(const Options& options);

// Where the output file `name` goes: into the --output directory, else into
// the current one as the bare name.
std::string outputPath(const Options& options, const std::string& name);

// The destination of one archive: a pending file that replaces an older
// backup of the same container only once complete, or standard output.
class ArchiveOutput {
 public:
  // Claims the archive's name in the output directory, checks what an
  // existing file there holds, then starts the pending file; standard
  // output, when it is a regular file, is added to `own` so that the walk
  // leaves it out.
  static Result<ArchiveOutput> start(const Options& options, const std::string& tag,
                                     const std::string& container, OwnFiles& own);

  int fd() const { return file_ ? file_->fd() : 1; }
  // A writer of the archive's tar stream: into the file, or through the
  // compressor when the options ask for one.
  std::unique_ptr<tar::Writer> tarWriter();
  // The name that error texts give.
  const std::string& name() const { return name_; }
  // What the "Created backup:" line shows.
  const std::string& shown() const { return shown_; }
  // The compressor's last blocks are written; then the pending file takes
  // its name, or standard output, when it is a file, is flushed to disk.
  Status commit();

 private:
  ArchiveOutput(std::optional<fsys::LockFile> claim, std::optional<fsys::PendingFile> file,
                std::string name, std::string shown);

  // Held until the pending file has its name.
  std::optional<fsys::LockFile> claim_;
  std::optional<fsys::PendingFile> file_;
  std::string name_;
  std::string shown_;
  std::unique_ptr<compress::Writer> compressor_;
  std::unique_ptr<tar::Sink> sink_;
};

}  // namespace berthstow::backup
