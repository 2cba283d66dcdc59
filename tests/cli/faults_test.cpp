// Faults met from outside, through the built binary: a daemon that
// misbehaves, a disk that fills, an archive that is damaged, a tree that
// changes while it is read. Each ends with a clear error and exit status
// 255, and nothing is claimed that did not happen: "Created backup:" only
// after a whole file list or archive, no restore step after a failure.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_engine.h"
#include "support/runner.h"
#include "support/tar_builder.h"

namespace berthstow::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The first twelve digits, 4f1c2a9b7d3e, are what the "Creating backup of web (...)" lines below
// expect, so a change here has to be made there too.
constexpr const char* kBackupId =
    "4f1c2a9b7d3e5f60718293a4b5c6d7e8f90123456789abcdef0123456789abcd";
// A different ID from the one in the backup, so the output and the routes of a restore show which
// container was meant.
constexpr const char* kNewId = "9a8b7c6d5e4f30211203a4b5c6d7e8f90123456789abcdef0123456789abcdef";
const std::string kNewInspectPath = std::string("/v1.36/containers/") + kNewId + "/json";
const std::string kStartPath = std::string("/v1.36/containers/") + kNewId + "/start";
// The text names the standard socket path, whatever path a test hands to the runner.
const std::string kCannotConnect =
    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
    "running?";

Reply reply(std::string body, int status = 200, std::string contentType = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// Works on a copy, so a test can use the same reply whole and cut. The cases below count from the
// start of the reply, headers included: 9 falls in the status line, 40 in the headers, 120 in the
// body.
Reply cutAfter(Reply r, long bytes) {
  r.truncateAfter = bytes;
  return r;
}

// For replies the normal fields cannot express: bytes that are not HTTP, broken framing, or a
// whole reply with hand-written headers. Status and body keep their defaults.
Reply raw(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

// The reply itself arrives whole; it is the client's next request that finds nobody listening.
// Cases built with this therefore expect kCannotConnect and not a broken reply.
Reply lastReply(Reply r) {
  r.stopServing = true;
  return r;
}

// A tar archive ends in two zero blocks of 512 bytes, 1024 in all. The size test has to come
// first: for a shorter string the subtraction would wrap around and substr would throw.
bool endsWithTrailer(const std::string& bytes) {
  return bytes.size() >= 1024 && bytes.substr(bytes.size() - 1024) == std::string(1024, '\0');
}

// A failed ASSERT returns from this helper alone. The caller runs on, with the failure recorded,
// so a test that depends on the command can fail again further down.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A mount namespace of the test's own, so that the small file systems and
// bind mounts below vanish with the test process whatever happens. It has
// to be made while the process has one thread.
struct PrivateMounts {
  // unshare moves the calling thread, and threads or processes started afterwards inherit the new
  // namespace; a thread that already ran would stay in the old one. The recursive MS_PRIVATE
  // remount is needed because mounts may be shared between namespaces, and the ones made here
  // would then show up outside.
  PrivateMounts() {
    ok = ::unshare(CLONE_NEWNS) == 0 &&
         ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    // The && stops at the first failure, so errno still belongs to the call that failed.
    if (!ok) error = std::strerror(errno);
  }
  bool ok = false;
  std::string error;
};

// A fresh directory with a small tmpfs on it.
class SmallDisk {
 public:
  // The constructor cannot return an error, so a failed mount is only remembered. Callers have to
  // assert mounted() first, or they would go on to work in the plain directory underneath, which
  // has no size limit.
  explicit SmallDisk(const std::string& options) {
    mounted_ = ::mount("none", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // This runs before dir_ is destroyed, so the directory is no longer a mount point when its own
    // clean-up comes. MNT_DETACH takes the mount away even if something still has a file open on
    // it.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Fills a tmpfs until only `freeBytes` (whole pages) are left.
void fill(const SmallDisk& disk, long freeBytes) {
  // "keep" reserves the room first, "fill" then takes the rest until head fails for lack of space,
  // and removing "keep" gives back just the reserved pages. The 100000000 bytes only have to
  // exceed the disk. The semicolon lets the expected failure of head pass, so the status sh checks
  // is that of rm. With freeBytes 0 nothing is reserved and the disk ends up full.
  sh("cd '" + disk.path() + "' && head -c " + std::to_string(freeBytes) +
     " /dev/zero > keep && { head -c 100000000 /dev/zero > fill 2>/dev/null; rm keep; }");
}

json bindMount(const std::string& source, const std::string& destination) {
  return {{"Type", "bind"}, {"Source", source}, {"Destination", destination},
          {"Mode", ""},     {"RW", true},       {"Propagation", "rprivate"}};
}

// The name carries the leading slash the daemon uses, while the messages and file names expected
// below say plain "web".
json inspection(const std::string& image, json mounts) {
  return {{"Id", kBackupId},
          {"Name", "/web"},
          {"Config", {{"Image", image}, {"Cmd", {"sleep", "60"}}}},
          {"HostConfig", {{"PortBindings", json::object()}}},
          {"Mounts", std::move(mounts)}};
}

// Members are built before SetUp runs, which is why the namespace is a member and SetUp merely
// checks that it was made. A failed check there keeps the test body from running.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(privateMounts.ok) << privateMounts.error; }

  RunResult run(std::vector<std::string> args, const std::string& dir) {
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = dir;
    return runBerthstow(args, o);
  }

  PrivateMounts privateMounts;  // first: before the fake engine's thread starts
  FakeEngine fake;
  TempDir cwd;
  TempDir data;
};

// ---- The daemon ----------------------------------------------------------

const std::string kInspectRoute = "/v1.36/containers/web/json";

// Each case spoils one reply and runs the backup with and without --tar. Whatever the point of
// failure, the output is fixed, the status is 255 and the working directory stays empty.
TEST_F(Faults, DaemonFaultsEndTheBackupBeforeAnyFileIsWritten) {
  const std::string body = inspection("nginx", json::array()).dump();
  const std::string creating = "Creating backup of web (nginx, 4f1c2a9b7d3e)\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string route;  // the request whose reply goes wrong
    Reply fault;
    std::string out;  // exact output; with a trailing "*" only its start
  };
  // The expected text shows how far the run got: faults in the image list come after a good
  // inspection and so follow the "Creating backup" line, while faults in the inspection do not.
  // The oversized error body has 3 << 20 = 3145728 bytes, of which the message may show the first
  // 1 << 20 = 1048576.
  const std::vector<Case> cases = {
      {"inspection cut in the status line",
       {"web"},
       kInspectRoute,
       cutAfter(reply(body), 9),
       "error during connect: *"},
      {"inspection cut in the headers",
       {"web"},
       kInspectRoute,
       cutAfter(reply(body), 40),
       "error during connect: *"},
      {"inspection cut in the body",
       {"web"},
       kInspectRoute,
       cutAfter(reply(body), 120),
       "error during connect: *"},
      {"inspection answered by something else",
       {"web"},
       kInspectRoute,
       raw("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"),
       "error during connect: *"},
      {"inspection with a broken status line",
       {"web"},
       kInspectRoute,
       raw("HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\n{}"),
       "error during connect: *"},
      {"inspection error body over a mebibyte",
       {"web"},
       kInspectRoute,
       reply(std::string(3 << 20, 'e'), 500, "text/plain"),
       "Error response from daemon: " + std::string(1 << 20, 'e') + "\n"},
      {"inspection that is not JSON",
       {"web"},
       kInspectRoute,
       reply("<html>gateway</html>", 200, "text/html"),
       "error decoding reply of GET /containers/web/json: *"},
      {"image list cut in the body",
       {"web"},
       "/v1.36/images/json",
       cutAfter(reply(R"([{"Id":"sha256:1","RepoTags":["nginx:latest"]}])"), 100),
       creating + "error during connect: *"},
      {"image list that is not JSON",
       {"web"},
       "/v1.36/images/json",
       reply("[{\"Id\":"),
       creating + "error decoding reply of GET /images/json: *"},
      {"socket gone after the inspection",
       {"web"},
       kInspectRoute,
       lastReply(reply(body)),
       creating + kCannotConnect + "\n"},
      {"socket gone after the container list",
       {"--all"},
       "/v1.36/containers/json",
       lastReply(reply(R"([{"Id":"web"}])")),
       kCannotConnect + "\n"},
      {"inspection with broken chunk framing",
       {"web"},
       kInspectRoute,
       raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"),
       "error during connect: *"},
      {"inspection answered by an interim reply alone",
       {"web"},
       kInspectRoute,
       raw("HTTP/1.1 100 Continue\r\n\r\n"),
       "error during connect: *"},
      {"container list cut in the body",
       {"--all"},
       "/v1.36/containers/json",
       cutAfter(reply(R"([{"Id":"web"},{"Id":"db"}])"), 90),
       "error during connect: *"},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"", "--tar"}) {
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      // A new engine for every run, because a case may have told the last one to stop serving.
      FakeEngine engine;
      engine.on("GET", kInspectRoute, reply(body));
      engine.on("GET", "/v1.36/images/json", reply("[]"));
      // Registered last, because for the inspection and the image list it has to take the place of
      // the good reply set just above.
      engine.on("GET", c.route, c.fault);
      std::vector<std::string> args = {"backup"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (!mode.empty()) args.push_back(mode);
      RunOptions o;
      o.socket = engine.socketPath();
      o.cwd = cwd.path();
      RunResult r = runBerthstow(args, o);
      EXPECT_EQ(r.status, 255);
      // The part after the star is wording the test leaves open, but it must stay on one line. For
      // creating + "error during connect: *" the expectation holds one newline, so the output must
      // hold exactly two.
      if (c.out.ends_with('*')) {
        EXPECT_THAT(r.out, StartsWith(c.out.substr(0, c.out.size() - 1)));
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'),
                  std::count(c.out.begin(), c.out.end(), '\n') + 1)
            << r.out;
      } else {
        EXPECT_EQ(r.out, c.out);
      }
      // All runs share this directory, so a file left behind by one case makes the later ones fail
      // as well; the first failure is the one to look at.
      EXPECT_TRUE(listDir(cwd.path()).empty());
    }
  }
}

// A daemon may close a kept-alive connection between two requests; the
// next request then goes out on a new one.
TEST_F(Faults, ConnectionClosedBetweenRequestsIsOpenedAgain) {
  // The reply is complete and has no "Connection: close" header, so the client gets no notice that
  // the connection will not last.
  const std::string body = inspection("nginx", json::array()).dump();
  fake.on("GET", kInspectRoute,
          raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body));
  // The tag 1.25 appears in the expected file name, which shows that the second request was
  // answered and its reply used.
  fake.on("GET", "/v1.36/images/json", reply(R"([{"Id":"nginx","RepoTags":["nginx:1.25"]}])"));
  RunResult r = run({"backup", "web"}, cwd.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(
      r.out,
      "Creating backup of web (nginx, 4f1c2a9b7d3e)\nCreated backup: nginx-1.25-web.backup.json\n");
}

// Adds a daemon that can carry a whole restore through, so each test has to spoil only the one
// thing it is about.
class RestoreFaults : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    // Stands for the directory behind the new container's volume. Tests look here to see whether a
    // restore wrote anything.
    fresh = data / "new";
    fs::create_directory(fresh);
    serve(fake);
  }

  // A daemon that has the image and creates, shows and starts the new
  // container.
  void serve(FakeEngine& engine) const {
    // An image inspection that succeeds means no pull. A test that wants a pull replaces this
    // reply with a 404.
    engine.on("GET", "/v1.36/images/app:1/json", reply("{}"));
    engine.on("POST", "/v1.36/containers/create",
              reply(R"({"Id":")" + std::string(kNewId) + R"(","Warnings":null})", 201));
    engine.on("GET", kNewInspectPath, inspectReply());
    engine.on("POST", kStartPath, reply("", 204));
  }

  // The destination /data is what ties the two sides together: the description saves /old/_data
  // for it and this reply gives `fresh`, so the entry /old/_data/f ends up as `fresh`/f.
  Reply inspectReply() const {
    return reply(
        json{{"Id", kNewId},
             {"Mounts", {{{"Type", "volume"}, {"Source", fresh}, {"Destination", "/data"}}}}}
            .dump());
  }

  // Holds just what these restores need: a name, an image that serve() knows, no ports, and one
  // volume whose destination matches the mount in inspectReply().
  static std::string description() {
    return json{
        {"Name", "/web"},
        {"Config", {{"Image", "app:1"}}},
        {"PortMap", json::object()},
        {"Mounts", {{{"Type", "volume"}, {"Source", "/old/_data"}, {"Destination", "/data"}}}}}
        .dump();
  }

  // The description, the saved mount source and one file in it.
  static std::string smallArchive() {
    return tarMember({.name = "container.json", .mode = 0600, .data = description()}) +
           tarMember({.type = '5', .name = "/old/_data", .mode = 0755}) +
           tarMember({.name = "/old/_data/f", .data = "contents"}) + tarTrailer();
  }

  RunResult restore(const std::string& bytes, std::vector<std::string> extra = {}) {
    return restoreWith(fake, bytes, std::move(extra));
  }
  // Rewrites web.tar on each call and passes it as a relative name, which is why the expected
  // messages say "web.tar" with no directory. It takes the engine as an argument so that a case
  // can bring its own.
  RunResult restoreWith(const FakeEngine& engine, const std::string& bytes,
                        std::vector<std::string> extra = {}) {
    writeFileOrDie(cwd / "web.tar", bytes);
    std::vector<std::string> args = {"restore", "web.tar"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions o;
    o.socket = engine.socketPath();
    o.cwd = cwd.path();
    return runBerthstow(args, o);
  }

  std::string fresh;
};

TEST_F(RestoreFaults, DaemonFaultsStopTheRestoreWhereTheyHappen) {
  // The cut at 1500 falls before the 2000 spaces are through, so neither the JSON status nor the
  // closing chunk ever arrives. The client cannot take what it has for a finished pull.
  Reply stream = reply(std::string(2000, ' ') + R"({"status":"Downloading"})");
  stream.chunked = true;
  // Everything a run prints between the creation and the first later request that can fail; cases
  // that fail after the creation expect their error directly behind it.
  const std::string created =
      "Restoring Container: web\nCreated Container with ID: " + std::string(kNewId) +
      "\nOld Mount (type volume) /old/_data -> /data\n";
  struct Case {
    const char* what;
    std::string method, route;
    Reply fault;
    std::string tail;  // the end of the output; a trailing "*" stands for the rest of one line
    // Makes the image inspection answer 404, so that the pull happens. The case whose own fault is
    // a 404 on that inspection does not need the flag.
    bool pulls = false;
    // Set when the failure comes after a container was made. Cases whose faulty route is the
    // creation itself count as having asked for it without the flag.
    bool creates = false;
  };
  const std::vector<Case> cases = {
      {"pull stream cut short", "POST", "/v1.36/images/create", cutAfter(stream, 1500),
       "Pulling Image: app:1\nerror during connect: *", true},
      {"pull answered by something else", "POST", "/v1.36/images/create", raw("garbage\r\n\r\n"),
       "Pulling Image: app:1\nerror during connect: *", true},
      {"socket gone after the image inspection", "GET", "/v1.36/images/app:1/json",
       lastReply(reply("", 404)), "Pulling Image: app:1\n" + kCannotConnect + "\n"},
      {"creation cut in the body", "POST", "/v1.36/containers/create",
       cutAfter(reply(R"({"Id":")" + std::string(kNewId) + R"("})", 201), 100),
       "Restoring Container: web\nerror during connect: *"},
      {"creation reply that is not JSON", "POST", "/v1.36/containers/create",
       reply("created", 201, "text/plain"),
       "Restoring Container: web\nerror decoding reply of POST /containers/create?name=web: *"},
      {"creation error body over a mebibyte", "POST", "/v1.36/containers/create",
       reply(std::string(2 << 20, 'c'), 409, "text/plain"),
       "Restoring Container: web\nError response from daemon: " + std::string(1 << 20, 'c') + "\n"},
      {"socket gone after the creation", "POST", "/v1.36/containers/create",
       lastReply(reply(R"({"Id":")" + std::string(kNewId) + R"("})", 201)),
       created + kCannotConnect + "\n", false, true},
      {"new container's inspection cut short", "GET", kNewInspectPath,
       cutAfter(inspectReply(), 150), created + "error during connect: *", false, true},
      {"new container's inspection that is not JSON", "GET", kNewInspectPath, reply("{\"Id\""),
       created + "error decoding reply of GET /containers/" + kNewId + "/json: *", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEngine engine;
    serve(engine);
    // These two go in after serve(), whose good replies they have to replace, and the fault comes
    // last.
    if (c.pulls) engine.on("GET", "/v1.36/images/app:1/json", reply("", 404));
    engine.on(c.method, c.route, c.fault);
    // With --start given, the absence of a start request below means the failure stopped it, not
    // that nobody asked for it.
    RunResult r = restoreWith(engine, smallArchive(), {"--start"});
    EXPECT_EQ(r.status, 255);
    // A failure after the creation ends with the line that says how to
    // remove the incomplete container.
    std::string out = r.out;
    if (out.find("Created Container with ID:") != std::string::npos) {
      EXPECT_THAT(out, EndsWith(incompleteRestoreLine("web")));
      // EXPECT_THAT does not stop the test when the line is missing, so the subtraction is bounded
      // by the length of the output and cannot wrap around.
      out.resize(out.size() - std::min(out.size(), incompleteRestoreLine("web").size()));
    }
    if (c.tail.ends_with('*')) {
      const std::string head = c.tail.substr(0, c.tail.size() - 1);
      EXPECT_THAT(out, HasSubstr(head));
      // The first newline after the fixed part has to be the last character, so the error is one
      // line and nothing follows it. For example, with "error during connect: EOF\n" at the end,
      // the newline found is at size() - 1.
      EXPECT_EQ(out.find('\n', out.find(head) + head.size()), out.size() - 1) << out;
    } else {
      EXPECT_THAT(out, EndsWith(c.tail));
    }
    // This does not match "Restoring Container: web", because there the colon comes after the
    // second word. It matches only the lines printed for single entries.
    EXPECT_THAT(r.out, Not(HasSubstr("Restoring:")));
    EXPECT_THAT(r.out, Not(HasSubstr("Starting container:")));
    auto requested = [&](const std::string& path) {
      auto all = engine.requests();
      return std::any_of(all.begin(), all.end(), [&](const Request& q) { return q.path == path; });
    };
    EXPECT_EQ(requested("/v1.36/containers/create"),
              c.creates || c.route == "/v1.36/containers/create");
    EXPECT_FALSE(requested(kStartPath));
    EXPECT_TRUE(fs::is_empty(fresh));
  }
}

// ---- The archive ---------------------------------------------------------

// An archive cut at every block boundary, and inside blocks: the first pass
// refuses each one, so nothing is asked of the daemon and nothing is written.
TEST_F(RestoreFaults, TruncatedArchivesAreRefusedBeforeAnythingIsCreated) {
  // A cut at one of these offsets leaves whole entries with no end marker, which is a different
  // error from a cut inside an entry.
  std::vector<std::size_t> boundaries;  // where an entry, or the trailer, begins
  std::string bytes;
  // Called once for each entry together with the extended header that belongs to it. The offset
  // between the two is thus no boundary, and a cut there counts as an unexpected end.
  auto add = [&](const std::string& member) {
    boundaries.push_back(bytes.size());
    bytes += member;
  };
  add(tarMember({.name = "container.json", .mode = 0600, .data = description()}));
  add(tarMember({.type = '5', .name = "/old/_data"}));
  // 700 bytes need two data blocks after the header block, so cuts 512 and 1024 bytes into this
  // entry land on block edges and are still inside the entry.
  add(tarMember({.name = "/old/_data/f", .data = std::string(700, 'f')}));
  // The path is longer than the 100 bytes of the header's name field, so it travels in the
  // extended header, and the name "ignored" must give way to it.
  add(paxMember(paxRecord("path", "/old/_data/" + std::string(120, 'p'))) +
      tarMember({.name = "ignored", .data = "pax"}));
  boundaries.push_back(bytes.size());
  boundaries.push_back(bytes.size() + kTarBlock);  // one zero block of two
  bytes += tarTrailer();

  const std::string incomplete = "web.tar: incomplete archive: no end-of-archive marker\n";
  // The condition keeps the cut below the full size: the last round starts at the second zero
  // block. Offset 0, an empty file, is included and counts as a boundary.
  for (std::size_t block = 0; block * kTarBlock < bytes.size(); ++block) {
    for (std::size_t within : {std::size_t{0}, std::size_t{100}}) {
      const std::size_t cut = block * kTarBlock + within;
      SCOPED_TRACE(cut);
      const bool atBoundary =
          std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
      // The fixture's engine serves all rounds, so old requests have to go before the check that
      // none were made.
      fake.clearRequests();
      RunResult r = restore(bytes.substr(0, cut), {"--start"});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, atBoundary ? incomplete : "tar: unexpected end of archive\n");
      EXPECT_TRUE(fake.requests().empty());
      EXPECT_TRUE(fs::is_empty(fresh));
    }
  }
  // Without this, an archive that was bad from the start would let all the refusals above pass for
  // the wrong reason.
  ASSERT_EQ(restore(bytes).status, 0) << "the whole archive restores";
}

TEST_F(RestoreFaults, DamagedHeadersAreRefusedBeforeAnythingIsCreated) {
  // Two good entries come first, so the damage sits at a non-zero offset and the reported offset
  // can be told apart from a default. It also shows that a sound description does not start the
  // restore early.
  const std::string head =
      tarMember({.name = "container.json", .mode = 0600, .data = description()}) +
      tarMember({.type = '5', .name = "/old/_data"});
  const std::string at = std::to_string(head.size());
  const std::string good = tarMember({.name = "/old/_data/f", .data = "x"});
  // The field is an offset into the 512-byte header: 0 is the name, 100 the mode, 124 the size and
  // 148 the checksum. Resealing makes the checksum fit the changed header; otherwise the checksum
  // error would hide the field error under test.
  auto patched = [&](std::size_t field, const std::string& value, bool reseal = true) {
    std::string bytes = head + good + tarTrailer();
    patchHeader(bytes, head.size(), field, value, reseal);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string out;
  };
  // Malformed records are reported at the extended header itself, bad values at the entry they
  // apply to, two blocks later: one for the header, one for its records. "99 path=/x\n" claims 99
  // bytes and has 11; "13 path=/xyz!" has exactly the 13 it claims but ends in "!". A size of 1LL
  // << 40, or 1099511627776, is well formed, so it fails only because the data is not there.
  const std::vector<Case> cases = {
      {"checksum", patched(0, "X", false), "tar: invalid header checksum at offset " + at + "\n"},
      {"checksum field not octal", patched(148, "00x000", false),
       "tar: invalid header checksum at offset " + at + "\n"},
      {"size not octal", patched(124, "0000000009x"),
       "tar: invalid size field in the header at offset " + at + "\n"},
      {"mode not octal", patched(100, "06x4"),
       "tar: invalid mode field in the header at offset " + at + "\n"},
      {"negative size", head + tarMember({.name = "/old/_data/f", .size = -1}) + tarTrailer(),
       "tar: negative size -1 in the header at offset " + at + "\n"},
      {"size beyond any file",
       head + tarMember({.name = "/old/_data/f", .size = 1LL << 40}) + tarTrailer(),
       "tar: unexpected end of archive\n"},
      {"uid beyond 64 bits",
       head + paxMember(paxRecord("uid", "99999999999999999999")) + good + tarTrailer(),
       "tar: invalid uid \"99999999999999999999\" in the extended header at offset " +
           std::to_string(head.size() + 2 * kTarBlock) + "\n"},
      {"pax record longer than its header", head + paxMember("99 path=/x\n") + good + tarTrailer(),
       "tar: invalid extended header at offset " + at +
           ": a record length reaches beyond the header\n"},
      {"pax record without a newline", head + paxMember("13 path=/xyz!") + good + tarTrailer(),
       "tar: invalid extended header at offset " + at + ": a record does not end in a newline\n"},
      {"pax size that is not a number",
       head + paxMember(paxRecord("size", "12e3")) + good + tarTrailer(),
       "tar: invalid size \"12e3\" in the extended header at offset " +
           std::to_string(head.size() + 2 * kTarBlock) + "\n"},
      {"pax size of a terabyte",
       head + paxMember(paxRecord("size", "1099511627776")) + good + tarTrailer(),
       "tar: unexpected end of archive\n"},
      {"long name claiming 2 MiB",
       head + tarMember({.type = 'L', .name = "././@LongLink", .size = 2 << 20}) + good +
           tarTrailer(),
       "tar: extended header of 2097152 bytes at offset " + at + " is larger than 1048576 bytes\n"},
      {"description claiming a terabyte",
       paxMember(paxRecord("size", "1099511627776")) +
           tarMember({.name = "container.json", .data = "{}"}) + tarTrailer(),
       "refusing to read \"container.json\": the description is larger than 67108864 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clearRequests();
    RunResult r = restore(c.bytes, {"--start"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(fs::is_empty(fresh));
  }
}

TEST_F(RestoreFaults, ArchiveThatCannotBeReadIsNamedInTheError) {
  // A directory can be opened for reading, and it is the read that fails, so the message begins
  // with "read" and not "open".
  fs::create_directory(cwd / "dir.tar");
  RunResult r = run({"restore", "dir.tar"}, cwd.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "read dir.tar: Is a directory\n");
  EXPECT_TRUE(fake.requests().empty());
}

// Numbers the reader accepts but the system cannot take as they stand: they
// must not be cut down to some other owner or device.
TEST_F(RestoreFaults, IdsAndDeviceNumbersOutOfRangeAreRefused) {
  struct Case {
    const char* what;
    std::string member;
    std::string error;
  };
  // Cut to 32 bits, 4294968296 would become 1000 and the major number 4294967297 would become 1,
  // both plausible values for something else. 4294967295 is (uid_t)-1, which chown takes as "leave
  // the owner alone". In the first case the extended header must win over the uid 7 in the plain
  // one.
  const std::vector<Case> cases = {
      {"uid beyond 32 bits",
       paxMember(paxRecord("uid", "4294968296")) + tarMember({.name = "/old/_data/f", .uid = 7}),
       "user ID 4294968296 is out of range"},
      {"uid that chown reads as no change", tarMember({.name = "/old/_data/f", .uid = 4294967295}),
       "user ID 4294967295 is out of range"},
      {"negative gid", tarMember({.name = "/old/_data/f", .gid = -2}),
       "group ID -2 is out of range"},
      {"device major beyond 32 bits",
       tarMember({.type = '3', .name = "/old/_data/f", .major = (1LL << 32) + 1, .minor = 3}),
       "device number 4294967297,3 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case restores to the same path, so the directory is made anew to keep one case from
    // answering for another.
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    RunResult r =
        restore(tarMember({.name = "container.json", .mode = 0600, .data = description()}) +
                    tarMember({.type = '5', .name = "/old/_data"}) + c.member + tarTrailer(),
                {"--start"});
    EXPECT_EQ(r.status, 255);
    // Unlike a damaged header, these values pass the first reading and are refused when their
    // entry's turn comes. The container exists by then, so the output ends with the line about
    // removing it.
    EXPECT_THAT(r.out, EndsWith("Restoring: /old/_data/f\nrefusing to restore \"/old/_data/f\": " +
                                c.error + "\n" + incompleteRestoreLine("web")));
    EXPECT_FALSE(fs::exists(fresh + "/f"));
    EXPECT_THAT(r.out, Not(HasSubstr("Starting container:")));
  }
}

// ---- The disk ------------------------------------------------------------

TEST_F(Faults, FullWorkingDirectoryFailsTheBackupWithoutCreatedLine) {
  sh("printf 0123456789 > '" + data.path() + "/f'");
  fake.on("GET", kInspectRoute,
          reply(inspection("nginx:latest", {bindMount(data.path(), "/data")}).dump()));
  const std::string creating = "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\n";

  // No room for the description.
  {
    // The size is a single page, which `fill` takes up, so even the short description finds no
    // room.
    SmallDisk disk("size=4k");
    ASSERT_TRUE(disk.mounted());
    fill(disk, 0);
    RunResult r = run({"backup", "web"}, disk.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, creating + "write nginx-latest-web.backup.json: No space left on device\n");
    // Only the filler remains: the failed write must not leave an empty or partial description
    // behind.
    EXPECT_EQ(listDir(disk.path()), std::vector<std::string>{"fill"});
  }

  // Room for every entry of the archive but not for its trailer: the
  // description entry and the file fill two pages exactly.
  {
    // A first run on an ordinary disk measures the description, whose size the sum below needs.
    TempDir probe;
    ASSERT_EQ(run({"backup", "web"}, probe.path()).status, 0);
    const std::size_t description = fs::file_size(probe / "nginx-latest-web.backup.json");
    // Data is rounded up to whole blocks, so a description of 700 bytes counts as (700 + 511) /
    // 512 * 512 = 1024. The four terms are the description's header, its data, the header of the
    // mount source and the header of f.
    const std::size_t entries = kTarBlock + (description + kTarBlock - 1) / kTarBlock * kTarBlock +
                                kTarBlock /* the mount source */ + kTarBlock /* f's header */;
    ASSERT_LT(entries, 8192u);
    // All terms of `entries` are multiples of 512, so f fills its last block and the entries come
    // to 8192 bytes with no padding. If `entries` were 2048, f would get 6144.
    sh("head -c " + std::to_string(8192 - entries) + " /dev/zero | tr '\\0' x > '" + data.path() +
       "/f'");
    SmallDisk disk("size=64k");
    ASSERT_TRUE(disk.mounted());
    // An older, complete archive of the same container, which the failed
    // run must leave as it was.
    ASSERT_EQ(run({"backup", "web", "--tar"}, disk.path()).status, 0);
    const std::string older = readFileOrDie(disk / "nginx-latest-web.tar");
    // Two free pages hold the entries exactly, so it is the 1024 bytes of the trailer that run out
    // of space. The older archive is written before this, while there is still room.
    fill(disk, 8192);
    RunResult r = run({"backup", "web", "--tar"}, disk.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, creating + "write nginx-latest-web.tar: No space left on device\n");
    EXPECT_EQ(readFileOrDie(disk / "nginx-latest-web.tar"), older);
    EXPECT_EQ(listDir(disk.path()), (std::vector<std::string>{"fill", "nginx-latest-web.tar"}));
  }
}

TEST_F(RestoreFaults, FullTargetStopsTheRestoreAtTheEntryThatDoesNotFit) {
  struct Case {
    const char* what;
    std::string options;
    std::string entries;
    std::string last;  // the entry that fails
    std::string error;
  };
  // On a tmpfs the root directory takes one inode, so with nr_inodes=2 the file "small" uses the
  // last one and the next entry cannot be created. The first case runs out of pages instead: 200
  // KiB against 64 KiB. NEW stands for the mount path, which is known only once the disk exists.
  const std::vector<Case> cases = {
      {"no room for the data", "size=64k",
       tarMember({.name = "/old/_data/small", .data = "fits"}) +
           tarMember({.name = "/old/_data/big", .data = std::string(200 * 1024, 'b')}),
       "/old/_data/big", "write NEW/big: No space left on device"},
      {"no inode for a directory", "size=64k,nr_inodes=2",
       tarMember({.name = "/old/_data/small", .data = "fits"}) +
           tarMember({.type = '5', .name = "/old/_data/dir"}),
       "/old/_data/dir", "mkdir NEW/dir: No space left on device"},
      {"no inode for a file", "size=64k,nr_inodes=2",
       tarMember({.name = "/old/_data/small", .data = "fits"}) +
           tarMember({.name = "/old/_data/other", .data = "x"}),
       "/old/_data/other", "open NEW/other: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SmallDisk disk(c.options);
    ASSERT_TRUE(disk.mounted());
    FakeEngine engine;
    serve(engine);
    engine.on(
        "GET", kNewInspectPath,
        reply(json{
            {"Id", kNewId},
            {"Mounts", {{{"Type", "volume"}, {"Source", disk.path()}, {"Destination", "/data"}}}}}
                  .dump()));
    std::string error = c.error;
    error.replace(error.find("NEW"), 3, disk.path());
    const std::string archive =
        tarMember({.name = "container.json", .mode = 0600, .data = description()}) +
        tarMember({.type = '5', .name = "/old/_data", .mode = 0755}) + c.entries + tarTrailer();
    RunResult r = restoreWith(engine, archive, {"--start"});
    EXPECT_EQ(r.status, 255);
    // The archive is input only, so a failed restore must leave it byte for byte as it was.
    EXPECT_EQ(readFileOrDie(cwd / "web.tar"), archive);
    EXPECT_THAT(r.out, EndsWith("Restoring: /old/_data/small\nCreated as: " + disk.path() +
                                "/small\nRestoring: " + c.last + "\n" + error + "\n" +
                                incompleteRestoreLine("web")));
    // Entries restored before the failure stay in place and complete; the restore stops but does
    // not undo them.
    EXPECT_EQ(readFileOrDie(disk / "small"), "fits");
    for (const auto& q : engine.requests()) EXPECT_NE(q.path, kStartPath);
  }
}

// ---- The tree being backed up --------------------------------------------

// Holds the binary at the moment it opens a marked path, or reads the names
// of a marked directory, runs an action while the binary waits, then lets
// the call go on or fail with EPERM. The walk cannot run ahead meanwhile, so
// each change lands exactly between two of its steps.
class Gate {
 public:
  enum class At { open, readdir };
  // The defaults do nothing: a rule can deny a call without an action, or act and then let the
  // call go on.
  struct Rule {
    std::string path;
    At at = At::open;
    std::function<void()> action = [] {};
    bool deny = false;
  };

  // Permission events need a class above the plain notification one, hence FAN_CLASS_CONTENT.
  // FAN_REPORT_TID puts the thread's ID in the event where the process ID would stand, and
  // readsAhead() depends on that. An error is kept for add() to report.
  Gate()
      : fd_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID,
                            O_RDONLY | O_LARGEFILE)) {
    if (fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) error_ = std::strerror(errno);
  }
  ~Gate() {
    if (thread_.joinable()) {
      // One byte in the pipe wakes the thread from its endless poll. The join has to come before
      // the descriptors are closed, since the thread uses them until it returns.
      const char c = 's';
      (void)!::write(stop_[1], &c, 1);
      thread_.join();
    }
    // Closing the group lets any call still held go on.
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Returns an error text, empty on success. Rules are armed at once.
  std::string add(Rule rule) {
    if (!error_.empty()) return error_;
    struct stat st;
    // Events carry an open descriptor and no path, so a rule is recognised by device and inode.
    // The path must exist when the rule is added, and a file put in its place later will not
    // match.
    if (::stat(rule.path.c_str(), &st) != 0)
      return "stat " + rule.path + ": " + std::strerror(errno);
    uint64_t mask = rule.at == At::open ? FAN_OPEN_PERM : FAN_ACCESS_PERM;
    // Without FAN_ONDIR the kernel reports nothing for directories, and a rule on one would never
    // fire.
    if (S_ISDIR(st.st_mode)) mask |= FAN_ONDIR;
    if (::fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, rule.path.c_str()) != 0) {
      return "fanotify_mark " + rule.path + ": " + std::strerror(errno);
    }
    {
      // The serving thread may be reading the rules already armed.
      std::lock_guard lock(rulesLock_);
      rules_.push_back({std::move(rule), st.st_dev, st.st_ino, false});
    }
    // Started by the first rule and shared by the later ones. Between the mark and this line an
    // open of the marked path would wait with nobody to answer it.
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    return "";
  }
  // Tests check this after each run: a rule that never fired would mean the planned fault did not
  // happen and the result proves nothing.
  bool allFired() {
    std::lock_guard lock(rulesLock_);
    return fired_ == rules_.size();
  }

 private:
  struct Armed {
    Rule rule;
    dev_t dev;
    ino_t ino;
    bool fired;
  };

  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // After an interrupted poll the code falls through to the read, which returns at once
      // because the group is non-blocking, and the loop begins again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Stopping comes before events still waiting; the destructor releases those by closing the
      // group.
      if (fds[1].revents) return;
      alignas(fanotify_event_metadata) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      // One read may return several events, and each one stands for a call that is blocked until
      // it gets its own answer.
      for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) answer(*m);
    }
  }

  // The threads that read directories ahead of the walk open and list them
  // at times of their own; a rule stands for the walk's own call, so theirs
  // pass untouched.
  static bool readsAhead(pid_t tid) {
    // The thread is held in its call while this runs, so its entry in /proc is there to read. If
    // the name cannot be read, the call is treated as the walk's own.
    std::ifstream comm("/proc/" + std::to_string(tid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "walk-ahead";
  }

  void answer(const fanotify_event_metadata& m) {
    // Allowing is the default, so a call that matches no rule goes on untouched.
    fanotify_response response{m.fd, FAN_ALLOW};
    struct stat st;
    if (m.fd >= 0 && !readsAhead(m.pid) && ::fstat(m.fd, &st) == 0) {
      std::lock_guard lock(rulesLock_);
      for (Armed& a : rules_) {
        const bool kind =
            (m.mask & FAN_OPEN_PERM) ? a.rule.at == At::open : a.rule.at == At::readdir;
        // A rule fires once. Later calls on the same path pass freely, as do calls of the other
        // kind, such as a readdir on a path with an open rule.
        if (a.fired || !kind || a.dev != st.st_dev || a.ino != st.st_ino) continue;
        a.fired = true;
        ++fired_;
        // The caller stays blocked until the response is written, so the change is finished before
        // it goes on. The action runs on the serving thread with the lock held: it must not call
        // add() or allFired(), nor open or list a path in a way that is itself marked, because
        // nobody would be left to answer.
        a.rule.action();
        if (a.rule.deny) response.response = FAN_DENY;
        break;
      }
    }
    (void)!::write(fd_, &response, sizeof response);
    // The kernel opens a descriptor for every event and leaves it to the reader to close. A
    // negative one marks an event without a file, such as a queue overflow.
    if (m.fd >= 0) ::close(m.fd);
  }

  int fd_ = -1;
  // The read end is polled next to the fanotify group; the destructor writes to the other end.
  int stop_[2] = {-1, -1};
  std::string error_;
  std::mutex rulesLock_;
  std::vector<Armed> rules_;
  std::atomic<std::size_t> fired_ = 0;
  std::thread thread_;
};

// Gives the tests a small tree whose walk order is known, so a rule on one path can change another
// that the walk has already listed but not yet reached.
class TreeFaults : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    // Walked as: ., a, a/inner, b, c.
    sh("cd '" + data.path() + "' && mkdir a c && : > a/inner && printf 0123456789 > b");
  }
  void mountsOf(json mounts) {
    fake.on("GET", kInspectRoute, reply(inspection("nginx:latest", std::move(mounts)).dump()));
  }
  const std::string creating = "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\n";
};

// A failure leaves no file at all: no partial archive, no description
// without its file list, no temporary file.
void expectNothingWritten(const std::string& dir, const RunResult& r) {
  EXPECT_THAT(r.out, Not(HasSubstr("Created backup:")));
  EXPECT_TRUE(listDir(dir).empty());
}

// The archive as GNU tar lists it, with each regular file's contents.
std::vector<std::string> archiveListing(const std::string& archive) {
  // The shell gets the script in double quotes, so it may contain single quotes only. Members that
  // are not regular files, and container.json, print an empty last field, so their lines end in a
  // space: a directory /x gives "/x 0 ".
  const std::string script =
      "import sys, tarfile\n"
      "for m in tarfile.open(sys.argv[1]):\n"
      "    data = tarfile.open(sys.argv[1]).extractfile(m).read() if m.isreg() else b''\n"
      "    print(m.name, m.size, data.hex() if m.name != 'container.json' else '')\n";
  std::string out;
  FILE* p = ::popen(("python3 -c \"" + script + "\" '" + archive + "'").c_str(), "r");
  // An empty result also stands for a failure to start the shell, so the caller has to check for
  // it before it removes the first line.
  if (!p) return {};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  std::vector<std::string> lines;
  // Each line ends at its newline; text after the last one would be dropped, but print ends every
  // line with one.
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(out.substr(at, nl - at));
  }
  return lines;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  // The bytes have to be unsigned: a plain char of 0xff could be widened to a negative int and
  // print as "ffffffff", too long for the buffer.
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

TEST_F(TreeFaults, WalkErrorsFailTheBackupInBothModes) {
  const std::string& d = data.path();
  struct Case {
    const char* what;
    Gate::Rule rule;
    std::string error;
  };
  // FAN_DENY makes the held call fail with EPERM, which is where "Operation not permitted" comes
  // from. The first two cases use the same directory but fail at different steps, and the message
  // has to name the right one.
  const std::vector<Case> cases = {
      {"a directory that cannot be opened",
       {.path = d + "/c", .deny = true},
       "open " + d + "/c: Operation not permitted"},
      {"a directory whose names cannot be read",
       {.path = d + "/c", .at = Gate::At::readdir, .deny = true},
       "readdir " + d + "/c: Operation not permitted"},
      {"a file that cannot be opened",
       {.path = d + "/b", .deny = true},
       "open " + d + "/b: Operation not permitted"},
  };
  mountsOf({bindMount(d, "/data")});
  for (const auto& c : cases) {
    for (const std::string mode : {"", "--tar"}) {
      // JSON mode opens no file.
      if (mode.empty() && c.rule.path == d + "/b") continue;
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      // Rules fire once, so every run needs a gate of its own.
      Gate gate;
      ASSERT_EQ(gate.add(c.rule), "");
      std::vector<std::string> args = {"backup", "web"};
      if (!mode.empty()) args.push_back(mode);
      RunResult r = run(args, cwd.path());
      EXPECT_TRUE(gate.allFired());
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, creating + c.error + "\n");
      expectNothingWritten(cwd.path(), r);
    }
  }
}

// A running container's files change while the backup reads them: what
// vanished is left out, what changed size is stored with the size its header
// records, and each gets a warning, with the count in the last line.
TEST_F(TreeFaults, TreeThatChangesDuringTheWalkIsBackedUpWithWarnings) {
  const std::string& d = data.path();
  const std::string b = d + "/b";
  // Adds a nested directory and a last file, so the walk becomes: ., a, a/inner, b, c, c/deep,
  // c/deep/x, z.
  sh("mkdir '" + d + "/c/deep' && : > '" + d + "/c/deep/x' && printf z > '" + d + "/z'");
  // The actions capture this variable by reference. The table is built once, but each run opens b
  // anew, and the action has to use the descriptor of that run.
  int writer = -1;
  struct Case {
    const char* what;
    std::vector<Gate::Rule> rules;
    std::string warnings;
    std::vector<std::string> archive;  // "name size data-in-hex" after the description
    std::vector<std::string> list;     // the file list after its first line
  };
  const std::string zeros6 = "000000000000";
  // The trigger is always a step before the changed entry is read. Opening a, for instance, comes
  // after the names in the root were read, so b is already listed when it is removed. A removed
  // directory gives one warning, not one for each entry below it. Warnings follow the walk: in the
  // last case z goes first, yet b is reported first. Shrunk to 4 bytes, b is stored as "0123" and
  // six zero bytes, 10 in all.
  const std::vector<Case> cases = {
      {"an entry removed after its directory was read",
       {{.path = d + "/a", .action = [&] { ::unlink(b.c_str()); }}},
       "Warning: " + b + ": vanished before it was read; left out\n",
       {d + " 0 ", d + "/a 0 ", d + "/a/inner 0 ", d + "/c 0 ", d + "/c/deep 0 ",
        d + "/c/deep/x 0 ", d + "/z 1 7a"},
       {d, d + "/a", d + "/a/inner", d + "/c", d + "/c/deep", d + "/c/deep/x", d + "/z"}},
      {"a directory removed after its parent's names were read",
       {{.path = d + "/a", .at = Gate::At::readdir, .action = [&] { sh("rm -r '" + d + "/c'"); }}},
       "Warning: " + d + "/c: vanished before it was read; left out\n",
       {d + " 0 ", d + "/a 0 ", d + "/a/inner 0 ", b + " 10 " + hex("0123456789"), d + "/z 1 7a"},
       {d, d + "/a", d + "/a/inner", b, d + "/z"}},
      {"a file grown after its metadata was read",
       {{.path = b, .action = [&] { (void)!::write(writer, "more", 4); }}},
       "Warning: " + b + ": file changed as we read it: it grew, its first 10 bytes are stored\n",
       {d + " 0 ", d + "/a 0 ", d + "/a/inner 0 ", b + " 10 " + hex("0123456789"), d + "/c 0 ",
        d + "/c/deep 0 ", d + "/c/deep/x 0 ", d + "/z 1 7a"},
       {}},
      {"a file shrunk after its metadata was read",
       {{.path = b, .action = [&] { (void)!::ftruncate(writer, 4); }}},
       "Warning: " + b +
           ": file changed as we read it: it shrank, stored padded with zero bytes to 10 bytes\n",
       {d + " 0 ", d + "/a 0 ", d + "/a/inner 0 ", b + " 10 " + hex("0123") + zeros6, d + "/c 0 ",
        d + "/c/deep 0 ", d + "/c/deep/x 0 ", d + "/z 1 7a"},
       {}},
      {"two changes",
       {{.path = d + "/a", .action = [&] { ::unlink((d + "/z").c_str()); }},
        {.path = b, .action = [&] { (void)!::ftruncate(writer, 0); }}},
       "Warning: " + b +
           ": file changed as we read it: it shrank, stored padded with zero bytes to 10 bytes\n"
           "Warning: " +
           d + "/z: vanished before it was read; left out\n",
       {d + " 0 ", d + "/a 0 ", d + "/a/inner 0 ", b + " 10 " + zeros6 + "00000000", d + "/c 0 ",
        d + "/c/deep 0 ", d + "/c/deep/x 0 "},
       {}},
  };
  mountsOf({bindMount(d, "/data")});
  for (const auto& c : cases) {
    for (const std::string mode : {"", "--tar"}) {
      if (mode.empty() && c.list.empty()) continue;  // JSON mode opens no file
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      // Puts back whatever the last run removed or changed and clears its output, so that every
      // run starts from the same tree.
      sh("cd '" + d + "' && rm -rf c moved-c && mkdir -p c/deep && : > c/deep/x && printf z > z" +
         " && printf 0123456789 > b && rm -f '" + cwd.path() + "'/*");
      // Opened before the gate exists, since an open of b by an action would be held by the very
      // thread that runs the action. O_APPEND makes "more" land after the ten bytes already there.
      writer = ::open(b.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      {
        // The inner scope ends the gate, and with it the serving thread, before the writer is
        // closed, so no action can meet a closed descriptor.
        Gate gate;
        for (const auto& rule : c.rules) ASSERT_EQ(gate.add(rule), "");
        std::vector<std::string> args = {"backup", "web"};
        if (!mode.empty()) args.push_back(mode);
        RunResult r = run(args, cwd.path());
        EXPECT_TRUE(gate.allFired());
        // Changes in a live tree are warnings and not failures: the backup is kept and the status
        // is 0.
        EXPECT_EQ(r.status, 0);
        const std::string name =
            mode.empty() ? "nginx-latest-web.backup.json" : "nginx-latest-web.tar";
        // Each warning is one line, so the number of newlines is the count the last line must
        // show, with "entry" for one and "entries" for more.
        const std::size_t count = std::count(c.warnings.begin(), c.warnings.end(), '\n');
        EXPECT_EQ(r.out, creating + c.warnings + "Created backup: " + name + "\nWarning: " +
                             std::to_string(count) + (count == 1 ? " entry" : " entries") +
                             " changed while the backup ran\n");
        if (mode.empty()) {
          std::string list = "nginx-latest-web.backup.json\n";
          for (const auto& p : c.list) list += p + "\n";
          EXPECT_EQ(readFileOrDie(cwd / "nginx-latest-web.backup.files"), list);
        } else {
          std::vector<std::string> listing = archiveListing(cwd / name);
          ASSERT_FALSE(listing.empty());
          // Drops container.json, the first entry, as the table lists only what follows it.
          listing.erase(listing.begin());
          EXPECT_EQ(listing, c.archive);
          EXPECT_TRUE(endsWithTrailer(readFileOrDie(cwd / name)));
        }
      }
      ::close(writer);
    }
  }
}

// The user name lookup for a file's owner comes between the file's metadata
// read and its open; a private copy of the user database, held at its open,
// lets the test swap the file in that gap. Nothing but the file examined may
// be read into the archive, and the backup must not wait on a pipe.
TEST_F(TreeFaults, FileSwappedBeforeItsOpenIsNotReadThrough) {
  const std::string b = data / "b";
  // Only b itself is mounted, so this file next to it is outside the backup and could get in only
  // through the link.
  const std::string secret = data / "secret";
  // With equal lengths, contents read through the link would fit the header already prepared for
  // b, and the size alone would not give the swap away.
  writeFileOrDie(secret, "SECRET4242");  // as long as b
  TempDir users;
  sh("cp /etc/passwd '" + users.path() + "/passwd'");
  // The copy is a different inode, so the gate marks the copy and never holds other programs that
  // open the real user database.
  ASSERT_EQ(::mount((users / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // Declared after `users`, so it is destroyed first and the copy is no longer mounted when its
  // directory is removed.
  struct Unbind {
    ~Unbind() { ::umount2("/etc/passwd", MNT_DETACH); }
  } unbind;
  mountsOf({bindMount(b, "/b")});

  struct Case {
    const char* what;
    std::function<void()> swap;
    std::string error;
  };
  // The first message is the system's text for ELOOP, which an open that refuses to follow links
  // returns. The pipe has no writer, so a plain blocking open of it would never return; the binary
  // has to open it without waiting and then find that it is not a regular file.
  const std::vector<Case> cases = {
      {"for a link to another file",
       [&] {
         ::unlink(b.c_str());
         (void)!::symlink(secret.c_str(), b.c_str());
       },
       "open " + b + ": Too many levels of symbolic links"},
      {"for a named pipe",
       [&] {
         ::unlink(b.c_str());
         (void)!::mkfifo(b.c_str(), 0644);
       },
       "open " + b + ": no longer a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(b.c_str());
    // The unlink just above has to come first: after the link case, writing to b would overwrite
    // the other file, and after the pipe case it would hang. The chown also belongs before the
    // gate, so that it cannot set the rule off itself.
    sh("printf 0123456789 > '" + b + "' && chown 4242:4242 '" + b + "'");
    Gate gate;
    // The first open of the database after this line triggers the swap, so nothing but the owner
    // lookup may open it before the file does get opened.
    ASSERT_EQ(gate.add({.path = "/etc/passwd", .action = c.swap}), "");
    RunResult r = run({"backup", "web", "--tar"}, cwd.path());
    EXPECT_TRUE(gate.allFired());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, creating + c.error + "\n");
    expectNothingWritten(cwd.path(), r);
  }
}

}  // namespace
}  // namespace berthstow::testing
