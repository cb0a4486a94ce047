// Real viewers against the server on a private Xvfb, compared pixel for
// pixel with the served root: TigerVNC's viewer on a second Xvfb, gtk-vnc,
// a libvncclient program at two pixel formats, vncsnapshot (3.3); keys and
// pointer through the viewer; several viewers, a stalled one and a slow one.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/skip.h"
#include "tests/vnc/x11_fixture.h"

namespace qmesh::vnctest {
namespace {

using Viewers = ServedDisplay;

// Test programs and the helper clients they start share one directory, so the tests work from any
// working directory.
std::string BinDir() { return TestBinDir(); }

// The shell's exit status gives the answer: command -v returns 0 when the name resolves through
// PATH. Its output is dropped so that a missing tool adds no noise to the log.
bool Have(const char* prog) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", prog).c_str()) == 0;
}

// The process id keeps test processes that run at the same time from sharing a file. Within one
// process the tag alone tells files apart.
std::string TempPath(const std::string& tag) { return fmt::format("/tmp/qmvnc-{}-{}", ::getpid(), tag); }

std::optional<std::string> Dump(const std::string& out, const char* what = "dump") { return ViewerDump(out, what); }

TEST_F(Viewers, TigerVncPixelExactWithNoneAndVncAuth) {
  if (!Have("vncviewer")) QMESH_SKIP_MISSING() << "vncviewer missing";
  std::string passwdFile;
  // The empty password leads to security type None. The other one has eight characters, the most
  // that VNC authentication uses. Both rounds run in one fixture, so the end of the loop takes
  // down by hand what TearDown would.
  for (const std::string pw : {"", "s3cr3tpw"}) {
    SCOPED_TRACE(pw.empty() ? "None" : "VNC authentication");
    // Seeds 1 and 2 give different scenes, so pixels left over from the first round cannot satisfy
    // the comparison in the second.
    ASSERT_TRUE(DrawScene(x_->display(), W, H, pw.empty() ? 1 : 2));
    Serve(pw);
    std::vector<std::string> extra;
    if (!pw.empty()) {
      const std::string file = TempPath("passwd");
      // vncpasswd -f turns the plain password on stdin into the form that -passwd reads. A
      // pipeline's status is that of its last command, so the check covers vncpasswd and not
      // printf.
      ASSERT_EQ(std::system(fmt::format("printf '%s\\n' '{}' | vncpasswd -f > {}", pw, file).c_str()), 0);
      extra = {"-passwd", file};
      passwdFile = file;
    }
    auto* v = StartTiger(extra);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(WaitRootsEqual(x_->display(), ViewerDisplay()), 0) << v->Output();
    // Changes: a burst of small rectangles and a new scene part.
    for (int i = 0; i < 40; i++) ASSERT_TRUE(FillRect(x_->display(), 37 * i % W, 23 * i % H, 9, 5, 0x010203u * i));
    // The burst does not overlap itself: its last rectangle, i = 39, sits at (1443, 897) with
    // colour 0x274E75. An update lost on the way therefore stays visible as a difference.
    EXPECT_EQ(WaitRootsEqual(x_->display(), ViewerDisplay()), 0);
    ASSERT_TRUE(DrawScene(x_->display(), W, H, 99));
    EXPECT_EQ(WaitRootsEqual(x_->display(), ViewerDisplay()), 0);
    if (!pw.empty()) {
      // Equal pixels do not show which security type was used, the server's log line does.
      EXPECT_NE(Logs().find("VncAuth challenge result: OK"), std::string::npos);
    }
    // The order matters: the viewer stops first, the join relies on Close having ended Serve, and
    // the server is destroyed after the join because the thread uses it. The next round assigns a
    // new thread to serve_, and assigning over one that is still joinable ends the process.
    v->Stop();
    // This destroys the process object that v points to, so v must not be used below.
    procs_.clear();
    (void)srv_->Close();
    serve_.join();
    srv_.reset();
  }
  if (!passwdFile.empty()) ::unlink(passwdFile.c_str());
}

// Input goes from xdotool to the viewer's display, then through the viewer and the server to the
// served display. The pointer is read back with GetCursorPos, keys and buttons from an xev that
// listens on the served root.
TEST_F(Viewers, TigerVncKeysAndPointerReachTheServedDisplay) {
  if (!Have("vncviewer") || !Have("xdotool") || !Have("xev") || !Have("xmodmap"))
    QMESH_SKIP_MISSING() << "vncviewer, xdotool, xev or xmodmap missing";
  Serve();
  // The viewer's own keymap has é and €, so xdotool types them with no
  // scratch keycode of its own: one it rebinds for the next character can
  // reach a busy viewer before the viewer read the key. The served display
  // still lacks both, which is what is checked.
  ASSERT_EQ(std::system(fmt::format("DISPLAY={} xmodmap -e 'keycode 93 = eacute' -e 'keycode 97 = EuroSign'",
                                    ViewerDisplay())
                            .c_str()),
            0);
  auto* v = StartTiger();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(WaitRootsEqual(x_->display(), ViewerDisplay()), 0);
  auto* xev = StartProc({"xev", "-root", "-event", "keyboard", "-event", "button"}, x_->display());
  ASSERT_NE(xev, nullptr);
  // Keys sent before xev listens would be lost, so this waits up to 2 s for its window line. A
  // timeout is not reported here but shows up later as missing keysyms.
  for (int i = 0; i < 100 && xev->Output().find("Outer window") == std::string::npos; i++) std::this_thread::sleep_for(20ms);
  const std::string vd = ViewerDisplay();
  auto xdo = [&](const std::string& args) {
    return std::system(fmt::format("DISPLAY={} xdotool {}", vd, args).c_str());
  };
  // Pointer: exact pixels, a final 3 px move included, and clicks.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{100, 200}, {1919, 1079}, {0, 0}, {500, 500}, {503, 500}}) {
    // The viewer's toolkit reports a warp only once the pointer moves by
    // itself: a one-pixel step away and back ends at the same pixel.
    ASSERT_EQ(xdo(x > 0 ? fmt::format("mousemove {} {} mousemove_relative -- -1 0 mousemove_relative 1 0", x, y)
                        : fmt::format("mousemove {} {} mousemove_relative 1 0 mousemove_relative -- -1 0", x, y)),
              0);
    std::pair<int, int> p{-1, -1};
    // The move has to cross two displays and a connection, so the position is polled for up to 2
    // s. The check after the loop reports the last position seen.
    for (int i = 0; i < 100; i++) {
      p = *platform::input::GetCursorPos();
      if (p == std::make_pair(x, y)) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(p, std::make_pair(x, y));
  }
  ASSERT_EQ(xdo("mousemove 960 540"), 0);
  ASSERT_EQ(xdo("type --delay 40 'aZ09;/.,[=-'"), 0);
  ASSERT_EQ(xdo("key --delay 40 F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 KP_1 KP_Add KP_Enter Insert Left Up Right Down"), 0);
  ASSERT_EQ(xdo("type --delay 60 'é€'"), 0);
  // These are 33 keysyms in the order sent: eleven typed characters, F1 to F12, eight keypad and
  // navigation keys, then é and €. Latin-1 characters have their own code as keysym, so a is 0x61
  // and é is 0xe9.
  const std::vector<std::string> want = {"0x61",   "0x5a",   "0x30",   "0x39",   "0x3b",   "0x2f",   "0x2e",   "0x2c",
                                         "0x5b",   "0x3d",   "0x2d",   "0xffbe", "0xffbf", "0xffc0", "0xffc1", "0xffc2",
                                         "0xffc3", "0xffc4", "0xffc5", "0xffc6", "0xffc7", "0xffc8", "0xffc9", "0xffb1",
                                         "0xffab", "0xff8d", "0xff63", "0xff51", "0xff52", "0xff53", "0xff54", "0xe9",
                                         "0x20ac"};
  // xev spreads one event over several lines, and the keysym stands two lines below the KeyPress
  // header. Group 1 is the value and group 2 the name, for example 61 and a.
  std::regex press("KeyPress event[^\\n]*\\n[^\\n]*\\n[^\\n]*keysym 0x([0-9a-f]+), ([A-Za-z0-9_]+)\\)");
  std::vector<std::string> got;
  for (int i = 0; i < 200; i++) {
    // The whole output is parsed afresh on each pass, so an event cut off in the middle last time
    // is complete now and nothing is counted twice.
    got.clear();
    const std::string out = xev->Output();
    for (auto it = std::sregex_iterator(out.begin(), out.end(), press); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[2];
      // Modifier presses come along with characters such as Z. Kept in the list, one of them would
      // push all later entries out of place.
      if (name.starts_with("Shift") || name.starts_with("ISO_") || name.starts_with("Control") || name == "Num_Lock") continue;
      got.push_back("0x" + std::string((*it)[1]));
    }
    // A surplus key also ends the wait, and the comparison below then fails on it.
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, want) << xev->Output().substr(0, 3000);

  ASSERT_EQ(xdo("mousemove 321 123 click 1"), 0);
  bool clicked = false;
  // The expression ties button 1 to the root position (321,123) within one event, so it also shows
  // that the move arrived before the click.
  std::regex click("ButtonPress event[^\\n]*\\n[^\\n]*root:\\(321,123\\)[^\\n]*\\n[^\\n]*button 1,");
  for (int i = 0; i < 100 && !clicked; i++) {
    const std::string out = xev->Output();
    clicked = std::regex_search(out, click);
    std::this_thread::sleep_for(30ms);
  }
  // On failure the last 2000 bytes are shown. The size test keeps the unsigned subtraction from
  // wrapping when there is less output than that.
  EXPECT_TRUE(clicked) << xev->Output().substr(xev->Output().size() > 2000 ? xev->Output().size() - 2000 : 0);
}

TEST_F(Viewers, GtkVncPixbufIsPixelExact) {
  // The import is tried with the same interpreter path that runs the client below, so another
  // python3 in PATH cannot give a misleading answer.
  if (std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GtkVnc\", \"2.0\")' 2>/dev/null") != 0)
    QMESH_SKIP_MISSING() << "gtk-vnc bindings missing";
  ASSERT_TRUE(DrawScene(x_->display(), W, H, 5));
  Serve();
  const std::string out = TempPath("gtkvnc");
  auto* v = StartProc({"/usr/bin/python3", BinDir() + "/gtkvnc_client.py", std::to_string(port_), out, "60"}, ViewerDisplay());
  ASSERT_NE(v, nullptr);
  // The root is read once because nothing draws while this runs, and a new dump is requested on
  // each pass until one matches. The result is 0 when equal, else the last count of differing
  // pixels, or -1 if the last dump did not fit the screen or none came.
  auto check = [&]() -> int64_t {
    auto root = RootImage(x_->display(), W, H);
    int64_t diff = -1;
    for (int attempt = 0; attempt < 60; attempt++) {
      auto d = Dump(out);
      // Dump has already waited up to 10 s when it returns nothing, so this path needs no sleep of
      // its own.
      if (!d) continue;
      diff = PixbufDumpDiff(*d, *root, W, H);
      if (diff < 0) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      if (diff == 0) return 0;
      std::this_thread::sleep_for(200ms);
    }
    return diff;
  };
  EXPECT_EQ(check(), 0) << v->Output();
  for (int i = 0; i < 30; i++) ASSERT_TRUE(FillRect(x_->display(), 61 * i % W, 29 * i % H, 14, 3, 0x0a0b0cu * i));
  EXPECT_EQ(check(), 0) << v->Output();
  v->Stop();
  ::unlink(out.c_str());
}

TEST_F(Viewers, LibVncClientAtDefaultAndSixteenBits) {
  const std::string prog = BinDir() + "/lvc_client";
  if (::access(prog.c_str(), X_OK) != 0) QMESH_SKIP_MISSING() << "libvncclient program not built";
  ASSERT_TRUE(DrawScene(x_->display(), W, H, 11));
  Serve();
  for (int bpp : {32, 16}) {
    SCOPED_TRACE(bpp);
    const std::string out = TempPath(fmt::format("lvc{}", bpp));
    auto* v = StartProc({prog, std::to_string(port_), std::to_string(bpp), out, "60"}, x_->display());
    ASSERT_NE(v, nullptr);
    // The root holds blue, green, red and an unused byte, while the client delivers red first. At
    // 16 bits each channel is scaled to 5 bits with rounding and red takes the lowest bits: red
    // 255, green 128, blue 0 become 31, 16, 0, packed as 31 + 16 * 32 = 543, low byte first.
    auto expect = [&](const std::vector<uint8_t>& root, size_t i, const uint8_t* p) {
      const uint32_t r = root[i * 4 + 2], g = root[i * 4 + 1], b = root[i * 4];
      if (bpp == 32) return p[0] == r && p[1] == g && p[2] == b;
      auto s = [](uint32_t c) { return (c * 31 + 127) / 255; };
      const uint32_t want = s(r) | s(g) << 5 | s(b) << 10;
      return uint32_t(p[0] | p[1] << 8) == want;
    };
    // Here the root is read anew on each attempt. A result of -1 means that no dump of the right
    // size came at all.
    auto check = [&](const char* first) -> int64_t {
      int64_t diff = -1;
      const char* what = first;
      for (int attempt = 0; attempt < 60; attempt++) {
        auto root = RootImage(x_->display(), W, H);
        auto d = Dump(out, what);
        what = "dump";
        // The size must fit before pixels are indexed: 8294400 bytes for 1920x1080 at 32 bits,
        // 4147200 at 16.
        if (!d || d->size() != size_t(W) * H * (bpp / 8)) {
          std::this_thread::sleep_for(200ms);
          continue;
        }
        diff = 0;
        for (size_t i = 0; i < size_t(W) * H; i++) diff += !expect(*root, i, reinterpret_cast<const uint8_t*>(d->data()) + i * (bpp / 8));
        if (diff == 0) return 0;
        std::this_thread::sleep_for(200ms);
      }
      return diff;
    };
    EXPECT_EQ(check("dump"), 0) << v->Output();
    for (int i = 0; i < 25; i++) ASSERT_TRUE(FillRect(x_->display(), 71 * i % W, 13 * i % H, 20, 7, 0x112233u * i));
    EXPECT_EQ(check("dump"), 0);
    // A whole refresh after the changes: the viewer takes the request file.
    {
      // The inner scope closes the stream, which puts the word on disk before the wait below
      // begins.
      std::ofstream r(out + ".req");
      r << "full";
    }
    bool taken = false;
    // The client shows that it took the request by removing the file. Without this wait of up to 5
    // s the next Dump would write its own word over the request.
    for (int i = 0; i < 200 && !taken; i++) {
      taken = ::access((out + ".req").c_str(), F_OK) != 0;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(taken);
    EXPECT_EQ(check("dump"), 0);
    v->Stop();
    ::unlink(out.c_str());
  }
}

TEST_F(Viewers, VncSnapshotSpeaksVersion33) {
  if (!Have("vncsnapshot")) QMESH_SKIP_MISSING() << "vncsnapshot missing";
  ASSERT_TRUE(DrawScene(x_->display(), W, H, 3));
  Serve();
  const std::string out = TempPath("snap.jpg");
  ::unlink(out.c_str());
  auto* v = StartProc({"vncsnapshot", "-quiet", fmt::format("127.0.0.1::{}", port_), out}, x_->display());
  ASSERT_NE(v, nullptr);
  int rc = -1;
  // The program ends by itself after one picture and gets up to 15 s for that. Stop is called
  // either way and gives the exit status.
  for (int i = 0; i < 300 && v->Running(); i++) std::this_thread::sleep_for(50ms);
  rc = v->Stop();
  EXPECT_EQ(rc, 0) << v->Output();
  struct stat st{};
  EXPECT_EQ(::stat(out.c_str(), &st), 0);
  // JPEG loses detail, so the size is checked and not the pixels. The zeroed struct makes this
  // check fail as well when stat failed.
  EXPECT_GT(st.st_size, 1000);
  EXPECT_NE(Logs().find("rfb=3.3"), std::string::npos);
  ::unlink(out.c_str());
}

// A scripted viewer that asks for the next update only after each one.
bool CatchUp(RfbClient& c, const std::string& display, int w, int h, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto root = RootImage(display, w, h);
    // Whole buffers can be compared because both sides hold 0 in the unused fourth byte. Equality
    // can be reached only once nothing draws any more.
    if (root && c.fb == *root) return true;
    if (!c.RequestUpdate(true)) return false;
    // An update that does not come within 3 s is no failure by itself: the loop reads the root
    // again and sends another request until the limit.
    auto m = c.ReadUpdate(3s);
    (void)m;
  }
  return false;
}

TEST_F(Viewers, TwoViewersASilentOneAndOneRequestAtATime) {
  ASSERT_TRUE(DrawScene(x_->display(), W, H, 21));
  Serve();
  auto a = RfbClient::Dial(port_), b = RfbClient::Dial(port_), slow = RfbClient::Dial(port_);
  ASSERT_TRUE(a && b && slow);
  for (auto* c : {a->get(), b->get(), slow->get()}) {
    ASSERT_TRUE(c->Handshake());
    // 5 is Hextile and 0 is Raw, the two pixel encodings that the client can decode.
    ASSERT_TRUE(c->SetEncodings({5, 0}));
    ASSERT_TRUE(c->RequestUpdate(false));
    ASSERT_TRUE(c->ReadUpdate(20s));
  }
  // Viewer "slow" keeps continuous updates on and stops reading for 3 s
  // while the screen moves; a and b ask one update at a time.
  ASSERT_TRUE((*slow)->SetEncodings({5, 0, -313}));
  // This is the message that turns continuous updates on, written by hand: type 150, enable 1, x
  // and y 0, then width 0x0780 = 1920 and height 0x0438 = 1080. The area is fixed and has to agree
  // with W and H.
  ASSERT_TRUE((*slow)->Send({150, 1, 0, 0, 0, 0, 0x07, 0x80, 0x04, 0x38}));
  const auto stopAt = std::chrono::steady_clock::now() + 3s;
  int i = 0;
  while (std::chrono::steady_clock::now() < stopAt) {
    // Taking the position modulo W - 40 and H - 40 keeps the whole square on the screen.
    ASSERT_TRUE(FillRect(x_->display(), (i * 53) % (W - 40), (i * 31) % (H - 40), 40, 40, 0x030507u * i));
    for (auto* c : {a->get(), b->get()}) {
      ASSERT_TRUE(c->RequestUpdate(true));
      ASSERT_TRUE(c->ReadUpdate(5s));  // one request outstanding never stalls
    }
    i++;
  }
  EXPECT_TRUE(CatchUp(**a, x_->display(), W, H, 20s));
  EXPECT_TRUE(CatchUp(**b, x_->display(), W, H, 20s));
  // The silent viewer reads again and ends equal too.
  auto root = RootImage(x_->display(), W, H);
  bool equal = false;
  for (int k = 0; k < 400 && !equal; k++) {
    auto m = (*slow)->ReadMessage(3s);
    // Silence for 3 s before the pictures match is a failure, and k tells how many messages had
    // come by then.
    ASSERT_TRUE(m) << k;
    // A fence request, marked by the top flag bit, carries no pixels to compare. Unlike
    // ReadUpdate, this loop sends no answer to it.
    if (m->type == 248 && (m->fenceFlags & 0x80000000u)) continue;
    equal = (*slow)->fb == *root;
  }
  EXPECT_TRUE(equal);
}

TEST_F(Viewers, LocalPointerHasPriorityThenRemoteResumes) {
  Serve();
  auto c = RfbClient::Dial(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Handshake());
  ASSERT_TRUE((*c)->Pointer(0, 10, 10));
  // Seeing (10, 10) first shows that remote moves work before any local movement, so a later lack
  // of them has another cause.
  for (int i = 0; i < 100 && *platform::input::GetCursorPos() != std::make_pair(10, 10); i++) std::this_thread::sleep_for(10ms);
  // The person at the machine moves (straight through XTest, as a hand would
  // not go through the server); remote moves meanwhile are held back.
  std::atomic<bool> localDone{false};
  std::atomic<int64_t> lastLocalNs{0};
  auto nowNs = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  std::thread local([&] {
    for (int k = 0; k < 60; k++) {
      platform::input::INPUT in{};
      in.type = platform::input::INPUT_MOUSE;
      // Absolute coordinates run from 0 to 65535 across the screen, so x 800 of 1920 becomes
      // 27306. Switching between 800 and 820 makes every step a real movement.
      in.mi.dx = int32_t(int64_t(800 + (k % 2) * 20) * 65535 / W);
      in.mi.dy = int32_t(int64_t(700) * 65535 / H);
      in.mi.dwFlags = platform::input::MOUSEEVENTF_MOVE | platform::input::MOUSEEVENTF_ABSOLUTE;
      (void)platform::input::SendInput(std::span<const platform::input::INPUT>(&in, 1));
      lastLocalNs = nowNs();
      std::this_thread::sleep_for(20ms);
    }
    localDone = true;
  });
  int remoteWon = 0, samples = 0;
  for (int k = 0; !localDone; k++) {
    ASSERT_TRUE((*c)->Pointer(0, 100 + (k % 2) * 50, 100));
    std::this_thread::sleep_for(30ms);
    // Judge only while the local hand moved lately and the watcher has seen it.
    if (k < 10 || nowNs() - lastLocalNs.load() > 300'000'000) continue;
    auto p = platform::input::GetCursorPos();
    samples++;
    // Remote moves aim at y 100 and local ones at about 700, so y alone tells who placed the
    // pointer.
    remoteWon += p->second == 100;
  }
  local.join();
  EXPECT_EQ(remoteWon, 0) << "of " << samples;
  // Without samples remoteWon would be 0 too and prove nothing. Local movement lasts about 1.2 s,
  // which leaves roughly 30 rounds of 30 ms after the first ten.
  EXPECT_GT(samples, 10);
  const auto stop = std::chrono::steady_clock::now();
  // A single move is sent. If it arrives while remote moves are still held back, the server has to
  // apply it later by itself, as no further one follows.
  ASSERT_TRUE((*c)->Pointer(0, 300, 300));
  std::pair<int, int> p;
  // Polling runs for 3 s, longer than the 2 s allowed below, so a slow return is reported with its
  // measured time.
  for (int k = 0; k < 300; k++) {
    p = *platform::input::GetCursorPos();
    if (p == std::make_pair(300, 300)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(p, std::make_pair(300, 300));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
  RecordProperty("resume_ms", std::to_string(waited.count()));
  EXPECT_LT(waited.count(), 2000);
}

TEST_F(Viewers, QmeshVncProgramServesWithPasswordAndViewOnly) {
  const std::string pwFile = TempPath("pw");
  {
    std::ofstream f(pwFile);
    f << "hunter22\n";
  }
  auto* p = StartProc({BinDir() + "/qmesh-vnc", "--listen", "127.0.0.1:0", "--password-file", pwFile, "--view-only"},
                      x_->display());
  ASSERT_NE(p, nullptr);
  std::smatch m;
  // The program was told to listen on port 0, which makes the system choose a free port. The real
  // number is known only from this line of output.
  std::regex bound("listening on 127\\.0\\.0\\.1:([0-9]+)");
  // The match results point into this string, so it must stay unchanged from the last search until
  // m[1] has been read.
  std::string out;
  for (int i = 0; i < 200; i++) {
    out = p->Output();
    if (std::regex_search(out, m, bound)) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(std::regex_search(out, m, bound)) << out;
  const int port = std::stoi(m[1]);
  auto wrong = RfbClient::Dial(port);
  ASSERT_TRUE(wrong);
  // This password differs in its eighth character, the last one that VNC authentication uses.
  EXPECT_FALSE((*wrong)->Handshake("hunter2x"));
  auto c = RfbClient::Dial(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Handshake("hunter22"));
  EXPECT_EQ((*c)->width, W);
  const auto before = *platform::input::GetCursorPos();
  // A press and a release at (7, 7) would move the pointer if view-only did not hold, and the
  // position is compared further down.
  ASSERT_TRUE((*c)->Pointer(1, 7, 7));
  ASSERT_TRUE((*c)->Pointer(0, 7, 7));
  ASSERT_TRUE((*c)->SetEncodings({5}));
  ASSERT_TRUE((*c)->RequestUpdate(false));
  ASSERT_TRUE((*c)->ReadUpdate(20s));  // the pointer events were read before this
  EXPECT_EQ(*platform::input::GetCursorPos(), before);
  EXPECT_EQ(p->Stop(), 0);
  // The output is read after Stop, so lines written during shutdown are searched for the password
  // as well.
  EXPECT_EQ(p->Output().find("hunter22"), std::string::npos);
  ::unlink(pwFile.c_str());
}

}  // namespace
}  // namespace qmesh::vnctest
