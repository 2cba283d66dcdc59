// Feeds the input to the engine client as the daemon's replies, over a real
// Unix socket served from a background thread, so that the whole path from
// the reply's bytes to the operation's result or error text is exercised.
//
// Input: one byte choosing the operation, then up to three replies separated
// by "\n%%\n" (the requests of one operation take them in turn; the last one
// repeats). A reply that begins with "HTTP/" is sent as it stands; any other
// is two bytes of status (200 to 599), one byte choosing the content type,
// one byte choosing the framing (length, chunked, or until the close), and
// the body. The server closes the connection after every reply, so that no
// reply can leave the client waiting.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.h"
#include "engine/client.h"
#include "fsys/fd.h"
#include "scratch.h"

namespace {

using namespace berthstow;

constexpr std::string_view kSeparator = "\n%%\n";

struct Reply {
  std::string bytes;
  long status = 0;  // 0 for a reply sent as it stands
};

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Reply makeReply(std::string_view part) {
  if (part.starts_with("HTTP/")) return Reply{std::string(part), 0};
  unsigned char head[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 4 && i < part.size(); ++i) head[i] = part[i];
  const std::string_view body = part.size() > 4 ? part.substr(4) : std::string_view();
  static const char* const kTypes[] = {"application/json", "application/json; charset=utf-8",
                                       "text/plain; charset=utf-8", nullptr, "Application/JSON "};
  const long status = 200 + ((head[0] << 8) | head[1]) % 400;
  std::string r = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nConnection: close\r\n";
  if (const char* type = kTypes[head[2] % 5]) r += std::string("Content-Type: ") + type + "\r\n";
  switch (head[3] % 3) {
    case 0:
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      r += body;
      break;
    case 1: {
      r += "Transfer-Encoding: chunked\r\n\r\n";
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      if (!body.empty()) r += size + std::string(body) + "\r\n";
      r += "0\r\n\r\n";
      break;
    }
    default:
      r += "\r\n";
      r += body;
  }
  return Reply{std::move(r), status};
}

// The daemon's side: answers each request with the next reply of the script.
class Server {
 public:
  Server() {
    const std::string dir = fuzz::temporaryDirectory("bs-fuzz-engine-");
    if (dir.empty()) fuzz::broken("make a temporary directory");
    path_ = dir + "/docker.sock";
    listener_ = fsys::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
        ::listen(listener_.get(), 16)) {
      fuzz::broken("bind the fake daemon's socket");
    }
    std::thread([this] { serve(); }).detach();
  }

  const std::string& path() const { return path_; }

  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
    served_ = 0;
  }

  // The status of the last reply served, 0 when it was sent as it stands,
  // -1 when none was.
  long lastStatus() {
    std::lock_guard lock(mu_);
    if (served_ == 0) return -1;
    return replies_[std::min(served_, replies_.size()) - 1].status;
  }

 private:
  void serve() {
    while (true) {
      fsys::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      if (!readRequest(conn.get())) continue;
      std::string bytes;
      {
        std::lock_guard lock(mu_);
        if (replies_.empty()) continue;
        bytes = replies_[std::min(served_, replies_.size() - 1)].bytes;
        ++served_;
      }
      writeAll(conn.get(), bytes);
      ::shutdown(conn.get(), SHUT_WR);
    }
  }

  // Reads the head and a body of the declared length; false when the client
  // went away first.
  static bool readRequest(int fd) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    char buf[4096];
    while (headEnd == std::string::npos || data.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return headEnd != std::string::npos;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      if (headEnd != std::string::npos) continue;
      headEnd = data.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      const std::string head = lowered(std::string_view(data).substr(0, headEnd));
      const std::size_t at = head.find("\r\ncontent-length:");
      want = headEnd + 4 +
             (at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10));
    }
    return true;
  }

  static void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string path_;
  fsys::Fd listener_;
  std::mutex mu_;
  std::vector<Reply> replies_;
  std::size_t served_ = 0;
};

std::vector<Reply> parseScript(std::string_view input) {
  std::vector<Reply> replies;
  while (replies.size() < 2) {
    const std::size_t sep = input.find(kSeparator);
    if (sep == std::string_view::npos) break;
    replies.push_back(makeReply(input.substr(0, sep)));
    input.remove_prefix(sep + kSeparator.size());
  }
  replies.push_back(makeReply(input));
  return replies;
}

Status runOperation(engine::Client& client, unsigned op) {
  const engine::Context ctx;
  switch (op % 11) {
    case 0:
      if (auto r = client.containerInspect(ctx, "web"); !r) return unexpected(r.error());
      return {};
    case 1:
    case 2:
      if (auto r = client.containerList(
              ctx, op % 11 == 2 ? engine::Listed::all : engine::Listed::running);
          !r)
        return unexpected(r.error());
      return {};
    case 3:
      if (auto r = client.imageList(ctx); !r) return unexpected(r.error());
      return {};
    case 4:
      return client.imageInspect(ctx, "busybox:latest");
    case 5:
      return client.imagePull(ctx, "busybox:latest");
    case 6: {
      api::ContainerConfig config;
      config.Image = "busybox:latest";
      if (auto r = client.containerCreate(ctx, config, api::HostConfig{}, "web"); !r) {
        return unexpected(r.error());
      }
      return {};
    }
    case 8:
      if (auto r = client.networkInspect(ctx, "front"); !r) return unexpected(r.error());
      return {};
    case 9:
      if (auto r = client.volumeInspect(ctx, "data"); !r) return unexpected(r.error());
      return {};
    case 10:
      if (auto r = client.networkCreate(ctx, json::Value::object()); !r) {
        return unexpected(r.error());
      }
      return {};
    default:
      return client.containerStart(ctx, "0123456789ab");
  }
}

bool isDaemonError(const std::string& text) {
  return text.starts_with("Error response from daemon: ") ||
         text.starts_with("request returned ") || text.starts_with("Error: No such ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* server = new Server();
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  server->script(parseScript(input.substr(1)));

  auto client = engine::Client::create(server->path());
  if (!client) fuzz::broken("create the client", client.error().message);
  const Status result = runOperation(**client, data[0]);
  const long status = server->lastStatus();
  if (result) {
    fuzz::check(status != -1, "an operation succeeds only on a reply");
    // A network or volume lookup answers "none" for a 404.
    const bool lookup = data[0] % 11 == 8 || data[0] % 11 == 9;
    fuzz::check(status < 400 || (lookup && status == 404),
                "a reply of status 400 or more is a failure", std::to_string(status));
    return 0;
  }
  const std::string& text = result.error().message;
  fuzz::check(!text.empty(), "a failure has a text");
  if (status >= 400) {
    fuzz::check(isDaemonError(text) || text.starts_with("error during connect"),
                "a failure status gives the daemon's error", text);
  }
  return 0;
}
