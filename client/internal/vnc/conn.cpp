// One connection: handshake under a read deadline, then the reader (this
// file), the producer, the forwarder and the writer, and the ordered end.
#include <sys/socket.h>

#include "base/log.h"
#include "client/internal/vnc/producer.h"

namespace qmesh::vnc {

void connState::kick() {
  // Before handleConn sets events, after the handshake, there is nobody to wake and the kick is
  // dropped.
  if (events != nullptr) events->Post(kEvKick);
}

namespace {

// The most significant byte comes first: 0x07 0x80 gives 1920.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Body lengths of the message types that are skipped rather than fatal.
const std::map<uint8_t, int>& LengthTable() {
  // Lengths leave out the type byte, which Loop has already read.
  static const std::map<uint8_t, int> t{{252, 0}, {253, 0}, {254, 0}, {255, 3}};
  return t;
}

Status named(Status s, const char* name) {
  if (s) return s;
  return Fail(Wrapf(s.error(), "{}: {}", name, s.error()));
}

// Runs on the connection's own thread and does not write to the socket: answers go through Queue
// to the producer, and other news is left in connState under updateMu or pointerMu.
class Reader {
 public:
  Reader(Server::Impl& srv, ConnIO& io, connState& st, const base::Context& ctx) : srv_(srv), io_(io), st_(st), ctx_(ctx) {}

  // There is no successful exit; an error from a read or a handler ends the connection. Messages
  // carry no common length field, so each handler must consume its body to the last byte, or the
  // next type would be read from the middle of a message.
  Status Loop() {
    for (;;) {
      uint8_t type;
      QM_CHECK(io_.ReadFull(&type, 1));
      switch (type) {
        case clientmsg::kSetPixelFormat: QM_CHECK(named(SetPixelFormat(), "SetPixelFormat")); break;
        case clientmsg::kSetEncodings: QM_CHECK(named(SetEncodings(), "SetEncodings")); break;
        case clientmsg::kFramebufferUpdateRequest:
          QM_CHECK(named(FramebufferUpdateRequest(), "FramebufferUpdateRequest"));
          break;
        case clientmsg::kKeyEvent: QM_CHECK(named(KeyEvent(), "KeyEvent")); break;
        case clientmsg::kPointerEvent: QM_CHECK(named(Pointer(), "PointerEvent")); break;
        case clientmsg::kClientCutText: QM_CHECK(CutText()); break;
        case clientmsg::kEnableContinuousUpdates:
          QM_CHECK(named(EnableContinuousUpdates(), "EnableContinuousUpdates"));
          break;
        case clientmsg::kClientFence: QM_CHECK(named(ClientFence(), "ClientFence")); break;
        case clientmsg::kSetDesktopSize: QM_CHECK(named(SetDesktopSize(), "SetDesktopSize")); break;
        default: QM_CHECK(Unknown(type));
      }
    }
  }

 private:
  // Hands a server message to the producer, in order behind built updates.
  void Queue(ControlEvent ev) {
    std::unique_lock lk(st_.updateMu);
    // With 64 events waiting the reader stops here, which also stops it taking more from the
    // viewer. The one-second limit makes it look at ctx_ again even if no notification comes, so a
    // cancelled connection cannot leave it stuck.
    st_.controlRoom.wait_for(lk, std::chrono::seconds(1), [&] { return st_.control.size() < 64 || ctx_.Done(); });
    while (st_.control.size() >= 64 && !ctx_.Done()) {
      st_.controlRoom.wait_for(lk, std::chrono::seconds(1), [&] { return st_.control.size() < 64 || ctx_.Done(); });
    }
    st_.control.push_back(std::move(ev));
    // Unlocked before the post, so the woken producer does not run straight into a held mutex.
    lk.unlock();
    st_.events->Post(kEvControl);
  }

  Status SetPixelFormat() {
    uint8_t b[19];
    QM_CHECK(io_.ReadFull(b, 19));
    // Three padding bytes precede the format.
    PixelFormat pf = PixelFormat::Decode(b + 3);
    if (!PixelTranslator::Usable(pf)) {
      return Failf("unsupported pixel format (bpp={} depth={} truecolour={} max={}/{}/{} shift={}/{}/{})", pf.BitsPerPixel,
                   pf.Depth, pf.TrueColorFlag, pf.RedMax, pf.GreenMax, pf.BlueMax, pf.RedShift, pf.GreenShift,
                   pf.BlueShift);
    }
    ControlEvent ev{ControlEvent::kPixelFormat};
    ev.pf = pf;
    // The new format travels in the queue so that updates already built in the old one go out
    // ahead of it.
    Queue(std::move(ev));
    return Ok();
  }

  Status SetEncodings() {
    uint8_t h[3];
    QM_CHECK(io_.ReadFull(h, 3));
    const int count = U16(h + 1);
    // The count has 16 bits, so the list takes at most 262140 bytes.
    std::vector<uint8_t> raw(size_t(count) * 4);
    if (count > 0) QM_CHECK(io_.ReadFull(raw.data(), raw.size()));
    std::vector<int32_t> list(count);
    // Pseudo-encodings are negative numbers: 0xFFFFFEC7 on the wire becomes -313.
    for (int i = 0; i < count; i++) list[i] = int32_t(U32(raw.data() + 4 * i));
    // Starts from defaults, because a new list replaces the previous one: whatever it does not
    // offer is switched off again.
    EncodingSettings e;
    e.chosenEnc = ChooseEncodingForPeer(list);
    bool apple = false;
    for (int32_t v : list) apple = apple || v == kEncAppleAdaptive;
    if (apple) base::Logf("[vnc/apple] AppleAdaptive: client offered encoding 1011 in {}-encoding list", count);
    base::Logf("[vnc] SetEncodings: client offered {} encodings {}, chose {} (AppleAdaptive=1011 Tight=7 ZRLE=16 Hextile=5 Raw=0)",
               count, FormatIntList(list), e.chosenEnc);
    for (int32_t v : list) {
      if (v == kEncCursor) e.cursorPseudoEnabled = true;
      else if (v == kEncHextile) e.hextileOffered = true;
      else if (v == kEncFence) e.fenceSupported = true;
      else if (v == kEncContinuousUpdates) e.continuousUpdatesSupported = true;
      else if (v == kEncDesktopSize) e.desktopSizeSupported = true;
      else if (v >= kEncTightQuality0 && v <= kEncTightQuality9) e.tightJpegQuality = int8_t(v - kEncTightQuality0);
      else if (v >= kEncTightCompress0 && v <= kEncTightCompress9) e.tightCompressLevel = int8_t(v - kEncTightCompress0);
    }
    bool announce = false;
    {
      std::lock_guard lk(st_.updateMu);
      st_.enc = e;
      // A viewer that no longer lists the extension also loses the updates it had switched on.
      if (!e.continuousUpdatesSupported) st_.continuousUpdatesActive = false;
      // Decided under the lock, so the announcement is made once per connection, but queued after
      // the block: Queue locks updateMu itself and would deadlock here.
      if (e.continuousUpdatesSupported && !st_.endOfCUSent) {
        st_.endOfCUSent = true;
        announce = true;
      }
    }
    // A viewer learns that continuous updates work from this first answer.
    if (announce) Queue(ControlEvent{ControlEvent::kEndOfContinuousUpdates});
    return Ok();
  }

  Status FramebufferUpdateRequest() {
    uint8_t b[9];
    QM_CHECK(io_.ReadFull(b, 9));
    {
      std::lock_guard lk(st_.updateMu);
      st_.updateRequested = true;
      const int x = U16(b + 1), y = U16(b + 3);
      // Position and size become two corners: x 100 with width 50 ends at 150. The sums are made
      // in int, so they do not wrap at 16 bits.
      st_.updateRect = Rect{x, y, x + U16(b + 5), y + U16(b + 7)};
      st_.updateIncr = b[0] != 0;
    }
    st_.events->Post(kEvControl);
    return Ok();
  }

  Status KeyEvent() {
    uint8_t b[7];
    QM_CHECK(io_.ReadFull(b, 7));
    const bool down = b[0] != 0;
    const uint32_t keysym = U32(b + 3);
    // Without an input device the key is ignored, but only after its body was read, which keeps
    // the stream in step.
    if (!srv_.input) return Ok();
    {
      // Noted before the injection and whatever its outcome, so that releaseHeld can let go of the
      // key if the viewer leaves while holding it.
      std::lock_guard lk(st_.pointerMu);
      if (down) st_.keysDown.insert(keysym);
      else st_.keysDown.erase(keysym);
    }
    // A failed injection shows up in the trace only and does not end the connection.
    Status s = srv_.input->Key(keysym, down);
    if (TraceEnabled()) {
      srv_.logf(fmt::format("[vnc] input: key event keysym={:#x} down={} injected={} inject_err={}", keysym, down,
                            bool(s), s ? std::string("ok") : s.error().message()));
    }
    return Ok();
  }

  Status Pointer() {
    uint8_t b[5];
    QM_CHECK(io_.ReadFull(b, 5));
    applyPointerEvent(srv_, st_, PointerEvent{b[0], U16(b + 1), U16(b + 3)});
    return Ok();
  }

  Status CutText() {
    uint8_t b[7];
    QM_CHECK(io_.ReadFull(b, 7));
    // The viewer's clipboard text is passed over by its length and not kept.
    return io_.Skip(U32(b + 3));
  }

  Status EnableContinuousUpdates() {
    uint8_t b[9];
    QM_CHECK(io_.ReadFull(b, 9));
    const bool enable = b[0] != 0;
    const int x = U16(b + 1), y = U16(b + 3), w = U16(b + 5), h = U16(b + 7);
    {
      std::lock_guard lk(st_.updateMu);
      // The body has been read by now, so ignoring the message leaves the next one readable.
      if (!st_.enc.continuousUpdatesSupported) {
        srv_.logf("[vnc] EnableContinuousUpdates received but client did not advertise -313; ignoring");
        return Ok();
      }
      st_.continuousUpdatesActive = enable;
      st_.continuousUpdatesRect = Rect{x, y, x + w, y + h};
    }
    srv_.logf(fmt::format("[vnc] EnableContinuousUpdates enable={} rect=({},{} {}x{})", enable, x, y, w, h));
    if (enable) {
      // Enabling has no answer of its own; the wake-up is enough. Disabling is confirmed by a
      // queued message, sent outside the block above because Queue takes updateMu.
      st_.kick();
    } else {
      Queue(ControlEvent{ControlEvent::kEndOfContinuousUpdates});
    }
    return Ok();
  }

  Status ClientFence() {
    uint8_t b[8];
    QM_CHECK(io_.ReadFull(b, 8));
    const uint32_t flags = U32(b + 3);
    const int len = b[7];
    if (len > kFenceMaxPayload) return Failf("ClientFence payload-len {} exceeds spec max {}", len, kFenceMaxPayload);
    std::vector<uint8_t> payload(len);
    if (len > 0) QM_CHECK(io_.ReadFull(payload.data(), payload.size()));
    if (TraceEnabled()) srv_.logf(fmt::format("[vnc] ClientFence flags={:#x} payload_len={}", flags, len));
    // Echoes of the server's own fences carry no request bit: read and drop.
    if (!(flags & kFenceRequest)) return Ok();
    ControlEvent ev{ControlEvent::kFenceReply};
    // The request bit is removed, so the viewer does not take the reply for a new request, and
    // flags not known here are not echoed.
    ev.flags = flags & (kFenceBlockBefore | kFenceBlockAfter | kFenceSyncNext);
    ev.payload = std::move(payload);
    Queue(std::move(ev));
    return Ok();
  }

  Status SetDesktopSize() {
    uint8_t b[7];
    QM_CHECK(io_.ReadFull(b, 7));
    // The request is read and dropped. Each screen entry takes 16 bytes, so two screens mean 32 to
    // skip.
    return io_.Skip(uint64_t(b[5]) * 16);
  }

  Status Unknown(uint8_t type) {
    auto it = LengthTable().find(type);
    // Without a body length the start of the next message cannot be found, so the connection has
    // to end.
    if (it == LengthTable().end()) {
      srv_.logf(fmt::format("[vnc] unknown client message type {} with unknown body length, closing connection", type));
      return Failf("unknown client message type {} (no known body length)", type);
    }
    // The insertion succeeds only the first time a type is seen, which limits the log to one line
    // each.
    if (st_.unknownMsgLogged.insert(type).second) {
      srv_.logf(fmt::format("[vnc] unknown client message type {}, skipping {} body bytes (logged once per type per conn)",
                            type, it->second));
    }
    return io_.Skip(uint64_t(it->second));
  }

  Server::Impl& srv_;
  ConnIO& io_;
  connState& st_;
  const base::Context& ctx_;
};

// Lets go of what the viewer still held when its connection ended.
void releaseHeld(Server::Impl& srv, connState& st) {
  if (!srv.input) return;
  std::set<uint32_t> keys;
  {
    std::lock_guard lk(st.pointerMu);
    // The set is taken out under the lock so that the injections run without holding it.
    keys.swap(st.keysDown);
  }
  for (uint32_t k : keys) (void)srv.input->Key(k, false);  // releasing keys on leave is best effort
  // Reads and clears the mask in one step. A mask of 5 releases buttons 0 and 2.
  const uint8_t held = st.lastButtons.exchange(0);
  for (int bit = 0; bit < 8; bit++) {
    if (held & (1u << bit)) (void)srv.input->Button(uint8_t(bit), false);  // releasing buttons on leave is best effort
  }
}

}  // namespace

// Runs a connection from handshake to end on the calling thread, which becomes the reader.
// Pictures flow from the producer through link.frameQ to the forwarder, then through writerQ to
// the writer and the socket. The result is the error that stopped the reader, or that of a failed
// start.
Status handleConn(Server::Impl& srv, const base::Context& serveCtx, int fd, const std::string& peer, uint64_t ticket) {
  // Called right after a good handshake and once more by the guard, which covers the early
  // returns; Done therefore has to accept a repeated ticket.
  auto endHandshake = [&] { srv.handshakes.Done(ticket); };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } hsGuard{endHandshake};

  auto io = std::make_unique<ConnIO>(fd);
  const Rect b = srv.capture->Bounds();
  if (b.W() < 1 || b.H() < 1) return Failf("capture has zero dimensions: {}", FormatRect(b));
  auto st = std::make_unique<connState>();
  st->width = b.W();
  st->height = b.H();
  // A negative setting means no deadline, 0 the default one, and a positive value is taken as
  // nanoseconds.
  if (srv.handshakeTimeoutNs >= 0) {
    const auto d = srv.handshakeTimeoutNs == 0 ? std::chrono::nanoseconds(kHandshakeDeadline)
                                               : std::chrono::nanoseconds(srv.handshakeTimeoutNs);
    io->SetDeadline(SteadyClock::now() + d);
  }
  if (Status s = handshake(srv, *io, *st, peer); !s) return Fail(Wrapf(s.error(), "handshake: {}", s.error()));
  // Lifted once the handshake is over, or a viewer that merely sends nothing for a while would be
  // cut off.
  io->SetDeadline(std::nullopt);
  endHandshake();

  auto [ctx, cancel] = base::WithCancel(serveCtx);
  EventSet events;
  st->events = &events;
  ProducerLink link;
  // A shutdown makes the blocked read return while the descriptor stays valid for the threads
  // still using it.
  link.endConn = [fd] { ::shutdown(fd, SHUT_RDWR); };
  BoundedQueue<std::vector<uint8_t>> writerQ(8);
  // Cancelling has to reach each place where a thread may sleep: the event set, both queues and
  // Queue's wait. The lock is held for the notification so that a waiter between its test and its
  // sleep cannot miss it.
  auto hook = std::make_unique<CancelHook>(ctx, [&] {
    events.Post(kEvStop);
    link.frameQ.Cancel();
    writerQ.Cancel();
    std::lock_guard lk(st->updateMu);
    st->controlRoom.notify_all();
  });

  std::thread producer([&] { produceFrames(srv, ctx, *st, link); });
  std::thread writer([&] {
    while (auto m = writerQ.Pop(true)) {
      if (!io->WriteNow(*m)) break;
    }
  });
  std::thread forwarder([&] {
    while (auto m = link.frameQ.Pop()) {
      // A slot in frameQ has just come free, which the producer may be waiting for.
      events.Post(kEvRoom);
      if (!writerQ.Push(std::move(*m))) break;
    }
  });

  Reader reader(srv, *io, *st, ctx);
  Status result = reader.Loop();

  cancel();
  // The queue is closed only after the forwarder, its one source, has ended. All three threads are
  // joined before the locals they refer to go away, and held keys are released last.
  producer.join();
  forwarder.join();
  writerQ.Close();
  writer.join();
  hook.reset();
  releaseHeld(srv, *st);
  return result;
}

}  // namespace qmesh::vnc
