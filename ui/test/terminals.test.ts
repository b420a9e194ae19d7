// The page's terminal transports and view rules, over a stand-in of the
// shell's bridge (as the shell places one) and hand-moved clocks.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import {
  AckBatcher,
  DropTarget,
  OutputGate,
  TerminalRouter,
  pasteForm,
  pathsOfUriList,
  type TerminalSocket,
} from "../src/desktop/terminals.js";
import { ManualClock } from "./support.js";

const g = globalThis as { __REZ__?: unknown };
afterEach(() => {
  delete g.__REZ__;
});

interface Asked {
  name: string;
  args: Record<string, unknown> | undefined;
}

function windowBridge(asked: Asked[]) {
  g.__REZ__ = {
    invoke: async (name: string, args?: Record<string, unknown>) => {
      asked.push({ name, args });
      if (name === "pty_reset_modes") return true;
      if (name === "pty_resolve_paths") return (args?.paths as string[]).map(() => null);
      return { id: args?.id };
    },
    listen: async () => () => {},
    channel: () => ({ channel: 9 }),
  };
}

function socket(opts: { ready: boolean; spawnError?: string }, frames: string[]): TerminalSocket {
  return {
    ready: () => (opts.ready ? Promise.resolve() : new Promise<void>(() => {})),
    request: async (kind, body) => {
      frames.push(`${kind} ${JSON.stringify(body)}`);
      if (opts.spawnError) throw new Error(opts.spawnError);
      return { id: body.id };
    },
    frame: (kind, body) => frames.push(`${kind} ${JSON.stringify(body)}`),
    binary: (id, bytes) => frames.push(`bytes ${id} ${new TextDecoder().decode(bytes)}`),
    exited: async () => {},
    post: async () => ({ resolved: [{ path: "/x", kind: "file" }] }),
  };
}

function router(host: string, local: TerminalSocket | undefined, clock = new ManualClock(), desktop = true) {
  return new TerminalRouter({
    terminalHost: () => host,
    localSocket: () => local,
    remoteSocket: () => undefined,
    remoteOf: () => undefined,
    inDesktop: () => desktop,
    clock,
  });
}

test("with the window's terminals every operation goes through the window's commands", async () => {
  const asked: Asked[] = [];
  windowBridge(asked);
  const r = router("app", undefined);
  await r.spawn({ id: "t1", profile: "shell" }, () => {});
  await r.write("t1", "ls\n");
  await r.ack("t1", 10, true);
  assert.equal(await r.resetModes("t1"), true);
  assert.deepEqual(await r.resolvePaths("t1", ["a"]), [null]);
  await r.kill("t1");
  assert.deepEqual(
    asked.map((a) => a.name),
    ["pty_spawn", "pty_write", "pty_ack", "pty_reset_modes", "pty_resolve_paths", "pty_kill"],
  );
  assert.equal(asked[0]!.args!.adopt, true);
  assert.deepEqual(asked[0]!.args!.onEvent, { channel: 9 });
  await assert.rejects(router("app", undefined, new ManualClock(), false).spawn({ id: "t", profile: "claude" }, () => {}), {
    message: '"claude" needs the desktop app — this seat has no local terminal.',
  });
});

test("with the service's terminals a socket that stays down falls back to the window after 3 s", async () => {
  const asked: Asked[] = [];
  windowBridge(asked);
  const frames: string[] = [];
  const clock = new ManualClock();
  const r = router("daemon", socket({ ready: false }, frames), clock);
  const spawned = r.spawn({ id: "t2", profile: "shell" }, () => {});
  await new Promise((res) => setImmediate(res));
  assert.equal(asked.length, 0);
  clock.advance(2_999);
  await new Promise((res) => setImmediate(res));
  assert.equal(asked.length, 0);
  clock.advance(1);
  await spawned;
  assert.equal(asked[0]!.name, "pty_spawn");
  assert.equal(r.transportOf("t2").kind, "window");

  // Up: the socket's spawn carries adopt and flow; socket unavailable falls back once.
  const up: string[] = [];
  const r2 = router("daemon", socket({ ready: true }, up));
  await r2.spawn({ id: "t3", profile: "shell" }, () => {});
  assert.match(up[0]!, /^spawn .*"adopt":true,"flow":true/);
  await r2.ack("t3", 5, false);
  assert.equal(up[1], 'ack {"id":"t3","bytes":5,"visible":false}');
  assert.equal(await r2.resetModes("t3"), true);
  assert.deepEqual(await r2.resolvePaths("t3", ["a"]), [{ path: "/x", kind: "file" }]);
  const r3 = router("daemon", socket({ ready: true, spawnError: "socket unavailable" }, []));
  await r3.spawn({ id: "t4", profile: "shell" }, () => {});
  assert.equal(r3.transportOf("t4").kind, "window");
  const r4 = router("daemon", socket({ ready: true, spawnError: "superseded" }, []));
  await assert.rejects(r4.spawn({ id: "t5", profile: "shell" }, () => {}), { message: "superseded" });
  assert.equal(r4.transportOf("t5").kind, "local");
});

test("acknowledgements go at 64 KiB at once, else 16 ms later, and come back after a failure", async () => {
  const clock = new ManualClock();
  const sent: string[] = [];
  let fail = false;
  let visible = true;
  const a = new AckBatcher(
    async (bytes, v) => {
      if (fail) throw new Error("down");
      sent.push(`${bytes} ${v}`);
    },
    () => visible,
    clock,
  );
  a.processed(100);
  a.processed(50);
  clock.advance(15);
  assert.equal(sent.length, 0);
  clock.advance(1);
  assert.deepEqual(sent, ["150 true"]);
  a.processed(70_000);
  assert.deepEqual(sent, ["150 true", "70000 true"]);
  fail = true;
  a.processed(10);
  clock.advance(16);
  await new Promise((res) => setImmediate(res));
  fail = false;
  clock.advance(249);
  assert.equal(sent.length, 2);
  clock.advance(1);
  assert.deepEqual(sent.at(-1), "10 true");
  visible = false;
  a.visibilityChanged();
  await new Promise((res) => setImmediate(res));
  assert.deepEqual(sent.at(-1), "0 false");
  const remote = new AckBatcher(async (b) => void sent.push(`remote ${b}`), () => true, clock, true);
  remote.processed(100_000);
  clock.advance(100);
  assert.ok(!sent.some((s) => s.startsWith("remote")));
});

test("output out of sight is gathered and written in one piece", () => {
  const clock = new ManualClock();
  const writes: number[] = [];
  const gate = new OutputGate((pieces) => writes.push(pieces.length), clock);
  gate.take("a");
  assert.deepEqual(writes, [1]);
  gate.setInSight(false);
  for (let i = 0; i < 100; i++) gate.take("x".repeat(1024));
  clock.advance(249);
  assert.deepEqual(writes, [1]);
  clock.advance(1);
  assert.deepEqual(writes, [1, 100]);
  // A status-report request goes at once with what gathered.
  gate.take("y");
  gate.take("\x1b[6n");
  assert.deepEqual(writes, [1, 100, 2]);
  // 256 KiB at once; coming into sight writes the rest.
  gate.take(new Uint8Array(262_144));
  assert.deepEqual(writes, [1, 100, 2, 1]);
  gate.take("z");
  gate.setInSight(true);
  assert.deepEqual(writes, [1, 100, 2, 1, 1]);
});

test("dropped files: the 64 MB limit, escaped paths, file URLs and a drop repeated at once", async () => {
  const clock = new ManualClock();
  const pasted: string[] = [];
  const notices: string[] = [];
  const uploaded: string[] = [];
  const target = new DropTarget(
    {
      upload: async (f, encoded) => {
        uploaded.push(encoded);
        if (f.name === "bad") throw new Error("no space");
        return `/drops/1/${f.name}`;
      },
      paste: (t) => pasted.push(t),
      notice: (l) => notices.push(l),
    },
    clock,
  );
  await target.drop(undefined, [
    { name: "big.bin", size: 70 * 1024 * 1024 },
    { name: "my file.txt", size: 3 },
    { name: "bad", size: 1 },
  ]);
  assert.deepEqual(notices, [
    "\x1b[33mnot dropped: big.bin (larger than 64 MB)\x1b[0m",
    "\x1b[33mnot dropped: bad (no space)\x1b[0m",
  ]);
  assert.deepEqual(uploaded, ["my%20file.txt", "bad"]);
  assert.deepEqual(pasted, ["/drops/1/my\\ file.txt "]);
  // A URI list gives its paths; nothing is uploaded.
  await target.drop("# comment\r\nfile:///home/a%20b.png\r\nhttps://x/y\r\nfile://other/z\r\n", [{ name: "q", size: 1 }]);
  assert.deepEqual(pasted.at(-1), "/home/a\\ b.png ");
  assert.equal(uploaded.length, 2);
  await target.drop("file:///home/a%20b.png", []);
  assert.equal(pasted.length, 2);
  clock.advance(1_500);
  await target.drop("file:///home/a%20b.png", []);
  assert.equal(pasted.length, 3);
  assert.deepEqual(pathsOfUriList("file://localhost/tmp/x\n\n"), ["/tmp/x"]);
  assert.equal(pasteForm("a\u202eb\nc$d"), "abc\\$d");
});

test("an agent seat's terminal attaches through the window without the local socket, and remote attach needs a remote project", async () => {
  const asked: Asked[] = [];
  windowBridge(asked);
  const r = router("daemon", undefined);
  await r.attachSeat("seat-lead", () => {}, 80, 24);
  await r.detach("seat-lead");
  assert.deepEqual(
    asked.map((a) => a.name),
    ["pty_attach", "pty_detach"],
  );
  await assert.rejects(router("app", undefined, new ManualClock(), false).attachSeat("seat-x", () => {}), {
    message: "an agent's terminal needs the desktop app — this seat has no local terminal.",
  });
  await assert.rejects(r.attachRemote("p1", "t", () => {}), { message: "attach is for remote projects only" });
  // Outside the window, paths never resolve.
  assert.deepEqual(await router("app", undefined, new ManualClock(), false).resolvePaths("t", ["a", "b"]), [null, null]);
});
