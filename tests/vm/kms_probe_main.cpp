// qmesh-kms-probe read OUT.ppm [CURSOR]  the seat's picture (cursor left out),
//     and the cursor plane's: "X Y W H\n" and premultiplied ARGB words, or "none\n"
// qmesh-kms-probe type TEXT [ENTER] types TEXT (and Enter) through uinput
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/kms.h"
#include "platform/input/uinput.h"

namespace pc = qmesh::platform::capture;
namespace pi = qmesh::platform::input;

namespace {

// Writes the picture first, then the cursor file, and prints the summary last. A failure returns 1
// at once, so a cursor file that cannot be opened leaves the picture already written.
int Read(const char* out, const char* cursor_out) {
  auto dev = pc::OpenKmsDevice("");
  if (!dev) {
    std::fprintf(stderr, "%s\n", dev.error().message().c_str());
    return 1;
  }
  pc::KmsReader r(std::move(*dev));
  auto size = r.Size();
  if (!size) {
    std::fprintf(stderr, "%s\n", size.error().message().c_str());
    return 1;
  }
  // Four bytes a pixel, so a 1280x800 screen needs 4,096,000 bytes. The size_t cast comes first to
  // keep the product out of int.
  std::vector<uint8_t> pix(size_t(size->first) * size->second * 4);
  // The time covers ReadInto alone, not opening the device or writing the files.
  const auto t0 = std::chrono::steady_clock::now();
  auto got = r.ReadInto(pix);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().message().c_str());
    return 1;
  }
  FILE* f = std::fopen(out, "wb");
  if (!f) return 1;
  std::fprintf(f, "P6\n%d %d\n255\n", got->width, got->height);
  for (size_t i = 0; i < size_t(got->width) * got->height; ++i) {
    // The buffer holds blue, green, red and a fourth byte, while a P6 picture wants red first; the
    // fourth byte is dropped.
    const uint8_t rgb[3] = {pix[4 * i + 2], pix[4 * i + 1], pix[4 * i]};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
  if (cursor_out) {
    FILE* c = std::fopen(cursor_out, "wb");
    if (!c) return 1;
    if (const auto& k = got->cursor) {
      std::fprintf(c, "%d %d %d %d\n", k->x, k->y, k->width, k->height);
      std::fwrite(k->argb.data(), 4, k->argb.size(), c);
    } else {
      std::fprintf(c, "none\n");
    }
    std::fclose(c);
  }
  std::printf("%dx%d read in %.1f ms", got->width, got->height, ms);
  if (got->cursor) std::printf(", cursor %dx%d at %d,%d", got->cursor->width, got->cursor->height, got->cursor->x, got->cursor->y);
  if (!got->cursorLeftOut.empty()) std::printf(", %s", got->cursorLeftOut.c_str());
  std::printf("\n");
  return 0;
}

// The character travels in wScan and wVk stays 0. Going through uint8_t stops a negative char from
// being sign-extended: byte 0xE9 becomes 0x00E9, not 0xFFE9.
pi::INPUT Char(char c, bool up) {
  pi::INPUT r{};
  r.type = pi::INPUT_KEYBOARD;
  r.ki.wScan = uint16_t(uint8_t(c));
  r.ki.dwFlags = pi::KEYEVENTF_UNICODE | (up ? pi::KEYEVENTF_KEYUP : 0);
  return r;
}

int Type(const std::string& text, bool enter) {
  pi::UinputInjector inj({"/dev/uinput", "Quillmesh probe", [] { return true; },
                          []() -> qmesh::Result<std::pair<int, int>> { return std::pair{1280, 800}; }});
  std::vector<pi::INPUT> recs;
  for (char c : text) {
    recs.push_back(Char(c, false));
    recs.push_back(Char(c, true));
  }
  if (enter) {
    pi::INPUT r{};
    r.type = pi::INPUT_KEYBOARD;
    // 0x0D is the virtual-key code of Enter. This record names a key, so it goes in wVk without
    // the Unicode flag; the same record is then reused for the release.
    r.ki.wVk = 0x0D;
    recs.push_back(r);
    r.ki.dwFlags = pi::KEYEVENTF_KEYUP;
    recs.push_back(r);
  }
  // Records go one at a time, so an error stops the typing at the record that failed, with the
  // earlier ones already sent.
  for (const auto& r : recs) {
    auto s = inj.Send(std::span(&r, 1));
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      return 1;
    }
  }
  // Removing the devices at once could drop what the compositor has not
  // read yet; the caller checks the outcome on the screen.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}

}  // namespace

// Exit status 2 means a bad command line, 1 a failed operation. For `type`, a word after TEXT
// other than ENTER is ignored.
int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  if (op == "read" && (argc == 3 || argc == 4)) return Read(argv[2], argc == 4 ? argv[3] : nullptr);
  if (op == "type" && argc >= 3) return Type(argv[2], argc > 3 && std::string(argv[3]) == "ENTER");
  std::fprintf(stderr, "usage: qmesh-kms-probe read OUT.ppm [CURSOR] | type TEXT [ENTER]\n");
  return 2;
}
