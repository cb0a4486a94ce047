// The session's keyboard layout, as the compositor hands it to every Wayland
// client: the remote-desktop session types a keysym only through a key of
// that layout, and drops one it lacks without telling the caller.
#include "platform/compositor/keymap_internal.h"

#include <dirent.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qmesh::platform::compositor {

namespace {

// The compositor's socket in the runtime folder: a socket beside its lock
// file, as Wayland servers make them (PipeWire's are not).
std::string FindWaylandSocket(const std::string& run) {
  std::vector<std::string> found;
  DIR* d = ::opendir(run.c_str());
  if (d == nullptr) return "";
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() <= 5 || n.compare(n.size() - 5, 5, ".lock") != 0) continue;
    n.resize(n.size() - 5);
    if (n.rfind("pipewire", 0) == 0) continue;
    struct stat st{};
    if (::stat((run + "/" + n).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) found.push_back(n);
  }
  ::closedir(d);
  if (found.empty()) return "";
  std::sort(found.begin(), found.end());
  return run + "/" + found.front();
}

}  // namespace

struct Keymap::Impl {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  xkb_context* ctx = nullptr;
  xkb_keymap* keymap = nullptr;

  ~Impl() {
    if (keymap != nullptr) xkb_keymap_unref(keymap);
    if (ctx != nullptr) xkb_context_unref(ctx);
    if (keyboard != nullptr) wl_keyboard_destroy(keyboard);
    if (seat != nullptr) wl_seat_destroy(seat);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }

  static void Global(void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
    auto* k = static_cast<Impl*>(data);
    if (k->seat == nullptr && std::strcmp(iface, wl_seat_interface.name) == 0)
      k->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, std::min(version, 5u)));
  }
  static void GlobalRemove(void*, wl_registry*, uint32_t) {}

  static void OnKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* k = static_cast<Impl*>(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
      ::close(fd);
      return;
    }
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) return;
    xkb_keymap* km = xkb_keymap_new_from_buffer(k->ctx, static_cast<const char*>(m), strnlen(static_cast<const char*>(m), size),
                                                XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ::munmap(m, size);
    if (km == nullptr) return;
    if (k->keymap != nullptr) xkb_keymap_unref(k->keymap);
    k->keymap = km;
  }
  static void OnEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
  static void OnLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
  static void OnKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void OnModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void OnRepeat(void*, wl_keyboard*, int32_t, int32_t) {}

  // Takes what the compositor sent meanwhile (a new layout), without waiting.
  void Pump() {
    if (wl_display_prepare_read(display) != 0) {
      wl_display_dispatch_pending(display);
      return;
    }
    wl_display_flush(display);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      wl_display_read_events(display);
    } else {
      wl_display_cancel_read(display);
    }
    wl_display_dispatch_pending(display);
  }
};

Result<std::unique_ptr<Keymap>> Keymap::Open(const std::string& runtimeDir) {
  const std::string sock = FindWaylandSocket(runtimeDir);
  if (sock.empty()) return Failf("no Wayland socket in {}", runtimeDir);
  auto impl = std::make_unique<Impl>();
  impl->display = wl_display_connect(sock.c_str());
  if (impl->display == nullptr) return Fail(SysError("connecting to " + sock, errno));
  impl->ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (impl->ctx == nullptr) return Fail("xkbcommon: no context");
  static const wl_registry_listener registryListener{&Impl::Global, &Impl::GlobalRemove};
  impl->registry = wl_display_get_registry(impl->display);
  wl_registry_add_listener(impl->registry, &registryListener, impl.get());
  if (wl_display_roundtrip(impl->display) < 0 || impl->seat == nullptr) return Failf("{}: no seat", sock);
  static const wl_keyboard_listener keyboardListener{&Impl::OnKeymap, &Impl::OnEnter, &Impl::OnLeave,
                                                     &Impl::OnKey,    &Impl::OnModifiers, &Impl::OnRepeat};
  impl->keyboard = wl_seat_get_keyboard(impl->seat);
  wl_keyboard_add_listener(impl->keyboard, &keyboardListener, impl.get());
  if (wl_display_roundtrip(impl->display) < 0 || impl->keymap == nullptr) return Failf("{}: no keymap", sock);
  return std::unique_ptr<Keymap>(new Keymap(std::move(impl)));
}

Keymap::Keymap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Keymap::~Keymap() = default;

bool Keymap::CanType(uint32_t keysym) {
  impl_->Pump();
  xkb_keymap* km = impl_->keymap;
  const xkb_keycode_t lo = xkb_keymap_min_keycode(km), hi = xkb_keymap_max_keycode(km);
  for (xkb_keycode_t kc = lo; kc <= hi; kc++) {
    // The first layout: the one the remote-desktop session types with.
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, kc, 0);
    for (xkb_level_index_t l = 0; l < levels; l++) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(km, kc, 0, l, &syms);
      for (int i = 0; i < n; i++)
        if (syms[i] == keysym) return true;
    }
  }
  return false;
}

}  // namespace qmesh::platform::compositor
