#!/usr/bin/env python3
# A loopback HTTP endpoint for change deliveries: logs each request's method,
# path, headers and body as one JSON line, and answers with the status held
# in the control file (200 when it is missing). A 302 points at /moved.
# Arguments: the port file to write, the control file, the log file, and
# the port to bind (0 or none: any free one).
import http.server
import json
import os
import sys

port_file, control, log = sys.argv[1], sys.argv[2], sys.argv[3]
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0


class Target(http.server.BaseHTTPRequestHandler):
    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        with open(log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k: v for k, v in self.headers.items()}, "body": body}) + "\n")
        try:
            status = int(open(control).read().strip() or "200")
        except (OSError, ValueError):
            status = 200
        self.send_response(status)
        if status == 302:
            self.send_header("Location", "/moved")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Target)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
