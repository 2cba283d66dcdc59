// The container backup with a daemon that gives canned replies: no engine
// client, no socket; the files go to a temporary directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/codec.h"
#include "backup/container_backup.h"
#include "description/description.h"
#include "fsys/fd.h"
#include "support/runner.h"
#include "tar/tar.h"

namespace berthstow::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The progress line shows the first twelve characters of this, 0123456789ab.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Replies from JSON texts as the daemon sends them; each request is
// recorded, and the one named in `failing` fails.
class FakeDaemon final : public Daemon {
 public:
  std::map<std::string, std::string> containers;  // inspection replies by name
  std::string listed = "[]";
  std::string images = "[]";
  // A name with no entry here is answered with an empty optional, not with an error as for a
  // container.
  std::map<std::string, std::string> networks, volumes;
  // Compared with the whole recorded text, such as "networkInspect net1", not with the method's
  // name alone.
  std::string failing;
  // Grows across runs until a test clears it.
  std::vector<std::string> calls;

  Result<api::ContainerJSON> containerInspect(const std::string& id) override {
    if (auto st = call("containerInspect " + id); !st) return unexpected(st.error());
    auto it = containers.find(id);
    if (it == containers.end()) return fail("Error: No such container: " + id);
    return api::decodeContainerJSON(parse(it->second));
  }
  // The filters are ignored and the reply is the same for either kind of listing; just the
  // recorded text tells them apart.
  Result<std::vector<api::ContainerSummary>> containerList(engine::Listed which,
                                                           const engine::ListFilters&) override {
    if (auto st = call(which == engine::Listed::all ? "containerList all" : "containerList"); !st) {
      return unexpected(st.error());
    }
    return api::decodeContainerList(parse(listed));
  }
  Result<std::vector<api::ImageSummary>> imageList() override {
    if (auto st = call("imageList"); !st) return unexpected(st.error());
    return api::decodeImageList(parse(images));
  }
  Result<std::optional<json::Value>> networkInspect(const std::string& id) override {
    return object("networkInspect " + id, networks, id);
  }
  Result<std::optional<json::Value>> volumeInspect(const std::string& name) override {
    return object("volumeInspect " + name, volumes, name);
  }

 private:
  // Records before it compares, so the request that fails is in the list too. The expected call
  // lists count on that.
  Status call(const std::string& what) {
    calls.push_back(what);
    if (what == failing) return fail("Error response from daemon: no " + what);
    return {};
  }
  static api::Json parse(const std::string& text) {
    auto doc = api::parseDocument(text);
    EXPECT_TRUE(doc) << text;
    return doc ? *doc : api::Json();
  }
  // Three outcomes: an error when this request is the failing one, an empty optional when no reply
  // is stored under the name, else the parsed reply.
  Result<std::optional<json::Value>> object(const std::string& what,
                                            const std::map<std::string, std::string>& replies,
                                            const std::string& name) {
    if (auto st = call(what); !st) return unexpected(st.error());
    auto it = replies.find(name);
    if (it == replies.end()) return std::optional<json::Value>();
    return std::optional<json::Value>(api::toValue(parse(it->second)));
  }
};

// Standard output, as the procedures print it, while this lives.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()) {
    // Text still buffered from before must go to the real output; without the flush it would end
    // up in the captured text.
    std::fflush(stdout);
    // Keeps the real output open under another descriptor, since the next call makes descriptor 1
    // refer to the temporary file.
    saved_ = ::dup(1);
    ::dup2(::fileno(file_), 1);
  }
  ~CapturedStdout() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture: what is printed afterwards goes to the real output again. The rewind is
  // needed because the file's offset stands after the captured text.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // Runs from both text() and the destructor; saved_ at -1 marks the work as done, so the second
  // call does nothing. The flush has to come before descriptor 1 is switched back, or the last
  // buffered lines would miss the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// The outputs of a backup land in the working directory.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    char buf[PATH_MAX];
    // Taken before the change of directory, as the destructor needs it to go back. The working
    // directory belongs to the whole process, so a later test would otherwise start in the wrong
    // place.
    if (::getcwd(buf, sizeof buf)) back_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~InDirectory() { EXPECT_EQ(::chdir(back_.c_str()), 0) << back_; }

 private:
  std::string back_;
};

class ContainerBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((data + "/a").c_str(), 0755), 0);
    testing::writeFileOrDie(data + "/a/x", "");
    testing::writeFileOrDie(data + "/b.txt", "hello");
    // The link points to a directory that is itself in the tree. The walk must list the link and
    // not enter it, or x would show up a second time.
    ASSERT_EQ(::symlink("a", (data + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  }

  // A container whose first mount is `data` and whose second has no host
  // path, with the given image and, when wanted, a network and a named
  // volume that ask the daemon for their definitions.
  void web(const std::string& image, bool hostSettings = false) {
    std::string mounts = R"([{"Type":"volume","Name":"vol1","Source":")" + data +
                         R"(","Destination":"/data","RW":true},)"
                         R"({"Type":"tmpfs","Source":"","Destination":"/scratch"}])";
    // The object is left open here so that the host settings can still be added; the closing brace
    // comes with the assignment at the end.
    std::string text = R"({"Id":")" + kId + R"(","Name":"/web","Config":{"Image":")" + image +
                       R"("},"Mounts":)" + mounts;
    // The vol1 mount is there in either case, but without these settings no volumeInspect request
    // is made, as the call lists of the first two tests show.
    if (hostSettings) {
      text += R"(,"HostConfig":{"NetworkMode":"net1"},)"
              R"("NetworkSettings":{"Networks":{"net1":{"Aliases":["web"]}}})";
    }
    daemon.containers["web"] = text + "}";
  }

  // The backup of `web`, or of every listed container, run in the output
  // directory; what it printed goes to `printed`.
  Status run(bool all, std::string& printed) {
    InDirectory in(out);
    CapturedStdout captured;
    // The fixture's own paths and tw are handed in, so a test can look afterwards at what the run
    // left in them.
    Status st =
        all ? backupAll(daemon, options, {paths, tw}) : backup(daemon, options, {paths, tw}, "web");
    printed = captured.text();
    return st;
  }

  // Declared before data, out and walked, which are built from it: members are initialized in the
  // order of their declaration.
  testing::TempDir dir;
  const std::string data = dir / "data", out = dir / "out";
  // The paths of `data` in walk order.
  const std::vector<std::string> walked = {data, data + "/a", data + "/a/x", data + "/b.txt",
                                           data + "/link"};
  FakeDaemon daemon;
  Options options;
  PathList paths;
  std::unique_ptr<tar::Writer> tw;
};

TEST_F(ContainerBackup, ArchiveHoldsTheDescriptionThenTheWalkInOrder) {
  web("app:1");
  options.tar = true;
  options.verbose = true;
  // A leftover entry, which must show up neither in the archive nor in the list after the run.
  paths = {"left from before"};
  std::string printed;
  auto st = run(false, printed);
  ASSERT_TRUE(st) << st.error().message;

  std::string expected = "Creating backup of web (app:1, 0123456789ab)\n";
  for (const auto& p : walked) expected += "Adding " + p + "\n";
  // The reference app:1 and the container name /web give app-1-web: the colon becomes a dash and
  // the leading slash goes.
  expected += "Skipping mount /scratch: it has no host path\nCreated backup: app-1-web.tar\n";
  EXPECT_EQ(printed, expected);
  // A reference with ":" is not looked up.
  EXPECT_THAT(daemon.calls, ElementsAre("containerInspect web"));
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(tw, nullptr);

  fsys::Fd fd(::open((out + "/app-1-web.tar").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  tar::Reader reader(fd.get());
  std::vector<std::string> members;
  std::string description, contents;
  for (;;) {
    auto next = reader.next();
    ASSERT_TRUE(next) << next.error().message;
    if (!*next) break;
    const tar::Header& h = **next;
    // Gives the type flag, the name and, for a link, its target, as in "2 .../link -> a". In the
    // tar format 0 is a regular file, 5 a directory and 2 a symbolic link.
    members.push_back(std::string(1, h.typeflag) + " " + h.name +
                      (h.linkname.empty() ? "" : " -> " + h.linkname));
    std::string bytes;
    char buf[4096];
    for (;;) {
      auto n = reader.read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().message;
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
    if (h.name == "container.json") description = bytes;
    if (h.name == data + "/b.txt") contents = bytes;
  }
  EXPECT_TRUE(reader.complete());
  EXPECT_THAT(members,
              ElementsAre("0 container.json", "5 " + data, "5 " + data + "/a", "0 " + data + "/a/x",
                          "0 " + data + "/b.txt", "2 " + data + "/link -> a"));
  EXPECT_EQ(contents, "hello");
  auto record = description::decodeDescription(description);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->Name, "/web");
  EXPECT_EQ(record->Config->Image, "app:1");
  ASSERT_TRUE(record->Mounts);
  // The mount without a host path is left out of the walk only; the description still lists both.
  EXPECT_EQ(record->Mounts->size(), 2u);
}

// The image has no ":", so the image list is asked. c37a1905 matches the start of the id after
// "sha256:", and the image's tag team/app:2 replaces it in the description and, as team_app-2, in
// the file names. The first printed line still shows the reference as the container gave it.
TEST_F(ContainerBackup, JsonModeWritesTheDescriptionAndTheFileListInWalkOrder) {
  web("c37a1905");
  daemon.images = R"([{"Id":"sha256:c37a1905aa","RepoTags":["team/app:2"]}])";
  std::string printed;
  auto st = run(false, printed);
  ASSERT_TRUE(st) << st.error().message;

  EXPECT_EQ(printed,
            "Creating backup of web (c37a1905, 0123456789ab)\n"
            "Skipping mount /scratch: it has no host path\n"
            "Created backup: team_app-2-web.backup.json\n");
  EXPECT_THAT(daemon.calls, ElementsAre("containerInspect web", "imageList"));
  // Unlike after an archive run, the list keeps its paths.
  EXPECT_THAT(paths, ElementsAreArray(walked));
  // The list file names the description first, then the walked paths, one to a line.
  std::string list = "team_app-2-web.backup.json\n";
  for (const auto& p : walked) list += p + "\n";
  EXPECT_EQ(testing::readFileOrDie(out + "/team_app-2-web.backup.files"), list);
  auto record =
      description::decodeDescription(testing::readFileOrDie(out + "/team_app-2-web.backup.json"));
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->Config->Image, "team/app:2");
}

TEST_F(ContainerBackup, ADaemonFailurePassesThroughUnchangedAndWritesNothing) {
  web("c37a1905", true);
  daemon.images = R"([{"Id":"sha256:c37a1905aa","RepoTags":["team/app:2"]}])";
  daemon.networks["net1"] = R"({"Name":"net1","Id":"n1","Driver":"bridge"})";
  // The listed id is "web" because the backup inspects by this id, and the canned reply is stored
  // under that key.
  daemon.listed = R"([{"Id":"web"}])";
  struct Case {
    bool all;
    std::string failing;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> one = {"containerInspect web", "imageList", "networkInspect net1",
                                        "volumeInspect vol1"};
  // The first n requests, the failing one being the last: upTo(2) is containerInspect web,
  // imageList. Comparing with this shows that nothing more is asked after a failure.
  auto upTo = [&](std::size_t n) { return std::vector<std::string>(one.begin(), one.begin() + n); };
  const std::vector<Case> cases = {
      {false, "containerInspect web", upTo(1)},
      {false, "imageList", upTo(2)},
      {false, "networkInspect net1", upTo(3)},
      {false, "volumeInspect vol1", upTo(4)},
      {true, "containerList all", {"containerList all"}},
  };
  // Makes the run over all containers ask for "containerList all" instead of "containerList".
  options.stopped = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    daemon.failing = c.failing;
    daemon.calls.clear();
    std::string printed;
    auto st = run(c.all, printed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Error response from daemon: no " + c.failing);
    EXPECT_EQ(daemon.calls, c.calls);
    // The cases share this directory, so a file left by one would also fail those after it.
    EXPECT_TRUE(std::filesystem::is_empty(out));
  }

  // With nothing failing, the same requests in the same order, and the
  // network's definition recorded.
  daemon.failing.clear();
  daemon.calls.clear();
  std::string printed;
  auto st = run(true, printed);
  // No definition is stored for vol1, so its request gets an empty optional, and the backup
  // succeeds all the same.
  ASSERT_TRUE(st) << st.error().message;
  std::vector<std::string> all = {"containerList all"};
  all.insert(all.end(), one.begin(), one.end());
  EXPECT_EQ(daemon.calls, all);
  auto record =
      description::decodeDescription(testing::readFileOrDie(out + "/team_app-2-web.backup.json"));
  ASSERT_TRUE(record) << record.error().message;
  ASSERT_TRUE(record->Networks);
  const json::Value* net = record->Networks->find("net1");
  ASSERT_NE(net, nullptr);
  // The daemon's definition sits under "Network" inside the entry for net1. Both lookups return
  // null when the key is missing, so they are asserted before the pointers are used.
  ASSERT_NE(net->find("Network"), nullptr);
  EXPECT_EQ(net->find("Network")->textOf("Driver"), "bridge");
}

}  // namespace
}  // namespace berthstow::backup
