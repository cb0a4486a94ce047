// A scripted screen-share worker: polls the service's worker queue over the
// local API with the worker token and answers each action with the status
// report a worker whose listener came up (or went down) would send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/httpclient/httpclient.h"

namespace qmesh::tests {

class ScriptedWorker {
 public:
  struct Options {
    std::string baseUrl;       // "https://127.0.0.1:9876" or a plain test server
    std::string workerToken;   // on the worker routes
    std::string serviceToken;  // on ensure-password ("" sends none)
    std::string caFile;
    std::chrono::milliseconds poll{50};
    std::string bindIp = "10.10.0.2";
    int port = 5900;
  };

  explicit ScriptedWorker(Options opts);
  // Stops polling and waits for the poll thread.
  ~ScriptedWorker();
  ScriptedWorker(const ScriptedWorker&) = delete;
  ScriptedWorker& operator=(const ScriptedWorker&) = delete;

  // The action types handled so far, in order.
  std::vector<std::string> Handled();
  // Waits (bounded) until `n` actions were handled.
  bool WaitHandled(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The first failure of a call to the service, if any.
  std::string LastError();

 private:
  void loop(std::stop_token st);
  Result<std::string> call(const std::string& method, const std::string& path, const std::string& token,
                           const std::string& body);

  Options opts_;
  platform::httpclient::Client http_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> handled_;
  std::string error_;
  std::jthread thread_;
};

}  // namespace qmesh::tests
