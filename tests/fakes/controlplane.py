#!/usr/bin/env python3
"""Test control plane: the agent and admin interfaces over HTTPS on 127.0.0.1.

Written from the wire description alone, standard library only.

Start:  controlplane.py --dir DIR [--cert-host 127.0.0.1]
  Generates a throw-away certificate authority and a server certificate for
  127.0.0.1/localhost with `openssl`, then serves
    HTTPS  (agent interface under /api/agent/, admin interface under /api/)
    HTTP   control channel, plain, on another 127.0.0.1 port
  and, once both answer, writes DIR/ready.json atomically:
    {"pid": ..., "https_port": ..., "control_port": ..., "ca_file": DIR/ca.pem}
  A second plain-HTTPS listener ("other host") on 127.0.0.2 is offered for
  redirect tests; its port is "other_port" and it records requests too.

Control channel (JSON in, JSON out, plain HTTP on 127.0.0.1:control_port):
  GET  /requests        every request seen so far, oldest first:
                        [{"listener", "peer_port", "method", "path", "query", "target", "headers":
                          [[name, value], ...], "body"}]  (body as text)
  POST /reset           forget requests, scripts and state changes
  POST /script          queue one scripted answer (see below); it is used
                        instead of the built-in behaviour by the next
                        request(s) that match
  POST /state           merge keys into the server state (see STATE below)
  GET  /state           the current state
  POST /session-request queue an administrator's screen-share request for
                        one agent token: {"agentToken", "requestId",
                        "fromAdminEmail"}; the next long poll with that
                        token gets it (each request is handed out once)
  GET  /decisions       every decide-session-request seen, oldest first, in
                        the form of /requests; ?count=N&wait_ms=M waits up
                        to M ms until there are at least N

Screen-share long poll: GET /api/agent/wait-for-session-request with
"Authorization: Bearer <agent token>" is held open until a request is
queued for that token (200 with it) or "session_wait_ms" of the state pass
(204). A token other than the state's "agent_token" gets 401.

Script (all keys optional except "path"):
  {"method": "POST", "path": "/api/agent/heartbeat",  # exact path, no query
   "times": 1,            # how many requests it answers (0: all of them)
   "listener": "main",    # or "other": which listener it answers on
   "status": 401,
   "body": "raw text",    # or "json": any JSON value (sent as JSON)
   "content_type": "...",
   "headers": [[name, value], ...],
   "delay_ms": 0,         # wait before answering (slow answers)
   "oversize": 0,         # answer this many bytes of JSON-looking filler
   "redirect": "https://127.0.0.2:PORT/x",  # 302 with this Location
   "redirect_status": 302}

Admin paths are split at "/" first and each segment is percent-decoded
after the split, so "/api/sites/a%2Fb" names the site "a/b". The audit log
filters "action", "entityType" (exact), "search" (substring of action,
entity type, entity id or actor) and "limit".

Router set-up: POST /api/devices/<id>/setup.sh (the "scriptUrl" that the
agent-token route hands out) answers STATE["setup_script"] to a JSON body
whose "agent_token" is STATE["device_agent_token"], else 401; no admin
credential is needed there.

Extending: add a handler to AGENT_ROUTES or ADMIN_ROUTES (or a prefix
handler to PREFIX_ROUTES); each takes (server, request) and returns
(status, json_value_or_bytes[, extra_headers]). State lives in STATE and
is reset by /reset.
"""

import argparse
import copy
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_STATE = {
    # agent interface
    "register_tokens": {"reg-token-1": "user", "dev-token-1": "device"},
    "agent_token": "agent-token-1",
    "agent_id": "agent-1",
    "peer_id": "peer-1",
    "site_name": "Head Office",
    "device_secret": "device-secret-1",
    "config_version": 1,
    "managed_firewall_enabled": False,
    "firewall_rules": [],
    "peers": [],
    "rotate_key_required": False,
    "rotation_token": "",
    "rotation_url": "/api/agent/rotate-key",
    "allow_telemetry": False,
    "endpoint_hint": "",
    "active_public_key": "",
    # the WireGuard side the agent interface hands out (registration and
    # configuration answers)
    "wg_address": "10.10.0.2/32",
    "wg_server_pubkey": "c2VydmVyLXB1YmtleS0wMDAwMDAwMDAwMDAwMDAwMDA=",
    "wg_endpoint": "127.0.0.1:51820",
    "wg_allowed_ips": "10.10.0.0/24",
    # admin interface
    "api_key": "test-api-key",
    "accounts": {
        "admin@example.com": {"password": "pw", "role": "owner", "mfa": False},
        "mfa@example.com": {"password": "pw", "role": "admin", "mfa": True, "code": "123456"},
    },
    "sessions": ["sess-fixed"],
    "me": {
        "id": "adm-1", "email": "admin@example.com", "role": "owner", "orgId": "org-1",
        "orgName": "Acme", "plan": "pro", "mustChangePassword": False, "mfaEnabled": False,
        "limits": {"maxSites": 5, "maxUsers": None, "maxAdmins": 3, "maxDevices": None, "maxIntegrations": 0},
        "usage": {"sites": 1, "users": 2, "admins": 1, "devices": 0, "integrations": 0},
        "disabled": {"sites": 0, "users": 0, "admins": 0, "devices": 0, "integrations": 0},
        "billing": {"subscriptionStatus": "active", "currentPeriodEnd": None, "cancelAtPeriodEnd": False},
    },
    "collections": {
        "sites": [{"id": "site-0001-aaaa", "name": "Head Office", "slug": "hq", "subnet_cidr": "10.10.0.0/24",
                   "listen_port": 51820, "created_at": "2026-01-02T03:04:05Z", "peer_count": 3,
                   "disabled_at": None}],
        "devices": [], "users": [], "peers": [], "admins": [], "integrations": [],
    },
    "audit_logs": [],
    "port_rules": {"rules": [], "users": [], "devices": []},
    "next_id": 1,
    # screen-share long poll: how long a poll is held open without a request
    "session_wait_ms": 20000,
    # router set-up: the script served at the "scriptUrl" of an agent token,
    # to whoever posts that token as "agent_token"
    "device_agent_token": "dev-agent-token",
    "setup_script": "echo 'Config applied. Restarting network'\n",
}

STATE = {}
STATE_LOCK = threading.RLock()
REQUESTS = []
SCRIPTS = []
# Screen-share requests waiting per agent token, and the decisions posted;
# both under STATE_LOCK, SESSION_CV wakes waiting polls and readers.
SESSION_QUEUES = {}
DECISIONS = []
SESSION_CV = threading.Condition(STATE_LOCK)


def reset_state():
    with STATE_LOCK:
        STATE.clear()
        STATE.update(copy.deepcopy(DEFAULT_STATE))
        REQUESTS.clear()
        SCRIPTS.clear()
        SESSION_QUEUES.clear()
        DECISIONS.clear()
        SESSION_CV.notify_all()


def new_id(kind):
    with STATE_LOCK:
        n = STATE["next_id"]
        STATE["next_id"] = n + 1
    return "%s-%04d-%s" % (kind, n, "0123456789abcdef"[n % 16] * 8)


def now_rfc3339():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


class Req:
    def __init__(self, handler, listener):
        # The request target is taken as sent: "//x/y" is a path, not a host.
        path, _, query = handler.path.partition("?")
        self.method = handler.command
        self.path = path
        self.query = urllib.parse.parse_qs(query, keep_blank_values=True)
        self.raw_query = query
        self.headers = handler.headers
        length = int(handler.headers.get("Content-Length") or 0)
        self.body = handler.rfile.read(length) if length > 0 else b""
        self.listener = listener

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8") or "null")
        except ValueError:
            return None

    def bearer(self):
        auth = self.headers.get("Authorization") or ""
        return auth[7:] if auth.startswith("Bearer ") else None

    def cookie(self, name):
        for part in (self.headers.get("Cookie") or "").split(";"):
            k, _, v = part.strip().partition("=")
            if k == name:
                return v
        return None


def err(status, message, code=None):
    body = {"error": message}
    if code:
        body["code"] = code
    return status, body


# ---------------------------------------------------------------- agent API

def agent_auth(req):
    with STATE_LOCK:
        return req.bearer() == STATE["agent_token"] and bool(STATE["agent_token"])


def h_register(req, kind):
    body = req.json()
    if not isinstance(body, dict) or not body.get("token"):
        return err(400, "token is required", "bad_request")
    with STATE_LOCK:
        want = STATE["register_tokens"].get(body["token"])
        st = copy.deepcopy(STATE)
    if want != kind:
        return err(401, "invalid registration token", "invalid_token")
    return 200, {
        "agentId": st["agent_id"], "agentToken": st["agent_token"], "peerId": st["peer_id"],
        "siteName": st["site_name"], "deviceSecret": st["device_secret"],
        "wgConfig": {"privateKey": "", "address": st["wg_address"], "serverPubkey": st["wg_server_pubkey"],
                     "endpoint": st["wg_endpoint"], "allowedIps": st["wg_allowed_ips"], "dns": ""},
    }


def h_config(req):
    if req.method != "GET":
        return err(405, "method not allowed")
    if not agent_auth(req):
        return err(401, "invalid agent token", "unauthorized")
    with STATE_LOCK:
        st = copy.deepcopy(STATE)
    return 200, {
        "configVersion": st["config_version"], "siteName": st["site_name"],
        "wgConfig": {"address": st["wg_address"], "serverPubkey": st["wg_server_pubkey"],
                     "endpoint": st["wg_endpoint"], "allowedIps": st["wg_allowed_ips"],
                     "serverEndpoint": st["wg_endpoint"], "serverAllowedIps": st["wg_allowed_ips"],
                     "peers": st["peers"], "dns": ""},
        "firewallRules": st["firewall_rules"],
        "managedFirewallEnabled": st["managed_firewall_enabled"],
    }


def h_heartbeat(req):
    if req.method != "POST":
        return err(405, "method not allowed")
    if not agent_auth(req):
        return err(401, "invalid agent token", "unauthorized")
    body = req.json()
    if not isinstance(body, dict):
        return err(400, "bad heartbeat body")
    with STATE_LOCK:
        st = copy.deepcopy(STATE)
    return 200, {
        "configVersion": st["config_version"], "rotateKeyRequired": st["rotate_key_required"],
        "activePublicKey": st["active_public_key"] or body.get("publicKey", ""),
        "rotationToken": st["rotation_token"], "rotationUrl": st["rotation_url"],
        "allowTelemetry": st["allow_telemetry"], "managedFirewallEnabled": st["managed_firewall_enabled"],
        "endpointHint": st["endpoint_hint"],
    }


def h_rotate(req):
    if not agent_auth(req):
        return err(401, "invalid agent token", "unauthorized")
    body = req.json()
    with STATE_LOCK:
        token = STATE["rotation_token"]
    if not isinstance(body, dict) or not body.get("newPublicKey"):
        return err(400, "newPublicKey is required", "bad_request")
    if not token or body.get("rotationToken") != token:
        return err(409, "rotation token mismatch", "rotation_mismatch")
    with STATE_LOCK:
        STATE["active_public_key"] = body["newPublicKey"]
        STATE["rotate_key_required"] = False
    return 200, {"status": "accepted"}


def h_wait_session(req):
    token = req.bearer()
    if not agent_auth(req):
        return err(401, "invalid agent token", "unauthorized")
    with SESSION_CV:
        deadline = time.monotonic() + STATE["session_wait_ms"] / 1000.0
        while not SESSION_QUEUES.get(token):
            left = deadline - time.monotonic()
            if left <= 0:
                return 204, b""
            SESSION_CV.wait(left)
        item = SESSION_QUEUES[token].pop(0)
    return 200, {"requestId": item["requestId"], "fromAdminEmail": item["fromAdminEmail"]}


def h_decide_session(req, recorded):
    with SESSION_CV:
        DECISIONS.append(recorded)
        SESSION_CV.notify_all()
    return 200, {"ok": True}


AGENT_ROUTES = {
    ("POST", "/api/agent/register"): lambda req: h_register(req, "user"),
    ("POST", "/api/agent/device-register"): lambda req: h_register(req, "device"),
    ("GET", "/api/agent/config"): h_config,
    ("POST", "/api/agent/heartbeat"): h_heartbeat,
    ("GET", "/api/agent/wait-for-session-request"): h_wait_session,
}


# ---------------------------------------------------------------- admin API

def admin_auth(req):
    with STATE_LOCK:
        if req.bearer() is not None:
            return req.bearer() == STATE["api_key"]
        return req.cookie("session") in STATE["sessions"]


def session_cookie():
    sid = new_id("sess")
    with STATE_LOCK:
        STATE["sessions"].append(sid)
    return sid, [("Set-Cookie", "other=1; Path=/"), ("Set-Cookie", "session=%s; Path=/; HttpOnly; Secure" % sid)]


def h_login(req):
    body = req.json() or {}
    with STATE_LOCK:
        acct = copy.deepcopy(STATE["accounts"].get(body.get("email")))
    if not acct or acct["password"] != body.get("password"):
        return err(401, "invalid email or password")
    if acct.get("mfa"):
        with STATE_LOCK:
            STATE["pending_mfa"] = {"token": "mfa-token-1", "email": body["email"]}
        return 200, {"mfaRequired": True, "mfaToken": "mfa-token-1"}
    _, hdrs = session_cookie()
    return 200, {"mfaRequired": False, "email": body["email"], "role": acct["role"]}, hdrs


def h_mfa(req):
    body = req.json() or {}
    with STATE_LOCK:
        pend = STATE.get("pending_mfa") or {}
        acct = copy.deepcopy(STATE["accounts"].get(pend.get("email"), {}))
    if body.get("mfaToken") != pend.get("token") or body.get("code") != acct.get("code"):
        return err(401, "invalid MFA code")
    _, hdrs = session_cookie()
    return 200, {"email": pend["email"], "role": acct["role"]}, hdrs


def h_me(req):
    with STATE_LOCK:
        return 200, copy.deepcopy(STATE["me"])


def h_audit(req):
    with STATE_LOCK:
        logs = copy.deepcopy(STATE["audit_logs"])
    action = req.query.get("action", [""])[0]
    if action:
        logs = [l for l in logs if l.get("action") == action]
    entity_type = req.query.get("entityType", [""])[0]
    if entity_type:
        logs = [l for l in logs if l.get("entity_type") == entity_type]
    search = req.query.get("search", [""])[0]
    if search:
        logs = [l for l in logs if search in " ".join(str(l.get(k, "")) for k in
                                                        ("action", "entity_type", "entity_id", "actor"))]
    limit = int(req.query.get("limit", ["0"])[0] or 0)
    if limit > 0:
        logs = logs[:limit]
    return 200, {"data": logs, "nextCursor": None}


def collection(req, name, rest):
    with STATE_LOCK:
        items = STATE["collections"][name]
        if not rest:
            if req.method == "GET":
                out = copy.deepcopy(items)
                if name == "peers":
                    for qk, field in (("siteId", "site_id"), ("userId", "user_id"), ("deviceId", "device_id")):
                        v = req.query.get(qk, [""])[0]
                        if v:
                            out = [p for p in out if p.get(field) == v]
                return 200, out
            if req.method == "POST":
                body = req.json()
                if not isinstance(body, dict):
                    return err(400, "invalid JSON body")
                item = {"id": new_id(name[:-1]), "created_at": now_rfc3339()}
                item.update(body)
                items.append(item)
                return 201, copy.deepcopy(item)
            else:
                return err(405, "method not allowed")
        else:
            item = next((i for i in items if i.get("id") == rest[0]), None)
            if item is None:
                return err(404, "%s not found" % name[:-1])
            if len(rest) == 1:
                if req.method == "GET":
                    return 200, copy.deepcopy(item)
                if req.method == "PUT":
                    body = req.json()
                    if not isinstance(body, dict):
                        return err(400, "invalid JSON body")
                    item.update(body)
                    return 200, copy.deepcopy(item)
                if req.method == "DELETE":
                    items.remove(item)
                    return 200, {"ok": True}
                return err(405, "method not allowed")
            sub = "/".join(rest[1:])
            if name == "devices" and sub == "config" and req.method == "GET":
                return 200, ("[Interface]\nAddress = %s/32\n" % (item.get("vpn_ip") or "10.10.0.9")).encode(), \
                    [("Content-Type", "text/plain")]
            if name == "devices" and sub == "agent-token" and req.method == "POST":
                return 200, {"agentToken": "dev-agent-token", "scriptUrl": "/api/devices/%s/setup.sh" % item["id"]}
            if name == "peers" and sub == "rekey" and req.method == "POST":
                return 200, {"ok": True}
            if name == "sites" and sub == "stats" and req.method == "GET":
                return 200, {"peers": 0, "zeta": 1, "alpha": 2}
            return err(404, "not found")


def h_prefix_admin(req):
    rel = req.path[len("/api/"):].strip("/")
    # Split first, then decode: an escaped "/" stays inside its segment.
    parts = [urllib.parse.unquote(p) for p in rel.split("/")]
    if parts[0] in DEFAULT_STATE["collections"]:
        return collection(req, parts[0], parts[1:])
    if parts[0] == "configs" and len(parts) == 3 and parts[1] == "token" and req.method == "POST":
        return 200, {"downloadToken": "dl-" + parts[2]}
    if parts[0] == "device-port-rules" and len(parts) == 2:
        with STATE_LOCK:
            return 200, copy.deepcopy(STATE["port_rules"])
    return err(404, "not found")


ADMIN_ROUTES = {
    ("POST", "/api/auth/login"): h_login,
    ("POST", "/api/auth/mfa-verify"): h_mfa,
    ("GET", "/api/auth/me"): h_me,
    ("GET", "/api/audit-logs"): h_audit,
}


def is_setup_script(req):
    parts = req.path.split("/")
    return (req.method == "POST" and len(parts) == 5 and parts[:3] == ["", "api", "devices"]
            and parts[3] and parts[4] == "setup.sh")


def h_setup_script(req):
    body = req.json()
    with STATE_LOCK:
        want = STATE["device_agent_token"]
        script = STATE["setup_script"]
    if not isinstance(body, dict) or body.get("agent_token") != want:
        return err(401, "invalid agent token", "unauthorized")
    return 200, script.encode("utf-8"), [("Content-Type", "text/x-shellscript")]


UNAUTHENTICATED = {("POST", "/api/auth/login"), ("POST", "/api/auth/mfa-verify")}


def route(req, recorded=None):
    key = (req.method, req.path)
    if key == ("POST", "/api/agent/decide-session-request"):
        return h_decide_session(req, recorded)
    if key in AGENT_ROUTES:
        return AGENT_ROUTES[key](req)
    with STATE_LOCK:
        rotation = STATE["rotation_url"]
    if req.method == "POST" and req.path == rotation:
        return h_rotate(req)
    if req.path.startswith("/api/agent/"):
        return err(404, "not found")
    if is_setup_script(req):
        return h_setup_script(req)
    if req.path.startswith("/api/"):
        if key not in UNAUTHENTICATED and not admin_auth(req):
            return err(401, "unauthorized")
        if key in ADMIN_ROUTES:
            return ADMIN_ROUTES[key](req)
        return h_prefix_admin(req)
    return err(404, "not found")


# ---------------------------------------------------------------- plumbing

def take_script(req):
    with STATE_LOCK:
        for s in SCRIPTS:
            if s.get("listener", "main") != req.listener:
                continue
            if s.get("path") != req.path:
                continue
            if s.get("method") and s["method"] != req.method:
                continue
            if s.get("times", 0) > 0:
                s["times"] -= 1
                if s["times"] == 0:
                    SCRIPTS.remove(s)
            return s
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    listener = "main"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _send(self, status, payload, headers=(), content_type=None):
        if isinstance(payload, (bytes, bytearray)):
            data = bytes(payload)
            ctype = content_type or "application/octet-stream"
        elif isinstance(payload, str):
            data = payload.encode("utf-8")
            ctype = content_type or "text/plain; charset=utf-8"
        else:
            data = json.dumps(payload).encode("utf-8")
            ctype = content_type or "application/json"
        self.send_response(status)
        names = {k.lower() for k, _ in headers}
        if "content-type" not in names:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

    def _handle(self):
        req = Req(self, self.listener)
        recorded = {
            "listener": self.listener, "peer_port": self.client_address[1], "method": req.method, "path": req.path, "query": req.raw_query,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": req.body.decode("utf-8", "replace"),
        }
        with STATE_LOCK:
            REQUESTS.append(recorded)
        script = take_script(req)
        if script is not None:
            return self._scripted(script)
        if self.listener != "main":
            return self._send(200, {"other": True})
        result = route(req, recorded)
        status, payload = result[0], result[1]
        headers = result[2] if len(result) > 2 else []
        self._send(status, payload, headers)

    def _scripted(self, s):
        if s.get("delay_ms"):
            time.sleep(s["delay_ms"] / 1000.0)
        headers = [tuple(h) for h in s.get("headers", [])]
        if s.get("redirect"):
            headers.append(("Location", s["redirect"]))
            return self._send(s.get("redirect_status", 302), b"", headers)
        status = s.get("status", 200)
        if s.get("oversize"):
            n = int(s["oversize"])
            filler = b'{"pad":"' + b"x" * max(0, n - 10) + b'"}'
            return self._send(status, filler, headers, "application/json")
        if "json" in s:
            return self._send(status, s["json"], headers, s.get("content_type"))
        return self._send(status, s.get("body", "").encode("utf-8"), headers,
                          s.get("content_type", "text/plain; charset=utf-8"))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


class OtherHandler(Handler):
    listener = "other"


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/requests":
            with STATE_LOCK:
                return self._reply(200, list(REQUESTS))
        if self.path == "/state":
            with STATE_LOCK:
                return self._reply(200, STATE)
        if self.path == "/ping":
            return self._reply(200, {"ok": True})
        if self.path.split("?")[0] == "/decisions":
            q = urllib.parse.parse_qs(self.path.partition("?")[2])
            count = int(q.get("count", ["0"])[0])
            deadline = time.monotonic() + int(q.get("wait_ms", ["0"])[0]) / 1000.0
            with SESSION_CV:
                while len(DECISIONS) < count and deadline - time.monotonic() > 0:
                    SESSION_CV.wait(deadline - time.monotonic())
                return self._reply(200, list(DECISIONS))
        self._reply(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw.decode("utf-8") or "null")
        except ValueError:
            return self._reply(400, {"error": "bad JSON"})
        if self.path == "/reset":
            reset_state()
            return self._reply(200, {"ok": True})
        if self.path == "/script":
            if not isinstance(body, dict) or "path" not in body:
                return self._reply(400, {"error": "script needs a path"})
            with STATE_LOCK:
                SCRIPTS.append(body)
            return self._reply(200, {"ok": True})
        if self.path == "/session-request":
            if not isinstance(body, dict) or not body.get("agentToken"):
                return self._reply(400, {"error": "session request needs an agentToken"})
            with SESSION_CV:
                SESSION_QUEUES.setdefault(body["agentToken"], []).append(
                    {"requestId": body.get("requestId", ""), "fromAdminEmail": body.get("fromAdminEmail", "")})
                SESSION_CV.notify_all()
            return self._reply(200, {"ok": True})
        if self.path == "/state":
            if not isinstance(body, dict):
                return self._reply(400, {"error": "state must be an object"})
            with STATE_LOCK:
                STATE.update(body)
            return self._reply(200, {"ok": True})
        self._reply(404, {"error": "not found"})


def make_certs(d):
    ca_key, ca_pem = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, pem = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.pem")
    ext = os.path.join(d, "server.ext")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=qmesh test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


def serve_tls(addr, handler, pem, key):
    srv = ThreadingHTTPServer(addr, handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(pem, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    reset_state()
    ca_pem, pem, key = make_certs(args.dir)
    main_srv = serve_tls(("127.0.0.1", 0), Handler, pem, key)
    other_srv = serve_tls(("127.0.0.2", 0), OtherHandler, pem, key)
    ctl = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    ctl.daemon_threads = True
    threading.Thread(target=ctl.serve_forever, daemon=True).start()
    ready = {"pid": os.getpid(), "https_port": main_srv.server_address[1],
             "other_port": other_srv.server_address[1], "control_port": ctl.server_address[1],
             "ca_file": ca_pem}
    tmp = os.path.join(args.dir, "ready.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ready, f)
    os.replace(tmp, os.path.join(args.dir, "ready.json"))
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
