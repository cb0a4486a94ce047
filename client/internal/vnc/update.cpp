// One FramebufferUpdate: the cursor first when it goes, then every screen
// rectangle in the connection's encoding. A rectangle whose Tight or ZRLE
// encoding fails is left out; once ZRLE's one stream failed it can never be
// trusted again, so that connection goes on in Hextile (or Raw).
#include "base/log.h"
#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {

connEncoders::~connEncoders() {
  if (tight) (void)tight->Close();  // a destructor has no one to tell
  if (zrle) (void)zrle->Close();  // a destructor has no one to tell
}

void connEncoders::ReleaseScratch() {
  if (tight) tight->ReleaseScratch();
  if (zrle) zrle->ReleaseScratch();
}

std::vector<uint8_t> buildFramebufferUpdateBGRAWithCursor(const BGRAFrame& f, const std::vector<Rect>& rects,
                                                          const std::optional<CursorShape>& cursor,
                                                          const EncodingSettings& enc, const PixelTranslator& pt,
                                                          connEncoders& encs, std::optional<Rect> desktopSize) {
  const bool withCursor = cursor && cursor->Usable();
  if (rects.empty() && !withCursor && !desktopSize) return {};
  std::vector<uint8_t> b{0, 0, 0, 0};
  int count = 0;
  if (desktopSize) {
    writeRectHeader(b, *desktopSize, kEncDesktopSize);
    count++;
  }
  if (withCursor) {
    encodeCursorPseudoRect(b, cursor, pt);
    count++;
  }
  for (const Rect& r0 : rects) {
    const Rect r = r0.Intersect(f.Bounds());
    if (r.Empty()) continue;
    int32_t e = enc.chosenEnc;
    if (e == kEncZRLE && encs.zrleBroken) e = enc.hextileOffered ? kEncHextile : kEncRaw;
    const size_t mark = b.size();
    if (e == kEncZRLE) {
      if (!encs.zrle) {
        encs.zrle = std::make_unique<zrleEncoder>();
        encs.zrle->SetPixelFormat(encs.pf);
      }
      writeRectHeader(b, r, kEncZRLE);
      if (Status s = encs.zrle->EncodeRectBGRA(b, f, r); !s) {
        b.resize(mark);
        base::Logf("[vnc] zrle encode failed: {} (rect dropped)", s.error().message());
        // The viewer's inflater and ours no longer agree: no more ZRLE.
        encs.zrleBroken = true;
        e = enc.hextileOffered ? kEncHextile : kEncRaw;
        EncodeRectBGRA(b, f, r, e, pt);
      }
      count++;
    } else if (e == kEncTight) {
      if (!encs.tight) {
        encs.tight = std::make_unique<tightEncoder>();
        encs.tight->SetPixelFormat(encs.pf);
      }
      encs.tight->SetHints(enc.tightJpegQuality, enc.tightCompressLevel);
      writeRectHeader(b, r, kEncTight);
      auto n = encs.tight->EncodeRectBGRA(b, f, r);
      if (!n) {
        b.resize(mark);
        base::Logf("[vnc] tight encode failed: {} (rect dropped)", n.error().message());
        continue;
      }
      count += *n;
    } else {
      EncodeRectBGRA(b, f, r, e, pt);
      count++;
    }
  }
  if (count == 0) return {};
  b[2] = uint8_t(count >> 8);
  b[3] = uint8_t(count);
  return b;
}

}  // namespace qmesh::vnc
