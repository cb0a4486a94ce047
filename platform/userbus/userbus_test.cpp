// The bus connection both the compositor layer and the session broker make,
// through real buses: the bus takes whoever holds its user's ids, no other.
#include "platform/userbus/userbus.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/skip.h"
#include "tests/support/user_bus.h"

namespace qmesh::platform::userbus {
namespace {

constexpr uint32_t kNobody = 65534;

bool OwnsName(GDBusConnection* c, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

TEST(UserBus, ConnectsAsTheIdsItHolds) {
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "needs root to run a bus of another user";
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    QMESH_SKIP_MISSING() << "needs dbus-daemon and setpriv";
  auto own = testsupport::UserBus::Start("qmesh-userbus-own", ::geteuid(), ::getegid());
  ASSERT_TRUE(own) << own.error().message();
  auto other = testsupport::UserBus::Start("qmesh-userbus-other", kNobody, kNobody);
  ASSERT_TRUE(other) << other.error().message();

  auto c = ConnectWithOwnIds((*own)->address());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(OwnsName(*c, "org.freedesktop.DBus"));
  // Closing it leaves this process running.
  g_dbus_connection_close_sync(*c, nullptr, nullptr);
  g_object_unref(*c);

  struct Case {
    const char* what;
    std::string address;
  } refused[] = {
      {"another user's bus", (*other)->address()},
      {"no bus there", "unix:path=" + (*own)->dir() + "/none"},
      {"not an address", "nonsense"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto bad = ConnectWithOwnIds(r.address);
    ASSERT_FALSE(bad);
    // GLib's reason alone: the callers say what they were doing.
    EXPECT_FALSE(bad.error().message().empty());
    EXPECT_FALSE(bad.error().message().starts_with("connecting")) << bad.error().message();
  }
}

}  // namespace
}  // namespace qmesh::platform::userbus
