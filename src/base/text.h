// Small text helpers shared by the modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace berthstow {

// The text in double quotes, with quotes and backslashes escaped and control
// bytes written as \n, \t, \r or \xNN, so that a name in an error shows
// exactly what it holds. Other bytes pass unchanged.
std::string quote(std::string_view text);

// The text with A to Z lowered and every other byte as it was.
std::string asciiLower(std::string text);

// Appends the UTF-8 form of a code point below 0x110000.
void appendUtf8(std::string& out, char32_t c);

// The code point at the start of UTF-8 text, or what stands there instead.
struct Utf8Char {
  char32_t code;  // for an ill-formed start, the value of its first byte
  // The bytes of the sequence; for an ill-formed start, those of its maximal
  // ill-formed subpart (at least one), which a reader that replaces bad
  // bytes by U+FFFD replaces as one.
  std::size_t length;
  bool valid;  // well-formed: shortest form, no surrogate, at most U+10FFFF
};
// text must not be empty.
Utf8Char decodeUtf8(std::string_view text);

enum class HexCase { lower, upper };
// Appends the lowest `digits` (at most 8) hexadecimal digits of value, most
// significant first.
void appendHex(std::string& out, std::uint32_t value, std::size_t digits,
               HexCase letters = HexCase::lower);

// The value of one hexadecimal digit of either case, -1 for any other byte.
int hexValue(char c);

// The white space of the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// The text without the bytes of `bytes` at its start, its end, or both.
std::string_view trimStart(std::string_view text, std::string_view bytes = kAsciiSpace);
std::string_view trimEnd(std::string_view text, std::string_view bytes = kAsciiSpace);
std::string_view trim(std::string_view text, std::string_view bytes = kAsciiSpace);

}  // namespace berthstow
