/*
 * Backs up one container or each one the daemon lists. The inspection reply becomes a description
 * record with the image's name resolved; then, inside aroundFiles, the record goes either to the
 * archive writer or into a description file with a file list beside it. For that list walkMounts
 * calls collectFile, which appends to the path list shared through RunState. The list is emptied
 * at the start of each container, so it holds one container's paths at a time. The first error
 * ends the run, also when several containers are being backed up.
 */
#include "backup/container_backup.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.h"
#include "backup/exec.h"
#include "backup/hold.h"
#include "backup/host_settings.h"
#include "backup/mounts.h"
#include "backup/outputs.h"
#include "base/interrupt.h"
#include "base/output.h"
#include "base/text.h"
#include "fsys/fsys.h"
#include "proc/proc.h"

namespace berthstow::backup {

namespace {

// The daemon's names begin with "/" and its IDs have 64 digits; a reply that
// breaks either rule still gets a line showing what it holds.
std::string creatingLine(const std::string& name, const std::string& image, const std::string& id) {
  std::string_view shownName = name;
  // Drops the first character whatever it is, so "/web" is shown as "web". The test is needed
  // because remove_prefix on an empty view is undefined.
  if (!shownName.empty()) shownName.remove_prefix(1);
  std::string_view shortId = std::string_view(id).substr(0, 12);
  std::string line = "Creating backup of ";
  line.append(shownName).append(" (").append(image).append(", ").append(shortId).append(")");
  return line;
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty: it would match at every position and the
// loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

Status launch(const std::string& launchText, const std::string& tag, const std::string& listName) {
  std::string command = launchText;
  replaceAll(command, "%tag", tag);
  replaceAll(command, "%list", listName);
  output::line("Launching external command and waiting for it to finish:");
  output::line(command);
  // The command may run for a long time; the user should see why we wait.
  output::flush();
  return proc::run(splitAtSpaces(command));
}

// One write per 64 KiB of lines rather than one per path.
Status writeFileList(int fd, const std::string& listName, const std::string& firstLine,
                     const PathList& paths) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buffer = firstLine + "\n";
  for (const auto& path : paths) {
    buffer.append(path).push_back('\n');
    // Tested after a whole line is added, so a write can exceed the chunk size by part of a line
    // but does not split one.
    if (buffer.size() >= kChunk) {
      if (auto st = fsys::writeAll(fd, buffer, listName); !st) return st;
      buffer.clear();
    }
  }
  // Writes what is left, which is the first line alone when there are no paths. The buffer is
  // empty here if the last path triggered a write.
  return fsys::writeAll(fd, buffer, listName);
}

// Both files are written under temporary names and take their final names
// together once the file list is complete, so that a failed walk leaves an
// older backup's pair as it was.
Status backupJson(const Options& options, PathList& paths, const std::string& tag,
                  const description::Backup& record) {
  // Encoded before an output is claimed or started, so a record that cannot be encoded leaves the
  // existing files alone.
  auto bytes = description::encodeDescription(record);
  if (!bytes) return unexpected(bytes.error());
  // The list's first line names the description as a bare name: the two
  // files lie side by side wherever they are moved.
  const std::string bareJsonName = description::descriptionFileName(tag);
  const std::string jsonName = outputPath(options, bareJsonName);
  const std::string listName = outputPath(options, description::fileListName(tag));
  OwnFiles own;
  // The claim stays in scope until this function returns, past both commits and the launched
  // command.
  auto claim = claimOutputs(outputPath(options, tag), record.Name, {jsonName, listName}, own);
  if (!claim) return unexpected(claim.error());
  // Both targets are checked before either is started, so a refused file list does not leave a
  // description half done.
  if (auto st = checkReplaceable(jsonName, OutputKind::description, record.Name, bareJsonName, own);
      !st) {
    return st;
  }
  if (auto st = checkReplaceable(listName, OutputKind::fileList, record.Name, bareJsonName, own);
      !st) {
    return st;
  }
  auto json = startOutput(jsonName, own);
  if (!json) return unexpected(json.error());
  if (auto st = fsys::writeAll(json->fd(), *bytes, jsonName); !st) return st;
  auto list = startOutput(listName, own);
  if (!list) return unexpected(list.error());
  Changes changes;
  auto collect = [&](const std::string& path, const struct stat* info, const Error* err) {
    return collectFile(options, paths, path, info, err);
  };
  if (auto st = walkMounts(record, own, changes, collect); !st) {
    return interruptedWhile(std::move(st), listName);
  }
  if (auto st = writeFileList(list->fd(), listName, bareJsonName, paths); !st) return st;
  // The last check before the final names are taken. One between the two commits could return with
  // a new description beside an old list.
  if (auto st = interrupt::check("while writing " + listName); !st) return st;
  if (auto st = json->commit(); !st) return st;
  if (auto st = list->commit(); !st) return st;
  output::labelled("Created backup:", jsonName);
  changes.summary();
  // The command starts only after both commits, so it finds the list under its final name. Its
  // error becomes the result of the backup although the files stay, and with --all it keeps the
  // remaining containers from being backed up.
  if (options.launch.empty()) return {};
  return launch(options.launch, tag, listName);
}

}  // namespace

namespace {

Status backupOne(Daemon& daemon, const Options& options, RunState state, const std::string& ID) {
  auto inspected = daemon.containerInspect(ID);
  if (!inspected) return unexpected(inspected.error());
  api::ContainerJSON& container = *inspected;
  const std::string image = container.Config ? container.Config->Image : std::string();
  output::line(creatingLine(container.Name, image, container.Id));
  // Without this, a run over several containers would put the earlier ones' paths into each later
  // file list.
  state.paths.clear();

  auto resolved = getFullImageName(daemon, image);
  if (!resolved) return unexpected(resolved.error());
  if (container.Config) container.Config->Image = *resolved;
  // What the hold reads (state, labels, mounts), kept apart from the record
  // that takes the rest.
  const api::ContainerJSON inspectedView = container;

  description::Backup record;
  record.Name = container.Name;
  // The moves start here, so the copy above has to be made before them, and after the image name
  // is replaced if it is to carry the resolved name.
  record.Config = std::move(container.Config);
  if (container.HostConfig) record.PortMap = std::move(container.HostConfig->PortBindings);
  // By now the configuration and the port bindings have moved into the record, while the mounts,
  // the raw host configuration and the networks are still in container.
  if (auto st = recordHostSettings(daemon, container, record); !st) return st;
  record.Mounts = std::move(container.Mounts);

  const std::string tag = description::makeBackupTag(*resolved, ID);
  return aroundFiles(daemon, options, inspectedView, [&]() -> Status {
    // The archive writer does not get the path list, so state.paths stays empty in this mode.
    if (options.tar) return backupTar(options, state.tw, tag, record);
    return backupJson(options, state.paths, tag, record);
  });
}

// Splits each filter at its first '=', so "label=com.docker.compose.project=web" gives the key
// "label" and the value "com.docker.compose.project=web". Values of a repeated key are collected
// in the order given. An empty value is accepted, an empty key is not.
Result<engine::ListFilters> listFilters(const std::vector<std::string>& given) {
  engine::ListFilters filters;
  for (const auto& filter : given) {
    const auto equals = filter.find('=');
    if (equals == std::string::npos || equals == 0) {
      return fail("invalid filter " + quote(filter) + ": expected KEY=VALUE, such as " +
                  "label=com.docker.compose.project=web");
    }
    filters[filter.substr(0, equals)].push_back(filter.substr(equals + 1));
  }
  return filters;
}

}  // namespace

Status backup(Daemon& daemon, const Options& options, RunState state, const std::string& ID) {
  if (auto st = checkOutputOption(options); !st) return st;
  return backupOne(daemon, options, state, ID);
}

Status backupAll(Daemon& daemon, const Options& options, RunState state) {
  if (auto st = checkOutputOption(options); !st) return st;
  auto filters = listFilters(options.filters);
  if (!filters) return unexpected(filters.error());
  auto containers = daemon.containerList(
      options.stopped ? engine::Listed::all : engine::Listed::running, *filters);
  if (!containers) return unexpected(containers.error());
  // The list is fetched once, so a container that appears later is not included. If one fails, the
  // backups finished before it remain.
  for (const auto& container : *containers) {
    const std::string shortId = container.Id.substr(0, 12);
    if (auto st = interrupt::check("before the backup of " + shortId); !st) return st;
    if (auto st = backupOne(daemon, options, state, container.Id); !st) return st;
  }
  return {};
}

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

std::string_view withoutDigestPrefix(std::string_view id) {
  if (id.starts_with(kDigestPrefix)) id.remove_prefix(kDigestPrefix.size());
  return id;
}

// An empty string does not count as hexadecimal; otherwise an empty reference would be a prefix of
// every ID and pick the first tagged image.
bool isLowerHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// A reference that names an image by its ID: the whole ID or a prefix of
// its digits, with or without "sha256:".
bool namesImage(std::string_view reference, std::string_view imageId) {
  // The test for an empty ID keeps an empty reference from matching an image whose ID is missing.
  if (!imageId.empty() && reference == imageId) return true;
  // Both "3f2a" and "sha256:3f2a" name an image whose ID starts "sha256:3f2a", while "web" is not
  // hexadecimal and names none.
  std::string_view digits = withoutDigestPrefix(reference);
  return isLowerHex(digits) && withoutDigestPrefix(imageId).starts_with(digits);
}

}  // namespace

// Turns an image ID into one of the image's tags. A name with a colon that is not an ID returns at
// once without asking the daemon. A plain "web" goes through the list, matches no ID and comes
// back unchanged, without a tag added.
Result<std::string> getFullImageName(Daemon& daemon, const std::string& imageName) {
  // A tag, a digest or a registry port; "sha256:" alone marks an image ID.
  const bool byId = imageName.starts_with(kDigestPrefix);
  if (!byId && imageName.find(':') != std::string::npos) return imageName;
  auto images = daemon.imageList();
  if (!images) return unexpected(images.error());
  for (const auto& image : *images) {
    if (!namesImage(imageName, image.Id)) continue;
    // The search goes on past an untagged image, because a short prefix may also fit a later one
    // that has tags.
    if (!image.RepoTags || image.RepoTags->empty()) continue;
    const auto& tags = *image.RepoTags;
    // A name can happen to look like ID digits: for "cafe" a tag such as "cafe:latest" is
    // preferred. If no tag contains the reference, the image's first tag is taken.
    auto match = std::find_if(tags.begin(), tags.end(), [&](const std::string& tag) {
      return tag.find(imageName) != std::string::npos;
    });
    return match != tags.end() ? *match : tags.front();
  }
  return imageName;
}

// A path that comes with an error is not recorded, and the error is returned to the walk. The file
// type is not examined, so a socket handed over is listed here, although the archive writer skips
// it.
Status collectFile(const Options& options, PathList& paths, const std::string& path,
                   const struct stat*, const Error* err) {
  if (err) return fail(*err);
  if (options.verbose) output::labelled("Adding", path);
  paths.push_back(path);
  return {};
}

}  // namespace berthstow::backup
