/*
 * Derives the tag that names a container's backup files, and turns a Backup record into JSON and
 * back. The tag comes from a chain of text steps, each working on the output of the one before,
 * and the last leaves only a small ASCII alphabet. Decoding parses the same bytes twice: one tree
 * fills the typed members, the other the members carried as raw JSON. A shared key table tells
 * both passes which field a key stands for.
 */
#include "description/description.h"

#include <locale.h>
#include <wctype.h>

#include "api/codec.h"
#include "base/path.h"
#include "base/text.h"
#include "json/writer.h"

namespace berthstow::description {

namespace {

// ---- Backup tag

// The locale is made once and kept for the life of the process; without it
// (no C.UTF-8 on the host) only ASCII letters are lowered.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// ASCII is settled before the locale is asked, so a plain ASCII reference gives the same tag on a
// host with or without C.UTF-8.
char32_t lowerChar(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c < 0x80 || utf8Locale() == locale_t(0)) return c;
  return char32_t(towlower_l(wint_t(c), utf8Locale()));
}

// Bytes that are not UTF-8 are kept as they are; a later step drops them.
std::string lowerCase(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char u = decodeUtf8(s.substr(i));
    if (u.valid) {
      appendUtf8(out, lowerChar(u.code));
    } else {
      out.append(s.substr(i, u.length));
    }
    // The loop moves on by the decoded length, so decodeUtf8 has to report at least one byte for
    // an invalid sequence too.
    i += u.length;
  }
  return out;
}

// Pairs are taken from the left without overlap: "a...b" becomes "a.b" and "a....b" becomes "ab".
// A run of dots leaves one dot or none, so the result holds no "..".
std::string removeDoubleDots(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "..") {
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Accent {
  std::string_view from;
  std::string_view to;
};

// Only lower-case letters are listed, so the text must be lowered first.
constexpr Accent kAccents[] = {
    {"à", "a"}, {"á", "a"}, {"â", "a"},  {"ã", "a"},  {"ä", "ae"}, {"æ", "ae"}, {"å", "aa"},
    {"ç", "c"}, {"è", "e"}, {"é", "e"},  {"ê", "e"},  {"ë", "e"},  {"ì", "i"},  {"í", "i"},
    {"î", "i"}, {"ï", "i"}, {"ð", "d"},  {"ł", "l"},  {"ñ", "n"},  {"ń", "n"},  {"ò", "o"},
    {"ó", "o"}, {"ô", "o"}, {"õ", "o"},  {"ō", "o"},  {"ö", "oe"}, {"ø", "oe"}, {"œ", "oe"},
    {"ś", "s"}, {"ù", "u"}, {"ú", "u"},  {"û", "u"},  {"ū", "u"},  {"ü", "ue"}, {"ý", "y"},
    {"ÿ", "y"}, {"ż", "z"}, {"þ", "th"}, {"ß", "ss"},
};

// Compares bytes, not code points. That is sound because no UTF-8 character begins inside another;
// a match skips all bytes of the letter, and anything else is copied byte by byte.
std::string flattenAccents(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const Accent* hit = nullptr;
    for (const auto& a : kAccents) {
      if (s.substr(i, a.from.size()) == a.from) {
        hit = &a;
        break;
      }
    }
    if (hit) {
      out += hit->to;
      i += hit->from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// "/" passes here only because restrictAlphabet turns it into "_" after this test.
bool isTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '~' ||
         c == '-' || c == '.' || c == '/';
}

// The tag's last steps: separators to "-", everything outside the tag's alphabet
// dropped, runs of "-" squeezed, and "/" turned into "_".
std::string restrictAlphabet(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Mapped before the filter, which would otherwise drop these characters and join the words
    // around them.
    if (std::string_view(" &_=+:").find(c) != std::string_view::npos) c = '-';
    if (!isTagChar(c)) continue;
    // Looks at the output, not the input, so a dropped character does not split a run: "a-*-b"
    // gives "a-b".
    if (c == '-' && !out.empty() && out.back() == '-') continue;
    out += c == '/' ? '_' : c;
  }
  return out;
}

}  // namespace

// The order matters: double dots go before cleanPath, so it sees no parent elements, and lowering
// goes before the accent table. "Nginx:1.21" with container "abc" ends as "nginx-1.21-abc".
std::string makeBackupTag(std::string_view imageRef, std::string_view containerId) {
  std::string s = std::string(imageRef) + "-" + std::string(containerId);
  s = lowerCase(s);
  s = removeDoubleDots(s);
  s = cleanPath(s);
  s = std::string(trim(s, " "));
  s = flattenAccents(s);
  return restrictAlphabet(s);
}

Result<std::string> encodeDescription(const Backup& backup) {
  json::Writer w;
  w.beginObject();
  w.key("Name");
  w.string(backup.Name);
  w.key("Config");
  if (backup.Config) {
    api::writeConfig(w, *backup.Config);
  } else {
    w.null();
  }
  w.key("PortMap");
  api::writePortMap(w, backup.PortMap);
  w.key("Mounts");
  api::writeMounts(w, backup.Mounts);
  const std::pair<std::string_view, const std::optional<json::Value>*> extra[] = {
      {"HostConfig", &backup.HostConfig},
      {"Networks", &backup.Networks},
      {"Volumes", &backup.Volumes},
  };
  for (const auto& [key, value] : extra) {
    // Tests whether the optional is set, not what it holds: a stored JSON null is still written as
    // null.
    if (!*value) continue;
    w.key(key);
    json::write(w, **value);
  }
  w.endObject();
  return w.take();
}

namespace {

std::string kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::null:
      return "null";
    case json::Value::Kind::boolean:
      return "a boolean";
    case json::Value::Kind::number:
      return "a number";
    case json::Value::Kind::string:
      return "a string";
    case json::Value::Kind::array:
      return "an array";
    default:
      return "an object";
  }
}

// The position in this table is the field number that decodeMember and decodeCarried select by, so
// a new or moved key needs both changed.
constexpr std::string_view kKeys[] = {"Name",       "Config",   "PortMap", "Mounts",
                                      "HostConfig", "Networks", "Volumes"};
constexpr int kFirstCarried = 4;

// The carried members are read from the tree that keeps number lexemes.
Status decodeCarried(int field, const json::Value& v, Backup& b) {
  // A null passes and is stored as a set optional, so encoding writes the null back.
  if (!v.isNull() && !v.isObject()) {
    return fail("cannot decode \"" + std::string(kKeys[field]) + "\": expected an object, found " +
                kindName(v));
  }
  std::optional<json::Value>& out = field == 4 ? b.HostConfig : field == 5 ? b.Networks : b.Volumes;
  out = v;
  return {};
}

// Each optional is reset before the null test, so a null leaves it unset even if an earlier key
// matched the same field.
Status decodeMember(int field, const api::Json& v, Backup& b) {
  std::string where(kKeys[field]);
  switch (field) {
    case 0:
      return api::decodeText(v, where, b.Name);
    case 1: {
      b.Config.reset();
      if (v.is_null()) return {};
      auto c = api::decodeConfig(v, where);
      if (!c) return unexpected(c.error());
      b.Config = std::move(*c);
      return {};
    }
    case 2: {
      b.PortMap.reset();
      if (v.is_null()) return {};
      auto m = api::decodePortMap(v, where);
      if (!m) return unexpected(m.error());
      b.PortMap = std::move(*m);
      return {};
    }
    default: {
      b.Mounts.reset();
      if (v.is_null()) return {};
      auto m = api::decodeMounts(v, where);
      if (!m) return unexpected(m.error());
      b.Mounts = std::move(*m);
      return {};
    }
  }
}

}  // namespace

Result<Backup> decodeDescription(std::string_view bytes) {
  auto doc = api::parseDocument(bytes);
  if (!doc) return unexpected(doc.error());
  if (!doc->is_object()) {
    return fail("cannot decode backup description: expected an object, found " +
                api::jsonTypeName(*doc));
  }
  Backup b;
  for (const auto& [key, value] : doc->items()) {
    int field = api::matchKey(key, kKeys);
    // Unknown keys are skipped, and carried ones wait for the second pass. No member is required:
    // "{}" decodes to an empty Backup.
    if (field < 0 || field >= kFirstCarried) continue;
    if (Status st = decodeMember(field, value, b); !st) return unexpected(st.error());
  }
  auto tree = json::parseValue(bytes);
  if (!tree) return unexpected(tree.error());
  for (const auto& [key, value] : tree->members()) {
    int field = api::matchKey(key, kKeys);
    // This one test also drops unknown keys, whose number is negative.
    if (field < kFirstCarried) continue;
    if (Status st = decodeCarried(field, value, b); !st) return unexpected(st.error());
  }
  return b;
}

}  // namespace berthstow::description
