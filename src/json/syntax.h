// Checks that a byte string is exactly one JSON value (RFC 8259, strings in
// valid UTF-8, surrounding white space allowed) before any parser builds a
// tree from it, so that errors name the offending byte and its offset, and
// nesting is capped instead of trusting outside input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace berthstow::json {

inline constexpr int kMaxDepth = 1000;

// Errors: "unexpected end of JSON input" when the input stops early (or holds
// nothing but white space); otherwise a text naming the character and its
// zero-based byte offset, such as "invalid character 'x' at offset 3".
Status checkSyntax(std::string_view bytes, int maxDepth = kMaxDepth);

// checkSyntax for text to be read into a tree: what the writer writes as
// U+FFFD (bytes that are not UTF-8, each maximal ill-formed subpart, and a
// surrogate escape without its other half) is accepted, and a number beyond
// a double's range becomes the largest double of its sign. Returns the
// input with those replaced, or none when it needs no change.
Result<std::optional<std::string>> mendText(std::string_view bytes, int maxDepth = kMaxDepth);

}  // namespace berthstow::json
