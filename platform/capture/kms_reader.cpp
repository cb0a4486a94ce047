/*
 * Turns what a CRTC shows into tightly packed BGRX rows, four bytes a pixel, and reports which
 * rectangle changed since the last read. A read picks an active CRTC, takes its part of the
 * framebuffer by mapping memory or through a GPU copy, compares it with the picture kept from
 * before, and then takes the cursor plane separately. The kept picture, cursor and serial live in
 * the reader, so changes have meaning only when one reader does successive reads. The cursor stays
 * out of the picture; DrawKmsCursor can blend it in afterwards.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/capture/kms.h"

namespace qmesh::platform::capture {

namespace {

// The first letter lands in the lowest byte, so 'X','R','2','4' gives 0x34325258. The uint8_t
// casts keep a negative char from smearing its sign over the higher bytes.
constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kXR24 = Fourcc('X', 'R', '2', '4');
constexpr uint32_t kAR24 = Fourcc('A', 'R', '2', '4');
constexpr uint32_t kXB24 = Fourcc('X', 'B', '2', '4');
constexpr uint32_t kAB24 = Fourcc('A', 'B', '2', '4');
constexpr uint32_t kRG16 = Fourcc('R', 'G', '1', '6');

// Larger than any display or cursor the kernel drives; bounds what a bad
// answer could make us allocate.
constexpr uint32_t kMaxSide = 16384;
constexpr uint32_t kMaxCursorSide = 512;

// Zero means the format is not handled. Picture must test for it before SpanOf, whose pitch check
// would pass for a pixel of zero bytes.
int BytesPerPixel(uint32_t format) {
  switch (format) {
    case kXR24:
    case kAR24:
    case kXB24:
    case kAB24: return 4;
    case kRG16: return 2;
    default: return 0;
  }
}

// Without the modifiers flag the modifier field is ignored and the buffer counts as linear.
bool Linear(const KmsFramebuffer& fb) { return (fb.flags & kKmsFbModifiers) == 0 || fb.modifier[0] == kKmsModLinear; }

// One row of `w` pixels from the buffer's format into BGRX.
void ConvertRow(uint32_t format, const uint8_t* src, uint8_t* dst, int w) {
  switch (format) {
    case kXR24:
    // These bytes already lie in BGRX order; the fourth is copied as found, even for XR24, where
    // it carries no meaning.
    case kAR24: std::memcpy(dst, src, size_t(w) * 4); return;
    case kXB24:
    case kAB24:
      for (int i = 0; i < w; ++i) {
        dst[4 * i] = src[4 * i + 2];
        dst[4 * i + 1] = src[4 * i + 1];
        dst[4 * i + 2] = src[4 * i];
        dst[4 * i + 3] = src[4 * i + 3];
      }
      return;
    case kRG16:
      for (int i = 0; i < w; ++i) {
        const uint16_t p = uint16_t(src[2 * i] | src[2 * i + 1] << 8);
        const uint8_t r = uint8_t((p >> 11) & 0x1f), g = uint8_t((p >> 5) & 0x3f), b = uint8_t(p & 0x1f);
        // Repeating the top bits in the low ones makes the full range reachable: 31 becomes 255,
        // 16 becomes 132, and a 6-bit green of 32 becomes 130. A plain shift would leave white at
        // 248.
        dst[4 * i] = uint8_t(b << 3 | b >> 2);
        dst[4 * i + 1] = uint8_t(g << 2 | g >> 4);
        dst[4 * i + 2] = uint8_t(r << 3 | r >> 2);
        dst[4 * i + 3] = 0xff;
      }
      return;
    default: return;
  }
}

// The bytes the part (x, y, w, h) of plane 0 of the framebuffer spans, from
// the start of its buffer; an error when the kernel's answer cannot hold it.
Result<uint64_t> SpanOf(const KmsFramebuffer& fb, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const int bpp = BytesPerPixel(fb.format);
  if (fb.width == 0 || fb.height == 0 || fb.width > kMaxSide || fb.height > kMaxSide)
    return Failf("kms: framebuffer {} has an unusable size {}x{}", fb.id, fb.width, fb.height);
  // The sums are widened because x + w could wrap in 32 bits: 0xfffffff0 + 17 would come out as 1
  // and pass.
  if (w == 0 || h == 0 || uint64_t{x} + w > fb.width || uint64_t{y} + h > fb.height)
    return Failf("kms: framebuffer {} ({}x{}) does not hold the {}x{} picture at {},{}", fb.id, fb.width, fb.height, w,
                 h, x, y);
  if (uint64_t{fb.pitches[0]} < uint64_t{fb.width} * bpp)
    return Failf("kms: framebuffer {} has pitch {} for {} pixels of {} bytes", fb.id, fb.pitches[0], fb.width, bpp);
  // The last row counts only up to the picture's right edge, since a buffer may end without that
  // row's padding. A 3x2 picture of 4-byte pixels with pitch 16 needs 16 + 12 = 28 bytes, not 32.
  // With the height capped at kMaxSide, the 64-bit product cannot overflow.
  return uint64_t{fb.offsets[0]} + uint64_t{fb.pitches[0]} * (uint64_t{y} + h - 1) + (uint64_t{x} + w) * bpp;
}

std::string RefusalText(const KmsFramebuffer& fb) {
  return fmt::format("kms: framebuffer {} is {} with modifier {:#018x} (tiled or compressed)", fb.id,
                     FourccName(fb.format), fb.modifier[0]);
}

// Gives the framebuffer back to the device on each way out of the scope, early errors included. It
// holds references, so declare it after the framebuffer it names; it is then destroyed first.
struct Released {
  KmsDevice& dev;
  const KmsFramebuffer& fb;
  ~Released() { dev.Release(fb); }
};

// The values of a plane's "type" enum property.
constexpr uint64_t kPlaneTypeCursor = 2;

std::optional<uint64_t> Find(const KmsProperties& props, const char* name) {
  const auto it = props.find(name);
  if (it == props.end()) return std::nullopt;
  return it->second;
}

}  // namespace

KmsPlane KmsPlaneOf(uint32_t id, uint32_t crtc, uint32_t fb, const KmsProperties& props) {
  KmsPlane p;
  p.id = id;
  p.crtc = crtc;
  p.fb = fb;
  // An absent "type" compares unequal to the constant, so such a plane is not taken for a cursor.
  p.cursor = Find(props, "type") == kPlaneTypeCursor;
  // CRTC_X and CRTC_Y are signed ranges: a negative value is held as its
  // 64-bit two's complement; one outside 32 bits is no position.
  auto position = [&](const char* name) -> std::optional<int32_t> {
    const auto v = Find(props, name);
    if (!v) return std::nullopt;
    const int64_t s = int64_t(*v);
    if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return int32_t(s);
  };
  auto size = [&](const char* name) -> std::optional<uint32_t> {
    const auto v = Find(props, name);
    if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return uint32_t(*v);
  };
  p.crtcX = position("CRTC_X");
  p.crtcY = position("CRTC_Y");
  p.crtcW = size("CRTC_W");
  p.crtcH = size("CRTC_H");
  const auto sx = size("SRC_X"), sy = size("SRC_Y"), sw = size("SRC_W"), sh = size("SRC_H");
  // The SRC values are 16.16 fixed point, so the shift keeps whole pixels: 0x400000 becomes 64,
  // and 0x8000, half a pixel, becomes 0. If one of the four is absent, src stays empty and Cursor
  // falls back to the whole buffer.
  if (sx && sy && sw && sh) p.src = KmsPlane::Source{*sx >> 16, *sy >> 16, *sw >> 16, *sh >> 16};
  return p;
}

std::string FourccName(uint32_t fourcc) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = char((fourcc >> (8 * i)) & 0xff);
    // One unprintable byte turns the whole code into hex. Bytes above 0x7f are caught whether char
    // is signed (they fall below 0x20) or unsigned (they exceed 0x7e).
    if (c < 0x20 || c > 0x7e) return fmt::format("{:#010x}", fourcc);
    s += c;
  }
  return s;
}

void DrawKmsCursor(std::span<uint8_t> bgrx, int w, int h, const KmsCursor& c) {
  if (w <= 0 || h <= 0 || bgrx.size() < size_t(w) * h * 4 || c.argb.size() < size_t(c.width) * c.height) return;
  // Clips the cursor to the picture. At x = -1 with width 2 the loop covers only x = 0, which
  // reads cursor column 1. The 64-bit sums keep a position near the int limit from overflowing,
  // and a cursor wholly outside leaves an empty range.
  const int64_t x0 = std::max<int64_t>(0, c.x), y0 = std::max<int64_t>(0, c.y);
  const int64_t x1 = std::min<int64_t>(w, int64_t{c.x} + c.width), y1 = std::min<int64_t>(h, int64_t{c.y} + c.height);
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) {
      const uint32_t p = c.argb[size_t(y - c.y) * c.width + size_t(x - c.x)];
      const uint32_t a = p >> 24;
      // Only an all-zero pixel can be skipped: with premultiplied colour, alpha 0 and colour bits
      // still add light.
      if (a == 0 && (p & 0xffffff) == 0) continue;
      uint8_t* d = bgrx.data() + (size_t(y) * w + size_t(x)) * 4;
      for (int k = 0; k < 3; ++k) {
        const uint32_t s = (p >> (8 * k)) & 0xff;  // blue, green, red
        // Colour is already multiplied by alpha, so only the background is scaled, rounded to
        // nearest. For 0x80 at alpha 0x80 over 100: 128 + (100 * 127 + 127) / 255 = 178. The clamp
        // catches colours larger than their alpha allows. The fourth byte of the picture is left
        // as it was.
        d[k] = uint8_t(std::min<uint32_t>(255, s + (d[k] * (255 - a) + 127) / 255));
      }
    }
  }
}

struct KmsReader::Impl {
  std::unique_ptr<KmsDevice> dev;
  std::unique_ptr<KmsGpuCopy> gpu;
  // The last picture read successfully, packed as prevW * prevH * 4 bytes; Compare alone updates
  // it.
  std::vector<uint8_t> prev;
  int prevW = 0, prevH = 0;
  std::optional<KmsCursor> cursor;
  // Rises when a cursor's shape differs from the one in the previous read, and also when a cursor
  // reappears after a read without one.
  uint64_t cursorSerial = 0;
  std::vector<uint8_t> scratch;

  // Takes the first usable CRTC in the device's order. One that cannot be queried is skipped; only
  // a failed listing or no match is an error. The size limits here bound the buffer ReadInto
  // allocates.
  Result<KmsCrtc> Active() {
    QM_TRY(const auto ids, dev->Crtcs());
    for (const uint32_t id : ids) {
      auto c = dev->Crtc(id);
      if (!c) continue;
      if (c->modeValid && c->fb != 0 && c->modeWidth > 0 && c->modeHeight > 0 && c->modeWidth <= kMaxSide &&
          c->modeHeight <= kMaxSide)
        return *c;
    }
    return Fail("kms: no CRTC shows a picture");
  }

  // Fills dst (rows of 4*w) with the CRTC's part of the framebuffer.
  Status Picture(const KmsCrtc& crtc, std::span<uint8_t> dst) {
    QM_TRY(const auto fb, dev->Framebuffer(crtc.fb));
    Released release{*dev, fb};
    const uint32_t w = crtc.modeWidth, h = crtc.modeHeight;
    if (!Linear(fb)) {
      if (!gpu) return Failf("{}: it cannot be read as pixels and no GPU copy is available", RefusalText(fb));
      // SpanOf is not used on this path, so its bounds are checked here, before the resize; they
      // cap scratch at 16384 * 16384 * 4 bytes, 1 GiB.
      if (fb.width > kMaxSide || fb.height > kMaxSide || uint64_t{crtc.x} + w > fb.width ||
          uint64_t{crtc.y} + h > fb.height)
        return Failf("kms: framebuffer {} ({}x{}) does not hold the {}x{} picture at {},{}", fb.id, fb.width,
                     fb.height, w, h, crtc.x, crtc.y);
      scratch.resize(size_t{fb.width} * fb.height * 4);
      if (auto st = gpu->ToLinear(*dev, fb, scratch); !st)
        return Failf("{}: the GPU copy failed: {}", RefusalText(fb), st.error());
      // The GPU copy yields the whole framebuffer with no padding, so source rows are fb.width
      // pixels apart while dst rows are w apart.
      for (uint32_t row = 0; row < h; ++row)
        std::memcpy(dst.data() + size_t{row} * w * 4, scratch.data() + (size_t{crtc.y + row} * fb.width + crtc.x) * 4,
                    size_t{w} * 4);
      return Ok();
    }
    if (BytesPerPixel(fb.format) == 0)
      return Failf("kms: framebuffer {} is {} (modifier {:#018x}), a format this reader does not handle", fb.id,
                   FourccName(fb.format), fb.modifier[0]);
    QM_TRY(const uint64_t need, SpanOf(fb, crtc.x, crtc.y, w, h));
    if (fb.handles[0] == 0)
      return Failf("kms: framebuffer {} came without a handle (reading it needs CAP_SYS_ADMIN)", fb.id);
    QM_TRY(const auto map, dev->Map(fb.handles[0], need));
    const auto bytes = map->Bytes();
    // The mapping may come back shorter than asked; the row pointers below rely on need bytes
    // being there.
    if (bytes.size() < need)
      return Failf("kms: framebuffer {} maps {} bytes, its picture needs {}", fb.id, bytes.size(), need);
    const int bpp = BytesPerPixel(fb.format);
    for (uint32_t row = 0; row < h; ++row) {
      const uint8_t* src = bytes.data() + fb.offsets[0] + uint64_t{fb.pitches[0]} * (crtc.y + row) + uint64_t{crtc.x} * bpp;
      ConvertRow(fb.format, src, dst.data() + size_t{row} * w * 4, int(w));
    }
    return Ok();
  }

  // Gives the bounding box of differing pixels, right and bottom exclusive, or nothing when the
  // pictures match. A new size, as on the first read, reports the whole picture. Fourth bytes are
  // compared too, so a change in padding counts.
  std::optional<KmsRect> Compare(std::span<const uint8_t> now, int w, int h) {
    const size_t size = size_t(w) * h * 4;
    if (w != prevW || h != prevH || prev.size() != size) {
      prev.assign(now.begin(), now.begin() + ptrdiff_t(size));
      prevW = w;
      prevH = h;
      return KmsRect{0, 0, w, h};
    }
    const size_t rowBytes = size_t(w) * 4;
    int top = -1, bottom = -1, left = w, right = 0;
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = now.data() + y * rowBytes;
      const uint8_t* b = prev.data() + y * rowBytes;
      if (std::memcmp(a, b, rowBytes) == 0) continue;
      if (top < 0) top = y;
      bottom = y;
      // The row is known to differ, so the left scan stops before w and the right scan stops after
      // l. Changes at (5,2) and (2,3) give columns 5..6 and 2..3, which merge into {2, 2, 6, 4}.
      int l = 0;
      while (l < w && std::memcmp(a + 4 * l, b + 4 * l, 4) == 0) ++l;
      int r = w;
      while (r > l && std::memcmp(a + 4 * (r - 1), b + 4 * (r - 1), 4) == 0) --r;
      left = std::min(left, l);
      right = std::max(right, r);
      std::memcpy(prev.data() + y * rowBytes, a, rowBytes);
    }
    if (top < 0) return std::nullopt;
    return KmsRect{left, top, right, bottom + 1};
  }

  // The cursor plane of the CRTC, when it shows a picture this reader can
  // take at a position the kernel lists; a cursor it cannot read or place is
  // left out (and why, in leftOut) rather than failing the read or being
  // drawn at a corner.
  std::optional<KmsCursor> Cursor(const KmsCrtc& crtc, std::string& leftOut) {
    auto planes = dev->Planes();
    if (!planes) return std::nullopt;
    for (const auto& p : *planes) {
      if (!p.cursor || p.crtc != crtc.id || p.fb == 0) continue;
      // Returning through this ends the search: the first matching plane decides, and later ones
      // are not tried.
      auto out = [&](std::string why) -> std::optional<KmsCursor> {
        leftOut = fmt::format("kms: the cursor plane {} (framebuffer {}) is left out: {}", p.id, p.fb, why);
        return std::nullopt;
      };
      if (!p.crtcX || !p.crtcY)
        return out("the kernel lists no position for it (CRTC_X, CRTC_Y; it lists them to a client with the atomic cap)");
      auto fb = dev->Framebuffer(p.fb);
      if (!fb) return out(fb.error().message());
      Released release{*dev, *fb};
      if (!Linear(*fb) || (fb->format != kAR24 && fb->format != kXR24) || fb->width > kMaxCursorSide ||
          fb->height > kMaxCursorSide || fb->handles[0] == 0)
        return out(fmt::format("{} {}x{} with modifier {:#018x}{}", FourccName(fb->format), fb->width, fb->height,
                               fb->modifier[0], fb->handles[0] == 0 ? ", no handle" : ""));
      // The part of the buffer it shows (the whole buffer when the kernel
      // lists none), unscaled: a cursor plane does not scale.
      const KmsPlane::Source part = p.src.value_or(KmsPlane::Source{0, 0, fb->width, fb->height});
      if (part.w == 0 || part.h == 0 || uint64_t{part.x} + part.w > fb->width ||
          uint64_t{part.y} + part.h > fb->height)
        return out(fmt::format("it shows {}x{} at {},{} of a {}x{} buffer", part.w, part.h, part.x, part.y, fb->width,
                               fb->height));
      if ((p.crtcW && *p.crtcW != part.w) || (p.crtcH && *p.crtcH != part.h))
        return out(fmt::format("it scales {}x{} to {}x{}", part.w, part.h, p.crtcW.value_or(part.w),
                               p.crtcH.value_or(part.h)));
      auto need = SpanOf(*fb, part.x, part.y, part.w, part.h);
      if (!need) return out(need.error().message());
      auto map = dev->Map(fb->handles[0], *need);
      if (!map) return out(map.error().message());
      const auto bytes = (*map)->Bytes();
      if (bytes.size() < *need) return out(fmt::format("it maps {} bytes of {}", bytes.size(), *need));
      KmsCursor c;
      c.width = int(part.w);
      c.height = int(part.h);
      c.x = *p.crtcX;
      c.y = *p.crtcY;
      c.argb.resize(size_t{part.w} * part.h);
      for (uint32_t y = 0; y < part.h; ++y) {
        const uint8_t* src =
            bytes.data() + fb->offsets[0] + uint64_t{fb->pitches[0]} * (part.y + y) + uint64_t{part.x} * 4;
        // On a little-endian machine the bytes B, G, R, A load as 0xAARRGGBB: 1, 2, 3, 0xff become
        // 0xff030201.
        std::memcpy(c.argb.data() + size_t{y} * part.w, src, size_t{part.w} * 4);
        // XR24 has no alpha, and a stray zero in its fourth byte would make DrawKmsCursor treat
        // the pixel as see-through.
        if (fb->format == kXR24)
          for (uint32_t x = 0; x < part.w; ++x) c.argb[size_t{y} * part.w + x] |= 0xff000000u;
      }
      return c;
    }
    return std::nullopt;
  }
};

// The device is required. A null gpu is allowed, and Picture then refuses framebuffers that are
// not linear.
KmsReader::KmsReader(std::unique_ptr<KmsDevice> dev, std::unique_ptr<KmsGpuCopy> gpu)
    : impl_(std::make_unique<Impl>()) {
  impl_->dev = std::move(dev);
  impl_->gpu = std::move(gpu);
}
// Defined here because destroying impl_ needs the complete Impl type.
KmsReader::~KmsReader() = default;

Result<std::pair<int, int>> KmsReader::Size() {
  QM_TRY(const auto crtc, impl_->Active());
  return std::pair<int, int>{int(crtc.modeWidth), int(crtc.modeHeight)};
}

// The CRTC is looked up afresh, so the mode may differ from what an earlier Size returned; hence
// the check of dst against the current size. A larger dst is fine, and only its first w * h * 4
// bytes are written.
Result<KmsRead> KmsReader::ReadInto(std::span<uint8_t> dst) {
  QM_TRY(const auto crtc, impl_->Active());
  const int w = int(crtc.modeWidth), h = int(crtc.modeHeight);
  const size_t size = size_t(w) * h * 4;
  if (dst.size() < size) return Failf("kms: {}x{} picture does not fit {} bytes", w, h, dst.size());
  // Read into our own buffer first, so that a failed read leaves dst alone.
  std::vector<uint8_t> pic(size);
  QM_CHECK(impl_->Picture(crtc, pic));
  std::memcpy(dst.data(), pic.data(), size);
  KmsRead out;
  out.width = w;
  out.height = h;
  // Runs only after a successful Picture, so a failed read leaves the kept picture alone and the
  // next good read is compared with the last good one.
  out.changed = impl_->Compare(pic, w, h);
  auto cursor = impl_->Cursor(crtc, out.cursorLeftOut);
  // Position is left out on purpose of the comparison: a cursor that merely moves keeps its serial
  // and does not set cursorChanged.
  const bool same = cursor && impl_->cursor && cursor->width == impl_->cursor->width &&
                    cursor->height == impl_->cursor->height && cursor->argb == impl_->cursor->argb;
  if (cursor) {
    if (!same) ++impl_->cursorSerial;
    cursor->serial = impl_->cursorSerial;
  }
  out.cursorChanged = cursor.has_value() != impl_->cursor.has_value() || (cursor && !same);
  impl_->cursor = cursor;
  out.cursor = std::move(cursor);
  return out;
}

}  // namespace qmesh::platform::capture
