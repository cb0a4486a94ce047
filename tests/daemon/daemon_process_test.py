#!/usr/bin/env python3
"""The background service as a real process (`qmesh serve --headless`),
inside a private network namespace, spoken to over HTTPS by Python's own
client trusting only the service's cert.pem.

Usage: daemon_process_test.py <qmesh> [test names]
The outer run makes the namespace and re-runs itself inside it."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import nsmain  # noqa: E402

BINARY = None
VERSION = None  # the build's, as serve prints it


def start_service(data_dir, port=9876, env_extra=None, expect_listen=True, binary=None):
    # The service's filtering store stays inside the test's own folder.
    env = dict(os.environ, PROGRAMDATA=data_dir, HOME=data_dir, QMESH_WFP_STATE_DIR=os.path.join(data_dir, "wfp"))
    env.update(env_extra or {})
    global VERSION
    proc = subprocess.Popen([binary or BINARY, "serve", "--headless", "--port", str(port), "--url", "https://cp.test"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    if not expect_listen:
        return proc, None
    deadline = time.time() + 15
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith("Quillmesh "):
            VERSION = line.split()[1]
        if line.startswith("Listening on https://127.0.0.1:"):
            bound = int(line.split(":")[2].split()[0])
            proc.stdout.readline()  # "Waiting for dashboard connection..."
            return proc, bound
    proc.kill()
    raise AssertionError("service did not start: " + proc.stderr.read())


def load_credentials(cls):
    """The service's token and a TLS context trusting only its certificate."""
    data = os.path.join(cls.dir, "Quillmesh")
    with open(os.path.join(data, "daemon-auth.token")) as f:
        cls.token = f.read().strip()
    cls.ctx = ssl.create_default_context(cafile=os.path.join(data, "cert.pem"))


def stop_service(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for f in (proc.stdout, proc.stderr):
        if f:
            f.close()


class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qmd-")
        cls.proc, cls.port = start_service(cls.dir)
        cls.data = os.path.join(cls.dir, "Quillmesh")
        load_credentials(cls)

    @classmethod
    def tearDownClass(cls):
        stop_service(cls.proc)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def request(self, method, path, token=True, host=None, body=None, port=None, headers=None, timeout=30):
        conn = http.client.HTTPSConnection("127.0.0.1", port or self.port, context=self.ctx, timeout=timeout)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not False:
            conn.putheader("Host", host or "127.0.0.1:%d" % (port or self.port))
        if token is True:
            conn.putheader("Authorization", "Bearer " + self.token)
        elif token:
            conn.putheader("Authorization", "Bearer " + token)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        res = conn.getresponse()
        out = (res.status, dict((k.lower(), v) for k, v in res.getheaders()), res.read())
        conn.close()
        return out

    def test_health_is_public_with_cors(self):
        status, hdr, body = self.request("GET", "/health", token=False)
        self.assertEqual(status, 200)
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+\.\d+$")
        self.assertEqual(body, ('{"status":"ok","version":"%s"}' % VERSION).encode())
        self.assertEqual(hdr["content-type"], "application/json")
        self.assertEqual(hdr["access-control-allow-origin"], "*")
        self.assertEqual(hdr["access-control-allow-methods"], "GET, OPTIONS")
        status, hdr, body = self.request("OPTIONS", "/health", token=False)
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(hdr["access-control-allow-headers"], "Content-Type")

    def test_host_allowlist(self):
        for host in ["127.0.0.1:9999", "127.0.0.1", "localhost", "example.com:%d" % self.port, "[::2]:%d" % self.port]:
            status, hdr, body = self.request("GET", "/health", host=host)
            self.assertEqual((status, body), (403, b"host not allowed\n"), host)
            self.assertEqual(hdr["content-type"], "text/plain; charset=utf-8")
            self.assertEqual(hdr["x-content-type-options"], "nosniff")
            self.assertNotIn("access-control-allow-origin", hdr)
        for host in ["LOCALHOST:%d" % self.port, "[::1]:%d" % self.port, "localhost:%d" % self.port]:
            self.assertEqual(self.request("GET", "/health", host=host)[0], 200, host)

    def test_bearer_guard(self):
        for token in [False, "wrong", self.token + "x"]:
            status, hdr, body = self.request("GET", "/tunnels", token=token)
            self.assertEqual((status, body), (401, b'{"error":"unauthorized"}\n'))
            self.assertEqual(hdr["content-type"], "application/json")
        self.assertEqual(self.request("GET", "/no/such", token=False)[0], 401)
        status, hdr, body = self.request("GET", "/no/such")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        # Worker routes reach their handler without the service token, and
        # their handler refuses the service token.
        for method, path in [("POST", "/screenshare-worker/hello"), ("GET", "/screenshare-worker/actions"),
                             ("POST", "/tray/screenshare-status"), ("POST", "/screenshare/system-mode")]:
            for token in [False, True]:
                status, _, body = self.request(method, path, token=token)
                self.assertEqual((status, body), (401, b'{"error":"unauthorized"}\n'), (method, path, token))
        self.assertEqual(self.request("GET", "/tray/actions", token=False)[0], 401)

    def test_methods(self):
        cases = [("GET", "/tunnels/connect", b"POST only\n"), ("GET", "/tunnels/disconnect", b"POST only\n"),
                 ("POST", "/tunnels/stats", b"GET only\n"), ("GET", "/sites/a1/connect", b"POST or DELETE only\n"),
                 ("PUT", "/screen-share/config", b"GET or POST only\n"), ("GET", "/tunnels/import", b"POST only\n")]
        for method, path, text in cases:
            status, hdr, body = self.request(method, path)
            self.assertEqual((status, body), (405, text), path)
            self.assertEqual(hdr["content-type"], "text/plain; charset=utf-8")

    def test_empty_lists(self):
        self.assertEqual(self.request("GET", "/tunnels")[2], b'{"tunnels":null}\n')
        self.assertEqual(self.request("GET", "/tunnels/stats")[2], b'{"tunnels":[]}\n')
        self.assertEqual(self.request("GET", "/sites")[2], b'{"sites":[]}\n')
        self.assertEqual(self.request("POST", "/sites/nobody/connect")[:3:2], (404, b"unknown agentID\n"))
        self.assertEqual(self.request("POST", "/tunnels/disconnect")[2], b'{"ok":true}')

    def test_tls_identity_files(self):
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.data, "key.pem")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.data, "cert.pem")).st_mode), 0o644)
        # TLS 1.1 is refused.
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.load_verify_locations(os.path.join(self.data, "cert.pem"))
        old.maximum_version = ssl.TLSVersion.TLSv1_1
        old.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
        with self.assertRaises((ssl.SSLError, OSError)):
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                old.wrap_socket(s, server_hostname="localhost")

    def test_bad_input_keeps_service_up(self):
        big = b"x" * (2 * 1024 * 1024)
        status, _, body = self.request("POST", "/tunnels/connect", body=big)
        self.assertEqual((status, body), (413, b"request body too large\n"))
        status, _, _ = self.request("GET", "/health", headers={"X-Big": "y" * 100000})
        self.assertEqual(status, 431)
        # Garbage instead of HTTP.
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as raw:
            s = self.ctx.wrap_socket(raw, server_hostname="localhost")
            s.sendall(b"\x00\x01 nonsense\r\n\r\n")
            self.assertIn(b"400", s.recv(100))
        # Plain HTTP on the TLS port, idle connections and a client sending
        # one byte a second: none of them holds the service up.
        idle = [socket.create_connection(("127.0.0.1", self.port), timeout=5) for _ in range(100)]
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as plain:
            plain.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        slow_raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        slow = self.ctx.wrap_socket(slow_raw, server_hostname="localhost")
        started = time.time()
        for ch in b"GET /health HT":
            slow.send(bytes([ch]))
            t0 = time.time()
            self.assertEqual(self.request("GET", "/health", token=False)[0], 200)
            self.assertLess(time.time() - t0, 2.0)
            time.sleep(0.2)
            if time.time() - started > 4:
                break
        slow.close()
        for s in idle:
            s.close()
        self.assertEqual(self.request("GET", "/health")[0], 200)
        self.assertIsNone(self.proc.poll())

    def test_requests_run_concurrently(self):
        results = []
        def hit():
            results.append(self.request("GET", "/sites")[0])
        threads = [threading.Thread(target=hit) for _ in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        self.assertEqual(results, [200] * 32)


class PortsAndLifecycle(unittest.TestCase):
    def setUp(self):
        self.dirs = []
        self.procs = []
        self.socks = []

    def tearDown(self):
        for p in self.procs:
            stop_service(p)
        for s in self.socks:
            s.close()
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)

    def service(self, **kw):
        d = tempfile.mkdtemp(prefix="qmd-")
        self.dirs.append(d)
        proc, port = start_service(d, **kw)
        self.procs.append(proc)
        return proc, port, d

    def test_port_fallback_and_exhaustion(self):
        _, first, _ = self.service()
        self.assertEqual(first, 9876)
        _, second, d2 = self.service()
        self.assertEqual(second, 9877)
        ctx = ssl.create_default_context(cafile=os.path.join(d2, "Quillmesh", "cert.pem"))
        for host, want in [("127.0.0.1:9876", 403), ("127.0.0.1:9877", 200)]:
            conn = http.client.HTTPSConnection("127.0.0.1", 9877, context=ctx, timeout=5)
            conn.request("GET", "/health", headers={"Host": host})
            self.assertEqual(conn.getresponse().status, want, host)
            conn.close()
        for p in (9878, 9879, 9880):
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            s.listen()
            self.socks.append(s)
        d = tempfile.mkdtemp(prefix="qmd-")
        self.dirs.append(d)
        proc, _ = start_service(d, expect_listen=False)
        self.procs.append(proc)
        proc.wait(timeout=15)
        err = proc.stderr.read()
        self.assertEqual(proc.returncode, 1)
        self.assertIn("failed to listen on ports 9876-9880: listen tcp 127.0.0.1:9880: bind: address already in use",
                      err)

    def test_restart_reuses_identity_and_stops_within_grace(self):
        proc, port, d = self.service()
        cert = open(os.path.join(d, "Quillmesh", "cert.pem")).read()
        token = open(os.path.join(d, "Quillmesh", "daemon-auth.token")).read()
        t0 = time.time()
        stop_service(proc)
        self.assertEqual(proc.returncode, 0)
        self.assertLess(time.time() - t0, 6)
        proc2, _, _ = self.service_in(d)
        self.assertEqual(open(os.path.join(d, "Quillmesh", "cert.pem")).read(), cert)
        self.assertEqual(open(os.path.join(d, "Quillmesh", "daemon-auth.token")).read(), token)

    def service_in(self, d, **kw):
        proc, port = start_service(d, **kw)
        self.procs.append(proc)
        return proc, port, d

    def test_profiling_listener(self):
        proc, port, d = self.service(env_extra={"QUILLMESH_PPROF": "FALSE"})
        token = open(os.path.join(d, "Quillmesh", "daemon-auth.token")).read().strip()
        deadline = time.time() + 5
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", 6060, timeout=5)
                conn.request("GET", "/debug/pprof/threads", headers={"Authorization": "Bearer " + token})
                res = conn.getresponse()
                break
            except ConnectionRefusedError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        body = res.read().decode()
        self.assertEqual(res.status, 200)
        self.assertIn("tid\tstate", body)
        for headers, want in [({}, 401), ({"Host": "127.0.0.1:9876", "Authorization": "Bearer " + token}, 403)]:
            conn = http.client.HTTPConnection("127.0.0.1", 6060, timeout=5)
            conn.request("GET", "/debug/pprof/status", headers=headers)
            self.assertEqual(conn.getresponse().status, want)
            conn.close()

    def test_sigterm_joins_every_task(self):
        # Every task of the service, the HTTP server's and the log writer's
        # threads are joined when main returns: the main thread is the only
        # one left. The process reports what it still has.
        proc, port, d = self.service(env_extra={"QUILLMESH_PPROF": "1", "QMESH_REPORT_THREADS_AT_EXIT": "1"})
        ctx = ssl.create_default_context(cafile=os.path.join(d, "Quillmesh", "cert.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=5)
        conn.request("GET", "/health", headers={"Host": "127.0.0.1:%d" % port})
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)
        err = proc.stderr.read()
        self.assertEqual(proc.returncode, 0, err)
        report = [l for l in err.splitlines() if l.startswith("threads at exit: ")]
        self.assertEqual(report, ["threads at exit: 1"], err)
        self.assertIn("[firewall-gc] stopped", err)
        self.assertIn("[pprof] exited: ", err)

    def test_sigterm_joins_every_task_after_dashboard_sockets(self):
        # A command that ran to its end, one still waiting for a router that
        # never speaks (its page gone), and a page that stopped reading: the
        # service still ends with its main thread alone, and at once.
        proc, port, d = self.service(env_extra={"QMESH_REPORT_THREADS_AT_EXIT": "1",
                                                "QMESH_TEST_DASHBOARD_WRITE_TIMEOUT_MS": "1000"})
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.socks.append(silent)
        wsclient = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "wsclient.py")

        def ws(steps, *extra):
            out = subprocess.run([sys.executable, wsclient, "--url", "wss://127.0.0.1:%d/ws" % port,
                                  "--ca", os.path.join(d, "Quillmesh", "cert.pem")] + list(extra) + [json.dumps(steps)],
                                 capture_output=True, text=True, timeout=120)
            return [json.loads(l) for l in out.stdout.splitlines() if l.strip()]

        def probe(target_port):
            return json.dumps({"action": "probe", "targetHost": "127.0.0.1", "targetPort": target_port})

        ended = ws([{"send": probe(1)}, {"recv_until": "error", "timeout": 60}, {"close": 1000}])
        errors = [json.loads(e["message"]) for e in ended if "message" in e]
        self.assertTrue(errors and errors[-1].get("error", "").startswith("SSH connection failed: "), ended)
        waiting = ws([{"send": probe(silent.getsockname()[1])}, {"recv": 1}, {"close": 1000}])
        self.assertIn("Connecting to root@127.0.0.1:", waiting[1]["message"], waiting)
        stalled = ws([{"flood": json.dumps({"action": "ping"}), "count": 100000, "timeout": 30},
                      {"stall": True, "timeout": 60}], "--rcvbuf", "2048")
        self.assertIn({"closed": True}, stalled)
        t0 = time.time()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)
        err = proc.stderr.read()
        self.assertEqual(proc.returncode, 0, err)
        self.assertLess(time.time() - t0, 10, err)
        report = [l for l in err.splitlines() if l.startswith("threads at exit: ")]
        self.assertEqual(report, ["threads at exit: 1"], err)

    def test_service_host_stops_on_sigterm_with_every_task_joined(self):
        d = tempfile.mkdtemp(prefix="qmd-")
        self.dirs.append(d)
        env = dict(os.environ, PROGRAMDATA=d, HOME=d, QMESH_WFP_STATE_DIR=os.path.join(d, "wfp"),
                   QMESH_REPORT_THREADS_AT_EXIT="1")
        proc = subprocess.Popen([BINARY, "service", "run"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                text=True)
        self.procs.append(proc)
        deadline = time.time() + 15
        line = ""
        while time.time() < deadline and not line.startswith("Waiting for dashboard connection"):
            line = proc.stdout.readline()
            if not line:
                break
        self.assertTrue(line.startswith("Waiting for dashboard connection"), proc.stderr.read() if not line else line)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)
        err = proc.stderr.read()
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("[service] received SCM control STOP, shutting down", err)
        report = [l for l in err.splitlines() if l.startswith("threads at exit: ")]
        self.assertEqual(report, ["threads at exit: 1"], err)

    def test_profiling_switch_off(self):
        self.service(env_extra={"QUILLMESH_PPROF": "0"})
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 6060), timeout=2).close()


class RealTunnel(unittest.TestCase):
    """A site connected through the API to a wireguard-go peer in a second
    namespace, reached over a veth pair with addresses from 198.18.0.0/15."""

    @classmethod
    def setUpClass(cls):
        for tool in ("wg", "wireguard-go", "ping"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("needs " + tool)
        me = os.environ["QMD_NS"]
        cls.peer_ns = me + "-peer"
        cls.wg_if = "qp%d" % (os.getpid() % 100000)
        cls.wg_proc = None
        cls.proc = None
        cls.dir = tempfile.mkdtemp(prefix="qmd-")
        try:
            cls._setup(me)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _setup(cls, me):
        run = lambda *a, **kw: subprocess.run(list(a), check=True, capture_output=True, text=True, **kw)
        peer = lambda *a: run("ip", "netns", "exec", cls.peer_ns, *a)
        run("ip", "netns", "add", cls.peer_ns)
        peer("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "qva", "type", "veth", "peer", "name", "qvb", "netns", cls.peer_ns)
        run("ip", "addr", "add", "198.18.0.2/24", "dev", "qva")
        run("ip", "link", "set", "qva", "up")
        peer("ip", "addr", "add", "198.18.0.1/24", "dev", "qvb")
        peer("ip", "link", "set", "qvb", "up")
        server_key = run("wg", "genkey").stdout.strip()
        server_pub = run("wg", "pubkey", input=server_key).stdout.strip()
        client_key = run("wg", "genkey").stdout.strip()
        client_pub = run("wg", "pubkey", input=client_key).stdout.strip()
        cls.server_pub = server_pub
        env = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        cls.wg_proc = subprocess.Popen(["ip", "netns", "exec", cls.peer_ns, "wireguard-go", "-f", cls.wg_if],
                                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while subprocess.run(["ip", "netns", "exec", cls.peer_ns, "ip", "link", "show", cls.wg_if],
                             capture_output=True).returncode != 0:
            if time.time() > deadline:
                raise AssertionError("wireguard-go did not create its interface")
            time.sleep(0.05)
        keyfile = os.path.join(cls.dir, "server.key")
        with open(keyfile, "w") as f:
            f.write(server_key)
        peer("wg", "set", cls.wg_if, "private-key", keyfile, "listen-port", "51820",
             "peer", client_pub, "allowed-ips", "10.77.0.2/32")
        peer("ip", "addr", "add", "10.77.0.1/24", "dev", cls.wg_if)
        peer("ip", "link", "set", cls.wg_if, "up")
        seed = os.path.join(os.path.dirname(BINARY), "qmesh-test-seed-tunnel")
        env = dict(os.environ, PROGRAMDATA=cls.dir, HOME=cls.dir)
        for agent, site, addr in [("agent-1", "Lab & Co", "10.77.0.2/24"), ("agent-2", "Spare", "10.77.0.2/24")]:
            run(seed, agent, site, client_key, addr, server_pub, "198.18.0.1:51820", "10.77.0.0/24",
                "https://cp.test", env=env)
        cls.proc, cls.port = start_service(cls.dir, env_extra={"QMESH_BW_SAMPLE_SEC": "1"})
        load_credentials(cls)

    @classmethod
    def tearDownClass(cls):
        if cls.proc:
            stop_service(cls.proc)
        if cls.wg_proc:
            cls.wg_proc.terminate()
            try:
                cls.wg_proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                cls.wg_proc.kill()
        subprocess.run(["ip", "link", "del", "qva"], capture_output=True)
        subprocess.run(["ip", "netns", "del", cls.peer_ns], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    request = Service.request

    def json(self, method, path):
        status, _, body = self.request(method, path)
        return status, json.loads(body) if body else None

    def ping(self):
        return subprocess.run(["ping", "-c", "1", "-W", "2", "10.77.0.1"], capture_output=True).returncode == 0

    def test_connect_list_stats_disconnect(self):
        status, sites = self.json("GET", "/sites")
        self.assertEqual(status, 200)
        self.assertEqual([(s["agentId"], s["siteName"], s["connected"]) for s in sites["sites"]],
                         [("agent-1", "Lab & Co", False), ("agent-2", "Spare", False)])
        status, _, body = self.request("POST", "/sites/agent-1/connect")
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        self.assertEqual(self.json("GET", "/tunnels")[1],
                         {"tunnels": [{"siteName": "Lab & Co", "vpnIP": "10.77.0.2", "iface": "utun"}]})
        self.assertTrue(any(s["connected"] for s in self.json("GET", "/sites")[1]["sites"] if s["agentId"] == "agent-1"))
        deadline = time.time() + 15
        while not self.ping():
            self.assertLess(time.time(), deadline, "no answer through the tunnel")
        peers = None
        while time.time() < deadline:
            t = self.json("GET", "/tunnels/stats")[1]["tunnels"]
            self.assertEqual([(x["agentId"], x["iface"], x["siteName"]) for x in t], [("agent-1", "utun", "Lab & Co")])
            peers = t[0]["peers"]
            if peers and peers[0]["rxBytes"] > 0 and peers[0]["lastHandshakeUnix"] > 0:
                break
            time.sleep(0.5)
        self.assertEqual(peers[0]["publicKey"], self.server_pub)
        self.assertGreater(peers[0]["rxBytes"], 0)
        self.assertEqual(peers[0]["endpoint"], "198.18.0.1:51820")
        # Connecting the same site again changes nothing; connect-all adds no second entry.
        self.assertEqual(self.request("POST", "/sites/agent-1/connect")[0], 200)
        status, body = self.json("POST", "/tunnels/connect")
        self.assertEqual(status, 500, "the second site cannot take the adapter name a live tunnel holds")
        self.assertIn("failed to connect Spare", body["error"])
        self.assertEqual(len(self.json("GET", "/tunnels")[1]["tunnels"]), 1)
        self.assertTrue(self.ping())
        status, _, body = self.request("POST", "/sites/agent-1/disconnect")
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        self.assertEqual(self.json("GET", "/tunnels")[1], {"tunnels": None})
        self.assertNotEqual(subprocess.run(["ip", "link", "show", "utun"], capture_output=True).returncode, 0)
        self.assertFalse(self.ping())
        # Switching sites: the other stored site takes over the adapter.
        self.assertEqual(self.request("POST", "/sites/agent-2/connect")[0], 200)
        self.assertEqual([t["siteName"] for t in self.json("GET", "/tunnels")[1]["tunnels"]], ["Spare"])
        self.assertEqual(self.request("POST", "/sites/agent-1/connect")[0], 200)
        self.assertEqual([t["siteName"] for t in self.json("GET", "/tunnels")[1]["tunnels"]], ["Lab & Co"])
        self.assertEqual(self.request("POST", "/tunnels/disconnect")[2], b'{"ok":true}')
        self.assertEqual(self.json("GET", "/tunnels")[1], {"tunnels": None})


SKIPPED, strict, skipped, inner = nsmain.SKIPPED, nsmain.strict, nsmain.skipped, nsmain.inner


class ConnectRace(unittest.TestCase):
    """Connects and disconnects of one site from many clients at once: each
    connect waits for the adapter it replaces to be gone, so none fails."""

    THREADS = 32
    # Per thread: a bounded count in place of a fixed time. The changes run
    # one at a time (each brings an adapter up or down), so a request may
    # wait for all the others.
    ROUNDS = 2

    @classmethod
    def setUpClass(cls):
        if shutil.which("wg") is None:
            raise unittest.SkipTest("needs wg")
        cls.proc = None
        cls.dir = tempfile.mkdtemp(prefix="qmd-")
        key = subprocess.run(["wg", "genkey"], check=True, capture_output=True, text=True).stdout.strip()
        pub = subprocess.run(["wg", "pubkey"], input=key, check=True, capture_output=True, text=True).stdout.strip()
        seed = os.path.join(os.path.dirname(BINARY), "qmesh-test-seed-tunnel")
        subprocess.run([seed, "agent-1", "Race", key, "10.78.0.2/24", pub, "198.18.0.1:51820", "10.78.0.0/24",
                        "https://cp.test"], env=dict(os.environ, PROGRAMDATA=cls.dir, HOME=cls.dir), check=True,
                       capture_output=True)
        cls.proc, cls.port = start_service(cls.dir)
        # This test logs much: its standard error is drained, or the service
        # would block on a full pipe.
        cls.log = []
        cls.drain = threading.Thread(target=lambda: cls.log.extend(cls.proc.stderr), daemon=True)
        cls.drain.start()
        load_credentials(cls)

    @classmethod
    def tearDownClass(cls):
        if cls.proc:
            cls.proc.send_signal(signal.SIGTERM)
            cls.proc.wait(timeout=30)
            cls.drain.join(timeout=10)
            stop_service(cls.proc)
        shutil.rmtree(cls.dir, ignore_errors=True)

    request = Service.request

    def test_connect_and_disconnect_race_without_a_failure(self):
        paths = ["/sites/agent-1/connect", "/sites/agent-1/disconnect", "/tunnels/connect", "/tunnels/disconnect"]
        failures = []
        lock = threading.Lock()

        def hammer(n):
            for i in range(self.ROUNDS):
                path = paths[(n + i) % len(paths)]
                try:
                    status, _, body = self.request("POST", path, timeout=100)
                except Exception as e:  # a refused or cut connection is a failure too
                    status, body = None, repr(e).encode()
                if status != 200:
                    with lock:
                        failures.append((path, status, body))

        threads = [threading.Thread(target=hammer, args=(n,)) for n in range(self.THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        self.assertFalse(any(t.is_alive() for t in threads), "requests still running after 120 s")
        self.assertEqual(failures, [])
        self.assertFalse([l for l in self.log if "Device or resource busy" in l])
        self.assertEqual(self.request("POST", "/tunnels/disconnect")[0], 200)
        self.assertEqual(subprocess.run(["ip", "link", "show", "utun"], capture_output=True).returncode, 1)


STALE_NS = re.compile(r"^qm[dh]-(\d+)(-peer)?$")


def pid_lives(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def sweep_stale_namespaces():
    """Deletes the namespaces ("qmd-<pid>", "qmd-<pid>-peer", "qmh-<pid>") of
    earlier runs of these tests whose process no longer lives (a run killed
    by a time-out never reaches its own clean-up)."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    for line in listed.stdout.splitlines():
        name = line.split(" ", 1)[0]
        m = STALE_NS.match(name)
        if m and not pid_lives(int(m.group(1))):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


class StaleNamespaces(unittest.TestCase):
    """The start-up sweep removes the namespaces of dead runs only."""

    def test_only_those_of_dead_processes_go(self):
        child = subprocess.Popen(["true"])
        child.wait()
        dead, live = child.pid, os.getpid()
        names = {
            "qmd-%d" % dead: False,
            "qmd-%d-peer" % dead: False,
            "qmh-%d" % dead: False,
            "qmd-%d" % live: True,
            "qmh-%d-peer" % live: True,
            "qmx-%d" % dead: True,  # not ours
            "qmd-%dx" % dead: True,
            "qmd-peer": True,
        }
        try:
            for name in names:
                subprocess.run(["ip", "netns", "add", name], check=True)
            sweep_stale_namespaces()
            listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout
            present = {line.split(" ", 1)[0] for line in listed.splitlines()}
            self.assertEqual({n: n in present for n in names}, names)
        finally:
            for name in names:
                subprocess.run(["ip", "netns", "del", name], capture_output=True)


def outer():
    ns = "qmd-%d" % os.getpid()
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return skipped("needs root and iproute2 for a private network namespace")
    sweep_stale_namespaces()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        env = dict(os.environ, QMD_NS=ns)
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__, "--inner"] + sys.argv[1:],
                              env=env).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        BINARY = sys.argv[2]
        sys.argv = [sys.argv[0], "-v"] + sys.argv[3:]
        sys.exit(inner())
    else:
        sys.exit(outer())
