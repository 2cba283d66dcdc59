/*
 * Works out where saved paths land in the new container. buildMountSourceMap joins old and new
 * mounts on their destination into an ordered list of source pairs, and rewritePath runs an entry
 * name through that list. rewritePath and isRewritten both match with liesUnder. All of it is
 * string work without shared state.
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
    if (match != fresh.end()) bySource[old.Source] = match->Source;
  }
  MountSourceMap pairs;
  for (auto& [savedSource, freshSource] : bySource) pairs.push_back({savedSource, freshSource});
  // The pairs arrive in the map's byte order, which the stable sort keeps among equal lengths.
  // With /srv/data tried before /srv/data/db, the shorter source would take the longer one's
  // entries.
  std::stable_sort(pairs.begin(), pairs.end(), [](const SourcePair& a, const SourcePair& b) {
    return a.saved.size() > b.saved.size();
  });
  return pairs;
}

TargetPath rewritePath(std::string_view name, const MountSourceMap& map) {
  TargetPath target{std::string(name), name.size()};
  for (const auto& pair : map) {
    // Tests the path as rewritten so far: with /a/b to /c and then /c to /d, /a/b/x ends as /d/x,
    // hostPrefix 2.
    if (!liesUnder(target.path, pair.saved)) continue;
    target.path = pair.fresh + target.path.substr(pair.saved.size());
    target.hostPrefix = pair.fresh.size();
  }
  return target;
}

bool isRewritten(std::string_view name, const MountSourceMap& map) {
  return std::any_of(map.begin(), map.end(),
                     [&](const SourcePair& pair) { return liesUnder(name, pair.saved); });
}

bool liesUnder(std::string_view path, std::string_view source) {
  if (source.empty() || !path.starts_with(source)) return false;
  // A source such as "/" already ends in the separator, so the next character may be anything.
  return path.size() == source.size() || source.ends_with('/') || path[source.size()] == '/';
}

std::vector<std::string> savedSources(const std::vector<api::MountPoint>& saved) {
  std::vector<std::string> sources;
  for (const auto& m : saved) {
    if (std::find(sources.begin(), sources.end(), m.Source) == sources.end()) {
      sources.push_back(m.Source);
    }
  }
  return sources;
}

bool hasDotDotElement(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace berthstow::restore
