/*
 * Drives the JSON layer from both ends: the text that Writer and appendQuoted produce, and the
 * text that checkSyntax, mendText and parseValue accept, change or reject. The tests loop over
 * tables of input and expected bytes, so layout, escapes and error wording are all pinned exactly.
 * Quoting and mending share one rule, that malformed UTF-8 becomes U+FFFD once per maximal
 * subpart, and a change to either has to keep the two tables in step. The value tests close the
 * circle by parsing a text and sending the result through a Writer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/syntax.h"
#include "json/value.h"
#include "json/writer.h"

namespace berthstow::json {
namespace {

struct LayoutCase {
  // The calls in write run on a fresh Writer, and expected is what str() must hold once they have
  // closed all they opened.
  const char* name;
  std::function<void(Writer&)> write;
  std::string expected;
};

TEST(WriterTest, LaysOutDocuments) {
  const std::vector<LayoutCase> cases = {
      {"empty containers stay on one line",
       [](Writer& w) {
         // The outer object has members and is broken over lines, while the inner two close before
         // anything is put in them and stay as {} and []. No newline follows the last brace.
         w.beginObject();
         w.key("o");
         w.beginObject();
         w.endObject();
         w.key("a");
         w.beginArray();
         w.endArray();
         w.endObject();
       },
       "{\n  \"o\": {},\n  \"a\": []\n}"},
      {"scalars of every kind",
       [](Writer& w) {
         w.beginArray();
         w.string("s");
         // The literal 9223372036854775808 does not fit a long long, so the minimum is reached by
         // subtracting one from the negated maximum. Code that negated the value to print its
         // digits would overflow here.
         w.integer(-9223372036854775807LL - 1);
         w.integer(0);
         w.boolean(true);
         w.boolean(false);
         w.null();
         w.endArray();
       },
       "[\n  \"s\",\n  -9223372036854775808,\n  0,\n  true,\n  false,\n  null\n]"},
      {"nesting indents two spaces per level",
       [](Writer& w) {
         // Three levels deep, "k" stands six spaces in: "list" at two, the inner brace at four,
         // its member at six. The "after" key shows that the indent falls back to two when the
         // array closes.
         w.beginObject();
         w.key("list");
         w.beginArray();
         w.beginObject();
         w.key("k");
         w.string("v");
         w.endObject();
         w.beginArray();
         w.integer(1);
         w.endArray();
         w.endArray();
         w.key("after");
         w.null();
         w.endObject();
       },
       "{\n  \"list\": [\n    {\n      \"k\": \"v\"\n    },\n    [\n      1\n    ]\n  ],\n"
       "  \"after\": null\n}"},
      {"a top-level empty object",
       [](Writer& w) {
         w.beginObject();
         w.endObject();
       },
       "{}"},
      {"keys are escaped like strings",
       [](Writer& w) {
         w.beginObject();
         w.key("a<b\"");
         w.integer(1);
         w.endObject();
       },
       "{\n  \"a\\u003cb\\\"\": 1\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.write(w);
    EXPECT_EQ(w.str(), c.expected);
  }
}

TEST(QuoteTest, EscapesWhatTheDocumentEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"/etc/ü€😀", "\"/etc/ü€😀\""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    // appendQuoted adds to the string it is given, so each row needs its own empty one.
    std::string got;
    appendQuoted(got, in);
    EXPECT_EQ(got, out);
  }
}

// Each maximal ill-formed subpart becomes one replacement character, so a
// truncated sequence is one, while bytes that can never start or continue a
// sequence at that place are one each.
TEST(QuoteTest, ReplacesInvalidUtf8PerMaximalSubpart) {
  // In f0 9f 98 c3 a9 the first three bytes begin a four-byte sequence that c3 cannot continue:
  // they give one replacement, and c3 a9 is read afresh as é. In e0 80 80 the second byte is
  // already out of range after e0, so all three count singly. The last row holds U+FFFF and
  // U+10FFFF, which are valid and pass. The literal "a\xff" is split before "b" because b would be
  // read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc3x", R"("\ufffdx")"},
      {"\xe2\x82", R"("\ufffd")"},
      {"\xe2\x82x", R"("\ufffdx")"},
      {"\xf0\x9f\x98", R"("\ufffd")"},
      {"\xf0\x9f\x98\xc3\xa9", R"("\ufffdé")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& [in, out] : cases) {
    // These inputs are not valid UTF-8, so the trace prints them with their bytes escaped.
    SCOPED_TRACE(testing::PrintToString(in));
    std::string got;
    appendQuoted(got, in);
    EXPECT_EQ(got, out);
  }
}

TEST(SyntaxTest, AcceptsOneValueWithSurroundingSpace) {
  const std::vector<std::string> cases = {
      " {\"a\": [1, -0, -2.5e+3, 1E2, true, false, null, \"\\u00e9\\n\\/\"]}\r\n\t",
      "\"\\ud83d\\ude00\"",
      "{}",
      "[[],{}]",
      "0",
      "\"é\"",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE(in);
    Status st = checkSyntax(in);
    EXPECT_TRUE(st) << st.error().message;
  }
}

TEST(SyntaxTest, NamesTheOffendingByteAndOffset) {
  // Offsets are in bytes from zero: in {"a":x} the x is byte 5. Input that stops too soon gets no
  // offset, so "nul" is an unexpected end while "nulL" blames the L. In "01" the 0 is already a
  // whole number, which makes the 1 trailing text. A bad hex digit is blamed itself, but an
  // unpaired surrogate is reported at its backslash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\":x}", "invalid character 'x' at offset 5"},
      {"{\"a\":1,}", "invalid character '}' at offset 7"},
      {"{\"a\" 1}", "invalid character '1' at offset 5"},
      {"{'a':1}", "invalid character ''' at offset 1"},
      {"[1 2]", "invalid character '2' at offset 3"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' at offset 3"},
      {"-x", "invalid character 'x' at offset 1"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' at offset 2"},
      {"{} x", "invalid character 'x' after the top-level value at offset 3"},
      {"01", "invalid character '1' after the top-level value at offset 1"},
      {"{}{}", "invalid character '{' after the top-level value at offset 2"},
      {"\"ab\ncd\"", "invalid byte 0x0a in string at offset 3"},
      {"\"a\xff\"", "invalid byte 0xff in string at offset 2"},
      {"\"a\xc3x\"", "invalid character 'x' in string at offset 3"},
      {"\"\\q\"", "invalid character 'q' in string escape at offset 2"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u escape at offset 5"},
      {"[\"\\ud800\"]", "invalid \\u escape (unpaired surrogate) at offset 2"},
      {"\"\\udc00\\ud800\"", "invalid \\u escape (unpaired surrogate) at offset 1"},
      {"\x01", "invalid byte 0x01 at offset 0"},
  };
  for (const auto& [in, err] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    Status st = checkSyntax(in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, err);
  }
}

// What the writer would write as U+FFFD is read as U+FFFD; anything else
// that breaks the syntax still fails as checkSyntax has it.
TEST(SyntaxTest, MendingReplacesWhatTheWriterWritesAsReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  // The largest finite double. A number beyond its range is clamped to it with the sign kept, so
  // -1e400 becomes this text with a minus in front.
  const std::string max = "1.7976931348623157e308";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"a\xff\"", "\"a" + fffd + "\""},
      {"\"a\xfe\xfe"
       "b\"",
       "\"a" + fffd + fffd + "b\""},
      {"\"\xe2\x82x\"", "\"" + fffd + "x\""},  // one maximal subpart, one replacement
      {"\"\xed\xa0\x80\"", "\"" + fffd + fffd + fffd + "\""},  // an encoded surrogate
      {"[\"\\ud800\"]", "[\"\\ufffd\"]"},
      {"\"\\udc00\\ud800\"", "\"\\ufffd\\ufffd\""},
      {"\"\\ud800\\u0041\"", "\"\\ufffd\\u0041\""},
      {"\"\\ud800\\ud83d\\ude00\"", "\"\\ufffd\\ud83d\\ude00\""},
      {"{\"Zzz\": 1e400, \"a\": 1}", "{\"Zzz\": " + max + ", \"a\": 1}"},
      {"[-1e400, " + std::string(400, '9') + "]", "[-" + max + ", " + max + "]"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    auto mended = mendText(in);
    ASSERT_TRUE(mended) << mended.error().message;
    // The outer result fails on broken syntax, and the inner optional is empty when there was
    // nothing to mend. Both have to be checked before the text is read.
    ASSERT_TRUE(*mended);
    EXPECT_EQ(**mended, out);
    EXPECT_TRUE(checkSyntax(**mended));
  }
  // Being too small is no reason to mend, so 1e-400 stays. 18446744073709551616 is 2^64, too large
  // for a 64-bit integer but well inside the range of a double.
  for (const std::string in :
       {"\"\xc3\xa9\\ud83d\\ude00\"", "[1e-400, 1e308, 18446744073709551616]"}) {
    SCOPED_TRACE(in);
    auto unchanged = mendText(in);
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(*unchanged);
  }
  // Bad bytes are mended inside strings and remain errors elsewhere. Offsets refer to the input as
  // given: the x in [1e400 x] is at 7, even though the number before it would have grown.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"\xff", "invalid byte 0xff at offset 0"},
      {"\"a\xc3", "unexpected end of JSON input"},
      {"\"\\ud800\\u12g4\"", "invalid character 'g' in \\u escape at offset 11"},
      {"[1e400 x]", "invalid character 'x' at offset 7"},
  };
  for (const auto& [in, err] : errors) {
    SCOPED_TRACE(testing::PrintToString(in));
    auto mended = mendText(in);
    ASSERT_FALSE(mended);
    EXPECT_EQ(mended.error().message, err);
  }
}

TEST(SyntaxTest, CapsNesting) {
  // nested(3) gives [[[]]], so the depth equals the count of opening brackets.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(checkSyntax(nested(kMaxDepth)));
  Status st = checkSyntax(nested(kMaxDepth + 1));
  ASSERT_FALSE(st);
  // The bracket at offset 1000 is the 1001st, the first one over the cap.
  EXPECT_EQ(st.error().message, "JSON nested deeper than 1000 levels at offset 1000");
  // Far past the cap, an unclosed run must fail the same way, not overflow.
  EXPECT_FALSE(checkSyntax(std::string(1 << 20, '[')));
  // The same must hold when the run of arrays starts inside an object.
  EXPECT_FALSE(checkSyntax("{\"a\":" + std::string(5000, '[')));
}

TEST(ValueTest, ReadsAndWritesAValueAsItStood) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Numbers keep their spelling, so -0 and 1.50e+3 survive and 2^64 loses no digits. Duplicate
  // keys stay, in order. Strings are decoded and quoted anew: \/ comes back as a plain slash and
  // the surrogate pair as four UTF-8 bytes. Spacing is replaced by the writer's own layout.
  const std::vector<Case> cases = {
      {"-0", "-0"},
      {"1.50e+3", "1.50e+3"},
      {"18446744073709551616", "18446744073709551616"},
      {R"({"a": 1, "a": [], "b": {}})", "{\n  \"a\": 1,\n  \"a\": [],\n  \"b\": {}\n}"},
      {R"(["\ud83d\ude00", "\u00e9\/\""])", "[\n  \"\xf0\x9f\x98\x80\",\n  \"\xc3\xa9/\\\"\"\n]"},
      {" [ null , true ,false ] ", "[\n  null,\n  true,\n  false\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parseValue(c.in);
    ASSERT_TRUE(v) << v.error().message;
    Writer w;
    write(w, *v);
    EXPECT_EQ(w.str(), c.out);
  }
  auto bad = parseValue("{\"a\": }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid character '}' at offset 6");
}

TEST(ValueTest, FindsTheLastMemberAndSetsEveryOne) {
  Value v = parseValue(R"({"k": "first", "x": 1, "k": "last"})").value();
  EXPECT_EQ(v.textOf("k"), "last");
  // The member exists but holds a number, and textOf gives an empty text for it.
  EXPECT_EQ(v.textOf("x"), "");
  EXPECT_EQ(v.find("missing"), nullptr);
  // Both "k" members take the new value in place. If just the last were set, the written text
  // would still carry "first". A key that is not there yet is appended at the end.
  v.set("k", Value::string("new"));
  v.set("added", Value::boolean(true));
  v.erase("x");
  Writer w;
  write(w, v);
  EXPECT_EQ(w.str(), "{\n  \"k\": \"new\",\n  \"k\": \"new\",\n  \"added\": true\n}");
}

}  // namespace
}  // namespace berthstow::json
