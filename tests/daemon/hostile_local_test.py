#!/usr/bin/env python3
"""The background service as a real process, probed as another program of the
same machine would: bodies built to exhaust the parser, files planted in the
shared log folder, connection floods against the local API, oversized firewall
decisions, and an ordinary user's command line right after the first start.

Usage: hostile_local_test.py <qmesh> <qmesh test build> [test names]
The outer run makes a private network namespace and re-runs itself inside it."""

import http.client
import json
import os
import pwd
import resource
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_process_test as dpt  # noqa: E402  (start_service, stop_service)

NOBODY = pwd.getpwnam("nobody")


def as_nobody():
    os.setgid(NOBODY.pw_gid)
    os.setgroups([])
    os.setuid(NOBODY.pw_uid)


def as_nobody_do(fn):
    """Runs fn in a child process that has become `nobody`."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            as_nobody()
            fn()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "as nobody: failed"


class NobodyFifoReader:
    """A process of `nobody` holding a FIFO open for reading without reading,
    until close() asks it how many bytes had arrived."""

    def __init__(self, path):
        self.go_r, self.go_w = os.pipe()
        self.res_r, self.res_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.go_w)
                os.close(self.res_r)
                as_nobody()
                fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
                os.write(self.res_w, b"o")
                os.read(self.go_r, 1)
                n = 0
                try:
                    n = len(os.read(fd, 1 << 20))
                except BlockingIOError:
                    pass
                os.write(self.res_w, str(n).encode())
            finally:
                os._exit(0)
        os.close(self.go_r)
        os.close(self.res_w)
        assert os.read(self.res_r, 1) == b"o", "the reader did not open the FIFO"

    def close(self):
        os.close(self.go_w)
        out = os.read(self.res_r, 64)
        os.close(self.res_r)
        os.waitpid(self.pid, 0)
        return int(out or b"-1")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Running(unittest.TestCase):
    """One service for the class, started in a folder every user may traverse."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qmh-")
        os.chmod(cls.dir, 0o755)
        cls.start()

    env = {}
    binary = None  # the shipped program

    @classmethod
    def start(cls):
        cls.proc, cls.port = dpt.start_service(cls.dir, env_extra=cls.env, binary=cls.binary)
        # Its standard error carries every log line; read it so it never fills.
        threading.Thread(target=lambda p=cls.proc: [None for _ in p.stderr], daemon=True).start()
        cls.data = os.path.join(cls.dir, "Quillmesh")
        with open(os.path.join(cls.data, "daemon-auth.token")) as f:
            cls.token = f.read().strip()
        cls.ctx = ssl.create_default_context(cafile=os.path.join(cls.data, "cert.pem"))

    @classmethod
    def tearDownClass(cls):
        dpt.stop_service(cls.proc)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def request(self, method, path, body=None, timeout=10, token=True):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=timeout)
        headers = {"Host": "127.0.0.1:%d" % self.port}
        if token:
            headers["Authorization"] = "Bearer " + (self.token if token is True else token)
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        out = (res.status, res.read())
        conn.close()
        return out

    def assertAlive(self):
        self.assertIsNone(self.proc.poll(), "the service ended")
        self.assertEqual(self.request("GET", "/health", token=False)[0], 200)


class BadBodies(Running):
    def test_nested_and_out_of_range_bodies_are_refused_and_the_service_stays(self):
        nested = b'{"a":' * 100000 + b"1" + b"}" * 100000  # 600 KB, 100,000 levels
        for path in ["/firewall/decide", "/firewall/killswitch"]:
            for body in [nested, b'{"ruleId":1e99999}', b'{"state":-1e99999}', b"nul"]:
                status, answer = self.request("POST", path, body=body)
                self.assertEqual((status, answer), (400, b'{"error":"invalid JSON"}\n'), (path, body[:20]))
            self.assertAlive()
        # Where the decoder's own words are shown, they read as Go's.
        cases = [(b"nol", "decode body: invalid character 'o' in literal null (expecting 'u')"),
                 (b'{"version":1', "decode body: unexpected end of JSON input"),
                 (nested, "decode body: invalid character '{' exceeded max depth"),
                 (b'{"token":1e99999}', "decode body: json: cannot unmarshal number 1e99999 into Go value of type float64")]
        for body, want in cases:
            status, answer = self.request("POST", "/tunnels/import", body=body)
            self.assertEqual((status, json.loads(answer)), (400, {"error": want}), body[:20])
        self.assertAlive()


class NoWorkerTokenFromTheEnvironment(Running):
    """The shipped program accepts no worker token its environment names,
    under the test build's variable or the switch it once had."""
    TOKEN = "t" * 64
    env = {"QMESH_SCRIPTED_WORKER_TOKEN": TOKEN, "QMESH_TEST_WORKER_TOKEN": TOKEN}

    def test_a_worker_token_from_the_environment_is_refused(self):
        for method, path, body in [("GET", "/screenshare-worker/actions", None),
                                   ("POST", "/screenshare-worker/hello", b"{}")]:
            self.assertEqual(self.request(method, path, body=body, token=self.TOKEN)[0], 401, path)
        self.assertAlive()


class BadSharingBodies(Running):
    WORKER_TOKEN = "k" * 64
    env = {"QMESH_SCRIPTED_WORKER_TOKEN": WORKER_TOKEN}
    binary = None  # the test build that accepts WORKER_TOKEN, from the command line

    def test_nested_and_out_of_range_bodies_to_the_sharing_routes_are_refused_and_the_service_stays(self):
        nested = b'{"a":' * 100000 + b"1" + b"}" * 100000  # 600 KB, 100,000 levels
        service, worker = True, self.WORKER_TOKEN
        cases = [
            ("/screen-share/decide", service, [nested, b'{"requestId":"r","decision":"deny","n":1e99999}']),
            ("/screen-share/approve-decision", service, [nested, b'{"requestId":1e99999}']),
            ("/screen-share/auto-allow", service, [nested, b'{"enabled":1e99999}', b"1e99999"]),
            ("/screen-share/config", service, [nested, b'{"autoStart":1e99999}', b'{"requireApproval":-1e99999}']),
            ("/screen-share/set-password", service, [nested, b'{"password":1e99999}']),
            ("/tray/screenshare-status", worker, [nested, b'{"enabled":true,"port":1e99999}']),
            ("/screenshare/system-input", worker,
             [nested, b'{"desktop":"Winlogon","events":[{"type":"key","keysym":1e99999,"down":true}]}']),
            ("/screenshare/system-mode", worker, [nested, b'{"desktop":"Default","enabled":1e99999}']),
        ]
        for path, token, bodies in cases:
            for body in bodies:
                status, answer = self.request("POST", path, body=body, token=token)
                self.assertEqual((status, answer), (400, b'{"error":"invalid JSON"}\n'), (path, body[:40]))
                self.assertAlive()


class FirewallDecisions(Running):
    def consent_file(self):
        return os.path.join(self.data, "firewall-consent.json")

    def test_rule_ids_are_validated_and_decisions_are_bounded(self):
        cases = [("x" * 600000, True), ("r\x00" * 1000, True), ("a b", False), ("r" * 129, False), ("", None)]
        for n in range(30):
            rule_id, long_one = cases[n % len(cases)]
            status, answer = self.request("POST", "/firewall/decide",
                                          body=json.dumps({"ruleId": rule_id, "decision": "approve"}))
            self.assertEqual(status, 400, rule_id[:10])
            err = json.loads(answer)["error"]
            if long_one is None:
                self.assertEqual(err, "ruleId required")
            else:
                self.assertTrue(err.startswith("ruleID \"") and err.endswith(
                    "is empty, too long (>128), or contains forbidden characters (allowed: [A-Za-z0-9:/_.-])"), err[-120:])
        size = os.path.getsize(self.consent_file()) if os.path.exists(self.consent_file()) else 0
        self.assertLess(size, 1 << 20)
        self.assertEqual(self.request("POST", "/firewall/decide", body='{"ruleId":"fw:1/a_b.c-d","decision":"deny"}'),
                         (200, b'{"ok":true}'))
        # A full consent file: a new id is refused, a stored one still changes.
        with open(self.consent_file()) as f:
            doc = json.load(f)
        stamp = doc["rules"]["fw:1/a_b.c-d"]
        doc["rules"] = {"seed-%04d" % i: stamp for i in range(4096)}
        with open(self.consent_file(), "w") as f:
            json.dump(doc, f)
        self.assertEqual(self.request("POST", "/firewall/decide", body='{"ruleId":"new-one","decision":"approve"}'),
                         (400, b'{"error":"too many firewall decisions"}\n'))
        for decision in ["approve", "revoke", "deny"]:
            self.assertEqual(self.request("POST", "/firewall/decide",
                                          body=json.dumps({"ruleId": "seed-0007", "decision": decision}))[0], 200)
        self.assertEqual(self.request("POST", "/firewall/decide", body='{"ruleId":"seed-0007","decision":"un-deny"}')[0], 200)
        self.assertEqual(self.request("POST", "/firewall/decide", body='{"ruleId":"new-one","decision":"approve"}')[0], 200)
        with open(self.consent_file()) as f:
            self.assertEqual(len(json.load(f)["rules"]), 4096)
        self.assertAlive()


class ConnectionFloods(Running):
    def poll_health(self, seconds):
        """/health every 100 ms for `seconds`; the slowest answer's time."""
        slowest, end = 0.0, time.time() + seconds
        while time.time() < end:
            t0 = time.time()
            status, _ = self.request("GET", "/health", timeout=5, token=False)
            self.assertEqual(status, 200)
            slowest = max(slowest, time.time() - t0)
            time.sleep(0.1)
        return slowest

    def tls_idle(self, n):
        out = []
        for _ in range(n):
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            try:
                out.append(self.ctx.wrap_socket(raw, server_hostname="localhost"))
            except OSError:
                raw.close()  # closed to make room before its handshake finished
        return out

    def test_idle_connections_cannot_lock_the_api_out(self):
        for _ in range(20):
            self.request("GET", "/health", token=False)
        before = rss_kib(self.proc.pid)
        figures = {}
        # TLS connections that never ask anything, more than the cap.
        idle = self.tls_idle(1100)
        figures["tls"] = self.poll_health(3)
        self.assertLess(figures["tls"], 1.0)
        # Raw connections that never start TLS.
        raw = [socket.create_connection(("127.0.0.1", self.port), timeout=10) for _ in range(1500)]
        figures["raw"] = self.poll_health(3)
        self.assertLess(figures["raw"], 1.0)
        peak = rss_kib(self.proc.pid)
        # A connection that has not sent its first request is closed after
        # the short first-request limit, not the two-minute idle one.
        for s in idle + raw:
            s.close()
        # The service may still be reading the closes and time a handshake
        # out meanwhile; a later try gets through once it has caught up.
        late = None
        for _ in range(10):
            got = self.tls_idle(1)
            if got:
                late = got[0]
                break
            time.sleep(0.5)
        self.assertIsNotNone(late, "no TLS connection after the flood was closed")
        late.settimeout(20)
        t0 = time.time()
        try:
            self.assertEqual(late.recv(10), b"")
        except (ssl.SSLEOFError, ConnectionResetError):
            pass  # closed without a TLS close notice: closed all the same
        self.assertLess(time.time() - t0, 15)
        late.close()
        self.assertAlive()
        time.sleep(0.5)
        self.request("GET", "/health", token=False)
        after = rss_kib(self.proc.pid)
        print("\n[ figures  ] slowest /health: %.3f s beside 1,100 idle TLS connections, %.3f s beside 1,500 raw ones; "
              "service RSS %d KiB before, %d KiB at the peak, %d KiB after (%+d KiB)"
              % (figures["tls"], figures["raw"], before, peak, after, after - before), flush=True)
        self.assertLess(after - before, 20 * 1024)


class LogFolder(Running):
    """Entries planted as `nobody` in the shared Logs folder."""

    def test_planted_fifo_and_link_never_take_the_log(self):
        logs = os.path.join(self.data, "Logs")
        self.assertEqual(stat.S_IMODE(os.stat(logs).st_mode), 0o1777, "users may create their own logs there")
        dpt.stop_service(self.proc)
        log = os.path.join(logs, "daemon.log")
        os.rename(log, log + ".old")  # as a rotation leaves it: the name is free
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("untouched")
        # A FIFO with a reader that never reads, then a link to a file.
        as_nobody_do(lambda: os.mkfifo(log, 0o666))
        reader = NobodyFifoReader(log)
        type(self).start()
        self.assertAlive()
        for _ in range(50):
            self.request("GET", "/tunnels", token=False)  # 401 lines
        read = reader.close()  # the planter reads what came, and closes its end
        self.assertEqual(read, 0, "nothing of the log went into the pipe")
        for _ in range(20):
            self.request("GET", "/tunnels", token=False)
        self.assertAlive()
        st = os.lstat(log)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        with open(log) as f:
            self.assertIn("[daemon-auth] reject (auth): GET /tunnels", f.read())
        # A link as the log's name: moved aside at the next start, never written through.
        dpt.stop_service(self.proc)
        os.remove(log)
        as_nobody_do(lambda: os.symlink(victim, log))
        type(self).start()
        self.request("GET", "/tunnels", token=False)
        self.assertAlive()
        with open(victim) as f:
            self.assertEqual(f.read(), "untouched")
        st = os.lstat(log)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)


class FirstStart(Running):
    def test_an_ordinary_user_reaches_the_service_after_its_first_start(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.data, "key.pem")).st_mode), 0o600)
        env = dict(os.environ, PROGRAMDATA=self.dir, HOME=self.dir)
        out = subprocess.run([dpt.BINARY, "connections"], preexec_fn=as_nobody, env=env, capture_output=True,
                             text=True, timeout=30)
        text = out.stdout + out.stderr
        self.assertNotIn("No running Quillmesh daemon found.", text)
        self.assertNotIn("daemon rejected request", text)
        self.assertIn("No connections registered.", text)


class ClosedPipes(unittest.TestCase):
    def test_a_closed_output_pipe_is_a_failed_write_not_a_signal(self):
        r, w = os.pipe()
        os.close(r)
        try:
            out = subprocess.run([dpt.BINARY, "version"], stdout=w, stderr=subprocess.DEVNULL, timeout=30)
        finally:
            os.close(w)
        self.assertGreaterEqual(out.returncode, 0, "ended by signal %d" % -out.returncode)


class BrokenSettings(unittest.TestCase):
    def test_an_unparsable_config_is_named_in_the_log_and_kept(self):
        d = tempfile.mkdtemp(prefix="qmh-")
        try:
            data = os.path.join(d, "Quillmesh")
            os.makedirs(data)
            cfg = os.path.join(data, "config.yaml")
            broken = "url: [unclosed\n"
            with open(cfg, "w") as f:
                f.write(broken)
            proc, _ = dpt.start_service(d)
            threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
            dpt.stop_service(proc)
            with open(os.path.join(data, "Logs", "daemon.log")) as f:
                lines = [l for l in f if "[config] " + cfg + ": " in l]
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].rstrip().endswith("; using defaults"), lines[0])
            with open(cfg) as f:
                self.assertEqual(f.read(), broken)
        finally:
            shutil.rmtree(d, ignore_errors=True)


def outer():
    ns = "qmh-%d" % os.getpid()
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return dpt.skipped("needs root and iproute2 for a private network namespace")
    dpt.sweep_stale_namespaces()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__, "--inner"] + sys.argv[1:]).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        dpt.BINARY = sys.argv[2]
        BadSharingBodies.binary = sys.argv[3]
        # Thousands of sockets on both sides of the floods.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
        sys.argv = [sys.argv[0], "-v"] + sys.argv[4:]
        unittest.main(warnings="ignore")
    else:
        sys.exit(outer())
