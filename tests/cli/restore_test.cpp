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
#include <cstdlib>
#include <cstring>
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
using ::testing::Not;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The id the fake daemon's create reply gives the new container. The inspect and start paths below
// spell it out again, so the three constants must change together. The start line in the output
// shows just the first 12 characters, 9a8b7c6d5e4f.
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
  // The ustar type letter: '0' file, '1' hard link, '2' symbolic link, '3' character device, '4'
  // block device, '5' directory, '6' FIFO. '\0' is the older mark for a plain file. The defaults
  // describe a root-owned file of mode 0644, so a test names only the fields it cares about, and
  // its expected values rely on the default time of 1500000000.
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

// Fills the whole field: len - 1 octal digits padded with zeros, then the NUL that snprintf adds.
// octal(b + 100, 8, 0644) writes "0000644" and a NUL. A value with more digits than fit would lose
// its last ones, so an 8-byte field holds at most 07777777.
void octal(char* field, std::size_t len, unsigned long long v) {
  std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1), v);
}

// Builds the 512-byte header block. The buffer starts out all zero, so unused fields and the ends
// of short strings need no writing of their own.
std::string header(const Entry& e) {
  char b[512] = {};
  std::string name = e.name, prefix;
  // A name over 100 bytes is split at the last slash at or before index 155, which keeps the
  // prefix within its 155-byte field. The slash itself is stored in neither part, as a reader puts
  // it back. With a slash at index 60 of a 120-byte name, the prefix gets 60 bytes and the name
  // field 59. The name must have a slash there that leaves at most 100 bytes after it.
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
  // Copies five letters only. The sixth byte of the magic is the NUL already in the zeroed buffer,
  // and the version "00" follows it.
  std::string("ustar").copy(b + 257, 6);
  b[263] = b[264] = '0';
  octal(b + 329, 8, e.major);
  octal(b + 337, 8, e.minor);
  prefix.copy(b + 345, 155);
  // The checksum is defined over the header with its own field read as spaces, so this has to come
  // after every other field is written. The bytes are summed as unsigned. Six digits and a NUL
  // then replace the first seven spaces, and the eighth stays.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::snprintf(b + 148, 8, "%06o", sum);
  return std::string(b, 512);
}

// Joins the members into one archive. Passing false for trailer leaves out the two zero blocks
// that mark the end, which the tests of incomplete archives use.
std::string archive(const std::vector<Entry>& entries, bool trailer = true) {
  std::string out;
  for (const auto& e : entries) {
    out += header(e) + e.data;
    // Pads the data to a whole 512-byte block. Five bytes of data get 507 zeros; the outer modulo
    // turns the 512 that empty or exactly full data would give into 0.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  if (trailer) out.append(1024, '\0');
  return out;
}

// Used for both sides of a restore: the mounts saved in a description and those the fake daemon
// reports for the new container. The two are matched by their destination.
json mountOf(const std::string& type, const std::string& source, const std::string& dest) {
  return {{"Type", type}, {"Source", source}, {"Destination", dest}};
}

// The text of a saved container description. A null config stands for the default one, so a test
// that needs the configuration itself to be null writes its JSON by hand. The extra braces around
// the host address and port make a one-element array, since one container port can have several
// bindings.
std::string describe(const std::string& name, json mounts, json config = nullptr) {
  if (config.is_null()) config = {{"Image", "app:1"}, {"Cmd", {"sleep", "60"}}};
  return json{{"Name", name},
              {"Config", config},
              {"PortMap", {{"80/tcp", {{{"HostIp", ""}, {"HostPort", "8080"}}}}}},
              {"Mounts", mounts}}
      .dump();
}

// The restore finds the description by this member name. An archive without it is refused with
// "unexpected end of JSON input".
Entry description(const std::string& text) {
  return {.name = "container.json", .mode = 0600, .data = text};
}

// What lstat reports for one path. The mode holds only the permission, setuid, setgid and sticky
// bits, as the kind is kept in type.
struct Meta {
  std::string type;  // "dir", "file", "link", "fifo", "chr", "blk"
  mode_t mode;
  uid_t uid;
  gid_t gid;
  time_t mtime;
};

// Uses lstat, so a link is described as itself and not as what it points to. A path that can't be
// read gives the kind "missing" instead of ending the test, and the comparison that follows then
// fails with a readable value.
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

// Gives an empty string for a path that is missing or isn't a link, since the error goes into ec
// instead of being thrown.
std::string linkTarget(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Every path under root with its kind, mode, owner, time, contents or link
// target, one per line, for comparing two trees.
std::string tree(const std::string& root) {
  // Lines are gathered first and sorted at the end, because a directory iterator promises no
  // order. The iterator doesn't enter linked directories, so the listing stays within root. The
  // root itself appears as ".", which keeps the text the same for two trees in different places.
  std::vector<std::string> lines;
  auto describePath = [&](const std::string& path, const std::string& rel) {
    Meta m = meta(path);
    // The mode is printed in decimal, not octal: 0750 appears as 488. Tests that search this text
    // for a line have to use the decimal form.
    std::string line = rel + " " + m.type + " " + std::to_string(m.mode) + " " +
                       std::to_string(m.uid) + ":" + std::to_string(m.gid) + " " +
                       std::to_string(m.mtime);
    if (m.type == "file") {
      // Large contents by their length and a digest, so that a difference
      // stays readable.
      std::string data = readFileOrDie(path);
      // std::hash promises equal results only within one run of a program. That is enough here, as
      // both trees are read by the same process, but the digest can't be written down as an
      // expected value.
      line += data.size() <= 4096 ? " [" + data + "]"
                                  : " [" + std::to_string(data.size()) + " bytes, " +
                                        std::to_string(std::hash<std::string>{}(data)) + "]";
    }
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

// Uses the target, which includes the query, so a check on it also covers parameters such as
// ?name=web. Tests that don't care about the query compare the path instead.
std::vector<std::string> targets(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

// Runs a shell command and records a fatal failure if it exits with anything but 0. ASSERT_EQ
// returns only from this function, so the calling test goes on after a failed command.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Gives each test its own fake daemon, working directory, new volume and a directory outside of
// both. SetUp registers replies under which a restore succeeds; a test that needs another course
// calls on() or newMounts() again for the same request before it runs the tool.
class RestoreCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The volume is a subdirectory of vol, not vol itself, so that a ".." that got through would
    // land in vol, where a test can look for it. It also leaves room for further volumes beside
    // it.
    fresh = vol / "new";
    fs::create_directory(fresh);
    fake.on("GET", "/v1.36/images/app:1/json", reply("{}"));
    // The reply carries a warning, so the tests that compare the whole output also show that it
    // isn't printed.
    fake.on("POST", "/v1.36/containers/create",
            reply(R"({"Id":")" + std::string(kId) + R"(","Warnings":["ignored"]})", 201));
    newMounts({mountOf("volume", fresh, "/data")});
    fake.on("POST", kStartPath, reply("", 204));
    fake.on("GET", "/v1.36/containers/json", reply("[]"));
  }

  // Sets what the daemon reports about the new container. The restore takes the source of each
  // mount from here as the place for the entries of the saved mount with the same destination.
  // Tests call it again to point the restore at another directory.
  void newMounts(json mounts) {
    fake.on("GET", kInspectPath, reply(json{{"Id", kId}, {"Mounts", mounts}}.dump()));
  }

  // Runs the binary with work as its working directory, so a bare name such as "web.tar" means a
  // file there. The arguments are the file and options only; the subcommand is put in front here.
  RunResult restore(std::vector<std::string> args) {
    args.insert(args.begin(), "restore");
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = work.path();
    return runBerthstow(args, o);
  }

  // Writes the archive into the working directory and restores it.
  RunResult restoreArchive(const std::vector<Entry>& entries, std::vector<std::string> extra = {}) {
    // The same file is written anew on each call, so a test can loop over several archives. The
    // archive name goes before the extra options.
    writeFileOrDie(work / "web.tar", archive(entries));
    extra.insert(extra.begin(), "web.tar");
    return restore(extra);
  }

  // The saved container's volume, which the new one has at the same
  // destination.
  std::vector<Entry> withVolume(std::vector<Entry> entries) {
    // Puts the description first and maps /old/_data to the new volume through their common
    // destination /data. An entry /old/_data/f is thus expected at fresh + "/f".
    entries.insert(entries.begin(),
                   description(describe("/web", {mountOf("volume", "/old/_data", "/data")})));
    return entries;
  }

  // Compares the outside directory with the listing taken when the fixture was built, so an added
  // path, a changed mode or other contents all show up.
  bool outsideUntouched() { return tree(outside.path()) == untouched; }

  FakeEngine fake;
  TempDir work, vol, outside;
  std::string fresh;
  // Members are initialised in the order of their declaration, so this has to stay below outside,
  // which it reads. It makes the directory that the tests aim links at and then records the state
  // that must not change.
  std::string untouched = [&] {
    fs::create_directory(outside.path() + "/victim");
    return tree(outside.path());
  }();
};

// The file type is judged by the ending, with case taken into account, and "json" without a dot
// doesn't count as one. All of this is settled before the daemon is asked anything.
TEST_F(RestoreCli, RejectsMissingAndUnknownBackupFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string unknown = "Unknown file type, please provide a .tar or .json file\n";
  std::vector<Case> cases = {{{}, "restore requires a .json or .tar backup\n"},
                             {{"web.JSON"}, unknown},
                             {{"web.TAR"}, unknown},
                             {{"web.tar.bz2"}, unknown},
                             {{"web.zst"}, unknown},
                             {{"json"}, unknown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    RunResult r = restore(c.args);
    EXPECT_EQ(r.out, c.out);
    // Each failure these tests provoke ends with exit status 255.
    EXPECT_EQ(r.status, 255);
  }
  EXPECT_TRUE(fake.requests().empty());
}

// A .json backup goes through the whole exchange with the daemon: look for the image, create the
// container, then inspect it to learn its mounts. The leading slash of the saved name is dropped
// both in the output and in the query.
TEST_F(RestoreCli, DescriptionFileRecreatesTheContainerWithItsSavedSettings) {
  writeFileOrDie(work / "web.backup.json",
                 describe("/web", {mountOf("volume", "/old/_data", "/data"),
                                   mountOf("bind", "/srv/conf", "/conf")}));
  // The second file name is passed to show that only the first one is used.
  RunResult r = restore({"web.backup.json", "ignored.tar"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Restoring Container: web\n"
            "Created Container with ID: " +
                std::string(kId) +
                "\n"
                "Old Mount (type volume) /old/_data -> /data\n"
                "Old Mount (type bind) /srv/conf -> /conf\n"
                "New Mount (type volume) " +
                fresh + " -> /data\n");
  auto requests = fake.requests();
  EXPECT_THAT(targets(requests),
              ElementsAre("GET /v1.36/images/app:1/json", "POST /v1.36/containers/create?name=web",
                          std::string("GET ") + kInspectPath));
  const Request& create = requests.at(1);
  // Compared byte for byte, so the order of the keys and the indentation count too. Settings that
  // the saved description lacks appear with their empty values: false, "" or null.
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
  // A description holds no file contents, so the new volume has to stay empty.
  EXPECT_TRUE(fs::is_empty(fresh));
}

// Both spellings of the option behave alike, and the start request comes after all others. The
// saved container has no mounts here, yet the new mount is still listed, as that line comes from
// the daemon's reply.
TEST_F(RestoreCli, StartOptionStartsTheContainerLast) {
  writeFileOrDie(work / "web.backup.json", describe("/web", json::array()));
  for (std::string flag : {"--start", "-s"}) {
    SCOPED_TRACE(flag);
    // Drops the requests of the first flag, so that the last request seen belongs to the current
    // run.
    fake.clearRequests();
    RunResult r = restore({"web.backup.json", flag});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::EndsWith("New Mount (type volume) " + fresh +
                                           " -> /data\nStarting container: 9a8b7c6d5e4f\n"));
    auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method + " " + requests.back().path,
              std::string("POST ") + kStartPath);
  }
}

// With no saved name the create request has no name parameter at all, and the output has nothing
// after the colon. With no new mounts either, the line with the id is the last one.
TEST_F(RestoreCli, EmptySavedNameLeavesTheNameToTheDaemon) {
  newMounts(json::array());
  writeFileOrDie(work / "x.json", describe("", json::array()));
  RunResult r = restore({"x.json"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Restoring Container: \nCreated Container with ID: " + std::string(kId) + "\n");
  // Request 0 is the image lookup, so the create request is number 1. Other tests in this file use
  // the same index.
  EXPECT_EQ(fake.requests().at(1).target, "/v1.36/containers/create");
}

// The pull reply is a chunked stream of JSON lines. The expected output goes straight from
// "Pulling Image" to the created container, so the progress messages aren't shown.
TEST_F(RestoreCli, PullsTheImageWhenTheDaemonCannotShowIt) {
  fake.on("GET", "/v1.36/images/app:1/json", reply(R"({"message":"no such image"})", 404));
  Reply stream = reply(R"({"status":"Pulling"})"
                       "\n"
                       R"({"status":"Done"})"
                       "\n");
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
  // The image reference is sent in two parts: "app:1" becomes fromImage=app and tag=1.
  EXPECT_EQ(requests[1].queryPairs(),
            (std::vector<std::pair<std::string, std::string>>{{"fromImage", "app"}, {"tag", "1"}}));
  EXPECT_EQ(requests[2].path, "/v1.36/containers/create");
}

// However a pull fails, no create request may follow. The image lookup fails with status 500 here,
// and not 404, to show that the pull is tried after that as well.
TEST_F(RestoreCli, FailedPullCreatesNothing) {
  fake.on("GET", "/v1.36/images/app:1/json", reply("", 500));
  writeFileOrDie(work / "web.json", describe("/web", json::array()));
  struct Case {
    const char* what;
    Reply pull;
    std::string error;
  };
  // A stream that ends before the daemon has finished it. Its two messages report no error, so the
  // early end alone has to make the restore fail. The expected text is left empty because only the
  // status and the first lines are checked.
  Reply cut = reply(R"({"status":"Pulling fs layer"})"
                    "\n"
                    R"({"status":"Downloading"})");
  cut.chunked = true;
  cut.truncateAfter = 120;
  // The daemon reports most failures of a pull inside its 200 reply.
  Reply denied = reply(R"({"status":"Pulling from library/app"})"
                       "\n"
                       R"({"errorDetail":{"message":"pull access denied"},)"
                       R"("error":"pull access denied for app, repository does not exist"})"
                       "\n");
  denied.chunked = true;
  // Has only the error detail and no line break after it, so the last message must be read without
  // one. When a message has both texts, as the one above does, the "error" text is the one
  // printed.
  Reply unknown = reply(R"({"status":"Pulling"})"
                        "\n"
                        R"({"errorDetail":{"message":"manifest unknown: manifest unknown"}})");
  std::vector<Case> cases = {
      {"refused", reply(R"({"message":"pull access denied for app"})", 404),
       "Error response from daemon: pull access denied for app\n"},
      {"refused inside the stream", denied,
       "Pulling Image: app:1\n"
       "Error response from daemon: pull access denied for app, repository does not exist\n"},
      {"only an error detail", unknown,
       "Pulling Image: app:1\nError response from daemon: manifest unknown: manifest unknown\n"},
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

// A null configuration is found while the description is examined, so the image isn't even looked
// up.
TEST_F(RestoreCli, DescriptionWithoutConfigurationIsRefusedBeforeAnyRequest) {
  writeFileOrDie(work / "web.json", R"({"Name":"/web","Config":null})");
  RunResult r = restore({"web.json"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out,
              ::testing::EndsWith("the backup description has no container configuration\n"));
  EXPECT_TRUE(fake.requests().empty());
}

// One archive with each kind of entry, restored into two mounts. The volume's entries go to the
// new volume. The bind mount has no counterpart in the new container, so its entries return to
// their own host path. Setting owners and making device nodes needs a user with those rights,
// usually root.
TEST_F(RestoreCli, ArchiveEntriesLandInTheNewMountsWithTheirMetadata) {
  const std::string bind = work / "host/bind";
  // The tool inherits this umask, which would strip all group and other bits. The expected modes
  // thus show that each entry's mode is set explicitly after creation. The old value is put back
  // right after the run, before an assertion can leave the test.
  mode_t old = ::umask(077);
  RunResult r = restoreArchive({
      description(describe(
          "/web", {mountOf("volume", "/old/_data", "/data"), mountOf("bind", bind, "/bind")})),
      {.type = '5', .name = "/old/_data", .mode = 0750, .uid = 7, .gid = 8, .mtime = 1000},
      {.name = "/old/_data/suid",
       .mode = 04755,
       .data = "#!/bin/sh\n",
       .uid = 4321,
       .gid = 8765,
       .mtime = 1111111111},
      {.type = '5', .name = "/old/_data/tmp", .mode = 01777, .mtime = 2000},
      {.type = '\0', .name = "/old/_data/tmp/old-style", .mode = 0604, .data = "v7"},
      {.type = '\0', .name = "/old/_data/olddir/", .mode = 0711},
      {.type = '2',
       .name = "/old/_data/link",
       .mode = 0777,
       .link = "suid",
       .uid = 5,
       .gid = 6,
       .mtime = 3000},
      {.type = '1', .name = "/old/_data/hard", .mode = 0644, .link = "/old/_data/suid"},
      {.type = '6', .name = "/old/_data/fifo", .mode = 0620, .uid = 1, .mtime = 4000},
      {.type = '3', .name = "/old/_data/null", .mode = 0666, .major = 1, .minor = 3},
      {.type = '4', .name = "/old/_data/loop", .mode = 0660, .major = 7, .minor = 200},
      {.type = '5', .name = bind, .mode = 0755, .mtime = 5000},
      {.name = bind + "/conf", .mode = 0600, .data = "k=v"},
  });
  ::umask(old);
  ASSERT_EQ(r.status, 0) << r.out;
  // The lines follow the order of the archive except for the symbolic link, which stands in the
  // middle there and comes last here. Links are created after everything else, so no entry can be
  // written through one that the archive itself brought.
  EXPECT_EQ(r.out,
            "Restoring Container: web\n"
            "Created Container with ID: " +
                std::string(kId) +
                "\n"
                "Old Mount (type volume) /old/_data -> /data\n"
                "Old Mount (type bind) " +
                bind +
                " -> /bind\n"
                "New Mount (type volume) " +
                fresh +
                " -> /data\n"
                "Restoring: /old/_data\nCreated as: " +
                fresh +
                "\n"
                "Restoring: /old/_data/suid\nCreated as: " +
                fresh +
                "/suid\n"
                "Restoring: /old/_data/tmp\nCreated as: " +
                fresh +
                "/tmp\n"
                "Restoring: /old/_data/tmp/old-style\nCreated as: " +
                fresh +
                "/tmp/old-style\n"
                "Restoring: /old/_data/olddir/\nCreated as: " +
                fresh +
                "/olddir/\n"
                "Restoring: /old/_data/hard\nCreated as: " +
                fresh +
                "/hard\n"
                "Restoring: /old/_data/fifo\nCreated as: " +
                fresh +
                "/fifo\n"
                "Restoring: /old/_data/null\nCreated as: " +
                fresh +
                "/null\n"
                "Restoring: /old/_data/loop\nCreated as: " +
                fresh +
                "/loop\n"
                "Restoring: " +
                bind + "\nCreated as: " + bind +
                "\n"
                "Restoring: " +
                bind + "/conf\nCreated as: " + bind +
                "/conf\n"
                "Restoring: /old/_data/link\nCreated as: " +
                fresh + "/link\n");

  // An mtime of 0 means that the time isn't checked. It is used for a directory that has no entry
  // of its own and so gets whatever time it was made at.
  struct Want {
    std::string path, type;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    time_t mtime;
  };
  // The saved mode 04755 comes back as 0755, without its setuid bit. The hard link's entry says
  // 0644, but it shares the attributes of the file it names. A '\0' entry whose name ends in a
  // slash becomes a directory. The directory above the bind source gets 0755 less the umask 077,
  // which is 0700.
  std::vector<Want> wants = {
      {fresh, "dir", 0750, 7, 8, 1000},
      {fresh + "/suid", "file", 0755, 4321, 8765, 1111111111},
      // A shared directory keeps its sticky bit.
      {fresh + "/tmp", "dir", 01777, 0, 0, 2000},
      {fresh + "/tmp/old-style", "file", 0604, 0, 0, 1500000000},
      {fresh + "/olddir", "dir", 0711, 0, 0, 1500000000},
      {fresh + "/link", "link", 0777, 5, 6, 3000},
      // Another name of the file restored before it.
      {fresh + "/hard", "file", 0755, 4321, 8765, 1111111111},
      {fresh + "/fifo", "fifo", 0620, 1, 0, 4000},
      {fresh + "/null", "chr", 0666, 0, 0, 1500000000},
      {fresh + "/loop", "blk", 0660, 0, 0, 1500000000},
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
  struct stat suid, hard;
  ASSERT_EQ(::lstat((fresh + "/suid").c_str(), &suid), 0);
  ASSERT_EQ(::lstat((fresh + "/hard").c_str(), &hard), 0);
  // The same inode number and a link count of 2 prove that the second name is a link and not a
  // copy.
  EXPECT_EQ(hard.st_ino, suid.st_ino);
  EXPECT_EQ(hard.st_nlink, 2u);
  EXPECT_EQ(readFileOrDie(bind + "/conf"), "k=v");
  EXPECT_EQ(linkTarget(fresh + "/link"), "suid");
  struct stat st;
  ASSERT_EQ(::lstat((fresh + "/loop").c_str(), &st), 0);
  EXPECT_EQ(major(st.st_rdev), 7u);
  EXPECT_EQ(minor(st.st_rdev), 200u);
  // The old source path only selects entries; nothing is created under it on the host.
  EXPECT_FALSE(fs::exists("/old"));
}

TEST_F(RestoreCli, EntriesGoOnlyWhereASavedSourceHoldsThemByWholeElements) {
  // Two bind mounts whose sources share their leading characters; the first
  // one's destination is the new container's volume, the second goes back
  // to its own host path.
  TempDir host;
  // "srv/data" is also the beginning of "srv/data2". Matched as plain text, data2/b would turn
  // into the volume's path followed by "2/b". The check for fresh + "2" below looks for just that.
  const std::string data = host / "srv/data", data2 = host / "srv/data2";
  fs::create_directories(data2);
  const auto mounts = json{mountOf("bind", data, "/data"), mountOf("bind", data2, "/data2")};
  RunResult r = restoreArchive({description(describe("/web", mounts)),
                                {.type = '5', .name = data, .mode = 0755},
                                {.name = data + "/a", .data = "a"},
                                {.type = '5', .name = data2, .mode = 0755},
                                {.name = data2 + "/b", .data = "b"}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFileOrDie(fresh + "/a"), "a");
  EXPECT_EQ(readFileOrDie(data2 + "/b"), "b");
  EXPECT_THAT(r.out, HasSubstr("Restoring: " + data2 + "/b\nCreated as: " + data2 + "/b\n"));
  EXPECT_FALSE(fs::exists(fresh + "2"));

  struct Case {
    const char* what;
    std::string name;
  };
  // None of these names lies under /old/_data by whole path elements. "/old/_data2/x" shares its
  // characters but not its last element, and a relative name isn't matched to an absolute source.
  const std::vector<Case> cases = {
      {"a host file beside the description", outside / "victim/passwd"},
      {"a sibling that shares the source's leading characters", "/old/_data2/x"},
      {"above the source", "/old/x"},
      {"a relative name", "old/_data/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry in question stands between two good ones. What came before it stays, nothing after
    // it is written, and the container isn't started even though --start was given.
    r = restoreArchive(withVolume({{.type = '5', .name = "/old/_data"},
                                   {.name = "/old/_data/before", .data = "b"},
                                   {.name = c.name, .data = "root:x:0:0::/:/bin/sh\n"},
                                   {.name = "/old/_data/after", .data = "a"}}),
                       {"--start"});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out,
                ::testing::EndsWith("Restoring: " + c.name + "\nrefusing to restore \"" + c.name +
                                    "\": it lies under none of the backup's mount "
                                    "sources\n" +
                                    incompleteRestoreLine("web")));
    EXPECT_EQ(readFileOrDie(fresh + "/before"), "b");
    EXPECT_FALSE(fs::exists(fresh + "/after"));
    EXPECT_NE(fake.requests().back().path, kStartPath);
  }
  EXPECT_TRUE(outsideUntouched());
  EXPECT_FALSE(fs::exists("/old"));
  // A relative name would be created below the working directory of the tool, so that place is
  // checked too.
  EXPECT_FALSE(fs::exists(work / "old"));
}

// Every path below root, not following links, with its kind.
std::string kinds(const std::string& root) {
  // Leaves out modes, times and contents, unlike tree(), because a restore changes those on
  // directories that were there before.
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    lines.push_back(it->path().lexically_relative(root).string() + " " + meta(it->path()).type);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Links that the host already has above a mount source are followed, unlike links inside the
// mount. Each case builds a small tree, restores one directory and one file through the link, and
// checks that they arrive in the real directory. A link that leads nowhere is refused, and its
// target isn't created.
TEST_F(RestoreCli, HostLinksAboveATargetAreFollowedAsTheKernelWould) {
  struct Case {
    const char* what;
    std::string setup;   // shell commands run in the host directory T
    std::string source;  // the saved bind source, or with `volume` the new volume's, below T
    std::string real;    // where its entries belong, below T; empty: refused
    std::string error{};
    bool volume = false;
  };
  const std::vector<Case> cases = {
      {"relative, with more than one element", "mkdir -p var/home/a/b && ln -s var/home l", "l/a/b",
       "var/home/a/b"},
      {"absolute", "mkdir -p real/a/b && ln -s \"$PWD/real\" l", "l/a/b", "real/a/b"},
      {"relative upwards, one level down", "mkdir -p real/a/b l && ln -s ../real/a l/a", "l/a/b",
       "real/a/b"},
      {"the saved source itself", "mkdir -p real/a/b l/a && ln -s \"$PWD/real/a/b\" l/a/b", "l/a/b",
       "real/a/b"},
      {"chained, relative then absolute", "mkdir -p real/a/b && ln -s m l && ln -s \"$PWD/real\" m",
       "l/a/b", "real/a/b"},
      {"above a new volume, absolute",
       "mkdir -p data/docker/volumes/v/_data && ln -s \"$PWD/data/docker\" docker",
       "docker/volumes/v/_data", "data/docker/volumes/v/_data", "", true},
      {"above a new volume, relative and chained",
       "mkdir -p disk/lib/docker/volumes/v/_data lib && ln -s ../disk/lib/docker lib/docker && "
       "ln -s lib var",
       "var/docker/volumes/v/_data", "disk/lib/docker/volumes/v/_data", "", true},
      {"dangling at the first level", "ln -s nowhere l", "l/a/b", "",
       "a symbolic link above it leads to T/nowhere, which does not exist"},
      {"dangling one level down", "mkdir l && ln -s gone l/a", "l/a/b", "",
       "a symbolic link above it leads to T/l/gone, which does not exist"},
      {"dangling at the source", "mkdir -p l/a && ln -s \"$PWD/gone\" l/a/b", "l/a/b", "",
       "a symbolic link above it leads to T/gone, which does not exist"},
      {"dangling above a new volume", "mkdir -p v && ln -s gone/docker d", "d/volumes/v/_data", "",
       "a symbolic link above it leads to T/gone, which does not exist", true},
      // The kernel's bound on links in one lookup, and its error.
      {"a loop", "ln -s m l && ln -s l m", "l/a/b", "",
       "mkdir T/l/a/b: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    sh("cd '" + t.path() + "' && " + c.setup);
    // Taken after the setup and before the restore, so that any path the restore adds or replaces
    // can be told apart.
    const std::string before = kinds(t.path());
    const std::string source = t / c.source;
    // For a bind mount the saved source is the host path itself. For a volume the saved path is
    // the old one, and the path with the links is what the daemon reports for the new container.
    std::string saved = source;
    if (c.volume) {
      newMounts({mountOf("volume", source, "/data")});
      saved = "/old/_data";
    }
    // A bind mount goes back to its host path: the new container has no
    // mount at its destination.
    const json mount =
        c.volume ? mountOf("volume", saved, "/data") : mountOf("bind", saved, "/bind");
    RunResult r = restoreArchive({description(describe("/web", {mount})),
                                  {.type = '5', .name = saved, .mode = 0750},
                                  {.type = '5', .name = saved + "/sub", .mode = 0755},
                                  {.name = saved + "/sub/f", .data = "f"}});
    // Puts the usual volume back at once, before either branch below can leave this round.
    newMounts({mountOf("volume", fresh, "/data")});
    if (c.real.empty()) {
      EXPECT_EQ(r.status, 255);
      std::string error = c.error;
      // Replaces only the letter T and keeps the slash after it, since the real directory name
      // isn't known when the table is written.
      error.replace(error.find("T/"), 1, t.path());
      // The texts in the table leave out the common beginning. The one that starts with "mkdir" is
      // a system error, which is printed as it is.
      if (!error.starts_with("mkdir ")) error = "refusing to restore \"" + saved + "\": " + error;
      EXPECT_THAT(r.out, ::testing::EndsWith(error + "\n" + incompleteRestoreLine("web")));
      EXPECT_EQ(kinds(t.path()), before);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out;
    // Asserted first, so that a file in the wrong place fails with the output and the listing,
    // before anything tries to read it.
    ASSERT_TRUE(fs::exists(t / c.real + "/sub/f")) << r.out << kinds(t.path());
    EXPECT_EQ(readFileOrDie(t / c.real + "/sub/f"), "f");
    // The mode of the entry must reach the directory behind the link. The link itself is not to be
    // replaced by a new directory.
    EXPECT_EQ(meta(t / c.real).mode, 0750u);
    // The links stay as they were, and nothing is made beside them.
    std::string expected = before + c.real + "/sub dir\n" + c.real + "/sub/f file\n";
    std::vector<std::string> lines;
    // Cuts the text into lines that keep their line break, since the two new ones stand at the end
    // and have to be sorted in to match what kinds() returns.
    for (std::size_t at = 0, nl; (nl = expected.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(expected.substr(at, nl - at + 1));
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto& l : lines) sorted += l;
    EXPECT_EQ(kinds(t.path()), sorted);
  }
}

// The restore reads its archive while it writes, so replacing that file would destroy the input
// half-way. The bytes are compared afterwards, and the entries on both sides of the skipped one
// must be there.
TEST_F(RestoreCli, TheArchiveBeingReadIsNeverWrittenOver) {
  // A backup made inside a mount lists the archive's own path; restored
  // from there, that entry is left out and everything else is written.
  struct Case {
    const char* what;
    bool volume;  // the archive lies in the new volume, else in a bind source
    char type;
    // The archive is named by a second hard link in another directory, or
    // through a symbolic link there, rather than by its path in the mount.
    enum { direct, hardLink, symbolicLink } via = direct;
  };
  const std::vector<Case> cases = {
      {"a file entry, in a bind mount's host path", false, '0'},
      {"a file entry, in the new volume", true, '0'},
      {"a symbolic link entry", false, '2'},
      {"a FIFO entry", true, '6'},
      {"a file entry, the archive named by a hard link elsewhere", false, '0', Case::hardLink},
      {"a file entry, the archive named through a symbolic link", true, '0', Case::symbolicLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir host;
    const std::string dir = c.volume ? fresh : host.path();
    const std::string saved = c.volume ? "/old/_data" : host.path();
    const json mount =
        c.volume ? mountOf("volume", saved, "/data") : mountOf("bind", saved, "/bind");
    // Only the file entry carries data. If it were restored, the archive would shrink to
    // "partial". The link and FIFO entries would put something else in its place, which the check
    // of the kind below would show.
    const std::string bytes = archive({description(describe("/web", {mount})),
                                       {.type = '5', .name = saved, .mode = 0755},
                                       {.name = saved + "/before", .data = "b"},
                                       {.type = c.type,
                                        .name = saved + "/web.tar",
                                        .data = c.type == '0' ? "partial" : "",
                                        .link = "elsewhere"},
                                       {.name = saved + "/after", .data = "a"}});
    writeFileOrDie(dir + "/web.tar", bytes);
    TempDir elsewhere;
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = dir;
    // The archive is now opened by a name in another directory, so comparing path names can't tell
    // that the entry's target is the same file. The message still names the target in the mount.
    if (c.via == Case::hardLink) {
      ASSERT_EQ(::link((dir + "/web.tar").c_str(), (elsewhere / "copy.tar").c_str()), 0);
    } else if (c.via == Case::symbolicLink) {
      ASSERT_EQ(::symlink((dir + "/web.tar").c_str(), (elsewhere / "copy.tar").c_str()), 0);
    }
    if (c.via != Case::direct) o.cwd = elsewhere.path();
    RunResult r = runBerthstow({"restore", c.via == Case::direct ? "web.tar" : "copy.tar"}, o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out,
                HasSubstr("Restoring: " + saved +
                          "/web.tar\nSkipped, the archive being read: " + dir + "/web.tar\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Created as: " + dir + "/web.tar\n")));
    EXPECT_EQ(meta(dir + "/web.tar").type, "file");
    EXPECT_EQ(readFileOrDie(dir + "/web.tar"), bytes);
    EXPECT_EQ(readFileOrDie(dir + "/before"), "b");
    EXPECT_EQ(readFileOrDie(dir + "/after"), "a");
    // The volume cases leave their files and an archive in fresh, so it is emptied for the next
    // round.
    fs::remove_all(fresh);
    fs::create_directory(fresh);
  }
}

TEST_F(RestoreCli, ExistingFilesAreOverwrittenAndDirectoriesKept) {
  // The old contents are longer than the new ones, so a file that was overwritten without being
  // cut would keep a tail. Its mode also differs from the entry's, which has to win.
  writeFileOrDie(fresh + "/f", "old contents that are longer");
  ::chmod((fresh + "/f").c_str(), 0666);
  fs::create_directory(fresh + "/d");
  // A directory entry for an existing directory changes its mode but leaves its contents alone.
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

// The second description stands at the end, after a mount entry. Its name is used for the
// container, so the whole archive has to be searched before the daemon is asked to create
// anything.
TEST_F(RestoreCli, LastDescriptionInTheArchiveWins) {
  const json mounts = {mountOf("volume", "/old/_data", "/data")};
  RunResult r = restoreArchive({description(describe("/first", mounts)),
                                {.type = '5', .name = "/old/_data/a", .mode = 0755},
                                description(describe("/second", mounts))});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("Restoring Container: second\n"));
  EXPECT_EQ(fake.requests().at(1).target, "/v1.36/containers/create?name=second");
}

// The archive is checked to its end before the first request, so a damaged one leaves neither a
// container nor files behind.
TEST_F(RestoreCli, ArchivesRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  std::vector<Entry> whole = withVolume({{.name = "/old/_data/f", .data = "x"}});
  // The description's header and data take one block each and the header of f takes the third, so
  // the cut falls 100 bytes into the data block of f, at byte 1636.
  std::string truncated = archive(whole).substr(0, 512 * 3 + 100);
  // The end marker is two zero blocks, which is why a single one is reported just like none. An
  // empty error text means that only the status and the absence of any effect are checked.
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

// Each failing entry comes after a directory and a file that restore well and before one that must
// not be written. The error follows directly on the entry's "Restoring" line.
TEST_F(RestoreCli, FailingEntryStopsTheRestoreAndTheStart) {
  struct Case {
    const char* what;
    Entry bad;
    std::string error;
  };
  // A missing directory inside the volume isn't made up for, unlike the directories above a bind
  // source. A ".." is refused by itself, without regard to where the path would end up.
  std::vector<Case> cases = {
      {"dot-dot element",
       {.name = "/old/_data/../escape", .data = "x"},
       "refusing to restore \"/old/_data/../escape\": target path " + fresh +
           "/../escape has a \"..\" element\n"},
      {"missing parent",
       {.name = "/old/_data/nodir/f", .data = "x"},
       "open " + fresh + "/nodir/f: No such file or directory\n"},
      {"directory in the way of a file",
       {.name = "/old/_data/d"},
       "open " + fresh + "/d: Is a directory\n"},
      {"file in the way of a directory",
       {.type = '5', .name = "/old/_data/f/sub"},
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
    EXPECT_THAT(r.out, ::testing::EndsWith("Restoring: " + c.bad.name + "\n" + c.error +
                                           incompleteRestoreLine("web")));
    EXPECT_EQ(readFileOrDie(fresh + "/f"), "before");
    EXPECT_FALSE(fs::exists(fresh + "/after"));
    // The place "/old/_data/../escape" would reach: one level above the volume.
    EXPECT_FALSE(fs::exists(vol / "escape"));
    for (const auto& req : fake.requests()) EXPECT_NE(req.path, kStartPath);
  }
}

// The archive is read more than once; what can be read only once is
// refused before the daemon is asked anything.
TEST_F(RestoreCli, ArchiveThatCannotBeReadTwiceIsRefusedBeforeAnythingIsCreated) {
  // Both names end in .tar, so they pass the check of the file type and reach the one for a
  // readable archive. Nothing writes to the FIFO, and an ordinary open for reading would wait for
  // a writer, so its kind must be found without one.
  const std::string pipe = work / "piped.tar";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string device = work / "null.tar";
  // A symbolic link, so the kind that counts is that of the file behind it. The message calls it a
  // character device, not a link.
  ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
  const std::string tail =
      ", which can be read only once, and the restore reads its archive more than once; give it "
      "the archive as a regular file\n";
  struct Case {
    std::string file, what;
  };
  for (const Case& c : {Case{pipe, "a pipe or FIFO"}, Case{device, "a character device"}}) {
    SCOPED_TRACE(c.file);
    RunResult r = restore({c.file});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "cannot restore from " + c.file + ": it is " + c.what + tail);
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Archives built to write outside the entries' own target paths.
TEST_F(RestoreCli, HostileArchivesWriteNothingThroughLinks) {
  const std::string victim = outside.path() + "/victim";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // empty: the restore succeeds
  };
  // The outcomes follow from links being made last. The file finds no directory l yet and fails.
  // The second link finds that its parent is by now a link and is refused. The directory l/x
  // brings a real directory l into being, on which the link then fails. In the last case the file
  // is written as a plain file first, and the link takes its place.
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
      // The link replaced the file of the same name, though it comes first in the archive.
      EXPECT_EQ(linkTarget(fresh + "/l"), victim + "/x");
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_THAT(r.out, ::testing::EndsWith(c.error + incompleteRestoreLine("web")));
    }
    EXPECT_TRUE(outsideUntouched()) << tree(outside.path());
  }
}

// The text of a link is data: absolute, upward and dangling targets are all kept word for word.
// The refusal of ".." applies to the names of entries and not to this.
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

// Here the links are in the volume before the restore begins, one in the place of each kind of
// entry. Each is removed and a real directory, file or FIFO made instead, so "inner" lands in the
// new directory and not in the one the link led to.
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
  // This time the archive has no entry for "mid" itself, so nothing replaces the link there and
  // the file below it has to be refused.
  r = restoreArchive(withVolume({{.name = "/old/_data/mid/f", .data = "owned"}}));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out,
              ::testing::EndsWith("refusing to restore \"/old/_data/mid/f\": " + fresh +
                                  "/mid is a symbolic link\n" + incompleteRestoreLine("web")));
  EXPECT_TRUE(outsideUntouched()) << tree(outside.path());
}

// Directory times are set once nothing more is written inside: in a
// backup's order as the restore leaves each directory, otherwise, and when
// links come last, by a pass of their own.
TEST_F(RestoreCli, DirectoriesKeepTheirTimesWhateverTheEntryOrder) {
  // Creating anything in a directory changes its time, so a time set too early would be lost.
  // "a-b" begins with the name "a" without being inside it, which checks that leaving a directory
  // is judged by whole path elements.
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
  // In the second case the link in a/sub is created after all other entries, long after that
  // directory was left, and would spoil the 3000 set for it. The last two cases list all
  // directories first and then return to them in different orders.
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

// An archive of many directories, files of every size, duplicates and
// entries out of the order a backup writes, restored once on one CPU and
// once with the writing spread over the workers.
std::vector<Entry> busyArchive() {
  // Adds 1110 entries: the root, 24 directories with 46 entries each, and five at the end that go
  // back to earlier paths.
  std::vector<Entry> e;
  std::string block(3 << 20, '\0');
  // Fills the block with a repeating run of letters, beginning "a", "p", "e", as 7919 leaves 15
  // when divided by 26. The data is the same on every run.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i * 7919 % 26);
  e.push_back({.type = '5', .name = "/old/_data", .mode = 0755, .mtime = 1000});
  for (int d = 0; d < 24; ++d) {
    std::string dir = "/old/_data/d" + std::to_string(d);
    e.push_back({.type = '5', .name = dir, .mode = 0750, .uid = d, .mtime = 2000 + d});
    e.push_back({.type = '5', .name = dir + "/sub", .mode = 0700, .mtime = 3000 + d});
    for (int f = 0; f < 40; ++f) {
      // Files 3 and 23 of each directory have 1 MiB plus 4096 bytes per directory number, those
      // ending in 5 have 300000 bytes, and the rest have 97 times their number, from 0 to 3783.
      // The largest slice ends near 1.2 million bytes, well within the 3 MiB block, so none comes
      // out short.
      std::size_t size = f % 20 == 3 ? (1 << 20) + d * 4096 : f % 10 == 5 ? 300000 : f * 97;
      e.push_back({.name = dir + "/sub/f" + std::to_string(f),
                   .mode = 0600 + f % 8,
                   .data = block.substr(f * 1000 + d, size),
                   .uid = f,
                   .mtime = 4000 + f});
    }
    // Refers to sub/f1 of the same directory, so that file must be complete under its name before
    // the hard link is made, even when several workers write.
    e.push_back({.type = '1', .name = dir + "/hard", .link = dir + "/sub/f1"});
    e.push_back({.type = '6', .name = dir + "/fifo", .mode = 0640});
    e.push_back({.type = '2', .name = dir + "/link", .link = "sub/f2", .mtime = 5000});
    e.push_back({.name = dir + "/top", .data = "first " + std::to_string(d)});
  }
  // A later duplicate wins, over a file and over a directory's mode.
  e.push_back({.name = "/old/_data/d3/top", .data = "second"});
  // Comes after everything in d4/sub has been restored, so its mode 0711 and time 7000 must
  // replace the earlier 0700 and 3004.
  e.push_back({.type = '5', .name = "/old/_data/d4/sub", .mode = 0711, .mtime = 7000});
  // Entries that come back to a directory left long ago.
  e.push_back({.name = "/old/_data/d0/sub/late", .data = "late"});
  e.push_back({.type = '5', .name = "/old/_data/d0/new", .mode = 0755, .mtime = 8000});
  e.push_back({.type = '5', .name = "/old/_data/d0/new/deeper", .mode = 0755, .mtime = 8001});
  return e;
}

// The first line where two trees differ, cut short: the contents of large
// files make whole trees unreadable.
std::string firstDifference(const std::string& a, const std::string& b) {
  // Returns an empty string for equal texts. Otherwise it goes back to the start of the line,
  // which is at the same index in both, as they agree up to there. For "x 1\ny 2\n" and "x 1\ny
  // 3\n" the difference is at index 6 and the line starts at 4, so "y 2" is set against "y 3".
  std::size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
  if (at == a.size() && at == b.size()) return "";
  std::size_t line = a.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  return a.substr(line, 200) + "\n  vs\n" + b.substr(line, 200);
}

// The output and the tree have to be the same however many threads do the writing. Both runs
// restore the same archive into empty directories of their own.
TEST_F(RestoreCli, WorkersRestoreTheTreeOneThreadRestores) {
  const std::vector<Entry> entries = withVolume(busyArchive());
  writeFileOrDie(work / "web.tar", archive(entries));
  std::string trees[2], outs[2];
  // The value is also the index into both arrays: 1 is the run on one CPU, and 0 is the run whose
  // writing is spread over the workers.
  for (unsigned cpus : {1u, 0u}) {
    SCOPED_TRACE(cpus);
    const std::string target = vol / (cpus == 1 ? "one" : "many");
    fs::create_directory(target);
    newMounts({mountOf("volume", target, "/data")});
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = work.path();
    o.cpus = cpus;
    RunResult r = runBerthstow({"restore", "web.tar"}, o);
    ASSERT_EQ(r.status, 0) << r.out;
    trees[cpus] = tree(target);
    outs[cpus] = r.out;
    std::size_t at;
    // The two targets have different names, which would make the outputs differ, so each is
    // replaced by the same word. The loop ends because that word doesn't contain the path.
    while ((at = outs[cpus].find(target)) != std::string::npos) {
      outs[cpus].replace(at, target.size(), "NEW");
    }
  }
  EXPECT_EQ(firstDifference(trees[0], trees[1]), "");
  EXPECT_EQ(outs[0], outs[1]);
  // Two equal trees could still both be wrong, so a few lines are checked for themselves. The
  // modes are decimal: 420 is 0644, 457 is 0711 and 488 is 0750. The time 2000 of d0 must survive
  // the late entries that were added inside it.
  EXPECT_THAT(trees[0], HasSubstr("d3/top file 420 0:0 1500000000 [second]"));
  EXPECT_THAT(trees[0], HasSubstr("d4/sub dir 457 0:0 7000"));
  EXPECT_THAT(trees[0], HasSubstr("d0 dir 488 0:0 2000"));
}

// Workers may be ahead of or behind one another when an entry fails. The output must still stop at
// the same entry as with one thread, without lines for later ones. The partly restored trees
// aren't compared.
TEST_F(RestoreCli, WorkersStopAtTheFirstFailingEntryAsOneThreadDoes) {
  std::vector<Entry> entries = busyArchive();
  // A file whose directory has no entry and does not exist, half-way.
  entries.insert(entries.begin() + 500, Entry{.name = "/old/_data/nowhere/f", .data = "x"});
  writeFileOrDie(work / "web.tar", archive(withVolume(entries)));
  std::string outs[2];
  for (unsigned cpus : {1u, 0u}) {
    SCOPED_TRACE(cpus);
    const std::string target = vol / (cpus == 1 ? "one" : "many");
    fs::create_directory(target);
    newMounts({mountOf("volume", target, "/data")});
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = work.path();
    o.cpus = cpus;
    RunResult r = runBerthstow({"restore", "web.tar"}, o);
    EXPECT_EQ(r.status, 255);
    outs[cpus] = r.out;
    std::size_t at;
    while ((at = outs[cpus].find(target)) != std::string::npos) {
      outs[cpus].replace(at, target.size(), "NEW");
    }
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_THAT(outs[0],
              HasSubstr("Restoring: /old/_data/nowhere/f\nopen NEW/nowhere/f: No such file "
                        "or directory\n"));
}

// A source tree with every kind the tool restores, for archives written by
// other tar programs.
class RestoreForeignArchive : public RestoreCli {
 protected:
  // Builds the source tree once for each test and records it before any archive is made. The base
  // SetUp must run first, as it sets up the volume and the daemon's replies.
  void SetUp() override {
    RestoreCli::SetUp();
    src = saved / "src";
    // The order of the commands matters: writing and changing owners come before the times, and
    // the directories are touched last because adding to them would change their times. src/hard
    // shares the inode of sub/f and so its mode, owner and time. Option -h makes chown and touch
    // act on the link itself, and conv=notrunc keeps dd from cutting the file at each write.
    sh("set -e; cd '" + saved.path() +
       "'; mkdir -p src/sub src/empty; echo hello > src/sub/f; "
       "printf '' > src/zero; ln -s sub/f src/link; mkfifo src/fifo; ln src/sub/f src/hard; "
       // Eight stretches of data with holes between them, and one at the end.
       "truncate -s 1000000 src/holes; for o in 0 100000 200000 300000 400000 500000 600000 "
       "700000; do printf data | dd of=src/holes bs=1 seek=$o conv=notrunc 2>/dev/null; done; "
       "chmod 0751 src/sub; chmod 0705 src/empty; chmod 0640 src/sub/f; "
       "chown 1234:4321 src/sub/f; chown -h 77:88 src/link; "
       "touch -h -d @1234567890 src/link; touch -d @1000000000 src/sub/f src/zero src/fifo "
       "src/holes; "
       "touch -d @1100000000 src/sub src/empty src");
    // The description is a plain file in the working directory, so that each tar program can pack
    // it under the name container.json. Its saved source is the real path of the tree, which is
    // also how the members are named.
    writeFileOrDie(work / "container.json", describe("/web", {mountOf("volume", src, "/data")}));
    expected = tree(src);
  }

  TempDir saved;
  std::string src, expected;
};

// Hard links come back as links to the file restored before them, files with
// holes (in each form the tools write them) with their holes, and what a
// tool adds of its own (a volume label, dump directories) as nothing or as
// the directory it stands for.
TEST_F(RestoreForeignArchive, RestoresWhatOtherTarProgramsWrite) {
  struct Case {
    const char* what;
    std::string command;
    bool holes = false;   // the archive stores the file with holes as sparse
    bool noFifo = false;  // the format cannot hold a FIFO
  };
  const std::string in = "cd '" + work.path() + "' && ";
  // Members have to keep their leading slash, as entries are matched to the absolute mount source.
  // That is what -P is for in the commands below, since both tar programs strip the slash without
  // it.
  const std::string members = " container.json '" + src + "'";
  // The snapshot file is removed first because -g would otherwise make an incremental archive of
  // the changes alone. The Python script puts the slash back in front of hard link targets, as
  // tarfile strips it there. It also adds links to directories, which os.walk lists among the
  // directories.
  std::vector<Case> cases = {
      {"GNU tar", in + "tar --format=posix -P -cf web.tar" + members},
      {"GNU tar, gnu format", in + "tar --format=gnu -P -cf web.tar" + members},
      {"GNU tar, old GNU sparse headers", in + "tar --format=gnu -S -P -cf web.tar" + members,
       true},
      {"GNU tar, pax sparse 0.0",
       in + "tar --format=posix --sparse-version=0.0 -S -P -cf web.tar" + members, true},
      {"GNU tar, pax sparse 0.1",
       in + "tar --format=posix --sparse-version=0.1 -S -P -cf web.tar" + members, true},
      {"GNU tar, pax sparse 1.0",
       in + "tar --format=posix --sparse-version=1.0 -S -P -cf web.tar" + members, true},
      {"GNU tar, v7 format", in + "tar --format=v7 --exclude=fifo -P -cf web.tar" + members, false,
       true},
      {"GNU tar, a volume label and dump directories",
       in + "rm -f snap && tar --format=gnu -V label -g snap -P -cf web.tar" + members},
      {"bsdtar", in + "bsdtar -P -cf web.tar" + members, true},
      {"bsdtar, pax format", in + "bsdtar --format=pax -P -cf web.tar" + members, true},
      {"Python tarfile",
       in +
           "python3 -c '\n"
           "import os, sys, tarfile\n"
           "with tarfile.open(\"web.tar\", \"w\", format=tarfile.PAX_FORMAT) as t:\n"
           "    t.add(\"container.json\")\n"
           "    for d, dirs, files in os.walk(sys.argv[1]):\n"
           "        dirs.sort()\n"
           "        for p in [d] + [os.path.join(d, n) for n in sorted(files) + "
           "[x for x in dirs if os.path.islink(os.path.join(d, x))]]:\n"
           "            i = t.gettarinfo(p)\n"
           "            i.name = p\n"
           "            if i.islnk(): i.linkname = \"/\" + i.linkname\n"
           "            t.addfile(i, open(p, \"rb\") if i.isreg() else None)\n"
           "' '" +
           src + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    sh(c.command);
    RunResult r = restore({"web.tar"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string want = expected;
    // Removes the one line for the FIFO, from its path and kind up to and including the line
    // break, as that archive was made without it.
    if (c.noFifo)
      want.erase(want.find("fifo fifo"),
                 want.find('\n', want.find("fifo fifo")) + 1 - want.find("fifo fifo"));
    EXPECT_EQ(tree(fresh), want);
    struct stat f, hard, holes;
    ASSERT_EQ(::lstat((fresh + "/sub/f").c_str(), &f), 0);
    ASSERT_EQ(::lstat((fresh + "/hard").c_str(), &hard), 0);
    // tree() doesn't show inode numbers, so a copy in the place of the hard link would pass the
    // comparison above.
    EXPECT_EQ(hard.st_ino, f.st_ino) << "a hard link comes back as another name of its file";
    ASSERT_EQ(::lstat((fresh + "/holes").c_str(), &holes), 0);
    if (c.holes) {
      // st_blocks counts units of 512 bytes. With 4 KiB file system blocks the eight stretches of
      // data take about 32768 bytes, against 1000000 for a file written out in full. It is checked
      // only where the archive records the holes, as otherwise the zeros are ordinary data.
      EXPECT_LT(holes.st_blocks * 512, 100000) << "the holes were written out";
    }
  }
}

}  // namespace
}  // namespace berthstow::testing
