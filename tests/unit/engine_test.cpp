/*
 * Runs the engine client against a fake daemon on a Unix socket and checks both sides of the
 * exchange: the requests that arrive and the results or error texts that the caller gets. A test
 * first registers replies by method and path, then calls the client, then looks at the result and
 * at the recorded requests. The last tests do without the fake and use bare socket files, a forked
 * child and made-up transport codes to check the errors of a connection that fails.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/client.h"
#include "engine/transport.h"
#include "support/fake_engine.h"
#include "support/runner.h"

namespace {

namespace bt = berthstow::testing;
using berthstow::engine::Client;
using berthstow::engine::Context;
using berthstow::engine::Listed;

// Covers the usual reply; tests that need a chunked or a cut-off one set those fields on the
// result before registering it.
bt::Reply reply(int status, std::string body, std::string contentType = "application/json") {
  bt::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// The "<absent>" marker keeps a header that was not sent apart from one sent with an empty value;
// the check of x-registry-auth depends on that. Names are given in lower case.
std::string header(const bt::Request& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<absent>" : it->second;
}

class EngineTest : public ::testing::Test {
 protected:
  // The order of these members matters: client is built from the socket path of fake, so fake must
  // come first, and it is destroyed after the client.
  bt::FakeEngine fake;
  std::unique_ptr<Client> client = Client::create(fake.socketPath()).value();
  Context ctx;
};

TEST_F(EngineTest, EachOperationSendsItsRequest) {
  fake.on("GET", "/v1.36/containers/web/json", reply(200, R"({"Id":"abc","Name":"/web"})"));
  // Routes are registered without the query, so this one answers both container lists below.
  fake.on("GET", "/v1.36/containers/json", reply(200, R"([{"Id":"c1"},{"Id":"c2"}])"));
  fake.on("GET", "/v1.36/images/json", reply(200, R"([{"Id":"i1","RepoTags":["nginx:1"]}])"));
  fake.on("GET", "/v1.36/images/nginx:1/json", reply(200, "{}"));
  fake.on("POST", "/v1.36/images/create", reply(200, R"({"status":"done"})"));
  fake.on("POST", "/v1.36/containers/abc/start", reply(204, ""));

  auto inspected = client->containerInspect(ctx, "web");
  ASSERT_TRUE(inspected) << inspected.error().message;
  EXPECT_EQ(inspected->Id, "abc");
  EXPECT_EQ(inspected->Name, "/web");
  auto all = client->containerList(ctx, Listed::all);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].Id, "c2");
  // The reply is the same as for the full list; what differs is the query, which lacks "all=1".
  ASSERT_TRUE(client->containerList(ctx, Listed::running));
  auto images = client->imageList(ctx);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].RepoTags, std::vector<std::string>{"nginx:1"});
  EXPECT_TRUE(client->imageInspect(ctx, "nginx:1"));
  auto pulled = client->imagePull(ctx, "docker.io/library/nginx:1");
  EXPECT_TRUE(pulled) << pulled.error().message;
  EXPECT_TRUE(client->containerStart(ctx, "abc"));

  const auto requests = fake.requests();
  // The order is that of the calls above, because requests are recorded as they arrive. The pull
  // of "docker.io/library/nginx:1" is sent with the shortened name and a separate tag.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", "/v1.36/containers/web/json"},
      {"GET", "/v1.36/containers/json?all=1&limit=0"},
      {"GET", "/v1.36/containers/json?limit=0"},
      {"GET", "/v1.36/images/json"},
      {"GET", "/v1.36/images/nginx:1/json"},
      {"POST", "/v1.36/images/create?fromImage=nginx&tag=1"},
      {"POST", "/v1.36/containers/abc/start"},
  };
  // An assertion that ends the test, since the loop uses the same index for both lists.
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(requests[i].method, expected[i].first);
    EXPECT_EQ(requests[i].target, expected[i].second);
    // The connection goes to a socket file, so the host is a fixed name and not an address.
    EXPECT_EQ(header(requests[i], "host"), "docker");
    EXPECT_EQ(header(requests[i], "accept-encoding"), "<absent>");
    EXPECT_EQ(requests[i].body, "");
  }
  // The indexes follow the table above: 5 is the pull, which sends the header even though its
  // value is empty, 0 is an inspection without it, and 6 is a POST with no body and therefore no
  // content type.
  EXPECT_EQ(header(requests[5], "x-registry-auth"), "");
  EXPECT_EQ(header(requests[0], "x-registry-auth"), "<absent>");
  EXPECT_EQ(header(requests[6], "content-type"), "<absent>");
}

TEST_F(EngineTest, CreationSendsConfigurationPortBindingsAndNoNetworking) {
  fake.on("POST", "/v1.36/containers/create",
          reply(201, R"({"Id":"0123456789ab","Warnings":null})"));
  berthstow::api::ContainerConfig config;
  config.Image = "nginx:1";
  config.Cmd = berthstow::api::StringList{"sh", "-c", "echo hi"};
  berthstow::api::HostConfig host;
  host.PortBindings = berthstow::api::PortMap{
      {"80/tcp", std::vector<berthstow::api::PortBinding>{{"", "8080"}}},
      {"443/tcp", std::nullopt},
  };

  auto created = client->containerCreate(ctx, config, host, "web");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->Id, "0123456789ab");
  // An empty name leaves out the whole query, and an empty host configuration still sends its port
  // bindings, as null.
  ASSERT_TRUE(client->containerCreate(ctx, config, berthstow::api::HostConfig{}, ""));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1.36/containers/create?name=web");
  EXPECT_EQ(requests[1].target, "/v1.36/containers/create");
  EXPECT_EQ(header(requests[0], "content-type"), "application/json");
  // The container's fields stand at the top level, with HostConfig and NetworkingConfig added
  // after them. NetworkingConfig is null although no argument sets it. The unset health check and
  // exposed ports have no key, while other unset lists such as Env are null.
  EXPECT_EQ(requests[0].body, R"({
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
  "Cmd": [
    "sh",
    "-c",
    "echo hi"
  ],
  "Image": "nginx:1",
  "Volumes": null,
  "WorkingDir": "",
  "Entrypoint": null,
  "OnBuild": null,
  "Labels": null,
  "HostConfig": {
    "PortBindings": {
      "443/tcp": null,
      "80/tcp": [
        {
          "HostIp": "",
          "HostPort": "8080"
        }
      ]
    }
  },
  "NetworkingConfig": null
})");
  EXPECT_NE(requests[1].body.find(R"("PortBindings": null)"), std::string::npos);
}

TEST_F(EngineTest, NameInTheCreationQueryIsEncoded) {
  fake.on("POST", "/v1.36/containers/create", reply(201, R"({"Id":"x"})"));
  ASSERT_TRUE(client->containerCreate(ctx, {}, {}, "a&b=c d"));
  // Left as they are, '&' and '=' would split the name into a second parameter; the space becomes
  // %20 and not '+'.
  EXPECT_EQ(fake.requests().at(0).target, "/v1.36/containers/create?name=a%26b%3Dc%20d");
}

TEST_F(EngineTest, InspectionsOfMissingObjectsSayNoSuch) {
  // No route is registered for either path, so the fake's answer to an unknown path is what the
  // client turns into "No such". The request count shows that both calls did reach it.
  auto container = client->containerInspect(ctx, "ghost");
  ASSERT_FALSE(container);
  EXPECT_EQ(container.error().message, "Error: No such container: ghost");
  auto image = client->imageInspect(ctx, "ghost:1");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "Error: No such image: ghost:1");
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(EngineTest, EmptyIdentifierIsRefusedWithoutARequest) {
  auto container = client->containerInspect(ctx, "");
  ASSERT_FALSE(container);
  // The message has the same form as for a missing container and ends after the colon and space
  // because the name is empty.
  EXPECT_EQ(container.error().message, "Error: No such container: ");
  auto image = client->imageInspect(ctx, "");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "Error: No such image: ");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EngineTest, InvalidReferenceIsRefusedBeforePulling) {
  auto pulled = client->imagePull(ctx, "Bad//Name");
  ASSERT_FALSE(pulled);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The reference has both upper case and an empty path element, and either kind of reference
  // error would pass.
  EXPECT_EQ(pulled.error().message.rfind("invalid reference format", 0), 0u);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EngineTest, FailureRepliesBecomeDaemonErrors) {
  struct Case {
    std::string name;
    bt::Reply reply;
    std::string message;
  };
  // The message names the full route with the host, the version and the query, as the client
  // requested it.
  const std::string route = "http://docker/v1.36/containers/json?limit=0";
  // The rows show the order in which a text is chosen: the message field if the body is JSON that
  // has one, whatever the content type says, then the trimmed body, then the status text together
  // with the route. JSON without a message is thus shown raw.
  const std::vector<Case> cases = {
      {"json message, trimmed", reply(500, "{\"message\":\"  disk full\\n\"}"),
       "Error response from daemon: disk full"},
      {"json with parameters",
       reply(409, R"({"message":"conflict"})", "application/json; charset=utf-8"),
       "Error response from daemon: conflict"},
      {"plain body", reply(500, "  something broke\n", "text/plain"),
       "Error response from daemon: something broke"},
      {"json content type, plain body", reply(502, "bad gateway\n"),
       "Error response from daemon: bad gateway"},
      // Podman 5 sends its JSON errors as text/plain.
      {"json message, plain content type",
       reply(500, R"({"cause":"no such image","message":"no such image: x","response":500})",
             "text/plain; charset=utf-8"),
       "Error response from daemon: no such image: x"},
      {"json without a message, plain content type", reply(500, R"({"cause":"x"})", "text/plain"),
       R"(Error response from daemon: {"cause":"x"})"},
      {"empty body", reply(500, ""),
       "request returned Internal Server Error for API route and version " + route +
           ", check if the server supports the requested API version"},
      {"empty body, 404", reply(404, "", "text/plain"),
       "request returned Not Found for API route and version " + route +
           ", check if the server supports the requested API version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same path again replaces the earlier reply, so one fixture serves the whole
    // table.
    fake.on("GET", "/v1.36/containers/json", c.reply);
    auto list = client->containerList(ctx, Listed::running);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, c.message);
  }
}

TEST_F(EngineTest, ChunkedFailureReplyIsReadLikeAnyOther) {
  // The raw string holds escaped quotes as JSON needs them; decoding turns them into the plain
  // quotes expected below.
  bt::Reply r =
      reply(409, R"({"message":"Conflict. The container name \"/web\" is already in use"})");
  r.chunked = true;
  fake.on("POST", "/v1.36/containers/create", r);
  auto created = client->containerCreate(ctx, {}, {}, "web");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message,
            "Error response from daemon: Conflict. The container name \"/web\" is already in use");
}

TEST_F(EngineTest, ErrorBodyIsReadUpToOneMebibyte) {
  // Both forms are tried because a sized body announces its length in advance and a chunked one
  // does not. Of the 3145728 bytes sent, the first 1048576 are kept, and reaching the limit is not
  // reported as a transport error.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    bt::Reply r = reply(500, std::string(3 << 20, 'x'), "text/plain");
    r.chunked = chunked;
    fake.on("POST", "/v1.36/images/create", r);
    auto pulled = client->imagePull(ctx, "nginx");
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message, "Error response from daemon: " + std::string(1 << 20, 'x'));
  }
  // The connection cut short by the cap does not spoil the next request.
  fake.on("GET", "/v1.36/images/json", reply(200, "[]"));
  EXPECT_TRUE(client->imageList(ctx));
}

TEST_F(EngineTest, PullReadsTheWholeProgressStream) {
  // Each line has 42 bytes, which makes a stream of 840000 bytes, so the reply cannot arrive in
  // one small read.
  std::string progress;
  for (int i = 0; i < 20000; ++i)
    progress += R"({"status":"Downloading","progress":"..."})"
                "\n";
  bt::Reply r = reply(200, progress);
  r.chunked = true;
  fake.on("POST", "/v1.36/images/create", r);
  auto pulled = client->imagePull(ctx, "team/app@sha256:" + std::string(64, 'a'));
  ASSERT_TRUE(pulled) << pulled.error().message;
  // The digest travels as the tag. In a query the slash and the colon are encoded, whereas in a
  // path they are left alone.
  EXPECT_EQ(fake.requests().at(0).target,
            "/v1.36/images/create?fromImage=team%2Fapp&tag=sha256%3A" + std::string(64, 'a'));

  // A stream that ends early fails the pull.
  r.truncateAfter = static_cast<long>(progress.size() / 2);
  // The status 200 has already arrived when the stream breaks off, so a pull must not count as
  // done before the end of the body.
  fake.on("POST", "/v1.36/images/create", r);
  auto cut = client->imagePull(ctx, "nginx");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message.rfind("error during connect: ", 0), 0u) << cut.error().message;
}

TEST_F(EngineTest, StartAcceptsAnAlreadyRunningContainer) {
  // Status 304 is what the daemon answers for a container that already runs; it is outside the 2xx
  // range and has to be accepted explicitly.
  fake.on("POST", "/v1.36/containers/a/start", reply(304, ""));
  EXPECT_TRUE(client->containerStart(ctx, "a"));
  fake.on("POST", "/v1.36/containers/b/start",
          reply(500, R"({"message":"driver failed programming external connectivity"})"));
  auto started = client->containerStart(ctx, "b");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            "Error response from daemon: driver failed programming external connectivity");
}

TEST_F(EngineTest, RepliesCutShortAreTransportErrors) {
  const std::string body = R"({"Id":"abc","Name":"/web"})";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // The cuts fall at different stages: 0 sends nothing, 10 stops inside the status line, and the
  // head as spelled above lacks the empty line that ends the headers. The same error prefix is
  // expected for the four of them.
  for (long keep : {0L, 10L, static_cast<long>(head.size()), static_cast<long>(head.size()) + 30}) {
    SCOPED_TRACE(keep);
    bt::Reply r = reply(200, body);
    r.truncateAfter = keep;
    fake.on("GET", "/v1.36/containers/web/json", r);
    auto inspected = client->containerInspect(ctx, "web");
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().message.rfind("error during connect: ", 0), 0u)
        << inspected.error().message;
  }
  // The same client then gets a whole reply, which shows that the broken connections left nothing
  // behind that spoils a later call.
  fake.on("GET", "/v1.36/containers/web/json", reply(200, body));
  EXPECT_TRUE(client->containerInspect(ctx, "web"));
}

TEST_F(EngineTest, UnexpectedSuccessReplyIsADecodingError) {
  struct Case {
    std::string body, message;
  };
  // Only the first row spells out the full message; the others give its beginning, and the
  // comparison below is cut to that length. The path in the message has no version in front. The
  // last row nests so deep that the decoder has to return an error instead of following it down.
  const std::vector<Case> cases = {
      {"not json",
       "error decoding reply of GET /containers/web/json: invalid character 'o' at offset 1"},
      {"[1,2]", "error decoding reply of GET /containers/web/json: "},
      {R"({"Id":5})", "error decoding reply of GET /containers/web/json: "},
      {std::string(100000, '['), "error decoding reply of GET /containers/web/json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    fake.on("GET", "/v1.36/containers/web/json", reply(200, c.body));
    auto inspected = client->containerInspect(ctx, "web");
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().message.substr(0, c.message.size()), c.message);
  }
}

TEST_F(EngineTest, IdentifiersCannotChangeTheRequest) {
  struct Case {
    std::string id, target;
  };
  // Characters that would end the path or the request line are encoded: '?' becomes %3F, '#'
  // becomes %23, and a line break becomes %0D%0A. A percent sign becomes %25, so it is not read as
  // the start of an escape. Slashes, ':', '@' and '=' are sent unchanged.
  const std::vector<Case> cases = {
      {"web", "/v1.36/containers/web/json"},
      {"a b", "/v1.36/containers/a%20b/json"},
      {"x?all=1#frag", "/v1.36/containers/x%3Fall=1%23frag/json"},
      {"100%", "/v1.36/containers/100%25/json"},
      {"a\r\nX-Evil: 1", "/v1.36/containers/a%0D%0AX-Evil:%201/json"},
      {"caf\xc3\xa9", "/v1.36/containers/caf%C3%A9/json"},
      {"a\"<>\\^`{|}", "/v1.36/containers/a%22%3C%3E%5C%5E%60%7B%7C%7D/json"},
      {"../../images/x", "/v1.36/containers/../../images/x/json"},
      {"team/app:1@sha256", "/v1.36/containers/team/app:1@sha256/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared for each row so that the single recorded request belongs to this identifier.
    fake.clearRequests();
    // No route matches, so the call fails in each row; the request that was sent is what counts
    // here.
    EXPECT_FALSE(client->containerInspect(ctx, c.id));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].method, "GET");
  }
}

TEST_F(EngineTest, TooOldVersionFallsBackToTheDaemonMinimum) {
  const std::string tooOld =
      R"({"message":"client version 1.36 is too old. Minimum supported API version is 1.44, please upgrade your client to a newer version"})";
  fake.on("GET", "/v1.36/containers/json", reply(400, tooOld));
  fake.on("GET", "/v1.36/images/json", reply(400, tooOld));
  // The two versions differ to show which one is taken: the minimum, 1.44, and not the newest,
  // 1.47.
  fake.on("GET", "/version", reply(200, R"({"ApiVersion":"1.47","MinAPIVersion":"1.44"})"));
  fake.on("GET", "/v1.44/containers/json", reply(200, R"([{"Id":"c1"}])"));
  fake.on("GET", "/v1.44/images/json", reply(200, "[]"));

  auto list = client->containerList(ctx, Listed::running);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(client->version(), "1.44");
  // This call goes straight to 1.44, because the client remembers the version it settled on. The
  // images route for 1.36 is still registered and would show up in the list below if it were
  // asked.
  EXPECT_TRUE(client->imageList(ctx));

  std::vector<std::string> targets;
  for (const auto& r : fake.requests()) targets.push_back(r.method + " " + r.target);
  // Four requests for two calls: the refused one, the lookup of the version, the repeated list,
  // and then the images without another lookup.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /v1.36/containers/json?limit=0",
                         "GET /version",
                         "GET /v1.44/containers/json?limit=0",
                         "GET /v1.44/images/json",
                     }));
}

TEST_F(EngineTest, OtherBadRequestsKeepThePinnedVersion) {
  fake.on("GET", "/v1.36/containers/json", reply(400, R"({"message":"invalid filter"})"));
  // The lookup would succeed if the client made it, so the single request counted below proves
  // that status 400 alone does not start the fallback.
  fake.on("GET", "/version", reply(200, R"({"MinAPIVersion":"1.12"})"));
  auto list = client->containerList(ctx, Listed::running);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "Error response from daemon: invalid filter");
  EXPECT_EQ(client->version(), "1.36");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(EngineTest, TooOldWithoutAUsableMinimumKeepsTheDaemonError) {
  const std::string tooOld = R"({"message":"client version 1.36 is too old"})";
  fake.on("GET", "/v1.36/images/json", reply(400, tooOld));
  // The first reply has no minimum, and the second has one that is not a plain version number. As
  // the version becomes part of the request path, neither is used, and the caller sees the
  // daemon's first error.
  for (const std::string& version :
       {std::string("{}"), std::string(R"({"MinAPIVersion":"1.44/../x"})")}) {
    SCOPED_TRACE(version);
    fake.on("GET", "/version", reply(200, version));
    auto images = client->imageList(ctx);
    ASSERT_FALSE(images);
    EXPECT_EQ(images.error().message, "Error response from daemon: client version 1.36 is too old");
    EXPECT_EQ(client->version(), "1.36");
  }
}

// A socket file with nobody behind it, and no socket at all.
TEST(EngineConnect, UnreachableDaemonCannotBeConnected) {
  bt::TempDir dir;
  const std::string stale = dir / "stale.sock";
  {
    // Binding creates the socket file and closing the descriptor leaves it there, so a later
    // connect is refused. The other paths fail because the file does not exist.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  for (const std::string& path : {dir / "missing.sock", stale, dir / "missing/dir/x.sock"}) {
    SCOPED_TRACE(path);
    // Creating the client succeeds without a daemon; the connection is first tried when a request
    // is made.
    auto client = Client::create(path).value();
    auto list = client->containerList(Context{}, Listed::running);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "Cannot connect to the Docker daemon at unix://" + path +
                                        ". Is the docker daemon running?");
  }
}

// Root passes any permission check, so the connect runs in a child that
// has given up root.
TEST(EngineConnect, ForbiddenSocketIsAPermissionError) {
  bt::TempDir dir;
  // The child must be able to pass through the directory under another user, so that the mode of
  // the socket file is what stops it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "docker.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket rules out a refused connection, so the missing permission remains as the
  // cause of the failure.
  ASSERT_EQ(::listen(listener, 4), 0);
  // Done after bind, which creates the file. On Linux, connecting needs write permission on it.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);

  int pipeFds[2];
  // The child sends its error text back through this pipe, because the result of a check made in
  // the child would not reach the parent's test run.
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[0]);
    // The group has to be changed first, since a process that has given up root may no longer
    // change it. Exit status 2 tells the parent that this step failed; a run that did not start as
    // root skips it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto client = Client::create(path).value();
    auto list = client->containerList(Context{}, Listed::running);
    const std::string text = list ? "connected" : list.error().message;
    // The text is short enough for the pipe to take it at once. The _exit that follows skips
    // destructors and exit handlers, so cleaning up is left to the parent.
    ssize_t unused = ::write(pipeFds[1], text.data(), text.size());
    (void)unused;
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buf[512];
  // Reading ends when no write end is open any more, which is why the parent closes its own copy
  // first.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(listener);
  // Checked before the text, because a child that could not give up root has written nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string prefix =
      "Got permission denied while trying to connect to the Docker daemon socket at unix://" +
      path + ": ";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_GT(text.size(), prefix.size()) << "the transport's own text follows";
}

TEST(EngineConnect, TransportFailuresMapToTheirTexts) {
  using berthstow::engine::transportError;
  struct Case {
    CURLcode code;
    long osErrno;
    std::string message;
  };
  const std::string cannot =
      "Cannot connect to the Docker daemon at unix:///run/d.sock. Is the docker daemon running?";
  // For a failed connect the system's error number decides: EACCES gives the permission text,
  // while ENOENT and ECONNREFUSED give the question about the daemon. A timeout gives that
  // question too. The transport's own "detail" appears in the permission text and in the general
  // connect error, but not in the question.
  const std::vector<Case> cases = {
      {CURLE_COULDNT_CONNECT, ENOENT, cannot},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, cannot},
      {CURLE_OPERATION_TIMEDOUT, 0, cannot},
      {CURLE_COULDNT_CONNECT, EACCES,
       "Got permission denied while trying to connect to the Docker daemon socket at "
       "unix:///run/d.sock: detail"},
      {CURLE_PARTIAL_FILE, 0, "error during connect: detail"},
      {CURLE_WEIRD_SERVER_REPLY, 0, "error during connect: detail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(transportError(c.code, c.osErrno, "detail", "/run/d.sock").message, c.message);
  }
}

}  // namespace
