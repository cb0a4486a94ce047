// What the local user has said about the managed firewall: one decision per
// rule, the kill switch and the policy (firewall-consent.json); the queue of
// rules waiting for a decision, and the notifiers that tell the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace qmesh::clientfw::consent {

struct RuleDecision {
  std::string Decision;  // "approved" or "denied"
  base::SystemTime DecidedAt;
  std::string DecidedBy;  // "user" or "policy"
};

// Values of the policy text.
using Policy = std::string;
inline const char* const PolicyPrompt = "prompt";
inline const char* const PolicyBlockNew = "block-new";
inline const char* const PolicyAutoApprove = "auto-approve";

bool IsValidPolicy(const std::string& p);

// The file's content as last read plus the changes made through this store.
// Every change re-reads the file and rewrites it under one lock per path
// (held across processes too), so writers through different stores never
// undo each other's changes.
class Store {
 public:
  static Result<std::unique_ptr<Store>> Load(const std::string& path);

  // The stored decision and whether there is one.
  std::pair<std::string, bool> GetDecision(const std::string& ruleID) const;
  Status SetDecision(const std::string& ruleID, const std::string& decision, const std::string& decidedBy);
  Status ClearDecision(const std::string& ruleID);
  std::string Killswitch() const;
  Status SetKillswitch(const std::string& value);
  std::string Policy() const;
  Status SetPolicy(const std::string& value);
  std::map<std::string, RuleDecision> AllDecisions() const;
  const std::string& Path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  struct Content {
    std::map<std::string, RuleDecision> rules;
    std::string killswitch = "on";
    std::string policy = "prompt";
  };
  static Result<Content> ReadContent(const std::string& path, bool* unparsable = nullptr);
  // Re-reads the file, applies `change` to what it holds and writes it back;
  // on any failure the change is still applied to this store's view.
  Status Update(const std::function<void(Content&)>& change);
  Status Save(const Content& c) const;

  mutable std::mutex mu_;
  std::string path_;
  Content content_;
};

// The JSON text written to the file (exposed for tests).
std::string EncodeContent(const std::map<std::string, RuleDecision>& rules, const std::string& killswitch,
                          const std::string& policy);

using PersistFunc = std::function<Status(const std::string& policy)>;

// The policy in force, from QMESH_FIREWALL_POLICY's value and the stored one.
Policy ResolvePolicy(const std::string& envValue, const std::string& stored, const PersistFunc& persist);

struct PendingEntry {
  std::string RuleID;
  std::string PeerName;
  int Port = 0;
  std::string Proto;
  base::SystemTime AddedAt{};
};

struct PendingNotification {
  std::string RuleID;
  std::string PeerName;
  int Port = 0;
  std::string Proto;
  bool Consolidated = false;
  int ConsolidatedCount = 0;

  std::string Title() const;
  std::string Body() const;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status Notify(const base::Context& ctx, const PendingNotification& n) = 0;
};

inline const Error ErrDecideNilStore("consent: Decide requires a non-nil store");

class PendingQueue {
 public:
  explicit PendingQueue(std::shared_ptr<Notifier> notifier);
  ~PendingQueue();
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  // True when newly queued; a rule id queued already is left as it was.
  bool Add(const base::Context& ctx, PendingEntry entry);
  void NotifyConsolidated(const base::Context& ctx);
  void Remove(const std::string& ruleID);
  std::vector<PendingEntry> List() const;
  size_t Len() const;
  // Drops the entry and stores the user's decision.
  Status Decide(Store* store, const std::string& ruleID, const std::string& decision);
  void ResetDedupe();

  // Waits until every notification task started so far has ended (tests,
  // orderly shutdown).
  void WaitNotifications();

 private:
  void Spawn(const base::Context& ctx, PendingNotification n, std::string failurePrefix);

  mutable std::mutex mu_;
  std::map<std::string, PendingEntry> entries_;
  std::shared_ptr<Notifier> notifier_;
  std::set<std::string> dedupeKeys_;

  struct Tasks;
  std::shared_ptr<Tasks> tasks_;
};

std::shared_ptr<PendingQueue> NewPendingQueue(std::shared_ptr<Notifier> notifier);

// The session id of this process (services run in session 0).
Result<uint32_t> ProcessSession();

// What the toast notifier uses of the platform; the defaults are the
// program's, tests set their own.
struct ToastServices {
  std::function<Result<uint32_t>()> sessionLookup = ProcessSession;
  // The PowerShell program ("powershell.exe" on Windows).
  std::string powershell = "powershell";
};

// The toast notifier: a Windows toast through PowerShell.
class WindowsNotifier : public Notifier {
 public:
  explicit WindowsNotifier(ToastServices services = {}) : services_(std::move(services)) {}
  Status Notify(const base::Context& ctx, const PendingNotification& n) override;

 private:
  const ToastServices services_;
  std::mutex logMu_;
  std::optional<std::set<std::string>> loggedErrors_;
};

using LoggerFunc = std::function<void(const std::string& line)>;

class LogNotifier : public Notifier {
 public:
  explicit LogNotifier(LoggerFunc logger) : Logger(std::move(logger)) {}
  Status Notify(const base::Context& ctx, const PendingNotification& n) override;
  LoggerFunc Logger;
};

// The toast notifier when services.powershell is found, else a LogNotifier
// writing through `fallback` (the process logger when empty).
std::shared_ptr<Notifier> ChooseNotifier(ToastServices services, LoggerFunc fallback = {});
// ChooseNotifier with the program's services and the process logger.
std::shared_ptr<Notifier> DefaultNotifier();

// The toast script (the texts reach it only through the environment).
extern const char* const toastScript;
// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;".
std::string EscapeXML(const std::string& s);

}  // namespace qmesh::clientfw::consent
