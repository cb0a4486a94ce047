#include "platform/httpclient/httpclient.h"

#include <gtest/gtest.h>

namespace qmesh::platform::httpclient {
namespace {

TEST(SetCookie, ParsesNameAndValue) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"session=abc; Path=/; HttpOnly", std::pair<std::string, std::string>{"session", "abc"}},
      {" session = \"quoted\" ", std::pair<std::string, std::string>{"session", "quoted"}},
      {"empty=", std::pair<std::string, std::string>{"empty", ""}},
      {"noequals", std::nullopt},
      {"=v", std::nullopt},
      {"bad name=v", std::nullopt},
  };
  for (const auto& k : cases) {
    auto c = ParseSetCookie(k.header);
    ASSERT_EQ(c.has_value(), k.want.has_value()) << k.header;
    if (c) {
      EXPECT_EQ(c->name, k.want->first);
      EXPECT_EQ(c->value, k.want->second);
    }
  }
  Response r;
  r.headers = {{"set-cookie", "a=1"}, {"Content-Type", "x"}, {"Set-Cookie", "session=s2; Secure"}};
  auto cookies = r.Cookies();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[1].value, "s2");
  EXPECT_EQ(r.Get("content-type"), "x");
}

TEST(Origin, SchemeHostAndPort) {
  EXPECT_EQ(OriginOf("https://CP.example/api"), "https://cp.example:443");
  EXPECT_EQ(OriginOf("https://cp.example:443/x"), OriginOf("https://cp.example/y"));
  EXPECT_NE(OriginOf("http://cp.example/"), OriginOf("https://cp.example/"));
  EXPECT_NE(OriginOf("https://cp.example:8443/"), OriginOf("https://cp.example/"));
  EXPECT_EQ(OriginOf("not a url"), "");
}

TEST(Transport, FailuresReadLikeGo) {
  Client c(Options{std::chrono::milliseconds(2000), "", 10});
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:1/x";  // nothing listens on port 1
  auto r = c.Do(base::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Post \"http://127.0.0.1:1/x\": ")) << r.error().message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto canceled = c.Do(ctx, req);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled));

  req.url = "ftp://127.0.0.1/x";
  EXPECT_FALSE(c.Do(base::Context::Background(), req));
}

}  // namespace
}  // namespace qmesh::platform::httpclient
