#!/usr/bin/env python3
# A model provider on loopback for the gateway's tests. Every request goes
# to the log named on the command line as one JSON line (method, path,
# query, headers with lower-case names, body). It answers by path:
#   GET  .../models             a model list
#   POST .../chat/completions   server-sent events ending in a usage chunk
#                               and [DONE] ("x-stub: reset" cuts the answer
#                               off half way; "x-stub: slow" waits between
#                               events; "x-stub: big" sends 1 MiB of events
#                               first; "x-stub: late" sends its head, then
#                               waits 3 s before the first event)
#   POST .../messages           one Anthropic JSON answer
#   any POST with "x-stub: redirect"  302 to /v1/elsewhere on this stub
#   anything else               404
# The port it listens on goes to stdout.
import http.server
import json
import socket
import struct
import sys
import threading
import time

log_path = sys.argv[1]
log_lock = threading.Lock()

EVENTS = [
    {"id": "c1", "model": "m1", "choices": [{"delta": {"content": "Hel"}}]},
    {"id": "c1", "model": "m1", "choices": [{"delta": {"content": "lo"}}]},
    {"id": "c1", "model": "m1", "choices": [],
     "usage": {"prompt_tokens": 12, "completion_tokens": 5, "prompt_tokens_details": {"cached_tokens": 2}}},
]


class Stub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def record(self, body):
        path, _, query = self.path.partition("?")
        line = {"method": self.command, "path": path, "query": query,
                "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body.decode("utf-8", "replace")}
        with log_lock, open(log_path, "a") as log:
            log.write(json.dumps(line) + "\n")

    def read_body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, body, ctype="application/json"):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", ctype)
        self.send_header("content-length", str(len(data)))
        self.send_header("x-upstream", "stub")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record(b"")
        if self.path.split("?")[0].endswith("/models"):
            self.answer(200, {"data": [{"id": "models/gpt-x"}, {"name": "n2"}, {}]})
        else:
            self.answer(404, {"error": {"message": "no such path"}})

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        path = self.path.split("?")[0]
        mode = self.headers.get("x-stub", "")
        if mode == "redirect":
            self.send_response(302)
            self.send_header("location", "http://127.0.0.1:%d/v1/elsewhere" % self.server.server_address[1])
            self.send_header("content-length", "0")
            self.end_headers()
            return
        if path.endswith("/chat/completions"):
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("x-upstream", "stub")
            self.send_header("connection", "close")
            self.end_headers()
            if mode == "late":
                self.wfile.flush()
                time.sleep(3)
            events = [("data: " + json.dumps(e) + "\n\n").encode() for e in EVENTS] + [b"data: [DONE]\n\n"]
            if mode == "big":
                filler = ("data: " + json.dumps({"choices": [{"delta": {"content": "x" * 1000}}]}) + "\n\n").encode()
                events = [filler] * (1048576 // len(filler) + 1) + events
            for i, e in enumerate(events):
                if mode == "reset" and i == 2:
                    self.wfile.flush()
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                    return
                self.wfile.write(e)
                self.wfile.flush()
                if mode == "slow":
                    time.sleep(0.2)
            self.close_connection = True
        elif path.endswith("/messages"):
            self.answer(200, {"type": "message", "model": "claude-x",
                              "usage": {"input_tokens": 7, "output_tokens": 3}})
        else:
            self.answer(404, {"error": {"message": "no such path"}})

    def log_request(self, *args):
        pass

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stub)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
