#include "client/internal/screenshareapi/screenshareapi.h"

namespace qmesh::screenshareapi {

base::Json ToJson(const ScreenShareStatus& s) {
  base::Json j = base::Json::object();
  j["enabled"] = s.Enabled;
  if (!s.BindIP.empty()) j["bindIp"] = s.BindIP;
  if (s.Port != 0) j["port"] = s.Port;
  j["activeConnections"] = s.ActiveConnections;
  if (!s.Password.empty()) j["password"] = s.Password;
  return j;
}

base::Json ToJson(const TrayAction& a) {
  base::Json j = base::Json::object();
  j["type"] = a.Type;
  if (!a.RequestID.empty()) j["requestId"] = a.RequestID;
  if (!a.UserEmail.empty()) j["userEmail"] = a.UserEmail;
  return j;
}

base::Json ToJson(const PendingRequestSnapshot& p) {
  base::Json j = base::Json::object();
  j["requestId"] = p.RequestID;
  j["fromAdminEmail"] = p.FromAdminEmail;
  j["receivedAt"] = base::FormatRFC3339Nano(p.ReceivedAt, false);
  return j;
}

Result<ScreenShareStatus> StatusFromJson(const base::Json& j) {
  base::JsonFields f(j, "screenshareapi.ScreenShareStatus");
  ScreenShareStatus s;
  s.Enabled = f.Bool("enabled");
  s.BindIP = f.Str("bindIp");
  s.Port = f.Int("port");
  s.ActiveConnections = f.Int("activeConnections");
  s.Password = f.Str("password");
  QM_CHECK(f.status());
  return s;
}

Result<TrayAction> TrayActionFromJson(const base::Json& j) {
  base::JsonFields f(j, "screenshareapi.TrayAction");
  TrayAction a;
  a.Type = f.Str("type");
  a.RequestID = f.Str("requestId");
  a.UserEmail = f.Str("userEmail");
  QM_CHECK(f.status());
  return a;
}

}  // namespace qmesh::screenshareapi
