// The system's icon, drawn once at first use: a blue shield with a dark rim
// and a white check, as a Windows icon file of 16, 32 and 48 pixel images at
// 32 bits per pixel (BGRA with alpha, bottom-up, an all-clear AND mask).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "client/internal/tray/tray.h"

namespace qmesh::tray {

namespace {

struct RGBA {
  uint8_t r, g, b, a;
};

constexpr RGBA kClear{0, 0, 0, 0};
constexpr RGBA kRim{0x0B, 0x3D, 0x91, 0xFF};
constexpr RGBA kFill{0x1E, 0x6F, 0xD9, 0xFF};
constexpr RGBA kMark{0xFF, 0xFF, 0xFF, 0xFF};

// Inside the shield at (u, v) in [0,1]^2, shrunk by `inset`.
bool inShield(double u, double v, double inset) {
  const double top = 0.06 + inset, side = 0.12 + inset;
  if (v < top || u < side || u > 1 - side) return false;
  if (v <= 0.55) return true;
  const double t = (v - 0.55) / (0.96 - inset - 0.55);  // 0 at the shoulder, 1 at the tip
  if (t >= 1) return false;
  return std::abs(u - 0.5) <= (0.5 - side) * std::sqrt(1 - t * t);
}

// The check mark: two strokes.
bool onMark(double u, double v, double w) {
  auto seg = [&](double x0, double y0, double x1, double y1) {
    const double dx = x1 - x0, dy = y1 - y0;
    double t = ((u - x0) * dx + (v - y0) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    const double ex = x0 + t * dx - u, ey = y0 + t * dy - v;
    return ex * ex + ey * ey <= w * w;
  };
  return seg(0.32, 0.50, 0.45, 0.64) || seg(0.45, 0.64, 0.70, 0.34);
}

RGBA pixel(int x, int y, int n) {
  const double u = (x + 0.5) / n, v = (y + 0.5) / n;
  const double rim = n <= 16 ? 1.2 / n : 2.0 / n;
  if (!inShield(u, v, 0)) return kClear;
  if (!inShield(u, v, rim)) return kRim;
  if (onMark(u, v, n <= 16 ? 0.07 : 0.055)) return kMark;
  return kFill;
}

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string image(int n) {
  std::string s;
  put32(s, 40);
  put32(s, n);
  put32(s, 2 * n);  // colour and mask halves
  put16(s, 1);
  put16(s, 32);
  put32(s, 0);
  const uint32_t mask_row = ((n + 31) / 32) * 4;
  put32(s, n * n * 4 + mask_row * n);
  for (int i = 0; i < 4; ++i) put32(s, 0);
  for (int y = n - 1; y >= 0; --y) {
    for (int x = 0; x < n; ++x) {
      const RGBA p = pixel(x, y, n);
      s.push_back(static_cast<char>(p.b));
      s.push_back(static_cast<char>(p.g));
      s.push_back(static_cast<char>(p.r));
      s.push_back(static_cast<char>(p.a));
    }
  }
  s.append(mask_row * n, '\0');
  return s;
}

std::string build() {
  const int sizes[] = {16, 32, 48};
  std::string images[3];
  for (int i = 0; i < 3; ++i) images[i] = image(sizes[i]);
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, 3);
  uint32_t offset = 6 + 16 * 3;
  for (int i = 0; i < 3; ++i) {
    out.push_back(static_cast<char>(sizes[i]));
    out.push_back(static_cast<char>(sizes[i]));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (auto& im : images) out += im;
  return out;
}

}  // namespace

const std::string& SystemIcon() {
  static const std::string icon = build();
  return icon;
}

}  // namespace qmesh::tray
