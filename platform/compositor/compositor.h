// GNOME's compositor on Wayland as the stand-in for desktop duplication and
// SendInput: one remote-desktop session with a screen-cast of the primary
// monitor, held on one long-lived connection to the user's session bus;
// frames and the cursor come from the stream's PipeWire node, input goes
// through the remote-desktop session. The session is rebuilt when the stream
// ends or the compositor closes it, and taken up again once the compositor
// allows sessions after refusing them (GNOME does from lock to unlock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::compositor {

// Whose compositor: the user's session bus, that user's ids (the bus only
// takes connections made under them) and runtime folder (PipeWire's socket).
struct Target {
  std::string bus;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string runtime_dir;
};

// The stream's cursor: its hot spot's position on the stream and, once a
// shape arrived, that shape (premultiplied ARGB, rows top-down).
struct Cursor {
  bool visible = false;
  int x = 0, y = 0;
  int width = 0, height = 0, xhot = 0, yhot = 0;
  std::vector<uint32_t> argb;
  uint64_t shapeSerial = 0;  // changes with the shape
};

// Counters of what arrived, for waiters to tell news from old.
struct Serials {
  uint64_t frame = 0;   // a new picture
  uint64_t cursor = 0;  // a cursor move or shape
};

// When the stream is asked for a picture it owes. mutter sends a picture
// when a stream starts and then only on damage; one lost at the start (a
// consumer late under load) leaves a static screen without any.
struct StreamTimings {
  // How long a streaming stream may go without a picture before it is
  // connected to its node again, which has the compositor send one (0: never).
  int firstPictureMs = 1500;
  // Tests only: how many of a stream's first connections to its node lose
  // every picture, as a consumer too late for the start does.
  int lostConnections = 0;
};

// The compositor of the calling thread's desktop (desktop::ThreadCompositor),
// if it works on one.
std::optional<Target> ThreadTarget();

class Session {
 public:
  // The process's session with the compositor on `t.bus`, made on first use
  // and shared by the capture and the input of that desktop while either
  // holds it; `timings` count when it is made.
  static std::shared_ptr<Session> Shared(const Target& t, const StreamTimings& timings = {});
  // That session if something holds it now.
  static std::shared_ptr<Session> Existing(const Target& t);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits until the first frame arrived, up to timeoutMs; fails with why the
  // stream is not there (the compositor's refusal, a missing interface...).
  Status WaitStreaming(int timeoutMs);
  // Copies the latest picture (BGRX, stride 4*w) into pix when it is newer
  // than *serial, which then names it; false when nothing newer is kept.
  bool TakeFrame(uint64_t* serial, std::vector<uint8_t>& pix, int* w, int* h);
  // The size of the kept picture (0x0 before the first).
  std::pair<int, int> Size();
  Cursor CursorNow();
  Serials Now();
  // Returns once a serial moved past `seen`, `wakeFd` (when not -1) is
  // readable, or timeoutMs (-1: none) passed.
  void Wait(const Serials& seen, int timeoutMs, int wakeFd);
  // Why no stream runs now ("" while one does).
  std::string Paused();

  // Input on the remote-desktop session. Positions are on the stream.
  Status PointerMotion(double x, double y);
  Status PointerButton(int evdevButton, bool pressed);
  Status PointerAxisDiscrete(int axis, int steps);
  Status Keysym(uint32_t keysym, bool pressed);
  // True when the session's keyboard layout has no key for keysym (the
  // compositor would drop it without a word); false when it has one or the
  // layout cannot be read.
  bool Untypable(uint32_t keysym);

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// evdev button codes.
inline constexpr int kBtnLeft = 0x110;
inline constexpr int kBtnRight = 0x111;
inline constexpr int kBtnMiddle = 0x112;

}  // namespace qmesh::platform::compositor
