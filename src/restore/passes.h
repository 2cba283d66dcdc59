// The passes over an archive that an archive restore makes once the
// container exists: every saved path written back under its mapped name,
// through the writer pool. The restore, its unit tests and the fuzz target
// all call these, so that what is tested and fuzzed is what users run.
//
// The archive is read in passes rather than indexed, so that memory stays
// constant: one to find the description, one for directories, files and
// nodes, one for symbolic links (made last, so that nothing is ever written
// through one the archive made), and one to set directories' times once
// nothing more changes inside them.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "description/description.h"
#include "restore/paths.h"

namespace berthstow::restore {

// What the first pass finds: the last description entry's bytes, and the
// names that hard-link entries point to, as stored.
struct FirstPass {
  std::string description;
  std::set<std::string> linkTargets;
};

// The first pass, over the archive open at fd from its start; it fails
// unless the archive is whole, with its end-of-archive marker.
Result<FirstPass> findDescription(int fd, const std::string& file);

// Of the bind sources the re-creation is to make, those the archive holds
// as something other than a directory; read from the headers alone.
Result<std::set<std::string>> singleFileSources(int fd, const std::string& file,
                                                const description::Backup& backup);

// Where the saved paths go: the map to the new sources, and every saved
// source, under one of which each entry has to lie.
struct Places {
  MountSourceMap map;
  std::vector<std::string> sources;
  // The saved sources whose entries are not written: their volumes and
  // sources are kept as they are.
  std::vector<std::string> kept{};
  // A copy beside the original writes nothing at a saved host path, which
  // is the original's.
  bool copy = false;
};

// The passes after the first: every entry but the description written under
// its target, each refused that lies under no saved source or would leave
// it. `workers` threads write directories, files and nodes; with one, the
// work runs on the calling thread.
Status restoreEntries(int fd, const std::string& file, const Places& places, timespec restoreStart,
                      const std::set<std::string>& linkTargets, unsigned workers);

}  // namespace berthstow::restore
