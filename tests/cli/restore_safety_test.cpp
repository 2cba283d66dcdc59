// What a restore does with volumes and bind sources that are already
// there, against the scripted fake engine: the lookups it makes before it
// creates anything, the refusals that name what holds the data, the options
// that keep or replace it, and the requests of a copy restored beside the
// original.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/runner.h"
#include "support/tar_builder.h"

namespace berthstow::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The id that the faked create call hands back. The start and inspection replies are registered
// under paths built from it, so all of them have to use this one value for a restore to get past
// creation.
constexpr const char* kId = "5f4e3d2c1b0a99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string kInspectPath = std::string("/v1.36/containers/") + kId + "/json";
const std::string kList = "/v1.36/containers/json";
// Where the backup says the volume's files lay. The tests never use it as a real directory: the
// fake engine reports a temporary directory for the mount at /data, and the expected trees are
// read there, so files have to follow the mount's destination and not this saved path.
constexpr const char* kSavedVolume = "/var/lib/docker/volumes/pgdata/_data";

Reply reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Builds one entry of a Mounts array. Name is left out when empty, which is how the tests write
// bind mounts and the new container's anonymous volume. RW starts as true; a read-only mount has
// to be changed afterwards, as originalDescription does.
json mountOf(const std::string& type, const std::string& name, const std::string& source,
             const std::string& dest) {
  json m = {{"Type", type}, {"Source", source}, {"Destination", dest}, {"RW", true}};
  if (!name.empty()) m["Name"] = name;
  return m;
}

// Builds one entry of the container list. The id is "c0ffee" plus the name, so the inspection of
// web-prod is expected at /containers/c0ffeeweb-prod/json. Passing null for the mounts drops the
// key altogether, which differs from an empty array: it stands for an engine whose list says
// nothing about mounts.
json listed(const std::string& name, const std::string& state, json mounts) {
  json c = {{"Id", "c0ffee" + name}, {"Names", {"/" + name}}, {"State", state}};
  if (!mounts.is_null()) c["Mounts"] = std::move(mounts);
  return c;
}

// Every path below root with its kind and contents, links not followed.
std::string tree(const std::string& root) {
  // Each entry becomes one line: "base/" for a directory, "base/1 [row]" for a file, "wal -> /etc"
  // for a link. Comparing two such strings therefore finds added, removed, retyped and rewritten
  // entries at once, though not changes of mode or owner.
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    std::string line = p.lexically_relative(root).string();
    // The link test has to come first, because is_directory follows links: a link to /etc would
    // otherwise be printed as a plain directory.
    if (fs::is_symlink(p)) {
      line += " -> " + fs::read_symlink(p).string();
    } else if (fs::is_directory(p)) {
      line += "/";
    } else {
      line += " [" + readFileOrDie(p) + "]";
    }
    lines.push_back(line);
  }
  // Directory iteration has no fixed order, so the lines are sorted to make the result comparable
  // with literal strings.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Counts every request other than a GET as a change, so a start or a delete fails the refusal
// tests just as a create does.
bool createdAnything(const std::vector<Request>& requests) {
  return std::any_of(requests.begin(), requests.end(),
                     [](const Request& r) { return r.method != "GET"; });
}

// The index of the first request to the path, or the count when none.
std::size_t firstTo(const std::vector<Request>& requests, const std::string& path) {
  // Returning the count for "not found" lets one comparison do two jobs: once the create request
  // is known to exist, firstTo(lookup) < create proves both that the lookup was made and that it
  // came first. On its own the result has to be checked against size().
  auto it = std::find_if(requests.begin(), requests.end(),
                         [&](const Request& r) { return r.path == path; });
  return static_cast<std::size_t>(it - requests.begin());
}

// The pointer refers into the vector passed in, so the caller must hold that vector in a variable
// for as long as it uses the result; passing fake.requests() directly would leave it dangling.
// Null means no request went to the path.
const Request* lastTo(const std::vector<Request>& requests, const std::string& path) {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->path == path) return &*it;
  }
  return nullptr;
}

class RestoreSafety : public ::testing::Test {
 protected:
  // Scripts an engine on which a plain restore succeeds: the image is present, volume pgdata
  // exists and is empty, no container is listed, and creating and starting work. Tests then change
  // single replies. The conf directory is only named here, not created, so a test that needs the
  // bind source makes it itself.
  void SetUp() override {
    pgdata = host / "pgdata";
    conf = host / "etc/conf";
    fresh = host / "anon";
    fs::create_directories(pgdata);
    fs::create_directories(fresh);
    fake.on("GET", "/v1.36/images/app:1/json", reply("{}"));
    fake.on("POST", "/v1.36/containers/create", reply(json{{"Id", kId}}.dump(), 201));
    fake.on("POST", "/v1.36/volumes/create", reply("{}", 201));
    fake.on("POST", std::string("/v1.36/containers/") + kId + "/start", reply("", 204));
    fake.on("GET", "/v1.36/volumes/pgdata",
            reply(json{{"Name", "pgdata"}, {"Mountpoint", pgdata}}.dump()));
    // With an empty list nothing uses the data, so by default neither a container nor an entry
    // gives a reason to refuse.
    containers(json::array());
    // These are the mounts of the container once created. They decide where the archive's files
    // land: /data goes to pgdata and /cache to fresh, both under the temporary host directory.
    newMounts(
        {mountOf("volume", "pgdata", pgdata, "/data"), mountOf("volume", "", fresh, "/cache")});
  }

  void containers(json list) { fake.on("GET", kList, reply(list.dump())); }
  // Sets what inspecting the created container returns. A test that expects other volumes, such as
  // a copy's, must call this before the restore, or the files would be sent to the directories
  // from SetUp.
  void newMounts(json mounts) {
    fake.on("GET", kInspectPath, reply(json{{"Id", kId}, {"Mounts", mounts}}.dump()));
  }

  // A named volume at /data, an anonymous one at /cache, and a bind
  // source at /conf when `withBind`.
  std::string description(bool withBind = false) const {
    // The description carries no HostConfig, so it also serves as the older form of description
    // that the copy test further down relies on.
    json mounts = {mountOf("volume", "pgdata", kSavedVolume, "/data"),
                   mountOf("volume", std::string(64, 'a'), "/x/_data", "/cache")};
    if (withBind) mounts.push_back(mountOf("bind", "", conf, "/conf"));
    return json{{"Name", "/web"},
                {"Config", {{"Image", "app:1"}}},
                {"PortMap", json::object()},
                {"Mounts", mounts}}
        .dump();
  }

  // Member names are the saved source paths from the description, so the two have to agree for
  // files to be matched to a mount. The bind source is stored under its real temporary path, since
  // conf is both the saved source and the place on this host.
  std::string archive(bool withBind = false) const {
    const std::string v = kSavedVolume;
    std::string out = tarMember({.name = "container.json", .data = description(withBind)}) +
                      tarMember({.type = '5', .name = v, .mode = 0700}) +
                      tarMember({.name = v + "/PG_VERSION", .data = "15"}) +
                      tarMember({.type = '5', .name = v + "/base", .mode = 0700}) +
                      tarMember({.name = v + "/base/1", .data = "archived"}) +
                      tarMember({.type = '5', .name = "/x/_data", .mode = 0755}) +
                      tarMember({.name = "/x/_data/c", .data = "cache"});
    if (withBind) {
      out += tarMember({.type = '5', .name = conf, .mode = 0755}) +
             tarMember({.name = conf + "/app.conf", .data = "archived conf"});
    }
    return out + tarTrailer();
  }

  RunResult restore(const std::string& file, std::vector<std::string> extra = {}) {
    // The subcommand and file go in front of the options. The working directory is the work
    // directory, so a bare "web.tar" resolves there, outside the host directory whose tree the
    // tests compare.
    extra.insert(extra.begin(), {"restore", file});
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = work.path();
    return runBerthstow(extra, o);
  }

  RunResult restoreArchive(std::vector<std::string> extra = {}, bool withBind = false) {
    writeFileOrDie(work / "web.tar", archive(withBind));
    return restore("web.tar", std::move(extra));
  }

  // The archive and description are normally written to work, while host holds the volumes and
  // bind sources. Keeping them apart means that writing an input file does not show up as a change
  // to the data under test.
  FakeEngine fake;
  TempDir work, host;
  std::string pgdata, conf, fresh;
};

// The closing lines of a refusal, compared word for word in every case of the next test, so a
// change to the program's wording has to be made here too.
const std::string kChoices =
    "Choose --existing keep to use it as it is and restore none of its files, --existing replace "
    "to empty it and restore the archive's (not while a running container uses it), or --name "
    "NEW to restore a copy beside it\n";

TEST_F(RestoreSafety, DataThatIsThereStopsTheRestoreBeforeAnythingIsCreated) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string lines;  // the error's lines between its head and the choices
  };
  // Leaves exactly n entries, counting the directory itself: entries(1021) makes base plus files 1
  // to 1020, and entries(1) makes only the empty base. The first shows the thousands separator,
  // "1,021 entries", and the second the singular, "1 entry".
  auto entries = [this](int n) {
    fs::create_directory(pgdata + "/base");
    for (int i = 1; i < n; ++i) writeFileOrDie(pgdata + "/base/" + std::to_string(i), "row");
  };
  const std::vector<Case> cases = {
      {"a volume that holds entries", [&] { entries(1021); },
       "  volume pgdata: holds 1,021 entries\n"},
      {"an empty volume a running container uses",
       [&] {
         containers({listed("web-prod", "running",
                            {mountOf("volume", "pgdata", pgdata, "/var/lib/postgresql/data")})});
       },
       "  volume pgdata: used by container web-prod (running)\n"},
      {"an engine that lists no mounts: the container's inspection tells",
       [&] {
         containers({listed("web-prod", "exited", nullptr)});
         fake.on("GET", "/v1.36/containers/c0ffeeweb-prod/json",
                 reply(json{{"Id", "c0ffeeweb-prod"},
                            {"Mounts", {mountOf("volume", "pgdata", pgdata, "/d")}}}
                           .dump()));
       },
       "  volume pgdata: used by container web-prod (stopped)\n"},
      {"a bind source that holds entries, under a directory another container mounts",
       [&] {
         // Three rules meet here. The worker container mounts host/etc, the parent of conf, and
         // still counts as a user of conf. The app container runs but mounts something else, so it
         // is not named. The 2 entries are the directory d and the file inside it, so the count
         // goes below the top level.
         entries(1);
         fs::create_directories(conf + "/d");
         writeFileOrDie(conf + "/d/app.conf", "newer");
         containers({listed("worker", "exited", {mountOf("bind", "", host / "etc", "/h")}),
                     listed("app", "running", {mountOf("volume", "other", "/v/o", "/o")})});
       },
       "  volume pgdata: holds 1 entry\n  bind source " + conf +
           ": used by container worker (stopped), holds 2 entries\n"},
      {"a bind source that is a single file",
       [&] {
         // The directory is replaced by a file, which is reported by size instead of entries:
         // "x=1" and its newline make 4 bytes. The paused container is listed with its own state,
         // not folded into running or stopped.
         fs::remove(conf);
         writeFileOrDie(conf, "x=1\n");
         containers({listed("a", "running", {mountOf("bind", "", conf, "/c")}),
                     listed("b", "paused", {mountOf("bind", "", conf, "/c")})});
       },
       "  bind source " + conf +
           ": used by container a (running), container b (paused), holds a file of 4 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so both places and the container list go back to empty first.
    // remove_all also copes with conf having been turned into a file by a case.
    fs::remove_all(pgdata);
    fs::create_directories(pgdata);
    fs::remove_all(conf);
    fs::create_directories(conf);
    containers(json::array());
    c.setUp();
    // Despite its name, confBefore covers the whole host directory, including the volume and the
    // anonymous volume's directory, so a stray write anywhere under it is noticed.
    const std::string pgBefore = tree(pgdata), confBefore = tree(host.path());
    fake.clearRequests();
    // The archive includes the bind mount, and --start is given so that a refusal is shown to stop
    // the start as well as the creation. In the cases where conf stays empty and unused, the error
    // must not mention it.
    RunResult r = restoreArchive({"--start"}, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "Restoring Container: web\nrefusing to restore into data that is already there:\n" +
                  c.lines + kChoices);
    const auto requests = fake.requests();
    // Refusing is only half of it: no changing request may have gone out, yet the container list
    // must have been read, as the second check shows.
    EXPECT_FALSE(createdAnything(requests));
    EXPECT_LT(firstTo(requests, kList), requests.size());
    EXPECT_EQ(tree(host.path()), confBefore);
    EXPECT_EQ(tree(pgdata), pgBefore);
    EXPECT_TRUE(fs::is_empty(fresh));
  }
}

TEST_F(RestoreSafety, EmptyUnusedVolumeIsRestoredIntoAsBeforeAfterTheLookups) {
  RunResult r = restoreArchive();
  ASSERT_EQ(r.status, 0) << r.out;
  // The substring runs from the heading to the creation without a gap, so an extra line in
  // between, such as a volume being created or emptied, would fail the test.
  EXPECT_THAT(r.out,
              HasSubstr("Restoring Container: web\nUsing Volume: pgdata\nCreated Container"));
  EXPECT_EQ(tree(pgdata), "PG_VERSION [15]\nbase/\nbase/1 [archived]\n");
  const auto requests = fake.requests();
  const std::size_t create = firstTo(requests, "/v1.36/containers/create");
  ASSERT_LT(create, requests.size());
  EXPECT_LT(firstTo(requests, "/v1.36/volumes/pgdata"), create);
  EXPECT_LT(firstTo(requests, kList), create);
}

TEST_F(RestoreSafety, KeepWritesNothingIntoItAndReplaceLeavesExactlyTheArchivesTree) {
  struct Case {
    std::string option;
    std::string line;
    std::string pgdata;  // the volume's tree afterwards
  };
  // Five entries: PG_VERSION, base, base/1, base/2 and the link wal. The link counts as one, and
  // what lies behind it is not counted, which gives the "5 entries removed" of the replace case.
  // The file base/2 is absent from the archive, so it shows whether replace empties the volume or
  // merely overwrites it.
  const std::string old = "PG_VERSION [14]\nbase/\nbase/1 [newer]\nbase/2 [orphan]\nwal -> /etc\n";
  const std::vector<Case> cases = {
      {"keep", "Keeping Volume: pgdata: its files are not restored from this archive\n", old},
      {"replace", "Emptied Volume: pgdata: 5 entries removed\n",
       "PG_VERSION [15]\nbase/\nbase/1 [archived]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Both directories are rebuilt for each option: the first run leaves c in fresh, and the check
    // on fresh has to show that this run restored it.
    fs::remove_all(pgdata);
    fs::remove_all(fresh);
    fs::create_directories(pgdata + "/base");
    fs::create_directories(fresh);
    writeFileOrDie(pgdata + "/PG_VERSION", "14");
    writeFileOrDie(pgdata + "/base/1", "newer");
    writeFileOrDie(pgdata + "/base/2", "orphan");
    fs::create_symlink("/etc", pgdata + "/wal");
    // The container that mounts the volume is stopped. That does not stand in the way of replace,
    // unlike the running one in the next test.
    containers({listed("web-old", "exited", {mountOf("volume", "pgdata", pgdata, "/data")})});
    RunResult r = restoreArchive({"--existing", c.option});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.line));
    EXPECT_EQ(tree(pgdata), c.pgdata);
    // The other mount's files are restored either way.
    EXPECT_EQ(tree(fresh), "c [cache]\n");
  }
  // The volume held a link to /etc. Emptying it must remove the link and not follow it into the
  // real directory.
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(RestoreSafety, ReplaceIsRefusedWhileARunningContainerUsesItAndForADescription) {
  writeFileOrDie(pgdata + "/live", "rows");
  // The volume is both used and filled, and the message names both, the user before the entries.
  // The advice leaves out replace, since that is what was just refused.
  containers({listed("web-prod", "running", {mountOf("volume", "pgdata", pgdata, "/data")})});
  RunResult r = restoreArchive({"--existing", "replace"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "Restoring Container: web\n"
            "refusing to empty data that a running container uses:\n"
            "  volume pgdata: used by container web-prod (running), holds 1 entry\n"
            "Stop that container first, or choose --existing keep to use it as it is and restore "
            "none of its files, or --name NEW to restore a copy beside it\n");
  EXPECT_FALSE(createdAnything(fake.requests()));
  EXPECT_EQ(tree(pgdata), "live [rows]\n");

  // The running container is still listed, yet the error is about the missing archive: with a
  // description there is nothing to put back after emptying, so the option is turned down for that
  // reason.
  writeFileOrDie(work / "web.json", description());
  r = restore("web.json", {"--existing", "replace"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "Restoring Container: web\n"
            "--existing replace needs an archive: a restore from a description writes no files to "
            "replace what is there with\n");

  // An unknown value is rejected before the heading "Restoring Container" is printed, unlike the
  // refusals above, which come after it.
  r = restore("web.json", {"--existing", "merge"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "invalid argument \"merge\" for \"--existing\" flag: it takes keep or replace\n");
  EXPECT_EQ(tree(pgdata), "live [rows]\n");
}

// A description writes no files: an archiver of the user's may have put
// them back already, so entries do not stop it; a running container on the
// volume does.
TEST_F(RestoreSafety, DescriptionRestoreRefusesOnlyDataThatARunningContainerUses) {
  writeFileOrDie(work / "web.json", description());
  writeFileOrDie(pgdata + "/PG_VERSION", "15");
  struct Case {
    const char* what;
    // Empty means that no container is listed at all.
    std::string state;
    std::vector<std::string> options;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"entries alone", "", {}, false},
      {"a stopped container", "exited", {}, false},
      {"a running container", "running", {}, true},
      {"a running container, shared on purpose", "running", {"--existing", "keep"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    containers(c.state.empty() ? json::array()
                               : json{listed("web-prod", c.state,
                                             {mountOf("volume", "pgdata", pgdata, "/data")})});
    fake.clearRequests();
    RunResult r = restore("web.json", c.options);
    // The volume holds PG_VERSION in each case, but the message gives only the running container,
    // because entries are no reason to refuse here.
    if (c.refused) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out,
                "Restoring Container: web\n"
                "refusing to create the container on data that a running container uses:\n"
                "  volume pgdata: used by container web-prod (running)\n"
                "Choose --existing keep to share it as it is, or --name NEW to create a copy on "
                "volumes of its own\n");
      EXPECT_FALSE(createdAnything(fake.requests()));
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_LT(firstTo(fake.requests(), "/v1.36/containers/create"), fake.requests().size());
    }
  }
  // Checked once after all four runs: neither the three that created a container nor the refused
  // one touched the volume.
  EXPECT_EQ(tree(pgdata), "PG_VERSION [15]\n");
}

// The original's surroundings as a backup saves them: its named volume and
// bind source, published port, user network with an alias, restart policy.
std::string originalDescription(const std::string& conf) {
  // Each setting here is something a copy must drop or change, apart from Memory, which it keeps.
  // The volume's device option matters most: passed on, it would put the copy's new volume on the
  // original's storage.
  json doc = {
      {"Name", "/web"},
      {"Config", {{"Image", "app:1"}, {"ExposedPorts", {{"80/tcp", json::object()}}}}},
      {"PortMap", {{"80/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "8080"}}}}}},
      {"Mounts",
       {mountOf("volume", "pgdata", kSavedVolume, "/data"), mountOf("bind", "", conf, "/conf")}},
      {"HostConfig",
       {{"Binds", {"pgdata:/data", conf + ":/conf:ro"}},
        {"NetworkMode", "front"},
        {"PortBindings", {{"80/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "8080"}}}}}},
        {"RestartPolicy", {{"Name", "always"}, {"MaximumRetryCount", 0}}},
        {"VolumesFrom", {"web-data"}},
        {"Memory", 67108864}}},
      {"Networks",
       {{"front",
         {{"EndpointSettings", {{"Aliases", {"db"}}}}, {"Network", {{"Name", "front"}}}}}}},
      {"Volumes", {{"pgdata", {{"Driver", "local"}, {"Options", {{"device", "/srv/pg"}}}}}}}};
  // Makes the bind mount read-only, matching the ":ro" in Binds. The copy's volume at /conf is
  // expected to keep this as "ReadOnly": true.
  doc["Mounts"][1]["RW"] = false;
  return doc.dump();
}

TEST_F(RestoreSafety, CopyGetsVolumesOfItsOwnAndNoPortNetworkOrRestartPolicy) {
  const std::string copyOne = host / "copy-1", copyPg = host / "copy-pg";
  fs::create_directories(copyOne);
  fs::create_directories(copyPg);
  fs::create_directories(conf);
  writeFileOrDie(conf + "/app.conf", "production conf");
  // The original still runs on its volume and bind source.
  containers(
      {listed("web", "running",
              {mountOf("volume", "pgdata", pgdata, "/data"), mountOf("bind", "", conf, "/conf")})});
  writeFileOrDie(pgdata + "/PG_VERSION", "16");
  // The 404 replies say that the copy's volume names are still free. A named volume takes the new
  // container name as a prefix, pgdata becoming web-test-pgdata, while a bind source has no volume
  // name and gets a number, web-test-1.
  fake.on("GET", "/v1.36/volumes/web-test-pgdata", reply(R"({"message":"no such volume"})", 404));
  fake.on("GET", "/v1.36/volumes/web-test-1", reply(R"({"message":"no such volume"})", 404));
  // Points the created container's mounts at two separate directories. Files that reach copyPg and
  // copyOne were restored into the copy; files that turn up in pgdata or conf went to the
  // original.
  newMounts({mountOf("volume", "web-test-pgdata", copyPg, "/data"),
             mountOf("volume", "web-test-1", copyOne, "/conf")});

  const std::string doc = originalDescription(conf);
  const std::string v = kSavedVolume;
  writeFileOrDie(work / "web.tar",
                 tarMember({.name = "container.json", .data = doc}) +
                     tarMember({.type = '5', .name = v, .mode = 0700}) +
                     tarMember({.name = v + "/PG_VERSION", .data = "15"}) +
                     tarMember({.type = '5', .name = conf, .mode = 0755}) +
                     tarMember({.name = conf + "/app.conf", .data = "archived conf"}) +
                     tarTrailer());
  writeFileOrDie(work / "web.json", doc);

  // Stays null until the first pass stores the archive's create body; the second pass, from the
  // description, is compared with it. Both inputs must therefore yield the same container.
  json archiveBody;
  for (const std::string file : {"web.tar", "web.json"}) {
    SCOPED_TRACE(file);
    fake.clearRequests();
    RunResult r = restore(file, {"--name", "web-test", "--start"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Restoring Container: web-test\n"
                                 "Copy: volume web-test-pgdata at /data in place of volume pgdata\n"
                                 "Copy: volume web-test-1 at /conf in place of bind mount " +
                                 conf +
                                 "\n"
                                 "Copy: port 80/tcp not published (the original publishes it on "
                                 "127.0.0.1:8080)\n"
                                 "Copy: not on network front (the default network only)\n"
                                 "Copy: no volumes from web-data (the original has them)\n"
                                 "Copy: restart policy \"no\" (the original's is \"always\")\n"
                                 "Created Volume: web-test-pgdata\n"
                                 "Created Volume: web-test-1\n"
                                 "Created Container with ID: "));
    EXPECT_THAT(r.out, HasSubstr("Old Mount (type volume) /var/lib/docker/volumes/pgdata/_data -> "
                                 "/data\nOld Mount (type bind) " +
                                 conf + " -> /conf\n"));
    const auto requests = fake.requests();
    // The copy must not be connected to front, nor is the network even looked up: no request may
    // touch a network path.
    for (const auto& req : requests) {
      EXPECT_THAT(req.path, ::testing::Not(HasSubstr("/networks/"))) << req.target;
    }
    std::vector<json> volumes;
    for (const auto& req : requests) {
      if (req.path == "/v1.36/volumes/create") volumes.push_back(json::parse(req.body));
    }
    // The bodies hold a name and nothing else, so the driver and device option from the
    // description have not been carried over. The order follows the mounts.
    EXPECT_EQ(volumes,
              (std::vector<json>{{{"Name", "web-test-pgdata"}}, {{"Name", "web-test-1"}}}));
    const Request* create = lastTo(requests, "/v1.36/containers/create");
    ASSERT_NE(create, nullptr);
    // The container name travels in the query, so it is checked on target; path, which lastTo
    // compares, leaves the query out.
    EXPECT_EQ(create->target, "/v1.36/containers/create?name=web-test");
    const json body = json::parse(create->body);
    // Compared as a whole, so a leftover key fails too: Binds and VolumesFrom would attach the
    // original's data to the copy. PublishAllPorts has to be false because the image settings
    // still expose 80/tcp, which the engine would otherwise publish on a port of its choosing.
    EXPECT_EQ(body.at("HostConfig"), json::parse(R"({"NetworkMode": "bridge",
        "PortBindings": {}, "Memory": 67108864, "PublishAllPorts": false,
        "RestartPolicy": {"Name": "no", "MaximumRetryCount": 0},
        "Mounts": [{"Type": "volume", "Source": "web-test-pgdata", "Target": "/data"},
                   {"Type": "volume", "Source": "web-test-1", "Target": "/conf",
                    "ReadOnly": true}]})"));
    // The key must be present and null, since at() throws when it is missing. The alias db is
    // thereby not claimed by the copy.
    EXPECT_EQ(body.at("NetworkingConfig"), nullptr);
    if (archiveBody.is_null()) {
      archiveBody = body;
    } else {
      EXPECT_EQ(body, archiveBody) << "the description restore creates the same copy";
    }
    EXPECT_NE(lastTo(requests, std::string("/v1.36/containers/") + kId + "/start"), nullptr);
  }
  // The files come from the archive pass, as a description writes none. The originals keep their
  // 16 and "production conf", against 15 and "archived conf" in the archive.
  EXPECT_EQ(tree(copyPg), "PG_VERSION [15]\n");
  EXPECT_EQ(tree(copyOne), "app.conf [archived conf]\n");
  EXPECT_EQ(tree(pgdata), "PG_VERSION [16]\n");
  EXPECT_EQ(tree(conf), "app.conf [production conf]\n");
}

// A description from before the host settings were saved sends a bind
// mount's files back to its host path; a copy sends them into its own
// volume instead.
TEST_F(RestoreSafety, CopyOfAnOlderDescriptionWritesNothingAtTheOriginalsHostPaths) {
  fs::create_directories(conf);
  writeFileOrDie(conf + "/app.conf", "production conf");
  const std::string copyOne = host / "copy-1", copyPg = host / "copy-pg";
  fs::create_directories(copyOne);
  fs::create_directories(copyPg);
  for (const std::string v : {"web-test-pgdata", "web-test-1"}) {
    fake.on("GET", "/v1.36/volumes/" + v, reply(R"({"message":"no such volume"})", 404));
  }
  // The bind mount is the third mount here but is still called web-test-1, so the number is not
  // its position in the list. The anonymous volume needs no name, and the expected request below
  // gives it no Source, leaving the engine to create a new one.
  newMounts({mountOf("volume", "web-test-pgdata", copyPg, "/data"),
             mountOf("volume", "", fresh, "/cache"),
             mountOf("volume", "web-test-1", copyOne, "/conf")});
  writeFileOrDie(work / "web.tar", archive(true));
  RunResult r = restore("web.tar", {"--name", "web-test"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto requests = fake.requests();
  const Request* create = lastTo(requests, "/v1.36/containers/create");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(json::parse(create->body).at("HostConfig").at("Mounts"), json::parse(R"([
      {"Type": "volume", "Source": "web-test-pgdata", "Target": "/data"},
      {"Type": "volume", "Target": "/cache"},
      {"Type": "volume", "Source": "web-test-1", "Target": "/conf"}])"));
  EXPECT_EQ(tree(copyOne), "app.conf [archived conf]\n");
  EXPECT_EQ(tree(copyPg), "PG_VERSION [15]\nbase/\nbase/1 [archived]\n");
  EXPECT_EQ(tree(conf), "app.conf [production conf]\n");
  // The volume pgdata was empty from the start, so a single file in it would mean that the copy
  // had written to the original's volume.
  EXPECT_TRUE(fs::is_empty(pgdata));
}

// Restored from inside its own bind source: the archive is not counted as
// data there, and replace, which would delete it with the rest, is
// refused; compressed, it is the file given that counts, not what is read
// once decoded.
TEST_F(RestoreSafety, TheArchiveBeingReadIsNotDataWhereItLiesAndIsNeverEmptiedAway) {
  fs::create_directories(conf);
  for (const std::string file : {"web.tar", "web.tar.gz"}) {
    SCOPED_TRACE(file);
    const std::string path = conf + "/" + file;
    writeFileOrDie(conf + "/web.tar", archive(true));
    if (file.ends_with(".gz")) {
      // gzip replaces web.tar with web.tar.gz, so the archive is again the only entry in conf. A
      // web.tar left beside it would be ordinary data and the plain restore below would be
      // refused.
      ASSERT_EQ(std::system(("gzip '" + conf + "/web.tar'").c_str()), 0);
    }
    // The bytes are kept to show that restoring into the directory around the archive, and later
    // the refusal, leave the archive itself unchanged.
    const std::string bytes = readFileOrDie(path);
    RunResult r = restore(path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFileOrDie(path), bytes);
    EXPECT_EQ(readFileOrDie(conf + "/app.conf"), "archived conf");

    // Now it holds the restored files as well.
    r = restore(path, {"--existing", "replace"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Restoring Container: web\nrefusing to empty bind source " + conf +
                         ": the archive being read lies in it; restore from a copy of the archive "
                         "kept elsewhere\n");
    EXPECT_EQ(readFileOrDie(path), bytes);
    EXPECT_EQ(readFileOrDie(conf + "/app.conf"), "archived conf");
    // The first pass filled both places. Without this reset the compressed pass would find
    // app.conf and the volume's files and be refused as a restore onto existing data.
    fs::remove_all(conf);
    fs::create_directories(conf);
    fs::remove_all(pgdata);
    fs::create_directories(pgdata);
  }
}

}  // namespace
}  // namespace berthstow::testing
