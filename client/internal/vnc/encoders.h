// The encodings: the stateless ones, the per-connection encoders with state
// (Tight, ZRLE) and their persistent zlib streams, the cursor shape's wire
// form, and the manager that encodes each rectangle of an update.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/vnc/cursor.h"
#include "client/internal/vnc/pixelformat.h"
#include "client/internal/vnc/rfb.h"
#include "platform/heap/heap.h"

struct z_stream_s;

namespace qmesh::vnc {

// What a viewer's SetEncodings asked for.
struct EncodingSettings {
  int32_t chosenEnc = kEncRaw;
  bool cursorPseudoEnabled = false;
  bool fenceSupported = false;
  bool continuousUpdatesSupported = false;
  bool desktopSizeSupported = false;
  bool hextileOffered = false;  // where a connection goes once ZRLE broke
  int8_t tightJpegQuality = -1;
  int8_t tightCompressLevel = -1;
};

// ---- the stateless encodings ----

void writeRectHeader(std::vector<uint8_t>& buf, const Rect& r, int32_t enc);
// The header and then a Hextile (5) or Raw body.
void EncodeRectBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& r, int32_t enc,
                    const PixelTranslator& pt);
void encodeRawBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& r, const PixelTranslator& pt);
void encodeHextileBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& r, const PixelTranslator& pt);
void encodeHextileTileBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& t, const PixelTranslator& pt);
// The server's most preferred encoding among those offered (Raw when none).
int32_t ChooseEncodingForPeer(const std::vector<int32_t>& encs);
// Go's %v of an int list: "[1 2 3]".
std::string FormatIntList(const std::vector<int32_t>& v);

// ---- zlib ----

// The deflate call a stream makes; empty means zlib's own (tests hand one
// that fails).
using Deflate = std::function<int(z_stream_s*, int)>;

// One persistent zlib (RFC 1950) compressor writing into `out`.
class zlibStream {
 public:
  ~zlibStream();
  zlibStream(const zlibStream&) = delete;
  zlibStream& operator=(const zlibStream&) = delete;
  Result<size_t> Write(const uint8_t* p, size_t n);
  // Sync flush: everything written so far is in `out`, ending 00 00 FF FF.
  Status Flush();
  Status Close();
  int Level() const { return level_; }
  // Lets go of the output room; the compressor's own state stays.
  void ReleaseScratch();
  std::vector<uint8_t> out;

 private:
  friend std::unique_ptr<zlibStream> newZlibStream(int level, Deflate deflate);
  zlibStream() = default;
  Status Run(const uint8_t* p, size_t n, int flush);
  std::unique_ptr<z_stream_s> zs_;
  Deflate deflate_;
  int level_ = 0;
  // Deflate's room, grown only: sizing `out` up for it would clear the
  // whole room on every call. Pages of its own, so that letting go of it
  // hands them back.
  platform::heap::PageBuffer room_;
};
// A stream at `level`; a level zlib refuses gives its default level.
std::unique_ptr<zlibStream> newZlibStream(int level, Deflate deflate = {});

// ---- how a client's pixel format shapes each encoding's pixels ----

struct WirePixels {
  PixelTranslator pt;
  bool tight24 = true;   // Tight TPIXEL: red, green, blue
  bool jpegOK = true;    // true colour at 16 or 32 bits
  int zrleCPixel = 3;    // ZRLE CPIXEL size: 3 or the full pixel
  int zrleOffset = 0;    // which 3 of the pixel's 4 bytes a 3-byte CPIXEL keeps
  explicit WirePixels(const PixelFormat& pf = DefaultPixelFormat);
};

// ---- Tight ----

int tightJpegQualityFor(int level);
int tightBandHeight(int w, int h);
Status writeTightLength(std::vector<uint8_t>& out, size_t length);
bool tightLooksPhotographic(const BGRAFrame& f, const Rect& r);
// Colours in first-seen order and one index byte per pixel; false at the
// 257th colour or for an empty rectangle.
bool tightPaletteBuild(const BGRAFrame& f, const Rect& r, std::vector<uint32_t>& colours, std::vector<uint8_t>& idx);

// Widest basic or palette rectangle a Tight decoder takes.
inline constexpr int kTightMaxWidth = 2048;

class tightEncoder {
 public:
  explicit tightEncoder(Deflate deflate = {});
  ~tightEncoder();
  void SetHints(int8_t quality, int8_t compress) {
    jpegQualityHint = quality;
    compressLevelHint = compress;
  }
  void SetPixelFormat(const PixelFormat& pf);
  // Appends the rectangle (the caller wrote its 12-byte header just before);
  // returns how many rectangles the message now holds for it.
  Result<int> EncodeRectBGRA(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r);
  Status Close();
  // Frees the buffers sized for the largest rectangle so far; the streams
  // and their history stay.
  void ReleaseScratch();

  int8_t jpegQualityHint = -1, compressLevelHint = -1, snappedCompressLevel = -1;
  std::array<std::unique_ptr<zlibStream>, 4> z;

 private:
  // A lossless band after its header; how many rectangles it became.
  Result<int> EncodeBand(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r);
  Status EncodePalette(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r);
  Status EncodeBasic(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r);
  Status DataBlock(std::vector<uint8_t>& out, int stream);
  Result<bool> EncodeJpeg(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r);
  // How many rectangles it sent; 0 when their JPEG is too large to send.
  Result<int> EncodeJpegBands(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r);
  Result<int> EncodeLossless(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r);
  zlibStream* Stream(int i);
  // The reset bits owed to the viewer, for the next control byte only.
  uint8_t TakeResets() {
    const uint8_t b = pendingResets_;
    pendingResets_ = 0;
    return b;
  }
  void PutPixel(std::vector<uint8_t>& out, uint32_t rgb) const;

  Deflate deflate_;
  std::vector<uint8_t> raw_;
  platform::heap::PageBuffer jpegScratch_;
  std::vector<uint32_t> colours_;
  std::vector<uint8_t> idx_;
  WirePixels wp_;
  uint8_t pendingResets_ = 0;  // streams replaced since the viewer last heard
  uint8_t usedStreams_ = 0;    // streams the rectangle under way wrote into
  void* tj_ = nullptr;
  // The compressors and output room of the JPEG bands after the first.
  static constexpr int kJpegBands = 4;
  std::array<void*, kJpegBands - 1> bandTj_{};
  std::array<platform::heap::PageBuffer, kJpegBands - 1> bandScratch_;
};

// ---- ZRLE ----

void writeRunLength(std::vector<uint8_t>& out, int r);
// A tile's 24-bit colours (row-major) and its palette, capped at 128.
void tilePaletteBGRA(const BGRAFrame& f, const Rect& t, std::vector<uint32_t>& px, std::vector<uint32_t>& palette);

class zrleEncoder {
 public:
  explicit zrleEncoder(Deflate deflate = {});
  ~zrleEncoder();
  void SetPixelFormat(const PixelFormat& pf) { wp_ = WirePixels(pf); }
  // Appends the 4-byte length and the zlib data after the caller's header.
  Status EncodeRectBGRA(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r);
  // One tile's data (exposed for the tile-form tables).
  void EncodeTile(std::vector<uint8_t>& raw, const BGRAFrame& f, const Rect& t);
  Status Close();
  void ReleaseScratch();
  std::unique_ptr<zlibStream> zw;

 private:
  void CPixel(std::vector<uint8_t>& raw, uint32_t rgb) const;
  std::vector<uint8_t> raw_;
  std::vector<uint32_t> px_, palette_;
  WirePixels wp_;
};

// ---- cursor shape ----

uint64_t Hash(const std::optional<CursorShape>& s);
// The Cursor pseudo-rectangle, pixels in the client's format; nothing for an
// unusable shape.
void encodeCursorPseudoRect(std::vector<uint8_t>& out, const std::optional<CursorShape>& s, const PixelTranslator& pt);
std::vector<Rect> subtractCursorRectImage(const std::vector<Rect>& rects, int x, int y, int w, int h);

// One encoding of screen rectangles.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends r, its header included, as one or more rectangles of this
  // encoding; how many.
  virtual Result<int> Encode(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r,
                             const PixelTranslator& pt) = 0;
  virtual void SetPixelFormat(const PixelFormat&) {}
  // The viewer's quality and compression levels (-1: none asked for).
  virtual void SetLevels(int8_t /*quality*/, int8_t /*compress*/) {}
  // After a burst: the per-rectangle buffers go, the streams stay.
  virtual void ReleaseScratch() {}
  virtual Status Close() { return Ok(); }
};

// The connection's encoders: the encoding the viewer chose, made on first
// use and closed with the connection, and where a rectangle goes when it
// fails.
class EncodeManager {
 public:
  // `deflate` goes to the streams of every encoder made.
  explicit EncodeManager(Deflate deflate = {});
  ~EncodeManager();
  EncodeManager(const EncodeManager&) = delete;
  EncodeManager& operator=(const EncodeManager&) = delete;
  void SetPixelFormat(const PixelFormat& pf);
  void ReleaseScratch();
  // Appends r in the chosen encoding (or its fallback); how many rectangles
  // that made, 0 when it was dropped.
  int Encode(std::vector<uint8_t>& out, const BGRAFrame& f, const Rect& r, const EncodingSettings& enc,
             const PixelTranslator& pt);
  // Whether the encoding failed in a way that rules it out for good.
  bool Broken(int32_t enc) const;

 private:
  struct Slot;
  Slot& SlotFor(int32_t enc);
  std::vector<Slot> slots_;
  Deflate deflate_;
  PixelFormat pf_ = DefaultPixelFormat;
};

// One FramebufferUpdate with the cursor and the stateful encoders; empty when
// it carries nothing. `hextileOffered` picks the fallback once ZRLE broke.
std::vector<uint8_t> buildFramebufferUpdateBGRAWithCursor(const BGRAFrame& f, const std::vector<Rect>& rects,
                                                          const std::optional<CursorShape>& cursor,
                                                          const EncodingSettings& enc, const PixelTranslator& pt,
                                                          EncodeManager& encs, std::optional<Rect> desktopSize);
// One FramebufferUpdate; empty when it carries nothing.
std::vector<uint8_t> buildFramebufferUpdate(const BGRAFrame& f, const std::vector<Rect>& rects, int32_t enc,
                                            const PixelTranslator& pt, std::optional<Rect> desktopSize);

}  // namespace qmesh::vnc
