// What the seat's display shows, read from the kernel's display device: the
// picture of the active CRTC's framebuffer and the cursor plane's, for the
// screens a compositor will not share (its lock screen, the display
// manager's greeter). The device is opened without becoming its master (the
// compositor is); as root the kernel hands out the buffers' handles.
//
// The device's calls sit behind KmsDevice so that the reader can be fed
// synthetic answers; OpenKmsDevice gives the real one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::capture {

// A framebuffer as the kernel describes it (GETFB2).
struct KmsFramebuffer {
  uint32_t id = 0;
  uint32_t width = 0, height = 0;
  uint32_t format = 0;  // fourcc
  uint32_t flags = 0;   // kKmsFbModifiers when modifier[] counts
  std::array<uint32_t, 4> handles{}, pitches{}, offsets{};
  std::array<uint64_t, 4> modifier{};
};
inline constexpr uint32_t kKmsFbModifiers = 2;  // DRM_MODE_FB_MODIFIERS
inline constexpr uint64_t kKmsModLinear = 0;

struct KmsCrtc {
  uint32_t id = 0;
  uint32_t fb = 0;  // 0: nothing scanned out
  uint32_t x = 0, y = 0;
  bool modeValid = false;
  uint32_t modeWidth = 0, modeHeight = 0;
};

// A plane as the kernel lists it (GETPLANE and the plane's properties).
// The position and the areas are properties the kernel lists only to a
// client that asked for the atomic interface (DRM_CLIENT_CAP_ATOMIC); one
// the kernel did not list is none here, never 0.
struct KmsPlane {
  uint32_t id = 0;
  uint32_t crtc = 0, fb = 0;
  bool cursor = false;  // the plane's "type" property says cursor
  std::optional<int32_t> crtcX, crtcY;  // CRTC_X, CRTC_Y: its top-left corner on the CRTC
  std::optional<uint32_t> crtcW, crtcH;  // CRTC_W, CRTC_H: its size there
  // SRC_X, SRC_Y, SRC_W, SRC_H: the part of the framebuffer it shows, in
  // whole pixels (the kernel's are 16.16 fixed point); none unless all four.
  struct Source {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Source&) const = default;
  };
  std::optional<Source> src;
};

// A kernel object's properties by name, as OBJ_GETPROPERTIES and
// GETPROPERTY list them.
using KmsProperties = std::map<std::string, uint64_t>;

// The plane that GETPLANE gave as (id, crtc, fb), with its properties.
KmsPlane KmsPlaneOf(uint32_t id, uint32_t crtc, uint32_t fb, const KmsProperties& props);

// Bytes of a buffer mapped for reading; unmapped when it goes.
class KmsMapping {
 public:
  virtual ~KmsMapping() = default;
  virtual std::span<const uint8_t> Bytes() const = 0;
};

class KmsDevice {
 public:
  virtual ~KmsDevice() = default;
  virtual Result<std::vector<uint32_t>> Crtcs() = 0;  // GETRESOURCES
  virtual Result<KmsCrtc> Crtc(uint32_t id) = 0;      // GETCRTC
  virtual Result<KmsFramebuffer> Framebuffer(uint32_t id) = 0;  // GETFB2
  virtual Result<std::vector<KmsPlane>> Planes() = 0;
  // Maps `size` bytes of the buffer behind a handle of a framebuffer.
  virtual Result<std::unique_ptr<KmsMapping>> Map(uint32_t handle, uint64_t size) = 0;
  // Gives back the handles a Framebuffer call opened.
  virtual void Release(const KmsFramebuffer& fb) = 0;
  // The buffer as a dma-buf (for a copy by the GPU); -1 with the error.
  virtual Result<int> ExportDmaBuf(uint32_t handle) = 0;
};

// A copy by the GPU of a tiled or compressed framebuffer into linear BGRX
// rows (dst: 4*width*height bytes). Fails when the buffer's format and
// modifier cannot be imported.
class KmsGpuCopy {
 public:
  virtual ~KmsGpuCopy() = default;
  virtual Status ToLinear(KmsDevice& dev, const KmsFramebuffer& fb, std::span<uint8_t> dst) = 0;
};

// The seat's display device (the first /dev/dri/card* with a connected CRTC
// when path is empty), opened read-write without becoming master. It asks
// for the atomic interface, which lists every plane with its position (and,
// where the kernel has it, for the cursor plane of a virtual machine's
// display, which an atomic client is otherwise not shown); a kernel that
// refuses it is asked for every plane alone, and its cursor plane then has
// no position.
Result<std::unique_ptr<KmsDevice>> OpenKmsDevice(const std::string& path);

// The same device's calls over an ioctl of the caller's (a test's recorded
// kernel): ioctl(request, arg) answers as the kernel would, -1 with errno
// set on a refusal. Nothing is mapped through it.
using KmsIoctl = std::function<int(unsigned long request, void* arg)>;
std::unique_ptr<KmsDevice> KmsDeviceOver(KmsIoctl ioctl);

// "XR24" for a fourcc, its hex value when it has unprintable bytes.
std::string FourccName(uint32_t fourcc);

struct KmsRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const KmsRect&) const = default;
};

struct KmsCursor {
  int width = 0, height = 0;
  int x = 0, y = 0;            // top-left corner on the screen (may be off it)
  std::vector<uint32_t> argb;  // premultiplied ARGB, rows top-down
  uint64_t serial = 0;         // changes with the picture
};

struct KmsRead {
  int width = 0, height = 0;
  // The rectangle of pixels that differ from the previous read; the whole
  // screen on the first read or a size change, none when nothing changed.
  std::optional<KmsRect> changed;
  std::optional<KmsCursor> cursor;  // none when no cursor plane shows
  bool cursorChanged = false;
  // Why a cursor plane that shows on the CRTC was left out (its position
  // not listed, a picture this reader cannot take); empty otherwise.
  std::string cursorLeftOut;
};

// Draws the cursor over a picture of BGRX rows (w x h, stride 4*w), blending
// its premultiplied alpha; the parts off the picture are left out.
void DrawKmsCursor(std::span<uint8_t> bgrx, int w, int h, const KmsCursor& cursor);

// Reads the active CRTC's picture as BGRX rows (blue, green, red, pad, as on
// X). Handles XR24, AR24, XB24, AB24 and RG16 linear buffers; any other
// modifier goes through the GPU copy when there is one, else the read is
// refused with an error that names the format and modifier. Not thread-safe.
class KmsReader {
 public:
  explicit KmsReader(std::unique_ptr<KmsDevice> dev, std::unique_ptr<KmsGpuCopy> gpu = nullptr);
  ~KmsReader();
  KmsReader(const KmsReader&) = delete;
  KmsReader& operator=(const KmsReader&) = delete;

  // The active CRTC's size.
  Result<std::pair<int, int>> Size();
  // Copies the picture into dst (4*w*h bytes at least for the size the read
  // returns); dst is left alone when the read fails.
  Result<KmsRead> ReadInto(std::span<uint8_t> dst);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmesh::platform::capture
