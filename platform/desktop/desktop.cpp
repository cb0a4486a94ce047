#include "platform/desktop/desktop.h"

#include <unistd.h>

#include "platform/wts/wts.h"

namespace qmesh::platform::desktop {

namespace {

thread_local std::optional<Desktop> thread_desktop;

Result<uint32_t> OwnSession() { return wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid())); }

Result<HDESK> Open(uint32_t session, const std::string& name) {
  QM_TRY(const wts::DesktopDisplay d, wts::SessionDesktopDisplay(session, name));
  return std::make_shared<Desktop>(Desktop{session, name, d.display, d.xauthority});
}

}  // namespace

Result<HDESK> OpenInputDesktop(uint32_t, bool, uint32_t) {
  QM_TRY(const uint32_t session, OwnSession());
  QM_TRY(const base::Json answer, wts::BrokerCall({{"op", "input-desktop"}, {"session", session}}));
  const auto it = answer.find("desktop");
  if (it == answer.end() || !it->is_string()) return Fail("session broker: malformed answer");
  return Open(session, it->get<std::string>());
}

Result<HDESK> OpenDesktopW(const std::string& name, uint32_t, bool, uint32_t) {
  QM_TRY(const uint32_t session, OwnSession());
  return Open(session, name);
}

Status SetThreadDesktop(const HDESK& desk) {
  if (!desk) return Fail("The handle is invalid.");
  thread_desktop = *desk;
  return Ok();
}

std::optional<Desktop> ThreadDesktop() { return thread_desktop; }

Status CloseDesktop(HDESK& desk) {
  if (!desk) return Fail("The handle is invalid.");
  desk.reset();
  return Ok();
}

Result<std::string> GetUserObjectInformationW(const HDESK& desk, uint32_t index) {
  if (!desk) return Fail("The handle is invalid.");
  if (index != kUOIName) return Fail("The parameter is incorrect.");
  return desk->name;
}

DesktopSwitchEvents::DesktopSwitchEvents(std::function<void(uint32_t, const std::string&)> fn)
    : sub_([fn = std::move(fn)](const wts::BrokerEvent& ev) {
        if (ev.kind == "desktop") fn(ev.session, ev.desktop);
      }) {}

}  // namespace qmesh::platform::desktop
