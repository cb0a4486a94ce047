// One FramebufferUpdate: the cursor first when it goes, then every screen
// rectangle in the connection's encoding. Each encoding is a class of its
// own and one table says which the server prefers and what a failure means:
// a rectangle whose Tight encoding fails is left out; once ZRLE's one stream
// failed it can never be trusted again, so that connection goes on in
// Hextile (or Raw).
#include "base/log.h"
#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {

namespace {

// Raw and Hextile: a body written from the frame alone.
template <int32_t kNumber,
          void (*kBody)(std::vector<uint8_t>&, const BGRAFrame&, const Rect&, const PixelTranslator&)>
class StatelessEncoding final : public Encoder {
 public:
  Result<int> Encode(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r, const PixelTranslator& pt) override {
    writeRectHeader(out, r, kNumber);
    kBody(out, f, r, pt);
    return 1;
  }
};
using RawEncoding = StatelessEncoding<kEncRaw, encodeRawBGRA>;
using HextileEncoding = StatelessEncoding<kEncHextile, encodeHextileBGRA>;

class TightEncoding final : public Encoder {
 public:
  explicit TightEncoding(const Deflate& deflate) : t_(deflate) {}
  Result<int> Encode(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r, const PixelTranslator&) override {
    writeRectHeader(out, r, kEncTight);
    return t_.EncodeRectBGRA(out, f, r);
  }
  void SetPixelFormat(const PixelFormat& pf) override { t_.SetPixelFormat(pf); }
  void SetLevels(int8_t quality, int8_t compress) override { t_.SetHints(quality, compress); }
  void ReleaseScratch() override { t_.ReleaseScratch(); }
  Status Close() override { return t_.Close(); }

 private:
  tightEncoder t_;
};

class ZrleEncoding final : public Encoder {
 public:
  explicit ZrleEncoding(const Deflate& deflate) : z_(deflate) {}
  Result<int> Encode(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r, const PixelTranslator&) override {
    writeRectHeader(out, r, kEncZRLE);
    QM_CHECK(z_.EncodeRectBGRA(out, f, r));
    return 1;
  }
  void SetPixelFormat(const PixelFormat& pf) override { z_.SetPixelFormat(pf); }
  void ReleaseScratch() override { z_.ReleaseScratch(); }
  Status Close() override { return z_.Close(); }

 private:
  zrleEncoder z_;
};

struct EncodingEntry {
  int32_t number;
  const char* name;  // in log lines
  std::unique_ptr<Encoder> (*make)(const Deflate&);
  // A failure breaks the encoding's stream: the rectangle and every later
  // one go in the fallback. Otherwise only that rectangle is left out.
  bool failureBreaksStream;
};

template <class E>
std::unique_ptr<Encoder> Make(const Deflate& deflate) {
  if constexpr (std::is_constructible_v<E, const Deflate&>) {
    return std::make_unique<E>(deflate);
  } else {
    return std::make_unique<E>();
  }
}

// The encodings the server produces, most preferred first; Raw, the last,
// is what every viewer takes.
constexpr EncodingEntry kEncodings[] = {
    {kEncTight, "tight", Make<TightEncoding>, false},
    {kEncZRLE, "zrle", Make<ZrleEncoding>, true},
    {kEncHextile, "hextile", Make<HextileEncoding>, false},
    {kEncRaw, "raw", Make<RawEncoding>, false},
};

const EncodingEntry& EntryFor(int32_t enc) {
  for (const EncodingEntry& e : kEncodings) {
    if (e.number == enc) return e;
  }
  return kEncodings[std::size(kEncodings) - 1];
}

}  // namespace

int32_t ChooseEncodingForPeer(const std::vector<int32_t>& encs) {
  for (const EncodingEntry& want : kEncodings) {
    for (int32_t e : encs) {
      if (e == want.number) return want.number;
    }
  }
  return kEncRaw;
}

struct EncodeManager::Slot {
  const EncodingEntry* entry;
  std::unique_ptr<Encoder> encoder;  // made on first use
  bool broken = false;
};

EncodeManager::EncodeManager(Deflate deflate) : deflate_(std::move(deflate)) {
  for (const EncodingEntry& e : kEncodings) slots_.push_back(Slot{&e, nullptr});
}

EncodeManager::~EncodeManager() {
  for (Slot& s : slots_) {
    if (s.encoder) (void)s.encoder->Close();  // a destructor has no one to tell
  }
}

EncodeManager::Slot& EncodeManager::SlotFor(int32_t enc) {
  const EncodingEntry* e = &EntryFor(enc);
  for (Slot& s : slots_) {
    if (s.entry == e) return s;
  }
  return slots_.back();
}

void EncodeManager::SetPixelFormat(const PixelFormat& pf) {
  pf_ = pf;
  for (Slot& s : slots_) {
    if (s.encoder) s.encoder->SetPixelFormat(pf);
  }
}

void EncodeManager::ReleaseScratch() {
  for (Slot& s : slots_) {
    if (s.encoder) s.encoder->ReleaseScratch();
  }
}

bool EncodeManager::Broken(int32_t enc) const {
  for (const Slot& s : slots_) {
    if (s.entry->number == enc) return s.broken;
  }
  return false;
}

int EncodeManager::Encode(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r, const EncodingSettings& enc,
                          const PixelTranslator& pt) {
  const int32_t fallback = enc.hextileOffered ? kEncHextile : kEncRaw;
  Slot* s = &SlotFor(enc.chosenEnc);
  if (s->broken) s = &SlotFor(fallback);
  if (!s->encoder) {
    s->encoder = s->entry->make(deflate_);
    s->encoder->SetPixelFormat(pf_);
  }
  s->encoder->SetLevels(enc.tightJpegQuality, enc.tightCompressLevel);
  const size_t mark = out.size();
  Result<int> n = s->encoder->Encode(out, f, r, pt);
  if (n) return *n;
  out.resize(mark);
  base::Logf("[vnc] {} encode failed: {} (rect dropped)", s->entry->name, n.error().message());
  if (!s->entry->failureBreaksStream) return 0;
  // The viewer's inflater and ours no longer agree: this encoding is done.
  s->broken = true;
  return Encode(out, f, r, enc, pt);
}

std::vector<uint8_t> buildFramebufferUpdateBGRAWithCursor(const BGRAFrame& f, const std::vector<Rect>& rects,
                                                          const std::optional<CursorShape>& cursor,
                                                          const EncodingSettings& enc, const PixelTranslator& pt,
                                                          EncodeManager& encs, std::optional<Rect> desktopSize) {
  const bool withCursor = cursor && cursor->Usable();
  if (rects.empty() && !withCursor && !desktopSize) return {};
  std::vector<uint8_t> b{servermsg::kFramebufferUpdate, 0, 0, 0};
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
    if (!r.Empty()) count += encs.Encode(b, f, r, enc, pt);
  }
  if (count == 0) return {};
  b[2] = uint8_t(count >> 8);
  b[3] = uint8_t(count);
  return b;
}

}  // namespace qmesh::vnc
