/*
 * Plays a screen-share worker against a control plane: a background thread polls for actions,
 * carries each one out and posts the resulting status. Tests watch it through handled_ and error_,
 * which mu_ guards, and WaitHandled sleeps on cv_ until enough actions are recorded.
 */
#include "tests/fakes/worker_client.h"

#include "base/json.h"

namespace qmesh::tests {

namespace hc = platform::httpclient;

namespace {

hc::Options clientOptions(const std::string& ca) {
  hc::Options o;
  o.timeout = std::chrono::seconds(5);
  o.ca_file = ca;
  return o;
}

}  // namespace

// The thread enters loop at once, so the members it uses must be initialised before thread_. The
// CA path comes from opts_ because opts has already been moved from.
ScriptedWorker::ScriptedWorker(Options opts)
    : opts_(std::move(opts)), http_(clientOptions(opts_.caFile)), thread_([this](std::stop_token st) { loop(st); }) {}

ScriptedWorker::~ScriptedWorker() {
  // The stop request also ends the wait between polls; a request in flight is finished or times
  // out first.
  thread_.request_stop();
  thread_.join();
}

std::vector<std::string> ScriptedWorker::Handled() {
  std::lock_guard lk(mu_);
  return handled_;
}

bool ScriptedWorker::WaitHandled(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // Counts all actions since the start, not since the last call; false means the limit passed
  // first.
  return cv_.wait_for(lk, limit, [&] { return handled_.size() >= n; });
}

std::string ScriptedWorker::LastError() {
  std::lock_guard lk(mu_);
  return error_;
}

Result<std::string> ScriptedWorker::call(const std::string& method, const std::string& path, const std::string& token,
                                         const std::string& body) {
  hc::Request req;
  req.method = method;
  req.url = opts_.baseUrl + path;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  QM_TRY(auto resp, http_.Do(base::Context::Background(), req));
  // Anything but 200 is an error, other 2xx answers included.
  if (resp.status != 200) return Failf("{} {}: HTTP {}: {}", method, path, resp.status, resp.body);
  return resp.body;
}

void ScriptedWorker::loop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any wake;
  auto fail = [&](const Error& e) {
    std::lock_guard lk(mu_);
    // Keeps the first error; later ones do not replace it.
    if (error_.empty()) error_ = e.message();
  };
  bool up = false;
  while (!st.stop_requested()) {
    auto got = call("GET", "/screenshare-worker/actions", opts_.workerToken, "");
    auto j = got ? base::ParseJSON(*got) : Result<base::Json>(std::unexpected(got.error()));
    if (!j) {
      fail(j.error());
    } else {
      for (const auto& a : (*j)["actions"]) {
        const std::string type = a.value("type", "");
        base::Json status{{"enabled", false}, {"activeConnections", 0}};
        // A password change fetches the password again only while sharing is up. Before an enable,
        // or after a disable, it is just recorded and no status is posted.
        if (type == "screenshare-enable" || (type == "screenshare-password-changed" && up)) {
          auto pw = call("POST", "/screen-share/ensure-password", opts_.serviceToken, "{}");
          std::string password;
          if (pw) {
            if (auto pj = base::ParseJSON(*pw)) password = pj->value("password", "");
          } else {
            fail(pw.error());
          }
          status = base::Json{{"enabled", true}, {"bindIp", opts_.bindIp}, {"port", opts_.port},
                              {"activeConnections", 0}};
          if (!password.empty()) status["password"] = password;
          up = true;
        } else if (type == "screenshare-disable") {
          up = false;
        } else if (type == "screenshare-password-changed") {
          std::lock_guard lk(mu_);
          handled_.push_back(type);
          cv_.notify_all();
          continue;
        }
        if (auto r = call("POST", "/tray/screenshare-status", opts_.workerToken, base::ToJSON(status)); !r)
          fail(r.error());
        // Taken after the status post, so mu_ is not held during network calls and a recorded
        // action has had its post tried, even if that failed.
        std::lock_guard lk(mu_);
        handled_.push_back(type);
        cv_.notify_all();
      }
    }
    std::unique_lock lk(m);
    // The predicate is never true, so only the poll interval or a stop request ends this wait.
    wake.wait_for(lk, st, opts_.poll, [] { return false; });
  }
}

}  // namespace qmesh::tests
