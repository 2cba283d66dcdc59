// `backup --all --filter`: the list request that carries the filters, and
// the mistakes refused before any request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/runner.h"

namespace berthstow::testing {
namespace {

using json = nlohmann::json;

const std::string kId(64, 'c');

Reply reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class BackupFilterCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on("GET", "/v1.36/containers/json", reply(json::array({{{"Id", kId}}}).dump()));
    fake.on("GET", "/v1.36/containers/" + kId + "/json",
            reply(json{{"Id", kId},
                       {"Name", "/shop_db_1"},
                       {"Config", {{"Image", "app:1"}}},
                       {"HostConfig", {{"PortBindings", json::object()}}},
                       {"Mounts", json::array()}}
                      .dump()));
  }

  RunResult backup(std::vector<std::string> args) {
    args.insert(args.begin(), "backup");
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = cwd.path();
    return runBerthstow(args, o);
  }

  FakeEngine fake;
  TempDir cwd;
};

TEST_F(BackupFilterCli, FiltersGoToTheListRequestAndOnlyTheListedAreBackedUp) {
  // The whole target of the usual case, written out byte for byte: the
  // query keys in sorted order, the filters URL-encoded.
  RunResult r = backup({"--all", "--filter", "label=com.docker.compose.project=shop"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(fake.requests().at(0).target,
            "/v1.36/containers/json?filters=%7B%22label%22%3A%5B%22com.docker.compose.project%"
            "3Dshop%22%5D%7D&limit=0");
  EXPECT_EQ(r.out, "Creating backup of shop_db_1 (app:1, cccccccccccc)\nCreated backup: app-1-" +
                       kId + ".backup.json\n");
  ASSERT_EQ(fake.requests().size(), 2u);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> query;  // filters decoded as JSON
  };
  const std::vector<Case> cases = {
      // Without a filter the request is the one without the option.
      {{"--all"}, {{"limit", "0"}}},
      // Keys sorted, the values of one key in the order given, a value that
      // holds "=" or characters a query must escape kept whole.
      {{"-as", "-f", "name=db", "--filter=label=tier=front", "-f", "label=a&b c", "-f",
        "network=shop_default"},
       {{"all", "1"},
        {"filters", R"({"label":["tier=front","a&b c"],"name":["db"],"network":["shop_default"]})"},
        {"limit", "0"}}},
      // An empty value is the daemon's to judge.
      {{"--all", "--filter", "name="}, {{"filters", R"({"name":[""]})"}, {"limit", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fake.clearRequests();
    r = backup(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    auto pairs = fake.requests().at(0).queryPairs();
    ASSERT_EQ(pairs.size(), c.query.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].first, c.query[i].first);
      if (pairs[i].first == "filters") {
        EXPECT_EQ(json::parse(pairs[i].second), json::parse(c.query[i].second));
      } else {
        EXPECT_EQ(pairs[i].second, c.query[i].second);
      }
    }
  }
}

TEST_F(BackupFilterCli, MistakesAreRefusedBeforeAnyRequestAndTheDaemonJudgesTheKeys) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string invalid =
      R"(": expected KEY=VALUE, such as label=com.docker.compose.project=web)";
  const std::vector<Case> cases = {
      {{"web", "--filter", "name=web"}, "--filter requires --all\n"},
      {{"--filter", "name=web"}, "--filter requires --all\n"},
      {{"--all", "--filter", "name"}, "invalid filter \"name" + invalid + "\n"},
      {{"--all", "-f", "name=db", "-f", "=db"}, "invalid filter \"=db" + invalid + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fake.clearRequests();
    RunResult r = backup(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(fake.requests().empty());
  }

  fake.on("GET", "/v1.36/containers/json", reply(R"({"message":"invalid filter 'colour'"})", 400));
  RunResult r = backup({"--all", "--filter", "colour=red"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error response from daemon: invalid filter 'colour'\n");
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace berthstow::testing
