// Small text helpers shared by the modules.
#pragma once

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

}  // namespace berthstow
