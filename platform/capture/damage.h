// Change notification of an X display: the stand-in for the desktop
// duplication interface. Damage on the root is drained into a region before
// any pixel is read, cursor changes and screen changes are reported apart,
// and changed rectangles are read with MIT-SHM into a kept image of the output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::capture {

struct DamageRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// What arrived on the connection.
struct DamageEvents {
  bool damage = false;
  bool cursor = false;
  bool screenChange = false;
};

// The first of the named X extensions that the calling thread's display
// lacks, by index, with why (-1 when all are there). One connection.
std::pair<int, std::string> FirstMissingExtension(const std::vector<std::string>& names);

class DamageScreen {
 public:
  // The calling thread's display, screen `adapter`. Fails with "no output"
  // (found false) when that screen has no RandR output with a CRTC.
  struct OpenError {
    bool noScreen = false;  // no such screen index
    bool noOutput = false;  // screen without an active output
  };
  static Result<std::unique_ptr<DamageScreen>> Open(int adapter, OpenError* why);
  ~DamageScreen();
  DamageScreen(const DamageScreen&) = delete;
  DamageScreen& operator=(const DamageScreen&) = delete;

  // The first active output's rectangle on the root.
  DamageRect OutputRect() const;
  // (Re)creates the damage object and reads the output again; the damage
  // covers nothing afterwards.
  Status Rebuild();
  // Drains queued events; when none of interest is queued, waits on the
  // connection up to timeoutMs for one.
  Result<DamageEvents> Wait(int timeoutMs);
  // Returns once an event of interest is queued (kept for Wait), `extraFd`
  // (when not -1) is readable, or timeoutMs has passed. Reads no pixels.
  void WaitPending(int timeoutMs, int extraFd);
  // After a round trip (so that everything drawn before it has been
  // reported), whether an event of interest is queued (kept for Wait).
  bool Pending();
  // Whether anything was drawn since the last TakeDamage, after a round
  // trip and up to waitMs more; takes that notice (cursor and screen notices
  // stay for Wait).
  bool DamageSinceTake(int waitMs);
  // Moves the accumulated damage into a region and returns its rectangles
  // relative to the output.
  Result<std::vector<DamageRect>> TakeDamage();
  // The output's pixels as last read (4 bytes a pixel, BGRX, rows of the
  // output's width); valid until the next Rebuild.
  const uint8_t* Image() const;
  // Reads the output-relative rectangle into Image().
  Status Read(const DamageRect& r);

 private:
  struct Impl;
  explicit DamageScreen(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whole images of the first RandR monitor through plain GetImage: the
// stand-in for the screen-capture library.
int NumActiveDisplays();
// Display i's rectangle on the root (x, y, w, h).
Result<DamageRect> DisplayBounds(int i);
// RGBA pixels (alpha 255) of a root rectangle, 4*w bytes a row.
Result<std::vector<uint8_t>> CaptureRect(const DamageRect& r);

}  // namespace qmesh::platform::capture
