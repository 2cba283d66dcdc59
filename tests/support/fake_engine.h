// A scripted fake of the daemon: an HTTP/1.1 server on a Unix socket that
// answers per route and records every request it receives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace berthstow::testing {

struct Request {
  std::string method;
  std::string target;                          // as sent: path and query
  std::string path;                            // before "?"
  std::string query;                           // after "?", raw; empty when none
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The query decoded into key/value pairs, in the order sent.
  std::vector<std::pair<std::string, std::string>> queryPairs() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Faults: send only the first `truncateAfter` bytes of the whole response
  // (status line and headers included) and close; -1 sends it all.
  long truncateAfter = -1;
  // Send the body with chunked transfer encoding instead of Content-Length.
  bool chunked = false;
  // Faults: send these bytes as they stand instead of a rendered reply (the
  // fields above are then unused), and close.
  std::optional<std::string> raw;
  // Faults: stop accepting connections before this reply goes out and close
  // this one after it, so that the next request finds no daemon.
  bool stopServing = false;
};

using Handler = std::function<Reply(const Request&)>;

class FakeEngine {
 public:
  // Binds a socket in a fresh temporary directory and serves it from a
  // background thread until destroyed.
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::string& socketPath() const;

  // Routes match the method and the exact path (without the query), for
  // example on("GET", "/v1.36/containers/web/json", ...). Later routes for
  // the same method and path replace earlier ones. An unrouted request gets
  // status 404 with {"message":"page not found"}.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Handler handler);

  std::vector<Request> requests() const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace berthstow::testing
