// Persistent zlib streams of the Tight and ZRLE encoders, and the pixel
// forms each encoding takes from the client's pixel format.
#include <zlib.h>

#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {

std::unique_ptr<zlibStream> newZlibStream(int level, Deflate deflate) {
  std::unique_ptr<zlibStream> s(new zlibStream());
  s->deflate_ = std::move(deflate);
  s->zs_ = std::make_unique<z_stream>();
  if (deflateInit(s->zs_.get(), level) != Z_OK) {
    *s->zs_ = z_stream{};
    level = Z_DEFAULT_COMPRESSION;
    if (deflateInit(s->zs_.get(), level) != Z_OK) s->zs_.reset();
  }
  s->level_ = level;
  return s;
}

zlibStream::~zlibStream() { (void)Close(); }  // a destructor has no one to tell

Status zlibStream::Run(const uint8_t* p, size_t n, int flush) {
  if (!zs_) return Fail("zlibStream: nil or closed");
  zs_->next_in = const_cast<Bytef*>(p);
  zs_->avail_in = uInt(n);
  // Room for the worst case up front, so one call normally does it all.
  size_t room = deflateBound(zs_.get(), uLong(n)) + 16;
  for (int guard = 0;; guard++) {
    if (room_.size() < room) {
      room_ = platform::heap::PageBuffer(room);
      if (room_.empty()) return Fail("deflate: no memory for its output");
    }
    zs_->next_out = room_.data();
    zs_->avail_out = uInt(room);
    const int rc = deflate_ ? deflate_(zs_.get(), flush) : ::deflate(zs_.get(), flush);
    out.insert(out.end(), room_.data(), room_.data() + (room - zs_->avail_out));
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Failf("deflate error {}", rc);
    if (rc == Z_BUF_ERROR && zs_->avail_out != 0) return Failf("deflate error {}", rc);
    // Done once all input is taken and the output space was not used up.
    if (zs_->avail_in == 0 && zs_->avail_out != 0) return Ok();
    if (guard > 64) return Fail("deflate made no progress");
    room = 64 * 1024;
  }
}

Result<size_t> zlibStream::Write(const uint8_t* p, size_t n) {
  if (Status s = Run(p, n, Z_NO_FLUSH); !s) return std::unexpected(s.error());
  return n;
}

Status zlibStream::Flush() { return Run(nullptr, 0, Z_SYNC_FLUSH); }

void zlibStream::ReleaseScratch() {
  room_ = platform::heap::PageBuffer();
  std::vector<uint8_t>().swap(out);
}

Status zlibStream::Close() {
  if (zs_) {
    deflateEnd(zs_.get());
    zs_.reset();
  }
  return Ok();
}

WirePixels::WirePixels(const PixelFormat& pf) : pt(pf) {
  const bool tc = pf.TrueColorFlag != 0;
  tight24 = tc && pf.BitsPerPixel == 32 && pf.Depth == 24 && pf.RedMax == 255 && pf.GreenMax == 255 && pf.BlueMax == 255;
  jpegOK = tc && (pf.BitsPerPixel == 16 || pf.BitsPerPixel == 32);
  zrleCPixel = pt.BytesPerPixel();
  zrleOffset = 0;
  if (tc && pf.BitsPerPixel == 32) {
    const uint64_t maxPixel = uint64_t(pf.RedMax) << pf.RedShift | uint64_t(pf.GreenMax) << pf.GreenShift |
                              uint64_t(pf.BlueMax) << pf.BlueShift;
    const bool ls3 = maxPixel < (1u << 24), ms3 = (maxPixel & 0xff) == 0;
    const bool be = pf.BigEndianFlag != 0;
    if ((ls3 && !be) || (ms3 && be)) {
      zrleCPixel = 3;  // the first three bytes on the wire
    } else if ((ls3 && be) || (ms3 && !be)) {
      zrleCPixel = 3;
      zrleOffset = 1;  // the last three
    }
  }
}

}  // namespace qmesh::vnc
