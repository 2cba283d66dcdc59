/*
 * Sends HTTP requests over a Unix socket with one libcurl easy handle and turns each result into a
 * reply or an error text. perform readies the handle, builds the headers, sets the options and
 * runs the transfer; meanwhile the callbacks fill the reply and leave flags in a Transfer on
 * perform's stack, which outcome then reads beside libcurl's code. The handle is reused without a
 * lock, and libcurl allows a handle in one thread at a time, so calls to perform must not overlap.
 */
#include "engine/transport.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/text.h"

namespace berthstow::engine {

namespace {

// Host placeholder: the socket, not the name, says where requests go.
constexpr const char* kBaseUrl = "http://docker";
constexpr long kConnectTimeoutSeconds = 32;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Shared by the callbacks and outcome for one transfer. A callback can only make libcurl abort;
// capped and stopped keep the reason why. The pointers are borrowed from perform.
struct Transfer {
  CURL* handle;
  HttpReply* reply;
  const HttpRequest* request;
  bool capped = false;
  bool headersEnded = false;
  bool stopped = false;  // by the sink or the stop question
};

// libcurl hands over one complete header line per call, so comparing the whole line finds the
// blank one. If the connection ends before it, headersEnded stays false and outcome refuses the
// reply.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // An interim reply (100 Continue) starts another header block.
  if (line.starts_with("HTTP/")) t->headersEnded = false;
  if (line == "\r\n" || line == "\n") t->headersEnded = true;
  return size * count;
}

// The headers have come by now, so the status decides where the bytes go: an error's text to the
// body even when a sink is set, anything else to the sink or the body. Returning other than length
// makes libcurl end with CURLE_WRITE_ERROR.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  std::string& body = t->reply->body;
  if (status >= 400) {
    // The body never grows past the cap here, so this can't wrap. With 1,048,000 bytes held, 576
    // more fit: a piece of 1,000 is cut to 576 and ends the transfer.
    const size_t room = kMaxErrorBody - body.size();
    if (length > room) {
      body.append(data, room);
      t->capped = true;
      return 0;  // ends the transfer: the rest is never read
    }
    body.append(data, length);
  } else if (t->request->sink) {
    if (!t->request->sink(std::string_view(data, length))) {
      t->stopped = true;
      return 0;
    }
  } else {
    body.append(data, length);
    // The tail stays, for the last lines of a stream (where a daemon puts
    // the error that ends it); trimmed in large steps, not at every call.
    if (t->request->keep == ReplyBody::tail && body.size() > 2 * kMaxErrorBody) {
      // For example, 2,100,000 bytes pass the doubled cap of 2,097,152; the first 1,051,424 go and
      // exactly 1,048,576 stay.
      body.erase(0, body.size() - kMaxErrorBody);
    }
  }
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request->stop()) return 0;
  t->stopped = true;
  return 1;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds its string's terminating zero, so a zero byte is ruled out separately. '%'
  // isn't kept: text already encoded is encoded again, "%20" becoming "%2520".
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

bool unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      appendHex(out, c, 2, HexCase::upper);
    }
  }
  return out;
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  for (const std::string& line : request.headers) {
    // The size check makes the character after the name readable; asking for ':' or ';' there
    // keeps "Content-Type-X: a" from passing as "content-type".
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0 &&
        (line[name.size()] == ':' || line[name.size()] == ';')) {
      return true;
    }
  }
  return false;
}

// The first call's code is kept for the life of the process: after a failure, later calls fail
// with the same text and don't try again.
Status globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return fail(std::string("error during connect: ") + curl_easy_strerror(result));
  }
  return {};
}

}  // namespace

// A time-out counts as a failure to connect because the connect limit is the only time limit set
// on a transfer. Permission is tested first, or EACCES would be reported as a daemon that isn't
// running.
Error transportError(CURLcode code, long osErrno, const std::string& detail,
                     const std::string& socketPath) {
  const std::string address = "unix://" + socketPath;
  const bool connecting = code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT;
  if (connecting && (osErrno == EACCES || osErrno == EPERM)) {
    return Error{"Got permission denied while trying to connect to the Docker daemon socket at " +
                 address + ": " + detail};
  }
  if (connecting) {
    return Error{"Cannot connect to the Docker daemon at " + address +
                 ". Is the docker daemon running?"};
  }
  return Error{"error during connect: " + detail};
}

std::string encodePath(std::string_view s) { return percentEncode(s, keptInPath); }

std::string encodeQueryComponent(std::string_view s) { return percentEncode(s, unreserved); }

Transport::Transport(std::string socketPath) : socketPath_(std::move(socketPath)) {}

Transport::~Transport() = default;

std::string Transport::url(const std::string& target) { return kBaseUrl + target; }

namespace {

// The request's own header lines, and empty ones for those libcurl would
// otherwise add by itself.
Result<Slist> headerList(const HttpRequest& request) {
  Slist headers;
  for (const std::string& line : request.headers) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
    if (!headers) return fail("error during connect: out of memory");
  }
  // A name with nothing after the colon makes libcurl leave that header out: here the "Expect:
  // 100-continue" of larger bodies, below the form content type it gives a POST by default.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (headers && request.method != "GET" && !hasHeader(request, "content-type")) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  }
  if (!headers) return fail("error during connect: out of memory");
  return headers;
}

// The options of one transfer. The first one libcurl refuses ends the
// request before anything is sent.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}

  // curl_easy_setopt is variadic and converts nothing, so T must be the very type the option
  // reads: 1L rather than 1, curl_off_t for a _LARGE size. After a refusal later calls do nothing,
  // which keeps the first code for status().
  template <typename T>
  Options& set(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(h_, option, value);
    return *this;
  }
  Status status() const {
    if (code_ == CURLE_OK) return {};
    return fail(std::string("error during connect: ") + curl_easy_strerror(code_));
  }

 private:
  CURL* h_;
  CURLcode code_ = CURLE_OK;
};

// libcurl copies the address and the socket path, but not the header list, the request body, the
// error buffer or the Transfer; those must live until the transfer is over.
Status setOptions(CURL* h, const HttpRequest& request, const std::string& address,
                  const std::string& socketPath, curl_slist* headers, Transfer& transfer,
                  char* errorText) {
  Options o(h);
  o.set(CURLOPT_URL, address.c_str())
      .set(CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str())
      .set(CURLOPT_PATH_AS_IS, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "http")
      .set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1))
      // An empty proxy and "*" for no-proxy keep libcurl from reading proxy
      // variables from the environment.
      .set(CURLOPT_PROXY, "")
      .set(CURLOPT_NOPROXY, "*")
      .set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_ERRORBUFFER, errorText)
      .set(CURLOPT_HEADERFUNCTION, onHeader)
      .set(CURLOPT_HEADERDATA, &transfer)
      .set(CURLOPT_WRITEFUNCTION, onBody)
      .set(CURLOPT_WRITEDATA, &transfer)
      .set(CURLOPT_HTTPHEADER, headers);
  if (request.stop) {
    o.set(CURLOPT_XFERINFOFUNCTION, onProgress)
        .set(CURLOPT_XFERINFODATA, &transfer)
        .set(CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "GET") {
    o.set(CURLOPT_HTTPGET, 1L);
  } else {
    // CUSTOMREQUEST changes only the verb, so a DELETE with an empty body goes out as a POST of
    // length 0 named DELETE. The explicit size lets a body hold zero bytes.
    o.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDS, request.body.data())
        .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") o.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return o.status();
}

// What a finished transfer gives: the reply, or the transport's failure.
Result<HttpReply> outcome(CURL* h, CURLcode code, Transfer& transfer, const char* errorText,
                          const std::string& socketPath) {
  // The order matters: a body cut at the cap ends in a write error yet is a good reply, and a stop
  // must be recognised before its abort code is reported as a connection failure.
  if (code == CURLE_WRITE_ERROR && transfer.capped) code = CURLE_OK;
  if (transfer.stopped) return fail("transfer stopped");
  if (code != CURLE_OK) {
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    const std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
    return unexpected(transportError(code, osErrno, detail, socketPath));
  }
  if (!transfer.headersEnded) {
    return fail("error during connect: connection closed before the end of the reply headers");
  }
  HttpReply& reply = *transfer.reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  const char* contentType = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
  if (contentType) reply.contentType = contentType;
  return std::move(reply);
}

}  // namespace

Result<HttpReply> Transport::perform(const HttpRequest& request) {
  if (auto init = globalInit(); !init) return unexpected(init.error());
  if (!handle_) {
    handle_.reset(curl_easy_init());
    if (!handle_) return fail("error during connect: cannot create a transfer handle");
  } else {
    // Clears the options; the open connection stays for reuse.
    curl_easy_reset(handle_.get());
  }
  CURL* h = handle_.get();
  HttpReply reply;
  Transfer transfer{h, &reply, &request};
  char errorText[CURL_ERROR_SIZE] = "";

  auto headers = headerList(request);
  if (!headers) return unexpected(headers.error());
  Status set =
      setOptions(h, request, url(request.target), socketPath_, headers->get(), transfer, errorText);
  // A refused option skips the transfer, but its error is returned only once the buffer is
  // detached, so neither way leaves the handle pointing at it.
  CURLcode code = set ? curl_easy_perform(h) : CURLE_OK;
  // The buffer is local: libcurl must not write to it after this call.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (!set) return unexpected(set.error());
  return outcome(h, code, transfer, errorText, socketPath_);
}

}  // namespace berthstow::engine
