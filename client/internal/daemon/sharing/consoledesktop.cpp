#include "client/internal/daemon/sharing/consoledesktop.h"

#include <cstring>

#include "platform/capture/screen.h"
#include "platform/input/input.h"
#include "platform/wts/wts.h"

namespace qmesh::daemon::sharing {

namespace desk = platform::desktop;
namespace input = platform::input;

namespace {

class Session final : public DesktopSession {
 public:
  explicit Session(desk::HDESK h) : h_(std::move(h)) {}
  ~Session() override { (void)desk::CloseDesktop(h_); }

  Status SetThreadDesktop() override {
    if (auto st = desk::SetThreadDesktop(h_); !st) return Fail(Wrapf(st.error(), "SetThreadDesktop: {}", st.error()));
    return Ok();
  }

  // A display that cannot be asked is an error of its own, never a screen
  // of no size.
  Result<std::pair<int, int>> PrimaryDisplaySize() override { return input::GetScreenSize(); }

  // The screen context is a connection to the thread's display, the copy one
  // image of its root, rows top-down.
  Result<std::vector<uint8_t>> CopyScreen(int w, int h) override {
    auto screen = platform::capture::Screen::Open();
    if (!screen) return Fail(Wrapf(screen.error(), "GetDC: {}", screen.error()));
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    if (auto st = (*screen)->Grab(out.data(), w, h); !st) return Fail(Wrapf(st.error(), "BitBlt: {}", st.error()));
    for (size_t i = 3; i < out.size(); i += 4) out[i] = 0;  // the fourth byte as a screen copy leaves it
    return out;
  }

  Status SendInput(const InputRecord& record) override {
    input::INPUT in;
    static_assert(sizeof in == std::tuple_size_v<InputRecord>);
    std::memcpy(&in, record.data(), sizeof in);
    QM_TRY(const uint32_t n, input::SendInput({&in, 1}));
    if (n != 1) return Fail("no input was inserted");
    return Ok();
  }

 private:
  desk::HDESK h_;
};

class Platform final : public DesktopPlatform {
 public:
  Platform(DesktopOpener open, std::function<bool()> supported)
      : open_(std::move(open)), supported_(std::move(supported)) {}
  bool Supported() override { return supported_(); }
  Result<std::unique_ptr<DesktopSession>> OpenDesktop(const std::string& name, uint32_t access) override {
    auto h = open_(name, access);
    if (!h) return Fail(Wrapf(h.error(), "OpenDesktopW: {}", h.error()));
    return std::unique_ptr<DesktopSession>(new Session(std::move(*h)));
  }

 private:
  DesktopOpener open_;
  std::function<bool()> supported_;
};

// The service runs outside every user session: it reaches the desktops of
// the session at the console.
Result<desk::HDESK> openConsoleDesktop(const std::string& name, uint32_t access) {
  const uint32_t session = platform::wts::WTSGetActiveConsoleSessionId();
  if (session == platform::wts::kNoSession) return Fail("no console session");
  return desk::OpenSessionDesktopW(session, name, 0, false, access);
}

}  // namespace

std::shared_ptr<DesktopPlatform> NewConsoleDesktopPlatform() {
  return std::make_shared<Platform>(openConsoleDesktop, desk::DesktopsAvailable);
}

std::shared_ptr<DesktopPlatform> NewDesktopPlatform(DesktopOpener open) {
  return std::make_shared<Platform>(std::move(open), [] { return true; });
}

}  // namespace qmesh::daemon::sharing
