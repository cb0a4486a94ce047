/*
 * Fetches a setup script by HTTP POST and runs it in a shell on the router, printing its output as
 * it arrives. Run checks the local subnet and fetches the script before it connects. Each output
 * stream then passes through its own LineSplitter, so the printers see lines and not arbitrary
 * chunks. The stdout printer watches for the restart line, which makes the run a success however
 * the session ends; without it the exit status decides.
 */
#include <iostream>

#include <fmt/format.h>

#include "base/context.h"
#include "client/internal/agentapi/agentapi.h"
#include "client/internal/deploy/deploy_internal.h"
#include "platform/httpclient/httpclient.h"

namespace qmesh::deploy {

namespace hc = platform::httpclient;
namespace ssh = platform::ssh;

// carry_ keeps an unfinished line between calls. With a limit of 4, "abcdef\n" comes out as "abcd"
// and then "ef".
void LineSplitter::Feed(std::string_view chunk, const std::function<void(std::string_view)>& emit) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const size_t take = nl == std::string_view::npos ? chunk.size() : nl;
    // Never hold more than one line's limit: a longer line is cut there.
    size_t room = max_ - carry_.size();
    if (take >= room) {
      carry_.append(chunk.substr(0, room));
      emit(carry_);
      carry_.clear();
      chunk.remove_prefix(room);
      continue;
    }
    carry_.append(chunk.substr(0, take));
    if (nl == std::string_view::npos) return;
    // Blank lines are skipped, and so is the bare line end left over when a line was exactly as
    // long as the limit.
    if (!carry_.empty()) emit(carry_);
    carry_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish(const std::function<void(std::string_view)>& emit) {
  if (!carry_.empty()) emit(carry_);
  carry_.clear();
}

Result<std::string> fetchScript(const std::string& url, std::string_view body, const std::string& ca_file) {
  // The body carries the device's agent token, and the answer is run as root
  // on the router: neither may cross the network in clear.
  if (auto st = agentapi::ValidateServerURL(url); !st) return Fail(Wrapf(st.error(), "request failed: {}", st.error()));
  hc::Options opts;
  // Comes from the defaults and not from the Services given to Run, so changing machine.timing
  // does not affect the fetch.
  opts.timeout = kDefaultTiming.fetch;
  opts.ca_file = ca_file;
  hc::Client client(opts);
  hc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  // The request is declared as JSON, so an empty body is sent as an empty object.
  req.body = body.empty() ? std::string("{}") : std::string(body);
  req.max_body = kMaxScriptBytes;
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) return Fail(Wrapf(resp.error(), "request failed: {}", resp.error()));
  if (resp->status != 200) return Failf("API returned {}: {}", resp->status, resp->body);
  // A cut-off script must not run: it could stop halfway through changing the router.
  if (resp->truncated) {
    const Error cause = Errorf("script is larger than {} bytes", kMaxScriptBytes);
    return Fail(Wrapf(cause, "failed to read response: {}", cause));
  }
  return std::move(resp->body);
}

Status Run(const SSHParams& p) { return Run(p, std::cout); }

Status Run(const SSHParams& p, std::ostream& out, const Services& machine) {
  QM_CHECK(CheckLocalRouteTo(p.Host, machine));
  out << fmt::format("Connecting to {}@{}:{}...\n", p.User, p.Host, p.Port) << std::flush;
  if (p.ScriptURL.empty()) return Fail("no script URL provided");
  out << "Fetching setup script from Quillmesh...\n" << std::flush;
  auto script = fetchScript(p.ScriptURL, p.ScriptBody, p.CAFile);
  if (!script) return Fail(Wrapf(script.error(), "failed to fetch script: {}", script.error()));
  out << fmt::format("Script fetched ({} bytes)\n", script->size()) << std::flush;

  QM_TRY(auto conn, Connect(p, [&](const std::string& line) { out << line << "\n" << std::flush; }, {}, machine));
  out << "SSH connected. Running setup script...\n\n" << std::flush;

  auto shell = conn->StartShell(machine.timing.handshake);
  if (!shell) return Fail(shell.error());

  bool restart = false;
  auto print_out = [&](std::string_view line) {
    out << line << "\n";
    if (line.find(kRestartLine) != std::string_view::npos) restart = true;
  };
  auto print_err = [&](std::string_view line) { out << "[stderr] " << line << "\n"; };
  LineSplitter out_lines, err_lines;
  // The added exit ends the shell when the script does not do so itself, and returns the status of
  // its last command. The line end before it closes a last line that has none.
  auto end = (*shell)->Run(
      *script + "\nexit\n",
      [&](std::string_view chunk) {
        out_lines.Feed(chunk, print_out);
        out << std::flush;
        // Stops at the restart line, since the network change may cut the connection before an
        // exit status arrives.
        return restart ? ssh::Flow::kStop : ssh::Flow::kContinue;
      },
      [&](std::string_view chunk) {
        err_lines.Feed(chunk, print_err);
        out << std::flush;
        return ssh::Flow::kContinue;
      });
  // The unfinished last pieces come out at the end of the streams, so a
  // restart line without its line end still counts.
  if (!restart) {
    out_lines.Finish(print_out);
    err_lines.Finish(print_err);
  }
  out << std::flush;
  // The shell runs over conn, so it is released before the connection is closed.
  shell->reset();
  conn->Close();
  if (restart) {
    out << "\nSetup completed. Disconnecting (device is changing network config).\n" << std::flush;
    return Ok();
  }
  if (!end) return Fail(Wrapf(end.error(), "session error: {}", end.error()));
  // A handler stops the shell only on the restart line, and that case has returned above, so an
  // End is present.
  const ssh::End& e = **end;
  if (e.kind == ssh::End::Kind::kNeither) {
    const Error cause("wait: remote command exited without exit status or exit signal");
    return Fail(Wrapf(cause, "session error: {}", cause));
  }
  if (e.Code() == 0) {
    out << "\nSetup completed successfully.\n" << std::flush;
    return Ok();
  }
  return Failf("setup failed with exit code {}", e.Code());
}

}  // namespace qmesh::deploy
