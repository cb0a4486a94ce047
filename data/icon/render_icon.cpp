// Writes the system's icon (the tray's own drawing) as one PNG file per
// image size, for the desktop's icon theme: <out>/<size>/quillmesh.png.
//   qmesh-render-icon OUT
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/internal/tray/tray.h"

namespace {

// Reads from the highest byte down, so the bytes 20 00 give 0x0020, which is 32. The cast to
// uint8_t keeps bytes from 0x80 up from being sign-extended, and at() throws when the icon is too
// short. `bytes` may be 4 at most.
uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s.at(at + i));
  return v;
}

// Most significant byte first, as PNG wants it: 32 becomes 00 00 00 20.
void be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length counts the data alone, while the checksum covers the type and the data. `type` must
// have at least four characters.
void chunk(std::string& png, const char* type, const std::string& data) {
  be32(png, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// One 32-bit image of the icon file (BGRA rows bottom-up) as an RGBA PNG.
bool png(const std::string& ico, size_t offset, int n, std::string& out) {
  std::string raw;
  for (int y = 0; y < n; ++y) {
    raw.push_back(0);  // no filter
    // Skips the 40-byte bitmap header and takes the rows from the last to the first, since PNG
    // starts at the top. For n = 16 and y = 0 the row starts at offset + 40 + 15 * 64, which is
    // offset + 1000.
    const size_t row = offset + 40 + static_cast<size_t>(n - 1 - y) * n * 4;
    for (int x = 0; x < n; ++x) {
      const size_t p = row + static_cast<size_t>(x) * 4;
      // Swaps blue and red; green and alpha keep their places.
      raw += {ico.at(p + 2), ico.at(p + 1), ico.at(p), ico.at(p + 3)};
    }
  }
  // Room for the worst case. compress2 then sets `size` to the length really used, and the resize
  // below cuts the rest off.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 9) != Z_OK)
    return false;
  packed.resize(size);
  std::string ihdr;
  be32(ihdr, n);
  be32(ihdr, n);
  ihdr += {8, 6, 0, 0, 0};  // 8 bits, RGBA
  out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qmesh-render-icon OUT\n");
    return 2;
  }
  const std::string& ico = qmesh::tray::SystemIcon();
  const uint32_t count = le(ico, 4, 2);
  for (uint32_t i = 0; i < count; ++i) {
    // The entries of 16 bytes follow a 6-byte header, so the one with index 2 starts at 38.
    const size_t entry = 6 + 16 * size_t{i};
    const int n = static_cast<uint8_t>(ico.at(entry));
    // png() reads four bytes per pixel, so images of another depth are passed over.
    if (le(ico, entry + 6, 2) != 32) continue;
    std::string out;
    if (!png(ico, le(ico, entry + 12, 4), n, out)) return 1;
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / std::to_string(n);
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / "quillmesh.png", std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Ends the run at the first failure; sizes written before it stay in place.
    if (!f) return 1;
  }
  return 0;
}
