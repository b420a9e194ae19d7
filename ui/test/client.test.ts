// The client's requests against a real HTTP server on a loopback port that
// logs what it was asked.
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { after, before, test } from "node:test";
import { Client, HttpError, type RemoteHost } from "../src/client/index.js";
import { json, ManualClock, Stub } from "./support.js";

let stub: Stub;
before(async () => {
  stub = await new Stub().start();
});
after(async () => {
  await stub.stop();
});

function fresh(options: ConstructorParameters<typeof Client>[0] = {}): Client {
  stub.log.length = 0;
  return new Client({ base: stub.base, ...options });
}

async function failure(p: Promise<unknown>): Promise<HttpError> {
  try {
    await p;
  } catch (e) {
    assert.ok(e instanceof HttpError, `not an HttpError: ${e}`);
    return e;
  }
  assert.fail("the request succeeded");
}

test("every request names the ui client and carries the credentials it has", async () => {
  stub.handler = (_req, res) => json(res, 200, { ok: true });
  const c = fresh();
  assert.deepEqual(await c.request("GET", "/health"), { ok: true });
  c.machineToken = "T0k";
  c.identityToken = "jwt.x.y";
  await c.request("POST", "/projects", { name: "a" });
  const [plain, full] = stub.log;
  assert.equal(plain!.url, "/api/health");
  assert.equal(plain!.headers["x-rez-client"], "ui");
  for (const h of ["x-rez-token", "authorization", "content-type", "if-none-match"]) assert.equal(plain!.headers[h], undefined, h);
  assert.equal(full!.method, "POST");
  assert.equal(full!.headers["x-rez-token"], "T0k");
  assert.equal(full!.headers["authorization"], "Bearer jwt.x.y");
  assert.equal(full!.headers["content-type"], "application/json");
  assert.deepEqual(JSON.parse(full!.body), { name: "a" });
});

test("a failed answer fails with the control plane's own sentence", async () => {
  const cases: Array<[number, string, string]> = [
    [404, "", "HTTP 404"],
    [400, "not json at all", "HTTP 400"],
    [422, JSON.stringify({ error: "name is required" }), "name is required"],
    [409, JSON.stringify({ error: { message: "already exists", code: "x" } }), "already exists"],
    [409, JSON.stringify({ error: { code: "x" } }), "HTTP 409"],
    [409, JSON.stringify({ error: "needs_desktop", hint: "open the window" }), "open the window"],
    [409, JSON.stringify({ error: "needs_desktop", hint: "" }), "needs_desktop"],
    [401, JSON.stringify({ error: "" }), "HTTP 401"],
  ];
  const c = fresh();
  for (const [status, body, message] of cases) {
    stub.handler = (_req, res) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(body);
    };
    const e = await failure(c.request("GET", "/x"));
    assert.equal(e.status, status);
    assert.equal(e.message, message, body);
  }
});

test("answers of 500 and above and unreachable services reach the error handler, never for /logs", async () => {
  const told: string[] = [];
  const c = fresh({ onError: (e, path) => told.push(`${path} ${e.status} ${e.message}`) });
  stub.handler = (_req, res) => json(res, 503, { error: "busy" });
  await failure(c.request("GET", "/a"));
  await failure(c.request("GET", "/logs/tail"));
  stub.handler = (_req, res) => json(res, 404, {});
  await failure(c.request("GET", "/b"));
  const gone = new Client({ base: "http://127.0.0.1:1/api", onError: (e, path) => told.push(`${path} ${e.status}`) });
  const e = await failure(gone.request("GET", "/c"));
  assert.equal(e.status, 0);
  await failure(gone.request("GET", "/logs"));
  assert.deepEqual(told, ["/a 503 busy", "/c 0"]);
});

test("a cached read asks with its validator and takes the kept answer on 304", async () => {
  let version = 1;
  stub.handler = (req, res) => {
    const tag = `"v${version}"`;
    if (req.headers["if-none-match"] === tag) {
      res.writeHead(304, { etag: tag });
      res.end();
    } else json(res, 200, { version }, { etag: tag });
  };
  const c = fresh();
  assert.deepEqual(await c.get("/projects", ["projects"]), { version: 1 });
  assert.deepEqual(await c.get("/projects", ["projects"]), { version: 1 });
  version = 2;
  assert.deepEqual(await c.get("/projects", ["projects"]), { version: 2 });
  assert.deepEqual(
    stub.log.map((r) => r.headers["if-none-match"]),
    [undefined, '"v1"', '"v1"'],
  );
  // A plain request never asks conditionally.
  await c.request("GET", "/projects");
  assert.equal(stub.log.at(-1)!.headers["if-none-match"], undefined);
});

test("big answers: 7 MB is never kept as a validator answer; 2 MB is, but not in the query cache", async () => {
  const sizes: Record<string, number> = { "/big": 7_000_000, "/mid": 2_000_000 };
  stub.handler = (req, res) => {
    const n = sizes[req.url!.slice(4)]!;
    json(res, 200, JSON.stringify("x".repeat(n - 2)), { etag: '"e"' });
  };
  const c = fresh();
  await c.get("/big", ["a"]);
  await c.get("/mid", ["a"]);
  assert.equal(c.validators.has("/big"), false);
  assert.equal(c.validators.has("/mid"), true);
  assert.equal(c.cache.holds("GET /mid"), false);
  // Past the 12,000,000-byte budget the least recently used answers go.
  sizes["/m1"] = sizes["/m2"] = sizes["/m3"] = sizes["/m4"] = sizes["/m5"] = 2_000_000;
  for (const p of ["/m1", "/m2", "/m3", "/m4", "/m5"]) await c.get(p, ["a"]);
  await c.get("/mid", ["a"]); // renews /mid: answered from the kept copy
  sizes["/m6"] = 2_000_000;
  await c.get("/m6", ["a"]);
  assert.deepEqual(
    ["/mid", "/m1", "/m2", "/m3", "/m4", "/m5", "/m6"].filter((p) => c.validators.has(p)),
    ["/mid", "/m2", "/m3", "/m4", "/m5", "/m6"],
  );
  assert.equal(c.validators.bytes, 12_000_000);
});

test("a signed URL carries exp now+lifetime and the HMAC of its path", async () => {
  const clock = new ManualClock();
  const c = fresh({ clock });
  assert.equal(await c.signUrl("/api/files/a.png"), "/api/files/a.png", "unchanged without a token");
  c.machineToken = "s3cret";
  const now = Math.floor(clock.time / 1000);
  const mac = (path: string, exp: number) => createHmac("sha256", "s3cret").update(`${path}\n${exp}`).digest("hex");
  const cases: Array<[string, number | undefined, string, string]> = [
    ["/api/files/a.png", undefined, "/api/files/a.png", "/api/files/a.png"],
    ["/api/files/a.png?w=1", 60, "/api/files/a.png", "/api/files/a.png"],
    ["http://127.0.0.1:7421/api/x", 10, "/api/x", "http://127.0.0.1:7421/api/x"],
  ];
  for (const [url, lifetime, path, start] of cases) {
    const signed = await c.signUrl(url, lifetime);
    const exp = now + (lifetime ?? 300);
    assert.ok(signed.startsWith(start), signed);
    const q = new URL(signed, "http://h").searchParams;
    assert.equal(q.get("exp"), String(exp));
    assert.equal(q.get("sig"), mac(path, exp));
    if (url.includes("w=1")) assert.equal(q.get("w"), "1");
  }
});

test("remote prefixes go to their host without the prefix; unknown hosts and an empty host list fail", async () => {
  stub.handler = (_req, res) => json(res, 200, { host: "remote" });
  const remoteClient = new Client({ base: stub.base });
  remoteClient.machineToken = "remote-grant";
  const hosts = new Map<string, RemoteHost>([["abcdefgh", { id: "abcdefgh", origin: `http://127.0.0.1:${stub.port}`, client: remoteClient }]]);
  const local = fresh({ remotes: () => hosts });
  local.machineToken = "local-token";
  assert.deepEqual(await local.request("GET", "/projects/r:abcdefgh:p1/state"), { host: "remote" });
  await local.request("POST", "/tasks", { project: "r:abcdefgh:p1", title: "t" });
  assert.equal(stub.log[0]!.url, "/api/projects/p1/state");
  assert.equal(stub.log[0]!.headers["x-rez-token"], "remote-grant");
  assert.deepEqual(JSON.parse(stub.log[1]!.body), { project: "p1", title: "t" });
  assert.equal(local.fullUrl("/files/r:abcdefgh:p1/a"), `http://127.0.0.1:${stub.port}/api/files/p1/a`);
  assert.equal(local.fullUrl("/files/a"), `${stub.base}/files/a`);

  const e = await failure(local.request("GET", "/projects/r:zzzzzzzz:p/state"));
  assert.equal(e.status, 0);
  assert.equal(e.message, "unknown remote host zzzzzzzz");
  // A remote URL is signed by its host and points at it.
  stub.handler = (req, res) => json(res, 200, { sig: "feed", exp: 42, asked: req.url });
  const signed = await local.signUrl("/files/r:abcdefgh:p1/a.png");
  assert.equal(signed, `http://127.0.0.1:${stub.port}/api/files/p1/a.png?sig=feed&exp=42`);
  const asked = new URL(stub.log.at(-1)!.url, "http://h");
  assert.equal(asked.pathname, "/api/remote/sign");
  assert.equal(asked.searchParams.get("path"), "/api/files/p1/a.png");
  const served = new Client({ base: stub.base, hostList: () => [] });
  assert.equal((await failure(served.request("GET", "/projects"))).message, "no host connected");
});

test("requests wait for the window's start-up calls, whose failure is ignored", async () => {
  stub.handler = (_req, res) => json(res, 200, {});
  const c = fresh({ base: "http://127.0.0.1:1/api" });
  let finish!: () => void;
  c.waitFor(
    new Promise<void>((_resolve, reject) => {
      finish = () => {
        c.base = stub.base;
        c.machineToken = "late";
        reject(new Error("capabilities failed"));
      };
    }),
  );
  const pending = c.request("GET", "/health");
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(stub.log.length, 0);
  finish();
  await pending;
  assert.equal(stub.log[0]!.headers["x-rez-token"], "late");
});
