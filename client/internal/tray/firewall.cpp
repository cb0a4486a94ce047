/*
 * Builds the firewall part of the tray menu, renders each state record into it, and turns clicks
 * back into actions. The items are created once, hidden and in a fixed number; a render then only
 * retitles, ticks, enables, shows or hides them. Each such change first passes a remembered value,
 * so an unchanged state makes no menu calls. Rendering also stores each row's rule id and status
 * in its slot, and the click handlers read them there, because they run apart from the render. The
 * status string alone decides a row's tick, whether it can be clicked, its label suffix and the
 * action of a click.
 */
#include <fmt/format.h>

#include "client/internal/clientfw/clientfw.h"
#include "client/internal/tray/tray.h"

namespace qmesh::tray {

// Every visibility flag in the slots and the render cache starts as false, so each item that has
// one must be hidden here. An item left showing would match a remembered "hidden" and a later hide
// call would be skipped.
FirewallMenu initFirewallMenu(Tray& tray) {
  FirewallMenu m;
  m.parent = tray.AddMenuItem("Firewall rules", "Firewall rules managed by Quillmesh");
  m.parent->Hide();
  for (int i = 0; i < kFirewallRows; ++i) {
    // Slots live on the heap so their addresses survive growth of the vector and a move of the
    // menu; wireFirewallClicks captures these raw pointers.
    auto slot = std::make_unique<firewallSlot>();
    slot->row = m.parent->AddSubMenuItemCheckbox("", "", false);
    slot->row->Hide();
    slot->retry = slot->row->AddSubMenuItem(
        "Retry", "Re-trigger the firewall driver to apply this rule. Useful after fixing an apply-failed error.");
    slot->retry->Hide();
    m.rows.push_back(std::move(slot));
  }
  // The initial tick is provisional: the remembered state starts as Unknown, so the first render
  // of an enabled section sets the tick whatever it is.
  m.enforcement = m.parent->AddSubMenuItemCheckbox(
      "Enforce Quillmesh-approved firewall rules",
      "When checked, Quillmesh enforces the firewall rules you've approved on this device. Uncheck to remove them "
      "immediately; re-check to re-apply on the next reconcile tick.",
      true);
  // The banner is a top-level item, not a child of the parent, so hiding the parent does not hide
  // it and hideFirewallSection handles both.
  m.banner = tray.AddMenuItem("", "");
  m.banner->Disable();
  m.banner->Hide();
  return m;
}

// Records the wanted value and tells the caller whether to touch the menu. Unknown equals neither
// True nor False, so the first call returns true; a repeat with the same value returns false.
bool shouldSetChecked(TriState& remembered, bool want) {
  const TriState w = want ? TriState::True : TriState::False;
  if (remembered == w) return false;
  remembered = w;
  return true;
}

bool shouldSetVisible(bool& remembered, bool want) {
  if (remembered == want) return false;
  remembered = want;
  return true;
}

bool shouldSetTitle(std::string& remembered, const std::string& want) {
  if (remembered == want) return false;
  remembered = want;
  return true;
}

// The remembered value is updated before the item is touched, so a tick changed elsewhere goes
// unnoticed until the wanted value itself changes.
void setKillswitchChecked(Item* item, TriState& remembered, bool want) {
  if (!shouldSetChecked(remembered, want)) return;
  want ? item->Check() : item->Uncheck();
}
void setRowChecked(Item* item, TriState& remembered, bool want) { setKillswitchChecked(item, remembered, want); }
void setRowEnabled(Item* item, TriState& remembered, bool want) {
  if (!shouldSetChecked(remembered, want)) return;
  want ? item->Enable() : item->Disable();
}
void setActionVisible(Item* item, bool& remembered, bool want) {
  if (!shouldSetVisible(remembered, want)) return;
  want ? item->Show() : item->Hide();
}

void hideFirewallSlot(firewallSlot& slot) {
  setActionVisible(slot.retry, slot.lastRetryVisible, false);
  setActionVisible(slot.row, slot.lastRowVisible, false);
}

// Clearing the ids and statuses matters as much as hiding: a click that arrives late then finds an
// empty id and goes to the ignored handlers instead of acting on an old rule. Titles stay cached,
// since the items keep their text while hidden.
void hideFirewallSection(FirewallMenu& menu, firewallRenderCache& cache) {
  setActionVisible(menu.parent, cache.parentVisible, false);
  setActionVisible(menu.banner, cache.bannerVisible, false);
  for (auto& slot : menu.rows) {
    hideFirewallSlot(*slot);
    slot->ruleID.store("");
    slot->status.store("");
  }
}

void renderFirewallSection(const FirewallState& st, FirewallMenu& menu, AtomicString* killswitch,
                           firewallRenderCache& cache) {
  if (!st.enabled) {
    hideFirewallSection(menu, cache);
    return;
  }
  setActionVisible(menu.parent, cache.parentVisible, true);
  // Counts over all rules, not just those that get a row: 25 pending rules give "Firewall rules
  // (25 pending)" above 20 rows.
  int pending = 0;
  for (const auto& r : st.rules)
    if (r.status == "pending") ++pending;
  const std::string title = pending == 0 ? "Firewall rules" : fmt::format("Firewall rules ({} pending)", pending);
  if (shouldSetTitle(cache.parentTitle, title)) menu.parent->SetTitle(title);

  // Rule j goes to row j, so a row may stand for a different rule after each render. Rows past the
  // end of the list are emptied and hidden, and rules past the last row are not shown.
  for (size_t j = 0; j < menu.rows.size(); ++j) {
    firewallSlot& slot = *menu.rows[j];
    if (j < st.rules.size()) {
      const auto& r = st.rules[j];
      slot.ruleID.store(r.ruleId);
      slot.status.store(r.status);
      const std::string label = firewallRowLabel(r.ruleId, r.peerName, r.port, r.proto, r.status, r.lastError);
      // The title is set before the row is shown, so a reused row does not appear with its former
      // rule's text.
      if (shouldSetTitle(slot.lastRowTitle, label)) slot.row->SetTitle(label);
      setActionVisible(slot.row, slot.lastRowVisible, true);
      setRowChecked(slot.row, slot.rowChecked, firewallEffectiveAllow(r.status));
      setRowEnabled(slot.row, slot.rowEnabled, firewallSupportsToggle(r.status));
      setActionVisible(slot.retry, slot.lastRetryVisible, r.status == "apply-failed");
    } else {
      slot.ruleID.store("");
      slot.status.store("");
      hideFirewallSlot(slot);
    }
  }

  if (killswitch) killswitch->store(st.killswitch);
  // Any value but "off" counts as enforcing, the empty string included.
  setKillswitchChecked(menu.enforcement, cache.killswitchChecked, st.killswitch != "off");
  if (st.killswitch == "off") {
    const std::string title2 = "(Quillmesh firewall management OFF)";
    const std::string tip =
        "Quillmesh is not enforcing your org admin's port-access rules on this device. Re-enable to apply them again.";
    if (shouldSetTitle(cache.bannerTitle, title2)) menu.banner->SetTitle(title2);
    if (shouldSetTitle(cache.bannerTooltip, tip)) menu.banner->SetTooltip(tip);
    setActionVisible(menu.banner, cache.bannerVisible, true);
  } else {
    setActionVisible(menu.banner, cache.bannerVisible, false);
  }
}

bool firewallEffectiveAllow(const std::string& status) { return status == "approved" || status == "auto-applied"; }

// The action follows from the status, not from the item's tick. For example, "pending" is unticked
// and gives "approve", while "auto-applied" is ticked and gives "revoke". A status not listed,
// such as "apply-failed", gives "", which disables the row through firewallSupportsToggle and
// sends a click to ignoredRow.
std::string firewallToggleDecision(const std::string& status) {
  if (status == "pending") return "approve";
  if (status == "approved" || status == "auto-applied") return "revoke";
  if (status == "denied") return "un-deny";
  return "";
}

bool firewallSupportsToggle(const std::string& status) { return !firewallToggleDecision(status).empty(); }

std::string firewallStatusSuffix(const std::string& status, const std::string& last_error) {
  if (status == "denied") return "[DENIED]";
  if (status == "pending") return "";
  if (status == "approved") return "[APPROVED]";
  if (status == "apply-failed") {
    const std::string s = shortFirewallError(last_error);
    return s.empty() ? "[FAILED]" : "[FAILED: " + s + "]";
  }
  if (status == "auto-applied") return "[AUTO]";
  if (status == "suppressed-by-killswitch") return "[OFF]";
  // A status unknown here is shown as it came, so "foo" becomes "[foo]".
  return "[" + status + "]";
}

// The rule id is accepted but left out of the label. Port 22, "tcp", peer "laptop" and status
// "approved" give "22/tcp <- laptop  [APPROVED]"; a pending rule has no suffix, so the two
// separating spaces are dropped as well.
std::string firewallRowLabel(const std::string&, const std::string& peer, int64_t port, const std::string& proto,
                             const std::string& status, const std::string& last_error) {
  std::string label = fmt::format("{}/{} <- {}", port, proto, peer);
  const std::string suffix = firewallStatusSuffix(status, last_error);
  if (!suffix.empty()) label += "  " + suffix;
  return label;
}

// The firewall component's short label follows the same rule and limit.
std::string shortFirewallError(const std::string& text) { return clientfw::ShortDriverError(text); }

// The callbacks share one copy of the handlers, which lives as long as any of them. They hold
// plain pointers to the slots, so the menu must outlive them. The two ignored handlers may be left
// empty; decide, retry and killswitch are called unchecked and must be set.
void wireFirewallClicks(FirewallMenu& menu, FirewallClickHandlers h) {
  auto shared = std::make_shared<FirewallClickHandlers>(std::move(h));
  for (size_t j = 0; j < menu.rows.size(); ++j) {
    firewallSlot* slot = menu.rows[j].get();
    const int n = static_cast<int>(j);
    slot->row->OnClicked([slot, n, shared] {
      // Loaded at click time, so the click acts on what the row holds now rather than what it held
      // when wired.
      const std::string id = slot->ruleID.load(), status = slot->status.load();
      const std::string action = firewallToggleDecision(status);
      if (id.empty() || action.empty()) {
        if (shared->ignoredRow) shared->ignoredRow(n, id, status);
        return;
      }
      shared->decide(n, id, status, action);
    });
    slot->retry->OnClicked([slot, n, shared] {
      const std::string id = slot->ruleID.load(), status = slot->status.load();
      // Checked again because the status may have moved on between the showing of Retry and the
      // click.
      if (id.empty() || status != "apply-failed") {
        if (shared->ignoredRetry) shared->ignoredRetry(n, id, status);
        return;
      }
      shared->retry(n, id);
    });
  }
  menu.enforcement->OnClicked([shared] { shared->killswitch(); });
}

}  // namespace qmesh::tray
