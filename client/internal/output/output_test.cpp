/*
 * Compares the complete text of the printers, padding and line feeds included, with what is
 * expected. The stream printers write into a string stream; FormatTable, ParseFormat and the text
 * helpers are called directly.
 */
#include "client/internal/output/output.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qmesh::output {
namespace {

using Captured = std::ostringstream;

// The last case has a leading blank, which is not trimmed, so it falls through to Table.
TEST(ParseFormat, Words) {
  struct Case {
    const char* text;
    Format want;
  } cases[] = {{"json", Format::JSON}, {"JSON", Format::JSON}, {"quiet", Format::Quiet}, {"Q", Format::Quiet},
               {"q", Format::Quiet},   {"yaml", Format::Table}, {"", Format::Table},     {"table", Format::Table},
               {" json", Format::Table}};
  for (const auto& k : cases) EXPECT_EQ(ParseFormat(k.text), k.want) << k.text;
}

TEST(Table, AlignsColumnsByCodePoints) {
  Captured out;
  // "Zürich ✓" is 8 code points but 11 bytes in UTF-8; counted by code points, the column is 8 + 2
  // = 10 wide.
  Table(out, {"ID", "NAME", "STATUS"}, {{"abcdef12", "Zürich ✓", "active"}, {"x", "HQ", "disabled"}});
  EXPECT_EQ(out.str(),
            "ID        NAME      STATUS\n"
            "abcdef12  Zürich ✓  active\n"
            "x         HQ        disabled\n");
}

TEST(Table, HeaderOnlyAndEmptyCells) {
  EXPECT_EQ(FormatTable({"RESOURCE", "USED", "LIMIT"}, {}), "RESOURCE  USED  LIMIT\n");
  // The first two columns are 10 + 2 and 1 + 2 wide, so the row of empty cells comes out as 15
  // blanks.
  EXPECT_EQ(FormatTable({"A", "B", "C"}, {{"", "", ""}, {"long value", "", "z"}}),
            "A           B  C\n"
            "               \n"
            "long value     z\n");
}

TEST(JSON, IndentsByTwoAndEscapesHTML) {
  Captured out;
  base::Json v = base::Json::object();
  v["name"] = "<a & b>";
  v["list"] = base::Json::array({1, 2});
  v["empty"] = base::Json::object();
  v["none"] = nullptr;
  ASSERT_TRUE(JSON(out, v));
  // Keys are expected in the order they were set, not sorted.
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": null\n"
            "}\n");
}

TEST(Quiet, WholeValuesOnePerLine) {
  Captured out;
  Quiet(out, {"0f8fad5b-d9cb-469f-a165-70867728950e", "short"});
  EXPECT_EQ(out.str(), "0f8fad5b-d9cb-469f-a165-70867728950e\nshort\n");
}

TEST(TextHelpers, Fallbacks) {
  EXPECT_EQ(Str(std::nullopt, "-"), "-");
  // An empty string is a value, so the fallback is not used; likewise a limit of 0 is not
  // "unlimited".
  EXPECT_EQ(Str(std::string(""), "-"), "");
  EXPECT_EQ(Str(std::string("x"), "never"), "x");
  EXPECT_EQ(Int(std::nullopt, "22"), "22");
  EXPECT_EQ(Int(int64_t{-5}, "22"), "-5");
  EXPECT_EQ(Limit(std::nullopt), "unlimited");
  EXPECT_EQ(Limit(int64_t{0}), "0");
  EXPECT_EQ(Limit(int64_t{25}), "25");
}

}  // namespace
}  // namespace qmesh::output
