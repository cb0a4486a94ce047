#include "base/json.h"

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
  EXPECT_EQ(ToJSONIndent(j), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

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
  EXPECT_EQ(f.Str("nothing"), "");
  EXPECT_EQ(f.Str("missing"), "");
  EXPECT_TRUE(f.ok());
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
  EXPECT_FALSE(ParseJSON("{} x"));
  EXPECT_FALSE(ParseJSON(R"({"n":-1e999})"));
  EXPECT_FALSE(ParseJSON("[1e400]"));
}

}  // namespace
}  // namespace qmesh::base
