/*
 * Builds the surroundings for tunnel tests: a pair of network namespaces, WireGuard peers in the
 * second one, and a choice of device under test. Hosts::Create makes the pair, Enter moves the
 * calling thread into the first namespace, and AddPeer starts and configures wireguard-go
 * processes in the second. DeviceUnderTest either keeps the system's adapter and device factories
 * or replaces both with classes that drive a wireguard-go process over its UNIX socket. Most
 * helpers record a test failure and carry on, so a caller may still receive a null pointer or the
 * output of a failed command.
 */
#include "client/internal/tunnel/testing/netns_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "client/internal/tunnel/wg_backend.h"
#include "platform/exec/exec.h"

namespace qmesh::tunnel::testing {

namespace exec = platform::exec;
using namespace std::chrono_literals;

namespace {

constexpr const char* kQuietWireguardGo = "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD";

// For failure messages only: arguments with spaces are not quoted, so the result is not always a
// command that can be run.
std::string Joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

CommandResult Must(const std::vector<std::string>& argv) {
  auto r = testsupport::RunIn("", argv);
  EXPECT_TRUE(r.ok()) << Joined(argv) << ": " << r.output;
  return r;
}

std::unique_ptr<NsProcess> Spawn(const std::vector<std::string>& argv) {
  auto p = NsProcess::Start("", argv);
  EXPECT_TRUE(p.has_value()) << Joined(argv);
  // A failed start is recorded here and then returned as null, so the caller has to check before
  // using the process.
  return p ? std::move(*p) : nullptr;
}

KeyPair GenKey() {
  KeyPair k;
  k.priv = base::TrimSpaceCopy(Must({"wg", "genkey"}).output);
  exec::Options o;
  // wg pubkey reads the private key from standard input and prints the matching public key.
  o.stdin_data = k.priv + "\n";
  k.pub = base::TrimSpaceCopy(exec::CombinedOutput("wg", {"pubkey"}, o).output);
  return k;
}

std::unique_ptr<Hosts> Hosts::Create(std::string& why) {
  if (auto missing = testsupport::NetnsUnavailable()) {
    why = *missing;
    return nullptr;
  }
  for (const char* tool : {"wg", "wireguard-go"}) {
    if (!exec::LookPath(tool)) {
      why = std::string("no ") + tool + " on this machine";
      return nullptr;
    }
  }
  auto pair = testsupport::NetnsPair::Create();
  // The checks above only give a reason to skip. Failing here, on a machine that passed them, also
  // counts as a test failure.
  EXPECT_TRUE(pair.has_value()) << pair.error().message();
  if (!pair) {
    why = "cannot create network namespaces: " + pair.error().message();
    return nullptr;
  }
  std::unique_ptr<Hosts> h(new Hosts());
  h->pair_ = std::move(*pair);
  return h;
}

Hosts::~Hosts() {
  // Leave acts on the calling thread, so a Hosts has to be destroyed on the thread that called
  // Enter.
  Leave();
  procs_.clear();  // each stopped by its pid before the namespaces go
}

void Hosts::Enter() {
  // Saved only once: a second Enter would otherwise record the test namespace as the place to go
  // back to.
  if (saved_ns_ < 0) saved_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = ::open(("/var/run/netns/" + pair_->a()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // setns moves only the calling thread. Processes and threads it starts later inherit the
  // namespace; threads already running stay where they were.
  ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
  ::close(fd);
}

void Hosts::Leave() {
  if (saved_ns_ < 0) return;
  ::setns(saved_ns_, CLONE_NEWNET);
  ::close(saved_ns_);
  // Makes a repeated Leave do nothing and lets a later Enter save the namespace again.
  saved_ns_ = -1;
}

std::string Hosts::PeerEndpoint(int port) const { return fmt::format("{}:{}", pair_->addr_b(), port); }

const std::string& Hosts::PeerNs() const { return pair_->b(); }

CommandResult Hosts::InPeer(const std::vector<std::string>& argv) {
  auto r = testsupport::RunIn(pair_->b(), argv);
  EXPECT_TRUE(r.ok()) << Joined(argv) << ": " << r.output;
  return r;
}

std::unique_ptr<NsProcess> Hosts::SpawnInPeer(const std::vector<std::string>& argv) {
  auto p = NsProcess::Start(pair_->b(), argv);
  EXPECT_TRUE(p.has_value()) << Joined(argv);
  return p ? std::move(*p) : nullptr;
}

bool Hosts::PeerListening(int port) {
  for (int i = 0; i < 100; ++i) {
    // -H drops the header, so any output means a listener. -t limits the search to TCP, so a
    // WireGuard port, which is UDP, is not found this way. With 100 tries 100 ms apart, the wait
    // is ten seconds plus the time ss takes.
    auto r = testsupport::RunIn(pair_->b(), {"ss", "-Hltn", fmt::format("sport = :{}", port)});
    if (r.ok() && !base::TrimSpace(r.output).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

Hosts::WgPeer Hosts::AddPeer(const std::string& address, int port, const std::string& our_pub,
                             const std::string& our_allowed) {
  WgPeer p;
  p.ifname = testsupport::UniqueIfname("qmp");
  p.key = GenKey();
  p.port = port;
  // -f keeps wireguard-go in the foreground, so the process held in procs_ is the one that owns
  // the interface.
  auto proc = NsProcess::Start(pair_->b(), {"wireguard-go", "-f", p.ifname}, {{kQuietWireguardGo, "1"}});
  EXPECT_TRUE(proc.has_value());
  if (proc) procs_.push_back(std::move(*proc));
  const std::string sock = "/var/run/wireguard/" + p.ifname + ".sock";
  // wg can configure the interface only once this socket exists. The wait is at most about three
  // seconds (300 times 10 ms); running out of time is not reported here but shows up as a failed
  // wg set below.
  for (int i = 0; i < 300 && ::access(sock.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
  const std::string keyfile = fmt::format("/tmp/{}.key", p.ifname);
  {
    // wg set takes a private key as a file name, not as a value, so the key passes through a file
    // only its owner can read, removed once the command has run.
    const int fd = ::open(keyfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, p.key.priv.data(), p.key.priv.size()), static_cast<ssize_t>(p.key.priv.size()));
    ::close(fd);
  }
  // allowed-ips is both what this peer accepts as a source from our key and what it sends to us
  // through the tunnel.
  InPeer({"wg", "set", p.ifname, "private-key", keyfile, "listen-port", std::to_string(port), "peer", our_pub,
          "allowed-ips", our_allowed});
  ::unlink(keyfile.c_str());
  InPeer({"ip", "addr", "add", address, "dev", p.ifname});
  InPeer({"ip", "link", "set", p.ifname, "up"});
  return p;
}

bool Ping(const std::string& addr, int tries) {
  // A handshake on a loaded machine can outlast a few one-second pings, so
  // keep asking until a generous deadline once the given tries are spent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // `tries` is a minimum, not a limit: an address that never answers keeps even a call with 2
  // tries busy for the full 20 seconds.
  for (int i = 0; i < tries || std::chrono::steady_clock::now() < deadline; ++i) {
    if (testsupport::RunIn("", {"ping", "-c", "1", "-W", "1", addr}).ok()) return true;
  }
  return false;
}

// --- our device through wireguard-go --------------------------------------

namespace {

// Sends one request on its own connection and returns the raw answer. After connecting, a failed
// read or write just ends the exchange, so success here means only that the connection was made;
// IpcSet and IpcGet judge the answer by its errno line.
Result<std::string> Uapi(const std::string& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may change errno, so it is kept for the message.
    const int err = errno;
    ::close(fd);
    return Fail(SysError("connect " + path, err));
  }
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string out;
  char buf[4096];
  // An answer ends with an empty line and may arrive in pieces, so reading goes on until the
  // collected text ends in two line feeds. The size test keeps the offset from wrapping on shorter
  // text.
  while (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// "utun" owned by a wireguard-go process with its own /run/wireguard, so
// parallel tests do not meet at one socket path.
class WgGoAdapter : public platform::wintun::Adapter {
 public:
  explicit WgGoAdapter(std::unique_ptr<NsProcess> p) : proc_(std::move(p)) {}
  Result<std::string> Name() const override { return std::string(kAdapterName); }
  int Mtu() const override { return 1420; }
  // The wireguard-go process holds the TUN interface and moves the packets itself, so there is no
  // descriptor to give out and the packet calls below just fail.
  int Fd() const override { return -1; }
  Result<size_t> ReadPacket(std::span<uint8_t>) override { return Fail("not used"); }
  Status WritePacket(std::span<const uint8_t>) override { return Fail("not used"); }
  void Close() override { proc_->Stop(); }
  bool Alive() { return proc_->Running(); }
  // The process has its own mount over /run/wireguard, so its socket is reached through its root
  // directory under /proc. This needs the pid to be that of wireguard-go itself, which the exec in
  // the start command ensures.
  std::string Socket() const { return fmt::format("/proc/{}/root/run/wireguard/{}.sock", proc_->pid(), kAdapterName); }

 private:
  std::unique_ptr<NsProcess> proc_;
};

class WgGoDevice : public wg::Device {
 public:
  // The cast is unchecked, so this device works only with an adapter from the factory set in
  // DeviceUnderTest. adapter_ must stay declared before sock_, whose initial value is read from
  // it.
  explicit WgGoDevice(std::unique_ptr<platform::wintun::Adapter> a)
      : adapter_(std::move(a)), sock_(static_cast<WgGoAdapter*>(adapter_.get())->Socket()) {}
  Status IpcSet(std::string_view config) override {
    // The configuration already ends in a line feed, so the one added here forms the empty line
    // that ends the request.
    QM_TRY(const std::string answer, Uapi(sock_, "set=1\n" + std::string(config) + "\n"));
    if (answer != "errno=0\n\n") return Failf("{}", base::TrimSpace(answer));
    return Ok();
  }
  Result<std::string> IpcGet() override {
    QM_TRY(std::string answer, Uapi(sock_, "get=1\n\n"));
    // The status is the last line of the answer. It has to be exactly errno=0 with nothing after
    // the empty line, and is then cut off so that only the device's own lines are returned.
    const auto pos = answer.rfind("errno=");
    if (pos == std::string::npos || answer.compare(pos, 9, "errno=0\n\n") != 0) {
      return Failf("get: {}", base::TrimSpace(answer));
    }
    answer.resize(pos);
    return answer;
  }
  Status Up() override { return Ok(); }
  Status Down() override { return Ok(); }
  void Close() override { adapter_->Close(); }
  void Wait() override {}

 private:
  std::unique_ptr<platform::wintun::Adapter> adapter_;
  std::string sock_;
};

}  // namespace

std::vector<DeviceKind> DeviceKinds() { return {DeviceKind::Own, DeviceKind::WireguardGo}; }

// These become part of the test names, where googletest accepts only letters, digits and
// underscores.
std::string DeviceKindName(DeviceKind kind) { return kind == DeviceKind::Own ? "OwnDevice" : "WireguardGo"; }

// Replaces the adapter and device factories together, because the device relies on the adapter's
// type; the rest of the platform, such as its resolver, stays the system's.
DeviceUnderTest::DeviceUnderTest(DeviceKind kind) : platform_(SystemPlatform()) {
  if (kind == DeviceKind::Own) return;
  ::mkdir("/run/wireguard", 0700);
  platform_.newAdapter = [](std::string_view name, std::string_view, int) -> Result<std::unique_ptr<platform::wintun::Adapter>> {
    // The private mount namespace keeps the tmpfs out of sight of other processes, and exec lets
    // wireguard-go take over the shell's pid.
    QM_TRY(auto p, NsProcess::Start("", {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                          "mount -t tmpfs tmpfs /run/wireguard && exec wireguard-go -f " +
                                              std::string(name)},
                                     {{kQuietWireguardGo, "1"}}));
    auto adapter = std::make_unique<WgGoAdapter>(std::move(p));
    // Ends early when the process exits, as when the interface name is already taken, so such a
    // failure does not have to wait out the three seconds.
    for (int i = 0; i < 300 && adapter->Alive(); ++i) {
      // The socket's name appears at bind, before it listens: ready once it answers.
      if (::access(adapter->Socket().c_str(), F_OK) == 0 && Uapi(adapter->Socket(), "get=1\n\n")) return adapter;
      std::this_thread::sleep_for(10ms);
    }
    return Fail("wireguard-go could not create " + std::string(name));
  };
  platform_.newDevice = [](std::unique_ptr<platform::wintun::Adapter> a, wg::DeviceLogger) -> Result<std::unique_ptr<wg::Device>> {
    return std::make_unique<WgGoDevice>(std::move(a));
  };
}

}  // namespace qmesh::tunnel::testing
