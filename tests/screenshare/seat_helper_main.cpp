// A test build of the helper whose seat's display device is a stand-in: it
// scans out the picture in the file "seat-picture" beside the program (its
// width and height as two little-endian 32-bit words, then BGRX rows), read
// anew each time the device is opened. Only tests install it.
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "client/internal/screenshare/helper/helper.h"
#include "client/internal/screenshare/helpercapture/helpercapture.h"
#include "platform/capture/kms_fake_test.h"

namespace {

namespace pc = qmesh::platform::capture;

qmesh::Result<std::unique_ptr<pc::KmsDevice>> OpenPictureDevice() {
  static std::mutex mu;
  static std::deque<pc::FakeState> states;  // each device keeps pointing at its own
  const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "seat-picture";
  std::ifstream in(path, std::ios::binary);
  if (!in) return qmesh::Failf("kms: no display device ({} missing)", path.string());
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < 8) return qmesh::Failf("kms: {} is short", path.string());
  auto word = [&](size_t at) { return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24; };
  const uint32_t w = word(0), h = word(4);
  if (w == 0 || h == 0 || w > 8192 || h > 8192 || bytes.size() - 8 != size_t(w) * h * 4) {
    return qmesh::Failf("kms: {} is not a {}x{} picture", path.string(), w, h);
  }
  std::lock_guard lk(mu);
  states.push_back(pc::Screen(pc::Fourcc("XR24"), w, h, 4 * w, std::vector<uint8_t>(bytes.begin() + 8, bytes.end())));
  return std::unique_ptr<pc::KmsDevice>(new pc::fakeDevice(states.back()));
}

}  // namespace

int main() {
  namespace helper = qmesh::screenshare::helper;
  helper::Services services = helper::SystemServices();
  services.platform.openSeatDevice = OpenPictureDevice;
  return helper::Main("test", services);
}
