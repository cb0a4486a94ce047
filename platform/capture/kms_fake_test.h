// A display device of a test's own: the kernel's answers and the buffers'
// bytes are whatever the test puts in.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/capture/kms.h"

namespace qmesh::platform::capture {

constexpr uint32_t Fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

struct FakeState {
  std::vector<uint32_t> crtcIds;
  std::map<uint32_t, KmsCrtc> crtcs;
  std::map<uint32_t, KmsFramebuffer> fbs;
  std::vector<KmsPlane> planes;
  std::map<uint32_t, std::vector<uint8_t>> buffers;  // by handle
  int released = 0, opened = 0;
  bool planesFail = false;
};

class fakeMapping : public KmsMapping {
 public:
  explicit fakeMapping(std::span<const uint8_t> b) : b_(b) {}
  std::span<const uint8_t> Bytes() const override { return b_; }

 private:
  std::span<const uint8_t> b_;
};

class fakeDevice : public KmsDevice {
 public:
  explicit fakeDevice(FakeState& s) : s_(s) {}
  Result<std::vector<uint32_t>> Crtcs() override { return s_.crtcIds; }
  Result<KmsCrtc> Crtc(uint32_t id) override {
    if (!s_.crtcs.count(id)) return Fail("no such crtc");
    return s_.crtcs[id];
  }
  Result<KmsFramebuffer> Framebuffer(uint32_t id) override {
    if (!s_.fbs.count(id)) return Fail("no such framebuffer");
    ++s_.opened;
    return s_.fbs[id];
  }
  Result<std::vector<KmsPlane>> Planes() override {
    if (s_.planesFail) return Fail("no planes");
    return s_.planes;
  }
  Result<std::unique_ptr<KmsMapping>> Map(uint32_t handle, uint64_t size) override {
    if (!s_.buffers.count(handle)) return Fail("no such handle");
    auto& b = s_.buffers[handle];
    // The kernel maps whole pages; a short buffer shows as a short mapping.
    return std::unique_ptr<KmsMapping>(new fakeMapping(std::span<const uint8_t>(b).first(std::min<size_t>(b.size(), size))));
  }
  void Release(const KmsFramebuffer&) override { ++s_.released; }
  Result<int> ExportDmaBuf(uint32_t) override { return Fail("no dma-buf here"); }

 private:
  FakeState& s_;
};

// A w x h screen on crtc 31 showing framebuffer 42 (handle 7).
inline FakeState Screen(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch, std::vector<uint8_t> bytes) {
  FakeState s;
  s.crtcIds = {30, 31};
  s.crtcs[30] = KmsCrtc{30, 0, 0, 0, false, 0, 0};
  s.crtcs[31] = KmsCrtc{31, 42, 0, 0, true, w, h};
  KmsFramebuffer fb;
  fb.id = 42;
  fb.width = w;
  fb.height = h;
  fb.format = format;
  fb.handles[0] = 7;
  fb.pitches[0] = pitch;
  s.fbs[42] = fb;
  s.buffers[7] = std::move(bytes);
  return s;
}

}  // namespace qmesh::platform::capture
