/*
 * Words pending firewall requests for the user and delivers them as a Windows toast, by running
 * PowerShell, or as one log line. ChooseNotifier settles which, by looking up the PowerShell
 * program once. The toast texts travel in two environment variables that a fixed script joins into
 * XML, so they are escaped beforehand. The toast notifier remembers the failures it has returned,
 * and its caller hears of each one once per rule.
 */
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/clientfw/consent/consent.h"
#include "platform/exec/exec.h"

namespace qmesh::clientfw::consent {

// Processes outside any login session (services) count as session 0, where
// Windows runs its services and no toast can be shown.
Result<uint32_t> ProcessSession() {
  auto text = base::ReadFile("/proc/self/sessionid");
  if (!text) return Fail(text.error());
  const std::string v(base::TrimSpace(*text));
  try {
    const unsigned long id = std::stoul(v);
    // Linux gives 4294967295 for a process without a login session. That value, and larger ones
    // that the cast would cut short, become 0.
    return id >= 0xFFFFFFFFul ? 0u : static_cast<uint32_t>(id);
  } catch (...) {
    return Failf("ProcessIdToSessionId: unexpected session id {}", base::GoQuote(v));
  }
}

const char* const toastScript =
    "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType=WindowsRuntime] "
    "| Out-Null\n"
    "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom, ContentType=WindowsRuntime] | Out-Null\n"
    "$xml = '<toast><visual><binding template=\"ToastText02\"><text id=\"1\">' + $env:QMESH_FW_TITLE + "
    "'</text><text id=\"2\">' + $env:QMESH_FW_BODY + '</text></binding></visual></toast>'\n"
    "$doc = New-Object Windows.Data.Xml.Dom.XmlDocument; $doc.LoadXml($xml)\n"
    "$toast = New-Object Windows.UI.Notifications.ToastNotification $doc\n"
    "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(\"Quillmesh\").Show($toast)\n";

// Goes once through the original text, so the ampersands it adds are not escaped again. Quotes
// pass unchanged, which suits text between tags but not attribute values.
std::string EscapeXML(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

std::string PendingNotification::Title() const { return "Quillmesh firewall"; }

std::string PendingNotification::Body() const {
  if (Consolidated) {
    return fmt::format("{} pending firewall request{} \u2014 review in the Quillmesh tray.", ConsolidatedCount,
                       ConsolidatedCount == 1 ? "" : "s");
  }
  return fmt::format("Allow {} to reach port {}/{}? Open the Quillmesh tray to respond.",
                     PeerName.empty() ? "an unknown peer" : PeerName, Port, Proto);
}

Status WindowsNotifier::Notify(const base::Context& ctx, const PendingNotification& n) {
  const auto& lookup = services_.sessionLookup;
  // Only a lookup that succeeds with 0 holds the toast back; if it is absent or fails, the toast
  // is still tried.
  if (auto session = lookup ? lookup() : Result<uint32_t>(Fail("no session lookup")); session && *session == 0) {
    return Ok();
  }
  std::optional<Error> failure;
  // An ended context starts no process, but its error goes through the same once-per-rule check as
  // a failed run.
  if (ctx.Done()) {
    failure = Wrapf(*ctx.Err(), "powershell toast: {}: ", ctx.Err()->message());
  } else {
    platform::exec::Options opts;
    opts.ctx = ctx;
    opts.no_window = false;
    opts.env["QMESH_FW_TITLE"] = EscapeXML(n.Title());
    opts.env["QMESH_FW_BODY"] = EscapeXML(n.Body());
    auto out = platform::exec::CombinedOutput(services_.powershell,
                                              {"-NoProfile", "-NonInteractive", "-Command", toastScript}, opts);
    if (out.ok()) return Ok();
    failure = Wrapf(*out.error, "powershell toast: {}: {}", out.error->message(), base::TrimSpace(out.output));
  }
  std::lock_guard lk(logMu_);
  if (!loggedErrors_) loggedErrors_.emplace();
  // The key is the rule and the whole message, such as "r1|powershell toast: exit status 1: ".
  // insert returns false for a pair seen before, and that repeat counts as success. The mutex is
  // needed because notifications can run on several tasks at once.
  if (!loggedErrors_->insert(n.RuleID + "|" + failure->message()).second) return Ok();
  return Fail(*failure);
}

Status LogNotifier::Notify(const base::Context&, const PendingNotification& n) {
  if (!Logger) return Ok();
  if (n.Consolidated) {
    Logger(fmt::format("[firewall-notify] {} pending firewall request(s) \u2014 review in tray", n.ConsolidatedCount));
  } else {
    Logger(fmt::format("[firewall-notify] pending rule {}: {} -> {}/{}", n.RuleID, n.PeerName, n.Port, n.Proto));
  }
  return Ok();
}

std::shared_ptr<Notifier> ChooseNotifier(ToastServices services, LoggerFunc fallback) {
  if (platform::exec::LookPath(services.powershell)) return std::make_shared<WindowsNotifier>(std::move(services));
  if (!fallback) fallback = [](const std::string& line) { base::LogLine(line); };
  return std::make_shared<LogNotifier>(std::move(fallback));
}

std::shared_ptr<Notifier> DefaultNotifier() { return ChooseNotifier({}); }

}  // namespace qmesh::clientfw::consent
