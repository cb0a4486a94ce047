// The secure-desktop routes of a real `qmesh serve` under a private session
// broker: the capture answers with the console session's Winlogon picture
// exactly as the X server itself gives it, the input lands on that desktop,
// and the refusals (bad desktop, too many events, no console session, no
// desktops at all) answer as the routes promise.
#include <xcb/xcb.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/exec/exec.h"
#include "platform/httpclient/httpclient.h"
#include "tests/sessions/rig.h"
#include "tests/sessions/xev.h"
#include "tests/support/netns.h"
#include "tests/support/service.h"
#include "tests/support/skip.h"

namespace qmesh::testsessions {
namespace {

namespace fs = std::filesystem;
namespace hc = platform::httpclient;
using namespace std::chrono_literals;
using testsupport::NsProcess;

// Everything below relies on these: the painting strips, the decoded sizes, the bottom right
// corner 319,239 and the log line with w=320 h=240. If the rig's size changes, the literal numbers
// in the tests must change with it.
constexpr int kW = 320, kH = 240;  // the rig's session size
constexpr const char* kWorkerToken = "secure-desktop-worker-token-0123456789";

// Distinct pictures for the two desktops (0xRRGGBB).
uint32_t WinlogonPixel(int x, int y) {
  // Green steps by 3 per row, so all 240 rows differ; red steps by 7 per column, so columns differ
  // within any run of 256. A picture shifted by a few pixels or with swapped channels therefore
  // shows up. Pixel (100,50): 700 & 0xFF = 0xBC, 150 = 0x96, 100 ^ 50 = 0x56, giving 0xBC9656.
  return (static_cast<uint32_t>(x * 7 & 0xFF) << 16) | ((y * 3 & 0xFF) << 8) | ((x ^ y) & 0xFF);
}
// Swaps the axes and inverts the colour, so (0,0) is white here and black on Winlogon. Columns
// from 240 up wrap round: x = 250 is passed on as 10.
uint32_t DefaultPixel(int x, int y) { return 0xFFFFFF ^ WinlogonPixel(y % kW, x % kH); }

// What an X client needs to open one desktop: the display name and the cookie file that lets it
// in. Both stay empty when the lookup fails.
struct Display {
  std::string display, xauth;
};

// A failed command gives empty strings instead of an error, so callers have to check the fields
// themselves, as SetUp does for Winlogon. Lines with other names are passed over.
Display DisplayOf(Rig& rig, uint32_t session, const std::string& desk) {
  Display d;
  auto out = rig.Ctl({"desktop", std::to_string(session), desk});
  if (!out) return d;
  for (const auto& line : base::Split(*out, "\n")) {
    if (line.starts_with("DISPLAY=")) d.display = line.substr(8);
    if (line.starts_with("XAUTHORITY=")) d.xauth = line.substr(11);
  }
  return d;
}

// Paints the root window of a display with a picture, in strips that fit
// one request each.
Status Paint(const Display& d, uint32_t (*pixel)(int, int)) {
  // xcb_connect takes the cookie file from the process environment, not from an argument, so the
  // variable has to be set before connecting. The environment is shared by all threads: keep Paint
  // out of the concurrent parts of a test.
  base::ScopedEnv auth("XAUTHORITY", d.xauth);
  xcb_connection_t* c = xcb_connect(d.display.c_str(), nullptr);
  // xcb_connect returns a connection object even when it fails, so the error state is what tells,
  // and the object still has to be released with xcb_disconnect.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return Failf("cannot open display {}", d.display);
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  // One strip is 320 * 40 * 4 = 51200 bytes, while the whole picture would be 307200, above the
  // 262140 bytes a core X request can carry. The height must stay a multiple of the strip (240 = 6
  // * 40), because each pass fills and sends a full strip.
  constexpr int kStrip = 40;
  std::vector<uint32_t> rows(static_cast<size_t>(kW) * kStrip);
  for (int y0 = 0; y0 < kH; y0 += kStrip) {
    for (int y = 0; y < kStrip; ++y)
      for (int x = 0; x < kW; ++x) rows[static_cast<size_t>(y) * kW + x] = pixel(x, y0 + y);
    // Depth 24 counts only the colour bits; each pixel still travels as four bytes, which is why
    // the length is the number of pixels times 4.
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, kW, kStrip, 0, static_cast<int16_t>(y0), 0, 24,
                  static_cast<uint32_t>(rows.size() * 4), reinterpret_cast<const uint8_t*>(rows.data()));
  }
  // xcb only queues the drawing requests. Waiting for the reply to a later request makes the
  // server work through all earlier ones first; without it the picture could be incomplete when a
  // capture follows. The reply is allocated by xcb and freed here, and a null one is harmless to
  // free.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // everything drawn
  // Has to be read before the disconnect, which frees the connection.
  const bool ok = !xcb_connection_has_error(c);
  xcb_disconnect(c);
  return ok ? Status{} : Status{Fail("X connection lost while painting")};
}

// The root window as the X server's own dump (xwd) has it: 0xRRGGBB per pixel.
Result<std::vector<uint32_t>> ServerImage(const Display& d) {
  auto out = platform::exec::Output("xwd", {"-root", "-silent", "-display", d.display},
                                    {.env = {{"XAUTHORITY", d.xauth}}});
  if (!out.ok()) return Failf("xwd: {}", out.output.substr(0, 200));
  const std::string& b = out.output;
  // Reads the i-th 32-bit word of the dump. The xwd header is written big-endian whatever the
  // machine, so the bytes are put together by hand.
  auto u32 = [&](size_t i) -> uint32_t {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + i * 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  // The fixed header is 25 words of 4 bytes. This check must stay ahead of the u32 calls below,
  // which read up to word 19.
  if (b.size() < 100) return Fail("xwd: short header");
  const uint32_t header = u32(0), width = u32(4), height = u32(5), byte_order = u32(7), bpp = u32(11),
                 bpl = u32(12), rmask = u32(14), gmask = u32(15), bmask = u32(16), ncolors = u32(19);
  // The decoding below takes four bytes per pixel and red, green, blue from the top down. Any
  // other layout is reported as an error here, so that it doesn't turn up later as a puzzling
  // pixel difference.
  if (bpp != 32 || rmask != 0xFF0000 || gmask != 0xFF00 || bmask != 0xFF)
    return Failf("xwd: unexpected format bpp={} masks={:x}/{:x}/{:x}", bpp, rmask, gmask, bmask);
  // The pixels follow the header and the colour table of 12 bytes an entry: a 104-byte header with
  // 256 colours puts them at 104 + 3072 = 3176. The header size comes from the dump because it
  // includes the window's name, whose length varies.
  const size_t at = size_t{header} + size_t{ncolors} * 12;
  if (b.size() < at + size_t{bpl} * height) return Fail("xwd: short image");
  std::vector<uint32_t> img(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Rows are stepped by the dump's own bytes per line, since a row may be padded beyond width
      // * 4.
      const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + at + size_t{y} * bpl + x * 4;
      // Byte order 0 means least significant byte first: the bytes 56 96 BC 00 become 0x00BC9656.
      // Unlike the header, the pixels follow the server's order.
      const uint32_t v = byte_order == 0 ? (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0])
                                         : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
      // The top byte carries no colour at this depth, so it is dropped; otherwise equal colours
      // could compare as different.
      img[size_t{y} * width + x] = v & 0xFFFFFF;
    }
  return img;
}

// The status stays 0 when no HTTP answer came, so a caller comparing it with a real status fails
// as well.
struct Answer {
  int status = 0;
  std::string body;
};

class SecureDesktopRoutes : public ::testing::Test {
 protected:
  // Missing tools and rights are checked before anything is started. The session must exist and be
  // at the console before a test begins, because the routes answer for whichever session is there.
  // The service is left to each test, which chooses the broker it talks to.
  void SetUp() override {
    if (auto why = RigUnavailable()) QMESH_SKIP_MISSING() << *why;
    if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
    for (const char* tool : {"xwd", "xev"})
      if (!platform::exec::LookPath(tool)) QMESH_SKIP_MISSING() << tool << " is not installed";
    rig_ = std::make_unique<Rig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    auto pair = testsupport::NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    ns_ = std::move(*pair);
    auto id = rig_->NewSession();
    ASSERT_TRUE(id) << id.error().message();
    session_ = *id;
    ASSERT_TRUE(rig_->Ctl({"console", std::to_string(session_)}));
    winlogon_ = DisplayOf(*rig_, session_, "Winlogon");
    default_ = DisplayOf(*rig_, session_, "Default");
    ASSERT_FALSE(winlogon_.display.empty());
    // With one display behind both names, a capture or an input that went to the wrong desktop
    // would look right.
    ASSERT_NE(winlogon_.display, default_.display);
  }
  // googletest calls this after a failed or skipped SetUp too, hence the null checks. The service
  // goes first, as it runs inside the namespace and talks to the rig's broker; xev goes before the
  // rig whose display it is connected to.
  void TearDown() override {
    if (serve_) serve_->Stop(10s);
    serve_.reset();
    if (xev_) xev_->Stop(1s);
    xev_.reset();
    ns_.reset();
    rig_.reset();
  }

  std::string Root() const { return rig_->root(); }

  // xev on the Winlogon desktop's root, listening once it prints the first
  // event it got: moves until then.
  void StartXevOnWinlogon() {
    // The "mouse" selection is what makes xev report pointer moves, which the wait below looks
    // for. The service has to be running already, since the moves go through its input route.
    auto xev = NsProcess::Start("", {"xev", "-root", "-event", "keyboard", "-event", "button", "-event", "mouse"},
                                {{"DISPLAY", winlogon_.display}, {"XAUTHORITY", winlogon_.xauth}});
    ASSERT_TRUE(xev) << xev.error().message();
    xev_ = std::move(*xev);
    bool listening = false;
    // The position alternates between x = 10 and x = 11, because a pointer set to where it already
    // stands causes no motion event. Each round waits up to 5 * 10 ms for the output, so the 200
    // rounds give xev about 10 s plus the requests' own time.
    for (int i = 0; i < 200 && !listening; ++i) {
      const Answer a = Post("/screenshare/system-input",
                            fmt::format(R"({{"desktop":"Winlogon","events":[{{"type":"mouse-move","x":{},"y":{}}}]}})",
                                        10 + i % 2, 10));
      ASSERT_EQ(a.status, 200) << a.body;
      for (int j = 0; j < 5 && !listening; ++j) {
        listening = xev_->Output().find("MotionNotify") != std::string::npos;
        if (!listening) std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(listening) << xev_->Output();
  }

  // The key names of the presses (or releases) xev printed, once it printed
  // `count` of them (10 s at most).
  std::vector<std::string> WaitXevKeys(size_t count, bool releases = false) {
    // The whole output is parsed again on each pass, so the list starts with the first key since
    // xev began, not since this call. On a timeout the shorter list is returned without a failure;
    // the caller's comparison reports it.
    std::vector<std::string> keys;
    for (int i = 0; i < 1000 && (keys = XevKeys(xev_->Output(), releases)).size() < count; ++i)
      std::this_thread::sleep_for(10ms);
    return keys;
  }

  // `qmesh serve` in the namespace, reaching the broker at `broker`.
  void StartService(const std::string& broker) {
    // Needs the namespace from SetUp. The worker token set here is the one Post sends by default,
    // so the two have to stay the same constant.
    auto env = testsupport::MachineEnv(Root());
    env.insert({{"QMESH_SCRIPTED_WORKER_TOKEN", kWorkerToken}, {"QMESH_SESSION_BROKER", broker}});
    // Existing directories are accepted, which lets one test start the service a second time on
    // the same root.
    fs::create_directories(Root() + "/pd");
    fs::create_directories(Root() + "/home");
    auto p = testsupport::StartServe(ns_->a(), {BinDir() + "/qmesh-scripted-worker"}, {}, env);
    ASSERT_TRUE(p) << p.error().message();
    serve_ = std::move(*p);
  }
  // Unlike TearDown, this requires exit code 0. Clearing the pointer lets StartService be called
  // again and keeps TearDown from stopping the process twice.
  void StopService() {
    ASSERT_TRUE(serve_);
    EXPECT_EQ(serve_->Stop(10s), 0) << serve_->Output();
    serve_.reset();
  }
  // Joins the process output and the log file, so a line is found in whichever it went to; a file
  // not yet there counts as empty. Call it only while serve_ is set.
  std::string ServiceLog() const {
    return serve_->Output() + base::ReadFile(Root() + "/logs/daemon.log").value_or("");
  }

  // One POST to the service with the given token, from inside its namespace.
  Answer Post(const std::string& path, const std::string& body, const std::string& token = kWorkerToken) {
    Answer a;
    std::string err;
    auto st = testsupport::InNetns(ns_->a(), [&] {
      hc::Options o;
      o.timeout = 30s;
      o.ca_file = Root() + "/pd/Quillmesh/cert.pem";
      hc::Client client(o);
      hc::Request req;
      req.method = "POST";
      req.url = "https://127.0.0.1:9876" + path;
      req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
      req.body = body;
      auto res = client.Do(base::Context::Background(), req);
      if (!res) {
        // The message is carried out in err and checked after the callback, which separates a
        // failed request from a failure to enter the namespace.
        err = res.error().message();
        return;
      }
      a = {res->status, res->body};
    });
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(err, "");
    return a;
  }

  // The capture route's picture of a desktop as 0xRRGGBB pixels.
  std::vector<uint32_t> Capture(const std::string& desk) {
    // The name is pasted into the JSON unescaped, so pass only names without quotes or
    // backslashes.
    const Answer a = Post("/screenshare/system-capture", R"({"desktop":")" + desk + R"("})");
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
    auto j = base::ParseJSON(a.body);
    // Each unusable answer returns an empty picture, which Differing reports as -1, so the
    // caller's comparison with 0 fails too.
    if (!j || !j->is_object()) return {};
    EXPECT_EQ((*j)["width"], kW);
    EXPECT_EQ((*j)["height"], kH);
    EXPECT_EQ((*j)["stride"], 4 * kW);
    auto bgra = base::Base64Decode((*j).value("bgra", ""));
    // The full picture is 4 * 320 * 240 = 307200 bytes. The loop below indexes without further
    // checks and depends on this one.
    if (!bgra || bgra->size() != size_t{4} * kW * kH) {
      ADD_FAILURE() << "bgra of " << (bgra ? bgra->size() : 0) << " bytes";
      return {};
    }
    std::vector<uint32_t> img(size_t{kW} * kH);
    const auto* p = reinterpret_cast<const uint8_t*>(bgra->data());
    int fourth = 0;
    for (size_t i = 0; i < img.size(); ++i) {
      // The bytes come as blue, green, red: 56 96 BC 00 becomes 0xBC9656, the same form
      // ServerImage gives.
      img[i] = uint32_t{p[i * 4 + 2]} << 16 | uint32_t{p[i * 4 + 1]} << 8 | p[i * 4];
      // Counted and checked once after the loop, so a wrong fourth byte gives one failure instead
      // of up to 76800.
      fourth += p[i * 4 + 3] != 0;
    }
    EXPECT_EQ(fourth, 0) << "the fourth byte is left 0";
    return img;
  }

  std::unique_ptr<Rig> rig_;
  std::unique_ptr<testsupport::NetnsPair> ns_;
  std::unique_ptr<NsProcess> serve_, xev_;
  uint32_t session_ = 0;
  // Both belong to session_ and stay so after a test brings another session to the console.
  Display winlogon_, default_;
};

// Gives the number of differing pixels, or -1 for pictures of different sizes, so a missing
// picture never passes as 0 differences.
int Differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

TEST_F(SecureDesktopRoutes, CaptureIsTheConsoleSessionsDesktopPixelForPixel) {
  ASSERT_TRUE(Paint(winlogon_, WinlogonPixel));
  ASSERT_TRUE(Paint(default_, DefaultPixel));
  StartService(rig_->socket());

  auto server = ServerImage(winlogon_);
  ASSERT_TRUE(server) << server.error().message();
  std::vector<uint32_t> painted(size_t{kW} * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) painted[static_cast<size_t>(y) * kW + x] = WinlogonPixel(x, y);
  // Establishes that the reference itself is right, so a difference in the next step points at the
  // capture and not at the painting or the xwd decoding.
  ASSERT_EQ(Differing(*server, painted), 0) << "the display holds the painted picture";

  const auto got = Capture("Winlogon");
  EXPECT_EQ(Differing(got, *server), 0) << "pixels differing from the server's own image";
  EXPECT_NE(ServiceLog().find("[system-helper] capture: desktop=Winlogon w=320 h=240 took="), std::string::npos)
      << ServiceLog();

  // Several at once, each on its own thread and desktop: none sees the other's.
  auto def = ServerImage(default_);
  ASSERT_TRUE(def) << def.error().message();
  ASSERT_NE(Differing(*def, *server), 0);
  std::vector<std::future<std::vector<uint32_t>>> runs;
  // Even runs take Winlogon and odd ones Default. std::launch::async matters: with the default
  // policy a run may be put off until get(), and the captures would then follow one another
  // instead of overlapping.
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [this, i] { return Capture(i % 2 ? "Default" : "Winlogon"); }));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Differing(runs[i].get(), i % 2 ? *def : *server), 0) << "capture " << i;

  // A session switch at the console is followed: the next capture is the
  // new console session's Winlogon.
  auto other = rig_->NewSession();
  ASSERT_TRUE(other);
  const Display otherLogon = DisplayOf(*rig_, *other, "Winlogon");
  // The new session's Winlogon gets the other picture, so a capture still taken from the first
  // session would differ. It is painted before the switch, and the service keeps running
  // throughout.
  ASSERT_TRUE(Paint(otherLogon, DefaultPixel));
  ASSERT_TRUE(rig_->Ctl({"console", std::to_string(*other)}));
  auto otherImage = ServerImage(otherLogon);
  ASSERT_TRUE(otherImage);
  EXPECT_EQ(Differing(Capture("Winlogon"), *otherImage), 0);
}

TEST_F(SecureDesktopRoutes, InputReachesAClientOnTheWinlogonDesktopOnly) {
  StartService(rig_->socket());
  ASSERT_NO_FATAL_FAILURE(StartXevOnWinlogon());

  // Keys arrive as themselves (a capital without the viewer's Shift too,
  // and F1, which has no key of the table), clicks, wheel steps; unknown
  // types send nothing.
  std::string events = R"({"type":"mouse-move","x":100,"y":50})";
  // A press followed by a release, which is an event without "down". Each piece starts with a
  // comma, so the string must already hold an event, here the first move.
  auto key = [&](uint32_t sym) {
    events += fmt::format(R"(,{{"type":"key","keysym":{},"down":true}},{{"type":"key","keysym":{}}})", sym, sym);
  };
  auto click = [&](int button) {
    events += fmt::format(R"(,{{"type":"mouse-button","button":{},"down":true}},{{"type":"mouse-button","button":{}}})",
                          button, button);
  };
  // Buttons 0, 2 and 1 arrive as X buttons 1, 3 and 2 at 100,50. After the move, 3 and 4 arrive as
  // the wheel buttons 4 and 5, and 5 leaves no press: six clicks, five expected entries.
  click(0);
  click(2);
  click(1);
  // The last pixel of the 320x240 screen, which also shows that the later clicks happen at the new
  // position.
  events += R"(,{"type":"mouse-move","x":319,"y":239})";
  click(3);
  click(4);
  click(5);
  for (uint32_t sym : {0x61u, 0x41u, 0x5Au, 0x37u, 0x20u, 0xFFBEu /* F1 */, 0xFF0Du, 0xFF08u, 0xFF09u, 0xFF1Bu})
    key(sym);
  events += R"(,{"type":"scroll","down":true})";
  key(0x71);  // q: the last one
  const Answer a = Post("/screenshare/system-input", R"({"desktop":"Winlogon","events":[)" + events + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::vector<std::string> wantKeys = {"a",      "A",         "Z",   "7",      "space", "F1",
                                             "Return", "BackSpace", "Tab", "Escape", "q"};
  std::vector<std::string> keys;
  // The events arrive in order and q was sent last, so once all eleven keys are printed the
  // buttons before them are too and can be checked without another wait.
  for (int i = 0; i < 500 && (keys = XevKeys(xev_->Output())).size() < wantKeys.size(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(keys, wantKeys) << xev_->Output().substr(0, 3000);
  EXPECT_EQ(XevButtons(xev_->Output()), (std::vector<std::string>{"1@100,50", "3@100,50", "2@100,50", "4@319,239",
                                                                     "5@319,239"}));
  // Two moves, six clicks and eleven keys of two events each, and the unknown scroll: 2 + 12 + 22
  // + 1 = 37. The scroll counts although it sends nothing.
  EXPECT_NE(ServiceLog().find("[system-helper] input: desktop=Winlogon events=" +
                              std::to_string(2 + 2 * 6 + 2 * 11 + 1) + " took="),
            std::string::npos)
      << ServiceLog();

  // 257 events are refused before any is sent; 256 are injected.
  std::string big = R"({"desktop":"Winlogon","events":[{"type":"mouse-move","x":5,"y":5})";
  // The move above plus 256 presses of x makes 257, one over the cap. Both leave a trace in xev if
  // any part of the batch gets through.
  for (int i = 0; i < 256; ++i) big += R"(,{"type":"key","keysym":120,"down":true})";
  const Answer refused = Post("/screenshare/system-input", big + "]}");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "{\"error\":\"too many input events in one request\"}\n");
  EXPECT_NE(ServiceLog().find("[system-helper] reject: too many events: count=257 cap=256 desktop=Winlogon"),
            std::string::npos);
  std::string full = R"({"desktop":"Winlogon","events":[{"type":"key","keysym":119,"down":true})";
  // One press, 127 pairs of release and press, and a last release: 1 + 254 + 1 = 256 events,
  // exactly the cap, with 128 presses of w and no key left down.
  for (int i = 0; i < 127; ++i) full += R"(,{"type":"key","keysym":119},{"type":"key","keysym":119,"down":true})";
  full += R"(,{"type":"key","keysym":119}]})";
  const Answer taken = Post("/screenshare/system-input", full);
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body, "{\"count\":256,\"ok\":true}\n");
  std::vector<std::string> after;
  // Waits for 11 + 128 = 139 presses. An x from the earlier batch would have been sent before the
  // w's, so it would show up among the entries compared below.
  for (int i = 0; i < 500 && (after = XevKeys(xev_->Output())).size() < wantKeys.size() + 128; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(after.size(), wantKeys.size() + 128) << "x from the refused batch, or w missing";
  for (size_t i = wantKeys.size(); i < after.size(); ++i) ASSERT_EQ(after[i], "w") << i;
  EXPECT_EQ(xev_->Output().find("root:(5,5)"), std::string::npos) << "nothing of the refused batch moved";
}

// A password with punctuation, accents and a currency sign, and a function
// key, typed at the sign-in desktop: each arrives as itself.
TEST_F(SecureDesktopRoutes, EveryKeyReachesTheWinlogonDesktop) {
  StartService(rig_->socket());
  ASSERT_NO_FATAL_FAILURE(StartXevOnWinlogon());
  auto batch = [](const std::vector<uint32_t>& syms) {
    std::string events;
    for (uint32_t sym : syms)
      events += fmt::format(R"({}{{"type":"key","keysym":{},"down":true}},{{"type":"key","keysym":{}}})",
                            events.empty() ? "" : ",", sym, sym);
    return R"({"desktop":"Winlogon","events":[)" + events + "]}";
  };
  // xev reads the keymap at its first key: a keysym bound for a moment
  // before that would reach it unannounced.
  ASSERT_EQ(Post("/screenshare/system-input", batch({0x61})).status, 200);
  ASSERT_EQ(WaitXevKeys(1), std::vector<std::string>{"a"}) << xev_->Output();

  const Answer a = Post("/screenshare/system-input", batch({0x2E, 0x2C, 0x21, 0xE9, 0x20AC, 0xFFBE}));
  ASSERT_EQ(a.status, 200) << a.body;
  // The count is of events, not keys: six keys with a press and a release each.
  EXPECT_EQ(a.body, "{\"count\":12,\"ok\":true}\n");
  // Starts with the "a" from the first batch, because xev's output is read from its beginning.
  const std::vector<std::string> want = {"a", "period", "comma", "exclam", "eacute", "EuroSign", "F1"};
  EXPECT_EQ(WaitXevKeys(want.size()), want) << xev_->Output().substr(0, 4000);
  // Each key was let go of too.
  std::vector<std::string> released;
  // Releases trail the presses, so they get their own wait of up to 10 s. They are then compared
  // with the presses read in the same way, which requires the same keys in the same order.
  for (int i = 0; i < 1000 && (released = XevKeys(xev_->Output(), true, true)).size() < want.size(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(released, XevKeys(xev_->Output(), false, true)) << xev_->Output().substr(0, 4000);
}

TEST_F(SecureDesktopRoutes, Refusals) {
  StartService(rig_->socket());
  struct Case {
    const char* what;
    std::string path, body, token;
    int status;
    std::string answer;
  };
  const std::string invalid = "{\"error\":\"invalid desktop name (allowed: Default, Winlogon)\"}\n";
  // The file is read after the service has started. An empty token must stop the test here, or the
  // case below would try a blank token instead of a real one of the wrong kind.
  std::string serviceToken = base::TrimSpaceCopy(base::ReadFile(Root() + "/state/daemon-auth.token").value_or(""));
  ASSERT_FALSE(serviceToken.empty());
  const std::vector<Case> cases = {
      {"lower case", "/screenshare/system-capture", R"({"desktop":"winlogon"})", kWorkerToken, 400, invalid},
      {"another desktop", "/screenshare/system-input", R"({"desktop":"Screen-saver","events":[]})", kWorkerToken, 400,
       invalid},
      {"a path", "/screenshare/system-capture", R"({"desktop":"WinSta0\\Winlogon"})", kWorkerToken, 400, invalid},
      {"no desktop", "/screenshare/system-input", R"({"events":[]})", kWorkerToken, 400, invalid},
      {"the service token", "/screenshare/system-capture", R"({"desktop":"Winlogon"})", serviceToken, 401,
       "{\"error\":\"unauthorized\"}\n"},
      {"an empty batch", "/screenshare/system-input", R"({"desktop":"Default","events":[]})", kWorkerToken, 200,
       "{\"count\":0,\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    const Answer a = Post(c.path, c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.answer) << c.what;
  }

  // No console session: the desktop cannot be opened.
  ASSERT_TRUE(rig_->Ctl({"detach"}));
  const Answer cap = Post("/screenshare/system-capture", R"({"desktop":"Winlogon"})");
  EXPECT_EQ(cap.status, 500);
  // The reply is JSON, so the quotes around the desktop's name are escaped in it; the log line
  // checked below has them plain.
  EXPECT_EQ(cap.body, "{\"error\":\"OpenDesktopW(\\\"Winlogon\\\"): OpenDesktopW: no console session\"}\n");
  const Answer in = Post("/screenshare/system-input", R"({"desktop":"Default","events":[{"type":"key","keysym":97}]})");
  EXPECT_EQ(in.status, 500);
  EXPECT_EQ(in.body, "{\"error\":\"OpenDesktopW(\\\"Default\\\"): OpenDesktopW: no console session\"}\n");
  EXPECT_NE(ServiceLog().find("[system-helper] capture failed: desktop=Winlogon err=OpenDesktopW(\"Winlogon\"): "
                              "OpenDesktopW: no console session"),
            std::string::npos)
      << ServiceLog();

  // No session broker at all: no desktops on this machine.
  StopService();
  StartService(Root() + "/no-broker.sock");
  const std::string unsupported = "{\"error\":\"system helper unsupported on this platform\"}\n";
  const Answer none = Post("/screenshare/system-capture", R"({"desktop":"Winlogon"})");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(none.body, unsupported);
  // Even a batch with nothing to inject gets the 501 here, whereas the empty batch in the table
  // above was answered with 200.
  const Answer noneIn = Post("/screenshare/system-input", R"({"desktop":"Winlogon","events":[]})");
  EXPECT_EQ(noneIn.status, 501);
  EXPECT_EQ(noneIn.body, unsupported);
}

}  // namespace
}  // namespace qmesh::testsessions
