/*
 * Checks how saved mount sources are paired with new ones and applied to entry paths, which daemon
 * calls a restore makes, and in what order the writer pool runs its jobs. The pairing and
 * rewriting tests compare plain values from tables. The restore test passes a fake daemon that
 * logs its calls and compares the log with the expected sequence. The pool tests share a Timeline
 * between worker threads; jobs note their start and end there, and the order of these events shows
 * which job waited for which.
 */
#include "restore/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "description/description.h"
#include "restore/paths.h"
#include "restore/writer_pool.h"
#include "support/runner.h"

namespace berthstow::restore {
namespace {

// Type is the same for every mount made here, so the cases differ only in source and destination.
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
  // Expected pairs are written in the order they are to be applied. In the last case "/srv/data"
  // with 9 characters precedes "/a" and "/b" with 2 each, although "/b" was saved first. In the
  // "/same" case the pair with "/new/x" is made first and then replaced, leaving one entry.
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
  // hostPrefix is the length of the new source at the front of the result: 6 for "/mnt/v" in
  // "/mnt/v/f". When no pair applies it is the length of the whole path, such as 12 for
  // "/srv/data2/x".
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
    EXPECT_EQ(isRewritten(c.name, map), c.rewritten);
  }
}

TEST(RewritePath, NestedSourcesApplyInAFixedOrder) {
  // /a/b lies inside /a: the longer source is tried first, so entries under
  // it go to its own new source, and the shorter pair is then tried against
  // the result.
  auto map = buildMountSourceMap({mount("/a", "/outer"), mount("/a/b", "/inner")},
                                 {mount("/n/outer", "/outer"), mount("/n/inner", "/inner")});
  // "/a/b" turns this into "/n/inner/f", which no longer begins with "/a", so the second pair
  // leaves it alone. With "/a" tried first the result would be "/n/outer/b/f", and the inner pair
  // could never match.
  EXPECT_EQ(rewritePath("/a/b/f", map).path, "/n/inner/f");
  EXPECT_EQ(rewritePath("/a/c", map).path, "/n/outer/c");

  // A new source that begins with another saved source is rewritten again.
  MountSourceMap chained = {{"/long/x", "/s/y"}, {"/s", "/t"}};
  // The steps are "/long/x/f", "/s/y/f", "/t/y/f". The prefix follows the last replacement, so it
  // is 2 for "/t" and not 4 for "/s/y".
  TargetPath t = rewritePath("/long/x/f", chained);
  EXPECT_EQ(t.path, "/t/y/f");
  EXPECT_EQ(t.hostPrefix, 2u);
}

// Records every call; the image is there or missing, the pull fails or not.
class RecordingDaemon : public Daemon {
 public:
  bool imagePresent = true;
  bool pullFails = false;
  std::vector<std::string> calls;

  // The call is logged before the outcome is chosen, so failed calls appear in the log too.
  Status imageInspect(const std::string& ref) override {
    calls.push_back("imageInspect " + ref);
    return imagePresent ? Status{} : fail("No such image: " + ref);
  }
  Status imagePull(const std::string& ref) override {
    calls.push_back("imagePull " + ref);
    return pullFails ? fail("pull access denied for " + ref) : Status{};
  }
  // Only the name is logged; the configuration and both JSON values are ignored, so this fake
  // cannot show whether they were right. The id has 64 characters, and the methods that log a
  // container id cut it to three, giving "ccc".
  Result<api::ContainerCreateResponse> containerCreate(const api::ContainerConfig&,
                                                       const json::Value&, const json::Value&,
                                                       const std::string& name) override {
    calls.push_back("containerCreate " + name);
    return api::ContainerCreateResponse{std::string(64, 'c'), {}};
  }
  Result<api::ContainerJSON> containerInspect(const std::string& id) override {
    calls.push_back("containerInspect " + id.substr(0, 3));
    return api::ContainerJSON{};
  }
  Result<std::vector<api::ContainerSummary>> containerList() override {
    calls.push_back("containerList");
    return std::vector<api::ContainerSummary>{};
  }
  Status containerStart(const std::string& id) override {
    calls.push_back("containerStart " + id.substr(0, 3));
    return {};
  }
  // An empty optional is a successful answer that holds no network, which differs from a failed
  // call. volumeInspect answers in the same way.
  Result<std::optional<json::Value>> networkInspect(const std::string& id) override {
    calls.push_back("networkInspect " + id);
    return std::nullopt;
  }
  Result<std::string> networkCreate(const json::Value&) override {
    calls.push_back("networkCreate");
    return std::string("n");
  }
  Status networkConnect(const std::string& network, const json::Value&) override {
    calls.push_back("networkConnect " + network);
    return {};
  }
  Result<std::optional<json::Value>> volumeInspect(const std::string& name) override {
    calls.push_back("volumeInspect " + name);
    return std::nullopt;
  }
  Status volumeCreate(const json::Value&) override {
    calls.push_back("volumeCreate");
    return {};
  }
  Status containerRemove(const std::string& id) override {
    calls.push_back("containerRemove " + id.substr(0, 3));
    return {};
  }
  Status volumeRemove(const std::string& name) override {
    calls.push_back("volumeRemove " + name);
    return {};
  }
  Status networkRemove(const std::string& id) override {
    calls.push_back("networkRemove " + id);
    return {};
  }
};

// The description is encoded and written to a file first, because restore() takes a path. The
// saved name "/web" has to reach the daemon as "web", without its slash.
TEST(RestoreDescription, RunsOnTheDaemonItIsGivenWithTheOptionsItIsGiven) {
  testing::TempDir dir;
  description::Backup backup;
  backup.Name = "/web";
  // Config is empty until emplace() creates it; the image name is then set on the new value.
  backup.Config.emplace().Image = "busybox:1";
  auto bytes = description::encodeDescription(backup);
  ASSERT_TRUE(bytes) << bytes.error().message;
  const std::string file = dir / "web.backup.json";
  testing::writeFileOrDie(file, *bytes);

  struct Case {
    const char* what;
    bool imagePresent, pullFails, start;
    std::vector<std::string> calls;
    std::string error;
  };
  // The failed pull is tried with start set, so the missing create and start calls come from the
  // failure and not from the options.
  const std::vector<Case> cases = {
      {"an image the daemon has is not pulled, and nothing is started unasked",
       true,
       false,
       false,
       {"imageInspect busybox:1", "containerCreate web", "containerInspect ccc"},
       ""},
      {"a missing image is pulled before the creation, and the new container started",
       false,
       false,
       true,
       {"imageInspect busybox:1", "imagePull busybox:1", "containerCreate web",
        "containerInspect ccc", "containerStart ccc"},
       ""},
      {"a failed pull creates nothing",
       false,
       true,
       true,
       {"imageInspect busybox:1", "imagePull busybox:1"},
       "pull access denied for busybox:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new daemon for each case keeps the calls of one case out of the next one's log.
    RecordingDaemon daemon;
    daemon.imagePresent = c.imagePresent;
    daemon.pullFails = c.pullFails;
    Status done = restore(daemon, file, Options{.start = c.start});
    EXPECT_EQ(done ? "" : done.error().message, c.error);
    EXPECT_EQ(daemon.calls, c.calls);
  }
}

// Jobs that note when they start and end; a slow one holds its worker, so
// that a job free to run would overtake it.
class Timeline {
 public:
  // The returned job captures this Timeline by pointer, so the Timeline must outlive the pool that
  // runs it. The tests declare it before the pool, and it is therefore destroyed after it. A
  // failing job notes its end before it returns the error, so both of its events are present.
  WriterPool::Work job(std::string name, int sleepMs = 0, bool fails = false) {
    return [this, name, sleepMs, fails](EntryWriter&) -> Status {
      note("start " + name);
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
      note("end " + name);
      if (fails) return fail(name + " failed");
      return {};
    };
  }
  // Position of an event; the events of jobs that ran are all there.
  std::size_t at(const std::string& event) {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == event) return i;
    }
    ADD_FAILURE() << "no event " << event;
    return 0;
  }
  bool has(const std::string& event) {
    std::lock_guard lock(m_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

 private:
  // Workers call this concurrently. Appending under the lock gives all events a single order, and
  // the position comparisons in the tests rest on it.
  void note(std::string e) {
    std::lock_guard lock(m_);
    events_.push_back(std::move(e));
  }
  std::mutex m_;
  std::vector<std::string> events_;
};

TEST(WriterPool, JobsFollowEarlierJobsOnTheirPathAndAboveIt) {
  Timeline t;
  // Eight workers for seven jobs, so a job that starts late was held back by ordering and not by a
  // lack of workers.
  WriterPool pool(8, timespec{});
  ASSERT_TRUE(pool.start());
  // The 200 ms make a wrong order visible: a job below this directory that did not wait would note
  // its start well before this one's end.
  auto dir = pool.add("/v/a", 0, t.job("/v/a", 200));
  // This spelling and the "/v/a/f" added further down mean the same file, so the later job has to
  // wait for this one.
  auto inside = pool.add("/v/a/./f", 0, t.job("/v/a/f"));
  auto other = pool.add("/v/b/g", 0, t.job("/v/b/g"));
  auto deeper = pool.add("/v/a/sub//x", 0, t.job("/v/a/sub/x"));
  auto again = pool.add("/v/a/f", 0, t.job("/v/a/f again"));
  // The extra path names a second entry this job depends on. It must follow the job for "/v/b/g",
  // though its own path lies elsewhere.
  auto link = pool.add("/v/c/l", 0, t.job("/v/c/l"), std::string_view("/v/b/g"));
  // This waits for everything added before it, including "/v/b/g" and "/v/c/l", which lie outside
  // "/v/a".
  auto time = pool.addAfterEarlier("/v/a", t.job("time /v/a"));
  for (const auto& ticket : {dir, inside, other, deeper, again, link, time}) {
    ASSERT_TRUE(pool.wait(ticket));
  }
  EXPECT_LT(t.at("end /v/a"), t.at("start /v/a/f"));
  EXPECT_LT(t.at("end /v/a"), t.at("start /v/a/sub/x"));
  EXPECT_LT(t.at("end /v/a/f"), t.at("start /v/a/f again"));
  EXPECT_LT(t.at("end /v/b/g"), t.at("start /v/c/l"));
  // A path of its own does not wait for the slow directory.
  EXPECT_LT(t.at("start /v/b/g"), t.at("end /v/a"));
  for (const char* e : {"end /v/a/f again", "end /v/a/sub/x", "end /v/c/l", "end /v/b/g"}) {
    EXPECT_LT(t.at(e), t.at("start time /v/a")) << e;
  }
}

// The jobs inside take 50 and 80 ms and the two outside 400 ms. The time job can therefore run
// after about 80 ms, while the outside jobs are still asleep.
TEST(WriterPool, ADirectorysTimeWaitsForWhatLiesInsideItOnly) {
  Timeline t;
  WriterPool pool(8, timespec{});
  ASSERT_TRUE(pool.start());
  auto dir = pool.add("/v/a", 0, t.job("/v/a"));
  auto inside = pool.add("/v/a/f", 0, t.job("/v/a/f", 50));
  auto deeper = pool.add("/v/a/s/g", 0, t.job("/v/a/s/g", 80));
  auto slow = pool.add("/v/b/h", 0, t.job("/v/b/h", 400));
  // "/v/ab" begins with the characters of "/v/a" but is a different path element, so it does not
  // count as inside.
  auto sibling = pool.add("/v/ab/i", 0, t.job("/v/ab/i", 400));
  auto time = pool.addAfterInside("/v/a", t.job("time /v/a"));
  // Only this ticket is waited for before the checks. Waiting for the slow jobs first would put
  // their end events in the timeline and break the two has() checks below.
  ASSERT_TRUE(pool.wait(time));
  for (const char* e : {"end /v/a", "end /v/a/f", "end /v/a/s/g"}) {
    EXPECT_LT(t.at(e), t.at("start time /v/a")) << e;
  }
  // Neither another directory nor one whose name only begins the same way.
  EXPECT_FALSE(t.has("end /v/b/h"));
  EXPECT_FALSE(t.has("end /v/ab/i"));
  for (const auto& ticket : {dir, inside, deeper, slow, sibling}) ASSERT_TRUE(pool.wait(ticket));
}

TEST(WriterPool, AJobOverWhatIsStillAtWorkBelowItWaitsForAllBeforeIt) {
  Timeline t;
  WriterPool pool(8, timespec{});
  ASSERT_TRUE(pool.start());
  auto below = pool.add("/v/d/x", 0, t.job("/v/d/x", 50));
  // This path is unrelated to "/v/d", yet the job added next must wait for it too: when work below
  // a path is unfinished, a job on that path follows all earlier jobs, not just those below it.
  auto elsewhere = pool.add("/v/e", 0, t.job("/v/e", 20));
  // A file put where a directory's contents are being written.
  auto over = pool.add("/v/d", 0, t.job("/v/d"));
  for (const auto& ticket : {below, elsewhere, over}) ASSERT_TRUE(pool.wait(ticket));
  EXPECT_LT(t.at("end /v/d/x"), t.at("start /v/d"));
  EXPECT_LT(t.at("end /v/e"), t.at("start /v/d"));
}

// Job "1" was added before the failing one and still succeeds. Job "3" is refused with "not run"
// although its path does not depend on "2", and "x", which lies below the failed path, is refused
// as well. Neither may leave a start event.
TEST(WriterPool, AFailedJobStopsTheRestOfItsBatchAndLaterBatches) {
  Timeline t;
  WriterPool pool(4, timespec{});
  ASSERT_TRUE(pool.start());
  auto first = pool.add("/v/a/1", 0, t.job("1"));
  auto failing = pool.add("/v/a/2", 0, t.job("2", 0, true));
  auto after = pool.add("/v/a/3", 0, t.job("3"));
  auto dependent = pool.add("/v/a/2/x", 0, t.job("x"));
  EXPECT_TRUE(pool.wait(first));
  auto st = pool.wait(failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "2 failed");
  st = pool.wait(after);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "not run");
  EXPECT_FALSE(pool.wait(dependent));
  EXPECT_FALSE(t.has("start 3"));
  EXPECT_FALSE(t.has("start x"));
}

// Jobs are matched by key, so different spellings of one path must give the same key. Empty
// elements, "." elements and a trailing slash are dropped, and a relative path stays relative. The
// root keeps its slash, which would otherwise leave an empty key.
TEST(WriterPool, KeysDropWhatTheEntryWriterDrops) {
  EXPECT_EQ(WriterPool::keyOf("/v//a/./b/"), "/v/a/b");
  EXPECT_EQ(WriterPool::keyOf("rel/./x"), "rel/x");
  EXPECT_EQ(WriterPool::keyOf("/"), "/");
}

}  // namespace
}  // namespace berthstow::restore
