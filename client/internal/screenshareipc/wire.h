// The bytes between worker and helper: the 12-byte message header, each
// message's payload, and the checks a reader makes of one received message.
// Little-endian throughout; one header with its payload is one pipe message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::screenshareipc {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint32_t Magic = 0x514D4853;  // "SHMQ" on the wire
inline constexpr size_t HeaderSize = 12;
inline constexpr uint32_t MaxPayloadBytes = 65500;
inline constexpr size_t ReadBufferBytes = HeaderSize + MaxPayloadBytes;
inline constexpr uint32_t ProtocolVersion = 1;
inline constexpr int MaxRects = 64;
inline constexpr size_t MaxSectionNameUnits = 1024;

// Unscoped so that types the reader does not know pass up unchanged.
enum MsgType : uint16_t {
  MsgHello = 1,
  MsgHelloAck = 2,
  MsgFramePublished = 16,
  MsgFrameAck = 17,
  MsgSetRate = 18,
  MsgInputMouseMove = 32,
  MsgInputMouseButton = 33,
  MsgInputKey = 34,
  MsgError = 255,
};

// HelloAck status values.
inline constexpr uint32_t HelloOK = 0;
inline constexpr uint32_t HelloKeyMismatch = 1;
inline constexpr uint32_t HelloPIDMismatch = 2;
inline constexpr uint32_t HelloVersionMismatch = 3;
inline constexpr uint32_t HelloPIDUnknown = 4;

// Error code of a first message that was not a Hello.
inline constexpr uint32_t ErrCodeExpectedHello = 4;

// Desktop-state values: the class of the input desktop at capture time.
inline constexpr uint32_t DesktopOther = 0;
inline constexpr uint32_t DesktopWinlogon = 1;
inline constexpr uint32_t DesktopScreenSaver = 2;

extern const Error errPayloadTooLarge;
extern const Error errBadMagic;
extern const Error errReadDeadlineExceeded;
extern const Error errShortPayload;
extern const Error errInvalidSetRate;

// Half-open box X0 <= x < X1, Y0 <= y < Y1.
struct Rect {
  int32_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  bool operator==(const Rect&) const = default;
};

struct Header {
  MsgType type = MsgType{};
  uint32_t length = 0;
};

struct Hello {
  std::array<uint8_t, 32> key{};
  uint32_t pid = 0;
  uint32_t version = 0;
};

struct HelloAck {
  uint32_t status = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::string name;  // the section's name (UTF-8 here, UTF-16LE on the wire)
};

struct FramePublished {
  uint32_t slot = 0;
  uint64_t seq = 0;
  uint32_t desktopState = 0;
  std::optional<std::vector<Rect>> rects;  // none: rectCount -1
};

struct MouseMove {
  int32_t x = 0, y = 0;
};

struct MouseButton {
  uint8_t button = 0;
  uint8_t down = 0;
  int32_t wheelDelta = 0;
};

struct Key {
  uint16_t vk = 0;
  uint8_t down = 0;
  uint32_t keysym = 0;
};

struct ErrorMsg {
  uint32_t code = 0;
  std::string text;
};

// A received message: its type and its own copy of the payload.
struct Message {
  MsgType type = MsgType{};
  Bytes payload;
};

std::array<uint8_t, HeaderSize> EncodeHeader(MsgType type, uint32_t length);
// Magic and length checked (errBadMagic, errPayloadTooLarge); reserved ignored.
Result<Header> DecodeHeader(ByteView b);
// Header and payload as one buffer; a payload over MaxPayloadBytes fails with
// nothing built.
Result<Bytes> EncodeMessage(MsgType type, ByteView payload);
// The reader's checks of one received message of n bytes.
Result<Message> decodeReadResult(ByteView msg);

Bytes EncodeHello(const std::array<uint8_t, 32>& key, uint32_t pid, uint32_t version);
Result<Hello> DecodeHello(ByteView p);
Bytes EncodeHelloAck(uint32_t status, uint32_t width, uint32_t height, uint32_t stride, const std::string& name);
Result<HelloAck> DecodeHelloAck(ByteView p);
Bytes EncodeFramePublished(uint32_t slot, uint64_t seq, uint32_t desktopState,
                           const std::optional<std::vector<Rect>>& rects);
Result<FramePublished> DecodeFramePublished(ByteView p);
Bytes EncodeFrameAck(uint64_t seq);
Bytes EncodeSetRate(uint32_t fps, uint32_t active);
// fps, valid from 1 to 120.
Result<uint32_t> DecodeSetRate(ByteView p);
Bytes EncodeInputMouseMove(int32_t x, int32_t y);
Result<MouseMove> DecodeInputMouseMove(ByteView p);
Bytes EncodeInputMouseButton(uint8_t button, uint8_t down, int32_t wheelDelta);
Result<MouseButton> DecodeInputMouseButton(ByteView p);
Bytes EncodeInputKey(uint16_t vk, uint8_t down, uint32_t keysym);
Result<Key> DecodeInputKey(ByteView p);
Bytes EncodeError(uint32_t code, const std::string& text);
// Under 4 bytes: code 0 and no text.
ErrorMsg DecodeError(ByteView p);

}  // namespace qmesh::screenshareipc
