// ScreenShareHost: at most one running VNC server at a time, built over the
// process-wide capture and input factories; started on an address, stopped,
// its password swapped while it runs, its state reported.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/internal/screenshareapi/screenshareapi.h"
#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

using CaptureFactory = std::function<Result<std::shared_ptr<Capture>>()>;
using InputFactory = std::function<Result<std::shared_ptr<Input>>()>;

// Replace the process-wide factories (no lock: call before any start).
void OverrideCaptureFactory(CaptureFactory f);
void OverrideInputFactory(InputFactory f);

class ScreenShareHost {
 public:
  ~ScreenShareHost();
  ScreenShareHost(const ScreenShareHost&) = delete;
  ScreenShareHost& operator=(const ScreenShareHost&) = delete;

  // Returns once the listener is bound; a bind failure fails the start and
  // leaves the host disabled.
  qmesh::Status Start(const std::string& bindIP, int port, const std::string& password);
  qmesh::Status Stop();
  screenshareapi::ScreenShareStatus SetPassword(const std::string& password);
  screenshareapi::ScreenShareStatus Status();

 private:
  friend std::unique_ptr<ScreenShareHost> NewScreenShareHostWithPrefix(std::string prefix);
  explicit ScreenShareHost(std::string prefix) : logPrefix_(std::move(prefix)) {}
  screenshareapi::ScreenShareStatus statusLocked();
  struct Listener;

  std::mutex mu_;
  std::shared_ptr<Server> server_;
  std::string bindIP_;
  int port_ = 0;
  std::string password_;
  bool enabled_ = false;
  std::shared_ptr<Listener> stopped_;
  std::string logPrefix_;
};

std::unique_ptr<ScreenShareHost> NewScreenShareHostWithPrefix(std::string prefix);

// "host:port", the host in brackets when it is an IPv6 address.
std::string ListenAddress(const std::string& bindIP, int port);

}  // namespace qmesh::vnc
