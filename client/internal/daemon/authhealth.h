// Per-agent count of consecutive HTTP 401 answers from the control plane.
// Three in a row mark an agent broken (its credentials were revoked or
// replaced): the heartbeat backs off and the user has to re-import. The
// table survives restarts in auth-health.json.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace qmesh::daemon {

inline constexpr int kAuthBrokenThreshold = 3;
inline constexpr std::chrono::seconds kAuthBackoffInterval{300};
inline constexpr std::chrono::seconds kAuthCheckinInterval{60};

class AuthHealth {
 public:
  struct Entry {
    int consecutive401 = 0;
    bool broken = false;
    std::optional<base::SystemTime> lastUnauthorizedAt;  // nullopt: zero time
    std::optional<base::SystemTime> nextRetryAt;
  };
  // What it uses of the rest of the service; storedAgentIDs is required (a
  // table built without it stops the program at its start).
  struct Services {
    // Stored agent ids, for dropping entries of tunnels that are gone.
    std::function<Result<std::vector<std::string>>()> storedAgentIDs;
    // Where the table is kept; the service's auth-health.json when empty.
    std::function<std::string()> statePath;
  };
  struct Hooks {
    std::function<base::SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  };

  explicit AuthHealth(Services services);  // the wall clock
  AuthHealth(Services services, Hooks hooks);
  AuthHealth(const AuthHealth&) = delete;
  AuthHealth& operator=(const AuthHealth&) = delete;

  // The count after this 401, and whether this one made the agent broken.
  std::pair<int, bool> MarkUnauthorized(const std::string& agent_id);
  // Whether the agent was broken before this success.
  bool MarkAuthOK(const std::string& agent_id);
  bool IsUnauthorized(const std::string& agent_id) const;
  void Clear(const std::string& agent_id);
  std::optional<Entry> Get(const std::string& agent_id) const;

  // The service's start: attaches the writer to the state path, then loads
  // the file.
  void HydrateFromStateFile();
  // Attaches the file writer; until then changes live in memory only.
  void AttachPersistor(std::function<std::string()> path);
  // Loads the attached file; returns the number of entries loaded.
  int Hydrate();
  // Forgets everything and detaches the writer (tests only).
  void ResetForTest();

 private:
  struct Persistor {
    std::mutex mu;  // one whole write at a time
    std::function<std::string()> path;
  };
  void persist(bool gc);
  [[nodiscard]] Status write();

  const Services services_;
  const Hooks hooks_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::shared_ptr<Persistor> persistor_;
};

// Whether the error is, or wraps, an agent-interface answer with status 401.
bool isUnauthorizedError(const Error& err);

// The file's text for a table (two-space indentation, no final line end).
std::string encodeAuthHealth(const std::map<std::string, AuthHealth::Entry>& entries);

}  // namespace qmesh::daemon
