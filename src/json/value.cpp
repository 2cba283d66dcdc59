/*
 * Reads JSON text into a tree of values, lets callers look up and change object members, and
 * writes the tree out again. Parsing has two stages over the same bytes: mendText accepts or
 * refuses them, then Builder walks them with one cursor, i_, without bounds or error checks of its
 * own. Builder's value methods start on the first byte of their construct and leave i_ just past
 * its last, which is what lets them call each other.
 */
#include "json/value.h"

#include "base/text.h"
#include "json/syntax.h"

namespace berthstow::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

Value Value::number(std::string lexeme) {
  Value v;
  v.kind_ = Kind::number;
  v.text_ = std::move(lexeme);
  return v;
}

Value Value::integer(long long n) { return number(std::to_string(n)); }

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::object;
  v.members_ = std::move(members);
  return v;
}

// Searches from the back, so of {"a":1,"a":2} the member holding 2 is found. The pointer leads
// into members_, so adding or erasing members can leave it dangling.
const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// An empty result does not tell a missing member from one that holds "" or is no string.
std::string Value::textOf(std::string_view key) const {
  const Value* v = find(key);
  return v && v->isString() ? v->text() : std::string();
}

// Meant for objects: kind_ stays as it is, and write looks at members_ only when the kind is
// object.
void Value::set(std::string_view key, Value v) {
  bool found = false;
  for (auto& [k, value] : members_) {
    if (k == key) {
      // Copied, not moved, because a later member with the same key needs the value too.
      value = v;
      found = true;
    }
  }
  if (!found) members_.emplace_back(std::string(key), std::move(v));
}

void Value::erase(std::string_view key) {
  std::erase_if(members_, [&](const Member& m) { return m.first == key; });
}

namespace {

// Builds the tree of a document that checkSyntax has accepted, so it checks
// nothing itself; recursion is bounded by the syntax check's depth cap.
class Builder {
 public:
  explicit Builder(std::string_view s) : s_(s) {}

  Value document() {
    skipSpace();
    return value();
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  Value value() {
    switch (s_[i_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return Value::string(string());
      case 't':
        // The first letter alone decides the literal, so the cursor just steps over its length.
        i_ += 4;
        return Value::boolean(true);
      case 'f':
        i_ += 5;
        return Value::boolean(false);
      case 'n':
        i_ += 4;
        return Value();
      default:
        return number();
    }
  }

  Value object() {
    std::vector<Value::Member> members;
    ++i_;
    skipSpace();
    // After a comma the space is skipped as well, so each round starts on a key's opening quote.
    // An empty object ends the loop at once.
    while (s_[i_] != '}') {
      std::string key = string();
      skipSpace();
      ++i_;  // ':'
      skipSpace();
      // Key and value are read in separate statements because both move i_ and the key has to come
      // first.
      Value v = value();
      members.emplace_back(std::move(key), std::move(v));
      skipSpace();
      if (s_[i_] == ',') {
        ++i_;
        skipSpace();
      }
    }
    ++i_;
    return Value::object(std::move(members));
  }

  Value array() {
    std::vector<Value> items;
    ++i_;
    skipSpace();
    while (s_[i_] != ']') {
      items.push_back(value());
      skipSpace();
      if (s_[i_] == ',') {
        ++i_;
        skipSpace();
      }
    }
    ++i_;
    return Value::array(std::move(items));
  }

  // Takes the longest run of characters a number can hold; as the grammar is already checked,
  // "-1.5e3," yields exactly "-1.5e3". The bounds test is needed here because a number at the top
  // level may be the last thing in the input, with no closing byte to stop at.
  Value number() {
    std::size_t start = i_;
    while (i_ < s_.size() &&
           std::string_view("+-.0123456789eE").find(s_[i_]) != std::string_view::npos)
      ++i_;
    return Value::number(std::string(s_.substr(start, i_ - start)));
  }

  // Most significant digit first: "20ac" goes through 0x2, 0x20 and 0x20a to 0x20ac.
  unsigned hex4() {
    unsigned c = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      c = c * 16 + unsigned(hexValue(h));
    }
    return c;
  }

  // A lone surrogate has no UTF-8 form; it becomes U+FFFD.
  void escapedUnit(std::string& out) {
    unsigned c = hex4();
    if (c >= 0xd800 && c < 0xdc00 && s_.substr(i_, 2) == "\\u") {
      std::size_t back = i_;
      i_ += 2;
      unsigned low = hex4();
      if (low >= 0xdc00 && low < 0xe000) {
        appendUtf8(out, 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
        return;
      }
      i_ = back;
    }
    appendUtf8(out, c >= 0xd800 && c < 0xe000 ? 0xfffd : c);
  }

  std::string string() {
    std::string out;
    ++i_;
    while (s_[i_] != '"') {
      if (s_[i_] != '\\') {
        // Bytes that are not UTF-8 become U+FFFD here, as in a parsed
        // document, so that what the writer writes reads back the same.
        const Utf8Char u = decodeUtf8(s_.substr(i_));
        if (u.valid) {
          out.append(s_.substr(i_, u.length));
        } else {
          appendUtf8(out, 0xfffd);
        }
        i_ += u.length;
        continue;
      }
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          escapedUnit(out);
          break;
        default:  // '"', '\\', '/'
          out += e;
      }
    }
    ++i_;
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<Value> parseValue(std::string_view bytes) {
  // Accepts what the writer writes as U+FFFD, as a parsed document does; the
  // tree is built from the bytes as they are, so that numbers keep their
  // lexemes and a lone surrogate becomes U+FFFD there.
  if (auto checked = mendText(bytes); !checked) return unexpected(checked.error());
  return Builder(bytes).document();
}

// Recurses once per level of nesting. Numbers go out as their stored lexemes, so 1.0 does not turn
// into 1, and repeated keys are written as often as they are held.
void write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      w.null();
      return;
    case Value::Kind::boolean:
      w.boolean(v.isTrue());
      return;
    case Value::Kind::number:
      w.number(v.text());
      return;
    case Value::Kind::string:
      w.string(v.text());
      return;
    case Value::Kind::array:
      w.beginArray();
      for (const auto& item : v.items()) write(w, item);
      w.endArray();
      return;
    case Value::Kind::object:
      w.beginObject();
      for (const auto& [key, member] : v.members()) {
        w.key(key);
        write(w, member);
      }
      w.endObject();
      return;
  }
}

}  // namespace berthstow::json
