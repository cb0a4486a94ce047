// One viewer's connection: its state machine (handshake, security, init,
// normal, closing), one reader that decodes the viewer's messages and hands
// each to its handler, one MsgWriter for everything the server sends, and
// the tasks it starts and joins itself (the producer and the writer's two).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "client/internal/vnc/msgwriter.h"
#include "client/internal/vnc/security.h"

namespace qmesh::vnc {

// A server message waiting in order behind the updates already built.
struct ControlEvent {
  enum Kind { kFenceReply, kPixelFormat, kEndOfContinuousUpdates } kind;
  uint32_t flags = 0;
  std::vector<uint8_t> payload;
  PixelFormat pf;
};

// A viewer's PointerEvent.
struct PointerEvent {
  uint8_t ButtonMask = 0;
  uint16_t X = 0, Y = 0;
};

class Connection {
 public:
  enum class State : uint8_t { kHandshake, kSecurity, kInit, kNormal, kClosing };
  static const char* StateName(State s);

  // `fd` is the accepted socket, closed by the server; `peer` its "host:port".
  Connection(Server::Impl& srv, int fd, std::string peer);
  // Joins the connection's tasks.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection's life on the calling task: the handshake under its read
  // deadline (`handshakeDone` runs once it is over, however it ends), then
  // the viewer's messages until it leaves or the server closes.
  Status Run(const base::Context& serveCtx, const std::function<void()>& handshakeDone);
  State state() const { return state_.load(); }

  // Reads the body of one client message of `type` and handles it; a
  // message is refused before the normal state.
  Status Dispatch(uint8_t type);

  // The viewer's pointer, from its reader (and the producer's follow-up of
  // a move held back by the 8 px rule, once the pointer has been quiet).
  void ApplyPointerEvent(const PointerEvent& ev);
  void FollowHeldMove();
  // When a move held back is due.
  std::optional<SteadyClock::time_point> HeldMoveDue();
  // Ends the connection from another of its tasks (its reader then fails).
  void End();

  // What the viewer asked for: written by the reader, taken by the producer.
  struct Updates {
    std::mutex mu;
    bool requested = false;  // a FramebufferUpdateRequest is pending
    Rect rect;
    bool incr = false;
    bool continuous = false;  // EnableContinuousUpdates
    Rect continuousRect;
    EncodingSettings enc;
    bool endOfCUSent = false;  // the first -313 listing was answered
    std::deque<ControlEvent> control;
    std::condition_variable controlRoom;
  } updates;

  // The viewer's pointer and keys: the reader's, and the producer's held-move
  // follow-up.
  struct Pointer {
    std::mutex mu;
    std::atomic<uint8_t> lastButtons{0};
    uint16_t lastX = 0, lastY = 0;
    bool havePos = false;
    int64_t lastButtonEventNs = 0;  // Unix ns; 0 until the first
    std::optional<std::pair<uint16_t, uint16_t>> heldMove;  // dropped by the 8 px rule
    int64_t heldMoveAtNs = 0;
    std::set<uint32_t> keysDown;
  } pointer;

  // The screen as the viewer knows it: set by the handshake, then the
  // producer's alone.
  struct Screen {
    int width = 0, height = 0;  // may change by DesktopSize
    PixelFormat pixelFormat = DefaultPixelFormat;
    uint64_t lastCursorHash = 0;
  } screen;

  // The producer's notices.
  EventSet events;
  void Kick() { events.Post(kEvKick); }

 private:
  bool MoveTo(State next);

  // The handshake (handshake.cpp).
  Status Handshake();
  Status Handshake33(const std::string& addr);
  Status Handshake37plus(bool is37, const std::string& addr);
  Status Authenticate(SecurityType& sec, const std::string& addr, size_t pwLen, const char* rfb,
                      const std::string& reason, bool withReason);
  Status FinishHandshake();

  // The reader and the handlers of the viewer's messages.
  Status ReadMessages();
  void Queue(ControlEvent ev);
  Status SetPixelFormat();
  Status SetEncodings();
  Status FramebufferUpdateRequest();
  Status KeyEvent();
  Status PointerMessage();
  Status CutText();
  Status EnableContinuousUpdates();
  Status ClientFence();
  Status SetDesktopSize();
  Status Unknown(uint8_t type);
  // Lets go of what the viewer still held when its connection ended.
  void ReleaseHeld();

  Server::Impl& srv_;
  const int fd_;
  const std::string peer_;
  std::atomic<State> state_{State::kHandshake};
  ConnIO io_;
  MsgWriter writer_;
  const base::Context* ctx_ = nullptr;  // the connection's, while it runs
  std::set<uint8_t> unknownLogged_;     // the reader's
  std::thread producer_;
};

// The frame producer of one connection, on its own task.
void produceFrames(Server::Impl& srv, const base::Context& ctx, Connection& conn, MsgWriter& out);

}  // namespace qmesh::vnc
