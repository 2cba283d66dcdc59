/*
 * Checks the JSON codec in both directions. The decode tests pass a text through parse and one
 * decoder, then compare the resulting fields or the complete error message; the write tests drive
 * a json::Writer and compare its text, so key order and indentation count as well. Running through
 * both halves is the difference between a value that is missing or null and one that is present
 * but empty. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "api/codec.h"

namespace berthstow::api {
namespace {

// A text that does not parse marks the test as failed but does not stop it: the caller gets a
// default Json and goes on to its decoder.
Json parse(std::string_view text) {
  auto j = parseDocument(text);
  EXPECT_TRUE(j) << j.error().message;
  return j ? *j : Json();
}

// As with parse, a failed decode is reported here and a default config returned, so the caller's
// checks on members never dereference an empty result.
ContainerConfig config(std::string_view text) {
  auto c = decodeConfig(parse(text), "Config");
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : ContainerConfig{};
}

// The reply also carries "Unknown" and "Extra", which have no counterpart in the structs compared
// below; decoding has to succeed in spite of them.
TEST(DecodeTest, ReadsAnInspectionReply) {
  auto r = decodeContainerJSON(parse(R"({
    "Id": "4f1c2a9b7d3e", "Created": "2024-01-01T00:00:00Z", "Name": "/web",
    "State": {"Running": true},
    "Config": {"Hostname": "h", "Image": "nginx", "Tty": true, "Env": ["A=1"],
               "ExposedPorts": {"80/tcp": {}, "53/udp": null}, "StopTimeout": 10,
               "Healthcheck": {"Test": ["CMD", "true"], "Interval": 30000000000},
               "Labels": {"a": "b"}, "Unknown": [1, 2]},
    "HostConfig": {"NetworkMode": "default",
                   "PortBindings": {"80/tcp": [{"HostIp": "", "HostPort": "8080"}], "53/udp": null}},
    "Mounts": [{"Type": "volume", "Name": "v", "Source": "/s", "Destination": "/d",
                "Driver": "local", "Mode": "z", "RW": true, "Propagation": "", "Extra": 1}]
  })"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Id, "4f1c2a9b7d3e");
  EXPECT_EQ(r->Name, "/web");
  ASSERT_TRUE(r->Config);
  const ContainerConfig& c = *r->Config;
  EXPECT_EQ(c.Hostname, "h");
  EXPECT_TRUE(c.Tty);
  EXPECT_EQ(c.Env, StringList{"A=1"});
  // In a key set just the key counts: "80/tcp" with {} and "53/udp" with null are both members.
  EXPECT_EQ(c.ExposedPorts, (KeySet{"53/udp", "80/tcp"}));
  EXPECT_EQ(c.StopTimeout, 10);
  // The three numbers that the reply leaves out come back as 0. The interval, 30000000000, does
  // not fit in 32 bits.
  EXPECT_EQ(c.Healthcheck, (HealthConfig{StringList{"CMD", "true"}, 30000000000, 0, 0, 0}));
  EXPECT_EQ(c.Labels, (std::map<std::string, std::string>{{"a", "b"}}));
  // Neither key is in the reply, so both stay without a value instead of turning into empty
  // containers.
  EXPECT_FALSE(c.Cmd);
  EXPECT_FALSE(c.Volumes);
  ASSERT_TRUE(r->HostConfig);
  // Unlike in the key set above, null is kept apart here: "53/udp" stays in the map with no
  // binding list, while "80/tcp" has a list of one.
  EXPECT_EQ(
      r->HostConfig->PortBindings,
      (PortMap{{"80/tcp", std::vector<PortBinding>{{"", "8080"}}}, {"53/udp", std::nullopt}}));
  EXPECT_EQ(r->Mounts,
            (std::vector<MountPoint>{{"volume", "v", "/s", "/d", "local", "z", true, ""}}));
}

// For the optional members, null and a missing key both leave no value, while [], {} and 0 set one
// that is empty or zero. The writer depends on this difference: an unset Env is written as null,
// an empty one as [].
TEST(DecodeTest, MissingNullAndEmptyStayApart) {
  ContainerConfig c = config(R"({"Env": [], "Cmd": null, "Volumes": {}, "Labels": null,
                                 "Healthcheck": {}, "StopTimeout": 0, "Tty": null})");
  EXPECT_EQ(c.Env, StringList{});
  EXPECT_FALSE(c.Cmd);
  EXPECT_EQ(c.Volumes, KeySet{});
  EXPECT_FALSE(c.Labels);
  EXPECT_EQ(c.Healthcheck, HealthConfig{});
  EXPECT_EQ(c.StopTimeout, 0);
  // Tty is a plain boolean with no unset state, so null reads as false.
  EXPECT_FALSE(c.Tty);
  EXPECT_FALSE(c.Entrypoint);  // missing
  EXPECT_FALSE(c.Shell);
}

// A lone string becomes a list of one element and is not split at spaces: "echo hi" stays whole,
// and "" gives a list holding one empty string, not an empty list. OnBuild has no such shorthand,
// as a case in WrongTypesNameTheField shows.
TEST(DecodeTest, CommandListsAcceptOneString) {
  ContainerConfig c = config(R"({"Cmd": "echo hi", "Entrypoint": ["/bin/sh", "-c"], "Shell": ""})");
  EXPECT_EQ(c.Cmd, StringList{"echo hi"});
  EXPECT_EQ(c.Entrypoint, (StringList{"/bin/sh", "-c"}));
  EXPECT_EQ(c.Shell, StringList{""});
}

// Position in the document decides, not the exactness of the spelling: "TTY" true, "Tty" false,
// "tty" true ends as true, although the middle key is the exact one.
TEST(DecodeTest, KeysMatchIgnoringCaseAndTheLaterKeyWins) {
  ContainerConfig c = config(R"({"hostname": "a", "TTY": true, "image": "x", "Image": "y",
                                 "env": ["A"], "ENV": null, "Tty": false, "tty": true,
                                 "workingdir": "/w", "Working_Dir": "/ignored"})");
  EXPECT_EQ(c.Hostname, "a");
  EXPECT_EQ(c.Image, "y");
  // A later null also wins: it removes the list that the earlier "env" had set.
  EXPECT_FALSE(c.Env);
  EXPECT_TRUE(c.Tty);
  // Letter case is all that is forgiven. "Working_Dir" comes later but is a different key because
  // of its underscore, so "/w" stays.
  EXPECT_EQ(c.WorkingDir, "/w");
}

// Both ends of the range must come through exactly. A double cannot hold 9223372036854775807, so a
// detour through floating point would change it. One more than that is refused in the next test.
TEST(DecodeTest, IntegersMustBeIntegralAndFitSigned64Bits) {
  EXPECT_EQ(config(R"({"StopTimeout": -9223372036854775808})").StopTimeout,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(config(R"({"Healthcheck": {"Retries": 9223372036854775807}})").Healthcheck->Retries,
            std::numeric_limits<std::int64_t>::max());
}

// Each case pairs an input with its complete message. The path uses the member's own spelling, so
// "tty" is reported as Config.Tty; list positions stand in brackets and map keys follow a dot, as
// in PortBindings.80/tcp[0].HostPort. A failure at the top of the document has no path and names
// the kind of document instead.
TEST(DecodeTest, WrongTypesNameTheField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Config": {"Tty": "yes"}})",
       R"(cannot decode "Config.Tty": expected a boolean, found a string)"},
      {R"({"Config": {"tty": 1}})",
       R"(cannot decode "Config.Tty": expected a boolean, found a number)"},
      {R"({"Config": {"Env": ["A", 2]}})",
       R"(cannot decode "Config.Env[1]": expected a string, found a number)"},
      {R"({"Config": {"Cmd": {}}})",
       R"(cannot decode "Config.Cmd": expected a string or an array of strings, found an object)"},
      {R"({"Config": {"OnBuild": "x"}})",
       R"(cannot decode "Config.OnBuild": expected an array, found a string)"},
      {R"({"Config": {"StopTimeout": 1.5}})",
       R"(cannot decode "Config.StopTimeout": expected a signed 64-bit integer, found 1.5)"},
      {R"({"Config": {"StopTimeout": 9223372036854775808}})",
       R"(cannot decode "Config.StopTimeout": expected a signed 64-bit integer, found 9223372036854775808)"},
      {R"({"Config": {"Healthcheck": {"Interval": "30s"}}})",
       R"(cannot decode "Config.Healthcheck.Interval": expected an integer, found a string)"},
      {R"({"Config": {"ExposedPorts": {"80/tcp": "x"}}})",
       R"(cannot decode "Config.ExposedPorts.80/tcp": expected an object, found a string)"},
      {R"({"Config": {"Volumes": []}})",
       R"(cannot decode "Config.Volumes": expected an object, found an array)"},
      {R"({"Config": {"Labels": {"a": true}}})",
       R"(cannot decode "Config.Labels.a": expected a string, found a boolean)"},
      {R"({"Config": []})", R"(cannot decode "Config": expected an object, found an array)"},
      {R"({"HostConfig": {"PortBindings": {"80/tcp": [{"HostPort": 80}]}}})",
       R"(cannot decode "HostConfig.PortBindings.80/tcp[0].HostPort": expected a string, found a number)"},
      {R"({"Mounts": [{}, {"RW": "yes"}]})",
       R"(cannot decode "Mounts[1].RW": expected a boolean, found a string)"},
      {R"({"Name": ["x"]})", R"(cannot decode "Name": expected a string, found an array)"},
      {R"([])", "cannot decode container inspection: expected an object, found an array"},
  };
  for (const auto& [in, err] : cases) {
    SCOPED_TRACE(in);
    auto r = decodeContainerJSON(parse(in));
    // Fatal, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, err);
  }
}

TEST(DecodeTest, ReadsListAndCreationReplies) {
  auto containers = decodeContainerList(parse(R"([{"Id": "a", "Names": ["/x"], "State": "running",
      "Mounts": [{"Type": "volume", "Name": "v", "Source": "/s", "Destination": "/d"}]},
      {"id": "b", "Mounts": ["/d"]}])"));
  ASSERT_TRUE(containers);
  ASSERT_EQ(containers->size(), 2u);
  EXPECT_EQ((*containers)[0].Id, "a");
  EXPECT_EQ((*containers)[0].Names, StringList{"/x"});
  EXPECT_EQ((*containers)[0].State, "running");
  ASSERT_TRUE((*containers)[0].Mounts);
  EXPECT_EQ((*containers)[0].Mounts->at(0).Name, "v");
  // Written as "id" in the input: list entries match keys without regard to case too.
  EXPECT_EQ((*containers)[1].Id, "b");
  // Mounts laid out otherwise are left to an inspection.
  EXPECT_FALSE((*containers)[1].Mounts);

  auto images = decodeImageList(parse(
      R"([{"Id": "sha256:1", "RepoTags": ["nginx:latest"]}, {"Id": "sha256:2", "RepoTags": null}])"));
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].RepoTags, StringList{"nginx:latest"});
  EXPECT_FALSE((*images)[1].RepoTags);

  // Warnings is a plain list, so null becomes an empty one.
  auto created = decodeCreateResponse(parse(R"({"Id": "c0ffee", "Warnings": null})"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Id, "c0ffee");
  EXPECT_TRUE(created->Warnings.empty());

  auto bad = decodeContainerList(parse("{}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "cannot decode container list: expected an array, found an object");
  // The entry's position is part of the path, here image list[0], whereas the failure of the list
  // itself, just above, names no position.
  auto badEntry = decodeImageList(parse(R"([{"RepoTags": "x"}])"));
  ASSERT_FALSE(badEntry);
  EXPECT_EQ(badEntry.error().message,
            R"(cannot decode "image list[0].RepoTags": expected an array, found a string)");
  // A null document is an error, not a reply with empty fields.
  EXPECT_FALSE(decodeCreateResponse(parse("null")));
}

std::string written(const ContainerConfig& c) {
  json::Writer w;
  writeConfig(w, c);
  return w.take();
}

// Unset members fall into two groups: Env, Cmd, Volumes, Entrypoint, OnBuild and Labels are
// written as null, while others, such as ExposedPorts, Healthcheck and Shell, are left out
// altogether.
TEST(WriteTest, DefaultConfigWritesOnlyTheAlwaysPresentKeys) {
  EXPECT_EQ(written(ContainerConfig{}), R"({
  "Hostname": "",
  "Domainname": "",
  "User": "",
  "AttachStdin": false,
  "AttachStdout": false,
  "AttachStderr": false,
  "Tty": false,
  "OpenStdin": false,
  "StdinOnce": false,
  "Env": null,
  "Cmd": null,
  "Image": "",
  "Volumes": null,
  "WorkingDir": "",
  "Entrypoint": null,
  "OnBuild": null,
  "Labels": null
})");
}

// What counts as set differs by key. StopTimeout 0 is written, since it holds a value, and empty
// lists and maps appear as [] or {} where the default config has null, but an empty ExposedPorts
// is dropped.
TEST(WriteTest, OptionalKeysAppearInPlaceWhenSet) {
  ContainerConfig c;
  c.ExposedPorts = KeySet{};  // empty: left out like none
  c.Env = StringList{};
  c.Cmd = StringList{"sh"};
  c.Healthcheck = HealthConfig{StringList{}, 0, 0, 0, 0};  // written as {}
  c.ArgsEscaped = true;
  c.Volumes = KeySet{};
  c.Entrypoint = StringList{};
  c.NetworkDisabled = true;
  c.MacAddress = "02:42:ac:11:00:02";
  c.OnBuild = StringList{};
  c.Labels = std::map<std::string, std::string>{};
  c.StopSignal = "SIGTERM";
  c.StopTimeout = 0;
  c.Shell = StringList{"/bin/sh", "-c"};
  EXPECT_EQ(written(c), R"({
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
  "Cmd": [
    "sh"
  ],
  "Healthcheck": {},
  "ArgsEscaped": true,
  "Image": "",
  "Volumes": {},
  "WorkingDir": "",
  "Entrypoint": [],
  "NetworkDisabled": true,
  "MacAddress": "02:42:ac:11:00:02",
  "OnBuild": [],
  "Labels": {},
  "StopSignal": "SIGTERM",
  "StopTimeout": 0,
  "Shell": [
    "/bin/sh",
    "-c"
  ]
})");
}

// writeConfigMembers writes keys and values without braces, so the caller must have an object
// open, may add keys of its own after them, and closes it.
TEST(WriteTest, ConfigMembersNestInsideTheCallersObject) {
  json::Writer w;
  w.beginObject();
  writeConfigMembers(w, ContainerConfig{});
  w.key("HostConfig");
  w.beginObject();
  w.key("PortBindings");
  // A port with an empty binding list is written as [], not as null and not left out.
  writePortMap(w, PortMap{{"80/tcp", std::vector<PortBinding>{}}});
  w.endObject();
  w.key("NetworkingConfig");
  w.null();
  w.endObject();
  const std::string& s = w.str();
  // Just the two ends are compared, which shows that the members begin the object and that the
  // caller's keys follow "Labels"; DefaultConfigWritesOnlyTheAlwaysPresentKeys covers what lies
  // between.
  EXPECT_TRUE(s.starts_with("{\n  \"Hostname\": \"\",\n")) << s;
  EXPECT_TRUE(
      s.ends_with("  \"Labels\": null,\n  \"HostConfig\": {\n    \"PortBindings\": {\n"
                  "      \"80/tcp\": []\n    }\n  },\n  \"NetworkingConfig\": null\n}"))
      << s;
}

TEST(WriteTest, NoneMapsAndListsAreNull) {
  json::Writer ports, mounts;
  writePortMap(ports, std::nullopt);
  writeMounts(mounts, std::nullopt);
  EXPECT_EQ(ports.str(), "null");
  EXPECT_EQ(mounts.str(), "null");
}

}  // namespace
}  // namespace berthstow::api
