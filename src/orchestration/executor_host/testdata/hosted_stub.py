#!/usr/bin/env python3
"""The hosted services of the executor host's tests, on one loopback port.

usage: hosted_stub.py W

- the identity service: GET /api/auth/token -> {"token": <ES256 JWT of key k1>}
  (W/claims.json, when present, adds to its claims; ?key=other signs with a
  key "k2" the key set does not hold), GET /api/auth/jwks -> k1 (each fetch
  logged to W/jwks.jsonl);
  W/k1.pem holds the private key (made on first start) so tests can sign too;
- the builder: every other request is answered from W/builder.json, a map from
  "METHOD /path" to {"status": n, "body": value} (default 200 {}; {"drop": true}
  closes the connection without an answer; {"hold": "NAME", ...} answers only
  once W/NAME exists, a builder that answers late; {"touch": "NAME", ...}
  makes W/NAME (an absolute NAME as it stands) once the request came), and logged
  to W/builder.jsonl as {"method", "path", "body"};
- the hub: a WebSocket at /api/zevireru/executors/ws; every frame it receives
  is logged to W/hub.jsonl ({"path"} first for each connection), a "complete"
  frame is acked at once unless W/no-ack exists, and every line appended to
  W/hub.in is sent as one text frame to the connection open at the time;
  creating W/drop closes the open connection without a close frame (after
  half a frame when it holds "mid-frame").
The port is written to W/port once the server listens.
"""
import base64, hashlib, json, os, socket, struct, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

W = sys.argv[1]
LOCK = threading.Lock()


def path(name):
    return os.path.join(W, name)


def load_key():
    p = path("k1.pem")
    if not os.path.exists(p):
        k = ec.generate_private_key(ec.SECP256R1())
        with open(p + ".tmp", "wb") as f:
            f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
        os.rename(p + ".tmp", p)
    with open(p, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


KEY = load_key()
OTHER = ec.generate_private_key(ec.SECP256R1())


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def jwt(claims, key=None, kid="k1"):
    key = key or KEY
    head = b64(json.dumps({"alg": "ES256", "kid": kid, "typ": "JWT"}).encode())
    body = b64(json.dumps(claims).encode())
    r, s = decode_dss_signature(key.sign(f"{head}.{body}".encode(), ec.ECDSA(hashes.SHA256())))
    return f"{head}.{body}.{b64(r.to_bytes(32, 'big') + s.to_bytes(32, 'big'))}"


def jwks():
    n = KEY.public_key().public_numbers()
    return {"keys": [{"kty": "EC", "crv": "P-256", "kid": "k1", "x": b64(n.x.to_bytes(32, "big")),
                      "y": b64(n.y.to_bytes(32, "big"))}]}


def log(name, obj):
    with LOCK:
        with open(path(name), "a") as f:
            f.write(json.dumps(obj) + "\n")


def read_json(name, default):
    try:
        with open(path(name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


class Hub:
    """The hub's side of one WebSocket connection."""

    def __init__(self, sock):
        self.sock = sock
        self.send_lock = threading.Lock()

    def send(self, text):
        data = text.encode()
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([len(data)])
        elif len(data) < 65536:
            head += bytes([126]) + struct.pack(">H", len(data))
        else:
            head += bytes([127]) + struct.pack(">Q", len(data))
        with self.send_lock:
            self.sock.sendall(head + data)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def frames(self):
        while True:
            b0, b1 = self.recv_exact(2)
            op, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.recv_exact(8))[0]
            mask = self.recv_exact(4) if b1 & 0x80 else b"\0\0\0\0"
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(self.recv_exact(n)))
            yield op, data


def feed(hub, stop):
    """Lines appended to hub.in from now on, each sent as one frame."""
    try:
        offset = os.path.getsize(path("hub.in"))
    except OSError:
        offset = 0
    while not stop.is_set():
        if os.path.exists(path("drop")):  # the hub goes away mid-session
            try:
                with open(path("drop")) as f:
                    how = f.read().strip()
                os.remove(path("drop"))
                if how == "mid-frame":  # half a frame, then nothing
                    with hub.send_lock:
                        hub.sock.sendall(b"\x81\x7e\x01\x00" + b'{"type":"disp')
                hub.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        try:
            with open(path("hub.in")) as f:
                f.seek(offset)
                rest = f.read()
        except OSError:
            rest = ""
        while "\n" in rest:
            line, rest = rest.split("\n", 1)
            offset += len(line.encode()) + 1
            if line.strip():
                try:
                    hub.send(line)
                except OSError:
                    return
        time.sleep(0.05)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        route = self.path.split("?", 1)[0]
        if route == "/api/auth/token":
            claims = {"sub": "user-1", "role": "user", "exp": int(time.time()) + 3600}
            claims.update(read_json("claims.json", {}))
            if "key=other" in self.path:  # a token of a key the key set does not hold
                return self.answer(200, {"token": jwt(claims, OTHER, "k2")})
            return self.answer(200, {"token": jwt(claims)})
        if route == "/api/auth/jwks":
            log("jwks.jsonl", {"path": self.path})
            return self.answer(200, jwks())
        if route == "/api/zevireru/executors/ws" and self.headers.get("upgrade", "").lower() == "websocket":
            return self.websocket()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode(errors="replace")
        log("builder.jsonl", {"method": self.command, "path": self.path, "body": body})
        reply = read_json("builder.json", {}).get(f"{self.command} {route}", {"status": 200, "body": {}})
        if reply.get("touch"):  # tells a test (or another stand-in) the request came
            open(path(reply["touch"]), "a").close()
        if reply.get("hold"):  # the builder answers only once the test lets it
            while not os.path.exists(path(reply["hold"])):
                time.sleep(0.02)
        if reply.get("drop"):  # the builder goes away without an answer
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.answer(reply.get("status", 200), reply.get("body", {}))

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

    def websocket(self):
        accept = base64.b64encode(hashlib.sha1((self.headers["sec-websocket-key"] +
                                                "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.send_response(101)
        self.send_header("upgrade", "websocket")
        self.send_header("connection", "Upgrade")
        self.send_header("sec-websocket-accept", accept)
        self.end_headers()
        self.wfile.flush()
        log("hub.jsonl", {"path": self.path})
        hub, stop = Hub(self.connection), threading.Event()
        threading.Thread(target=feed, args=(hub, stop), daemon=True).start()
        try:
            for op, data in hub.frames():
                if op == 8:
                    break
                if op == 9:
                    with hub.send_lock:
                        hub.sock.sendall(bytes([0x8A, len(data)]) + data)
                    continue
                if op != 1:
                    continue
                text = data.decode()
                log("hub.jsonl", {"frame": text})
                msg = json.loads(text)
                if msg.get("type") == "complete" and not os.path.exists(path("no-ack")):
                    hub.send(json.dumps({"type": "ack", "requestId": msg["requestId"]}))
        except (EOFError, OSError, ValueError):
            pass
        finally:
            stop.set()
            self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(path("port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(path("port.tmp"), path("port"))
server.serve_forever()
