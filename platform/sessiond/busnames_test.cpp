// The broker's question to a user's session bus, through a real bus of an
// unprivileged user and the real broker program as the asking child.
#include "platform/sessiond/busnames.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/skip.h"
#include "tests/support/user_bus.h"

namespace qmesh::sessiond {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kNobody = 65534;

// The broker is looked for beside the running test's own executable, so both must be built into
// the same folder.
std::string Broker() { return fs::read_symlink("/proc/self/exe").parent_path() / "qmesh-sessiond"; }

TEST(BusNames, AskedAsTheBusUserOnly) {
  // The cases ask as uids 65534, 0 and 1, and only root can switch to each of them.
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "needs root to ask as another user";
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    QMESH_SKIP_MISSING() << "needs dbus-daemon and setpriv";
  auto bus = testsupport::UserBus::Start("qmesh-busnames", kNobody, kNobody);
  ASSERT_TRUE(bus) << bus.error().message();
  const std::string address = (*bus)->address();

  // The bus itself owns org.freedesktop.DBus, so that name must be absent from the answer: a child
  // that just echoed its arguments would fail here.
  const std::vector<std::string> names{"org.freedesktop.DBus", "org.gnome.Mutter.ScreenCast",
                                       "org.gnome.Mutter.RemoteDesktop"};
  struct Case {
    const char* what;
    std::string address;
    uint32_t uid, gid;
    std::optional<std::vector<std::string>> missing;  // none: an error
  } cases[] = {
      {"the bus's user", address, kNobody, kNobody,
       std::vector<std::string>{"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"}},
      {"root is refused by the user's bus", address, 0, 0, std::nullopt},
      {"another user is refused", address, 1, 1, std::nullopt},
      {"no bus there", "unix:path=" + (*bus)->dir() + "/none", kNobody, kNobody, std::nullopt},
      {"not an address", "nonsense", kNobody, kNobody, std::nullopt},
  };
  // A successful answer is compared as a vector, so the missing names must also come in the order
  // they were asked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = BusNamesMissing(Broker(), c.address, c.uid, c.gid, names, 10s);
    if (c.missing) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.missing);
    } else {
      ASSERT_FALSE(got) << ::testing::PrintToString(*got);
      EXPECT_FALSE(got.error().message().empty());
    }
  }
  // A program that cannot be run must give an error naming it. An empty list would instead mean
  // that every name has an owner.
  auto missing_program = BusNamesMissing((*bus)->dir() + "/no-such-program", address, kNobody, kNobody, names, 10s);
  ASSERT_FALSE(missing_program);
  EXPECT_NE(missing_program.error().message().find("no-such-program"), std::string::npos);
}

}  // namespace
}  // namespace qmesh::sessiond
