/*
 * Turns parsed JSON into the API structs and writes such structs back through json::Writer.
 * Decoding is driven by tables: a Field binds a key to a member and its decoder, decodeFields
 * walks the document's keys and hands each match to its decoder, and nested objects and lists
 * recurse the same way. The path for error texts grows on the way down, and the first failure
 * normally ends the whole decode. Inner decoders accept null, so the public entry points check the
 * kind of the outermost value first. The writers keep no state of their own: the order of their
 * calls is the order of the keys.
 */
#include "api/codec.h"

#include <functional>
#include <limits>

#include "json/syntax.h"

namespace berthstow::api {

namespace {

using Where = const std::string&;

// An empty path stands for the top of a reply, so its fields read "Config" and not ".Config";
// child("Config", "Tty") gives "Config.Tty".
std::string child(Where where, std::string_view name) {
  return where.empty() ? std::string(name) : where + "." + std::string(name);
}

// Indexes count from zero and combine with child(): the RW field of the third mount is
// "Mounts[2].RW".
std::string element(Where where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

// The unexpected<Error> it returns converts to a Status as well as to any Result, so decoders of
// both kinds can return it directly.
unexpected<Error> typeError(Where where, std::string_view expected, const Json& j) {
  return fail("cannot decode \"" + where + "\": expected " + std::string(expected) + ", found " +
              jsonTypeName(j));
}

// A whole reply of the wrong kind has no field to name.
unexpected<Error> replyError(std::string_view what, std::string_view expected, const Json& j) {
  return fail("cannot decode " + std::string(what) + ": expected " + std::string(expected) +
              ", found " + jsonTypeName(j));
}

// Folds only A to Z, whatever the locale; bytes of non-ASCII characters must be equal. "hostip"
// matches "HostIp", while names of different length never match.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// ---- Scalars: null leaves the field as it is.

Status decodeBool(const Json& j, Where where, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return typeError(where, "a boolean", j);
  out = j.get<bool>();
  return {};
}

// Accepts exactly the integers that fit in std::int64_t. A number written as a fraction or with an
// exponent is refused even when its value is whole, so 5.0 is an error.
Status decodeInt(const Json& j, Where where, std::int64_t& out) {
  if (j.is_null()) return {};
  // is_number_integer() is also true for unsigned values, so these are excluded here and get their
  // own range check below. The parser stores non-negative integers as unsigned; parsed integers
  // that reach this branch are negative.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return {};
  }
  // 9223372036854775807 passes and converts unchanged; 9223372036854775808 would wrap to a
  // negative number in the cast, so it falls through to the error below.
  if (j.is_number_unsigned() &&
      j.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = std::int64_t(j.get<std::uint64_t>());
    return {};
  }
  // Numbers left over here are too large or floating point. The text shows the number itself,
  // since "expected an integer, found a number" would not tell what is wrong.
  if (j.is_number()) {
    return fail("cannot decode \"" + where + "\": expected a signed 64-bit integer, found " +
                j.dump());
  }
  return typeError(where, "an integer", j);
}

// Unlike decodeInt, null clears the field, which keeps "not set" apart from an explicit 0.
Status decodeOptInt(const Json& j, Where where, std::optional<std::int64_t>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  // Decoding into a local leaves `out` untouched when the value is refused.
  std::int64_t v = 0;
  if (Status st = decodeInt(j, where, v); !st) return st;
  out = v;
  return {};
}

// ---- Lists and maps: null makes the field none.

template <class T>
using Decoder = Status (*)(const Json&, Where, T&);

// Null gives none but [] gives an empty list, a difference the writers reproduce. `out` is
// assigned only after every element has decoded, so a failure leaves its earlier content.
template <class T>
Status decodeList(const Json& j, Where where, std::optional<std::vector<T>>& out, Decoder<T> dec) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_array()) return typeError(where, "an array", j);
  // The elements exist with their default values before decoding, and an element decoder that
  // skips null leaves them so: ["a", null] becomes "a" and an empty string.
  std::vector<T> items(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    if (Status st = dec(j[i], element(where, i), items[i]); !st) return st;
  }
  out = std::move(items);
  return {};
}

Status decodeStrings(const Json& j, Where where, std::optional<StringList>& out) {
  return decodeList<std::string>(j, where, out, decodeText);
}

// A single string is a command of one word, kept whole.
Status decodeCommand(const Json& j, Where where, std::optional<StringList>& out) {
  if (j.is_string()) {
    out = StringList{j.get<std::string>()};
    return {};
  }
  // Checked here because decodeStrings would name only an array as the expected kind, though a
  // string is accepted too.
  if (!j.is_null() && !j.is_array()) return typeError(where, "a string or an array of strings", j);
  return decodeStrings(j, where, out);
}

// Keeps the keys and drops what the values contain: {"80/tcp": {}} and {"80/tcp": null} both give
// the set holding "80/tcp". A value of another kind is still an error, reported under its key.
Status decodeKeySet(const Json& j, Where where, std::optional<KeySet>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_object()) return typeError(where, "an object", j);
  KeySet keys;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_null() && !v.is_object()) return typeError(child(where, k), "an object", v);
    keys.insert(k);
  }
  out = std::move(keys);
  return {};
}

Status decodeLabels(const Json& j, Where where,
                    std::optional<std::map<std::string, std::string>>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_object()) return typeError(where, "an object", j);
  std::map<std::string, std::string> labels;
  for (const auto& [k, v] : j.items()) {
    // Made anew for each label, so a null value yields an empty string and not the text of the
    // label before it.
    std::string text;
    if (Status st = decodeText(v, child(where, k), text); !st) return st;
    labels[k] = std::move(text);
  }
  out = std::move(labels);
  return {};
}

// ---- Objects: each key in document order fills the field it names.

template <class T>
struct Field {
  // A view, not a copy: the characters must outlive the table. The tables here use string
  // literals.
  std::string_view name;
  // A std::function rather than a Decoder pointer, because field() stores a lambda with captures
  // and some tables supply a lambda of their own.
  std::function<Status(const Json&, Where, T&)> decode;
};

// M is deduced from both the member and the decoder, so pairing a member with a decoder for
// another type does not compile. The lambda holds a pointer to member, not an object, which lets
// one table serve any number of T.
template <class T, class M>
Field<T> field(std::string_view name, M T::*member, Decoder<M> dec) {
  return {name,
          [member, dec](const Json& j, Where where, T& out) { return dec(j, where, out.*member); }};
}

// Goes through the document's keys, not the table, so a missing key never touches its member. When
// two keys fill the same field, the later one is decoded last: "Tty": true followed by "tty":
// false ends as false. On failure `out` keeps the fields filled so far, so callers decode into a
// value they can discard.
template <class T>
Status decodeFields(const Json& j, Where where, const std::vector<Field<T>>& fields, T& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError(where, "an object", j);
  // Built in the order of `fields`, so the index matchKey returns is valid for both.
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.name);
  for (const auto& [k, v] : j.items()) {
    int i = matchKey(k, names);
    if (i < 0) continue;
    // The path takes the table's spelling, not the document's: a wrong "tty" inside Config is
    // reported as "Config.Tty".
    if (Status st = fields[i].decode(v, child(where, fields[i].name), out); !st) return st;
  }
  return {};
}

// Starts from a new T, so a second key for the same field replaces the object instead of merging
// into it. {} gives an object with default members, while null gives none.
template <class T>
Status decodeOptObject(const Json& j, Where where, const std::vector<Field<T>>& fields,
                       std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (Status st = decodeFields(j, where, fields, value); !st) return st;
  out = std::move(value);
  return {};
}

const std::vector<Field<HealthConfig>>& healthFields() {
  // Built on the first call and only read afterwards; the language makes that first initialization
  // happen once even with several threads.
  static const std::vector<Field<HealthConfig>> fields = {
      field("Test", &HealthConfig::Test, decodeStrings),
      field("Interval", &HealthConfig::Interval, decodeInt),
      field("Timeout", &HealthConfig::Timeout, decodeInt),
      field("StartPeriod", &HealthConfig::StartPeriod, decodeInt),
      field("Retries", &HealthConfig::Retries, decodeInt),
  };
  return fields;
}

// A Decoder is a plain function pointer with no parameter for a table, so this and similar
// wrappers supply the table for a nested object.
Status decodeHealth(const Json& j, Where where, std::optional<HealthConfig>& out) {
  return decodeOptObject(j, where, healthFields(), out);
}

// Shared by decodeOptConfig, for a Config nested in an inspection, and decodeConfig, for one that
// stands alone, so both read the same set of fields.
const std::vector<Field<ContainerConfig>>& configFields() {
  using C = ContainerConfig;
  static const std::vector<Field<C>> fields = {
      field("Hostname", &C::Hostname, decodeText),
      field("Domainname", &C::Domainname, decodeText),
      field("User", &C::User, decodeText),
      field("AttachStdin", &C::AttachStdin, decodeBool),
      field("AttachStdout", &C::AttachStdout, decodeBool),
      field("AttachStderr", &C::AttachStderr, decodeBool),
      field("ExposedPorts", &C::ExposedPorts, decodeKeySet),
      field("Tty", &C::Tty, decodeBool),
      field("OpenStdin", &C::OpenStdin, decodeBool),
      field("StdinOnce", &C::StdinOnce, decodeBool),
      field("Env", &C::Env, decodeStrings),
      field("Cmd", &C::Cmd, decodeCommand),
      field("Healthcheck", &C::Healthcheck, decodeHealth),
      field("ArgsEscaped", &C::ArgsEscaped, decodeBool),
      field("Image", &C::Image, decodeText),
      field("Volumes", &C::Volumes, decodeKeySet),
      field("WorkingDir", &C::WorkingDir, decodeText),
      field("Entrypoint", &C::Entrypoint, decodeCommand),
      field("NetworkDisabled", &C::NetworkDisabled, decodeBool),
      field("MacAddress", &C::MacAddress, decodeText),
      field("OnBuild", &C::OnBuild, decodeStrings),
      field("Labels", &C::Labels, decodeLabels),
      field("StopSignal", &C::StopSignal, decodeText),
      field("StopTimeout", &C::StopTimeout, decodeOptInt),
      field("Shell", &C::Shell, decodeCommand),
  };
  return fields;
}

Status decodeOptConfig(const Json& j, Where where, std::optional<ContainerConfig>& out) {
  return decodeOptObject(j, where, configFields(), out);
}

// A null binding in the list is accepted and stays a default PortBinding, since decodeFields
// returns early on null.
Status decodeBinding(const Json& j, Where where, PortBinding& out) {
  static const std::vector<Field<PortBinding>> fields = {
      field("HostIp", &PortBinding::HostIp, decodeText),
      field("HostPort", &PortBinding::HostPort, decodeText),
  };
  return decodeFields(j, where, fields, out);
}

// Null can occur at two levels: for the whole map, which gives none, and for one port, which keeps
// the port with no binding list. writePortMap writes both back as null.
Status decodeOptPortMap(const Json& j, Where where, std::optional<PortMap>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_object()) return typeError(where, "an object", j);
  PortMap ports;
  for (const auto& [k, v] : j.items()) {
    // ports[k] creates the entry before its value is decoded, so {"80/tcp": null} still records
    // the port. An error leaves only the local map half filled.
    if (Status st = decodeList<PortBinding>(v, child(where, k), ports[k], decodeBinding); !st) {
      return st;
    }
  }
  out = std::move(ports);
  return {};
}

Status decodeMount(const Json& j, Where where, MountPoint& out) {
  using M = MountPoint;
  static const std::vector<Field<M>> fields = {
      field("Type", &M::Type, decodeText),     field("Name", &M::Name, decodeText),
      field("Source", &M::Source, decodeText), field("Destination", &M::Destination, decodeText),
      field("Driver", &M::Driver, decodeText), field("Mode", &M::Mode, decodeText),
      field("RW", &M::RW, decodeBool),         field("Propagation", &M::Propagation, decodeText),
  };
  return decodeFields(j, where, fields, out);
}

Status decodeOptMounts(const Json& j, Where where, std::optional<std::vector<MountPoint>>& out) {
  return decodeList<MountPoint>(j, where, out, decodeMount);
}

// An inspection gives State as an object; the entries of a container list carry it as text and use
// decodeText instead.
Status decodeOptState(const Json& j, Where where, std::optional<ContainerState>& out) {
  static const std::vector<Field<ContainerState>> fields = {
      field("Running", &ContainerState::Running, decodeBool),
      field("Paused", &ContainerState::Paused, decodeBool),
  };
  return decodeOptObject(j, where, fields, out);
}

// Only the port bindings are decoded into typed fields; decodeContainerJSON keeps the whole object
// beside them as a tree.
Status decodeOptHostConfig(const Json& j, Where where, std::optional<HostConfig>& out) {
  static const std::vector<Field<HostConfig>> fields = {
      field("PortBindings", &HostConfig::PortBindings, decodeOptPortMap),
  };
  return decodeOptObject(j, where, fields, out);
}

// A list reply whose entries are objects; `where` names the entries.
template <class T>
Result<std::vector<T>> decodeEntries(const Json& j, std::string_view what,
                                     const std::vector<Field<T>>& fields) {
  // A null reply is refused here, but a null entry inside the array passes decodeFields and
  // remains a default T.
  if (!j.is_array()) return replyError(what, "an array", j);
  std::vector<T> entries(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    if (Status st = decodeFields(j[i], element(std::string(what), i), fields, entries[i]); !st) {
      return unexpected(st.error());
    }
  }
  return entries;
}

}  // namespace

std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    // Covers the kinds nlohmann::json has beyond JSON's own, binary and discarded.
    default:
      return "an unknown value";
  }
}

Result<Json> parseDocument(std::string_view bytes) {
  // Read as the writer writes: what it would write as U+FFFD arrives so.
  auto mended = json::mendText(bytes);
  if (!mended) return unexpected(mended.error());
  // The inner optional is empty when the input needed no mending. Otherwise `text` points into the
  // string `mended` owns, so `mended` must live until parsing is done.
  const std::string_view text = *mended ? std::string_view(**mended) : bytes;
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // anything else uses it.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("invalid JSON input");
  return j;
}

int matchKey(std::string_view key, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return int(i);
  }
  // A separate pass, so that an exact name wins wherever it stands: with names {"id", "ID"} the
  // key "ID" gives 1, where a single loop testing both ways would stop at 0.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equalsIgnoringAsciiCase(names[i], key)) return int(i);
  }
  return -1;
}

Status decodeText(const Json& j, const std::string& where, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return typeError(where, "a string", j);
  out = j.get<std::string>();
  return {};
}

Result<ContainerConfig> decodeConfig(const Json& j, const std::string& where) {
  // decodeFields takes null for an object with nothing set, so without this check a null would
  // come back as a default configuration.
  if (!j.is_object()) return typeError(where, "an object", j);
  ContainerConfig c;
  if (Status st = decodeFields(j, where, configFields(), c); !st) return unexpected(st.error());
  return c;
}

Result<PortMap> decodePortMap(const Json& j, const std::string& where) {
  // Ruling out null here also guarantees that a successful decodeOptPortMap has filled `m`, which
  // the dereference at the end relies on.
  if (!j.is_object()) return typeError(where, "an object", j);
  std::optional<PortMap> m;
  if (Status st = decodeOptPortMap(j, where, m); !st) return unexpected(st.error());
  return std::move(*m);
}

Result<std::vector<MountPoint>> decodeMounts(const Json& j, const std::string& where) {
  // As in decodePortMap: null would decode to none and leave nothing to dereference.
  if (!j.is_array()) return typeError(where, "an array", j);
  std::optional<std::vector<MountPoint>> m;
  if (Status st = decodeOptMounts(j, where, m); !st) return unexpected(st.error());
  return std::move(*m);
}

// Recurses once per nesting level, so its stack use follows the depth of the document, which
// parseDocument limits. Object members keep the document's order, because Json is an ordered_json.
json::Value toValue(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return json::Value::boolean(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // A floating-point number is printed anew from its value, so its spelling can change: 1e3
      // becomes 1000.0.
      return json::Value::number(j.dump());
    case Json::value_t::string:
      return json::Value::string(j.get<std::string>());
    case Json::value_t::array: {
      std::vector<json::Value> items;
      for (const auto& item : j) items.push_back(toValue(item));
      return json::Value::array(std::move(items));
    }
    case Json::value_t::object: {
      std::vector<json::Value::Member> members;
      for (const auto& [k, v] : j.items()) members.emplace_back(k, toValue(v));
      return json::Value::object(std::move(members));
    }
    default:
      return json::Value();
  }
}

// Works in two passes: the table fills the typed fields, then a second walk over the same keys
// copies HostConfig and the networks as trees, which retain the members no struct has a field for.
Result<ContainerJSON> decodeContainerJSON(const Json& j) {
  using C = ContainerJSON;
  static const std::vector<Field<C>> fields = {
      field("Id", &C::Id, decodeText),
      field("Name", &C::Name, decodeText),
      field("State", &C::State, decodeOptState),
      field("Config", &C::Config, decodeOptConfig),
      field("HostConfig", &C::HostConfig, decodeOptHostConfig),
      field("Mounts", &C::Mounts, decodeOptMounts),
  };
  if (!j.is_object()) return replyError("container inspection", "an object", j);
  C c;
  // Runs first, so a HostConfig of the wrong kind is refused before it is copied below; the raw
  // tree is then an object or null.
  if (Status st = decodeFields(j, "", fields, c); !st) return unexpected(st.error());
  static constexpr std::string_view kRaw[] = {"HostConfig", "NetworkSettings"};
  for (const auto& [k, v] : j.items()) {
    // Uses the same matching as decodeFields, so a key in another letter case reaches both the
    // typed and the raw field.
    int i = matchKey(k, kRaw);
    if (i == 0) c.RawHostConfig = toValue(v);
    // A null NetworkSettings counts as absent and leaves Networks as it was; other kinds that are
    // not objects are errors.
    if (i != 1 || v.is_null()) continue;
    if (!v.is_object()) return typeError("NetworkSettings", "an object", v);
    for (const auto& [nk, nv] : v.items()) {
      std::string_view networks[] = {"Networks"};
      // Taken over whatever its kind, so code that reads Networks must check the shape itself.
      if (matchKey(nk, networks) == 0) c.Networks = toValue(nv);
    }
  }
  return c;
}

Result<std::vector<ContainerSummary>> decodeContainerList(const Json& j) {
  static const std::vector<Field<ContainerSummary>> fields = {
      field("Id", &ContainerSummary::Id, decodeText),
      field("Names", &ContainerSummary::Names, decodeStrings),
      field("State", &ContainerSummary::State, decodeText),
      // Read where it can be: a list laid out otherwise leaves them to an
      // inspection, and the rest of the entry stays usable.
      {"Mounts",
       [](const Json& v, Where where, ContainerSummary& out) {
         // A failed decode leaves out.Mounts as it was, so the reset is needed to drop a list that
         // an earlier key in another letter case may have stored.
         if (!decodeOptMounts(v, where, out.Mounts)) out.Mounts.reset();
         return Status{};
       }},
  };
  return decodeEntries(j, "container list", fields);
}

// Error paths begin with the name of the reply: a bad second tag in the first entry is reported at
// "image list[0].RepoTags[1]".
Result<std::vector<ImageSummary>> decodeImageList(const Json& j) {
  static const std::vector<Field<ImageSummary>> fields = {
      field("Id", &ImageSummary::Id, decodeText),
      field("RepoTags", &ImageSummary::RepoTags, decodeStrings),
  };
  return decodeEntries(j, "image list", fields);
}

// A reply without an Id is not an error here; the field keeps its default and the caller has to
// look at it.
Result<ContainerCreateResponse> decodeCreateResponse(const Json& j) {
  using R = ContainerCreateResponse;
  static const std::vector<Field<R>> fields = {
      field("Id", &R::Id, decodeText),
      {"Warnings",
       [](const Json& v, Where where, R& out) {
         // Warnings is a plain list with no state for none, so null passes through this optional
         // and ends as an empty list.
         std::optional<StringList> w;
         if (Status st = decodeStrings(v, where, w); !st) return st;
         out.Warnings = w.value_or(StringList{});
         return Status{};
       }},
  };
  if (!j.is_object()) return replyError("container creation reply", "an object", j);
  R r;
  if (Status st = decodeFields(j, "", fields, r); !st) return unexpected(st.error());
  return r;
}

// ---- Writers

namespace {

void writeStrings(json::Writer& w, const StringList& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

// None becomes null and an empty list becomes [], matching what decodeList tells apart. The caller
// must have written the key already.
void writeStringsOrNull(json::Writer& w, const std::optional<StringList>& list) {
  if (list) {
    writeStrings(w, *list);
  } else {
    w.null();
  }
}

// Each key is given an empty object, so a value that was null when read comes back as {}.
void writeKeySet(json::Writer& w, const KeySet& keys) {
  w.beginObject();
  for (const auto& k : keys) {
    w.key(k);
    w.beginObject();
    w.endObject();
  }
  w.endObject();
}

// Leaves out the key as well as the value; negative numbers are written.
void writeNonZero(json::Writer& w, std::string_view key, std::int64_t v) {
  if (v == 0) return;
  w.key(key);
  w.integer(v);
}

void writeNonEmpty(json::Writer& w, std::string_view key, const std::string& s) {
  if (s.empty()) return;
  w.key(key);
  w.string(s);
}

// Writes the key even for an empty string, as "", where writeNonEmpty drops the member.
void writeText(json::Writer& w, std::string_view key, const std::string& s) {
  w.key(key);
  w.string(s);
}

void writeBool(json::Writer& w, std::string_view key, bool b) {
  w.key(key);
  w.boolean(b);
}

// The braces are written even if every member is omitted, so a health check with nothing set
// becomes {} and stays distinct from none.
void writeHealth(json::Writer& w, const HealthConfig& h) {
  w.beginObject();
  if (h.Test && !h.Test->empty()) {
    w.key("Test");
    writeStrings(w, *h.Test);
  }
  writeNonZero(w, "Interval", h.Interval);
  writeNonZero(w, "Timeout", h.Timeout);
  writeNonZero(w, "StartPeriod", h.StartPeriod);
  writeNonZero(w, "Retries", h.Retries);
  w.endObject();
}

// Labels come out sorted by key, the order of std::map, and not in the order they were read.
void writeLabels(json::Writer& w, const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) {
    w.null();
    return;
  }
  w.beginObject();
  for (const auto& [k, v] : *m) writeText(w, k, v);
  w.endObject();
}

// Type, Name and Driver vanish when empty, while the other members are written in any case.
// Reordering these calls would change the output's bytes.
void writeMount(json::Writer& w, const MountPoint& m) {
  w.beginObject();
  writeNonEmpty(w, "Type", m.Type);
  writeNonEmpty(w, "Name", m.Name);
  writeText(w, "Source", m.Source);
  writeText(w, "Destination", m.Destination);
  writeNonEmpty(w, "Driver", m.Driver);
  writeText(w, "Mode", m.Mode);
  writeBool(w, "RW", m.RW);
  writeText(w, "Propagation", m.Propagation);
  w.endObject();
}

}  // namespace

void writeConfig(json::Writer& w, const ContainerConfig& c) {
  w.beginObject();
  writeConfigMembers(w, c);
  w.endObject();
}

// The caller must have an object open and must close it; it may add further members after these.
void writeConfigMembers(json::Writer& w, const ContainerConfig& c) {
  writeText(w, "Hostname", c.Hostname);
  writeText(w, "Domainname", c.Domainname);
  writeText(w, "User", c.User);
  writeBool(w, "AttachStdin", c.AttachStdin);
  writeBool(w, "AttachStdout", c.AttachStdout);
  writeBool(w, "AttachStderr", c.AttachStderr);
  // None and an empty set are both left out here, unlike Volumes below, which is written as null
  // or {}.
  if (c.ExposedPorts && !c.ExposedPorts->empty()) {
    w.key("ExposedPorts");
    writeKeySet(w, *c.ExposedPorts);
  }
  writeBool(w, "Tty", c.Tty);
  writeBool(w, "OpenStdin", c.OpenStdin);
  writeBool(w, "StdinOnce", c.StdinOnce);
  w.key("Env");
  writeStringsOrNull(w, c.Env);
  w.key("Cmd");
  writeStringsOrNull(w, c.Cmd);
  if (c.Healthcheck) {
    w.key("Healthcheck");
    writeHealth(w, *c.Healthcheck);
  }
  // Written only when true, whereas flags such as Tty appear with either value.
  if (c.ArgsEscaped) writeBool(w, "ArgsEscaped", true);
  writeText(w, "Image", c.Image);
  w.key("Volumes");
  if (c.Volumes) {
    writeKeySet(w, *c.Volumes);
  } else {
    w.null();
  }
  writeText(w, "WorkingDir", c.WorkingDir);
  w.key("Entrypoint");
  writeStringsOrNull(w, c.Entrypoint);
  if (c.NetworkDisabled) writeBool(w, "NetworkDisabled", true);
  writeNonEmpty(w, "MacAddress", c.MacAddress);
  w.key("OnBuild");
  writeStringsOrNull(w, c.OnBuild);
  w.key("Labels");
  writeLabels(w, c.Labels);
  writeNonEmpty(w, "StopSignal", c.StopSignal);
  // The test is for presence, not for zero: a StopTimeout of 0 is written, which writeNonZero
  // would have dropped.
  if (c.StopTimeout) {
    w.key("StopTimeout");
    w.integer(*c.StopTimeout);
  }
  // An empty Shell disappears, while an empty Cmd or Entrypoint is written as [].
  if (c.Shell && !c.Shell->empty()) {
    w.key("Shell");
    writeStrings(w, *c.Shell);
  }
}

// A port without a binding list is written as null and one with an empty list as [], so both
// survive being read back.
void writePortMap(json::Writer& w, const std::optional<PortMap>& m) {
  if (!m) {
    w.null();
    return;
  }
  w.beginObject();
  for (const auto& [port, bindings] : *m) {
    w.key(port);
    if (!bindings) {
      w.null();
      continue;
    }
    w.beginArray();
    for (const auto& b : *bindings) {
      w.beginObject();
      writeText(w, "HostIp", b.HostIp);
      writeText(w, "HostPort", b.HostPort);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

// Must stay in step with writePortMap: the same nulls, the same empty arrays, and HostIp before
// HostPort. A change to one layout needs the same change in the other.
json::Value portMapValue(const std::optional<PortMap>& m) {
  if (!m) return json::Value();
  std::vector<json::Value::Member> ports;
  for (const auto& [port, bindings] : *m) {
    if (!bindings) {
      ports.emplace_back(port, json::Value());
      continue;
    }
    std::vector<json::Value> list;
    for (const auto& b : *bindings) {
      list.push_back(json::Value::object({{"HostIp", json::Value::string(b.HostIp)},
                                          {"HostPort", json::Value::string(b.HostPort)}}));
    }
    ports.emplace_back(port, json::Value::array(std::move(list)));
  }
  return json::Value::object(std::move(ports));
}

// None is written as null and an empty list as [], the two cases decodeOptMounts keeps apart.
void writeMounts(json::Writer& w, const std::optional<std::vector<MountPoint>>& m) {
  if (!m) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& mount : *m) writeMount(w, mount);
  w.endArray();
}

}  // namespace berthstow::api
