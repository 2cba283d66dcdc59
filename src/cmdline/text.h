// Text helpers of the parser's messages: quoting words for error texts and
// the edit distance behind the suggestions for a mistyped subcommand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace berthstow::cmdline {

// In double quotes; '"' and '\' escaped by a backslash, control characters,
// invalid UTF-8 and non-printable code points escaped; printable UTF-8 kept.
std::string quote(std::string_view text);
// One code point in single quotes, escaped as quote() does.
std::string quoteRune(char32_t rune);
// "[`a` `b`]": each word in backquotes, or quoted by quote() when a
// backquote could not hold it.
std::string quoteWords(const std::vector<std::string>& words);
// Levenshtein distance between two texts, counted in code points.
std::size_t editDistance(std::string_view a, std::string_view b);

}  // namespace berthstow::cmdline
