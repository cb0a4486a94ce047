// A connection to a user's session bus made under that user's ids. The bus
// checks the connecting uid once, at connect and authentication, so only a
// thread of our own switches its ids for that moment: the kernel's setres*id
// calls act on the calling thread alone, whereas glibc's wrappers change
// every thread of the process. A process without the right to switch (the
// service's children) takes a socket the session broker connected and
// authenticated as the user.
#include "platform/compositor/compositor_internal.h"

#include "platform/userbus/userbus.h"
#include "platform/wts/wts.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace qmesh::platform::compositor {

namespace {

long ThreadSetresuid(uid_t r, uid_t e, uid_t s) { return ::syscall(SYS_setresuid, r, e, s); }
long ThreadSetresgid(gid_t r, gid_t e, gid_t s) { return ::syscall(SYS_setresgid, r, e, s); }

Result<GDBusConnection*> Connect(const std::string& address) {
  auto c = userbus::ConnectWithOwnIds(address);
  if (!c) return Failf("connecting to the session bus {}: {}", address, c.error().message());
  return c;
}

// A message-bus connection over a socket already authenticated to the bus.
Result<GDBusConnection*> OnSocket(int fd, const std::string& address) {
  GError* err = nullptr;
  GSocket* sock = g_socket_new_from_fd(fd, &err);
  if (sock == nullptr) {
    ::close(fd);
    std::string why = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return Failf("the session bus socket the broker handed: {}", why);
  }
  GSocketConnection* stream = g_socket_connection_factory_create_connection(sock);
  GDBusConnection* c = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr,
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, nullptr, nullptr,
                                                  &err);
  g_object_unref(stream);
  g_object_unref(sock);
  if (c == nullptr) {
    std::string why = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return Failf("connecting to the session bus {} on the broker's socket: {}", address, why);
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

Result<GDBusConnection*> ThroughBroker(const std::string& address, const Error& own) {
  std::string handed;
  auto fd = wts::SessionBusSocket(handed);
  if (!fd) return Failf("{}; the session broker's socket: {}", own.message(), fd.error().message());
  if (handed != address) {
    ::close(*fd);
    return Failf("{}; the session broker hands the bus {}, not {}", own.message(), handed, address);
  }
  return OnSocket(*fd, address);
}

// GLib starts its shared D-Bus worker thread at
// first use, and a new thread inherits its creator's ids: they are started
// here, under root's, before any thread switches.
void StartGlibThreads() {
  static const bool started = [] {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    GSocket* sock = g_socket_new_from_fd(sv[0], nullptr);
    ::close(sv[1]);
    if (sock == nullptr) {
      ::close(sv[0]);
      return false;
    }
    GSocketConnection* stream = g_socket_connection_factory_create_connection(sock);
    GDBusConnection* c = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_NONE,
                                                    nullptr, nullptr, nullptr);
    if (c != nullptr) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_object_unref(stream);
    g_object_unref(sock);
    return c != nullptr;
  }();
  (void)started;
}

}  // namespace

Result<GDBusConnection*> ConnectBusAs(const std::string& address, uint32_t uid, uint32_t gid) {
  if (::geteuid() != 0 || uid == ::geteuid()) return Connect(address);
  StartGlibThreads();
  Result<GDBusConnection*> out = Fail("connecting to the session bus: not attempted");
  bool switched = false;
  std::thread([&] {
    // Group first: once the uid is the user's, the group could not change.
    // The saved ids stay root's, so the thread can come back.
    if (ThreadSetresgid(gid, gid, 0) != 0) {
      out = Fail(SysError(fmt::format("switching to gid {}", gid), errno));
      return;
    }
    if (ThreadSetresuid(uid, uid, 0) != 0) {
      out = Fail(SysError(fmt::format("switching to uid {}", uid), errno));
      (void)ThreadSetresgid(0, 0, 0);
      return;
    }
    switched = true;
    out = Connect(address);
    // A thread that cannot get root's ids back must not live on as the user.
    if (ThreadSetresuid(0, 0, 0) != 0 || ThreadSetresgid(0, 0, 0) != 0) std::abort();
  }).join();
  if (!out && !switched) return ThroughBroker(address, out.error());
  return out;
}

}  // namespace qmesh::platform::compositor
