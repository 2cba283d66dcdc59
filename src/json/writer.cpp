/*
 * Appends JSON text to out_ as the calls come in, keeping no tree. stack_ has one Level per open
 * container: its size sets the indentation, and the top's empty flag tells whether a comma is due.
 * Values get their separator from beforeValue, except after key, which has already written it and
 * sets afterKey_. Callers must pair begin and end calls and use key only inside an object, as
 * nothing here checks it.
 */
#include "json/writer.h"

#include "base/text.h"

namespace berthstow::json {

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  // Pushed only after beforeValue, which must see the enclosing level.
  stack_.push_back(Level{});
}

void Writer::endObject() {
  bool empty = stack_.back().empty;
  // Popped before the newline so that the brace lines up with the line that opened the object.
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back(Level{});
}

void Writer::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
  appendQuoted(out_, k);
  out_ += ": ";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::integer(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::number(std::string_view lexeme) {
  beforeValue();
  out_ += lexeme;
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

// A value after a key continues the key's line; an array element starts a
// line of its own, after the separator of the element before it.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A value at the top level gets neither comma nor line break.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
}

void Writer::newline() {
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

namespace {

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  appendHex(out, code, 4);
}

// Returns false, with out untouched, when the byte can stand as it is.
bool appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '<':
    case '>':
    case '&':
      appendUnicodeEscape(out, c);
      return true;
    default:
      if (c < 0x20) {
        appendUnicodeEscape(out, c);
        return true;
      }
      return false;
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char u = decodeUtf8(s.substr(i));
    const std::size_t n = u.length;
    if (!u.valid) {
      out += "\\ufffd";
      i += n;
    } else if (n == 1) {
      if (!appendAsciiEscape(out, s[i])) out += s[i];
      i += 1;
    } else {
      std::string_view seq = s.substr(i, n);
      // U+2028 and U+2029 are legal in JSON strings but ended a line in older JavaScript, so they
      // are escaped.
      if (seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9") {
        out += seq == "\xe2\x80\xa8" ? "\\u2028" : "\\u2029";
      } else {
        out += seq;
      }
      i += n;
    }
  }
  out += '"';
}

}  // namespace berthstow::json
