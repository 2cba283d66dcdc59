/*
 * Checks how a backup is named and described: the tag derived from an image reference and a
 * container id, and the JSON document that stores the container's settings. One realistic record
 * and its expected text serve both directions, so encoding and decoding are held to the same
 * bytes. The later tests cover what separates absent, null and empty values, what a hand-written
 * document may look like, and the exact error for input that is refused.
 */
#include "description/description.h"

#include <gtest/gtest.h>

namespace berthstow::description {
namespace {

TEST(BackupTagTest, DerivesTheTag) {
  struct Case {
    std::string ref, id, tag;
  };
  // The two parts are joined by "-" even when the reference is empty, hence "-x". Slashes become
  // "_", and colons, inner spaces and signs such as "&" become "-", so
  // "registry:5000/team/app:1.0" with "abc" gives "registry-5000_team_app-1.0-abc". Runs of "-"
  // shrink to one: "a--b" and "--c~" would join as "a--b---c~" and end as "a-b-c~". Spaces at the
  // outer ends vanish, and characters with no replacement, such as "!" or "@", are dropped.
  const std::vector<Case> cases = {
      {"nginx:latest", "web", "nginx-latest-web"},
      {"team/web_app:1.2", "4f1c2a9b7d3e", "team_web-app-1.2-4f1c2a9b7d3e"},
      {"app:V2", "Web", "app-v2-web"},
      {"app:1.0", "a..b", "app-1.0-ab"},
      {"", "x", "-x"},
      {"registry:5000/team/app:1.0", "abc", "registry-5000_team_app-1.0-abc"},
      {"café:1", "x", "cafe-1-x"},
      // ".." goes in one pass: "..." leaves ".", "...." leaves nothing.
      {"a...b", "c", "a.b-c"},
      {"a....b", "c", "ab-c"},
      // The path is cleaned: repeated and trailing slashes, "." elements.
      {"/srv//./app", "x/", "_srv_app-x"},
      {"a/./b//c", ".", "a_b_c-."},
      {"app", "/web", "app-_web"},
      {"  app", "web  ", "app-web"},
      {"a&b=c+d:e_f g", "h", "a-b-c-d-e-f-g-h"},
      {"a--b", "--c~", "a-b-c~"},
      {"a!b@c#(d)", "e", "abcd-e"},
      // Every script is lowered; only the table's letters become ASCII.
      {"ÄÖÜß", "ÅÆ", "aeoeuess-aaae"},
      {"Ÿ", "ŁŌŻ", "y-loz"},
      {"ΩДx", "y", "x-y"},
      {"àáâãçèéêëìíîïðñńòóôõōøœśùúûūýÿżþ", "z", "aaaaceeeeiiiidnnooooooeoesuuuuyyzth-z"},
      // Bytes that are not UTF-8 survive lowering and are then dropped.
      {"a\xff\xc3", "B", "a-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " | " + c.id);
    EXPECT_EQ(makeBackupTag(c.ref, c.id), c.tag);
  }
}

// A realistic container, as the backup fills the record from an inspection.
Backup webBackup() {
  api::ContainerConfig c;
  c.Hostname = "4f1c2a9b7d3e";
  c.User = "app";
  c.AttachStdout = true;
  c.AttachStderr = true;
  // Given out of order here; the document lists the keys in byte order, so "443/tcp" comes before
  // "80/tcp" because '4' sorts before '8'.
  c.ExposedPorts = api::KeySet{"80/tcp", "443/tcp"};
  c.Env = api::StringList{"PATH=/usr/local/sbin:/usr/bin", "GREETING=a<b>&c"};
  c.Cmd = api::StringList{"nginx", "-g", "daemon off;"};
  // The values are positional: the 0 stands between the timeout and the retries. It has no key in
  // the expected text, because zero fields of the health check are left out.
  c.Healthcheck =
      api::HealthConfig{api::StringList{"CMD-SHELL", "curl -f http://localhost/ || exit 1"},
                        30000000000, 5000000000, 0, 3};
  c.Image = "nginx:1.25";
  c.Volumes = api::KeySet{"/var/log/nginx", "/data"};
  c.WorkingDir = "/srv";
  c.Labels = std::map<std::string, std::string>{{"maintainer", "ops@example.com"},
                                                {"com.example.note", "a & b <c>"}};
  c.StopSignal = "SIGQUIT";
  Backup b;
  b.Name = "/web";
  b.Config = c;
  // A port without bindings holds nullopt, which is written as null, not as an empty list.
  b.PortMap =
      api::PortMap{{"80/tcp", std::vector<api::PortBinding>{{"0.0.0.0", "8080"}, {"::", "8080"}}},
                   {"443/tcp", std::nullopt}};
  // The second mount has no name and no driver, and those two keys are left out of its object. Its
  // mode is empty as well but is written as "", as is the first mount's propagation.
  b.Mounts =
      std::vector<api::MountPoint>{{"volume", "web-data", "/var/lib/docker/volumes/web-data/_data",
                                    "/data", "local", "z", true, ""},
                                   {"bind", "", "/srv/www", "/srv", "", "", false, "rprivate"}};
  return b;
}

const std::string kWebDescription = R"json({
  "Name": "/web",
  "Config": {
    "Hostname": "4f1c2a9b7d3e",
    "Domainname": "",
    "User": "app",
    "AttachStdin": false,
    "AttachStdout": true,
    "AttachStderr": true,
    "ExposedPorts": {
      "443/tcp": {},
      "80/tcp": {}
    },
    "Tty": false,
    "OpenStdin": false,
    "StdinOnce": false,
    "Env": [
      "PATH=/usr/local/sbin:/usr/bin",
      "GREETING=a\u003cb\u003e\u0026c"
    ],
    "Cmd": [
      "nginx",
      "-g",
      "daemon off;"
    ],
    "Healthcheck": {
      "Test": [
        "CMD-SHELL",
        "curl -f http://localhost/ || exit 1"
      ],
      "Interval": 30000000000,
      "Timeout": 5000000000,
      "Retries": 3
    },
    "Image": "nginx:1.25",
    "Volumes": {
      "/data": {},
      "/var/log/nginx": {}
    },
    "WorkingDir": "/srv",
    "Entrypoint": null,
    "OnBuild": null,
    "Labels": {
      "com.example.note": "a \u0026 b \u003cc\u003e",
      "maintainer": "ops@example.com"
    },
    "StopSignal": "SIGQUIT"
  },
  "PortMap": {
    "443/tcp": null,
    "80/tcp": [
      {
        "HostIp": "0.0.0.0",
        "HostPort": "8080"
      },
      {
        "HostIp": "::",
        "HostPort": "8080"
      }
    ]
  },
  "Mounts": [
    {
      "Type": "volume",
      "Name": "web-data",
      "Source": "/var/lib/docker/volumes/web-data/_data",
      "Destination": "/data",
      "Driver": "local",
      "Mode": "z",
      "RW": true,
      "Propagation": ""
    },
    {
      "Type": "bind",
      "Source": "/srv/www",
      "Destination": "/srv",
      "Mode": "",
      "RW": false,
      "Propagation": "rprivate"
    }
  ]
})json";

TEST(DescriptionTest, EncodesTheDocumentByteForByte) {
  auto bytes = encodeDescription(webBackup());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kWebDescription);
}

TEST(DescriptionTest, DecodesWhatItEncodedAndEncodesTheSameBytes) {
  // Decoding starts from the literal text rather than from encoder output, so an error made the
  // same way in both directions cannot cancel itself out.
  auto decoded = decodeDescription(kWebDescription);
  ASSERT_TRUE(decoded) << decoded.error().message;
  Backup want = webBackup();
  EXPECT_EQ(decoded->Name, want.Name);
  EXPECT_EQ(decoded->Config, want.Config);
  EXPECT_EQ(decoded->PortMap, want.PortMap);
  EXPECT_EQ(decoded->Mounts, want.Mounts);
  // Encoding the decoded record again also covers the members that the four comparisons above do
  // not look at: a stray one would add a key.
  auto again = encodeDescription(*decoded);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kWebDescription);
}

TEST(DescriptionTest, NoneAndEmptySurviveTheRoundTrip) {
  Backup b;
  b.Name = "/x";
  // Config is optional and has to hold a value before the lines below can reach into it.
  b.Config = api::ContainerConfig{};
  b.Config->Env = api::StringList{};
  // A health check that is present but empty is written as {}; one that is not set has no key at
  // all.
  b.Config->Healthcheck = api::HealthConfig{};
  b.Config->Labels = std::map<std::string, std::string>{};
  // An empty Shell gets no key, unlike the empty Env, which is written as []. The decoded record
  // therefore cannot tell an empty Shell from one that was not set, but the text stays the same.
  b.Config->Shell = api::StringList{};
  b.PortMap = std::nullopt;
  b.Mounts = std::vector<api::MountPoint>{};
  const std::string expected = R"({
  "Name": "/x",
  "Config": {
    "Hostname": "",
    "Domainname": "",
    "User": "",
    "AttachStdin": false,
    "AttachStdout": false,
    "AttachStderr": false,
    "Tty": false,
    "OpenStdin": false,
    "StdinOnce": false,
    "Env": [],
    "Cmd": null,
    "Healthcheck": {},
    "Image": "",
    "Volumes": null,
    "WorkingDir": "",
    "Entrypoint": null,
    "OnBuild": null,
    "Labels": {}
  },
  "PortMap": null,
  "Mounts": []
})";
  auto bytes = encodeDescription(b);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
  auto decoded = decodeDescription(expected);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->Config->Healthcheck, api::HealthConfig{});
  EXPECT_FALSE(decoded->PortMap);
  // If encoding fails, value_or turns the error into an empty string, which fails the comparison
  // instead of the access.
  EXPECT_EQ(encodeDescription(*decoded).value_or(""), expected);

  // A record that was never filled still writes its four keys, with null for the three optional
  // ones.
  Backup empty;
  EXPECT_EQ(
      encodeDescription(empty).value_or(""),
      "{\n  \"Name\": \"\",\n  \"Config\": null,\n  \"PortMap\": null,\n  \"Mounts\": null\n}");
}

TEST(DescriptionTest, ReadsHandWrittenDocuments) {
  // Keys match in any letter case, a single string is taken as a list of one for Cmd, and the
  // unknown "Extra" is skipped along with what is nested in it. A field missing from an object
  // keeps its empty value, as HostIp does below.
  auto b = decodeDescription(R"(
    {"name": "/web", "config": {"image": "busybox", "cmd": "echo hi", "TTY": true},
     "portmap": {"80/tcp": [{"hostport": "80"}]}, "MOUNTS": null, "Extra": [[[]]]}
  )");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->Name, "/web");
  ASSERT_TRUE(b->Config);
  EXPECT_EQ(b->Config->Image, "busybox");
  EXPECT_EQ(b->Config->Cmd, api::StringList{"echo hi"});
  EXPECT_TRUE(b->Config->Tty);
  EXPECT_EQ(b->PortMap, (api::PortMap{{"80/tcp", std::vector<api::PortBinding>{{"", "80"}}}}));
  EXPECT_FALSE(b->Mounts);
  std::string bytes = encodeDescription(*b).value_or("");
  // Reading normalizes: the command given as a plain string is written back as a list under the
  // usual spelling of its key.
  EXPECT_NE(bytes.find("  \"Cmd\": [\n      \"echo hi\"\n    ],\n"), std::string::npos) << bytes;

  // The two keys name the same field once case is ignored, and the later one wins.
  auto noConfig = decodeDescription(R"({"Name": "/a", "name": "/b"})");
  ASSERT_TRUE(noConfig);
  EXPECT_EQ(noConfig->Name, "/b");
  EXPECT_FALSE(noConfig->Config);
  EXPECT_FALSE(noConfig->Mounts);
}

// The members after the four are carried as written: none, null, [] and {}
// stay apart, numbers keep their lexemes, and members this tool has never
// heard of pass through.
TEST(DescriptionTest, CarriesTheHostSettingsByteForByte) {
  // The numbers are chosen so that a trip through a double would alter the text: -0, 1.50, 1E-7
  // and a number of thirty digits. "Later" appears twice in one object, and both entries have to
  // be written back in their places.
  const std::string doc = R"({
  "Name": "/web",
  "Config": null,
  "PortMap": null,
  "Mounts": [],
  "HostConfig": {
    "Binds": null,
    "Dns": [],
    "LogConfig": {
      "Type": "json-file",
      "Config": {}
    },
    "Memory": 67108864,
    "CpuShares": -0,
    "Ratio": 1.50,
    "Big": 123456789012345678901234567890,
    "Tiny": 1E-7,
    "ExtraHosts": [
      "a\u0026b:10.0.0.1"
    ],
    "Later": {
      "Nested": [
        true,
        false,
        null
      ]
    },
    "Later": "again"
  },
  "Networks": {},
  "Volumes": {
    "data": {
      "Driver": "local",
      "Options": null,
      "Labels": {
        "k": "\u003cv\u003e"
      }
    }
  }
})";
  auto b = decodeDescription(doc);
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_TRUE(b->HostConfig && b->Networks && b->Volumes);
  // A lookup by key returns the last of the duplicates, although both are kept.
  EXPECT_EQ(b->HostConfig->textOf("Later"), "again");
  // Lookups see the decoded text "<v>"; the escapes come back when the document is written.
  EXPECT_EQ(b->Volumes->find("data")->find("Labels")->textOf("k"), "<v>");
  EXPECT_EQ(encodeDescription(*b).value_or(""), doc);

  // A key holding null is not the same as a key that is missing: Networks is present and null and
  // is written back, while HostConfig and Volumes stay unset and get no key.
  auto older = decodeDescription(R"({"Name": "/a", "Config": null, "Networks": null})");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->HostConfig);
  EXPECT_FALSE(older->Volumes);
  ASSERT_TRUE(older->Networks);
  EXPECT_TRUE(older->Networks->isNull());
  EXPECT_EQ(encodeDescription(*older).value_or(""),
            "{\n  \"Name\": \"/a\",\n  \"Config\": null,\n  \"PortMap\": null,\n  \"Mounts\": "
            "null,\n  \"Networks\": null\n}");
}

// The writer writes text that is not UTF-8 as U+FFFD; a document holding it
// (written by hand, or by an older writer) reads the same way, and a number
// no double can hold is ignored with the key that names no field.
TEST(DescriptionTest, ReadsTextTheWriterWouldReplace) {
  // The lone surrogate escape and the raw byte 0xfe each become one U+FFFD, which is the three
  // bytes ef bf bd in UTF-8. The cut-off 0xc3 in the image name becomes one as well.
  auto b = decodeDescription(
      "{\"Name\": \"/w\\udc00\xfe\", \"Config\": {\"Image\": \"a\xc3\"}, "
      "\"Zzz\": 1e400, \"Extra\": [-1e999]}");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->Name, "/w\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(b->Config->Image, "a\xef\xbf\xbd");
  // The same in the members carried as written.
  auto carried =
      decodeDescription("{\"HostConfig\": {\"Ulimits\": \"\\udc00\xfe\", \"Zzz\": 1e400}}");
  ASSERT_TRUE(carried) << carried.error().message;
  // Here 1e400 survives, because a carried number is kept as its text and need not fit in a
  // double.
  EXPECT_EQ(encodeDescription(*carried).value_or(""),
            "{\n  \"Name\": \"\",\n  \"Config\": null,\n  \"PortMap\": null,\n  \"Mounts\": null,\n"
            "  \"HostConfig\": {\n    \"Ulimits\": \"\xef\xbf\xbd\xef\xbf\xbd\",\n    \"Zzz\": "
            "1e400\n  }\n}");
  // StopTimeout is a field the decoder knows, so its number must fit. The message shows the
  // largest finite double in place of 1e400.
  auto field = decodeDescription(R"({"Config": {"StopTimeout": 1e400}})");
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().message,
            "cannot decode \"Config.StopTimeout\": expected a signed 64-bit integer, found "
            "1.7976931348623157e+308");
}

TEST(DescriptionTest, RejectsWhatIsNotADescription) {
  // Offsets count bytes from 0. In "nope" the n could still begin null, so the o at 1 is the first
  // bad character. The second document starts at 15, after 14 bytes and a newline. In the last row
  // the object is level 1 and the first bracket, at offset 10, is level 2, so level 1001 opens at
  // 10 + 999 = 1009. Errors use the field's usual spelling, so "volumes" is reported as "Volumes".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{\"Name\": \"/a\"", "unexpected end of JSON input"},
      {"nope", "invalid character 'o' at offset 1"},
      {"{\"Name\": \"/a\"}\n{}", "invalid character '{' after the top-level value at offset 15"},
      {"[]", "cannot decode backup description: expected an object, found an array"},
      {"null", "cannot decode backup description: expected an object, found null"},
      {R"({"Config": {"Tty": "yes"}})",
       R"(cannot decode "Config.Tty": expected a boolean, found a string)"},
      {R"({"PortMap": []})", R"(cannot decode "PortMap": expected an object, found an array)"},
      {R"({"HostConfig": []})",
       R"(cannot decode "HostConfig": expected an object, found an array)"},
      {R"({"volumes": 1})", R"(cannot decode "Volumes": expected an object, found a number)"},
      {R"({"Mounts": [{"Source": 1}]})",
       R"(cannot decode "Mounts[0].Source": expected a string, found a number)"},
      {R"({"Name": "/a", "Config": {"Cmd": 3}})",
       R"(cannot decode "Config.Cmd": expected a string or an array of strings, found a number)"},
      {"{\"Extra\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "JSON nested deeper than 1000 levels at offset 1009"},
  };
  for (const auto& [in, err] : cases) {
    // The last input is over 200000 bytes long, so the trace shows just its beginning.
    SCOPED_TRACE(in.substr(0, 60));
    auto b = decodeDescription(in);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, err);
  }
}

}  // namespace
}  // namespace berthstow::description
