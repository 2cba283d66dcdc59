/*
 * Serves scripted HTTP replies on a Unix socket in a temporary directory, from one background
 * thread, and records the requests it gets. The constructor opens the socket and starts serve(), a
 * poll loop that moves bytes: readFrom() fills a connection's input, handleInput() parses, records
 * and dispatches each complete request and queues the reply, and writeTo() sends it. The mutex
 * guards the routes and the recorded requests, which the test's threads reach through the public
 * methods; the connections belong to the serving thread until it is joined. Destruction wakes the
 * loop through a pipe, joins the thread, then closes and removes what is left.
 */
#include "support/fake_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace berthstow::testing {

namespace {

// Reads errno, so call it straight after the failing call.
std::runtime_error sysFailure(const std::string& what) {
  return std::runtime_error("fake engine: " + what + ": " + std::strerror(errno));
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "%2F" becomes 2 * 16 + 15 = 47, a slash, and "+" a blank. An incomplete
// or non-hex escape such as "%2" or "%zz" is copied as it stands.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Builds the whole response as bytes. Statuses 204 and 304 carry no body in HTTP, so they get
// neither a body nor a length, whatever the reply holds.
std::string renderReply(const Reply& reply) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  const bool bodyless = reply.status == 204 || reply.status == 304;
  if (!reply.contentType.empty() && !bodyless) out += "Content-Type: " + reply.contentType + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (bodyless) {
    out += "\r\n";
  } else if (reply.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    // Several chunks, so that a reader has to join them.
    constexpr size_t kChunk = 4096;
    // A body of 10000 bytes goes out as 4096, 4096 and 1808, with the sizes written in hex as
    // 1000, 1000 and 710. An empty body leaves just the final zero chunk.
    for (size_t at = 0; at < reply.body.size(); at += kChunk) {
      const std::string part = reply.body.substr(at, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
  }
  // The limit counts from the first byte of the status line, not of the body. The cut comes after
  // the length was written, so the client is promised more than it receives. A negative value
  // means no cut.
  if (reply.truncateAfter >= 0 && static_cast<size_t>(reply.truncateAfter) < out.size()) {
    out.resize(static_cast<size_t>(reply.truncateAfter));
  }
  return out;
}

// Parses a chunked body starting at `at`; returns the end offset of the
// whole body, or none while it is incomplete. Throws on malformed framing.
std::optional<size_t> parseChunked(const std::string& in, size_t at, std::string& body) {
  body.clear();
  for (;;) {
    const size_t eol = in.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    // stoul stops at the first non-hex character, so "1a;x=1" gives 26. A line without a leading
    // number throws, which handleInput() turns into a 400.
    const size_t size = std::stoul(in.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      // Trailers end with an empty line.
      const size_t end = in.find("\r\n", at);
      if (end == std::string::npos) return std::nullopt;
      if (end == at) return end + 2;
      at = end + 2;
      continue;
    }
    // A chunk is taken once its data and the line end after it have both arrived.
    if (in.size() < at + size + 2) return std::nullopt;
    body.append(in, at, size);
    at += size + 2;
  }
}

Reply jsonReply(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Pass the name in lower case, as parseRequest() stores it. A missing header and an empty one both
// give an empty string.
std::string header(const Request& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// The bytes received but not yet parsed and those queued but not yet sent, for one client. The
// descriptor is not closed by this struct: serve() does it when the connection ends, ~Impl() for
// those still open.
struct Connection {
  int fd = -1;
  std::string in;
  std::string out;
  bool closeAfterWrite = false;
  bool sentContinue = false;
};

}  // namespace

// Keeps order and duplicates: "a=1&b&a=2" gives (a,1), (b,""), (a,2). Splitting comes before
// decoding, so an escaped "&" or "=" stays inside its value.
std::vector<std::pair<std::string, std::string>> Request::queryPairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (query.empty()) return pairs;
  size_t at = 0;
  for (;;) {
    const size_t amp = query.find('&', at);
    const std::string_view item =
        std::string_view(query).substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // Only the first "=" separates, so a value may contain further ones.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(percentDecode(item), "");
    } else {
      pairs.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return pairs;
}

// Descriptors start at -1, meaning not open, so the destructor can clean up after any stage of
// construction.
struct FakeEngine::Impl {
  std::string dir;
  std::string socketPath;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<Request> requests;

  // Used without the mutex: only the serving thread touches it while it runs, and the destructor
  // after the join.
  std::list<Connection> connections;

  ~Impl();
  void serve();
  void accept();
  // Returns false when the connection is finished.
  bool readFrom(Connection& c);
  bool writeTo(Connection& c);
  // Takes every complete request off c.in and queues its reply.
  void handleInput(Connection& c);
  std::optional<Request> parseRequest(Connection& c);
  Reply dispatch(const Request& request);
};

void FakeEngine::Impl::serve() {
  for (;;) {
    std::vector<pollfd> fds;
    // The order is fixed: the wake pipe at 0, the listener at 1, the connections from 2 in list
    // order. After a stopServing reply the listener is -1, which poll ignores.
    fds.push_back({wakeRead, POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});
    for (const Connection& c : connections) {
      // Writability is asked for only while output waits; an idle socket is nearly always writable
      // and would make poll return at once, over and over.
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) accept();
    size_t i = 2;
    // The index moves on even when a connection is erased, so it stays in step with the poll
    // entries taken before this pass.
    for (auto it = connections.begin(); it != connections.end(); ++i) {
      // Connections accepted in this round have no poll entry yet.
      if (i >= fds.size()) break;
      bool alive = true;
      const short ev = fds[i].revents;
      if (ev & POLLOUT) alive = writeTo(*it);
      if (alive && (ev & (POLLIN | POLLHUP | POLLERR))) alive = readFrom(*it);
      // Sends a fresh reply right away instead of waiting for another poll round; what does not
      // fit stays queued.
      if (alive && !it->out.empty()) alive = writeTo(*it);
      if (alive && it->out.empty() && it->closeAfterWrite) alive = false;
      if (alive) {
        ++it;
      } else {
        ::close(it->fd);
        it = connections.erase(it);
      }
    }
  }
}

void FakeEngine::Impl::accept() {
  if (listenFd < 0) return;
  // The new socket must be non-blocking, because readFrom() reads until nothing is left and a
  // blocking call there would stall every other client.
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  connections.emplace_back();
  connections.back().fd = fd;
}

bool FakeEngine::Impl::readFrom(Connection& c) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      // The peer finished sending; answer what it sent, then close.
      handleInput(c);
      // Set after handleInput(), whose loop does not run once the flag is up; the other way round
      // the last requests would go unanswered.
      c.closeAfterWrite = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  handleInput(c);
  return true;
}

// Returns true with bytes still queued when the socket is full, and serve() then polls for room.
// False means the connection failed.
bool FakeEngine::Impl::writeTo(Connection& c) {
  while (!c.out.empty()) {
    // Without MSG_NOSIGNAL a client that has gone away would raise SIGPIPE, which by default ends
    // the test process.
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// Loops because one read may bring several requests; their replies are queued in the same order.
void FakeEngine::Impl::handleInput(Connection& c) {
  while (!c.closeAfterWrite) {
    std::optional<Request> request;
    try {
      request = parseRequest(c);
    } catch (const std::exception&) {
      // After broken framing the start of the next request is unknown, so the connection ends with
      // this reply.
      c.out += renderReply(jsonReply(400, "{\"message\":\"malformed request\"}"));
      c.closeAfterWrite = true;
      return;
    }
    if (!request) return;
    {
      // Recorded before the reply is queued, so a client that has its answer finds the request in
      // requests(), even one without a route. The lock ends here because dispatch() takes the same
      // mutex.
      std::lock_guard lock(mutex);
      requests.push_back(*request);
    }
    Reply reply = dispatch(*request);
    if (reply.stopServing) {
      // Closed before the reply is sent: a client that connects again as
      // soon as it has the reply must find nobody listening.
      if (listenFd >= 0) ::close(listenFd);
      // Keeps the destructor from closing the same descriptor number again.
      listenFd = -1;
      reply.headers.emplace_back("Connection", "close");
    }
    c.out += reply.raw ? *reply.raw : renderReply(reply);
    // A cut or raw reply may not show where it ends, so closing lets the client stop reading.
    if (reply.truncateAfter >= 0 || reply.raw || reply.stopServing ||
        lower(header(*request, "connection")) == "close") {
      c.closeAfterWrite = true;
    }
  }
}

// Takes nothing off the input until a request is complete; until then each arrival parses it again
// from the start. Malformed input throws.
std::optional<Request> FakeEngine::Impl::parseRequest(Connection& c) {
  const size_t headEnd = c.in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  Request r;
  const std::string head = c.in.substr(0, headEnd);
  size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  // "GET /info?x=1 HTTP/1.1" splits at its first and last blank. With a single blank both searches
  // meet at the same place, and the line is rejected.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) throw std::runtime_error("request line");
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = r.target.find('?');
  // The path keeps its percent escapes, so a route has to be registered in the form the client
  // sends.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  while (eol != std::string::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string h = head.substr(start, eol == std::string::npos ? eol : eol - start);
    const size_t colon = h.find(':');
    if (colon == std::string::npos) throw std::runtime_error("header line");
    // Names are folded to lower case because HTTP ignores their case; a repeated header keeps its
    // last value.
    r.headers[lower(h.substr(0, colon))] = trim(std::string_view(h).substr(colon + 1));
  }
  const size_t bodyStart = headEnd + 4;
  size_t end = bodyStart;
  if (lower(header(r, "transfer-encoding")).find("chunked") != std::string::npos) {
    const auto chunkedEnd = parseChunked(c.in, bodyStart, r.body);
    if (!chunkedEnd) return std::nullopt;
    end = *chunkedEnd;
  } else if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    const size_t length = std::stoul(it->second);
    if (c.in.size() < bodyStart + length) {
      // Such a client holds the body back until it sees this interim answer. The flag stops it
      // from being sent again when the next arrival repeats the parse.
      if (lower(header(r, "expect")) == "100-continue" && !c.sentContinue) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        c.sentContinue = true;
      }
      return std::nullopt;
    }
    r.body = c.in.substr(bodyStart, length);
    end = bodyStart + length;
  }
  // What follows the request stays in the buffer as the start of the next one.
  c.in.erase(0, end);
  c.sentContinue = false;
  return r;
}

// Copies the handler under the lock and runs it without, so a handler may itself call on() or
// requests(), and a route replaced meanwhile does not disturb it. The match is on the exact method
// and path, without the query.
Reply FakeEngine::Impl::dispatch(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex);
    auto it = routes.find({request.method, request.path});
    if (it != routes.end()) handler = it->second;
  }
  if (!handler) return jsonReply(404, "{\"message\":\"page not found\"}");
  // An exception leaving the serving thread would terminate the process.
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return jsonReply(500,
                     std::string("{\"message\":\"fake engine handler threw: ") + e.what() + "\"}");
  }
}

FakeEngine::FakeEngine() : impl_(std::make_unique<Impl>()) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bstest-engine-XXXXXX";
  if (!::mkdtemp(templ.data())) throw sysFailure("mkdtemp");
  // Stored as soon as the directory exists, so that a later throw still removes it.
  impl_->dir = templ;
  impl_->socketPath = templ + "/docker.sock";

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (impl_->socketPath.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("fake engine: socket path too long: " + impl_->socketPath);
  }
  // The extra byte is the terminating zero, for which the check above left room.
  std::memcpy(addr.sun_path, impl_->socketPath.c_str(), impl_->socketPath.size() + 1);
  impl_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl_->listenFd < 0) throw sysFailure("socket");
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    throw sysFailure("bind " + impl_->socketPath);
  }
  if (::listen(impl_->listenFd, 64) < 0) throw sysFailure("listen");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) < 0) throw sysFailure("pipe");
  impl_->wakeRead = wake[0];
  impl_->wakeWrite = wake[1];
  // Started last, when every field the loop uses is set. The socket already listens, so a client
  // may connect before the loop first runs.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

// Also runs when the constructor fails half-way.
FakeEngine::Impl::~Impl() {
  // Without a thread, after a failed construction, there is nothing to wake or join.
  if (thread.joinable()) {
    const char stop = 's';
    while (::write(wakeWrite, &stop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
  }
  for (const Connection& c : connections) ::close(c.fd);
  for (int fd : {listenFd, wakeRead, wakeWrite}) {
    if (fd >= 0) ::close(fd);
  }
  // The socket file must go first, since rmdir removes only an empty directory.
  if (!socketPath.empty()) ::unlink(socketPath.c_str());
  if (!dir.empty()) ::rmdir(dir.c_str());
}

// Defined here, where Impl is complete, as the unique_ptr needs it to be for deletion.
FakeEngine::~FakeEngine() = default;

const std::string& FakeEngine::socketPath() const { return impl_->socketPath; }

void FakeEngine::on(const std::string& method, const std::string& path, Reply reply) {
  // The handler returns a copy each time, so one registration answers any number of requests.
  on(method, path, Handler([reply = std::move(reply)](const Request&) { return reply; }));
}

// Replaces an earlier route for the same method and path, and may be called while the engine is
// serving.
void FakeEngine::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(handler);
}

// Hands out a copy, because the serving thread may append at any moment.
std::vector<Request> FakeEngine::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeEngine::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace berthstow::testing
