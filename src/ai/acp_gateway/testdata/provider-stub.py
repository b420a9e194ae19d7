#!/usr/bin/env python3
# A model provider on loopback: GET .../models answers 25 models and the
# account headers; every
# request's path and authorization go to the log named on the command
# line. The port it listens on goes to stdout.
import http.server
import json
import sys

log_path = sys.argv[1]


class Stub(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(json.dumps({"path": self.path, "authorization": self.headers.get("authorization")}) + "\n")
        body = json.dumps({"data": [{"id": "model-%d" % i} for i in range(25)]}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        # An organization header that is not printable ASCII is passed over
        # for the next one.
        self.send_header("anthropic-organization-id", "org-\u00e9")
        self.send_header("openai-organization", "org-stub")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Stub)
print(server.server_address[1], flush=True)
server.serve_forever()
