// The session broker's wire: one JSON object per line over a path-based
// AF_UNIX stream socket. A request names its operation in "op"; the answer
// carries "ok" and, when false, "error". After "subscribe" the connection
// only carries events.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::platform::wts {

// A line longer than this is refused by both ends.
inline constexpr size_t kMaxLine = 64 * 1024;

// QMESH_SESSION_BROKER, else /run/qmesh-sessiond/sessiond.sock.
std::string BrokerSocketPath();

// One request and its answer; a refused request fails with the broker's text.
// The answer has 30 s (a session's displays take the broker a moment to
// start), unless a ScopedCallLimit of the calling thread bounds it.
Result<base::Json> BrokerCall(const base::Json& request);

// While alive, the broker calls of the calling thread (their connects,
// requests and answers) end by `limit` after its making, those unanswered
// then with "session broker: no answer within <limit> ms": for a caller that
// must not wait on a busy broker, however many calls it makes.
class ScopedCallLimit {
 public:
  explicit ScopedCallLimit(std::chrono::milliseconds limit);
  ~ScopedCallLimit();
  ScopedCallLimit(const ScopedCallLimit&) = delete;
  ScopedCallLimit& operator=(const ScopedCallLimit&) = delete;

  struct Bound {
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds limit;
  };

 private:
  std::optional<Bound> saved_;
};
// One request whose answer carries a descriptor; the caller owns it.
Result<std::pair<base::Json, int>> BrokerCallForFd(const base::Json& request);

// Splits a byte stream into lines of at most kMaxLine bytes.
class LineReader {
 public:
  // Appends received bytes; false once a line is too long (the stream is then
  // unusable).
  bool Feed(std::string_view bytes);
  // The next complete line without its end, if any.
  std::optional<std::string> Next();

 private:
  std::string buf_;
  bool broken_ = false;
};

// Fields of a request or answer: an unsigned 32-bit number (nullopt when
// absent or anything else) and a text ("" when absent or not a text).
std::optional<uint32_t> JsonU32(const base::Json& object, const char* key);
std::string JsonStr(const base::Json& object, const char* key);

// A broker event as it arrives on a subscription.
struct BrokerEvent {
  std::string kind;  // "session" or "desktop"
  uint32_t type = 0;  // session-change code for "session"
  uint32_t session = 0;
  std::string desktop;  // new input desktop for "desktop"
};

// Parses one event line; nullopt for anything else.
std::optional<BrokerEvent> ParseEvent(std::string_view line);

// Holds a subscription to the broker's events while alive, delivering each
// on a task of its own; reconnects (every 500 ms) while the broker is away.
class EventSubscription {
 public:
  explicit EventSubscription(std::function<void(const BrokerEvent&)> on_event);
  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

 private:
  void Loop(std::stop_token st);
  std::function<void(const BrokerEvent&)> on_event_;
  std::jthread task_;
};

}  // namespace qmesh::platform::wts
