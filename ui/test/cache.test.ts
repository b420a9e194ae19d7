// The query cache, its subscriptions and the change stream that keeps it
// fresh, against a real HTTP server on a loopback port and a stand-in socket
// (see support.ts).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Client, tagsOfChange } from "../src/client/index.js";
import { FakeSocket, json, ManualClock, settle, Stub } from "./support.js";

let stub: Stub;
before(async () => {
  stub = await new Stub().start();
  stub.handler = (req, res) => json(res, 200, { url: req.url }, { etag: `"${req.url}"` });
});
after(async () => {
  await stub.stop();
});

function setup(): { clock: ManualClock; socket: FakeSocket; c: Client } {
  stub.log.length = 0;
  const clock = new ManualClock();
  const socket = new FakeSocket();
  const c = new Client({ base: stub.base, clock, socket: () => socket });
  c.machineToken = "t";
  return { clock, socket, c };
}

// Subscribes once (which starts following) and brings the stream to live.
async function live(c: Client, socket: FakeSocket): Promise<void> {
  c.subscribe(["unused"], () => {});
  await settle();
  socket.to("ready");
  socket.send({ t: "watching", resumed: false });
  assert.equal(c.liveState, "live");
}

const gets = () => stub.log.filter((r) => r.method === "GET").map((r) => r.url);

test("while live, repeated reads are answered from the cache; while down, each asks again with its validator", async () => {
  const { c, socket } = setup();
  await live(c, socket);
  await c.get("/projects", ["projects"]);
  await c.get("/projects", ["projects"]);
  assert.deepEqual(gets(), ["/api/projects"]);

  socket.to("closed");
  assert.equal(c.liveState, "down");
  await c.get("/projects", ["projects"]);
  assert.equal(stub.log.length, 2);
  assert.equal(stub.log[1]!.headers["if-none-match"], '"/api/projects"');
});

test("the same read twice at once makes one request", async () => {
  const { c } = setup();
  const [a, b] = await Promise.all([c.get("/p", ["x"]), c.get("/p", ["x"])]);
  assert.deepEqual(a, b);
  assert.equal(stub.log.length, 1);
});

test("a change request anywhere makes every cached read fetch again", async () => {
  const { c, socket } = setup();
  await live(c, socket);
  await c.get("/a", ["p:1:tasks"]);
  await c.get("/b", ["sessions"]);
  await c.request("POST", "/somewhere/else", {});
  await c.get("/a", ["p:1:tasks"]);
  await c.get("/b", ["sessions"]);
  assert.deepEqual(gets(), ["/api/a", "/api/b", "/api/a", "/api/b"]);
  // ... and logs are no change.
  await c.request("POST", "/logs/client", {});
  await c.get("/a", ["p:1:tasks"]);
  assert.equal(gets().length, 4);
});

test("an invalidation during a fetch leaves its answer stale; a late answer of a superseded fetch is dropped", async () => {
  stub.log.length = 0;
  const clock = new ManualClock();
  const socket = new FakeSocket();
  // Each fetch is numbered as the client starts it, so the server tells them
  // apart whatever order they reach it in.
  let started = 0;
  const c = new Client({
    base: stub.base,
    clock,
    socket: () => socket,
    fetch: (url, init) => fetch(`${url}?n=${++started}`, init),
  });
  c.machineToken = "t";
  await live(c, socket);
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  stub.handler = async (req, res) => {
    const n = Number(new URL(req.url, "http://h").searchParams.get("n"));
    if (n === 1) await gate;
    json(res, 200, { n });
  };
  const first = c.get("/t", ["p:1:tasks"]);
  socket.send({ t: "changes", events: [{ entity: "tasks", project: "1" }] });
  const second = c.get("/t", ["p:1:tasks"]);
  assert.deepEqual(await second, { n: 2 });
  release();
  assert.deepEqual(await first, { n: 1 });
  assert.deepEqual(await c.get("/t", ["p:1:tasks"]), { n: 2 }, "the superseded answer did not replace the newer one");
  assert.equal(started, 2);
  stub.handler = (req, res) => json(res, 200, { url: req.url }, { etag: `"${req.url}"` });
});

test("change events invalidate the tags they name", () => {
  const cases: Array<[Parameters<typeof tagsOfChange>[0], string[]]> = [
    [{ entity: "*", project: "a" }, ["*"]],
    [{ entity: "projects" }, ["projects"]],
    [{ entity: "sessions", project: null }, ["sessions"]],
    [{ entity: "terminals", project: "a" }, ["p:a:terminals"]],
    [{ entity: "tasks", project: "a" }, ["p:a:tasks", "p:a:*", "work"]],
    [{ entity: "state", project: "a" }, ["p:a:state", "p:a:*", "work"]],
    [{ entity: "changelog", project: "a" }, ["p:a:changelog", "p:a:*", "activity"]],
    [{ entity: "records", project: "a", id: "notes" }, ["p:a:records", "p:a:*", "p:a:records:notes"]],
    [{ entity: "records", project: "a", id: "ask_questions" }, ["p:a:records", "p:a:*", "p:a:records:ask_questions", "questions"]],
    [{ entity: "questions", project: "a" }, ["p:a:questions", "p:a:*", "questions"]],
    [{ entity: "sync", project: "a" }, ["p:a:sync", "p:a:*", "sync"]],
    [{ entity: "mdx.answer", project: "a" }, ["p:a:mdx.answer", "p:a:*", "mdx.answer"]],
    [{ entity: "git", project: "a" }, ["p:a:git", "p:a:*"]],
  ];
  for (const [event, tags] of cases) assert.deepEqual(tagsOfChange(event), tags, JSON.stringify(event));
});

test("a task change refreshes that project's tasks, * and work subscriptions once per burst, and no other's", async () => {
  const { c, socket, clock } = setup();
  await live(c, socket);
  const ran: string[] = [];
  for (const tag of ["p:A:tasks", "p:A:*", "work", "p:B:tasks", "p:A:files"]) c.subscribe([tag], () => ran.push(tag));
  const slow: string[] = [];
  c.subscribe(["sessions"], () => slow.push("sessions"));
  socket.send({ t: "changes", events: [{ entity: "tasks", project: "A" }, { entity: "sessions" }] });
  socket.send({ t: "changes", events: [{ entity: "tasks", project: "A" }, { entity: "sessions" }] });
  clock.advance(29);
  assert.deepEqual(ran, []);
  clock.advance(1);
  assert.deepEqual(ran.sort(), ["p:A:*", "p:A:tasks", "work"]);
  assert.deepEqual(slow, []);
  clock.advance(370);
  assert.deepEqual(slow, ["sessions"]);
  // A snapshot reaches everyone.
  ran.length = 0;
  socket.send({ t: "snapshot" });
  clock.advance(30);
  assert.equal(ran.length, 5);
});

test("a listener that throws is logged and the others still run", async () => {
  const { c, clock } = setup();
  const ran: number[] = [];
  const logged: unknown[][] = [];
  const original = console.error;
  console.error = (...args: unknown[]) => void logged.push(args);
  try {
    c.subscribe(["x"], () => {
      throw new Error("boom");
    });
    c.subscribe(["x"], () => ran.push(1));
    c.invalidate(["x"]);
    clock.advance(30);
  } finally {
    console.error = original;
  }
  assert.deepEqual(ran, [1]);
  assert.equal(logged[0]![0], "[query-cache] a listener threw:");
});

test("the live state follows the socket", async () => {
  type Step = ["ready" | "closed" | "unauthorized" | "open" | "connecting" | { t: string; [k: string]: unknown } | number, string];
  const runs: Array<[string, Step[]]> = [
    ["no watching frame in 5 s falls back to polling", [["ready", "connecting"], [4999, "connecting"], [1, "legacy"]]],
    ["watching makes it live; a close after that is down", [["ready", "connecting"], [{ t: "watching", resumed: false }, "live"], ["closed", "down"], ["ready", "down"], [{ t: "watching", resumed: true }, "live"], ["open", "down"]]],
    ["refused before it was ever followed is off", [["ready", "connecting"], ["unauthorized", "off"]]],
    ["closed before it was ever followed is connecting", [["closed", "connecting"]]],
    ["a refused watch means polling", [["ready", "connecting"], [{ t: "error", code: "bad_request", message: "cannot watch here" }, "legacy"], ["closed", "legacy"]]],
    ["other errors change nothing", [["ready", "connecting"], [{ t: "error", id: "7", code: "bad_request", message: "watch" }, "connecting"], [{ t: "error", code: "not_found", message: "watch" }, "connecting"]]],
  ];
  for (const [name, steps] of runs) {
    const { c, socket, clock } = setup();
    c.subscribe(["x"], () => {});
    await settle();
    assert.equal(c.liveState, "connecting", name);
    assert.equal(socket.watches, 1, name);
    for (const [step, want] of steps) {
      if (typeof step === "number") clock.advance(step);
      else if (typeof step === "string") socket.to(step);
      else socket.send(step);
      assert.equal(c.liveState, want, `${name}: after ${JSON.stringify(step)}`);
    }
  }
});

test("without a machine token the stream is not followed and stays off", async () => {
  const { c, socket } = setup();
  c.machineToken = undefined;
  c.subscribe(["x"], () => {});
  await settle();
  assert.equal(socket.watches, 0);
  assert.equal(c.liveState, "off");
});

test("a short break resumed within the epoch keeps entries fresh; a fresh snapshot does not", async () => {
  const { c, socket } = setup();
  await live(c, socket);
  await c.get("/a", ["x"]);
  socket.to("closed");
  socket.to("ready");
  socket.send({ t: "watching", resumed: true });
  await c.get("/a", ["x"]);
  assert.equal(stub.log.length, 1);
  socket.to("closed");
  socket.to("ready");
  socket.send({ t: "watching", resumed: false });
  await c.get("/a", ["x"]);
  assert.equal(stub.log.length, 2);
});

test("entries are fresh for 4 minutes at most", async () => {
  const { c, socket, clock } = setup();
  await live(c, socket);
  await c.get("/a", ["x"]);
  clock.advance(239_999);
  await c.get("/a", ["x"]);
  assert.equal(stub.log.length, 1);
  clock.advance(1);
  await c.get("/a", ["x"]);
  assert.equal(stub.log.length, 2);
});

test("polling follows the live state", async () => {
  const { c, socket, clock } = setup();
  const ticks: string[] = [];
  c.subscribe(["a"], () => ticks.push("default"));
  c.subscribe(["b"], () => ticks.push("live 1s"), { interval: 20_000, liveInterval: 1_000 });
  c.subscribe(["p:r:abcdefgh:p1:tasks"], () => ticks.push("remote"), { interval: 20_000 });
  await settle();
  const count = (what: string) => ticks.filter((t) => t === what).length;
  clock.advance(60_000); // connecting: the intervals as given; a remote project polls every 3 s
  assert.deepEqual([count("default"), count("live 1s"), count("remote")], [1, 3, 20]);
  ticks.length = 0;
  socket.to("ready");
  socket.send({ t: "watching", resumed: true });
  clock.advance(60_000); // live: only the live interval
  assert.deepEqual([count("default"), count("live 1s"), count("remote")], [0, 60, 20]);
  ticks.length = 0;
  socket.to("closed");
  socket.to("ready");
  socket.send({ t: "error", code: "bad_request", message: "watch refused" });
  clock.advance(6_000); // legacy: at most every 3 s
  assert.deepEqual([count("default"), count("live 1s"), count("remote")], [2, 2, 2]);
});

test("a failed fetch is not shared or kept: the next read asks again", async () => {
  const { c, socket } = setup();
  await live(c, socket);
  let fail = true;
  stub.handler = (req, res) => (fail ? json(res, 500, { error: "down" }) : json(res, 200, { ok: 1 }));
  await assert.rejects(c.get("/f", ["x"]), { message: "down" });
  fail = false;
  assert.deepEqual(await c.get("/f", ["x"]), { ok: 1 });
  assert.equal(stub.log.length, 2);
  stub.handler = (req, res) => json(res, 200, { url: req.url }, { etag: `"${req.url}"` });
});

test("an ended subscription hears nothing more", async () => {
  const { c, clock } = setup();
  let ran = 0;
  const off = c.subscribe(["x"], () => ran++, { interval: 1_000 });
  clock.advance(1_000);
  c.invalidate(["x"]);
  off();
  clock.advance(10_000);
  assert.equal(ran, 1);
});

test("the cache keeps at most 16,000,000 bytes of values", async () => {
  const { c, socket } = setup();
  await live(c, socket);
  stub.handler = (_req, res) => json(res, 200, JSON.stringify("y".repeat(999_998)));
  for (let i = 0; i < 17; i++) await c.get(`/m/${i}`, ["x"]);
  assert.equal(c.cache.holds("GET /m/0"), false);
  assert.equal(c.cache.holds("GET /m/1"), true);
  assert.equal(c.cache.holds("GET /m/16"), true);
  stub.handler = (req, res) => json(res, 200, { url: req.url }, { etag: `"${req.url}"` });
});

test("the cache keeps at most 300 entries, dropping the least recently used", async () => {
  const { c, socket } = setup();
  await live(c, socket);
  for (let i = 0; i < 301; i++) await c.get(`/e/${i}`, ["x"]);
  assert.equal(c.cache.entryCount, 300);
  assert.equal(c.cache.holds("GET /e/0"), false);
  assert.equal(c.cache.holds("GET /e/300"), true);
});
