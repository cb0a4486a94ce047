/*
 * Turns screen-share records into JSON and back. Two field tables, each built once on first use,
 * drive both directions for the status and the tray action, so a key is spelled in one place for
 * writing and reading. A pending request has no table here: it is encoded key by key and not
 * decoded.
 */
#include "client/internal/screenshareapi/screenshareapi.h"

#include "base/json_table.h"

namespace qmesh::screenshareapi {

namespace {

const base::JsonTable<ScreenShareStatus>& statusTable() {
  // The trailing true marks a key that is left out when its value is empty or zero. A default
  // status therefore encodes as {"enabled":false,"activeConnections":0}.
  static const auto t = base::JsonTable<ScreenShareStatus>("screenshareapi.ScreenShareStatus")
                            .Bool("enabled", &ScreenShareStatus::Enabled)
                            .Str("bindIp", &ScreenShareStatus::BindIP, true)
                            .Int("port", &ScreenShareStatus::Port, true)
                            .Int("activeConnections", &ScreenShareStatus::ActiveConnections)
                            .Str("password", &ScreenShareStatus::Password, true);
  return t;
}

const base::JsonTable<TrayAction>& trayActionTable() {
  static const auto t = base::JsonTable<TrayAction>("screenshareapi.TrayAction")
                            .Str("type", &TrayAction::Type)
                            .Str("requestId", &TrayAction::RequestID, true)
                            .Str("userEmail", &TrayAction::UserEmail, true);
  return t;
}

}  // namespace

base::Json ToJson(const ScreenShareStatus& s) { return statusTable().Encode(s); }

base::Json ToJson(const TrayAction& a) { return trayActionTable().Encode(a); }

base::Json ToJson(const PendingRequestSnapshot& p) {
  base::Json j = base::Json::object();
  j["requestId"] = p.RequestID;
  j["fromAdminEmail"] = p.FromAdminEmail;
  // Trailing zeros of the fraction are dropped, so .120 is written as .12.
  j["receivedAt"] = base::FormatRFC3339Nano(p.ReceivedAt, false);
  return j;
}

Result<ScreenShareStatus> StatusFromJson(const base::Json& j) { return statusTable().Read(j); }

Result<TrayAction> TrayActionFromJson(const base::Json& j) { return trayActionTable().Read(j); }

}  // namespace qmesh::screenshareapi
