// The server over real loopback sockets, driven by a scripted client:
// handshake bytes, client messages, updates, fences, faults mended, and a
// bounded random-input run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/hooks.h"
#include "client/internal/vnc/fake_capture_test.h"
#include "client/internal/vnc/connection.h"
#include "tests/vnc/xtest_support.h"

namespace qmesh::vnc {
namespace {

using vnctest::RfbClient;
using namespace std::chrono_literals;

// The cases other than the stalled handshake build a Served, which runs a Server on its own thread
// over a FakeCapture screen and a RecInput sink, and then talk to it through one or more RfbClient
// connections. Screen content goes in through cap and client bytes through the socket; results
// come back as wire bytes, as the client's decoded framebuffer, as recorded input events or as log
// lines. The server works on other threads than the test, so events and logs are written and read
// under a mutex. What the server does after a socket closes has no message to wait for, so such
// checks poll with a bounded number of short sleeps.
struct RecInput : Input {
  std::mutex mu;
  std::vector<std::string> ev;
  Status Button(uint8_t b, bool d) override { return Add(fmt::format("button {} {}", b, d)); }
  Status Close() override { return Ok(); }
  Status Key(uint32_t k, bool d) override { return Add(fmt::format("key {:#x} {}", k, d)); }
  Status MoveMouse(int x, int y) override { return Add(fmt::format("move {} {}", x, y)); }
  // Every recorded call ends here and reports success, so the server sees no input failure in
  // these tests. The strings keep the order in which the calls took the lock.
  Status Add(std::string s) {
    std::lock_guard lk(mu);
    ev.push_back(std::move(s));
    return Ok();
  }
  // Returns a copy, so a test can compare it while the server goes on appending.
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return ev;
  }
};

// Owns one running server for the length of a test. The serving thread and the logger both capture
// this, so the object must stay in place until the destructor has closed the server and joined the
// thread.
struct Served {
  std::shared_ptr<FakeCapture> cap;
  std::shared_ptr<RecInput> input = std::make_shared<RecInput>();
  std::unique_ptr<Server> srv;
  std::thread th;
  int port = 0;
  std::mutex logMu;
  std::vector<std::string> logs;

  // The order matters: the logger and the password are set before the thread starts, so no
  // connection can run without them. The listening socket also exists before the thread does, so a
  // Dial straight after construction can connect even if Serve has not begun accepting.
  explicit Served(int w = 64, int h = 48, std::string password = "") : cap(std::make_shared<FakeCapture>(w, h)) {
    srv = std::make_unique<Server>(cap, input, SystemServices());
    srv->Logger = [this](std::string_view l) {
      std::lock_guard lk(logMu);
      logs.emplace_back(l);
    };
    srv->SetPassword(password);
    int fd = vnctest::ListenLoopback(&port);
    th = std::thread([this, fd] { (void)srv->Serve(fd); });
  }
  ~Served() {
    (void)srv->Close();
    // Joining before Close would wait on a Serve that has no reason to return. The join also has
    // to come before th is destroyed, because destroying a joinable std::thread terminates the
    // process.
    th.join();
  }
  // Matches any part of a line, so callers can leave out variable tails such as a hash.
  bool Logged(std::string_view needle) {
    std::lock_guard lk(logMu);
    for (auto& l : logs)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Connects only. The server's version line is still unread, which lets the handshake tests send
  // their own bytes.
  std::unique_ptr<RfbClient> Dial() {
    auto c = RfbClient::Dial(port);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // Takes a connection to the point where updates can be requested. No update is requested here,
  // so a test can still change the pixel format or the screen before the first frame.
  std::unique_ptr<RfbClient> Ready(std::vector<int32_t> encs = {5, 0}, const std::string& pw = "") {
    auto c = Dial();
    EXPECT_TRUE(c->Handshake(pw)) << "handshake";
    EXPECT_TRUE(c->SetEncodings(encs));
    return c;
  }
};

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Big-endian, as RFB puts integers on the wire: U32(23) gives 0, 0, 0, 23.
std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> o;
  for (auto& p : parts) o.insert(o.end(), p.begin(), p.end());
  return o;
}
// Uses the server's own writer, so the handshake table checks where this message stands and which
// size it carries, not its layout independently.
std::vector<uint8_t> ServerInit(int w, int h) { return MsgWriter::ServerInit(w, h, DefaultPixelFormat, ""); }

TEST(Handshake, ByteForByte) {
  struct Case {
    const char* name;
    std::string password;
    std::string version;
    // Empty for the rows treated as 3.3, where the server states the security type itself and the
    // client has nothing to choose.
    std::optional<uint8_t> choice;  // for 3.7+
    std::vector<uint8_t> want;      // after "RFB 003.008\n"
    bool closes;
  };
  const std::vector<Case> cases = {
      {"3.8 none", "", "RFB 003.008\n", 1, Cat({{1, 1}, U32(0), ServerInit(64, 48)}), false},
      {"3.7 none has no result", "", "RFB 003.007\n", 1, Cat({{1, 1}, ServerInit(64, 48)}), false},
      {"3.3 none", "", "RFB 003.003\n", std::nullopt, Cat({U32(1), ServerInit(64, 48)}), false},
      {"3.5 is 3.3", "", "RFB 003.005\n", std::nullopt, Cat({U32(1), ServerInit(64, 48)}), false},
      {"4.1 is 3.8", "", "RFB 004.001\n", 1, Cat({{1, 1}, U32(0), ServerInit(64, 48)}), false},
      {"3.889 is 3.8", "", "RFB 003.889\n", 1, Cat({{1, 1}, U32(0), ServerInit(64, 48)}), false},
      {"garbage is 3.8", "", "hello world!", 1, Cat({{1, 1}, U32(0), ServerInit(64, 48)}), false},
      {"none with password", "pw", "RFB 003.008\n", 1, Cat({{1, 2}, U32(1), U32(23), B("authentication required")}), true},
      {"3.7 none with password", "pw", "RFB 003.007\n", 1, Cat({{1, 2}, U32(1)}), true},
      {"vncauth without password", "", "RFB 003.008\n", 2,
       Cat({{1, 1}, U32(1), U32(35), B("VNC-Auth not enabled on this server")}), true},
      {"unsupported type", "", "RFB 003.008\n", 16, Cat({{1, 1}, U32(1), U32(25), B("unsupported security type")}), true},
  };
  for (const auto& c : cases) {
    // A new server for each row, so neither the password nor a refused attempt carries over to the
    // next one.
    Served s(64, 48, c.password);
    auto cl = s.Dial();
    auto v = cl->Read(12);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(*v, B("RFB 003.008\n"));
    ASSERT_TRUE(cl->Send(B(c.version)));
    std::vector<uint8_t> got;
    // From 3.7 on, the server sends a count and then that many types. Both bytes are part of want,
    // so they start got; in the 3.3 rows got stays empty and the four-byte type is read with the
    // rest.
    if (c.choice) {
      auto l = cl->Read(2);
      ASSERT_TRUE(l) << c.name;
      got = *l;
      ASSERT_TRUE(cl->Send({*c.choice}));
    }
    // The rows that end in a refusal stop after the security result, so ClientInit goes out only
    // where ServerInit is expected.
    if (!c.closes) {
      ASSERT_TRUE(cl->Send({1}));  // ClientInit
    }
    // Asks for exactly what is still due. For "none with password" want is 2 + 4 + 4 + 23 = 33
    // bytes, of which 2 are already read, so this waits for 31.
    auto rest = cl->Read(c.want.size() - got.size(), 5s);
    ASSERT_TRUE(rest) << c.name << ": " << rest.error().message();
    got.insert(got.end(), rest->begin(), rest->end());
    EXPECT_EQ(got, c.want) << c.name;
    if (c.closes) {
      EXPECT_TRUE(cl->WaitClosed(5s)) << c.name;
    }
  }
}

TEST(Handshake, VncAuthRightWrongAndBackoff) {
  // Right and wrong responses, 3.8 and 3.3.
  {
    Served s(64, 48, "secret");
    auto cl = s.Dial();
    EXPECT_TRUE(cl->Handshake("secret"));
    EXPECT_EQ(cl->width, 64);
    auto bad = s.Dial();
    EXPECT_FALSE(bad->Handshake("wrong"));
    auto cl33 = s.Dial();
    ASSERT_TRUE(cl33->Read(12));
    ASSERT_TRUE(cl33->Send(B("RFB 003.003\n")));
    // With 3.3 there is no type list: the four-byte type, 2 for VNC authentication, is followed
    // directly by the 16-byte challenge.
    auto t = cl33->Read(4 + 16);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::vector<uint8_t>(t->begin(), t->begin() + 4), U32(2));
    ASSERT_TRUE(cl33->Send(std::vector<uint8_t>(16, 0)));
    auto r = cl33->Read(4);
    ASSERT_TRUE(r);
    // A 3.3 client gets the bare failure code and then the close, without the reason text a 3.8
    // client receives.
    EXPECT_EQ(*r, U32(1));
    EXPECT_TRUE(cl33->WaitClosed(5s));
  }
  // A wrong 3.8 response: the reason text; after five, the address is refused.
  Served s(64, 48, "secret");
  // Each pass makes one complete failed attempt, reading the challenge before answering it, so it
  // ends in a failed response and not in a broken handshake.
  for (int i = 0; i < 5; i++) {
    auto cl = s.Dial();
    ASSERT_TRUE(cl->Read(12));
    ASSERT_TRUE(cl->Send(B("RFB 003.008\n")));
    ASSERT_TRUE(cl->Read(2));
    ASSERT_TRUE(cl->Send({2}));
    ASSERT_TRUE(cl->Read(16));
    ASSERT_TRUE(cl->Send(std::vector<uint8_t>(16, 1)));
    // Four bytes of result, four of text length and 21 of text.
    auto r = cl->Read(4 + 4 + 21);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Cat({U32(1), U32(21), B("authentication failed")}));
  }
  auto blocked = s.Dial();
  ASSERT_TRUE(blocked->Read(12));
  ASSERT_TRUE(blocked->Send(B("RFB 003.008\n")));
  auto r = blocked->Read(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 0);  // no security types: refused with a reason
  EXPECT_TRUE(blocked->WaitClosed(5s));
  // Even the right password waits for the block to end.
  auto right = s.Dial();
  EXPECT_FALSE(right->Handshake("secret"));
}

TEST(Handshake, ZeroSizeCaptureGetsNoByte) {
  Served s(0, 0);
  auto cl = s.Dial();
  uint8_t b;
  EXPECT_TRUE(cl->WaitClosed(5s));
  // A return of 0 means the stream ended in order with nothing left to read; a stray version byte
  // would make it 1.
  EXPECT_EQ(::recv(cl->fd(), &b, 1, MSG_DONTWAIT), 0);
  // The client can see the close before the log line is stored, so this polls for up to two
  // seconds.
  for (int i = 0; i < 200 && !s.Logged("capture has zero dimensions"); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s.Logged("capture has zero dimensions: (0,0)-(0,0)"));
}

TEST(Handshake, StalledHandshakeEndsAtTheDeadline) {
  auto cap = std::make_shared<FakeCapture>(8, 8);
  Server srv(cap, nullptr, SystemServices());
  // 300 ms, set before Serve starts. The client below sends nothing, so only this deadline can end
  // the connection within the ten seconds allowed.
  srv.HandshakeReadTimeoutNs = 300'000'000;
  std::vector<std::string> logs;
  std::mutex mu;
  srv.Logger = [&](std::string_view l) {
    std::lock_guard lk(mu);
    logs.emplace_back(l);
  };
  int port = 0;
  int fd = vnctest::ListenLoopback(&port);
  std::thread th([&] { (void)srv.Serve(fd); });
  auto cl = RfbClient::Dial(port);
  ASSERT_TRUE(cl);
  EXPECT_TRUE((*cl)->WaitClosed(10s));
  (void)srv.Close();
  th.join();
  // The serving thread is joined by now, but the logger's lock is still taken so that the vector
  // is read under the same rule as it is written.
  std::lock_guard lk(mu);
  bool found = false;
  for (auto& x : logs) found = found || x.find("handshake: read client version: i/o timeout") != std::string::npos;
  EXPECT_TRUE(found);
}

// A native viewer asks for the password once the challenge is there: the
// default deadline leaves its user time to type it.
TEST(Handshake, AViewerWhoseUserTypesThePasswordForTwelveSecondsGetsIn) {
  Served s(16, 16, "secret");
  auto cl = s.Dial();
  ASSERT_TRUE(cl->Handshake("secret", true, 12s));
  EXPECT_EQ(cl->width, 16);
  EXPECT_FALSE(s.Logged("i/o timeout"));
}

TEST(Server, SetPasswordKeepsSessionsAndCloseEndsEverything) {
  Served s(32, 32, "one");
  auto a = s.Ready({5}, "one");
  EXPECT_EQ(s.srv->ActiveConnections(), 1);
  s.srv->SetPassword("two");
  EXPECT_TRUE(s.Logged("[host] SetPassword called pwLen=3 hash="));
  // This session logged in with the old password and must still be served after the change.
  ASSERT_TRUE(a->RequestUpdate(false));
  EXPECT_TRUE(a->ReadUpdate());
  auto old = s.Dial();
  EXPECT_FALSE(old->Handshake("one"));
  auto b = s.Ready({5}, "two");
  ASSERT_TRUE(s.srv->Close());
  EXPECT_TRUE(a->WaitClosed(5s));
  EXPECT_TRUE(b->WaitClosed(5s));
  // Closing a second time must also report success.
  EXPECT_TRUE(s.srv->Close());
  // Connections wind down on their own threads, so the count may reach zero a little after the
  // sockets close.
  for (int i = 0; i < 200 && s.srv->ActiveConnections() != 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.srv->ActiveConnections(), 0);
  // The socket is neither bound nor listening, yet the error expected is the one for a closed
  // server.
  EXPECT_EQ(s.srv->Serve(::socket(AF_INET, SOCK_STREAM, 0)).error().message(), "vnc: server closed");
}

TEST(Updates, FirstWholeThenOnlyChangesAndNothingWhileUnchanged) {
  Served s(200, 100);
  s.cap->Fill(Rect{0, 0, 200, 100}, 10, 20, 30);
  auto c = s.Ready({5});
  ASSERT_TRUE(c->RequestUpdate(true, 0, 0, 8, 8));  // even incremental: the whole frame
  auto m = c->ReadUpdate();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rects, 1);
  EXPECT_EQ(c->fb, s.cap->screen.Pix);
  ASSERT_TRUE(c->RequestUpdate(true, 0, 0, 8, 8));
  EXPECT_FALSE(c->ReadMessage(300ms));  // unchanged: no answer yet
  s.cap->Fill(Rect{150, 70, 151, 71}, 1, 2, 3);  // far from the requested area
  // No new request was sent: the change answers the one left pending above, although it lies
  // outside the 8 by 8 area that was asked for.
  auto m2 = c->ReadUpdate();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->rects, 1);
  EXPECT_EQ(m2->encodings, (std::vector<int32_t>{5}));
  std::vector<uint8_t> want = s.cap->screen.Pix;
  // The client's framebuffer is expected to hold 0 in the fourth byte of each pixel, so the
  // expected copy is brought to the same form.
  for (size_t i = 3; i < want.size(); i += 4) want[i] = 0;
  EXPECT_EQ(c->fb, want);
}

TEST(Updates, CaptureErrorsKeepTheRequestPending) {
  Served s(32, 32);
  // The failures are queued before the client connects, so its single request has to survive them.
  for (int i = 0; i < 4; i++) s.cap->Push({Error("screen locked"), std::nullopt});
  auto c = s.Ready({5});
  ASSERT_TRUE(c->RequestUpdate(false));
  auto m = c->ReadUpdate(10s);  // answered once a capture succeeds, without a new request
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->rects, 1);
  EXPECT_TRUE(s.Logged("vnc: capture failed: screen locked"));
}

TEST(Updates, PixelFormatsAreHonouredAndColourMapsSent) {
  Served s(40, 20);
  s.cap->Fill(Rect{0, 0, 40, 20}, 0x10, 0x80, 0xff);
  auto c = s.Ready({0});
  // Big-endian 5-6-5 with red at shift 11. The fill has blue 0x10, green 0x80 and red 0xff, which
  // scale to 2, 32 and 31: 31 << 11 is 0xf800, 32 << 5 is 0x400, and together with 2 they make
  // 0xfc02.
  PixelFormat rgb565{16, 16, 1, 1, 31, 63, 31, 11, 5, 0};
  ASSERT_TRUE(c->SetPixelFormat(rgb565));
  ASSERT_TRUE(c->RequestUpdate(false));
  ASSERT_TRUE(c->ReadUpdate());
  // Big-endian 0xfc02 stored as a value.
  EXPECT_EQ(c->fb[0] | c->fb[1] << 8, 0xfc02);
  // The fourth field, true colour, is 0, so pixels become indexes into a table that the server has
  // to send first.
  PixelFormat cm{8, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(c->SetPixelFormat(cm));
  ASSERT_TRUE(c->RequestUpdate(false));
  auto m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 1);
  ASSERT_EQ(c->colourMap.size(), 256u);
  // Has to be set before the update is read, since the client decodes the pixels by its own pf.
  c->pf = ColourMapFormat();
  ASSERT_TRUE(c->ReadUpdate());
  // The index itself is not fixed by the test; only the colour it leads to is. Map entries are 16
  // bits wide, so a full 0xff becomes 65535.
  const int idx = c->fb[0];
  EXPECT_EQ(c->colourMap[idx][0], 65535);  // red 0xff
}

TEST(Updates, FencesRepliedInOrderAndServerFencesCarryTheRequestBit) {
  Served s(32, 32);
  s.cap->Fill(Rect{0, 0, 32, 32}, 0x10, 0x80, 0xff);
  auto c = s.Ready({5, kEncFence});
  ASSERT_TRUE(c->RequestUpdate(false));
  auto m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 0);
  // The client listed the fence encoding, so the server follows its first update with a fence of
  // its own, whose payload is the number 1.
  auto f = c->ReadMessage();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 248);
  EXPECT_EQ(f->fenceFlags, kFenceRequest);
  EXPECT_EQ(f->fencePayload, U32(1));
  ASSERT_TRUE(c->Fence(0, f->fencePayload));  // an echo: read and dropped
  // A client fence request with SyncNext, then a new pixel format.
  ASSERT_TRUE(c->Fence(kFenceRequest | kFenceBlockBefore | kFenceSyncNext | (1u << 10), {7, 7}));
  auto r = c->ReadMessage();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, 248);
  // The request bit and the undefined bit 10 must not come back: 0x80000405 is answered with 0x5.
  EXPECT_EQ(r->fenceFlags, kFenceBlockBefore | kFenceSyncNext);
  EXPECT_EQ(r->fencePayload, (std::vector<uint8_t>{7, 7}));
  // Updates after the answer use the format asked for behind the fence.
  ASSERT_TRUE(c->Fence(kFenceRequest | kFenceSyncNext, {9}));
  PixelFormat rgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  ASSERT_TRUE(c->SetPixelFormat(rgb565));
  ASSERT_TRUE(c->RequestUpdate(false));
  // The fence, the format and the request were sent without waiting, so the answer must come ahead
  // of the update, and that update must already use the new format.
  auto ans = c->ReadMessage();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->type, 248);
  EXPECT_EQ(ans->fencePayload, (std::vector<uint8_t>{9}));
  auto up = c->ReadMessage();
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->type, 0);
  EXPECT_EQ(c->fb[0] | c->fb[1] << 8, 0xfc02);
  // A payload over 64 bytes ends the connection.
  ASSERT_TRUE(c->Send(Cat({{248, 0, 0, 0}, U32(kFenceRequest), {65}, std::vector<uint8_t>(65, 0)})));
  EXPECT_TRUE(c->WaitClosed(5s));
}

TEST(Updates, ContinuousUpdatesAnnouncedAndEndQueued) {
  Served s(32, 32);
  auto c = s.Ready({5, kEncContinuousUpdates});
  auto m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 150);  // the first -313 listing is answered
  // Type 150, enable 1, then x, y, width and height as 16-bit big-endian numbers: the whole 32 by
  // 32 screen.
  ASSERT_TRUE(c->Send({150, 1, 0, 0, 0, 0, 0, 32, 0, 32}));
  auto u = c->ReadUpdate();
  ASSERT_TRUE(u);
  s.cap->Fill(Rect{0, 0, 4, 4}, 9, 9, 9);
  ASSERT_TRUE(c->ReadUpdate());  // no request: continuous
  ASSERT_TRUE(c->Send({150, 0, 0, 0, 0, 0, 0, 32, 0, 32}));
  // Updates already on their way may arrive before the end marker, so a few other messages are let
  // through.
  bool ended = false;
  for (int i = 0; i < 5 && !ended; i++) {
    auto x = c->ReadMessage();
    ASSERT_TRUE(x);
    ended = x->type == 150;
  }
  EXPECT_TRUE(ended);
}

TEST(Messages, SkippedAndFatalTypes) {
  Served s(16, 16);
  auto c = s.Ready({5});
  // Cut text of 100 MB announced and sent through, SetDesktopSize, 255 twice, 252.
  std::vector<uint8_t> cut = Cat({{6, 0, 0, 0}, U32(100u << 20)});
  // The announced length, 100 << 20, equals the 100 chunks of 1 << 20 bytes sent below. If the
  // server skipped one byte more or less, it would read the next message from the wrong place.
  ASSERT_TRUE(c->Send(cut));
  std::vector<uint8_t> chunk(1 << 20, 'x');
  for (int i = 0; i < 100; i++) ASSERT_TRUE(c->Send(chunk));
  // The count of 2 screens at the seventh byte calls for 2 * 16 = 32 bytes of body.
  ASSERT_TRUE(c->Send(Cat({{251, 0, 0, 16, 0, 16, 2, 0}, std::vector<uint8_t>(32, 0)})));
  // Type 255 takes three body bytes each time and 252 takes none, so the message after them starts
  // exactly where the reader stops.
  ASSERT_TRUE(c->Send({255, 1, 2, 3, 255, 4, 5, 6, 252}));
  ASSERT_TRUE(c->Send({150, 1, 0, 0, 0, 0, 0, 16, 0, 16}));  // without -313: ignored
  ASSERT_TRUE(c->RequestUpdate(false));
  // An answered request shows that the reader is still in step after everything skipped above.
  ASSERT_TRUE(c->ReadUpdate());
  EXPECT_TRUE(s.Logged("[vnc] unknown client message type 255, skipping 3 body bytes (logged once per type per conn)"));
  EXPECT_TRUE(s.Logged("[vnc] unknown client message type 252, skipping 0 body bytes"));
  EXPECT_TRUE(s.Logged("EnableContinuousUpdates received but client did not advertise -313; ignoring"));
  ASSERT_TRUE(c->Send({7}));
  EXPECT_TRUE(c->WaitClosed(5s));
  for (int i = 0; i < 200 && !s.Logged("unknown client message type 7 (no known body length)"); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s.Logged("[vnc] unknown client message type 7 with unknown body length, closing connection"));
}

TEST(Input, KeysAndButtonsHeldAtTheEndAreReleased) {
  Served s(16, 16);
  {
    auto c = s.Ready({5});
    ASSERT_TRUE(c->Key(0xffe1, true));
    ASSERT_TRUE(c->Key('a', true));
    ASSERT_TRUE(c->Pointer(1, 3, 3));
    ASSERT_TRUE(c->RequestUpdate(false));
    // The answer shows that the server has read past the key and pointer messages before the end
    // of this scope drops the connection.
    ASSERT_TRUE(c->ReadUpdate());
  }
  std::vector<std::string> ev;
  for (int i = 0; i < 300; i++) {
    ev = s.input->Events();
    // Two key presses, a move and a button press, then three releases.
    if (ev.size() >= 7) break;
    std::this_thread::sleep_for(10ms);
  }
  // Mask 1 is button 0. At the end the keys are released before the button, with 0x61 ahead of
  // 0xffe1.
  EXPECT_EQ(ev, (std::vector<std::string>{"key 0xffe1 true", "key 0x61 true", "move 3 3", "button 0 true", "key 0x61 false",
                                          "key 0xffe1 false", "button 0 false"}));
}

TEST(Updates, SizeChangeGoesAsDesktopSizeOrEndsTheConnection) {
  Served s(32, 32);
  auto with = s.Ready({5, kEncDesktopSize});
  auto without = s.Ready({5});
  // Both viewers first receive a frame at the old size, so the resize below reaches them as a
  // change.
  for (auto* c : {with.get(), without.get()}) {
    ASSERT_TRUE(c->RequestUpdate(false));
    ASSERT_TRUE(c->ReadUpdate());
  }
  s.cap->Resize(48, 40);
  s.cap->Fill(Rect{0, 0, 48, 40}, 5, 6, 7);
  ASSERT_TRUE(with->RequestUpdate(true));
  ASSERT_TRUE(without->RequestUpdate(true));
  auto m = with->ReadUpdate();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->desktopSize);
  EXPECT_EQ(*m->desktopSize, std::make_pair(48, 40));
  // The resized screen's contents follow (the fill may come a frame later).
  for (int i = 0; i < 20 && with->fb[0] != 5; i++) {
    ASSERT_TRUE(with->RequestUpdate(true));
    ASSERT_TRUE(with->ReadUpdate());
  }
  EXPECT_EQ(with->fb[0], 5);
  // This viewer never listed the desktop size encoding, so it cannot be told of the new size and
  // is disconnected.
  EXPECT_TRUE(without->WaitClosed(5s));
}

TEST(Updates, SlowReaderLosesNoChange) {
  // Changes keep coming while the viewer does not read; once it reads again
  // its framebuffer ends equal to the screen.
  Served s(640, 480);
  auto c = s.Ready({0, kEncContinuousUpdates});
  ASSERT_TRUE(c->ReadMessage());  // EndOfContinuousUpdates
  // The area is 640 by 480: 2, 128 is 2 * 256 + 128 and 1, 224 is 256 + 224.
  ASSERT_TRUE(c->Send({150, 1, 0, 0, 0, 0, 2, 128, 1, 224}));
  for (int i = 0; i < 60; i++) {
    // The squares move about but stay on the screen: the right edge is at most 599 + 40 = 639 and
    // the bottom edge at most 439 + 40 = 479.
    s.cap->Fill(Rect{(i * 37) % 600, (i * 23) % 440, (i * 37) % 600 + 40, (i * 23) % 440 + 40}, uint8_t(i), 1, 2);
    std::this_thread::sleep_for(10ms);
  }
  std::vector<uint8_t> want = s.cap->screen.Pix;
  for (size_t i = 3; i < want.size(); i += 4) want[i] = 0;
  bool equal = false;
  // How many updates the 60 changes are merged into depends on timing, so the framebuffer is
  // compared after each message and only the final state counts.
  for (int i = 0; i < 400 && !equal; i++) {
    auto m = c->ReadMessage(2s);
    ASSERT_TRUE(m) << i;
    equal = c->fb == want;
  }
  EXPECT_TRUE(equal);
}

TEST(Fuzz, RandomClientBytesNeverCrashTheServerNorKeepTheNextViewerWaiting) {
  Served s(1280, 800, "");
  {
    // A static screen that, like the change-notified capture, shows each
    // change once: a frame lost to a connection that died early never
    // comes again. At this size a read lasts long enough for connections
    // to die during it.
    std::lock_guard lk(s.cap->mu);
    // Set under the capture's mutex because the server is already running.
    s.cap->changesOnce = true;
  }
  // The fixed seed gives the same lengths and bytes on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(1234);
  constexpr int kCases = 1000, kViewerEvery = 500;
  for (int round = 1; round <= kCases; round++) {
    auto c = s.Dial();
    // Every third round skips the handshake, so its junk arrives where the client's version is
    // expected.
    const bool handshake = round % 3 != 0;
    if (handshake) {
      ASSERT_TRUE(c->Handshake("")) << round;
    }
    // The length runs from 0 to 399. An empty message is possible, hence the check before junk[0]
    // is written.
    std::vector<uint8_t> junk(rng() % 400);
    for (auto& b : junk) b = uint8_t(rng());
    if (handshake && !junk.empty()) {
      // Mostly known types, so the parser goes deep.
      static const uint8_t kTypes[] = {0, 2, 3, 4, 5, 6, 150, 248, 251, 255};
      junk[0] = kTypes[rng() % 10];
    }
    (void)c->Send(junk);
    // Whatever the bytes were, the end of the stream ends the connection.
    ::shutdown(c->fd(), SHUT_WR);
    // Waiting here keeps the rounds one after another, so a failure names the round that caused
    // it.
    ASSERT_TRUE(c->WaitClosed(10s)) << round;
    // At rounds 500 and 1000 an ordinary viewer must get its first frame within one second,
    // although the screen has not changed and earlier connections may have used up its one
    // showing.
    if (round % kViewerEvery == 0) {
      auto ok = s.Ready({0});
      ASSERT_TRUE(ok->RequestUpdate(false));
      auto m = ok->ReadUpdate(1s);
      ASSERT_TRUE(m) << "no first update after " << round << " random cases";
      EXPECT_EQ(m->rects, 1);
    }
  }
}

}  // namespace
}  // namespace qmesh::vnc
