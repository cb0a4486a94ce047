// Sockets on a user's session bus connected by the broker as the user:
// through a real bus of an unprivileged user, and the address and answer
// parsers against tables and random input.
#include "platform/sessiond/bus_socket.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/skip.h"
#include "tests/support/user_bus.h"

namespace qmesh::sessiond {
namespace {

using namespace std::chrono_literals;

// The bus runs under this id, and the refusal cases use uid 1, so the two must stay different.
constexpr uint32_t kNobody = 65534;

// The uid the bus itself records for the connection on `fd` (taken over).
Result<uint32_t> BusUidOn(int fd) {
  GSocket* sock = g_socket_new_from_fd(fd, nullptr);
  if (sock == nullptr) return Fail("not a socket");
  GSocketConnection* stream = g_socket_connection_factory_create_connection(sock);
  GError* err = nullptr;
  // No authentication flag is passed, so GIO starts with messages at once. This works only if
  // ConnectBusAsUser has finished the exchange, sent BEGIN and left no bytes of the answer unread
  // or taken too many.
  GDBusConnection* c = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr,
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, nullptr, nullptr,
                                                  &err);
  // The connection holds its own reference to the stream, and the stream to the socket, so both
  // can be released here, whether or not the connection was made.
  g_object_unref(stream);
  g_object_unref(sock);
  if (c == nullptr) {
    std::string why = err->message;
    g_clear_error(&err);
    return Fail(why);
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetConnectionUnixUser",
                                            g_variant_new("(s)", g_dbus_connection_get_unique_name(c)),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  // Closing passes no error pointer, so err still describes the call above when r is null.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  if (r == nullptr) {
    std::string why = err->message;
    g_clear_error(&err);
    return Fail(why);
  }
  uint32_t uid = 0;
  g_variant_get(r, "(u)", &uid);
  g_variant_unref(r);
  return uid;
}

// Runs a table of addresses and ids against one real bus. Root is needed because the child must
// switch to other ids. Failing cases check only that no descriptor comes back, not which step
// refused.
TEST(BusSocket, ConnectedAndAuthenticatedAsTheBusUserOnly) {
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "needs root to connect as another user";
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    QMESH_SKIP_MISSING() << "needs dbus-daemon and setpriv";
  auto bus = testsupport::UserBus::Start("qmesh-bussocket", kNobody, kNobody);
  ASSERT_TRUE(bus) << bus.error().message();
  const std::string address = (*bus)->address();
  // In the second case the tcp entry must be passed over and the trailing guid pair must not
  // disturb the path before it.
  struct Case {
    const char* what;
    std::string address;
    uint32_t uid, gid;
    bool works;
  } cases[] = {
      {"the bus's user", address, kNobody, kNobody, true},
      {"the bus's user, among other addresses", "tcp:host=127.0.0.1,port=1;" + address + ",guid=0", kNobody, kNobody,
       true},
      {"another user is refused", address, 1, 1, false},
      {"no bus there", "unix:path=" + (*bus)->dir() + "/none", kNobody, kNobody, false},
      {"not an address", "nonsense", kNobody, kNobody, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fd = ConnectBusAsUser(c.address, c.uid, c.gid, 10s);
    if (!c.works) {
      EXPECT_FALSE(fd);
      // Reached only when a case connects against expectation; closing keeps the descriptor from
      // leaking into the remaining cases.
      if (fd) ::close(*fd);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message();
    // Whoever holds the socket now (root here) is the user to the bus.
    auto uid = BusUidOn(*fd);
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, kNobody);
  }
}

// A socket in a folder only its user may enter (PipeWire's in the runtime
// folder) is reached as that user.
TEST(BusSocket, PlainSocketInTheUsersFolder) {
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "needs root to connect as another user";
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    QMESH_SKIP_MISSING() << "needs dbus-daemon and setpriv";
  auto bus = testsupport::UserBus::Start("qmesh-bussocket", kNobody, kNobody);
  ASSERT_TRUE(bus) << bus.error().message();
  const std::string path = (*bus)->dir() + "/bus";
  // No authentication runs on this route, so what separates the two users here is access to the
  // socket file and its folder.
  auto fd = ConnectSocketAsUser(path, kNobody, kNobody, 10s);
  ASSERT_TRUE(fd) << fd.error().message();
  ucred peer{};
  socklen_t len = sizeof(peer);
  ASSERT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
  EXPECT_GT(peer.pid, 0);  // the bus's own process at the other end
  ::close(*fd);
  // The same path under uid 1 must fail, which shows that the child really gave up root before
  // connecting.
  auto other = ConnectSocketAsUser(path, 1, 1, 10s);
  EXPECT_FALSE(other) << "another user entered the folder";
  if (other) ::close(*other);
  EXPECT_FALSE(ConnectSocketAsUser((*bus)->dir() + "/none", kNobody, kNobody, 10s));
}

TEST(BusSocket, Addresses) {
  // Takes the bytes by the address length rather than up to the first NUL, so a wrong len or a
  // missing NUL shows up as a mismatch.
  const auto Path = [](const UnixBusAddress& a) {
    const size_t n = a.len - offsetof(sockaddr_un, sun_path);
    return std::string(a.addr.sun_path, n);
  };
  // Expected values carry explicit lengths to keep their NULs: "/run/user/1000/bus" is 18
  // characters and gives 19 bytes with the closing one, while "/tmp/dbus-x" is 11 and gives 12
  // with the leading one. A nullopt means that parsing must fail.
  struct Case {
    std::string address;
    std::optional<std::string> socket;  // sun_path as connect() takes it
  } cases[] = {
      {"unix:path=/run/user/1000/bus", std::string("/run/user/1000/bus\0", 19)},
      {"unix:path=/tmp/a%2cb%20c,guid=00", std::string("/tmp/a,b c\0", 11)},
      {"unix:abstract=/tmp/dbus-x,guid=1", std::string("\0/tmp/dbus-x", 12)},
      {"tcp:host=a;unix:guid=1,path=/b", std::string("/b\0", 3)},
      {"unix:path=/a%2", std::nullopt},
      {"unix:path=/a%zz", std::nullopt},
      {"unix:path=/a%00b", std::nullopt},
      {"unix:path=", std::nullopt},
      {"unix:path=/" + std::string(200, 'x'), std::nullopt},
      {"unix:tmpdir=/tmp", std::nullopt},
      {"tcp:host=127.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto a = ParseUnixBusAddress(c.address);
    // Fatal on a mismatch, so the comparison below never reads an expected value that is not
    // there.
    ASSERT_EQ(a.has_value(), c.socket.has_value());
    if (a) {
      EXPECT_EQ(Path(*a), *c.socket);
    }
  }
  const std::string guid(32, 'a');
  // The near misses differ from a good answer in one point: 33 digits instead of 32, or the right
  // length with a "g" at the end.
  struct Reply {
    std::string line;
    bool accepted;
  } replies[] = {
      {"OK " + guid, true},
      {"OK 0123456789abcdefABCDEF0123456789", true},
      {"REJECTED EXTERNAL", false},
      {"OK", false},
      {"OK " + guid + "0", false},
      {"OK " + guid.substr(1) + "g", false},
      {"ERROR", false},
      {"DATA", false},
  };
  for (const auto& r : replies) EXPECT_EQ(SaslAccepted(r.line), r.accepted) << r.line;
}

// The fixed seed gives the same 20000 inputs on each run, so a failure can be repeated. Lengths
// run from 0 to 159, enough to exceed what sun_path can hold.
TEST(BusSocket, RandomAddressesAndAnswers) {
  std::mt19937 rng(44);
  const std::string alphabet = "unix:path=abstract,;%0aF/\r\n OK";
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 160, '\0');
    // About two characters in three come from pieces of real addresses and answers, which helps
    // inputs get past the first checks; the others may be any byte, NUL included.
    for (char& ch : s) ch = rng() % 3 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    if (auto a = ParseUnixBusAddress(s)) {
      // An accepted address must fit the structure and hold at least one byte of name, whatever
      // the input was.
      EXPECT_LE(a->len, sizeof(sockaddr_un));
      EXPECT_GT(a->len, offsetof(sockaddr_un, sun_path));
    }
    (void)SaslAccepted(s);
  }
}

}  // namespace
}  // namespace qmesh::sessiond
