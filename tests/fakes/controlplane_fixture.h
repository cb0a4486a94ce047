// Starts tests/fakes/controlplane.py (the test control plane) on free
// loopback ports, scripts its answers and reads what it was sent.
#pragma once

#include <sys/types.h>

#include <chrono>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/httpclient/httpclient.h"

namespace qmesh::tests {

struct RecordedRequest {
  std::string listener;  // "main" or "other" (the second host)
  int peer_port = 0;     // the client's port: equal ports mean a reused connection
  std::string method;
  std::string path;
  std::string query;
  std::string target;  // the request target exactly as sent: path and "?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;
};

class FakeControlPlane {
 public:
  // Starts the server and waits (bounded) until it answers.
  static Result<std::unique_ptr<FakeControlPlane>> Start();
  // Stops the server by its pid and removes its folder.
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  // https://127.0.0.1:<port>, certified by CAFile().
  const std::string& URL() const { return url_; }
  // A second HTTPS origin (https://127.0.0.2:<port>) for redirect tests.
  const std::string& OtherURL() const { return other_url_; }
  const std::string& CAFile() const { return ca_file_; }
  pid_t pid() const { return pid_; }

  // One scripted answer (see the server's header for the keys).
  Status Script(const base::Json& script);
  // Merges keys into the server's state.
  Status SetState(const base::Json& patch);
  Result<base::Json> State();
  // Forgets requests, scripts and state changes.
  Status Reset();
  Result<std::vector<RecordedRequest>> Requests();

  // Screen-share signalling: queues an administrator's request for the next
  // long poll that carries this agent token.
  Status QueueSessionRequest(const std::string& agent_token, const std::string& request_id,
                             const std::string& admin_email);
  // Every decide-session-request seen, oldest first (headers and raw body).
  Result<std::vector<RecordedRequest>> Decisions();
  // Waits (bounded by `limit`) until there are at least `count` decisions
  // and returns the count-th one (1-based).
  Result<RecordedRequest> WaitDecision(size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  FakeControlPlane() = default;
  Result<std::string> Control(const std::string& method, const std::string& path, const std::string& body);
  static Result<std::vector<RecordedRequest>> ParseRecorded(const std::string& text);

  pid_t pid_ = -1;
  std::string dir_;
  std::string url_, other_url_, ca_file_, control_url_;
  std::unique_ptr<platform::httpclient::Client> http_;
};

}  // namespace qmesh::tests
