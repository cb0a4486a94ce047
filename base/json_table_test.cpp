/*
 * Exercises JsonTable, which ties JSON keys to struct members and then reads, checks and encodes
 * records through that one description. The reading tests parse text with ParseJSON, pass the
 * value to Read or Decode, and compare either the members or the exact error text. Several tests
 * share one table of varied field kinds, while two build small tables of their own for absent keys
 * and narrow integers. The order in which fields are added to a table matters, since it settles
 * which error is reported and how keys are written.
 */
#include "base/json_table.h"

#include <gtest/gtest.h>
#include "tests/support/mutate.h"

namespace qmesh::base {
namespace {

struct Rec {
  std::string name;
  double ratio = 0;
  std::optional<bool> flag;
  Json extra;
  Json meta;
  std::vector<int64_t> ports;
  int64_t count = 0;
};

// Converts one element of "ports", and its message becomes the whole error of the read. dump()
// keeps the JSON quoting, so the string "2" is reported with its quotes and can be told from the
// number 2.
Result<int64_t> port(const Json& e) {
  if (!e.is_number_integer()) return Failf("port {} is not a whole number", e.dump());
  return e.get<int64_t>();
}

// Built once on first use and shared by several tests, so a change here shifts their expectations.
// "name" stands first and "count" last, and both the expected errors and the encoded text depend
// on that. "secret" names no member: its type is checked, but no value is stored.
const JsonTable<Rec>& recTable() {
  static const auto t = JsonTable<Rec>("pkg.Rec")
                            .Str("name", &Rec::name)
                            .Num("ratio", &Rec::ratio)
                            .OptBool("flag", &Rec::flag)
                            .StrChecked("secret")
                            .Any("extra", &Rec::extra)
                            .Any("meta", &Rec::meta, [](const Json& v) { return Json{{"wrapped", v}}; }, "map[string]any")
                            .ListOf<int64_t>("ports", &Rec::ports, "int", port)
                            .Int("count", &Rec::count)
                            .Check([](const Rec& r) -> Status {
                              if (r.count < 0) return Failf("count {} below zero", r.count);
                              return Ok();
                            });
  return t;
}

// What each document reads as: the error text, or the record it gives.
TEST(JsonTable, ReadOnlyFieldsFollowGosRules) {
  struct Case {
    const char* doc;
    const char* err;  // empty: accepted
    // Null where acceptance alone is the point, as for "secret", which leaves nothing in the
    // record to look at.
    std::function<void(const Rec&)> check;
  } cases[] = {
      {"null", "", [](const Rec& r) { EXPECT_FALSE(r.flag); EXPECT_TRUE(r.extra.is_null()); }},
      {"[]", "json: cannot unmarshal array into Go value of type pkg.Rec", nullptr},
      {R"({"ratio":0.25,"flag":false,"extra":[1,"x"],"ports":[80,443]})", "",
       [](const Rec& r) {
         EXPECT_EQ(r.ratio, 0.25);
         // Fatal, so that the dereference below is not reached with an empty optional. Inside a
         // lambda ASSERT leaves only the lambda, and the loop goes on to the next document.
         ASSERT_TRUE(r.flag);
         EXPECT_FALSE(*r.flag);
         EXPECT_EQ(r.extra, Json::parse(R"([1,"x"])"));
         EXPECT_EQ(r.ports, (std::vector<int64_t>{80, 443}));
       }},
      {R"({"FLAG":true,"Meta":{"a":1}})", "",
       [](const Rec& r) {
         // "FLAG" and "Meta" still find the keys "flag" and "meta", as matching falls back to
         // ignoring case.
         EXPECT_EQ(r.flag, std::optional<bool>(true));
         EXPECT_EQ(r.meta, Json::parse(R"({"wrapped":{"a":1}})"));
       }},
      {R"({"flag":null,"meta":null,"ports":null,"secret":null})", "",
       [](const Rec& r) {
         EXPECT_FALSE(r.flag);
         // Null bypasses the converter; had it run, meta would hold {"wrapped":null}.
         EXPECT_TRUE(r.meta.is_null());
         EXPECT_TRUE(r.ports.empty());
       }},
      {R"({"secret":"s","unknown":{"deep":[1]}})", "", nullptr},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into Go struct field pkg.Rec.ratio of type float64", nullptr},
      {R"({"flag":1})", "json: cannot unmarshal number into Go struct field pkg.Rec.flag of type bool", nullptr},
      {R"({"secret":7})", "json: cannot unmarshal number into Go struct field pkg.Rec.secret of type string", nullptr},
      {R"({"meta":[1]})", "json: cannot unmarshal array into Go struct field pkg.Rec.meta of type map[string]any",
       nullptr},
      {R"({"ports":{}})", "json: cannot unmarshal object into Go struct field pkg.Rec.ports of type []int", nullptr},
      {R"({"ports":[1,"2",3.5]})", R"(port "2" is not a whole number)", nullptr},
      // The first error wins, in table order, whatever the document order.
      {R"({"count":"x","name":5})", "json: cannot unmarshal number into Go struct field pkg.Rec.name of type string",
       nullptr},
      {R"({"count":-1})", "count -1 below zero", nullptr},
      // A check runs only on a record whose fields all read cleanly.
      {R"({"count":-1,"flag":"no"})", "json: cannot unmarshal string into Go struct field pkg.Rec.flag of type bool",
       nullptr},
  };
  for (const auto& c : cases) {
    auto j = ParseJSON(c.doc);
    // A table sees only parsed values, so each document here has to be valid JSON, even those the
    // table refuses.
    ASSERT_TRUE(j) << c.doc;
    auto r = recTable().Read(*j);
    if (*c.err == '\0') {
      ASSERT_TRUE(r) << c.doc << ": " << r.error().message();
      // A nullptr entry makes an empty std::function, and calling one would throw.
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().message(), c.err) << c.doc;
    }
  }
}

// The second argument to Read replaces the record's name in field errors: "outer.rec.name" rather
// than "pkg.Rec.name".
TEST(JsonTable, PathNamesTheRecordInFieldErrors) {
  auto j = ParseJSON(R"({"name":1})");
  ASSERT_TRUE(j);
  auto r = recTable().Read(*j, "outer.rec");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into Go struct field outer.rec.name of type string");
  // The whole document's kind is named by the record's type.
  auto k = recTable().Read(Json(1), "outer.rec");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "json: cannot unmarshal number into Go value of type pkg.Rec");
}

// Decodes one document into two equally filled records to set both modes side by side. With
// KeepAbsent a null counts as absent, so "email":null leaves "a@x" and the missing "mfa" stays
// true. Without it both fall back to zero values, "" and false.
TEST(JsonTable, KeepAbsentLeavesWhatTheRecordHeld) {
  struct Login {
    bool mfa = false;
    std::string token, email;
  };
  static const auto keep = JsonTable<Login>("pkg.Login")
                               .KeepAbsent()
                               .Bool("mfa", &Login::mfa)
                               .Str("token", &Login::token)
                               .Str("email", &Login::email);
  static const auto zero =
      JsonTable<Login>("pkg.Login").Bool("mfa", &Login::mfa).Str("token", &Login::token).Str("email", &Login::email);
  const auto doc = *ParseJSON(R"({"token":"new","email":null})");
  Login a{true, "old", "a@x"};
  ASSERT_TRUE(keep.Decode(doc, "pkg.Login", a));
  EXPECT_TRUE(a.mfa);
  EXPECT_EQ(a.token, "new");
  EXPECT_EQ(a.email, "a@x");
  Login b{true, "old", "a@x"};
  ASSERT_TRUE(zero.Decode(doc, "pkg.Login", b));
  EXPECT_FALSE(b.mfa);
  EXPECT_EQ(b.email, "");
  // A present value of the wrong type is still the error, and still read as zero.
  Login c{true, "old", "a@x"};
  auto st = keep.Decode(*ParseJSON(R"({"mfa":"yes"})"), "pkg.Login", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into Go struct field pkg.Login.mfa of type bool");
  EXPECT_FALSE(c.mfa);
  // The failed decode reset only the key that was present; the absent ones are still kept.
  EXPECT_EQ(c.token, "old");
}

// A narrower integer member refuses what it cannot hold instead of wrapping.
TEST(JsonTable, NarrowIntegersRefuseWhatTheyCannotHold) {
  struct Small {
    uint8_t b = 0;
    int16_t s = 0;
    uint32_t u = 0;
  };
  // "b" comes before "u", so the last case reports 300 for "b" and not the string given for "u".
  static const auto t = JsonTable<Small>("pkg.Small").Int("b", &Small::b).Int("s", &Small::s).Int("u", &Small::u);
  // The accepted document sits on the limits of the types: 255, -32768 and 4294967295. A number
  // out of range is quoted in its error, as in "number 256", while a wrong kind is named without
  // its value.
  struct Case {
    const char* doc;
    const char* err;
  } cases[] = {
      {R"({"b":255,"s":-32768,"u":4294967295})", ""},
      {R"({"b":256})", "json: cannot unmarshal number 256 into Go struct field pkg.Small.b of type uint8"},
      {R"({"b":-1})", "json: cannot unmarshal number -1 into Go struct field pkg.Small.b of type uint8"},
      {R"({"s":40000})", "json: cannot unmarshal number 40000 into Go struct field pkg.Small.s of type int16"},
      {R"({"u":-5})", "json: cannot unmarshal number -5 into Go struct field pkg.Small.u of type uint32"},
      {R"({"u":"x","b":300})", "json: cannot unmarshal number 300 into Go struct field pkg.Small.b of type uint8"},
  };
  for (const auto& c : cases) {
    auto r = t.Read(*ParseJSON(c.doc));
    if (*c.err == '\0') {
      ASSERT_TRUE(r) << c.doc << ": " << r.error().message();
      EXPECT_EQ(r->b, 255);
      EXPECT_EQ(r->s, -32768);
      EXPECT_EQ(r->u, 4294967295u);
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().message(), c.err) << c.doc;
    }
  }
}

// "ports" is filled but missing from the text, being a key that is only read. The unset "meta" is
// still written, as null.
TEST(JsonTable, KeysThatAreOnlyReadAreNeverWritten) {
  Rec r;
  r.name = "n";
  r.flag = true;
  r.extra = Json::array({1});
  r.ports = {1, 2};
  EXPECT_EQ(ToJSON(recTable().Encode(r)),
            R"({"name":"n","ratio":0,"flag":true,"extra":[1],"meta":null,"count":0})");
}

// Mutated documents never throw or crash, and an accepted record always
// satisfies its check.
TEST(JsonTable, RandomDocumentsAreReadOrRefused) {
  const std::string seed = R"({"name":"a","ratio":1.5,"flag":true,"secret":"s","meta":{"k":[1]},"ports":[1,2],"count":3})";
  const std::string alphabet = "{}[]:,\"-.0123456789tfnul aA";
  // A fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 rng(0x2545f491);
  int accepted = 0;
  for (int round = 0; round < 5000; round++) {
    const std::string s = testsupport::Mutated(rng, seed, alphabet, 4);
    auto j = ParseJSON(s);
    // Text that is no longer JSON says nothing about the table.
    if (!j) continue;
    auto r = recTable().Read(*j);
    if (r) {
      ++accepted;
      EXPECT_GE(r->count, 0) << s;
    } else {
      EXPECT_FALSE(r.error().message().empty()) << s;
    }
  }
  // Without this the test could pass with every document refused and the count check never run.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace qmesh::base
