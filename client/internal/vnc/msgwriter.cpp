// The server's messages: their bytes, and the writer's two tasks (one takes
// the producer's offers on, one writes them).
#include "client/internal/vnc/msgwriter.h"

namespace qmesh::vnc {

namespace {

// Big-endian, as RFB sends its integers: 0x01020304 is appended as 01 02 03 04.
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

}  // namespace

Status MsgWriter::WriteProtocolVersion() {
  static const uint8_t kVersion[] = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'};
  io_.Write(kVersion, 12);
  return io_.Flush();
}

Status MsgWriter::WriteSecurityType(uint32_t type) {
  std::vector<uint8_t> b;
  PutU32(b, type);
  io_.Write(b);
  return io_.Flush();
}

Status MsgWriter::WriteSecurityTypes(const std::vector<uint8_t>& types) {
  // The count goes in one byte ahead of the types, so the list must not exceed 255 entries.
  std::vector<uint8_t> b{uint8_t(types.size())};
  b.insert(b.end(), types.begin(), types.end());
  io_.Write(b);
  return io_.Flush();
}

Status MsgWriter::WriteChallenge(const std::vector<uint8_t>& challenge) {
  io_.Write(challenge);
  return io_.Flush();
}

// SecurityResult is a u32 just like the 3.3 security type, so the same writer serves both.
Status MsgWriter::WriteSecurityOK() { return WriteSecurityType(0); }

void MsgWriter::WriteSecurityFailed(const std::string& reason, bool withReason) {
  std::vector<uint8_t> b;
  PutU32(b, 1);
  if (withReason) {
    PutU32(b, uint32_t(reason.size()));
    b.insert(b.end(), reason.begin(), reason.end());
  }
  io_.Write(b);
  (void)io_.Flush();  // the connection is refused either way
}

void MsgWriter::WriteBlocked(bool rfb33, const std::string& reason) {
  std::vector<uint8_t> b;
  // Zero stands for "no security type" in both forms: 3.3 expects the type itself as a u32, later
  // versions a one-byte count of types. The length and reason follow either way.
  if (rfb33) {
    PutU32(b, 0);
  } else {
    b.push_back(0);
  }
  PutU32(b, uint32_t(reason.size()));
  b.insert(b.end(), reason.begin(), reason.end());
  io_.Write(b);
  (void)io_.Flush();  // the connection is refused either way
}

Status MsgWriter::WriteServerInit(int w, int h, const PixelFormat& pf, const std::string& name) {
  io_.Write(ServerInit(w, h, pf, name));
  return io_.Flush();
}

std::vector<uint8_t> MsgWriter::ServerInit(int w, int h, const PixelFormat& pf, const std::string& name) {
  std::vector<uint8_t> b{uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)};
  uint8_t enc[16];
  pf.Encode(enc);
  b.insert(b.end(), enc, enc + 16);
  // Binding to the conditional's result keeps the temporary string alive to the end of the
  // function.
  const std::string& n = name.empty() ? std::string("Quillmesh VNC") : name;
  PutU32(b, uint32_t(n.size()));
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

std::vector<uint8_t> MsgWriter::Fence(uint32_t flags, const std::vector<uint8_t>& payload) {
  // The vector starts zeroed, which leaves bytes 1 to 3 as the padding after the message type. The
  // length at byte 8 is a single byte, so the payload must stay below 256 bytes.
  std::vector<uint8_t> m(9 + payload.size());
  m[0] = servermsg::kServerFence;
  m[4] = uint8_t(flags >> 24);
  m[5] = uint8_t(flags >> 16);
  m[6] = uint8_t(flags >> 8);
  m[7] = uint8_t(flags);
  m[8] = uint8_t(payload.size());
  for (size_t i = 0; i < payload.size(); i++) m[9 + i] = payload[i];
  return m;
}

std::vector<uint8_t> MsgWriter::ServerFence() {
  // Incremented before use, so the first fence carries 1; the number is the payload, which the
  // viewer's reply echoes.
  const uint32_t n = ++fenceCounter_;
  return Fence(kFenceRequest, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
}

std::vector<uint8_t> MsgWriter::ColourMapEntries() { return BuildColourMapEntries(); }

std::vector<uint8_t> MsgWriter::FramebufferUpdate(const BGRAFrame& f, const std::vector<Rect>& rects,
                                                  const std::optional<CursorShape>& cursor,
                                                  const EncodingSettings& enc, const PixelTranslator& pt,
                                                  EncodeManager& encs, std::optional<Rect> desktopSize) {
  return buildFramebufferUpdateBGRAWithCursor(f, rects, cursor, enc, pt, encs, desktopSize);
}

// Messages pass from offered_ through the forwarder to toWrite_ and then to the writer, which
// keeps their order. The forwarder holds `events` by reference, so it must outlive that thread.
void MsgWriter::Start(EventSet& events, uint32_t room) {
  writer_ = std::thread([this] {
    while (auto m = toWrite_.Pop(true)) {
      if (!io_.WriteNow(*m)) break;
    }
  });
  forwarder_ = std::thread([this, &events, room] {
    while (auto m = offered_.Pop()) {
      // Posted as soon as the offer is popped, before the push, so the producer can prepare its
      // next message even while this one waits for space in toWrite_.
      events.Post(room);
      if (!toWrite_.Push(std::move(*m))) break;
    }
  });
}

void MsgWriter::Cancel() {
  // Both queues are cancelled because each task waits on its own: the forwarder on either one, the
  // writer on toWrite_.
  offered_.Cancel();
  toWrite_.Cancel();
}

void MsgWriter::Stop() {
  // The forwarder is joined before toWrite_ is closed, so that after EndOffers the messages
  // already offered can still reach the writer. The joinable checks let this run without Start, or
  // again from the destructor.
  if (forwarder_.joinable()) forwarder_.join();
  toWrite_.Close();
  if (writer_.joinable()) writer_.join();
}

}  // namespace qmesh::vnc
