// The console page in the desktop window: a bare stand-in document, a
// stand-in bridge in the global scope as the shell places one (it answers
// as the program's commands would and logs what it was asked), and a real
// HTTP server on a loopback port as the control plane.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { json, Stub } from "./support.js";

interface FakeElement {
  textContent: string;
  children: FakeElement[];
  append(...e: FakeElement[]): void;
  classList: { toggle(): void };
}

function element(): FakeElement {
  const e: FakeElement = {
    textContent: "",
    children: [],
    append: (...c) => void e.children.push(...c),
    classList: { toggle: () => {} },
  };
  return e;
}

let stub: Stub | undefined;
after(async () => {
  await stub?.stop();
});

test("the page says where it runs, what capabilities answered and each window event, never the token", async () => {
  stub = await new Stub().start();
  const hosts = [
    { id: "abcdefgh", name: "Lab", url: "http://192.168.1.20:7422", auth: "grant", addedAt: 1, lastSeenAt: 0 },
    { id: "bcdefghi", name: "Far", url: "https://far.example:7422", auth: "account", addedAt: 2, lastSeenAt: 0 },
    { id: "cdefghij", name: "Plain", url: "http://far.example:7422", auth: "grant", addedAt: 3, lastSeenAt: 0 },
  ];
  stub.handler = (req, res) =>
    req.url === "/api/desktop"
      ? json(res, 200, { registered: false, desktop: null })
      : req.url === "/api/remote/hosts"
        ? json(res, 200, { hosts })
        : json(res, 200, { status: "ok" });
  const root = element();
  (globalThis as Record<string, unknown>).document = { getElementById: () => root, createElement: element, body: root };

  const asked: string[] = [];
  const opened: unknown[] = [];
  const moved: unknown[] = [];
  const windowHandlers = new Map<string, () => void>();
  (globalThis as Record<string, unknown>).addEventListener = (name: string, f: () => void) => windowHandlers.set(name, f);
  const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
  const caps = { shell: true, filesystem: true, apiPort: stub.port, authOptional: true, terminalHost: "app" };
  (globalThis as Record<string, unknown>).__REZ__ = {
    invoke: async (name: string, args?: unknown) => {
      asked.push(name);
      if (name === "browser_open") {
        opened.push(args);
        return null;
      }
      if (name === "browser_set_bounds") {
        moved.push(args);
        if ((args as { label?: string }).label === "tab-2") throw "the view is gone";
        return null;
      }
      if (name === "capabilities") return caps;
      if (name === "machine_token_for_webview") return "S3CRET-TOKEN";
      throw `unknown command ${name}`;
    },
    listen: async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    channel: () => ({ channel: 1 }),
  };

  const lines: string[] = [];
  const original = { log: console.log, error: console.error };
  console.log = console.error = (...args: unknown[]) => void lines.push(args.map(String).join(" "));
  let page: typeof import("../src/page/main.js") | undefined;
  try {
    page = await import("../src/page/main.js");
    for (let i = 0; i < 100 && lines.filter((l) => l.startsWith("[console] host ")).length < 3; i++)
      await new Promise((r) => setTimeout(r, 10));
    handlers.get("deep-link://new-url")!({ event: "deep-link://new-url", payload: ["app.mossgate.rez://auth/callback?x=1"] });
    handlers.get("deep-link-received")!({ event: "deep-link-received", payload: { args: ["a", "b"] } });
    assert.deepEqual([...handlers.keys()].sort(), [...page.WINDOW_EVENTS].sort());
    // Each browser tab an agent asks for gets a view of its own label.
    handlers.get("browser://open-tab")!({ event: "browser://open-tab", payload: { url: "http://127.0.0.1:9/a" } });
    handlers.get("browser://open-tab")!({ event: "browser://open-tab", payload: { url: "https://example.org/" } });
    for (let i = 0; i < 100 && lines.filter((l) => l.startsWith("[console] browser tab")).length < 2; i++)
      await new Promise((r) => setTimeout(r, 10));
    // The window is resized: each open view follows, in the room left.
    Object.assign(globalThis, { innerWidth: 1000.5, innerHeight: 700 });
    windowHandlers.get("resize")!();
    for (let i = 0; i < 100 && !lines.some((l) => l.includes("could not be moved")); i++)
      await new Promise((r) => setTimeout(r, 10));
  } finally {
    page?.stop();
    console.log = original.log;
    console.error = original.error;
  }

  assert.deepEqual(asked, ["capabilities", "machine_token_for_webview", "browser_open", "browser_open",
                           "browser_set_bounds", "browser_set_bounds"]);
  assert.deepEqual(opened, [
    { label: "tab-1", url: "http://127.0.0.1:9/a", x: 0, y: 120, width: 1280, height: 720 },
    { label: "tab-2", url: "https://example.org/", x: 0, y: 120, width: 1280, height: 720 },
  ]);
  assert.deepEqual(moved, [
    { label: "tab-1", x: 0, y: 120, width: 1000, height: 580 },
    { label: "tab-2", x: 0, y: 120, width: 1000, height: 580 },
  ]);
  assert.deepEqual(lines, [
    "[console] start desktop",
    `[console] capabilities ${JSON.stringify(caps)}`,
    "[console] token yes",
    '[console] registration {"registered":false,"desktop":null}',
    // In the desktop window no address is barred; plain HTTP is marked.
    "[console] host abcdefgh http://192.168.1.20:7422 grant (This connection is not encrypted. Use it only on a network you trust.)",
    "[console] host bcdefghi https://far.example:7422 account",
    "[console] host cdefghij http://far.example:7422 grant",
    '[console] event deep-link://new-url ["app.mossgate.rez://auth/callback?x=1"]',
    '[console] event deep-link-received {"args":["a","b"]}',
    '[console] event browser://open-tab {"url":"http://127.0.0.1:9/a"}',
    '[console] event browser://open-tab {"url":"https://example.org/"}',
    "[console] browser tab tab-1 http://127.0.0.1:9/a",
    "[console] browser tab tab-2 https://example.org/",
    "[console] browser tab tab-2 could not be moved: the view is gone",
  ]);
  // The health read went to the port capabilities named, with the token.
  const health = stub.log.find((r) => r.url === "/api/health")!;
  assert.equal(health.url, "/api/health");
  assert.equal(health.headers["x-rez-token"], "S3CRET-TOKEN");
  assert.equal(health.headers["x-rez-client"], "ui");
  assert.ok(!JSON.stringify(root).includes("S3CRET-TOKEN"), "the token is not shown either");
  assert.equal(page!.HOST_RULE_ENFORCED, false);
});
