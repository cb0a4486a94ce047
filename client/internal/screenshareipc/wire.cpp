/*
 * Turns the messages between worker and helper into bytes and back. An encoder lays out one
 * payload at fixed offsets, and EncodeMessage puts the 12-byte header in front; on the way in,
 * decodeReadResult checks the header against what arrived, and the matching decoder then reads the
 * payload. Put and Get do the byte order for both directions. Decoders check the size before they
 * read a field, and those for fixed layouts accept longer input and ignore the rest. No state is
 * kept between calls.
 */
#include "client/internal/screenshareipc/wire.h"

#include <cstring>

#include "base/strings.h"

namespace qmesh::screenshareipc {

const Error errPayloadTooLarge("screenshareipc: payload exceeds MaxPayloadBytes");
const Error errBadMagic("screenshareipc: bad header magic");
const Error errReadDeadlineExceeded("screenshareipc: read deadline exceeded");
const Error errShortPayload("screenshareipc: payload shorter than expected");
const Error errInvalidSetRate("screenshareipc: invalid SetRate fps");

namespace {

// Writes sizeof(T) bytes, lowest first, so the argument's type sets the width on the wire and the
// casts at the call sites matter. Negative values keep their two's complement bytes: int32_t -3
// becomes FD FF FF FF. Going byte by byte, it needs no alignment.
template <typename T>
void Put(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

// Reads sizeof(T) bytes without a bounds check; the caller must have checked the length first.
template <typename T>
T Get(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

// The message's own size check: a payload over the cap never leaves.
Error TooLarge(size_t n) { return Wrapf(errPayloadTooLarge, "{}: {} > {}", errPayloadTooLarge, n, MaxPayloadBytes); }

Bytes Eight(uint32_t a, uint32_t b) {
  Bytes out(8);
  Put(out.data(), a);
  Put(out.data() + 4, b);
  return out;
}

}  // namespace

// Type is at 4 and length at 8; bytes 6 and 7 are reserved and stay zero from the initialiser. The
// length is written as given, with the cap left to EncodeMessage.
std::array<uint8_t, HeaderSize> EncodeHeader(MsgType type, uint32_t length) {
  std::array<uint8_t, HeaderSize> h{};
  Put(h.data(), Magic);
  Put(h.data() + 4, static_cast<uint16_t>(type));
  Put(h.data() + 8, length);
  return h;
}

Result<Header> DecodeHeader(ByteView b) {
  if (b.size() < HeaderSize) return Fail(Errorf("ReadFile: short read {} < HeaderSize", b.size()));
  if (Get<uint32_t>(b.data()) != Magic) return Fail(errBadMagic);
  // The enum has a fixed 16-bit underlying type, so a number without an enumerator, such as 999,
  // is still a valid value to carry.
  Header h{static_cast<MsgType>(Get<uint16_t>(b.data() + 4)), Get<uint32_t>(b.data() + 8)};
  if (h.length > MaxPayloadBytes) return Fail(errPayloadTooLarge);
  return h;
}

Result<Bytes> EncodeMessage(MsgType type, ByteView payload) {
  if (payload.size() > MaxPayloadBytes) return Fail(TooLarge(payload.size()));
  Bytes out(HeaderSize + payload.size());
  // The cast cannot lose bits, because the size was capped at 65500 above.
  const auto h = EncodeHeader(type, static_cast<uint32_t>(payload.size()));
  std::memcpy(out.data(), h.data(), HeaderSize);
  if (!payload.empty()) std::memcpy(out.data() + HeaderSize, payload.data(), payload.size());
  return out;
}

Result<Message> decodeReadResult(ByteView msg) {
  QM_TRY(const Header h, DecodeHeader(msg));
  // Cannot wrap below zero: DecodeHeader has already refused anything under 12 bytes.
  const size_t got = msg.size() - HeaderSize;
  // Has to match exactly, so both a cut message and one with trailing bytes are refused.
  if (got != h.length) {
    return Failf("ReadFile: payload length mismatch: header says {}, got {}", h.length, got);
  }
  return Message{h.type, Bytes(msg.begin() + HeaderSize, msg.end())};
}

Bytes EncodeHello(const std::array<uint8_t, 32>& key, uint32_t pid, uint32_t version) {
  Bytes out(40);
  std::memcpy(out.data(), key.data(), 32);
  Put(out.data() + 32, pid);
  Put(out.data() + 36, version);
  return out;
}

// Checks only the size; comparing key, pid and version is left to the caller.
Result<Hello> DecodeHello(ByteView p) {
  if (p.size() < 40) return Fail(errShortPayload);
  Hello h;
  std::memcpy(h.key.data(), p.data(), 32);
  h.pid = Get<uint32_t>(p.data() + 32);
  h.version = Get<uint32_t>(p.data() + 36);
  return h;
}

Bytes EncodeHelloAck(uint32_t status, uint32_t width, uint32_t height, uint32_t stride, const std::string& name) {
  const std::u16string units = base::ToUTF16(name);
  // The count field has 16 bits, so units beyond 65535 are cut off. DecodeHelloAck accepts far
  // fewer, at most MaxSectionNameUnits.
  const size_t n = std::min<size_t>(units.size(), 0xFFFF);
  Bytes out(18 + 2 * n);
  Put(out.data(), status);
  Put(out.data() + 4, width);
  Put(out.data() + 8, height);
  Put(out.data() + 12, stride);
  Put(out.data() + 16, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) Put(out.data() + 18 + 2 * i, static_cast<uint16_t>(units[i]));
  return out;
}

Result<HelloAck> DecodeHelloAck(ByteView p) {
  if (p.size() < 18) return Fail(errShortPayload);
  HelloAck a;
  a.status = Get<uint32_t>(p.data());
  a.width = Get<uint32_t>(p.data() + 4);
  a.height = Get<uint32_t>(p.data() + 8);
  a.stride = Get<uint32_t>(p.data() + 12);
  const size_t n = Get<uint16_t>(p.data() + 16);
  // Tested before the size, so a count of 1025 fails even when its bytes are present, and the
  // string allocated below stays small.
  if (n > MaxSectionNameUnits) {
    return Failf("screenshareipc: hello-ack section name length {} exceeds cap {}", n, MaxSectionNameUnits);
  }
  // Each unit takes two bytes: a count of 4 needs 26 bytes, so 24 are refused.
  if (p.size() < 18 + 2 * n) return Fail(errShortPayload);
  std::u16string units(n, u'\0');
  for (size_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(Get<uint16_t>(p.data() + 18 + 2 * i));
  a.name = base::FromUTF16(units);
  return a;
}

Bytes EncodeFramePublished(uint32_t slot, uint64_t seq, uint32_t desktopState,
                           const std::optional<std::vector<Rect>>& rects) {
  // No list and an empty list both add no rectangle bytes; only the count field, -1 or 0, tells
  // them apart.
  const size_t n = rects ? rects->size() : 0;
  Bytes out(20 + 16 * n);
  Put(out.data(), slot);
  // This 8-byte field starts at offset 4, which shifts the later ones: state at 12, count at 16,
  // rectangles from 20.
  Put(out.data() + 4, seq);
  Put(out.data() + 12, desktopState);
  Put(out.data() + 16, rects ? static_cast<int32_t>(n) : int32_t{-1});
  for (size_t i = 0; i < n; ++i) {
    const Rect& r = (*rects)[i];
    uint8_t* q = out.data() + 20 + 16 * i;
    Put(q, r.X0);
    Put(q + 4, r.Y0);
    Put(q + 8, r.X1);
    Put(q + 12, r.Y1);
  }
  return out;
}

Result<FramePublished> DecodeFramePublished(ByteView p) {
  if (p.size() < 20) return Fail(errShortPayload);
  FramePublished f;
  f.slot = Get<uint32_t>(p.data());
  f.seq = Get<uint64_t>(p.data() + 4);
  f.desktopState = Get<uint32_t>(p.data() + 12);
  const int32_t count = Get<int32_t>(p.data() + 16);
  // Any negative count, not just -1, means no list, and whatever follows it is ignored.
  if (count < 0) return f;
  // Must come before the size test and the allocation: it limits the list to 64 entries, or 20 +
  // 16 x 64 = 1044 bytes.
  if (count > MaxRects) return Failf("screenshareipc: dirty rect count {} exceeds cap {}", count, MaxRects);
  if (p.size() < 20 + 16 * static_cast<size_t>(count)) return Fail(errShortPayload);
  std::vector<Rect> rects(static_cast<size_t>(count));
  for (size_t i = 0; i < rects.size(); ++i) {
    const uint8_t* q = p.data() + 20 + 16 * i;
    rects[i] = {Get<int32_t>(q), Get<int32_t>(q + 4), Get<int32_t>(q + 8), Get<int32_t>(q + 12)};
  }
  f.rects = std::move(rects);
  return f;
}

Bytes EncodeFrameAck(uint64_t seq) {
  Bytes out(8);
  Put(out.data(), seq);
  return out;
}

Bytes EncodeSetRate(uint32_t fps, uint32_t active) { return Eight(fps, active); }

// Needs both words to be present but returns only the first; the active word is not looked at.
Result<uint32_t> DecodeSetRate(ByteView p) {
  if (p.size() < 8) return Fail(errShortPayload);
  const uint32_t fps = Get<uint32_t>(p.data());
  if (fps == 0 || fps > 120) return Fail(errInvalidSetRate);
  return fps;
}

Bytes EncodeInputMouseMove(int32_t x, int32_t y) {
  return Eight(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
}

Result<MouseMove> DecodeInputMouseMove(ByteView p) {
  if (p.size() < 8) return Fail(errShortPayload);
  return MouseMove{Get<int32_t>(p.data()), Get<int32_t>(p.data() + 4)};
}

// Bytes 2 and 3 stay zero, so that the wheel delta starts at offset 4.
Bytes EncodeInputMouseButton(uint8_t button, uint8_t down, int32_t wheelDelta) {
  Bytes out(8);
  out[0] = button;
  out[1] = down;
  Put(out.data() + 4, wheelDelta);
  return out;
}

Result<MouseButton> DecodeInputMouseButton(ByteView p) {
  if (p.size() < 8) return Fail(errShortPayload);
  return MouseButton{p[0], p[1], Get<int32_t>(p.data() + 4)};
}

// Byte 3 stays zero as padding before the keysym.
Bytes EncodeInputKey(uint16_t vk, uint8_t down, uint32_t keysym) {
  Bytes out(8);
  Put(out.data(), vk);
  out[2] = down;
  Put(out.data() + 4, keysym);
  return out;
}

Result<Key> DecodeInputKey(ByteView p) {
  if (p.size() < 8) return Fail(errShortPayload);
  return Key{Get<uint16_t>(p.data()), p[2], Get<uint32_t>(p.data() + 4)};
}

// The text has no length field or terminator: it runs to the end of the payload, so the message
// length gives its size.
Bytes EncodeError(uint32_t code, const std::string& text) {
  Bytes out(4 + text.size());
  Put(out.data(), code);
  if (!text.empty()) std::memcpy(out.data() + 4, text.data(), text.size());
  return out;
}

// Cannot fail, unlike the other decoders. Exactly 4 bytes give the code with an empty text.
ErrorMsg DecodeError(ByteView p) {
  if (p.size() < 4) return {};
  return {Get<uint32_t>(p.data()), std::string(p.begin() + 4, p.end())};
}

}  // namespace qmesh::screenshareipc
