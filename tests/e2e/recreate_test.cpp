// A container set up as a compose service would be (a named volume with
// labels and driver options, an anonymous volume, bind mounts, a tmpfs, two
// user-defined networks, a health check and many host settings), backed up,
// removed with its volume and networks, and restored: the daemon's
// inspection of the restored container must agree with the original's on
// everything that does not name the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"

namespace berthstow::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

json inspectOne(const std::vector<std::string>& args) {
  Cmd c = docker(args);
  EXPECT_EQ(c.status, 0) << c.err;
  return c.status == 0 ? json::parse(c.out).at(0) : json::object();
}

// What identifies a mount apart from the run: an anonymous volume's name
// is the daemon's choice.
std::set<std::string> mountKeys(const json& container) {
  std::set<std::string> keys;
  for (const json& m : container.at("Mounts")) {
    std::string name = m.value("Name", "");
    if (name.size() == 64) name = "<anonymous>";
    keys.insert(m.value("Type", "") + " " + name + " " + m.value("Destination", "") + " " +
                m.value("Mode", "") + " " + (m.value("RW", false) ? "rw" : "ro") + " " +
                m.value("Propagation", "") + " " + m.value("Driver", ""));
  }
  return keys;
}

std::string volumeNameAt(const json& container, const std::string& destination) {
  for (const json& m : container.at("Mounts")) {
    if (m.value("Destination", "") == destination) return m.value("Name", "");
  }
  return "";
}

// A container's configuration or host configuration as two runs of it can
// agree on. Podman lays out a new container's Env in an order of its own,
// and lists its anonymous volumes among the bind strings by their names.
json comparable(json settings) {
  if (!podmanEngine()) return settings;
  for (const char* key : {"Env", "Binds"}) {
    if (!settings.contains(key) || !settings.at(key).is_array()) continue;
    std::vector<std::string> items;
    for (const json& item : settings.at(key)) {
      std::string text = item.get<std::string>();
      if (text.find(':') == 64) text.replace(0, 64, "<anonymous>");
      items.push_back(text);
    }
    std::sort(items.begin(), items.end());
    settings[key] = items;
  }
  return settings;
}

// The daemon adds a container's short ID to its aliases, and the saved
// host name (the old short ID) comes back with the configuration.
json userAliases(const json& endpoint, const std::set<std::string>& shortIds) {
  json out = json::array();
  if (!endpoint.at("Aliases").is_array()) return out;
  std::set<std::string> sorted;
  for (const json& a : endpoint.at("Aliases")) {
    if (!shortIds.contains(a.get<std::string>())) sorted.insert(a.get<std::string>());
  }
  for (const auto& a : sorted) out.push_back(a);
  return out;
}

// Podman runs health checks from systemd timers, which the engines here
// run without: its checks never run, and only their settings are compared.
bool waitForHealth(const std::string& name, const std::string& wanted) {
  if (podmanEngine()) return true;
  for (int i = 0; i < 100; ++i) {
    Cmd c = docker({"inspect", "-f", "{{.State.Health.Status}}", name});
    if (c.status == 0 && c.out == wanted + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

struct Mode {
  std::string name;
  bool archive;
  friend void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }
};

class RecreateE2E : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    requireDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    // A /24 of its own, so that tests running side by side do not clash.
    subnet = "172.31." + std::to_string(100 + std::hash<std::string>{}(name) % 150) + ".0/24";
    address = subnet.substr(0, subnet.size() - 4) + "10";
    // Every engine here keeps its volumes below its root folder, Podman in
    // its storage's.
    Cmd root = docker({"info", "--format", "{{.DockerRootDir}}"});
    ASSERT_EQ(root.status, 0) << root.err;
    volumeData = root.out.substr(0, root.out.find('\n')) + "/volumes/" + volume + "/_data";
  }

  void TearDown() override {
    removeContainer(name);
    docker({"volume", "rm", volume});
    docker({"network", "rm", front, back});
  }

  void removeAll() {
    ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
    ASSERT_EQ(docker({"volume", "rm", volume}).status, 0);
    ASSERT_EQ(docker({"network", "rm", front, back}).status, 0);
    fs::remove_all(host.path() + "/srv");
  }

  std::string name = uniqueName("compose");
  std::string volume = name + "-data";
  std::string front = name + "-front";
  std::string back = name + "-back";
  std::string subnet, address, volumeData;
  TempDir host, cwd;
};

TEST_P(RecreateE2E, RestoredContainerAgreesWithTheOriginal) {
  const bool archive = GetParam().archive;
  ASSERT_EQ(docker({"network", "create", "--subnet", subnet, "--label", "bstest.tier=front",
                    "--opt", "com.docker.network.bridge.enable_icc=true", front})
                .status,
            0);
  ASSERT_EQ(docker({"network", "create", "--internal", back}).status, 0);
  // The local driver mounts a volume with options when a container uses
  // it; binding the volume's own directory onto itself keeps its files
  // where the restore writes them.
  ASSERT_EQ(docker({"volume", "create", "--label", "bstest.app=demo", "--opt", "type=none", "--opt",
                    "o=bind", "--opt", "device=" + volumeData, volume})
                .status,
            0);
  const std::string bind = host / "srv/conf", readOnly = host / "srv/static";
  fs::create_directories(bind);
  fs::create_directories(readOnly);
  writeFileOrDie(bind + "/app.ini", "[app]\n");
  writeFileOrDie(readOnly + "/index.html", "<p>hi</p>\n");
  Cmd run = docker(
      {"run", "-d", "--name", name, "-v", volume + ":/var/lib/app", "-v", "/cache", "-v",
       bind + ":/etc/app", "-v", readOnly + ":/srv/static:ro", "--tmpfs", "/run/app:size=1m",
       "--restart", "unless-stopped", "--network", front, "--ip", address, "--network-alias", "web",
       "-p", "127.0.0.1::8080", "--health-cmd", "grep -q saved /var/lib/app/state",
       "--health-interval", "1s", "--health-retries", "2", "--cap-add", "NET_ADMIN", "--ulimit",
       "nofile=1024:2048",
       // Podman 4.3 replaces all its default limits by the ones
       // given, and then fails to raise nproc on these machines.
       "--ulimit", "nproc=32768:32768", "--memory", "64m", "--add-host", "db.internal:10.1.2.3",
       "--dns-option", "ndots:2", "--log-opt", "max-size=1m", "--init", "--shm-size", "32m", "-l",
       "bstest.service=web", kTestImage, "sleep", "3600"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(docker({"network", "connect", "--alias", "api", back, name}).status, 0);
  ASSERT_EQ(
      docker({"exec", name, "sh", "-c", "echo saved > /var/lib/app/state && echo c > /cache/c"})
          .status,
      0);
  ASSERT_TRUE(waitForHealth(name, "healthy"));
  const json before = inspectOne({"inspect", name});
  const json frontBefore = inspectOne({"network", "inspect", front});
  const std::string tag = testImageTag() + name;
  RunOptions o;
  o.cwd = cwd.path();
  o.isolate = false;
  std::vector<std::string> args = {"backup", name};
  if (archive) args.insert(args.begin() + 1, "--tar");
  RunResult saved = runBerthstow(args, o);
  ASSERT_EQ(saved.status, 0) << saved.out;
  removeAll();
  if (HasFatalFailure()) return;

  RunResult r = runBerthstow({"restore", tag + (archive ? ".tar" : ".backup.json"), "--start"}, o);

  ASSERT_EQ(r.status, 0) << r.out;
  // Podman shows the container in the bridge mode and its networks by name,
  // so that the restore joins "back" at the creation and "front" after it.
  const std::string connected = podmanEngine() ? front : back;
  for (const std::string& line :
       {"Created Network: " + front, "Created Network: " + back, "Created Volume: " + volume,
        "Created Directory: " + bind, "Created Directory: " + readOnly,
        "Connected to Network: " + connected}) {
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  const json after = inspectOne({"inspect", name});
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(comparable(after.at("Config")), comparable(before.at("Config")));
  json hostExpected = comparable(before.at("HostConfig"));
  std::set<std::string> mountsExpected = mountKeys(before);
  if (!archive) {
    // From the description alone the anonymous volume comes back under its
    // saved name, where an archiver would have put its files back. Docker
    // shows the volume mount that names it, and the mode of a named one.
    const std::string cache = volumeNameAt(before, "/cache");
    EXPECT_EQ(volumeNameAt(after, "/cache"), cache);
    if (!podmanEngine()) {
      hostExpected["Mounts"] =
          json::array({{{"Source", cache}, {"Target", "/cache"}, {"Type", "volume"}}});
      mountsExpected.erase("volume <anonymous> /cache  rw  local");
      mountsExpected.insert("volume <anonymous> /cache z rw  local");
    }
  }
  EXPECT_EQ(comparable(after.at("HostConfig")), hostExpected);
  EXPECT_EQ(mountKeys(after), mountsExpected);
  const json& netsBefore = before.at("NetworkSettings").at("Networks");
  const json& netsAfter = after.at("NetworkSettings").at("Networks");
  const std::set<std::string> shortIds = {before.at("Id").get<std::string>().substr(0, 12),
                                          after.at("Id").get<std::string>().substr(0, 12)};
  ASSERT_EQ(netsAfter.size(), 2u) << netsAfter.dump();
  for (const std::string& net : {front, back}) {
    SCOPED_TRACE(net);
    ASSERT_TRUE(netsAfter.contains(net));
    EXPECT_EQ(userAliases(netsAfter.at(net), shortIds), userAliases(netsBefore.at(net), shortIds));
    EXPECT_EQ(netsAfter.at(net).at("IPAMConfig"), netsBefore.at(net).at("IPAMConfig"));
  }
  EXPECT_EQ(userAliases(netsAfter.at(front), shortIds), json({"web"}));
  // Podman's inspection shows no address asked for (its IPAMConfig is
  // null), so the restore leaves the address to the engine there.
  if (!podmanEngine()) {
    EXPECT_EQ(netsAfter.at(front).at("IPAddress"), address);
  }

  const json frontAfter = inspectOne({"network", "inspect", front});
  for (const char* key : {"Driver", "IPAM", "Internal", "Options", "Labels"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(frontAfter.at(key), frontBefore.at(key));
  }
  EXPECT_EQ(inspectOne({"network", "inspect", back}).at("Internal"), true);
  const json vol = inspectOne({"volume", "inspect", volume});
  EXPECT_EQ(vol.at("Labels"), json({{"bstest.app", "demo"}}));
  EXPECT_EQ(vol.at("Options"), json({{"type", "none"}, {"o", "bind"}, {"device", volumeData}}));

  if (!archive) return;  // a description carries no files
  EXPECT_TRUE(waitForHealth(name, "healthy")) << "the health check fails on the restored data";
  Cmd files = docker({"exec", name, "cat", "/var/lib/app/state", "/cache/c", "/etc/app/app.ini",
                      "/srv/static/index.html"});
  EXPECT_EQ(files.out, "saved\nc\n[app]\n<p>hi</p>\n") << files.err;
}

// An archive whose description predates the host settings: its volumes
// come back by name or anonymous, and no file goes to an old volume's path.
TEST(OlderArchiveE2E, VolumesComeBackAndTheirFilesGoIntoThem) {
  BERTHSTOW_REQUIRE_DAEMON();
  const std::string name = uniqueName("older"), volume = name + "-data";
  // Made before the container's guard so that it goes after it: a volume
  // still in use is not removed.
  struct VolumeGuard {
    std::string name;
    ~VolumeGuard() { docker({"volume", "rm", name}); }
  } volumeGuard{volume};
  ContainerGuard guard(name);
  ASSERT_EQ(docker({"run", "-d", "--name", name, "-v", volume + ":/data", "-v", "/anon", kTestImage,
                    "sleep", "3600"})
                .status,
            0);
  ASSERT_EQ(
      docker({"exec", name, "sh", "-c", "echo named > /data/f && echo anon > /anon/f"}).status, 0);
  const json before = inspectOne({"inspect", name});
  std::string oldAnonymous;
  for (const json& m : before.at("Mounts")) {
    if (m.at("Destination") == "/anon") oldAnonymous = m.at("Source");
  }
  ASSERT_FALSE(oldAnonymous.empty());
  TempDir cwd;
  RunOptions o;
  o.cwd = cwd.path();
  o.isolate = false;
  ASSERT_EQ(runBerthstow({"backup", "--tar", name}, o).status, 0);
  const std::string tag = testImageTag() + name;
  // The same archive with a description as it was written before.
  Cmd rewrite = command({"python3", "-c",
                         "import sys, json, tarfile, io\n"
                         "src = tarfile.open(sys.argv[1])\n"
                         "dst = tarfile.open(sys.argv[2], 'w', format=tarfile.PAX_FORMAT)\n"
                         "for m in src.getmembers():\n"
                         "    data = src.extractfile(m).read() if m.isfile() else None\n"
                         "    if m.name == 'container.json':\n"
                         "        d = json.loads(data)\n"
                         "        for k in ('HostConfig', 'Networks', 'Volumes'): del d[k]\n"
                         "        data = json.dumps(d).encode(); m.size = len(data)\n"
                         "    dst.addfile(m, io.BytesIO(data) if data is not None else None)\n"
                         "dst.close()\n",
                         cwd / (tag + ".tar"), cwd / "older.tar"});
  ASSERT_EQ(rewrite.status, 0) << rewrite.err;
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
  ASSERT_EQ(docker({"volume", "rm", volume}).status, 0);
  ASSERT_FALSE(fs::exists(oldAnonymous));

  RunResult r = runBerthstow({"restore", "older.tar", "--start"}, o);

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Created Volume: " + volume + "\n"), std::string::npos) << r.out;
  Cmd files = docker({"exec", name, "cat", "/data/f", "/anon/f"});
  EXPECT_EQ(files.out, "named\nanon\n") << files.err;
  const json after = inspectOne({"inspect", name});
  for (const json& m : after.at("Mounts")) {
    if (m.at("Destination") == "/data") {
      EXPECT_EQ(m.value("Name", ""), volume);
    }
  }
  EXPECT_FALSE(fs::exists(oldAnonymous)) << "a file went back to the old volume's host path";
}

INSTANTIATE_TEST_SUITE_P(Modes, RecreateE2E,
                         ::testing::Values(Mode{"Archive", true}, Mode{"Description", false}),
                         [](const auto& suite) { return suite.param.name; });

}  // namespace
}  // namespace berthstow::testing
