// RFB numbers shared by the reader of client messages and the writers of
// server messages: message types, encodings and fence flags.
#pragma once

#include <cstdint>

namespace qmesh::vnc {

// Client-to-server message types.
namespace clientmsg {
inline constexpr uint8_t kSetPixelFormat = 0;
inline constexpr uint8_t kSetEncodings = 2;
inline constexpr uint8_t kFramebufferUpdateRequest = 3;
inline constexpr uint8_t kKeyEvent = 4;
inline constexpr uint8_t kPointerEvent = 5;
inline constexpr uint8_t kClientCutText = 6;
inline constexpr uint8_t kEnableContinuousUpdates = 150;
inline constexpr uint8_t kClientFence = 248;
inline constexpr uint8_t kSetDesktopSize = 251;
}  // namespace clientmsg

// Server-to-client message types.
namespace servermsg {
inline constexpr uint8_t kFramebufferUpdate = 0;
inline constexpr uint8_t kSetColourMapEntries = 1;
inline constexpr uint8_t kEndOfContinuousUpdates = 150;
inline constexpr uint8_t kServerFence = 248;
}  // namespace servermsg

// Encodings and pseudo-encodings.
inline constexpr int32_t kEncRaw = 0;
inline constexpr int32_t kEncHextile = 5;
inline constexpr int32_t kEncTight = 7;
inline constexpr int32_t kEncZRLE = 16;
inline constexpr int32_t kEncAppleAdaptive = 1011;
inline constexpr int32_t kEncCursor = -239;
inline constexpr int32_t kEncDesktopSize = -223;
inline constexpr int32_t kEncFence = -312;
inline constexpr int32_t kEncContinuousUpdates = -313;
// Tight's JPEG quality levels 0..9 and compression levels 0..9.
inline constexpr int32_t kEncTightQuality0 = -32;
inline constexpr int32_t kEncTightQuality9 = -23;
inline constexpr int32_t kEncTightCompress0 = -256;
inline constexpr int32_t kEncTightCompress9 = -247;

inline constexpr uint32_t kFenceBlockBefore = 1u << 0;
inline constexpr uint32_t kFenceBlockAfter = 1u << 1;
inline constexpr uint32_t kFenceSyncNext = 1u << 2;
inline constexpr uint32_t kFenceRequest = 1u << 31;
// The largest fence payload.
inline constexpr int kFenceMaxPayload = 64;

}  // namespace qmesh::vnc
