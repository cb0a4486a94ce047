// The frame producer: answers update requests (or runs on its own under
// continuous updates) from the server's shared capture pipeline, paces itself,
// backs off while idle, and hands each message over without waiting for the
// network. It builds only while the frame queue is empty, so no encoded
// update is ever discarded and a pending request stays pending.
#include "base/log.h"
#include "client/internal/vnc/encoders.h"
#include "client/internal/vnc/producer.h"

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

std::vector<uint8_t> buildServerFence(uint32_t counter) {
  return buildFenceMessage(kFenceRequest, {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8),
                                           uint8_t(counter)});
}

std::vector<uint8_t> buildFenceMessage(uint32_t flags, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m(9 + payload.size());
  m[0] = 248;
  m[4] = uint8_t(flags >> 24);
  m[5] = uint8_t(flags >> 16);
  m[6] = uint8_t(flags >> 8);
  m[7] = uint8_t(flags);
  m[8] = uint8_t(payload.size());
  for (size_t i = 0; i < payload.size(); i++) m[9 + i] = payload[i];
  return m;
}

std::vector<uint8_t> buildFramebufferUpdate(const BGRAFrame& f, const std::vector<Rect>& rects, int32_t enc,
                                            const PixelTranslator& pt, std::optional<Rect> desktopSize) {
  // Without a connection's encoders: fresh ones, for stateless callers.
  connEncoders encs;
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

// When a move held back by the 8 px rule is due.
std::optional<SteadyClock::time_point> heldMoveDue(connState& st) {
  std::lock_guard lk(st.pointerMu);
  if (!st.heldMove) return std::nullopt;
  const int64_t left = st.heldMoveAtNs + 100'000'000 - unixNanoNow();
  return SteadyClock::now() + std::chrono::nanoseconds(std::max<int64_t>(left, 0));
}

}  // namespace

void produceFrames(Server::Impl& srv, const base::Context& ctx, connState& st, ProducerLink& link) {
  ProducerPacer pacer(srv.frameRate);
  EventSet& events = *st.events;
  std::unique_ptr<CapturePipeline::Consumer> pipe = srv.pipeline->Subscribe(&events, kEvWake);
  pipe->SetPeriod(pacer.BasePeriodNs());

  auto timer = std::optional<SteadyClock::time_point>(SteadyClock::now() + std::chrono::nanoseconds(pacer.BasePeriodNs()));
  bool first = true;
  PixelTranslator pt(st.pixelFormat);
  connEncoders encs;
  encs.pf = st.pixelFormat;
  RateLimit frameLog, staleLog, adaptLog, pipeLog;
  // The encoders' buffers are sized for the largest rectangle of a burst;
  // a viewer that gets nothing for a while does not keep them.
  std::optional<SteadyClock::time_point> lastBuilt;
  constexpr auto kScratchKeep = std::chrono::seconds(1);
  int64_t staleCount = 0;
  std::optional<Rect> pendingDesktopSize;

  auto restart = [&](int64_t ns) { timer = SteadyClock::now() + std::chrono::nanoseconds(ns); };
  auto rearm = [&](bool incr) {
    std::lock_guard lk(st.updateMu);
    st.updateRequested = true;
    st.updateIncr = incr;
  };

  while (!ctx.Done()) {
    std::optional<SteadyClock::time_point> deadline = timer;
    if (auto due = heldMoveDue(st); due && (!deadline || *due < *deadline)) deadline = due;
    const uint32_t ev = events.WaitUntil(deadline);
    if (ctx.Done() || (ev & kEvStop)) break;
    if (ev & kEvKick) {
      pipe->SetPeriod(pacer.ActivePeriodNs());
      pipe->Kick();
      pacer.Activate();
      timer.reset();
    }
    if (ev & kEvWake) timer.reset();
    followHeldMove(srv, st);
    if (!timer) restart(pacer.IdleDelayNs());
    if (lastBuilt && SteadyClock::now() - *lastBuilt >= kScratchKeep) {
      encs.ReleaseScratch();
      platform::heap::Compact();
      lastBuilt.reset();
    }

    // Everything waits while a message is still on its way to the writer.
    if (!link.frameQ.Empty()) continue;

    // Server messages the reader queued, in order: pixel-format switches take
    // effect here, replies and notices go out behind the updates built so far.
    {
      std::vector<uint8_t> out;
      {
        std::lock_guard lk(st.updateMu);
        while (!st.control.empty()) {
          ControlEvent c = std::move(st.control.front());
          st.control.pop_front();
          switch (c.kind) {
            case ControlEvent::kPixelFormat: {
              st.pixelFormat = c.pf;
              pt = PixelTranslator(c.pf);
              encs.pf = c.pf;
              if (encs.tight) encs.tight->SetPixelFormat(c.pf);
              if (encs.zrle) encs.zrle->SetPixelFormat(c.pf);
              if (!c.pf.TrueColorFlag) {
                auto m = BuildColourMapEntries();
                out.insert(out.end(), m.begin(), m.end());
              }
              break;
            }
            case ControlEvent::kFenceReply: {
              auto m = buildFenceMessage(c.flags, c.payload);
              out.insert(out.end(), m.begin(), m.end());
              break;
            }
            case ControlEvent::kEndOfContinuousUpdates:
              out.push_back(150);
              break;
          }
        }
        st.controlRoom.notify_all();
      }
      if (!out.empty()) {
        if (!link.frameQ.TryPush(std::move(out))) break;
        continue;
      }
    }

    bool requested, incr, cu;
    EncodingSettings enc;
    {
      std::lock_guard lk(st.updateMu);
      requested = st.updateRequested;
      incr = st.updateIncr;
      cu = st.continuousUpdatesActive;
      enc = st.enc;
      st.updateRequested = false;
    }
    if (!requested && !cu) {
      restart(pacer.IdleDelayNs());
      continue;
    }
    if (!requested) incr = true;

    const auto t0 = SteadyClock::now();
    // A whole-frame request is answered from the newest frame, changed or not.
    TakenFrame taken = pipe->Take(!incr || first);
    const auto tTaken = SteadyClock::now();
    if (taken.err) {
      srv.logf(fmt::format("vnc: capture failed: {}", *taken.err));
      if (requested) rearm(incr);
      restart(pacer.IdleDelayNs());
      continue;
    }
    // Nothing new on the screen: the pointer shape may still have changed.
    if (taken.isWaitTimeout && enc.cursorPseudoEnabled) taken = pipe->Take(true);
    if (taken.isWaitTimeout) {
      if (requested) rearm(incr);
      pacer.AdvanceIdle();
      restart(pacer.IdleDelayNs());
      continue;
    }
    if (!taken.frame) {  // nothing captured yet
      if (requested) rearm(incr);
      restart(pacer.IdleDelayNs());
      continue;
    }
    const BGRAFrame& frame = taken.frame->bgra;

    // A frame of another size: viewers that know DesktopSize are told and
    // get the whole new frame; others cannot follow.
    if (frame.W != st.width || frame.H != st.height) {
      if (!enc.desktopSizeSupported) {
        srv.logf(fmt::format("[vnc] screen size changed to {}x{} (connection has {}x{}); viewer lacks DesktopSize, closing",
                             frame.W, frame.H, st.width, st.height));
        link.endConn();
        break;
      }
      st.width = frame.W;
      st.height = frame.H;
      pendingDesktopSize = frame.Bounds();
    }

    std::optional<CursorShape> cursor;
    bool cursorChanged = false;
    if (enc.cursorPseudoEnabled) {
      cursor = captureCursor();
      cursorChanged = cursor && cursor->Usable() && Hash(cursor) != st.lastCursorHash;
    }
    // Rectangles under the cursor are sent all the same: no capture draws
    // the pointer, so leaving them out would leave stale pixels behind once
    // it moves away.

    std::vector<Rect> rects;
    int before = -1;
    const char* source = "init";
    if (incr && !first && !pendingDesktopSize) {
      // Exact either way: listed by the capture, or found by the pipeline
      // comparing successive frames.
      rects = std::move(taken.rects);
      source = taken.listed ? "dxgi" : "diff";
      before = int(rects.size());
      if (rects.empty() && !cursorChanged) {
        if (requested) rearm(true);
        pacer.AdvanceIdle();
        restart(pacer.IdleDelayNs());
        continue;
      }
    } else {
      rects = {frame.Bounds()};
    }
    // Rectangles never reach past the frame.
    {
      std::vector<Rect> clipped;
      for (const Rect& r : rects) {
        Rect c = r.Intersect(frame.Bounds());
        if (!c.Empty()) clipped.push_back(c);
      }
      rects.swap(clipped);
    }
    if (rects.empty() && !cursorChanged && !pendingDesktopSize) {
      if (requested) rearm(incr);
      pacer.AdvanceIdle();
      restart(pacer.IdleDelayNs());
      continue;
    }
    int64_t area = 0;
    for (const Rect& r : rects) area += r.Area();
    const int64_t screen = int64_t(frame.W) * frame.H;
    if (rects.size() > 1 && screen > 0 && area > screen / 2) {
      rects = {frame.Bounds()};
      area = screen;
    }
    const auto tDirty = SteadyClock::now();
    if (frameLog.Allow(tDirty)) {
      srv.logf(fmt::format("[vnc] frame: backend={} dirtyValid={} rectsBeforeCoalesce={} rectsAfter={} totalArea={} screenArea={}",
                           source, taken.listed, before, rects.size(), area, screen));
    }

    std::optional<CursorShape> sendCursor;
    if (cursorChanged) {
      sendCursor = cursor;
      st.lastCursorHash = Hash(cursor);
    }
    // During a drag the new shape goes ahead of the screen, in an update of
    // its own (one hand-over: both messages travel together).
    std::vector<uint8_t> cursorOnly;
    if (sendCursor && st.lastButtons.load() != 0 && !rects.empty()) {
      cursorOnly = buildFramebufferUpdateBGRAWithCursor(frame, {}, sendCursor, enc, pt, encs, std::nullopt);
      if (!cursorOnly.empty()) {
        if (enc.fenceSupported) {
          auto f = buildServerFence(++st.fenceCounter);
          cursorOnly.insert(cursorOnly.end(), f.begin(), f.end());
        }
        sendCursor.reset();
      }
    }
    std::vector<uint8_t> msg =
        buildFramebufferUpdateBGRAWithCursor(frame, rects, sendCursor, enc, pt, encs, pendingDesktopSize);
    pendingDesktopSize.reset();
    const auto tBuilt = SteadyClock::now();
    lastBuilt = tBuilt;
    if (msg.empty()) {
      if (requested) rearm(incr);
      restart(pacer.IdleDelayNs());
      continue;
    }
    const size_t msgSize = msg.size();
    const int64_t buildUs = Us(tBuilt - tDirty);
    if (buildUs * 1000 > pacer.ActivePeriodNs()) {
      staleCount++;
      if (staleLog.Allow(tBuilt)) {
        srv.logf(fmt::format("[vnc] stale frame: encode took {}us > active period {}us (rects={}, msgSize={}, totalStale={})",
                             buildUs, pacer.ActivePeriodNs() / 1000, rects.size(), msgSize, staleCount));
      }
    }
    if (enc.fenceSupported) {
      auto f = buildServerFence(++st.fenceCounter);
      msg.insert(msg.end(), f.begin(), f.end());
    }
    if (!cursorOnly.empty()) msg.insert(msg.begin(), cursorOnly.begin(), cursorOnly.end());
    if (!link.frameQ.TryPush(std::move(msg))) break;  // only when the connection is ending
    const auto tSent = SteadyClock::now();
    if (TraceEnabled()) {
      base::Logf("[vnc-trace] capture_us={} dirty_us={} rects={} encode_us={} compressed={} flush_us={} total_us={}",
                 Us(tTaken - t0), Us(tDirty - tTaken), rects.size(), buildUs, msgSize, Us(tSent - tBuilt), Us(tSent - t0));
    }
    const int64_t totalUs = Us(tSent - t0);
    if (pacer.Adapt(totalUs) && adaptLog.Allow(tSent)) {
      srv.logf(fmt::format("[vnc] adaptive fps: lastFrameMs={} targetMs={}", totalUs / 1000, pacer.ActivePeriodNs() / 1'000'000));
    }
    pipe->SetPeriod(pacer.ActivePeriodNs());
    if (pipeLog.Allow(tSent)) {
      auto [produced, delivered] = pipe->Stats();
      srv.logf(fmt::format("[vnc] capture-pipe: produced={} delivered={} dropped={}", produced, delivered, produced - delivered));
    }
    pacer.Activate();
    restart(pacer.ActivePeriodNs());
    first = false;
  }
  pipe.reset();
  link.frameQ.Close();
}

}  // namespace qmesh::vnc
