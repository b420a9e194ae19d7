#!/usr/bin/env python3
"""A development server for the preview tests.

srv.py PORT [DELAY]: starts a helper child (so the tests see that a stop
ends the whole group), writes both process ids and whether any service
credential reached it to preview-proc.json in its folder, waits DELAY
seconds (default 0), prints "ready on http://localhost:PORT" and serves
HTTP on 127.0.0.1:PORT until it is stopped.
"""
import http.server
import json
import os
import subprocess
import sys
import time

port = int(sys.argv[1])
delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
creds = sorted(k for k in ("MACHINE_TOKEN", "REZ_MACHINE_TOKEN", "REZ_API_TOKEN") if k in os.environ)
with open("preview-proc.json.tmp", "w") as f:
    json.dump({"pid": os.getpid(), "helper": helper.pid, "credentials": creds}, f)
os.replace("preview-proc.json.tmp", "preview-proc.json")
time.sleep(delay)
server = http.server.HTTPServer(("127.0.0.1", port), http.server.SimpleHTTPRequestHandler)
print("ready on http://localhost:%d" % port, flush=True)
server.serve_forever()
