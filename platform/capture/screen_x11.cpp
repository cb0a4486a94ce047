// XShm capture of the root window over xcb (per-request errors, no global
// error handler that could end the process).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "platform/capture/screen.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xconnect.h"

namespace qmesh::platform::capture {

struct Screen::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_shm_seg_t seg = 0;
  int shmid = -1;
  uint8_t* shm = nullptr;
  size_t shmSize = 0;

  void DropShm() {
    if (shm != nullptr) {
      xcb_shm_detach(c, seg);
      shmdt(shm);
      shm = nullptr;
    }
    shmSize = 0;
  }
  ~Impl() {
    if (c != nullptr) {
      DropShm();
      xcb_disconnect(c);
    }
  }
};

static Result<xcb_connection_t*> Connect(xcb_window_t* root) {
  const std::string name = desktop::ThreadDisplay();
  int screenNum = 0;
  QM_TRY(xcb_connection_t* c, desktop::ConnectThreadDisplay(&screenNum));
  xcb_screen_t* scr = desktop::ScreenOf(c, screenNum);
  if (scr == nullptr) {
    xcb_disconnect(c);
    return Failf("display {} has no screen", name);
  }
  if (scr->root_depth != 24) {
    const int d = scr->root_depth;
    xcb_disconnect(c);
    return Failf("display {} root depth is {}, want 24", name, d);
  }
  *root = scr->root;
  return c;
}

static bool HasShm(xcb_connection_t* c) {
  xcb_shm_query_version_reply_t* r = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
  bool ok = r != nullptr;
  free(r);
  return ok;
}

ProcCheck CheckProcs() {
  xcb_window_t root;
  auto c = Connect(&root);
  if (!c) return {"GetDC", c.error().message()};
  const bool shm = HasShm(*c);
  xcb_disconnect(*c);
  if (!shm) return {"BitBlt", "display has no MIT-SHM"};
  return {};
}

Screen::Screen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Screen::~Screen() = default;

Result<std::unique_ptr<Screen>> Screen::Open() {
  auto impl = std::make_unique<Impl>();
  QM_TRY(impl->c, Connect(&impl->root));
  if (!HasShm(impl->c)) return Fail("display has no MIT-SHM");
  return std::unique_ptr<Screen>(new Screen(std::move(impl)));
}

Result<std::pair<int, int>> Screen::Size() {
  Impl& m = *impl_;
  xcb_generic_error_t* err = nullptr;
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(m.c, xcb_get_geometry(m.c, m.root), &err);
  if (g == nullptr) {
    const int code = err ? err->error_code : -1;
    free(err);
    if (xcb_connection_has_error(m.c)) return Fail("X connection lost");
    return Failf("GetGeometry failed (X error {})", code);
  }
  std::pair<int, int> s{g->width, g->height};
  free(g);
  return s;
}

Status Screen::Grab(uint8_t* dst, int w, int h) {
  Impl& m = *impl_;
  const size_t need = size_t(w) * h * 4;
  if (m.shmSize < need) {
    m.DropShm();
    m.shmid = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
    if (m.shmid < 0) return Failf("shmget: {}", std::strerror(errno));
    m.shm = static_cast<uint8_t*>(shmat(m.shmid, nullptr, 0));
    shmctl(m.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (m.shm == reinterpret_cast<uint8_t*>(-1)) {
      m.shm = nullptr;
      return Failf("shmat: {}", std::strerror(errno));
    }
    m.seg = xcb_generate_id(m.c);
    if (xcb_generic_error_t* e = xcb_request_check(m.c, xcb_shm_attach_checked(m.c, m.seg, m.shmid, 0))) {
      const int code = e->error_code;
      free(e);
      shmdt(m.shm);
      m.shm = nullptr;
      return Failf("ShmAttach failed (X error {})", code);
    }
    m.shmSize = need;
  }
  xcb_generic_error_t* err = nullptr;
  xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(
      m.c, xcb_shm_get_image(m.c, m.root, 0, 0, uint16_t(w), uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m.seg, 0), &err);
  if (r == nullptr) {
    const int code = err ? err->error_code : -1;
    free(err);
    if (xcb_connection_has_error(m.c)) return Fail("X connection lost");
    return Failf("ShmGetImage failed (X error {})", code);
  }
  free(r);
  std::memcpy(dst, m.shm, need);
  return Ok();
}

}  // namespace qmesh::platform::capture
