/*
 * Runs private X servers for the tests, draws on and reads back their root windows, and speaks the
 * viewer's side of the RFB protocol. The drawing helpers open a connection of their own and wait
 * for a reply before they return, so their pixels are in place for whatever runs next. An
 * RfbClient is made by Dial and must pass Handshake before other messages, as that sets the screen
 * size and the picture buffer. ReadMessage then decodes rectangles into fb, which has the layout
 * of RootImage in the default pixel format, so tests can compare the two directly.
 */
#include "tests/vnc/xtest_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "base/file.h"

namespace qmesh::vnctest {

using Clock = std::chrono::steady_clock;

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back. The caller receives an open descriptor.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

std::optional<std::string> XvfbUnavailable() {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return "Xvfb is not installed";
  return std::nullopt;
}

namespace {

// The child gets 100 checks 20 ms apart, about 2 s, to end after SIGTERM. After that SIGKILL ends
// it, and the blocking waitpid collects it so that no zombie stays behind.
void StopChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st;
  for (int i = 0; i < 100; i++) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    ::usleep(20000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
}

// Whether a window manager has named itself on the display's root.
bool HasWindowManager(const std::string& display) {
  // xcb_connect returns an object even when it fails, so the error is asked for separately and the
  // disconnect runs on both paths.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool has = false;
  if (xcb_connection_has_error(c) == 0) {
    constexpr std::string_view kName = "_NET_SUPPORTING_WM_CHECK";
    // The argument 1 means that the atom is looked up but not created. No atom yet means that
    // nobody has used the name on this display.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, kName.size(), kName.data()), nullptr);
    if (atom != nullptr && atom->atom != XCB_NONE) {
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      auto* prop = xcb_get_property_reply(
          c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      // A set property holds one window id of 4 bytes, while an absent one has length 0.
      has = prop != nullptr && xcb_get_property_value_length(prop) == 4;
      free(prop);
    }
    free(atom);
  }
  xcb_disconnect(c);
  return has;
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::Start(int w, int h, const Options& opts) {
  QM_TRY(auto x, Launch("", w, h, opts));
  if (!opts.window_manager) return x;
  const std::string disp = "DISPLAY=" + x->display_;
  pid_t pid = ::fork();
  if (pid < 0) return Fail(SysError("fork", errno));
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // The child gets just these two variables, so settings in the caller's environment do not
    // reach openbox.
    const char* envp[] = {disp.c_str(), "HOME=/tmp", nullptr};
    ::execle("/usr/bin/openbox", "openbox", "--sm-disable", nullptr, envp);
    ::_exit(127);
  }
  // From here the destructor knows the window manager too, so the error returns below, which drop
  // x, stop both processes.
  x->wm_ = pid;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!HasWindowManager(x->display_)) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // waitpid has collected the child, so its id may soon belong to another process. With -1 the
      // destructor does not signal it.
      x->wm_ = -1;
      return Failf("openbox on {} ended before it managed the screen", x->display_);
    }
    if (Clock::now() > deadline) return Failf("openbox did not manage {} within 30 s", x->display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return x;
}

// A non-empty parent makes Launch run Xephyr, whose screen is a window on that display.
Result<std::unique_ptr<Xvfb>> Xvfb::StartXephyr(const std::string& parent, int w, int h) {
  return Launch(parent, w, h, {});
}

// The X server chooses a free display number itself and writes it to descriptor 3 once it is
// ready, so the tests need no fixed number. Text such as 7 and a newline arrives through the pipe
// and becomes :7. The name, reset and auth options apply to Xvfb but not to Xephyr.
Result<std::unique_ptr<Xvfb>> Xvfb::Launch(const std::string& parent, int w, int h, const Options& opts) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  const std::string screen = fmt::format("{}x{}x24", w, h);
  // Built before the fork: the child only execs.
  std::vector<const char*> argv = {"Xvfb"};
  if (!opts.name.empty()) argv.push_back(opts.name.c_str());
  for (const char* a : {"-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "+extension",
                        "MIT-SHM", "+extension", "XTEST"})
    argv.push_back(a);
  // An X server without -noreset starts afresh when its last client leaves. Helpers such as
  // DrawScene connect briefly, so their picture would be gone before anyone read it.
  if (!opts.reset) argv.push_back("-noreset");
  if (!opts.auth.empty()) argv.insert(argv.end(), {"-auth", opts.auth.c_str()});
  // execv needs the null pointer as its end mark. The entries point into screen and opts, which
  // both live past the fork.
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Fail(SysError("fork", errno));
  if (pid == 0) {
    ::dup2(p[1], 3);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (!parent.empty()) {
      ::setenv("DISPLAY", parent.c_str(), 1);
      ::execl("/usr/bin/Xephyr", "Xephyr", "-displayfd", "3", "-screen", screen.c_str(), "-resizeable", "-nolisten",
              "tcp", "-noreset", "+extension", "MIT-SHM", "+extension", "XTEST", nullptr);
    }
    ::execv("/usr/bin/Xvfb", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(p[1]);
  auto x = std::unique_ptr<Xvfb>(new Xvfb());
  // Set before the wait, so that an error return below destroys x and thereby stops the server
  // process.
  x->pid_ = pid;
  std::string num;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd pf{p[0], POLLIN, 0};
    // A timeout or an interrupted poll just goes round again, and the deadline of 30 s ends the
    // loop.
    if (::poll(&pf, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    // The parent has closed its own write end, so a server that dies leaves no writer and read
    // returns 0 here at once instead of the loop running to its deadline.
    if (n <= 0) break;
    num.append(buf, size_t(n));
    // The number may arrive in pieces, and the newline marks its end.
    if (num.find('\n') != std::string::npos) break;
  }
  ::close(p[0]);
  while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
  if (num.empty()) return Fail(parent.empty() ? "Xvfb did not report its display" : "Xephyr did not report its display");
  x->display_ = ":" + num;
  return x;
}

// The window manager is a client of the X server, so it is stopped first.
Xvfb::~Xvfb() {
  if (wm_ > 0) StopChild(wm_);
  if (pid_ > 0) StopChild(pid_);
}

// Writes one entry in the Xauthority format: two bytes for the family, then four fields with a
// two-byte length before each, high byte first. The cookie name has 18 bytes, so its length is
// stored as 00 12. The cookie itself is sixteen copies of fill, which lets a test make a matching
// or a different one.
Status WriteCookie(const std::string& path, char fill) {
  auto field = [](std::string_view v) {
    return std::string{static_cast<char>(v.size() >> 8), static_cast<char>(v.size() & 0xFF)} + std::string(v);
  };
  const std::string entry = std::string("\xFF\xFF", 2) + field("") + field("") + field("MIT-MAGIC-COOKIE-1") +
                            field(std::string(16, fill));
  return base::WriteFile(path, entry, 0600);
}

namespace {

// The screen pointer refers to memory of the connection, so it is valid only while that is open.
// The destructor closes the connection on every return path, and the server then frees the
// graphics context.
struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* s = nullptr;
  xcb_gcontext_t gc = 0;
  ~Conn() {
    if (c) xcb_disconnect(c);
  }
};

Status Open(Conn& k, const std::string& display) {
  int n = 0;
  k.c = xcb_connect(display.c_str(), &n);
  // On this path k.c is set all the same, and the destructor of Conn releases it. The screen taken
  // below is the first one, whatever number the display name carries.
  if (xcb_connection_has_error(k.c)) return Failf("cannot open {}", display);
  k.s = xcb_setup_roots_iterator(xcb_get_setup(k.c)).data;
  k.gc = xcb_generate_id(k.c);
  xcb_create_gc(k.c, k.gc, k.s->root, 0, nullptr);
  return Ok();
}

// The image goes out in strips of 32 rows to stay below the 262140 bytes of a plain X request: at
// width 1920 a strip has 245760 bytes. A height of 1080 gives 33 full strips and one of 24 rows.
Status PutRows(Conn& k, const std::vector<uint8_t>& img, int w, int h) {
  for (int y = 0; y < h; y += 32) {
    const int rows = std::min(32, h - y);
    xcb_put_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.s->root, k.gc, uint16_t(w), uint16_t(rows), 0, int16_t(y), 0, 24,
                  uint32_t(size_t(w) * rows * 4), img.data() + size_t(y) * w * 4);
  }
  // Requests have no answer of their own, so this asks for something that has one. The server
  // handles a connection's requests in order, and the reply therefore means that the strips are
  // drawn. Without it a caller could still read the old picture.
  xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(k.c, xcb_get_input_focus(k.c), nullptr);
  if (!r) return Fail("X connection lost");
  free(r);
  return Ok();
}

}  // namespace

std::string TestBinDir() {
  char buf[4096];
  // readlink adds no terminator, so one byte is kept free for it. The path of the running program
  // is then cut at its last slash.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

// The viewer program and the test talk through files: the word goes into out.req, and the answer
// appears as out. An old answer has to be removed first or it would be taken for the new one.
// After about 10 s without a file the result is empty.
std::optional<std::string> ViewerDump(const std::string& out, const char* what) {
  ::unlink(out.c_str());
  {
    std::ofstream r(out + ".req");
    r << what;
  }
  for (int i = 0; i < 200; i++) {
    std::ifstream f(out, std::ios::binary);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The dump starts with a text line of width, height, row stride and channels, followed by the
// pixels. The last row may lack its padding, so the size test counts H - 1 strides and one bare
// row: 4x2 pixels with 3 channels and stride 16 need 28 bytes. A dump that does not fit gives -1.
int64_t PixbufDumpDiff(const std::string& d, const std::vector<uint8_t>& root, int W, int H) {
  int w = 0, h = 0, rs = 0, ch = 0;
  std::istringstream hs(d);
  hs >> w >> h >> rs >> ch;
  const size_t body = d.find('\n') + 1;
  if (w != W || h != H || ch < 3 || root.size() < size_t(W) * H * 4 ||
      d.size() < body + size_t(rs) * (H - 1) + size_t(W) * ch)
    return -1;
  int64_t diff = 0;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(d.data() + body + size_t(y) * rs + size_t(x) * ch);
      const uint8_t* r = &root[(size_t(y) * W + x) * 4];
      // The dump has red first and the root has blue first, hence the crossed indexes. A pixel
      // counts once however many of its channels differ.
      diff += p[0] != r[2] || p[1] != r[1] || p[2] != r[0];
    }
  return diff;
}

Status PutImage(const std::string& display, const std::vector<uint8_t>& bgra, int w, int h) {
  Conn k;
  QM_CHECK(Open(k, display));
  return PutRows(k, bgra, w, h);
}

Status DrawScene(const std::string& display, int w, int h, uint32_t seed) {
  Conn k;
  QM_CHECK(Open(k, display));
  // The seed enters both the background and the random shapes, so tests with different seeds get
  // clearly different pictures.
  std::mt19937 rng(seed);
  std::vector<uint8_t> img(size_t(w) * h * 4);
  // A gradient background with rectangles and single-pixel dots on it.
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &img[(size_t(y) * w + x) * 4];
      // The casts keep the low eight bits, so the channels wrap round. With seed 7, pixel (100,
      // 10) gets blue 707 - 512 = 195, green 30 and red 110 + 91 = 201.
      p[0] = uint8_t(x * 7 + seed);
      p[1] = uint8_t(y * 3);
      p[2] = uint8_t((x ^ y) + seed * 13);
      p[3] = 0;
    }
  }
  for (int i = 0; i < 200; i++) {
    // Sizes run from 1 to 200 by 1 to 120. A rectangle may begin close to the right or bottom
    // edge, and the loops below cut it off there.
    int rx = int(rng() % w), ry = int(rng() % h), rw = int(rng() % 200 + 1), rh = int(rng() % 120 + 1);
    uint32_t c = rng();
    for (int y = ry; y < std::min(h, ry + rh); y++) {
      for (int x = rx; x < std::min(w, rx + rw); x++) {
        uint8_t* p = &img[(size_t(y) * w + x) * 4];
        p[0] = uint8_t(c);
        p[1] = uint8_t(c >> 8);
        p[2] = uint8_t(c >> 16);
      }
    }
  }
  for (int i = 0; i < 2000; i++) {
    uint8_t* p = &img[(size_t(rng() % h) * w + rng() % w) * 4];
    uint32_t c = rng();
    p[0] = uint8_t(c);
    p[1] = uint8_t(c >> 8);
    p[2] = uint8_t(c >> 16);
  }
  return PutRows(k, img, w, h);
}

Status FillRect(const std::string& display, int x, int y, int w, int h, uint32_t rgb) {
  Conn k;
  QM_CHECK(Open(k, display));
  uint32_t v = rgb;
  xcb_change_gc(k.c, k.gc, XCB_GC_FOREGROUND, &v);
  xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
  xcb_poly_fill_rectangle(k.c, k.s->root, k.gc, 1, &r);
  // As in PutRows, the reply shows that the rectangle has been drawn before the connection closes.
  xcb_get_input_focus_reply_t* rr = xcb_get_input_focus_reply(k.c, xcb_get_input_focus(k.c), nullptr);
  if (!rr) return Fail("X connection lost");
  free(rr);
  return Ok();
}

Result<int> KeycodesWithKeysym(const std::string& display, uint32_t keysym) {
  Conn k;
  QM_CHECK(Open(k, display));
  const xcb_setup_t* s = xcb_get_setup(k.c);
  // Both ends of the range count, hence the + 1: keycodes 8 to 255 make 248.
  xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
      k.c, xcb_get_keyboard_mapping(k.c, s->min_keycode, uint8_t(s->max_keycode - s->min_keycode + 1)), nullptr);
  if (!r) return Fail("GetKeyboardMapping failed");
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  const int n = xcb_get_keyboard_mapping_keysyms_length(r), per = r->keysyms_per_keycode;
  int count = 0;
  // The reply is one flat table with per entries for each keycode, and index 0 stands for
  // min_keycode. A keycode counts once even if the keysym stands in several of its columns.
  for (int kc = 0; kc * per < n; kc++) {
    bool has = false;
    for (int c = 0; c < per; c++) has = has || syms[kc * per + c] == keysym;
    count += has;
  }
  free(r);
  return count;
}

Result<std::vector<uint8_t>> RootImage(const std::string& display, int w, int h) {
  Conn k;
  QM_CHECK(Open(k, display));
  std::vector<uint8_t> out(size_t(w) * h * 4);
  // Each strip of 64 rows is a request of its own, so a picture read while something draws can mix
  // old and new rows. Tests that compare during changes therefore have to repeat the reading.
  for (int y = 0; y < h; y += 64) {
    const int rows = std::min(64, h - y);
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        k.c, xcb_get_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.s->root, 0, int16_t(y), uint16_t(w), uint16_t(rows), ~0u),
        nullptr);
    if (!r) return Fail("GetImage failed");
    const uint8_t* d = xcb_get_image_data(r);
    std::memcpy(out.data() + size_t(y) * w * 4, d, size_t(w) * rows * 4);
    free(r);
  }
  // The fourth byte of a 24-bit pixel carries no colour. Cleared, it lets equal pictures compare
  // as equal vectors.
  for (size_t i = 3; i < out.size(); i += 4) out[i] = 0;
  return out;
}

Result<std::shared_ptr<X11Capture>> X11Capture::New() {
  QM_TRY(auto impl, vnc::captureimpl::GDIBGRACapture::New());
  auto c = std::make_shared<X11Capture>();
  c->impl_ = std::move(impl);
  return c;
}

Result<vnc::RGBAImage> X11Capture::Frame() {
  vnc::BGRAFrame f;
  QM_CHECK(impl_->FrameBGRA(f));
  vnc::RGBAImage img;
  img.Bounds = f.Bounds();
  img.Stride = f.Stride;
  img.Pix.resize(f.Pix.size());
  // Blue and red change places and alpha becomes opaque. Both formats use 4 bytes a pixel, so the
  // stride carries over unchanged.
  for (size_t i = 0; i + 3 < f.Pix.size(); i += 4) {
    img.Pix[i] = f.Pix[i + 2];
    img.Pix[i + 1] = f.Pix[i + 1];
    img.Pix[i + 2] = f.Pix[i];
    img.Pix[i + 3] = 255;
  }
  return img;
}

// ---- RfbClient ----

Result<std::unique_ptr<RfbClient>> RfbClient::Dial(int port) { return Dial(port, ""); }

Result<std::unique_ptr<RfbClient>> RfbClient::Dial(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1) {
      ::close(fd);
      return Failf("bad source address {}", from);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      // The error number is saved first, because close may change it.
      int e = errno;
      ::close(fd);
      return Fail(SysError("bind", e));
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("connect", e));
  }
  auto c = std::unique_ptr<RfbClient>(new RfbClient());
  c->fd_ = fd;
  return c;
}

RfbClient::~RfbClient() {
  if (fd_ >= 0) ::close(fd_);
}

// send may accept just part of the data, so the loop goes on until all of it is out. MSG_NOSIGNAL
// turns a connection closed by the server into an error value, where SIGPIPE would end the test
// process.
Status RfbClient::Send(const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0) return Fail(SysError("send", errno));
    off += size_t(n);
  }
  return Ok();
}

// Returns exactly n bytes or an error, and the time limit covers the whole read. Bytes that came
// before a failure are dropped, so after a timeout inside a message the stream is out of step.
// Asking for 0 bytes succeeds at once, which empty names and payloads rely on.
Result<std::vector<uint8_t>> RfbClient::Read(size_t n, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> b(n);
  size_t got = 0;
  const auto dl = Clock::now() + timeout;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - Clock::now()).count();
    if (left <= 0) return Failf("timed out after {} of {} bytes", got, n);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
    if (r == 0) return Failf("closed after {} of {} bytes", got, n);
    if (r < 0) return Fail(SysError("recv", errno));
    got += size_t(r);
  }
  return b;
}

// Data that still arrives is read and thrown away until the end shows. A reset connection counts
// as closed, just as an orderly end does.
bool RfbClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto dl = Clock::now() + timeout;
  uint8_t buf[65536];
  while (Clock::now() < dl) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
  return false;
}

// A closed connection also makes this true, since poll reports it as an event.
bool RfbClient::Readable(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, int(timeout.count())) > 0;
}

// The protocol sends numbers with the high byte first, so the bytes 07 80 read as 1920 whatever
// the byte order of the machine.
static uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
static uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
static void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
static void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// VNC authentication uses the password bytes as a DES key with the bits of each byte mirrored. The
// letter a, 0x61 or 01100001, becomes 10000110, which is 0x86.
static uint8_t Rev(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++)
    if (b & (1 << i)) r |= uint8_t(0x80 >> i);
  return r;
}

// The viewer's side of VNC authentication, with the DES of the openssl
// legacy provider (independent of the server's code path).
static Result<std::vector<uint8_t>> ClientResponse(const std::string& pw, const std::vector<uint8_t>& ch) {
  // Eight bytes are used: a longer password is cut, and a shorter one leaves zero bytes at the
  // end.
  uint8_t key[8] = {0};
  for (size_t i = 0; i < 8 && i < pw.size(); i++) key[i] = Rev(uint8_t(pw[i]));
  // The context is built on the first call and kept for the life of the process. Being separate,
  // it leaves the default OpenSSL context without the legacy provider.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    OSSL_PROVIDER_load(c, "default");
    return c;
  }();
  EVP_CIPHER* ciph = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
  if (!ciph) return Fail("no DES");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(16);
  int n = 0;
  EVP_EncryptInit_ex2(c, ciph, key, nullptr, nullptr);
  // The challenge is exactly two DES blocks of 8 bytes. Without padding the update call delivers
  // all 16 bytes, and no final call is needed.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, ch.data(), 16);
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(ciph);
  return out;
}

// The steps have to come in this order, and each reads its exact size so that the next one starts
// at the right byte. An empty password asks for type 1, None, any other for type 2, VNC
// authentication. The offered types are read to stay in step but are not searched. A positive
// think delays the answer to the challenge.
Status RfbClient::Handshake(const std::string& password, bool shared, std::chrono::milliseconds think) {
  QM_TRY(auto ver, Read(12));
  if (std::string(ver.begin(), ver.end()) != "RFB 003.008\n") return Fail("unexpected server version");
  const std::string v = "RFB 003.008\n";
  QM_CHECK(Send(std::vector<uint8_t>(v.begin(), v.end())));
  QM_TRY(auto cnt, Read(1));
  if (cnt[0] == 0) return Fail("server refused");
  QM_TRY(auto types, Read(cnt[0]));
  const uint8_t want = password.empty() ? 1 : 2;
  QM_CHECK(Send({want}));
  if (want == 2) {
    QM_TRY(auto ch, Read(16));
    if (think.count() > 0) std::this_thread::sleep_for(think);
    QM_TRY(auto resp, ClientResponse(password, ch));
    QM_CHECK(Send(resp));
  }
  QM_TRY(auto res, Read(4));
  if (U32(res.data()) != 0) return Fail("security result failed");
  QM_CHECK(Send({uint8_t(shared ? 1 : 0)}));
  // The 24 bytes are width, height, 16 bytes of pixel format and the length of the name at offset
  // 20. The server's format is passed over and pf keeps its value.
  QM_TRY(auto si, Read(24));
  width = U16(si.data());
  height = U16(si.data() + 2);
  QM_TRY(auto nm, Read(U32(si.data() + 20)));
  name.assign(nm.begin(), nm.end());
  fb.assign(size_t(width) * height * 4, 0);
  return Ok();
}

Status RfbClient::SetEncodings(const std::vector<int32_t>& encs) {
  std::vector<uint8_t> b{2, 0};
  Put16(b, uint32_t(encs.size()));
  // Negative pseudo-encodings go out in two's complement, so -313 is sent as FF FF FE C7.
  for (int32_t e : encs) Put32(b, uint32_t(e));
  return Send(b);
}

Status RfbClient::RequestUpdate(bool incremental, int x, int y, int w, int h) {
  // A width or height of 0 stands for the whole screen, so by default the full picture is
  // requested.
  if (w == 0) w = width;
  if (h == 0) h = height;
  std::vector<uint8_t> b{3, uint8_t(incremental ? 1 : 0)};
  Put16(b, x);
  Put16(b, y);
  Put16(b, w);
  Put16(b, h);
  return Send(b);
}

Status RfbClient::SetPixelFormat(const vnc::PixelFormat& p) {
  std::vector<uint8_t> b{0, 0, 0, 0};
  uint8_t e[16];
  p.Encode(e);
  b.insert(b.end(), e, e + 16);
  // From here on pixels are decoded in the new format. An update that the server sent before it
  // read this message would be misread, so none should be outstanding.
  pf = p;
  return Send(b);
}

Status RfbClient::Key(uint32_t keysym, bool down) {
  std::vector<uint8_t> b{4, uint8_t(down ? 1 : 0), 0, 0};
  Put32(b, keysym);
  return Send(b);
}

// The mask gives the state of all buttons and not a change, so a click takes two messages: mask 1,
// then mask 0.
Status RfbClient::Pointer(uint8_t mask, int x, int y) {
  std::vector<uint8_t> b{5, mask};
  Put16(b, x);
  Put16(b, y);
  return Send(b);
}

Status RfbClient::Fence(uint32_t flags, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b{248, 0, 0, 0};
  Put32(b, flags);
  // The length field is one byte, which limits the payload to 255 bytes.
  b.push_back(uint8_t(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return Send(b);
}

void RfbClient::StorePixel(int x, int y, const uint8_t* p) {
  // Pixels outside the screen are dropped, so a rectangle that reaches too far cannot write past
  // fb.
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const int bpp = pf.BitsPerPixel / 8;
  uint32_t v = 0;
  for (int i = 0; i < bpp; i++) {
    // The bytes 12 34 give 0x1234 with the big-endian flag and 0x3412 without it.
    const int shift = pf.BigEndianFlag ? 8 * (bpp - 1 - i) : 8 * i;
    v |= uint32_t(p[i]) << shift;
  }
  uint8_t* d = &fb[(size_t(y) * width + x) * 4];
  // In the default format the top byte is padding and becomes 0, as in RootImage. For other
  // formats fb holds the raw pixel value, low byte first, with no conversion to 8-bit colours.
  if (pf == vnc::DefaultPixelFormat) {
    d[0] = uint8_t(v);
    d[1] = uint8_t(v >> 8);
    d[2] = uint8_t(v >> 16);
    d[3] = 0;
  } else {
    d[0] = uint8_t(v);
    d[1] = uint8_t(v >> 8);
    d[2] = uint8_t(v >> 16);
    d[3] = uint8_t(v >> 24);
  }
}

Status RfbClient::DecodeRect(int x, int y, int w, int h, int32_t enc, Message& m, Clock::time_point dl) {
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(dl - Clock::now()); };
  const int bpp = pf.BitsPerPixel / 8;
  // This pseudo-encoding announces a new screen size and has no pixel data behind it. The buffer
  // starts again as zeros, so the picture is complete only after the server has sent it anew.
  if (enc == -223) {
    m.desktopSize = {w, h};
    width = w;
    height = h;
    fb.assign(size_t(w) * h * 4, 0);
    return Ok();
  }
  if (enc == 0) {
    QM_TRY(auto d, Read(size_t(w) * h * bpp, left()));
    for (int j = 0; j < h; j++)
      for (int i = 0; i < w; i++) StorePixel(x + i, y + j, &d[(size_t(j) * w + i) * bpp]);
    return Ok();
  }
  if (enc == 5) {
    // The colours are kept outside the tile loops because a tile without bit 2 or 4 uses those of
    // an earlier tile. Set inside, they would be lost from tile to tile.
    std::vector<uint8_t> bg(bpp), fg(bpp);
    for (int ty = y; ty < y + h; ty += 16) {
      for (int tx = x; tx < x + w; tx += 16) {
        // Tiles at the right and bottom edge are smaller: a height of 1080 is 67 rows of 16 and
        // one of 8. Reading 16 there would take bytes of the next tile.
        const int tw = std::min(16, x + w - tx), th = std::min(16, y + h - ty);
        QM_TRY(auto se, Read(1, left()));
        const uint8_t s = se[0];
        // A raw tile carries all its pixels, so the other bits are not looked at and the
        // remembered colours stay as they are.
        if (s & 1) {
          QM_TRY(auto d, Read(size_t(tw) * th * bpp, left()));
          for (int j = 0; j < th; j++)
            for (int i = 0; i < tw; i++) StorePixel(tx + i, ty + j, &d[(size_t(j) * tw + i) * bpp]);
          continue;
        }
        if (s & 2) {
          QM_TRY(auto d, Read(bpp, left()));
          bg = d;
        }
        if (s & 4) {
          QM_TRY(auto d, Read(bpp, left()));
          fg = d;
        }
        for (int j = 0; j < th; j++)
          for (int i = 0; i < tw; i++) StorePixel(tx + i, ty + j, bg.data());
        if (s & 8) {
          QM_TRY(auto n, Read(1, left()));
          for (int k = 0; k < n[0]; k++) {
            // The copy matters: with bit 16 each small rectangle brings its own colour, which must
            // not replace the remembered foreground.
            std::vector<uint8_t> c = fg;
            if (s & 16) {
              QM_TRY(auto d, Read(bpp, left()));
              c = d;
            }
            QM_TRY(auto xy, Read(2, left()));
            // Position and size are packed into half bytes, with the size stored less one. The
            // bytes 35 21 mean position (3, 5) and a size of 3 by 2.
            const int sx = xy[0] >> 4, sy = xy[0] & 15, sw = (xy[1] >> 4) + 1, sh = (xy[1] & 15) + 1;
            for (int j = 0; j < sh; j++)
              for (int i = 0; i < sw; i++) StorePixel(tx + sx + i, ty + sy + j, c.data());
          }
        }
      }
    }
    return Ok();
  }
  // The length of unknown data cannot be told, so decoding cannot go on behind it.
  return Failf("unexpected encoding {}", enc);
}

Result<RfbClient::Message> RfbClient::ReadMessage(std::chrono::milliseconds timeout) {
  // One deadline covers the whole message, and the reads below get what is left of it.
  const auto dl = Clock::now() + timeout;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(dl - Clock::now()); };
  QM_TRY(auto t, Read(1, timeout));
  Message m;
  m.type = t[0];
  switch (m.type) {
    case 0: {
      QM_TRY(auto h, Read(3, left()));
      m.rects = U16(h.data() + 1);
      for (int i = 0; i < m.rects; i++) {
        QM_TRY(auto rh, Read(12, left()));
        // The encoding is signed, and the cast turns FF FF FF 21 back into -223.
        const int32_t enc = int32_t(U32(rh.data() + 8));
        m.encodings.push_back(enc);
        QM_CHECK(DecodeRect(U16(rh.data()), U16(rh.data() + 2), U16(rh.data() + 4), U16(rh.data() + 6), enc, m, dl));
      }
      return m;
    }
    case 1: {
      QM_TRY(auto h, Read(5, left()));
      const int first = U16(h.data() + 1), n = U16(h.data() + 3);
      QM_TRY(auto d, Read(size_t(n) * 6, left()));
      // The table grows to hold the highest entry and does not shrink, so entries from earlier
      // messages survive a partial change.
      colourMap.resize(std::max<size_t>(colourMap.size(), size_t(first + n)));
      for (int i = 0; i < n; i++) colourMap[first + i] = {U16(&d[i * 6]), U16(&d[i * 6 + 2]), U16(&d[i * 6 + 4])};
      return m;
    }
    // This message is a single byte, so there is nothing more to read.
    case 150:
      return m;
    case 248: {
      QM_TRY(auto h, Read(8, left()));
      // Three padding bytes come first, then the flags, and the eighth byte is the payload length.
      m.fenceFlags = U32(h.data() + 3);
      QM_TRY(auto p, Read(h[7], left()));
      m.fencePayload = p;
      return m;
    }
    default:
      return Failf("unexpected server message {}", m.type);
  }
}

Result<RfbClient::Message> RfbClient::ReadUpdate(std::chrono::milliseconds timeout) {
  const auto dl = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - Clock::now());
    if (left.count() <= 0) return Fail("no update in time");
    QM_TRY(Message m, ReadMessage(left));
    if (m.type == 248 && (m.fenceFlags & 0x80000000u)) {
      // The answer returns the same payload with the request bit cleared. A server that waits for
      // it could otherwise hold back the update this loop is waiting for.
      QM_CHECK(Fence(m.fenceFlags & ~0x80000000u, m.fencePayload));
      continue;
    }
    // Messages of other kinds are passed over, and the deadline still counts from the start of the
    // call.
    if (m.type == 0) return m;
  }
}

// Leaves a connection standing part way through the handshake. Kind 1 sends 7 of the 12 version
// bytes. Kind 2 exchanges versions, reads the count and one security type and picks type 1, but
// sends nothing after that. Other kinds stay silent. The caller has to keep the result, since
// destroying it closes the connection.
std::unique_ptr<RfbClient> StalledHandshake(int port, const std::string& from, int kind) {
  auto c = RfbClient::Dial(port, from);
  if (!c) return nullptr;
  // Reads may fail: the connection may be closed to make room.
  if (kind == 1) {
    (void)(*c)->Send({'R', 'F', 'B', ' ', '0', '0', '3'});
  } else if (kind == 2 && (*c)->Read(12, std::chrono::seconds(2))) {
    const std::string v = "RFB 003.008\n";
    if ((*c)->Send(std::vector<uint8_t>(v.begin(), v.end())) && (*c)->Read(2, std::chrono::seconds(2))) {
      (void)(*c)->Send({1});
    }
  }
  return std::move(*c);
}

}  // namespace qmesh::vnctest
