// Restores against the real daemon: a container backed up, removed and
// recreated from its archive or its description, compared with what was
// there; and the ways a restore fails at the daemon (a name in use, an
// image no registry has), with a local registry for the pull that works.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"
#include "support/tree.h"

extern char** environ;

namespace berthstow::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "bse2e-r-";
constexpr const char* kRegistryProgram = "/usr/bin/docker-registry";
constexpr const char* kNsenterProgram = "/usr/bin/nsenter";
// Keep in step with registry_ports in scripts/engines.sh.
constexpr int kEngineRegistryPorts[] = {5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008, 5009};

RunResult berthstowIn(const std::string& cwd, const std::vector<std::string>& args) {
  RunOptions o;
  o.cwd = cwd;
  o.isolate = false;
  return runBerthstow(args, o);
}

json inspect(const std::string& name) {
  Cmd c = docker({"inspect", name});
  EXPECT_EQ(c.status, 0) << c.err;
  return c.status == 0 ? json::parse(c.out).at(0) : json::object();
}

// A configuration member as the comparison of two containers needs it:
// Podman lays out a new container's Env in an order of its own, with the
// same entries.
json member(const json& config, const char* key) {
  json value = config.value(key, json());
  if (podmanEngine() && std::string_view(key) == "Env" && value.is_array()) {
    std::sort(value.begin(), value.end());
  }
  return value;
}

// The output of a restore that ends with a failed pull: `head`, then the
// daemon's error, which is Docker's `docker` text exactly; Podman's words
// differ between its versions, and must hold `podman`.
void expectPullError(const std::string& out, const std::string& head, const std::string& docker,
                     const std::string& podman) {
  ASSERT_TRUE(out.starts_with(head)) << out;
  const std::string error = out.substr(head.size());
  if (!podmanEngine()) {
    EXPECT_EQ(error, "Error response from daemon: " + docker + "\n");
    return;
  }
  EXPECT_TRUE(error.starts_with("Error response from daemon: ") && error.ends_with("\n") &&
              error.find(podman) != std::string::npos && error.find('\n') == error.size() - 1)
      << error;
}

bool containerExists(const std::string& name) {
  return docker({"container", "inspect", name}).status == 0;
}

std::string sourceAt(const json& container, const std::string& destination) {
  for (const json& m : container.at("Mounts")) {
    if (m.at("Destination") == destination) return m.at("Source");
  }
  ADD_FAILURE() << "no mount at " << destination << " in " << container.at("Mounts").dump();
  return "";
}

std::string archiveMember(const std::string& archive, const std::string& name) {
  Cmd c = command({"python3", "-c",
                   "import sys, tarfile\n"
                   "t = tarfile.open(sys.argv[1])\n"
                   "sys.stdout.write(t.extractfile(sys.argv[2]).read().decode())\n",
                   archive, name});
  EXPECT_EQ(c.status, 0) << c.err;
  return c.out;
}

// What a tree looks like once restored: the set-id bits are not applied,
// nor the sticky bit but on directories, times come back in whole seconds,
// and hard links, which a backup stores as separate files, come back so.
std::vector<Seen> asRestored(std::vector<Seen> tree) {
  for (Seen& s : tree) {
    s.mode &= ~static_cast<mode_t>(S_ISDIR(s.mode) ? 06000 : 07000);
    s.mtime = timespec{roundedSeconds(s.mtime), 0};
  }
  return tree;
}

std::string joined(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

// The "Restoring:" and "Created as:" lines of one mount's tree: everything
// but symbolic links in walk order, and the links after all other entries.
struct EntryLines {
  std::string others;
  std::string links;
};

void addEntryLines(EntryLines& lines, const std::vector<Seen>& tree, const std::string& saved,
                   const std::string& target) {
  for (const Seen& s : tree) {
    std::string pair =
        "Restoring: " + joined(saved, s.path) + "\nCreated as: " + joined(target, s.path) + "\n";
    (S_ISLNK(s.mode) ? lines.links : lines.others) += pair;
  }
}

// A registry of its own on a free loopback port, with its storage in a
// temporary directory; stopped by its PID when the test ends. In an
// engine's network namespace it takes the first free port of
// kEngineRegistryPorts, the ones that scripts/engines.sh names insecure to
// Podman, which refuses plain HTTP to any other.
class LocalRegistry {
 public:
  LocalRegistry() {
    if (netns_.empty()) {
      start(freeLocalPort());
      return;
    }
    for (int port : kEngineRegistryPorts) {
      port_ = port;
      if (accepts()) continue;  // another test's registry
      start(port);
      if (ready()) return;
      stop();
    }
  }

  ~LocalRegistry() { stop(); }

  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  std::string port() const { return std::to_string(port_); }
  std::string address() const { return "127.0.0.1:" + port(); }

  // Waits until the registry accepts connections; false when it exited or
  // never did.
  bool ready() {
    if (pid_ <= 0 || port_ <= 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        return false;
      }
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string log() const { return readFileOrDie(dir_ / "registry.log"); }
  // Where the registry keeps its blobs, by digest.
  std::string blobs() const { return dir_ / "store/docker/registry/v2/blobs/sha256"; }

 private:
  void start(int port) {
    port_ = port;
    writeFileOrDie(dir_ / "config.yml",
                   "version: 0.1\n"
                   "storage:\n"
                   "  filesystem:\n"
                   "    rootdirectory: " +
                       dir_ / "store" +
                       "\n"
                       "http:\n"
                       "  addr: " +
                       address() + "\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir_ / "registry.log";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string config = dir_ / "config.yml";
    // An engine in a network namespace of its own reaches only a registry
    // on that namespace's loopback; nsenter execs the registry in place.
    std::vector<std::string> args = {kRegistryProgram, "serve", config};
    if (!netns_.empty()) args.insert(args.begin(), {kNsenterProgram, "--net=" + netns_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  bool accepts() const {
    if (!netns_.empty()) {
      return command({kNsenterProgram, "--net=" + netns_, "curl", "-s", "-o", "/dev/null",
                      "http://" + address() + "/v2/"})
                 .status == 0;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::string netns_ = engineNetns();
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Like the daemon itself: missing, it skips the test, except under CI=true.
void requireRegistryProgram() {
  if (::access(kRegistryProgram, X_OK) == 0) return;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    GTEST_FAIL() << kRegistryProgram << " is missing; under CI=true every real-daemon test runs";
  }
  GTEST_SKIP() << kRegistryProgram << " is missing (package docker-registry)";
}

class RestoreE2E : public ::testing::Test {
 protected:
  void SetUp() override { requireDaemon(); }
  TempDir cwd;
};

TEST_F(RestoreE2E, ArchiveRoundTripRecreatesTheContainerItsVolumeAndItsBindMount) {
  // The bind source lies two levels below a directory of its own, so that
  // the restore has to create its parents again.
  TempDir host;
  const std::string bind = host / "srv/share";
  fs::create_directories(bind);
  makeTree(bind, {{Node::Kind::dir, "", 0750, 4242, 4343, {1650000000, 250000000}},
                  {Node::Kind::file, "host.txt", 0640, 1, 1, {1650000001, 0}, "from the host\n"},
                  {Node::Kind::dir, "conf", 0755, 0, 0, {1650000002, 0}},
                  {Node::Kind::file, "conf/app.ini", 0600, 4242, 4343, {1650000003, 0}, "[a]\n"}});
  const std::string name = uniqueName("roundtrip", kPrefix);
  ContainerGuard guard(name);
  const std::string port = std::to_string(freeLocalPort());
  Cmd run = docker({"run",          "-d",
                    "--name",       name,
                    "-v",           "/data",
                    "-v",           bind + ":/bind",
                    "-p",           "127.0.0.1:" + port + ":80",
                    "-p",           "127.0.0.1::81/udp",
                    "--expose",     "9000",
                    "-e",           "GREETING=hello world",
                    "-e",           "AMP=a&b<c>",
                    "-l",           "bse2e.role=roundtrip",
                    "-l",           "bse2e.note=x y",
                    "-w",           "/srv/app",
                    "--entrypoint", "sleep",
                    kTestImage,     "3600"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json before = inspect(name);
  const std::string volume = sourceAt(before, "/data");
  ASSERT_FALSE(volume.empty());
  makeTree(volume, everyKindOfFile());
  const std::vector<Seen> volumeBefore = readTree(volume);
  const std::vector<Seen> bindBefore = readTree(bind);
  const std::string tag = testImageTag() + name;

  RunResult backup = berthstowIn(cwd.path(), {"backup", "--tar", name});
  ASSERT_EQ(backup.status, 0) << backup.out;
  ASSERT_EQ(backup.out, "Creating backup of " + name + " (" + testImageReference() + ", " +
                            std::string(before.at("Id")).substr(0, 12) +
                            ")\nCreated backup: " + tag + ".tar\n");
  const json saved = json::parse(archiveMember(cwd / (tag + ".tar"), "container.json"));
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
  ASSERT_FALSE(fs::exists(volume)) << "the old volume outlived its container";
  fs::remove_all(host / "srv");

  RunResult r = berthstowIn(cwd.path(), {"restore", tag + ".tar", "--start"});

  ASSERT_EQ(r.status, 0) << r.out;
  const json after = inspect(name);
  ASSERT_FALSE(after.empty());
  const std::string newVolume = sourceAt(after, "/data");
  const std::string id = after.at("Id");
  EXPECT_NE(newVolume, volume);
  EXPECT_EQ(after.at("Name"), "/" + name);
  EXPECT_EQ(after.at("State").at("Running"), true) << after.at("State").dump();
  ASSERT_EQ(after.at("Mounts").size(), 2u) << "the bind mount is not recreated";
  EXPECT_EQ(sourceAt(after, "/bind"), bind);

  const json& config = after.at("Config");
  EXPECT_EQ(config.at("Image"), testImageReference());
  EXPECT_EQ(config.at("Entrypoint"), json({"sleep"}));
  EXPECT_EQ(config.at("Cmd"), json({"3600"}));
  EXPECT_EQ(config.at("WorkingDir"), "/srv/app");
  EXPECT_EQ(config.at("Labels"), json({{"bse2e.note", "x y"}, {"bse2e.role", "roundtrip"}}));
  EXPECT_EQ(config.at("ExposedPorts"), json::parse(R"({"80/tcp":{},"81/udp":{},"9000/tcp":{}})"));
  for (const char* key : {"Image", "Env", "Labels", "WorkingDir", "Entrypoint", "Cmd",
                          "ExposedPorts", "Volumes", "User", "StopSignal"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(member(config, key), member(before.at("Config"), key));
  }
  json expectedBindings = json::parse(R"({
      "80/tcp": [{"HostIp": "127.0.0.1", "HostPort": ")" +
                                      port + R"("}],
      "81/udp": [{"HostIp": "127.0.0.1", "HostPort": ""}]})");
  if (podmanEngine()) {
    // Podman 4.3 lists an exposed port that is not published, bound to
    // nothing; the restore carries it over.
    if (before.at("HostConfig").at("PortBindings").contains("9000/tcp")) {
      expectedBindings["9000/tcp"] = nullptr;
    }
    // Podman picks the free host port at the creation and reports it; the
    // restore asks for that one again.
    const json picked =
        before.at("HostConfig").at("PortBindings").at("81/udp").at(0).at("HostPort");
    EXPECT_NE(picked, "");
    expectedBindings["81/udp"][0]["HostPort"] = picked;
  }
  EXPECT_EQ(before.at("HostConfig").at("PortBindings"), expectedBindings);
  EXPECT_EQ(after.at("HostConfig").at("PortBindings"), expectedBindings);

  EXPECT_EQ(describe(readTree(newVolume)), describe(asRestored(volumeBefore)));
  EXPECT_EQ(describe(readTree(bind)), describe(asRestored(bindBefore)));

  // Every line, in order: the re-creation, then each saved path with where
  // it went (the volume's into the new volume, the bind mount's back to its
  // own host path), symbolic links last, then the start.
  std::string expected = "Restoring Container: " + name + "\nCreated Directory: " + bind +
                         "\nCreated Container with ID: " + id + "\n";
  EntryLines entries;
  for (const json& m : saved.at("Mounts")) {
    const std::string source = m.at("Source");
    expected += "Old Mount (type " + std::string(m.at("Type")) + ") " + source + " -> " +
                std::string(m.at("Destination")) + "\n";
    if (m.at("Destination") == "/data") {
      addEntryLines(entries, volumeBefore, source, newVolume);
    } else {
      addEntryLines(entries, bindBefore, source, source);
    }
  }
  // The daemon lists a container's mounts in no fixed order.
  const std::string volumeLine = "New Mount (type volume) " + newVolume + " -> /data\n";
  const std::string bindLine = "New Mount (type bind) " + bind + " -> /bind\n";
  const bool volumeFirst = r.out.find(volumeLine) < r.out.find(bindLine);
  expected += volumeFirst ? volumeLine + bindLine : bindLine + volumeLine;
  expected += entries.others + entries.links + "Starting container: " + id.substr(0, 12) + "\n";
  EXPECT_EQ(r.out, expected);
}

// An image that declares a volume at /data, so that a bind mount over it is
// restored into the new container's anonymous volume there.
class VolumeImage {
 public:
  // Imported rather than committed or built: Podman 4.3 fails the commit of
  // the docker command line ("Decode(): EOF"), and Podman 5's build needs a
  // writable /var/tmp, which the engines' tree does not have.
  VolumeImage() : name_(uniqueName("volimg") + ":1"), guard_(name_) {
    const std::string temp = uniqueName("volimg-base");
    ContainerGuard base(temp);
    ok_ = docker({"create", "--name", temp, kTestImage, "true"}).status == 0 &&
          command({"sh", "-c",
                   "docker -H \"$1\" export \"$2\" | docker -H \"$1\" import --change "
                   "'VOLUME /data' - \"$3\"",
                   "sh", "unix://" + engineSocket(), temp, name_})
                  .status == 0;
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  ImageGuard guard_;
  bool ok_ = false;
};

TEST_F(RestoreE2E, BindMountsThroughAHostLinkSharingAPrefixWithTheArchiveInsideOne) {
  // host/l is a relative link to host/disk; two bind sources below it share
  // their leading characters; the archive is made and read inside the
  // second one.
  TempDir host;
  fs::create_directories(host / "disk/srv/data");
  fs::create_directories(host / "disk/srv/data2");
  fs::create_directory_symlink("disk", host / "l");
  const std::string data = host / "l/srv/data", data2 = host / "l/srv/data2";
  writeFileOrDie(data + "/a.txt", "in data\n");
  writeFileOrDie(data2 + "/b.txt", "in data2\n");
  VolumeImage image;
  ASSERT_TRUE(image.ok());
  const std::string name = uniqueName("linked", kPrefix);
  ContainerGuard guard(name);
  ASSERT_EQ(docker({"create", "--name", name, "-v", data + ":/data", "-v", data2 + ":/data2",
                    image.name(), "sleep", "3600"})
                .status,
            0);
  RunResult backup = berthstowIn(data2, {"backup", "--tar", name});
  ASSERT_EQ(backup.status, 0) << backup.out;
  std::string archive;
  for (const auto& e : fs::directory_iterator(data2)) {
    if (e.path().extension() == ".tar") archive = e.path().filename();
  }
  ASSERT_FALSE(archive.empty());
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
  // The archive as an older backup would have it: a description without the
  // host settings, so that the bind mount over /data is not made again and
  // its files go into the image's volume there; and an entry for the
  // archive's own path, as a backup that walked into its own output had.
  const std::string path = data2 + "/" + archive;
  Cmd rewrite =
      command({"python3", "-c",
               "import io, json, os, sys, tarfile\n"
               "src = tarfile.open(sys.argv[1])\n"
               "dst = tarfile.open(sys.argv[1] + '.new', 'w', format=tarfile.PAX_FORMAT)\n"
               "names = set()\n"
               "for m in src.getmembers():\n"
               "    data = src.extractfile(m).read() if m.isfile() else None\n"
               "    if m.name == 'container.json':\n"
               "        d = json.loads(data)\n"
               "        for k in ('HostConfig', 'Networks', 'Volumes'): d.pop(k, None)\n"
               "        data = json.dumps(d).encode(); m.size = len(data)\n"
               "    names.add(m.name)\n"
               "    dst.addfile(m, io.BytesIO(data) if data is not None else None)\n"
               "if sys.argv[1] not in names:\n"
               "    i = tarfile.TarInfo(sys.argv[1]); i.size = 4\n"
               "    dst.addfile(i, io.BytesIO(b'self'))\n"
               "dst.close()\n"
               "os.rename(sys.argv[1] + '.new', sys.argv[1])\n",
               path});
  ASSERT_EQ(rewrite.status, 0) << rewrite.err;
  fs::remove(host / "disk/srv/data/a.txt");
  fs::remove(host / "disk/srv/data2/b.txt");
  const std::string bytes = readFileOrDie(path);

  RunResult r = berthstowIn(data2, {"restore", archive});

  ASSERT_EQ(r.status, 0) << r.out;
  const std::string volume = sourceAt(inspect(name), "/data");
  EXPECT_EQ(readFileOrDie(volume + "/a.txt"), "in data\n");
  // Back through the link, at its own host path, not in the volume beside.
  EXPECT_EQ(readFileOrDie(host / "disk/srv/data2/b.txt"), "in data2\n");
  EXPECT_FALSE(fs::exists(volume + "2"));
  EXPECT_TRUE(fs::is_symlink(host / "l"));
  EXPECT_FALSE(fs::exists(host / "srv"));
  // The archive listed itself; it is left as it was.
  EXPECT_NE(r.out.find("Skipped, the archive being read: " + data2 + "/" + archive + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readFileOrDie(data2 + "/" + archive), bytes);

  // The same archive with an entry under none of its mounts: refused by
  // name, nothing written there.
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
  const std::string victim = host / "victim";
  fs::copy_file(data2 + "/" + archive, cwd / "tampered.tar");
  // What the first restore left in the bind source would stop this one
  // before any entry is read.
  fs::remove(data2 + "/" + archive);
  fs::remove(data2 + "/b.txt");
  Cmd added = command({"python3", "-c",
                       "import io, sys, tarfile\n"
                       "with tarfile.open(sys.argv[1], 'a') as t:\n"
                       "    i = tarfile.TarInfo(sys.argv[2])\n"
                       "    i.size = 3\n"
                       "    t.addfile(i, io.BytesIO(b'bad'))\n",
                       cwd / "tampered.tar", victim});
  ASSERT_EQ(added.status, 0) << added.err;
  r = berthstowIn(cwd.path(), {"restore", "tampered.tar"});
  EXPECT_EQ(r.status, 255);
  const std::string refusal = "Restoring: " + victim + "\nrefusing to restore \"" + victim +
                              "\": it lies under none of the backup's mount sources\n" +
                              incompleteRestoreLine(name);
  EXPECT_TRUE(r.out.ends_with(refusal)) << r.out;
  EXPECT_FALSE(fs::exists(victim));
}

TEST_F(RestoreE2E, DescriptionRestoreRecreatesTheContainerAndWritesNoFiles) {
  const std::string name = uniqueName("json", kPrefix);
  ContainerGuard guard(name);
  const std::string port = std::to_string(freeLocalPort());
  Cmd run = docker({"run", "-d", "--name", name, "-v", "/data", "-p", "127.0.0.1:" + port + ":80",
                    "-e", "MODE=json", "-l", "bse2e.kind=description", "--entrypoint", "sleep",
                    kTestImage, "3600"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(docker({"exec", name, "sh", "-c", "echo saved > /data/file"}).status, 0);
  const json before = inspect(name);
  const std::string volume = sourceAt(before, "/data");
  const std::string file = testImageTag() + name + ".backup.json";
  RunResult backup = berthstowIn(cwd.path(), {"backup", name});
  ASSERT_EQ(backup.status, 0) << backup.out;
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);

  RunResult r = berthstowIn(cwd.path(), {"restore", file});

  ASSERT_EQ(r.status, 0) << r.out;
  const json after = inspect(name);
  ASSERT_FALSE(after.empty());
  const std::string newVolume = sourceAt(after, "/data");
  // The anonymous volume's name is free again: the volume is made under it,
  // at the host path the description saved.
  std::string volumeName;
  for (const json& m : before.at("Mounts")) {
    if (m.at("Destination") == "/data") volumeName = m.at("Name");
  }
  EXPECT_EQ(r.out, "Restoring Container: " + name + "\nCreated Volume: " + volumeName +
                       " (anonymous, under its saved name)\nCreated Container with ID: " +
                       std::string(after.at("Id")) + "\nOld Mount (type volume) " + volume +
                       " -> /data\nNew Mount (type volume) " + newVolume + " -> /data\n");
  EXPECT_EQ(newVolume, volume);
  EXPECT_EQ(after.at("State").at("Status"), "created") << "started without --start";
  for (const char* key :
       {"Image", "Env", "Labels", "WorkingDir", "Entrypoint", "Cmd", "ExposedPorts", "Volumes"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(member(after.at("Config"), key), member(before.at("Config"), key));
  }
  EXPECT_EQ(after.at("HostConfig").at("PortBindings"),
            json::parse(R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":")" + port + R"("}]})"));
  EXPECT_EQ(readTree(newVolume).size(), 1u) << "the new volume holds more than its own root";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(cwd.path())) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, std::vector<std::string>({testImageTag() + name + ".backup.files", file}));
}

TEST_F(RestoreE2E, NameInUseFailsWithTheDaemonsConflictAndTouchesNothing) {
  const std::string name = uniqueName("conflict", kPrefix);
  ContainerGuard guard(name);
  ASSERT_EQ(
      docker({"run", "-d", "--name", name, "-v", "/data", kTestImage, "sleep", "3600"}).status, 0);
  ASSERT_EQ(docker({"exec", name, "sh", "-c", "echo original > /data/file"}).status, 0);
  const json before = inspect(name);
  const std::string id = before.at("Id");
  const std::string volume = sourceAt(before, "/data");
  const std::string tag = testImageTag() + name;
  ASSERT_EQ(berthstowIn(cwd.path(), {"backup", name}).status, 0);
  ASSERT_EQ(berthstowIn(cwd.path(), {"backup", "--tar", name}).status, 0);
  ASSERT_EQ(docker({"exec", name, "sh", "-c", "echo changed since > /data/file"}).status, 0);
  const std::vector<std::string> volumeBefore = describe(readTree(volume));
  std::string conflict = "Error response from daemon: Conflict. The container name \"/" + name +
                         "\" is already in use by container \"" + id +
                         "\". You have to remove (or rename) that container to be able to reuse "
                         "that name.\n";
  if (podmanEngine()) {
    // Podman words it its own way; its command line shows the same text.
    Cmd twin = docker({"create", "--name", name, kTestImage, "true"});
    ASSERT_NE(twin.status, 0);
    ASSERT_THAT(twin.err, ::testing::HasSubstr(id));
    conflict = twin.err;
  }

  for (const std::string& file : std::vector<std::string>{tag + ".backup.json", tag + ".tar"}) {
    SCOPED_TRACE(file);
    RunResult r = berthstowIn(cwd.path(), {"restore", file, "--start"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Restoring Container: " + name + "\n" + conflict);
    EXPECT_EQ(inspect(name).value("Id", ""), id);
    EXPECT_EQ(describe(readTree(volume)), volumeBefore);
  }
}

TEST_F(RestoreE2E, ImageThatNoRegistryServesEndsTheRestoreAfterThePullAttempt) {
  const std::string name = uniqueName("missing", kPrefix);
  ContainerGuard guard(name);
  const std::string image = "127.0.0.1:1/bse2e-r-missing:1";
  writeFileOrDie(cwd / "missing.backup.json",
                 json{{"Name", "/" + name},
                      {"Config", {{"Image", image}, {"Cmd", {"true"}}}},
                      {"PortMap", nullptr},
                      {"Mounts", json::array()}}
                     .dump());

  RunResult r = berthstowIn(cwd.path(), {"restore", "missing.backup.json", "--start"});

  EXPECT_EQ(r.status, 255);
  const std::string head = "Restoring Container: " + name + "\nPulling Image: " + image + "\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // The daemon's own words for a registry that refuses the connection.
  expectPullError(
      r.out, head,
      "Get \"http://127.0.0.1:1/v2/\": dial tcp 127.0.0.1:1: connect: connection refused",
      "connection refused");
  EXPECT_FALSE(containerExists(name));
}

TEST_F(RestoreE2E, ImageMissingLocallyIsPulledFromTheRegistryThatHasIt) {
  requireRegistryProgram();
  if (IsSkipped() || HasFatalFailure()) return;
  LocalRegistry registry;
  ASSERT_TRUE(registry.ready()) << registry.log();
  const std::string image = registry.address() + "/bse2e-r-img:1";
  ImageGuard imageGuard(image);
  ASSERT_EQ(docker({"tag", kTestImage, image}).status, 0);
  Cmd push = docker({"push", image});
  ASSERT_EQ(push.status, 0) << push.out << push.err << registry.log();
  const std::string name = uniqueName("pull", kPrefix);
  ContainerGuard guard(name);
  ASSERT_EQ(docker({"create", "--name", name, image, "sleep", "3600"}).status, 0);
  const std::string file =
      "127.0.0.1-" + registry.port() + "_bse2e-r-img-1-" + name + ".backup.json";
  RunResult backup = berthstowIn(cwd.path(), {"backup", name});
  ASSERT_EQ(backup.status, 0) << backup.out;
  ASSERT_NE(backup.out.find("Created backup: " + file + "\n"), std::string::npos) << backup.out;
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
  Cmd rmi = docker({"rmi", image});
  ASSERT_EQ(rmi.status, 0) << rmi.err;
  ASSERT_NE(docker({"image", "inspect", image}).status, 0);

  RunResult r = berthstowIn(cwd.path(), {"restore", file, "--start"});

  ASSERT_EQ(r.status, 0) << r.out << registry.log();
  const json after = inspect(name);
  ASSERT_FALSE(after.empty());
  const std::string id = after.at("Id");
  EXPECT_EQ(r.out, "Restoring Container: " + name + "\nPulling Image: " + image +
                       "\nCreated Container with ID: " + id +
                       "\nStarting container: " + id.substr(0, 12) + "\n");
  EXPECT_EQ(after.at("Config").at("Image"), image);
  EXPECT_EQ(after.at("State").at("Running"), true);
  EXPECT_EQ(docker({"image", "inspect", image}).status, 0) << "the image was not pulled";

  // The same registry without the image named: the pull's failure ends the
  // restore before anything is created.
  const std::string absent = registry.address() + "/bse2e-r-absent:1";
  const std::string other = uniqueName("absent", kPrefix);
  ContainerGuard otherGuard(other);
  writeFileOrDie(cwd / "absent.backup.json",
                 json{{"Name", "/" + other}, {"Config", {{"Image", absent}}}}.dump());
  r = berthstowIn(cwd.path(), {"restore", "absent.backup.json"});
  EXPECT_EQ(r.status, 255);
  expectPullError(r.out, "Restoring Container: " + other + "\nPulling Image: " + absent + "\n",
                  "manifest for " + absent + " not found: manifest unknown: manifest unknown",
                  "manifest unknown: manifest unknown");
  EXPECT_FALSE(containerExists(other));
}

TEST_F(RestoreE2E, PullThatFailsInsideItsReplyEndsTheRestoreWithTheDaemonsError) {
  requireRegistryProgram();
  if (IsSkipped() || HasFatalFailure()) return;
  LocalRegistry registry;
  ASSERT_TRUE(registry.ready()) << registry.log();
  // An image of one layer of its own, pushed and then removed here; with
  // the layer's data gone from the registry, the daemon answers the pull
  // with 200 and reports the failure inside the progress stream.
  const std::string image = registry.address() + "/bse2e-r-broken:1";
  ImageGuard imageGuard(image);
  TempDir layer;
  writeFileOrDie(layer / "unique", uniqueName("layer", kPrefix));
  Cmd imported = command({"sh", "-c", "tar -C \"$1\" -c unique | docker -H \"$3\" import - \"$2\"",
                          "sh", layer.path(), image, "unix://" + engineSocket()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  Cmd push = docker({"push", image});
  ASSERT_EQ(push.status, 0) << push.out << push.err << registry.log();
  ASSERT_EQ(docker({"rmi", image}).status, 0);
  std::size_t removed = 0;
  for (const auto& e : fs::recursive_directory_iterator(registry.blobs())) {
    if (e.path().filename() != "data") continue;
    const std::string head = readFileOrDie(e.path()).substr(0, 1);
    if (head != "{") removed += fs::remove(e.path()) ? 1 : 0;  // a layer, not JSON
  }
  ASSERT_EQ(removed, 1u);
  const std::string name = uniqueName("broken", kPrefix);
  ContainerGuard guard(name);
  writeFileOrDie(
      cwd / "broken.backup.json",
      json{{"Name", "/" + name}, {"Config", {{"Image", image}, {"Cmd", {"true"}}}}}.dump());

  RunResult r = berthstowIn(cwd.path(), {"restore", "broken.backup.json", "--start"});

  EXPECT_EQ(r.status, 255);
  expectPullError(r.out, "Restoring Container: " + name + "\nPulling Image: " + image + "\n",
                  "unknown blob", "blob");
  EXPECT_FALSE(containerExists(name));
}

}  // namespace
}  // namespace berthstow::testing
