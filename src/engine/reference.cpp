/*
 * Parses image references such as "localhost:5000/team/app:1.2" and derives the two values a pull
 * request needs. The digest and then the tag are cut off the right end, the first segment is
 * judged to be a registry host or not, and the rest is checked as a path. One invalid part refuses
 * the whole reference. pullQuery starts from a successful parse and shortens names on the default
 * domain.
 */
#include "engine/reference.h"

#include <algorithm>

#include "base/text.h"

namespace berthstow::engine {

namespace {

constexpr const char* kInvalid = "invalid reference format";
constexpr const char* kDefaultDomain = "docker.io";
// Counts domain and path together, without tag and digest.
constexpr size_t kMaxNameLength = 255;

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWord(char c) { return isAlnum(c) || c == '_'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// True for an empty text, so callers that need content must check for it themselves.
bool all(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// Lower-case alphanumeric runs joined by ".", "_", "__" or any run of "-".
bool validPathComponent(std::string_view s) {
  // Every round must start with an alphanumeric run, so a separator cannot lead, trail or follow
  // another: "a__b" passes, while "a___b" and "a-" fail.
  size_t i = 0;
  for (;;) {
    const size_t start = i;
    while (i < s.size() && isLowerAlnum(s[i])) ++i;
    if (i == start) return false;
    if (i == s.size()) return true;
    if (s[i] == '.') {
      ++i;
    } else if (s[i] == '_') {
      i += (i + 1 < s.size() && s[i + 1] == '_') ? 2 : 1;
    } else if (s[i] == '-') {
      while (i < s.size() && s[i] == '-') ++i;
    } else {
      return false;
    }
  }
}

bool validHostLabel(std::string_view s) {
  return !s.empty() && isAlnum(s.front()) && isAlnum(s.back()) &&
         all(s, [](char c) { return isAlnum(c) || c == '-'; });
}

bool validHost(std::string_view host) {
  if (host.starts_with('[')) {
    // A check of the characters only: at least one colon among hexadecimal digits, not a full
    // parse of the address.
    if (host.size() < 3 || !host.ends_with(']')) return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string_view::npos &&
           all(inner, [](char c) { return isLowerHex(c) || (c >= 'A' && c <= 'F') || c == ':'; });
  }
  size_t at = 0;
  for (;;) {
    const size_t dot = host.find('.', at);
    // Two dots in a row or a dot at the end give an empty label, which is refused.
    if (!validHostLabel(host.substr(at, dot == std::string_view::npos ? dot : dot - at))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

bool validDomain(std::string_view domain) {
  // The port follows the last ":" outside of an IPv6 literal.
  const size_t close = domain.rfind(']');
  const size_t colon = domain.rfind(':');
  // In "[::1]:5000" the last colon lies after the bracket and starts a port; in "[::1]" it lies
  // inside, so there is none.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string_view port = domain.substr(colon + 1);
    if (port.empty() || !all(port, isDigit)) return false;
    domain = domain.substr(0, colon);
  }
  return validHost(domain);
}

// Tells a host from a path segment: "team/app" has no domain, while "localhost/app" has one.
bool looksLikeDomain(std::string_view first) {
  return first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
         first.starts_with('[');
}

bool validTag(std::string_view tag) {
  return !tag.empty() && tag.size() <= 128 && isWord(tag.front()) &&
         all(tag, [](char c) { return isWord(c) || c == '.' || c == '-'; });
}

bool validDigest(std::string_view digest) {
  const size_t colon = digest.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view algorithm = digest.substr(0, colon);
  const std::string_view hex = digest.substr(colon + 1);
  // Stays 0 for an unknown algorithm, which is then refused. A hexadecimal digit holds four bits,
  // so sha256 needs 256 / 4 = 64.
  size_t length = 0;
  if (algorithm == "sha256") length = 64;
  if (algorithm == "sha384") length = 96;
  if (algorithm == "sha512") length = 128;
  return length != 0 && hex.size() == length && all(hex, isLowerHex);
}

// Splits "name[:tag][@digest]" into its three parts.
Status splitReference(std::string_view ref, std::string_view& name, Reference& out) {
  // Cut first, because the colon inside a digest would otherwise be taken for the start of a tag.
  if (const size_t at = ref.find('@'); at != std::string_view::npos) {
    if (!validDigest(ref.substr(at + 1))) return fail(kInvalid);
    out.digest = ref.substr(at + 1);
    ref = ref.substr(0, at);
  }
  const size_t colon = ref.rfind(':');
  const size_t slash = ref.rfind('/');
  // Only a colon after the last slash starts a tag; in "localhost:5000/app" it belongs to the
  // port.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    if (!validTag(ref.substr(colon + 1))) return fail(kInvalid);
    out.tag = ref.substr(colon + 1);
    ref = ref.substr(0, colon);
  }
  name = ref;
  return {};
}

Status parsePath(std::string_view path, Reference& out) {
  bool upper = false;
  size_t at = 0;
  for (;;) {
    const size_t slash = path.find('/', at);
    const std::string_view component =
        path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (!validPathComponent(component)) {
      const std::string lowered = asciiLower(std::string(component));
      // Lowering shows whether upper case is the only fault. The loop still goes on, so a later
      // component that is wrong in another way gives the plain error.
      if (lowered == component || !validPathComponent(lowered)) return fail(kInvalid);
      upper = true;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (upper) return fail(std::string(kInvalid) + ": repository name must be lowercase");
  out.path = path;
  return {};
}

}  // namespace

Result<Reference> parseReference(std::string_view ref) {
  Reference out;
  std::string_view name;
  if (auto split = splitReference(ref, name, out); !split) return unexpected(split.error());
  if (name.empty() || name.size() > kMaxNameLength) return fail(kInvalid);
  const size_t slash = name.find('/');
  // A name without a slash is never a host: "localhost:5000" is the path "localhost" with the tag
  // "5000".
  if (slash != std::string_view::npos && looksLikeDomain(name.substr(0, slash))) {
    if (!validDomain(name.substr(0, slash))) return fail(kInvalid);
    out.domain = name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  if (auto path = parsePath(name, out); !path) return unexpected(path.error());
  // A bare 64-digit hexadecimal name would be mistaken for an image ID.
  if (out.domain.empty() && out.path.size() == 64 && all(out.path, isLowerHex)) {
    return fail(kInvalid);
  }
  return out;
}

// "docker.io/library/alpine" gives "alpine" and "latest"; "localhost:5000/app:2" gives
// "localhost:5000/app" and "2".
Result<PullQuery> pullQuery(std::string_view ref) {
  auto parsed = parseReference(ref);
  if (!parsed) return unexpected(parsed.error());
  PullQuery q;
  const bool defaultDomain = parsed->domain.empty() || parsed->domain == kDefaultDomain;
  std::string path = parsed->path;
  // 8 is the length of "library/". A further slash keeps the prefix, so "library/a/b" stays whole.
  if (defaultDomain && path.starts_with("library/") && path.find('/', 8) == std::string::npos) {
    path.erase(0, 8);
  }
  q.fromImage = defaultDomain ? path : parsed->domain + "/" + path;
  // A digest wins over a tag, which is then not sent.
  q.tag = !parsed->digest.empty() ? parsed->digest : !parsed->tag.empty() ? parsed->tag : "latest";
  return q;
}

}  // namespace berthstow::engine
