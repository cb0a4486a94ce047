/*
 * Checks the helper's key parsing, the order of its Hello checks, its reader loop and its start
 * without a full environment. The reader runs against a scripted connection, so silences and
 * message bursts arrive at once and no test waits out a real deadline. The script hands over its
 * entries in order and then reports end of stream, which is also what ends the loop when a test
 * has no watchdog case. What the loop queued is read back through the same Queues the capture side
 * would use.
 */
#include "client/internal/screenshare/helper/helper.h"

#include <deque>

#include "base/env.h"

#include <gtest/gtest.h>

namespace qmesh::screenshare::helper {
namespace {

namespace ipc = screenshareipc;
using namespace std::chrono_literals;

// 64 hex digits, so 32 bytes. Byte 0 is 00, byte 1 is 11 and byte 31 is ff, which lets the test
// tell both ends and the digit order apart.
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(HelperTest, NormalizeAuth) {
  auto k = normalizeAuth(kToken);
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0], 0x00);
  EXPECT_EQ((*k)[1], 0x11);
  EXPECT_EQ((*k)[31], 0xff);
  std::string upper = kToken;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(normalizeAuth(upper), k) << "upper case gives the same key";
  EXPECT_EQ(normalizeAuth(kToken + "trailing junk"), k) << "characters after the 64th are ignored";
  EXPECT_FALSE(normalizeAuth(kToken.substr(0, 63)));
  std::string bad = kToken;
  bad[40] = 'g';
  EXPECT_FALSE(normalizeAuth(bad));
  EXPECT_FALSE(normalizeAuth(""));
}

// Several rows break two checks at once, to pin which one is reported. With the wrong key, pid 501
// and version 2 together the answer is 1; with the right key but the wrong pid and version it is
// 2.
TEST(HelperTest, ValidateHelloOrder) {
  const Key key = *normalizeAuth(kToken);
  Key other = key;
  other[31] ^= 1;
  // The pid inside the Hello is 99 in these rows and never equals the expected 500, yet the good
  // row passes: only the kernel's pid is compared.
  auto hello = [](const Key& k, uint32_t version) { return ipc::Hello{k, 99, version}; };
  const struct {
    const char* what;
    std::optional<Key> key;
    uint32_t kernel, expected;
    ipc::Hello h;
    uint32_t status;
  } cases[] = {
      {"all good", key, 500, 500, hello(key, 1), 0},
      {"self-attested pid plays no part", key, 500, 500, ipc::Hello{key, 12345, 1}, 0},
      {"no key at the helper", std::nullopt, 500, 500, hello(Key{}, 1), 1},
      {"last byte differs", key, 500, 500, hello(other, 1), 1},
      {"wrong key before wrong pid", key, 501, 500, hello(other, 2), 1},
      {"another process", key, 501, 500, hello(key, 1), 2},
      {"no expected worker refuses all", key, 500, 0, hello(key, 1), 2},
      {"pid before version", key, 501, 500, hello(key, 2), 2},
      {"version 2", key, 500, 500, hello(key, 2), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(validateHello(c.key, c.kernel, c.expected, 1, c.h), c.status) << c.what;
  // A short AUTH refuses even a Hello of 32 zero bytes.
  EXPECT_EQ(validateHello(normalizeAuth("00"), 500, 500, 1, hello(Key{}, 1)), 1u);
}

// Scripted reads: each entry a message or an error.
struct Script : ipc::DeadlinePipeConn {
  std::deque<Result<ipc::Message>> reads;
  std::vector<std::chrono::nanoseconds> deadlines;
  Status Close() override { return Ok(); }
  Result<ipc::Message> ReadMessage() override { return ReadMessageWithDeadline(0ns); }
  Result<ipc::Message> ReadMessageWithDeadline(std::chrono::nanoseconds d) override {
    // Kept so that a test can see which deadline the loop asked for.
    deadlines.push_back(d);
    // A script that runs dry looks like a worker that has closed its end, so a loop under test
    // cannot hang.
    if (reads.empty()) return Fail(ipc::ErrEOF);
    auto r = std::move(reads.front());
    reads.pop_front();
    return r;
  }
  Status WriteMessage(ipc::MsgType, ipc::ByteView) override { return Ok(); }
};

// The deadline error comes wrapped in further text, so the loop has to recognise it inside another
// error for it to count as a strike.
Result<ipc::Message> Deadline() { return Fail(Wrapf(ipc::errReadDeadlineExceeded, "ReadMessage: x: {}", ipc::errReadDeadlineExceeded)); }
Result<ipc::Message> Msg(ipc::MsgType t, ipc::Bytes p) { return ipc::Message{t, std::move(p)}; }

TEST(HelperTest, ReaderWatchdogAndQueues) {
  std::vector<std::string> lines;
  LogFunc logf = [&](std::string_view l) { lines.emplace_back(l); };
  {
    // Two silences, a message, then three: dropped after the third in a row.
    Script s;
    // The strikes run 1, 2, then 0 at the FrameAck, then 1, 2, 3. The loop must stop there and
    // leave the SetRate unread, hence the one entry left over. Three deadlines of 30 s give the
    // 1m30s in the log line.
    s.reads = {Deadline(), Deadline(), Msg(ipc::MsgFrameAck, ipc::EncodeFrameAck(1)), Deadline(), Deadline(),
               Deadline(), Msg(ipc::MsgSetRate, ipc::EncodeSetRate(5, 1))};
    helpercapture::Queues q;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    runHelperReaderLoop(ctx, cancel, s, q, 30s, 3, logf);
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(s.reads.size(), 1u) << "the count restarts at each message";
    EXPECT_EQ(s.deadlines.front(), 30s);
    EXPECT_EQ(lines.back(),
              "[helper] pipe-slot watchdog: 3 consecutive read deadlines (~1m30s of silence) — escalating, closing "
              "connection");
  }
  {
    // Rates beyond four queued are dropped silently; a bad one is logged;
    // input beyond 64 is dropped with a line; the worker's close ends it.
    Script s;
    // Nothing drains the queues while the loop runs, so 10 to 40 fill the four places and 50 and
    // 60 are lost. The rate of 0 that follows is refused when decoded, before it could reach the
    // full queue.
    for (uint32_t fps : {10u, 20u, 30u, 40u, 50u, 60u}) s.reads.push_back(Msg(ipc::MsgSetRate, ipc::EncodeSetRate(fps, 1)));
    s.reads.push_back(Msg(ipc::MsgSetRate, ipc::EncodeSetRate(0, 1)));
    // One more than the queue holds, so exactly one drop line is expected.
    for (int i = 0; i < 65; ++i) s.reads.push_back(Msg(ipc::MsgInputKey, ipc::EncodeInputKey(0x41, 1, 0x61)));
    helpercapture::Queues q;
    lines.clear();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    runHelperReaderLoop(ctx, cancel, s, q, 30s, 3, logf);
    EXPECT_TRUE(ctx.Done()) << "end of stream cancels the connection";
    EXPECT_EQ(lines, (std::vector<std::string>{"[helper] bad SetRate: screenshareipc: invalid SetRate fps",
                                               "[helper] input dispatch channel full, dropping 34"}));
    std::vector<uint32_t> rates;
    helpercapture::InputMsg in;
    uint32_t r = 0;
    int inputs = 0;
    for (;;) {
      // The deadline is already now, so Wait hands out what is queued and reports kNothing once
      // both queues are empty, which ends the loop.
      auto got = q.Wait(base::Context::Background(), std::chrono::steady_clock::now(), in, r);
      if (got == helpercapture::Queues::Got::kNothing) break;
      if (got == helpercapture::Queues::Got::kRate) rates.push_back(r);
      else ++inputs;
    }
    EXPECT_EQ(rates, (std::vector<uint32_t>{10, 20, 30, 40}));
    EXPECT_EQ(inputs, 64);
  }
}

TEST(HelperTest, MissingEnvironmentFailsToStart) {
  // Only the section name is missing. The key "x" is no valid key either, but the error is about
  // the missing name, so presence is checked first. The message tells whether each variable is
  // set, not its value.
  base::ScopedEnv a("QMESH_HELPER_PIPE", "p"), b("QMESH_HELPER_SHM", std::nullopt), c("QMESH_HELPER_AUTH", "x");
  EXPECT_EQ(runHelperLoop(SystemServices()).error().message(),
            "missing required env: QMESH_HELPER_PIPE set?true QMESH_HELPER_SHM set?false QMESH_HELPER_AUTH set?true");
}

}  // namespace
}  // namespace qmesh::screenshare::helper
