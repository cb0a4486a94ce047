// The benchmark's scripted activity on an X display, seeded and the same for
// every server: each frame (30 per second) it changes the screen as its
// workload says and paints the frame number in the top-left corner as 16
// blocks of 16 x 16 (white = 1, most significant first).
//   vnc_activity motion|text|noise|static seed seconds
// motion: the whole screen scrolls a mix of photograph and text; text:
// full-screen text scrolled one line a frame by XCopyArea; noise: 640 x 360
// of smooth noise, new every frame; static: drawn once, then nothing.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct X {
  xcb_connection_t* c;
  xcb_screen_t* s;
  xcb_gcontext_t gc;
  int w, h;
};

void Put(X& x, const std::vector<uint8_t>& img, int iw, int x0, int y0, int w, int h) {
  for (int y = 0; y < h; y += 16) {
    const int rows = std::min(16, h - y);
    xcb_put_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.s->root, x.gc, uint16_t(w), uint16_t(rows), int16_t(x0),
                  int16_t(y0 + y), 0, 24, uint32_t(w * rows * 4), img.data() + size_t(y) * iw * 4);
  }
}

void Fill(X& x, int x0, int y0, int w, int h, uint32_t rgb) {
  xcb_change_gc(x.c, x.gc, XCB_GC_FOREGROUND, &rgb);
  xcb_rectangle_t r{int16_t(x0), int16_t(y0), uint16_t(w), uint16_t(h)};
  xcb_poly_fill_rectangle(x.c, x.s->root, x.gc, 1, &r);
}

void Code(X& x, unsigned n) {
  for (int b = 0; b < 16; b++) Fill(x, b * 16, 0, 16, 16, (n >> (15 - b)) & 1 ? 0xffffff : 0x000000);
}

void Text(std::vector<uint8_t>& img, int w, int y0, int y1, std::mt19937& rng) {
  for (int y = y0; y < y1; y++)
    for (int xx = 0; xx < w; xx++) std::memset(&img[(size_t(y) * w + xx) * 4], 0xff, 4);
  for (int ly = y0 + 3; ly + 8 <= y1; ly += 14)
    for (int gx = 4; gx + 6 <= w; gx += 7) {
      if (rng() % 6 == 0) continue;
      for (int r = 0; r < 7; r++) {
        const uint32_t bits = uint32_t(rng());
        for (int c = 0; c < 5; c++)
          if (bits >> c & 1) std::memset(&img[(size_t(ly + r) * w + gx + c) * 4], 0x20, 3);
      }
    }
}

void Photo(std::vector<uint8_t>& img, int iw, int x0, int y0, int w, int h, double phase, std::mt19937& rng) {
  for (int y = 0; y < h; y++)
    for (int xx = 0; xx < w; xx++) {
      const double v = std::sin((xx + phase) * 0.013) * std::cos((y - phase * 0.5) * 0.017);
      const int g = int(rng() % 5) - 2;
      uint8_t* p = &img[(size_t(y0 + y) * iw + x0 + xx) * 4];
      p[2] = uint8_t(std::clamp(int(128 + 100 * v) + g, 0, 255));
      p[1] = uint8_t(std::clamp(int(120 + 90 * std::sin((xx + y + phase) * 0.009)) + g, 0, 255));
      p[0] = uint8_t(std::clamp(int(110 + 100 * std::cos((xx - phase) * 0.007)) + g, 0, 255));
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vnc_activity motion|text|noise|static seed seconds\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::mt19937 rng(uint32_t(std::atoi(argv[2])));
  const double secs = std::atof(argv[3]);
  X x;
  x.c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x.c)) return 1;
  x.s = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data;
  x.w = x.s->width_in_pixels;
  x.h = x.s->height_in_pixels;
  x.gc = xcb_generate_id(x.c);
  uint32_t noExpose = 0;
  xcb_create_gc(x.c, x.gc, x.s->root, XCB_GC_GRAPHICS_EXPOSURES, &noExpose);
  const int W = x.w, H = x.h;

  // The motion workload scrolls a tall prepared picture: bands of text and
  // photograph, twice the screen's height.
  std::vector<uint8_t> tall, line(size_t(W) * 14 * 4), noise(640 * 360 * 4);
  if (mode == "motion") {
    tall.assign(size_t(W) * H * 2 * 4, 0);
    for (int y = 0; y < 2 * H; y += 240) {
      if ((y / 240) % 2) Text(tall, W, y, std::min(2 * H, y + 240), rng);
      else Photo(tall, W, 0, y, W, std::min(240, 2 * H - y), y, rng);
    }
  }
  {
    std::vector<uint8_t> screen(size_t(W) * H * 4);
    Text(screen, W, 0, H, rng);
    if (mode == "noise" || mode == "static") Photo(screen, W, W / 2 - 320, H / 2 - 180, 640, 360, 0, rng);
    Put(x, screen, W, 0, 0, W, H);
  }
  Code(x, 0);
  free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::microseconds(33'333);
  for (unsigned frame = 1;; frame++) {
    const auto due = start + period * frame;
    if (std::chrono::duration<double>(due - start).count() > secs) break;
    std::this_thread::sleep_until(due);
    if (mode == "motion") {
      const int off = int((frame * 8) % unsigned(H));
      Put(x, std::vector<uint8_t>(tall.begin() + long(size_t(off) * W * 4), tall.begin() + long(size_t(off + H) * W * 4)),
          W, 0, 0, W, H);
    } else if (mode == "text") {
      xcb_copy_area(x.c, x.s->root, x.s->root, x.gc, 0, 14, 0, 0, uint16_t(W), uint16_t(H - 14));
      Text(line, W, 0, 14, rng);
      Put(x, line, W, 0, H - 14, W, 14);
    } else if (mode == "noise") {
      Photo(noise, 640, 0, 0, 640, 360, frame * 9.0, rng);
      Put(x, noise, 640, W / 2 - 320, H / 2 - 180, 640, 360);
    } else {
      continue;  // static: nothing changes, not even the code
    }
    Code(x, frame & 0xffff);
    free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
  }
  xcb_disconnect(x.c);
  return 0;
}
