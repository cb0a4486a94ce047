// A small decoder of the Tight and ZRLE data the server writes, with its own
// persistent inflaters, used to check the encoders on random frames and
// pixel formats. Pixels are compared as client pixel values.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc::testdec {

// Decodes framebuffer updates into a client's pixel values, so that a test can compare them with
// the source frame. Client::Update walks the rectangle headers and hands each body to TightRect or
// ZrleRect, which paint fb; Diff and DiffIn then hold fb against Expected, which puts the source
// colours through PixelTranslator. The inflaters keep their state between updates, so one Client
// has to be given a session's updates in order with none left out. RandomFrame and RandomRects
// supply input from the caller's generator, and PythonInflates checks a compressed stream with a
// separate program.
inline uint32_t ParsePixel(const uint8_t* p, int n, bool be) {
  uint32_t v = 0;
  // Bytes 0x12, 0x34 give 0x1234 when big-endian and 0x3412 when not.
  for (int i = 0; i < n; i++) v |= uint32_t(p[i]) << (8 * (be ? n - 1 - i : i));
  return v;
}
// Gives the bits that carry colour, used as a mask so that padding never counts as a difference.
// Maxima 31, 63, 31 at shifts 11, 5, 0 give 0xFFFF; a client without true colour is measured by
// ColourMapFormat.
inline uint32_t MaxPixel(const PixelFormat& pf) {
  const PixelFormat q = pf.TrueColorFlag ? pf : ColourMapFormat();
  return uint32_t(q.RedMax) << q.RedShift | uint32_t(q.GreenMax) << q.GreenShift | uint32_t(q.BlueMax) << q.BlueShift;
}
// What the client should hold for a source pixel.
inline uint32_t Expected(const PixelFormat& pf, const uint8_t* bgra) {
  // Diff calls this once per pixel, so each thread keeps its translator and rebuilds it only when
  // the format differs from the previous call's.
  static thread_local std::optional<std::pair<PixelFormat, PixelTranslator>> cache;
  if (!cache || !(cache->first == pf)) cache.emplace(pf, PixelTranslator(pf));
  const PixelTranslator& pt = cache->second;
  thread_local std::vector<uint8_t> o;
  o.clear();
  pt.AppendSolid(o, bgra[0], bgra[1], bgra[2]);
  const PixelFormat q = pf.TrueColorFlag ? pf : ColourMapFormat();
  return ParsePixel(o.data(), int(o.size()), q.BigEndianFlag) & MaxPixel(pf);
}

// One zlib stream whose history carries over from one Run to the next. The flag says whether zs
// holds live inflate state, which makes Reset harmless before first use or when repeated.
struct Inflater {
  z_stream zs{};
  bool on = false;
  ~Inflater() { Reset(); }
  void Reset() {
    if (on) inflateEnd(&zs);
    on = false;
  }
  // Succeeds only if the input yields want bytes and is used up, so both a short stream and
  // leftover input fail. The first call after a Reset starts a new stream.
  bool Run(const uint8_t* p, size_t n, std::vector<uint8_t>& out, size_t want) {
    if (!on) {
      zs = z_stream{};
      if (inflateInit(&zs) != Z_OK) return false;
      on = true;
    }
    out.resize(want);
    zs.next_in = const_cast<uint8_t*>(p);
    zs.avail_in = uInt(n);
    zs.next_out = out.data();
    zs.avail_out = uInt(want);
    while (zs.avail_out > 0) {
      const int rc = inflate(&zs, Z_SYNC_FLUSH);
      // Z_STREAM_END fails as well: these streams are expected to stay open between rectangles.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (rc == Z_BUF_ERROR) break;
    }
    return zs.avail_out == 0 && zs.avail_in == 0;
  }
};

// A client's framebuffer of pixel values.
struct Client {
  PixelFormat pf = DefaultPixelFormat;
  int w = 0, h = 0;
  std::vector<uint32_t> fb;
  // Tight has four independent streams, picked by each rectangle's control byte, and ZRLE has its
  // own. None may be restarted unless the data asks for it, since later data can refer back to
  // earlier output.
  Inflater tight[4], zrle;
  // Goes up for each JPEG body read in full, even when decoding it fails.
  int jpegRects = 0;
  std::vector<uint8_t> jpegRGB;  // last JPEG's pixels, for quality checks
  std::vector<uint8_t> jpegFB;   // the screen as every JPEG so far painted it (RGB)
  Rect jpegRect;

  // fb starts at 0, so Diff counts a pixel no update has painted unless its source colour also
  // maps to 0.
  Client(int w_, int h_, const PixelFormat& p) : pf(p), w(w_), h(h_), fb(size_t(w_) * h_) {}
  int Bpp() const { return (pf.TrueColorFlag ? pf.BitsPerPixel : 8) / 8; }
  bool BE() const { return pf.TrueColorFlag && pf.BigEndianFlag; }

  // Decodes one FramebufferUpdate; false on any malformed part.
  bool Update(const std::vector<uint8_t>& m) {
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= m.size(); };
    // The message starts with type 0, a padding byte that is not checked, and a big-endian
    // rectangle count.
    if (!need(4) || m[0] != 0) return false;
    const int n = m[2] << 8 | m[3];
    at = 4;
    for (int i = 0; i < n; i++) {
      if (!need(12)) return false;
      const uint8_t* hd = &m[at];
      const int x = hd[0] << 8 | hd[1], y = hd[2] << 8 | hd[3], rw = hd[4] << 8 | hd[5], rh = hd[6] << 8 | hd[7];
      const int32_t enc = int32_t(uint32_t(hd[8]) << 24 | hd[9] << 16 | hd[10] << 8 | hd[11]);
      at += 12;
      bool ok = false;
      if (enc == kEncTight) ok = TightRect(m, at, Rect{x, y, x + rw, y + rh});
      else if (enc == kEncZRLE) ok = ZrleRect(m, at, Rect{x, y, x + rw, y + rh});
      // Any other encoding ends the decoding, the cursor pseudo-rectangle included, because where
      // its body ends is not worked out here.
      if (!ok) return false;
    }
    return at == m.size();
  }

  // Tight's 3-byte pixels arrive as red, green, blue whatever the client format. They are
  // reordered to blue, green, red and sent through Expected, so fb holds the same kind of value as
  // for other formats.
  uint32_t TPixel(const uint8_t* p) const {
    const uint8_t bgra[4] = {p[2], p[1], p[0], 255};
    return Expected(pf, bgra);
  }
  bool Tight24() const { return WirePixels(pf).tight24; }

  // Reads a length of one to three bytes, lowest 7 bits first, where a set top bit means another
  // byte follows. The third byte gives all 8 bits. 0x90, 0x4E is 16 + 78 * 128 = 10000.
  bool ReadLen(const std::vector<uint8_t>& m, size_t& at, size_t& len) {
    len = 0;
    for (int i = 0; i < 3; i++) {
      if (at >= m.size()) return false;
      const uint8_t b = m[at++];
      len |= size_t(i == 2 ? b : b & 0x7f) << (7 * i);
      if (i < 2 && !(b & 0x80)) break;
    }
    return true;
  }

  // Decodes one rectangle and moves at past its body. The control byte's low four bits reset
  // streams, and this comes first because the same rectangle may use a stream it resets. The high
  // four bits pick the kind: 8 is a solid fill, 9 a JPEG, and below 8 they hold a stream number
  // and a filter flag. 0x51 resets stream 0, then reads a filter and data from stream 1.
  bool TightRect(const std::vector<uint8_t>& m, size_t& at, const Rect& r) {
    if (at >= m.size() || r.x1 > w || r.y1 > h) return false;
    uint8_t ctl = m[at++];
    for (int i = 0; i < 4; i++)
      if (ctl & (1 << i)) tight[i].Reset();
    ctl >>= 4;
    const int ps = Tight24() ? 3 : Bpp();
    auto pix = [&](const uint8_t* p) { return Tight24() ? TPixel(p) : ParsePixel(p, ps, BE()); };
    if (ctl == 8) {
      if (at + ps > m.size()) return false;
      const uint32_t v = pix(&m[at]);
      at += ps;
      for (int y = r.y0; y < r.y1; y++)
        for (int x = r.x0; x < r.x1; x++) fb[size_t(y) * w + x] = v;
      return true;
    }
    if (ctl == 9) {
      size_t len;
      if (!ReadLen(m, at, len) || at + len > m.size()) return false;
      tjhandle d = tjInitDecompress();
      int jw, jh, ss, cs;
      // The picture has to match the rectangle's size exactly, since the rows are copied below
      // without scaling.
      bool ok = tjDecompressHeader3(d, &m[at], len, &jw, &jh, &ss, &cs) == 0 && jw == r.W() && jh == r.H();
      jpegRGB.resize(size_t(jw) * jh * 3);
      ok = ok && tjDecompress2(d, &m[at], len, jpegRGB.data(), jw, 0, jh, TJPF_RGB, 0) == 0;
      tjDestroy(d);
      if (ok) {
        // JPEG is lossy, so its pixels go to jpegFB and fb stays as it was; Diff therefore says
        // nothing useful about areas sent this way. The size is the same each time, so earlier
        // pictures survive the resize.
        jpegFB.resize(size_t(w) * h * 3);
        for (int y = 0; y < jh; y++)
          std::memcpy(&jpegFB[(size_t(r.y0 + y) * w + r.x0) * 3], &jpegRGB[size_t(y) * jw * 3], size_t(jw) * 3);
      }
      at += len;
      jpegRects++;
      jpegRect = r;
      return ok;
    }
    if (ctl & 8) return false;
    if (r.W() > kTightMaxWidth) return false;  // as a real decoder refuses
    const int stream = ctl & 3;
    int palette = 0;
    std::vector<uint32_t> pal;
    if (ctl & 4) {
      // Palette, id 1, is the only explicit filter accepted. The next byte is the colour count
      // less one, so 1 means two colours and 255 means 256.
      if (at + 2 > m.size() || m[at] != 1) return false;
      palette = m[at + 1] + 1;
      at += 2;
      if (at + size_t(palette) * ps > m.size()) return false;
      for (int i = 0; i < palette; i++) pal.push_back(pix(&m[at + size_t(i) * ps]));
      at += size_t(palette) * ps;
    }
    // Two colours take one bit a pixel with each row padded to a whole byte, so 20 pixels need 3
    // bytes. Larger palettes take a byte a pixel, and no palette takes ps bytes.
    const size_t rowBytes = palette == 2 ? size_t(r.W() + 7) / 8 : palette ? size_t(r.W()) : size_t(r.W()) * ps;
    const size_t dataLen = rowBytes * r.H();
    std::vector<uint8_t> data;
    // Under 12 bytes the data comes raw, with no length, and the stream is untouched. At 20 pixels
    // wide in two colours, 3 rows (9 bytes) are raw and 4 rows (12 bytes) are compressed.
    if (dataLen < 12) {
      if (at + dataLen > m.size()) return false;
      data.assign(m.begin() + long(at), m.begin() + long(at + dataLen));
      at += dataLen;
    } else {
      size_t len;
      if (!ReadLen(m, at, len) || at + len > m.size()) return false;
      if (!tight[stream].Run(&m[at], len, data, dataLen)) return false;
      at += len;
    }
    for (int y = 0; y < r.H(); y++) {
      for (int x = 0; x < r.W(); x++) {
        uint32_t v;
        const uint8_t* row = &data[size_t(y) * rowBytes];
        // The leftmost pixel is the top bit: x = 10 reads bit 5 of the row's second byte.
        if (palette == 2) v = pal[(row[x / 8] >> (7 - x % 8)) & 1];
        else if (palette) {
          if (row[x] >= palette) return false;
          v = pal[row[x]];
        } else v = pix(row + size_t(x) * ps);
        fb[size_t(r.y0 + y) * w + r.x0 + x] = v;
      }
    }
    return true;
  }

  // Inflates the whole body first, then parses it tile by tile from d, with p as the read
  // position. The inflated size is not known beforehand, which is why this drives zlib itself
  // instead of using Run.
  bool ZrleRect(const std::vector<uint8_t>& m, size_t& at, const Rect& r) {
    if (at + 4 > m.size() || r.x1 > w || r.y1 > h) return false;
    const size_t len = size_t(m[at]) << 24 | m[at + 1] << 16 | m[at + 2] << 8 | m[at + 3];
    at += 4;
    if (at + len > m.size()) return false;
    // Inflate everything this rectangle holds.
    if (!zrle.on) {
      zrle.zs = z_stream{};
      inflateInit(&zrle.zs);
      zrle.on = true;
    }
    std::vector<uint8_t> d;
    zrle.zs.next_in = const_cast<uint8_t*>(&m[at]);
    zrle.zs.avail_in = uInt(len);
    uint8_t buf[65536];
    while (zrle.zs.avail_in > 0) {
      zrle.zs.next_out = buf;
      zrle.zs.avail_out = sizeof buf;
      const int rc = inflate(&zrle.zs, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      d.insert(d.end(), buf, buf + (sizeof buf - zrle.zs.avail_out));
      if (rc == Z_BUF_ERROR) break;
    }
    at += len;
    const WirePixels wp(pf);
    const int cp = wp.zrleCPixel;
    size_t p = 0;
    auto cpix = [&](uint32_t& v) {
      if (p + cp > d.size()) return false;
      // A 4-byte pixel may be sent without its unused byte. The 3 bytes sent are put back at
      // zrleOffset and the gap stays 0, so byte order is applied to a full pixel.
      if (cp == 3 && Bpp() == 4) {
        uint8_t b4[4] = {0, 0, 0, 0};
        std::memcpy(b4 + wp.zrleOffset, &d[p], 3);
        v = ParsePixel(b4, 4, BE());
      } else {
        v = ParsePixel(&d[p], cp, BE());
      }
      p += cp;
      return true;
    };
    auto byte = [&](int& b) {
      if (p >= d.size()) return false;
      b = d[p++];
      return true;
    };
    for (int ty = r.y0; ty < r.y1; ty += 64) {
      for (int tx = r.x0; tx < r.x1; tx += 64) {
        // Tiles are laid out from the rectangle's own corner, and those on the right and bottom
        // edges are cut short: a width of 100 gives 64 and 36.
        const int tw = std::min(64, r.x1 - tx), th = std::min(64, r.y1 - ty);
        std::vector<uint32_t> t(size_t(tw) * th);
        int sub;
        if (!byte(sub)) return false;
        std::vector<uint32_t> pal;
        // The palette size follows from the tile type: 1 is a solid tile, 2 to 16 are packed
        // indices, and 130 to 255 are run-length tiles with 2 to 127 colours. Types 0 and 128 have
        // no palette, and the rest are refused below.
        const int n = sub == 1 ? 1 : (sub >= 2 && sub <= 16) ? sub : sub >= 130 ? sub - 128 : 0;
        for (int i = 0; i < n; i++) {
          uint32_t v;
          if (!cpix(v)) return false;
          pal.push_back(v);
        }
        // A run is 1 plus the sum of its bytes, and a byte of 255 means another follows: 255, 4 is
        // 260 pixels, and a run of 256 is sent as 255, 0.
        auto runLen = [&](size_t& rl) {
          rl = 1;
          int b;
          do {
            if (!byte(b)) return false;
            rl += b;
          } while (b == 255);
          return true;
        };
        if (sub == 0) {
          for (auto& v : t)
            if (!cpix(v)) return false;
        } else if (sub == 1) {
          for (auto& v : t) v = pal[0];
        } else if (sub <= 16) {
          // An index takes 1 bit for 2 colours, 2 bits for 3 or 4, and 4 bits for 5 to 16.
          const int bits = n == 2 ? 1 : n <= 4 ? 2 : 4;
          for (int y = 0; y < th; y++) {
            // Starting at left = 0 makes each row begin on a fresh byte, dropping the spare bits
            // of the row before.
            int acc = 0, left = 0;
            for (int x = 0; x < tw; x++) {
              if (left == 0) {
                if (!byte(acc)) return false;
                left = 8;
              }
              left -= bits;
              const int k = (acc >> left) & ((1 << bits) - 1);
              if (k >= n) return false;
              t[size_t(y) * tw + x] = pal[k];
            }
          }
        } else if (sub == 128) {
          for (size_t i = 0; i < t.size();) {
            uint32_t v;
            size_t rl;
            // Runs go through the tile as one sequence, so they may cross row ends but not the
            // tile's end.
            if (!cpix(v) || !runLen(rl) || i + rl > t.size()) return false;
            for (size_t k = 0; k < rl; k++) t[i++] = v;
          }
        } else if (sub >= 130) {
          for (size_t i = 0; i < t.size();) {
            int k;
            if (!byte(k)) return false;
            size_t rl = 1;
            // A set top bit means a run length follows the index; without it the index stands for
            // a single pixel.
            if (k & 128) {
              if (!runLen(rl)) return false;
              k &= 127;
            }
            if (k >= n || i + rl > t.size()) return false;
            for (size_t q = 0; q < rl; q++) t[i++] = pal[k];
          }
        } else {
          return false;
        }
        for (int y = 0; y < th; y++)
          for (int x = 0; x < tw; x++) fb[size_t(ty + y) * w + tx + x] = t[size_t(y) * tw + x];
      }
    }
    // Inflated bytes left after the last tile mean the tiles were misread or the encoder wrote too
    // much.
    return p == d.size();
  }

  // Differing pixels against the source frame inside the rectangles.
  int64_t DiffIn(const BGRAFrame& f, const std::vector<Rect>& rects) const {
    const uint32_t mask = MaxPixel(pf);
    int64_t n = 0;
    // Rectangles may overlap, and a pixel lying in two of them is counted twice.
    for (const Rect& r : rects)
      for (int y = r.y0; y < r.y1; y++)
        for (int x = r.x0; x < r.x1; x++)
          n += (fb[size_t(y) * w + x] & mask) != Expected(pf, &f.Pix[size_t(y) * f.Stride + size_t(x) * 4]);
    return n;
  }
  // Differing pixels against the source frame.
  int64_t Diff(const BGRAFrame& f) const {
    const uint32_t mask = MaxPixel(pf);
    int64_t n = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        n += (fb[size_t(y) * w + x] & mask) != Expected(pf, &f.Pix[size_t(y) * f.Stride + size_t(x) * 4]);
    return n;
  }
};

// Whether Python's zlib, with one decompressor, inflates the chunks of `z`
// (ending at `cuts`) one after another into `plain`, each chunk ending with
// a sync flush.
inline bool PythonInflates(const std::vector<uint8_t>& z, const std::vector<size_t>& cuts,
                           const std::vector<uint8_t>& plain, const std::string& tag) {
  // The process id keeps test processes running side by side apart; within one process each
  // concurrent call needs its own tag.
  const std::string base = ::testing::TempDir() + tag + std::to_string(::getpid());
  std::ofstream(base + ".z", std::ios::binary).write(reinterpret_cast<const char*>(z.data()), long(z.size()));
  std::ofstream(base + ".raw", std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), long(plain.size()));
  {
    // The block closes the file, so its contents are written out before the script reads them.
    std::ofstream c(base + ".cuts");
    for (size_t v : cuts) c << v << "\n";
  }
  std::ofstream(base + ".py") << "import sys,zlib\n"
                                 "b=sys.argv[1]; z=open(b+'.z','rb').read(); raw=open(b+'.raw','rb').read()\n"
                                 "d=zlib.decompressobj(); out=b''; prev=0\n"
                                 "for c in [int(x) for x in open(b+'.cuts')]:\n"
                                 "  chunk=z[prev:c]; assert chunk.endswith(b'\\x00\\x00\\xff\\xff'), c\n"
                                 "  out+=d.decompress(chunk); prev=c\n"
                                 "sys.exit(0 if out==raw else 1)\n";
  // A failed assertion, an inflate error or a machine without python3 also gives a nonzero status,
  // and so false.
  const bool ok = std::system(("python3 " + base + ".py " + base).c_str()) == 0;
  for (const char* ext : {".z", ".raw", ".cuts", ".py"}) std::remove((base + ext).c_str());
  return ok;
}

// n random rectangles inside a w x h frame.
inline std::vector<Rect> RandomRects(std::mt19937& rng, int w, int h, int n) {
  std::vector<Rect> rects;
  for (int k = 0; k < n; k++) {
    const int x0 = int(rng() % w), y0 = int(rng() % h);
    // Width is 1 to w - x0, so the rectangle cannot leave the frame. Both w and h must be at least
    // 1, and rectangles may overlap.
    rects.push_back(Rect{x0, y0, x0 + 1 + int(rng() % (w - x0)), y0 + 1 + int(rng() % (h - y0))});
  }
  return rects;
}

// Frames of the kinds screens show: flat areas, few-colour text, gradients
// and noise, from one seed.
inline BGRAFrame RandomFrame(std::mt19937& rng, int w, int h) {
  BGRAFrame f;
  f.W = w;
  f.H = h;
  // Up to two pixels of row padding expose code that takes a row to be w * 4 bytes.
  f.Stride = w * 4 + int(rng() % 3) * 4;
  f.Pix.assign(size_t(f.Stride) * h, 0);
  auto put = [&](int x, int y, uint32_t rgb) {
    uint8_t* p = &f.Pix[size_t(y) * f.Stride + size_t(x) * 4];
    p[0] = uint8_t(rgb);
    p[1] = uint8_t(rgb >> 8);
    p[2] = uint8_t(rgb >> 16);
    // The fourth byte is noise, so an encoder that lets it affect the colours shows up as a
    // difference.
    p[3] = uint8_t(rng());
  };
  // Later patches paint over earlier ones, and whatever none of them covers stays black.
  const int parts = 1 + int(rng() % 6);
  for (int k = 0; k < parts; k++) {
    const int x0 = int(rng() % w), y0 = int(rng() % h);
    const int x1 = std::min(w, x0 + 1 + int(rng() % w)), y1 = std::min(h, y0 + 1 + int(rng() % h));
    const int kind = int(rng() % 4);
    const uint32_t a = rng() & 0xffffff, b = rng() & 0xffffff;
    const uint32_t colours[5] = {a, b, uint32_t(rng() & 0xffffff), uint32_t(rng() & 0xffffff), uint32_t(rng() & 0xffffff)};
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) {
        uint32_t c = a;
        // A quarter of the pixels, at random, take the next of the five colours, which breaks up
        // the regular pattern.
        if (kind == 1) c = colours[(x * 7 + y * 3 + (rng() % 4 == 0)) % 5];
        if (kind == 2) c = ((x * 255 / w) << 16) | ((y * 255 / h) << 8) | ((x + y) & 255);
        if (kind == 3) c = rng() & 0xffffff;
        put(x, y, c);
      }
  }
  return f;
}

}  // namespace qmesh::vnc::testdec
