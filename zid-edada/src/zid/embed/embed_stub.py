#!/usr/bin/env python3
"""A loopback stand-in for a remote embedder, for the embed tests.

  embed_stub.py LOG

Prints "<port> <pid>" once listening on 127.0.0.1. Every request is logged
to LOG as one JSON line (method, path, headers, body). POST .../embeddings
answers 8 floats per input, made from the input's SHA-256. The path's first
segment picks the behaviour: "short" answers one vector fewer than asked,
"reversed" lists the items in reverse with their indexes, "denied" answers
401 "bad key", anything else the plain answer.
"""
import hashlib
import http.server
import json
import os
import sys

LOG = sys.argv[1]


def vector(text):
    d = hashlib.sha256(text.encode()).digest()
    return [round((b - 128) / 128.0, 4) for b in d[:8]]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n).decode()
        with open(LOG, 'a') as f:
            f.write(json.dumps({'method': 'POST', 'path': self.path,
                                'headers': {k.lower(): v for k, v in self.headers.items()},
                                'body': body}) + '\n')
        mode = self.path.strip('/').split('/')[0]
        if mode == 'denied':
            out = b'bad key'
            self.send_response(401)
            self.send_header('Content-Type', 'text/plain')
            self.send_header('Content-Length', str(len(out)))
            self.end_headers()
            self.wfile.write(out)
            return
        inputs = json.loads(body)['input']
        items = [{'object': 'embedding', 'index': i, 'embedding': vector(t)} for i, t in enumerate(inputs)]
        if mode == 'short':
            items = items[:-1]
        if mode == 'reversed':
            items.reverse()
        out = json.dumps({'object': 'list', 'data': items, 'model': 'stub'}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
