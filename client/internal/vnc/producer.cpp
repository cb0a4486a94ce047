// The frame producer: answers update requests (or runs on its own under
// continuous updates) from the server's shared capture pipeline, paces itself,
// backs off while idle, and hands each message over without waiting for the
// network. It builds only while the frame queue is empty, so no encoded
// update is ever discarded and a pending request stays pending.
#include "base/log.h"
#include "client/internal/vnc/encoders.h"
#include "client/internal/vnc/connection.h"

namespace qmesh::vnc {

int64_t computeAdaptivePeriod(int64_t totalUs, int64_t basePeriodNs) {
  if (totalUs > 50'000) return std::max<int64_t>(basePeriodNs, (totalUs * 6 / 5) * 1000);
  return basePeriodNs;
}

ProducerPacer::ProducerPacer(int frameRate) {
  if (frameRate < 1) frameRate = 30;
  base_ = 1'000'000'000 / frameRate;
  active_ = base_;
}

int64_t ProducerPacer::IdleDelayNs() const {
  static constexpr int64_t kIdle[] = {100'000'000, 250'000'000, 500'000'000, 1'000'000'000};
  if (idle_ < 0) return active_;
  return kIdle[std::min(idle_, 3)];
}

bool ProducerPacer::Adapt(int64_t totalUs) {
  const int64_t p = computeAdaptivePeriod(totalUs, base_);
  if (p == active_) return false;
  active_ = p;
  return true;
}

std::vector<uint8_t> buildFramebufferUpdate(const BGRAFrame& f, const std::vector<Rect>& rects, int32_t enc,
                                            const PixelTranslator& pt, std::optional<Rect> desktopSize) {
  // Without a connection's encoders: fresh ones, for stateless callers.
  EncodeManager encs;
  EncodingSettings settings;
  settings.chosenEnc = enc;
  return buildFramebufferUpdateBGRAWithCursor(f, rects, std::nullopt, settings, pt, encs, desktopSize);
}

static int64_t Us(SteadyClock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

namespace {

// Log lines limited to one per 5 s each (the first always goes out).
struct RateLimit {
  std::optional<SteadyClock::time_point> last;
  bool Allow(SteadyClock::time_point now) {
    if (last && now - *last < std::chrono::seconds(5)) return false;
    last = now;
    return true;
  }
};

// One connection's producer, step by step: pace, send queued control
// messages, take the request and the frame, adapt to the frame's size and
// the cursor, encode, send with a fence.
class Producer {
 public:
  Producer(Server::Impl& srv, const base::Context& ctx, Connection& conn, MsgWriter& out)
      : srv_(srv), ctx_(ctx), conn_(conn), out_(out), pacer_(srv.frameRate), events_(conn.events),
        pt_(conn.screen.pixelFormat) {
    encs_.SetPixelFormat(conn.screen.pixelFormat);
  }

  void Run() {
    pipe_ = srv_.pipeline->Subscribe(&events_, kEvWake);
    pipe_->SetPeriod(pacer_.BasePeriodNs());
    Restart(pacer_.BasePeriodNs());
    while (!ctx_.Done()) {
      if (!Pace()) break;
      // Everything waits while a message is still on its way to the writer.
      if (!out_.Idle()) continue;
      const Sent control = SendControl();
      if (control == Sent::kEnded) break;
      if (control == Sent::kSent) continue;
      std::optional<Request> req = TakeRequest();
      if (!req) {
        Restart(pacer_.IdleDelayNs());
        continue;
      }
      std::optional<TakenFrame> taken = TakeFrame(*req);
      if (!taken) continue;
      if (!AdaptSize(*req, taken->frame->bgra)) break;
      std::optional<Update> u = PlanUpdate(*req, std::move(*taken));
      if (!u) continue;
      if (!Encode(*req, *u)) continue;
      if (SendWithFence(*req, *u) == Sent::kEnded) break;
    }
    pipe_.reset();
    out_.EndOffers();
  }

 private:
  enum class Sent { kNone, kSent, kEnded };

  // What the viewer asked for, read once per round.
  struct Request {
    bool requested = false;  // a FramebufferUpdateRequest is pending (else continuous updates)
    bool incr = false;
    EncodingSettings enc;
    SteadyClock::time_point t0, tTaken;
  };

  // One update under way.
  struct Update {
    TakenFrame taken;
    std::vector<Rect> rects;
    std::optional<CursorShape> cursor;  // a new shape to send
    std::vector<uint8_t> cursorOnly;    // the shape ahead of the screen, during a drag
    std::vector<uint8_t> msg;
    SteadyClock::time_point tDirty, tBuilt;
  };

  void Restart(int64_t ns) { timer_ = SteadyClock::now() + std::chrono::nanoseconds(ns); }

  // Nothing to send this round: the request stays pending and the timer
  // restarts at the idle pace (one step slower when the screen was quiet).
  void NothingToSend(const Request& req, bool quiet) {
    if (req.requested) {
      std::lock_guard lk(conn_.updates.mu);
      conn_.updates.requested = true;
      conn_.updates.incr = req.incr;
    }
    if (quiet) pacer_.AdvanceIdle();
    Restart(pacer_.IdleDelayNs());
  }

  // Waits for a notice, the timer or a held pointer move; false once the
  // connection ends.
  bool Pace() {
    std::optional<SteadyClock::time_point> deadline = timer_;
    if (auto due = conn_.HeldMoveDue(); due && (!deadline || *due < *deadline)) deadline = due;
    const uint32_t ev = events_.WaitUntil(deadline);
    if (ctx_.Done() || (ev & kEvStop)) return false;
    if (ev & kEvKick) {
      pipe_->SetPeriod(pacer_.ActivePeriodNs());
      pipe_->Kick();
      pacer_.Activate();
      timer_.reset();
    }
    if (ev & kEvWake) timer_.reset();
    conn_.FollowHeldMove();
    if (!timer_) Restart(pacer_.IdleDelayNs());
    // The encoders' buffers are sized for the largest rectangle of a burst;
    // a viewer that gets nothing for a while does not keep them.
    if (lastBuilt_ && SteadyClock::now() - *lastBuilt_ >= kScratchKeep) {
      encs_.ReleaseScratch();
      platform::heap::Compact();
      lastBuilt_.reset();
    }
    return true;
  }

  // Server messages the reader queued, in order: pixel-format switches take
  // effect here, replies and notices go out behind the updates built so far.
  Sent SendControl() {
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(conn_.updates.mu);
      while (!conn_.updates.control.empty()) {
        ControlEvent c = std::move(conn_.updates.control.front());
        conn_.updates.control.pop_front();
        switch (c.kind) {
          case ControlEvent::kPixelFormat: {
            conn_.screen.pixelFormat = c.pf;
            pt_ = PixelTranslator(c.pf);
            encs_.SetPixelFormat(c.pf);
            if (!c.pf.TrueColorFlag) {
              auto m = MsgWriter::ColourMapEntries();
              out.insert(out.end(), m.begin(), m.end());
            }
            break;
          }
          case ControlEvent::kFenceReply: {
            auto m = MsgWriter::Fence(c.flags, c.payload);
            out.insert(out.end(), m.begin(), m.end());
            break;
          }
          case ControlEvent::kEndOfContinuousUpdates: {
            auto m = MsgWriter::EndOfContinuousUpdates();
            out.insert(out.end(), m.begin(), m.end());
            break;
          }
        }
      }
      conn_.updates.controlRoom.notify_all();
    }
    if (out.empty()) return Sent::kNone;
    return out_.Offer(std::move(out)) ? Sent::kSent : Sent::kEnded;
  }

  // The pending request (or continuous updates), taken; none when neither.
  std::optional<Request> TakeRequest() {
    Request r;
    bool cu;
    {
      std::lock_guard lk(conn_.updates.mu);
      r.requested = conn_.updates.requested;
      r.incr = conn_.updates.incr;
      cu = conn_.updates.continuous;
      r.enc = conn_.updates.enc;
      conn_.updates.requested = false;
    }
    if (!r.requested && !cu) return std::nullopt;
    if (!r.requested) r.incr = true;
    r.t0 = SteadyClock::now();
    return r;
  }

  // The frame to send from, or none when there is nothing to send now.
  std::optional<TakenFrame> TakeFrame(Request& req) {
    // A whole-frame request is answered from the newest frame, changed or not.
    TakenFrame taken = pipe_->Take(!req.incr || first_);
    req.tTaken = SteadyClock::now();
    if (taken.err) {
      srv_.logf(fmt::format("vnc: capture failed: {}", *taken.err));
      NothingToSend(req, false);
      return std::nullopt;
    }
    // Nothing new on the screen: the pointer shape may still have changed.
    if (taken.isWaitTimeout && req.enc.cursorPseudoEnabled) taken = pipe_->Take(true);
    if (taken.isWaitTimeout) {
      NothingToSend(req, true);
      return std::nullopt;
    }
    if (!taken.frame) {  // nothing captured yet
      NothingToSend(req, false);
      return std::nullopt;
    }
    return taken;
  }

  // A frame of another size: viewers that know DesktopSize are told and get
  // the whole new frame; others cannot follow (false: the connection ends).
  bool AdaptSize(const Request& req, const BGRAFrame& frame) {
    if (frame.W == conn_.screen.width && frame.H == conn_.screen.height) return true;
    if (!req.enc.desktopSizeSupported) {
      srv_.logf(fmt::format("[vnc] screen size changed to {}x{} (connection has {}x{}); viewer lacks DesktopSize, closing",
                            frame.W, frame.H, conn_.screen.width, conn_.screen.height));
      conn_.End();
      return false;
    }
    conn_.screen.width = frame.W;
    conn_.screen.height = frame.H;
    pendingDesktopSize_ = frame.Bounds();
    return true;
  }

  // The rectangles and the cursor shape to send; none when nothing changed.
  std::optional<Update> PlanUpdate(const Request& req, TakenFrame taken) {
    Update u;
    const BGRAFrame& frame = taken.frame->bgra;
    bool cursorChanged = false;
    if (req.enc.cursorPseudoEnabled) {
      u.cursor = srv_.services.captureCursor();
      cursorChanged = u.cursor && u.cursor->Usable() && Hash(u.cursor) != conn_.screen.lastCursorHash;
    }
    // Rectangles under the cursor are sent all the same: no capture draws
    // the pointer, so leaving them out would leave stale pixels behind once
    // it moves away.
    int before = -1;
    const char* source = "init";
    if (req.incr && !first_ && !pendingDesktopSize_) {
      // Exact either way: listed by the capture, or found by the pipeline
      // comparing successive frames.
      u.rects = std::move(taken.rects);
      source = taken.listed ? "dxgi" : "diff";
      before = int(u.rects.size());
      if (u.rects.empty() && !cursorChanged) {
        NothingToSend(req, true);
        return std::nullopt;
      }
    } else {
      u.rects = {frame.Bounds()};
    }
    // Rectangles never reach past the frame.
    {
      std::vector<Rect> clipped;
      for (const Rect& r : u.rects) {
        const Rect c = r.Intersect(frame.Bounds());
        if (!c.Empty()) clipped.push_back(c);
      }
      u.rects.swap(clipped);
    }
    if (u.rects.empty() && !cursorChanged && !pendingDesktopSize_) {
      NothingToSend(req, true);
      return std::nullopt;
    }
    int64_t area = 0;
    for (const Rect& r : u.rects) area += r.Area();
    const int64_t screen = int64_t(frame.W) * frame.H;
    if (u.rects.size() > 1 && screen > 0 && area > screen / 2) {
      u.rects = {frame.Bounds()};
      area = screen;
    }
    u.tDirty = SteadyClock::now();
    if (frameLog_.Allow(u.tDirty)) {
      srv_.logf(fmt::format("[vnc] frame: backend={} dirtyValid={} rectsBeforeCoalesce={} rectsAfter={} totalArea={} screenArea={}",
                            source, taken.listed, before, u.rects.size(), area, screen));
    }
    if (cursorChanged) {
      conn_.screen.lastCursorHash = Hash(u.cursor);
    } else {
      u.cursor.reset();
    }
    u.taken = std::move(taken);
    return u;
  }

  // Builds the update; false (and nothing to send) when it came out empty.
  bool Encode(const Request& req, Update& u) {
    const BGRAFrame& frame = u.taken.frame->bgra;
    // During a drag the new shape goes ahead of the screen, in an update of
    // its own (one hand-over: both messages travel together).
    if (u.cursor && conn_.pointer.lastButtons.load() != 0 && !u.rects.empty()) {
      u.cursorOnly = MsgWriter::FramebufferUpdate(frame, {}, u.cursor, req.enc, pt_, encs_, std::nullopt);
      if (!u.cursorOnly.empty()) {
        AppendFence(req, u.cursorOnly);
        u.cursor.reset();
      }
    }
    u.msg = MsgWriter::FramebufferUpdate(frame, u.rects, u.cursor, req.enc, pt_, encs_, pendingDesktopSize_);
    pendingDesktopSize_.reset();
    u.tBuilt = SteadyClock::now();
    lastBuilt_ = u.tBuilt;
    if (u.msg.empty()) {
      NothingToSend(req, false);
      return false;
    }
    const int64_t buildUs = Us(u.tBuilt - u.tDirty);
    if (buildUs * 1000 > pacer_.ActivePeriodNs()) {
      staleCount_++;
      if (staleLog_.Allow(u.tBuilt)) {
        srv_.logf(fmt::format("[vnc] stale frame: encode took {}us > active period {}us (rects={}, msgSize={}, totalStale={})",
                              buildUs, pacer_.ActivePeriodNs() / 1000, u.rects.size(), u.msg.size(), staleCount_));
      }
    }
    return true;
  }

  // Each update is followed by a fence request for viewers that know fences.
  void AppendFence(const Request& req, std::vector<uint8_t>& msg) {
    if (!req.enc.fenceSupported) return;
    auto f = out_.ServerFence();
    msg.insert(msg.end(), f.begin(), f.end());
  }

  // Hands the update over, then adapts the pace to what it cost.
  Sent SendWithFence(const Request& req, Update& u) {
    const size_t msgSize = u.msg.size();
    AppendFence(req, u.msg);
    if (!u.cursorOnly.empty()) u.msg.insert(u.msg.begin(), u.cursorOnly.begin(), u.cursorOnly.end());
    if (!out_.Offer(std::move(u.msg))) return Sent::kEnded;  // only when the connection is ending
    const auto tSent = SteadyClock::now();
    if (TraceEnabled()) {
      base::Logf("[vnc-trace] capture_us={} dirty_us={} rects={} encode_us={} compressed={} flush_us={} total_us={}",
                 Us(req.tTaken - req.t0), Us(u.tDirty - req.tTaken), u.rects.size(), Us(u.tBuilt - u.tDirty), msgSize,
                 Us(tSent - u.tBuilt), Us(tSent - req.t0));
    }
    const int64_t totalUs = Us(tSent - req.t0);
    if (pacer_.Adapt(totalUs) && adaptLog_.Allow(tSent)) {
      srv_.logf(fmt::format("[vnc] adaptive fps: lastFrameMs={} targetMs={}", totalUs / 1000, pacer_.ActivePeriodNs() / 1'000'000));
    }
    pipe_->SetPeriod(pacer_.ActivePeriodNs());
    if (pipeLog_.Allow(tSent)) {
      auto [produced, delivered] = pipe_->Stats();
      srv_.logf(fmt::format("[vnc] capture-pipe: produced={} delivered={} dropped={}", produced, delivered, produced - delivered));
    }
    pacer_.Activate();
    Restart(pacer_.ActivePeriodNs());
    first_ = false;
    return Sent::kSent;
  }

  static constexpr auto kScratchKeep = std::chrono::seconds(1);

  Server::Impl& srv_;
  const base::Context& ctx_;
  Connection& conn_;
  MsgWriter& out_;
  ProducerPacer pacer_;
  EventSet& events_;
  std::unique_ptr<CapturePipeline::Consumer> pipe_;
  std::optional<SteadyClock::time_point> timer_;
  bool first_ = true;
  PixelTranslator pt_;
  EncodeManager encs_;
  RateLimit frameLog_, staleLog_, adaptLog_, pipeLog_;
  std::optional<SteadyClock::time_point> lastBuilt_;
  int64_t staleCount_ = 0;
  std::optional<Rect> pendingDesktopSize_;
};

}  // namespace

void produceFrames(Server::Impl& srv, const base::Context& ctx, Connection& conn, MsgWriter& out) {
  Producer(srv, ctx, conn, out).Run();
}

}  // namespace qmesh::vnc
