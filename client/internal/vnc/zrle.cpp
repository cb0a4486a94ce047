// ZRLE (encoding 16): 64 x 64 tiles, each in the smallest of five forms by
// estimate, all through one level-1 zlib stream for the whole connection.
#include <cstring>

#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {

namespace {

// Drops the fourth byte, so a colour is at most 0xFFFFFF and can never equal TileIndex::kEmpty.
inline uint32_t RGBAt(const uint8_t* p) { return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// Colour to palette index for at most 128 colours.
struct TileIndex {
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  // At most 128 of the 512 slots are ever filled, so a probe in Slot always meets its colour or an
  // empty slot and ends.
  uint32_t keys[512];
  uint8_t vals[512];
  // Setting all bytes to 0xFF makes every key kEmpty. `vals` stays uninitialised and may be read
  // only where the key is present.
  void Clear() { std::memset(keys, 0xFF, sizeof keys); }
  // The slot of c: keys[slot] is c or empty.
  unsigned Slot(uint32_t c) const {
    // The shift keeps the top 9 bits of the product, a slot from 0 to 511; collisions move on to
    // the next slot and wrap at the end.
    unsigned h = (c * 2654435761u) >> 23;
    while (keys[h] != kEmpty && keys[h] != c) h = (h + 1) & 511;
    return h;
  }
};

// Builds the tile's colours and palette; `ix` (when given) learns the index
// of each palette colour.
void BuildTilePalette(const BGRAFrame& f, const Rect& t, std::vector<uint32_t>& px, std::vector<uint32_t>& palette,
                      TileIndex* ix) {
  TileIndex local;
  TileIndex& m = ix ? *ix : local;
  m.Clear();
  px.resize(size_t(t.Area()));
  palette.clear();
  size_t k = 0;
  uint32_t last = TileIndex::kEmpty;
  for (int y = t.y0; y < t.y1; y++) {
    const uint8_t* p = f.Pix.data() + size_t(y) * f.Stride + size_t(t.x0) * 4;
    for (int x = t.x0; x < t.x1; x++, p += 4) {
      const uint32_t c = RGBAt(p);
      px[k++] = c;
      // A repeat of the last colour needs no lookup. At 128 colours the palette stops growing
      // while `px` is still filled, so a size of 128 means "128 or more" and the index may lack
      // colours of the tile.
      if (c == last || palette.size() >= 128) continue;
      last = c;
      const unsigned s = m.Slot(c);
      if (m.keys[s] == TileIndex::kEmpty) {
        m.keys[s] = c;
        m.vals[s] = uint8_t(palette.size());
        palette.push_back(c);
      }
    }
  }
}

}  // namespace

// Needs r >= 1. Each 255 means that more follows, and the last byte is always below 255, which
// ends the length: 256 becomes 255, 0.
void writeRunLength(std::vector<uint8_t>& out, int r) {
  int v = r - 1;
  while (v >= 255) {
    out.push_back(255);
    v -= 255;
  }
  out.push_back(uint8_t(v));
}

void tilePaletteBGRA(const BGRAFrame& f, const Rect& t, std::vector<uint32_t>& px, std::vector<uint32_t>& palette) {
  BuildTilePalette(f, t, px, palette, nullptr);
}

zrleEncoder::zrleEncoder(Deflate deflate) : zw(newZlibStream(1, std::move(deflate))) {}
zrleEncoder::~zrleEncoder() { (void)Close(); }  // a destructor has no one to tell

Status zrleEncoder::Close() {
  if (zw) (void)zw->Close();  // a stream's end has nothing left to report
  return Ok();
}

// Frees memory only; the deflate state stays, because the client's inflater continues the same
// stream. Swapping with an empty vector gives the capacity back, which clear() would not.
void zrleEncoder::ReleaseScratch() {
  std::vector<uint8_t>().swap(raw_);
  std::vector<uint32_t>().swap(px_);
  std::vector<uint32_t>().swap(palette_);
  if (zw) zw->ReleaseScratch();
}

void zrleEncoder::CPixel(std::vector<uint8_t>& raw, uint32_t rgb) const {
  if (wp_.pt.Identity()) {
    raw.push_back(uint8_t(rgb));
    raw.push_back(uint8_t(rgb >> 8));
    raw.push_back(uint8_t(rgb >> 16));
    return;
  }
  const size_t at = raw.size();
  wp_.pt.AppendSolid(raw, uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16));
  if (wp_.zrleCPixel == 3 && wp_.pt.BytesPerPixel() == 4) {
    // With offset 1 the four bytes a b c d become b c d. The ranges overlap, hence memmove.
    if (wp_.zrleOffset == 1) std::memmove(raw.data() + at, raw.data() + at + 1, 3);
    raw.resize(at + 3);
  }
}

void zrleEncoder::EncodeTile(std::vector<uint8_t>& raw, const BGRAFrame& f, const Rect& t) {
  TileIndex ix;
  BuildTilePalette(f, t, px_, palette_, &ix);
  const int w = t.W(), h = t.H();
  const int64_t n = int64_t(palette_.size());
  if (n == 1) {
    raw.push_back(1);
    CPixel(raw, palette_[0]);
    return;
  }
  const int64_t cp = wp_.zrleCPixel;
  // Both estimates start with the byte that names the form, and have to match what the switch
  // below writes, or the choice is no longer the smallest.
  int64_t plain = 1, palRle = cp * n + 1;
  const size_t np = px_.size();
  for (size_t i = 0; i < np;) {
    size_t j = i + 1;
    while (j < np && px_[j] == px_[i]) j++;
    const int64_t r = int64_t(j - i);
    // A run of 300 costs the colour, one length byte and (300 - 1) / 255 = 1 more, as
    // writeRunLength produces.
    plain += cp + 1 + (r - 1) / 255;
    palRle += r == 1 ? 1 : 2 + (r - 1) / 255;
    i = j;
  }
  const int64_t rawSize = cp * w * h + 1;
  int bits = 0;
  if (n >= 2 && n <= 16) bits = n == 2 ? 1 : n <= 4 ? 2 : 4;
  enum Form { kRaw, kPlain, kPacked, kPalRle } form = kRaw;
  // The comparisons are strict, so a tie keeps the form tried earlier. Two pixels of two colours
  // at 3 bytes each: raw 7, plain 9, packed 8, palette RLE 9, so raw stays.
  int64_t best = rawSize;
  if (plain < best) form = kPlain, best = plain;
  if (bits) {
    // Each row is padded to whole bytes: 36 pixels at 1 bit take (36 + 7) / 8 = 5 bytes.
    const int64_t packed = cp * n + int64_t(h) * ((w * bits + 7) / 8) + 1;
    if (packed < best) form = kPacked, best = packed;
  }
  // The form byte is 128 + n, so 127 is the most that fits. The limit also rules out a palette cut
  // off at 128, for which index() could find no entry.
  if (n >= 2 && n <= 127 && palRle < best) form = kPalRle, best = palRle;

  auto index = [&](uint32_t c) { return ix.vals[ix.Slot(c)]; };
  switch (form) {
    case kRaw:
      raw.push_back(0);
      if (wp_.pt.Identity()) {
        for (uint32_t c : px_) {
          raw.push_back(uint8_t(c));
          raw.push_back(uint8_t(c >> 8));
          raw.push_back(uint8_t(c >> 16));
        }
      } else {
        for (uint32_t c : px_) CPixel(raw, c);
      }
      break;
    case kPlain:
      raw.push_back(128);
      for (size_t i = 0; i < np;) {
        size_t j = i + 1;
        while (j < np && px_[j] == px_[i]) j++;
        CPixel(raw, px_[i]);
        writeRunLength(raw, int(j - i));
        i = j;
      }
      break;
    case kPacked: {
      raw.push_back(uint8_t(n));
      for (uint32_t c : palette_) CPixel(raw, c);
      for (int y = 0; y < h; y++) {
        uint8_t acc = 0;
        int used = 0;
        for (int x = 0; x < w; x++) {
          // The leftmost pixel takes the highest bits. `bits` is 1, 2 or 4 and divides 8, so an
          // index never straddles two bytes.
          acc = uint8_t(acc | index(px_[size_t(y) * w + x]) << (8 - bits - used));
          used += bits;
          if (used == 8) {
            raw.push_back(acc);
            acc = 0;
            used = 0;
          }
        }
        if (used) raw.push_back(acc);
      }
      break;
    }
    case kPalRle:
      raw.push_back(uint8_t(128 + n));
      for (uint32_t c : palette_) CPixel(raw, c);
      for (size_t i = 0; i < np;) {
        size_t j = i + 1;
        while (j < np && px_[j] == px_[i]) j++;
        const uint8_t k = index(px_[i]);
        if (j - i == 1) {
          raw.push_back(k);
        } else {
          // Indices stay below 127, which leaves the top bit free to say that a length follows.
          raw.push_back(uint8_t(k | 128));
          writeRunLength(raw, int(j - i));
        }
        i = j;
      }
      break;
  }
}

Status zrleEncoder::EncodeRectBGRA(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r) {
  raw_.clear();
  for (int y = r.y0; y < r.y1; y += 64) {
    for (int x = r.x0; x < r.x1; x += 64) {
      EncodeTile(raw_, f, Rect{x, y, std::min(x + 64, r.x1), std::min(y + 64, r.y1)});
    }
  }
  // The stream appends to its output, so leftovers of an earlier rectangle have to go before the
  // first write.
  zw->out.clear();
  if (auto n = zw->Write(raw_.data(), raw_.size()); !n) {
    return Fail(Wrapf(n.error(), "zrle deflate write: {}", n.error().message()));
  }
  // The sync flush brings out all data of this rectangle, so the client can decode it without
  // waiting for the next, and keeps the stream's history. `out` is untouched until it succeeds, so
  // on failure the caller gets back just what it passed in.
  if (Status s = zw->Flush(); !s) return Fail(Wrapf(s.error(), "zrle deflate flush: {}", s.error().message()));
  const uint32_t len = uint32_t(zw->out.size());
  out.push_back(uint8_t(len >> 24));
  out.push_back(uint8_t(len >> 16));
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len));
  out.insert(out.end(), zw->out.begin(), zw->out.end());
  zw->out.clear();
  return Ok();
}

}  // namespace qmesh::vnc
