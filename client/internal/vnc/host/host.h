// ScreenShareHost: at most one running VNC server at a time, built over the
// capture and input factories it is given; started on an address, stopped,
// its password swapped while it runs, its state reported.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/internal/screenshareapi/screenshareapi.h"
#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

using CaptureFactory = std::function<Result<std::shared_ptr<Capture>>()>;
using InputFactory = std::function<Result<std::shared_ptr<Input>>()>;

// Where every start of a host takes its capture and input from; an empty
// factory stands for the platform's own.
struct HostOptions {
  CaptureFactory capture;
  InputFactory input;
  // A capture whose picture is not there yet (no size: a compositor that has
  // not answered yet) is waited for this long, looked at every step, before
  // the start fails with ErrCaptureNotUp: a listener is only ever opened on
  // a capture a viewer can be served from.
  std::chrono::milliseconds captureWait{15000};
  std::chrono::milliseconds captureWaitStep{250};
  // The platform's calls of each server made; a member left empty is the
  // platform's own (SystemServices()).
  Services services;
};

// A start whose capture still had no picture after the wait, or whose
// capture could not be made for want of one, fails with an error that Is()
// ErrCaptureNotUp (capture.h).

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
  friend std::unique_ptr<ScreenShareHost> NewScreenShareHostWithPrefix(std::string prefix, HostOptions options);
  ScreenShareHost(std::string prefix, HostOptions options);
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
  const CaptureFactory captureFactory_;
  const InputFactory inputFactory_;
  const Services services_;
  const std::chrono::milliseconds captureWait_, captureWaitStep_;
};

std::unique_ptr<ScreenShareHost> NewScreenShareHostWithPrefix(std::string prefix, HostOptions options = {});

// "host:port", the host in brackets when it is an IPv6 address.
std::string ListenAddress(const std::string& bindIP, int port);

}  // namespace qmesh::vnc
