/*
 * Turns X property changes and broker desktop switches into hook callbacks, and carries messages
 * between threads. A thread's Queue holds its hooks, its X connection and an eventfd. Other
 * threads find the queue through a registry, append under its mutex and then write the eventfd.
 * GetMessageW is the loop that ties this together: it hands out posted messages first, then runs
 * hooks for raised events, then drains X, and only then sleeps in poll. Callbacks run with no
 * queue lock held, so they may post messages or change hooks.
 */
#include "platform/winevent/winevent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/desktop/xconnect.h"
#include "platform/wts/wts.h"

namespace qmesh::platform::winevent {

Result<desktop::HDESK> DefaultForegroundDesktop() { return desktop::OpenDesktopW("Default"); }

namespace {

// One X connection to the watched display and what it needs.
struct XConn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active = 0, wmPid = 0;
  ~XConn() {
    if (c) xcb_disconnect(c);
  }
};

xcb_atom_t InternAtom(xcb_connection_t* c, const char* name) {
  // The 0 is only_if_exists: the server creates a missing atom, so the hook can be installed
  // before any window manager has set the property.
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!r) return 0;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

// Connects to the foreground desktop's display with its own authorisation.
std::unique_ptr<XConn> ConnectForeground(const DesktopOpener& foreground) {
  auto desk = foreground ? foreground() : DefaultForegroundDesktop();
  std::string display;
  std::optional<desktop::XAuth> auth;
  if (desk && *desk) {
    // The thread keeps this desktop: its X authority is read through it.
    const auto saved = desktop::ThreadDesktop();
    (void)desktop::SetThreadDesktop(*desk);  // without it the display's own authority is still tried
    // Which authority ThreadXauth returns depends on the thread's current desktop, so this must
    // run between the switch above and the restore below.
    display = (*desk)->display;
    auth = desktop::ThreadXauth();
    if (saved) {
      auto back = std::make_shared<desktop::Desktop>(*saved);
      (void)desktop::SetThreadDesktop(back);  // the thread's earlier desktop, best effort
    }
  } else {
    const char* d = std::getenv("DISPLAY");
    display = d ? d : "";
  }
  if (display.empty()) return nullptr;
  auto x = std::make_unique<XConn>();
  int screen = 0;
  auto c = desktop::ConnectDisplay(display, auth, &screen);
  if (!c) return nullptr;
  // From here x owns the connection, so each early return below also disconnects it.
  x->c = *c;
  xcb_screen_t* scr = desktop::ScreenOf(x->c, screen);
  if (!scr) return nullptr;
  x->root = scr->root;
  x->active = InternAtom(x->c, "_NET_ACTIVE_WINDOW");
  x->wmPid = InternAtom(x->c, "_NET_WM_PID");
  // Without this atom no change could be recognised. A zero wmPid is tolerated, since
  // Card32Property answers nothing for atom 0.
  if (!x->active) return nullptr;
  return x;
}

// A 32-bit property of a window, if it has one.
std::optional<uint32_t> Card32Property(XConn& x, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  if (!prop) return std::nullopt;
  auto cookie = xcb_get_property(x.c, 0, w, prop, type, 0, 1);
  xcb_get_property_reply_t* r = xcb_get_property_reply(x.c, cookie, nullptr);
  if (!r) return std::nullopt;
  std::optional<uint32_t> v;
  // A missing property comes back with format 0, and one of another type with no value bytes, so
  // both end up as no value rather than a read past the reply.
  if (r->format == 32 && xcb_get_property_value_length(r) >= 4) {
    v = *static_cast<uint32_t*>(xcb_get_property_value(r));
  }
  std::free(r);
  return v;
}

// Asks the X-Resource extension first and falls back to _NET_WM_PID, which the client sets itself,
// only when the reply is missing or carries no pid.
uint32_t WindowPid(XConn& x, xcb_window_t w) {
  if (w == 0) return 0;
  // The server's view of the client that made the window: no client can lie.
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto cookie = xcb_res_query_client_ids(x.c, 1, &spec);
  xcb_res_query_client_ids_reply_t* r = xcb_res_query_client_ids_reply(x.c, cookie, nullptr);
  if (r) {
    uint32_t pid = 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(r); it.rem; xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
          xcb_res_client_id_value_value_length(it.data) >= 1) {
        pid = *xcb_res_client_id_value_value(it.data);
        break;
      }
    }
    std::free(r);
    if (pid != 0) return pid;
  }
  return Card32Property(x, w, x.wmPid, XCB_ATOM_CARDINAL).value_or(0);
}

struct Hook {
  HWINEVENTHOOK id = 0;
  uint32_t min = 0, max = 0;
  uint32_t flags = 0;
  WINEVENTPROC proc;
};

struct Queue {
  uint32_t tid = 0;
  // An eventfd that makes poll() in GetMessageW return; -1 if it could not be created, which hook
  // installation and GetMessageW both check.
  int wake = -1;
  std::mutex mu;
  // Guarded by mu, like events below, since other threads append to both.
  std::deque<MSG> posted;
  std::deque<std::pair<uint32_t, HWND>> events;  // raised off-thread (desktop switches)
  // Owned by the queue's thread only.
  std::vector<Hook> hooks;
  std::unique_ptr<XConn> x;
  std::unique_ptr<desktop::DesktopSwitchEvents> desk;
  ~Queue() {
    // The subscription goes first because its callback writes to wake.
    desk.reset();
    if (wake >= 0) ::close(wake);
  }
  void Wake() {
    const uint64_t one = 1;
    // The result can be ignored: a write to a full counter fails, but the descriptor is then
    // readable already and the sleeper wakes anyway.
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
};

// The registry's lock and the next hook's handle.
struct {
  std::mutex mu;
  std::atomic<HWINEVENTHOOK> next{1};
} gHooks;
// Guarded by gHooks.mu. The map is never freed, so a thread ending during process exit can still
// erase its entry. Its weak pointers leave a queue's lifetime to its thread and to a post in
// progress.
std::map<uint32_t, std::weak_ptr<Queue>>& Registry() {
  static auto* r = new std::map<uint32_t, std::weak_ptr<Queue>>;
  return *r;
}

struct ThreadQueue {
  std::shared_ptr<Queue> q;
  // Removes the entry so that later posts to this id fail. The queue itself is released after this
  // body, when the registry lock is no longer held.
  ~ThreadQueue() {
    if (!q) return;
    std::lock_guard lk(gHooks.mu);
    Registry().erase(q->tid);
  }
};
thread_local ThreadQueue threadQueue;

Queue& OwnQueue() {
  if (!threadQueue.q) {
    auto q = std::make_shared<Queue>();
    q->tid = GetCurrentThreadId();
    q->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard lk(gHooks.mu);
    Registry()[q->tid] = q;
    threadQueue.q = std::move(q);
  }
  return *threadQueue.q;
}

bool Covers(const Hook& h, uint32_t ev) { return ev >= h.min && ev <= h.max; }

void RunHooks(Queue& q, uint32_t ev, HWND hwnd) {
  // A callback may unhook: run over a copy.
  const std::vector<Hook> hooks = q.hooks;
  for (const Hook& h : hooks) {
    if (!Covers(h, ev) || !h.proc) continue;
    h.proc(h.id, ev, hwnd, 0, 0, 0, 0);
  }
}

bool WantsOwnProcessSkipped(Queue& q, uint32_t ev) {
  for (const Hook& h : q.hooks)
    if (Covers(h, ev) && (h.flags & WINEVENT_SKIPOWNPROCESS)) return true;
  return false;
}

// Reads the active window after a change of the root's property. The
// replies read here can bring the next change into xcb's queue, where the
// socket no longer wakes poll() for it: drained until nothing is queued.
void DrainX(Queue& q) {
  if (!q.x) return;
  for (;;) {
    bool changed = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(q.x->c)) {
      // The mask strips the bit that marks events sent by another client.
      if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (p->window == q.x->root && p->atom == q.x->active) changed = true;
      }
      std::free(e);
    }
    if (!changed) return;
    // Several notifications collapse into one read of the current value: three quick switches may
    // give one callback with the last window. An unset property is reported as window 0.
    const HWND w = Card32Property(*q.x, q.x->root, q.x->active, XCB_ATOM_WINDOW).value_or(0);
    // The flag is tested first because the pid costs a round trip to the server.
    if (w != 0 && WantsOwnProcessSkipped(q, EVENT_SYSTEM_FOREGROUND) &&
        WindowPid(*q.x, static_cast<xcb_window_t>(w)) == static_cast<uint32_t>(::getpid())) {
      continue;
    }
    RunHooks(q, EVENT_SYSTEM_FOREGROUND, w);
  }
}

}  // namespace

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void EnsureThreadQueue() { (void)OwnQueue(); }

HWINEVENTHOOK SetWinEventHook(uint32_t eventMin, uint32_t eventMax, void* module, WINEVENTPROC proc, uint32_t pid,
                              uint32_t tid, uint32_t flags, const DesktopOpener& foreground) {
  if (module != nullptr || pid != 0 || tid != 0 || !proc || eventMin > eventMax) return 0;
  Queue& q = OwnQueue();
  if (q.wake < 0) return 0;
  // A range can need both sources: 0x0003..0x0020 sets fg and dsk, while 0x0003..0x0003 sets only
  // fg.
  const bool fg = EVENT_SYSTEM_FOREGROUND >= eventMin && EVENT_SYSTEM_FOREGROUND <= eventMax;
  const bool dsk = EVENT_SYSTEM_DESKTOPSWITCH >= eventMin && EVENT_SYSTEM_DESKTOPSWITCH <= eventMax;
  if (fg && !q.x) {
    auto x = ConnectForeground(foreground);
    if (!x) return 0;
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The checked form waits for the server's verdict, so a refusal is known before the hook is
    // recorded; x then closes its connection and the queue is unchanged.
    auto ck = xcb_change_window_attributes_checked(x->c, x->root, XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t* err = xcb_request_check(x->c, ck)) {
      std::free(err);
      return 0;
    }
    q.x = std::move(x);
  }
  if (dsk && !q.desk) {
    auto own = wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid()));
    const uint32_t session = own ? *own : 0;
    // A strong pointer would form a cycle, as the queue owns the subscription that holds this
    // callback.
    std::weak_ptr<Queue> weak = threadQueue.q;
    q.desk = std::make_unique<desktop::DesktopSwitchEvents>([weak, session](uint32_t s, const std::string&) {
      if (s != session) return;
      auto qq = weak.lock();
      if (!qq) return;
      {
        std::lock_guard lk(qq->mu);
        qq->events.emplace_back(EVENT_SYSTEM_DESKTOPSWITCH, 0);
      }
      qq->Wake();
    });
  }
  // Handles start at 1, so 0 is free to mean failure.
  Hook h{gHooks.next.fetch_add(1), eventMin, eventMax, flags, std::move(proc)};
  q.hooks.push_back(std::move(h));
  return q.hooks.back().id;
}

// Only hooks of the calling thread are found; another thread's handle gives false.
bool UnhookWinEvent(HWINEVENTHOOK hook) {
  if (!threadQueue.q) return false;
  Queue& q = *threadQueue.q;
  const auto n = std::erase_if(q.hooks, [hook](const Hook& h) { return h.id == hook; });
  if (n == 0) return false;
  // Sources no remaining hook covers are closed. A later foreground hook then connects afresh
  // through its own opener.
  bool fg = false, dsk = false;
  for (const Hook& h : q.hooks) {
    fg |= Covers(h, EVENT_SYSTEM_FOREGROUND);
    dsk |= Covers(h, EVENT_SYSTEM_DESKTOPSWITCH);
  }
  if (!fg) q.x.reset();
  if (!dsk) q.desk.reset();
  return true;
}

int GetMessageW(MSG* msg, HWND, uint32_t, uint32_t) {
  Queue& q = OwnQueue();
  if (q.wake < 0) return -1;
  for (;;) {
    std::deque<std::pair<uint32_t, HWND>> events;
    {
      std::lock_guard lk(q.mu);
      if (!q.posted.empty()) {
        *msg = q.posted.front();
        q.posted.pop_front();
        return msg->message == WM_QUIT ? 0 : 1;
      }
      // Taken out under the lock and run after it is released, since a callback that posts to this
      // thread would lock mu again.
      events.swap(q.events);
    }
    for (const auto& [ev, hwnd] : events) RunHooks(q, ev, hwnd);
    // A callback may have posted a message, so the queue is checked again before sleeping.
    if (!events.empty()) continue;
    DrainX(q);
    // A dead socket would stay readable and make poll() return at once, over and over.
    if (q.x && xcb_connection_has_error(q.x->c)) q.x.reset();  // the display went: no more foreground events
    pollfd fds[2] = {{q.wake, POLLIN, 0}, {q.x ? xcb_get_file_descriptor(q.x->c) : -1, POLLIN, 0}};
    if (q.x) xcb_flush(q.x->c);
    if (::poll(fds, q.x ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[0].revents & POLLIN) {
      // One read clears the counter however many wakes piled up. Nothing is lost, because senders
      // append before they wake and the loop rechecks both queues after this.
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(q.wake, &v, sizeof v);
    }
  }
}

bool TranslateMessage(const MSG*) { return false; }
intptr_t DispatchMessageW(const MSG*) { return 0; }

bool PostThreadMessageW(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lk(gHooks.mu);
    auto it = Registry().find(threadId);
    // The shared pointer keeps the queue and its eventfd alive even if the thread ends now, so the
    // registry lock can be dropped before q->mu is taken.
    if (it != Registry().end()) q = it->second.lock();
  }
  if (!q) return false;
  {
    std::lock_guard lk(q->mu);
    q->posted.push_back(MSG{0, message, wParam, lParam});
  }
  q->Wake();
  return true;
}

uint32_t GetWindowThreadProcessId(HWND hwnd, uint32_t* threadId) {
  if (threadId) *threadId = 0;
  // X window ids have 32 bits; without this check the cast would turn 0x100000001 into window 1.
  if (hwnd == 0 || hwnd > 0xFFFFFFFFu) return 0;
  if (threadQueue.q && threadQueue.q->x) return WindowPid(*threadQueue.q->x, static_cast<xcb_window_t>(hwnd));
  // Without a connection of its own the thread opens one for this single call, and it closes on
  // return.
  auto x = ConnectForeground(DefaultForegroundDesktop);
  if (!x) return 0;
  return WindowPid(*x, static_cast<xcb_window_t>(hwnd));
}

}  // namespace qmesh::platform::winevent
