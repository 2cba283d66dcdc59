// Attributes and holes through a round trip against the real daemon: a
// volume's files with extended attributes, an ACL, a file capability and
// holes, backed up, the container and its volume removed, and restored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"

namespace berthstow::testing {
namespace {

using json = nlohmann::json;

// Every attribute of the path, links not followed: "name=value" lines.
std::string attributesOf(const std::string& path) {
  // 64 KiB is the most Linux allows for a name list or for a single value, so neither call fails
  // for lack of room.
  std::vector<char> names(65536), value(65536);
  ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  std::vector<std::string> lines;
  // The names arrive packed, each ended by a NUL. An error (-1) or an empty list skips the loop
  // and gives an empty string.
  for (ssize_t at = 0; n > 0 && at < n;) {
    std::string key(names.data() + at);
    at += static_cast<ssize_t>(key.size()) + 1;
    ssize_t v = ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
    lines.push_back(key + "=" + std::string(value.data(), v > 0 ? v : 0));
  }
  // The kernel promises no order for the names, so sorting makes two results comparable as text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Gives the host path mounted at /data, or an empty string if the inspection fails or nothing is
// mounted there.
std::string volumeOf(const std::string& name) {
  Cmd c = docker({"inspect", name});
  if (c.status != 0) return "";
  const json inspected = json::parse(c.out);
  for (const json& m : inspected.at(0).at("Mounts")) {
    if (m.at("Destination") == "/data") return m.at("Source");
  }
  return "";
}

TEST(AttributesE2E, AttributesAclCapabilityAndHolesComeBackIntoTheNewVolume) {
  requireDaemon();
  // A skip raised inside a helper ends only that helper, so the test has to return by itself.
  if (::testing::Test::IsSkipped()) return;
  TempDir cwd;
  const std::string name = uniqueName("attrs");
  ContainerGuard guard(name);
  ASSERT_EQ(
      docker({"run", "-d", "--name", name, "-v", "/data", kTestImage, "sleep", "3600"}).status, 0);
  const std::string volume = volumeOf(name);
  ASSERT_FALSE(volume.empty());
  const std::string v = "'" + volume + "'";
  // The chown precedes setcap because changing the owner drops a file's capabilities. The dd
  // writes 4 bytes at 60000 * 4096 = 245760000, inside the 268435456 bytes set by truncate, and
  // notrunc keeps that size.
  ASSERT_EQ(std::system(("set -e; cd " + v +
                         "; echo hi > f; setfattr -n user.note -v 'a b' f; "
                         "setfacl -m u:1234:rw f; cp /bin/true cap; chown 1234:1234 cap; "
                         "setcap cap_net_bind_service+ep cap; truncate -s 256M holes; "
                         "echo end | dd of=holes bs=4096 seek=60000 conv=notrunc status=none")
                            .c_str()),
            0);
  const std::string fBefore = attributesOf(volume + "/f");
  const std::string capBefore = attributesOf(volume + "/cap");
  // Without this, a missing ACL on both sides would still compare equal below.
  ASSERT_NE(fBefore.find("system.posix_acl_access="), std::string::npos);

  RunOptions o;
  o.cwd = cwd.path();
  o.isolate = false;
  RunResult backup = runBerthstow({"backup", "--tar", name}, o);
  ASSERT_EQ(backup.status, 0) << backup.out;
  // With -v the anonymous volume goes too, so the files can only come back from the archive.
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
  RunResult r = runBerthstow({"restore", testImageTag() + name + ".tar"}, o);
  ASSERT_EQ(r.status, 0) << r.out;

  const std::string restored = volumeOf(name);
  ASSERT_FALSE(restored.empty());
  EXPECT_NE(restored, volume);
  EXPECT_EQ(attributesOf(restored + "/f"), fBefore);
  EXPECT_EQ(attributesOf(restored + "/cap"), capBefore);
  struct stat st;
  ASSERT_EQ(::stat((restored + "/holes").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 256 << 20);
  // st_blocks counts 512-byte units; holes written out as zeros would take about 256 MiB.
  EXPECT_LE(st.st_blocks * 512, 64 * 1024);
}

}  // namespace
}  // namespace berthstow::testing
