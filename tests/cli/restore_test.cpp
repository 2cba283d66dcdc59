// The restore subcommand run as a binary against the scripted fake engine:
// the lines it prints, the requests it makes, and the files an archive
// restore writes (and refuses to write) into temporary mount sources.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_engine.h"
#include "support/runner.h"

namespace berthstow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kId = "9a8b7c6d5e4f30211203a4b5c6d7e8f90123456789abcdef0123456789abcdef";
constexpr const char* kInspectPath =
    "/v1.36/containers/9a8b7c6d5e4f30211203a4b5c6d7e8f90123456789abcdef0123456789abcdef/json";
constexpr const char* kStartPath =
    "/v1.36/containers/9a8b7c6d5e4f30211203a4b5c6d7e8f90123456789abcdef0123456789abcdef/start";

Reply reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One archive member, written as a plain ustar header by the test itself,
// independently of the tool's own tar code.
struct Entry {
  char type = '0';
  std::string name{};
  int mode = 0644;
  std::string data{};
  std::string link{};
  int uid = 0;
  int gid = 0;
  long mtime = 1500000000;
  int major = 0;
  int minor = 0;
};

void octal(char* field, std::size_t len, unsigned long long v) {
  std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1), v);
}

std::string header(const Entry& e) {
  char b[512] = {};
  std::string name = e.name, prefix;
  if (name.size() > 100) {
    auto cut = name.rfind('/', 155);
    prefix = name.substr(0, cut);
    name = name.substr(cut + 1);
  }
  name.copy(b, 100);
  octal(b + 100, 8, e.mode);
  octal(b + 108, 8, e.uid);
  octal(b + 116, 8, e.gid);
  octal(b + 124, 12, e.data.size());
  octal(b + 136, 12, e.mtime);
  b[156] = e.type;
  e.link.copy(b + 157, 100);
  std::string("ustar").copy(b + 257, 6);
  b[263] = b[264] = '0';
  octal(b + 329, 8, e.major);
  octal(b + 337, 8, e.minor);
  prefix.copy(b + 345, 155);
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::snprintf(b + 148, 8, "%06o", sum);
  return std::string(b, 512);
}

std::string archive(const std::vector<Entry>& entries, bool trailer = true) {
  std::string out;
  for (const auto& e : entries) {
    out += header(e) + e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  if (trailer) out.append(1024, '\0');
  return out;
}

json mountOf(const std::string& type, const std::string& source, const std::string& dest) {
  return {{"Type", type}, {"Source", source}, {"Destination", dest}};
}

std::string describe(const std::string& name, json mounts, json config = nullptr) {
  if (config.is_null()) config = {{"Image", "app:1"}, {"Cmd", {"sleep", "60"}}};
  return json{{"Name", name},
              {"Config", config},
              {"PortMap", {{"80/tcp", {{{"HostIp", ""}, {"HostPort", "8080"}}}}}},
              {"Mounts", mounts}}
      .dump();
}

Entry description(const std::string& text) { return {.name = "container.json", .mode = 0600, .data = text}; }

struct Meta {
  std::string type;  // "dir", "file", "link", "fifo", "chr", "blk"
  mode_t mode;
  uid_t uid;
  gid_t gid;
  time_t mtime;
};

Meta meta(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {"missing", 0, 0, 0, 0};
  std::string type = S_ISDIR(st.st_mode)    ? "dir"
                     : S_ISREG(st.st_mode)  ? "file"
                     : S_ISLNK(st.st_mode)  ? "link"
                     : S_ISFIFO(st.st_mode) ? "fifo"
                     : S_ISCHR(st.st_mode)  ? "chr"
                     : S_ISBLK(st.st_mode)  ? "blk"
                                            : "other";
  return {type, st.st_mode & 07777, st.st_uid, st.st_gid, st.st_mtime};
}

std::string linkTarget(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Every path under root with its kind, mode, owner, time, contents or link
// target, one per line, for comparing two trees.
std::string tree(const std::string& root) {
  std::vector<std::string> lines;
  auto describePath = [&](const std::string& path, const std::string& rel) {
    Meta m = meta(path);
    std::string line = rel + " " + m.type + " " + std::to_string(m.mode) + " " +
                       std::to_string(m.uid) + ":" + std::to_string(m.gid) + " " +
                       std::to_string(m.mtime);
    if (m.type == "file") line += " [" + readFileOrDie(path) + "]";
    if (m.type == "link") line += " -> " + linkTarget(path);
    lines.push_back(line);
  };
  describePath(root, ".");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    describePath(it->path().string(), it->path().lexically_relative(root).string());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> targets(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class RestoreCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh = vol / "new";
    fs::create_directory(fresh);
    fake.on("GET", "/v1.36/images/app:1/json", reply("{}"));
    fake.on("POST", "/v1.36/containers/create",
            reply(R"({"Id":")" + std::string(kId) + R"(","Warnings":["ignored"]})", 201));
    newMounts({mountOf("volume", fresh, "/data")});
    fake.on("POST", kStartPath, reply("", 204));
  }

  void newMounts(json mounts) {
    fake.on("GET", kInspectPath, reply(json{{"Id", kId}, {"Mounts", mounts}}.dump()));
  }

  RunResult restore(std::vector<std::string> args) {
    args.insert(args.begin(), "restore");
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = work.path();
    return runBerthstow(args, o);
  }

  // Writes the archive into the working directory and restores it.
  RunResult restoreArchive(const std::vector<Entry>& entries, std::vector<std::string> extra = {}) {
    writeFileOrDie(work / "web.tar", archive(entries));
    extra.insert(extra.begin(), "web.tar");
    return restore(extra);
  }

  // The saved container's volume, which the new one has at the same
  // destination.
  std::vector<Entry> withVolume(std::vector<Entry> entries) {
    entries.insert(entries.begin(),
                   description(describe("/web", {mountOf("volume", "/old/_data", "/data")})));
    return entries;
  }

  bool outsideUntouched() { return tree(outside.path()) == untouched; }

  FakeEngine fake;
  TempDir work, vol, outside;
  std::string fresh;
  std::string untouched = [&] {
    fs::create_directory(outside.path() + "/victim");
    return tree(outside.path());
  }();
};

TEST_F(RestoreCli, RejectsMissingAndUnknownBackupFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string unknown = "Unknown file type, please provide a .tar or .json file\n";
  std::vector<Case> cases = {{{}, "restore requires a .json or .tar backup\n"},
                             {{"web.JSON"}, unknown},
                             {{"web.TAR"}, unknown},
                             {{"web.tar.gz"}, unknown},
                             {{"json"}, unknown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    RunResult r = restore(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 255);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RestoreCli, DescriptionFileRecreatesTheContainerWithItsSavedSettings) {
  writeFileOrDie(work / "web.backup.json",
                 describe("/web", {mountOf("volume", "/old/_data", "/data"),
                                   mountOf("bind", "/srv/conf", "/conf")}));
  RunResult r = restore({"web.backup.json", "ignored.tar"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Restoring Container: web\n"
                   "Created Container with ID: " + std::string(kId) + "\n"
                   "Old Mount (type volume) /old/_data -> /data\n"
                   "Old Mount (type bind) /srv/conf -> /conf\n"
                   "New Mount (type volume) " + fresh + " -> /data\n");
  auto requests = fake.requests();
  EXPECT_THAT(targets(requests), ElementsAre("GET /v1.36/images/app:1/json",
                                             "POST /v1.36/containers/create?name=web",
                                             std::string("GET ") + kInspectPath));
  const Request& create = requests.at(1);
  EXPECT_EQ(create.body, R"({
  "Hostname": "",
  "Domainname": "",
  "User": "",
  "AttachStdin": false,
  "AttachStdout": false,
  "AttachStderr": false,
  "Tty": false,
  "OpenStdin": false,
  "StdinOnce": false,
  "Env": null,
  "Cmd": [
    "sleep",
    "60"
  ],
  "Image": "app:1",
  "Volumes": null,
  "WorkingDir": "",
  "Entrypoint": null,
  "OnBuild": null,
  "Labels": null,
  "HostConfig": {
    "PortBindings": {
      "80/tcp": [
        {
          "HostIp": "",
          "HostPort": "8080"
        }
      ]
    },
    "Mounts": [
      {
        "Type": "volume",
        "Target": "/data",
        "ReadOnly": true
      }
    ]
  },
  "NetworkingConfig": null
})");
  EXPECT_TRUE(fs::is_empty(fresh));
}

TEST_F(RestoreCli, StartOptionStartsTheContainerLast) {
  writeFileOrDie(work / "web.backup.json", describe("/web", json::array()));
  for (std::string flag : {"--start", "-s"}) {
    SCOPED_TRACE(flag);
    fake.clearRequests();
    RunResult r = restore({"web.backup.json", flag});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::EndsWith("New Mount (type volume) " + fresh +
                                           " -> /data\nStarting container: 9a8b7c6d5e4f\n"));
    auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method + " " + requests.back().path, std::string("POST ") + kStartPath);
  }
}

TEST_F(RestoreCli, EmptySavedNameLeavesTheNameToTheDaemon) {
  newMounts(json::array());
  writeFileOrDie(work / "x.json", describe("", json::array()));
  RunResult r = restore({"x.json"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Restoring Container: \nCreated Container with ID: " + std::string(kId) + "\n");
  EXPECT_EQ(fake.requests().at(1).target, "/v1.36/containers/create");
}

TEST_F(RestoreCli, PullsTheImageWhenTheDaemonCannotShowIt) {
  fake.on("GET", "/v1.36/images/app:1/json", reply(R"({"message":"no such image"})", 404));
  Reply stream = reply(R"({"status":"Pulling"})" "\n" R"({"status":"Done"})" "\n");
  stream.chunked = true;
  fake.on("POST", "/v1.36/images/create", stream);
  writeFileOrDie(work / "web.json", describe("/web", json::array()));
  RunResult r = restore({"web.json"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("Restoring Container: web\nPulling Image: app:1\n"
                                           "Created Container with ID: "));
  auto requests = fake.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/v1.36/images/create");
  EXPECT_EQ(requests[1].queryPairs(),
            (std::vector<std::pair<std::string, std::string>>{{"fromImage", "app"}, {"tag", "1"}}));
  EXPECT_EQ(requests[2].path, "/v1.36/containers/create");
}

TEST_F(RestoreCli, FailedPullCreatesNothing) {
  fake.on("GET", "/v1.36/images/app:1/json", reply("", 500));
  writeFileOrDie(work / "web.json", describe("/web", json::array()));
  struct Case {
    const char* what;
    Reply pull;
    std::string error;
  };
  Reply cut = reply(R"({"status":"Pulling fs layer"})" "\n" R"({"status":"Downloading"})");
  cut.chunked = true;
  cut.truncateAfter = 120;
  std::vector<Case> cases = {
      {"refused", reply(R"({"message":"pull access denied for app"})", 404),
       "Error response from daemon: pull access denied for app\n"},
      {"stream cut short", cut, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.on("POST", "/v1.36/images/create", c.pull);
    fake.clearRequests();
    RunResult r = restore({"web.json"});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, ::testing::StartsWith("Restoring Container: web\nPulling Image: app:1\n"));
    if (!c.error.empty()) {
      EXPECT_THAT(r.out, ::testing::EndsWith(c.error));
    }
    for (const auto& req : fake.requests()) EXPECT_NE(req.path, "/v1.36/containers/create");
  }
}

TEST_F(RestoreCli, DescriptionWithoutConfigurationIsRefusedBeforeAnyRequest) {
  writeFileOrDie(work / "web.json", R"({"Name":"/web","Config":null})");
  RunResult r = restore({"web.json"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, ::testing::EndsWith("the backup description has no container configuration\n"));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RestoreCli, ArchiveEntriesLandInTheNewMountsWithTheirMetadata) {
  const std::string bind = work / "host/bind";
  mode_t old = ::umask(077);
  RunResult r = restoreArchive({
      description(describe("/web", {mountOf("volume", "/old/_data", "/data"),
                                    mountOf("bind", bind, "/bind")})),
      {.type = '5', .name = "/old/_data", .mode = 0750, .uid = 7, .gid = 8, .mtime = 1000},
      {.name = "/old/_data/suid", .mode = 04755, .data = "#!/bin/sh\n", .uid = 4321, .gid = 8765,
       .mtime = 1111111111},
      {.type = '5', .name = "/old/_data/tmp", .mode = 01777, .mtime = 2000},
      {.type = '\0', .name = "/old/_data/tmp/old-style", .mode = 0604, .data = "v7"},
      {.type = '\0', .name = "/old/_data/olddir/", .mode = 0711},
      {.type = '2', .name = "/old/_data/link", .mode = 0777, .link = "suid", .uid = 5, .gid = 6,
       .mtime = 3000},
      {.type = '1', .name = "/old/_data/hard", .mode = 0644, .link = "/old/_data/suid"},
      {.type = '6', .name = "/old/_data/fifo", .mode = 0620, .uid = 1, .mtime = 4000},
      {.type = '3', .name = "/old/_data/null", .mode = 0666, .major = 1, .minor = 3},
      {.type = '4', .name = "/old/_data/loop", .mode = 0660, .major = 7, .minor = 200},
      {.type = '5', .name = "/old/_data2", .mode = 0700},
      {.name = "/old/_data2/x", .data = "sibling"},
      {.type = '5', .name = bind, .mode = 0755, .mtime = 5000},
      {.name = bind + "/conf", .mode = 0600, .data = "k=v"},
  });
  ::umask(old);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Restoring Container: web\n"
            "Created Container with ID: " + std::string(kId) + "\n"
            "Old Mount (type volume) /old/_data -> /data\n"
            "Old Mount (type bind) " + bind + " -> /bind\n"
            "New Mount (type volume) " + fresh + " -> /data\n"
            "Restoring: /old/_data\nCreated as: " + fresh + "\n"
            "Restoring: /old/_data/suid\nCreated as: " + fresh + "/suid\n"
            "Restoring: /old/_data/tmp\nCreated as: " + fresh + "/tmp\n"
            "Restoring: /old/_data/tmp/old-style\nCreated as: " + fresh + "/tmp/old-style\n"
            "Restoring: /old/_data/olddir/\nCreated as: " + fresh + "/olddir/\n"
            "Restoring: /old/_data/hard\nCreated as: " + fresh + "/hard\n"
            "Restoring: /old/_data/fifo\nCreated as: " + fresh + "/fifo\n"
            "Restoring: /old/_data/null\nCreated as: " + fresh + "/null\n"
            "Restoring: /old/_data/loop\nCreated as: " + fresh + "/loop\n"
            "Restoring: /old/_data2\nCreated as: " + fresh + "2\n"
            "Restoring: /old/_data2/x\nCreated as: " + fresh + "2/x\n"
            "Restoring: " + bind + "\nCreated as: " + bind + "\n"
            "Restoring: " + bind + "/conf\nCreated as: " + bind + "/conf\n"
            "Restoring: /old/_data/link\nCreated as: " + fresh + "/link\n");

  struct Want {
    std::string path, type;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    time_t mtime;
  };
  std::vector<Want> wants = {
      {fresh, "dir", 0750, 7, 8, 1000},
      {fresh + "/suid", "file", 0755, 4321, 8765, 1111111111},
      {fresh + "/tmp", "dir", 0777, 0, 0, 2000},
      {fresh + "/tmp/old-style", "file", 0604, 0, 0, 1500000000},
      {fresh + "/olddir", "dir", 0711, 0, 0, 1500000000},
      {fresh + "/link", "link", 0777, 5, 6, 3000},
      {fresh + "/hard", "file", 0644, 0, 0, 1500000000},
      {fresh + "/fifo", "fifo", 0620, 1, 0, 4000},
      {fresh + "/null", "chr", 0666, 0, 0, 1500000000},
      {fresh + "/loop", "blk", 0660, 0, 0, 1500000000},
      {fresh + "2/x", "file", 0644, 0, 0, 1500000000},
      {bind, "dir", 0755, 0, 0, 5000},
      {bind + "/conf", "file", 0600, 0, 0, 1500000000},
      // Created above the saved bind source: the entry's mode less the umask.
      {work / "host", "dir", 0700, 0, 0, 0},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    Meta m = meta(w.path);
    EXPECT_EQ(m.type, w.type);
    EXPECT_EQ(m.mode, w.mode);
    EXPECT_EQ(m.uid, w.uid);
    EXPECT_EQ(m.gid, w.gid);
    if (w.mtime) {
      EXPECT_EQ(m.mtime, w.mtime);
    }
  }
  EXPECT_EQ(readFileOrDie(fresh + "/suid"), "#!/bin/sh\n");
  EXPECT_EQ(readFileOrDie(fresh + "/hard"), "");
  EXPECT_EQ(readFileOrDie(fresh + "2/x"), "sibling");
  EXPECT_EQ(readFileOrDie(bind + "/conf"), "k=v");
  EXPECT_EQ(linkTarget(fresh + "/link"), "suid");
  struct stat st;
  ASSERT_EQ(::lstat((fresh + "/loop").c_str(), &st), 0);
  EXPECT_EQ(major(st.st_rdev), 7u);
  EXPECT_EQ(minor(st.st_rdev), 200u);
  EXPECT_FALSE(fs::exists("/old"));
}

TEST_F(RestoreCli, ExistingFilesAreOverwrittenAndDirectoriesKept) {
  writeFileOrDie(fresh + "/f", "old contents that are longer");
  ::chmod((fresh + "/f").c_str(), 0666);
  fs::create_directory(fresh + "/d");
  writeFileOrDie(fresh + "/d/kept", "");
  RunResult r = restoreArchive(withVolume({
      {.type = '5', .name = "/old/_data/d", .mode = 0700},
      {.name = "/old/_data/f", .mode = 0640, .data = "new"},
  }));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFileOrDie(fresh + "/f"), "new");
  EXPECT_EQ(meta(fresh + "/f").mode, 0640u);
  EXPECT_EQ(meta(fresh + "/d").mode, 0700u);
  EXPECT_TRUE(fs::exists(fresh + "/d/kept"));
}

TEST_F(RestoreCli, LastDescriptionInTheArchiveWins) {
  RunResult r = restoreArchive({description(describe("/first", json::array())),
                                {.type = '5', .name = fresh + "/a", .mode = 0755},
                                description(describe("/second", json::array()))});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("Restoring Container: second\n"));
  EXPECT_EQ(fake.requests().at(1).target, "/v1.36/containers/create?name=second");
}

TEST_F(RestoreCli, ArchivesRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  std::vector<Entry> whole = withVolume({{.name = "/old/_data/f", .data = "x"}});
  std::string truncated = archive(whole).substr(0, 512 * 3 + 100);
  std::vector<Case> cases = {
      {"no description", archive({{.name = "/old/_data/f", .data = "x"}}),
       "unexpected end of JSON input\n"},
      {"no end-of-archive marker", archive(whole, false),
       work / "web.tar" + ": incomplete archive: no end-of-archive marker\n"},
      {"one zero block only", archive(whole, false) + std::string(512, '\0'),
       work / "web.tar" + ": incomplete archive: no end-of-archive marker\n"},
      {"invalid description", archive({description(R"({"Name": 5})")}), ""},
      {"data cut short", truncated, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clearRequests();
    writeFileOrDie(work / "web.tar", c.bytes);
    RunResult r = restore({work / "web.tar"});
    EXPECT_EQ(r.status, 255);
    if (!c.error.empty()) {
      EXPECT_EQ(r.out, c.error);
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(fs::is_empty(fresh));
  }
}

TEST_F(RestoreCli, FailingEntryStopsTheRestoreAndTheStart) {
  struct Case {
    const char* what;
    Entry bad;
    std::string error;
  };
  std::vector<Case> cases = {
      {"dot-dot element", {.name = "/old/_data/../escape", .data = "x"},
       "refusing to restore \"/old/_data/../escape\": target path " + fresh +
           "/../escape has a \"..\" element\n"},
      {"missing parent", {.name = "/old/_data/nodir/f", .data = "x"},
       "open " + fresh + "/nodir/f: No such file or directory\n"},
      {"directory in the way of a file", {.name = "/old/_data/d"},
       "open " + fresh + "/d: Is a directory\n"},
      {"file in the way of a directory", {.type = '5', .name = "/old/_data/f/sub"},
       "mkdir " + fresh + "/f/sub: Not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    fake.clearRequests();
    RunResult r = restoreArchive(withVolume({{.type = '5', .name = "/old/_data/d"},
                                             {.name = "/old/_data/f", .data = "before"},
                                             c.bad,
                                             {.name = "/old/_data/after", .data = "x"}}),
                                 {"--start"});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, ::testing::EndsWith("Restoring: " + c.bad.name + "\n" + c.error));
    EXPECT_EQ(readFileOrDie(fresh + "/f"), "before");
    EXPECT_FALSE(fs::exists(fresh + "/after"));
    EXPECT_FALSE(fs::exists(vol / "escape"));
    for (const auto& req : fake.requests()) EXPECT_NE(req.path, kStartPath);
  }
}

TEST_F(RestoreCli, ArchiveThroughAPipeFailsAtTheRewindAfterTheCreation) {
  const std::string pipe = work / "piped.tar";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string bytes = archive(withVolume({{.name = "/old/_data/f", .data = "x"}}));
  std::thread feeder([&] {
    int fd = ::open(pipe.c_str(), O_WRONLY);
    if (fd < 0) return;
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    (void)n;
    ::close(fd);
  });
  RunResult r = restore({pipe});
  feeder.join();
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("Created Container with ID: "));
  EXPECT_THAT(r.out, ::testing::EndsWith("seek " + pipe + ": Illegal seek\n"));
  EXPECT_FALSE(fs::exists(fresh + "/f"));
}

// Archives built to write outside the entries' own target paths.
TEST_F(RestoreCli, HostileArchivesWriteNothingThroughLinks) {
  const std::string victim = outside.path() + "/victim";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // empty: the restore succeeds
  };
  std::vector<Case> cases = {
      {"a file beneath a link of the archive",
       {{.type = '2', .name = "/old/_data/l", .link = victim},
        {.name = "/old/_data/l/x", .data = "owned"}},
       "open " + fresh + "/l/x: No such file or directory\n"},
      {"a link beneath a link of the archive",
       {{.type = '2', .name = "/old/_data/l", .link = victim},
        {.type = '2', .name = "/old/_data/l/x", .link = "/etc/passwd"}},
       "refusing to restore \"/old/_data/l/x\": " + fresh + "/l is a symbolic link\n"},
      {"a directory beneath a link of the archive",
       {{.type = '2', .name = "/old/_data/l", .link = victim},
        {.type = '5', .name = "/old/_data/l/x"}},
       "symlink " + fresh + "/l: File exists\n"},
      {"a link followed by a file of the same name",
       {{.type = '2', .name = "/old/_data/l", .link = victim + "/x"},
        {.name = "/old/_data/l", .mode = 0666, .data = "owned"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    RunResult r = restoreArchive(withVolume(c.entries));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(linkTarget(fresh + "/l"), victim + "/x");
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_THAT(r.out, ::testing::EndsWith(c.error));
    }
    EXPECT_TRUE(outsideUntouched()) << tree(outside.path());
  }
}

TEST_F(RestoreCli, LinkTargetsAreStoredNotFollowed) {
  RunResult r = restoreArchive(withVolume({
      {.type = '2', .name = "/old/_data/abs", .link = "/etc/passwd"},
      {.type = '2', .name = "/old/_data/up", .link = "../../../victim"},
      {.type = '2', .name = "/old/_data/dangling", .link = "nowhere"},
  }));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(linkTarget(fresh + "/abs"), "/etc/passwd");
  EXPECT_EQ(linkTarget(fresh + "/up"), "../../../victim");
  EXPECT_EQ(linkTarget(fresh + "/dangling"), "nowhere");
}

TEST_F(RestoreCli, LinksAlreadyInTheNewVolumeAreReplacedNotFollowed) {
  const std::string victim = outside.path() + "/victim";
  fs::create_symlink(victim, fresh + "/dir");
  fs::create_symlink(victim + "/file", fresh + "/file");
  fs::create_symlink(victim, fresh + "/fifo");
  RunResult r = restoreArchive(withVolume({
      {.type = '5', .name = "/old/_data/dir", .mode = 0700},
      {.name = "/old/_data/dir/inner", .data = "in"},
      {.name = "/old/_data/file", .mode = 0600, .data = "secret"},
      {.type = '6', .name = "/old/_data/fifo"},
  }));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(meta(fresh + "/dir").type, "dir");
  EXPECT_EQ(readFileOrDie(fresh + "/dir/inner"), "in");
  EXPECT_EQ(meta(fresh + "/file").type, "file");
  EXPECT_EQ(meta(fresh + "/fifo").type, "fifo");
  EXPECT_TRUE(outsideUntouched()) << tree(outside.path());

  // A link in the volume where an entry's parent should be is refused.
  fs::create_symlink(victim, fresh + "/mid");
  r = restoreArchive(withVolume({{.name = "/old/_data/mid/f", .data = "owned"}}));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, ::testing::EndsWith("refusing to restore \"/old/_data/mid/f\": " + fresh +
                                         "/mid is a symbolic link\n"));
  EXPECT_TRUE(outsideUntouched()) << tree(outside.path());
}

// Directory times are set once nothing more is written inside: in a
// backup's order as the restore leaves each directory, otherwise, and when
// links come last, by a pass of their own.
TEST_F(RestoreCli, DirectoriesKeepTheirTimesWhateverTheEntryOrder) {
  const std::vector<Entry> dirs = {
      {.type = '5', .name = "/old/_data/a", .mtime = 2000},
      {.type = '5', .name = "/old/_data/a/sub", .mtime = 3000},
      {.type = '5', .name = "/old/_data/a-b", .mtime = 4000},
  };
  const Entry root{.type = '5', .name = "/old/_data", .mtime = 1000};
  const Entry inA{.name = "/old/_data/a/f", .data = "f"};
  const Entry inSub{.name = "/old/_data/a/sub/g", .data = "g"};
  const Entry inAb{.name = "/old/_data/a-b/h", .data = "h"};
  const Entry link{.type = '2', .name = "/old/_data/a/sub/l", .link = "g"};
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"walk order", {root, dirs[0], inA, dirs[1], inSub, dirs[2], inAb}},
      {"walk order with a link", {root, dirs[0], inA, dirs[1], inSub, link, dirs[2], inAb}},
      {"contents after a later directory", {root, dirs[0], dirs[1], dirs[2], inA, inSub, inAb}},
      {"a directory's contents split", {root, dirs[0], dirs[1], dirs[2], inAb, inSub, inA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    RunResult r = restoreArchive(withVolume(c.entries));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(meta(fresh).mtime, 1000);
    EXPECT_EQ(meta(fresh + "/a").mtime, 2000);
    EXPECT_EQ(meta(fresh + "/a/sub").mtime, 3000);
    EXPECT_EQ(meta(fresh + "/a-b").mtime, 4000);
    EXPECT_EQ(readFileOrDie(fresh + "/a/sub/g"), "g");
  }
}

// A source tree with every kind the tool restores, for archives written by
// other tar programs.
class RestoreForeignArchive : public RestoreCli {
 protected:
  void SetUp() override {
    RestoreCli::SetUp();
    src = saved / "src";
    sh("set -e; cd '" + saved.path() + "'; mkdir -p src/sub src/empty; echo hello > src/sub/f; "
       "printf '' > src/zero; ln -s sub/f src/link; mkfifo src/fifo; "
       "chmod 0751 src/sub; chmod 0705 src/empty; chmod 0640 src/sub/f; "
       "chown 1234:4321 src/sub/f; chown -h 77:88 src/link; "
       "touch -h -d @1234567890 src/link; touch -d @1000000000 src/sub/f src/zero src/fifo; "
       "touch -d @1100000000 src/sub src/empty src");
    writeFileOrDie(work / "container.json",
                   describe("/web", {mountOf("volume", src, "/data")}));
    expected = tree(src);
  }

  TempDir saved;
  std::string src, expected;
};

TEST_F(RestoreForeignArchive, RestoresWhatOtherTarProgramsWrite) {
  struct Case {
    const char* what;
    std::string command;
  };
  const std::string in = "cd '" + work.path() + "' && ";
  std::vector<Case> cases = {
      {"GNU tar", in + "tar --format=posix -P -cf web.tar container.json '" + src + "'"},
      {"GNU tar, gnu format", in + "tar --format=gnu -P -cf web.tar container.json '" + src + "'"},
      {"bsdtar", in + "bsdtar -P -cf web.tar container.json '" + src + "'"},
      {"Python tarfile",
       in + "python3 -c '\n"
            "import os, sys, tarfile\n"
            "with tarfile.open(\"web.tar\", \"w\", format=tarfile.PAX_FORMAT) as t:\n"
            "    t.add(\"container.json\")\n"
            "    for d, dirs, files in os.walk(sys.argv[1]):\n"
            "        dirs.sort()\n"
            "        for p in [d] + [os.path.join(d, n) for n in sorted(files) + "
            "[x for x in dirs if os.path.islink(os.path.join(d, x))]]:\n"
            "            i = t.gettarinfo(p)\n"
            "            i.name = p\n"
            "            t.addfile(i, open(p, \"rb\") if i.isreg() else None)\n"
            "' '" + src + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    sh(c.command);
    RunResult r = restore({"web.tar"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tree(fresh), expected);
  }
}

}  // namespace
}  // namespace berthstow::testing
