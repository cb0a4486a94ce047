// The compositor's own ceiling for the Wayland benchmark: a bare consumer of
// the same screen-cast (one remote-desktop session with a screen-cast of the
// primary monitor, frames from its PipeWire node) and nothing after it: no
// comparison, no encoding, no viewer. Counts the distinct frame numbers the
// moving picture shows (16 blocks of 16 x 16 at the top left, white = 1) and
// prints one line:
//   ttff_ms T frames F distinct D secs S cpu_per_frame C
// T: from asking for the session to its first frame; C: CPU seconds of this
// process per distinct frame.
//   usage: screencast_ceiling seconds   (the bus and runtime folder from
//   DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR; ids of that folder's owner)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "platform/compositor/compositor.h"

using namespace qmesh::platform;

static double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: screencast_ceiling seconds\n");
    return 2;
  }
  const double secs = std::atof(argv[1]);
  auto t = compositor::ThreadTarget();
  if (!t) {
    std::fprintf(stderr, "screencast_ceiling: no session bus in the environment (and DISPLAY set?)\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto s = compositor::Session::Shared(*t);
  if (auto st = s->WaitStreaming(10000); !st) {
    std::fprintf(stderr, "screencast_ceiling: %s\n", st.error().message().c_str());
    return 1;
  }
  const double ttff = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::vector<uint8_t> pix;
  int w = 0, h = 0;
  uint64_t serial = 0;
  std::set<unsigned> seen;
  long frames = 0;
  const double c0 = CpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  while (Clock::now() < end) {
    const int left = int(std::chrono::duration<double, std::milli>(end - Clock::now()).count()) + 1;
    s->Wait(compositor::Serials{serial, s->Now().cursor}, left, -1);
    if (!s->TakeFrame(&serial, pix, &w, &h)) continue;
    frames++;
    if (w < 256 || h < 16) continue;
    unsigned v = 0;
    for (int b = 0; b < 16; b++) {
      const uint8_t* p = &pix[(size_t(8) * w + size_t(b * 16 + 8)) * 4];
      v = v << 1 | ((p[0] + p[1] + p[2]) > 384);
    }
    seen.insert(v);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - c0;
  std::printf("ttff_ms %.1f frames %ld distinct %zu secs %.2f cpu_per_frame %.4f\n", ttff, frames, seen.size(), took,
              seen.empty() ? 0.0 : cpu / double(seen.size()));
  return 0;
}
