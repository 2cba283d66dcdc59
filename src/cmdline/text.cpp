/*
 * Quotes words for messages and measures how far two words differ, working on code points instead
 * of bytes. Both tasks walk the text through decodeRune, which moves at least one byte forward, so
 * their loops end on ill-formed input as well. Quoting decodes, then passes each valid code point
 * to appendRune, which chooses the escape.
 */
#include "cmdline/text.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace berthstow::cmdline {
namespace {

// The code point at the start of text (not empty). An ill-formed sequence
// yields its first byte alone, marked invalid.
Utf8Char decodeRune(std::string_view text) {
  Utf8Char d = decodeUtf8(text);
  // Makes each byte of a broken sequence show up separately: a truncated e2 82 is quoted as
  // \xe2\x82.
  if (!d.valid) d.length = 1;
  return d;
}

// Everything but controls, separators other than the ASCII space, format
// characters, private use and non-characters counts as printable.
// Unassigned code points are not told apart.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) return false;
  if (r == 0x061c || r == 0x1680 || r == 0x180e || r == 0x3000 || r == 0xfeff) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if ((r >= 0x205f && r <= 0x206f) || (r >= 0xfff9 && r <= 0xfffb)) return false;
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  // Matches the last two code points of each plane: 0x1ffff & 0xfffe is 0xfffe, just as for 0xfffe
  // itself.
  if ((r & 0xfffe) == 0xfffe) return false;
  if ((r >= 0xe000 && r <= 0xf8ff) || r >= 0xf0000) return false;
  if (r >= 0xe0000 && r <= 0xe007f) return false;
  return true;
}

std::optional<std::string> shortEscape(char32_t r) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    case '\\':
      return "\\\\";
    default:
      return std::nullopt;
  }
}

// Appends one valid code point, escaped unless printable; the delimiter of
// the quoting gets a backslash.
void appendRune(std::string& out, char32_t r, char delimiter) {
  // Comes first so that only the delimiter in use is escaped: a double quote stays bare between
  // single quotes, and the reverse.
  if (r == static_cast<char32_t>(delimiter)) {
    out += '\\';
    out += delimiter;
  } else if (auto escape = shortEscape(r)) {
    // Must precede the numeric forms, or a newline would come out as \x0a instead of \n.
    out += *escape;
  } else if (r < 0x20 || r == 0x7f) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (!isPrintable(r)) {
    out += r < 0x10000 ? "\\u" : "\\U";
    appendHex(out, r, r < 0x10000 ? 4 : 8);
  } else {
    appendUtf8(out, r);
  }
}

// Backquotes allow no escapes, so a word qualifies only if it can stand as it is: valid UTF-8
// without a backquote, U+FEFF or control below 0x80 other than tab. The empty word qualifies.
bool fitsBackquotes(std::string_view word) {
  while (!word.empty()) {
    const Utf8Char d = decodeRune(word);
    if (!d.valid || d.code == '`' || d.code == 0xfeff) return false;
    if ((d.code < 0x20 && d.code != '\t') || d.code == 0x7f) return false;
    word.remove_prefix(d.length);
  }
  return true;
}

// An ill-formed byte counts as one element holding its own value.
std::vector<char32_t> runes(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    const Utf8Char d = decodeRune(text);
    out.push_back(d.code);
    text.remove_prefix(d.length);
  }
  return out;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Utf8Char d = decodeRune(text);
    if (d.valid) {
      appendRune(out, d.code, '"');
    } else {
      // For an ill-formed start, code is the byte's value, so two digits show it whole.
      out += "\\x";
      appendHex(out, d.code, 2);
    }
    text.remove_prefix(d.length);
  }
  return out + "\"";
}

std::string quoteRune(char32_t rune) {
  std::string out = "'";
  // Surrogates and values above 0x10ffff have no UTF-8 form and are shown as U+FFFD.
  const bool valid = rune <= 0x10ffff && !(rune >= 0xd800 && rune <= 0xdfff);
  appendRune(out, valid ? rune : 0xfffd, '\'');
  return out + "'";
}

std::string quoteWords(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += fitsBackquotes(words[i]) ? "`" + words[i] + "`" : quote(words[i]);
  }
  return out + "]";
}

// Counts the fewest insertions, deletions and substitutions of code points, keeping a single row
// of the table. Before round i, row[j] is the distance from the first i - 1 elements of x to the
// first j of y. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, giving 1.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = runes(a);
  const std::vector<char32_t> y = runes(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs the old value as its
      // diagonal.
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (x[i - 1] == y[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[y.size()];
}

}  // namespace berthstow::cmdline
