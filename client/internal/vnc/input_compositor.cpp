// Viewers' events on a GNOME desktop on Wayland: through the remote-desktop
// session that the capture streams from, positions on its stream, keys by
// keysym from the same key records every target sends (keys.h).
#include "client/internal/vnc/input_compositor.h"

#include <map>
#include <mutex>
#include <set>

#include "base/log.h"
#include "client/internal/vnc/keys.h"

namespace qmesh::vnc {

namespace pco = platform::compositor;
namespace pi = platform::input;

namespace {

// Turns viewers' pointer and key events into calls on a compositor session, and reads the
// pointer's position, movement and shape back from it. The input object gets its session through
// Shared and keeps it until Close; the readers look it up through Existing on each call and report
// an error or nothing when there is none. Keys pass through KeyRecords first and are then mapped
// to keysyms, with the held ones remembered so that releases match. The session's serials tell the
// readers whether a cursor or shape has arrived and whether it changed.
constexpr uint32_t kShiftL = 0xFFE1, kShiftR = 0xFFE2;
constexpr int kAxisVertical = 0, kAxisHorizontal = 1;

class compositorInput : public Input {
 public:
  explicit compositorInput(std::shared_ptr<pco::Session> s) : s_(std::move(s)) {}

  Status MoveMouse(int x, int y) override {
    std::lock_guard lk(mu_);
    // After Close the session is gone, and late events succeed without doing anything.
    if (!s_) return Ok();
    return s_->PointerMotion(x, y);
  }

  Status Button(uint8_t b, bool down) override {
    std::lock_guard lk(mu_);
    if (!s_) return Ok();
    switch (b) {
      case 0: return s_->PointerButton(pco::kBtnLeft, down);
      case 1: return s_->PointerButton(pco::kBtnMiddle, down);
      case 2: return s_->PointerButton(pco::kBtnRight, down);
      case 3:
      case 4:
      case 5:
      case 6:
        // A wheel step arrives as a press and a release; only the press scrolls, or each step
        // would count twice.
        if (!down) return Ok();
        // Buttons 3 and 4 are the vertical axis, 5 and 6 the horizontal; 3 and 5 step by -1, 4 and
        // 6 by 1.
        return s_->PointerAxisDiscrete(b <= 4 ? kAxisVertical : kAxisHorizontal, b == 3 || b == 5 ? -1 : 1);
      default: return Ok();
    }
  }

  Status Key(uint32_t keysym, bool down) override {
    std::lock_guard lk(mu_);
    if (!s_) return Ok();
    auto ki = keys_.Key(keysym, down);
    if (!ki) return Ok();
    // Names the physical key without the key-up flag, so press and release share one id. Bit 31
    // marks character records and bit 16 the extended flag: the arrow Left gives 0x10025, Left on
    // the keypad 0x25.
    const uint32_t id = (ki->dwFlags & pi::KEYEVENTF_UNICODE) ? (0x80000000u | ki->wScan)
                                                               : (uint32_t(ki->wVk) | ((ki->dwFlags & 1u) << 16));
    if (ki->dwFlags & pi::KEYEVENTF_KEYUP) {
      // The release goes as the keysym its press went as.
      const auto it = pressed_.find(id);
      // Nothing was sent for this key's press, for example because it is untypable, so there is
      // nothing to let go.
      if (it == pressed_.end()) return Ok();
      const uint32_t sym = it->second;
      pressed_.erase(it);
      if (sym == kShiftL || sym == kShiftR) shifts_.erase(sym);
      return s_->Keysym(sym, false);
    }
    // A virtual key alone does not tell the case: 0x41 becomes 'A' while a Shift is held and 'a'
    // otherwise. Both Shift keys are tracked, so letting go of one leaves the other in force.
    const uint32_t sym = pi::KeysymOfRecord(*ki, !shifts_.empty());
    if (sym == 0) return Ok();
    if (s_->Untypable(sym)) {
      if (warned_.insert(sym).second)
        base::Logf("[compositor] keysym 0x{:x} is not on the session's keyboard layout; it is not typed", sym);
      return Ok();
    }
    pressed_[id] = sym;
    if (sym == kShiftL || sym == kShiftR) shifts_.insert(sym);
    return s_->Keysym(sym, true);
  }

  Status Close() override {
    std::lock_guard lk(mu_);
    s_.reset();
    return Ok();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<pco::Session> s_;
  KeyRecords keys_;
  std::map<uint32_t, uint32_t> pressed_;
  std::set<uint32_t> shifts_;
  std::set<uint32_t> warned_;  // untypable keysyms already logged
};

}  // namespace

std::shared_ptr<Input> newCompositorInput(const pco::Target& t) {
  return std::make_shared<compositorInput>(pco::Session::Shared(t));
}

const Error ErrPointerNotShownYet("the compositor has not shown the pointer yet");

Result<std::pair<int, int>> compositorCursorPos(const pco::Target& t) {
  auto s = pco::Session::Existing(t);
  if (!s) return Fail("no compositor session to read the pointer from");
  // A serial of zero means no cursor has arrived yet.
  if (s->Now().cursor == 0) return Fail(ErrPointerNotShownYet);
  const pco::Cursor c = s->CursorNow();
  return std::pair<int, int>{c.x, c.y};
}

PointerMotionWait compositorPointerMotion(const pco::Target& t) {
  // The last serial seen lives in the closure, so each watcher tracks movement for itself. It
  // starts at zero, so the first call returns true at once if a cursor has already been shown.
  return [t, seen = uint64_t(0)](int timeoutMs, int wakeFd) mutable -> Result<bool> {
    auto s = pco::Session::Existing(t);
    if (!s) return Fail("no compositor session to watch the pointer on");
    pco::Serials now = s->Now();
    if (now.cursor != seen) {
      seen = now.cursor;
      return true;
    }
    s->Wait(now, timeoutMs, wakeFd);
    // The wait can also end by timeout or through wakeFd, so only a changed cursor serial counts
    // as movement.
    const uint64_t after = s->Now().cursor;
    const bool moved = after != seen;
    seen = after;
    return moved;
  };
}

std::optional<CursorShape> compositorCursor(const pco::Target& t, CompositorCursorCache& cache) {
  auto s = pco::Session::Existing(t);
  if (!s) return std::nullopt;
  const pco::Cursor c = s->CursorNow();
  if (c.shapeSerial == 0) return std::nullopt;
  // Converted once per shape.
  if (cache.session != s.get() || cache.serial != c.shapeSerial || !cache.last) {
    cache.last = cursorFromImage(c.width, c.height, c.xhot, c.yhot, c.x, c.y, c.argb.data(), c.argb.size());
    cache.session = s.get();
    cache.serial = c.shapeSerial;
  }
  if (!cache.last) return std::nullopt;
  // Refreshed on each call, because the pointer moves while its cached shape stays the same.
  cache.last->ScreenX = c.x;
  cache.last->ScreenY = c.y;
  return cache.last;
}

}  // namespace qmesh::vnc
