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

  // The count after this 401, and whether this one made the agent broken.
  std::pair<int, bool> MarkUnauthorized(const std::string& agent_id);
  // Whether the agent was broken before this success.
  bool MarkAuthOK(const std::string& agent_id);
  bool IsUnauthorized(const std::string& agent_id) const;
  void Clear(const std::string& agent_id);
  // Loads the file; returns the number of entries loaded.
  int Hydrate();

  // Attaches the file writer; until then changes live in memory only.
  void AttachPersistor(std::function<std::string()> path);
  std::optional<Entry> Get(const std::string& agent_id) const;
  // Forgets everything and detaches the writer (tests only).
  void ResetForTest();

  // The clock of the table (the wall clock in production); tests set it
  // before the table is used.
  std::function<base::SystemTime()> now;
  // Stored agent ids, for dropping entries of tunnels that are gone.
  std::function<Result<std::vector<std::string>>()> storedAgentIDs;

  AuthHealth();

 private:
  struct Persistor {
    std::mutex mu;  // one whole write at a time
    std::function<std::string()> path;
  };
  void persist(bool gc);
  [[nodiscard]] Status write();

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::shared_ptr<Persistor> persistor_;
};

// Attaches the writer to auth-health.json, then loads it.
void HydrateAuthHealth(AuthHealth& table);

// Whether the error is, or wraps, an agent-interface answer with status 401.
bool isUnauthorizedError(const Error& err);

// The file's text for a table (two-space indentation, no final line end).
std::string encodeAuthHealth(const std::map<std::string, AuthHealth::Entry>& entries);

}  // namespace qmesh::daemon
