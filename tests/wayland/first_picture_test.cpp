// The compositor's session on a static screen: mutter sends its pictures as
// a stream starts and then only on damage, so a consumer that loses those
// (too late for them under load) must still get the screen's picture.
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/compositor/compositor.h"
#include "tests/support/skip.h"
#include "tests/wayland/wayland_fixture.h"

namespace qmesh::waylandtest {
namespace {

namespace pco = platform::compositor;

constexpr const char* kAgain = "after the stream began streaming; connecting to it again for one";

struct Case {
  const char* name;
  int lostConnections;  // the stream's first connections whose pictures are lost
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FirstPicture : public ::testing::TestWithParam<Case> {};

TEST_P(FirstPicture, ArrivesOnAStaticScreenWithoutDamage) {
  const Case& c = GetParam();
  if (auto why = GnomeUnavailable()) QMESH_SKIP_MISSING() << *why;
  const int W = 640, H = 480;
  GnomeSession::Options o;
  o.width = W;
  o.height = H;
  auto g = GnomeSession::Start(o);
  ASSERT_TRUE(g) << g.error().message();
  base::CapturedLog log;
  pco::StreamTimings t;
  t.lostConnections = c.lostConnections;
  // The window has drawn and stays still: nothing on screen changes from here.
  auto s = pco::Session::Shared(pco::Target{(*g)->bus(), kUid, kGid, (*g)->runtime()}, t);
  const auto want = Picture(W, H, 0);
  uint64_t serial = 0;
  std::vector<uint8_t> pix;
  int w = 0, h = 0;
  int64_t diff = -1;
  const auto shows = [&] {
    s->Wait(pco::Serials{serial, s->Now().cursor}, 100, -1);
    if (!s->TakeFrame(&serial, pix, &w, &h) || w != W || h != H) return diff == 0;
    diff = 0;
    for (size_t i = 0; i < want.size(); i += 4)
      diff += !(pix[i] == want[i] && pix[i + 1] == want[i + 1] && pix[i + 2] == want[i + 2]);
    return diff == 0;
  };
  const bool shown = WaitUntil(shows, std::chrono::seconds(30));
  EXPECT_TRUE(shown) << "last picture " << w << "x" << h << ", " << diff << " pixels apart\n"
      << log.Text() << (*g)->Logs();
  if (c.lostConnections > 0) {
    EXPECT_TRUE(log.Contains(kAgain)) << log.Text();
  }
  s.reset();
}

INSTANTIATE_TEST_SUITE_P(, FirstPicture,
                         ::testing::Values(Case{"NoneLost", 0}, Case{"FirstConnectionLost", 1},
                                           Case{"TwoConnectionsLost", 2}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qmesh::waylandtest
