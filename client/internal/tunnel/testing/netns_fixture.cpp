#include "client/internal/tunnel/testing/netns_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "client/internal/tunnel/wg_backend.h"

extern char** environ;

namespace qmesh::tunnel::testing {

namespace exec = platform::exec;
using namespace std::chrono_literals;

namespace {

constexpr const char* kQuietWireguardGo = "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD";

std::atomic<int> g_serial{0};

}  // namespace

Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool Proc::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int Proc::Wait(int ms) {
  for (int waited = 0; pid_ > 0 && waited <= ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

void Proc::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (pid_ > 0 && Wait(2000) == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

Result<Proc> Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = argv;
  for (auto& a : argv_s) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(SysError("spawn " + argv[0], rc));
  return Proc(pid);
}

exec::Outcome Must(const std::vector<std::string>& argv) {
  auto out = exec::CombinedOutput(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  std::string joined;
  for (const auto& a : argv) joined += a + " ";
  EXPECT_TRUE(out.ok()) << joined << ": " << out.output << (out.error ? out.error->message() : "");
  return out;
}

KeyPair GenKey() {
  KeyPair k;
  k.priv = base::TrimSpaceCopy(Must({"wg", "genkey"}).output);
  exec::Options o;
  o.stdin_data = k.priv + "\n";
  k.pub = base::TrimSpaceCopy(exec::CombinedOutput("wg", {"pubkey"}, o).output);
  return k;
}

std::unique_ptr<NetnsPair> NetnsPair::Create(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root for network namespaces";
    return nullptr;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    why = "no /dev/net/tun on this machine";
    return nullptr;
  }
  for (const char* tool : {"ip", "wg", "wireguard-go"}) {
    if (!exec::LookPath(tool)) {
      why = std::string("no ") + tool + " on this machine";
      return nullptr;
    }
  }
  std::unique_ptr<NetnsPair> n(new NetnsPair());
  const int serial = g_serial++;
  n->ours_ = fmt::format("qmeng{}-{}a", ::getpid(), serial);
  n->peer_ = fmt::format("qmeng{}-{}b", ::getpid(), serial);
  if (!exec::CombinedOutput("ip", {"netns", "add", n->ours_}).ok()) {
    why = "cannot create a network namespace here";
    return nullptr;
  }
  Must({"ip", "netns", "add", n->peer_});
  Must({"ip", "-n", n->ours_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns", n->peer_});
  for (const auto& [ns, addr] : {std::pair{n->ours_, "198.18.1.1/24"}, std::pair{n->peer_, "198.18.1.2/24"}}) {
    Must({"ip", "-n", ns, "addr", "add", addr, "dev", "veth0"});
    Must({"ip", "-n", ns, "link", "set", "veth0", "up"});
    Must({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
  return n;
}

NetnsPair::~NetnsPair() {
  Leave();
  procs_.clear();  // stops each by pid
  exec::CombinedOutput("ip", {"netns", "del", ours_});
  exec::CombinedOutput("ip", {"netns", "del", peer_});
}

void NetnsPair::Enter() {
  if (saved_ns_ < 0) saved_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = ::open(("/var/run/netns/" + ours_).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
  ::close(fd);
}

void NetnsPair::Leave() {
  if (saved_ns_ < 0) return;
  ::setns(saved_ns_, CLONE_NEWNET);
  ::close(saved_ns_);
  saved_ns_ = -1;
}

exec::Outcome NetnsPair::InPeer(const std::vector<std::string>& argv) {
  std::vector<std::string> all{"ip", "netns", "exec", peer_};
  all.insert(all.end(), argv.begin(), argv.end());
  return Must(all);
}

Proc NetnsPair::SpawnInPeer(const std::vector<std::string>& argv) {
  std::vector<std::string> all{"ip", "netns", "exec", peer_};
  all.insert(all.end(), argv.begin(), argv.end());
  auto p = Spawn(all);
  EXPECT_TRUE(p.has_value());
  return p ? std::move(*p) : Proc();
}

NetnsPair::WgPeer NetnsPair::AddPeer(const std::string& address, int port, const std::string& our_pub,
                                     const std::string& our_allowed) {
  WgPeer p;
  p.ifname = fmt::format("qmp{}-{}", ::getpid() % 100000, peers_++);
  p.key = GenKey();
  p.port = port;
  auto proc = Spawn({"ip", "netns", "exec", peer_, "wireguard-go", "-f", p.ifname}, {{kQuietWireguardGo, "1"}});
  EXPECT_TRUE(proc.has_value());
  procs_.push_back(std::move(*proc));
  const std::string sock = "/var/run/wireguard/" + p.ifname + ".sock";
  for (int i = 0; i < 300 && ::access(sock.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
  const std::string keyfile = fmt::format("/tmp/{}.key", p.ifname);
  {
    const int fd = ::open(keyfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, p.key.priv.data(), p.key.priv.size()), static_cast<ssize_t>(p.key.priv.size()));
    ::close(fd);
  }
  InPeer({"wg", "set", p.ifname, "private-key", keyfile, "listen-port", std::to_string(port), "peer", our_pub,
          "allowed-ips", our_allowed});
  ::unlink(keyfile.c_str());
  InPeer({"ip", "addr", "add", address, "dev", p.ifname});
  InPeer({"ip", "link", "set", p.ifname, "up"});
  return p;
}

bool Ping(const std::string& addr, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (exec::CombinedOutput("ping", {"-c", "1", "-W", "1", addr}).ok()) return true;
  }
  return false;
}

// --- our device through wireguard-go --------------------------------------

namespace {

Result<std::string> Uapi(const std::string& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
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
  explicit WgGoAdapter(Proc p) : proc_(std::move(p)) {}
  Result<std::string> Name() const override { return std::string(kAdapterName); }
  int Mtu() const override { return 1420; }
  int Fd() const override { return -1; }
  Result<size_t> ReadPacket(std::span<uint8_t>) override { return Fail("not used"); }
  Status WritePacket(std::span<const uint8_t>) override { return Fail("not used"); }
  void Close() override { proc_.Stop(); }
  bool Alive() { return proc_.Running(); }
  std::string Socket() const { return fmt::format("/proc/{}/root/run/wireguard/{}.sock", proc_.pid(), kAdapterName); }

 private:
  Proc proc_;
};

class WgGoDevice : public wg::Device {
 public:
  explicit WgGoDevice(std::unique_ptr<platform::wintun::Adapter> a)
      : adapter_(std::move(a)), sock_(static_cast<WgGoAdapter*>(adapter_.get())->Socket()) {}
  Status IpcSet(std::string_view config) override {
    QM_TRY(const std::string answer, Uapi(sock_, "set=1\n" + std::string(config) + "\n"));
    if (answer != "errno=0\n\n") return Failf("{}", base::TrimSpace(answer));
    return Ok();
  }
  Result<std::string> IpcGet() override {
    QM_TRY(std::string answer, Uapi(sock_, "get=1\n\n"));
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

std::vector<DeviceKind> DeviceKinds() {
#ifdef QMESH_HAVE_WG_DEVICE
  return {DeviceKind::Own, DeviceKind::WireguardGo};
#else
  return {DeviceKind::WireguardGo};
#endif
}

std::string DeviceKindName(DeviceKind kind) { return kind == DeviceKind::Own ? "OwnDevice" : "WireguardGo"; }

struct DeviceUnderTest::Saved {
  AdapterFactory adapter = newAdapter;
  DeviceFactory device = newDevice;
};

DeviceUnderTest::DeviceUnderTest(DeviceKind kind) : saved_(std::make_unique<Saved>()) {
  if (kind == DeviceKind::Own) return;
  ::mkdir("/run/wireguard", 0700);
  newAdapter = [](std::string_view name, std::string_view, int) -> Result<std::unique_ptr<platform::wintun::Adapter>> {
    QM_TRY(Proc p, Spawn({"unshare", "-m", "--propagation", "private", "sh", "-c",
                          "mount -t tmpfs tmpfs /run/wireguard && exec wireguard-go -f " + std::string(name)},
                         {{kQuietWireguardGo, "1"}}));
    auto adapter = std::make_unique<WgGoAdapter>(std::move(p));
    for (int i = 0; i < 300 && adapter->Alive(); ++i) {
      if (::access(adapter->Socket().c_str(), F_OK) == 0) return adapter;
      std::this_thread::sleep_for(10ms);
    }
    return Fail("wireguard-go could not create " + std::string(name));
  };
  newDevice = [](std::unique_ptr<platform::wintun::Adapter> a, wg::DeviceLogger) -> Result<std::unique_ptr<wg::Device>> {
    return std::make_unique<WgGoDevice>(std::move(a));
  };
}

DeviceUnderTest::~DeviceUnderTest() {
  newAdapter = saved_->adapter;
  newDevice = saved_->device;
}

}  // namespace qmesh::tunnel::testing
