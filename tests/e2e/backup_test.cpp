// Backups of real containers: the description against what the daemon
// reports, the file list and the archive against the tree on the host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"
#include "support/tree.h"

namespace berthstow::testing {
namespace {

using json = nlohmann::json;

RunResult backupIn(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), "backup");
  RunOptions o;
  o.cwd = cwd;
  o.isolate = false;
  return runBerthstow(args, o);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::istringstream in(path);
  for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
  return parts;
}

// Every path under root as find(1) sees it, put in walk order: sorting by
// path elements puts each directory before its contents and siblings in
// byte order.
std::vector<std::string> treeInWalkOrder(const std::string& root) {
  Cmd find = command({"find", root});
  EXPECT_EQ(find.status, 0) << find.err;
  std::vector<std::string> paths = lines(find.out);
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return split(a) < split(b); });
  return paths;
}

json inspect(const std::string& name) {
  Cmd c = docker({"inspect", name});
  EXPECT_EQ(c.status, 0) << c.err;
  return json::parse(c.out).at(0);
}

// Name, type flag, mode, owner and size of every entry, read by Python's tarfile.
std::vector<std::string> archiveListing(const std::string& path) {
  Cmd c = command({"python3", "-c",
                   "import sys, tarfile\n"
                   "for m in tarfile.open(sys.argv[1]):\n"
                   "    print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, m.size)\n",
                   path});
  EXPECT_EQ(c.status, 0) << c.err;
  return lines(c.out);
}

// What the file list of a backup with these mounts holds.
std::vector<std::string> fileList(const std::string& tag, const json& mounts) {
  std::vector<std::string> list = {tag + ".backup.json"};
  for (const json& m : mounts) {
    for (const std::string& p : treeInWalkOrder(m.at("Source"))) list.push_back(p);
  }
  return list;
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

// The index-th space-separated word of a listing line.
std::string field(const std::string& line, int index) {
  std::istringstream in(line);
  std::string word;
  for (int i = 0; i <= index; ++i) in >> word;
  return word;
}

// Every header field of every member that a restore or a reader relies on,
// one line per member, read by Python's tarfile.
std::vector<std::string> archiveHeaders(const std::string& path) {
  Cmd c = command({"python3", "-c",
                   "import sys, tarfile\n"
                   "for m in tarfile.open(sys.argv[1]):\n"
                   "    print('|'.join(str(v) for v in (m.name, m.type.decode(), oct(m.mode),\n"
                   "        m.uid, m.gid, m.uname, m.gname, m.size, m.mtime, m.linkname,\n"
                   "        m.devmajor, m.devminor)))\n",
                   path});
  EXPECT_EQ(c.status, 0) << c.err;
  return lines(c.out);
}

// The header line that a path of the tree should give, in the form of
// archiveHeaders. The names are those of this host's databases for the
// owners that everyKindOfFile uses; 4242 and 4343 have none.
std::string expectedHeader(const std::string& source, const Seen& s) {
  static const std::map<unsigned, std::string> users = {{0, "root"}, {1, "daemon"}, {4242, ""}};
  static const std::map<unsigned, std::string> groups = {
      {0, "root"}, {1, "daemon"}, {6, "disk"}, {4343, ""}};
  std::string type = S_ISDIR(s.mode)    ? "5"
                     : S_ISLNK(s.mode)  ? "2"
                     : S_ISFIFO(s.mode) ? "6"
                     : S_ISCHR(s.mode)  ? "3"
                     : S_ISBLK(s.mode)  ? "4"
                                        : "0";
  std::ostringstream mode;
  mode << "0o" << std::oct << (s.mode & 07777);
  const bool device = S_ISCHR(s.mode) || S_ISBLK(s.mode);
  return (s.path.empty() ? source : source + "/" + s.path) + "|" + type + "|" + mode.str() + "|" +
         std::to_string(s.uid) + "|" + std::to_string(s.gid) + "|" + users.at(s.uid) + "|" +
         groups.at(s.gid) + "|" + std::to_string(s.size) + "|" +
         std::to_string(roundedSeconds(s.mtime)) + "|" + s.link + "|" +
         std::to_string(device ? major(s.rdev) : 0) + "|" +
         std::to_string(device ? minor(s.rdev) : 0);
}

class BackupE2E : public ::testing::Test {
 protected:
  void SetUp() override { requireDaemon(); }
  TempDir cwd;
};

TEST_F(BackupE2E, DescriptionFileListAndArchiveMatchTheContainer) {
  TempDir bind;
  writeFileOrDie(bind / "host.txt", "from the host\n");
  const std::string name = uniqueName("backup");
  ContainerGuard guard(name);
  // A port of its own, so that runs in other build directories do not clash.
  const std::string port = std::to_string(freeLocalPort());
  // Podman leaves out the right to make device nodes unless asked.
  Cmd run = docker({"run",       "-d",
                    "--cap-add", "MKNOD",
                    "--name",    name,
                    "-v",        "/data",
                    "-v",        bind.path() + ":/bind",
                    "-p",        "127.0.0.1:" + port + ":80",
                    "-e",        "GREETING=hello",
                    "-e",        "AMP=a&b<c>",
                    "-l",        "bstest.role=web",
                    "-l",        "bstest.note=x y",
                    kTestImage,  "sleep",
                    "3600"});
  ASSERT_EQ(run.status, 0) << run.err;
  Cmd fill =
      docker({"exec", name, "sh", "-c",
              "cd /data && mkdir -p d/sub tmp && echo hi > d/f && ln d/f hard && ln -s d link && "
              "mkfifo fifo && touch empty && chmod 4755 empty && chmod 1777 tmp && "
              "chown 1234:5678 d/f && mknod null c 1 3 && printf 'Z' > Upper"});
  ASSERT_EQ(fill.status, 0) << fill.err;
  const json container = inspect(name);
  const std::string id = container.at("Id");
  const std::string tag = testImageTag() + name;

  RunResult r = backupIn(cwd.path(), {name});

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Creating backup of " + name + " (" + testImageReference() + ", " +
                       id.substr(0, 12) + ")\nCreated backup: " + tag + ".backup.json\n");
  const std::string descriptionBytes = readFileOrDie(cwd / (tag + ".backup.json"));
  const json description = json::parse(descriptionBytes);
  EXPECT_EQ(description.at("Name"), "/" + name);
  EXPECT_EQ(description.at("Config").at("Image"), testImageReference());
  EXPECT_EQ(description.at("Config").at("Env"), container.at("Config").at("Env"));
  EXPECT_EQ(description.at("Config").at("Labels"), container.at("Config").at("Labels"));
  EXPECT_EQ(description.at("Config").at("Cmd"), json({"sleep", "3600"}));
  EXPECT_EQ(description.at("PortMap"), container.at("HostConfig").at("PortBindings"));
  EXPECT_EQ(description.at("PortMap"),
            json::parse(R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":")" + port + R"("}]})"));

  // The daemon reports mounts in no fixed order from one inspection to the
  // next: match them by destination, and expect paths in the saved order.
  const json& inspected = container.at("Mounts");
  const json& saved = description.at("Mounts");
  ASSERT_EQ(saved.size(), 2u);
  ASSERT_EQ(inspected.size(), 2u);
  for (const json& m : saved) {
    auto same = std::find_if(inspected.begin(), inspected.end(), [&](const json& i) {
      return i.at("Destination") == m.at("Destination");
    });
    ASSERT_NE(same, inspected.end()) << m.dump();
    EXPECT_EQ(m.at("Source"), same->at("Source"));
  }
  // The volume's 11 paths and the bind mount's 2.
  const std::vector<std::string> expectedList = fileList(tag, saved);
  EXPECT_EQ(expectedList.size(), 1u + 11u + 2u);
  EXPECT_EQ(lines(readFileOrDie(cwd / (tag + ".backup.files"))), expectedList);

  r = backupIn(cwd.path(), {"--tar", name});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string archive = cwd / (tag + ".tar");
  const std::string archivedDescription = archiveMember(archive, "container.json");
  const std::vector<std::string> archiveList =
      fileList(tag, json::parse(archivedDescription).at("Mounts"));
  const std::vector<std::string> listing = archiveListing(archive);
  ASSERT_EQ(listing.size(), archiveList.size());
  EXPECT_EQ(listing[0], "container.json 0 0o600 0 0 " + std::to_string(descriptionBytes.size()));
  for (std::size_t i = 1; i < listing.size(); ++i) {
    EXPECT_EQ(field(listing[i], 0), archiveList[i]);
  }
  const std::string volume = inspected.at(0).at("Destination") == "/data"
                                 ? inspected.at(0).at("Source")
                                 : inspected.at(1).at("Source");
  auto entry = [&](const std::string& path) {
    auto it = std::find_if(listing.begin(), listing.end(),
                           [&](const std::string& l) { return field(l, 0) == path; });
    return it == listing.end() ? std::string() : *it;
  };
  EXPECT_EQ(entry(volume + "/d/f"), volume + "/d/f 0 0o644 1234 5678 3");
  EXPECT_EQ(entry(volume + "/hard"), volume + "/hard 0 0o644 1234 5678 3");
  EXPECT_EQ(entry(volume + "/link"), volume + "/link 2 0o777 0 0 0");
  EXPECT_EQ(entry(volume + "/fifo"), volume + "/fifo 6 0o644 0 0 0");
  EXPECT_EQ(entry(volume + "/null"), volume + "/null 3 0o644 0 0 0");
  EXPECT_EQ(entry(volume + "/empty"), volume + "/empty 0 0o4755 0 0 0");
  EXPECT_EQ(entry(volume + "/tmp"), volume + "/tmp 5 0o1777 0 0 0");
}

TEST_F(BackupE2E, ArchiveEntriesMatchAVolumeHoldingEveryKindOfFile) {
  const std::string name = uniqueName("kinds", "bse2e-r-");
  ContainerGuard guard(name);
  ASSERT_EQ(docker({"create", "--name", name, "-v", "/data", kTestImage, "true"}).status, 0);
  const std::string volume = inspect(name).at("Mounts").at(0).at("Source");
  makeTree(volume, everyKindOfFile());
  const std::vector<Seen> tree = readTree(volume);
  const std::string archive = cwd / (testImageTag() + name + ".tar");
  const time_t started = std::time(nullptr);

  RunResult r = backupIn(cwd.path(), {"--tar", name});

  const time_t ended = std::time(nullptr) + 1;
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> headers = archiveHeaders(archive);
  ASSERT_FALSE(headers.empty());
  // The description's time is the moment the archive was started.
  std::vector<std::string> first;
  std::istringstream in(headers[0]);
  for (std::string f; std::getline(in, f, '|');) first.push_back(f);
  std::string descriptionTime = first.size() > 8 ? first[8] : "";
  const time_t mtime = std::atoll(descriptionTime.c_str());
  EXPECT_TRUE(mtime >= started && mtime <= ended) << headers[0];
  const std::string size = std::to_string(archiveMember(archive, "container.json").size());
  std::vector<std::string> expected = {"container.json|0|0o600|0|0|||" + size + "|" +
                                       descriptionTime + "||0|0"};
  for (const Seen& s : tree) expected.push_back(expectedHeader(volume, s));
  EXPECT_EQ(headers, expected);
}

// A container that keeps writing while it is backed up: a log that grows
// and temporary files that are replaced and removed all the time, and a
// tmpfs mount that has no host path. Every backup must complete, and the
// archive must restore.
TEST_F(BackupE2E, RunningContainerThatKeepsWritingIsBackedUpEveryTime) {
  const std::string name = uniqueName("busy");
  ContainerGuard guard(name);
  Cmd run =
      docker({"run", "-d", "--name", name, "-v", "/data", "--mount",
              "type=tmpfs,destination=/scratch", kTestImage, "sh", "-c",
              "mkdir -p /data/tmp /data/static && cd /data/static &&"
              " for i in $(seq 300); do echo $i > f$i; done &&"
              " (i=0; while :; do i=$((i+1)); echo line $i >> /data/app.log; done) &"
              " j=0; while :; do j=$((j+1)); f=/data/tmp/t$((j%40));"
              " echo $j$j$j > $f.part; mv $f.part $f; rm -f /data/tmp/t$(((j+20)%40)); done"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Wait until the loop runs.
  for (int i = 0; i < 100 && docker({"exec", name, "test", "-s", "/data/app.log"}).status != 0;
       ++i) {
    ::usleep(100 * 1000);
  }
  const std::string tag = testImageTag() + name;
  // The source of the volume at /data, from a fresh inspection.
  auto dataSource = [&] {
    const json container = inspect(name);
    for (const json& m : container.at("Mounts")) {
      if (m.at("Destination") == "/data") return std::string(m.at("Source"));
    }
    return std::string();
  };
  const std::string volume = dataSource();
  ASSERT_FALSE(volume.empty());

  for (int round = 0; round < 10; ++round) {
    for (const std::string mode : {"", "--tar"}) {
      SCOPED_TRACE(std::to_string(round) + " " + mode);
      std::vector<std::string> args = {name};
      if (!mode.empty()) args.push_back(mode);
      RunResult r = backupIn(cwd.path(), args);
      ASSERT_EQ(r.status, 0) << r.out;
      const std::vector<std::string> out = lines(r.out);
      // The daemon lists the mounts in no fixed order; Podman lists no
      // tmpfs mount among them.
      EXPECT_EQ(std::count(out.begin(), out.end(), "Skipping mount /scratch: it has no host path"),
                podmanEngine() ? 0 : 1)
          << r.out;
      const std::string created =
          "Created backup: " + tag + (mode.empty() ? ".backup.json" : ".tar");
      EXPECT_NE(std::find(out.begin(), out.end(), created), out.end()) << r.out;
      for (const std::string& line : out) {
        if (line.starts_with("Warning: ")) {
          EXPECT_TRUE(line.starts_with("Warning: " + volume) ||
                      line.ends_with("changed while the backup ran"))
              << line;
        }
      }
    }
  }

  // The log in the archive is the first lines of the log, as many bytes as
  // its header records; the archive restores into a new container.
  const std::string archive = cwd / (tag + ".tar");
  const std::string log = archiveMember(archive, volume + "/app.log");
  ASSERT_FALSE(log.empty());
  std::string expected;
  for (int i = 1; expected.size() < log.size(); ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(log, expected.substr(0, log.size()));
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
  RunOptions o;
  o.cwd = cwd.path();
  o.isolate = false;
  RunResult restored = runBerthstow({"restore", tag + ".tar"}, o);
  ASSERT_EQ(restored.status, 0) << restored.out;
  const std::string newVolume = dataSource();
  ASSERT_FALSE(newVolume.empty());
  EXPECT_EQ(readFileOrDie(newVolume + "/app.log"), log);
  EXPECT_EQ(readFileOrDie(newVolume + "/static/f300"), "300\n");
}

TEST_F(BackupE2E, AllCoversRunningContainersAndWithStoppedTheOthersToo) {
  const std::string running = uniqueName("all-running");
  const std::string stopped = uniqueName("all-stopped");
  ContainerGuard guardRunning(running);
  ContainerGuard guardStopped(stopped);
  ASSERT_EQ(docker({"run", "-d", "--name", running, kTestImage, "sleep", "3600"}).status, 0);
  ASSERT_EQ(docker({"create", "--name", stopped, kTestImage, "true"}).status, 0);
  const std::string runningFile =
      testImageTag() + std::string(inspect(running).at("Id")) + ".backup.json";
  const std::string stoppedFile =
      testImageTag() + std::string(inspect(stopped).at("Id")) + ".backup.json";

  RunResult r = backupIn(cwd.path(), {"--all"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(exists(cwd / runningFile)) << r.out;
  EXPECT_FALSE(exists(cwd / stoppedFile));

  TempDir cwd2;
  r = backupIn(cwd2.path(), {"--all", "--stopped"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(exists(cwd2 / runningFile)) << r.out;
  EXPECT_TRUE(exists(cwd2 / stoppedFile)) << r.out;
}

// The daemon applies the filters: only the labelled containers, running or
// not, and with a second filter only those that match both.
TEST_F(BackupE2E, AllWithFilterTakesOnlyTheContainersTheFilterMatches) {
  const std::string stack = uniqueName("stack");
  const std::string db = uniqueName("filter-db"), web = uniqueName("filter-web");
  const std::string other = uniqueName("filter-other");
  ContainerGuard guardDb(db), guardWeb(web), guardOther(other);
  const std::string label = "bstest.stack=" + stack;
  ASSERT_EQ(
      docker({"run", "-d", "--name", db, "--label", label, kTestImage, "sleep", "3600"}).status, 0);
  ASSERT_EQ(docker({"create", "--name", web, "--label", label, kTestImage, "true"}).status, 0);
  ASSERT_EQ(
      docker({"create", "--name", other, "--label", "bstest.stack=x" + stack, kTestImage, "true"})
          .status,
      0);
  auto fileOf = [](const std::string& name) {
    return testImageTag() + std::string(inspect(name).at("Id")) + ".backup.json";
  };

  RunResult r = backupIn(cwd.path(), {"--all", "--stopped", "--filter", "label=" + label});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(cwd.path())) {
    if (e.path().extension() == ".json") files.push_back(e.path().filename());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected = {fileOf(db), fileOf(web)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected) << r.out;

  TempDir cwd2;
  r = backupIn(cwd2.path(), {"-as", "-f", "label=" + label, "-f", "name=" + web});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(exists(cwd2 / fileOf(web))) << r.out;
  EXPECT_FALSE(exists(cwd2 / fileOf(db))) << r.out;
}

}  // namespace
}  // namespace berthstow::testing
