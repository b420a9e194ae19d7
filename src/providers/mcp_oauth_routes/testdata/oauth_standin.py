#!/usr/bin/env python3
"""A loopback stand-in for the connected accounts' identity providers and
their MCP servers, for tests.

  oauth_standin.py STATE_DIR

Listens on 127.0.0.1 at a free port and prints the port on its first line.
Every request is appended to STATE_DIR/log.jsonl (method, path, query,
headers with lower-case names, body).

  POST /<provider>/token   a form; answers tokens: access tokens "at-<n>",
                           refresh token "rt-1", an ID token naming
                           ann@example.com, the scopes asked for, each
                           good for STATE_DIR/expires_in seconds (else 3600),
                           after STATE_DIR/token_delay seconds when that exists. While
                           STATE_DIR/token holds a JSON object, that object
                           is the answer instead (its "status" member, when
                           there is one, the answer's status).
  POST /<provider>/revoke  200.
  GET /mcp/<provider>/<product> an event stream of a tick every 50 ms for
                           10 s; STATE_DIR/stream_closed_<last-event-id> is
                           written when the reader goes away. While
                           STATE_DIR/flood holds a number N, the stream is
                           instead N MiB of 64 KiB events sent as fast as
                           the reader takes them, the bytes sent so far kept
                           in STATE_DIR/flood_sent (each MiB). While
                           STATE_DIR/stream_hold holds a number S, the head
                           goes at once and the first tick S seconds later.
  /mcp/<provider>/<product> JSON-RPC: initialize answers instructions "Stand-in
                           server."; tools/list the tools of STATE_DIR/tools.json
                           (else one read-only tool); other calls an empty result.
                           While STATE_DIR/mcp_status holds a number every
                           call gets that status.
"""
import base64
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = sys.argv[1]
LOCK = threading.Lock()
COUNT = [0]


def log(entry):
    with LOCK:
        with open(os.path.join(STATE, "log.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def read_state(name):
    p = os.path.join(STATE, name)
    if not os.path.exists(p):
        return None
    with open(p) as f:
        return f.read()


def b64(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", extra=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        log({"method": self.command, "path": url.path, "query": url.query,
             "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        parts = url.path.strip("/").split("/")
        if len(parts) == 2 and parts[1] == "token" and self.command == "POST":
            return self.token(urllib.parse.parse_qs(body))
        if len(parts) == 2 and parts[1] == "revoke":
            return self.answer(200, "{}")
        if len(parts) == 3 and parts[0] == "mcp" and self.command == "GET":
            return self.events()
        if len(parts) == 3 and parts[0] == "mcp":
            return self.mcp(body)
        return self.answer(404, json.dumps({"error": "no such stand-in path"}))

    def token(self, form):
        delay = read_state("token_delay")
        if delay:
            time.sleep(float(delay))
        fixed = read_state("token")
        if fixed:
            obj = json.loads(fixed)
            status = obj.pop("status", 200)
            return self.answer(status, json.dumps(obj))
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
        life = int(read_state("expires_in") or 3600)
        out = {"access_token": "at-%d" % n, "expires_in": life, "token_type": "Bearer",
               "id_token": "h." + b64({"email": "ann@example.com"}) + ".sig"}
        if form.get("grant_type") == ["authorization_code"]:
            out["refresh_token"] = "rt-1"
            out["scope"] = "openid email https://www.googleapis.com/auth/gmail.readonly"
        return self.answer(200, json.dumps(out))

    def events(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("connection", "close")
        self.end_headers()
        flood = read_state("flood")
        if flood:
            return self.flood(int(flood))
        hold = read_state("stream_hold")
        if hold:
            self.wfile.flush()
            time.sleep(float(hold))
        try:
            for n in range(200):
                self.wfile.write(("id: %d\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"tick\"}\n\n" % n).encode())
                self.wfile.flush()
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            name = "stream_closed_" + (self.headers.get("last-event-id") or "none")
            with open(os.path.join(STATE, name), "w") as f:
                f.write(str(time.time()))

    def flood(self, mib):
        event = b"data: " + b"x" * (65536 - 8) + b"\n\n"
        sent = 0
        try:
            for n in range(mib * 16):
                self.wfile.write(event)
                sent += len(event)
                if n % 16 == 15:
                    tmp = os.path.join(STATE, "flood_sent.tmp")
                    with open(tmp, "w") as f:
                        f.write(str(sent))
                    os.replace(tmp, os.path.join(STATE, "flood_sent"))
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def mcp(self, body):
        status = read_state("mcp_status")
        if status:
            return self.answer(int(status), json.dumps({"error": "stand-in refused"}))
        try:
            msg = json.loads(body) if body else {}
        except ValueError:
            return self.answer(400, json.dumps({"error": "not json"}))
        method = msg.get("method")
        if method == "initialize":
            result = {"protocolVersion": "2025-06-18", "instructions": "Stand-in server.",
                      "capabilities": {"tools": {}}, "serverInfo": {"name": "stand-in", "version": "1"}}
        elif method == "tools/list":
            tools = read_state("tools.json")
            result = {"tools": json.loads(tools) if tools else
                      [{"name": "search_threads", "annotations": {"readOnlyHint": True}}]}
        elif "id" not in msg:
            return self.answer(202, "")
        else:
            result = {}
        return self.answer(200, json.dumps({"jsonrpc": "2.0", "id": msg.get("id"), "result": result}),
                           extra={"mcp-session-id": "sess-1"})

    do_GET = handle_any
    do_POST = handle_any
    do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
