#!/usr/bin/env python3
"""A small stateful stand-in for the n8n engine, for tests.

  fake_n8n.py STATE_DIR [PORT]     serve on 127.0.0.1:PORT (0: a free one),
                                   print the port as the first line
  fake_n8n.py --as-n8n STATE_DIR [ARGS...]
                                   behave as the `n8n` command line: --version
                                   prints 1.123.81; no argument starts the
                                   engine on N8N_PORT, logging its environment
                                   and process group to STATE_DIR/env.json

It keeps an owner, sessions, API keys, the MCP token, workflows, executions
and credentials in memory (seeded from STATE_DIR/seed.json when present), and
logs every request as one JSON line in STATE_DIR/log.jsonl (and, for the
managed start, STATE_DIR/requests.jsonl) with method, path, query, headers and
body.
"""
import json
import os
import secrets
import time
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SCOPES = [
    "workflow:create", "workflow:read", "workflow:list", "workflow:update", "workflow:delete",
    "workflow:activate", "workflow:deactivate", "workflow:move", "execution:list", "execution:read",
    "execution:delete", "execution:retry", "execution:stop", "credential:create", "credential:list",
    "credential:update", "credential:delete", "credential:move", "tag:create", "tag:list", "tag:read",
    "tag:update", "tag:delete", "variable:list", "variable:create", "variable:update", "variable:delete",
    "project:list", "folder:list", "folder:read", "folder:create", "folder:update", "folder:delete",
    "dataTable:list", "dataTable:read", "dataTable:create", "dataTable:update", "dataTable:delete",
    "dataTableRow:read", "dataTableRow:create", "dataTableRow:update", "dataTableRow:delete",
    "dataTableRow:upsert", "dataTableColumn:read", "dataTableColumn:create", "dataTableColumn:update",
    "dataTableColumn:delete",
]


class State:
    def __init__(self, folder, log_names):
        self.folder = folder
        self.log_names = log_names
        self.lock = threading.Lock()
        self.owner = None
        self.sessions = set()
        self.keys = []  # {id, label, raw, scopes}
        self.mcp_token = None
        self.mcp_enabled = False
        self.workflows = []
        self.executions = []
        self.credentials = []
        self.next_execution = 1
        self.execution_status = "success"
        seed_path = os.path.join(folder, "seed.json")
        if os.path.exists(seed_path):
            with open(seed_path) as f:
                seed = json.load(f)
            self.workflows = seed.get("workflows", [])
            self.executions = seed.get("executions", [])
            self.next_execution = seed.get("nextExecution", 1)
            self.execution_status = seed.get("executionStatus", "success")
            if seed.get("owner"):
                self.owner = seed["owner"]
            for k in seed.get("keys", []):
                self.keys.append(k)
            self.mcp_token = seed.get("mcpToken")

    def log(self, entry):
        line = json.dumps(entry) + "\n"
        for name in self.log_names:
            with open(os.path.join(self.folder, name), "a") as f:
                f.write(line)

    def key_ok(self, raw):
        return any(k["raw"] == raw for k in self.keys)

    def new_execution(self, workflow_id, mode):
        eid = str(self.next_execution)
        self.next_execution += 1
        e = {"id": eid, "workflowId": workflow_id, "status": self.execution_status, "mode": mode,
             "finished": self.execution_status == "success", "startedAt": "2027-01-01T00:00:00.000Z",
             "stoppedAt": "2027-01-01T00:00:01.000Z"}
        self.executions.insert(0, e)
        return e


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, cookies=(), content_type="application/json"):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            for c in cookies:
                self.send_header("Set-Cookie", c)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def session_ok(self):
            cookie = self.headers.get("cookie", "")
            for part in cookie.split(";"):
                part = part.strip()
                if part.startswith("n8n-auth=") and part[len("n8n-auth="):] in state.sessions:
                    return True
            return False

        def handle_any(self, method):
            url = urlsplit(self.path)
            path, query = url.path, parse_qs(url.query)
            length = int(self.headers.get("content-length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = None
            with state.lock:
                state.log({"method": method, "path": path, "query": url.query,
                           "headers": {k.lower(): v for k, v in self.headers.items()},
                           "body": body if body is not None else raw.decode(errors="replace")})
                hang = hang_seconds(state, path)
                out = None if hang else self.route(method, path, query, body)
            if hang:
                # A webhook that takes the call and never answers in time.
                time.sleep(hang)
                return
            self.reply(*out)

        def route(self, method, path, query, body):
            s = state
            if path == "/healthz":
                return 200, {"status": "ok"}
            if path == "/rest/settings" and method == "GET":
                return 200, {"data": {"userManagement": {"showSetupOnFirstLoad": s.owner is None},
                                      "versionCli": "1.123.81"}}
            if path == "/rest/owner/setup" and method == "POST":
                if s.owner is not None:
                    return 400, {"message": "Instance owner already setup"}
                s.owner = {"email": body["email"], "password": body["password"]}
                sid = secrets.token_hex(8)
                s.sessions.add(sid)
                return 200, {"data": {"email": body["email"]}}, ["n8n-auth=%s; Path=/; HttpOnly" % sid]
            if path == "/rest/login" and method == "POST":
                if not s.owner or body.get("emailOrLdapLoginId") != s.owner["email"] or \
                        body.get("password") != s.owner["password"]:
                    return 401, {"message": "Wrong username or password."}
                sid = secrets.token_hex(8)
                s.sessions.add(sid)
                return 200, {"data": {"email": s.owner["email"]}}, ["n8n-auth=%s; Path=/; HttpOnly" % sid]
            if path.startswith("/rest/"):
                if not self.session_ok():
                    return 401, {"message": "Unauthorized"}
                if path == "/rest/api-keys" and method == "GET":
                    return 200, {"data": {"items": [{"id": k["id"], "label": k["label"]} for k in s.keys]}}
                if path == "/rest/api-keys/scopes":
                    return 200, {"data": SCOPES}
                if path == "/rest/api-keys" and method == "POST":
                    k = {"id": secrets.token_hex(4), "label": body["label"], "raw": "n8n_api_" + secrets.token_hex(12),
                         "scopes": body.get("scopes", [])}
                    s.keys.append(k)
                    return 200, {"data": {"id": k["id"], "label": k["label"], "rawApiKey": k["raw"]}}
                if path.startswith("/rest/api-keys/") and method == "DELETE":
                    kid = path.rsplit("/", 1)[1]
                    s.keys = [k for k in s.keys if k["id"] != kid]
                    return 200, {"data": {"success": True}}
                if path == "/rest/mcp/settings" and method == "PATCH":
                    s.mcp_enabled = bool(body.get("mcpAccessEnabled"))
                    return 200, {"data": {"mcpAccessEnabled": s.mcp_enabled}}
                if path == "/rest/mcp/workflows/toggle-access":
                    return 200, {"data": {"updated": True}}
                if path == "/rest/mcp/api-key" and method == "GET":
                    return 200, {"data": {"apiKey": "******" if s.mcp_token else ""}}
                if path == "/rest/mcp/api-key/rotate" and method == "POST":
                    s.mcp_token = "mcp_" + secrets.token_hex(12)
                    return 200, {"data": {"apiKey": s.mcp_token}}
                return 404, {"message": "not found"}
            if path == "/mcp-server/http":
                auth = self.headers.get("authorization", "")
                if not s.mcp_token or auth != "Bearer " + s.mcp_token:
                    return 401, {"message": "Unauthorized"}
                m = body.get("method")
                if m == "initialize":
                    out = {"protocolVersion": "2025-03-26", "capabilities": {}, "serverInfo": {"name": "n8n"}}
                elif m == "tools/call":
                    args = body["params"]["arguments"]
                    e = s.new_execution(args.get("workflowId"), "manual")
                    out = {"content": [{"type": "text", "text": json.dumps({"executionId": e["id"]})}]}
                else:
                    out = {}
                data = "event: message\ndata: " + json.dumps({"jsonrpc": "2.0", "id": body.get("id"), "result": out})
                return 200, (data + "\n\n").encode(), (), "text/event-stream"
            if path.startswith("/api/v1/"):
                if not s.key_ok(self.headers.get("x-n8n-api-key", "")):
                    return 401, {"message": "unauthorized"}
                rest = path[len("/api/v1"):]
                if rest == "/workflows" and method == "GET":
                    limit = int(query.get("limit", ["100"])[0])
                    start = int(query.get("cursor", ["0"])[0])
                    page = s.workflows[start:start + limit]
                    nxt = str(start + limit) if start + limit < len(s.workflows) else None
                    return 200, {"data": page, "nextCursor": nxt}
                if rest == "/workflows" and method == "POST":
                    w = dict(body)
                    w["id"] = "wf" + secrets.token_hex(4)
                    w.setdefault("active", False)
                    s.workflows.append(w)
                    return 200, w
                if rest.startswith("/workflows/"):
                    parts = rest.split("/")
                    w = next((x for x in s.workflows if x.get("id") == parts[2]), None)
                    if w is None:
                        return 404, {"message": "Not Found"}
                    if len(parts) == 4 and parts[3] in ("activate", "deactivate") and method == "POST":
                        w["active"] = parts[3] == "activate"
                    return 200, w
                if rest == "/executions" and method == "GET":
                    limit = int(query.get("limit", ["100"])[0])
                    rows = s.executions
                    if "workflowId" in query:
                        rows = [e for e in rows if e.get("workflowId") == query["workflowId"][0]]
                    if "status" in query:
                        rows = [e for e in rows if e.get("status") == query["status"][0]]
                    return 200, {"data": rows[:limit], "nextCursor": None}
                if rest.startswith("/executions/"):
                    eid = rest.split("/")[2]
                    e = next((x for x in s.executions if str(x.get("id")) == eid), None)
                    if e is None:
                        return 404, {"message": "Not Found"}
                    return 200, e
                if rest == "/credentials" and method == "POST":
                    c = {"id": "cr" + secrets.token_hex(4), "name": body.get("name"), "type": body.get("type")}
                    s.credentials.append(c)
                    return 200, c
                return 404, {"message": "not found"}
            if path.startswith("/webhook/"):
                hook = path[len("/webhook/"):]
                for w in s.workflows:
                    for n in w.get("nodes", []):
                        if n.get("type", "").lower().endswith("webhook") and \
                                n.get("parameters", {}).get("path", "").strip("/") == hook:
                            if not w.get("active"):
                                return 404, {"message": "The requested webhook is not registered."}
                            e = s.new_execution(w["id"], "webhook")
                            return 200, {"executionId": e["id"]}
                return 404, {"message": "The requested webhook is not registered."}
            return 404, {"message": "not found"}

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_PATCH(self):
            self.handle_any("PATCH")

        def do_DELETE(self):
            self.handle_any("DELETE")

        def do_PUT(self):
            self.handle_any("PUT")

    return Handler


def hang_seconds(s, path):
    """The wait of a webhook whose node sets fakeHangSeconds; 0 otherwise."""
    if not path.startswith("/webhook/"):
        return 0
    hook = path[len("/webhook/"):]
    for w in s.workflows:
        for n in w.get("nodes", []):
            p = n.get("parameters", {})
            if p.get("path", "").strip("/") == hook and p.get("fakeHangSeconds"):
                return float(p["fakeHangSeconds"])
    return 0


def serve(folder, port, log_names):
    state = State(folder, log_names)
    server = ThreadingHTTPServer(("127.0.0.1", port), make_handler(state))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


def main():
    args = sys.argv[1:]
    if args and args[0] == "--as-n8n":
        folder = args[1]
        rest = args[2:]
        if rest == ["--version"]:
            print("1.123.81")
            return 0
        if rest:
            return 2
        with open(os.path.join(folder, "env.json"), "w") as f:
            json.dump({"env": dict(os.environ), "pgid": os.getpgid(0), "pid": os.getpid()}, f)
        home = os.environ.get("N8N_USER_FOLDER")
        if home:
            os.makedirs(os.path.join(home, ".n8n"), exist_ok=True)
            with open(os.path.join(home, ".n8n", "config"), "w") as f:
                json.dump({"encryptionKey": "fake-encryption-key"}, f)
        sys.stdout = open(os.devnull, "w")
        serve(folder, int(os.environ.get("N8N_PORT", "5678")), ["log.jsonl", "requests.jsonl"])
        return 0
    serve(args[0], int(args[1]) if len(args) > 1 else 0, ["log.jsonl"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
