#include "json/syntax.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace berthstow::json {

namespace {

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

bool isDigit(char c) { return inRange(c, '0', '9'); }

// A recursive-descent pass over the input that builds nothing; recursion is
// bounded by the depth cap.
class Scanner {
 public:
  // With `mended`, text that the writer would write as U+FFFD is accepted
  // and replaced in a copy built there; see mendText().
  Scanner(std::string_view s, int maxDepth, std::string* mended = nullptr)
      : s_(s), maxDepth_(maxDepth), mended_(mended) {}

  // Whether anything was replaced; the copy is then complete.
  bool finishMending() {
    if (!mended_ || !changed_) return false;
    mended_->append(s_.substr(copied_));
    return true;
  }

  Status document() {
    skipSpace();
    if (Status st = value(0); !st) return st;
    skipSpace();
    if (i_ < s_.size()) return invalid(" after the top-level value");
    return {};
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  // The error for the byte at the current position, or for running out.
  unexpected<Error> invalid(std::string_view context = "") const {
    if (atEnd()) return fail("unexpected end of JSON input");
    const unsigned char c = peek();
    std::string text = "invalid ";
    if (c >= 0x20 && c < 0x7f) {
      text.append("character '").append(1, static_cast<char>(c)).append("'");
    } else {
      text.append("byte 0x");
      appendHex(text, c, 2);
    }
    return fail(text.append(context).append(" at offset ").append(std::to_string(i_)));
  }

  Status expect(char c) {
    if (atEnd() || peek() != c) return invalid();
    ++i_;
    return {};
  }

  Status value(int depth) {
    if (atEnd()) return invalid();
    switch (peek()) {
      case '{':
        return container(depth, '}');
      case '[':
        return container(depth, ']');
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (peek() == '-' || isDigit(peek())) return number();
        return invalid();
    }
  }

  Status container(int depth, char close) {
    if (depth >= maxDepth_) {
      return fail("JSON nested deeper than " + std::to_string(maxDepth_) + " levels at offset " +
                  std::to_string(i_));
    }
    ++i_;
    skipSpace();
    if (!atEnd() && peek() == close) {
      ++i_;
      return {};
    }
    for (;;) {
      if (close == '}') {
        if (atEnd() || peek() != '"') return invalid();
        if (Status st = string(); !st) return st;
        skipSpace();
        if (Status st = expect(':'); !st) return st;
        skipSpace();
      }
      if (Status st = value(depth + 1); !st) return st;
      skipSpace();
      if (atEnd()) return invalid();
      if (peek() == close) {
        ++i_;
        return {};
      }
      if (Status st = expect(','); !st) return st;
      skipSpace();
    }
  }

  Status literal(std::string_view word) {
    for (char c : word) {
      if (Status st = expect(c); !st) return st;
    }
    return {};
  }

  Status digits() {
    if (atEnd() || !isDigit(peek())) return invalid();
    while (!atEnd() && isDigit(peek())) ++i_;
    return {};
  }

  Status number() {
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (!atEnd() && peek() == '0') {
      ++i_;
    } else if (Status st = digits(); !st) {
      return st;
    }
    if (!atEnd() && peek() == '.') {
      ++i_;
      if (Status st = digits(); !st) return st;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++i_;
      if (Status st = digits(); !st) return st;
    }
    if (mended_) keepFinite(start);
    return {};
  }

  // A number beyond a double's range cannot be carried at all; the nearest
  // one that can keeps it a number too large for any field of ours.
  void keepFinite(std::size_t start) {
    const std::string token(s_.substr(start, i_ - start));
    if (!std::isinf(std::strtod(token.c_str(), nullptr))) return;
    replace(start, i_, token.front() == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
  }

  void replace(std::size_t from, std::size_t to, std::string_view with) {
    mended_->append(s_.substr(copied_, from - copied_)).append(with);
    copied_ = to;
    changed_ = true;
  }

  Status string() {
    ++i_;
    for (;;) {
      if (atEnd()) return invalid();
      unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return invalid(" in string");
      if (c == '\\') {
        if (Status st = escape(); !st) return st;
        continue;
      }
      const Utf8Char u = decodeUtf8(s_.substr(i_));
      if (!u.valid && mended_ && i_ + u.length < s_.size()) {
        replace(i_, i_ + u.length, "\xef\xbf\xbd");
        i_ += u.length;
        continue;
      }
      if (!u.valid) {
        // Point at the byte that broke the sequence (the lead byte itself when
        // it can start none); a sequence cut off by the end is running out.
        i_ += u.length - 1;
        if (u.length > 1 || inRange(c, 0xc2, 0xf4)) ++i_;
        return invalid(" in string");
      }
      i_ += u.length;
    }
  }

  Status hex4(unsigned& code) {
    code = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = atEnd() ? -1 : hexValue(peek());
      if (digit < 0) return invalid(" in \\u escape");
      code = code * 16 + static_cast<unsigned>(digit);
      ++i_;
    }
    return {};
  }

  Status escape() {
    std::size_t start = i_;
    ++i_;
    if (atEnd()) return invalid();
    char c = peek();
    if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
      ++i_;
      return {};
    }
    if (c != 'u') return invalid(" in string escape");
    ++i_;
    unsigned code;
    if (Status st = hex4(code); !st) return st;
    if (code >= 0xdc00 && code <= 0xdfff) return unpaired(start, i_);
    if (code < 0xd800 || code > 0xdbff) return {};
    if (s_.substr(i_, 2) != "\\u") return unpaired(start, i_);
    const std::size_t second = i_;
    i_ += 2;
    if (Status st = hex4(code); !st) return st;
    if (code < 0xdc00 || code > 0xdfff) {
      // The second escape is read again on its own.
      i_ = second;
      return unpaired(start, second);
    }
    return {};
  }

  // A surrogate escape in s_[at, end) without its other half.
  Status unpaired(std::size_t at, std::size_t end) {
    if (mended_) {
      replace(at, end, "\\ufffd");
      return {};
    }
    return fail("invalid \\u escape (unpaired surrogate) at offset " + std::to_string(at));
  }

  std::string_view s_;
  int maxDepth_;
  std::size_t i_ = 0;
  std::string* mended_;
  std::size_t copied_ = 0;  // s_[0, copied_) is in *mended_ already
  bool changed_ = false;
};

}  // namespace

Status checkSyntax(std::string_view bytes, int maxDepth) {
  return Scanner(bytes, maxDepth).document();
}

Result<std::optional<std::string>> mendText(std::string_view bytes, int maxDepth) {
  std::string mended;
  Scanner scanner(bytes, maxDepth, &mended);
  if (Status st = scanner.document(); !st) return unexpected(st.error());
  if (!scanner.finishMending()) return std::nullopt;
  return mended;
}

}  // namespace berthstow::json
