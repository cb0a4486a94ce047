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

class Subscriber {
 public:
  Subscriber() : Channel(std::make_shared<EventQueue>(8)) {}
  std::shared_ptr<EventQueue> Channel;
  // Takes the subscriber out of the list (the queue stays open).
  void Close();

 private:
  friend void publish(const Event& ev);
  std::mutex mu_;
  bool closed_ = false;
};

std::shared_ptr<Subscriber> Subscribe();

using StopFunc = std::function<void()>;
// Starts the hook thread, the input-desktop poller and the summary; the
// returned function ends them and returns when the hook thread and the
// poller have ended. Called once.
StopFunc Start(const base::Context& ctx);

// Sends an event to every open subscriber without waiting (a full queue
// drops it for that subscriber).
void publish(const Event& ev);

// Timings and desktop query (tests replace them).
struct Settings {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds summary{60'000};
  // The input desktop's name, "" when it cannot be read.
  std::function<std::string()> currentInputDesktopName;
};
extern Settings settings;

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
