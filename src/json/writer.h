// Lays out a JSON document byte for byte: two spaces of indentation per
// level, one member or element per line, "{}" and "[]" for empty containers,
// and the escapes of the backup description. Knows nothing of containers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace berthstow::json {

class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Inside an object: the next value belongs to this key.
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(std::int64_t v);
  // A number written as the lexeme it was read with.
  void number(std::string_view lexeme);
  void boolean(bool b);
  void null();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  struct Level {
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends s to out as a quoted JSON string with the description's escapes:
// \" \\ \n \r \t, \u00XX for other control bytes, \u003c \u003e \u0026,
// \u2028 \u2029, and \ufffd for every byte sequence that is not UTF-8.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace berthstow::json
