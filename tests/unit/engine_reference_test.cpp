/*
 * Checks how an image reference is turned into the name and the tag of a pull request, and which
 * references are refused. The accepted ones are compared part by part, the refused ones by the
 * exact error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/reference.h"

namespace {

using berthstow::engine::pullQuery;

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PullQuery, ShortNameAndTagOfValidReferences) {
  struct Case {
    std::string ref, fromImage, tag;
  };
  // "docker.io/" is dropped, and "library/" with it when a single name follows, so
  // "library/team/app" keeps it. A digest takes the place of the tag: with both given, "1.0" is
  // lost. Without a slash, "localhost:5000" is a name with a tag, not a host with a port.
  const std::vector<Case> cases = {
      {"nginx", "nginx", "latest"},
      {"nginx:1.25", "nginx", "1.25"},
      {"docker.io/library/nginx:1", "nginx", "1"},
      {"library/nginx", "nginx", "latest"},
      {"docker.io/team/app", "team/app", "latest"},
      {"docker.io/library/team/app", "library/team/app", "latest"},
      {"team/app@sha256:" + kHex64, "team/app", "sha256:" + kHex64},
      {"team/app:1.0@sha256:" + kHex64, "team/app", "sha256:" + kHex64},
      {"localhost:5000/a/b:c", "localhost:5000/a/b", "c"},
      {"localhost/app", "localhost/app", "latest"},
      {"registry:5000/team/app:1.0", "registry:5000/team/app", "1.0"},
      {"Registry.Example.com/app", "Registry.Example.com/app", "latest"},
      {"[::1]:5000/app", "[::1]:5000/app", "latest"},
      {"a/b.c_d__e---f:V_1.x-Y", "a/b.c_d__e---f", "V_1.x-Y"},
      {"localhost:5000", "localhost", "5000"},
      {"app:" + std::string(128, 't'), "app", std::string(128, 't')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto q = pullQuery(c.ref);
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->fromImage, c.fromImage);
    EXPECT_EQ(q->tag, c.tag);
  }
}

TEST(PullQuery, MalformedReferencesAreRejected) {
  // A tag of 129 characters is one more than the longest accepted above. The 64 hex digits that
  // are valid behind "sha256:" are refused as a name.
  const std::vector<std::string> invalid = {
      "",
      "a//b",
      "a:",
      ":tag",
      "a@sha256:short",
      "a@sha256:" + std::string(64, 'A'),
      "a@md5:" + kHex64,
      kHex64,
      "a/",
      "/a",
      "a..b",
      "-a",
      "a_",
      "a___b",
      "a:-tag",
      "app:" + std::string(129, 't'),
      "a b",
      "reg:port/app",
      "-reg.io/app",
      "a.b_c/app",
      "[::1/app",
      std::string(256, 'a'),
  };
  for (const std::string& ref : invalid) {
    SCOPED_TRACE(ref);
    auto q = pullQuery(ref);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message, "invalid reference format");
  }
}

TEST(PullQuery, UpperCaseInTheRepositoryIsNamedInTheError) {
  // Upper case is an error just in the repository path: the accepted table has it in a host,
  // "Registry.Example.com", and in a tag, "V_1.x-Y".
  for (const std::string ref : {"Nginx", "team/App:1", "registry:5000/Team/app"}) {
    SCOPED_TRACE(ref);
    auto q = pullQuery(ref);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message, "invalid reference format: repository name must be lowercase");
  }
}

}  // namespace
