// Containers moved between engines: backed up on one, removed there, and
// restored from the archive on another, which must give back the
// configuration, the port bindings, the volume and its files. The engines
// come from BERTHSTOW_TEST_ENGINES, "NAME=SOCKET" entries separated by
// spaces, as scripts/test.sh sets it after scripts/engines.sh brought them
// up; every engine must see the temporary folder (TMPDIR) at the same path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"
#include "support/tree.h"

namespace berthstow::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::map<std::string, std::string> listedEngines() {
  std::map<std::string, std::string> engines;
  const char* list = std::getenv("BERTHSTOW_TEST_ENGINES");
  std::istringstream in(list != nullptr ? list : "");
  for (std::string entry; in >> entry;) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) engines[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return engines;
}

// The docker command line and the tool against one engine.
struct Engine {
  std::string name;
  std::string socket;

  Cmd docker(const std::vector<std::string>& args) const { return dockerAt(socket, args); }

  json inspect(const std::string& container) const {
    Cmd c = docker({"inspect", container});
    EXPECT_EQ(c.status, 0) << name << ": " << c.err;
    return c.status == 0 ? json::parse(c.out).at(0) : json::object();
  }

  Cmd remove(const std::string& container) const { return removeContainerAt(socket, container); }

  RunResult berthstow(const std::string& cwd, const std::vector<std::string>& args) const {
    RunOptions o;
    o.cwd = cwd;
    // The host's daemon is reached directly: the namespace's own /run
    // would hide its socket.
    o.isolate = socket != "/var/run/docker.sock";
    o.socket = socket;
    return runBerthstow(args, o);
  }
};

class EngineContainerGuard {
 public:
  EngineContainerGuard(const Engine& engine, std::string name)
      : engine_(engine), name_(std::move(name)) {}
  ~EngineContainerGuard() { engine_.remove(name_); }
  EngineContainerGuard(const EngineContainerGuard&) = delete;
  EngineContainerGuard& operator=(const EngineContainerGuard&) = delete;

 private:
  const Engine& engine_;
  std::string name_;
};

std::string volumeAt(const json& container, const std::string& destination) {
  for (const json& m : container.value("Mounts", json::array())) {
    if (m.at("Destination") == destination && m.at("Type") == "volume") return m.at("Source");
  }
  return "";
}

// A small tree with what an engine's volume must keep: owners, modes,
// contents, a directory and a link.
std::vector<Node> volumeTree() {
  return {{Node::Kind::dir, "", 0755, 0, 0, {1650000000, 0}},
          {Node::Kind::file, "app.ini", 0640, 4242, 4343, {1650000001, 0}, "[app]\nport=80\n"},
          {Node::Kind::dir, "logs", 0750, 1, 1, {1650000002, 0}},
          {Node::Kind::file, "logs/today", 0600, 1, 1, {1650000003, 0}, "line\n"},
          {Node::Kind::symlink, "current", 0777, 0, 0, {1650000004, 0}, "logs/today"}};
}

struct Move {
  std::string source;
  std::string target;
};

void PrintTo(const Move& move, std::ostream* os) { *os << move.source << " to " << move.target; }

class MoveBetweenEngines : public ::testing::TestWithParam<Move> {
 protected:
  // Backs a container up on one engine and restores it on the other.
  void move(const std::string& source, const std::string& target) {
    const auto engines = listedEngines();
    for (const std::string& name : {source, target}) {
      const auto it = engines.find(name);
      const std::string why = it == engines.end()
                                  ? "BERTHSTOW_TEST_ENGINES names no engine " + name
                                  : "engine " + name + " does not answer on " + it->second;
      if (it == engines.end() || !daemonAnswersAt(it->second)) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") GTEST_FAIL() << why;
        GTEST_SKIP() << why << " (scripts/test.sh brings the engines up)";
      }
    }
    moveAndCompare({source, engines.at(source)}, {target, engines.at(target)});
  }

  // The archive restore brings back the configuration, the ports, the
  // volume and its files.
  void moveAndCompare(const Engine& from, const Engine& to) {
    const std::string name = uniqueName("move");
    EngineContainerGuard onSource(from, name);
    EngineContainerGuard onTarget(to, name);
    const std::string port = std::to_string(freeLocalPort());
    Cmd run =
        from.docker({"run", "-d", "--name", name, "-v", "/data", "-p", "127.0.0.1:" + port + ":80",
                     "-e", "GREETING=hello world", "-l", "bstest.move=yes", "-w", "/srv",
                     "--entrypoint", "sleep", kTestImage, "3600"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string volume = volumeAt(from.inspect(name), "/data");
    ASSERT_FALSE(volume.empty());
    makeTree(volume, volumeTree());
    const std::vector<Seen> before = readTree(volume);

    RunResult backup = from.berthstow(cwd.path(), {"backup", "--tar", name});
    ASSERT_EQ(backup.status, 0) << backup.out;
    const std::string prefix = "Created backup: ";
    const auto at = backup.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << backup.out;
    const std::string archive =
        backup.out.substr(at + prefix.size(), backup.out.find('\n', at) - at - prefix.size());
    ASSERT_EQ(from.remove(name).status, 0);

    RunResult r = to.berthstow(cwd.path(), {"restore", archive, "--start"});

    ASSERT_EQ(r.status, 0) << r.out;
    const json after = to.inspect(name);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.at("State").at("Running"), true) << after.at("State").dump();
    const json& config = after.at("Config");
    EXPECT_EQ(config.at("Entrypoint"), json({"sleep"}));
    EXPECT_EQ(config.at("Cmd"), json({"3600"}));
    EXPECT_EQ(config.at("WorkingDir"), "/srv");
    EXPECT_EQ(config.at("Labels").value("bstest.move", ""), "yes") << config.at("Labels").dump();
    const json env = config.value("Env", json::array());
    EXPECT_NE(std::find(env.begin(), env.end(), "GREETING=hello world"), env.end()) << env.dump();
    EXPECT_EQ(after.at("HostConfig").at("PortBindings").value("80/tcp", json()),
              json::parse(R"([{"HostIp":"127.0.0.1","HostPort":")" + port + R"("}])"));
    const std::string newVolume = volumeAt(after, "/data");
    ASSERT_FALSE(newVolume.empty()) << "no volume at /data: " << after.at("Mounts").dump();
    EXPECT_NE(newVolume, volume);
    EXPECT_EQ(describe(readTree(newVolume)), describe(before));
  }

  TempDir cwd;
};

// Every engine that scripts/test.sh brings up, the host's Docker first.
constexpr const char* kEngines[] = {"docker20", "podman4",  "docker26",
                                    "podman5",  "docker28", "podman58"};

std::vector<Move> everyMove() {
  std::vector<Move> moves;
  for (const char* source : kEngines) {
    for (const char* target : kEngines) {
      if (std::string(source) != target) moves.push_back({source, target});
    }
  }
  return moves;
}

// "Docker20ToPodman58"
std::string moveName(const ::testing::TestParamInfo<Move>& info) {
  auto title = [](std::string name) {
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
  };
  return title(info.param.source) + "To" + title(info.param.target);
}

TEST_P(MoveBetweenEngines, ConfigurationPortsVolumeAndFilesComeBack) {
  move(GetParam().source, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Pairs, MoveBetweenEngines, ::testing::ValuesIn(everyMove()), moveName);

}  // namespace
}  // namespace berthstow::testing
