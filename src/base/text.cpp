/*
 * Byte-level text helpers that work without the locale. Escaping and UTF-8 coding build on
 * explicit byte ranges, and the trim functions return views into the caller's text, which must
 * outlive them.
 */
#include "base/text.h"

namespace berthstow {

std::string quote(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range below 0x20, where
  // a signed char would put them.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          appendHex(out, c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The lead byte carries the high bits and each following byte six more: U+00E9 gives 0xc0 | 3 and
// 0x80 | 0x29, the bytes c3 a9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

Utf8Char decodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t more;
  char32_t code;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  // 0xc0 and 0xc1 could only start overlong forms and 0xf5 upwards only values above U+10FFFF, so
  // they fall through to the ill-formed case.
  if (lead >= 0xc2 && lead <= 0xdf) {
    more = 1, code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    more = 2, code = lead & 0x0fu;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    more = 3, code = lead & 0x07u;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return {lead, 1, false};
  }
  // Each round shifts in six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac. On a bad or absent
  // byte, k counts the bytes accepted so far, so e2 82 41 reports length 2 and leaves 41 for the
  // next call.
  for (std::size_t k = 1; k <= more; ++k) {
    if (k >= text.size()) return {lead, k, false};
    const unsigned char c = byte(k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return {lead, k, false};
    code = code << 6 | (c & 0x3fu);
  }
  return {code, more + 1, true};
}

void appendHex(std::string& out, std::uint32_t value, std::size_t digits, HexCase letters) {
  const char* table = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  // Takes one nibble per round from the highest wanted: value 7 with 2 digits shifts by 4, then by
  // 0, and appends "07". Higher digits of a larger value are dropped.
  for (std::size_t i = digits; i > 0; --i) out += table[value >> (4 * (i - 1)) & 0xf];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimStart(std::string_view text, std::string_view bytes) {
  const std::size_t first = text.find_first_not_of(bytes);
  // Text made up wholly of trimmed bytes, or empty, gives a default view whose data() is null.
  return first == text.npos ? std::string_view() : text.substr(first);
}

std::string_view trimEnd(std::string_view text, std::string_view bytes) {
  const std::size_t last = text.find_last_not_of(bytes);
  return last == text.npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view bytes) {
  return trimEnd(trimStart(text, bytes), bytes);
}

}  // namespace berthstow
