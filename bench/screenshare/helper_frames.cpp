// helper_frames: one run, two figures.
//  1. Copy-out of a 1080p frame from the frame section (seqlock-checked)
//     against a plain memcpy of the same size.
//  2. Frames per second the worker gets from the real helper at SetRate 60,
//     against a local XShm capture loop on the same display, paced at 60 fps
//     and unpaced.
// Needs root (the session broker); run as build/bin/helper_frames.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/temp_dir.h"
#include "client/internal/screenshare/spawn.h"
#include "client/internal/screenshareipc/remote.h"
#include "client/internal/vnc/captureimpl/gdi_capture.h"
#include "platform/desktop/desktop.h"
#include "platform/filemapping/filemapping.h"
#include "tests/sessions/rig.h"

using namespace qmesh;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Sorts its own copy, so the caller's order is kept. Needs at least one sample; an even count
// gives the upper of the two middle ones (index 150 of 300).
double MedianNs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void CopyOut() {
  base::TempDir tmp("qmesh-bench-shm");
  const platform::filemapping::Namespace sections{tmp / "s", 0u};
  // 1920 * 4 * 1080 = 8294400 bytes, a number the printed line repeats as fixed text, so change
  // both together.
  constexpr uint32_t w = 1920, h = 1080, stride = w * 4;
  auto s = screenshareipc::NewShmServer("bench", "", w, h, stride, sections);
  if (!s) {
    std::cerr << s.error().message() << "\n";
    return;
  }
  // Writing every slot also touches its pages before the timing starts.
  for (uint32_t slot = 0; slot < 3; ++slot) std::memset((*s)->SlotPixels(slot)->data(), 0x5A + slot, size_t{stride} * h);
  (void)(*s)->Publish(1, 1, 0, std::nullopt);  // a bench figure, not a check
  auto c = screenshareipc::OpenShmClient("bench", sections);
  const size_t n = size_t{stride} * h;
  // Both buffers are filled on construction, which keeps first-touch page faults out of the timed
  // copies.
  std::vector<uint8_t> dst(n), src(n, 0x33);
  std::vector<double> copy, plain;
  // The two copies alternate within each round and share one destination, so a change in machine
  // load falls on both medians alike.
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    (void)(*c)->CopyFrame(1, 1, dst.data(), n);  // timed, not checked
    auto t1 = Clock::now();
    std::memcpy(dst.data(), src.data(), n);
    auto t2 = Clock::now();
    copy.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    plain.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  const double a = MedianNs(copy), b = MedianNs(plain);
  fmt::print("copy-out 1080p (8294400 B): {:.0f} us median; memcpy {:.0f} us; ratio {:.2f}x (target <= 1.3x)\n",
             a / 1000, b / 1000, a / b);
}

// Builds a session in the test rig, starts the helper in it, dials its pipe and counts frames for
// 5 s, then measures a local capture on the same display. A step that fails ends the function
// early, some with a printed reason.
void HelperFed() {
  if (auto why = testsessions::RigUnavailable()) {
    fmt::print("helper-fed fps: skipped ({})\n", *why);
    return;
  }
  namespace fs = std::filesystem;
  namespace ss = screenshare;
  testsessions::Rig rig;
  if (!rig.ok()) {
    fmt::print("helper-fed fps: no broker: {}\n", rig.error());
    return;
  }
  std::error_code ec;
  // Goes into the same folder as the qmesh path given to Programs below, and has to be there
  // before the helper is spawned.
  fs::copy_file(testsessions::BinDir() + "/qmesh-screenshare-helper", rig.installDir() + "/" + ss::kHelperFileName,
                fs::copy_options::overwrite_existing, ec);
  // Appends, so existing lines stay. The temporary stream closes at the end of the statement,
  // which puts the text in the file before the helper starts.
  std::ofstream(rig.root() + "/machine-environment", std::ios::app)
      << "QMESH_LOG_DIR=" << rig.probeDir() << "\nQMESH_SESSION_BROKER=" << rig.socket() << "\n";
  base::ScopedEnv broker("QMESH_SESSION_BROKER", rig.socket());
  // The lambda holds `rig` by reference, so the rig must outlive `programs`.
  const ss::Programs programs([&]() -> Result<std::string> { return rig.installDir() + "/qmesh"; });
  auto out = rig.Ctl({"new", "--user", "nobody", "--size", "1920x1080"});
  if (!out) return;
  const uint32_t session = static_cast<uint32_t>(std::stoul(*out));
  (void)rig.Ctl({"console", std::to_string(session)});  // a failure shows as the dial failing below
  const platform::filemapping::Namespace sections{.session = session};
  std::string display, xauth;
  if (auto d = rig.Ctl({"desktop", std::to_string(session), "Default"})) {
    std::istringstream in(*d);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("DISPLAY=")) display = line.substr(8);
      if (line.starts_with("XAUTHORITY=")) xauth = line.substr(11);
    }
  }

  const std::string token = *base::RandomHex(32);
  // The name "b" plus seven token characters must match the one given to ComputeIPCNames below, or
  // the two sides would use different pipes.
  auto helper = ss::spawnHelperInConsoleSession(session, programs.HelperExePath(), token, "b" + token.substr(0, 7),
                                                static_cast<uint32_t>(::getpid()));
  if (!helper) return;
  const auto [pipe, shmName] = ss::ComputeIPCNames(session, "b" + token.substr(0, 7));
  // std::copy does not check the destination, so the token may decode to at most 32 bytes.
  std::array<uint8_t, 32> key{};
  const std::string raw = *base::HexDecode(token);
  std::copy(raw.begin(), raw.end(), key.begin());
  Result<screenshareipc::Dialed> d = Fail(Error("not dialled"));
  // Only errors that start with "CreateFile" are retried, up to 500 times with 20 ms pauses, about
  // 10 s; any other failure ends the loop at once.
  for (int i = 0; i < 500; ++i) {
    d = screenshareipc::DialPipe(pipe, key, static_cast<uint32_t>(::getpid()), 1);
    if (d || !d.error().message().starts_with("CreateFile")) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!d) {
    fmt::print("helper-fed fps: dial failed: {}\n", d.error().message());
    return;
  }
  // Section name and frame layout come from the helper's answer, not from the size the session was
  // created with.
  auto cap = screenshareipc::NewHelperCapture(d->conn, std::move(*screenshareipc::OpenShmClient(d->ack.name, sections)),
                                              d->ack.width, d->ack.height, d->ack.stride);
  // A failure shows as no frames below.
  (void)cap->Pipe()->WriteMessage(screenshareipc::MsgSetRate, screenshareipc::EncodeSetRate(60, 1));
  std::this_thread::sleep_for(500ms);
  vnc::BGRAFrame f;
  int fed = 0;
  // Counts only calls that delivered a frame; the short sleep after a miss keeps the polling from
  // occupying a core.
  for (auto t0 = Clock::now(); Clock::now() - t0 < 5s;) {
    if (cap->FrameBGRA(f)) {
      ++fed;
    } else {
      std::this_thread::sleep_for(200us);
    }
  }
  // The helper is stopped before the local loops, so the captures do not compete for the display.
  cap->Close();
  (void)(*helper)->process->Kill();  // ending anyway

  // The local loop on the same display.
  if (auto set = platform::desktop::SetThreadDesktop(
          std::make_shared<platform::desktop::Desktop>(platform::desktop::Desktop{session, "Default", display, xauth}));
      !set) {
    fmt::print("thread desktop: {}\n", set.error().message());
    return;
  }
  // New() is given no display, so the thread's desktop has to be set first.
  auto local = vnc::captureimpl::GDIBGRACapture::New();
  if (!local) {
    fmt::print("local capture: {}\n", local.error().message());
    return;
  }
  auto loop = [&](bool paced) {
    int n = 0;
    auto next = Clock::now();
    for (auto t0 = Clock::now(); Clock::now() - t0 < 5s;) {
      if (paced) {
        std::this_thread::sleep_until(next);
        // Advances from the previous deadline, not from now, so one late frame shortens the next
        // wait and the average holds. The step is 16666666 ns.
        next += std::chrono::nanoseconds(1'000'000'000 / 60);
      }
      if ((*local)->FrameBGRA(f)) ++n;
    }
    return n / 5.0;
  };
  const double pacedFps = loop(true), freeFps = loop(false);
  // For example, 285 helper frames in 5 s are 57 fps, and against 60 fps paced the ratio is 0.95.
  fmt::print("helper-fed at SetRate 60, 1920x1080: {:.1f} fps; local XShm loop paced at 60: {:.1f} fps "
             "(ratio {:.2f}x, target >= 0.9x); local loop unpaced: {:.1f} fps\n",
             fed / 5.0, pacedFps, fed / 5.0 / pacedFps, freeFps);
}

}  // namespace

// Copy-out comes first because it needs no rig. The exit code is 0 even when a part was skipped,
// so the printed lines are the result.
int main() {
  CopyOut();
  HelperFed();
  return 0;
}
