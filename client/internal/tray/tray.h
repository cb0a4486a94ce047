// What both trays share: the firewall section (rule rows with Retry, the
// enforcement item, the banner) rendered from one state record through a
// cache so that only changes reach the menu; the screen-share approval box;
// the password dialog; the About box and the system's icon.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "platform/dialogs/dialogs.h"
#include "platform/tray/tray.h"

namespace qmesh::tray {

using platform::tray::Item;
using platform::tray::Tray;

// An immutable string replaced and read as a whole across tasks; the empty
// string is stored as no value.
class AtomicString {
 public:
  void store(const std::string& s) {
    v_.store(s.empty() ? nullptr : std::make_shared<const std::string>(s));
  }
  std::string load() const {
    auto p = v_.load();
    return p ? *p : std::string();
  }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

enum class TriState { Unknown, False, True };

// ---- Firewall section -------------------------------------------------------

struct firewallRuleItem {
  std::string ruleId, peerName;
  int64_t port = 0;
  std::string proto, status, lastError;
};

struct FirewallState {
  bool enabled = false;
  std::string killswitch;
  std::vector<firewallRuleItem> rules;
};

inline constexpr int kFirewallRows = 20;

struct firewallSlot {
  Item* row = nullptr;
  Item* retry = nullptr;
  AtomicString ruleID, status;
  std::string lastRowTitle;
  bool lastRowVisible = false;
  TriState rowChecked = TriState::Unknown;
  TriState rowEnabled = TriState::Unknown;
  bool lastRetryVisible = false;
};

struct firewallRenderCache {
  std::string parentTitle;
  bool parentVisible = false;
  TriState killswitchChecked = TriState::Unknown;
  std::string bannerTitle, bannerTooltip;
  bool bannerVisible = false;
};

struct FirewallMenu {
  Item* parent = nullptr;
  std::vector<std::unique_ptr<firewallSlot>> rows;
  Item* enforcement = nullptr;
  Item* banner = nullptr;
};

// Builds the section at the current end of the menu.
FirewallMenu initFirewallMenu(Tray& tray);
// `killswitch` (the shared value of the tray application) may be null.
void renderFirewallSection(const FirewallState& st, FirewallMenu& menu, AtomicString* killswitch,
                           firewallRenderCache& cache);
void hideFirewallSection(FirewallMenu& menu, firewallRenderCache& cache);
void hideFirewallSlot(firewallSlot& slot);

bool shouldSetChecked(TriState& remembered, bool want);
bool shouldSetVisible(bool& remembered, bool want);
bool shouldSetTitle(std::string& remembered, const std::string& want);
void setKillswitchChecked(Item* item, TriState& remembered, bool want);
void setRowChecked(Item* item, TriState& remembered, bool want);
void setRowEnabled(Item* item, TriState& remembered, bool want);
void setActionVisible(Item* item, bool& remembered, bool want);

bool firewallEffectiveAllow(const std::string& status);
// The row click's action for a status, or "" for none.
std::string firewallToggleDecision(const std::string& status);
bool firewallSupportsToggle(const std::string& status);
std::string firewallRowLabel(const std::string& rule_id, const std::string& peer, int64_t port,
                             const std::string& proto, const std::string& status, const std::string& last_error);
std::string firewallStatusSuffix(const std::string& status, const std::string& last_error);
std::string shortFirewallError(const std::string& text);

// What a tray does with the section's clicks. A row click with an action
// calls decide (rule, status, action); without one, ignoredRow; likewise for
// Retry; the enforcement item calls killswitch. Each runs on the tray's
// click dispatcher.
struct FirewallClickHandlers {
  std::function<void(int slot, const std::string& rule, const std::string& status, const std::string& action)> decide;
  std::function<void(int slot, const std::string& rule, const std::string& status)> ignoredRow;
  std::function<void(int slot, const std::string& rule)> retry;
  std::function<void(int slot, const std::string& rule, const std::string& status)> ignoredRetry;
  std::function<void()> killswitch;
};
void wireFirewallClicks(FirewallMenu& menu, FirewallClickHandlers h);

// ---- Prompts ----------------------------------------------------------------

inline constexpr const char* kApprovalCaption = "Quillmesh - Screen Share Request";
// Asks (in a box opened with `open`) whether the administrator may view the
// desktop; false (deny) when not answered Yes within `timeout` (or before
// `stop`), after closing the box it opened.
bool showApprovalPrompt(const platform::dialogs::BoxOpener& open, const std::string& email,
                        std::chrono::milliseconds timeout, std::stop_token stop = {});
// The same in two steps, for requests that come together: each box is
// opened in the order of its request (so the newest is placed on top of
// the others) and then waited for on a task of its own.
std::shared_ptr<platform::dialogs::Box> openApprovalPrompt(const platform::dialogs::BoxOpener& open,
                                                           const std::string& email);
bool awaitApprovalPrompt(platform::dialogs::Box& box, std::chrono::milliseconds timeout, std::stop_token stop = {});

enum class passwordPromptAction { NoChange = 0, Clear = 1, Set = 2 };
struct PasswordPrompt {
  std::string answer;
  bool cancelled = false;
};
// Ends early (as a time-out) at `stop`.
Result<PasswordPrompt> promptScreenSharePassword(std::stop_token stop = {});
std::pair<std::string, passwordPromptAction> parsePasswordPromptResult(const std::string& answer, bool cancelled);
Result<std::string> stageSetPasswordScript();
Result<std::string> resolveTrayPowerShell();
// The InputBox script's text (the powershell stand-in recognises it).
const std::string& setPasswordScript();
// How long the password dialog may stay open.
inline constexpr std::chrono::milliseconds passwordPromptDeadline{30'000};

// The staging folder of the scripts and the icon: the signed-in user's own
// (base::UserStagingDir).
Result<std::string> stagingDir();
// Writes name in the staging folder owner-only through a fresh file renamed
// over the name; a folder that others may write without the sticky bit is
// refused.
Result<std::string> stageFile(const std::string& name, const std::string& bytes);

// Shows the About box (opened with `open`); returns when it is closed (or at `stop`).
void ShowAboutPanel(const platform::dialogs::BoxOpener& open, const std::string& version, std::stop_token stop = {});
extern const char* const kPublisherName;
extern const char* const kPublisherURL;

// The system's icon: a Windows icon file with 16, 32 and 48 pixel images.
const std::string& SystemIcon();
void SetSystrayIcon(Tray& tray);

// "%s (%s)" rows' host: after the first "://", cut before the next "/".
std::string hostOfServerURL(const std::string& url);

}  // namespace qmesh::tray
