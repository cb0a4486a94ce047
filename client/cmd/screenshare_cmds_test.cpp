#include "client/cmd/screenshare_cmds.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qmesh::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ScreenShareCmds, PendingAgeRoundsToTheSecond) {
  const struct {
    std::chrono::nanoseconds elapsed;
    const char* want;
  } cases[] = {
      {45s, "45s"},
      {44500ms, "45s"},
      {44499ms, "44s"},
      {125s, "2m5s"},
      {124600ms, "2m5s"},
      {3600s, "1h0m0s"},
      {3599500ms, "1h0m0s"},
      {0s, "0s"},
      {300ms, "0s"},
      {3725s, "1h2m5s"},
      {-2s, "-2s"},  // a clock that went back
  };
  for (const auto& c : cases) EXPECT_EQ(pendingAge(c.elapsed), c.want) << c.elapsed.count();
}

TEST(ScreenShareCmds, PasswordLine) {
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"pw\n", "pw"},
      {"pw\r\n", "pw"},
      {"pw\r\r\n", "pw"},
      {"pw", "pw"},
      {"a b\tc\nnext\n", "a b\tc"},
      {" lead", " lead"},
      {std::string(64 * 1024, 'x') + "\n", std::string(64 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto got = readPasswordLine(in);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.want);
  }
  // One byte over the limit and without a newline, so the failure comes from the length check and
  // not from the end of the line.
  std::istringstream too_long(std::string(64 * 1024 + 1, 'x'));
  auto got = readPasswordLine(too_long);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "password line longer than 65536 bytes");
}

TEST(ScreenShareCmds, EnableBodyLeavesOutEmptyValues) {
  const struct {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{}, "{}"},
      {{{"DISPLAY", ":1"}}, R"({"display":":1"})"},
      {{{"DISPLAY", ""}, {"XAUTHORITY", "/x"}}, R"({"xauthority":"/x"})"},
      {{{"DISPLAY", ":0"}, {"XAUTHORITY", "/a"}, {"XDG_RUNTIME_DIR", "/run/user/1"}, {"HOME", "/h"}},
       R"({"display":":0","xauthority":"/a","xdg_runtime_dir":"/run/user/1"})"},
  };
  for (const auto& c : cases) {
    // An absent name gives an empty string, so the first row covers unset variables and the third
    // an empty one. HOME in the last row shows that other variables are not passed on.
    auto body = buildEnableRequestBody([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(base::ToJSON(body), c.want);
  }
}

}  // namespace
}  // namespace qmesh::cmd
