// Thread message queues and WinEvent hooks of the stand-in: a thread's queue
// takes posted messages (PostThreadMessageW) and runs its hooks' callbacks
// inside GetMessageW, on that thread, one at a time.
//
// EVENT_SYSTEM_FOREGROUND comes from PropertyNotify of _NET_ACTIVE_WINDOW on
// the root window of the session's Default display (the window manager keeps
// it); a window handle is the X window id. EVENT_SYSTEM_DESKTOPSWITCH comes
// from the session broker's desktop-switch events of the caller's session.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "platform/desktop/desktop.h"

namespace qmesh::platform::winevent {

using HWND = uint64_t;
using HWINEVENTHOOK = uintptr_t;

inline constexpr uint32_t EVENT_SYSTEM_FOREGROUND = 0x0003;
inline constexpr uint32_t EVENT_SYSTEM_DESKTOPSWITCH = 0x0020;
inline constexpr uint32_t WINEVENT_OUTOFCONTEXT = 0x0000;
inline constexpr uint32_t WINEVENT_SKIPOWNPROCESS = 0x0002;
inline constexpr uint32_t WM_QUIT = 0x0012;

using WINEVENTPROC = std::function<void(HWINEVENTHOOK hook, uint32_t event, HWND hwnd, int32_t idObject,
                                        int32_t idChild, uint32_t eventThread, uint32_t eventTime)>;

// The desktop whose root window the foreground hook watches.
using DesktopOpener = std::function<Result<desktop::HDESK>()>;
// The caller's session's Default desktop (without one, DISPLAY is watched).
Result<desktop::HDESK> DefaultForegroundDesktop();

// Installs a hook for events eventMin..eventMax on the calling thread's
// queue (made on first use); 0 when it cannot be installed (the foreground
// hook without a reachable display). Module, process and thread filters are
// accepted as on Windows and must be none/0. The thread's first foreground
// hook opens `foreground` to find its display.
HWINEVENTHOOK SetWinEventHook(uint32_t eventMin, uint32_t eventMax, void* module, WINEVENTPROC proc, uint32_t pid,
                              uint32_t tid, uint32_t flags, const DesktopOpener& foreground = DefaultForegroundDesktop);
bool UnhookWinEvent(HWINEVENTHOOK hook);

struct MSG {
  HWND hwnd = 0;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// Waits for the next posted message of the calling thread, running hook
// callbacks meanwhile: 0 for WM_QUIT, -1 when the wait fails, else 1.
int GetMessageW(MSG* msg, HWND hwnd, uint32_t filterMin, uint32_t filterMax);
bool TranslateMessage(const MSG* msg);
intptr_t DispatchMessageW(const MSG* msg);
// False when no thread of that id has a queue.
bool PostThreadMessageW(uint32_t threadId, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// The kernel's thread id; making the calling thread's queue is left to
// the first hook or message call, as on Windows.
uint32_t GetCurrentThreadId();
// Makes the calling thread's queue now (PeekMessage's side effect on
// Windows), so a message posted from here on is kept.
void EnsureThreadQueue();

// The owning process of a window: the X-Resource extension's client pid,
// else _NET_WM_PID; 0 when neither is known. The thread id is not known
// here (0). A thread with a foreground hook asks its display, any other
// the Default desktop's.
uint32_t GetWindowThreadProcessId(HWND hwnd, uint32_t* threadId);

}  // namespace qmesh::platform::winevent
