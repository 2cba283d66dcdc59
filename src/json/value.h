// A JSON value carried as it was read: members in document order (repeated
// keys kept), numbers as their lexemes, strings as their bytes. For objects
// that the tool passes on without knowing all their fields, so that
// reading and writing one again gives the same bytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/writer.h"

namespace berthstow::json {

class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value boolean(bool b);
  // `lexeme` must be a JSON number as the grammar has it.
  static Value number(std::string lexeme);
  static Value integer(long long v);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isString() const { return kind_ == Kind::string; }
  bool isArray() const { return kind_ == Kind::array; }
  bool isObject() const { return kind_ == Kind::object; }
  bool isTrue() const { return kind_ == Kind::boolean && bool_; }
  // A string's bytes or a number's lexeme; empty for the other kinds.
  const std::string& text() const { return text_; }

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The last member named `key`, as a reader that keeps the last one sees it.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // A string member's text, or empty when it is missing or no string.
  std::string textOf(std::string_view key) const;
  // Replaces the value of every member named `key`, or appends one.
  void set(std::string_view key, Value v);
  void erase(std::string_view key);

  bool operator==(const Value&) const = default;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses exactly one JSON value after checking its syntax (errors as
// checkSyntax gives them).
Result<Value> parseValue(std::string_view bytes);

void write(Writer& w, const Value& v);

}  // namespace berthstow::json
