// Stands in for the worker in tests of the helper: it dials the helper named
// in its environment with its own worker token, as the worker does, copies
// frames through the remote capture and writes each frame's centre colour
// as a line "rrggbb" to <QMESH_PROBE_DIR>/ipcworker-<pid>.frames. Lines of
// <dir>/<pid>.input ("move X Y", "button B DOWN", "key SYM DOWN") are sent
// as viewer input, each once; <dir>/<pid>.exit ends it (at most 2 minutes).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "client/internal/screenshareipc/remote.h"

using namespace qmesh;
using namespace std::chrono_literals;

int main() {
  const std::string dir = base::Getenv("QMESH_PROBE_DIR");
  const std::string token = base::Getenv("QMESH_WORKER_AUTH_TOKEN");
  const std::string pipe = base::Getenv("QMESH_HELPER_PIPE");
  if (dir.empty() || token.size() < 64 || pipe.empty()) return 2;
  const std::string pid = std::to_string(::getpid());
  std::ofstream status(dir + "/ipcworker-" + pid + ".status");
  auto raw = base::HexDecode(token.substr(0, 64));
  if (!raw) return 2;
  std::array<uint8_t, 32> key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  Result<screenshareipc::Dialed> d = Fail(Error("not dialled"));
  for (int i = 0; i < 750; ++i) {
    d = screenshareipc::DialPipe(pipe, key, static_cast<uint32_t>(::getpid()), 1);
    if (d || !d.error().message().starts_with("CreateFile")) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!d) {
    status << "dial: " << d.error().message() << std::endl;
    return 3;
  }
  auto shm = screenshareipc::OpenShmClient(d->ack.name);
  if (!shm) {
    status << "section: " << shm.error().message() << std::endl;
    return 3;
  }
  auto cap = screenshareipc::NewHelperCapture(d->conn, std::move(*shm), d->ack.width, d->ack.height, d->ack.stride);
  auto input = screenshareipc::NewHelperInput(cap->Pipe());
  (void)cap->Pipe()->WriteMessage(screenshareipc::MsgSetRate, screenshareipc::EncodeSetRate(30, 1));
  status << "served " << d->ack.width << "x" << d->ack.height << std::endl;

  std::ofstream frames(dir + "/ipcworker-" + pid + ".frames");
  vnc::BGRAFrame f;
  size_t inputsDone = 0;
  for (auto until = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < until;) {
    if (base::FileExists(dir + "/" + pid + ".exit")) break;
    if (cap->FrameBGRA(f)) {
      const size_t at = (size_t(f.H / 2) * f.W + f.W / 2) * 4;
      frames << fmt::format("{:02x}{:02x}{:02x}", f.Pix[at + 2], f.Pix[at + 1], f.Pix[at]) << std::endl;
    } else if (cap->Broken()) {
      status << "broken" << std::endl;
      return 4;
    }
    if (auto cues = base::ReadFile(dir + "/" + pid + ".input")) {
      std::istringstream in(*cues);
      size_t n = 0;
      for (std::string line; std::getline(in, line); ++n) {
        if (n < inputsDone) continue;
        std::istringstream words(line);
        std::string what;
        long a = 0, b = 0;
        words >> what >> a >> b;
        if (what == "move") (void)input->MoveMouse(static_cast<int>(a), static_cast<int>(b));
        if (what == "button") (void)input->Button(static_cast<uint8_t>(a), b != 0);
        if (what == "key") (void)input->Key(static_cast<uint32_t>(a), b != 0);
        inputsDone = n + 1;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  cap->Close();
  return 0;
}
