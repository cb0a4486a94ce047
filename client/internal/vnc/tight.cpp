// Tight (encoding 7): per rectangle a fill, a JPEG, a palette or plain
// pixels, through zlib streams 0 and 1 that live as long as the connection.
// Rectangles are cut into columns of at most 2048 pixels and bands of at
// most 1 MiB of pixel data, each with its own header.
#include <cstdio>  // jpeglib.h wants FILE and size_t declared first
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {

namespace {

constexpr uint8_t kCtlFill = 0x80, kCtlJpeg = 0x90, kCtlBasic = 0x00, kCtlFilter = 0x50, kFilterPalette = 0x01;
constexpr size_t kJpegCap = 2'097'152;

inline uint32_t RGBAt(const uint8_t* p) { return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
inline const uint8_t* PixAt(const BGRAFrame& f, int x, int y) {
  return f.Pix.data() + size_t(y) * f.Stride + size_t(x) * 4;
}

// Rectangles up to this size get Huffman tables of their own: a quarter to
// a third fewer bytes for a second pass over the coefficients, about a
// millisecond here; for a whole screen at 30 fps that pass would cost more
// than the link saves, so those take the standard tables.
constexpr int64_t kJpegOwnTablesMaxArea = 640 * 480;

// Larger photographic rectangles go as bands of whole 16-row blocks, each a
// JPEG of its own, compressed at once on as many threads: a full screen
// reaches the viewer in a fraction of the time one compressor needs.
constexpr int64_t kJpegBandsMinArea = 1024 * 768 + 1;

// Palette rectangles from this size on are worth cutting around a few
// pixels of other colours.
constexpr int64_t kSplitMinArea = 4096;

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jb;
  char msg[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  std::longjmp(e->jb, 1);
}

// Writes into a fixed room; running out of it is an error (the room is the
// worst case already).
struct JpegRoom {
  jpeg_destination_mgr mgr;
  uint8_t* buf;
  size_t cap;
};

void RoomInit(j_compress_ptr c) {
  auto* d = reinterpret_cast<JpegRoom*>(c->dest);
  d->mgr.next_output_byte = d->buf;
  d->mgr.free_in_buffer = d->cap;
}

boolean RoomFull(j_compress_ptr c) {
  c->err->msg_code = JERR_BUFFER_SIZE;
  (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
  return FALSE;
}

void RoomTerm(j_compress_ptr) {}

// A baseline JPEG of the BGRX pixels with Huffman tables of its own;
// returns its size, or 0 with `why` set. No object with a destructor lives
// in this frame (the library's errors long-jump here).
size_t JpegOwnTables(const uint8_t* px, int w, int h, int stride, int quality, bool full, uint8_t* buf, size_t cap,
                     char* why) {
  jpeg_compress_struct ci;
  JpegErr err;
  JpegRoom room;
  ci.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  if (setjmp(err.jb) != 0) {
    std::memcpy(why, err.msg, sizeof err.msg);
    jpeg_destroy_compress(&ci);
    return 0;
  }
  jpeg_create_compress(&ci);
  room.mgr.init_destination = RoomInit;
  room.mgr.empty_output_buffer = RoomFull;
  room.mgr.term_destination = RoomTerm;
  room.buf = buf;
  room.cap = cap;
  ci.dest = &room.mgr;
  ci.image_width = JDIMENSION(w);
  ci.image_height = JDIMENSION(h);
  ci.input_components = 4;
  ci.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&ci);
  jpeg_set_quality(&ci, quality, TRUE);
  ci.optimize_coding = TRUE;
  if (full) ci.comp_info[0].h_samp_factor = ci.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&ci, TRUE);
  while (ci.next_scanline < ci.image_height) {
    JSAMPROW rows[16];
    JDIMENSION n = 0;
    for (; n < 16 && ci.next_scanline + n < ci.image_height; n++) {
      rows[n] = const_cast<JSAMPROW>(px + size_t(ci.next_scanline + n) * size_t(stride));
    }
    jpeg_write_scanlines(&ci, rows, n);
  }
  jpeg_finish_compress(&ci);
  const size_t size = cap - room.mgr.free_in_buffer;
  jpeg_destroy_compress(&ci);
  return size;
}

}  // namespace

int tightJpegQualityFor(int level) {
  static constexpr int kQ[] = {4, 10, 20, 30, 40, 50, 60, 70, 80, 95};
  return level >= 0 && level <= 9 ? kQ[level] : 75;
}

int tightBandHeight(int w, int h) {
  if (w <= 0) return h;
  const int r = 1'048'576 / (3 * w);
  if (r >= h) return h;
  if (r < 1) return 1;
  if (r >= 16) return r / 16 * 16;
  return r;
}

Status writeTightLength(std::vector<uint8_t>& out, size_t n) {
  if (n > 2'097'151) return Failf("tight: length {} exceeds varint max (2^21-1)", n);
  if (n < 128) {
    out.push_back(uint8_t(n));
  } else if (n < 16'384) {
    out.push_back(uint8_t(n | 0x80));
    out.push_back(uint8_t(n >> 7));
  } else {
    out.push_back(uint8_t(n | 0x80));
    out.push_back(uint8_t((n >> 7) | 0x80));
    out.push_back(uint8_t(n >> 14));
  }
  return Ok();
}

bool tightLooksPhotographic(const BGRAFrame& f, const Rect& r) {
  const int w = r.W(), h = r.H();
  if (w < 2 || h <= 0) return true;
  const int step = std::max(1, h / 24);
  int64_t cmp = 0, diff = 0;
  for (int y = 0; y < h; y += step) {
    const uint8_t* p = PixAt(f, r.x0, r.y0 + y);
    for (int x = 1; x < w; x++) {
      cmp++;
      diff += p[x * 4] != p[(x - 1) * 4];
    }
  }
  if (cmp == 0) return true;
  return diff * 100 / cmp >= 25;
}

namespace {

// The palette scan: colours in first-seen order, and when `idx` is given one
// index byte per pixel; false at the 257th colour. Every pixel is looked up
// (text changes colour every few pixels, so a "same as the last" test would
// mostly mispredict); a miss is rare once the colours have been seen.
bool PaletteScan(const BGRAFrame& f, const Rect& r, std::vector<uint32_t>& colours, uint8_t* idx) {
  colours.clear();
  if (r.Empty()) return false;
  constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  uint32_t keys[1024];
  uint8_t vals[1024];
  std::memset(keys, 0xFF, sizeof keys);
  for (int y = r.y0; y < r.y1; y++) {
    const uint8_t* p = PixAt(f, r.x0, y);
    for (int x = r.x0; x < r.x1; x++, p += 4) {
      const uint32_t c = RGBAt(p);
      uint32_t h = (c * 2654435761u) >> 22;
      if (keys[h] != c) [[unlikely]] {
        while (keys[h] != kEmpty && keys[h] != c) h = (h + 1) & 1023;
        if (keys[h] == kEmpty) {
          if (colours.size() == 256) return false;
          keys[h] = c;
          vals[h] = uint8_t(colours.size());
          colours.push_back(c);
        }
      }
      if (idx != nullptr) *idx++ = vals[h];
    }
  }
  return true;
}

}  // namespace

bool tightPaletteBuild(const BGRAFrame& f, const Rect& r, std::vector<uint32_t>& colours, std::vector<uint8_t>& idx) {
  idx.clear();
  if (r.Empty()) {
    colours.clear();
    return false;
  }
  idx.resize(size_t(r.Area()));
  return PaletteScan(f, r, colours, idx.data());
}

tightEncoder::tightEncoder(Deflate deflate) : deflate_(std::move(deflate)) {}
tightEncoder::~tightEncoder() { (void)Close(); }  // a destructor has no one to tell

void tightEncoder::SetPixelFormat(const PixelFormat& pf) { wp_ = WirePixels(pf); }

Status tightEncoder::Close() {
  for (auto& s : z) {
    if (s) {
      (void)s->Close();  // a stream's end has nothing left to report
      s.reset();
    }
  }
  if (tj_ != nullptr) {
    tjDestroy(tj_);
    tj_ = nullptr;
  }
  for (auto& h : bandTj_) {
    if (h != nullptr) tjDestroy(h);
    h = nullptr;
  }
  return Ok();
}

void tightEncoder::ReleaseScratch() {
  std::vector<uint8_t>().swap(raw_);
  std::vector<uint8_t>().swap(idx_);
  std::vector<uint32_t>().swap(colours_);
  jpegScratch_ = platform::heap::PageBuffer();
  for (auto& b : bandScratch_) b = platform::heap::PageBuffer();
  for (auto& s : z) {
    if (s) s->ReleaseScratch();
  }
}

zlibStream* tightEncoder::Stream(int i) {
  if (!z[i]) {
    if (snappedCompressLevel < 0) {
      snappedCompressLevel = compressLevelHint >= 0 && compressLevelHint <= 9 ? compressLevelHint : 3;
    }
    z[i] = newZlibStream(snappedCompressLevel, deflate_);
  }
  return z[i].get();
}

void tightEncoder::PutPixel(std::vector<uint8_t>& out, uint32_t rgb) const {
  if (wp_.tight24) {
    out.push_back(uint8_t(rgb >> 16));
    out.push_back(uint8_t(rgb >> 8));
    out.push_back(uint8_t(rgb));
    return;
  }
  wp_.pt.AppendSolid(out, uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16));
}

Status tightEncoder::DataBlock(std::vector<uint8_t>& out, int stream) {
  if (raw_.size() < 12) {
    out.insert(out.end(), raw_.begin(), raw_.end());
    return Ok();
  }
  zlibStream* s = Stream(stream);
  usedStreams_ |= uint8_t(1u << stream);
  s->out.clear();
  if (auto n = s->Write(raw_.data(), raw_.size()); !n) {
    return Fail(Wrapf(n.error(), "tight stream-{} write: {}", stream, n.error().message()));
  }
  if (Status st = s->Flush(); !st) return Fail(Wrapf(st.error(), "tight stream-{} flush: {}", stream, st.error().message()));
  if (Status st = writeTightLength(out, s->out.size()); !st) return Fail(Wrap(st.error(), "tight"));
  out.insert(out.end(), s->out.begin(), s->out.end());
  s->out.clear();
  return Ok();
}

Status tightEncoder::EncodePalette(std::vector<uint8_t>& out, const BGRAFrame&, const Rect& r) {
  raw_.clear();
  const int w = r.W(), h = r.H();
  if (colours_.size() == 2) {
    const size_t rowBytes = size_t(w + 7) / 8;
    raw_.assign(rowBytes * h, 0);
    // Indices are 0 or 1: eight of them make a byte, most significant first.
    for (int y = 0; y < h; y++) {
      const uint8_t* in = idx_.data() + size_t(y) * w;
      uint8_t* o = raw_.data() + size_t(y) * rowBytes;
      int x = 0;
      for (; x + 8 <= w; x += 8, in += 8) {
        *o++ = uint8_t(in[0] << 7 | in[1] << 6 | in[2] << 5 | in[3] << 4 | in[4] << 3 | in[5] << 2 | in[6] << 1 | in[7]);
      }
      for (int b = 7; x < w; x++, b--) *o |= uint8_t(*in++ << b);
    }
  } else {
    raw_.assign(idx_.begin(), idx_.end());
  }
  out.push_back(uint8_t(kCtlFilter | TakeResets()));
  out.push_back(kFilterPalette);
  out.push_back(uint8_t(colours_.size() - 1));
  for (uint32_t c : colours_) PutPixel(out, c);
  return DataBlock(out, 1);
}

Status tightEncoder::EncodeBasic(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r) {
  raw_.clear();
  const int w = r.W();
  if (wp_.tight24) {
    raw_.resize(size_t(w) * r.H() * 3);
    uint8_t* o = raw_.data();
    for (int y = r.y0; y < r.y1; y++) {
      const uint8_t* p = PixAt(f, r.x0, y);
      for (int x = 0; x < w; x++, p += 4) {
        *o++ = p[2];
        *o++ = p[1];
        *o++ = p[0];
      }
    }
  } else {
    for (int y = r.y0; y < r.y1; y++) wp_.pt.Append(raw_, PixAt(f, r.x0, y), w);
  }
  out.push_back(uint8_t(kCtlBasic | TakeResets()));
  return DataBlock(out, 0);
}

namespace {

// Where the colours other than a palette's two commonest lie: their
// bounding box, empty when there are none.
Rect OtherColoursBox(const std::vector<uint8_t>& idx, const Rect& r, size_t colours) {
  std::array<uint32_t, 256> count{};
  for (uint8_t i : idx) count[i]++;
  uint8_t a = 0, b = 1;
  if (count[b] > count[a]) std::swap(a, b);
  for (size_t i = 2; i < colours; i++) {
    if (count[i] > count[a]) {
      b = a;
      a = uint8_t(i);
    } else if (count[i] > count[b]) {
      b = uint8_t(i);
    }
  }
  const int w = r.W();
  Rect box{r.x1, r.y1, r.x0, r.y0};
  for (int y = 0; y < r.H(); y++) {
    const uint8_t* row = idx.data() + size_t(y) * w;
    int first = -1, last = -1;
    for (int x = 0; x < w; x++) {
      if (row[x] != a && row[x] != b) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) continue;
    box.x0 = std::min(box.x0, r.x0 + first);
    box.x1 = std::max(box.x1, r.x0 + last + 1);
    box.y0 = std::min(box.y0, r.y0 + y);
    box.y1 = r.y0 + y + 1;
  }
  return box.Empty() ? Rect{} : box;
}

}  // namespace

Result<int> tightEncoder::EncodeBand(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r) {
  const uint8_t* first = PixAt(f, r.x0, r.y0);
  bool fill = true;
  for (int y = r.y0; y < r.y1 && fill; y++) {
    const uint8_t* p = PixAt(f, r.x0, y);
    for (int x = r.x0; x < r.x1; x++, p += 4) {
      if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2]) {
        fill = false;
        break;
      }
    }
  }
  if (fill) {
    out.push_back(uint8_t(kCtlFill | TakeResets()));
    PutPixel(out, RGBAt(first));
    return 1;
  }
  if (r.Area() >= 16 && tightPaletteBuild(f, r, colours_, idx_)) {
    // Two colours go at one bit a pixel, more at eight. Text with a few
    // pixels of other colours in one place (a cursor, an icon) goes as that
    // place and the two-colour rest around it.
    if (colours_.size() > 2 && r.Area() >= kSplitMinArea) {
      const Rect box = OtherColoursBox(idx_, r, colours_.size());
      if (!box.Empty() && box.Area() * 4 <= r.Area()) {
        out.resize(out.size() - 12);  // r's header: each part gets its own
        const Rect parts[] = {{r.x0, r.y0, r.x1, box.y0},
                              {r.x0, box.y0, box.x0, box.y1},
                              box,
                              {box.x1, box.y0, r.x1, box.y1},
                              {r.x0, box.y1, r.x1, r.y1}};
        int count = 0;
        for (const Rect& p : parts) {
          if (p.Empty()) continue;
          writeRectHeader(out, p, kEncTight);
          QM_TRY(const int n, EncodeBand(out, f, p));
          count += n;
        }
        return count;
      }
    }
    QM_CHECK(EncodePalette(out, f, r));
    return 1;
  }
  QM_CHECK(EncodeBasic(out, f, r));
  return 1;
}

namespace {

// Room of at least `need` bytes. The worst case is several times the usual
// JPEG: the room is left untouched, so only the bytes written take memory.
bool EnsureRoom(platform::heap::PageBuffer& room, size_t need) {
  if (room.size() < need) room = platform::heap::PageBuffer(need);
  return !room.empty();
}

// A JPEG with the standard tables into `room` (its compressor made on first
// use): its length, or 0 with the reason in `why`.
unsigned long CompressStandard(void*& tj, platform::heap::PageBuffer& room, const BGRAFrame& f, const Rect& r,
                               int quality, int samp, std::string& why) {
  if (tj == nullptr) tj = tjInitCompress();
  if (tj == nullptr) {
    why = tjGetErrorStr2(nullptr);
    return 0;
  }
  if (!EnsureRoom(room, tjBufSize(r.W(), r.H(), samp))) {
    why = "no memory for the output";
    return 0;
  }
  unsigned char* buf = room.data();
  unsigned long size = room.size();
  if (tjCompress2(tj, PixAt(f, r.x0, r.y0), r.W(), f.Stride, r.H(), TJPF_BGRX, &buf, &size, samp, quality,
                  TJFLAG_NOREALLOC) != 0) {
    why = tjGetErrorStr2(tj);
    return 0;
  }
  return size;
}

Error JpegError(std::string_view why) { return Wrap(Errorf("jpeg_shared: jpeg encode: {}", why), "tight"); }

}  // namespace

Result<bool> tightEncoder::EncodeJpeg(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r) {
  if (r.Empty()) return Fail(Errorf("tight: jpeg_shared: empty rect {}", FormatRect(r)));
  const int quality = tightJpegQualityFor(jpegQualityHint);
  const int samp = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
  unsigned long size = 0;
  if (r.Area() <= kJpegOwnTablesMaxArea) {
    if (!EnsureRoom(jpegScratch_, tjBufSize(r.W(), r.H(), samp))) return Fail(JpegError("no memory for the output"));
    char why[JMSG_LENGTH_MAX] = {};
    size = JpegOwnTables(PixAt(f, r.x0, r.y0), r.W(), r.H(), f.Stride, quality, samp == TJSAMP_444,
                         jpegScratch_.data(), jpegScratch_.size(), why);
    if (size == 0) return Fail(JpegError(why));
  } else {
    std::string why;
    size = CompressStandard(tj_, jpegScratch_, f, r, quality, samp, why);
    if (size == 0) return Fail(JpegError(why));
  }
  // Too large for the length field: the lossless forms take the rectangle.
  if (size >= kJpegCap) return false;
  out.push_back(uint8_t(kCtlJpeg | TakeResets()));
  (void)writeTightLength(out, size);  // size is below kJpegCap, which the length field always holds
  out.insert(out.end(), jpegScratch_.data(), jpegScratch_.data() + size);
  return true;
}

Result<int> tightEncoder::EncodeJpegBands(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r) {
  const int quality = tightJpegQualityFor(jpegQualityHint);
  const int samp = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const int n = std::clamp(cores, 2, kJpegBands);
  const int bandH = ((r.H() + n - 1) / n + 15) / 16 * 16;
  struct Band {
    Rect r;
    void** tj;
    platform::heap::PageBuffer* scratch;
    unsigned long size = 0;
    std::string why;
  };
  std::array<Band, kJpegBands> bands;
  int count = 0;
  for (int y = r.y0; y < r.y1; y += bandH, count++) {
    bands[count].r = Rect{r.x0, y, r.x1, std::min(y + bandH, r.y1)};
    bands[count].tj = count == 0 ? &tj_ : &bandTj_[count - 1];
    bands[count].scratch = count == 0 ? &jpegScratch_ : &bandScratch_[count - 1];
  }
  auto compress = [&](Band& b) { b.size = CompressStandard(*b.tj, *b.scratch, f, b.r, quality, samp, b.why); };
  {
    std::array<std::jthread, kJpegBands - 1> others;
    for (int i = 1; i < count; i++) {
      try {
        others[i - 1] = std::jthread([&, i] { compress(bands[i]); });
      } catch (const std::system_error&) {
        compress(bands[i]);  // no thread to be had: this one does it
      }
    }
    compress(bands[0]);
  }
  size_t total = 0;
  for (int i = 0; i < count; i++) {
    if (bands[i].size == 0) return Fail(JpegError(bands[i].why));
    total += bands[i].size;
  }
  // As one JPEG would be: too large, and the lossless forms take it.
  if (total >= kJpegCap) return 0;
  const size_t hdr = out.size() - 12;
  for (int i = 0; i < count; i++) {
    const Band& b = bands[i];
    if (i == 0) {
      out[hdr + 6] = uint8_t(b.r.H() >> 8);
      out[hdr + 7] = uint8_t(b.r.H());
    } else {
      writeRectHeader(out, b.r, kEncTight);
    }
    out.push_back(uint8_t(kCtlJpeg | TakeResets()));
    (void)writeTightLength(out, b.size);  // below kJpegCap, which the length field holds
    out.insert(out.end(), b.scratch->data(), b.scratch->data() + b.size);
  }
  return count;
}

Result<int> tightEncoder::EncodeLossless(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r) {
  int count = 0;
  const size_t hdr = out.size() - 12;
  for (int cx = r.x0; cx < r.x1; cx += kTightMaxWidth) {
    const int cw = std::min(kTightMaxWidth, r.x1 - cx);
    const int b = tightBandHeight(cw, r.H());
    for (int by = r.y0; by < r.y1; by += b) {
      const Rect band{cx, by, cx + cw, std::min(by + b, r.y1)};
      if (count == 0) {
        out[hdr + 4] = uint8_t(cw >> 8);
        out[hdr + 5] = uint8_t(cw);
        out[hdr + 6] = uint8_t(band.H() >> 8);
        out[hdr + 7] = uint8_t(band.H());
      } else {
        writeRectHeader(out, band, kEncTight);
      }
      QM_TRY(const int n, EncodeBand(out, f, band));
      count += n;
    }
  }
  return count;
}

Result<int> tightEncoder::EncodeRectBGRA(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r) {
  if (r.Empty()) return Fail(Errorf("tight: empty rect {}", FormatRect(r)));
  const size_t entry = out.size();
  if (entry < 12) return Fail("tight: no rectangle header before the data");
  uint8_t header[12];
  std::memcpy(header, out.data() + entry - 12, 12);

  // JPEG only for a viewer that asked for a quality level: without one it
  // may have no JPEG decoder at all.
  if (wp_.jpegOK && jpegQualityHint >= 0 && jpegQualityHint <= 9 && r.Area() >= 9216 &&
      !PaletteScan(f, r, colours_, nullptr) && tightLooksPhotographic(f, r)) {
    const uint8_t resets = pendingResets_;
    auto jpeg = [&]() -> Result<int> {
      if (r.Area() >= kJpegBandsMinArea) return EncodeJpegBands(out, f, r);
      auto one = EncodeJpeg(out, f, r);
      if (!one) return std::unexpected(one.error());
      return *one ? 1 : 0;
    };
    Result<int> sent = jpeg();
    if (!sent) {
      out.resize(entry);
      pendingResets_ = resets;
      return std::unexpected(sent.error());
    }
    if (*sent > 0) return *sent;
  }

  for (int attempt = 0;; attempt++) {
    const uint8_t resets = pendingResets_;
    usedStreams_ = 0;
    auto n = EncodeLossless(out, f, r);
    if (n) return *n;
    // Whatever the failed attempt put into a stream never reaches the
    // viewer: that stream starts afresh and the viewer is told to reset.
    out.resize(entry);
    std::memcpy(out.data() + entry - 12, header, 12);
    for (int i = 0; i < 4; i++) {
      if (usedStreams_ & (1u << i)) {
        (void)z[i]->Close();  // the stream is discarded and made afresh
        z[i].reset();
      }
    }
    pendingResets_ = uint8_t(resets | usedStreams_);
    if (attempt == 1 || usedStreams_ == 0) return std::unexpected(n.error());
  }
}

}  // namespace qmesh::vnc
