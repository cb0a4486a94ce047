#!/usr/bin/env python3
"""Serves the dashboard test page and records what it reports.

  pageserver.py PORT REPORT_FILE

GET /page.html answers the page below with {{...}} filled from the query;
POST /report appends the body as one line to REPORT_FILE.
"""
import http.server
import sys
import urllib.parse

PAGE = """<!doctype html><html><body><script>
const q = new URLSearchParams(location.search);
const out = {origin: location.origin};
function report() {
  fetch("/report", {method: "POST", body: JSON.stringify(out)});
}
async function run() {
  try {
    const r = await fetch("https://127.0.0.1:9876/local-interfaces");
    out.interfaces = await r.json();
  } catch (e) {
    out.interfacesError = String(e);
  }
  const ws = new WebSocket("wss://127.0.0.1:9876/ws");
  out.messages = [];
  const timer = setTimeout(() => { out.timeout = true; report(); }, 60000);
  ws.onopen = () => {
    out.opened = true;
    ws.send(JSON.stringify({action: "ping"}));
  };
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    out.messages.push(m);
    if (m.line === "pong") {
      ws.send(JSON.stringify({action: "probe", targetHost: q.get("router"), sshPass: q.get("pw")}));
    }
    if (m.type === "done" || m.type === "error") {
      clearTimeout(timer);
      ws.close(1000);
      report();
    }
  };
  ws.onclose = (ev) => {
    out.closeCode = ev.code;
    if (!out.opened) { clearTimeout(timer); report(); }
  };
}
run();
</script></body></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(n)
        with open(sys.argv[2], "ab") as f:
            f.write(data.replace(b"\n", b" ") + b"\n")
        self.send_response(204)
        self.end_headers()


server = http.server.ThreadingHTTPServer(("0.0.0.0", int(sys.argv[1])), Handler)
print("ready", flush=True)
server.serve_forever()
