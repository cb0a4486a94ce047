#include "base/url.h"

#include <gtest/gtest.h>

namespace qmesh::base {
namespace {

TEST(URLTest, PathSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"site-0001_a.b~c", "site-0001_a.b~c"},
      {"$&+:=@", "$&+:=@"},
      {"x/../../users/u1", "x%2F..%2F..%2Fusers%2Fu1"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\\;,\"", "%5C%3B%2C%22"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
}

TEST(URLTest, QueryValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"device.created", "device.created"},
      {"a b&c", "a+b%26c"},
      {"x=y+z", "x%3Dy%2Bz"},
      {"~-_.", "~-_."},
      {"/?#%", "%2F%3F%23%25"},
      {"é", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

}  // namespace
}  // namespace qmesh::base
