// Protocol constants of WireGuard: message sizes, the Noise construction's
// names, and the timer values of the protocol (replaceable for tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qmesh::wg {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kCookieNonceSize = 24;
inline constexpr size_t kTimestampSize = 12;

enum MessageType : uint8_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageTransport = 4,
};

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
inline constexpr size_t kPaddingMultiple = 16;

inline constexpr uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (1ull << 13) - 1;
inline constexpr int kMaxTimerHandshakes = 90 / 5;  // REKEY_ATTEMPT_TIME / REKEY_TIMEOUT
inline constexpr size_t kMaxStagedPackets = 128;
inline constexpr int kHandshakeInitiationsPerSecond = 50;
// Once under load (the handshake queue an eighth full), a device stays so
// for this long.
inline constexpr Clock::duration kUnderLoadAfterTime = seconds(1);

// Timer values; the device copies them from DefaultTimings() when it is made,
// so a test can shorten them for one device.
struct Timings {
  Clock::duration rekey_after_time = seconds(120);
  Clock::duration reject_after_time = seconds(180);
  Clock::duration rekey_attempt_time = seconds(90);
  Clock::duration rekey_timeout = seconds(5);
  Clock::duration keepalive_timeout = seconds(10);
  Clock::duration cookie_refresh_time = seconds(120);
  Clock::duration max_jitter = milliseconds(334);
  uint64_t rekey_after_messages = kRekeyAfterMessages;
  uint64_t reject_after_messages = kRejectAfterMessages;
  // Answer every handshake with a cookie reply unless it carries a valid MAC2.
  bool force_under_load = false;
};

Timings& DefaultTimings();

}  // namespace qmesh::wg
