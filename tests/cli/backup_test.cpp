// The backup subcommand run as a binary against the scripted fake engine:
// exact files, progress lines, exit statuses and the requests made.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/docker.h"
#include "support/fake_engine.h"
#include "support/runner.h"

namespace berthstow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The first twelve characters, 4f1c2a9b7d3e, are what the progress line prints. inspection() uses
// the same twelve as Hostname, and the network test uses them as an alias that must not reach the
// description.
constexpr const char* kId = "4f1c2a9b7d3e5f60718293a4b5c6d7e8f90123456789abcdef0123456789abcd";

// Daemon failures are scripted by passing a status of 500 and a body with a "message" member,
// whose text the binary is expected to print.
Reply reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The binary writes its outputs under relative names, so cwd decides where they land. The socket
// path is all it gets of the fake, which therefore has to outlive the run.
RunOptions against(const FakeEngine& fake, const std::string& cwd,
                   std::vector<std::string> env = {}) {
  RunOptions o;
  o.socket = fake.socketPath();
  o.cwd = cwd;
  o.env = std::move(env);
  return o;
}

// Uses lstat, so a dangling symbolic link counts as existing. Whatever makes lstat fail reads as
// false.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so a result can be
// compared directly with a literal such as 0600.
mode_t permissions(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ASSERT_EQ needs a function returning void and leaves only this helper, so a failed command marks
// the test as failed but the test body goes on. Callers chain steps with && so that the first
// failing step decides the status.
void run(const std::string& shellCommand) {
  ASSERT_EQ(std::system(shellCommand.c_str()), 0) << shellCommand;
}

// The target keeps its query string, although replies are registered by path alone. Comparing this
// list therefore checks the number, order and query of the requests.
std::vector<std::string> paths(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

// "Extra" appears in no expected description, so it shows that unknown mount members are dropped.
// This JSON type sorts its keys when dumped, so the Type, Source, Destination order in the
// description can't come from the reply.
json mountOf(const std::string& source, const std::string& destination) {
  return {{"Type", "bind"}, {"Source", source},          {"Destination", destination}, {"Mode", ""},
          {"RW", true},     {"Propagation", "rprivate"}, {"Extra", "dropped"}};
}

// An inspection reply in the daemon's shape, with members the description
// leaves out.
json inspection(const std::string& name, const std::string& id, const std::string& image,
                json mounts) {
  // State and Id are the members the description omits. MSG holds &, < and > to exercise escaping,
  // and PortBindings is the only source from which the description's PortMap can be filled. There
  // is no NetworkSettings member; a test that needs networks adds it before registering the reply.
  return {
      {"Id", id},
      {"Name", name},
      {"State", {{"Running", true}}},
      {"Config",
       {{"Hostname", "4f1c2a9b7d3e"},
        {"Domainname", ""},
        {"User", ""},
        {"AttachStdin", false},
        {"AttachStdout", true},
        {"AttachStderr", true},
        {"ExposedPorts", {{"80/tcp", json::object()}}},
        {"Tty", false},
        {"OpenStdin", false},
        {"StdinOnce", false},
        {"Env", {"PATH=/usr/bin", "MSG=a&b<c>"}},
        {"Cmd", {"sleep", "3600"}},
        {"Image", image},
        {"Volumes", {{"/data", json::object()}}},
        {"WorkingDir", ""},
        {"Entrypoint", nullptr},
        {"OnBuild", nullptr},
        {"Labels", {{"tier", "front"}}}}},
      {"HostConfig",
       {{"Binds", {"x:/y"}},
        {"PortBindings", {{"80/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "18080"}}}}}}}},
      {"Mounts", std::move(mounts)},
  };
}

// The description of inspection("/web", kId, <image resolved to
// nginx:latest>, [mountOf(source, "/data")]), written out by hand: the host
// configuration as inspected, no networks, no named volumes.
std::string expectedDescription(const std::string& source) {
  return R"({
  "Name": "/web",
  "Config": {
    "Hostname": "4f1c2a9b7d3e",
    "Domainname": "",
    "User": "",
    "AttachStdin": false,
    "AttachStdout": true,
    "AttachStderr": true,
    "ExposedPorts": {
      "80/tcp": {}
    },
    "Tty": false,
    "OpenStdin": false,
    "StdinOnce": false,
    "Env": [
      "PATH=/usr/bin",
      "MSG=a\u0026b\u003cc\u003e"
    ],
    "Cmd": [
      "sleep",
      "3600"
    ],
    "Image": "nginx:latest",
    "Volumes": {
      "/data": {}
    },
    "WorkingDir": "",
    "Entrypoint": null,
    "OnBuild": null,
    "Labels": {
      "tier": "front"
    }
  },
  "PortMap": {
    "80/tcp": [
      {
        "HostIp": "127.0.0.1",
        "HostPort": "18080"
      }
    ]
  },
  "Mounts": [
    {
      "Type": "bind",
      "Source": ")" +
         source + R"(",
      "Destination": "/data",
      "Mode": "",
      "RW": true,
      "Propagation": "rprivate"
    }
  ],
  "HostConfig": {
    "Binds": [
      "x:/y"
    ],
    "PortBindings": {
      "80/tcp": [
        {
          "HostIp": "127.0.0.1",
          "HostPort": "18080"
        }
      ]
    }
  },
  "Networks": {},
  "Volumes": {}
})";
}

// Fixture that gives each test its own fake engine and two temporary directories. A test scripts
// replies, runs the binary, then checks its output, the files in cwd and the recorded requests.
// Tests that change a reply midway rely on a later on() for the same method and path taking over
// from the earlier one.
class BackupCli : public ::testing::Test {
 protected:
  // The id is the text the binary puts in the request, either the command line argument or an Id
  // from the container list. It need not agree with the Name or Id inside the reply. dump() throws
  // on strings that are not UTF-8, so a reply with broken text has to be registered as a raw body
  // instead.
  void container(const std::string& id, const json& inspected) {
    fake.on("GET", "/v1.36/containers/" + id + "/json", reply(inspected.dump()));
  }
  // The container most tests back up: "web", with the given mounts.
  void web(json mounts, const std::string& image = "nginx:latest") {
    // The inspected name has a leading slash, "/web", while the progress line is expected to show
    // "web".
    container("web", inspection("/web", kId, image, std::move(mounts)));
  }

  // args is taken by value, so putting the subcommand in front leaves the caller's table row
  // unchanged. An empty string among args reaches the binary as one more positional argument,
  // which is ignored after the first; tests looping over the modes "" and "--tar" depend on that.
  RunResult backup(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), "backup");
    return runBerthstow(args, against(fake, cwd.path(), std::move(env)));
  }
  std::string inCwd(const std::string& name) const { return cwd / name; }

  // Outputs land in cwd while mount sources and helper files live in data. Keeping them apart
  // means that a walk of data does not meet the backup's own files.
  FakeEngine fake;
  TempDir cwd;
  TempDir data;
};

// A tree whose byte order differs from other orders: upper case first, a
// link to a directory that must not be entered, a name with a line feed.
void makeTree(const std::string& root) {
  // target/deep exists so that following the link would show up as an extra path, link/deep.
  run("mkdir -p '" + root + "/a/sub' '" + root + "/empty' '" + root + "/target/deep'");
  run("printf hi > '" + root + "/a/b.txt' && : > '" + root + "/B' && : > '" + root + "/c'");
  // The line feed is a real one inside the shell's single quotes, so the file name itself spans
  // two lines.
  run("ln -s target '" + root + "/link' && : > '" + root + "/nl\nx'");
}

// Covers the default mode end to end. The file stem joins the image and the container argument:
// nginx:latest with its colon turned into a dash, then web, gives nginx-latest-web.
TEST_F(BackupCli, JsonModeWritesDescriptionFileListAndProgress) {
  makeTree(data.path());
  web({mountOf(data.path(), "/data")});
  const std::string& d = data.path();

  RunResult r = backup({"web"});

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\n"
            "Created backup: nginx-latest-web.backup.json\n");
  EXPECT_EQ(readFileOrDie(inCwd("nginx-latest-web.backup.json")), expectedDescription(d));
  EXPECT_EQ(permissions(inCwd("nginx-latest-web.backup.json")), 0600);
  // The first line names the description file relatively; the walked paths are absolute. A
  // directory comes before its contents, and siblings are in byte order, so B (0x42) precedes a
  // (0x61). The link is listed without anything below it, and the name with a line feed is written
  // raw, taking up two lines.
  EXPECT_EQ(readFileOrDie(inCwd("nginx-latest-web.backup.files")),
            "nginx-latest-web.backup.json\n" + d + "\n" + d + "/B\n" + d + "/a\n" + d +
                "/a/b.txt\n" + d + "/a/sub\n" + d + "/c\n" + d + "/empty\n" + d + "/link\n" + d +
                "/nl\nx\n" + d + "/target\n" + d + "/target/deep\n");
  // The image already carries a tag and the reply names no networks or volumes, so one inspection
  // is the whole conversation with the daemon.
  EXPECT_THAT(paths(fake.requests()), ElementsAre("GET /v1.36/containers/web/json"));
}

TEST_F(BackupCli, FileListFollowsMountOrderAndVerboseAnnouncesEachPath) {
  // m1 is a directory and m2 a plain file, so a mount source that is a single file is covered too.
  run("mkdir '" + data.path() + "/m1' && : > '" + data.path() + "/m2'");
  const std::string m1 = data / "m1", m2 = data / "m2";
  // m2 is mounted first although m1 sorts before it. Sorting applies inside one mount's tree, not
  // across mounts.
  web({mountOf(m2, "/two"), mountOf(m1, "/one")});

  RunResult r = backup({"--verbose", "web"});

  ASSERT_EQ(r.status, 0) << r.out;
  // The description file gets no "Adding" line, even though it is the first line of the list.
  EXPECT_EQ(r.out, "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\nAdding " + m2 +
                       "\nAdding " + m1 + "\nCreated backup: nginx-latest-web.backup.json\n");
  EXPECT_EQ(readFileOrDie(inCwd("nginx-latest-web.backup.files")),
            "nginx-latest-web.backup.json\n" + m2 + "\n" + m1 + "\n");
}

TEST_F(BackupCli, RecordsEachNetworkAndNamedVolumeWithoutWhatNamesTheRun) {
  run("mkdir -p '" + data.path() + "/v' '" + data.path() + "/a'");
  // Both sources must exist, because the walk visits them. The first volume has a chosen name; the
  // second has 64 hexadecimal digits, the form Docker gives to anonymous volumes, and is expected
  // neither in the Volumes section nor among the requests.
  json mounts =
      json::array({{{"Type", "volume"},
                    {"Name", "data"},
                    {"Source", data / "v"},
                    {"Destination", "/data"},
                    {"Driver", "local"},
                    {"Mode", "z"},
                    {"RW", true},
                    {"Propagation", ""}},
                   {{"Type", "volume"},
                    {"Name", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
                    {"Source", data / "a"},
                    {"Destination", "/cache"},
                    {"Driver", "local"},
                    {"Mode", ""},
                    {"RW", true},
                    {"Propagation", ""}}});
  json inspected = inspection("/web", kId, "nginx:latest", mounts);
  // Of the endpoint's members, NetworkID, EndpointID, IPAddress and MacAddress must vanish, and so
  // must the alias equal to the short container ID. The address under IPAMConfig is configuration
  // rather than state of the run, so it stays.
  inspected["NetworkSettings"] = {{"Networks",
                                   {{"front",
                                     {{"IPAMConfig", {{"IPv4Address", "172.31.5.10"}}},
                                      {"Links", nullptr},
                                      {"Aliases", {"web", "4f1c2a9b7d3e"}},
                                      {"NetworkID", "n1"},
                                      {"EndpointID", "e1"},
                                      {"IPAddress", "172.31.5.10"},
                                      {"MacAddress", "02:42:ac:1f:05:0a"},
                                      {"DriverOpts", nullptr}}},
                                    // Removed while the container was stopped: the daemon has no
                                    // such network any more.
                                    {"gone", {{"Aliases", nullptr}, {"NetworkID", "n2"}}}}}};
  container("web", inspected);  // its members in byte order, as the test's JSON writes them
  // Id, Created, Scope, Ingress and Containers are in this reply but not in the expected text.
  // networks/gone gets no reply of its own, so its lookup fails.
  fake.on("GET", "/v1.36/networks/front",
          reply(R"({"Name":"front","Id":"n1","Created":"2026-01-01T00:00:00Z","Scope":"local",
                    "Driver":"bridge","EnableIPv6":false,"IPAM":{"Driver":"default","Options":null,
                    "Config":[{"Subnet":"172.31.5.0/24"}]},"Internal":false,"Attachable":true,
                    "Ingress":false,"Containers":{"4f1c":{"Name":"web"}},"Options":{},
                    "Labels":{"tier":"front"}})"));
  // CreatedAt, Mountpoint, Name and Scope have to be dropped here; the name survives as the key in
  // the Volumes section.
  fake.on("GET", "/v1.36/volumes/data",
          reply(R"({"CreatedAt":"2026-01-01T00:00:00Z","Driver":"local","Labels":{"app":"demo"},
                    "Mountpoint":"/var/lib/docker/volumes/data/_data","Name":"data",
                    "Options":{"type":"tmpfs","device":"tmpfs"},"Scope":"local"})"));

  ASSERT_EQ(backup({"web"}).status, 0);

  const std::string desc = readFileOrDie(inCwd("nginx-latest-web.backup.json"));
  // The line feed and two spaces match only a key at the top level of the description. The cut
  // starts at that line feed, which is why the expected raw string begins with one.
  const std::string tail = desc.substr(desc.find("\n  \"Networks\""));
  // A network that can't be looked up doesn't fail the backup: "gone" keeps its EndpointSettings
  // and simply has no Network member.
  EXPECT_EQ(tail, R"(
  "Networks": {
    "front": {
      "EndpointSettings": {
        "Aliases": [
          "web"
        ],
        "DriverOpts": null,
        "IPAMConfig": {
          "IPv4Address": "172.31.5.10"
        },
        "Links": null
      },
      "Network": {
        "Name": "front",
        "Driver": "bridge",
        "EnableIPv6": false,
        "IPAM": {
          "Driver": "default",
          "Options": null,
          "Config": [
            {
              "Subnet": "172.31.5.0/24"
            }
          ]
        },
        "Internal": false,
        "Attachable": true,
        "Options": {},
        "Labels": {
          "tier": "front"
        }
      }
    },
    "gone": {
      "EndpointSettings": {
        "Aliases": null
      }
    }
  },
  "Volumes": {
    "data": {
      "Driver": "local",
      "Labels": {
        "app": "demo"
      },
      "Options": {
        "type": "tmpfs",
        "device": "tmpfs"
      }
    }
  }
})");
  // Networks are asked for before volumes, and the missing network is asked for once.
  EXPECT_THAT(paths(fake.requests()),
              ElementsAre("GET /v1.36/containers/web/json", "GET /v1.36/networks/front",
                          "GET /v1.36/networks/gone", "GET /v1.36/volumes/data"));
}

TEST_F(BackupCli, ContainerWithoutMountsListsOnlyTheDescription) {
  web(json::array());
  ASSERT_EQ(backup({"web"}).status, 0);
  // The list file is written even when there is nothing to walk.
  EXPECT_EQ(readFileOrDie(inCwd("nginx-latest-web.backup.files")),
            "nginx-latest-web.backup.json\n");
}

TEST_F(BackupCli, ArgumentsAndInspectionFailures) {
  web(json::array());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Usage errors and daemon errors both end with 255. The container x has no scripted reply, so
  // the fake answers as a daemon that doesn't know it.
  const std::vector<Case> cases = {
      {{}, 255, "backup requires the ID of a container\n"},
      {{"--stopped"}, 255, "backup requires the ID of a container\n"},
      {{"x"}, 255, "Error: No such container: x\n"},
      // Only the first positional argument counts.
      {{"web", "x"},
       0,
       "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\n"
       "Created backup: nginx-latest-web.backup.json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fake.clearRequests();
    RunResult r = backup(c.args);
    EXPECT_EQ(r.status, c.status);
    // The captured output holds error text and progress lines together, so a full comparison also
    // fixes their order.
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(BackupCli, ProgressLineCopesWithShortNameAndId) {
  // An empty name leaves two spaces before the parenthesis, and an ID shorter than twelve
  // characters is printed whole. The file stem still ends in "odd", because it uses the argument
  // and not the inspected name.
  container("odd", inspection("", "abc", "busybox:1", json::array()));
  RunResult r = backup({"odd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Creating backup of  (busybox:1, abc)\nCreated backup: busybox-1-odd.backup.json\n");
}

// Checks how the image reference becomes part of the file name and when the image list is needed.
// A reference with a tag or digest is used as it is; a bare one is looked up, and if no listed
// image with a tag matches, the reference itself is kept.
TEST_F(BackupCli, ImageReferenceResolution) {
  struct Case {
    std::string image;
    std::string images;  // the image list reply; empty: must not be asked
    // The expected file stem, made of the image part and the container argument.
    std::string tag;
  };
  const std::string id = "sha256:c37a19059941aa0e7c40b5e4b8a3d7b4d39b5e4f4a8e5d8d6c2b0e1f9a8b7c6d";
  const std::string other =
      "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The image that doesn't match comes first, so code that took the first entry without comparing
  // IDs would produce other-1-web. tags is spliced in as JSON text, which lets a row choose the
  // tags and their order.
  auto images = [&](const std::string& tags) {
    return R"([{"Id":")" + other + R"(","RepoTags":["other:1"]},{"Id":")" + id +
           R"(","RepoTags":)" + tags + "}]";
  };
  // In the file name a slash becomes an underscore, a colon becomes a dash and an @ is dropped:
  // localhost:5000/app gives localhost-5000_app. Upper case is lowered, but only there:
  // C37A19059941 doesn't match the ID, yet its file is named c37a19059941-web.
  const std::vector<Case> cases = {
      {"localhost:5000/app", "", "localhost-5000_app-web"},
      {"app@sha256:ab", "", "appsha256-ab-web"},
      // An image ID, a prefix of its digits, or either with "sha256:".
      {"c37a19059941", images(R"(["team/app:2"])"), "team_app-2-web"},
      {"c37a", images(R"(["team/app:2"])"), "team_app-2-web"},
      {id, images(R"(["team/app:2"])"), "team_app-2-web"},
      {"sha256:c37a19059941", images(R"(["team/app:2"])"), "team_app-2-web"},
      // The first tag holding the reference, else the first tag.
      {"c37a19059941", images(R"(["base:1","c37a19059941:2","x:3"])"), "c37a19059941-2-web"},
      {"c37a19059941", images(R"(["base:1","other:2"])"), "base-1-web"},
      // A name is not an ID, even where an ID contains it or its digits.
      {"app", R"([{"Id":"sha256:app","RepoTags":["app:1"]},{"Id":"","RepoTags":["base:1"]}])",
       "app-web"},
      {"7059941", images(R"(["team/app:2"])"), "7059941-web"},
      {"C37A19059941", images(R"(["team/app:2"])"), "c37a19059941-web"},
      // Matching images without tags are passed over.
      {"c37a",
       R"([{"Id":"sha256:c37a00","RepoTags":[]},{"Id":"sha256:c37a11","RepoTags":null},{"Id":")" +
           id + R"(","RepoTags":["x/myapp:7"]}])",
       "x_myapp-7-web"},
      {"c37a19059941", "[]", "c37a19059941-web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + " " + c.images);
    web(json::array(), c.image);
    // Registered even for rows that expect no lookup. There the request list below catches a
    // lookup that should not have been made.
    fake.on("GET", "/v1.36/images/json", reply(c.images));
    // The fake keeps recording across runs, so without this the comparison at the end of the loop
    // would also see earlier rows' requests.
    fake.clearRequests();
    RunResult r = backup({"web"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The progress line shows the reference as inspected, while the created file carries the
    // resolved one. Rows that share a stem replace each other's files, which is accepted because
    // the container is the same.
    EXPECT_EQ(r.out, "Creating backup of web (" + c.image +
                         ", 4f1c2a9b7d3e)\nCreated backup: " + c.tag + ".backup.json\n");
    std::vector<std::string> expected = {"GET /v1.36/containers/web/json"};
    if (!c.images.empty()) expected.push_back("GET /v1.36/images/json");
    // The image list is asked for after the inspection, since the reference is known only from
    // that reply.
    EXPECT_EQ(paths(fake.requests()), expected);
  }
}

// The resolved tag replaces the short ID inside Config as well as in the file name. The four-space
// indent in the pattern ties the match to that level.
TEST_F(BackupCli, ResolvedImageIsStoredInTheDescription) {
  web(json::array(), "c37a19059941");
  fake.on("GET", "/v1.36/images/json",
          reply(R"([{"Id":"sha256:c37a19059941aa","RepoTags":["team/app:2"]}])"));
  ASSERT_EQ(backup({"web"}).status, 0);
  EXPECT_THAT(readFileOrDie(inCwd("team_app-2-web.backup.json")),
              HasSubstr("\n    \"Image\": \"team/app:2\",\n"));
}

TEST_F(BackupCli, ImageListFailureEndsTheBackup) {
  // "app" has no tag, so the lookup is needed and its failure can't be avoided. The progress line
  // is already out by then, but no file may be left.
  web(json::array(), "app");
  fake.on("GET", "/v1.36/images/json", reply(R"({"message":"boom"})", 500));
  RunResult r = backup({"web"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "Creating backup of web (app, 4f1c2a9b7d3e)\nError response from daemon: boom\n");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// With --all the positional argument is ignored. The second container has no scripted inspection,
// so the run stops there: the first one's files stay and the third is not requested.
TEST_F(BackupCli, AllBacksUpEveryListedContainerUntilTheFirstFailure) {
  const std::string id1(64, '1'), id2(64, '2'), id3(64, '3');
  // Registered under the full 64-character ID because --all inspects by the Id from the list. The
  // file stem therefore holds the whole ID, although the progress line prints the name "one".
  container(id1, inspection("/one", id1, "app:1", json::array()));
  container(id3, inspection("/three", id3, "app:1", json::array()));
  fake.on("GET", "/v1.36/containers/json",
          reply(json::array({{{"Id", id1}}, {{"Id", id2}}, {{"Id", id3}}}).dump()));

  RunResult r = backup({"--all", "ignored"});

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Creating backup of one (app:1, 111111111111)\nCreated backup: app-1-" + id1 +
                       ".backup.json\nError: No such container: " + id2 + "\n");
  EXPECT_THAT(paths(fake.requests()), ElementsAre("GET /v1.36/containers/json?limit=0",
                                                  "GET /v1.36/containers/" + id1 + "/json",
                                                  "GET /v1.36/containers/" + id2 + "/json"));
  EXPECT_TRUE(exists(inCwd("app-1-" + id1 + ".backup.files")));
}

TEST_F(BackupCli, AllWithStoppedListsStoppedContainersToo) {
  const std::string id1(64, 'a'), id2(64, 'b');
  container(id1, inspection("/one", id1, "app:1", json::array()));
  container(id2, inspection("/two", id2, "app:1", json::array()));
  fake.on("GET", "/v1.36/containers/json",
          reply(json::array({{{"Id", id1}}, {{"Id", id2}}}).dump()));

  // Two short options in one word. Adding -s puts all=1 into the list request in front of the
  // limit=0 that is sent in either case.
  RunResult r = backup({"-as"});

  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(fake.requests().at(0).target, "/v1.36/containers/json?all=1&limit=0");
  EXPECT_TRUE(exists(inCwd("app-1-" + id1 + ".backup.files")));
  EXPECT_TRUE(exists(inCwd("app-1-" + id2 + ".backup.files")));

  // An empty list is a success that prints nothing; a failing list request, scripted next, ends
  // with 255.
  fake.on("GET", "/v1.36/containers/json", reply("[]"));
  r = backup({"--all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  fake.on("GET", "/v1.36/containers/json", reply(R"({"message":"down"})", 500));
  r = backup({"--all"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error response from daemon: down\n");
}

TEST_F(BackupCli, MissingMountSourceFailsInBothModes) {
  // This path is not created, so the walk fails on the mount's root.
  const std::string missing = data / "gone";
  web({mountOf(missing, "/data")});
  for (std::string mode : {"", "--tar"}) {
    SCOPED_TRACE(mode);
    // A path whose walk step failed is not announced.
    std::vector<std::string> args = {"web", "-v"};
    // Left out when empty, so in the default mode the arguments are just the container and -v.
    if (!mode.empty()) args.push_back(mode);
    RunResult r = backup(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\nlstat " + missing +
                         ": No such file or directory\n");
  }
  // Nothing is left behind, not even a temporary file.
  EXPECT_THAT(listDir(cwd.path()), ElementsAre());
}

// The external command records its arguments, one per line in brackets,
// and a copy of the file list as it was when the command ran.
class LaunchCli : public BackupCli {
 protected:
  void SetUp() override {
    prog = data / "record";
    // The loop's redirection creates the record file even when there are no arguments, so a
    // missing record means the command did not run. The cp uses a relative name and works only if
    // the command is started in the backup's working directory. STATUS selects the exit status,
    // with 0 as the default.
    writeFileOrDie(prog,
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$RECORD\"\n"
                   "cp nginx-latest-web.backup.files \"$RECORD.list\"\n"
                   "exit ${STATUS:-0}\n");
    ::chmod(prog.c_str(), 0755);
    web(json::array());
  }
  // RECORD and STATUS are given to the binary's environment and reach the script only by being
  // inherited.
  RunResult launch(const std::string& command, const std::string& status = "0") {
    return backup({"web", "--launch", command}, {"RECORD=" + record, "STATUS=" + status});
  }
  // Set in SetUp, whereas record is initialized in place. Both build on data, a member of the base
  // fixture, which is constructed before the members here.
  std::string prog;
  std::string record = data / "args";
};

TEST_F(LaunchCli, SubstitutesTagAndListIntoArguments) {
  struct Case {
    std::string launch;
    std::string args;
  };
  // Each row is appended to the program's path, so its leading space is the first separator.
  // Splitting is on single spaces: two in a row give an empty argument, and a tab stays inside its
  // word. Placeholders are replaced inside words as well, so a%tag%list becomes a, the stem and
  // the list's name run together.
  const std::vector<Case> cases = {
      {" %tag %list %tag",
       "[nginx-latest-web]\n[nginx-latest-web.backup.files]\n[nginx-latest-web]\n"},
      {"  %list", "[]\n[nginx-latest-web.backup.files]\n"},
      {" a%tag%list\tb", "[anginx-latest-webnginx-latest-web.backup.files\tb]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launch);
    RunResult r = launch(prog + c.launch);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFileOrDie(record), c.args);
    // The copy was made while the command ran, which shows the list was already complete under its
    // final name at that moment.
    EXPECT_EQ(readFileOrDie(record + ".list"), "nginx-latest-web.backup.json\n");
  }
  // Repeats the first row to check the output: the command line is printed with its placeholders
  // already replaced.
  RunResult r = launch(prog + " %tag %list %tag");
  EXPECT_EQ(r.out,
            "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\n"
            "Created backup: nginx-latest-web.backup.json\n"
            "Launching external command and waiting for it to finish:\n" +
                prog + " nginx-latest-web nginx-latest-web.backup.files nginx-latest-web\n");
}

TEST_F(LaunchCli, CommandFailures) {
  struct Case {
    std::string launch;
    std::string status;
    std::string error;
  };
  // The command's own status 3 is reported in the text, while the binary still exits with 255. In
  // the last row the leading space makes the first word empty, hence "no command" and not a failed
  // search for a program.
  const std::vector<Case> cases = {
      {prog + " %list", "3", "exit status 3"},
      {"nosuch %list", "0", "exec: \"nosuch\": executable file not found in $PATH"},
      {" " + prog, "0", "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launch);
    RunResult r = launch(c.launch, c.status);
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, ::testing::EndsWith("\n" + c.error + "\n"));
    EXPECT_THAT(r.out, HasSubstr("Created backup: nginx-latest-web.backup.json\n"));
    // The command starts after the files are finished, so its failure does not remove them.
    EXPECT_EQ(readFileOrDie(inCwd("nginx-latest-web.backup.files")),
              "nginx-latest-web.backup.json\n");
  }
}

// The launch option is accepted together with --tar but has no effect, and the archive is the only
// file written.
TEST_F(LaunchCli, TarModeIgnoresLaunch) {
  RunResult r = backup({"web", "--tar", "--launch", prog}, {"RECORD=" + record});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\n"
            "Created backup: nginx-latest-web.tar\n");
  EXPECT_FALSE(exists(record));
  EXPECT_FALSE(exists(inCwd("nginx-latest-web.backup.json")));
  EXPECT_FALSE(exists(inCwd("nginx-latest-web.backup.files")));
  EXPECT_EQ(permissions(inCwd("nginx-latest-web.tar")), 0600);
}

// ---- archive mode

struct Entry {
  // The order of the members is a contract: the Python script's list, the conversion in
  // readArchive() and the expected table in the metadata test all fill them by position.
  std::string name;
  // The type flag from the tar header: 0 regular file, 2 symbolic link, 3 character device, 4
  // block device, 5 directory, 6 FIFO.
  std::string type;
  int mode;
  long uid, gid;
  std::string uname, gname;
  long size;
  // Whole seconds; the script cuts off a fraction if the archive holds one.
  long mtime;
  std::string linkname;
  int devmajor, devminor;
  std::string data;
  // Compares every member, so one check per entry covers both metadata and contents.
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in Entry's
// namespace. std::dec after the mode matters: without it the uid and everything numeric after it
// would print in octal.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.name << " type=" << e.type << " mode=0" << std::oct << e.mode << std::dec
      << " uid=" << e.uid << " gid=" << e.gid << " " << e.uname << ":" << e.gname
      << " size=" << e.size << " mtime=" << e.mtime << " link=" << e.linkname
      << " dev=" << e.devmajor << "," << e.devminor << " data=" << e.data;
}

// Reads the archive with an independent reader (Python's tarfile) and
// checks the trailer: two zero blocks and nothing after them.
std::vector<Entry> readArchive(const std::string& path) {
  // Latin-1 turns each byte into one character, so decoding can't fail. A byte above 0x7f would
  // reach Entry::data as two bytes of UTF-8, so contents compared through this reader should be
  // ASCII. Data is read for regular files only and is empty for the rest.
  const std::string script = R"(
import json, sys, tarfile
out = []
with tarfile.open(sys.argv[1], format=tarfile.PAX_FORMAT) as t:
    for m in t:
        data = t.extractfile(m).read().decode('latin-1') if m.isreg() else ''
        out.append([m.name, m.type.decode(), m.mode, m.uid, m.gid, m.uname, m.gname,
                    m.size, int(m.mtime), m.linkname, m.devmajor, m.devminor, data])
raw = open(sys.argv[1], 'rb').read()
assert len(raw) % 512 == 0 and raw[-1024:] == bytes(1024), 'trailer'
print(json.dumps(out))
)";
  Cmd c = command({"python3", "-c", script, path});
  EXPECT_EQ(c.status, 0) << c.err;
  std::vector<Entry> entries;
  // Without a successful run there may be no JSON to parse, and parse() would throw. Callers check
  // the number of entries before indexing.
  if (c.status != 0) return entries;
  for (const json& e : json::parse(c.out)) {
    entries.push_back(
        {e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10], e[11], e[12]});
  }
  return entries;
}

void setMtime(const std::string& path, time_t sec, long nsec) {
  // The first element is the access time and the second the modification time; both get the same
  // value. AT_SYMLINK_NOFOLLOW makes the call change a link itself, which the dirlink entry needs.
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zero-initialized, so the copied path is followed by a terminating zero. The strict length
  // check below keeps room for it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  // Binding creates the socket file, which stays in the directory after the descriptor is closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(BackupCli, ArchiveHoldsDescriptionThenEveryPathWithItsMetadata) {
  const std::string& d = data.path();
  // 4242/4343 are in neither database here: their names stay empty.
  ASSERT_NE(command({"getent", "passwd", "4242"}).status, 0);
  ASSERT_NE(command({"getent", "group", "4343"}).status, 0);
  // Needs root for mknod and chown. The umask makes the modes of the devices and the FIFO 0644
  // wherever the test runs. hard is a second name for dir/f, and the script in suid is ten bytes
  // long: nine characters and a line feed.
  run("umask 022 && cd '" + d +
      "' && mkdir dir tmp && printf hello > dir/f && ln dir/f hard && : > empty"
      " && printf '#!/bin/sh\\n' > suid && chmod 4755 suid && chmod 1777 tmp && chmod 0750 dir"
      " && ln -s dir dirlink && mkfifo fifo && mknod null c 1 3 && mknod blk b 7 200"
      " && chown 4242:4343 empty && chmod 0644 dir/f empty");
  // A socket can't be stored in a tar archive. It is expected in neither the "Adding" lines nor
  // the entries, and it does not fail the backup.
  makeSocket(d + "/sock");
  // These fractions sit around the rounding boundary: .6 and exactly .5 go up to 1700000001, while
  // .499999999 stays at 1700000000. Setting dir/f also sets hard, because they share an inode.
  setMtime(d + "/dir/f", 1700000000, 600000000);
  setMtime(d + "/empty", 1700000000, 499999999);
  setMtime(d + "/fifo", 1700000000, 500000000);
  setMtime(d + "/dirlink", 1600000000, 0);
  setMtime(d + "/suid", 1500000000, 0);
  // Read after the last change to the tree, because creating an entry alters its directory's
  // modification time. These are the five entries whose times the test does not set.
  struct stat root, tmp, blk, dir, null;
  ::lstat(d.c_str(), &root);
  ::lstat((d + "/tmp").c_str(), &tmp);
  ::lstat((d + "/blk").c_str(), &blk);
  ::lstat((d + "/dir").c_str(), &dir);
  ::lstat((d + "/null").c_str(), &null);
  web({mountOf(d, "/data")});

  RunResult r = backup({"web", "-tv"});

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\nAdding " + d +
                       "\nAdding " + d + "/blk\nAdding " + d + "/dir\nAdding " + d +
                       "/dir/f\nAdding " + d + "/dirlink\nAdding " + d + "/empty\nAdding " + d +
                       "/fifo\nAdding " + d + "/hard\nAdding " + d + "/null\nAdding " + d +
                       "/suid\nAdding " + d + "/tmp\nCreated backup: nginx-latest-web.tar\n");
  const std::string archive = inCwd("nginx-latest-web.tar");
  EXPECT_EQ(permissions(archive), 0600);
  std::vector<Entry> entries = readArchive(archive);
  // The description plus the eleven rows of the table below. Stopping on a mismatch keeps the
  // later indexing within bounds.
  ASSERT_EQ(entries.size(), 12u);

  const Entry& desc = entries[0];
  EXPECT_EQ(desc.name, "container.json");
  EXPECT_EQ(desc.type, "0");
  EXPECT_EQ(desc.mode, 0600);
  EXPECT_EQ(desc.uid, 0);
  EXPECT_EQ(desc.gid, 0);
  // Names are left empty for the description even though its uid is 0, while walked files owned by
  // root carry "root".
  EXPECT_EQ(desc.uname, "");
  EXPECT_EQ(desc.gname, "");
  EXPECT_EQ(desc.data, expectedDescription(d));
  EXPECT_EQ(desc.size, static_cast<long>(desc.data.size()));
  // The description's time is that of the run, so a few seconds are allowed between writing and
  // checking.
  EXPECT_NEAR(static_cast<double>(desc.mtime), static_cast<double>(::time(nullptr)), 5);

  // Rounds to the nearest second with halves going up, the same rule the fixed times above test.
  auto t = [](const struct stat& st) {
    return static_cast<long>(st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000));
  };
  // The second hard link is stored as a full regular file with its own copy of the data, not as a
  // link entry. Sizes are zero except for regular files, and device numbers are set only for blk
  // and null. The first row relies on the temporary directory having mode 0700.
  const std::vector<Entry> expected = {
      {d, "5", 0700, 0, 0, "root", "root", 0, t(root), "", 0, 0, ""},
      {d + "/blk", "4", 0644, 0, 0, "root", "root", 0, t(blk), "", 7, 200, ""},
      {d + "/dir", "5", 0750, 0, 0, "root", "root", 0, t(dir), "", 0, 0, ""},
      {d + "/dir/f", "0", 0644, 0, 0, "root", "root", 5, 1700000001, "", 0, 0, "hello"},
      {d + "/dirlink", "2", 0777, 0, 0, "root", "root", 0, 1600000000, "dir", 0, 0, ""},
      {d + "/empty", "0", 0644, 4242, 4343, "", "", 0, 1700000000, "", 0, 0, ""},
      {d + "/fifo", "6", 0644, 0, 0, "root", "root", 0, 1700000001, "", 0, 0, ""},
      {d + "/hard", "0", 0644, 0, 0, "root", "root", 5, 1700000001, "", 0, 0, "hello"},
      {d + "/null", "3", 0644, 0, 0, "root", "root", 0, t(null), "", 1, 3, ""},
      {d + "/suid", "0", 04755, 0, 0, "root", "root", 10, 1500000000, "", 0, 0, "#!/bin/sh\n"},
      {d + "/tmp", "5", 01777, 0, 0, "root", "root", 0, t(tmp), "", 0, 0, ""},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i + 1], expected[i]);
  }
}

TEST_F(BackupCli, ArchiveOfContainerWithoutMountsHoldsOnlyTheDescription) {
  web(json::array());
  ASSERT_EQ(backup({"web", "--tar"}).status, 0);
  std::vector<Entry> entries = readArchive(inCwd("nginx-latest-web.tar"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "container.json");
  // One header, the data padded to a block, two zero blocks.
  const std::string raw = readFileOrDie(inCwd("nginx-latest-web.tar"));
  // The division rounds the data up to whole 512-byte blocks: a description of 1000 bytes would
  // give 512 + 1024 + 1024 = 2560. An additional header or padding beyond the trailer would break
  // the equality.
  EXPECT_EQ(raw.size(), 512 + (entries[0].size + 511) / 512 * 512 + 1024);
}

// A write-only sysfs attribute cannot be opened for reading, not even by
// root: a regular file whose open fails after its header went out.
std::string unreadableFile() {
  // Iteration errors are collected here instead of being thrown; the first one ends the search.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           "/sys/bus", std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0200) {
      continue;
    }
    // The mode alone doesn't prove anything for root, who may normally read such a file. Only an
    // open that really fails qualifies the path.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return p;
    ::close(fd);
  }
  // An empty result means nothing suitable was found, and the test skips itself.
  return "";
}

TEST_F(BackupCli, ArchiveStopsAtAFileThatCannotBeOpened) {
  const std::string file = unreadableFile();
  if (file.empty()) GTEST_SKIP() << "no write-only sysfs attribute on this host";
  // A readable file is mounted first, so the archive already has content when the second mount
  // fails.
  run("printf x > '" + data.path() + "/first'");
  web({mountOf(data / "first", "/first"), mountOf(file, "/unreadable")});

  RunResult r = backup({"web", "--tar"});

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\nopen " + file +
                       ": Permission denied\n");
  // No partial archive: the temporary file is gone with the failure.
  EXPECT_THAT(listDir(cwd.path()), ElementsAre());
}

// A working directory on a tmpfs with one free page: the small description
// fits, the file list of many paths and the archive do not.
TEST_F(BackupCli, FullDiskFailsWithoutCreatedLine) {
  TempDir small;
  // Needs root. The tmpfs covers the temporary directory, so its 64k limit applies to whatever the
  // binary writes there.
  ASSERT_EQ(::mount("none", small.path().c_str(), "tmpfs", 0, "size=64k"), 0);
  // Declared after small and therefore destroyed before it: the tmpfs is detached before TempDir
  // cleans up the directory. It also runs when an assertion leaves the test early.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small.path()};
  // The 300 names with their line feeds come to 7692 bytes even without the directory in front,
  // more than a 4096-byte page. The archive needs at least 300 headers of 512 bytes, which is
  // 153600.
  run("cd '" + data.path() + "' && for i in $(seq 300); do : > file-with-a-long-name-$i; done");
  web({mountOf(data.path(), "/data")});

  struct Case {
    std::string mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "write nginx-latest-web.backup.files: No space left on device"},
      {"--tar", "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string& s = small.path();
    // pad reserves one page, fill takes all the remaining space, and removing pad then frees just
    // that page. The order matters, because fill would otherwise leave nothing. head is expected
    // to fail, so a semicolon follows it and the group's status is that of rm. The first rm clears
    // the previous row's files.
    run("cd '" + s +
        "' && rm -f ./* && head -c 4096 /dev/zero > pad &&"
        " { head -c 1000000 /dev/zero > fill 2>/dev/null; rm pad; }");
    std::vector<std::string> args = {"backup", "web"};
    if (!c.mode.empty()) args.push_back(c.mode);
    // Calls the runner directly, because the fixture's backup() would run in cwd and not on the
    // small file system.
    RunResult r = runBerthstow(args, against(fake, s));
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, ::testing::StartsWith("Creating backup of web"));
    EXPECT_THAT(r.out, ::testing::EndsWith(c.error + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Created backup:")));
    // The description did fit, but it must not remain once the file list has failed.
    EXPECT_THAT(listDir(s), ElementsAre("fill"));
  }
}

// ---- outputs and the tree around them

// What the three outputs hold, by name, and their permissions.
std::map<std::string, std::string> contents(const std::string& dir) {
  // Keyed by name, so comparing two snapshots detects files that were added or removed as well as
  // changed bytes.
  std::map<std::string, std::string> out;
  for (const auto& name : listDir(dir)) out[name] = readFileOrDie(dir + "/" + name);
  return out;
}

TEST_F(BackupCli, OutputsAreReplacedOnlyByACompleteDurableBackup) {
  run("printf old > '" + data.path() + "/f'");
  web({mountOf(data.path(), "/data")});
  ASSERT_EQ(backup({"web"}).status, 0);
  ASSERT_EQ(backup({"web", "--tar"}).status, 0);
  const std::vector<std::string> names = {"nginx-latest-web.backup.files",
                                          "nginx-latest-web.backup.json", "nginx-latest-web.tar"};
  ASSERT_EQ(listDir(cwd.path()), names);
  // The files start out as 0600. Widening them here lets the last check show that a replacement
  // doesn't take over the mode of the file it replaces.
  for (const auto& n : names) ASSERT_EQ(::chmod(inCwd(n).c_str(), 0644), 0);
  const auto before = contents(cwd.path());

  // A walk that fails half way, and a daemon that fails: the older backup
  // stays byte for byte, and no temporary file is left.
  run("printf new > '" + data.path() + "/f'");
  // The first mount still walks without error and now holds new text, so output put in place too
  // early would differ from the snapshot.
  web({mountOf(data.path(), "/data"), mountOf(data / "gone", "/gone")});
  for (const std::string mode : {"", "--tar"}) {
    SCOPED_TRACE(mode);
    RunResult r = backup({"web", mode});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("lstat " + data.path() + "/gone: No such file or directory"));
    EXPECT_EQ(contents(cwd.path()), before);
  }
  fake.on("GET", "/v1.36/containers/web/json", reply(R"({"message":"boom"})", 500));
  // The inspection itself fails, so there is no progress line in front of the error.
  EXPECT_EQ(backup({"web", "--tar"}).out, "Error response from daemon: boom\n");
  EXPECT_EQ(contents(cwd.path()), before);

  // The same container's complete backup replaces the older one, and every
  // output is private to its owner whatever mode the older file had.
  web({mountOf(data.path(), "/data")});
  ASSERT_EQ(backup({"web"}).status, 0);
  ASSERT_EQ(backup({"web", "--tar"}).status, 0);
  ASSERT_EQ(listDir(cwd.path()), names);
  // The archive is not compressed, so the file's contents can be found in its raw bytes.
  EXPECT_THAT(readFileOrDie(inCwd("nginx-latest-web.tar")), HasSubstr("new"));
  for (const auto& n : names) EXPECT_EQ(permissions(inCwd(n)), 0600) << n;
}

TEST_F(BackupCli, AllKeepsTheBackupsItCompletedAndTheOlderOneOfTheContainerThatFailed) {
  const std::string id1(64, '1'), id2(64, '2');
  container(id1, inspection("/one", id1, "app:1", json::array()));
  container(id2, inspection("/two", id2, "app:1", json::array()));
  fake.on("GET", "/v1.36/containers/json",
          reply(json::array({{{"Id", id1}}, {{"Id", id2}}}).dump()));
  // Completes both archives, so the second run has an older one to replace for each container.
  ASSERT_EQ(backup({"--all", "--tar"}).status, 0);
  const std::string first = inCwd("app-1-" + id1 + ".tar");
  const std::string second = inCwd("app-1-" + id2 + ".tar");
  const std::string older = readFileOrDie(second);
  ::sleep(1);  // a description entry of a later second
  fake.on("GET", "/v1.36/containers/" + id2 + "/json", reply(R"({"message":"gone"})", 500));
  const std::string firstBefore = readFileOrDie(first);

  RunResult r = backup({"--all", "--tar"});

  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, ::testing::EndsWith("Created backup: app-1-" + id1 +
                                         ".tar\nError response from daemon: gone\n"));
  // Nothing about the first container changed; the archive differs through the time of its
  // description entry, stored in whole seconds. That is why the test waits a second between the
  // runs.
  EXPECT_NE(readFileOrDie(first), firstBefore);
  EXPECT_EQ(readFileOrDie(second), older);
  // Two files in total, so the failed container left no temporary file behind.
  EXPECT_EQ(listDir(cwd.path()).size(), 2u);
}

TEST_F(BackupCli, RefusesToReplaceAnotherContainersBackupOrAFileThatIsNone) {
  // An underscore in the container name becomes a dash in the file name, so x_y and x-y both map
  // to nginx-latest-x-y. Both replies carry the same ID, so only the recorded name can tell the
  // two backups apart.
  container("x_y", inspection("/x_y", kId, "nginx:latest", json::array()));
  container("x-y", inspection("/x-y", kId, "nginx:latest", json::array()));
  for (const std::string mode : {"", "--tar"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(backup({"x_y", mode}).status, 0);
    const auto before = contents(cwd.path());
    const std::string file = mode.empty() ? "nginx-latest-x-y.backup.json" : "nginx-latest-x-y.tar";
    RunResult r = backup({"x-y", mode});
    EXPECT_EQ(r.status, 255);
    // The refusal comes after the progress line and names the owner found inside the existing
    // file, which means that file is read before it is replaced.
    EXPECT_EQ(r.out, "Creating backup of x-y (nginx:latest, 4f1c2a9b7d3e)\nrefusing to replace " +
                         file + ": it holds the backup of container \"x_y\", not of \"x-y\"\n");
    EXPECT_EQ(contents(cwd.path()), before);
    // The same container's older backup is replaced as before.
    EXPECT_EQ(backup({"x_y", mode}).status, 0);
  }

  struct Case {
    std::string file, bytes, mode, why;
  };
  // Five bytes can't fill a tar header, hence the unexpected end; a JSON description is long
  // enough but has no valid checksum. "[1, 2]" is valid JSON of the wrong kind. The second row
  // reads a description written by the default-mode pass above, so that loop has to run first.
  const std::vector<Case> cases = {
      {"nginx-latest-web.tar", "notes", "--tar", "tar: unexpected end of archive"},
      {"nginx-latest-web.tar", readFileOrDie(inCwd("nginx-latest-x-y.backup.json")), "--tar",
       "tar: invalid header checksum at offset 0"},
      {"nginx-latest-web.backup.json", "[1, 2]", "",
       "cannot decode backup description: expected an object, found an array"},
      {"nginx-latest-web.backup.files", "todo\n", "",
       "its first line is not nginx-latest-web.backup.json"},
  };
  web(json::array());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh directory for each row, so the planted file is the only one that can be refused and
    // the only one that may remain.
    TempDir dir;
    writeFileOrDie(dir / c.file, c.bytes);
    RunResult r = runBerthstow({"backup", "web", c.mode}, against(fake, dir.path()));
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, ::testing::EndsWith("\nrefusing to replace " + c.file +
                                           ": it is not a backup (" + c.why + ")\n"));
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{c.file});
    EXPECT_EQ(readFileOrDie(dir / c.file), c.bytes);
  }
}

// A bind mount of the working directory is common: the backup walks into
// the directory where it writes, and must not take its own files along.
TEST_F(BackupCli, BackupInsideAMountHoldsNoEntryOfItself) {
  for (const std::string mode : {"", "--tar"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    writeFileOrDie(dir / "keep", "k");
    web({mountOf(dir.path(), "/work")});
    // In the first round only the files being written could be picked up; in the second, the
    // finished outputs of the first are in the walked directory too.
    for (int round = 0; round < 2; ++round) {  // the second with the first's outputs there
      RunResult r = runBerthstow({"backup", "web", mode}, against(fake, dir.path()));
      ASSERT_EQ(r.status, 0) << r.out;
    }
    if (mode.empty()) {
      // The description's name appears once, as the list's own first line, and not again as a
      // walked path.
      EXPECT_EQ(readFileOrDie(dir / "nginx-latest-web.backup.files"),
                "nginx-latest-web.backup.json\n" + dir.path() + "\n" + dir.path() + "/keep\n");
    } else {
      std::vector<std::string> names;
      for (const Entry& e : readArchive(dir / "nginx-latest-web.tar")) names.push_back(e.name);
      EXPECT_THAT(names, ElementsAre("container.json", dir.path(), dir.path() + "/keep"));
    }
  }
}

TEST_F(BackupCli, MountWithoutHostPathIsLeftOutOfTheWalkButStaysInTheDescription) {
  writeFileOrDie(data / "f", "x");
  // The empty Source is what takes this mount out of the walk.
  json tmpfs = {{"Type", "tmpfs"}, {"Source", ""}, {"Destination", "/scratch"},
                {"Mode", ""},      {"RW", true},   {"Propagation", ""}};
  web({tmpfs, mountOf(data.path(), "/data")});
  for (const std::string mode : {"", "--tar"}) {
    SCOPED_TRACE(mode);
    RunResult r = backup({"web", mode});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string output =
        mode.empty() ? "nginx-latest-web.backup.json" : "nginx-latest-web.tar";
    // The notice is printed without --verbose and names the destination, as there is no source to
    // show. Skipping a mount leaves the exit status at 0.
    EXPECT_EQ(r.out,
              "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\n"
              "Skipping mount /scratch: it has no host path\n"
              "Created backup: " +
                  output + "\n");
    // One search serves both modes, because the archive stores the description as plain bytes.
    EXPECT_THAT(readFileOrDie(inCwd(output)),
                HasSubstr("\"Type\": \"tmpfs\",\n      \"Source\": \"\",\n      "
                          "\"Destination\": \"/scratch\""));
  }
  // Written by the first pass; the archive run leaves it in place.
  EXPECT_EQ(readFileOrDie(inCwd("nginx-latest-web.backup.files")),
            "nginx-latest-web.backup.json\n" + data.path() + "\n" + data.path() + "/f\n");
}

// Text the daemon sends that is not UTF-8, or a surrogate escape without its
// pair, arrives as U+FFFD, as the description writes such text; a number no
// double holds under a key that names no field is ignored with the key.
TEST_F(BackupCli, DaemonTextThatIsNotUtf8ArrivesAsReplacementCharacter) {
  // Serialized first and damaged afterwards, because dump() refuses strings that are not UTF-8.
  std::string body = inspection("/web", kId, "nginx:latest", json::array()).dump();
  // Replaces the first occurrence only. It returns nothing, as ASSERT_NE requires.
  auto swap = [&](const std::string& from, const std::string& to) {
    auto at = body.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    body.replace(at, from.size(), to);
  };
  // Two stray bytes and one lone low surrogate, three defects in all. Each becomes its own U+FFFD,
  // giving fr, two of them, nt, and a third.
  swap("\"front\"", "\"fr\xfe\xfent\\udc00\"");
  // The first brace in the body opens the outermost object, so the odd number lands at the top
  // level.
  swap("{", "{\"Zzz\":1e400,");
  fake.on("GET", "/v1.36/containers/web/json", reply(body));
  RunResult r = backup({"web"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(readFileOrDie(inCwd("nginx-latest-web.backup.json")),
              HasSubstr("\"tier\": \"fr\xef\xbf\xbd\xef\xbf\xbdnt\xef\xbf\xbd\""));
}

}  // namespace
}  // namespace berthstow::testing
