// Where an archive restore writes each saved path: the map from the saved
// mount sources to the new container's and the rewriting of entry names by
// it. The lexical rules they use (liesUnder, hasDotDotElement) are in
// base/path.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/path.h"
#include "base/text.h"

namespace berthstow::restore {

struct SourcePair {
  std::string saved;  // the saved mount's source
  std::string fresh;  // the new container's source for the same destination
  bool operator==(const SourcePair&) const = default;
};

// One pair per distinct saved source, in the order the pairs are tried:
// longest saved source first, equal lengths in byte order.
using MountSourceMap = std::vector<SourcePair>;

// Pairs each saved mount with the first new mount of the same destination;
// a later saved mount with the same source replaces the earlier pair.
MountSourceMap buildMountSourceMap(const std::vector<api::MountPoint>& saved,
                                   const std::vector<api::MountPoint>& fresh);

struct TargetPath {
  std::string path;
  // Length of the leading part that a new mount source supplied (the last
  // replacement made), or path.size() when no pair matched (the restore
  // narrows that to the saved source): that part lies in the host's own
  // directories, the rest was chosen by the archive.
  std::size_t hostPrefix = 0;
};

// Tries every pair once, in the map's order; each one whose saved source
// holds the current path (see liesUnder) replaces that part by its new
// source.
TargetPath rewritePath(std::string_view name, const MountSourceMap& map);

// True when rewritePath replaces a part of name: some pair's saved source
// holds it. Until one pair matches the path is name itself, so the first
// pair that holds name matches at its turn, if none has before.
bool isRewritten(std::string_view name, const MountSourceMap& map);

// The saved mounts' sources, each once: every entry of a backup lies under
// one of them.
std::vector<std::string> savedSources(const std::vector<api::MountPoint>& saved);

}  // namespace berthstow::restore
