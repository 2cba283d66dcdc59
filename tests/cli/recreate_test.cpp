// The restore's re-creation of a container's surroundings, against the
// scripted fake engine: the networks, volumes and bind sources made before
// the creation, the creation's host and networking configuration, the
// networks connected after it; and for a description written before these
// were saved, a volume at every saved volume's destination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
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
using json = nlohmann::json;
namespace fs = std::filesystem;

// The fake engine gives this ID in its creation answer, so later request targets and the "Created
// Container with ID" lines are expected to carry it.
constexpr const char* kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 64 hex digits, the shape of the names Docker generates for volumes that were given none. The
// tests save a volume under it wherever the restore has to recognise an anonymous one.
constexpr const char* kAnonymous =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// No query and no trailing slash, so the tests append "/json" for the inspection.
const std::string kContainer = std::string("/v1.36/containers/") + kId;

Reply reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Takes the target, not the path, so a query such as "?name=web" is part of what is compared, and
// keeps the order of the requests, on which ElementsAre relies.
std::vector<std::string> targets(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

// Compares the path without the query: "/v1.36/containers/create" finds a request whose target
// ends in "?name=web". The method is not looked at and the first match wins. The result refers
// into the given vector, so a caller that passes fake.requests() directly has to use it within the
// same statement.
const Request& requestTo(const std::vector<Request>& requests, const std::string& path) {
  for (const auto& r : requests) {
    if (r.path == path) return r;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a reference is still
  // owed. Being static, this empty request outlives the call.
  static const Request none;
  ADD_FAILURE() << "no request to " << path;
  return none;
}

// Builds one entry of a "Mounts" list, used both for saved descriptions and for the engine's
// inspection answers. An empty name leaves the member out instead of writing "", as for a bind
// mount.
json mountOf(const std::string& type, const std::string& name, const std::string& source,
             const std::string& dest, bool rw = true) {
  json m = {{"Type", type}};
  if (!name.empty()) m["Name"] = name;
  m["Source"] = source;
  m["Destination"] = dest;
  m["RW"] = rw;
  return m;
}

// GoogleTest makes a new fixture object for each test, so engine handlers, recorded requests and
// directories do not carry over from one test to the next. Within a test, a later fake.on for the
// same method and path takes the place of an earlier one; several tests use that to change an
// answer set in SetUp.
class RecreateCli : public ::testing::Test {
 protected:
  // Sets the answers of a restore in which every step succeeds: the image is present and creations
  // return 201. Lookups of networks and volumes are left to the tests, since their answers decide
  // whether something is created or reused.
  void SetUp() override {
    fake.on("GET", "/v1.36/images/app:1/json", reply("{}"));
    fake.on("POST", "/v1.36/containers/create", reply(json{{"Id", kId}}.dump(), 201));
    // With no mounts reported, the run prints no "New Mount" lines, so the outputs expected below
    // end with the "Old Mount" ones. A test that needs volume contents restored has to override
    // this answer with real directories.
    fake.on("GET", kContainer + "/json",
            reply(json{{"Id", kId}, {"Mounts", json::array()}}.dump()));
    // The name in this answer is "x" whatever was asked for, while the tests expect the requested
    // name in "Created Volume", so the printed name cannot come from here.
    fake.on("POST", "/v1.36/volumes/create", reply(R"({"Name":"x"})", 201));
    fake.on("POST", "/v1.36/networks/create", reply(R"({"Id":"n1"})", 201));
    fake.on("GET", "/v1.36/containers/json", reply("[]"));
  }

  // Runs in the work directory, so the file is given by its bare name, and waits for the run to
  // end. Without --start no start request is expected.
  RunResult restore(const std::string& file) {
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = work.path();
    return runBerthstow({"restore", file}, o);
  }

  FakeEngine fake;
  // work holds the description or archive to restore from; host is the root for bind sources, so
  // what the restore creates at absolute host paths stays inside a temporary directory.
  TempDir work, host;
};

// A description as a backup now writes it; the number lexemes and the
// member the daemon may add later must reach the daemon as they stand.
const char* kCarried = R"(,
  "HostConfig": {
    "Binds": [
      "data:/data",
      "BIND:/conf:ro"
    ],
    "NetworkMode": "front",
    "RestartPolicy": {
      "Name": "unless-stopped",
      "MaximumRetryCount": 0
    },
    "IpcMode": "private",
    "Memory": 67108864,
    "PortBindings": {},
    "FutureRatio": 1.50
  },
  "Networks": {
    "front": {
      "EndpointSettings": {
        "IPAMConfig": {
          "IPv4Address": "172.31.5.10"
        },
        "Aliases": [
          "web"
        ]
      },
      "Network": {
        "Name": "front",
        "Driver": "bridge",
        "IPAM": {
          "Config": [
            {
              "Subnet": "172.31.5.0/24"
            }
          ]
        },
        "Labels": {
          "tier": "front"
        }
      }
    },
    "back": {
      "EndpointSettings": {
        "Aliases": [
          "api"
        ]
      },
      "Network": {
        "Name": "back",
        "Internal": true
      }
    },
    "f00d": {
      "EndpointSettings": {},
      "Network": {
        "Name": "f00d"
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
        "type": "none"
      }
    }
  }
})";

// The three networks cover three outcomes: "front" is missing and gets created, "back" exists and
// is used, "f00d" is answered with a network of another name and gets created too. Only "front",
// the saved NetworkMode, is joined in the creation request; the other two are connected
// afterwards.
TEST_F(RecreateCli, MakesTheSurroundingsThenCreatesWithTheSavedSettingsThenConnects) {
  // Nothing exists at this path yet, so the restore has to make the directory, parents included,
  // before the creation.
  const std::string bind = host / "srv/conf";
  json mounts =
      json::array({mountOf("volume", "data", "/var/lib/docker/volumes/data/_data", "/data"),
                   mountOf("bind", "", bind, "/conf", false),
                   mountOf("volume", kAnonymous, "/x/_data", "/cache")});
  // Because "/cache" is listed here, the engine makes a fresh anonymous volume for it by itself.
  // The host configuration expected below therefore has no entry for that mount.
  json config = {{"Image", "app:1"}, {"Volumes", {{"/cache", json::object()}}}};
  std::string doc = json{
      {"Name", "/web"},
      {"Config", config},
      {"PortMap", {{"80/tcp", {{{"HostIp", ""}, {"HostPort", "8080"}}}}}},
      {"Mounts",
       mounts}}.dump(2);
  std::string carried = kCarried;
  // The search is case-sensitive, so it skips the "Binds" key and finds the bind string; its four
  // letters give way to the real path.
  carried.replace(carried.find("BIND"), 4, bind);
  // Joined as text, since a pass through json would write 1.50 as 1.5. dump(2) ends in a newline
  // and a brace; inserting before those two characters puts the carried members, which start with
  // a comma and bring their own closing brace, after the last original member. Dropping the final
  // character then leaves exactly one closing brace.
  doc.insert(doc.size() - 2, carried);
  doc.erase(doc.size() - 1);  // the closing brace of the original document
  writeFileOrDie(work / "web.backup.json", doc);
  fake.on("GET", "/v1.36/networks/front", reply(R"({"message":"network front not found"})", 404));
  fake.on("GET", "/v1.36/networks/back", reply(R"({"Name":"back","Id":"b1"})"));
  // The daemon answers a name that no network has with a network whose ID
  // begins with it.
  fake.on("GET", "/v1.36/networks/f00d", reply(R"({"Name":"other","Id":"f00d42"})"));
  fake.on("GET", "/v1.36/volumes/data", reply(R"({"message":"no such volume"})", 404));
  // The anonymous volume's name is taken: the configuration's fresh one.
  fake.on("GET", std::string("/v1.36/volumes/") + kAnonymous,
          reply(R"({"Name":"taken","Mountpoint":"/x/_data"})"));
  // Only these two networks get a connect handler, as "front" is already joined by the creation.
  fake.on("POST", "/v1.36/networks/back/connect", reply("", 200));
  fake.on("POST", "/v1.36/networks/f00d/connect", reply("", 200));

  RunResult r = restore("web.backup.json");

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Restoring Container: web\n"
            "Created Network: front\n"
            "Using Network: back\n"
            "Created Network: f00d\n"
            "Created Volume: data\n"
            "Created Directory: " +
                bind +
                "\n"
                "Created Container with ID: " +
                kId +
                "\n"
                "Connected to Network: back\n"
                "Connected to Network: f00d\n"
                "Old Mount (type volume) /var/lib/docker/volumes/data/_data -> /data\n"
                "Old Mount (type bind) " +
                bind +
                " -> /conf\n"
                "Old Mount (type volume) /x/_data -> /cache\n");
  EXPECT_TRUE(fs::is_directory(bind));
  auto requests = fake.requests();
  // The order is the point: lookups first, then networks, volumes, the container, and the
  // remaining connections. The lookup of "data" comes twice, once before the image check and again
  // right before its creation. The indices 4, 7, 9, 10, 11 and 12 used below count from this list,
  // so an added or dropped request shifts them.
  EXPECT_THAT(
      targets(requests),
      ElementsAre("GET /v1.36/volumes/data", std::string("GET /v1.36/volumes/") + kAnonymous,
                  "GET /v1.36/images/app:1/json", "GET /v1.36/networks/front",
                  "POST /v1.36/networks/create", "GET /v1.36/networks/back",
                  "GET /v1.36/networks/f00d", "POST /v1.36/networks/create",
                  "GET /v1.36/volumes/data", "POST /v1.36/volumes/create",
                  "POST /v1.36/containers/create?name=web", "POST /v1.36/networks/back/connect",
                  "POST /v1.36/networks/f00d/connect", "GET " + kContainer + "/json"));
  // The saved "Network" object is sent as it is, with CheckDuplicate added.
  EXPECT_EQ(json::parse(requests[4].body), json::parse(R"({"Name": "front", "Driver": "bridge",
      "IPAM": {"Config": [{"Subnet": "172.31.5.0/24"}]}, "Labels": {"tier": "front"},
      "CheckDuplicate": true})"));
  EXPECT_EQ(json::parse(requests[7].body),
            json::parse(R"({"Name": "f00d", "CheckDuplicate": true})"));
  // The name comes from the key under "Volumes", and the saved "Options" are sent as "DriverOpts",
  // the name the create request uses for them.
  EXPECT_EQ(json::parse(requests[9].body), json::parse(R"({"Name": "data", "Driver": "local",
      "Labels": {"app": "demo"}, "DriverOpts": {"type": "none"}})"));

  const Request& create = requests[10];
  const json body = json::parse(create.body);
  // "PortBindings" is empty in the saved host configuration; the expected 80/tcp to 8080 entry
  // comes from the description's "PortMap". The other members arrive unchanged.
  json expectedHost = json::parse(R"({"Binds": ["data:/data", "BIND:/conf:ro"],
      "NetworkMode": "front", "RestartPolicy": {"Name": "unless-stopped", "MaximumRetryCount": 0},
      "IpcMode": "private", "Memory": 67108864,
      "PortBindings": {"80/tcp": [{"HostIp": "", "HostPort": "8080"}]}, "FutureRatio": 1.50})");
  expectedHost["Binds"][1] = bind + ":/conf:ro";
  EXPECT_EQ(body.at("HostConfig"), expectedHost);
  // Parsed values would compare 1.50 and 1.5 as equal, so the raw text is checked as well to show
  // that the number's spelling survived.
  EXPECT_THAT(create.body, HasSubstr("\"FutureRatio\": 1.50\n"));
  EXPECT_EQ(body.at("NetworkingConfig"), json::parse(R"({"EndpointsConfig": {"front":
      {"IPAMConfig": {"IPv4Address": "172.31.5.10"}, "Aliases": ["web"]}}})"));
  EXPECT_EQ(json::parse(requests[11].body),
            json::parse(std::string(R"({"Container": ")") + kId +
                        R"(", "EndpointConfig": {"Aliases": ["api"]}})"));
  // Empty endpoint settings are still sent, as an empty object.
  EXPECT_EQ(json::parse(requests[12].body),
            json::parse(std::string(R"({"Container": ")") + kId + R"(", "EndpointConfig": {}})"));
}

// Each case makes a later step fail than the one before, and the expected output shows how far the
// run came: the volume case already has "Created Network: front". In all of them the daemon's
// message is passed on and the status is 255.
TEST_F(RecreateCli, AFailedStepEndsTheRestoreBeforeTheCreation) {
  const std::string doc = R"({"Name": "/web", "Config": {"Image": "app:1"},
      "Mounts": [{"Type": "volume", "Name": "data", "Source": "/v", "Destination": "/data"}],
      "HostConfig": {"NetworkMode": "front"},
      "Networks": {"front": {"EndpointSettings": {}, "Network": {"Name": "front"}}},
      "Volumes": {"data": {"Driver": "local"}}})";
  writeFileOrDie(work / "web.json", doc);
  struct Case {
    const char* what;
    std::string method, path;
    Reply answer;
    // Compared with the whole output, not just its end, so an extra line before or after the error
    // fails the case.
    std::string tail;
  };
  // The lookup case answers 500: only a 404 means that the network is absent and may be created,
  // any other error ends the run.
  const std::vector<Case> cases = {
      {"network lookup", "GET", "/v1.36/networks/front", reply(R"({"message":"boom"})", 500),
       "Restoring Container: web\nError response from daemon: boom\n"},
      {"network creation", "POST", "/v1.36/networks/create",
       reply(R"({"message":"Pool overlaps with other one on this address space"})", 403),
       "Restoring Container: web\nError response from daemon: Pool overlaps with other one on "
       "this address space\n"},
      {"volume creation", "POST", "/v1.36/volumes/create",
       reply(R"({"message":"create data: driver not found"})", 500),
       "Restoring Container: web\nCreated Network: front\nError response from daemon: create "
       "data: driver not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The engine is shared by all rounds, so the good answers are set again first and the failing
    // one last, where it replaces one of them. Without this the 500 of the first case would still
    // answer the lookup in the second.
    fake.on("GET", "/v1.36/networks/front", reply(R"({"message":"not found"})", 404));
    fake.on("GET", "/v1.36/volumes/data", reply(R"({"message":"not found"})", 404));
    fake.on("POST", "/v1.36/networks/create", reply(R"({"Id":"n1"})", 201));
    fake.on("POST", "/v1.36/volumes/create", reply("{}", 201));
    fake.on(c.method, c.path, c.answer);
    // Keeps the check at the end of the round to the requests of this run.
    fake.clearRequests();
    RunResult r = restore("web.json");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.tail);
    // Uses the path because the target would carry "?name=web" and never equal this string.
    for (const auto& req : fake.requests()) EXPECT_NE(req.path, "/v1.36/containers/create");
  }
}

// A description as Podman's inspection fills it: the anonymous volume only
// among the bind strings, under its generated name, and the default network
// named "podman", and Podman's words for its defaults, which Docker refuses.
// The volume, whose name no volume has now, is made again under that name
// (marked anonymous), so that files put back at its old host path are the
// new container's; the default network and the defaults are left to the
// target engine, and the limits take the names both engines know.
TEST_F(RecreateCli, PodmansAnonymousVolumeAndDefaultNetworkComeBackAsTheTargetEnginesOwn) {
  // The volume appears in "Mounts" and, with Podman's option list, in "Binds", while "Volumes" is
  // empty and the configuration's is null, so no driver or options are saved for it. The bind
  // source is a directory that exists, hence no "Created Directory" line.
  const std::string doc = json{
      {"Name", "/web"},
      {"Config", {{"Image", "app:1"}, {"Volumes", nullptr}}},
      {"PortMap", nullptr},
      {"Mounts", json::array({mountOf("volume", kAnonymous, "/x/_data", "/data"),
                              mountOf("bind", "", host.path(), "/srv")})},
      {"HostConfig",
       {{"NetworkMode", "bridge"},
        {"Runtime", "oci"},
        {"PidMode", "private"},
        {"UTSMode", "private"},
        {"IpcMode", "shareable"},
        {"Ulimits", {{{"Name", "RLIMIT_NOFILE"}, {"Hard", 20000}, {"Soft", 20000}}}},
        {"Binds",
         {std::string(kAnonymous) + ":/data:rprivate,rw,nodev,exec,nosuid,rbind",
          host.path() + ":/srv:rw,rprivate,rbind"}}}},
      {"Networks",
       {{"podman",
         {{"EndpointSettings", json::object()},
          {"Network", {{"Name", "podman"}, {"Driver", "bridge"}}}}}}},
      {"Volumes",
       json::object()}}.dump();
  writeFileOrDie(work / "web.backup.json", doc);

  RunResult r = restore("web.backup.json");

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, std::string("Restoring Container: web\nCreated Volume: ") + kAnonymous +
                       " (anonymous, under its saved name)\nCreated Container with ID: " + kId +
                       "\nOld Mount (type volume) /x/_data -> /data\nOld Mount (type bind) " +
                       host.path() + " -> /srv\n");
  auto requests = fake.requests();
  // No request goes to a network, since the only saved one is Podman's default. The list of
  // containers, stopped ones included through all=1, is read before the volume lookup. Indices 3
  // and 4 below refer to this list.
  EXPECT_THAT(targets(requests),
              ElementsAre("GET /v1.36/containers/json?all=1&limit=0",
                          std::string("GET /v1.36/volumes/") + kAnonymous,
                          "GET /v1.36/images/app:1/json", "POST /v1.36/volumes/create",
                          "POST /v1.36/containers/create?name=web", "GET " + kContainer + "/json"));
  // The label with an empty value is how Docker marks a volume as anonymous; without it, one
  // created under an explicit name would count as a named volume.
  EXPECT_EQ(json::parse(requests[3].body),
            json::parse(std::string(R"({"Name": ")") + kAnonymous +
                        R"(", "Labels": {"com.docker.volume.anonymous": ""}})"));
  const json body = json::parse(requests[4].body);
  // "Runtime", "PidMode" and "UTSMode" are gone, "IpcMode" stays, and RLIMIT_NOFILE has become
  // nofile with the same limits. The volume has moved from its bind string to a "Mounts" entry
  // that names it, and the null "PortMap" becomes null "PortBindings".
  EXPECT_EQ(body.at("HostConfig"), json::parse(R"({"NetworkMode": "bridge", "IpcMode": "shareable",
                        "Ulimits": [{"Name": "nofile", "Hard": 20000, "Soft": 20000}],
                        "Binds": [")" + host.path() +
                                               R"(:/srv:rw,rprivate,rbind"], "PortBindings": null,
                        "Mounts": [{"Type": "volume", "Source": ")" +
                                               kAnonymous + R"(", "Target": "/data"}]})"));
  // at() throws for a missing key, so the member has to be present and null.
  EXPECT_EQ(body.at("NetworkingConfig"), nullptr);
}

// Podman's "bridge" mode for a container on networks of the user's only:
// the first of them is joined at the creation, by name, and not the
// engine's default network besides.
TEST_F(RecreateCli, PodmansBridgeModeOnUserNetworksJoinsTheFirstOfThem) {
  // "bridge" names neither of the two saved networks. "back" is the first of them, so it is the
  // one expected in the creation, and "front" is connected afterwards.
  const std::string doc = R"({"Name": "/web", "Config": {"Image": "app:1"},
      "HostConfig": {"NetworkMode": "bridge"},
      "Networks": {
        "back": {"EndpointSettings": {"Aliases": ["api"]}, "Network": {"Name": "back"}},
        "front": {"EndpointSettings": {"IPAMConfig": {"IPv4Address": "172.31.5.10"}},
                  "Network": {"Name": "front"}}}})";
  writeFileOrDie(work / "web.json", doc);
  // Both lookups return the very name asked for, so the networks are reused and none is created.
  fake.on("GET", "/v1.36/networks/back", reply(R"({"Name":"back","Id":"b1"})"));
  fake.on("GET", "/v1.36/networks/front", reply(R"({"Name":"front","Id":"f1"})"));
  fake.on("POST", "/v1.36/networks/front/connect", reply("", 200));

  RunResult r = restore("web.json");

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nConnected to Network: front\n"));
  const json body = json::parse(requestTo(fake.requests(), "/v1.36/containers/create").body);
  // The mode and the key in EndpointsConfig have to name the same network, so "bridge" is
  // rewritten to "back" here.
  EXPECT_EQ(body.at("HostConfig").at("NetworkMode"), "back");
  EXPECT_EQ(body.at("NetworkingConfig"),
            json::parse(R"({"EndpointsConfig": {"back": {"Aliases": ["api"]}}})"));
  EXPECT_EQ(json::parse(requestTo(fake.requests(), "/v1.36/networks/front/connect").body),
            json::parse(std::string(R"({"Container": ")") + kId +
                        R"(", "EndpointConfig": {"IPAMConfig": {"IPv4Address": "172.31.5.10"}}})"));
}

// A file mounted on its own comes back as that file; a directory source
// as a directory, even when the archive holds no entry for it.
TEST_F(RecreateCli, MissingBindSourcesAreMadeAsWhatTheArchiveRestores) {
  // None of the three exists beforehand. The archive gets a file entry for the first, a directory
  // entry for the second and nothing for the third, which tests the default.
  const std::string file = host / "etc/app.conf", dir = host / "srv/data",
                    bare = host / "srv/empty";
  json mounts = json::array({mountOf("bind", "", file, "/etc/app.conf", false),
                             mountOf("bind", "", dir, "/data"), mountOf("bind", "", bare, "/e")});
  const std::string doc = json{{"Name", "/web"},
                               {"Config", {{"Image", "app:1"}}},
                               {"Mounts", mounts},
                               {"HostConfig", {{"Mounts", json::array()}}}}
                              .dump();
  writeFileOrDie(work / "container.json", doc);
  // The member names are the absolute source paths, which addfile keeps as given. The size has to
  // be set by hand, since addfile copies just that many bytes: 4 for "k=v" and its newline. The
  // third source is not passed to the script.
  Cmd t = command({"python3", "-c",
                   "import sys, tarfile, io\n"
                   "t = tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT)\n"
                   "t.add(sys.argv[2], 'container.json')\n"
                   "f = tarfile.TarInfo(sys.argv[3]); f.size = 4; f.mode = 0o640\n"
                   "t.addfile(f, io.BytesIO(b'k=v\\n'))\n"
                   "d = tarfile.TarInfo(sys.argv[4]); d.type = tarfile.DIRTYPE; d.mode = 0o750\n"
                   "t.addfile(d)\n"
                   "t.close()\n",
                   work / "web.tar", work / "container.json", file, dir});
  ASSERT_EQ(t.status, 0) << t.err;

  RunResult r = restore("web.tar");

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Restoring Container: web\nCreated File: " + file +
                               "\nCreated Directory: " + dir + "\nCreated Directory: " + bare +
                               "\nCreated Container with ID: "));
  // The inspection lists no mounts, yet the content arrives: a bind mount's files go to its saved
  // source path.
  EXPECT_EQ(readFileOrDie(file), "k=v\n");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_directory(bare));
}

// A description from before: named volumes come back by name (made with
// their saved driver when missing), anonymous ones anonymous where the
// configuration would not make them, and no file goes to an old volume's
// host path.
TEST_F(RecreateCli, OlderArchiveGetsEveryVolumeBackAndNoOldVolumePathIsWritten) {
  const std::string old = host / "old";
  // One volume of each kind: named, anonymous with its destination in the configuration's
  // "Volumes", and anonymous without. These old host paths lie under a directory that does not
  // exist and must still be absent at the end.
  const std::string named = old + "/pg/_data", listed = old + "/cache/_data",
                    unlisted = old + "/podman/_data";
  // The host directories of the new volumes, as the engine's inspection will report them.
  TempDir pg, cache, podman;
  // The third name has its first four characters replaced, so the two anonymous volumes differ.
  // That mount is also read-only, which has to survive the restore.
  json mounts = json::array({mountOf("volume", "pgdata", named, "/var/lib/pg"),
                             mountOf("volume", kAnonymous, listed, "/cache"),
                             mountOf("volume", std::string(kAnonymous).replace(0, 4, "aaaa"),
                                     unlisted, "/podman", false)});
  // With no "Volumes" member in this description, the driver can only be taken from the mount
  // entry.
  mounts[0]["Driver"] = "local";
  json config = {{"Image", "app:1"}, {"Volumes", {{"/cache", json::object()}}}};
  std::string doc =
      json{{"Name", "/db"}, {"Config", config}, {"PortMap", nullptr}, {"Mounts", mounts}}.dump();
  fake.on("GET", "/v1.36/volumes/pgdata", reply(R"({"message":"no such volume"})", 404));
  // Replaces the empty mount list from SetUp. The two anonymous volumes are reported without a
  // name, so old and new can be paired by destination but not by name.
  fake.on("GET", kContainer + "/json",
          reply(json{{"Id", kId},
                     {"Mounts", json::array({mountOf("volume", "pgdata", pg.path(), "/var/lib/pg"),
                                             mountOf("volume", "", cache.path(), "/cache"),
                                             mountOf("volume", "", podman.path(), "/podman")})}}
                    .dump()));
  // The archive: the description, then each mount's source and one file in it.
  writeFileOrDie(work / "container.json", doc);
  // Each file is named after the directory above "_data" and holds that name: old/pg/_data gets a
  // file "pg" containing "pg" and a newline. Contents that end up in the wrong volume would
  // therefore show.
  Cmd t = command({"python3", "-c",
                   "import sys, tarfile, io\n"
                   "t = tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT)\n"
                   "t.add(sys.argv[2], 'container.json')\n"
                   "for d in sys.argv[3:]:\n"
                   "    i = tarfile.TarInfo(d); i.type = tarfile.DIRTYPE; i.mode = 0o755\n"
                   "    t.addfile(i)\n"
                   "    data = (d.split('/')[-2] + '\\n').encode()\n"
                   "    f = tarfile.TarInfo(d + '/' + d.split('/')[-2]); f.size = len(data)\n"
                   "    t.addfile(f, io.BytesIO(data))\n"
                   "t.close()\n",
                   work / "db.tar", work / "container.json", named, listed, unlisted});
  ASSERT_EQ(t.status, 0) << t.err;

  RunResult r = restore("db.tar");

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Restoring Container: db\nCreated Volume: pgdata\nCreated "
                               "Container with ID: "));
  auto requests = fake.requests();
  EXPECT_EQ(json::parse(requestTo(requests, "/v1.36/volumes/create").body),
            json::parse(R"({"Name": "pgdata", "Driver": "local"})"));
  const json body = json::parse(requestTo(requests, "/v1.36/containers/create").body);
  // "/cache" is absent because the configuration already makes that volume. "/podman" has no
  // "Source", which asks the engine for a new anonymous volume, and "ReadOnly" comes from the
  // saved "RW" of false.
  EXPECT_EQ(body.at("HostConfig"), json::parse(R"({"PortBindings": null, "Mounts": [
      {"Type": "volume", "Source": "pgdata", "Target": "/var/lib/pg"},
      {"Type": "volume", "Target": "/podman", "ReadOnly": true}]})"));
  EXPECT_EQ(body.at("NetworkingConfig"), nullptr);
  EXPECT_EQ(readFileOrDie(pg / "pg"), "pg\n");
  EXPECT_EQ(readFileOrDie(cache / "cache"), "cache\n");
  // The mount is read-only for the container only; its files are still restored through the host
  // directory.
  EXPECT_EQ(readFileOrDie(podman / "podman"), "podman\n");
  EXPECT_FALSE(fs::exists(old)) << "a volume's files went back to its old host path";
}

}  // namespace
}  // namespace berthstow::testing
