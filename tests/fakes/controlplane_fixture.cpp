/*
 * Runs a Python control plane as a child process and drives it over a plain-HTTP control port on
 * loopback. Start launches it in a temporary directory, waits for ready.json to appear there and
 * takes the ports and the CA file's path from it; the destructor ends the process and removes the
 * directory. The later calls go through Control, which turns any status but 200 into an error.
 * Requests, Decisions and WaitDecision all read their answers with ParseRecorded.
 */
#include "tests/fakes/controlplane_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/strings.h"

// POSIX leaves this declaration to the program; it hands the child this process's environment.
extern char** environ;

namespace qmesh::tests {

namespace {
namespace hc = platform::httpclient;
}  // namespace

// Names match without regard to case and the first match wins if a header repeats. nullopt means
// absent, which differs from a header with an empty value.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::ToLower(k) == base::ToLower(name)) return v;
  }
  return std::nullopt;
}

Result<std::unique_ptr<FakeControlPlane>> FakeControlPlane::Start() {
  // Owned from here on, so an early return below runs the destructor, which cleans up the
  // directory and child recorded so far.
  std::unique_ptr<FakeControlPlane> cp(new FakeControlPlane());
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmesh-fakecp-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("mkdtemp", errno));
  cp->dir_ = tmpl;

  std::string script = QMESH_FAKE_CONTROLPLANE_PY;
  // Debian's interpreter directly: version-manager shims on PATH cost seconds.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {python, script, "--dir", cp->dir_};
  // These pointers refer to the strings in args, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc is reported here and not errno.
  if (int rc = posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    return Fail(SysError("starting controlplane.py", rc));
  }
  cp->pid_ = pid;

  const std::string ready = cp->dir_ + "/ready.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::optional<base::Json> info;
  while (std::chrono::steady_clock::now() < deadline) {
    int wst = 0;
    if (waitpid(pid, &wst, WNOHANG) == pid) {
      // waitpid has already reaped the child; clearing the pid keeps the destructor from
      // signalling a number the system may have reused.
      cp->pid_ = -1;
      return Fail("controlplane.py exited before it was ready");
    }
    // The file may be absent or only partly written; either way the loop tries again after 20 ms.
    if (auto text = base::ReadFile(ready)) {
      if (auto j = base::ParseJSON(*text)) {
        info = std::move(*j);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!info) return Fail("controlplane.py did not get ready within 15 s");
  cp->url_ = "https://127.0.0.1:" + std::to_string((*info)["https_port"].get<int>());
  cp->other_url_ = "https://127.0.0.2:" + std::to_string((*info)["other_port"].get<int>());
  cp->control_url_ = "http://127.0.0.1:" + std::to_string((*info)["control_port"].get<int>());
  cp->ca_file_ = (*info)["ca_file"].get<std::string>();
  // No CA file is set because this client only talks to the plain-HTTP control port.
  hc::Options opts;
  opts.timeout = std::chrono::seconds(120);  // WaitDecision holds a request open
  cp->http_ = std::make_unique<hc::Client>(opts);
  QM_CHECK(cp->Control("GET", "/ping", ""));
  return cp;
}

FakeControlPlane::~FakeControlPlane() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int wst = 0;
    bool reaped = false;
    for (int i = 0; i < 200 && !reaped; ++i) {  // up to 2 s, then force it
      reaped = waitpid(pid_, &wst, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait collects the child and leaves no zombie.
      waitpid(pid_, &wst, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<std::string> FakeControlPlane::Control(const std::string& method, const std::string& path,
                                              const std::string& body) {
  hc::Request req;
  req.method = method;
  req.url = control_url_ + path;
  // For other methods the body argument is ignored, so GET callers pass an empty string.
  if (method == "POST") req.body = body;
  QM_TRY(auto resp, http_->Do(base::Context::Background(), req));
  if (resp.status != 200) return Failf("control {} {}: HTTP {}: {}", method, path, resp.status, resp.body);
  return resp.body;
}

Status FakeControlPlane::Script(const base::Json& script) {
  QM_CHECK(Control("POST", "/script", base::ToJSON(script)));
  return Ok();
}

Status FakeControlPlane::SetState(const base::Json& patch) {
  QM_CHECK(Control("POST", "/state", base::ToJSON(patch)));
  return Ok();
}

Result<base::Json> FakeControlPlane::State() {
  QM_TRY(auto text, Control("GET", "/state", ""));
  return base::ParseJSON(text);
}

Status FakeControlPlane::Reset() {
  QM_CHECK(Control("POST", "/reset", "{}"));
  return Ok();
}

Result<std::vector<RecordedRequest>> FakeControlPlane::Requests() {
  QM_TRY(auto text, Control("GET", "/requests", ""));
  return ParseRecorded(text);
}

Status FakeControlPlane::QueueSessionRequest(const std::string& agent_token, const std::string& request_id,
                                             const std::string& admin_email) {
  base::Json body{{"agentToken", agent_token}, {"requestId", request_id}, {"fromAdminEmail", admin_email}};
  QM_CHECK(Control("POST", "/session-request", base::ToJSON(body)));
  return Ok();
}

Result<std::vector<RecordedRequest>> FakeControlPlane::Decisions() {
  QM_TRY(auto text, Control("GET", "/decisions", ""));
  return ParseRecorded(text);
}

// Here count is a position among all recorded decisions, starting at 1, not a number of new ones:
// 2 returns all[1] even if a third has arrived. Keep limit below the client's 120 s timeout, or
// the request ends first.
Result<RecordedRequest> FakeControlPlane::WaitDecision(size_t count, std::chrono::milliseconds limit) {
  QM_TRY(auto text, Control("GET", fmt::format("/decisions?count={}&wait_ms={}", count, limit.count()), ""));
  QM_TRY(auto all, ParseRecorded(text));
  if (all.size() < count) return Failf("{} decision(s) within {} ms, wanted {}", all.size(), limit.count(), count);
  return all[count - 1];
}

Result<std::vector<RecordedRequest>> FakeControlPlane::ParseRecorded(const std::string& text) {
  QM_TRY(auto j, base::ParseJSON(text));
  std::vector<RecordedRequest> out;
  for (const auto& r : j) {
    RecordedRequest rr;
    // A missing field becomes an empty string or 0 instead of failing the whole list.
    rr.listener = r.value("listener", "");
    rr.peer_port = r.value("peer_port", 0);
    rr.method = r.value("method", "");
    rr.path = r.value("path", "");
    rr.query = r.value("query", "");
    rr.target = r.value("target", "");
    rr.body = r.value("body", "");
    // Each header is a name and value pair; appending them keeps their order and any repeated
    // names.
    for (const auto& h : r["headers"]) rr.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(rr));
  }
  return out;
}

}  // namespace qmesh::tests
