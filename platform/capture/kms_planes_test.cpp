// The device's plane reader against recorded kernels: the ioctls answer as
// the kernel did in the test machine (GNOME 43 on virtio-gpu), showing a
// plane's properties by the client caps the reader asked for.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <drm.h>
#include <drm_mode.h>
#include <fmt/format.h>

#include "platform/capture/kms.h"
#include "platform/capture/kms_fake_test.h"

namespace qmesh::platform::capture {
namespace {

using PropertyList = std::vector<std::pair<std::string, uint64_t>>;

uint64_t Signed(int64_t v) { return uint64_t(v); }

struct RecordedPlane {
  uint32_t id = 0, crtc = 0, fb = 0;
  bool cursor = false;
  PropertyList withoutAtomic;  // as listed to a client that asked for every plane only
  PropertyList withAtomic;     // as listed to an atomic client
};

// The kernel's side: which caps it takes, and what it then lists.
struct RecordedKernel {
  bool atomicDriver = true;         // DRIVER_ATOMIC: it takes DRM_CLIENT_CAP_ATOMIC
  bool hotspotCap = false;          // Linux 6.8 on: it knows DRM_CLIENT_CAP_CURSOR_PLANE_HOTSPOT
  bool hidesVirtualCursor = false;  // a virtual GPU's cursor plane, hidden from an atomic client without it
  std::vector<RecordedPlane> planes;

  // What the client asked for.
  bool universal = false, atomic = false, hotspot = false;
  std::vector<std::string> asked;
  std::vector<std::string> names;  // property ids are 1 + their index here

  uint32_t PropId(const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return uint32_t(i + 1);
    names.push_back(name);
    return uint32_t(names.size());
  }

  std::vector<const RecordedPlane*> Listed() const {
    std::vector<const RecordedPlane*> out;
    for (const auto& p : planes) {
      if (p.cursor && !universal) continue;  // legacy clients see overlays only
      if (p.cursor && hidesVirtualCursor && atomic && !hotspot) continue;
      out.push_back(&p);
    }
    return out;
  }

  int Fail(int e) {
    errno = e;
    return -1;
  }

  int Ioctl(unsigned long req, void* arg) {
    if (req == DRM_IOCTL_SET_CLIENT_CAP) {
      auto* c = static_cast<drm_set_client_cap*>(arg);
      asked.push_back(fmt::format("{}={}", c->capability, c->value));
      switch (c->capability) {
        case DRM_CLIENT_CAP_UNIVERSAL_PLANES:
          if (c->value > 1) return Fail(EINVAL);
          universal = c->value == 1;
          return 0;
        case DRM_CLIENT_CAP_ATOMIC:
          if (!atomicDriver) return Fail(EOPNOTSUPP);
          if (c->value > 2) return Fail(EINVAL);
          atomic = universal = c->value != 0;
          return 0;
        case 6:  // DRM_CLIENT_CAP_CURSOR_PLANE_HOTSPOT
          if (!hotspotCap) return Fail(EINVAL);
          if (!atomic) return Fail(EINVAL);
          hotspot = c->value == 1;
          return 0;
        default: return Fail(EINVAL);
      }
    }
    if (req == DRM_IOCTL_MODE_GETPLANERESOURCES) {
      auto* r = static_cast<drm_mode_get_plane_res*>(arg);
      const auto listed = Listed();
      if (r->count_planes >= listed.size() && r->plane_id_ptr) {
        auto* ids = reinterpret_cast<uint32_t*>(uintptr_t(r->plane_id_ptr));
        for (size_t i = 0; i < listed.size(); ++i) ids[i] = listed[i]->id;
      }
      r->count_planes = uint32_t(listed.size());
      return 0;
    }
    if (req == DRM_IOCTL_MODE_GETPLANE) {
      auto* g = static_cast<drm_mode_get_plane*>(arg);
      for (const auto* p : Listed()) {
        if (p->id != g->plane_id) continue;
        g->crtc_id = p->crtc;
        g->fb_id = p->fb;
        g->count_format_types = 0;
        return 0;
      }
      return Fail(ENOENT);
    }
    if (req == DRM_IOCTL_MODE_OBJ_GETPROPERTIES) {
      auto* q = static_cast<drm_mode_obj_get_properties*>(arg);
      if (q->obj_type != DRM_MODE_OBJECT_PLANE) return Fail(EINVAL);
      for (const auto* p : Listed()) {
        if (p->id != q->obj_id) continue;
        const PropertyList& list = atomic ? p->withAtomic : p->withoutAtomic;
        if (q->count_props >= list.size() && q->props_ptr && q->prop_values_ptr) {
          auto* ids = reinterpret_cast<uint32_t*>(uintptr_t(q->props_ptr));
          auto* values = reinterpret_cast<uint64_t*>(uintptr_t(q->prop_values_ptr));
          for (size_t i = 0; i < list.size(); ++i) {
            ids[i] = PropId(list[i].first);
            values[i] = list[i].second;
          }
        }
        q->count_props = uint32_t(list.size());
        return 0;
      }
      return Fail(ENOENT);
    }
    if (req == DRM_IOCTL_MODE_GETPROPERTY) {
      auto* g = static_cast<drm_mode_get_property*>(arg);
      if (g->prop_id == 0 || g->prop_id > names.size()) return Fail(ENOENT);
      std::memset(g->name, 0, sizeof g->name);
      std::strncpy(g->name, names[g->prop_id - 1].c_str(), sizeof g->name - 1);
      return 0;
    }
    return Fail(ENOTTY);
  }
};

// The cursor plane of the test machine's GNOME 43 greeter, pointer at
// 1148,716: to a client without the atomic cap the kernel lists its type
// alone; to an atomic one its 12 properties.
RecordedPlane CursorPlane(int64_t x, int64_t y) {
  RecordedPlane p;
  p.id = 34;
  p.crtc = 37;
  p.fb = 51;
  p.cursor = true;
  p.withoutAtomic = {{"type", 2}};
  p.withAtomic = {{"type", 2},        {"FB_ID", 51},         {"IN_FENCE_FD", Signed(-1)}, {"CRTC_ID", 37},
                  {"CRTC_X", Signed(x)}, {"CRTC_Y", Signed(y)}, {"CRTC_W", 64},              {"CRTC_H", 64},
                  {"SRC_X", 0},       {"SRC_Y", 0},          {"SRC_W", 64 << 16},         {"SRC_H", 64 << 16}};
  return p;
}

RecordedPlane PrimaryPlane() {
  RecordedPlane p;
  p.id = 31;
  p.crtc = 37;
  p.fb = 50;
  p.withoutAtomic = {{"type", 1}};
  p.withAtomic = {{"type", 1},     {"FB_ID", 50},    {"IN_FENCE_FD", Signed(-1)}, {"CRTC_ID", 37},
                  {"CRTC_X", 0},   {"CRTC_Y", 0},    {"CRTC_W", 1280},            {"CRTC_H", 800},
                  {"SRC_X", 0},    {"SRC_Y", 0},     {"SRC_W", 1280u << 16},      {"SRC_H", 800u << 16}};
  return p;
}

std::vector<KmsPlane> PlanesOf(RecordedKernel& k) {
  auto dev = KmsDeviceOver([&k](unsigned long req, void* arg) { return k.Ioctl(req, arg); });
  auto planes = dev->Planes();
  EXPECT_TRUE(planes) << planes.error().message();
  return planes ? *planes : std::vector<KmsPlane>{};
}

const KmsPlane* CursorOf(const std::vector<KmsPlane>& planes) {
  for (const auto& p : planes)
    if (p.cursor) return &p;
  return nullptr;
}

TEST(KmsPlanes, CursorPositionAsTheKernelListsIt) {
  struct Case {
    const char* name;
    RecordedKernel kernel;
    bool listed;                          // the cursor plane is in the listing
    std::optional<int32_t> x, y;          // its position, none when not listed
    std::optional<KmsPlane::Source> src;  // its part of the buffer
  };
  const auto at = [](int64_t x, int64_t y) {
    RecordedKernel k;
    k.planes = {PrimaryPlane(), CursorPlane(x, y)};
    return k;
  };
  auto noAtomic = at(1148, 716);
  noAtomic.atomicDriver = false;
  auto virt68 = at(766, 466);
  virt68.hotspotCap = true;
  virt68.hidesVirtualCursor = true;
  auto virt68Old = at(766, 466);  // 6.8's virtual GPU to a reader that could not take the hotspot
  virt68Old.hidesVirtualCursor = true;
  const std::vector<Case> cases = {
      {"atomic: the 12 properties", at(1148, 716), true, 1148, 716, KmsPlane::Source{0, 0, 64, 64}},
      {"partly off the top left", at(-5, -12), true, -5, -12, KmsPlane::Source{0, 0, 64, 64}},
      {"partly off the bottom right", at(1270, 790), true, 1270, 790, KmsPlane::Source{0, 0, 64, 64}},
      {"the atomic cap refused: its type alone", noAtomic, true, std::nullopt, std::nullopt, std::nullopt},
      {"a 6.8 virtual GPU, with the hotspot cap", virt68, true, 766, 466, KmsPlane::Source{0, 0, 64, 64}},
      {"a virtual GPU hiding its cursor plane", virt68Old, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto planes = PlanesOf(c.kernel);
    ASSERT_EQ(planes.size(), c.listed ? 2u : 1u);
    EXPECT_EQ(planes[0].id, 31u);
    EXPECT_FALSE(planes[0].cursor);
    const KmsPlane* cur = CursorOf(planes);
    if (!c.listed) {
      EXPECT_EQ(cur, nullptr);
      continue;
    }
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->id, 34u);
    EXPECT_EQ(cur->crtc, 37u);
    EXPECT_EQ(cur->fb, 51u);
    EXPECT_EQ(cur->crtcX, c.x) << "a position the kernel did not list is none, not 0";
    EXPECT_EQ(cur->crtcY, c.y);
    EXPECT_EQ(cur->src, c.src);
    if (c.x) {
      EXPECT_EQ(cur->crtcW, 64u);
      EXPECT_EQ(cur->crtcH, 64u);
    }
  }
}

TEST(KmsPlanes, AsksForTheAtomicInterfaceAndFallsBackToEveryPlane) {
  RecordedKernel atomic;
  atomic.planes = {PrimaryPlane(), CursorPlane(1, 2)};
  PlanesOf(atomic);
  EXPECT_TRUE(atomic.atomic);
  EXPECT_EQ(atomic.asked.front(), fmt::format("{}=1", DRM_CLIENT_CAP_ATOMIC));

  RecordedKernel legacy = atomic;
  legacy.asked.clear();
  legacy.atomic = legacy.universal = false;
  legacy.atomicDriver = false;
  const auto planes = PlanesOf(legacy);
  EXPECT_TRUE(legacy.universal) << "a kernel that refuses atomic still lists the cursor plane";
  EXPECT_EQ(legacy.asked, (std::vector<std::string>{fmt::format("{}=1", DRM_CLIENT_CAP_ATOMIC),
                                                    fmt::format("{}=1", DRM_CLIENT_CAP_UNIVERSAL_PLANES)}));
  ASSERT_NE(CursorOf(planes), nullptr);
}

TEST(KmsPlanes, PlaneOfPropertiesTakesNothingMissingAsZero) {
  struct Case {
    const char* name;
    KmsProperties props;
    bool cursor;
    std::optional<int32_t> x, y;
    std::optional<uint32_t> w, h;
    std::optional<KmsPlane::Source> src;
  };
  const std::vector<Case> cases = {
      {"no properties", {}, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"type alone", {{"type", 2}}, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"x without y", {{"type", 2}, {"CRTC_X", 5}}, true, 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"overlay", {{"type", 0}, {"CRTC_X", 5}, {"CRTC_Y", 6}}, false, 5, 6, std::nullopt, std::nullopt, std::nullopt},
      {"negative", {{"type", 2}, {"CRTC_X", Signed(-63)}, {"CRTC_Y", Signed(-1)}}, true, -63, -1, std::nullopt,
       std::nullopt, std::nullopt},
      {"outside 32 bits", {{"type", 2}, {"CRTC_X", uint64_t{1} << 40}, {"CRTC_Y", Signed(-(int64_t{1} << 40))}}, true,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a source in 16.16",
       {{"type", 2}, {"CRTC_X", 0}, {"CRTC_Y", 0}, {"CRTC_W", 24}, {"CRTC_H", 24},
        {"SRC_X", 8 << 16}, {"SRC_Y", 4 << 16}, {"SRC_W", 24 << 16}, {"SRC_H", 24 << 16}},
       true, 0, 0, 24, 24, KmsPlane::Source{8, 4, 24, 24}},
      {"a source missing SRC_H",
       {{"type", 2}, {"SRC_X", 0}, {"SRC_Y", 0}, {"SRC_W", 64 << 16}}, true, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KmsPlane p = KmsPlaneOf(9, 37, 51, c.props);
    EXPECT_EQ(p.id, 9u);
    EXPECT_EQ(p.crtc, 37u);
    EXPECT_EQ(p.fb, 51u);
    EXPECT_EQ(p.cursor, c.cursor);
    EXPECT_EQ(p.crtcX, c.x);
    EXPECT_EQ(p.crtcY, c.y);
    EXPECT_EQ(p.crtcW, c.w);
    EXPECT_EQ(p.crtcH, c.h);
    EXPECT_EQ(p.src, c.src);
  }
}

// The reader over the planes a recorded kernel lists: the pointer where the
// kernel has it, or none; never at the corner.
TEST(KmsPlanes, ReaderPlacesThePointerOrLeavesItOut) {
  struct Case {
    const char* name;
    bool atomicDriver;
    bool drawn;
    int x, y;
  };
  const std::vector<Case> cases = {
      {"atomic", true, true, 1148, 716},
      {"atomic refused", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedKernel k;
    k.atomicDriver = c.atomicDriver;
    k.planes = {PrimaryPlane(), CursorPlane(1148, 716)};
    // A 1280x800 screen of grey, its framebuffer 50 on crtc 37, and an
    // opaque 64x64 white pointer on framebuffer 51.
    auto s = Screen(Fourcc("XR24"), 1280, 800, 1280 * 4, std::vector<uint8_t>(1280 * 800 * 4, 0x40));
    s.crtcIds = {37};
    s.crtcs.clear();
    s.crtcs[37] = KmsCrtc{37, 50, 0, 0, true, 1280, 800};
    s.fbs[50] = s.fbs[42];
    s.fbs[50].id = 50;
    KmsFramebuffer cur;
    cur.id = 51;
    cur.width = cur.height = 64;
    cur.format = Fourcc("AR24");
    cur.handles[0] = 8;
    cur.pitches[0] = 256;
    s.fbs[51] = cur;
    s.buffers[8] = std::vector<uint8_t>(64 * 64 * 4, 0xff);
    s.planes = PlanesOf(k);
    KmsReader r(std::make_unique<fakeDevice>(s));
    std::vector<uint8_t> pic(1280 * 800 * 4);
    auto got = r.ReadInto(pic);
    ASSERT_TRUE(got) << got.error().message();
    if (c.drawn) {
      ASSERT_TRUE(got->cursor);
      EXPECT_EQ(got->cursor->x, c.x);
      EXPECT_EQ(got->cursor->y, c.y);
      EXPECT_EQ(got->cursor->width, 64);
      EXPECT_TRUE(got->cursorLeftOut.empty()) << got->cursorLeftOut;
    } else {
      EXPECT_FALSE(got->cursor) << "drawn at " << got->cursor->x << "," << got->cursor->y;
      EXPECT_NE(got->cursorLeftOut.find("the cursor plane 34 (framebuffer 51) is left out: the kernel lists no "
                                        "position for it"),
                std::string::npos)
          << got->cursorLeftOut;
    }
    if (got->cursor) DrawKmsCursor(pic, 1280, 800, *got->cursor);
    EXPECT_EQ(pic[0], 0x40) << "nothing at the top-left corner";
    EXPECT_EQ(pic[(size_t(716) * 1280 + 1148) * 4], c.drawn ? 0xff : 0x40);
    EXPECT_EQ(s.released, s.opened);
  }
}

// A cursor plane that shows part of its buffer (SRC_*) is that part; one
// the reader cannot place or take whole is left out with why.
TEST(KmsPlanes, ReaderTakesTheSourcePartAndRefusesScaling) {
  auto s = Screen(Fourcc("XR24"), 8, 8, 32, std::vector<uint8_t>(256, 0));
  KmsFramebuffer cur;
  cur.id = 50;
  cur.width = cur.height = 4;
  cur.format = Fourcc("AR24");
  cur.handles[0] = 8;
  cur.pitches[0] = 16;
  s.fbs[50] = cur;
  s.buffers[8].resize(64);
  for (size_t i = 0; i < 16; ++i) s.buffers[8][4 * i] = uint8_t(i);  // blue = pixel index
  KmsPlane p{62, 31, 50, true, 3, 2};
  p.crtcW = p.crtcH = 2;
  p.src = KmsPlane::Source{1, 2, 2, 2};
  s.planes = {p};
  {
    KmsReader r(std::make_unique<fakeDevice>(s));
    std::vector<uint8_t> pic(256);
    auto got = r.ReadInto(pic);
    ASSERT_TRUE(got && got->cursor);
    EXPECT_EQ(got->cursor->width, 2);
    EXPECT_EQ(got->cursor->height, 2);
    EXPECT_EQ(got->cursor->x, 3);
    EXPECT_EQ(got->cursor->y, 2);
    EXPECT_EQ(got->cursor->argb, (std::vector<uint32_t>{9, 10, 13, 14}));
  }
  struct Case {
    const char* name;
    std::function<void(KmsPlane&)> spoil;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no y", [](KmsPlane& q) { q.crtcY.reset(); }, "lists no position"},
      {"scaled", [](KmsPlane& q) { q.crtcW = 4; }, "it scales 2x2 to 4x2"},
      {"source past the buffer", [](KmsPlane& q) { q.src->x = 3; }, "it shows 2x2 at 3,2 of a 4x4 buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = s;
    c.spoil(t.planes[0]);
    KmsReader r(std::make_unique<fakeDevice>(t));
    std::vector<uint8_t> pic(256);
    auto got = r.ReadInto(pic);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->cursor);
    EXPECT_NE(got->cursorLeftOut.find(c.text), std::string::npos) << got->cursorLeftOut;
    EXPECT_EQ(t.released, t.opened);
  }
}

}  // namespace
}  // namespace qmesh::platform::capture
