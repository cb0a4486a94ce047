/*
 * Holds the tray's dialogs and the staging of the script one of them needs. The approval prompt
 * opens a box and waits for it, and anything but a Yes counts as a denial. The password prompt
 * finds PowerShell, stages a small script, runs it under a deadline and cuts the answer out of its
 * output; parsePasswordPromptResult then turns that text into an action. A stop token ends the
 * waits early when the tray shuts down. The About box, the tray icon and a helper that takes the
 * host from a server URL complete the set.
 */
#include <sys/stat.h>


#include <fmt/format.h>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/staging.h"
#include "base/strings.h"
#include "client/internal/tray/tray.h"
#include "platform/dialogs/dialogs.h"
#include "platform/exec/exec.h"

namespace qmesh::tray {

namespace dlg = platform::dialogs;

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be local to this source file.
const char* const kPublisherName = "Quillmesh Ltd.";
const char* const kPublisherURL = "https://quillmesh.example";

// MB_DEFBUTTON2 makes No the default button, so a stray Enter denies. The system-modal, foreground
// and topmost flags keep the box in front of other windows.
std::shared_ptr<dlg::Box> openApprovalPrompt(const dlg::BoxOpener& open, const std::string& email) {
  const std::string who = email.empty() ? "an unknown user" : email;
  dlg::BoxSpec spec{kApprovalCaption,
                    fmt::format("{} wants to start a screen-share session.\n\nAllow remote viewing of your desktop?", who),
                    dlg::MB_YESNO | dlg::MB_ICONWARNING | dlg::MB_DEFBUTTON2 | dlg::MB_SYSTEMMODAL |
                        dlg::MB_SETFOREGROUND | dlg::MB_TOPMOST};
  return open(spec);
}

bool awaitApprovalPrompt(dlg::Box& box, std::chrono::milliseconds timeout, std::stop_token stop) {
  if (auto answer = box.WaitFor(timeout, stop)) return *answer == dlg::kIDYes;
  // This request's own box, never another with the same caption.
  box.Close();
  // Both ways of ending without an answer deny; the stop token only selects which reason is
  // logged.
  if (stop.stop_requested()) {
    base::Logf("[tray] approval prompt closed: the tray is ending — deny");
    return false;
  }
  // The cast drops fractions, so a timeout of 1500 ms is logged as 1s.
  base::Logf("[tray] approval prompt timed out after {} — auto-deny",
             fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  return false;
}

bool showApprovalPrompt(const dlg::BoxOpener& open, const std::string& email, std::chrono::milliseconds timeout,
                        std::stop_token stop) {
  // The temporary shared pointer lives until the end of the full expression, so the box stays
  // alive for the whole wait.
  return awaitApprovalPrompt(*openApprovalPrompt(open, email), timeout, stop);
}

Result<std::string> stagingDir() { return base::UserStagingDir(); }

// Returns the full path on success. Mode 0600 limits the file to its owner, and the unique
// temporary name keeps two writers of the same file from sharing one half-written temporary.
Result<std::string> stageFile(const std::string& name, const std::string& bytes) {
  QM_TRY(const std::string dir, stagingDir());
  const std::string path = base::JoinPath(dir, name);
  base::AtomicWrite opts;
  opts.mode = 0600;
  opts.unique_temp = true;
  if (auto st = base::WriteFileAtomic(path, bytes, opts); !st) return Fail(st.error());
  return path;
}

// The RESULT: marker lets the caller find the answer among other output. InputBox returns an empty
// string for Cancel, so Cancel and an empty answer look the same, as the prompt text tells the
// user.
const std::string& setPasswordScript() {
  static const std::string s =
      "Add-Type -AssemblyName Microsoft.VisualBasic\r\n"
      "$prompt = \"Type a new VNC-Auth password.`r`n`r`nType CLEAR to disable VNC-Auth (no password required to "
      "connect).`r`nClick Cancel - or leave the box empty - to keep the current setting.\"\r\n"
      "$r = [Microsoft.VisualBasic.Interaction]::InputBox($prompt, 'Quillmesh Screen Sharing', '')\r\n"
      "Write-Output (\"RESULT:\" + $r)\r\n";
  return s;
}

Result<std::string> stageSetPasswordScript() {
  // The leading bytes are the UTF-8 byte order mark; without it Windows PowerShell reads a script
  // in the system's ANSI code page.
  auto p = stageFile("Quillmesh-SetPassword.ps1", "\xEF\xBB\xBF" + setPasswordScript());
  if (!p) return Fail(Wrapf(p.error(), "stage InputBox script: {}", p.error().message()));
  return p;
}

// The search path is tried first, with "powershell" before "pwsh". The fixed location under
// SystemRoot is a fallback for when neither is found there, and is skipped if that variable is
// empty.
Result<std::string> resolveTrayPowerShell() {
  for (const char* name : {"powershell", "pwsh"})
    if (auto p = platform::exec::LookPath(name)) return *p;
  const std::string root = base::Getenv("SystemRoot");
  if (!root.empty()) {
    const std::string p = base::JoinPath(
        base::JoinPath(base::JoinPath(base::JoinPath(root, "System32"), "WindowsPowerShell"), "v1.0"),
        "powershell.exe");
    if (base::FileExists(p)) return p;
  }
  static const Error notExist("file does not exist");
  return Fail(Wrapf(notExist, "PowerShell not found: {}", notExist.message()));
}

// Blocks until the dialog is answered, the deadline passes or stop is requested, so it should run
// where waiting is acceptable.
Result<PasswordPrompt> promptScreenSharePassword(std::stop_token stop) {
  auto ps = resolveTrayPowerShell();
  if (!ps) return Fail(ps.error());
  auto script = stageSetPasswordScript();
  if (!script) return Fail(script.error());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), passwordPromptDeadline);
  // The tray's end closes the dialog too.
  std::stop_callback ending(stop, [&cancel] { cancel(); });
  platform::exec::Options opts;
  opts.ctx = ctx;
  auto out = platform::exec::Output(*ps,
                                    {"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                     "-ExecutionPolicy", "Bypass", "-File", *script},
                                    opts);
  // Must be read before cancel() below, which would end the context itself and make a normal
  // answer look expired.
  const bool expired = ctx.Err().has_value();
  cancel();
  // A stop cancels the same context as the deadline, so the token is what tells the two apart.
  // Both are tested before out.error, so that a helper ended early is reported by its cause.
  if (expired && stop.stop_requested()) return Fail(Errorf("InputBox closed: the tray is ending"));
  if (expired)
    return Fail(Errorf("InputBox timed out after {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(passwordPromptDeadline).count()));
  if (out.error) return Fail(Wrapf(*out.error, "InputBox helper failed: {}", out.error->message()));
  const size_t at = out.output.find("RESULT:");
  if (at == std::string::npos)
    return Fail(Errorf("InputBox helper returned no result marker: {}", base::GoQuote(out.output)));
  // Skips the seven characters of the marker and stops at the line end: "RESULT:abc\r\n" gives
  // "abc".
  std::string answer = out.output.substr(at + 7);
  answer = answer.substr(0, answer.find_first_of("\r\n"));
  // The cancelled flag stays false here, because Cancel arrives as an empty answer, which
  // parsePasswordPromptResult maps to NoChange.
  return PasswordPrompt{answer, false};
}

// Surrounding space is dropped before anything is compared, so " Clear " gives Clear and " abc "
// sets "abc". The word "clear" in any letter case is therefore reserved and cannot be set as a
// password.
std::pair<std::string, passwordPromptAction> parsePasswordPromptResult(const std::string& answer, bool cancelled) {
  if (cancelled) return {"", passwordPromptAction::NoChange};
  const std::string t = base::TrimSpaceCopy(answer);
  if (t.empty()) return {"", passwordPromptAction::NoChange};
  if (base::ToLower(t) == "clear") return {"", passwordPromptAction::Clear};
  return {t, passwordPromptAction::Set};
}

void ShowAboutPanel(const dlg::BoxOpener& open, const std::string& version, std::stop_token stop) {
  const std::string v = version.empty() ? "dev" : version;
  dlg::MessageBox(open,
                  {"About Quillmesh",
                   fmt::format("Quillmesh {}\n\nManaged WireGuard VPN platform\n{}\n\n{}", v, kPublisherName,
                               kPublisherURL),
                   dlg::MB_OK | dlg::MB_ICONINFORMATION},
                 stop);
}

void SetSystrayIcon(Tray& tray) { tray.SetIcon(SystemIcon()); }

// Works on plain text without validating the URL. A port is kept and a missing scheme is accepted,
// so "host:8443/x" gives "host:8443".
std::string hostOfServerURL(const std::string& url) {
  std::string host = url;
  if (auto at = host.find("://"); at != std::string::npos) host = host.substr(at + 3);
  if (auto slash = host.find('/'); slash != std::string::npos) host = host.substr(0, slash);
  return host;
}

}  // namespace qmesh::tray
