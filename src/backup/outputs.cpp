/*
 * Guards the output files of one container's backup and carries an archive from its first byte to
 * its final name. For an archive file, ArchiveOutput::start locks the tag, sweeps leftover
 * temporary files, checks what already holds the name, creates the pending file and, if asked,
 * puts a compressor on its descriptor. tarWriter() then gives the stream and commit() ends it.
 * What these steps open is recorded in the caller's OwnFiles, which the walk of the mounts
 * consults.
 */
#include "backup/outputs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/interrupt.h"
#include "base/output.h"
#include "base/threads.h"
#include "compress/reader.h"
#include "description/description.h"
#include "fsys/fsys.h"
#include "tar/tar.h"

namespace berthstow::backup {

namespace {

using description::kArchiveEntry;

// Quotes a container name for messages without its leading slash: "/web" and "web" both show as
// "web".
std::string shown(const std::string& name) {
  return "\"" + (name.starts_with('/') ? name.substr(1) : name) + "\"";
}

unexpected<Error> notABackup(const std::string& path, const std::string& why) {
  return fail("refusing to replace " + path + ": it is not a backup (" + why + ")");
}

// Reads to the end of the file or to `limit` bytes, whichever comes first. A shorter result is no
// error, so callers compare or decode what they got.
Result<std::string> readUpTo(int fd, const std::string& path, std::size_t limit) {
  std::string bytes;
  char buf[32 * 1024];
  while (bytes.size() < limit) {
    // Asks for no more than is still wanted: with a limit of 40000, a full first read of 32768
    // leaves 7232 for the second.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fsys::sysError("read", path));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The description held by an archive's first entry.
Result<std::string> firstEntry(int fd, const std::string& path) {
  tar::Reader reader(fd, path, tar::ReadAhead::headers);
  auto first = reader.next();
  if (!first) return unexpected(first.error());
  // next() can succeed without an entry, so that is tested before the name is looked at.
  if (!*first || (*first)->name != kArchiveEntry) {
    return fail("its first entry is not container.json");
  }
  // The size comes from the entry's header, so an oversized description is refused before any of
  // it is held in memory.
  if ((*first)->size > description::kMaxSize) return fail("container.json is too large");
  std::string bytes;
  char buf[32 * 1024];
  for (;;) {
    auto n = reader.read(buf, sizeof buf);
    if (!n) return unexpected(n.error());
    if (*n == 0) return bytes;
    bytes.append(buf, *n);
  }
}

// Decodes the start of a compressed stream into memory, at most `limit`
// bytes, and reads the first entry from there.
Result<std::string> firstEntryOfStart(compress::Reader& decoded, const std::string& path,
                                      std::size_t limit) {
  // tar::Reader is given a descriptor here, so the decoded bytes go into an anonymous memory file
  // that has no name on disk.
  fsys::Fd memory(::memfd_create("archive-start", MFD_CLOEXEC));
  if (!memory) return fail(fsys::sysError("memfd_create", path));
  std::string buf(64 * 1024, '\0');
  for (std::size_t held = 0; held < limit;) {
    auto n = decoded.read(buf.data(), std::min(buf.size(), limit - held));
    if (!n) return unexpected(n.error());
    if (*n == 0) break;
    if (auto st = fsys::writeAll(memory.get(), std::string_view(buf.data(), *n), path); !st) {
      return unexpected(st.error());
    }
    held += *n;
  }
  ::lseek(memory.get(), 0, SEEK_SET);
  // The writes left the offset at the end of the memory file; without the seek back to 0 the
  // reader would find nothing.
  return firstEntry(memory.get(), path);
}

// The description of a plain or compressed archive. A description is small
// and comes first: the start of the stream tells it, and only a large one
// has more decoded.
Result<std::string> archiveDescription(int fd, const std::string& path) {
  auto decoded = compress::Reader::open(fd, path);
  if (!decoded) return unexpected(decoded.error());
  if ((*decoded)->form() == compress::Form::plain) {
    // Finding out the form can have moved the offset, so the plain archive is read from its
    // beginning.
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail(fsys::sysError("seek", path));
    return firstEntry(fd, path);
  }
  // 1 MiB of decoded data, at most sixteen full reads of the 64 KiB buffer when the description is
  // within it.
  constexpr std::size_t kStart = 1 << 20;
  auto bytes = firstEntryOfStart(**decoded, path, kStart);
  // A failure may only mean that the description runs past the first 1 MiB, so it is tried once
  // more with a higher limit, unless the reader's offset is 0.
  if (bytes || (*decoded)->offset() == 0) return bytes;
  // Read again from the start, far enough for the largest description.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(fsys::sysError("seek", path));
  auto again = compress::Reader::open(fd, path);
  if (!again) return unexpected(again.error());
  // The extra 1 MiB leaves room for the tar headers that surround a description of the largest
  // size.
  return firstEntryOfStart(**again, path, static_cast<std::size_t>(description::kMaxSize) + kStart);
}

// Tells two refusals apart: bytes that do not decode are no backup, while a decoded description
// with another name is someone else's. The names are compared whole, as recorded.
Status checkContainer(const std::string& path, const std::string& bytes,
                      const std::string& container) {
  auto recorded = description::decodeDescription(bytes);
  if (!recorded) return notABackup(path, recorded.error().message);
  if (recorded->Name != container) {
    return fail("refusing to replace " + path + ": it holds the backup of container " +
                shown(recorded->Name) + ", not of " + shown(container));
  }
  return {};
}

}  // namespace

// A missing file passes, since there is nothing to replace. The checks after the open all work on
// the one descriptor, so type, size and content belong to the same file even if the name changes
// hands meanwhile.
Status checkReplaceable(const std::string& path, OutputKind kind, const std::string& container,
                        const std::string& descriptionName, OwnFiles& own) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP instead of opening its target. O_NONBLOCK
  // keeps a FIFO without a writer from blocking the open; the S_ISREG test then refuses it.
  auto file = fsys::openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (file.error().code == ENOENT) return {};
    if (file.error().code == ELOOP) return notABackup(path, "a symbolic link");
    return unexpected(file.error());
  }
  struct stat info;
  if (::fstat(file->get(), &info) != 0) return fail(fsys::sysError("fstat", path));
  if (!S_ISREG(info.st_mode)) return notABackup(path, "not a regular file");
  // The old file keeps its name while the new one is written, so the walk would meet it in a mount
  // that holds the output directory.
  own.add(info);
  switch (kind) {
    case OutputKind::archive: {
      auto bytes = archiveDescription(file->get(), path);
      // Whatever stops the archive from being read, a read error included, counts as not being a
      // backup; the other two kinds pass a read error on as it is.
      if (!bytes) return notABackup(path, bytes.error().message);
      return checkContainer(path, *bytes, container);
    }
    case OutputKind::description: {
      // Tested before the read, which would otherwise cut a longer file at the limit without a
      // word. A file of exactly kMaxSize bytes is still read whole.
      if (info.st_size > description::kMaxSize) return notABackup(path, "too large");
      auto bytes = readUpTo(file->get(), path, static_cast<std::size_t>(description::kMaxSize));
      if (!bytes) return unexpected(bytes.error());
      return checkContainer(path, *bytes, container);
    }
    case OutputKind::fileList: {
      // The newline is part of the comparison. For "web.backup.json" 16 bytes are read, and a
      // first line "web.backup.json.old" fails on the last of them.
      const std::string want = descriptionName + "\n";
      auto head = readUpTo(file->get(), path, want.size());
      if (!head) return unexpected(head.error());
      if (*head != want) return notABackup(path, "its first line is not " + descriptionName);
      return {};
    }
  }
  return {};
}

// `outputs` must not be empty, as its first name goes into the interrupt message. The caller has
// to keep the returned lock for as long as it writes.
Result<fsys::LockFile> claimOutputs(const std::string& tag, const std::string& container,
                                    const std::vector<std::string>& outputs, OwnFiles& own) {
  if (auto st = interrupt::check("before writing " + outputs.front()); !st) {
    return unexpected(st.error());
  }
  // Beside the outputs, hidden like their temporary files.
  const auto slash = tag.rfind('/');
  // The tag "out/web" splits into "out/" and "web" and gives the lock "out/.web.lock"; a bare
  // "web" gives ".web.lock".
  const std::string dir = slash == std::string::npos ? "" : tag.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? tag : tag.substr(slash + 1);
  // Cutting the base at 200 bytes keeps the lock's file name to at most 206, under the usual limit
  // of 255.
  const std::string lockName = dir + "." + base.substr(0, 200) + ".lock";
  auto lock = fsys::LockFile::tryTake(lockName);
  if (!lock) return unexpected(lock.error());
  // Two levels of result: the outer one fails on an error, the inner one is empty when another run
  // holds the lock.
  if (!*lock) {
    return fail("another backup of " + shown(container) +
                " is running in this directory (it holds " + lockName +
                "); not starting a second one");
  }
  own.add((*lock)->identity());
  for (const auto& output : outputs) {
    // Done only with the lock held; before that, a temporary file could belong to a run still
    // writing it.
    auto removed = fsys::removeAbandoned(output);
    if (!removed) return unexpected(removed.error());
    for (const auto& name : *removed) {
      output::labelled("Removed the unfinished file of an interrupted backup:", name);
    }
  }
  return std::move(**lock);
}

// A step that succeeded stays a success even if a signal has arrived meanwhile; only a failure is
// replaced.
Status interruptedWhile(Status failed, const std::string& output) {
  if (failed || !interrupt::requested()) return failed;
  return unexpected(interrupt::error("while writing " + output));
}

Result<fsys::PendingFile> startOutput(const std::string& path, OwnFiles& own) {
  auto file = fsys::PendingFile::create(path);
  if (!file) return file;
  own.add(file->identity());
  return file;
}

Status checkOutputOption(const Options& options) {
  if (!options.compress.empty()) {
    if (!options.tar) return fail("--compress compresses an archive: it needs --tar");
    // Parsed here just to refuse bad settings early; start() parses the text again for its own
    // use.
    if (auto settings = compress::parseSettings(options.compress); !settings) {
      return unexpected(settings.error());
    }
  }
  if (options.output.empty()) return {};
  if (options.output == kStandardOutput) {
    if (!options.tar) return fail("--output - writes an archive: it needs --tar");
    if (options.all) return fail("--output - holds one archive: it cannot be used with --all");
    if (::isatty(STDOUT_FILENO)) {
      return fail(
          "refusing to write an archive to a terminal: redirect standard output or give "
          "--output a directory");
    }
    return {};
  }
  struct stat info;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(options.output.c_str(), &info) != 0) {
    if (errno == ENOENT) return fail("--output " + options.output + ": no such directory");
    return fail(fsys::sysError("stat", options.output));
  }
  if (!S_ISDIR(info.st_mode)) return fail("--output " + options.output + ": not a directory");
  return {};
}

// "out" and "out/" both turn "web.tar" into "out/web.tar".
std::string outputPath(const Options& options, const std::string& name) {
  if (options.output.empty()) return name;
  if (options.output.ends_with('/')) return options.output + name;
  return options.output + "/" + name;
}

// `claim` and `file` are given together or not at all. Without a file, fd() and commit() turn to
// standard output.
ArchiveOutput::ArchiveOutput(std::optional<fsys::LockFile> claim,
                             std::optional<fsys::PendingFile> file, std::string name,
                             std::string shown)
    : claim_(std::move(claim)),
      file_(std::move(file)),
      name_(std::move(name)),
      shown_(std::move(shown)) {}

Result<ArchiveOutput> ArchiveOutput::start(const Options& options, const std::string& tag,
                                           const std::string& container, OwnFiles& own) {
  std::optional<compress::Settings> settings;
  std::string archive = description::archiveName(tag);
  if (!options.compress.empty()) {
    auto parsed = compress::parseSettings(options.compress);
    if (!parsed) return unexpected(parsed.error());
    settings = *parsed;
    archive += compress::fileSuffix(settings->method);
  }
  // Takes a destination that is already open, because the compressor writes to its descriptor.
  // Without settings it is passed through unchanged.
  auto started = [&](ArchiveOutput out) -> Result<ArchiveOutput> {
    if (!settings) return out;
    // On as many threads as the backup reads files with.
    settings->threads = workerThreads(16);
    auto compressor = compress::Writer::create(out.fd(), out.name(), *settings);
    if (!compressor) return unexpected(compressor.error());
    out.compressor_ = std::move(*compressor);
    return out;
  };
  if (options.output == kStandardOutput) {
    // A stream names no file that another run could write too.
    const std::string name = "standard output";
    // This way skips claimOutputs(), which otherwise makes this check.
    if (auto st = interrupt::check("before writing " + name); !st) return unexpected(st.error());
    struct stat info;
    // Redirected to a file, the stream may land inside a mount being walked. A failing fstat is
    // passed over here, as commit() reports it.
    if (::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode)) own.add(info);
    // The stream has no name of its own; the line tells what to call it.
    return started(ArchiveOutput(std::nullopt, std::nullopt, name, name + " (" + archive + ")"));
  }
  const std::string path = outputPath(options, archive);
  // The lock is named after the tag, not the archive, so a plain and a compressed run of one tag
  // exclude each other.
  auto claim = claimOutputs(outputPath(options, tag), container, {path}, own);
  if (!claim) return unexpected(claim.error());
  // Comes before startOutput(), so a refusal leaves no pending file behind.
  if (auto st = checkReplaceable(path, OutputKind::archive, container, "", own); !st) {
    return unexpected(st.error());
  }
  // The old archive keeps its name until the new one is whole and on disk.
  auto file = startOutput(path, own);
  if (!file) return unexpected(file.error());
  return started(ArchiveOutput(std::move(*claim), std::move(*file), path, path));
}

namespace {

// Passes the tar stream on to the compressor, which it only refers to and which must outlive it.
class CompressorSink final : public tar::Sink {
 public:
  explicit CompressorSink(compress::Writer& writer) : writer_(writer) {}
  Status write(std::string_view data) override { return writer_.write(data); }

 private:
  compress::Writer& writer_;
};

}  // namespace

// With a compressor, the writer works through sink_, which this object owns: it must not outlive
// this object, and a second call replaces the sink under an earlier writer.
std::unique_ptr<tar::Writer> ArchiveOutput::tarWriter() {
  if (!compressor_) return std::make_unique<tar::Writer>(fd(), name_);
  sink_ = std::make_unique<CompressorSink>(*compressor_);
  return std::make_unique<tar::Writer>(*sink_, name_);
}

Status ArchiveOutput::commit() {
  // The compressor ends first, since its last blocks must be in the file before the file takes its
  // name.
  if (compressor_) {
    if (auto st = compressor_->finish(); !st) return st;
  }
  if (file_) return file_->commit();
  struct stat info;
  if (::fstat(STDOUT_FILENO, &info) != 0) return fail(fsys::sysError("fstat", name_));
  // Only a regular file is synced: fsync fails on a pipe, which would turn a good backup into an
  // error.
  if (S_ISREG(info.st_mode) && ::fsync(STDOUT_FILENO) != 0) {
    return fail(fsys::sysError("fsync", name_));
  }
  return {};
}

}  // namespace berthstow::backup
