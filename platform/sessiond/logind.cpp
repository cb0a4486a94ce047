/*
 * Asks logind for sessions over a D-Bus connection of its own and passes logind's signals to a
 * callback. Connect ties the signal subscriptions to a private GMainContext, then probes logind;
 * Read and SessionOfPid make blocking calls on the same connection. The caller's poll loop drives
 * the context: AddPollFds prepares it and lists its descriptors, and after poll Dispatch hands
 * back the events and runs the callbacks. The two must alternate, on the thread that called
 * Connect, because the descriptor list and priority saved by the first are used by the second.
 */
#include "platform/sessiond/logind.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace qmesh::sessiond {

namespace {

constexpr const char* kBusName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
constexpr const char* kSeatIface = "org.freedesktop.login1.Seat";
constexpr const char* kUserIface = "org.freedesktop.login1.User";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
// Milliseconds for one call, not for a whole Read: with two x11 sessions Read makes four calls
// (the list, two GetAll, seat0), so it can block for about 20 s.
constexpr int kCallMs = 5000;

// Takes over the error and frees it, so the text is copied first and the caller must not use the
// pointer again.
std::string TakeError(GError* e) {
  std::string text = e != nullptr && e->message != nullptr ? e->message : "unknown D-Bus error";
  if (e != nullptr) g_error_free(e);
  return text;
}

// Owns one reference and drops it at the end of the scope. Copying is off because two holders
// would drop the same reference twice.
struct VariantRef {
  GVariant* v = nullptr;
  explicit VariantRef(GVariant* x = nullptr) : v(x) {}
  ~VariantRef() {
    if (v != nullptr) g_variant_unref(v);
  }
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
};

// "&s" lends a pointer into the dictionary; returning a std::string copies it, so the result
// outlives the dictionary. A missing key or a value of another type gives "".
std::string StringIn(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  if (g_variant_lookup(dict, key, "&s", &s) && s != nullptr) return s;
  return "";
}

}  // namespace

struct Logind::Impl {
  GMainContext* ctx = nullptr;
  GDBusConnection* bus = nullptr;
  std::vector<guint> subscriptions;
  SignalFn on_signal;
  // Filled by AddPollFds in the order appended to the caller's list; Dispatch matches events to it
  // by index.
  std::vector<GPollFD> gfds;
  gint priority = 0;

  // Also runs on a half-built Impl when Connect fails early, hence the null checks. Unsubscribing
  // comes before the context is drained, and the drain before the context is released.
  ~Impl() {
    if (bus != nullptr) {
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
      g_object_unref(bus);
    }
    if (ctx != nullptr) {
      // Subscriptions drop their last references from the context.
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      g_main_context_release(ctx);
      g_main_context_unref(ctx);
    }
  }

  // The caller owns the returned reference. GDBus checks the reply against reply_type, so callers
  // can unpack it with the matching format without testing it; a floating args is consumed by the
  // call.
  Result<GVariant*> Call(const char* path, const char* iface, const char* method, GVariant* args,
                         const char* reply_type) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, kBusName, path, iface, method, args,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &err);
    if (r == nullptr) return Failf("{}.{}: {}", iface, method, TakeError(err));
    return r;
  }

  static void OnSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* name,
                       GVariant* args, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Calling an empty std::function would throw through GLib's C frames.
    if (!impl->on_signal) return;
    const std::string member = name != nullptr ? name : "";
    // A session that goes and comes again under the same id between two
    // reads is still two sessions.
    if (member == "SessionRemoved" && args != nullptr && g_variant_is_of_type(args, G_VARIANT_TYPE("(so)"))) {
      const gchar *id = nullptr, *object = nullptr;
      g_variant_get(args, "(&s&o)", &id, &object);
      impl->on_signal(LogindSignal::kRemoved, id);
      return;
    }
    // SessionNew and PropertiesChanged end up here as kChanged. For SessionNew the path passed on
    // is the manager's, so a kChanged path need not name a session.
    LogindSignal kind = LogindSignal::kChanged;
    if (iface != nullptr && std::string_view(iface) == kSessionIface) {
      if (member != "Lock" && member != "Unlock") return;
      kind = member == "Lock" ? LogindSignal::kLock : LogindSignal::kUnlock;
    }
    impl->on_signal(kind, path != nullptr ? path : "");
  }

  // `arg0`: the first argument must be this text (nullptr: any).
  void Subscribe(const char* iface, const char* member, const char* arg0 = nullptr) {
    // GDBus keeps the raw `this`, so the Impl must not move; Connect moves only the unique_ptr
    // that holds it. The null object path matches signals from every object.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(bus, kBusName, iface, member, nullptr, arg0,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnSignal, this,
                                                               nullptr));
  }
};

Logind::Logind(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Logind::~Logind() = default;

Result<std::unique_ptr<Logind>> Logind::Connect(SignalFn on_signal) {
  auto impl = std::make_unique<Impl>();
  impl->on_signal = std::move(on_signal);
  impl->ctx = g_main_context_new();
  // The broker's loop runs this context: it owns it for good.
  g_main_context_acquire(impl->ctx);
  // Signal callbacks belong to the context current while subscribing.
  g_main_context_push_thread_default(impl->ctx);
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (address == nullptr) {
    // Each return after the push has to pop, or this thread's default would stay on a context that
    // is about to go.
    g_main_context_pop_thread_default(impl->ctx);
    return Failf("no system bus: {}", TakeError(err));
  }
  impl->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (impl->bus == nullptr) {
    g_main_context_pop_thread_default(impl->ctx);
    return Failf("system bus: {}", TakeError(err));
  }
  // With exit-on-close GDBus would end the process when the bus goes away; off, the loss shows
  // through Connected().
  g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
  impl->Subscribe(kManager, "SessionNew");
  impl->Subscribe(kManager, "SessionRemoved");
  // Seats' and sessions' properties only: users' and the manager's change
  // often (idle hints) and say nothing about sessions.
  impl->Subscribe(kProps, "PropertiesChanged", kSeatIface);
  // The first argument of PropertiesChanged is the interface whose properties changed, so arg0
  // filters on that while the signal's own interface is kProps.
  impl->Subscribe(kProps, "PropertiesChanged", kSessionIface);
  impl->Subscribe(kSessionIface, "Lock");
  impl->Subscribe(kSessionIface, "Unlock");
  g_main_context_pop_thread_default(impl->ctx);
  auto self = std::unique_ptr<Logind>(new Logind(std::move(impl)));
  // The subscriptions stand before the first read, so nothing falls between.
  QM_TRY(GVariant * probe, self->impl_->Call(kManagerPath, kManager, "ListSessions", nullptr, "(a(susso))"));
  g_variant_unref(probe);
  return self;
}

// Several calls, not one snapshot: the active id may name a session that is not in the list. Only
// a failed ListSessions fails the whole read; a failed seat0 query leaves active empty.
Result<LogindView> Logind::Read() {
  LogindView view;
  QM_TRY(GVariant * raw, impl_->Call(kManagerPath, kManager, "ListSessions", nullptr, "(a(susso))"));
  VariantRef list(raw);
  GVariantIter* it = nullptr;
  g_variant_get(list.v, "(a(susso))", &it);
  const gchar *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
  guint32 uid = 0;
  while (g_variant_iter_next(it, "(&su&s&s&o)", &id, &uid, &user, &seat, &path)) {
    LogindSession s;
    s.id = id;
    s.uid = uid;
    s.user = user;
    s.seat = seat;
    s.path = path;
    auto props = impl_->Call(path, kProps, "GetAll", g_variant_new("(s)", kSessionIface), "(a{sv})");
    // A session that ends between the list and its properties is left out.
    if (!props) continue;
    VariantRef all(*props);
    // The reply is a tuple holding one dictionary. This takes a new reference, released only after
    // user_path, which points into it, has been used.
    GVariant* dict = g_variant_get_child_value(all.v, 0);
    s.type = StringIn(dict, "Type");
    s.klass = StringIn(dict, "Class");
    s.display = StringIn(dict, "Display");
    s.state = StringIn(dict, "State");
    const gchar* user_path = nullptr;
    guint32 user_uid = 0;
    if (!g_variant_lookup(dict, "User", "(u&o)", &user_uid, &user_path)) user_path = nullptr;
    // The user's runtime folder: where its session bus and PipeWire live.
    if (s.type == "wayland" && user_path != nullptr) {
      // A failed call or a value that is not a string leaves runtime_path empty and still keeps
      // the session.
      auto rp = impl_->Call(user_path, kProps, "Get", g_variant_new("(ss)", kUserIface, "RuntimePath"), "(v)");
      if (rp) {
        VariantRef got(*rp);
        GVariant* inner = nullptr;
        g_variant_get(got.v, "(v)", &inner);
        if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING))
          s.runtime_path = g_variant_get_string(inner, nullptr);
        if (inner != nullptr) g_variant_unref(inner);
      }
    }
    // "b" writes a gboolean, which is as wide as an int, so the bool field cannot be its target.
    gboolean locked = FALSE;
    if (g_variant_lookup(dict, "LockedHint", "b", &locked)) s.locked = locked != FALSE;
    g_variant_unref(dict);
    view.sessions.push_back(std::move(s));
  }
  g_variant_iter_free(it);
  auto seat0 = impl_->Call("/org/freedesktop/login1/seat/seat0", kProps, "Get",
                           g_variant_new("(ss)", kSeatIface, "ActiveSession"), "(v)");
  if (seat0) {
    VariantRef got(*seat0);
    GVariant* inner = nullptr;
    g_variant_get(got.v, "(v)", &inner);
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE("(so)"))) {
      const gchar *aid = nullptr, *apath = nullptr;
      g_variant_get(inner, "(&s&o)", &aid, &apath);
      view.active = aid;
    }
    if (inner != nullptr) g_variant_unref(inner);
  }
  return view;
}

// Goes from pid to object path to the Id property, since the path only holds an escaped id:
// session "2" has a path ending in "_32".
Result<std::string> Logind::SessionOfPid(uint32_t pid) {
  QM_TRY(GVariant * raw, impl_->Call(kManagerPath, kManager, "GetSessionByPID", g_variant_new("(u)", pid), "(o)"));
  VariantRef got(raw);
  const gchar* path = nullptr;
  g_variant_get(got.v, "(&o)", &path);
  QM_TRY(GVariant * idv, impl_->Call(path, kProps, "Get", g_variant_new("(ss)", kSessionIface, "Id"), "(v)"));
  VariantRef idref(idv);
  GVariant* inner = nullptr;
  g_variant_get(idref.v, "(v)", &inner);
  std::string id;
  if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) id = g_variant_get_string(inner, nullptr);
  if (inner != nullptr) g_variant_unref(inner);
  // Covers both an empty Id and one that was not a string.
  if (id.empty()) return Failf("logind: session of pid {} has no id", pid);
  return id;
}

void Logind::AddPollFds(std::vector<pollfd>& fds, int& timeout_ms) {
  Impl& m = *impl_;
  g_main_context_prepare(m.ctx, &m.priority);
  gint wait = -1;
  m.gfds.resize(8);
  // The query returns how many entries it needs, which may exceed the room given: 11 against 8
  // grows the list and asks again, while 2 against 8 shrinks it and ends the loop.
  for (;;) {
    const gint n = g_main_context_query(m.ctx, m.priority, &wait, m.gfds.data(), static_cast<gint>(m.gfds.size()));
    if (n <= static_cast<gint>(m.gfds.size())) {
      m.gfds.resize(static_cast<size_t>(n));
      break;
    }
    m.gfds.resize(static_cast<size_t>(n));
  }
  for (const auto& g : m.gfds) fds.push_back({g.fd, static_cast<short>(g.events), 0});
  // Negative means no limit on either side: -1 with a wait of 200 becomes 200, while 50 with 200
  // stays 50.
  if (wait >= 0 && (timeout_ms < 0 || wait < timeout_ms)) timeout_ms = wait;
}

// `fds` must start at the first entry AddPollFds appended, not at the start of the caller's list.
// Call it after a poll that timed out too, since the context may have asked for that timeout.
void Logind::Dispatch(const pollfd* fds, size_t n) {
  Impl& m = *impl_;
  for (size_t i = 0; i < m.gfds.size() && i < n; ++i) m.gfds[i].revents = static_cast<gushort>(fds[i].revents);
  if (g_main_context_check(m.ctx, m.priority, m.gfds.data(), static_cast<gint>(m.gfds.size())))
    g_main_context_dispatch(m.ctx);
}

bool Logind::Connected() const { return !g_dbus_connection_is_closed(impl_->bus); }

}  // namespace qmesh::sessiond
