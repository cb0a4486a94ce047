// Stand-in for the message boxes: a box with a caption, plain text (never
// read as markup), Yes/No or OK buttons, a warning or information icon and
// a default button. A box opened while others are open is placed so that
// they all show. A box is a handle: Wait takes its answer, Close ends
// it as the window manager's close would (the answer is then kIDClose).
// The headless backend keeps open boxes for tests to read and answer; the
// GTK backend (platform/tray/gtk) shows them as dialogs kept above others.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qmesh::platform::dialogs {

inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
inline constexpr uint32_t MB_SYSTEMMODAL = 0x1000;
inline constexpr uint32_t MB_SETFOREGROUND = 0x10000;
inline constexpr uint32_t MB_TOPMOST = 0x40000;

inline constexpr int kIDOK = 1;
inline constexpr int kIDYes = 6;
inline constexpr int kIDNo = 7;
// Closed by the window manager (or Close) without a button.
inline constexpr int kIDClose = 0;

class Box {
 public:
  virtual ~Box() = default;
  // The answer, waiting for it.
  virtual int Wait() = 0;
  // The answer when it comes within `limit` and before `stop` is asked for;
  // none otherwise (the box stays open).
  virtual std::optional<int> WaitFor(std::chrono::milliseconds limit, std::stop_token stop = {}) = 0;
  // Ends this box (and only this one) as its window's close does.
  virtual void Close() = 0;
};

struct BoxSpec {
  std::string caption;
  std::string text;
  uint32_t style = 0;
};

// Opens a box and returns at once: the desktop's way of showing boxes,
// handed to what shows them (the tray's presenter has one).
using BoxOpener = std::function<std::shared_ptr<Box>(const BoxSpec&)>;

// Opens a box with `open` and waits for its answer; a stop closes it (kIDClose).
int MessageBox(const BoxOpener& open, const BoxSpec& spec, std::stop_token stop = {});

// ---- Headless backend (the default) -----------------------------------------

struct OpenBox {
  uint64_t serial = 0;
  BoxSpec spec;
};
// The boxes open now, oldest first.
std::vector<OpenBox> HeadlessBoxes();
// Answers one open box; false when it is no longer open.
bool HeadlessAnswer(uint64_t serial, int answer);
// Waits (bounded) until at least `n` boxes are open.
bool HeadlessWaitOpen(size_t n, std::chrono::milliseconds limit);
// The backend that keeps boxes for HeadlessBoxes (the headless presenter's).
std::shared_ptr<Box> OpenHeadlessBox(const BoxSpec& spec);

}  // namespace qmesh::platform::dialogs
