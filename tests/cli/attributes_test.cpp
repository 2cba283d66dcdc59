// Extended attributes, ACLs and file capabilities through a backup and a
// restore against the scripted fake engine, in our archives and in those of
// GNU tar and bsdtar, and files with holes that come back with them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/runner.h"
#include "support/tar_builder.h"

namespace berthstow::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kId = "9a8b7c6d5e4f30211203a4b5c6d7e8f90123456789abcdef0123456789abcdef";

Reply reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

json mountOf(const std::string& source, const std::string& dest) {
  return {{"Type", "volume"}, {"Source", source}, {"Destination", dest}};
}

// Every attribute of every path under root, links not followed, values in
// hex: "path name=value" lines in order.
std::string attributes(const std::string& root) {
  std::map<std::string, std::string> lines;
  auto add = [&](const std::string& path, const std::string& rel) {
    std::vector<char> names(65536), value(65536);
    ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; n > 0 && at < n;) {
      std::string key(names.data() + at);
      at += static_cast<ssize_t>(key.size()) + 1;
      ssize_t v = ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
      std::string hex;
      for (ssize_t i = 0; i < v; ++i) {
        static const char* digits = "0123456789abcdef";
        auto c = static_cast<unsigned char>(value[i]);
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      lines[rel + " " + key] = hex;
    }
  };
  add(root, ".");
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    add(e.path(), e.path().lexically_relative(root));
  }
  std::string out;
  for (const auto& [k, v] : lines) out += k + "=" + v + "\n";
  return out;
}

std::string ownerAndMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
         std::to_string(st.st_mode & 07777);
}

class AttributesCli : public ::testing::Test {
 protected:
  void SetUp() override {
    src = saved / "src";
    fresh = vol / "new";
    fs::create_directory(fresh);
    // A file with user attributes (one of binary bytes, one whose name
    // holds "=" and "%"), a trusted one and an ACL naming a user and a
    // group; a directory with an access and a default ACL, and in it what
    // was there before that ACL and so has none of its own; an executable
    // with a capability, owned by another user; a link with a trusted
    // attribute.
    sh("set -e; cd '" + saved.path() +
       "'; mkdir -p src/d; echo hi > src/f; cp /bin/true src/cap; ln -s f src/link; "
       "setfattr -n user.note -v 'hello world' src/f; setfattr -n user.bin -v 0x00ff0a3d src/f; "
       "setfattr -n 'user.a=b%c' -v 1 src/f; setfattr -n trusted.t -v tv src/f; "
       "setfacl -m u:1234:rw,g:4321:r src/f; "
       "mkdir src/d/sub; echo p > src/d/plain; mkfifo src/d/fifo; "
       "setfacl -m u:1234:rx src/d; setfacl -d -m u:1234:rwx,g:4321:rx src/d; "
       "chown 1234:4321 src/cap; chmod 0750 src/cap; setcap cap_net_raw+ep src/cap; "
       "setfattr -h -n trusted.l -v lv src/link");
    expected = attributes(src);
    fake.on("GET", "/v1.36/containers/web/json",
            reply(json{{"Id", kId},
                       {"Name", "/web"},
                       {"Config", {{"Image", "app:1"}, {"Cmd", {"sleep", "60"}}}},
                       {"HostConfig", json::object()},
                       {"Mounts", {mountOf(src, "/data")}}}
                      .dump()));
    fake.on("GET", "/v1.36/images/app:1/json", reply("{}"));
    fake.on("POST", "/v1.36/containers/create",
            reply(R"({"Id":")" + std::string(kId) + R"("})", 201));
    fake.on("GET", "/v1.36/containers/" + std::string(kId) + "/json",
            reply(json{{"Id", kId}, {"Mounts", {mountOf(fresh, "/data")}}}.dump()));
    writeFileOrDie(work / "container.json", json{{"Name", "/web"},
                                                 {"Config", {{"Image", "app:1"}}},
                                                 {"PortMap", json::object()},
                                                 {"Mounts", {mountOf(src, "/data")}}}
                                                .dump());
  }

  RunResult run(std::vector<std::string> args) {
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = work.path();
    return runBerthstow(args, o);
  }

  // Our archive of src, as app-1-web.tar in the working directory.
  std::string backup() {
    RunResult r = run({"backup", "--tar", "web"});
    EXPECT_EQ(r.status, 0) << r.out;
    return work / "app-1-web.tar";
  }

  FakeEngine fake;
  TempDir work, saved, vol;
  std::string src, fresh, expected;
};

TEST_F(AttributesCli, AttributesAclsAndCapabilitiesComeBackFromOurArchiveAndGnuTars) {
  ASSERT_THAT(expected, HasSubstr("cap security.capability="));
  ASSERT_THAT(expected, HasSubstr("d system.posix_acl_default="));
  ASSERT_THAT(expected, HasSubstr("link trusted.l="));
  struct Case {
    const char* what;
    std::string make;  // writes web.tar
  };
  const std::string in = "cd '" + work.path() + "' && ";
  const std::string members = " container.json '" + src + "'";
  std::vector<Case> cases = {
      {"ours", in + "mv app-1-web.tar web.tar"},
      {"GNU tar",
       in + "tar --xattrs --xattrs-include='*' --acls --format=posix -P -cf web.tar" + members},
      {"bsdtar", in + "bsdtar --format=pax -P -cf web.tar" + members},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    backup();
    sh(c.make);
    RunResult r = run({"restore", "web.tar"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("not restored"))) << r.out;
    EXPECT_EQ(attributes(fresh), expected);
    // The capability outlived the change of owner, and the mode the ACL.
    EXPECT_EQ(ownerAndMode(fresh + "/cap"), "1234:4321 " + std::to_string(0750));
    EXPECT_EQ(ownerAndMode(fresh + "/f"), ownerAndMode(src + "/f"));
  }
}

TEST_F(AttributesCli, GnuTarAndBsdtarListAndExtractOurArchiveWithTheAttributes) {
  const std::string archive = backup();
  std::string listing = work / "listing";
  sh("tar --xattrs --xattrs-include='*' --acls -tvvf '" + archive + "' > '" + listing + "'");
  std::string listed = readFileOrDie(listing);
  EXPECT_THAT(listed, HasSubstr("a: user::rw-,user:1234:rw-,group::r--,group:4321:r--,mask::rw-,"
                                "other::r--"));
  EXPECT_THAT(listed, HasSubstr("security.capability"));
  sh("bsdtar -tvf '" + archive + "' | grep '/src/f$' | cut -c1-11 > '" + listing + "'");
  EXPECT_EQ(readFileOrDie(listing), "-rw-r--r--+\n");  // "+": it holds an ACL

  // bsdtar reads the name in a SCHILY.xattr keyword as it stands, escapes
  // and all (its own archives name such attributes in records of its own).
  std::string bsdtarExpected = expected;
  bsdtarExpected.replace(bsdtarExpected.find("user.a=b%c"), 10, "user.a%3Db%25c");
  for (auto [extract, want] : {std::pair{"tar --xattrs --xattrs-include='*' --acls -xpf", expected},
                               std::pair{"bsdtar -xpf", bsdtarExpected}}) {
    SCOPED_TRACE(extract);
    TempDir out;
    sh("cd '" + out.path() + "' && " + extract + " '" + archive + "' 2>/dev/null");
    EXPECT_EQ(attributes(out.path() + src), want);
  }
}

// A file system may refuse what another held: the kernel takes no user
// attribute on a link. The restore says so and goes on.
TEST_F(AttributesCli, AnAttributeTheSystemRefusesCostsOneLineAndTheRestoreGoesOn) {
  const std::string old = "/old/_data";
  writeFileOrDie(work / "web.tar",
                 tarMember({.name = "container.json",
                            .mode = 0600,
                            .data = json{{"Name", "/web"},
                                         {"Config", {{"Image", "app:1"}}},
                                         {"PortMap", json::object()},
                                         {"Mounts", {mountOf(old, "/data")}}}
                                        .dump()}) +
                     tarMember({.type = '5', .name = old, .mode = 0755}) +
                     paxMember(paxRecord("SCHILY.xattr.user.refused", "x") +
                               paxRecord("SCHILY.xattr.trusted.kept", "k")) +
                     tarMember({.type = '2', .name = old + "/link", .mode = 0777, .link = "f"}) +
                     paxMember(paxRecord("SCHILY.acl.access",
                                         "user::rw-,user:nosuchuser:r--,"
                                         "group::r--,mask::r--,other::---")) +
                     tarMember({.name = old + "/f", .data = "after"}) + tarTrailer());
  RunResult r = run({"restore", "web.tar"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Attribute user.refused of " + fresh +
                               "/link not restored: Operation not permitted\n"));
  EXPECT_THAT(r.out, HasSubstr("Access ACL of " + fresh +
                               "/f not restored: ACL entry \"user:nosuchuser:r--\": no user of "
                               "that name\n"));
  EXPECT_EQ(attributes(fresh), "link trusted.kept=6b\n");
  EXPECT_EQ(readFileOrDie(fresh + "/f"), "after");
}

// A 1 GiB file holding 12 KiB of data: the archive holds its every byte as
// a plain read gives them, in a plain entry, and the restore leaves its
// holes as holes.
TEST_F(AttributesCli, AFileWithHolesStaysAPlainEntryAndComesBackWithItsHoles) {
  const std::string sparse = src + "/sparse";
  sh("set -e; truncate -s 1G '" + sparse +
     "'; for o in 0 131072 262143; do "
     "head -c 4096 /dev/urandom | dd of='" +
     sparse +
     "' bs=4096 seek=$o conv=notrunc "
     "status=none; done");
  struct stat st;
  ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
  ASSERT_LT(st.st_blocks * 512, 1 << 20) << "the file system keeps no holes here";
  const std::string archive = backup();

  const std::string listing = work / "listing";
  sh("tar -tvf '" + archive + "' '" + sparse + "' > '" + listing + "' 2>/dev/null");
  EXPECT_THAT(readFileOrDie(listing), HasSubstr("-rw-r--r-- root/root 1073741824 "));
  sh("tar -xOf '" + archive + "' '" + sparse + "' 2>/dev/null | cmp - '" + sparse + "'");
  // No extended header and no sparse form: a plain entry.
  const std::string members = work / "members";
  sh("python3 -c 'import tarfile,sys\nfor m in tarfile.open(sys.argv[1]):\n if m.name == "
     "sys.argv[2]: "
     "print(m.type, m.pax_headers, m.issparse())' '" +
     archive + "' '" + sparse + "' > '" + members + "'");
  EXPECT_EQ(readFileOrDie(members), "b'0' {} False\n");

  RunResult r = run({"restore", "app-1-web.tar"});
  ASSERT_EQ(r.status, 0) << r.out;
  sh("cmp '" + fresh + "/sparse' '" + sparse + "'");
  ASSERT_EQ(::stat((fresh + "/sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 30);
  EXPECT_LE(st.st_blocks * 512, 64 * 1024);
}

}  // namespace
}  // namespace berthstow::testing
