// The handlers of the screen-share, tray and worker routes; the route table
// (daemon/routetable.cpp) gives their paths, methods and callers.
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/daemon/sharing/routes.h"
#include "client/internal/daemon/sharing/sharing.h"

namespace qmesh::daemon::sharing {

// An overlong body is cut, not refused for its size: it fails only when the cut falls inside the
// value, and bytes past a complete value are dropped unseen.
Result<base::Json> decodeBody(std::string_view body, size_t limit) {
  // Without the `limit > 0` test, callers that pass 0 would decode an empty view and get "EOF" for
  // every body.
  if (limit > 0 && body.size() > limit) body = body.substr(0, limit);
  return base::DecodeJSONValue(body);
}

using http::Request;
using http::Response;

namespace {

base::Json errorBody(std::string_view message) { return base::Json{{"error", message}}; }
base::Json okBody() { return base::Json{{"ok", true}}; }

// The request body as an object (Go decodes it into a struct), or nullopt.
std::optional<base::Json> decodeObject(const Request& req, size_t limit) {
  // Both null and an object pass; arrays, strings, numbers and booleans do not. The decoder's own
  // error is dropped here, so callers can only answer with a fixed "invalid JSON".
  auto j = decodeBody(req.body, limit);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  return *j;
}

// The list starts as an explicit array, so an empty queue answers {"actions":[]} and not null.
base::Json actionsBody(const std::vector<TrayAction>& actions) {
  base::Json list = base::Json::array();
  for (const auto& a : actions) list.push_back(screenshareapi::ToJson(a));
  return base::Json{{"actions", list}};
}

// Rounds to whole milliseconds before formatting, to keep log lines short. Ties go to the even
// value: 1.5ms and 2.5ms both become 2ms.
std::string tookText(std::chrono::steady_clock::duration d) {
  return base::GoDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

}  // namespace

// The worker-token check of the worker's and the helper's routes; the route
// table says which take it and logs the refusal.
Status ScreenShare::checkWorkerToken(const Request& req) {
  // With no validator configured every request is refused, so a half-wired service does not open
  // these routes. The header value is handed over whole; splitting off a "Bearer " prefix is the
  // validator's work.
  return services_.validateWorkerToken ? services_.validateWorkerToken(req.Header("Authorization"))
                                       : Status{Fail("worker auth token not configured")};
}

void ScreenShare::routeStatus(const Request&, Response& res) {
  res.JSON(200, screenshareapi::ToJson(ScreenShareStatusNow()));
}

// The body is optional. A present one is only checked, and nothing in it reaches
// enableScreenShareWithSource.
void ScreenShare::routeEnable(const Request& req, Response& res) {
  const std::string_view body = std::string_view(req.body).substr(0, std::min<size_t>(req.body.size(), 4096));
  // An empty body must skip decoding, because decodeBody would report "EOF" and turn a plain POST
  // into a 400. A body of blanks is not empty, so it does get that 400.
  if (!body.empty()) {
    auto j = decodeBody(body, 4096);
    Status st = Ok();
    if (!j) st = Fail(j.error());
    else if (!j->is_object() && !j->is_null())
      st = Failf("json: cannot unmarshal {} into Go value of type daemon.screenShareEnableRequest",
                 base::JsonKindName(*j));
    else {
      // Checked for their types only.
      struct EnableRequest {};
      // Built on the first call and then shared by later ones; initialising a function-local
      // static is thread-safe. {"display":":0"} passes and is forgotten, while {"display":7} fails
      // on its type.
      static const auto table = base::JsonTable<EnableRequest>("daemon.screenShareEnableRequest")
                                    .StrChecked("display")
                                    .StrChecked("xauthority")
                                    .StrChecked("xdg_runtime_dir")
                                    .StrChecked("pipewire_socket");
      if (auto read = table.Read(*j); !read) st = Fail(read.error());
    }
    // Syntax errors, a wrong top-level kind and a wrong field type all end here, before the switch
    // below, so a refused body changes nothing.
    if (!st) return res.JSON(400, errorBody("invalid JSON body: " + st.error().message()));
  }
  // A 200 means the request was taken, not that sharing is on: the status sent back may still say
  // enabled=false.
  res.JSON(200, screenshareapi::ToJson(enableScreenShareWithSource("manual")));
}

void ScreenShare::routeDisable(const Request&, Response& res) {
  res.JSON(200, screenshareapi::ToJson(DisableScreenShare()));
}

void ScreenShare::routePending(const Request&, Response& res) {
  base::Json list = base::Json::array();
  for (const auto& p : ListPendingRequests()) list.push_back(screenshareapi::ToJson(p));
  res.JSON(200, base::Json{{"pending", list}});
}

// Both decision routes end here and differ only in the log line. An unknown request id and a
// decision word that is not accepted both come back from DecidePendingRequest as a failure and are
// answered 400 with its text.
void ScreenShare::decide(const Request& req, Response& res, bool from_tray) {
  auto j = decodeObject(req, 0);
  struct DecisionRequest {
    std::string requestId, decision;
  };
  static const auto table = base::JsonTable<DecisionRequest>("daemon.decisionRequest")
                                .Str("requestId", &DecisionRequest::requestId)
                                .Str("decision", &DecisionRequest::decision);
  // A body that did not decode becomes a failed Result, so the one check below covers it together
  // with wrong field types.
  auto read = j ? table.Read(*j) : Result<DecisionRequest>(Fail("invalid JSON"));
  if (!read) return res.JSON(400, errorBody("invalid JSON"));
  const std::string id = read->requestId, decision = read->decision;
  // Logged before the decision is tried, so refused tray decisions leave a trace too.
  if (from_tray) base::Logf("[daemon] approve-decision (from tray): id={} decision={}", id, decision);
  if (auto st = DecidePendingRequest(id, decision); !st) return res.JSON(400, errorBody(st.error().message()));
  res.JSON(200, okBody());
}
void ScreenShare::routeDecide(const Request& req, Response& res) { decide(req, res, false); }
void ScreenShare::routeApproveDecision(const Request& req, Response& res) { decide(req, res, true); }

// Auto-allow has no setting of its own: it is the stored approval requirement turned round, so
// enabled=true stores requireApproval=false. Here any method but POST counts as a read.
void ScreenShare::routeAutoAllow(const Request& req, Response& res) {
  if (req.method != "POST") return res.JSON(200, base::Json{{"enabled", ScreenShareAutoAllowNow()}});
  auto j = decodeObject(req, 0);
  struct AutoAllowRequest {
    // A body without "enabled" keeps this false, which means approval is required.
    bool enabled = false;
  };
  static const auto table =
      base::JsonTable<AutoAllowRequest>("daemon.autoAllowRequest").Bool("enabled", &AutoAllowRequest::enabled);
  auto read = j ? table.Read(*j) : Result<AutoAllowRequest>(Fail("invalid JSON"));
  if (!read) return res.JSON(400, errorBody("invalid JSON"));
  const bool enabled = read->enabled;
  if (auto st = SetScreenShareRequireApproval(!enabled); !st) return res.JSON(500, errorBody(st.error().message()));
  res.JSON(200, base::Json{{"enabled", enabled}});
}

void ScreenShare::routeConfig(const Request& req, Response& res) {
  if (req.method == "POST") {
    auto j = decodeObject(req, 0);
    // Optionals tell a missing key from an explicit false, so {"autoStart":true} leaves
    // requireApproval as it was.
    struct ConfigRequest {
      std::optional<bool> autoStart, requireApproval;
    };
    static const auto table = base::JsonTable<ConfigRequest>("daemon.screenShareConfigRequest")
                                  .OptBool("autoStart", &ConfigRequest::autoStart)
                                  .OptBool("requireApproval", &ConfigRequest::requireApproval);
    auto read = j ? table.Read(*j) : Result<ConfigRequest>(Fail("invalid JSON"));
    if (!read) return res.JSON(400, errorBody("invalid JSON"));
    const std::optional<bool> auto_start = read->autoStart, require_approval = read->requireApproval;
    // autoStart is stored before requireApproval, and a failure of either answers 500 at once
    // without going on to the next step.
    if (auto_start)
      if (auto st = SetScreenShareAutoStart(*auto_start); !st) return res.JSON(500, errorBody(st.error().message()));
    if (require_approval)
      if (auto st = SetScreenShareRequireApproval(*require_approval); !st)
        return res.JSON(500, errorBody(st.error().message()));
  }
  // Reads one boolean setting, chosen by member pointer, loading the settings anew on each call. A
  // POST therefore answers with what is stored now, not with an echo of its body. Settings that
  // fail to load read as false.
  auto flag = [this](bool config::Config::*field) {
    auto cfg = hooks.loadSettings();
    return cfg ? (*cfg).*field : false;
  };
  res.JSON(200, base::Json{{"autoStart", flag(&config::Config::ScreenShareAutoStart)},
                           {"passwordSet", config::HasScreenSharePassword()},
                           {"requireApproval", flag(&config::Config::ScreenShareRequireApproval)}});
}

// The listener is told of the new password only after RegenerateScreenSharePassword has succeeded;
// on failure it is not called.
void ScreenShare::routeRegeneratePassword(const Request&, Response& res) {
  auto pw = config::RegenerateScreenSharePassword();
  if (!pw) {
    base::Logf("[daemon] regenerate-password: failed: {}", pw.error());
    return res.JSON(500, errorBody(pw.error().message()));
  }
  // The password itself stays out of the log: its length and a hash prefix are enough to match
  // this line with others about the same password.
  base::Logf("[daemon] regenerate-password: returning fresh (len={} hash={}), notifying live listener via HotSwap",
             pw->size(), config::ScreenSharePasswordHashPrefix(*pw));
  HotSwapScreenSharePassword(*pw);
  res.JSON(200, base::Json{{"password", *pw}});
}

void ScreenShare::routeSetPassword(const Request& req, Response& res) {
  auto j = decodeObject(req, 0);
  struct SetPasswordRequest {
    // The optional keeps "no password given" apart from "no password wanted": a missing or null
    // field is refused with 400, while "" is a valid choice that turns authentication off.
    std::optional<std::string> password;
  };
  static const auto table =
      base::JsonTable<SetPasswordRequest>("daemon.setPasswordRequest").OptStr("password", &SetPasswordRequest::password);
  auto read = j ? table.Read(*j) : Result<SetPasswordRequest>(Fail("invalid JSON"));
  if (!read) return res.JSON(400, errorBody("invalid JSON"));
  const std::optional<std::string> incoming = read->password;
  if (!incoming) return res.JSON(400, errorBody("password field required (use empty string to disable auth)"));
  base::Logf("[daemon] set-password: incomingLen={}", incoming->size());
  // From here on the stored value counts, not the incoming one: it goes to the listener, into the
  // reply and into passwordSet. The log line below gives both lengths, so a difference between
  // them shows.
  auto stored = config::SetScreenSharePassword(*incoming);
  if (!stored) return res.JSON(500, errorBody(stored.error().message()));
  base::Logf("[daemon] set-password: incomingLen={} → persistedLen={} hash={} [{}]", incoming->size(),
             stored->size(), config::ScreenSharePasswordHashPrefix(*stored),
             incoming->empty() ? "explicit opt-out, listener will advertise None"
                               : "listener will advertise VncAuth");
  HotSwapScreenSharePassword(*stored);
  res.JSON(200, base::Json{{"password", *stored}, {"passwordSet", !stored->empty()}});
}

// Unlike the two routes above, this one does not call HotSwapScreenSharePassword. A stored empty
// password is returned as it is and not replaced by a generated one.
void ScreenShare::routeEnsurePassword(const Request&, Response& res) {
  auto pw = config::LoadOrGenerateScreenSharePassword();
  if (!pw) {
    base::Logf("[daemon] ensure-password: failed: {}", pw.error());
    return res.JSON(500, errorBody(pw.error().message()));
  }
  base::Logf("[daemon] ensure-password: returning (len={} hash={})", pw->size(),
             config::ScreenSharePasswordHashPrefix(*pw));
  res.JSON(200, base::Json{{"password", *pw}});
}

void ScreenShare::routeInstalled(const Request&, Response& res) {
  // A service without the workerInstalled hook answers false; the test before the call also keeps
  // an empty std::function from throwing.
  res.JSON(200, base::Json{{"installed", services_.workerInstalled && services_.workerInstalled()}});
}

// Reading empties the queue, so each action is delivered once: a second GET straight after answers
// an empty list.
void ScreenShare::routeTrayActions(const Request&, Response& res) { res.JSON(200, actionsBody(drainTrayActions())); }

void ScreenShare::routeTrayScreenShareStatus(const Request& req, Response& res) {
  auto j = decodeObject(req, 0);
  std::optional<ScreenShareStatus> s;
  // A body that is no object and one that StatusFromJson refuses both leave `s` empty, so the
  // stored status is touched only by a fully decoded one.
  if (j)
    if (auto r = screenshareapi::StatusFromJson(*j)) s = *r;
  if (!s) return res.JSON(400, errorBody("invalid JSON"));
  SetTrayScreenShareStatus(*s);
  res.JSON(200, okBody());
}

void ScreenShare::routeWorkerActions(const Request&, Response& res) {
  res.JSON(200, actionsBody(drainWorkerActions()));
}

// The hello itself is what matters; pid and session serve the log alone. A body that cannot be
// read is therefore logged and the steps below still run, with both numbers 0.
void ScreenShare::routeWorkerHello(const Request& req, Response& res) {
  int64_t pid = 0, session = 0;
  // A value longer than 1024 bytes is cut and fails as a whole: with 1100 bytes of padding between
  // pid and sessionId, even the pid that came first is logged as 0.
  auto j = decodeBody(req.body, 1024);
  Status st = j ? Status{} : Status{Fail(j.error())};
  if (j) {
    struct HelloRequest {
      int64_t pid = 0, sessionId = 0;
    };
    static const auto table = base::JsonTable<HelloRequest>("daemon.workerHelloRequest")
                                  .Int("pid", &HelloRequest::pid)
                                  .Int("sessionId", &HelloRequest::sessionId);
    auto read = table.Read(*j);
    if (!read) st = Fail(read.error());
    else pid = read->pid, session = read->sessionId;
  }
  if (!st) base::Logf("[screenshare-worker-hello] body decode failed (continuing): {}", st.error());
  base::Logf("[screenshare-worker-hello] pid={} sessionId={}", pid, session);
  // The status reported before this hello is cleared first, so it is not shown as the new
  // worker's. The reissue state is reset before the enable is reissued, so that the reissue starts
  // from a clean count.
  resetWorkerReportedStatus();
  resetScreenShareIntentReissues();
  reissueEnableIfWanted("worker-hello");
  res.JSON(200, okBody());
}

// The three secure-desktop routes share their first steps.
std::optional<ScreenShare::SysRequest> ScreenShare::sysPrelude(const Request& req, Response& res, size_t limit,
                                                                bool check_empty_desktop) {
  // On nullopt the refusal is already written to `res`, so the caller must return without touching
  // it. On success the caller gets the desktop name and the decoded body, from which it reads its
  // own fields.
  auto j = decodeBody(req.body, limit);
  Status st = j ? Status{} : Status{Fail(j.error())};
  std::string desktop;
  if (j) {
    struct SystemRequest {
      std::string desktop;
    };
    static const auto table =
        base::JsonTable<SystemRequest>("daemon.systemRequest").Str("desktop", &SystemRequest::desktop);
    auto read = table.Read(*j);
    if (!read) st = Fail(read.error());
    else desktop = read->desktop;
  }
  if (!st) {
    base::Logf("[system-helper] reject: invalid JSON: {}", st.error());
    res.JSON(400, errorBody("invalid JSON"));
    return std::nullopt;
  }
  // With check_empty_desktop an empty name goes to the validator like any other; without it, "" is
  // let through but a given name is still checked. Names are case-sensitive: "winlogon" is
  // refused.
  if ((check_empty_desktop || !desktop.empty()) && !validateSystemDesktop(desktop)) {
    base::Logf("[system-helper] reject: invalid desktop={} (allowed: Default, Winlogon)", base::GoQuote(desktop));
    res.JSON(400, errorBody(ErrInvalidDesktop.message()));
    return std::nullopt;
  }
  // A null body is passed on as {}, so the callers' tables have an object to read.
  return SysRequest{desktop, j->is_null() ? base::Json::object() : *j};
}

void ScreenShare::routeSystemCapture(const Request& req, Response& res) {
  auto r = sysPrelude(req, res, 1024, true);
  if (!r) return;
  // The clock starts after the request has been checked, so the logged time covers the capture and
  // not the decoding.
  const auto t0 = std::chrono::steady_clock::now();
  auto cap = systemCapture(r->desktop);
  if (!cap) {
    // An unsupported platform is a lasting condition and not a failure, so it gets 501 and no log
    // line; other errors are logged and answered 500.
    if (cap.error().Is(ErrSystemHelperUnsupported)) return res.JSON(501, errorBody(cap.error().message()));
    base::Logf("[system-helper] capture failed: desktop={} err={}", r->desktop, cap.error());
    return res.JSON(500, errorBody(cap.error().message()));
  }
  base::Logf("[system-helper] capture: desktop={} w={} h={} took={}", r->desktop, cap->Width, cap->Height,
             tookText(std::chrono::steady_clock::now() - t0));
  res.JSON(200, ToJson(*cap));
}

void ScreenShare::routeSystemInput(const Request& req, Response& res) {
  // The events are decoded with the desktop: a bad event is bad JSON.
  std::vector<SystemInputEvent> events;
  // 65536 bytes leave room for the largest allowed batch of ordinary events: 256 short key events
  // take about 10 kB.
  auto r = sysPrelude(req, res, 65536, true);
  if (!r) return;
  if (const auto* list = r->body.is_object() ? &r->body : nullptr) {
    struct InputRequest {
      std::vector<SystemInputEvent> events;
    };
    static const auto table = base::JsonTable<InputRequest>("daemon.systemInputRequest")
                                  .ListOf<SystemInputEvent>("events", &InputRequest::events, "daemon.SystemInputEvent",
                                                            InputEventFromJson);
    // One bad event refuses the whole batch, for example a button of 256, so no part of it is
    // injected.
    auto read = table.Read(*list);
    if (!read) {
      base::Logf("[system-helper] reject: invalid JSON: {}", read.error());
      return res.JSON(400, errorBody("invalid JSON"));
    }
    events = std::move(read->events);
  }
  // Checked before anything is injected, so a batch of 257 sends nothing instead of its first 256
  // events.
  if (events.size() > kMaxInputEvents) {
    base::Logf("[system-helper] reject: too many events: count={} cap={} desktop={}", events.size(),
               kMaxInputEvents, r->desktop);
    return res.JSON(413, errorBody(ErrTooManyInputEvents.message()));
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto st = systemInjectInput(r->desktop, events);
  if (!st) {
    if (st.error().Is(ErrSystemHelperUnsupported)) return res.JSON(501, errorBody(st.error().message()));
    base::Logf("[system-helper] input failed: desktop={} events={} err={}", r->desktop, events.size(), st.error());
    return res.JSON(500, errorBody(st.error().message()));
  }
  base::Logf("[system-helper] input: desktop={} events={} took={}", r->desktop, events.size(),
             tookText(std::chrono::steady_clock::now() - t0));
  res.JSON(200, base::Json{{"count", events.size()}, {"ok", true}});
}

// Nothing is switched here: the handler only checks the request and logs the change that the
// helper announces. It is the one caller that allows an empty desktop.
void ScreenShare::routeSystemMode(const Request& req, Response& res) {
  auto r = sysPrelude(req, res, 1024, false);
  if (!r) return;
  struct ModeRequest {
    bool enabled = false;
    std::string reason;
  };
  static const auto table = base::JsonTable<ModeRequest>("daemon.systemModeRequest")
                                .Bool("enabled", &ModeRequest::enabled)
                                .Str("reason", &ModeRequest::reason);
  auto read = table.Read(r->body);
  if (!read) {
    base::Logf("[system-helper] reject: invalid JSON: {}", read.error());
    return res.JSON(400, errorBody("invalid JSON"));
  }
  const bool enabled = read->enabled;
  std::string reason = std::move(read->reason);
  // The cut is by bytes and keeps the log line bounded; a reason of 300 bytes is shortened, not
  // refused. One that pushes the body past 1024 bytes never gets this far, since its JSON is cut
  // off and answered 400.
  if (reason.size() > 256) reason.resize(256);
  base::Logf("[system-helper] mode {}: desktop={} reason={} from={}", enabled ? "entered" : "exited", r->desktop,
             base::GoQuote(reason), req.remote_addr);
  res.JSON(200, okBody());
}

Result<SystemCaptureResult> ScreenShare::systemCapture(const std::string& desktop) {
  // The namespace must be spelled out: inside the class the plain name finds this member, which
  // hides the free function of the same name.
  return sharing::systemCapture(desktop_, desktop);
}

Status ScreenShare::systemInjectInput(const std::string& desktop, const std::vector<SystemInputEvent>& events) {
  return sharing::systemInjectInput(desktop_, desktop, events);
}

}  // namespace qmesh::daemon::sharing
