// The remote-desktop and screen-cast session: a thread of its own runs the
// bus connection's signals and the session's life (made, started, closed by
// the compositor, made again); PipeWire's own loop thread receives frames.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "platform/compositor/compositor.h"
#include "platform/compositor/compositor_internal.h"
#include "platform/compositor/keymap_internal.h"
#include "platform/compositor/stream_internal.h"
#include "platform/desktop/desktop.h"

namespace qmesh::platform::compositor {

namespace {

// Keeps one monitor's picture and cursor current from the compositor and sends pointer and key
// events back to it. Session::Shared starts one thread per bus address; its loop in Run connects,
// calls Establish, dispatches D-Bus signals and calls Teardown once the rebuild flag is raised.
// Stream callbacks write pixels, cursor and serial counters under mu, and readers such as
// TakeFrame and Wait compare those serials with the ones they last saw. Input goes through Send,
// which refuses until Establish has published the session's object path. Teardown leaves the
// picture and serials alone, so readers keep the last frame across a rebuild.
constexpr const char* kRDName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRDPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRDSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kSCName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kSCPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kSCSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kSCStream = "org.gnome.Mutter.ScreenCast.Stream";
// Cursor as metadata of the stream, not drawn into its frames.
constexpr uint32_t kCursorModeMetadata = 2;
// How soon a refused or lost session is asked for again.
constexpr auto kRetry = std::chrono::milliseconds(1000);
// Bounds each blocking call made through Call. The session thread handles no signals during such a
// call, so this also limits how long one unanswered call can hold up shutdown.
constexpr int kCallTimeoutMs = 5000;

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. For an
// error from the remote side, GLib's prefix with the D-Bus error name is stripped, leaving the
// bare message. A null error gives an empty string.
std::string ErrText(GError* e) {
  std::string s;
  if (e != nullptr) {
    gchar* remote = g_dbus_error_get_remote_error(e);
    if (remote != nullptr) g_dbus_error_strip_remote_error(e);
    s = e->message;
    g_free(remote);
    g_error_free(e);
  }
  return s;
}

}  // namespace

// Fields fall into groups by who may touch them. From pix down to stopping they are shared between
// threads and need mu; the keymap pair has its own lock; pw and subs are used without one because
// only the session thread reaches them.
struct Session::Impl {
  Target target;
  StreamTimings timings;
  GMainContext* ctx = nullptr;
  GDBusConnection* bus = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  // The picture and the cursor, as the stream last gave them.
  std::vector<uint8_t> pix;
  int w = 0, h = 0;
  // Counters that only grow, also across rebuilt sessions, so a reader's remembered serial stays
  // comparable after the compositor closes a session.
  Serials serials;
  Cursor cursor;
  std::set<int> waiters;  // eventfds of Wait calls
  // The running session's objects ("" while none).
  std::string rdPath, streamPath;
  // Reason why no picture is arriving. "starting" means nothing has failed yet, and WaitStreaming
  // keeps waiting on it; the first frame of a session empties it.
  std::string paused = "starting";
  // True from a session's first frame until Teardown, not from the moment the session is started.
  bool streaming = false;
  bool rebuild = false;  // the compositor closed the session or its stream ended
  bool stopping = false;
  std::mutex keymapMu;
  std::unique_ptr<Keymap> keymap;
  bool keymapTried = false;
  std::unique_ptr<PipeWireStream> pw;
  std::vector<guint> subs;
  std::jthread task;

  // Run watches stopping and ignores the jthread's stop token, so the flag must be set before the
  // join or the join would never return. The wakeup ends a blocking context iteration early. It
  // has to finish before the members go, since the thread uses them through a raw pointer.
  ~Impl() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    if (ctx != nullptr) g_main_context_wakeup(ctx);
    if (task.joinable()) task.join();
  }

  // Wakes both kinds of waiter: the eventfds of Wait and the condition variable of WaitStreaming.
  // Holding mu keeps each descriptor open during the write, because Wait removes its own under the
  // same lock before closing it.
  void Notify() {
    // Under mu.
    for (int fd : waiters) {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
    cv.notify_all();
  }

  // Signals only the condition variable. A thread blocked in Wait sleeps on, as a new reason
  // changes neither serial.
  void SetPaused(const std::string& why) {
    std::lock_guard lk(mu);
    paused = why;
    cv.notify_all();
  }

  // Blocks the calling thread for the reply, which the caller then owns and must unref. A floating
  // args value is consumed by the call. With NO_AUTO_START a compositor that isn't running gives
  // an error instead of being launched by the bus.
  Result<GVariant*> Call(const char* dest, const std::string& path, const char* iface, const char* method,
                         GVariant* args, const char* reply) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, args,
                                              reply != nullptr ? G_VARIANT_TYPE(reply) : nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
    if (r == nullptr) return Failf("{}.{}: {}", iface, method, ErrText(err));
    return r;
  }

  // Consumes the reply. The "&o" format borrows the string from the variant, so it is copied
  // before the unref.
  std::string ObjectOf(GVariant* r) {
    const gchar* p = nullptr;
    g_variant_get(r, "(&o)", &p);
    std::string s = p != nullptr ? p : "";
    g_variant_unref(r);
    return s;
  }

  // GLib delivers the signal on the context that is thread-default at this moment, so this must
  // run on the session thread after Run has pushed ctx. The callback holds a raw this; the id is
  // kept so Teardown can unsubscribe.
  guint Subscribe(const std::string& path, const char* iface, const char* signal, GDBusSignalCallback cb) {
    const guint id = g_dbus_connection_signal_subscribe(bus, nullptr, iface, signal, path.c_str(), nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, cb, this, nullptr);
    subs.push_back(id);
    return id;
  }

  static void OnClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self) {
    auto* s = static_cast<Impl*>(self);
    base::Logf("[compositor] the compositor closed the remote-desktop session; the last picture stays");
    std::lock_guard lk(s->mu);
    // Only a flag is raised, because this runs inside a context iteration; Run does the teardown
    // once dispatching is over.
    s->rebuild = true;
  }

  static void OnStreamAdded(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
                            gpointer self) {
    auto* s = static_cast<Impl*>(self);
    guint32 node = 0;
    g_variant_get(p, "(u)", &node);
    s->ConnectStream(node);
  }

  // Runs on the session thread, from the signal Run dispatches after Establish has returned. A
  // failed connection counts as a lost session: the flag makes the next pass tear everything down
  // and start over.
  void ConnectStream(uint32_t node) {
    auto pws = PipeWireStream::Connect(
        target.runtime_dir, node,
        PipeWireStream::Sink{
            [this](const uint8_t* data, int fw, int fh, int stride, bool rgb) { OnFrame(data, fw, fh, stride, rgb); },
            [this](const Cursor& c, bool shape) { OnCursor(c, shape); },
            [this](const std::string& why) { OnStreamEnd(why); },
        },
        timings);
    if (!pws) {
      base::Logf("[compositor] PipeWire stream {}: {}", node, pws.error());
      std::lock_guard lk(mu);
      rebuild = true;
      return;
    }
    pw = std::move(*pws);
  }

  // Stores the frame as tightly packed 4-byte pixels whatever the source stride. With fw 3 and
  // stride 16, row 2 is read at byte 32 and written at byte 24. The whole copy happens under mu,
  // so no reader sees half a frame.
  void OnFrame(const uint8_t* data, int fw, int fh, int stride, bool rgb) {
    std::lock_guard lk(mu);
    if (fw != w || fh != h) {
      if (w != 0) base::Logf("[compositor] monitor size changed ({}x{} -> {}x{})", w, h, fw, fh);
      w = fw;
      h = fh;
    }
    pix.resize(size_t(fw) * fh * 4);
    for (int y = 0; y < fh; y++) {
      const uint8_t* src = data + size_t(y) * stride;
      uint8_t* dst = pix.data() + size_t(y) * fw * 4;
      if (!rgb) {
        std::memcpy(dst, src, size_t(fw) * 4);
        continue;
      }
      // Swaps the first and third bytes so both source layouts end up in the same order: 10, 20,
      // 30 becomes 30, 20, 10, with the fourth byte set to 255.
      for (int x = 0; x < fw; x++) {
        dst[4 * x] = src[4 * x + 2];
        dst[4 * x + 1] = src[4 * x + 1];
        dst[4 * x + 2] = src[4 * x];
        dst[4 * x + 3] = 255;
      }
    }
    serials.frame++;
    if (!streaming) {
      streaming = true;
      paused.clear();
    }
    Notify();
  }

  void OnCursor(const Cursor& c, bool shape) {
    std::lock_guard lk(mu);
    if (shape) {
      // The incoming cursor replaces everything, including the serial, so our own count is saved
      // first and put back one higher. Readers can then tell a new shape from a mere move.
      const uint64_t s = cursor.shapeSerial + 1;
      cursor = c;
      cursor.shapeSerial = s;
    } else if (cursor.x == c.x && cursor.y == c.y && cursor.visible == c.visible) {
      // An unchanged position raises no serial and wakes nobody.
      return;
    } else {
      cursor.x = c.x;
      cursor.y = c.y;
      cursor.visible = c.visible;
    }
    serials.cursor++;
    Notify();
  }

  // Must not drop pw here, since that would destroy the stream from within its own callback. The
  // wakeup lets Run act at once instead of after its timer.
  void OnStreamEnd(const std::string& why) {
    base::Logf("[compositor] screen-cast stream ended ({}); making a new session", why);
    std::lock_guard lk(mu);
    rebuild = true;
    if (ctx != nullptr) g_main_context_wakeup(ctx);
  }

  // Builds the session in an order that matters: remote desktop first, because the screen cast is
  // created with its SessionId, then the monitor stream, then Start. Each signal is subscribed as
  // soon as its object's path is known.
  Status Establish() {
    QM_TRY(GVariant * r, Call(kRDName, kRDPath, kRDName, "CreateSession", nullptr, "(o)"));
    const std::string rd = ObjectOf(r);
    Subscribe(rd, kRDSession, "Closed", &Impl::OnClosed);
    QM_TRY(GVariant * idv, Call(kRDName, rd, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kRDSession, "SessionId"), "(v)"));
    GVariant* inner = nullptr;
    g_variant_get(idv, "(v)", &inner);
    // The property arrives wrapped in a variant, so its type is checked before it is read as a
    // string; any other type leaves id empty and is refused below.
    std::string id = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(inner, nullptr)
                         : "";
    if (inner != nullptr) g_variant_unref(inner);
    g_variant_unref(idv);
    // The failure exits below call this themselves because rdPath is not published yet, and
    // Teardown sends Stop only for a published path.
    auto stopRD = [&] { (void)Call(kRDName, rd, kRDSession, "Stop", nullptr, nullptr); };
    if (id.empty()) {
      stopRD();
      return Fail("remote-desktop session without a SessionId");
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "remote-desktop-session-id", g_variant_new_string(id.c_str()));
    auto sc = Call(kSCName, kSCPath, kSCName, "CreateSession", g_variant_new("(a{sv})", &opts), "(o)");
    if (!sc) {
      stopRD();
      return Fail(sc.error());
    }
    const std::string scPath = ObjectOf(*sc);
    GVariantBuilder rec;
    g_variant_builder_init(&rec, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&rec, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorModeMetadata));
    auto st = Call(kSCName, scPath, kSCSession, "RecordMonitor", g_variant_new("(sa{sv})", "", &rec), "(o)");
    if (!st) {
      stopRD();
      return Fail(st.error());
    }
    const std::string stream = ObjectOf(*st);
    // Subscribed before Start, as the node id is announced once the session starts and a later
    // subscription could miss it.
    Subscribe(stream, kSCStream, "PipeWireStreamAdded", &Impl::OnStreamAdded);
    auto started = Call(kRDName, rd, kRDSession, "Start", nullptr, nullptr);
    if (!started) {
      stopRD();
      return Fail(started.error());
    }
    g_variant_unref(*started);
    {
      // Publishing the paths opens the gate for Send and PointerMotion, so it waits until Start
      // has succeeded.
      std::lock_guard lk(mu);
      rdPath = rd;
      streamPath = stream;
    }
    // Mutter makes the session's virtual devices at their first events, and
    // the focused window misses those: a lone Shift tap and a move by
    // nothing make them now, before any viewer's event.
    (void)Send("NotifyKeyboardKeysym", g_variant_new("(ub)", 0xffe1u, TRUE));
    (void)Send("NotifyKeyboardKeysym", g_variant_new("(ub)", 0xffe1u, FALSE));
    (void)Send("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
    return Ok();
  }

  // Also used after a failed Establish, where it drops the subscriptions already made. Clearing
  // rebuild keeps the next session from being torn down at once.
  void Teardown() {
    pw.reset();
    for (guint id : subs) g_dbus_connection_signal_unsubscribe(bus, id);
    subs.clear();
    std::string rd;
    {
      std::lock_guard lk(mu);
      // The path is moved out under the lock so input is refused from here on, while the blocking
      // Stop below runs without mu and holds up no reader.
      rd.swap(rdPath);
      streamPath.clear();
      streaming = false;
      rebuild = false;
    }
    if (!rd.empty()) {
      if (auto r = Call(kRDName, rd, kRDSession, "Stop", nullptr, nullptr)) g_variant_unref(*r);
    }
  }

  // Sends a call on the running session without waiting for its answer;
  // calls leave in order on the one connection.
  Status Send(const char* method, GVariant* args) {
    std::string rd;
    {
      std::lock_guard lk(mu);
      rd = rdPath;
    }
    if (rd.empty() || bus == nullptr) {
      // Unsent args are still floating; sinking and then releasing the reference frees them.
      g_variant_unref(g_variant_ref_sink(args));
      return Failf("no remote-desktop session ({})", PausedLocked());
    }
    // No callback is given, so Ok means the call was queued, not that the compositor accepted it.
    g_dbus_connection_call(bus, kRDName, rd.c_str(), kRDSession, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
    return Ok();
  }

  // Takes mu itself, so calling it with mu held would deadlock. An empty reason reads as
  // "starting", which covers the time between a teardown and the next frame.
  std::string PausedLocked() {
    std::lock_guard lk(mu);
    return paused.empty() ? "starting" : paused;
  }

  bool Stopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

  // Each pass connects the bus if needed, tears down a lost session, tries to establish one when
  // due, then dispatches events. Pushing ctx first directs the signal subscriptions to this
  // thread.
  void Run(std::stop_token) {
    g_main_context_push_thread_default(ctx);
    std::string lastWhy;
    auto note = [&](const std::string& why) {
      // Logs a reason only when it differs from the last, so the same refusal repeated for a
      // minute gives one line.
      if (why != lastWhy) base::Logf("[compositor] no screen-cast session: {}; asking again every second", why);
      lastWhy = why;
      SetPaused(why);
    };
    bool up = false;
    auto nextTry = std::chrono::steady_clock::now();
    while (!Stopping()) {
      if (bus == nullptr) {
        auto c = ConnectBusAs(target.bus, target.uid, target.gid);
        if (c) {
          bus = *c;
        } else {
          note(c.error().message());
          nextTry = std::chrono::steady_clock::now() + kRetry;
        }
      }
      bool again = false;
      {
        std::lock_guard lk(mu);
        again = rebuild;
      }
      if (up && (again || g_dbus_connection_is_closed(bus))) {
        Teardown();
        up = false;
        if (g_dbus_connection_is_closed(bus)) {
          g_object_unref(bus);
          bus = nullptr;
          note("the session bus connection closed");
          continue;
        }
      }
      // Only a failure moves nextTry, so a session the compositor closed is asked for again in the
      // same pass. A refusal at 10.0 s sets it to 11.0 s, and the passes in between skip this
      // step.
      if (bus != nullptr && !up && std::chrono::steady_clock::now() >= nextTry) {
        if (auto st = Establish(); st) {
          up = true;
          if (!lastWhy.empty()) base::Logf("[compositor] screen-cast session made again");
          lastWhy.clear();
        } else {
          Teardown();
          note(st.error().message());
          nextTry = std::chrono::steady_clock::now() + kRetry;
        }
      }
      // Signals and the retry timer.
      GSource* t = g_timeout_source_new(200);
      g_source_set_callback(t, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(t, ctx);
      g_main_context_iteration(ctx, TRUE);
      g_source_destroy(t);
      g_source_unref(t);
      while (g_main_context_iteration(ctx, FALSE)) {
      }
    }
    if (up) Teardown();
    if (bus != nullptr) {
      // Input calls and their like may still be queued; the flush sends them before the connection
      // closes.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
  }
};

namespace {

// Weak pointers let a session end with its last user; an expired entry stays until Shared replaces
// it.
struct {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<Session>> byBus;
} gSessions;

}  // namespace

// The lock is held throughout, so two callers asking for the same bus get one session. If one is
// alive already, the timings passed here are ignored and the first caller's stay in force.
std::shared_ptr<Session> Session::Shared(const Target& t, const StreamTimings& timings) {
  std::lock_guard lk(gSessions.mu);
  if (auto s = gSessions.byBus[t.bus].lock()) return s;
  auto impl = std::make_unique<Impl>();
  impl->target = t;
  impl->timings = timings;
  impl->ctx = g_main_context_new();
  Impl* raw = impl.get();
  std::shared_ptr<Session> s(new Session(std::move(impl)));
  // Started last, once target, timings and ctx are set, since Run reads them without a lock. The
  // raw pointer holds because Impl's destructor joins the thread.
  raw->task = std::jthread([raw](std::stop_token st) { raw->Run(st); });
  gSessions.byBus[t.bus] = s;
  return s;
}

// Never starts a session: an unknown bus and an expired entry both give null.
std::shared_ptr<Session> Session::Existing(const Target& t) {
  std::lock_guard lk(gSessions.mu);
  const auto it = gSessions.byBus.find(t.bus);
  return it == gSessions.byBus.end() ? nullptr : it->second.lock();
}

std::optional<Target> ThreadTarget() {
  const auto d = desktop::ThreadCompositor();
  if (!d) return std::nullopt;
  return Target{d->session_bus, d->uid, d->gid, d->runtime_dir};
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The context must outlive Impl, whose destructor wakes it and whose thread runs on it until
// joined, so its reference is dropped last.
Session::~Session() {
  GMainContext* ctx = impl_->ctx;
  impl_.reset();
  if (ctx != nullptr) g_main_context_unref(ctx);
}

// Succeeds at once if any frame has ever arrived, even when the stream is down now. Otherwise a
// recorded failure ends the wait early: with a timeout of 5000 ms and a refusal after 100 ms, the
// caller gets that reason after 100 ms.
Status Session::WaitStreaming(int timeoutMs) {
  std::unique_lock lk(impl_->mu);
  const bool ok = impl_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    return impl_->serials.frame > 0 || (impl_->paused != "starting" && !impl_->paused.empty());
  });
  if (impl_->serials.frame > 0) return Ok();
  if (!ok) return Failf("no frame from the compositor's screen-cast within {} ms", timeoutMs);
  return Fail(impl_->paused);
}

// The caller keeps serial between calls, and it is updated only when a frame is copied.
// Intermediate frames are skipped: a caller at 4 while the count is 7 gets frame 7 and then false
// until the next one.
bool Session::TakeFrame(uint64_t* serial, std::vector<uint8_t>& pix, int* w, int* h) {
  std::lock_guard lk(impl_->mu);
  if (impl_->serials.frame == *serial || impl_->pix.empty()) return false;
  pix = impl_->pix;
  *w = impl_->w;
  *h = impl_->h;
  *serial = impl_->serials.frame;
  return true;
}

std::pair<int, int> Session::Size() {
  std::lock_guard lk(impl_->mu);
  return {impl_->w, impl_->h};
}

Cursor Session::CursorNow() {
  std::lock_guard lk(impl_->mu);
  return impl_->cursor;
}

Serials Session::Now() {
  std::lock_guard lk(impl_->mu);
  return impl_->serials;
}

// Returns on a new frame or cursor, on wakeFd, or at the timeout, without saying which, so callers
// compare serials again. wakeFd is polled but not read; draining it is left to the caller, and a
// negative one is left out.
void Session::Wait(const Serials& seen, int timeoutMs, int wakeFd) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->serials.frame != seen.frame || impl_->serials.cursor != seen.cursor) {
      ::close(fd);
      return;
    }
    // Registered under the same lock as the comparison above, so an update can't slip in between
    // and be missed.
    impl_->waiters.insert(fd);
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  (void)::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
  {
    std::lock_guard lk(impl_->mu);
    // Removed before the close, or Notify could write to a descriptor number already reused for
    // something else.
    impl_->waiters.erase(fd);
  }
  ::close(fd);
}

std::string Session::Paused() {
  std::lock_guard lk(impl_->mu);
  return impl_->streaming ? "" : impl_->paused;
}

Status Session::PointerMotion(double x, double y) {
  std::string stream;
  {
    std::lock_guard lk(impl_->mu);
    stream = impl_->streamPath;
  }
  // The position is relative to a stream, so this needs streamPath as well as the session path
  // that Send checks.
  if (stream.empty()) return Failf("no remote-desktop session ({})", impl_->PausedLocked());
  return impl_->Send("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream.c_str(), x, y));
}

Status Session::PointerButton(int evdevButton, bool pressed) {
  return impl_->Send("NotifyPointerButton", g_variant_new("(ib)", evdevButton, pressed));
}

Status Session::PointerAxisDiscrete(int axis, int steps) {
  // g_variant_new reads its arguments by the format string, so the axis is cast to the unsigned
  // 32-bit type that "u" requires.
  return impl_->Send("NotifyPointerAxisDiscrete", g_variant_new("(ui)", uint32_t(axis), steps));
}

Status Session::Keysym(uint32_t keysym, bool pressed) {
  return impl_->Send("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

// The keymap is opened on first use and tried only once, failure included. Its separate mutex
// keeps that load from blocking frames. Without a keymap the answer is false, so no key is held
// back.
bool Session::Untypable(uint32_t keysym) {
  std::lock_guard lk(impl_->keymapMu);
  if (!impl_->keymapTried) {
    impl_->keymapTried = true;
    auto k = Keymap::Open(impl_->target.runtime_dir);
    if (k) {
      impl_->keymap = std::move(*k);
    } else {
      base::Logf("[compositor] the session's keyboard layout is unknown ({}); every key is sent", k.error());
    }
  }
  return impl_->keymap && !impl_->keymap->CanType(keysym);
}

}  // namespace qmesh::platform::compositor
