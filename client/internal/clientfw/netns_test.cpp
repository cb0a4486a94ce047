// The managed firewall enforced for real: two network namespaces joined by a
// veth pair; the firewall owns the interface in namespace A, the peer
// connects from namespace B. Every firewall change runs in a process of its
// own (clientfw_netns_probe inside A), and all of them share one filtering
// store.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "base/file.h"
#include "base/strings.h"
#include "client/internal/clientfw/consent/consent.h"
#include "platform/exec/exec.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace qmesh::clientfw {
namespace {

using namespace std::chrono_literals;
namespace exec = platform::exec;

// Runs `fn` inside the namespace and hands back what it returns.
template <typename Fn>
auto In(const std::string& ns, Fn&& fn) {
  decltype(fn()) result{};
  auto st = testsupport::InNetns(ns, [&] { result = fn(); });
  EXPECT_TRUE(st) << st.error().message();
  return result;
}

sockaddr_storage Addr(const std::string& ip, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// A connected socket, or -1 when no answer came within the time.
int Connect(const std::string& ip, int port, std::chrono::milliseconds wait = 500ms) {
  socklen_t len;
  const auto ss = Addr(ip, port, len);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t elen = sizeof err;
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 ||
      err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a byte and waits for its echo.
bool Echoes(int fd) {
  const char c = 'q';
  if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
  pollfd p{fd, POLLIN, 0};
  char got = 0;
  return ::poll(&p, 1, 1000) == 1 && ::recv(fd, &got, 1, 0) == 1 && got == c;
}

// Echo servers on the given sockets until stopped.
class EchoServer {
 public:
  explicit EchoServer(std::vector<int> listeners) : listeners_(std::move(listeners)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (int fd : listeners_) ::close(fd);
    for (int fd : conns_) ::close(fd);
  }

 private:
  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i < listeners_.size()) {
          const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) conns_.push_back(c);
        } else {
          char buf[64];
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n > 0) {
            (void)::send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          } else {
            ::close(fds[i].fd);
            std::erase(conns_, fds[i].fd);
          }
        }
      }
    }
  }
  std::vector<int> listeners_;
  std::vector<int> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int Listen(const std::string& ip, int port) {
  socklen_t len;
  const auto ss = Addr(ip, port, len);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr int kManaged = 8022;    // the port the rule manages
constexpr int kUnmanaged = 8023;  // a port no rule admits

class NetnsFirewall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
    if (!exec::LookPath("nft") && !base::FileExists("/usr/sbin/nft")) QMESH_SKIP_MISSING() << "nftables (nft) is not installed";
    ASSERT_TRUE(exec::LookPath("clientfw_netns_probe")) << "the probe is built beside the test";
    auto pair = testsupport::NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    net = std::move(*pair);
    nsA = net->a();
    nsB = net->b();
    addrA = net->addr_a();
    // The firewall's interface is a's end of the veth pair.
    ifA = net->veth_a();
    ASSERT_FALSE(ifA.empty());
    ASSERT_TRUE(net->Must(nsA, {"ip", "addr", "add", "fd51:5ee:f1::1/64", "dev", ifA, "nodad"}));
    ASSERT_TRUE(net->Must(nsB, {"ip", "addr", "add", "fd51:5ee:f1::2/64", "dev", net->veth_b(), "nodad"}));
    char tmpl[] = "/tmp/clientfw-netns-XXXXXX";
    dir = ::mkdtemp(tmpl);
    consentPath = dir + "/data/firewall-consent.json";
    const std::vector<int> listeners = In(nsA, [&] {
      return std::vector<int>{Listen(addrA, kManaged), Listen(addrA, kUnmanaged), Listen("fd51:5ee:f1::1", kManaged)};
    });
    ASSERT_EQ(listeners.size(), 3u);
    for (int fd : listeners) ASSERT_GE(fd, 0);
    server = std::make_unique<EchoServer>(listeners);
  }

  void TearDown() override {
    for (int fd : open) ::close(fd);
    server.reset();
    net.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // One firewall process inside namespace A.
  std::string Probe(std::vector<std::string> args) {
    exec::Options opts;
    opts.env["QMESH_WFP_STATE_DIR"] = dir + "/wfp";
    std::vector<std::string> cmd = {"netns", "exec", nsA, *exec::LookPath("clientfw_netns_probe")};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto out = exec::Output("ip", cmd, opts);
    EXPECT_TRUE(out.ok()) << "probe " << args[0] << ": " << (out.error ? out.error->message() : "") << "\n"
                          << out.output;
    return out.output;
  }
  std::string Reconcile(const std::string& policy = "prompt") {
    return Probe({"reconcile", ifA, consentPath, policy, "r1," + net->addr_b() + "," + std::to_string(kManaged) + ",tcp"});
  }
  std::unique_ptr<consent::Store> Store() { return std::move(*consent::Store::Load(consentPath)); }

  bool Reaches(const std::string& ip, int port) {
    const int fd = In(nsB, [&] { return Connect(ip, port); });
    if (fd < 0) return false;
    const bool ok = Echoes(fd);
    ::close(fd);
    return ok;
  }
  bool TableExists() {
    return testsupport::RunIn(nsA, {"nft", "list", "table", "inet", "quillmesh"}).ok();
  }

  std::unique_ptr<testsupport::NetnsPair> net;
  std::string nsA, nsB, addrA, ifA, dir, consentPath;
  std::unique_ptr<EchoServer> server;
  std::vector<int> open;
};

TEST_F(NetnsFirewall, ConsentDecidesWhatReachesTheTunnel) {
  // Nothing managed yet: everything passes.
  EXPECT_TRUE(Reaches(addrA, kUnmanaged));

  // Kill switch on, no decision: pending, and the port is refused.
  EXPECT_EQ(Reconcile(), "r1=pending \n");
  EXPECT_FALSE(Reaches(addrA, kManaged));
  EXPECT_FALSE(Reaches(addrA, kUnmanaged));
  EXPECT_FALSE(Reaches("fd51:5ee:f1::1", kManaged));

  // Approved: the managed port passes, nothing else.
  ASSERT_TRUE(Store()->SetDecision("r1", "approved", "user"));
  EXPECT_EQ(Reconcile(), "r1=approved \n");
  EXPECT_TRUE(Reaches(addrA, kManaged));
  EXPECT_FALSE(Reaches(addrA, kUnmanaged));
  EXPECT_FALSE(Reaches("fd51:5ee:f1::1", kManaged));  // per-rule allows are IPv4 only
  const int admitted = In(nsB, [&] { return Connect(addrA, kManaged); });
  ASSERT_GE(admitted, 0);
  open.push_back(admitted);

  // Denied: refused again, while the connection admitted before goes on.
  ASSERT_TRUE(Store()->SetDecision("r1", "denied", "user"));
  EXPECT_EQ(Reconcile(), "r1=denied \n");
  EXPECT_FALSE(Reaches(addrA, kManaged));
  EXPECT_TRUE(Echoes(admitted));

  // Auto-approval by policy admits it; a stored denial still wins.
  EXPECT_EQ(Reconcile("auto-approve"), "r1=denied \n");
  ASSERT_TRUE(Store()->ClearDecision("r1"));
  EXPECT_EQ(Reconcile("auto-approve"), "r1=auto-applied \n");
  EXPECT_TRUE(Reaches(addrA, kManaged));

  // Kill switch off: every filter goes, the table with them.
  ASSERT_TRUE(Store()->SetKillswitch("off"));
  EXPECT_EQ(Reconcile(), "r1=suppressed-by-killswitch \n");
  EXPECT_FALSE(TableExists());
  EXPECT_TRUE(Reaches(addrA, kUnmanaged));
  EXPECT_TRUE(Reaches("fd51:5ee:f1::1", kManaged));
  EXPECT_EQ(Probe({"sweep"}), "");
}

TEST_F(NetnsFirewall, ASecondProcessSweepsWhatTheFirstLeft) {
  EXPECT_EQ(Reconcile(), "r1=pending \n");  // this process ends; its filters stay
  EXPECT_TRUE(TableExists());
  EXPECT_FALSE(Reaches(addrA, kUnmanaged));
  EXPECT_EQ(Probe({"sweep"}), ifA + "\n");
  EXPECT_FALSE(TableExists());
  EXPECT_TRUE(Reaches(addrA, kUnmanaged));
  EXPECT_EQ(Probe({"sweep"}), "");
}

}  // namespace
}  // namespace qmesh::clientfw
