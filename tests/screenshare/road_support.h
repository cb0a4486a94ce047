// Shared pieces of the screen-share end-to-end tests: bounded waits; the
// road's fixture (`qmesh service run` from an installed copy beside the
// worker and the helper, a private session broker, the test control plane
// and a wireguard-go site peer, in the client namespace); and a TigerVNC
// viewer on an Xvfb display of its own in the site peer's namespace whose
// window is read back pixel for pixel.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/internal/tunnel/testing/netns_fixture.h"
#include "platform/exec/exec.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/sessions/rig.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/service.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"

namespace qmesh::testsessions {

using namespace std::chrono_literals;

using testsupport::Eventually;

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The pids of live processes whose executable is `path`.
inline std::vector<pid_t> ProcessesOf(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "exe", ec2) == path && Alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

// A display's picture as red, green, blue bytes ("" when it cannot be read).
inline std::string DisplayPicture(const std::string& display, const std::string& xauth, int w, int h) {
  base::ScopedEnv auth("XAUTHORITY", xauth);
  auto img = vnctest::RootImage(display, w, h);
  if (!img) return "";
  std::string rgb;
  rgb.reserve(size_t(w) * h * 3);
  for (size_t i = 0; i + 3 < img->size(); i += 4) rgb += {char((*img)[i + 2]), char((*img)[i + 1]), char((*img)[i])};
  return rgb;
}

struct Ran {
  int status = -1;
  std::string output;
};

// The service host with its supervisor under a private session broker, in
// the client namespace, beside the test control plane and a wireguard-go
// site at `site` (its /24) handing out the tunnel address `tunnel`.
class ServiceRoad : public ::testing::Test {
 protected:
  ServiceRoad(std::string site, std::string tunnel) : site_addr_(std::move(site)), tunnel_addr_(std::move(tunnel)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    if (auto why = RigUnavailable()) QMESH_SKIP_MISSING() << *why;
    std::string why;
    hosts_ = tunnel::testing::Hosts::Create(why);
    if (!hosts_) QMESH_SKIP_MISSING() << why;
    // Everything lives in the client namespace, the broker's displays too,
    // on abstract sockets only: a display number free there may be one a
    // server outside holds, whose socket file stays its own.
    hosts_->Enter();
    rig_ = std::make_unique<Rig>(true, broker_mode_);
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    root_ = rig_->root();
    for (const char* d : {"/pd", "/home", "/logs", "/state"}) fs::create_directories(root_ + d);
    ASSERT_TRUE(rig_->InstallMain("qmesh"));
    // The program's own stand-in tools stand beside it.
    for (const char* p : {"qmesh-screenshare-worker", "qmesh-screenshare-helper", "netsh"}) {
      std::error_code ec;
      fs::copy_file(BinDir() + "/" + p, rig_->installDir() + "/" + p, fs::copy_options::overwrite_existing, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    // The worker and the helper get the machine-wide variables: the same
    // data folder, token file and log folder as the service.
    std::ofstream(root_ + "/machine-environment", std::ios::app)
        << "PROGRAMDATA=" << root_ << "/pd\nQUILLMESH_DAEMON_AUTH_TOKEN_PATH=" << root_
        << "/state/daemon-auth.token\nQMESH_LOG_DIR=" << root_ << "/logs\nQMESH_SESSION_BROKER=" << rig_->socket()
        << "\n";

    auto cp = tests::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    const std::string client = tunnel_addr_ + "/32";
    site_ = hosts_->AddPeer(site_addr_ + "/24", kSitePort, tunnel::testing::GenKey().pub, client);
    ASSERT_TRUE(cp_->SetState(base::Json{{"wg_server_pubkey", site_.key.pub},
                                         {"wg_endpoint", hosts_->PeerEndpoint(kSitePort)},
                                         {"wg_address", client},
                                         {"wg_allowed_ips", site_addr_ + "/24"}}));
  }
  // After the derived fixture has let go of its windows and viewers.
  void TearDown() override {
    if (service_) {
      ::kill(service_->pid(), SIGTERM);
      service_->Wait(20s);
    }
    service_.reset();
    rig_.reset();
    cp_.reset();
    if (hosts_) hosts_->Leave();
    hosts_.reset();
  }

  std::map<std::string, std::string> Env() const {
    auto env = testsupport::MachineEnv(root_);
    env.insert({{"QMESH_SESSION_BROKER", rig_->socket()}});
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }
  // The installed program with `args`, trusting the test control plane's
  // authority as one of the system's.
  std::vector<std::string> Trusting(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{rig_->installDir() + "/qmesh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::TrustingSystemAuthority(cp_->CAFile(), std::move(argv));
  }
  // The installed program, with standard input from `input` when given.
  Ran Qmesh(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    platform::exec::Options o;
    o.env = Env();
    o.stdin_data = std::move(input);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    o.ctx = ctx;
    const auto argv = Trusting(args);
    auto out = platform::exec::CombinedOutput(argv[0], {argv.begin() + 1, argv.end()}, o);
    cancel();
    return {out.exit_code, out.output};
  }
  // A local API call with the service token; the answer's body.
  std::string Api(const std::string& method, const std::string& path) {
    const std::string token = base::TrimSpaceCopy(base::ReadFile(root_ + "/state/daemon-auth.token").value_or(""));
    auto out = platform::exec::Output("curl", {"-sS", "--max-time", "10", "--cacert", root_ + "/pd/Quillmesh/cert.pem",
                                               "-H", "Authorization: Bearer " + token, "-X", method,
                                               "https://127.0.0.1:9876" + path});
    EXPECT_TRUE(out.ok()) << out.output;
    return out.output;
  }
  std::string Log(const std::string& name) const { return base::ReadFile(root_ + "/logs/" + name).value_or(""); }
  std::string WorkerLog() const { return Log("screenshare-worker.log"); }
  std::string ServiceLog() const { return Log("daemon.log") + (service_ ? service_->Log() : ""); }
  bool WaitLog(const std::string& file, const std::string& text, int count, std::chrono::milliseconds limit) {
    return Eventually([&] { return Count(Log(file), text) >= count; }, limit);
  }

  // The service, then the console session (so the first worker finds the
  // service's token file; under logind the console is whatever seat0's
  // active session is), then the site imported and its peer told our key;
  // the tunnel too when `connect`.
  void StartService(uint32_t console, bool connect) {
    const auto argv = Trusting({"service", "run"});
    service_ = std::make_unique<LoggedProcess>(argv[0], std::vector<std::string>{argv.begin() + 1, argv.end()}, Env(),
                                               root_ + "/service.out");
    ASSERT_TRUE(Eventually([&] { return ServiceLog().find("Listening on https://127.0.0.1:9876") != std::string::npos; },
                          30s))
        << ServiceLog();
    if (!broker_mode_.logind) {
      ASSERT_TRUE(rig_->Ctl({"console", std::to_string(console)}));
    }
    const std::string enrol = root_ + "/office.qmesh";
    ASSERT_TRUE(base::WriteFile(enrol,
                                base::ToJSON(base::Json{{"version", 1}, {"server", cp_->URL()}, {"token", "reg-token-1"},
                                                        {"siteName", "Office"}, {"userName", "ann"}}),
                                0600));
    const auto imp = Qmesh({"import", enrol});
    ASSERT_EQ(imp.status, 0) << imp.output;
    auto regs = cp_->Requests();
    ASSERT_TRUE(regs);
    std::string key;
    for (const auto& r : *regs)
      if (r.method == "POST" && r.path == "/api/agent/register") key = (*base::ParseJSON(r.body))["pubkey"];
    ASSERT_FALSE(key.empty());
    hosts_->InPeer({"wg", "set", site_.ifname, "peer", key, "allowed-ips", tunnel_addr_ + "/32"});
    if (connect) ConnectTunnel();
  }
  void ConnectTunnel() {
    Qmesh({"connect"});
    // Traffic from our side first: the site then knows where we are.
    ASSERT_TRUE(Eventually([&] { return testsupport::RunIn("", {"ping", "-c", "1", "-W", "1", site_addr_}).ok(); },
                          60s))
        << ServiceLog();
  }

  static constexpr int kSitePort = 51820;
  const std::string site_addr_, tunnel_addr_;
  std::unique_ptr<tunnel::testing::Hosts> hosts_;
  std::unique_ptr<Rig> rig_;
  std::unique_ptr<tests::FakeControlPlane> cp_;
  tunnel::testing::Hosts::WgPeer site_;
  std::unique_ptr<LoggedProcess> service_;
  std::string root_;
  // Where the broker's sessions come from; set before SetUp.
  BrokerMode broker_mode_;
  // Further variables of the service and the commands (test switches).
  std::map<std::string, std::string> extra_env_;
};

// An Xvfb in the peer's namespace (its abstract socket lives there, beside
// the viewer), with a TigerVNC viewer per connection. Everything is stopped
// by pid when this ends.
class PeerViewerDisplay {
 public:
  // Null when the display did not come up within 20 s.
  static std::unique_ptr<PeerViewerDisplay> Start(tunnel::testing::Hosts& hosts, const std::string& dir, int w,
                                                  int h) {
    auto d = std::unique_ptr<PeerViewerDisplay>(new PeerViewerDisplay(hosts, dir));
    const std::string num = dir + "/viewer-display";
    // -noreset: a server that resets when its last client leaves refuses
    // the next viewer meanwhile. -nolisten unix: its number is only free
    // among the namespace's abstract sockets, and a file socket under
    // /tmp/.X11-unix would replace that of a server outside holding it.
    d->xvfb_ = hosts.SpawnInPeer(testsupport::WithPrivateKeymaps(
        {"sh", "-c",
         "exec Xvfb -displayfd 3 -noreset -nolisten tcp -nolisten unix -screen 0 " + std::to_string(w) + "x" +
             std::to_string(h) + "x24 3>\"$0\"",
         num}));
    if (!d->xvfb_) return nullptr;
    if (!Eventually([&] { return base::ReadFile(num).value_or("").ends_with("\n") || !d->xvfb_->Running(); }, 20s))
      return nullptr;
    const std::string n = base::TrimSpaceCopy(base::ReadFile(num).value_or(""));
    if (n.empty() || !d->xvfb_->Running()) return nullptr;
    d->display_ = ":" + n;
    return d;
  }
  ~PeerViewerDisplay() {
    viewers_.clear();
    xvfb_.reset();
  }
  const std::string& display() const { return display_; }

  struct Viewer {
    std::unique_ptr<testsupport::NsProcess> proc;
    std::string window;  // X window id of the picture, once known
  };
  // Connects a viewer to host:port with a password ("": the empty one);
  // lossless updates only, so its pixels compare exactly. It exits on a
  // refused or ended connection instead of asking; no menu key, so it draws
  // no hint over the picture. One viewer at a time:
  // the earlier ones are stopped first (their windows would overlap).
  Viewer* Connect(const std::string& host, int port, const std::string& password) {
    for (auto& v : viewers_) Close(v.get());
    const std::string pwfile = dir_ + "/viewer" + std::to_string(viewers_.size()) + ".passwd";
    auto made = testsupport::RunIn("", {"sh", "-c", "printf '%s\\n' \"$1\" | vncpasswd -f > \"$2\"", "sh", password,
                                        pwfile});
    if (!made.ok()) return nullptr;
    auto v = std::make_unique<Viewer>();
    v->proc = hosts_.SpawnInPeer({"env", "DISPLAY=" + display_, "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/.config",
                                  "xtigervncviewer", "-PasswordFile=" + pwfile, "-PreferredEncoding=ZRLE", "-NoJPEG",
                                  "-AutoSelect=0", "-FullColor", "-Shared", "-ReconnectOnError=0",
                                  "-AlertOnFatalError=0", "-MenuKey=", host + "::" + std::to_string(port)});
    if (!v->proc) return nullptr;
    viewers_.push_back(std::move(v));
    return viewers_.back().get();
  }
  // Stops a viewer (by pid).
  void Close(Viewer* v) {
    if (v && v->proc) v->proc->Stop(2s);
  }

  // A command on the viewer's display, in the peer's namespace.
  testsupport::CommandResult On(const std::vector<std::string>& argv) {
    std::vector<std::string> full{"env", "DISPLAY=" + display_};
    full.insert(full.end(), argv.begin(), argv.end());
    return hosts_.InPeer(full);
  }
  // The viewer's picture window, once the viewer has opened it.
  bool FindWindow(Viewer& v) {
    if (!v.window.empty()) return true;
    auto r = testsupport::RunIn(peerNs(), {"env", "DISPLAY=" + display_, "xdotool", "search", "--onlyvisible",
                                           "--name", " - TigerVNC$"});
    const auto ids = base::Fields(r.output);
    if (!r.ok() || ids.size() != 1 || !std::all_of(ids[0].begin(), ids[0].end(), ::isdigit)) return false;
    v.window = ids[0];
    return true;
  }
  // The viewer window's pixels as red, green, blue bytes; nullopt while the
  // window is not there or not w x h.
  std::optional<std::string> Pixels(Viewer& v, int w, int h) {
    if (!FindWindow(v)) return std::nullopt;
    const std::string out = dir_ + "/viewer-window.rgb";
    ::unlink(out.c_str());
    auto r = testsupport::RunIn(peerNs(), {"env", "DISPLAY=" + display_, "import", "-window", v.window, "-depth",
                                           "8", "rgb:" + out});
    auto bytes = base::ReadFile(out);
    if (!r.ok() || !bytes || bytes->size() != size_t(w) * h * 3) return std::nullopt;
    return *bytes;
  }

 private:
  PeerViewerDisplay(tunnel::testing::Hosts& hosts, std::string dir) : hosts_(hosts), dir_(std::move(dir)) {}
  std::string peerNs() const { return hosts_.PeerNs(); }
  tunnel::testing::Hosts& hosts_;
  std::string dir_, display_;
  std::unique_ptr<testsupport::NsProcess> xvfb_;
  std::vector<std::unique_ptr<Viewer>> viewers_;
};

}  // namespace qmesh::testsessions
