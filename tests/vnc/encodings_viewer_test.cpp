// Tight and ZRLE against real decoders on a private Xvfb, compared pixel for
// pixel with the served root: TigerVNC's viewer (Tight, no JPEG),
// libvncclient with "tight" and "zrle" at two pixel formats, gtk-vnc; text,
// few-colour, photographic and mixed scenes, at 1920x1080 and 2560x1440; a
// viewer that stops reading during motion; JPEG quality; cursor shapes.
#include <sys/stat.h>
#include <xcb/render.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/skip.h"
#include "tests/vnc/x11_fixture.h"

namespace qmesh::vnctest {
namespace {

// Draws test scenes on a served X display and checks that what a viewer decoded from the stream
// equals that display's root image. Each scene is built in memory, uploaded, and then compared
// over and over until it matches or the time runs out, because viewers lag behind the drawing.
// TigerVNC is judged by the root of its own display, while the libvncclient and gtk-vnc programs
// write dump files that are read back. The cursor test instead speaks RFB itself and holds each
// received shape against what XFixes reports for the same cursor.
std::string BinDir() { return TestBinDir(); }


// ---- scenes ----

void Px(std::vector<uint8_t>& img, int w, int x, int y, uint32_t rgb) {
  // Pixels lie blue first, so 0x1a4dcc is stored as cc 4d 1a 00. Nothing is bounds-checked here:
  // callers keep x below w and y within the image.
  uint8_t* p = &img[(size_t(y) * w + x) * 4];
  p[0] = uint8_t(rgb);
  p[1] = uint8_t(rgb >> 8);
  p[2] = uint8_t(rgb >> 16);
  p[3] = 0;
}

// Lines of glyph-like 5 x 7 bitmaps on white with grey edge pixels, some
// words in blue: what a terminal or a document shows.
void TextInto(std::vector<uint8_t>& img, int w, int x0, int y0, int x1, int y1, uint32_t seed) {
  // A fixed seed gives the same picture on each run, so a failing scene can be drawn again.
  std::mt19937 rng(seed);
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) Px(img, w, x, y, 0xffffff);
  // Lines start 14 rows apart and need 10 free rows, so the 7 rows of a glyph never pass y1.
  for (int ly = y0 + 4; ly + 10 <= y1; ly += 14) {
    uint32_t ink = 0x101010;
    // A cell writes columns gx to gx + 5, the last being the grey edge, so gx + 6 <= x1 keeps it
    // inside the area.
    for (int gx = x0 + 4; gx + 6 <= x1; gx += 7) {
      // About one cell in seven is a space, and only there can the ink change, which keeps a word
      // in one colour.
      if (rng() % 7 == 0) {
        ink = rng() % 3 == 0 ? 0x1a4dcc : 0x101010;
        continue;  // a space
      }
      for (int r = 0; r < 7; r++) {
        // One draw is made for each glyph row; bits 0 to 4 are its ink and bit 5 only decides the
        // edge after the last column.
        const uint32_t bits = uint32_t(rng());
        for (int c = 0; c < 5; c++) {
          if (bits >> c & 1) {
            Px(img, w, gx + c, ly + r, ink);
            // Grey goes right of a run of ink. With bits 00110, columns 1 and 2 are ink and column
            // 3 turns grey; it stays grey because its own bit is clear and so is not painted
            // later.
            if (c + 1 < 6 && !(bits >> (c + 1) & 1)) Px(img, w, gx + c + 1, ly + r, 0xa0a0a0);
          }
        }
      }
    }
  }
}

// Smooth shapes with grain: thousands of colours, neighbours differing.
void PhotoInto(std::vector<uint8_t>& img, int w, int x0, int y0, int x1, int y1, uint32_t seed) {
  std::mt19937 rng(seed);
  // The seed picks one of seven wave frequencies, 0.010 to 0.022: seed 41 gives 41 % 7 = 6 and so
  // 0.022. Seeds that differ by 7 share their shapes and differ in grain.
  const double a = 0.01 + (seed % 7) * 0.002;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      const double v = std::sin(x * a) * std::cos(y * a * 1.3);
      // Grain runs from -3 to 3 and is drawn once for a pixel, so its three channels shift
      // together.
      const int g = int(rng() % 7) - 3;
      // Clamping holds a channel to one byte, so it cannot spill into its neighbour when the three
      // are shifted together.
      auto ch = [&](double base) { return uint32_t(std::clamp(int(base) + g, 0, 255)); };
      Px(img, w, x, y, ch(128 + 90 * v) << 16 | ch(120 + 80 * std::sin((x + y) * a)) << 8 | ch(110 + 100 * std::cos(x * a * 0.7)));
    }
}

enum class Scene { kText, kFew, kPhoto, kMixed };
const char* Name(Scene s) {
  switch (s) {
    case Scene::kText: return "text";
    case Scene::kFew: return "few-colour";
    case Scene::kPhoto: return "photographic";
    case Scene::kMixed: return "mixed";
  }
  return "?";
}
constexpr Scene kScenes[] = {Scene::kText, Scene::kFew, Scene::kPhoto, Scene::kMixed};

Status Draw(const std::string& display, int w, int h, Scene s, uint32_t seed) {
  // The few-colour scene comes from the fixture's own drawing helper and needs no buffer here.
  if (s == Scene::kFew) return DrawScene(display, w, h, seed);
  std::vector<uint8_t> img(size_t(w) * h * 4);
  if (s == Scene::kText) TextInto(img, w, 0, 0, w, h, seed);
  if (s == Scene::kPhoto) PhotoInto(img, w, 0, 0, w, h, seed);
  if (s == Scene::kMixed) {
    TextInto(img, w, 0, 0, w, h, seed);
    // The photograph covers part of the text, at 1920x1080 columns 240 to 959 and rows 180 to 719,
    // so text and photo meet along its edges.
    PhotoInto(img, w, w / 8, h / 6, w / 2, h * 2 / 3, seed);
    // Twelve flat 90x40 blocks near the bottom, alternately 10 rows lower. The modulus keeps them
    // within the width, and once the colour product passes 24 bits, from k = 7 on, Px drops the
    // excess.
    for (int k = 0; k < 12; k++)
      for (int y = 0; y < 40; y++)
        for (int x = 0; x < 90; x++) Px(img, w, (k * 157) % (w - 90) + x, h - 60 + (k % 2) * 10 + y - 20, 0x2080c0u * (k + 1));
  }
  return PutImage(display, img, w, h);
}

// ---- dumping viewers ----

std::optional<std::string> Dump(const std::string& out, const char* what = "dump") { return ViewerDump(out, what); }

// Pixels of a libvncclient dump (32 bpp: red byte first; 16 bpp: 5-5-5)
// that differ from the root.
int64_t LvcDiff(const std::string& d, int bpp, const std::vector<uint8_t>& root) {
  const size_t n = root.size() / 4;
  // A dump of the wrong size gives -1, which callers never mistake for the 0 of an exact match.
  if (d.size() != n * (bpp / 8)) return -1;
  // Scales 0..255 to 0..31 with rounding to nearest: 128 gives (3968 + 127) / 255 = 16, and 255
  // gives 31.
  auto s5 = [](uint32_t c) { return (c * 31 + 127) / 255; };
  int64_t diff = 0;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(d.data()) + i * (bpp / 8);
    const uint32_t r = root[i * 4 + 2], g = root[i * 4 + 1], b = root[i * 4];
    if (bpp == 32) {
      // The whole condition counts as 0 or 1, so a pixel adds one at most however many channels
      // differ. The fourth byte is ignored.
      diff += p[0] != r || p[1] != g || p[2] != b;
    } else {
      // The two bytes are read low byte first and red sits in the lowest five bits, so pure red is
      // 0x001f.
      diff += uint32_t(p[0] | p[1] << 8) != (s5(r) | s5(g) << 5 | s5(b) << 10);
    }
  }
  return diff;
}

class EncViewers : public ServedDisplay {
 protected:
  void TearDown() override {
    ServedDisplay::TearDown();
    // Each dump path goes together with its .req and .tmp companions; a name that does not exist
    // just makes unlink fail, and that result is ignored.
    for (const std::string& p : temps_)
      for (const char* ext : {"", ".req", ".tmp"}) ::unlink((p + ext).c_str());
  }
  // A dump file of this test, removed at its end.
  std::string Temp(const std::string& tag) {
    // The process id keeps parallel runs apart; within one test the tag has to be unique, or two
    // viewers would share a dump.
    temps_.push_back(fmt::format("/tmp/qmenc-{}-{}", ::getpid(), tag));
    return temps_.back();
  }
  std::vector<std::string> temps_;
  testsupport::NsProcess* StartLvc(const std::string& out, int bpp, const std::string& encodings,
                                   const std::string& quality = "-") {
    const std::string prog = BinDir() + "/lvc_client";
    return StartProc({prog, std::to_string(port_), std::to_string(bpp), out, "120", encodings, quality}, x_->display());
  }
  // Waits until a libvncclient viewer shows the root; the differing pixels
  // at the end otherwise.
  int64_t LvcEqual(const std::string& out, int bpp, std::chrono::seconds limit = 30s) {
    // Starting at -1 means that a viewer which never wrote a usable dump fails the caller's
    // comparison with 0.
    int64_t diff = -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Root and dump are both read afresh in each round, so neither a late repaint nor a viewer
      // still catching up is judged by a stale picture.
      auto root = RootImage(x_->display(), W, H);
      auto d = Dump(out);
      if (root && d) {
        diff = LvcDiff(*d, bpp, *root);
        if (diff == 0) return 0;
      }
      std::this_thread::sleep_for(150ms);
    }
    return diff;
  }
  bool HaveLvc() { return ::access((BinDir() + "/lvc_client").c_str(), X_OK) == 0; }
};

class EncViewersQHD : public EncViewers {
 protected:
  EncViewersQHD() {
    // Set in the constructor because GoogleTest builds the fixture before it calls SetUp, so the
    // size is in place for everything that follows.
    W = 2560;
    H = 1440;
  }
};

// The shell's exit status tells whether the program is on the PATH; its output is discarded.
bool Have(const char* prog) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", prog).c_str()) == 0; }

// One viewer session takes all the scenes in turn. Tight's zlib streams last as long as the
// connection, so a slip in an early scene would also spoil the later ones.
TEST_F(EncViewers, TigerVncTightWithoutJpegIsPixelExactForEveryScene) {
  if (!Have("vncviewer")) QMESH_SKIP_MISSING() << "vncviewer missing";
  Serve();
  auto* v = StartTiger({"-PreferredEncoding=Tight"});
  ASSERT_NE(v, nullptr);
  uint32_t seed = 1;
  for (Scene s : kScenes) {
    SCOPED_TRACE(Name(s));
    ASSERT_TRUE(Draw(x_->display(), W, H, s, seed++));
    EXPECT_EQ(WaitRootsEqual(x_->display(), ViewerDisplay()), 0) << v->Output();
  }
  // Small changes on top of the last scene.
  for (int i = 0; i < 40; i++) ASSERT_TRUE(FillRect(x_->display(), 37 * i % W, 23 * i % H, 9 + i, 5, 0x010203u * i));
  EXPECT_EQ(WaitRootsEqual(x_->display(), ViewerDisplay()), 0);
  EXPECT_TRUE(v->Running()) << v->Output();
}

TEST_F(EncViewers, LibVncClientTightAndZrleAtTwoPixelFormats) {
  if (!HaveLvc()) QMESH_SKIP_MISSING() << "libvncclient program not built";
  Serve();
  for (const char* enc : {"tight", "zrle"}) {
    for (int bpp : {32, 16}) {
      SCOPED_TRACE(fmt::format("{} at {} bpp", enc, bpp));
      // Encoding and depth are both in the name, so a session is never compared with the dump its
      // predecessor left.
      const std::string out = Temp(fmt::format("lvc-{}-{}", enc, bpp));
      auto* v = StartLvc(out, bpp, enc);
      ASSERT_NE(v, nullptr);
      // The seeds restart for each combination, so both encodings and both depths meet the same
      // four pictures.
      uint32_t seed = 10;
      for (Scene s : kScenes) {
        SCOPED_TRACE(Name(s));
        ASSERT_TRUE(Draw(x_->display(), W, H, s, seed++));
        EXPECT_EQ(LvcEqual(out, bpp), 0) << v->Output();
      }
      EXPECT_TRUE(v->Running()) << v->Output();
      // Stopped before the next combination starts, so one viewer at a time is connected.
      v->Stop();
    }
  }
}

TEST_F(EncViewers, GtkVncIsPixelExactForEveryScene) {
  // Loads the bindings in a separate Python process; a non-zero exit status means they are missing
  // and skips the test.
  if (std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GtkVnc\", \"2.0\")' 2>/dev/null") != 0)
    QMESH_SKIP_MISSING() << "gtk-vnc bindings missing";
  Serve();
  const std::string out = Temp("gtkvnc");
  // This client runs on the viewer display, away from the served one, so its window cannot appear
  // in the picture being compared.
  auto* v = StartProc({"/usr/bin/python3", BinDir() + "/gtkvnc_client.py", std::to_string(port_), out, "120"}, ViewerDisplay());
  ASSERT_NE(v, nullptr);
  auto diff = [&]() -> int64_t {
    int64_t n = -1;
    for (int attempt = 0; attempt < 100; attempt++) {
      auto root = RootImage(x_->display(), W, H);
      auto d = Dump(out);
      if (!root || !d) continue;
      // Returns at the first exact match; otherwise the last count is kept, so a failure shows how
      // many pixels were still wrong.
      n = PixbufDumpDiff(*d, *root, W, H);
      if (n == 0) return 0;
      std::this_thread::sleep_for(200ms);
    }
    return n;
  };
  uint32_t seed = 20;
  for (Scene s : kScenes) {
    SCOPED_TRACE(Name(s));
    ASSERT_TRUE(Draw(x_->display(), W, H, s, seed++));
    EXPECT_EQ(diff(), 0) << v->Output();
  }
}

TEST_F(EncViewersQHD, TigerVncAndLibVncClientAt2560x1440) {
  Serve();
  ASSERT_TRUE(Draw(x_->display(), W, H, Scene::kMixed, 31));
  // Each viewer is optional here: if one is not installed, the other part still runs.
  if (Have("vncviewer")) {
    auto* v = StartTiger({"-PreferredEncoding=Tight"});
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(WaitRootsEqual(x_->display(), ViewerDisplay()), 0) << v->Output();
    ASSERT_TRUE(Draw(x_->display(), W, H, Scene::kText, 32));
    EXPECT_EQ(WaitRootsEqual(x_->display(), ViewerDisplay()), 0) << v->Output();
    EXPECT_TRUE(v->Running()) << v->Output();
  }
  if (HaveLvc()) {
    for (const char* enc : {"tight", "zrle"}) {
      SCOPED_TRACE(enc);
      const std::string out = Temp(fmt::format("lvcqhd-{}", enc));
      auto* v = StartLvc(out, 32, enc);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(LvcEqual(out, 32), 0) << v->Output();
      ASSERT_TRUE(Draw(x_->display(), W, H, Scene::kPhoto, 33));
      EXPECT_EQ(LvcEqual(out, 32), 0) << v->Output();
      v->Stop();
    }
  }
}

TEST_F(EncViewers, JpegAtQualityLevelSixKeepsThePhotograph) {
  if (!HaveLvc()) QMESH_SKIP_MISSING() << "libvncclient program not built";
  Serve();
  ASSERT_TRUE(Draw(x_->display(), W, H, Scene::kPhoto, 41));
  // Read once, since nothing draws on the display after this point.
  auto root = RootImage(x_->display(), W, H);
  ASSERT_TRUE(root);
  const std::string out = Temp("lvc-q6");
  auto* v = StartLvc(out, 32, "tight", "6");
  ASSERT_NE(v, nullptr);
  // Waits for a whole frame (no black left), then measures.
  double psnr = 0;
  for (int attempt = 0; attempt < 100; attempt++) {
    auto d = Dump(out);
    // Until the first complete dump exists there is nothing to measure, so the round is repeated.
    if (!d || d->size() != root->size()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    double se = 0;
    for (size_t i = 0; i < root->size() / 4; i++)
      for (int k = 0; k < 3; k++) {
        // The dump has red first and the root blue first, hence 2 - k. The cast to uint8_t stops
        // char values above 127 from turning negative.
        const double e = double(uint8_t((*d)[i * 4 + k])) - (*root)[i * 4 + 2 - k];
        se += e * e;
      }
    // Peak signal-to-noise ratio over all three channels. A mean squared error of 65.025 gives 10
    // * log10(1000) = 30 dB; no error at all divides by zero and gives infinity.
    psnr = 10 * std::log10(255.0 * 255.0 / (se / (double(root->size() / 4) * 3)));
    // The first dump to reach 30 dB ends the wait, while a frame still partly black scores lower
    // and is tried again.
    if (psnr >= 30) break;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_GE(psnr, 30.0);
  RecordProperty("psnr_db", fmt::format("{:.1f}", psnr));
  // And it was JPEG: the lossless forms would be exact (infinite PSNR).
  EXPECT_LT(psnr, 99.0);
  v->Stop();
}

TEST_F(EncViewers, AViewerThatStopsReadingDuringMotionEndsPixelExact) {
  if (!HaveLvc()) QMESH_SKIP_MISSING() << "libvncclient program not built";
  Serve();
  ASSERT_TRUE(Draw(x_->display(), W, H, Scene::kMixed, 51));
  for (const char* enc : {"tight", "zrle"}) {
    SCOPED_TRACE(enc);
    const std::string out = Temp(fmt::format("lvc-slow-{}", enc));
    auto* v = StartLvc(out, 32, enc);
    ASSERT_NE(v, nullptr);
    // The viewer must be exact before the pause, so that a later difference can only come from the
    // stall.
    ASSERT_EQ(LvcEqual(out, 32), 0) << v->Output();
    // It stops reading for 3 s while the screen keeps moving: text lines,
    // a moving photograph patch and small rectangles.
    std::ofstream(out + ".req") << "pause";
    std::vector<uint8_t> patch(size_t(W) * 200 * 4);
    // Drawing lasts half a second longer than the pause, so the viewer resumes while the screen is
    // still changing.
    const auto end = std::chrono::steady_clock::now() + 3500ms;
    for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
      // The moduli keep the 120x80 rectangle wholly on the screen for each i.
      ASSERT_TRUE(FillRect(x_->display(), (i * 53) % (W - 120), (i * 31) % (H - 80), 120, 80, 0x030507u * i));
      if (i % 5 == 0) {
        PhotoInto(patch, W, 0, 0, W, 200, uint32_t(i));
        // At a width of 1920 the text starts left of column 960 and is 640 wide, so it ends before
        // column 1600 and stays in the patch.
        TextInto(patch, W, (i * 40) % (W / 2), 20, (i * 40) % (W / 2) + W / 3, 180, uint32_t(i));
        ASSERT_TRUE(PutImage(x_->display(), patch, W, 200));
      }
    }
    // Drawing has stopped by now, so the root is steady, and the longer limit leaves time for the
    // backlog.
    EXPECT_EQ(LvcEqual(out, 32, 40s), 0) << v->Output();
    EXPECT_TRUE(v->Running()) << v->Output();
    v->Stop();
  }
}

// ---- cursor shapes ----

// A test X client that sets the root window's cursor and keeps it alive.
struct CursorClient {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* s = nullptr;
  ~CursorClient() {
    // xcb_connect returns an object even when the connection fails, and that one has to be
    // disconnected as well.
    if (c) xcb_disconnect(c);
  }
  bool Open(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return false;
    s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    return true;
  }
  // A round trip: the server handles one connection's requests in order, so once this reply is in,
  // all earlier requests have been carried out.
  void Sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  void SetRoot(xcb_cursor_t cur) {
    xcb_change_window_attributes(c, s->root, XCB_CW_CURSOR, &cur);
    Sync();
  }
  // An ARGB cursor through RENDER: premultiplied pixels with soft edges.
  bool SetArgb(int w, int h, int hx, int hy, const std::vector<uint32_t>& argb) {
    xcb_render_query_pict_formats_reply_t* f =
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
    if (!f) return false;
    xcb_render_pictformat_t fmt32 = 0;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(f); it.rem; xcb_render_pictforminfo_next(&it)) {
      const auto& d = it.data->direct;
      // Only a direct 32-bit format with alpha on top and blue lowest fits the 0xAARRGGBB words of
      // the callers; without one, fmt32 stays 0 and the call fails.
      if (it.data->depth == 32 && it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && d.alpha_mask == 0xff &&
          d.alpha_shift == 24 && d.red_shift == 16 && d.green_shift == 8 && d.blue_shift == 0)
        fmt32 = it.data->id;
    }
    free(f);
    if (!fmt32) return false;
    xcb_pixmap_t pm = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, pm, s->root, uint16_t(w), uint16_t(h));
    xcb_gcontext_t gc = xcb_generate_id(c);
    // A graphics context works only with drawables of its own depth, so it is created against the
    // 32-bit pixmap and not the root.
    xcb_create_gc(c, gc, pm, 0, nullptr);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, uint16_t(w), uint16_t(h), 0, 0, 0, 32, uint32_t(argb.size() * 4),
                  reinterpret_cast<const uint8_t*>(argb.data()));
    xcb_render_picture_t pic = xcb_generate_id(c);
    xcb_render_create_picture(c, pic, pm, fmt32, 0, nullptr);
    xcb_cursor_t cur = xcb_generate_id(c);
    xcb_render_create_cursor(c, cur, pic, uint16_t(hx), uint16_t(hy));
    SetRoot(cur);
    // The cursor keeps its own image, so picture, context and pixmap can go. The cursor id itself
    // is not freed here and lasts until the connection closes.
    xcb_render_free_picture(c, pic);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pm);
    return true;
  }
  // A two-colour cursor from a source and a mask bitmap.
  bool SetPixmap(int w, int h, int hx, int hy) {
    xcb_pixmap_t src = xcb_generate_id(c), mask = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, src, s->root, uint16_t(w), uint16_t(h));
    xcb_create_pixmap(c, 1, mask, s->root, uint16_t(w), uint16_t(h));
    xcb_gcontext_t gc = xcb_generate_id(c);
    uint32_t zero = 0, one = 1;
    // Created for src but also used on mask, which is allowed because both have depth 1 and the
    // same root.
    xcb_create_gc(c, gc, src, XCB_GC_FOREGROUND, &zero);
    xcb_rectangle_t all{0, 0, uint16_t(w), uint16_t(h)};
    // A new pixmap has undefined contents, so both bitmaps are cleared before anything is drawn.
    xcb_poly_fill_rectangle(c, src, gc, 1, &all);
    xcb_poly_fill_rectangle(c, mask, gc, 1, &all);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &one);
    // For 16x16, body is 10x12 at (2,2) and core is 5x8 at (4,4), inside it. The width must be
    // above 6 and the height above 4, or the unsigned sizes wrap.
    xcb_rectangle_t body{2, 2, uint16_t(w - 6), uint16_t(h - 4)}, core{4, 4, uint16_t(w / 3), uint16_t(h / 2)};
    xcb_poly_fill_rectangle(c, mask, gc, 1, &body);
    xcb_poly_fill_rectangle(c, src, gc, 1, &core);
    xcb_cursor_t cur = xcb_generate_id(c);
    // Where the mask is set, source bits of 1 show the first colour, a light red, and bits of 0
    // the second, a dark blue; elsewhere the cursor is transparent.
    xcb_create_cursor(c, cur, src, mask, 0xffff, 0x2000, 0x2000, 0x0000, 0x0000, 0x8000, uint16_t(hx), uint16_t(hy));
    SetRoot(cur);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, src);
    xcb_free_pixmap(c, mask);
    return true;
  }
  // What XFixes reports now, as the viewer should receive it.
  struct Expect {
    int w = 0, h = 0, hx = 0, hy = 0;
    std::vector<uint8_t> bgra, mask;
  };
  Expect Reported() {
    Expect e;
    // XFixes expects a client to negotiate the version before its other requests; the reply itself
    // is not needed.
    xcb_xfixes_query_version_reply_t* v = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
    free(v);
    xcb_xfixes_get_cursor_image_reply_t* r = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (!r) return e;
    e.w = r->width;
    e.h = r->height;
    e.hx = r->xhot;
    e.hy = r->yhot;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r);
    // Mask rows are padded to whole bytes: 24 pixels take 3 bytes, and 17 would take 3 as well.
    const int rb = (e.w + 7) / 8;
    e.mask.assign(size_t(rb) * e.h, 0);
    for (int i = 0; i < e.w * e.h; i++) {
      const uint32_t a = px[i] >> 24;
      for (int k = 0; k < 3; k++) {
        uint32_t ch = (px[i] >> (8 * k)) & 0xff;
        // Undoes the premultiplication with rounding. At alpha 60 a stored red of 45 becomes (45 *
        // 255 + 30) / 60 = 191. Alpha 0 is left out, as it would divide by zero, and 255 needs no
        // change.
        if (a && a != 255) ch = std::min<uint32_t>(255, (ch * 255 + a / 2) / a);
        e.bgra.push_back(uint8_t(ch));
      }
      e.bgra.push_back(255);
      // A pixel counts as visible from half opacity on. Bits run from the highest down: column 10
      // is byte 1, bit 0x20.
      if (a >= 128) e.mask[size_t(i / e.w) * rb + (i % e.w) / 8] |= uint8_t(0x80 >> (i % e.w % 8));
    }
    free(r);
    return e;
  }
};

// Reads one FramebufferUpdate of Raw rectangles and cursor pseudo-rectangles.
using vnc::Rect;

struct SeenCursor {
  int hx, hy, w, h;
  std::vector<uint8_t> bgra, mask;
};
// Returns the cursors of one update in order, so an empty list means it carried none. Raw areas
// are added to raw if that is given. The timeout applies to each read, not to the whole update.
Result<std::vector<SeenCursor>> ReadRawUpdate(RfbClient& c, std::chrono::milliseconds timeout,
                                              std::vector<Rect>* raw = nullptr) {
  for (;;) {
    QM_TRY(auto t, c.Read(1, timeout));
    if (t[0] == 150) continue;  // end of continuous updates
    if (t[0] != 0) return Failf("unexpected message {}", t[0]);
    QM_TRY(auto hd, c.Read(3, timeout));
    // The first of these three bytes is padding; the rectangle count follows, high byte first.
    const int n = hd[1] << 8 | hd[2];
    std::vector<SeenCursor> seen;
    for (int i = 0; i < n; i++) {
      QM_TRY(auto r, c.Read(12, timeout));
      const int x = r[0] << 8 | r[1], y = r[2] << 8 | r[3], w = r[4] << 8 | r[5], h = r[6] << 8 | r[7];
      // The top byte is widened to unsigned before the shift, so that ff ff ff 11 comes out as
      // -239.
      const int32_t enc = int32_t(uint32_t(r[8]) << 24 | r[9] << 16 | r[10] << 8 | r[11]);
      if (enc == 0) {
        // The pixels are read and dropped, at four bytes each, to leave the stream at the next
        // rectangle header.
        QM_CHECK(c.Read(size_t(w) * h * 4, timeout));
        if (raw) raw->push_back(Rect{x, y, x + w, y + h});
      } else if (enc == -239) {
        // In a cursor rectangle, x and y carry the hot spot and not a screen position.
        SeenCursor s{x, y, w, h, {}, {}};
        QM_TRY(s.bgra, c.Read(size_t(w) * h * 4, timeout));
        QM_TRY(s.mask, c.Read(size_t(h) * ((w + 7) / 8), timeout));
        // The fourth byte carries no colour, so it is set to the 255 that Reported() also uses,
        // and the buffers can be compared whole.
        for (size_t k = 3; k < s.bgra.size(); k += 4) s.bgra[k] = 255;
        seen.push_back(std::move(s));
      } else {
        // The length of an unknown encoding is not known either, so the reader cannot skip it and
        // has to give up.
        return Failf("unexpected encoding {}", enc);
      }
    }
    return seen;
  }
}

TEST_F(EncViewers, CursorShapesReachTheViewerOnceEach) {
  Serve();
  CursorClient x;
  ASSERT_TRUE(x.Open(x_->display()));
  std::vector<uint32_t> argb(24 * 20);
  for (int j = 0; j < 20; j++)
    for (int i = 0; i < 24; i++) {
      // Columns 0 to 3 have alpha 0, 60, 120 and 180, which puts the mask threshold of 128 between
      // columns 2 and 3. The rest is opaque down to row 15 and clear below.
      const uint32_t a = i < 4 ? uint32_t(i * 60) : j < 16 ? 255u : 0u;
      const uint32_t r = 0xc0 * a / 255, g = 0x40 * a / 255, b = uint32_t(i * 10) * a / 255;
      argb[size_t(j) * 24 + i] = a << 24 | r << 16 | g << 8 | b;
    }
  ASSERT_TRUE(x.SetArgb(24, 20, 5, 7, argb));
  auto c = RfbClient::Dial(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Handshake());
  ASSERT_TRUE((*c)->SetEncodings({0, -239}));
  auto expectSame = [](const SeenCursor& s, const CursorClient::Expect& e) {
    EXPECT_EQ(s.hx, e.hx);
    EXPECT_EQ(s.hy, e.hy);
    EXPECT_EQ(s.w, e.w);
    EXPECT_EQ(s.h, e.h);
    EXPECT_EQ(s.mask, e.mask);
    EXPECT_EQ(s.bgra, e.bgra);
  };
  ASSERT_TRUE((*c)->RequestUpdate(false));
  auto u = ReadRawUpdate(**c, 20s);
  ASSERT_TRUE(u) << u.error().message();
  ASSERT_EQ(u->size(), 1u);
  const auto argbSeen = x.Reported();
  EXPECT_EQ(argbSeen.w, 24);
  EXPECT_EQ(argbSeen.hx, 5);
  expectSame((*u)[0], argbSeen);

  // The screen changes, the cursor does not: it is not sent again.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(FillRect(x_->display(), 100 + i * 50, 100, 30, 30, 0x405060u + i));
    ASSERT_TRUE((*c)->RequestUpdate(true));
    u = ReadRawUpdate(**c, 10s);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_TRUE(u->empty()) << "round " << i;
  }

  // A two-colour pixmap cursor: sent once, with its own hot spot and mask.
  ASSERT_TRUE(x.SetPixmap(16, 16, 2, 3));
  ASSERT_TRUE((*c)->RequestUpdate(true));
  u = ReadRawUpdate(**c, 10s);
  ASSERT_TRUE(u) << u.error().message();
  ASSERT_EQ(u->size(), 1u);
  const auto pmSeen = x.Reported();
  EXPECT_EQ(pmSeen.hx, 2);
  EXPECT_EQ(pmSeen.hy, 3);
  expectSame((*u)[0], pmSeen);
  ASSERT_TRUE(FillRect(x_->display(), 300, 300, 30, 30, 0x111111));
  ASSERT_TRUE((*c)->RequestUpdate(true));
  u = ReadRawUpdate(**c, 10s);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->empty());

  // A change wholly under a large cursor is still sent: nothing draws the
  // pointer into the picture, so the viewer needs those pixels.
  ASSERT_TRUE(x.SetArgb(128, 128, 0, 0, std::vector<uint32_t>(128 * 128, 0xff204060u)));
  // With the hot spot at (0,0), the 128x128 cursor now covers (640,320) to (768,448).
  xcb_warp_pointer(x.c, XCB_NONE, x.s->root, 0, 0, 0, 0, 640, 320);
  x.Sync();
  ASSERT_TRUE((*c)->RequestUpdate(true));
  u = ReadRawUpdate(**c, 10s);
  ASSERT_TRUE(u) << u.error().message();
  // Takes in the new shape first, so that the next update is about the small rectangle alone.
  ASSERT_EQ(u->size(), 1u);
  ASSERT_TRUE(FillRect(x_->display(), 650, 330, 10, 10, 0x777777));
  std::vector<Rect> raw;
  ASSERT_TRUE((*c)->RequestUpdate(true));
  u = ReadRawUpdate(**c, 10s, &raw);
  ASSERT_TRUE(u) << u.error().message();
  ASSERT_FALSE(raw.empty());
  // The area sent must include the changed 10x10 square but may not reach beyond the cursor's own
  // rectangle.
  EXPECT_TRUE((Rect{640, 320, 768, 448}).Contains(raw[0])) << vnc::FormatRect(raw[0]);
  EXPECT_TRUE(raw[0].Contains(Rect{650, 330, 660, 340})) << vnc::FormatRect(raw[0]);
}

}  // namespace
}  // namespace qmesh::vnctest
