// Every X connection a thread makes to its desktop carries that desktop's
// own cookie: the process's authority file is not the desktop's (the secure
// desktop's cookie is SYSTEM's alone).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/temp_dir.h"
#include "platform/capture/cursor.h"
#include "platform/capture/damage.h"
#include "platform/capture/screen.h"
#include "platform/desktop/desktop.h"
#include "platform/input/input.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"

namespace qmesh::platform {
namespace {

template <typename T>
Status Opened(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

struct Opener {
  const char* what;
  std::function<Status()> open;
};

const Opener kOpeners[] = {
    {"screen capture", [] { return Opened(capture::Screen::Open()); }},
    {"cursor watch", [] { return Opened(capture::CursorWatch::Open()); }},
    {"damage", [] {
       capture::DamageScreen::OpenError why;
       return Opened(capture::DamageScreen::Open(0, &why));
     }},
    {"motion watch", [] { return Opened(input::MotionWatch::Open()); }},
};

TEST(DesktopCookie, EveryConnectionToTheThreadsDesktopUsesItsCookie) {
  if (auto why = vnctest::XvfbUnavailable()) QMESH_SKIP_MISSING() << *why;
  base::TempDir dir("qmesh-desktop-cookie");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(vnctest::WriteCookie(dir / "desktop.xauth", 'a'));
  ASSERT_TRUE(vnctest::WriteCookie(dir / "process.xauth", 'b'));
  auto x = vnctest::Xvfb::Start(64, 48, {.auth = dir / "desktop.xauth"});
  ASSERT_TRUE(x) << x.error().message();
  const std::string display = (*x)->display();
  // The process's own authority would be refused.
  base::ScopedEnv processAuth("XAUTHORITY", dir / "process.xauth");
  auto bind = [&](const std::string& xauth) {
    return desktop::SetThreadDesktop(
        std::make_shared<desktop::Desktop>(desktop::Desktop{1, "Winlogon", display, xauth}));
  };
  const std::string refused =
      "cannot open display " + display + ": no server answers at its socket, or it refused this client";
  for (const Opener& o : kOpeners) {
    SCOPED_TRACE(o.what);
    ASSERT_TRUE(bind(dir / "desktop.xauth"));
    Status st = o.open();
    EXPECT_TRUE(st) << st.error().message();
    // A desktop whose cookie the server does not hold fails with the reason.
    ASSERT_TRUE(bind(dir / "process.xauth"));
    st = o.open();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), refused);
  }
}

}  // namespace
}  // namespace qmesh::platform
