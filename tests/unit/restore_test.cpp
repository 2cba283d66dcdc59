#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restore/paths.h"

namespace berthstow::restore {
namespace {

api::MountPoint mount(std::string source, std::string destination) {
  api::MountPoint m;
  m.Type = "volume";
  m.Source = std::move(source);
  m.Destination = std::move(destination);
  return m;
}

TEST(MountSourceMap, PairsSavedAndNewSourcesByDestination) {
  struct Case {
    const char* what;
    std::vector<api::MountPoint> saved, fresh;
    MountSourceMap expected;
  };
  std::vector<Case> cases = {
      {"matched by destination, not by position",
       {mount("/old/a", "/a"), mount("/old/b", "/b")},
       {mount("/new/b", "/b"), mount("/new/a", "/a")},
       {{"/old/a", "/new/a"}, {"/old/b", "/new/b"}}},
      {"a saved mount without a new one of its destination adds nothing",
       {mount("/srv/bind", "/bind"), mount("/old/v", "/v")},
       {mount("/new/v", "/v")},
       {{"/old/v", "/new/v"}}},
      {"the first new mount of an equal destination wins",
       {mount("/old", "/d")},
       {mount("/first", "/d"), mount("/second", "/d")},
       {{"/old", "/first"}}},
      {"destinations compare byte for byte", {mount("/old", "/d/")}, {mount("/new", "/d")}, {}},
      {"a later saved mount with the same source replaces the pair",
       {mount("/same", "/x"), mount("/same", "/y")},
       {mount("/new/x", "/x"), mount("/new/y", "/y")},
       {{"/same", "/new/y"}}},
      {"longest saved source first, equal lengths in byte order",
       {mount("/b", "/1"), mount("/srv/data", "/2"), mount("/a", "/3")},
       {mount("/n1", "/1"), mount("/n2", "/2"), mount("/n3", "/3")},
       {{"/srv/data", "/n2"}, {"/a", "/n3"}, {"/b", "/n1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(buildMountSourceMap(c.saved, c.fresh), c.expected);
  }
}

TEST(RewritePath, ReplacesTheLeadingSavedSource) {
  MountSourceMap map = {{"/var/lib/docker/volumes/old/_data", "/var/lib/docker/volumes/new/_data"},
                        {"/srv/data", "/mnt/v"}};
  struct Case {
    const char* name;
    std::string path;
    std::size_t hostPrefix;
    bool rewritten;
  };
  std::vector<Case> cases = {
      {"/var/lib/docker/volumes/old/_data", "/var/lib/docker/volumes/new/_data", 33, true},
      {"/var/lib/docker/volumes/old/_data/etc/x", "/var/lib/docker/volumes/new/_data/etc/x", 33,
       true},
      {"/srv/data/f", "/mnt/v/f", 6, true},
      // Whole elements only: a sibling that shares the leading characters stays.
      {"/srv/data2/x", "/srv/data2/x", 12, false},
      {"/srv/data/", "/mnt/v/", 6, true},
      {"/srv/dat", "/srv/dat", 8, false},
      {"/elsewhere/file", "/elsewhere/file", 15, false},
      {"container.json", "container.json", 14, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetPath t = rewritePath(c.name, map);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.hostPrefix, c.hostPrefix);
    EXPECT_EQ(t.rewritten, c.rewritten);
  }
}

TEST(RewritePath, NestedSourcesApplyInAFixedOrder) {
  // /a/b lies inside /a: the longer source is tried first, so entries under
  // it go to its own new source, and the shorter pair is then tried against
  // the result.
  auto map = buildMountSourceMap({mount("/a", "/outer"), mount("/a/b", "/inner")},
                                 {mount("/n/outer", "/outer"), mount("/n/inner", "/inner")});
  EXPECT_EQ(rewritePath("/a/b/f", map).path, "/n/inner/f");
  EXPECT_EQ(rewritePath("/a/c", map).path, "/n/outer/c");

  // A new source that begins with another saved source is rewritten again.
  MountSourceMap chained = {{"/long/x", "/s/y"}, {"/s", "/t"}};
  TargetPath t = rewritePath("/long/x/f", chained);
  EXPECT_EQ(t.path, "/t/y/f");
  EXPECT_EQ(t.hostPrefix, 2u);
}

TEST(LiesUnder, MatchesWholeElementsOnly) {
  struct Case {
    const char* path;
    const char* source;
    bool expected;
  };
  std::vector<Case> cases = {
      {"/srv/data", "/srv/data", true},
      {"/srv/data/x", "/srv/data", true},
      {"/srv/data/", "/srv/data", true},
      {"/srv/data2", "/srv/data", false},
      {"/srv/data2/x", "/srv/data", false},
      {"/srv/dat", "/srv/data", false},
      {"/srv/x", "/srv/", true},
      {"/anything", "/", true},
      {"/srv/data", "", false},
      {"srv/data", "/srv/data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.source);
    EXPECT_EQ(liesUnder(c.path, c.source), c.expected);
  }
}

TEST(DotDot, FindsOnlyWholeElements) {
  struct Case {
    const char* path;
    bool expected;
  };
  std::vector<Case> cases = {
      {"..", true},        {"/a/../b", true}, {"/a/..", true},   {"../a", true},
      {"/a//../b", true},  {"/a/b", false},   {"/a/..b", false}, {"/a/b..", false},
      {"/a/.../b", false}, {"/a/./b", false}, {"", false},       {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hasDotDotElement(c.path), c.expected);
  }
}

}  // namespace
}  // namespace berthstow::restore
