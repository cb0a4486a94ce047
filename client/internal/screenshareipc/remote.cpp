/*
 * Dials a helper process over a pipe, presents the frames it puts in shared memory as a screen
 * capture, and sends pointer and key events back to it. DialPipe hands over a connection once the
 * Hello has been answered with HelloOK. A remoteCapture then runs a watcher thread that reads
 * notices and keeps the newest sequence and slot under mu_. FrameBGRA, on the caller's thread,
 * checks that pair against the section, copies the slot and writes an acknowledgement. The first
 * failure the watcher meets is kept, and later calls to FrameBGRA return it.
 */
#include "client/internal/screenshareipc/remote.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/vnc/input.h"

namespace qmesh::screenshareipc {

// Fallback for FrameBGRA when the capture is broken but no reason is stored.
const Error ErrHelperPipeBroken("remote-capture: helper pipe broken");

namespace {

// The calling task's own number, never reused by a later task (thread ids
// are).
uint64_t CallerID() {
  static std::atomic<uint64_t> next{1};
  // Taken on a thread's first call and kept for its lifetime, so it can serve as that thread's key
  // in consumed_.
  thread_local const uint64_t id = next.fetch_add(1);
  return id;
}

// Built on first use and never freed, so the reference stays valid for threads still running while
// statics are destroyed.
const Error& RemoteWaitTimeout() {
  static const Error* e = new Error(vnc::MakeWaitTimeoutError("remote-capture: no new frame from helper"));
  return *e;
}

}  // namespace

Result<Dialed> DialPipe(const std::string& name, const std::array<uint8_t, 32>& key, uint32_t pid, uint32_t version) {
  if (!base::ValidUTF8(name)) {
    return Fail(Wrapf(platform::acl::ErrInvalidParameter, "encode pipe name: {}", platform::acl::ErrInvalidParameter));
  }
  auto raw = platform::pipe::Open(name);
  if (!raw) return Fail(Wrapf(raw.error(), "CreateFile({}): {}", base::GoQuote(name), raw.error()));
  auto conn = newPipeConnFromHandle(std::move(*raw));
  if (!conn) return Fail(Wrapf(conn.error(), "alloc events: {}", conn.error()));
  // Failures from here on go through this, because the connection is now open and has to be closed
  // before the error is returned.
  auto fail = [&](Error e) {
    (void)(*conn)->Close();  // the dial failure is what is reported
    return Fail(std::move(e));
  };
  if (auto st = (*conn)->WriteMessage(MsgHello, EncodeHello(key, pid, version)); !st) {
    return fail(Wrapf(st.error(), "write hello: {}", st.error()));
  }
  // The wait is bounded, so a peer that accepts but never answers cannot hang the dial.
  auto m = (*conn)->ReadMessageWithDeadline(kHelloAckWait);
  if (!m) return fail(Wrapf(m.error(), "read hello-ack: {}", m.error()));
  if (m->type != MsgHelloAck) return fail(Errorf("expected MsgHelloAck, got {}", static_cast<int>(m->type)));
  auto ack = DecodeHelloAck(m->payload);
  if (!ack) return fail(Wrapf(ack.error(), "decode hello-ack: {}", ack.error()));
  if (ack->status != HelloOK) return fail(Error::WithValue(fmt::format("hello-ack status {} (non-OK)", ack->status), *ack));
  return Dialed{*conn, std::move(*ack)};
}

remoteCapture::remoteCapture(std::shared_ptr<PipeConn> pipe, std::unique_ptr<ShmClient> shm, uint32_t width,
                             uint32_t height, uint32_t stride)
    : pipe_(std::move(pipe)), shm_(std::move(shm)), width_(width), height_(height), stride_(stride) {
  // Started in the constructor body, when the members that watch uses are already initialised.
  watcher_ = std::jthread([this](std::stop_token st) { watch(st); });
}

remoteCapture::~remoteCapture() {
  // Has to come before the join: watch sees a stop request only between messages, not while it is
  // blocked in ReadMessage.
  Close();
  watcher_ = {};  // joins: the closed pipe has ended its read
}

void remoteCapture::markBroken(Error reason) {
  {
    std::lock_guard lock(reasonMu_);
    // Later reasons are dropped, so callers see the original cause. The flag is raised after this,
    // so a thread that sees it also finds a reason.
    if (!brokenReason_) brokenReason_ = std::move(reason);
  }
  broken_.store(true);
}

std::optional<Error> remoteCapture::reason() const {
  std::lock_guard lock(reasonMu_);
  return brokenReason_;
}

void remoteCapture::watch(std::stop_token st) {
  base::LogLine("[remote-capture] watcher task started");
  bool first = true;
  while (!st.stop_requested()) {
    const auto t0 = std::chrono::steady_clock::now();
    auto m = pipe_->ReadMessage();
    const auto took = std::chrono::steady_clock::now() - t0;
    // Logs waits of 1.5 s or more, including those that end in an error: 1,500,000,000 ns is
    // logged, 1,499,999,999 ns is not.
    if (took > std::chrono::nanoseconds(1'499'999'999)) {
      base::Logf("[remote-capture] slow ReadMessage: dur={}us err={}",
                 std::chrono::duration_cast<std::chrono::microseconds>(took).count(),
                 m ? std::string("<nil>") : m.error().message());
    }
    if (!m) {
      // Only EOF gets a text of its own; other read errors are kept as they are.
      markBroken(m.error().SameAs(ErrEOF) ? Error("helper pipe closed (EOF)") : m.error());
      return;
    }
    if (first) {
      first = false;
      base::Logf("[remote-capture] first frame received from helper: type={}", static_cast<int>(m->type));
    }
    if (m->type == MsgFramePublished) {
      auto f = DecodeFramePublished(m->payload);
      if (!f) {
        markBroken(Wrapf(f.error(), "decode frame-published: {}", f.error()));
        return;
      }
      // Both values change under one lock, so a reader never pairs the sequence of one notice with
      // the slot of another. A newer notice simply replaces an untaken one, and the slot number is
      // range-checked later, in FrameBGRA.
      std::lock_guard lock(mu_);
      latestSeq_ = f->seq;
      latestSlot_ = f->slot;
    } else if (m->type == MsgError) {
      const ErrorMsg e = DecodeError(m->payload);
      markBroken(Errorf("helper error: code={} msg={}", e.code, e.text));
      return;
    }
  }
}

Result<vnc::FrameChanges> remoteCapture::FrameBGRA(vnc::BGRAFrame& frame) {
  if (broken_.load()) return Fail(reason().value_or(ErrHelperPipeBroken));
  const uint64_t self = CallerID();
  uint64_t seq = 0, consumed = 0;
  uint32_t slot = 0;
  {
    std::lock_guard lock(mu_);
    seq = latestSeq_;
    slot = latestSlot_;
    auto it = consumed_.find(self);
    // For a thread not seen before, consumed stays 0, so whatever has been announced is new to it.
    if (it != consumed_.end()) consumed = it->second;
  }
  // Nothing to take: no notice yet, this thread already has the frame, the slot number is out of
  // range, or the slot has moved on. With a notice for sequence 7 in slot 1 while the slot holds
  // 10, the caller gets the timeout and tries again later.
  if (seq == 0 || seq == consumed || slot >= NumSlots || shm_->SlotSeq(slot) != seq) return Fail(RemoteWaitTimeout());
  const size_t need = size_t{width_} * height_ * 4;
  if (frame.Pix.capacity() < need) {
    // A fresh vector avoids copying old pixels that are about to be overwritten; a large enough
    // buffer is reused.
    frame.Pix = std::vector<uint8_t>(need);
  } else {
    frame.Pix.resize(need);
  }
  const size_t have = size_t{shm_->Stride()} * shm_->Height();
  if (have < need) return Failf("remote-capture: shm pixels too short ({} < {})", have, need);
  // CopyFrame checks the sequence again around the copy, since the helper may reuse the slot after
  // the test above.
  auto whole = shm_->CopyFrame(slot, seq, frame.Pix.data(), need);
  if (!whole) return Fail(Wrapf(whole.error(), "remote-capture: slot pixels: {}", whole.error()));
  // The helper began rewriting the slot during the copy: that frame is lost,
  // never shown half old, half new.
  if (!*whole) return Fail(RemoteWaitTimeout());
  // Set only after a whole copy. On the failures above, Pix may already hold mixed pixels and must
  // not be used.
  frame.W = static_cast<int>(width_);
  frame.H = static_cast<int>(height_);
  frame.Stride = static_cast<int>(stride_);
  (void)pipe_->WriteMessage(MsgFrameAck, EncodeFrameAck(seq));  // a lost ack costs the helper one frame
  {
    std::lock_guard lock(mu_);
    // Keeps the map at 64 entries at most by dropping the lowest caller number. If that thread is
    // still capturing, it can at worst receive its last frame a second time.
    if (consumed_.size() >= 64 && !consumed_.contains(self)) consumed_.erase(consumed_.begin());
    consumed_[self] = seq;
  }
  // The watcher keeps no rectangles from the notice, so the list is empty and marked as not
  // authoritative.
  return vnc::FrameChanges{{}, false};
}

// Goes through FrameBGRA and so shares its per-thread record: a thread that has taken a frame by
// one method does not get it again by the other.
Result<vnc::RGBAImage> remoteCapture::Frame() {
  vnc::BGRAFrame f;
  QM_CHECK(FrameBGRA(f));
  if (f.Pix.empty()) return Fail("remote-capture: empty frame");
  vnc::RGBAImage img;
  img.Bounds = Bounds();
  img.Stride = static_cast<int>(width_) * 4;
  img.Pix.resize(size_t{width_} * height_ * 4);
  for (size_t i = 0; i + 3 < img.Pix.size(); i += 4) {
    // Swaps blue and red and forces the alpha: bytes 1, 2, 3, 0 become 3, 2, 1, 255.
    img.Pix[i] = f.Pix[i + 2];
    img.Pix[i + 1] = f.Pix[i + 1];
    img.Pix[i + 2] = f.Pix[i];
    img.Pix[i + 3] = 255;
  }
  return img;
}

void remoteCapture::Close() {
  // Only the first call does the work, so an explicit Close followed by the destructor's is
  // harmless.
  if (closed_.exchange(true)) return;
  watcher_.request_stop();
  (void)pipe_->Close();  // closing goes on whatever the pipe says
  // Waits for copies in progress; later ones fail cleanly.
  shm_->Close();
}

std::shared_ptr<remoteCapture> NewHelperCapture(std::shared_ptr<PipeConn> pipe, std::unique_ptr<ShmClient> shm,
                                                uint32_t width, uint32_t height, uint32_t stride) {
  return std::make_shared<remoteCapture>(std::move(pipe), std::move(shm), width, height, stride);
}

helperInput::helperInput(std::shared_ptr<PipeConn> pipe) : pipe_(std::move(pipe)), keymap_(vnc::KeysymVKTable()) {}

Status helperInput::Button(uint8_t button, bool down) {
  // Buttons count from 0 here and from 1 on the wire, so button 0 pressed is sent as 1, 1.
  return pipe_->WriteMessage(MsgInputMouseButton,
                             EncodeInputMouseButton(static_cast<uint8_t>(button + 1), down ? 1 : 0, 0));
}

Status helperInput::Key(uint32_t keysym, bool down) {
  const auto it = keymap_.find(keysym);
  // A keysym missing from the table is still sent, with vk 0, so the helper can go by the keysym
  // itself.
  const uint16_t vk = it == keymap_.end() ? 0 : it->second;
  return pipe_->WriteMessage(MsgInputKey, EncodeInputKey(vk, down ? 1 : 0, keysym));
}

Status helperInput::MoveMouse(int x, int y) { return pipe_->WriteMessage(MsgInputMouseMove, EncodeInputMouseMove(x, y)); }

std::shared_ptr<helperInput> NewHelperInput(std::shared_ptr<PipeConn> pipe) {
  return std::make_shared<helperInput>(std::move(pipe));
}

}  // namespace qmesh::screenshareipc
