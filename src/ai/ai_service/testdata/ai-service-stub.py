#!/usr/bin/env python3
# The hosted AI service on loopback for the AI section's tests. Every
# request goes to the log named on the command line as one JSON line
# (method, path, query, headers with lower-case names, body as JSON or
# null). Answers:
#   POST  /v1/admin/tenants                {"id":"ten_1","appKey":"pk_1"}
#   POST  /v1/admin/tenants/<id>/app-keys  {"key":"sk_sec"}
#   PATCH /v1/admin/tenants/<id>           {"id":"<id>"}
#   GET   /v1/admin/usage                  {"usage":[]}
#   GET   /v1/admin/logs                   two gateway log entries, one of them failed
#   the Cloudflare Secrets Store, /accounts/<a>/secrets_store/stores/<s>/secrets,
#   holding one secret "x-mossgate-gateway_xai_default" from the start:
#     GET   ?search=<text>                 the secrets whose name holds the text
#     POST  [{"name",...}]                 a new secret, sec_<n>
#     PATCH /<id>                          the secret's value, scopes and comment replaced
#   (a name holding "groq" is refused by the search with Cloudflare's error
#   list, one holding "anthropic" gets a search answer that is not JSON, and
#   one holding "google" is refused when it is made)
#   anything else                          404 {"error":"no such path"}
# The port it listens on goes to stdout.
import http.server
import json
import sys
import threading
import urllib.parse

log_path = sys.argv[1]
lock = threading.Lock()
secrets = [{"id": "sec_0", "name": "x-mossgate-gateway_xai_default", "comment": "",
            "created": "2026-12-01T00:00:00Z"}]


def refused(status, code, message):
    return status, {"success": False, "errors": [{"code": code, "message": message}], "result": None}


def secrets_store(method, parts, query, body):
    """The Secrets Store's answer: (status, JSON value or raw bytes)."""
    if method == "GET" and len(parts) == 6:
        search = urllib.parse.parse_qs(query).get("search", [""])[0]
        if "groq" in search:
            return refused(403, 10000, "Authentication error")
        if "anthropic" in search:
            return 500, b"upstream hiccup"
        with lock:
            found = [dict(s) for s in secrets if search in s["name"]]
        return 200, {"success": True, "errors": [], "result": found}
    if method == "POST" and len(parts) == 6:
        made = []
        for item in body if isinstance(body, list) else []:
            if "google" in item.get("name", ""):
                return refused(200, "x1", "quota reached")
            with lock:
                secret = {"id": "sec_%d" % len(secrets), "name": item.get("name"), "comment": item.get("comment"),
                          "created": "2026-12-28T10:00:00Z"}
                secrets.append(secret)
            made.append(dict(secret))
        return 200, {"success": True, "errors": [], "result": made}
    if method == "PATCH" and len(parts) == 7:
        with lock:
            for s in secrets:
                if s["id"] == urllib.parse.unquote(parts[6]):
                    s["comment"] = (body or {}).get("comment")
                    return 200, {"success": True, "errors": [], "result": dict(s)}
        return refused(404, 1001, "secret not found")
    return 404, {"success": False, "errors": [{"code": 7003, "message": "No route for that URI"}]}


class Stub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        n = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        path, _, query = self.path.partition("?")
        with lock, open(log_path, "a") as log:
            log.write(json.dumps({"method": self.command, "path": path, "query": query,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}) + "\n")
        status, answer = 404, {"error": "no such path"}
        parts = path.strip("/").split("/")
        if self.command == "POST" and path == "/v1/admin/tenants":
            status, answer = 200, {"id": "ten_1", "appKey": "pk_1"}
        elif self.command == "POST" and len(parts) == 5 and parts[4] == "app-keys":
            status, answer = 200, {"key": "sk_sec"}
        elif self.command == "PATCH" and len(parts) == 4 and parts[2] == "tenants":
            status, answer = 200, {"id": parts[3]}
        elif self.command == "GET" and path == "/v1/admin/usage":
            status, answer = 200, {"usage": []}
        elif len(parts) >= 6 and parts[0] == "accounts" and parts[2] == "secrets_store" and parts[5] == "secrets":
            status, answer = secrets_store(self.command, parts, query, body)
        elif self.command == "GET" and path == "/v1/admin/logs":
            status, answer = 200, {"result": [
                {"id": "g1", "created_at": "2026-12-28T10:00:00Z", "success": True, "status_code": 200,
                 "metadata": json.dumps({"session": "s1", "project": "p1"}), "provider": "openai",
                 "model": "gpt-x", "cost": 0.5, "tokens_in": 10, "tokens_out": 5, "cached": False},
                {"id": "g2", "created_at": "2026-12-28T10:00:01Z", "success": False, "status_code": 404,
                 "metadata": {"session": "s1"}, "provider": "openai", "cost": 0.1}]}
        data = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stub)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
