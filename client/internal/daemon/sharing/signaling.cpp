// Administrators' requests from the control plane: one long poll per live
// agent, the user's approval through the tray, the listener brought up
// through the worker, and the one decision post.
#include <set>

#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "client/internal/daemon/sharing/sharing.h"

namespace qmesh::daemon::sharing {

namespace hc = platform::httpclient;

namespace {

// Rounds toward zero, so 1500 microseconds become 1 ms; the HTTP timeouts below, whole seconds by
// default, pass through exactly.
std::chrono::milliseconds ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

}  // namespace

// Compares the live tunnels with loops_ and corrects the difference: with loops for A and B and
// live tunnels B and C, it starts C, stops A and returns B and C. Tunnels without an agent id are
// skipped, and a second tunnel with the same id finds the first one's entry and starts nothing.
// loops_ has no lock, so this must run on the dispatcher task alone.
std::vector<std::string> ScreenShare::dispatchOnce() {
  std::set<std::string> seen;
  const auto live = services_.activeTunnels ? services_.activeTunnels() : std::vector<LiveTunnel>{};
  for (const auto& t : live) {
    if (t.agentId.empty()) continue;
    seen.insert(t.agentId);
    if (loops_.count(t.agentId)) continue;
    auto agent_stop = std::make_shared<std::stop_source>();
    loops_.emplace(t.agentId, agent_stop);
    // The tunnel and the stop source are captured by value, because the live list dies with this
    // round and the map entry may be erased while the loop still runs.
    tasks_.Spawn("qm-ss-poll", [this, t, agent_stop](std::stop_token st) {
      longPollLoop(t, st, agent_stop->get_token());
    });
  }
  for (auto it = loops_.begin(); it != loops_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    // This only asks the loop to end. It does not wait, so a poll already under way may outlast
    // the entry.
    it->second->request_stop();
    it = loops_.erase(it);
  }
  std::vector<std::string> out;
  for (const auto& [id, _] : loops_) out.push_back(id);
  return out;
}

// The first round runs before any wait, so tunnels already up at start are served at once; later
// changes are noticed within one dispatcher period.
void ScreenShare::signalingDispatcher(std::stop_token stop) {
  do {
    dispatchOnce();
  } while (clock_->Sleep(stop, timings.dispatcherPeriod));
}

// Runs one agent's polls one after another until either token fires. The address is fixed when the
// loop starts, while the token is loaded again each round, so a newly stored token is used from
// the next poll without restarting the loop.
void ScreenShare::longPollLoop(const LiveTunnel& tc, std::stop_token stop, std::stop_token agent_stop) {
  EitherStop either(stop, agent_stop);
  const std::stop_token any = either.token();
  hc::Options opts;
  opts.timeout = ms(timings.longPollTimeout);
  opts.ca_file = services_.caFile;
  const hc::Client client(opts);
  const std::string url = base::TrimTrailingSlashes(tc.serverUrl) + "/api/agent/wait-for-session-request";
  // Only the service's stop cuts a poll short; a disconnected agent's poll
  // runs to its end.
  const base::Context ctx = base::WithStopToken(base::Context::Background(), stop);
  Duration backoff = timings.backoffMin;
  while (!any.stop_requested()) {
    auto fresh = services_.loadTunnel(tc.agentId);
    if (!fresh) {
      base::Logf("[screenshare-signal] config load failed: {}", fresh.error());
      return;
    }
    bool sleep_backoff = true;
    if (fresh->AgentToken.empty()) {
      base::Logf("[screenshare-signal] no agent token yet for {} (retrying in {})", tc.agentId, goDuration(backoff));
    } else if (services_.isAgentUnauthorized(tc.agentId)) {
      // An agent already marked unauthorized is not polled at all. After this longer wait the loop
      // starts over with a fresh load and a fresh check, and the ordinary backoff keeps its value.
      if (!clock_->Sleep(any, timings.authBrokenBackoff)) return;
      continue;
    } else {
      auto r = doLongPoll(ctx, client, url, fresh->AgentToken);
      // Only the service's stop is tested here: a request brought back by the last poll of a
      // disconnected agent is still handled, and the loop condition ends the loop afterwards.
      if (stop.stop_requested()) return;
      switch (r.kind) {
        case PollKind::Request: {
          const config::TunnelConfig rec = *fresh;
          // The request gets its own task, since the user may take the whole userWait to answer
          // and the next poll should not wait for that. It takes its own copy of the config
          // because fresh ends with this round.
          tasks_.Spawn("qm-ss-request", [this, rec, req = r.request](std::stop_token st) {
            handleSessionRequest(rec, req.requestId, req.fromAdminEmail, st);
          });
          backoff = timings.backoffMin;
          sleep_backoff = false;
          break;
        }
        case PollKind::None:
          backoff = timings.backoffMin;
          sleep_backoff = false;
          break;
        case PollKind::Unauthorized: {
          // Read before marking, which may change the answer. The short message is thus logged
          // only for a 401 that neither made the agent broken nor found it broken already.
          const bool was_broken = services_.isAgentUnauthorized(tc.agentId);
          auto [count, just_broken] = services_.markAgentUnauthorized(tc.agentId);
          if (just_broken) {
            base::Logf(
                "[screenshare-signal] {}: {} consecutive 401s — connection [{}] needs to be re-imported from the "
                "dashboard. Backing off to {}; download a fresh .qmesh and run `qmesh import <file>` to recover.",
                fresh->SiteName, count, fresh->SiteName, goDuration(timings.authBrokenBackoff));
          } else if (!was_broken) {
            base::Logf("[screenshare-signal] long-poll {} (retrying in {})", r.error->message(), goDuration(backoff));
          }
          break;
        }
        case PollKind::Error:
          base::Logf("[screenshare-signal] long-poll error: {} (retrying in {})", r.error->message(),
                     goDuration(backoff));
          break;
      }
    }
    if (!sleep_backoff) continue;
    if (!clock_->Sleep(any, backoff)) return;
    // The doubling comes after the wait, so by default repeated failures wait 1, 2, 4, 8, 16, 32
    // and then 60 seconds, 64 being cut to the maximum. A request or an empty poll resets it to 1.
    backoff = std::clamp<Duration>(backoff * 2, timings.backoffMin, timings.backoffMax);
  }
}

// Turns the HTTP outcome into a PollKind: 200 must carry a readable request, 204 means nothing
// came. The error is set for Unauthorized and Error, and the loop's log lines dereference it
// relying on that.
PollResult ScreenShare::doLongPoll(const base::Context& ctx, const hc::Client& client, const std::string& url,
                                   const std::string& token) {
  hc::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto resp = client.Do(ctx, req);
  if (!resp) return PollResult{PollKind::Error, {}, resp.error()};
  const std::string body = base::TrimSpaceCopy(resp->body);
  switch (resp->status) {
    case 200: {
      auto j = base::ParseJSON(resp->body);
      if (!j) return PollResult{PollKind::Error, {}, Wrapf(j.error(), "decode session request: {}", j.error())};
      static const auto table = base::JsonTable<SessionRequest>("daemon.sessionRequest")
                                    .Str("requestId", &SessionRequest::requestId)
                                    .Str("fromAdminEmail", &SessionRequest::fromAdminEmail);
      auto sr = table.Read(*j);
      if (!sr) return PollResult{PollKind::Error, {}, Wrapf(sr.error(), "decode session request: {}", sr.error())};
      return PollResult{PollKind::Request, *sr, std::nullopt};
    }
    case 204:
      return PollResult{PollKind::None, {}, std::nullopt};
    case 401:
      return PollResult{PollKind::Unauthorized, {}, Errorf("HTTP 401: {}", body)};
    default:
      return PollResult{PollKind::Error, {}, Errorf("HTTP {}: {}", resp->status, body)};
  }
}

// Runs on its own task from delivery to decision. An open stay window or a setting without
// approval skips the prompt; otherwise the request waits in pending_ for DecidePendingRequest or
// the timeout.
void ScreenShare::handleSessionRequest(const config::TunnelConfig& tc, const std::string& request_id,
                                       const std::string& email, std::stop_token stop) {
  base::Logf("[screenshare-signal] session request from {} (id={})", email, request_id);
  auto cfg = hooks.loadSettings();
  // Settings that fail to load count as requiring approval, so a config error leads to a prompt
  // and not to silent access.
  const bool require_approval = !cfg || cfg->ScreenShareRequireApproval;
  const bool in_window = stayWindowOpen();
  if (in_window || !require_approval) {
    base::Logf("[screenshare-signal] auto-approving (inWindow={} requireApproval={})", in_window, require_approval);
    return handleDecided(tc, request_id, true, stop);
  }

  auto p = std::make_shared<Pending>();
  p->req = SessionRequest{request_id, email};
  p->receivedAt = clock_->Now();
  p->tc = tc;
  {
    std::lock_guard lk(pendingMu_);
    if (pending_.count(request_id)) {
      // A second delivery of a request that is already with the user.
      base::Logf("[screenshare-signal] request {} is already waiting for the user; dropping the repeated delivery",
                 request_id);
      return;
    }
    // Registered before the tray action is queued, so an answer to the prompt finds its entry.
    pending_[request_id] = p;
  }
  appendTrayAction(screenshareapi::TrayActionApprovalRequest, request_id, email);
  base::Logf("[screenshare-signal] queued approval-request tray action (os={} id={} email={})", "windows", request_id,
             email);

  {
    // The stop source stays signalled once fired, so a decision made before this wait begins still
    // counts.
    EitherStop wake(stop, p->decided.get_token());
    clock_->Sleep(wake.token(), timings.userWait);
  }
  std::string decision;
  {
    std::lock_guard lk(pendingMu_);
    // Looked at under the lock that DecidePendingRequest takes: an answer arriving just as the
    // wait runs out either is seen here and wins, or comes after the erase and is refused.
    if (p->decision.empty()) {
      p->decision = "deny";
      p->decided.request_stop();
      if (!stop.stop_requested())
        base::Logf("[screenshare-signal] prompt timed out (id={}) — auto-denying", request_id);
    }
    decision = p->decision;
    if (auto it = pending_.find(request_id); it != pending_.end() && it->second == p) pending_.erase(it);
  }
  if (stop.stop_requested()) return;
  handleDecided(tc, request_id, decision == "approve", stop);
}

// Denials go straight to the post. An approval becomes a deny if the listener cannot be confirmed,
// and when the service is stopping during the bring-up nothing is posted.
void ScreenShare::handleDecided(const config::TunnelConfig& tc, const std::string& request_id, bool approved,
                                std::stop_token stop) {
  if (!approved) return hooks.sendDecision(tc, request_id, "deny", "");
  std::string password;
  {
    // Held from bring-up through the window extension, so an expiry cannot disable the listener in
    // between. It is released before the post, so a slow control plane does not hold up other
    // approvals.
    std::lock_guard session(sessionMu_);
    if (auto st = ensureListenerUp(stop); !st) {
      if (stop.stop_requested()) return;
      base::Logf("[screenshare-signal] enable failed: {} — sending deny (screen sharing helper unavailable)",
                 st.error());
      // No listener may come up later with no window to end it.
      withdrawSessionEnable();
      password.clear();
      approved = false;
    } else {
      extendStayWindow();
      password = ScreenShareStatusNow().Password;
    }
  }
  if (!approved) return hooks.sendDecision(tc, request_id, "deny", "");
  hooks.sendDecision(tc, request_id, "approve", password);
}

// Asks for the listener and waits for the worker to report it enabled. A service stop also ends in
// the failure below, so the caller checks its own stop token to tell the two apart.
Status ScreenShare::ensureListenerUp(std::stop_token stop) {
  // Up and still wanted: a listener with a disable queued behind it does
  // not count.
  if (ScreenShareStatusNow().Enabled && screenShareWanted()) return Ok();
  enableScreenShareWithSource("sessionRequest");
  const auto deadline = clock_->Now() + timings.listenerConfirmTimeout;
  while (clock_->Now() < deadline && !stop.stop_requested()) {
    std::stop_token changed;
    {
      // The flag and the token are read under one lock, so the token belongs to the status just
      // seen and the next report wakes the wait.
      std::lock_guard lk(statusMu_);
      if (status_.Enabled) return Ok();
      changed = statusChanged_.get_token();
    }
    EitherStop wake(stop, changed);
    clock_->Sleep(wake.token(), timings.listenerConfirmStep);
  }
  // One last look, for a report that arrived during the final step as the deadline passed.
  if (ScreenShareStatusNow().Enabled && !stop.stop_requested()) return Ok();
  return Failf("tray screen-share host did not confirm within {}", goDuration(timings.listenerConfirmTimeout));
}

// Makes a single attempt and only logs the outcome, whatever the HTTP status; the caller learns
// nothing of a failure. The service's stop does not cut the post short, so decisionPostTimeout is
// what bounds it.
void ScreenShare::postDecision(const config::TunnelConfig& tc, const std::string& request_id,
                               const std::string& decision, const std::string& password) {
  // Loaded again because tc dates from the poll, and the user's wait and the bring-up may lie in
  // between; only its agent id is used here.
  auto fresh = services_.loadTunnel(tc.AgentID);
  if (!fresh) {
    base::Logf("[screenshare-signal] postDecision: config load failed: {}", fresh.error());
    return;
  }
  base::Json body = base::Json::object();
  body["decision"] = decision;
  if (!password.empty()) body["password"] = password;
  body["requestId"] = request_id;
  hc::Request req;
  req.method = "POST";
  req.url = base::TrimTrailingSlashes(fresh->ServerURL) + "/api/agent/decide-session-request";
  req.body = base::ToJSON(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!fresh->AgentToken.empty()) req.headers.emplace_back("Authorization", "Bearer " + fresh->AgentToken);
  hc::Options opts;
  opts.timeout = ms(timings.decisionPostTimeout);
  opts.ca_file = services_.caFile;
  const hc::Client client(opts);
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) {
    base::Logf("[screenshare-signal] postDecision: {}", resp.error());
    return;
  }
  base::Logf("[screenshare-signal] decision={} for {} posted (HTTP {})", decision, request_id, resp->status);
}

// Copies the entries under the lock; they come out ordered by request id, not by arrival.
std::vector<PendingRequestSnapshot> ScreenShare::ListPendingRequests() {
  std::lock_guard lk(pendingMu_);
  std::vector<PendingRequestSnapshot> out;
  for (const auto& [id, p] : pending_) out.push_back({p->req.requestId, p->req.fromAdminEmail, p->receivedAt});
  return out;
}

// Records the answer and wakes the waiting handleSessionRequest task, which does the bring-up and
// the post; Ok therefore means accepted, not delivered. The first answer stands: a second is
// refused as already decided, or as unknown once that task has removed the entry.
Status ScreenShare::DecidePendingRequest(const std::string& request_id, const std::string& decision) {
  if (decision != "approve" && decision != "deny") return Fail("decision must be 'approve' or 'deny'");
  std::lock_guard lk(pendingMu_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return Failf("no pending request with id {}", request_id);
  if (!it->second->decision.empty()) return Failf("request {} already decided", request_id);
  it->second->decision = decision;
  it->second->decided.request_stop();
  return Ok();
}

}  // namespace qmesh::daemon::sharing
