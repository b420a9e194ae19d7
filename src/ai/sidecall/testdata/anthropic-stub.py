#!/usr/bin/env python3
# The Anthropic messages API on loopback. Each request (method, path,
# headers in lower case, body) goes as one JSON line to the log named first
# on the command line; the answer is read afresh from the file named second:
# {"status": 200, "body": {...}} or {"stall": true} to hold the request
# without a word. The port it listens on goes to stdout.
import http.server
import json
import socketserver
import sys
import time

log_path, answer_path = sys.argv[1], sys.argv[2]


class Stub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw.decode("utf-8", "replace")
        with open(log_path, "a") as log:
            log.write(json.dumps({"method": "POST", "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body}) + "\n")
        with open(answer_path) as f:
            answer = json.load(f)
        if answer.get("stall"):
            time.sleep(600)
            return
        out = json.dumps(answer.get("body", {})).encode()
        self.send_response(answer.get("status", 200))
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Stub)
print(server.server_address[1], flush=True)
server.serve_forever()
