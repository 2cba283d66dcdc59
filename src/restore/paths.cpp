/*
 * Pairs saved mount sources with new ones by destination, then rewrites entry names by those
 * pairs, whose order decides the result.
 */
#include "restore/paths.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace berthstow::restore {

MountSourceMap buildMountSourceMap(const std::vector<api::MountPoint>& saved,
                                   const std::vector<api::MountPoint>& fresh) {
  std::map<std::string, std::string> bySource;
  for (const auto& old : saved) {
    auto match = std::find_if(fresh.begin(), fresh.end(), [&](const api::MountPoint& m) {
      return m.Destination == old.Destination;
    });
    // With no new mount at its destination, a saved mount adds no pair and leaves an earlier one
    // for its source in place.
    if (match != fresh.end()) bySource[old.Source] = match->Source;
  }
  MountSourceMap pairs;
  for (auto& [savedSource, freshSource] : bySource) pairs.push_back({savedSource, freshSource});
  // Longest first tries /a/b before /a; stability keeps the map's byte order among equal lengths.
  std::stable_sort(pairs.begin(), pairs.end(), [](const SourcePair& a, const SourcePair& b) {
    return a.saved.size() > b.saved.size();
  });
  return pairs;
}

TargetPath rewritePath(std::string_view name, const MountSourceMap& map) {
  TargetPath target{std::string(name), name.size()};
  for (const auto& pair : map) {
    if (!liesUnder(target.path, pair.saved)) continue;
    // Later pairs test the replaced path: with /a/b to /x, then /x to /new, /a/b/f ends as /new/f,
    // hostPrefix 4.
    target.path = pair.fresh + target.path.substr(pair.saved.size());
    target.hostPrefix = pair.fresh.size();
  }
  return target;
}

bool isRewritten(std::string_view name, const MountSourceMap& map) {
  return std::any_of(map.begin(), map.end(),
                     [&](const SourcePair& pair) { return liesUnder(name, pair.saved); });
}

std::vector<std::string> savedSources(const std::vector<api::MountPoint>& saved) {
  std::vector<std::string> sources;
  for (const auto& m : saved) {
    // The linear search keeps first-seen order.
    if (std::find(sources.begin(), sources.end(), m.Source) == sources.end()) {
      sources.push_back(m.Source);
    }
  }
  return sources;
}

}  // namespace berthstow::restore
