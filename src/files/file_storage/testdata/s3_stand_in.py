#!/usr/bin/env python3
"""A loopback stand-in for R2's S3 interface, for tests (path-style).

  s3_stand_in.py STATE_DIR SECRET [BUCKET...]

Listens on 127.0.0.1 at a free port and prints the port on its first line.
Every request is appended to STATE_DIR/log.jsonl: method, path, query, the
authorization header, the body's length and whether its SigV4 signature
(region auto, service s3, made with SECRET) is right. A request whose
signature is wrong is answered 403 SignatureDoesNotMatch. Buckets: those
named, made by PUT /<bucket>. Objects live in memory; GET /_objects (not
logged, not signed) answers {"<bucket>/<key>": size}. While the file
STATE_DIR/deny_writes exists, object writes are answered 401; while
STATE_DIR/deny_list exists, the bucket listing is answered 403; while
STATE_DIR/deny_create exists, making a bucket is answered 403.
"""
import hashlib
import hmac
import json
import os
import sys
import threading
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = sys.argv[1]
SECRET = sys.argv[2]
LOCK = threading.Lock()
BUCKETS = {b: {} for b in sys.argv[3:]}
UPLOADS = {}  # upload id -> (bucket, key, {part number: bytes})


def h(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def signature_ok(method, raw_path, query, headers, body):
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    cred = parts["Credential"].split("/")
    date, region, service = cred[1], cred[2], cred[3]
    signed = parts["SignedHeaders"].split(";")
    payload = hashlib.sha256(body).hexdigest()
    if headers.get("x-amz-content-sha256") != payload:
        return False
    pairs = sorted(urllib.parse.parse_qsl(query, keep_blank_values=True))
    cq = "&".join(urllib.parse.quote(k, safe="-_.~") + "=" + urllib.parse.quote(v, safe="-_.~") for k, v in pairs)
    ch = "".join(n + ":" + headers.get(n, "").strip() + "\n" for n in signed)
    creq = "\n".join([method, raw_path, cq, ch, ";".join(signed), payload])
    amz = headers.get("x-amz-date", "")
    scope = "/".join([date, region, service, "aws4_request"])
    sts = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(creq.encode()).hexdigest()])
    k = h(("AWS4" + SECRET).encode(), date)
    k = h(k, region)
    k = h(k, service)
    k = h(k, "aws4_request")
    want = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(want, parts["Signature"]) and region == "auto" and service == "s3"


def error(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code><Message>%s</Message></Error>"
            % (code, message)).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_one(self):
        raw_path, _, query = self.path.partition("?")
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        if raw_path == "/_objects":
            with LOCK:
                listed = {b + "/" + k: len(v) for b, objs in BUCKETS.items() for k, v in objs.items()}
            return self.answer(200, json.dumps(listed).encode())
        headers = {k.lower(): v for k, v in self.headers.items()}
        ok = signature_ok(self.command, raw_path, query, headers, body)
        with open(os.path.join(STATE, "log.jsonl"), "a") as log:
            log.write(json.dumps({"method": self.command, "path": raw_path, "query": query,
                                  "authorization": headers.get("authorization", ""), "bytes": len(body),
                                  "signed": ok}) + "\n")
        if not ok:
            return self.answer(403, error("SignatureDoesNotMatch", "The request signature we calculated does not match"))
        q = urllib.parse.parse_qs(query, keep_blank_values=True)
        segs = urllib.parse.unquote(raw_path).lstrip("/").split("/", 1)
        bucket = segs[0]
        key = segs[1] if len(segs) > 1 else ""
        deny = lambda f: os.path.exists(os.path.join(STATE, f))
        with LOCK:
            if not bucket:
                if deny("deny_list"):
                    return self.answer(403, error("AccessDenied", "Access Denied"))
                names = "".join("<Bucket><Name>%s</Name></Bucket>" % b for b in BUCKETS)
                return self.answer(200, ("<ListAllMyBucketsResult><Buckets>%s</Buckets></ListAllMyBucketsResult>"
                                         % names).encode())
            if not key:
                if self.command == "PUT":
                    if deny("deny_create"):
                        return self.answer(403, error("AccessDenied", "Access Denied"))
                    if bucket in BUCKETS:
                        return self.answer(409, error("BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it."))
                    BUCKETS[bucket] = {}
                    return self.answer(200)
                return self.answer(400, error("InvalidRequest", "not served here"))
            # As R2 does for a token that may not know, a refused write is a
            # 401 whether or not the bucket exists.
            if self.command in ("PUT", "POST") and deny("deny_writes"):
                return self.answer(401, error("Unauthorized", "Unauthorized"))
            if bucket not in BUCKETS:
                return self.answer(404, error("NoSuchBucket", "The specified bucket does not exist."))
            objs = BUCKETS[bucket]
            if self.command == "POST" and "uploads" in q:
                uid = uuid.uuid4().hex
                UPLOADS[uid] = (bucket, key, {})
                return self.answer(200, ("<InitiateMultipartUploadResult><Bucket>%s</Bucket><Key>%s</Key>"
                                         "<UploadId>%s</UploadId></InitiateMultipartUploadResult>"
                                         % (bucket, key, uid)).encode())
            if self.command == "PUT" and "uploadId" in q:
                up = UPLOADS.get(q["uploadId"][0])
                if not up:
                    return self.answer(404, error("NoSuchUpload", "no such upload"))
                n = int(q["partNumber"][0])
                up[2][n] = body
                return self.answer(200, headers={"ETag": '"%s"' % hashlib.md5(body).hexdigest()})
            if self.command == "POST" and "uploadId" in q:
                up = UPLOADS.pop(q["uploadId"][0], None)
                if not up:
                    return self.answer(404, error("NoSuchUpload", "no such upload"))
                objs[key] = b"".join(up[2][n] for n in sorted(up[2]))
                return self.answer(200, b"<CompleteMultipartUploadResult></CompleteMultipartUploadResult>")
            if self.command == "PUT":
                objs[key] = body
                return self.answer(200, headers={"ETag": '"%s"' % hashlib.md5(body).hexdigest()})
            if self.command == "DELETE":
                objs.pop(key, None)
                return self.answer(204)
            if self.command in ("GET", "HEAD"):
                if key not in objs:
                    return self.answer(404, error("NoSuchKey", "The specified key does not exist."))
                data = objs[key]
                rng = headers.get("range", "")
                if rng.startswith("bytes="):
                    a, _, b = rng[6:].partition("-")
                    a = int(a)
                    b = min(int(b) if b else len(data) - 1, len(data) - 1)
                    if a >= len(data):
                        return self.answer(416, error("InvalidRange", "The requested range is not satisfiable"),
                                           {"Content-Range": "bytes */%d" % len(data)})
                    return self.answer(206, data[a:b + 1], {"Content-Range": "bytes %d-%d/%d" % (a, b, len(data))})
                return self.answer(200, data)
        return self.answer(400, error("InvalidRequest", "not served here"))

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_one


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
