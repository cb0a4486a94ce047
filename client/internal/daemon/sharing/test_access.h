// The tests' window on a screen-share controller's own steps, which no other
// file of the service calls; only tests include it.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/daemon/sharing/sharing.h"

namespace qmesh::daemon::sharing {

// Static forwarders without state of their own: each passes its arguments to the member of the
// same name on the controller it is given, so a test acts on the live object and sees its real
// results.
class ScreenShareTestAccess {
 public:
  static std::string screenShareEnableSource(ScreenShare& s) { return s.screenShareEnableSource(); }
  static bool screenShareWanted(ScreenShare& s) { return s.screenShareWanted(); }
  static void reissueEnableIfWanted(ScreenShare& s, const std::string& reason) { s.reissueEnableIfWanted(reason); }
  static void resetScreenShareIntentReissues(ScreenShare& s) { s.resetScreenShareIntentReissues(); }
  static void appendTrayAction(ScreenShare& s, std::string_view type, const std::string& request_id,
                               const std::string& email) {
    s.appendTrayAction(type, request_id, email);
  }
  static std::vector<TrayAction> drainTrayActions(ScreenShare& s) { return s.drainTrayActions(); }
  static std::vector<TrayAction> drainWorkerActions(ScreenShare& s) { return s.drainWorkerActions(); }
  static size_t pendingWorkerActionCount(ScreenShare& s) { return s.pendingWorkerActionCount(); }
  static void extendStayWindow(ScreenShare& s) { s.extendStayWindow(); }
  static void invalidateStayWindow(ScreenShare& s) { s.invalidateStayWindow(); }
  static bool stayWindowOpen(ScreenShare& s) { return s.stayWindowOpen(); }
  static int viewerWatchersRunning(const ScreenShare& s) { return s.viewerWatchersRunning(); }
  // Runs the watcher on the calling thread and returns only when it does. A test that needs it
  // running in the background must supply a thread, and keep the stop source to end it.
  static void screenShareAutoStartWatcher(ScreenShare& s, std::stop_token stop) {
    s.screenShareAutoStartWatcher(std::move(stop));
  }
  // Goes through the controller's own member, not the free function of the same name that takes a
  // platform.
  static Result<SystemCaptureResult> systemCapture(ScreenShare& s, const std::string& desktop) {
    return s.systemCapture(desktop);
  }
};

}  // namespace qmesh::daemon::sharing
