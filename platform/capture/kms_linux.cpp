// The kernel's display interface through its ioctls (uapi headers only; no
// library in between).
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <drm.h>
#include <drm_mode.h>
#include <fmt/format.h>

#include "platform/capture/kms.h"

namespace qmesh::platform::capture {

namespace {

// Absent from older uapi headers (Linux 6.8): a client that draws the
// cursor plane's hotspot; the kernel shows a virtual machine's cursor plane
// to an atomic client only when it says so.
#ifndef DRM_CLIENT_CAP_CURSOR_PLANE_HOTSPOT
#define DRM_CLIENT_CAP_CURSOR_PLANE_HOTSPOT 6
#endif

int FdIoctl(int fd, unsigned long req, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, req, arg);
  } while (r == -1 && (errno == EINTR || errno == EAGAIN));
  return r;
}

Error Errno(std::string_view what) { return Error(fmt::format("kms: {}: {}", what, std::strerror(errno))); }

template <typename T>
uint64_t Ptr(std::vector<T>& v) {
  return reinterpret_cast<uintptr_t>(v.data());
}

class mapped : public KmsMapping {
 public:
  mapped(void* p, size_t n, int dmabuf) : p_(p), n_(n), dmabuf_(dmabuf) {}
  ~mapped() override {
    if (dmabuf_ >= 0) {
      dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
      (void)FdIoctl(dmabuf_, DMA_BUF_IOCTL_SYNC, &sync);
    }
    ::munmap(p_, n_);
    if (dmabuf_ >= 0) ::close(dmabuf_);
  }
  std::span<const uint8_t> Bytes() const override { return {static_cast<const uint8_t*>(p_), n_}; }

 private:
  void* p_;
  size_t n_;
  int dmabuf_;
};

class linuxDevice : public KmsDevice {
 public:
  // fd: the device's descriptor (closed with it), or -1 with an ioctl of the
  // caller's.
  linuxDevice(int fd, KmsIoctl ioctl) : fd_(fd), ioctl_(std::move(ioctl)) {
    // Cursor planes are listed only to clients that ask for every plane, and
    // their position (CRTC_X, CRTC_Y) only to those that ask for the atomic
    // interface, which implies every plane. A kernel whose driver is not
    // atomic (or that takes the caller for the X server) refuses it.
    if (!SetCap(DRM_CLIENT_CAP_ATOMIC, 1)) {
      (void)SetCap(DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
      return;
    }
    // Linux 6.8 on: a virtual machine's cursor plane (virtio-gpu, qxl, ...)
    // is hidden from an atomic client that does not take its hotspot. Only
    // the picture and position are read here; older kernels refuse the cap.
    (void)SetCap(DRM_CLIENT_CAP_CURSOR_PLANE_HOTSPOT, 1);
  }
  ~linuxDevice() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<std::vector<uint32_t>> Crtcs() override {
    // The counts can grow between the two calls (a hot-plugged connector);
    // a second round settles it.
    for (int round = 0; round < 4; ++round) {
      drm_mode_card_res res{};
      if (Ioctl(DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) return Fail(Errno("GETRESOURCES"));
      std::vector<uint32_t> crtcs(res.count_crtcs), fbs(res.count_fbs), conns(res.count_connectors),
          encs(res.count_encoders);
      drm_mode_card_res again{};
      again.count_crtcs = res.count_crtcs;
      again.count_fbs = res.count_fbs;
      again.count_connectors = res.count_connectors;
      again.count_encoders = res.count_encoders;
      again.crtc_id_ptr = Ptr(crtcs);
      again.fb_id_ptr = Ptr(fbs);
      again.connector_id_ptr = Ptr(conns);
      again.encoder_id_ptr = Ptr(encs);
      if (Ioctl(DRM_IOCTL_MODE_GETRESOURCES, &again) != 0) return Fail(Errno("GETRESOURCES"));
      if (again.count_crtcs <= res.count_crtcs && again.count_fbs <= res.count_fbs &&
          again.count_connectors <= res.count_connectors && again.count_encoders <= res.count_encoders) {
        crtcs.resize(again.count_crtcs);
        return crtcs;
      }
    }
    return Fail("kms: GETRESOURCES: the counts kept changing");
  }

  Result<KmsCrtc> Crtc(uint32_t id) override {
    drm_mode_crtc c{};
    c.crtc_id = id;
    if (Ioctl(DRM_IOCTL_MODE_GETCRTC, &c) != 0) return Fail(Errno(fmt::format("GETCRTC {}", id)));
    KmsCrtc out;
    out.id = c.crtc_id;
    out.fb = c.fb_id;
    out.x = c.x;
    out.y = c.y;
    out.modeValid = c.mode_valid != 0;
    out.modeWidth = c.mode.hdisplay;
    out.modeHeight = c.mode.vdisplay;
    return out;
  }

  Result<KmsFramebuffer> Framebuffer(uint32_t id) override {
    drm_mode_fb_cmd2 f{};
    f.fb_id = id;
    if (Ioctl(DRM_IOCTL_MODE_GETFB2, &f) != 0) return Fail(Errno(fmt::format("GETFB2 {}", id)));
    KmsFramebuffer out;
    out.id = f.fb_id;
    out.width = f.width;
    out.height = f.height;
    out.format = f.pixel_format;
    out.flags = f.flags;
    for (int i = 0; i < 4; ++i) {
      out.handles[i] = f.handles[i];
      out.pitches[i] = f.pitches[i];
      out.offsets[i] = f.offsets[i];
      out.modifier[i] = f.modifier[i];
    }
    return out;
  }

  Result<std::vector<KmsPlane>> Planes() override {
    drm_mode_get_plane_res res{};
    if (Ioctl(DRM_IOCTL_MODE_GETPLANERESOURCES, &res) != 0) return Fail(Errno("GETPLANERESOURCES"));
    std::vector<uint32_t> ids(res.count_planes);
    res.plane_id_ptr = Ptr(ids);
    if (Ioctl(DRM_IOCTL_MODE_GETPLANERESOURCES, &res) != 0) return Fail(Errno("GETPLANERESOURCES"));
    ids.resize(std::min<size_t>(ids.size(), res.count_planes));
    std::vector<KmsPlane> out;
    for (const uint32_t id : ids) {
      drm_mode_get_plane p{};
      p.plane_id = id;
      if (Ioctl(DRM_IOCTL_MODE_GETPLANE, &p) != 0) continue;
      out.push_back(KmsPlaneOf(id, p.crtc_id, p.fb_id, Properties(id, DRM_MODE_OBJECT_PLANE)));
    }
    return out;
  }

  Result<std::unique_ptr<KmsMapping>> Map(uint32_t handle, uint64_t size) override {
    if (size == 0 || size > (uint64_t{1} << 32)) return Failf("kms: refusing to map {} bytes", size);
    drm_mode_map_dumb dumb{};
    dumb.handle = handle;
    if (Ioctl(DRM_IOCTL_MODE_MAP_DUMB, &dumb) == 0) {
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, off_t(dumb.offset));
      if (p != MAP_FAILED) return std::unique_ptr<KmsMapping>(new mapped(p, size, -1));
    }
    // Not a dumb buffer (or a driver that maps none): the dma-buf of it.
    QM_TRY(const int buf, ExportDmaBuf(handle));
    const off_t end = ::lseek(buf, 0, SEEK_END);
    if (end >= 0 && uint64_t(end) < size) {
      ::close(buf);
      return Failf("kms: the buffer holds {} bytes, the picture needs {}", end, size);
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, buf, 0);
    if (p == MAP_FAILED) {
      const Error e = Errno("mmap of the dma-buf");
      ::close(buf);
      return Fail(e);
    }
    dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
    (void)FdIoctl(buf, DMA_BUF_IOCTL_SYNC, &sync);
    return std::unique_ptr<KmsMapping>(new mapped(p, size, buf));
  }

  void Release(const KmsFramebuffer& fb) override {
    std::set<uint32_t> done;
    for (const uint32_t h : fb.handles) {
      if (h == 0 || !done.insert(h).second) continue;
      drm_gem_close c{};
      c.handle = h;
      (void)Ioctl(DRM_IOCTL_GEM_CLOSE, &c);
    }
  }

  Result<int> ExportDmaBuf(uint32_t handle) override {
    drm_prime_handle prime{};
    prime.handle = handle;
    prime.flags = DRM_CLOEXEC;
    if (Ioctl(DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime) != 0) return Fail(Errno("PRIME_HANDLE_TO_FD"));
    return prime.fd;
  }

 private:
  std::map<std::string, uint64_t> Properties(uint32_t id, uint32_t type) {
    std::map<std::string, uint64_t> out;
    drm_mode_obj_get_properties q{};
    q.obj_id = id;
    q.obj_type = type;
    if (Ioctl(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &q) != 0) return out;
    std::vector<uint32_t> props(q.count_props);
    std::vector<uint64_t> values(q.count_props);
    q.props_ptr = Ptr(props);
    q.prop_values_ptr = Ptr(values);
    if (Ioctl(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &q) != 0) return out;
    const size_t n = std::min<size_t>(props.size(), q.count_props);
    for (size_t i = 0; i < n; ++i) {
      drm_mode_get_property p{};
      p.prop_id = props[i];
      if (Ioctl(DRM_IOCTL_MODE_GETPROPERTY, &p) != 0) continue;
      out[std::string(p.name, strnlen(p.name, sizeof p.name))] = values[i];
    }
    return out;
  }

  bool SetCap(uint64_t cap, uint64_t value) {
    drm_set_client_cap c{cap, value};
    return Ioctl(DRM_IOCTL_SET_CLIENT_CAP, &c) == 0;
  }

  int Ioctl(unsigned long req, void* arg) {
    int r;
    do {
      r = ioctl_(req, arg);
    } while (r == -1 && (errno == EINTR || errno == EAGAIN));
    return r;
  }

  int fd_;
  KmsIoctl ioctl_;
};

bool ShowsPicture(KmsDevice& dev) {
  auto ids = dev.Crtcs();
  if (!ids) return false;
  for (const uint32_t id : *ids) {
    auto c = dev.Crtc(id);
    if (c && c->modeValid && c->fb != 0) return true;
  }
  return false;
}

Result<std::unique_ptr<KmsDevice>> OpenOne(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(Errno(fmt::format("open {}", path)));
  // The first opener of a card without a master becomes it; the compositor
  // must stay the only one that sets modes, so give it up at once.
  (void)FdIoctl(fd, DRM_IOCTL_DROP_MASTER, nullptr);
  return std::unique_ptr<KmsDevice>(new linuxDevice(fd, [fd](unsigned long req, void* arg) { return ::ioctl(fd, req, arg); }));
}

}  // namespace

std::unique_ptr<KmsDevice> KmsDeviceOver(KmsIoctl ioctl) { return std::make_unique<linuxDevice>(-1, std::move(ioctl)); }

Result<std::unique_ptr<KmsDevice>> OpenKmsDevice(const std::string& path) {
  if (!path.empty()) return OpenOne(path);
  std::optional<Error> first;
  std::unique_ptr<KmsDevice> fallback;
  for (int i = 0; i < 16; ++i) {
    auto dev = OpenOne(fmt::format("/dev/dri/card{}", i));
    if (!dev) {
      if (!first) first = dev.error();
      continue;
    }
    if (ShowsPicture(**dev)) return std::move(*dev);
    if (!fallback) fallback = std::move(*dev);
  }
  if (fallback) return fallback;
  return Fail(first ? *first : Error("kms: no display device"));
}

}  // namespace qmesh::platform::capture
