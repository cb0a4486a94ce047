// The records the service, the worker and the tray exchange about screen
// sharing, with their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace qmesh::screenshareapi {

// The VNC listener's state as the worker reports it.
struct ScreenShareStatus {
  bool Enabled = false;
  std::string BindIP;
  int64_t Port = 0;
  int64_t ActiveConnections = 0;
  std::string Password;  // empty: the listener asks for no password

  bool operator==(const ScreenShareStatus&) const = default;
};

using TrayActionType = std::string;
inline constexpr std::string_view TrayActionEnable = "screenshare-enable";
inline constexpr std::string_view TrayActionDisable = "screenshare-disable";
inline constexpr std::string_view TrayActionPasswordChanged = "screenshare-password-changed";
inline constexpr std::string_view TrayActionApprovalRequest = "screenshare-approval-request";

// One queued instruction for the tray or the worker.
struct TrayAction {
  TrayActionType Type;
  std::string RequestID;
  std::string UserEmail;  // for an approval request: the asking administrator

  bool operator==(const TrayAction&) const = default;
};

// An administrator's request waiting for the local user.
struct PendingRequestSnapshot {
  std::string RequestID;
  std::string FromAdminEmail;
  base::SystemTime ReceivedAt{};
};

// {"enabled":…,"bindIp":…,"port":…,"activeConnections":…,"password":…}
// with "bindIp", "port" and "password" left out when empty.
base::Json ToJson(const ScreenShareStatus& s);
base::Json ToJson(const TrayAction& a);
// "receivedAt" in local time with its offset.
base::Json ToJson(const PendingRequestSnapshot& p);

// Decoding as Go's decoder fills a struct: absent keys stay zero, keys match
// case-insensitively, a value of the wrong type is an error.
Result<ScreenShareStatus> StatusFromJson(const base::Json& j);
Result<TrayAction> TrayActionFromJson(const base::Json& j);

}  // namespace qmesh::screenshareapi
