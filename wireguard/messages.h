// Wire formats of the four WireGuard messages: field offsets and
// little-endian accessors. Every parser checks the exact size and type word.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "wireguard/constants.h"

namespace qmesh::wg::msg {

inline uint32_t Get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Handshake initiation (148 bytes).
namespace initiation {
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
// Handshake response (92 bytes).
namespace response {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
// Cookie reply (64 bytes).
namespace cookie_reply {
inline constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
// Transport data (16-byte header, then the sealed packet).
namespace transport {
inline constexpr size_t kReceiver = 4, kCounter = 8, kData = 16;
}

// The message type of a datagram, or 0 when its size does not fit the type
// named by its first word (reserved bytes must be zero).
inline uint8_t Classify(std::span<const uint8_t> d) {
  if (d.size() < 4) return 0;
  switch (Get32(d.data())) {
    case kMessageInitiation: return d.size() == kInitiationSize ? kMessageInitiation : 0;
    case kMessageResponse: return d.size() == kResponseSize ? kMessageResponse : 0;
    case kMessageCookieReply: return d.size() == kCookieReplySize ? kMessageCookieReply : 0;
    case kMessageTransport: return d.size() >= kTransportMinSize ? kMessageTransport : 0;
    default: return 0;
  }
}

}  // namespace qmesh::wg::msg
