#!/usr/bin/env python3
# A stand-in for the agent daemon (the maker's separate program, which
# cannot run here): serves POST /rpc on a loopback port, answers each op
# from the answers file (read again for each request), waits `delay` seconds first when asked, and logs
# every request's op, arguments and Authorization header, one JSON line each,
# with the body as it came (`body`, its keys in the order they were sent).
# An answer is the body to send with 200, or {"$status": N, "$body": B}
# for another status (B sent as it stands when "$raw" is true and B a text);
# {"$holdFor": PATH, "$status": N, "$body": B} answers only once PATH exists
# (at most 30 s), for tests of what else runs while the daemon is asked.
# A request without the bearer token the token file holds is answered 401. A
# node claimed with success is left out of later "orch_ready" answers, as
# the daemon itself would no longer offer it.
# With REZ_STUB_KEEP_ALIVE=1 it speaks HTTP/1.1 and keeps connections open
# (a thread each), and each log line also names the caller's port (`peer`).
# Usage: daemon-stub.py AGENTS_ROOT ANSWERS_JSON LOG [DELAY_S]
import json, os, sys, time
from http.server import BaseHTTPRequestHandler, HTTPServer, ThreadingHTTPServer

root, answers_path, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
delay = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
keep = os.environ.get("REZ_STUB_KEEP_ALIVE") == "1"
answers = json.load(open(answers_path))
claimed = set()

def drop_claimed(answer):
    result = answer.get("result") if isinstance(answer, dict) else None
    orchs = result.get("orchestrations") if isinstance(result, dict) else None
    if not isinstance(orchs, list):
        return answer
    answer = json.loads(json.dumps(answer))
    for o in answer["result"]["orchestrations"]:
        if isinstance(o, dict) and isinstance(o.get("nodes"), list):
            o["nodes"] = [n for n in o["nodes"] if (o.get("id"), n.get("id") if isinstance(n, dict) else None) not in claimed]
    return answer

class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        req = json.loads(body or b"null")
        line = {"path": self.path, "op": req.get("op"), "args": req.get("args"),
                "auth": self.headers.get("Authorization"), "body": body.decode("utf-8", "replace")}
        if keep:
            line["peer"] = self.client_address[1]
        with open(log_path, "a") as f:
            f.write(json.dumps(line) + "\n")
        time.sleep(delay)
        answers = json.load(open(answers_path))  # read again: a test may change its answers
        answer = answers.get(req.get("op"), {"ok": False, "error": {"message": "no such op"}})
        status = 200
        raw = False
        if isinstance(answer, dict) and "$holdFor" in answer:
            until = time.time() + 30
            while not os.path.exists(answer["$holdFor"]) and time.time() < until:
                time.sleep(0.02)
        if isinstance(answer, dict) and "$status" in answer:
            status, raw, answer = answer["$status"], answer.get("$raw", False), answer.get("$body")
        if self.headers.get("Authorization") != "Bearer " + open(os.path.join(d, "token")).read().strip():
            status, raw, answer = 401, False, {"ok": False, "error": {"message": "the token does not match"}}
        args = req.get("args") if isinstance(req, dict) else None
        if req.get("op") == "orch_claim" and status == 200 and isinstance(answer, dict) and answer.get("ok") is True \
                and isinstance(args, dict):
            claimed.add((args.get("id"), args.get("node")))
        if req.get("op") == "orch_ready" and status == 200:
            answer = drop_claimed(answer)
        out = answer.encode() if raw else json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

if keep:
    H.protocol_version = "HTTP/1.1"
srv = (ThreadingHTTPServer if keep else HTTPServer)(("127.0.0.1", 0), H)
d = os.path.join(root, ".zuzaro")
os.makedirs(d, exist_ok=True)
with open(os.path.join(d, "token"), "w") as f:
    f.write("stub-token\n")
with open(os.path.join(d, "daemon.json.tmp"), "w") as f:
    json.dump({"port": srv.server_address[1]}, f)
os.rename(os.path.join(d, "daemon.json.tmp"), os.path.join(d, "daemon.json"))
srv.serve_forever()
