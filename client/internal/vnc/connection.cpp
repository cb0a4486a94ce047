// One connection: the handshake under a read deadline, then the reader
// (this file) handing each of the viewer's messages to its handler, while
// the producer and the writer's tasks run beside it, and the ordered end.
#include "client/internal/vnc/connection.h"

#include <sys/socket.h>

#include "base/log.h"

namespace qmesh::vnc {

namespace {

// Runs a viewer's session on the calling task: Run performs the handshake, starts the producer
// thread and the writer, then stays in ReadMessages until a read or a handler fails. Dispatch
// picks a handler by type byte. Requests are stored in `updates` under its mutex, and replies are
// queued there as ControlEvents for the producer, not written by the reader. A handler that
// returns success must have consumed the whole body, even of a message it ignores, or the next
// type byte would come from the middle of it. At the end the tasks stop before held input is
// released.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before its shift, because a top byte of 0x80 or more would not fit a signed
// int when shifted by 24.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Body lengths of the message types that are skipped rather than fatal.
const std::map<uint8_t, int>& LengthTable() {
  // The lengths exclude the type byte. A type missing here is fatal, since nothing tells where the
  // next message starts.
  static const std::map<uint8_t, int> t{{252, 0}, {253, 0}, {254, 0}, {255, 3}};
  return t;
}

Status named(Status s, const char* name) {
  if (s) return s;
  return Fail(Wrapf(s.error(), "{}: {}", name, s.error()));
}

}  // namespace

const char* Connection::StateName(State s) {
  switch (s) {
    case State::kHandshake: return "handshake";
    case State::kSecurity: return "security";
    case State::kInit: return "init";
    case State::kNormal: return "normal";
    case State::kClosing: return "closing";
  }
  return "?";
}

Connection::Connection(Server::Impl& srv, int fd, std::string peer)
    : srv_(srv), fd_(fd), peer_(std::move(peer)), io_(fd), writer_(io_) {}

Connection::~Connection() {
  // Run has already joined the producer when it got as far as starting it; the check covers a
  // connection that never did.
  if (producer_.joinable()) producer_.join();
  writer_.Stop();
}

// The states follow one another in order; closing may come from any.
bool Connection::MoveTo(State next) {
  // A failed exchange reloads `cur`, so the rule is tested again against the new state. From
  // kHandshake (0), kSecurity (1) is accepted and kInit (2) refused; a second move to kClosing is
  // refused too.
  State cur = state_.load();
  for (;;) {
    const bool ok = next == State::kClosing ? cur != State::kClosing : uint8_t(next) == uint8_t(cur) + 1;
    if (!ok) {
      srv_.logf(fmt::format("[vnc] connection from {}: refused move from state {} to {}", peer_, StateName(cur),
                            StateName(next)));
      return false;
    }
    if (state_.compare_exchange_weak(cur, next)) return true;
  }
}

// Shutting down wakes a reader blocked in recv, which then sees end of stream. The descriptor
// stays open because the server owns it.
void Connection::End() { ::shutdown(fd_, SHUT_RDWR); }

Status Connection::Run(const base::Context& serveCtx, const std::function<void()>& handshakeDone) {
  // Covers the early returns. After a successful handshake the callback runs explicitly and once
  // more when Run returns, so it must tolerate two calls.
  struct Guard {
    const std::function<void()>& f;
    ~Guard() { f(); }
  } hsGuard{handshakeDone};

  const Rect b = srv_.capture->Bounds();
  if (b.W() < 1 || b.H() < 1) {
    MoveTo(State::kClosing);
    return Failf("capture has zero dimensions: {}", FormatRect(b));
  }
  screen.width = b.W();
  screen.height = b.H();
  // Negative means no deadline, zero the default, and a positive value is the limit in
  // nanoseconds.
  if (srv_.handshakeTimeoutNs >= 0) {
    const auto d = srv_.handshakeTimeoutNs == 0 ? std::chrono::nanoseconds(kHandshakeDeadline)
                                                : std::chrono::nanoseconds(srv_.handshakeTimeoutNs);
    io_.SetDeadline(SteadyClock::now() + d);
  }
  if (Status s = Handshake(); !s) {
    MoveTo(State::kClosing);
    return Fail(Wrapf(s.error(), "handshake: {}", s.error()));
  }
  // Without this, a viewer that merely sits idle would be cut off when the handshake's deadline
  // passed.
  io_.SetDeadline(std::nullopt);
  handshakeDone();
  MoveTo(State::kNormal);

  auto [ctx, cancel] = base::WithCancel(serveCtx);
  ctx_ = &ctx;
  // Cancelling has to wake each place that may be waiting: the producer on its events, the writer,
  // and the reader inside Queue. Taking the mutex keeps the notify from falling between that
  // reader's check and its sleep.
  auto hook = std::make_unique<CancelHook>(ctx, [this] {
    events.Post(kEvStop);
    writer_.Cancel();
    std::lock_guard lk(updates.mu);
    updates.controlRoom.notify_all();
  });

  producer_ = std::thread([this, &ctx] { produceFrames(srv_, ctx, *this, writer_); });
  writer_.Start(events, kEvRoom);

  Status result = ReadMessages();

  // The order matters: cancelling lets the producer finish so that join returns, and the writer
  // stops only after the producer that feeds it. The hook goes before the context it refers to.
  // Held input is released last, when the producer can no longer inject a pointer move.
  MoveTo(State::kClosing);
  cancel();
  producer_.join();
  writer_.Stop();
  hook.reset();
  ctx_ = nullptr;
  ReleaseHeld();
  return result;
}

Status Connection::ReadMessages() {
  for (;;) {
    uint8_t type;
    // The only way out of this loop is a failure, so a viewer that simply leaves also ends Run
    // with an error status, end of stream.
    QM_CHECK(io_.ReadFull(&type, 1));
    QM_CHECK(Dispatch(type));
  }
}

Status Connection::Dispatch(uint8_t type) {
  if (state_.load() != State::kNormal) {
    return Failf("client message type {} in state {}", type, StateName(state_.load()));
  }
  switch (type) {
    case clientmsg::kSetPixelFormat: return named(SetPixelFormat(), "SetPixelFormat");
    case clientmsg::kSetEncodings: return named(SetEncodings(), "SetEncodings");
    case clientmsg::kFramebufferUpdateRequest: return named(FramebufferUpdateRequest(), "FramebufferUpdateRequest");
    case clientmsg::kKeyEvent: return named(KeyEvent(), "KeyEvent");
    case clientmsg::kPointerEvent: return named(PointerMessage(), "PointerEvent");
    case clientmsg::kClientCutText: return CutText();
    case clientmsg::kEnableContinuousUpdates: return named(EnableContinuousUpdates(), "EnableContinuousUpdates");
    case clientmsg::kClientFence: return named(ClientFence(), "ClientFence");
    case clientmsg::kSetDesktopSize: return named(SetDesktopSize(), "SetDesktopSize");
    default: return Unknown(type);
  }
}

// Hands a server message to the producer, in order behind built updates.
void Connection::Queue(ControlEvent ev) {
  // Needs `ctx_`, so it may be called only while Run is reading messages. With 64 entries waiting
  // the reader blocks, which also stops it taking more from the viewer. Once the context is
  // cancelled the entry is appended whatever the size.
  std::unique_lock lk(updates.mu);
  updates.controlRoom.wait_for(lk, std::chrono::seconds(1), [&] { return updates.control.size() < 64 || ctx_->Done(); });
  while (updates.control.size() >= 64 && !ctx_->Done()) {
    updates.controlRoom.wait_for(lk, std::chrono::seconds(1), [&] { return updates.control.size() < 64 || ctx_->Done(); });
  }
  updates.control.push_back(std::move(ev));
  // Unlocked first, so the woken producer does not run straight into a held mutex.
  lk.unlock();
  events.Post(kEvControl);
}

Status Connection::SetPixelFormat() {
  uint8_t b[19];
  QM_CHECK(io_.ReadFull(b, 19));
  // Three padding bytes precede the format. The reader leaves `screen.pixelFormat` alone and
  // queues the change, so updates built earlier are not mixed with the new format.
  PixelFormat pf = PixelFormat::Decode(b + 3);
  if (!PixelTranslator::Usable(pf)) {
    return Failf("unsupported pixel format (bpp={} depth={} truecolour={} max={}/{}/{} shift={}/{}/{})", pf.BitsPerPixel,
                 pf.Depth, pf.TrueColorFlag, pf.RedMax, pf.GreenMax, pf.BlueMax, pf.RedShift, pf.GreenShift,
                 pf.BlueShift);
  }
  ControlEvent ev{ControlEvent::kPixelFormat};
  ev.pf = pf;
  Queue(std::move(ev));
  return Ok();
}

Status Connection::SetEncodings() {
  uint8_t h[3];
  QM_CHECK(io_.ReadFull(h, 3));
  const int count = U16(h + 1);
  std::vector<uint8_t> raw(size_t(count) * 4);
  if (count > 0) QM_CHECK(io_.ReadFull(raw.data(), raw.size()));
  std::vector<int32_t> list(count);
  // The signed cast matters because pseudo-encodings are negative: 0xFFFFFEC7 on the wire is -313.
  for (int i = 0; i < count; i++) list[i] = int32_t(U32(raw.data() + 4 * i));
  EncodingSettings e;
  e.chosenEnc = ChooseEncodingForPeer(list);
  bool apple = false;
  for (int32_t v : list) apple = apple || v == kEncAppleAdaptive;
  if (apple) base::Logf("[vnc/apple] AppleAdaptive: client offered encoding 1011 in {}-encoding list", count);
  base::Logf("[vnc] SetEncodings: client offered {} encodings {}, chose {} (AppleAdaptive=1011 Tight=7 ZRLE=16 Hextile=5 Raw=0)",
             count, FormatIntList(list), e.chosenEnc);
  // Settings start from defaults for each list, so a feature missing from a later list is switched
  // off. If several quality or compression levels are listed, the last one wins.
  for (int32_t v : list) {
    if (v == kEncCursor) e.cursorPseudoEnabled = true;
    else if (v == kEncHextile) e.hextileOffered = true;
    else if (v == kEncFence) e.fenceSupported = true;
    else if (v == kEncContinuousUpdates) e.continuousUpdatesSupported = true;
    else if (v == kEncDesktopSize) e.desktopSizeSupported = true;
    else if (v >= kEncTightQuality0 && v <= kEncTightQuality9) e.tightJpegQuality = int8_t(v - kEncTightQuality0);
    else if (v >= kEncTightCompress0 && v <= kEncTightCompress9) e.tightCompressLevel = int8_t(v - kEncTightCompress0);
  }
  // Only decided under the lock; Queue locks the same mutex, so calling it inside the block would
  // deadlock.
  bool announce = false;
  {
    std::lock_guard lk(updates.mu);
    updates.enc = e;
    if (!e.continuousUpdatesSupported) updates.continuous = false;
    if (e.continuousUpdatesSupported && !updates.endOfCUSent) {
      updates.endOfCUSent = true;
      announce = true;
    }
  }
  // A viewer learns that continuous updates work from this first answer.
  if (announce) Queue(ControlEvent{ControlEvent::kEndOfContinuousUpdates});
  return Ok();
}

Status Connection::FramebufferUpdateRequest() {
  uint8_t b[9];
  QM_CHECK(io_.ReadFull(b, 9));
  {
    std::lock_guard lk(updates.mu);
    // A newer request replaces one still pending. The rectangle becomes edges: x=10 with width 100
    // gives a right edge of 110, and the int sums cannot overflow from 16-bit fields.
    updates.requested = true;
    const int x = U16(b + 1), y = U16(b + 3);
    updates.rect = Rect{x, y, x + U16(b + 5), y + U16(b + 7)};
    updates.incr = b[0] != 0;
  }
  events.Post(kEvControl);
  return Ok();
}

Status Connection::KeyEvent() {
  uint8_t b[7];
  QM_CHECK(io_.ReadFull(b, 7));
  const bool down = b[0] != 0;
  const uint32_t keysym = U32(b + 3);
  // Without an input target the key is dropped, but only after its body was read.
  if (!srv_.input) return Ok();
  {
    std::lock_guard lk(pointer.mu);
    // Recorded before injection and whatever its outcome, so ReleaseHeld also lets go of a key
    // whose press reported an error. A failed injection does not end the connection.
    if (down) pointer.keysDown.insert(keysym);
    else pointer.keysDown.erase(keysym);
  }
  Status s = srv_.input->Key(keysym, down);
  if (TraceEnabled()) {
    srv_.logf(fmt::format("[vnc] input: key event keysym={:#x} down={} injected={} inject_err={}", keysym, down,
                          bool(s), s ? std::string("ok") : s.error().message()));
  }
  return Ok();
}

Status Connection::PointerMessage() {
  uint8_t b[5];
  QM_CHECK(io_.ReadFull(b, 5));
  ApplyPointerEvent(PointerEvent{b[0], U16(b + 1), U16(b + 3)});
  return Ok();
}

Status Connection::CutText() {
  uint8_t b[7];
  QM_CHECK(io_.ReadFull(b, 7));
  // The text is discarded as it arrives and never buffered whole, whatever 32-bit length is
  // announced.
  return io_.Skip(U32(b + 3));
}

Status Connection::EnableContinuousUpdates() {
  uint8_t b[9];
  QM_CHECK(io_.ReadFull(b, 9));
  const bool enable = b[0] != 0;
  const int x = U16(b + 1), y = U16(b + 3), w = U16(b + 5), h = U16(b + 7);
  {
    std::lock_guard lk(updates.mu);
    if (!updates.enc.continuousUpdatesSupported) {
      srv_.logf("[vnc] EnableContinuousUpdates received but client did not advertise -313; ignoring");
      return Ok();
    }
    updates.continuous = enable;
    updates.continuousRect = Rect{x, y, x + w, y + h};
  }
  srv_.logf(fmt::format("[vnc] EnableContinuousUpdates enable={} rect=({},{} {}x{})", enable, x, y, w, h));
  // Enabling just wakes the producer; disabling is confirmed by a message queued behind updates
  // already built.
  if (enable) {
    Kick();
  } else {
    Queue(ControlEvent{ControlEvent::kEndOfContinuousUpdates});
  }
  return Ok();
}

Status Connection::ClientFence() {
  uint8_t b[8];
  QM_CHECK(io_.ReadFull(b, 8));
  const uint32_t flags = U32(b + 3);
  const int len = b[7];
  // Checked before the payload is read; an oversized fence ends the connection.
  if (len > kFenceMaxPayload) return Failf("ClientFence payload-len {} exceeds spec max {}", len, kFenceMaxPayload);
  std::vector<uint8_t> payload(len);
  if (len > 0) QM_CHECK(io_.ReadFull(payload.data(), payload.size()));
  if (TraceEnabled()) srv_.logf(fmt::format("[vnc] ClientFence flags={:#x} payload_len={}", flags, len));
  // Echoes of the server's own fences carry no request bit: read and drop.
  if (!(flags & kFenceRequest)) return Ok();
  ControlEvent ev{ControlEvent::kFenceReply};
  // The request bit is removed so the viewer sees a reply, not a new request: 0x80000001 is
  // answered with flags 1.
  ev.flags = flags & (kFenceBlockBefore | kFenceBlockAfter | kFenceSyncNext);
  ev.payload = std::move(payload);
  Queue(std::move(ev));
  return Ok();
}

Status Connection::SetDesktopSize() {
  uint8_t b[7];
  QM_CHECK(io_.ReadFull(b, 7));
  // The resize itself is not acted on. Each listed screen takes 16 bytes, so two screens mean
  // skipping 32.
  return io_.Skip(uint64_t(b[5]) * 16);
}

Status Connection::Unknown(uint8_t type) {
  auto it = LengthTable().find(type);
  if (it == LengthTable().end()) {
    srv_.logf(fmt::format("[vnc] unknown client message type {} with unknown body length, closing connection", type));
    return Failf("unknown client message type {} (no known body length)", type);
  }
  // insert reports true only for a type not seen before, which keeps a repeating viewer from
  // filling the log.
  if (unknownLogged_.insert(type).second) {
    srv_.logf(fmt::format("[vnc] unknown client message type {}, skipping {} body bytes (logged once per type per conn)",
                          type, it->second));
  }
  return io_.Skip(uint64_t(it->second));
}

// Lets go of what the viewer still held when its connection ended.
void Connection::ReleaseHeld() {
  if (!srv_.input) return;
  std::set<uint32_t> keys;
  {
    std::lock_guard lk(pointer.mu);
    // Swapped out so that the input calls run without the mutex held.
    keys.swap(pointer.keysDown);
  }
  for (uint32_t k : keys) (void)srv_.input->Key(k, false);  // releasing keys on leave is best effort
  const uint8_t held = pointer.lastButtons.exchange(0);
  for (int bit = 0; bit < 8; bit++) {
    // Bit numbers serve as button numbers: a mask of 5 releases buttons 0 and 2.
    if (held & (1u << bit)) (void)srv_.input->Button(uint8_t(bit), false);  // releasing buttons on leave is best effort
  }
}

}  // namespace qmesh::vnc
