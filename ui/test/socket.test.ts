// The page's remote socket over a stand-in WebSocket (Node 20 has none of
// its own) and a clock moved by hand: what it sends, what it makes of the
// host's frames, and what it restores after a re-connection.
import assert from "node:assert/strict";
import { test } from "node:test";
import { RemoteSocket, SocketUnavailable, decodeBinary, encodeBinary, socketUrl } from "../src/client/index.js";
import type { WebSocketLike } from "../src/client/index.js";
import { ManualClock, settle } from "./support.js";

class StandInSocket implements WebSocketLike {
  binaryType = "blob";
  readyState = 0;
  onopen: (() => void) | null = null;
  onclose: ((e: { code: number; reason: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  sent: unknown[] = [];
  closedWith: [number | undefined, string | undefined] | undefined;
  constructor(readonly url: string) {}
  send(data: string | Uint8Array): void {
    this.sent.push(typeof data === "string" ? JSON.parse(data) : data);
  }
  close(code?: number, reason?: string): void {
    this.closedWith = [code, reason];
  }
  // The host's side.
  up(): void {
    this.readyState = 1;
    this.onopen?.();
  }
  say(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  bytes(data: Uint8Array): void {
    this.onmessage?.({ data: data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) });
  }
  down(code: number, reason = ""): void {
    this.onclose?.({ code, reason });
  }
  kinds(): string[] {
    return this.sent.map((f) => (f instanceof Uint8Array ? "bytes" : (f as { t: string }).t));
  }
}

function setUp(opts: { local?: boolean; credential?: boolean } = {}) {
  const clock = new ManualClock();
  const sockets: StandInSocket[] = [];
  const socket = new RemoteSocket({
    base: "https://host.example:7422/",
    open: (url) => {
      const s = new StandInSocket(url);
      sockets.push(s);
      return s;
    },
    credential: () => (opts.credential === false ? undefined : { token: "kivr_abcdefgh_00" }),
    clock,
    random: () => 0,
    local: opts.local,
  });
  const states: string[] = [];
  socket.onState((s) => states.push(s));
  return { clock, sockets, socket, states, last: () => sockets[sockets.length - 1]! };
}

test("addresses and the terminal byte frames", () => {
  assert.equal(socketUrl("http://127.0.0.1:7421"), "ws://127.0.0.1:7421/api/remote/ws");
  assert.equal(socketUrl("https://h.example/"), "wss://h.example/api/remote/ws");
  const framed = encodeBinary("t1", new Uint8Array([7, 8]));
  assert.deepEqual([...framed], [1, 2, 116, 49, 7, 8]);
  assert.deepEqual(decodeBinary(framed), { id: "t1", payload: new Uint8Array([7, 8]) });
  for (const bad of [[1], [2, 0, 9], [1, 5, 97]]) assert.equal(decodeBinary(new Uint8Array(bad)), undefined);
  assert.throws(() => encodeBinary("x".repeat(256), new Uint8Array()), /pty id too long for a binary frame/);
});

test("it authenticates, spawns, carries bytes and exits, and pings while ready", async () => {
  const { clock, socket, states, last } = setUp({ local: true });
  const ready = socket.waitReady(5_000);
  const ws = last();
  assert.equal(ws.url, "wss://host.example:7422/api/remote/ws");
  ws.up();
  assert.deepEqual(ws.sent, [{ t: "auth", token: "kivr_abcdefgh_00" }]);
  ws.say({ t: "ready", host: "abcdefgh", seat: "grant", protocol: 1 });
  assert.equal(await ready, true);
  assert.deepEqual(states, ["connecting", "open", "ready"]);
  assert.equal(socket.seat, "grant");

  const output: unknown[] = [];
  const spawned = socket.request("spawn", { id: "t1", profile: "shell", cols: 80, rows: 24 }, (m) => output.push(m));
  assert.deepEqual(ws.sent[1], { t: "spawn", id: "t1", profile: "shell", cols: 80, rows: 24, adopt: true, flow: true });
  ws.say({ t: "spawned", id: "t1", session: { id: "t1" }, adopted: true });
  assert.deepEqual(await spawned, { session: { id: "t1" }, adopted: true });
  ws.bytes(encodeBinary("t1", new TextEncoder().encode("hi")));
  assert.deepEqual(output, [new TextEncoder().encode("hi")]);
  socket.binary("t1", new TextEncoder().encode("ls\r"));
  assert.deepEqual(decodeBinary(ws.sent[2] as unknown as Uint8Array)?.id, "t1");
  const exited = socket.exited("t1", 5_000);
  ws.say({ t: "exit", id: "t1", code: 0 });
  await exited;
  ws.say("not json");

  clock.advance(20_000);
  assert.equal(ws.kinds().at(-1), "ping");
  ws.say({ t: "pong" });
  clock.advance(20_000);
  assert.equal(ws.kinds().at(-1), "ping");
});

test("requests: superseded, no answer, refused, and a socket that is not ready", async () => {
  const { clock, socket, last } = setUp();
  socket.open();
  const ws = last();
  ws.up();
  await assert.rejects(socket.request("attach", { id: "a" }, () => {}), (e: Error) => e instanceof SocketUnavailable && e.message === "host socket is open");
  ws.say({ t: "ready", seat: "owner" });
  const first = socket.request("attach", { id: "a", cols: 100, rows: 30 }, () => {});
  const second = socket.request("attach", { id: "a" }, () => {});
  await assert.rejects(first, /superseded/);
  clock.advance(15_000);
  await assert.rejects(second, (e: Error) => e instanceof SocketUnavailable && e.message === "host did not answer attach for a");
  const refused = socket.request("spawn", { id: "b" }, () => {});
  ws.say({ t: "error", id: "b", code: "bad_request", message: "unknown profile" });
  await assert.rejects(refused, /unknown profile/);
  // A spawn that got no answer is killed once the socket is ready again.
  const lost = socket.request("spawn", { id: "c" }, () => {});
  clock.advance(15_000);
  await assert.rejects(lost, SocketUnavailable);
  socket.reconnectNow();
  assert.deepEqual(ws.closedWith, [1000, "reconnect"]);
  const again = last();
  again.up();
  again.say({ t: "ready", seat: "owner" });
  assert.deepEqual(again.sent.slice(1), [{ t: "kill", id: "c" }]);
});

test("a silent host is dialled again, and what was attached, subscribed and watched comes back", async () => {
  const { clock, socket, sockets, last } = setUp();
  socket.open();
  last().up();
  last().say({ t: "ready", seat: "owner" });
  const attached = socket.request("attach", { id: "t9", cols: 120, rows: 40 }, () => {});
  last().say({ t: "attached", id: "t9", session: { id: "t9" } });
  await attached;
  socket.subscribe(["tabs", "seats"]);
  socket.watch();
  last().say({ t: "watching", resumed: false, epoch: 3, seq: 10 });
  last().say({ t: "changes", epoch: 3, to: 12, events: [] });
  socket.frame("kill", { id: "gone" });
  // No frame for a minute: the ping timer reconnects.
  clock.advance(60_000);
  assert.equal(sockets.length, 2);
  last().up();
  last().say({ t: "ready", seat: "owner" });
  assert.deepEqual(last().sent.slice(1), [
    { t: "attach", id: "t9", cols: 120, rows: 40 },
    { t: "sub", topics: ["tabs", "seats"] },
    { t: "watch", epoch: 3, since: 12 },
  ]);
  // An ordinary close dials again after the back-off; a kill sent while
  // down goes out on the next ready.
  last().down(1006, "");
  assert.equal(socket.lastError, "closed (1006)");
  socket.frame("kill", { id: "t9" });
  clock.advance(499);
  assert.equal(sockets.length, 2);
  clock.advance(1);
  assert.equal(sockets.length, 3);
  last().up();
  last().say({ t: "ready", seat: "owner" });
  assert.deepEqual(last().sent[1], { t: "kill", id: "t9" });
  await settle();
});

test("refused and revoked credentials end the socket; no credential never authenticates", async () => {
  for (const [code, error] of [
    [4001, "credential refused"],
    [4003, "access revoked"],
  ] as const) {
    const { clock, socket, sockets, last } = setUp();
    const ready = socket.waitReady(10_000);
    last().up();
    last().down(code, "unauthenticated");
    assert.equal(await ready, false);
    assert.equal(socket.state, "unauthorized");
    assert.equal(socket.lastError, error);
    clock.advance(60_000);
    assert.equal(sockets.length, 1, "no further dialling");
  }
  const { socket, last } = setUp({ credential: false });
  socket.open();
  last().up();
  assert.deepEqual(last().sent, []);
  assert.deepEqual(last().closedWith, [1000, "no credential"]);
  assert.equal(socket.state, "unauthorized");
  assert.equal(socket.lastError, "no credential for this host");
});
