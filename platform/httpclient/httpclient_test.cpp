#include "platform/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/url.h"
#include "tests/fakes/controlplane_gtest.h"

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

class RedirectTest : public tests::ControlPlaneTest {};

// Whatever the redirect, the other origin sees neither the credentials nor
// the body (which carries tokens and passwords): 301/302/303 turn into a GET
// without it, 307/308 with a body are refused before anything is sent there.
TEST_F(RedirectTest, NothingSecretReachesAnotherOrigin) {
  constexpr std::string_view kSecret = "s3cret-agent-token";
  struct Case {
    int status;
    const char* method;
    bool with_body;
    bool followed;             // the other origin is asked at all
    const char* other_method;  // the method it is asked with
  } cases[] = {
      {301, "POST", true, true, "GET"},    {302, "POST", true, true, "GET"},
      {303, "POST", true, true, "GET"},    {303, "PUT", true, true, "GET"},
      {307, "POST", true, false, ""},      {308, "POST", true, false, ""},
      {307, "PUT", true, false, ""},       {301, "GET", false, true, "GET"},
      {302, "GET", false, true, "GET"},    {303, "GET", false, true, "GET"},
      {307, "GET", false, true, "GET"},    {308, "GET", false, true, "GET"},
      {307, "DELETE", false, true, "DELETE"},
  };
  Client c(Options{std::chrono::milliseconds(10000), cp_->CAFile(), 10});
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", k.status, k.method));
    ASSERT_TRUE(cp_->Reset());
    Script({{"path", "/setup"}, {"times", 1}, {"redirect_status", k.status}, {"redirect", cp_->OtherURL() + "/landed"}});
    Request req;
    req.method = k.method;
    req.url = cp_->URL() + "/setup";
    req.headers = {{"Authorization", fmt::format("Bearer {}", kSecret)},
                   {"Cookie", fmt::format("session={}", kSecret)},
                   {"Proxy-Authorization", fmt::format("Basic {}", kSecret)},
                   {"Content-Type", "application/json"}};
    if (k.with_body) req.body = fmt::format("{{\"agent_token\":\"{}\"}}", kSecret);
    auto r = c.Do(base::Context::Background(), req);

    auto reqs = Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].listener, "main");
    EXPECT_EQ(reqs[0].Header("Authorization"), fmt::format("Bearer {}", kSecret));
    std::vector<tests::RecordedRequest> other;
    for (const auto& q : reqs)
      if (q.listener == "other") other.push_back(q);
    for (const auto& q : other) {
      EXPECT_EQ(q.target.find(kSecret), std::string::npos) << q.target;
      EXPECT_EQ(q.body.find(kSecret), std::string::npos) << q.body;
      for (const auto& [name, value] : q.headers) EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
    }
    if (k.followed) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->url, cp_->OtherURL() + "/landed");
      ASSERT_EQ(other.size(), 1u);
      EXPECT_EQ(other[0].method, k.other_method);
      EXPECT_EQ(other[0].body, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrRedirectBodyToOtherOrigin)) << r.error().message();
      EXPECT_EQ(r.error().message(),
                fmt::format("{} {}: {} (to {})", k.method[0] == 'P' && k.method[1] == 'O' ? "Post" : "Put",
                            base::GoQuote(req.url), ErrRedirectBodyToOtherOrigin.message(),
                            base::GoQuote(OriginOf(cp_->OtherURL()))));
      EXPECT_TRUE(other.empty());
    }
  }
}

// On its own origin a redirect keeps the method, the body and the credentials.
TEST_F(RedirectTest, SameOriginKeepsEverything) {
  struct Case {
    int status;
    const char* want_method;
    bool keeps_body;
  } cases[] = {{307, "POST", true}, {308, "POST", true}, {302, "GET", false}, {303, "GET", false}};
  Client c(Options{std::chrono::milliseconds(10000), cp_->CAFile(), 10});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    ASSERT_TRUE(cp_->Reset());
    Script({{"path", "/setup"}, {"times", 1}, {"redirect_status", k.status}, {"redirect", "/setup2?n=1"}});
    Request req;
    req.method = "POST";
    req.url = cp_->URL() + "/setup";
    req.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    req.body = "{\"agent_token\":\"tok\"}";
    auto r = c.Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].listener, "main");
    EXPECT_EQ(reqs[1].path, "/setup2");
    EXPECT_EQ(reqs[1].method, k.want_method);
    EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[1].body, k.keeps_body ? *req.body : "");
  }
}

// A plain HTTP/1.1 server on loopback that keeps each request line exactly as
// it came off the socket and answers 200 with no body.
class RequestLineRecorder {
 public:
  RequestLineRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~RequestLineRecorder() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Serve(const std::stop_token& st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t got = ::read(c, buf, sizeof buf);
        if (got <= 0) break;
        in.append(buf, static_cast<size_t>(got));
      }
      {
        std::lock_guard lk(mu_);
        lines_.push_back(in.substr(0, in.find("\r\n")));
      }
      constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] const ssize_t sent = ::write(c, kAnswer.data(), kAnswer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

class RequestTargetTest : public tests::ControlPlaneTest {};

// Whatever a name holds, the request names the path it was built with: no
// dot segment, escaped or not, is folded and no escape is undone, over HTTP
// and HTTPS alike.
TEST_F(RequestTargetTest, ThePathGoesOutAsBuilt) {
  struct Case {
    std::string path;  // as built
    std::string want;  // the request target on the wire
  } cases[] = {
      {"/api/sites/" + base::EscapePathSegment(".."), "/api/sites/%2E%2E"},
      {"/api/sites/" + base::EscapePathSegment("."), "/api/sites/%2E"},
      {"/api/sites/" + base::EscapePathSegment("%2E"), "/api/sites/%252E"},
      {"/api/sites/" + base::EscapePathSegment("%2E%2E") + "/peers", "/api/sites/%252E%252E/peers"},
      {"/api/sites/" + base::EscapePathSegment("a/b"), "/api/sites/a%2Fb"},
      {"/api/sites/" + base::EscapePathSegment("q?x=1#frag"), "/api/sites/q%3Fx=1%23frag"},
      {"/api/sites/%2E%2E", "/api/sites/%2E%2E"},
      {"/api/sites/%2e%2E/x", "/api/sites/%2e%2E/x"},
      {"/api/sites/%2E/x", "/api/sites/%2E/x"},
      {"/api/sites/../users", "/api/sites/../users"},
      {"/api/./sites", "/api/./sites"},
      {"/api/sites/x?name=" + base::QueryEscape("../y"), "/api/sites/x?name=..%2Fy"},
      {"/api/audit-logs?", "/api/audit-logs?"},
      {"/api/audit-logs?limit=25&", "/api/audit-logs?limit=25&"},
      {"/api/sites?#part", "/api/sites?"},
      {"", "/"},
  };
  RequestLineRecorder plain;
  ASSERT_NE(plain.port(), 0);
  Client http(Options{std::chrono::milliseconds(10000), "", 10});
  Client https(Options{std::chrono::milliseconds(10000), cp_->CAFile(), 10});
  for (const auto& method : {"GET", "DELETE"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(fmt::format("{} {}", method, k.path));
      Request req;
      req.method = method;
      req.url = fmt::format("http://127.0.0.1:{}{}", plain.port(), k.path);
      auto r = http.Do(base::Context::Background(), req);
      ASSERT_TRUE(r) << r.error().message();
      auto lines = plain.Lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), fmt::format("{} {} HTTP/1.1", method, k.want));

      ASSERT_TRUE(cp_->Reset());
      req.url = cp_->URL() + k.path;
      auto rs = https.Do(base::Context::Background(), req);
      ASSERT_TRUE(rs) << rs.error().message();
      auto reqs = Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, method);
      EXPECT_EQ(reqs[0].target, k.want);
    }
  }
}

// A time-out keeps its client (and connections); its options are read when
// it is first asked for, so a setting made after the pool counts.
TEST(ClientsByTimeout, OneClientPerTimeoutMadeWhenFirstAskedFor) {
  std::string ca = "first.pem";
  int made = 0;
  ClientsByTimeout pool([&](std::chrono::milliseconds) {
    ++made;
    return Options{.ca_file = ca};
  });
  ca = "later.pem";
  auto one = pool.For(std::chrono::seconds(1));
  EXPECT_EQ(pool.For(std::chrono::seconds(1)), one);
  auto two = pool.For(std::chrono::seconds(2));
  EXPECT_NE(two, one);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(one->options().timeout, std::chrono::seconds(1));
  EXPECT_EQ(two->options().timeout, std::chrono::seconds(2));
  EXPECT_EQ(one->options().ca_file, "later.pem");
}

}  // namespace
}  // namespace qmesh::platform::httpclient
