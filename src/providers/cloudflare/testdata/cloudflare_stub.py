#!/usr/bin/env python3
"""A loopback stand-in for Cloudflare's REST API, for tests.

  cloudflare_stub.py STATE_DIR

Listens on 127.0.0.1 at a free port and prints the port on its first line.
Every request is appended to STATE_DIR/log.jsonl (method, path, headers,
body; a body over 4 KiB is logged by its length). D1 databases are the
SQLite files STATE_DIR/d1/<id>.sqlite; the listing names each with the
name in STATE_DIR/d1/<id>.name. R2 objects live in memory. While the file
STATE_DIR/refuse exists every answer is the envelope
{"success":false,"errors":[...]} with status 403 and the file's JSON as
the errors. While STATE_DIR/cut exists every answer promises 4096 bytes,
sends ten and drops the connection; while STATE_DIR/stall exists a request
gets no answer at all (for at most a minute). Account "acct1" only; any other account is a 404 envelope.
Workers scripts are "api" unless STATE_DIR/scripts.json holds the list
(each script's settings under its "settings" member); each script's
workers.dev switch is kept in memory, a DELETE removes the script. Zone
z1 routes example.com/api/* to "api"; the custom domain api.example.com
serves "api"; the dispatch namespace "tenants" holds "t1".
"""
import json
import os
import sqlite3
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = sys.argv[1]
LOCK = threading.Lock()
OBJECTS = {}  # (bucket, key) -> (bytes, content type)
BUCKETS = ["b1", "b2"]
SUBDOMAIN = {"acct1": "acme"}
DEFAULT_SCRIPTS = [{"id": "api", "created_on": "2026-01-01T00:00:00Z", "modified_on": "2026-01-02T00:00:00Z",
                    "settings": {"bindings": [{"type": "d1", "name": "DB"}, {"type": "secret_text", "name": "KEY"}],
                                 "compatibility_date": "2026-01-01"}}]
DELETED = set()
DEV_ENABLED = {"api": True}


def scripts():
    f = os.path.join(STATE, "scripts.json")
    listed = json.load(open(f)) if os.path.exists(f) else DEFAULT_SCRIPTS
    return [x for x in listed if x["id"] not in DELETED]


def script(name):
    return next((x for x in scripts() if x["id"] == name), None)


NO_SCRIPT = {"success": False, "errors": [{"code": 10007, "message": "workers.api.error.script_not_found"}]}
ZONES = [{"id": "z1", "name": "example.com"}, {"id": "z2"}]


def log(entry):
    with LOCK:
        with open(os.path.join(STATE, "log.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def split_sql(sql):
    out, buf = [], ""
    for ch in sql:
        buf += ch
        if ch == ";" and sqlite3.complete_statement(buf):
            if buf.strip(" ;\n\t"):
                out.append(buf)
            buf = ""
    if buf.strip():
        out.append(buf)
    return out


def run_d1(db, body):
    path = os.path.join(STATE, "d1", db + ".sqlite")
    if not os.path.exists(path):
        return 404, {"success": False, "errors": [{"code": 7404, "message": "database not found"}]}
    sql = body.get("sql", "")
    params = body.get("params", []) or []
    con = sqlite3.connect(path)
    con.row_factory = sqlite3.Row
    results = []
    try:
        stmts = [sql] if params else split_sql(sql)
        for s in stmts:
            t0 = time.time()
            cur = con.execute(s, params)
            rows = [dict(r) for r in cur.fetchall()] if cur.description else []
            results.append({"results": rows, "success": True,
                            "meta": {"duration": (time.time() - t0) * 1000, "changes": con.total_changes,
                                     "last_row_id": cur.lastrowid or 0, "rows_read": len(rows),
                                     "rows_written": max(cur.rowcount, 0)}})
        con.commit()
    except sqlite3.Error as e:
        con.rollback()
        return 400, {"success": False, "errors": [{"code": 7500, "message": str(e) + ": SQLITE_ERROR"}]}
    finally:
        con.close()
    return 200, {"success": True, "result": results, "errors": [], "messages": []}


def databases():
    d = os.path.join(STATE, "d1")
    out = []
    if os.path.isdir(d):
        for f in sorted(os.listdir(d)):
            if f.endswith(".sqlite"):
                db = f[:-7]
                name_file = os.path.join(d, db + ".name")
                name = open(name_file).read().strip() if os.path.exists(name_file) else db
                out.append({"uuid": db, "name": name, "created_at": "2026-01-01T00:00:00Z", "version": "production",
                            "num_tables": None})
    return out


def database_record(db):
    """One database's own record: its real table count and file size."""
    path = os.path.join(STATE, "d1", db + ".sqlite")
    con = sqlite3.connect(path)
    try:
        n = con.execute("select count(*) from sqlite_master where type = 'table'").fetchone()[0]
    finally:
        con.close()
    return {"uuid": db, "name": db, "num_tables": n, "file_size": os.path.getsize(path)}


def bundle():
    b = "xyzBOUNDARY"
    parts = [("index.js", "application/javascript+module", b"export default { fetch() { return new Response('hi') } }"),
             ("data.wasm", "application/wasm", bytes([0, 97, 115, 109]))]
    body = b""
    for name, ctype, data in parts:
        body += (f"--{b}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{name}\"\r\n"
                 f"Content-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n"
    body += f"--{b}--\r\n".encode()
    return (body, f"multipart/form-data; boundary={b}")


def ok(result, info=None):
    body = {"success": True, "errors": [], "messages": [], "result": result}
    if info is not None:
        body["result_info"] = info
    return 200, body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        url = urllib.parse.urlsplit(self.path)
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        entry["body"] = raw.decode("utf-8", "replace") if len(raw) <= 4096 else {"bytes": len(raw)}
        log(entry)
        refuse = os.path.join(STATE, "refuse")
        if os.path.exists(refuse):
            with open(refuse) as f:
                errors = json.load(f)
            return self.answer(403, {"success": False, "errors": errors, "messages": [], "result": None})
        stall = os.path.join(STATE, "stall")
        for _ in range(600):
            if not os.path.exists(stall):
                break
            time.sleep(0.1)
        if os.path.exists(os.path.join(STATE, "cut")):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "4096")
            self.end_headers()
            self.wfile.write(b'{"success"')
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        query = dict(urllib.parse.parse_qsl(url.query))
        status, body = self.route(parts, query, raw)
        if isinstance(body, tuple):
            return self.answer(status, body[0], body[1])
        self.answer(status, body)

    def route(self, p, q, raw):
        m = self.command
        if p == ["zones"]:
            return ok(ZONES if q.get("account.id") == "acct1" else [])
        if p == ["zones", "z1", "workers", "routes"]:
            return ok([{"id": "r1", "pattern": "example.com/api/*", "script": "api"}])
        if p == ["zones", "z2", "workers", "routes"]:
            return 403, {"success": False, "errors": [{"code": 10000, "message": "Authentication error"}]}
        if len(p) < 3 or p[0] != "accounts":
            return 404, {"success": False, "errors": [{"code": 7003, "message": "No route for that URI"}]}
        if p[1] != "acct1":
            return 403, {"success": False, "errors": [{"code": 10000, "message": "Authentication error"}]}
        rest = p[2:]
        if rest == ["r2", "buckets"]:
            return ok({"buckets": [{"name": b, "creation_date": "2026-01-01T00:00:00Z"} for b in BUCKETS]})
        if len(rest) >= 4 and rest[:2] == ["r2", "buckets"] and rest[3] == "objects":
            bucket = rest[2]
            if len(rest) == 4:
                prefix, delim = q.get("prefix", ""), q.get("delimiter", "")
                objs, prefixes = [], set()
                with LOCK:
                    keys = sorted(k for (b, k) in OBJECTS if b == bucket and k.startswith(prefix))
                    for k in keys:
                        tail = k[len(prefix):]
                        if delim and delim in tail:
                            prefixes.add(prefix + tail.split(delim)[0] + delim)
                            continue
                        data, ctype = OBJECTS[(bucket, k)]
                        objs.append({"key": k, "size": len(data), "last_modified": "2026-01-01T00:00:00Z",
                                     "http_metadata": {"contentType": ctype}})
                return ok(objs, {"cursor": "", "is_truncated": False, "delimited": sorted(prefixes)})
            key = "/".join(rest[4:])
            with LOCK:
                if m == "PUT":
                    OBJECTS[(bucket, key)] = (raw, self.headers.get("Content-Type") or "application/octet-stream")
                    return ok({"key": key, "size": len(raw)})
                if m == "DELETE":
                    OBJECTS.pop((bucket, key), None)
                    return ok({})
                if (bucket, key) not in OBJECTS:
                    return 404, {"success": False, "errors": [{"code": 10007, "message": "The specified key does not exist."}]}
                data, ctype = OBJECTS[(bucket, key)]
                return 200, (data, ctype)
        script_content = len(rest) == 5 and rest[:2] == ["workers", "scripts"] and rest[3:] == ["content", "v2"]
        dispatch_content = len(rest) == 7 and rest[:3] == ["workers", "dispatch", "namespaces"] and rest[4] == "scripts" \
            and rest[6] == "content"
        if script_content or dispatch_content:
            name = rest[2] if script_content else rest[5]
            if script(name) is None:
                return 404, NO_SCRIPT
            return 200, bundle()
        if rest == ["workers", "scripts"]:
            return ok([{k: v for k, v in x.items() if k != "settings"} for x in scripts()])
        if len(rest) == 3 and rest[:2] == ["workers", "scripts"] and m == "DELETE":
            if script(rest[2]) is None:
                return 404, NO_SCRIPT
            with LOCK:
                DELETED.add(rest[2])
            return ok(None)
        if len(rest) == 4 and rest[:2] == ["workers", "scripts"] and rest[3] in ("settings", "subdomain"):
            x = script(rest[2])
            if x is None:
                return 404, NO_SCRIPT
            if rest[3] == "settings":
                return ok(x.get("settings", {}))
            with LOCK:
                if m == "POST":
                    DEV_ENABLED[rest[2]] = bool(json.loads(raw or b"{}").get("enabled"))
                on = DEV_ENABLED.get(rest[2], False)
            return ok({"enabled": on, "previews_enabled": on})
        if rest == ["workers", "domains"]:
            return ok([{"hostname": "api.example.com", "service": "api", "zone_id": "z1"}])
        if rest == ["workers", "dispatch", "namespaces"]:
            return ok([{"namespace_name": "tenants"}])
        if rest == ["workers", "dispatch", "namespaces", "tenants", "scripts"]:
            return ok([{"id": "t1", "created_on": "2026-01-03T00:00:00Z"}])
        if rest == ["workers", "subdomain"]:
            return ok({"subdomain": SUBDOMAIN["acct1"]})
        if rest == ["d1", "database"]:
            return ok(databases(), {"page": 1, "per_page": 100, "count": len(databases()), "total_count": len(databases())})
        if len(rest) == 3 and rest[:2] == ["d1", "database"]:
            for d in databases():
                if d["uuid"] == rest[2] and not os.path.exists(os.path.join(STATE, "d1", rest[2] + ".nodetail")):
                    return ok(database_record(rest[2]))
            return 404, {"success": False, "errors": [{"code": 7404, "message": "database not found"}]}
        if len(rest) == 4 and rest[:2] == ["d1", "database"] and rest[3] == "query" and m == "POST":
            return run_d1(rest[2], json.loads(raw or b"{}"))
        return 404, {"success": False, "errors": [{"code": 7003, "message": "No route for that URI"}]}

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
