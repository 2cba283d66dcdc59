/*
 * Turns each operation of the client into an HTTP request to a container engine and its reply into
 * a decoded value or an Error. API requests go through Impl::send(), which puts the version before
 * the path and may switch that version once. On top of it, call() and inspect() make errors of
 * statuses from 400 up, while findObject() hands back a 404 as an empty optional. Running a
 * command takes three steps in order: execCreate() yields the ID, execStart() passes the output
 * through Demux, and execInspect() reads how the command stands.
 */
#include "engine/client.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "api/codec.h"
#include "base/text.h"
#include "engine/reference.h"
#include "engine/transport.h"
#include "json/writer.h"

namespace berthstow::engine {

namespace {

using Query = std::map<std::string, std::string>;  // sorted by key

// Appends the encoded pairs in key order, so the same query gives the same target: {"limit": "0",
// "all": "1"} on "/containers/json" becomes "/containers/json?all=1&limit=0". An empty query
// leaves the path without a question mark.
std::string withQuery(std::string path, const Query& query) {
  char sep = '?';
  for (const auto& [key, value] : query) {
    path += sep + encodeQueryComponent(key) + "=" + encodeQueryComponent(value);
    sep = '&';
  }
  return path;
}

// The reason phrase for a status, used when an error reply has no body to quote. A status outside
// the table gives an empty string, not null, so the result can be appended as it is.
const char* statusText(long status) {
  static const std::map<long, const char*> kTexts = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(status);
  return it == kTexts.end() ? "" : it->second;
}

// The daemon's "message", when the reply is JSON and has one. Some engines
// (Podman 5) send their JSON errors as text/plain; a body that parses as an
// object with a "message" text is read the same way whatever its type says.
std::optional<std::string> jsonMessage(const HttpReply& reply) {
  const auto j = api::parseDocument(reply.body);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("message");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first "error" member of a progress stream, one JSON object a line;
// lines that are not JSON objects carry no error.
std::optional<std::string> streamError(const std::string& body) {
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    // A last line without a newline runs to the end of the body; `start` then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = body.size();
    const auto j = api::parseDocument(std::string_view(body).substr(start, end - start));
    start = end + 1;
    if (!j || !j->is_object()) continue;
    auto it = j->find("error");
    if (it != j->end() && it->is_string()) return it->get<std::string>();
    // Reached when the line has no "error" text: the nested "errorDetail" object may still carry
    // the message.
    auto detail = j->find("errorDetail");
    if (detail == j->end() || !detail->is_object()) continue;
    auto message = detail->find("message");
    if (message != detail->end() && message->is_string()) return message->get<std::string>();
  }
  return std::nullopt;
}

// Words a failed reply. `target` must carry the version prefix, because with an empty body the
// error shows the URL that was asked for. Otherwise the text is the JSON "message", or the whole
// body when there is none, trimmed of surrounding space.
Error daemonError(const HttpReply& reply, const std::string& target) {
  if (reply.body.empty()) {
    return Error{std::string("request returned ") + statusText(reply.status) +
                 " for API route and version " + Transport::url(target) +
                 ", check if the server supports the requested API version"};
  }
  const std::string text = jsonMessage(reply).value_or(reply.body);
  return Error{"Error response from daemon: " + std::string(trim(text))};
}

// Recognises the refusal by its wording, since a 400 also stands for ordinary bad requests. Both
// phrases must occur, in either letter case, before send() changes the version.
bool refusedAsTooOld(const HttpReply& reply) {
  if (reply.status != 400) return false;
  const std::string message = asciiLower(jsonMessage(reply).value_or(reply.body));
  return message.find("client version") != std::string::npos &&
         message.find("too old") != std::string::npos;
}

// Accepts one to four digits, a dot, and one to four digits. "1.24" passes; "1", "1.", "1.2.3" and
// "12345.1" do not. The accepted text is pasted unescaped into the path of later requests, so
// nothing but digits and one dot may get through.
bool plausibleVersion(const std::string& v) {
  const size_t dot = v.find('.');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 4 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dot != std::string::npos && digits(std::string_view(v).substr(0, dot)) &&
         digits(std::string_view(v).substr(dot + 1));
}

// Parses the body and hands the document to `decode`; a failure of either step gets the same
// prefix, naming the request. Callers spell out T because it cannot be deduced from a lambda or
// function passed for the std::function.
template <class T>
Result<T> decodeReply(const HttpReply& reply, const std::string& what,
                      const std::function<Result<T>(const api::Json&)>& decode) {
  const std::string prefix = "error decoding reply of " + what + ": ";
  const auto j = api::parseDocument(reply.body);
  if (!j) return fail(prefix + j.error().message);
  auto decoded = decode(*j);
  if (!decoded) return fail(prefix + decoded.error().message);
  return decoded;
}

std::string createBody(const api::ContainerConfig& config, const json::Value& hostConfig,
                       const json::Value& networkingConfig) {
  json::Writer w;
  w.beginObject();
  // The config's members go straight into the outer object, beside "HostConfig" and
  // "NetworkingConfig", not under a key of their own.
  api::writeConfigMembers(w, config);
  w.key("HostConfig");
  json::write(w, hostConfig);
  w.key("NetworkingConfig");
  json::write(w, networkingConfig);
  w.endObject();
  return w.take();
}

std::string bodyOf(const json::Value& v) {
  json::Writer w;
  json::write(w, v);
  return w.take();
}

HttpRequest postJson(std::string target, std::string body) {
  return HttpRequest{.method = "POST",
                     .target = std::move(target),
                     .headers = {"Content-Type: application/json"},
                     .body = std::move(body)};
}

// Takes the daemon's multiplexed stream apart: each frame is a header of 8
// bytes (the stream, three zero bytes, the payload's length big-endian) and
// the payload. Bytes that do not start a valid header mean the daemon sent
// the output unframed; they and all after them go to standard output.
class Demux {
 public:
  // Keeps a reference to `output`, so the callback must outlive this object.
  explicit Demux(const ExecOutput& output) : output_(output) {}

  // Takes chunks cut anywhere, even inside a header, and keeps its place between calls. For a
  // 5-byte payload, a first chunk of 6 bytes leaves have_ at 6; the next chunk supplies the 2
  // missing header bytes, left_ becomes 5, and the payload follows. Returns false as soon as the
  // callback does, dropping the rest of the chunk.
  bool feed(std::string_view bytes) {
    while (!bytes.empty()) {
      if (raw_) return output_(1, bytes);
      // No payload is outstanding, so these bytes belong to a header. A frame of length zero also
      // comes back here, and the next header is read without a call to the output.
      if (left_ == 0) {
        const std::size_t take = std::min(bytes.size(), sizeof header_ - have_);
        std::memcpy(header_ + have_, bytes.data(), take);
        have_ += take;
        bytes.remove_prefix(take);
        // The chunk ran out inside the header; the bytes kept in header_ are completed by the next
        // call.
        if (have_ < sizeof header_) return true;
        have_ = 0;
        if (!startFrame()) {
          raw_ = true;
          // The eight bytes were already taken from the input, so they must go out before the rest
          // of the chunk to keep the output in order and whole.
          if (!output_(1, std::string_view(reinterpret_cast<const char*>(header_), 8))) {
            return false;
          }
        }
        continue;
      }
      // A chunk may hold part of a payload or several frames. Taking at most left_ stops at the
      // frame's end, and also makes the narrowing cast below lossless.
      const std::size_t take = std::min<std::size_t>(bytes.size(), left_);
      left_ -= static_cast<std::uint32_t>(take);
      if (!output_(stream_, bytes.substr(0, take))) return false;
      bytes.remove_prefix(take);
    }
    return true;
  }

 private:
  // Checks the collected header and, when it is valid, sets the stream and length for the payload
  // that follows. On false, neither field has changed.
  bool startFrame() {
    if (header_[0] > 2 || header_[1] != 0 || header_[2] != 0 || header_[3] != 0) return false;
    // Stream 0 is delivered as standard output too, so the callback sees just 1 or 2.
    stream_ = header_[0] == 2 ? 2 : 1;
    // Bytes 00 00 01 02 give 258. The casts come before the shifts because an unsigned char would
    // be promoted to int, where a top byte of 0x80 or more does not fit after a shift by 24.
    left_ = (std::uint32_t{header_[4]} << 24) | (std::uint32_t{header_[5]} << 16) |
            (std::uint32_t{header_[6]} << 8) | std::uint32_t{header_[7]};
    return true;
  }

  const ExecOutput& output_;
  unsigned char header_[8] = {};
  // Header bytes collected so far, 0 to 7 between calls.
  std::size_t have_ = 0;
  // Payload bytes of the current frame still to come; zero means a header is due.
  std::uint32_t left_ = 0;
  int stream_ = 1;
  // Once set it stays set: after unframed output there is no frame boundary left to find again.
  bool raw_ = false;
};

}  // namespace

// The state behind the client: the transport and the API version that all its requests share.
struct Client::Impl {
  Transport transport;
  std::string version;
  // Set when the daemon's minimum has been adopted, which limits the switch to one. Despite the
  // name, the new version is taken whether its number is lower or higher.
  bool versionLowered = false;

  Impl(std::string socketPath, std::string v)
      : transport(std::move(socketPath)), version(std::move(v)) {}

  // Sends `request` with its target prefixed by the version in use; a daemon
  // that refuses that version as too old gets the request once more at its
  // own minimum, which then stays for the rest of the run.
  Result<HttpReply> send(HttpRequest request) {
    // The path without its version is kept because a second attempt needs a different prefix.
    const std::string target = request.target;
    request.target = "/v" + version + target;
    auto reply = transport.perform(request);
    // A transport failure, a switch already made or any reply other than the version refusal goes
    // back to the caller unchanged.
    if (!reply || versionLowered || !refusedAsTooOld(*reply)) return reply;
    const std::optional<std::string> minimum = minimumVersion();
    // With no usable minimum, or one equal to the version just refused, a repeat would gain
    // nothing, so the caller gets the original refusal.
    if (!minimum || *minimum == version) return reply;
    version = *minimum;
    versionLowered = true;
    request.target = "/v" + version + target;
    // The second reply is returned whatever it says; there is no third attempt.
    return transport.perform(request);
  }

  // Asks for "/version" without a prefix and straight through the transport: a prefixed request
  // would meet the same refusal, and going through send() could recurse. Any failure, or a value
  // that does not look like a version, gives nullopt, so that send() can report the first refusal
  // instead.
  std::optional<std::string> minimumVersion() {
    auto reply = transport.perform(HttpRequest{.method = "GET", .target = "/version"});
    if (!reply || reply->status >= 400) return std::nullopt;
    const auto j = api::parseDocument(reply->body);
    if (!j || !j->is_object()) return std::nullopt;
    auto it = j->find("MinAPIVersion");
    if (it == j->end() || !it->is_string() || !plausibleVersion(it->get<std::string>())) {
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  // A request whose reply must succeed; its failure is the daemon's error.
  Result<HttpReply> call(HttpRequest request) {
    // Copied before the request is moved away, for use in the error.
    const std::string target = request.target;
    auto reply = send(std::move(request));
    if (!reply) return reply;
    // Read after send(), so the error names the version of the last attempt. Statuses below 400,
    // 304 among them, count as success.
    if (reply->status >= 400) return unexpected(daemonError(*reply, "/v" + version + target));
    return reply;
  }

  // An inspection: an empty identifier and a 404 are "No such ...".
  Result<HttpReply> inspect(const std::string& kind, const std::string& collection,
                            const std::string& id) {
    const std::string missing = "Error: No such " + kind + ": " + id;
    // Without this check the path would be "/containers//json", which names no object; no request
    // is sent.
    if (id.empty()) return fail(missing);
    const std::string target = collection + encodePath(id) + "/json";
    auto reply = send(HttpRequest{.method = "GET", .target = target});
    if (!reply) return reply;
    if (reply->status == 404) return fail(missing);
    if (reply->status >= 400) return unexpected(daemonError(*reply, "/v" + version + target));
    return reply;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which this source file
// defines.
Client::~Client() = default;

// The version is taken as given; send() learns whether the daemon accepts it when the first
// request goes out.
Result<std::unique_ptr<Client>> Client::create(std::string socketPath, std::string version) {
  return std::unique_ptr<Client>(
      new Client(std::make_unique<Impl>(std::move(socketPath), std::move(version))));
}

// A reference to the string that send() may replace, so its text can change after a later request.
// Copy it to keep the earlier value.
const std::string& Client::version() const { return impl_->version; }

Result<api::ContainerJSON> Client::containerInspect(const Context&, const std::string& id) {
  auto reply = impl_->inspect("container", "/containers/", id);
  if (!reply) return unexpected(reply.error());
  return decodeReply<api::ContainerJSON>(*reply, "GET /containers/" + encodePath(id) + "/json",
                                         api::decodeContainerJSON);
}

namespace {

// {"label":["a=b","c"],"name":["web"]}: the object-of-arrays form, which
// every daemon version reads.
std::string encodeFilters(const ListFilters& filters) {
  std::string out = "{";
  for (const auto& [key, values] : filters) {
    // A length above one means that an entry already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    json::appendQuoted(out, key);
    out += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      json::appendQuoted(out, values[i]);
    }
    out += ']';
  }
  return out + "}";
}

}  // namespace

Result<std::vector<api::ContainerSummary>> Client::containerList(const Context&, Listed which,
                                                                 const ListFilters& filters) {
  Query query{{"limit", "0"}};
  if (which == Listed::all) query["all"] = "1";
  // Without filters the parameter is left out altogether. Otherwise the JSON text is
  // percent-encoded by withQuery() like any other value.
  if (!filters.empty()) query["filters"] = encodeFilters(filters);
  const std::string target = withQuery("/containers/json", query);
  auto reply = impl_->call(HttpRequest{.method = "GET", .target = target});
  if (!reply) return unexpected(reply.error());
  return decodeReply<std::vector<api::ContainerSummary>>(*reply, "GET " + target,
                                                         api::decodeContainerList);
}

Result<std::vector<api::ImageSummary>> Client::imageList(const Context&) {
  auto reply = impl_->call(HttpRequest{.method = "GET", .target = "/images/json"});
  if (!reply) return unexpected(reply.error());
  return decodeReply<std::vector<api::ImageSummary>>(*reply, "GET /images/json",
                                                     api::decodeImageList);
}

// Tells whether the image is there: the body of a successful reply is dropped, and a missing image
// is an error.
Status Client::imageInspect(const Context&, const std::string& ref) {
  auto reply = impl_->inspect("image", "/images/", ref);
  if (!reply) return unexpected(reply.error());
  return {};
}

Status Client::imagePull(const Context&, const std::string& ref) {
  // A reference that cannot be split into image and tag fails here, before the daemon is asked.
  auto query = pullQuery(ref);
  if (!query) return unexpected(query.error());
  const std::string target =
      withQuery("/images/create", {{"fromImage", query->fromImage}, {"tag", query->tag}});
  // The progress stream is read to its end so that the pull is complete
  // before anything uses the image. The daemon reports most failures of a
  // pull inside it, after its 200.
  auto reply = impl_->call(HttpRequest{.method = "POST",
                                       .target = target,
                                       .headers = {"X-Registry-Auth;"},
                                       .keep = ReplyBody::tail});
  if (!reply) return unexpected(reply.error());
  // A success status does not settle the matter, so the kept progress lines are searched.
  // streamError() passes over lines that do not parse, so a fragment of a line does no harm.
  if (auto message = streamError(reply->body)) {
    return fail("Error response from daemon: " + std::string(trim(*message)));
  }
  return {};
}

Result<api::ContainerCreateResponse> Client::containerCreate(const Context& ctx,
                                                             const api::ContainerConfig& config,
                                                             const api::HostConfig& hostConfig,
                                                             const std::string& name) {
  // Of this typed form of the host config, just the port bindings are sent. The work is then left
  // to the overload below, with a default-constructed value for the networking config.
  json::Value host = json::Value::object();
  host.set("PortBindings", api::portMapValue(hostConfig.PortBindings));
  return containerCreate(ctx, config, host, json::Value(), name);
}

Result<api::ContainerCreateResponse> Client::containerCreate(const Context&,
                                                             const api::ContainerConfig& config,
                                                             const json::Value& hostConfig,
                                                             const json::Value& networkingConfig,
                                                             const std::string& name) {
  Query query;
  // An empty name is left out of the query, and the engine then picks one itself.
  if (!name.empty()) query["name"] = name;
  const std::string target = withQuery("/containers/create", query);
  auto reply = impl_->call(postJson(target, createBody(config, hostConfig, networkingConfig)));
  if (!reply) return unexpected(reply.error());
  return decodeReply<api::ContainerCreateResponse>(*reply, "POST " + target,
                                                   api::decodeCreateResponse);
}

// An inspection whose 404 means "missing", which the caller acts on.
Result<std::optional<json::Value>> Client::findObject(const std::string& collection,
                                                      const std::string& id) {
  // An empty identifier would ask for the collection path itself, so it counts as missing without
  // a request.
  if (id.empty()) return std::optional<json::Value>();
  const std::string target = collection + encodePath(id);
  // Uses send() and not call(), which would turn the 404 into an error before it could be told
  // apart. Callers see three outcomes: an error, an empty optional, or the object.
  auto reply = impl_->send(HttpRequest{.method = "GET", .target = target});
  if (!reply) return unexpected(reply.error());
  if (reply->status == 404) return std::optional<json::Value>();
  if (reply->status >= 400) {
    return unexpected(daemonError(*reply, "/v" + impl_->version + target));
  }
  auto value = decodeReply<json::Value>(
      *reply, "GET " + target, [](const api::Json& j) -> Result<json::Value> {
        // A reply that is valid JSON but not an object is an error, not a missing object.
        if (!j.is_object()) {
          return fail("expected an object, found " + api::jsonTypeName(j));
        }
        return api::toValue(j);
      });
  if (!value) return unexpected(value.error());
  return std::optional<json::Value>(std::move(*value));
}

Result<std::optional<json::Value>> Client::networkInspect(const Context&, const std::string& id) {
  return findObject("/networks/", id);
}

Result<std::optional<json::Value>> Client::volumeInspect(const Context&, const std::string& name) {
  return findObject("/volumes/", name);
}

// Sends the request document as given and returns the new network's ID. A reply object without
// "Id" yields an empty string and no error, unlike execCreate(), so a caller that needs the ID
// must check it.
Result<std::string> Client::networkCreate(const Context&, const json::Value& request) {
  auto reply = impl_->call(postJson("/networks/create", bodyOf(request)));
  if (!reply) return unexpected(reply.error());
  return decodeReply<std::string>(
      *reply, "POST /networks/create", [](const api::Json& j) -> Result<std::string> {
        std::string id;
        if (!j.is_object()) {
          return fail("expected an object, found " + api::jsonTypeName(j));
        }
        if (auto it = j.find("Id"); it != j.end()) {
          if (Status st = api::decodeText(*it, "Id", id); !st) {
            return unexpected(st.error());
          }
        }
        return id;
      });
}

Status Client::networkConnect(const Context&, const std::string& network,
                              const json::Value& request) {
  auto reply =
      impl_->call(postJson("/networks/" + encodePath(network) + "/connect", bodyOf(request)));
  if (!reply) return unexpected(reply.error());
  return {};
}

Status Client::volumeCreate(const Context&, const json::Value& request) {
  auto reply = impl_->call(postJson("/volumes/create", bodyOf(request)));
  if (!reply) return unexpected(reply.error());
  return {};
}

// force=1 removes the container even while it runs, and v=1 takes its anonymous volumes with it;
// named volumes stay.
Status Client::containerRemove(const Context&, const std::string& id) {
  auto reply = impl_->call(
      HttpRequest{.method = "DELETE", .target = "/containers/" + encodePath(id) + "?v=1&force=1"});
  if (!reply) return unexpected(reply.error());
  return {};
}

// Sends no force parameter, so the daemon refuses a volume that a container still uses, and that
// refusal is returned as the error.
Status Client::volumeRemove(const Context&, const std::string& name) {
  auto reply =
      impl_->call(HttpRequest{.method = "DELETE", .target = "/volumes/" + encodePath(name)});
  if (!reply) return unexpected(reply.error());
  return {};
}

// A network that does not exist is an error here, unlike in networkInspect(), because call() does
// not single out a 404.
Status Client::networkRemove(const Context&, const std::string& id) {
  auto reply =
      impl_->call(HttpRequest{.method = "DELETE", .target = "/networks/" + encodePath(id)});
  if (!reply) return unexpected(reply.error());
  return {};
}

Status Client::containerStart(const Context&, const std::string& id) {
  // 304: the container is already running, which is what was asked for.
  auto reply = impl_->call(
      HttpRequest{.method = "POST", .target = "/containers/" + encodePath(id) + "/start"});
  // call() fails from 400 up, so a 304 passes this check.
  if (!reply) return unexpected(reply.error());
  return {};
}

namespace {

// A POST with neither body nor content type, for actions that the path describes in full.
HttpRequest postEmpty(const std::string& target) {
  return HttpRequest{.method = "POST", .target = target};
}

}  // namespace

// A container that the daemon will not pause, such as one already paused, gives an error; a
// repeated start or stop, by contrast, passes as a 304.
Status Client::containerPause(const Context&, const std::string& id) {
  auto reply = impl_->call(postEmpty("/containers/" + encodePath(id) + "/pause"));
  if (!reply) return unexpected(reply.error());
  return {};
}

Status Client::containerUnpause(const Context&, const std::string& id) {
  auto reply = impl_->call(postEmpty("/containers/" + encodePath(id) + "/unpause"));
  if (!reply) return unexpected(reply.error());
  return {};
}

Status Client::containerStop(const Context&, const std::string& id) {
  // No time-out in the query: the daemon waits as long as the container's
  // own StopTimeout says. 304: it was stopped already.
  auto reply = impl_->call(postEmpty("/containers/" + encodePath(id) + "/stop"));
  if (!reply) return unexpected(reply.error());
  return {};
}

// Registers the command without running it; the returned ID is what execStart() and execInspect()
// take. Each word of `cmd` becomes one array element, so no shell splits or expands it.
Result<std::string> Client::execCreate(const Context&, const std::string& container,
                                       const std::vector<std::string>& cmd) {
  json::Writer w;
  w.beginObject();
  w.key("AttachStdin");
  w.boolean(false);
  w.key("AttachStdout");
  w.boolean(true);
  w.key("AttachStderr");
  w.boolean(true);
  // Without a terminal the daemon keeps standard output and standard error apart in frames, the
  // form that Demux reads. With one it would send a single raw stream.
  w.key("Tty");
  w.boolean(false);
  w.key("Cmd");
  w.beginArray();
  for (const std::string& word : cmd) w.string(word);
  w.endArray();
  w.endObject();
  const std::string target = "/containers/" + encodePath(container) + "/exec";
  auto reply = impl_->call(postJson(target, w.take()));
  if (!reply) return unexpected(reply.error());
  return decodeReply<std::string>(
      *reply, "POST " + target, [](const api::Json& j) -> Result<std::string> {
        if (!j.is_object()) return fail("expected an object, found " + api::jsonTypeName(j));
        std::string id;
        if (auto it = j.find("Id"); it != j.end()) {
          if (Status st = api::decodeText(*it, "Id", id); !st) return unexpected(st.error());
        }
        // An empty ID would make execStart() post to "/exec//start", so it is refused here.
        if (id.empty()) return fail("no \"Id\"");
        return id;
      });
}

// Runs the command made by execCreate() and hands its output to `output` as it arrives. Success
// means that the exchange went through, not that the command did: its exit code comes from
// execInspect().
Status Client::execStart(const Context&, const std::string& execId, const ExecOutput& output,
                         const std::function<bool()>& stop) {
  Demux demux(output);
  HttpRequest request =
      postJson("/exec/" + encodePath(execId) + "/start", R"({"Detach":false,"Tty":false})");
  // The lambda holds a reference to the local `demux`, which carries the frame position from one
  // chunk to the next and lives until call() has returned.
  request.sink = [&demux](std::string_view bytes) { return demux.feed(bytes); };
  request.stop = stop;
  auto reply = impl_->call(std::move(request));
  if (!reply) return unexpected(reply.error());
  return {};
}

// Reads leniently: a "Running" or "ExitCode" that is absent or of another type leaves the default
// in ExecState. An exit code of null, as for a command that has not ended, is therefore no error,
// so check Running before relying on ExitCode.
Result<ExecState> Client::execInspect(const Context&, const std::string& execId) {
  const std::string target = "/exec/" + encodePath(execId) + "/json";
  auto reply = impl_->call(HttpRequest{.method = "GET", .target = target});
  if (!reply) return unexpected(reply.error());
  return decodeReply<ExecState>(
      *reply, "GET " + target, [](const api::Json& j) -> Result<ExecState> {
        if (!j.is_object()) return fail("expected an object, found " + api::jsonTypeName(j));
        ExecState state;
        if (auto it = j.find("Running"); it != j.end() && it->is_boolean()) {
          state.Running = it->get<bool>();
        }
        if (auto it = j.find("ExitCode"); it != j.end() && it->is_number_integer()) {
          state.ExitCode = it->get<std::int64_t>();
        }
        return state;
      });
}

}  // namespace berthstow::engine
