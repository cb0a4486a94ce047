/*
 * Holds the JSON layer to the results and error wording of Go's encoding/json, for writing, field
 * access and parsing. ParseJSON wants one whole document, DecodeJSONValue takes the first value
 * and ignores what follows it, and JSONSyntaxError gives only the verdict on syntax. Most of the
 * expected messages are compared literally, so even a small rewording fails here. The last test
 * plays the three functions against each other on mutated text.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qmesh::base {
namespace {

TEST(JsonWriter, KeepsDeclaredKeyOrderAndGoEscapes) {
  Json j;
  j["zeta"] = "<a&b>";
  j["alpha"] = 1;
  j["line"] = "x\ny\x01\xe2\x80\xa8";
  j["bad"] = "\xff";
  EXPECT_EQ(ToJSON(j), R"({"zeta":"\u003ca\u0026b\u003e","alpha":1,"line":"x\ny\u0001\u2028","bad":"\ufffd"})");
  JsonStyle raw;
  raw.escape_html = false;
  EXPECT_EQ(ToJSON(Json("<>"), raw), R"("<>")");
}

TEST(JsonWriter, IndentsLikeMarshalIndent) {
  Json j;
  j["a"] = Json::array({1, 2});
  j["b"] = Json::object();
  j["c"] = Json::array();
  // Empty containers stay closed on one line, while filled ones put each element on its own.
  EXPECT_EQ(ToJSONIndent(j), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

// The cases straddle the points where the notation changes: 1e20 is written out in full but 1e21
// takes an exponent, and 0.000001 stays plain where 1e-7 does not. The exponent has no padding
// zero, so it is "1e-7" and not "1e-07".
TEST(JsonWriter, FloatsLikeGo) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},         {1, "1"},          {0.5, "0.5"},         {1234.5678, "1234.5678"},
               {1e21, "1e+21"},  {1e20, "100000000000000000000"}, {1e-7, "1e-7"}, {-2.5e-8, "-2.5e-8"},
               {0.000001, "0.000001"}};
  for (const auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.v), c.want) << c.v;
}

TEST(JsonFields, ReadsWithGoRules) {
  auto j = ParseJSON(R"({"agentId":"a1","Port":5,"flag":true,"list":["x"],"nothing":null})");
  ASSERT_TRUE(j);
  JsonFields f(*j, "T");
  EXPECT_EQ(f.Str("agentId"), "a1");
  EXPECT_EQ(f.Int("port"), 5);  // case-insensitive fallback
  EXPECT_TRUE(f.Bool("flag"));
  EXPECT_EQ(f.StrList("list"), std::vector<std::string>{"x"});
  // Null and a missing key both read as the zero value without an error, so ok() still holds after
  // these two lines.
  EXPECT_EQ(f.Str("nothing"), "");
  EXPECT_EQ(f.Str("missing"), "");
  EXPECT_TRUE(f.ok());
  // The number 5 read as a string gives "" as well; only the status tells this from a missing key.
  EXPECT_EQ(f.Str("Port"), "");
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.status().error().message(), "json: cannot unmarshal number into Go struct field T.Port of type string");
}

TEST(JsonFields, NullableAndNestedFields) {
  auto j = ParseJSON(R"({"s":"x","n":null,"i":3,"o":{"a":1},"arr":[1],"bad":5})");
  ASSERT_TRUE(j);
  JsonFields f(*j, "T");
  EXPECT_EQ(f.OptStr("s"), "x");
  EXPECT_EQ(f.OptStr("n"), std::nullopt);
  EXPECT_EQ(f.OptStr("missing"), std::nullopt);
  EXPECT_EQ(f.OptInt("i"), 3);
  ASSERT_NE(f.Object("o", "T2"), nullptr);
  ASSERT_NE(f.Array("arr", "[]int"), nullptr);
  // A null pointer has two meanings: here the key is missing and ok() stays true, whereas for
  // "bad" below the kind is wrong and an error is recorded. Callers need the status to tell them
  // apart.
  EXPECT_EQ(f.Object("missing", "T2"), nullptr);
  EXPECT_TRUE(f.ok());
  f.Merge(Ok());
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(f.Array("bad", "[]int"), nullptr);
  EXPECT_EQ(f.status().error().message(), "json: cannot unmarshal number into Go struct field T.bad of type []int");
  f.Merge(Fail("later"));  // the first error is kept
  EXPECT_EQ(f.status().error().message(), "json: cannot unmarshal number into Go struct field T.bad of type []int");
}

TEST(ParseJSON, ReportsErrorsInsteadOfThrowing) {
  EXPECT_FALSE(ParseJSON("{"));
  EXPECT_EQ(ParseJSON("").error().message(), "unexpected end of JSON input");
  // A number beyond a double fails like any other malformed text.
  EXPECT_FALSE(ParseJSON("{\"n\":1e9999991}"));
  EXPECT_FALSE(ParseJSON("{} x"));
  EXPECT_FALSE(ParseJSON(R"({"n":-1e999})"));
  EXPECT_FALSE(ParseJSON("[1e400]"));
}

// The end of the input is treated as if a space followed. For "tru" that space is the wrong
// character, hence "invalid character ' '", while after "{" it is harmless and the text is merely
// unfinished. A bad byte outside a string is shown as the code point of the same value: 0xff
// appears as U+00FF, whose UTF-8 form is c3 bf.
TEST(ParseJSON, SyntaxErrorsReadAsGosDecoderWordsThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nol", "invalid character 'o' in literal null (expecting 'u')"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"fals!", "invalid character '!' in literal false (expecting 'e')"},
      {"{", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b"})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\x01\":1}", R"(invalid character '\x01' in string literal)"},
      {"\"a\n\"", R"(invalid character '\n' in string literal)"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
  };
  for (const auto& c : cases) {
    auto j = ParseJSON(c.in);
    ASSERT_FALSE(j) << c.in;
    EXPECT_EQ(j.error().message(), c.want) << c.in;
  }
  // The last document has a bare 0xff inside a string. The syntax check lets it pass, as it does
  // not judge UTF-8.
  for (const char* good : {"0", "-0.5e+3", R"({"a":[1,{"b":null}],"c":"\u00e9\n"})", " [ ] ", "true", "\"\xff\""}) {
    EXPECT_EQ(JSONSyntaxError(good), std::nullopt) << good;
  }
}

TEST(ParseJSON, NestingStopsAtGosDepthWithoutExhaustingTheStack) {
  // 10000 levels are the deepest accepted and 10001 the first refused, so the two calls sit on
  // either side of the limit.
  const auto nested = [](size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  auto ok = ParseJSON(nested(10000, '[', ']'));
  ASSERT_TRUE(ok) << ok.error().message();
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    std::string deep = nested(10001, open, close);
    // Bare nested braces would fail at the second one for want of a key, before depth came into
    // play, so objects are nested through real keys.
    if (open == '{') {
      // {"a":{"a":...}}
      deep.clear();
      for (int i = 0; i < 100000; i++) deep += R"({"a":)";
      deep += "1";
      deep.append(100000, '}');
    }
    auto j = ParseJSON(deep);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), fmt::format("invalid character '{}' exceeded max depth", open));
  }
}

// These numbers are well-formed, so the error is about the type and not the syntax. Only overflow
// is refused: 1e-99999 is too small for a double and reads as 0.
TEST(ParseJSON, NumbersBeyondFloat64AreATypeMismatch) {
  for (const char* in : {"1e99999", "-1e99999", R"({"ruleId":1e400})"}) {
    auto j = ParseJSON(in);
    ASSERT_FALSE(j) << in;
    EXPECT_TRUE(j.error().message().starts_with("json: cannot unmarshal number ")) << j.error().message();
  }
  EXPECT_EQ(ParseJSON("1e99999").error().message(), "json: cannot unmarshal number 1e99999 into Go value of type float64");
  EXPECT_EQ(ParseJSON("1e-99999")->get<double>(), 0.0);
}

// Blank input gives "EOF" and a value cut short gives "unexpected EOF", even for "nul", where
// ParseJSON would complain of a space. Text after the first value is not looked at, so "123abc"
// decodes to 123.
TEST(DecodeJSONValue, ReadsTheFirstValueAsGosStreamDecoderDoes) {
  std::string nested;
  for (int i = 0; i < 100000; i++) nested += R"({"a":)";
  nested += "1" + std::string(100000, '}');
  struct Case {
    std::string in;
    std::string err;   // "" decodes
    std::string want;  // the value decoded, as compact JSON
  } cases[] = {
      {"", "EOF", ""},
      {" \t\r\n", "EOF", ""},
      {"{", "unexpected EOF", ""},
      {"nul", "unexpected EOF", ""},
      {R"("abc)", "unexpected EOF", ""},
      {"1", "", "1"},
      {" -0.5e3 ", "", "-500"},
      {"123abc", "", "123"},
      {"true x", "", "true"},
      {"nullnull", "", "null"},
      {R"({"a":[1,2]}{"b":2})", "", R"({"a":[1,2]})"},
      {"[]]", "", "[]"},
      {"\"s\"tail", "", "\"s\""},
      {"nope", "invalid character 'o' in literal null (expecting 'u')", ""},
      {"x", "invalid character 'x' looking for beginning of value", ""},
      {"\v{}", "invalid character '\\v' looking for beginning of value", ""},
      {"[1,]", "invalid character ']' looking for beginning of value", ""},
      {nested, "invalid character '{' exceeded max depth", ""},
      {"1e99999", "json: cannot unmarshal number 1e99999 into Go value of type float64", ""},
      {R"({"enabled":-1e99999} more)", "json: cannot unmarshal number -1e99999 into Go value of type float64", ""},
  };
  for (const auto& c : cases) {
    auto j = DecodeJSONValue(c.in);
    // Keeps failure output readable, since the nested document is 600001 bytes long.
    const std::string label = c.in.substr(0, 30);
    if (c.err.empty()) {
      ASSERT_TRUE(j) << label << ": " << j.error().message();
      EXPECT_EQ(ToJSON(*j), c.want) << label;
    } else {
      ASSERT_FALSE(j) << label;
      EXPECT_EQ(j.error().message(), c.err) << label;
    }
  }
}

// Random and mutated documents: never a throw or a crash, and whatever the
// syntax check passes parses (or is refused only for its string bytes).
TEST(ParseJSON, RandomInputNeverThrows) {
  const std::string seeds[] = {R"({"ruleId":"r1","decision":"approve"})", R"([1,-2.5e3,true,false,null,"\u00e9"])",
                               R"({"a":{"b":[{"c":"d"}]}})"};
  // Joined from pieces because a hex escape takes in every hex digit after it: "\x80a" would be
  // read as one escape, not as a byte and a letter.
  const std::string alphabet = std::string("{}[]:,\"\\-+.eE0123456789tfnrul \n\x01") + "\xff" + "\x80" + "a";
  uint32_t x = 0x9e3779b9;
  // Unsigned arithmetic wraps by definition, so the sequence is the same on each run.
  const auto next = [&] { return x = x * 1664525 + 1013904223; };
  for (int round = 0; round < 20000; round++) {
    std::string s = seeds[next() % 3];
    const int edits = 1 + static_cast<int>(next() % 6);
    for (int e = 0; e < edits; e++) {
      // The position may equal the size, which lets an insert append. Erasing and replacing need
      // an existing character, so at that position they do nothing.
      const size_t at = s.empty() ? 0 : next() % (s.size() + 1);
      switch (next() % 3) {
        case 0: s.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = alphabet[next() % alphabet.size()];
      }
    }
    auto j = ParseJSON(s);
    // A whole document decodes to itself as a first value too.
    auto first = DecodeJSONValue(s);
    if (j) {
      ASSERT_TRUE(first) << s << ": " << first.error().message();
      EXPECT_EQ(*first, *j) << s;
    }
    // Ties the syntax check to the parser both ways: text that passes may be refused only for its
    // bytes or a number out of range, and text that fails must not parse.
    if (!JSONSyntaxError(s)) {
      EXPECT_TRUE(j || j.error().message() == "invalid UTF-8 in string literal" ||
                  j.error().message().starts_with("json: cannot unmarshal number"))
          << s << ": " << j.error().message();
    } else {
      EXPECT_FALSE(j) << s;
    }
  }
}

}  // namespace
}  // namespace qmesh::base
