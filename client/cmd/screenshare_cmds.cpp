// The screen-share commands: each is one request to a screen-share route of
// the background service's local API; nothing is done locally.
#include "client/cmd/screenshare_cmds.h"

#include <thread>

#include "base/env.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/cmd/cmd.h"
#include "client/internal/localapi/localapi.h"

namespace qmesh::cmd {

namespace {

using namespace std::chrono_literals;

// How long `on` waits for the worker to confirm its listener, and how often
// it asks.
constexpr auto kListenerConfirmWait = 6s;
// Each round in runOn sleeps a full step before it asks, so a 6 s wait with 200 ms steps makes at
// most 30 status requests.
constexpr auto kListenerConfirmStep = 200ms;

constexpr const char* kNotActive = "Screen sharing not active (unexpected — daemon returned enabled=false)\n";

constexpr std::string_view kScreenShareLong =
    "Toggle this agent's VNC server.\n\n"
    "When enabled, the agent listens on its WireGuard address, port 5900, reachable only through the tunnel. "
    "The dashboard's Connect button, or any VNC viewer pointed at that address, shows this screen.";

constexpr std::string_view kSetLong =
    "Update persistent screen-share flags.\n\n"
    "The flags are independent: only the ones given change, the others keep their stored values.\n\n"
    "Examples:\n"
    "  qmesh screen-share set --auto-start=true\n"
    "  qmesh screen-share set --require-approval=false\n"
    "  qmesh screen-share set --auto-start=false --require-approval=true";

constexpr std::string_view kSetPasswordLong =
    "Set a custom VNC-Auth password.\n\n"
    "An empty password or --clear disables VNC authentication entirely: the listener offers the RFB security "
    "type None only, so any client connects without authentication, and no new password is generated "
    "automatically until one is set again.\n\n"
    "A password given as an argument stays in your shell history and is visible in the process list; run the "
    "command without an argument to be prompted for it instead.";

// The HTTP client and the address it talks to, built anew for each command run. `send` joins base
// and path as plain text, so base ends without a slash and each path starts with one.
struct ScreenShareClient {
  localapi::DaemonHTTPClient http;
  std::string base;
};

ScreenShareClient screenShareClient(const Services& s) {
  return {daemonClient(s, localapi::kDaemonCallTimeout),
          fmt::format("https://127.0.0.1:{}", kScreenSharePort)};
}

// One request; a transport failure names the service that did not answer.
Result<localapi::DaemonResponse> send(const ScreenShareClient& c, const std::string& method, const std::string& path,
                                      std::optional<std::string> body = std::nullopt) {
  localapi::DaemonRequest r;
  r.method = method;
  r.url = c.base + path;
  // The content type is set only together with a body, so the GET requests carry neither. Commands
  // with nothing to say, such as `off`, pass "{}" and so still go out as JSON.
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  // Only a failed exchange is an error here. A reply with status 500 is still a result, and
  // judging it is left to replyRule; runConfig relies on that to print whatever came back.
  auto res = c.http.Do(r);
  if (!res) return Fail(Wrapf(res.error(), "daemon not reachable: {}. Is `qmesh serve` running?", res.error()));
  return res;
}

// Below 400 succeeds; 401 gives the access hint; otherwise the service's own
// "error" text, or the bare status.
Status replyRule(const localapi::DaemonResponse& res) {
  if (res.status < 400) return Ok();
  // A 401 is settled before the body is looked at, so an "error" text sent with it is not shown.
  if (res.status == 401) return Fail(localapi::surfaceDaemonHTTPError(401, ""));
  // The body need not be JSON. A parse failure, a non-object, or an "error" that is missing, not a
  // string or empty falls through to the status below. A 409 with {"error":"busy"} fails with
  // "busy"; a 409 with {"error":""} gets the message made from 409.
  if (auto j = base::ParseJSON(res.body); j && j->is_object()) {
    if (auto e = j->find("error"); e != j->end() && e->is_string() && !e->get<std::string>().empty())
      return Fail(Error(e->get<std::string>()));
  }
  return Fail(localapi::surfaceDaemonHTTPError(res.status, ""));
}

// `send` followed by replyRule: a result returned from here has a status below 400, so callers can
// go straight to decoding its body.
Result<localapi::DaemonResponse> call(const ScreenShareClient& c, const std::string& method, const std::string& path,
                                      std::optional<std::string> body = std::nullopt) {
  QM_TRY(auto res, send(c, method, path, std::move(body)));
  QM_CHECK(replyRule(res));
  return res;
}

// The reply as a JSON object of the named record ("null" reads as empty).
Result<base::Json> decodeObject(const std::string& body, std::string_view type) {
  // The null test has to come before the object test, because null is not an object and would be
  // turned into an error there. A list, a number or a string does become that error.
  auto j = base::ParseJSON(body);
  if (j && j->is_null()) return base::Json::object();
  if (j && !j->is_object())
    j = std::unexpected(Errorf("json: cannot unmarshal {} into Go value of type {}", base::JsonKindName(*j), type));
  // Parse failures and the wrong-kind error set just above both end up in `j`, so one line gives
  // them the same prefix.
  if (!j) return Fail(Wrapf(j.error(), "decode response: {}", j.error()));
  return *j;
}

// Filled from two replies of the same shape: the answer to enable and the answer to status.
struct StatusView {
  bool enabled = false;
  std::string bindIp;
  int64_t port = 0;
};

// A daemon answer read by `table`: its errors are "decode response: ...".
template <typename T>
Result<T> decodeAnswer(const std::string& body, const base::JsonTable<T>& table) {
  // The table's type name is used when the reply as a whole has the wrong kind; a wrong field
  // inside it is reported by Read below.
  QM_TRY(auto j, decodeObject(body, table.GoType()));
  auto v = table.Read(j);
  if (!v) return Fail(Wrapf(v.error(), "decode response: {}", v.error()));
  return v;
}

Result<StatusView> decodeStatus(const std::string& body) {
  // The table is a function-local static, so it is built on the first call and reused by each
  // later poll. "password" is declared without a member to store it in, so StatusView has no copy
  // that could reach the output.
  static const auto table = base::JsonTable<StatusView>("cmd.screenShareStatus")
                                .Bool("enabled", &StatusView::enabled)
                                .Str("bindIp", &StatusView::bindIp)
                                .Int("port", &StatusView::port)
                                .StrChecked("password");  // never printed
  return decodeAnswer(body, table);
}

// AutoAllow exists only so that the table has a member to fill; the caller gets the plain bool.
Result<bool> decodeEnabled(const std::string& body) {
  struct AutoAllow {
    bool enabled = false;
  };
  static const auto table = base::JsonTable<AutoAllow>("cmd.autoAllowResp").Bool("enabled", &AutoAllow::enabled);
  QM_TRY(const AutoAllow a, decodeAnswer(body, table));
  return a.enabled;
}

struct PendingEntry {
  std::string id, email;
  base::SystemTime at;
};

// Decodes one element of "pending" for the table in runPending. The fields are read as text into
// Wire first, because the time needs a second step: a receivedAt that is not RFC 3339 makes the
// entry fail instead of showing a wrong age.
Result<PendingEntry> decodePendingEntry(const base::Json& e) {
  struct Wire {
    std::string requestId, fromAdminEmail, receivedAt;
  };
  static const auto table = base::JsonTable<Wire>("cmd.pendingEntry")
                                .Str("requestId", &Wire::requestId)
                                .Str("fromAdminEmail", &Wire::fromAdminEmail)
                                .Str("receivedAt", &Wire::receivedAt);
  // A null element passes this check and goes on to the table; a number, string or list is refused
  // here with the field named in the message.
  if (!e.is_null() && !e.is_object())
    return Failf("json: cannot unmarshal {} into Go struct field pendingResp.pending of type cmd.pendingEntry",
                 base::JsonKindName(e));
  QM_TRY(const Wire w, table.Read(e));
  PendingEntry out{w.requestId, w.fromAdminEmail, {}};
  if (!w.receivedAt.empty()) {
    QM_TRY(out.at, base::ParseRFC3339(w.receivedAt));
  }
  return out;
}

// Ends the output with a newline without doubling one the body already has: "{}" gets one added,
// "{}\n" is left as it is, and an empty body prints a blank line.
void printBody(Invocation& inv, const std::string& body) {
  inv.Out() << body;
  if (!body.ends_with('\n')) inv.Out() << "\n";
}

std::string listeningOn(const StatusView& v) { return fmt::format("{}:{}", v.bindIp, v.port); }

// The enable answer carries the worker's last report, given before the
// worker acts on the new wish; so `on` asks again until the worker confirms
// or the wait is over.
Status runOn(const Services& s, Invocation& inv) {
  const auto c = screenShareClient(s);
  // The service is a separate process and does not see this shell's environment, so the display
  // variables are read here and travel in the request.
  const base::Json body = buildEnableRequestBody([](const char* name) { return base::Getenv(name); });
  QM_TRY(auto res, call(c, "POST", "/screen-share/enable", base::ToJSON(body)));
  QM_TRY(auto view, decodeStatus(res.body));
  // The deadline uses the steady clock, so setting the system time during the wait neither
  // shortens nor stretches it.
  const auto end = std::chrono::steady_clock::now() + kListenerConfirmWait;
  // The loop is skipped when the enable answer already says enabled. The deadline is checked only
  // between rounds, so a slow status request can run past the 6 s. A request or decode that fails
  // ends the command at once; it is not retried.
  while (!view.enabled && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kListenerConfirmStep);
    QM_TRY(auto again, call(c, "GET", "/screen-share/status"));
    QM_TRY(view, decodeStatus(again.body));
  }
  if (view.enabled) {
    inv.Out() << "VNC server listening on " << listeningOn(view) << "\n";
  } else {
    // Running out of time is told as text and the command still succeeds, since the enable request
    // itself was accepted.
    inv.Out() << kNotActive;
  }
  return Ok();
}

Status runOff(const Services& s, Invocation& inv) {
  QM_CHECK(call(screenShareClient(s), "POST", "/screen-share/disable", std::string("{}")));
  inv.Out() << "Screen sharing disabled\n";
  return Ok();
}

Status runStatus(const Services& s, Invocation& inv) {
  QM_TRY(auto res, call(screenShareClient(s), "GET", "/screen-share/status"));
  QM_TRY(auto view, decodeStatus(res.body));
  if (view.enabled) {
    inv.Out() << "enabled — listening on " << listeningOn(view) << "\n";
  } else {
    inv.Out() << "disabled\n";
  }
  return Ok();
}

Status runPending(const Services& s, Invocation& inv) {
  QM_TRY(auto res, call(screenShareClient(s), "GET", "/screen-share/pending"));
  struct Pending {
    std::vector<PendingEntry> pending;
  };
  static const auto table = base::JsonTable<Pending>("cmd.pendingResp")
                                .ListOf<PendingEntry>("pending", &Pending::pending, "cmd.pendingEntry",
                                                      decodePendingEntry);
  QM_TRY(const Pending answer, decodeAnswer(res.body, table));
  const std::vector<PendingEntry>& entries = answer.pending;
  if (entries.empty()) {
    inv.Out() << "No pending requests.\n";
    return Ok();
  }
  // Taken once, so the ages in the list are all measured from the same moment. It has to be the
  // system clock because `at` is a calendar time; if the clock was set back the difference is
  // negative, which pendingAge accepts.
  const auto now = std::chrono::system_clock::now();
  for (const auto& e : entries)
    inv.Out() << fmt::format("{}  from {}  ({} ago)\n", e.id, e.email, pendingAge(now - e.at));
  return Ok();
}

// Makes the body for both approve and deny. The closure owns its decision text but holds `s` by
// reference, so the services must outlive the command table.
RunFn decideRequest(const Services& s, std::string decision) {
  return [&s, decision = std::move(decision)](Invocation& inv) -> Status {
    const base::Json body{{"decision", decision}, {"requestId", inv.args.at(0)}};
    QM_CHECK(call(screenShareClient(s), "POST", "/screen-share/decide", base::ToJSON(body)));
    // Relies on the two values AddScreenShareBodies passes: anything other than "approve" would be
    // reported as denied.
    inv.Out() << (decision == "approve" ? "Request approved.\n" : "Request denied.\n");
    return Ok();
  };
}

Status setAutoAllow(const Services& s, Invocation& inv, bool on) {
  // The reply's body is not read; the message below repeats the wish once the status shows it was
  // accepted.
  QM_CHECK(call(screenShareClient(s), "POST", "/screen-share/auto-allow", base::ToJSON(base::Json{{"enabled", on}})));
  inv.Out() << (on ? "auto-allow enabled.\n" : "auto-allow disabled.\n");
  return Ok();
}

Status runAutoAllowStatus(const Services& s, Invocation& inv) {
  QM_TRY(auto res, call(screenShareClient(s), "GET", "/screen-share/auto-allow"));
  QM_TRY(bool on, decodeEnabled(res.body));
  inv.Out() << (on ? "auto-allow: ON (no prompt — site-gateway / server mode)\n"
                   : "auto-allow: OFF (each request prompts)\n");
  return Ok();
}

// Whatever body arrives is printed; only a transport failure fails.
Status runConfig(const Services& s, Invocation& inv) {
  QM_TRY(auto res, send(screenShareClient(s), "GET", "/screen-share/config"));
  printBody(inv, res.body);
  return Ok();
}

Status runSet(const Services& s, Invocation& inv) {
  base::Json body = base::Json::object();
  // Changed tells a flag that was given from one left at its default, which Bool alone cannot do.
  // `--require-approval=false` sends {"requireApproval":false}, while leaving the flag out sends
  // no key, so the stored value stays.
  if (inv.Changed("auto-start")) body["autoStart"] = inv.Bool("auto-start");
  if (inv.Changed("require-approval")) body["requireApproval"] = inv.Bool("require-approval");
  // An empty object would change nothing, so it is refused before any request is made.
  if (body.empty()) return Fail("nothing to update — pass --auto-start and/or --require-approval");
  QM_TRY(auto res, call(screenShareClient(s), "POST", "/screen-share/config", base::ToJSON(body)));
  printBody(inv, res.body);
  return Ok();
}

// On a terminal the password is read without echo; otherwise one line.
Result<std::string> readPasswordFromStdin(const Services& s, Invocation& inv, const std::string& prompt) {
  if (s.stdinIsTerminal()) return s.readPassword(inv.Out(), prompt);
  // The prompt has no newline and the next line waits for input, so without the flush it could
  // stay in the buffer unseen.
  inv.Out() << prompt << std::flush;
  return readPasswordLine(inv.In());
}

Status runSetPassword(const Services& s, Invocation& inv) {
  std::string password;
  // --clear wins over an argument, and an argument wins over the prompt. An empty result is valid
  // from each source and means that authentication is turned off.
  if (inv.Bool("clear")) {
    password.clear();
  } else if (inv.args.size() == 1) {
    password = inv.args[0];
  } else {
    auto read = readPasswordFromStdin(s, inv, "New VNC-Auth password (empty to disable auth): ");
    // Without echo the user's Enter leaves the cursor on the prompt line. The newline comes before
    // the error check so that a failure message starts on a line of its own too.
    inv.Out() << "\n";
    if (!read) return Fail(Wrapf(read.error(), "read password: {}", read.error()));
    password = std::move(*read);
  }
  QM_CHECK(call(screenShareClient(s), "POST", "/screen-share/set-password",
                base::ToJSON(base::Json{{"password", password}})));
  inv.Out() << (password.empty() ? "VNC-Auth disabled — listener advertises None only.\n"
                                 : "VNC-Auth password updated.\n");
  return Ok();
}

Status runRegeneratePassword(const Services& s, Invocation& inv) {
  QM_TRY(auto res, call(screenShareClient(s), "POST", "/screen-share/regenerate-password", std::string("{}")));
  struct Regenerated {
    std::string password;
  };
  static const auto table =
      base::JsonTable<Regenerated>("cmd.regenerateResp").Str("password", &Regenerated::password);
  QM_TRY(const Regenerated answer, decodeAnswer(res.body, table));
  // The new password comes from the service and is printed alone on its line, without a label.
  inv.Out() << answer.password << "\n";
  return Ok();
}

}  // namespace

// The lookup is a parameter so that the tests can supply an environment of their own; runOn passes
// base::Getenv.
base::Json buildEnableRequestBody(const std::function<std::string(const char*)>& getenv) {
  base::Json body = base::Json::object();
  for (const auto& [key, var] : {std::pair{"display", "DISPLAY"}, std::pair{"xauthority", "XAUTHORITY"},
                                 std::pair{"xdg_runtime_dir", "XDG_RUNTIME_DIR"}}) {
    // An unset and an empty variable look the same here and both leave the key out. With only
    // DISPLAY=:1 set, the body is {"display":":1"}.
    if (std::string v = getenv(var); !v.empty()) body[key] = std::move(v);
  }
  return body;
}

Result<std::string> readPasswordLine(std::istream& in) {
  std::string line;
  char ch;
  while (in.get(ch)) {
    if (ch == '\n') break;
    // Checked after the newline test and before the byte is stored, so 65536 bytes followed by a
    // newline are accepted and a 65537th byte fails. This bounds the memory used when the input
    // has no newline.
    if (line.size() == kPasswordLineMax) return Failf("password line longer than {} bytes", kPasswordLineMax);
    line.push_back(ch);
  }
  // Reaching the end of input also stops the loop but does not set bad(), so a last line without a
  // newline is accepted, while a real read error is not taken for a short password.
  if (in.bad()) return Fail("reading standard input failed");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string pendingAge(std::chrono::nanoseconds elapsed) {
  using std::chrono::seconds;
  // Half a second rounds away from zero.
  const auto half = std::chrono::nanoseconds(500'000'000);
  // duration_cast cuts toward zero, so adding or subtracting half a second first turns it into
  // rounding. 44.5 s becomes 45.0 and gives 45 s, 44.499 s becomes 44.999 and gives 44 s, and -2 s
  // becomes -2.5 and gives -2 s.
  const auto rounded = std::chrono::duration_cast<seconds>(elapsed >= elapsed.zero() ? elapsed + half : elapsed - half);
  return base::GoDuration(rounded);
}

// Fills in the bodies by full command path. The closures made here hold `s` by reference, so it
// must live as long as the table.
void AddScreenShareBodies(BodyTable& bodies, const Services& s) {
  bodies["screen-share"].long_help = std::string(kScreenShareLong);
  bodies["screen-share on"].run = withServices(s, runOn);
  bodies["screen-share off"].run = withServices(s, runOff);
  bodies["screen-share status"].run = withServices(s, runStatus);
  bodies["screen-share pending"].run = withServices(s, runPending);
  bodies["screen-share approve"].run = decideRequest(s, "approve");
  bodies["screen-share deny"].run = decideRequest(s, "deny");
  bodies["screen-share auto-allow on"].run = [&s](Invocation& inv) { return setAutoAllow(s, inv, true); };
  bodies["screen-share auto-allow off"].run = [&s](Invocation& inv) { return setAutoAllow(s, inv, false); };
  bodies["screen-share auto-allow status"].run = withServices(s, runAutoAllowStatus);
  bodies["screen-share config"].run = withServices(s, runConfig);
  // This assigns a whole entry, replacing flags, body and long help together, whereas the lines
  // above set a single member. The "false" defaults are not sent to the service, because runSet
  // looks only at flags that were given.
  bodies["screen-share set"] = {
      {{"auto-start", FlagKind::Bool, "false", "Auto-enable VNC listener on daemon boot once a tunnel is up"},
       {"require-approval", FlagKind::Bool, "false", "Prompt for Allow/Deny on every incoming session request"}},
      withServices(s, runSet),
      std::string(kSetLong)};
  bodies["screen-share set-password"] = {
      {{"clear", FlagKind::Bool, "false", "Disable VNC-Auth entirely (no password required to connect)"}},
      withServices(s, runSetPassword),
      std::string(kSetPasswordLong)};
  bodies["screen-share regenerate-password"].run = withServices(s, runRegeneratePassword);
}

}  // namespace qmesh::cmd
