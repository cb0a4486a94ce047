// Pacing, pointer handling, local-user priority, authentication back-off and
// the handshake's pieces, with injected clocks.
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "client/internal/vnc/security.h"
#include "client/internal/vnc/server_hooks.h"

namespace qmesh::vnc {
namespace {

// A rate of 0 falls back to 30 frames a second, 1 s / 30 = 33,333,333 ns. Each idle step lengthens
// the delay up to a ceiling of one second, and Activate drops it straight back to the base. Adapt
// takes an encode time in microseconds and says whether the active period changed: 80 ms gives 80
// x 1.2 = 96 ms, while 30 and 50 ms give the base period.
TEST(ProducerPacer, IdleBackOffAndAdaptation) {
  ProducerPacer p(0);
  EXPECT_EQ(p.BasePeriodNs(), 33'333'333);
  EXPECT_EQ(ProducerPacer(10).BasePeriodNs(), 100'000'000);
  EXPECT_EQ(p.IdleDelayNs(), 33'333'333);
  std::vector<int64_t> seen;
  for (int i = 0; i < 6; i++) {
    p.AdvanceIdle();
    seen.push_back(p.IdleDelayNs());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 1'000'000'000, 1'000'000'000}));
  p.Activate();
  EXPECT_EQ(p.IdleDelayNs(), 33'333'333);
  const std::vector<std::tuple<int64_t, int64_t, bool>> adapt = {
      {80'000, 96'000'000, true}, {30'000, 33'333'333, true}, {50'000, 33'333'333, false}, {10'000, 33'333'333, false}};
  for (auto [us, want, changed] : adapt) {
    EXPECT_EQ(p.Adapt(us), changed) << us;
    EXPECT_EQ(p.ActivePeriodNs(), want) << us;
  }
  // A base period longer than the adapted one wins: 60 ms x 1.2 = 72 ms stays below the 100 ms
  // base.
  EXPECT_EQ(computeAdaptivePeriod(20'000, 100'000'000), 100'000'000);
  EXPECT_EQ(computeAdaptivePeriod(60'000, 100'000'000), 100'000'000);
}

// Writes each injected event down as text, in the order received, so a test can compare whole
// sequences. Each call reports success, and Close leaves no trace in the list.
struct RecInput : Input {
  std::vector<std::string> ev;
  Status Button(uint8_t b, bool d) override {
    ev.push_back(fmt::format("button {} {}", b, d));
    return Ok();
  }
  Status Close() override { return Ok(); }
  Status Key(uint32_t k, bool d) override {
    ev.push_back(fmt::format("key {:#x} {}", k, d));
    return Ok();
  }
  Status MoveMouse(int x, int y) override {
    ev.push_back(fmt::format("move {} {}", x, y));
    return Ok();
  }
};

struct PointerFixture {
  int64_t now = 1'000'000'000'000;
  // The override reads `now` through `this`, so advancing the field moves the time the pointer
  // code sees. That ties the fixture to its address: a copy would still read the clock of the
  // first one.
  base::ScopedOverride<std::function<int64_t()>> clock{unixNanoNow, [this] { return now; }};
  std::shared_ptr<RecInput> in = std::make_shared<RecInput>();
  Server::Impl srv;
  connState st;
  // The server and the test share one recorder, which lets a test read and clear `ev` while the
  // server holds its input.
  PointerFixture() { srv.input = in; }
  void Ev(uint8_t mask, int x, int y) { applyPointerEvent(srv, st, PointerEvent{mask, uint16_t(x), uint16_t(y)}); }
  void Ms(int ms) { now += int64_t(ms) * 1'000'000; }
};

TEST(Pointer, EightPixelRuleAndRecentClicks) {
  PointerFixture f;
  f.Ev(0, 100, 100);
  f.Ms(3000);
  f.Ev(0, 105, 100);  // 5 px, no recent button: held back
  f.Ev(0, 108, 100);  // 8 px from the last injected position
  EXPECT_EQ(f.in->ev, (std::vector<std::string>{"move 100 100", "move 108 100"}));
  f.in->ev.clear();
  // Press and release each repeat the move, although the pointer is already at 108, 100, so that
  // the button lands at the position its own event names.
  f.Ev(1, 108, 100);
  f.Ev(0, 108, 100);
  f.Ms(1000);
  f.Ev(0, 111, 100);  // within 2 s of the click
  EXPECT_EQ(f.in->ev, (std::vector<std::string>{"move 108 100", "button 0 true", "move 108 100", "button 0 false", "move 111 100"}));
}

// The two places the watcher takes for the viewer's own are two distinct
// ones: a click at the last place keeps the one before it.
TEST(Pointer, AClickKeepsThePlaceBeforeItAmongTheInjected) {
  PointerFixture f;
  f.Ev(0, 300, 300);
  f.Ev(0, 400, 300);
  f.Ev(1, 400, 300);
  f.Ev(0, 400, 300);
  // A position is packed into 64 bits with x in the upper half and y in the lower, so both
  // coordinates can be loaded in one atomic read.
  const uint64_t at300 = uint64_t(300) << 32 | 300, at400 = uint64_t(400) << 32 | 300;
  EXPECT_EQ(f.srv.lastInjectedPos.load(), at400);
  EXPECT_EQ(f.srv.prevInjectedPos.load(), at300);
  LocalPointerJudge j;
  EXPECT_EQ(j.Observe(640, 400, f.now, f.srv.lastInjectionAt.load(), at400, at300), 0);  // first reading
  EXPECT_EQ(j.Observe(300, 300, f.now, f.srv.lastInjectionAt.load(), f.srv.lastInjectedPos.load(),
                      f.srv.prevInjectedPos.load()),
            0);  // the first move's late echo is still the viewer's
}

TEST(Pointer, HeldBackMoveFollowsAfterQuiet) {
  PointerFixture f;
  f.Ev(0, 10, 10);
  f.Ms(3000);
  f.Ev(0, 13, 10);
  // After 50 ms the 3 px move is still held; at 110 ms in total it goes out without another event
  // from the viewer.
  f.Ms(50);
  followHeldMove(f.srv, f.st);
  EXPECT_EQ(f.in->ev.size(), 1u);
  f.Ms(60);
  followHeldMove(f.srv, f.st);
  EXPECT_EQ(f.in->ev, (std::vector<std::string>{"move 10 10", "move 13 10"}));
  // Under local priority the follow-up waits.
  f.Ev(0, 15, 10);
  // Priority outlasts the quiet time here: 150 ms after the event the move would be due, but the
  // local user holds the pointer until 400 ms. At 550 ms both conditions are met.
  f.srv.localUserActiveUntil = f.now + 400'000'000;
  f.Ms(150);
  followHeldMove(f.srv, f.st);
  EXPECT_EQ(f.in->ev.size(), 2u);
  f.Ms(400);
  followHeldMove(f.srv, f.st);
  EXPECT_EQ(f.in->ev.back(), "move 15 10");
}

TEST(Pointer, LocalPriorityHoldsMovesButNotButtonsOrDrags) {
  PointerFixture f;
  f.Ev(0, 0, 0);
  // Priority covers the next 300 ms and the clock is not advanced again, so the three events below
  // all fall inside it.
  f.srv.localUserActiveUntil = f.now + 300'000'000;
  f.Ev(0, 50, 50);
  EXPECT_EQ(f.in->ev.size(), 1u);
  f.Ev(1, 60, 60);  // press: the mask changed, but priority holds the move
  EXPECT_EQ(f.in->ev.back(), "button 0 true");
  f.Ev(1, 90, 90);  // a drag is never held back
  EXPECT_EQ(f.in->ev.back(), "move 90 90");
}

TEST(Pointer, MaskChangesInBitOrder) {
  PointerFixture f;
  f.Ev(0, 1, 1);
  f.in->ev.clear();
  // Mask 5 sets bits 0 and 2. One move comes first, then one event for each changed bit from the
  // lowest up; the release to mask 0 follows the same order. Mask 8 shows that bit 3 is passed on
  // as button 3.
  f.Ev(5, 1, 1);
  f.Ev(0, 1, 1);
  f.Ev(8, 1, 1);
  f.Ev(0, 1, 1);
  EXPECT_EQ(f.in->ev, (std::vector<std::string>{"move 1 1", "button 0 true", "button 2 true", "move 1 1", "button 0 false",
                                                "button 2 false", "move 1 1", "button 3 true", "move 1 1", "button 3 false"}));
}

// With no input to receive it, an event must leave neither a position nor a button mask behind, or
// the connection state would claim a press that was never injected.
TEST(Pointer, WithoutInputNothingChanges) {
  PointerFixture f;
  f.srv.input = nullptr;
  f.Ev(1, 5, 5);
  EXPECT_FALSE(f.st.havePointerPos);
  EXPECT_EQ(f.st.lastButtons.load(), 0);
}

// Observe returns 0 when a reading does not count as the local user's, otherwise the time until
// which that user has priority, 500 ms ahead. The calls build on each other, since each reading is
// compared with an earlier one; reordering them changes the results.
TEST(LocalPointerJudge, Table) {
  const int64_t t = 5'000'000'000;
  LocalPointerJudge j;
  EXPECT_EQ(j.Observe(100, 100, t, 0), 0);         // first reading only remembered
  EXPECT_EQ(j.Observe(102, 101, t, 0), 0);         // 3 px: jitter
  // From the reading before, (102, 101), this is 2 + 2 = 4 px, counted along both axes.
  EXPECT_EQ(j.Observe(104, 103, t, 0), t + 500'000'000);  // 4 px
  // Without injected positions only the time since the injection decides: a 20 px jump is ignored
  // after 100 ms, and the next one counts after 200 ms.
  EXPECT_EQ(j.Observe(120, 103, t, t - 100'000'000), 0);  // 100 ms after an injection
  EXPECT_EQ(j.Observe(140, 103, t, t - 200'000'000), t + 500'000'000);
  EXPECT_EQ(j.Observe(140, 103, t, 0), 0);         // unchanged
  // With the injected positions known, only a reading at one of them is the
  // viewer's own; the local hand moving meanwhile still counts.
  const uint64_t at300 = uint64_t(300) << 32 | 300, at310 = uint64_t(310) << 32 | 300;
  EXPECT_EQ(j.Observe(300, 300, t, t - 10'000'000, at310, at300), 0);
  EXPECT_EQ(j.Observe(310, 300, t, t - 10'000'000, at310, at300), 0);
  // Only 10 ms have passed since an injection, yet the reading counts, because it matches neither
  // injected position.
  EXPECT_EQ(j.Observe(700, 700, t, t - 10'000'000, at310, at300), t + 500'000'000);
  // A busy compositor shows the viewer's move late: still its own at the
  // injected position, not elsewhere, and not once it is long past.
  EXPECT_EQ(j.Observe(300, 300, t, t - 900'000'000, at310, at300), 0);
  EXPECT_EQ(j.Observe(500, 500, t, t - 900'000'000, at310, at300), t + 500'000'000);
  EXPECT_EQ(j.Observe(300, 300, t, t - 3'000'000'000, at310, at300), t + 500'000'000);
}

TEST(AuthBackoff, FiveFailuresBlockThenDoubleAndSuccessClears) {
  auto now = SteadyClock::now();
  // The clock reads `now` by reference, so adding to the variable ages the blocks without any
  // sleeping.
  AuthBackoff b([&] { return now; });
  for (int i = 0; i < 4; i++) b.Failure("10.0.0.1");
  EXPECT_FALSE(b.Blocked("10.0.0.1"));
  b.Failure("10.0.0.1");
  EXPECT_TRUE(b.Blocked("10.0.0.1"));
  EXPECT_FALSE(b.Blocked("10.0.0.2"));
  now += std::chrono::seconds(11);
  EXPECT_FALSE(b.Blocked("10.0.0.1"));
  // An expired block does not clear the count. This one failure blocks again at once, for 20 s:
  // still blocked after 15 s, free after 21 s.
  b.Failure("10.0.0.1");
  now += std::chrono::seconds(15);
  EXPECT_TRUE(b.Blocked("10.0.0.1"));  // 20 s now
  now += std::chrono::seconds(6);
  EXPECT_FALSE(b.Blocked("10.0.0.1"));
  // Doubling on from 20 s gives 40, 80, 160, 320 and then 640 s, so the fifth of these failures
  // already passes the 600 s cap. Blocked at 9 minutes and free at 11 brackets that cap.
  for (int i = 0; i < 10; i++) b.Failure("10.0.0.1");
  now += std::chrono::minutes(9);
  EXPECT_TRUE(b.Blocked("10.0.0.1"));  // capped at 10 min
  now += std::chrono::minutes(2);
  EXPECT_FALSE(b.Blocked("10.0.0.1"));
  b.Failure("10.0.0.1");
  b.Success("10.0.0.1");
  EXPECT_FALSE(b.Blocked("10.0.0.1"));
}

TEST(VncAuth, KeyIsBitReversedPasswordPrefix) {
  EXPECT_EQ(bitReverse(0x01), 0x80);
  // 0x61 is 0110 0001, which read backwards is 1000 0110, or 0x86.
  EXPECT_EQ(bitReverse(0x61), 0x86);
  std::vector<uint8_t> ch(16);
  for (int i = 0; i < 16; i++) ch[i] = uint8_t(i * 17);
  auto a = vncEncryptChallenge("abc", ch);
  // The explicit length of 8 keeps the NUL bytes in the string. Equal results show that a short
  // password is padded with zeros to eight bytes.
  auto b = vncEncryptChallenge(std::string("abc\0\0\0\0\0", 8), ch);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Characters after the eighth have no effect on the key.
  auto c = vncEncryptChallenge("abcdefgh1234", ch), d = vncEncryptChallenge("abcdefgh", ch);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(*c, *d);
  EXPECT_NE(*a, *d);
  // A weak DES key (all 0xFE after reversal) still works.
  EXPECT_TRUE(vncEncryptChallenge(std::string(8, '\x7f'), ch));
  auto bad = vncEncryptChallenge("x", std::vector<uint8_t>(15));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "vnc auth encrypt: vnc auth: challenge must be 16 bytes, got 15");
  uint8_t x[16] = {0}, y[16] = {0};
  EXPECT_TRUE(constantTimeEqual16(x, y, 16, 16));
  y[15] = 1;
  EXPECT_FALSE(constantTimeEqual16(x, y, 16, 16));
  // Unequal lengths must fail even when both pointers name the same bytes.
  EXPECT_FALSE(constantTimeEqual16(x, x, 15, 16));
}

TEST(Handshake, VersionParsing) {
  const std::vector<std::pair<std::string, std::pair<int, int>>> cases = {
      {"RFB 003.008\n", {3, 8}}, {"RFB 003.003\n", {3, 3}}, {"RFB 004.001\n", {4, 1}}, {"RFB 003.889\n", {3, 889}},
      {"RFB 03.008\n\n", {0, 0}}, {"XYZ 003.008\n", {0, 0}}, {"RFB 003.00a\n", {0, 0}}, {"RFB 003,008\n", {0, 0}}};
  // The parser gets a pointer without a length, so the malformed strings are 12 bytes long as
  // well. Bad input yields {0, 0}.
  for (auto& [in, want] : cases) EXPECT_EQ(parseRFBVersion(reinterpret_cast<const uint8_t*>(in.data())), want) << in;
}

TEST(Handshake, ServerInitAndHashPrefix) {
  auto b = buildServerInit(1920, 1080, DefaultPixelFormat, "");
  // Width and height come first in big-endian order, 1920 = 0x0780 and 1080 = 0x0438. Then follow
  // the 16 bytes of the pixel format, ending in three bytes of padding, and the four-byte length
  // of the name, 13.
  std::vector<uint8_t> want{0x07, 0x80, 0x04, 0x38, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 13};
  const std::string n = "Quillmesh VNC";
  want.insert(want.end(), n.begin(), n.end());
  EXPECT_EQ(b, want);
  EXPECT_EQ(hashPwPrefix(""), "empty");
  // These are the first eight hex digits of the SHA-256 of "abc".
  EXPECT_EQ(hashPwPrefix("abc"), "ba7816bf");
}

TEST(Listen, AddressNotAvailableIsRetriedOthersAreNot) {
  int attempts = 0;
  base::ScopedOverride<std::function<Result<int>(const std::string&)>> hook(listenFunc, [&](const std::string&) -> Result<int> {
    if (++attempts < 3) return Fail("listen tcp 198.18.0.1:5900: bind: address not available");
    return 42;
  });
  std::vector<std::string> logs;
  auto r = listenWithBindRetry("198.18.0.1:5900", [&](std::string_view l) { logs.emplace_back(l); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  // Two failed attempts leave only one retry line; the second line reports the success.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "listen 198.18.0.1:5900: address not available yet (likely tunnel-just-up race), retrying...");
  EXPECT_TRUE(logs[1].starts_with("listen 198.18.0.1:5900: bound after retry (waited ")) << logs[1];

  attempts = 0;
  // This hook is stacked on the first one and goes out of scope before it, so the overrides are
  // undone in reverse order.
  base::ScopedOverride<std::function<Result<int>(const std::string&)>> hook2(listenFunc, [&](const std::string&) -> Result<int> {
    attempts++;
    return Fail("listen tcp :5900: bind: address already in use");
  });
  auto r2 = listenWithBindRetry(":5900", nullptr);
  EXPECT_FALSE(r2);
  EXPECT_EQ(attempts, 1);
  // Windows words the same condition differently, and the check has to recognise that text too.
  EXPECT_TRUE(isAddrNotAvailErr(Error("dial: The requested address is not valid in its context.")));
}

}  // namespace
}  // namespace qmesh::vnc
