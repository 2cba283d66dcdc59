// HTTP/1.1 over the daemon's Unix socket through libcurl: one request, one
// reply, the connection kept for the next request. Knows the daemon only as
// far as its error texts for a connection that fails.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace berthstow::engine {

// Replies with a status of 400 or more are read up to this many bytes.
inline constexpr size_t kMaxErrorBody = 1 << 20;

// What of a successful reply's body is kept: all of it, or only its tail
// (its last lines, at least the size of an error reply's cap), for a reply
// that streams progress of which only the end tells anything.
enum class ReplyBody { whole, tail };

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, already encoded
  // Full header lines; "Name;" sends the header with an empty value.
  std::vector<std::string> headers = {};
  std::string body = {};
  ReplyBody keep = ReplyBody::whole;
  // A successful reply's body handed on piece by piece as it arrives,
  // instead of kept: for a stream whose size nothing bounds. Returning
  // false ends the transfer.
  std::function<bool(std::string_view)> sink = {};
  // Asked about once a second while the transfer waits; true ends it.
  std::function<bool()> stop = {};
};

struct HttpReply {
  long status = 0;
  std::string contentType;
  std::string body;
};

// The text of a transport failure (CURLcode, the connect call's errno, and
// curl's error buffer) for a client of the socket `socketPath`.
Error transportError(CURLcode code, long osErrno, const std::string& detail,
                     const std::string& socketPath);

// Percent-encodes what may not stand in a URL path as it is; keeps "/", ":"
// and "@" and every other character a path allows.
std::string encodePath(std::string_view s);
// Percent-encodes everything but the unreserved characters, for a query.
std::string encodeQueryComponent(std::string_view s);

class Transport {
 public:
  explicit Transport(std::string socketPath);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Fails only for a transport failure; any status is a reply.
  Result<HttpReply> perform(const HttpRequest& request);
  // The address a target is sent to, as shown in error texts.
  static std::string url(const std::string& target);

 private:
  struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::string socketPath_;
  std::unique_ptr<CURL, CurlDeleter> handle_;
};

}  // namespace berthstow::engine
