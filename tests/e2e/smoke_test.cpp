// The ground every real-daemon test stands on: programs run and report back,
// a daemon answers, the test image is there, a container made from it runs,
// and the guard removes it again.
#include <gtest/gtest.h>

#include "support/docker.h"

namespace berthstow::testing {
namespace {

TEST(Smoke, CommandKeepsStreamsApartWithoutStalling) {
  // Far more than a pipe holds, on both streams, so that reading one to its
  // end before the other would hang.
  Cmd cmd = command({"/bin/sh", "-c",
                     "i=0; while [ $i -lt 4000 ]; do "
                     "echo 0123456789012345678901234567890123456789012345678901234567890123; "
                     "echo abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl >&2; "
                     "i=$((i+1)); done; exit 3"});
  EXPECT_EQ(cmd.status, 3);
  EXPECT_EQ(cmd.out.size(), 4000u * 65);
  EXPECT_EQ(cmd.err.size(), 4000u * 65);
  EXPECT_EQ(cmd.out.substr(0, 65),
            "0123456789012345678901234567890123456789012345678901234567890123\n");
  EXPECT_EQ(cmd.err.substr(0, 65),
            "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl\n");

  Cmd missing = command({"bstest-no-such-program"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.err.find("bstest-no-such-program"), std::string::npos);
}

TEST(Smoke, ContainerFromTestImageRunsAndIsRemoved) {
  BERTHSTOW_REQUIRE_DAEMON();

  Cmd image = docker({"image", "inspect", "--format", "{{.Id}}", kTestImage});
  ASSERT_EQ(image.status, 0) << "test image " << kTestImage
                             << " missing (scripts/test-image.sh imports it): " << image.err;

  std::string name = uniqueName("smoke");
  ASSERT_EQ(name.rfind("bstest-smoke-", 0), 0u) << name;
  {
    ContainerGuard container(name);
    Cmd run =
        docker({"run", "--name", name, "-v", "/data", kTestImage, "echo", "hello", "busybox"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "hello busybox\n");
  }
  Cmd gone = docker({"container", "inspect", name});
  EXPECT_NE(gone.status, 0) << "the guard left " << name << " behind";
}

}  // namespace
}  // namespace berthstow::testing
