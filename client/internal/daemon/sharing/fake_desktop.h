// A desktop platform for tests: a display of a given size whose screen is a
// known pattern, recording every input record sent.
#pragma once

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "client/internal/daemon/sharing/sysdesktop.h"

namespace qmesh::daemon::sharing {

class FakeDesktop final : public DesktopPlatform {
 public:
  FakeDesktop(int w, int h) : w_(w), h_(h) {}
  bool Supported() override { return true; }
  Result<std::unique_ptr<DesktopSession>> OpenDesktop(const std::string& name, uint32_t access) override {
    std::lock_guard lk(mu_);
    opened.push_back(name);
    accesses.push_back(access);
    return std::unique_ptr<DesktopSession>(new Session(this));
  }
  // The pixel at (x, y): B = x, G = y, R = x ^ y, X = 0xFF (low bytes).
  static uint32_t Pixel(int x, int y) {
    return 0xFF000000u | (static_cast<uint32_t>((x ^ y) & 0xFF) << 16) | ((y & 0xFF) << 8) | (x & 0xFF);
  }

  std::mutex mu_;
  std::vector<std::string> opened;
  std::vector<uint32_t> accesses;
  std::vector<InputRecord> sent;
  std::vector<std::thread::id> threads;
  int failAfter = -1;  // SendInput fails once this many records were sent

 private:
  class Session final : public DesktopSession {
   public:
    explicit Session(FakeDesktop* d) : d_(d) {}
    Status SetThreadDesktop() override {
      std::lock_guard lk(d_->mu_);
      d_->threads.push_back(std::this_thread::get_id());
      return Ok();
    }
    Result<std::pair<int, int>> PrimaryDisplaySize() override { return std::pair<int, int>{d_->w_, d_->h_}; }
    Result<std::vector<uint8_t>> CopyScreen(int w, int h) override {
      std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint32_t p = Pixel(x, y);
          std::memcpy(&out[(static_cast<size_t>(y) * w + x) * 4], &p, 4);
        }
      return out;
    }
    Status SendInput(const InputRecord& r) override {
      std::lock_guard lk(d_->mu_);
      if (d_->failAfter >= 0 && static_cast<int>(d_->sent.size()) >= d_->failAfter)
        return Fail("Access is denied.");
      d_->sent.push_back(r);
      return Ok();
    }

   private:
    FakeDesktop* d_;
  };
  int w_, h_;
};

}  // namespace qmesh::daemon::sharing
