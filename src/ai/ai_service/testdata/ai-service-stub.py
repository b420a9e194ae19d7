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
#   POST  /accounts/<a>/secrets_store/stores/<s>/secrets
#                                          the Cloudflare Secrets Store: the secret's description
#   anything else                          404 {"error":"no such path"}
# The port it listens on goes to stdout.
import http.server
import json
import sys
import threading

log_path = sys.argv[1]
lock = threading.Lock()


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
        elif self.command == "POST" and len(parts) == 6 and parts[2] == "secrets_store" and parts[5] == "secrets":
            name = body[0]["name"] if isinstance(body, list) and body else None
            status, answer = 200, {"success": True, "result": [
                {"id": "sec_1", "name": name, "comment": "c", "created_at": "2026-12-28T10:00:00Z"}]}
        elif self.command == "GET" and path == "/v1/admin/logs":
            status, answer = 200, {"result": [
                {"id": "g1", "created_at": "2026-12-28T10:00:00Z", "success": True, "status_code": 200,
                 "metadata": json.dumps({"session": "s1", "project": "p1"}), "provider": "openai",
                 "model": "gpt-x", "cost": 0.5, "tokens_in": 10, "tokens_out": 5, "cached": False},
                {"id": "g2", "created_at": "2026-12-28T10:00:01Z", "success": False, "status_code": 404,
                 "metadata": {"session": "s1"}, "provider": "openai", "cost": 0.1}]}
        data = json.dumps(answer).encode()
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
