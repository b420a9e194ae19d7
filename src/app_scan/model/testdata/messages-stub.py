#!/usr/bin/env python3
# Anthropic's messages API on loopback for the scanner's tests. Every request
# goes to the log named on the command line as one JSON line (method, path,
# headers with lower-case names, body as JSON). The file "mode" beside the
# log picks the answer of a POST .../v1/messages:
#   (missing or empty)  one answer: the file-analysis pass's files described,
#                       "{}" for any other pass
#   slow                the same after 0.6 s
#   error               HTTP 400 with an Anthropic error body
# Every answer reports usage input 1000 (+50 read from the cache), output 200.
# The port it listens on goes to stdout.
import http.server
import json
import os
import sys
import threading
import time

log_path = sys.argv[1]
mode_path = os.path.join(os.path.dirname(log_path), "mode")
log_lock = threading.Lock()


def mode():
    try:
        with open(mode_path) as f:
            return f.read().strip()
    except OSError:
        return ""


def request_of(prompt):
    a = prompt.find("<request>")
    b = prompt.find("</request>", a + 9) if a >= 0 else -1
    if a < 0 or b < 0:
        return None
    try:
        return json.loads(prompt[a + 9:b])
    except ValueError:
        return None


class Stub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        n = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw.decode("utf-8", "replace")
        line = {"method": self.command, "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        with log_lock, open(log_path, "a") as log:
            log.write(json.dumps(line) + "\n")
        m = mode()
        if m == "slow":
            time.sleep(0.6)
        if m == "error":
            self.answer(400, {"type": "error",
                              "error": {"type": "invalid_request_error", "message": "prompt is too long"}})
            return
        if not self.path.endswith("/v1/messages"):
            self.answer(404, {"type": "error", "error": {"type": "not_found_error", "message": "no such path"}})
            return
        prompt = ""
        if isinstance(body, dict) and body.get("messages"):
            prompt = body["messages"][0].get("content", "")
        req = request_of(prompt) or {}
        out = {}
        if isinstance(req.get("files"), list):
            out = {"files": [{"path": f.get("path", ""), "summary": "The stub read " + f.get("path", "") + ".",
                              "tags": ["stub"], "complexity": "simple", "symbols": [], "edges": []}
                             for f in req["files"]]}
        text = "```json\n" + json.dumps(out) + "\n```"
        self.answer(200, {"type": "message", "model": body.get("model") if isinstance(body, dict) else None,
                          "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
                          "usage": {"input_tokens": 1000, "cache_read_input_tokens": 50, "output_tokens": 200}})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stub)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
