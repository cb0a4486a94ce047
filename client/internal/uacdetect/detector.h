// The UAC and secure-desktop detector: it notices when the input desktop
// becomes the secure desktop ("Winlogon") and when a process of high
// integrity (or one whose integrity cannot be read) owns the foreground
// window, logs both and publishes an Event to every subscriber. FallbackMode
// turns the events into enter and exit reports to the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/desktop/desktop.h"

namespace qmesh::localapi {
class DaemonHTTPClient;
}

namespace qmesh::uacdetect {

struct Event {
  bool SecureDesktop = false;
  bool HighIntegrityForeground = false;
  std::string Reason;
  bool operator==(const Event&) const = default;
};

// A queue of events with room for a fixed number; offers never wait.
class EventQueue {
 public:
  explicit EventQueue(size_t cap) : cap_(cap) {}
  bool TryPush(const Event& e);
  // The next event; nullopt when ctx ended or the queue was closed first.
  std::optional<Event> Receive(const base::Context& ctx);
  std::optional<Event> TryReceive();
  void Close();

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  bool closed_ = false;
};

// A detector's subscribers.
struct SubscriberList;

class Subscriber {
 public:
  Subscriber() : Channel(std::make_shared<EventQueue>(8)) {}
  std::shared_ptr<EventQueue> Channel;
  // Takes the subscriber out of its detector's list (the queue stays open).
  void Close();

 private:
  friend class Detector;
  friend void publishTo(SubscriberList& list, const Event& ev);
  std::mutex mu_;
  bool closed_ = false;
  std::weak_ptr<SubscriberList> list_;
};

// Timings and what the detector reads of the platform.
struct Settings {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds summary{60'000};
  // The input desktop's name, "" when it cannot be read.
  std::function<std::string()> currentInputDesktopName;
  // The desktop whose window manager the foreground hook watches.
  std::function<Result<platform::desktop::HDESK>()> foregroundDesktop;
};
// The input desktop and the session's Default desktop, at the timings above.
Settings SystemSettings();

using StopFunc = std::function<void()>;

// One detector: its subscribers, and the hook thread, the input-desktop
// poller and the summary it starts. The worker's main builds it; it ends
// whatever it started before it goes.
class Detector {
 public:
  explicit Detector(Settings settings);
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  std::shared_ptr<Subscriber> Subscribe();
  // Sends an event to every open subscriber without waiting (a full queue
  // drops it for that subscriber).
  void publish(const Event& ev);
  // Starts the hook thread, the input-desktop poller and the summary; the
  // returned function ends them and returns when the hook thread and the
  // poller have ended. Called once.
  StopFunc Start(const base::Context& ctx);

 private:
  const Settings settings_;
  const std::shared_ptr<SubscriberList> subs_;
  StopFunc stop_;
};

struct ProcessIntegrity {
  uint32_t rid = 0;
  std::string image;
  bool read = false;
};
ProcessIntegrity queryProcessIntegrity(uint32_t pid);

bool IsSecureDesktop(std::string_view name);

using AuditFunc = std::function<void(bool enabled, const std::string& desktop, const std::string& reason)>;

class FallbackMode {
 public:
  explicit FallbackMode(AuditFunc audit) : audit_(std::move(audit)) {}
  // Until ctx ends or the subscriber's queue closes; at once without one.
  void Run(const base::Context& ctx, const std::shared_ptr<Subscriber>& sub);
  void handleEvent(const Event& ev);
  bool Active() const { return active_.load(); }
  std::string Desktop() const;

 private:
  void maybeAudit(bool enabled, const std::string& desktop, const std::string& reason);

  std::atomic<bool> active_{false};
  mutable std::mutex desktopMu_;
  std::string desktop_ = "Default";
  AuditFunc audit_;
  std::mutex auditMu_;
  bool lastAuditEnabled_ = false;
  std::string lastAuditDesktop_;
};

std::unique_ptr<FallbackMode> newFallbackMode(AuditFunc audit);

// POST /screenshare/system-mode with the worker token; a failure is logged.
void postSystemMode(const localapi::DaemonHTTPClient& client, const std::string& baseURL,
                    const std::string& workerToken, bool enabled, const std::string& desktop,
                    const std::string& reason);

}  // namespace qmesh::uacdetect
