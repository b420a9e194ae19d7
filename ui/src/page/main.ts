// The window's console page: where it runs, what `capabilities` says, the
// control plane's health, the live state and every window event. Its lines
// go to the console as "[console] ..."; the machine token never does.
import "./console.css";
import {
  Client,
  RemoteSocket,
  addressRule,
  hostRuleEnforced,
  systemClock,
  unencryptedNote,
  type WebSocketLike,
} from "../client/index.js";
import { desktopSetup, inDesktop, invoke, listen } from "../desktop/bridge.js";

export const WINDOW_EVENTS = [
  "deep-link://new-url",
  "deep-link-received",
  "signed-in",
  "sign-in-error",
  "signed-out",
  "browser://open-tab",
  "center-tab://open",
  "center-tab://close",
  "center-tab://run",
  "center-tab://split",
  "center-tab://resume",
  "center-tab://code-map",
];

function section(root: HTMLElement, title: string): HTMLPreElement {
  const h = document.createElement("h2");
  h.textContent = title;
  const pre = document.createElement("pre");
  root.append(h, pre);
  return pre;
}

function show(pre: HTMLPreElement, text: string, failed = false): void {
  pre.textContent = text;
  pre.classList.toggle("failed", failed);
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const where = inDesktop() ? "desktop" : "browser";
console.log(`[console] start ${where}`);

const root = document.getElementById("root") ?? document.body;
const title = document.createElement("h1");
title.textContent = `Rez Zevireru (${where})`;
root.append(title);
const capsView = section(root, "Capabilities");
const healthView = section(root, "Health");
const liveView = section(root, "Live state");
const hostsView = section(root, "Remote hosts");
show(hostsView, "none");

// Whether the remote hosts' addresses are held to the plain-HTTP rule: set
// once, from where the page runs and whether a remote host served it (a
// connect link in its address, or hosts kept in the browser's storage).
function servedByRemoteHost(): boolean {
  const g = globalThis as { location?: { hash?: unknown }; localStorage?: { getItem(k: string): string | null } };
  if (typeof g.location?.hash === "string" && g.location.hash.startsWith("#connect=")) return true;
  try {
    return !!g.localStorage?.getItem("rez.hosts");
  } catch {
    return false;
  }
}
export const HOST_RULE_ENFORCED = hostRuleEnforced(inDesktop(), servedByRemoteHost());

interface HostRow {
  id?: unknown;
  url?: unknown;
  auth?: unknown;
}

// The hosts this workbench is paired with, each marked when its address is
// barred or travels unencrypted.
function hostLine(h: HostRow): string {
  const url = String(h.url ?? "");
  const barred = HOST_RULE_ENFORCED ? addressRule(url) : undefined;
  const note = barred ? `barred: ${barred}` : unencryptedNote(url);
  return `${String(h.id)} ${url} ${String(h.auth)}${note ? ` (${note})` : ""}`;
}
const eventsView = section(root, "Window events");
show(eventsView, "none yet");

// The local service's socket: made once, on first need, while the page
// holds the machine token.
let localSocket: RemoteSocket | undefined;
function socketOfTheService(): RemoteSocket | undefined {
  if (localSocket) return localSocket;
  if (!client.machineToken || typeof WebSocket === "undefined") return undefined;
  localSocket = new RemoteSocket({
    base: client.base.replace(/\/api$/, ""),
    open: (url) => new WebSocket(url) as unknown as WebSocketLike,
    credential: () => (client.machineToken ? { token: client.machineToken } : undefined),
    clock: systemClock,
    local: true,
  });
  localSocket.open();
  return localSocket;
}

const client = new Client({
  socket: socketOfTheService,
  fetchInit: { cache: "no-store" },
  onError: (e, path) => console.error(`[console] request ${path} failed: ${e.message}`),
});
const setup = desktopSetup(client);
client.waitFor(setup);

void setup.then((s) => {
  if (s.capabilities !== undefined) {
    const text = JSON.stringify(s.capabilities);
    console.log(`[console] capabilities ${text}`);
    show(capsView, JSON.stringify(s.capabilities, null, 2));
  } else {
    console.log(`[console] capabilities failed: ${s.capabilitiesError ?? "no answer"}`);
    show(capsView, s.capabilitiesError ?? "no answer", true);
  }
  console.log(`[console] token ${s.hasToken ? "yes" : "no"}`);
  // Whom the control plane knows as its window (the window's own, when it
  // serves by itself).
  client
    .get("/desktop", ["desktop"])
    .then(
      (r) => console.log(`[console] registration ${JSON.stringify(r)}`),
      (e) => console.log(`[console] registration failed: ${messageOf(e)}`),
    )
    .then(() => client.get("/remote/hosts", ["hosts"]))
    .then(
      (r) => {
        const hosts = (r as { hosts?: unknown } | null)?.hosts;
        const lines = Array.isArray(hosts) ? hosts.map((h) => hostLine(h as HostRow)) : [];
        for (const l of lines) console.log(`[console] host ${l}`);
        show(hostsView, lines.length ? lines.join("\n") : "none");
      },
      (e) => show(hostsView, messageOf(e), true),
    );
});

function refreshHealth(): void {
  client.get("/health", ["session"]).then(
    (h) => show(healthView, JSON.stringify(h, null, 2)),
    (e) => show(healthView, messageOf(e), true),
  );
}
const stopHealth = client.subscribe(["session"], refreshHealth, { interval: 10_000 });
refreshHealth();

show(liveView, client.liveState);
client.stream.onLiveState((s) => {
  show(liveView, s);
  console.log(`[console] live ${s}`);
});

// Where the page lays a browser tab's view: below the console's header,
// in logical pixels of the window, as wide and as tall as the window leaves
// room for (this size where the page cannot tell).
export const BROWSER_SLOT = { x: 0, y: 120, width: 1280, height: 720 };
let browserTabs = 0;
const openTabs: string[] = [];

function browserSlot(): typeof BROWSER_SLOT {
  const g = globalThis as { innerWidth?: unknown; innerHeight?: unknown };
  if (typeof g.innerWidth !== "number" || typeof g.innerHeight !== "number") return BROWSER_SLOT;
  return {
    ...BROWSER_SLOT,
    width: Math.max(1, Math.floor(g.innerWidth)),
    height: Math.max(1, Math.floor(g.innerHeight) - BROWSER_SLOT.y),
  };
}

// An agent asked for a browser tab: the page mints its label and opens its
// view there.
function openBrowserTab(payload: unknown): void {
  const url = (payload as { url?: unknown } | null)?.url;
  if (typeof url !== "string") return;
  const label = `tab-${++browserTabs}`;
  invoke("browser_open", { label, url, ...browserSlot() }).then(
    () => {
      openTabs.push(label);
      console.log(`[console] browser tab ${label} ${url}`);
    },
    (e) => console.log(`[console] browser tab ${label} failed: ${messageOf(e)}`),
  );
}

// The window changed size: every open view is laid out again in its slot.
function placeBrowserTabs(): void {
  const slot = browserSlot();
  for (const label of openTabs)
    invoke("browser_set_bounds", { label, ...slot }).catch((e) =>
      console.log(`[console] browser tab ${label} could not be moved: ${messageOf(e)}`),
    );
}
const onWindow = (globalThis as { addEventListener?: (name: string, f: () => void) => void }).addEventListener;
if (inDesktop() && typeof onWindow === "function") onWindow.call(globalThis, "resize", placeBrowserTabs);

const seen: string[] = [];
if (inDesktop()) {
  for (const name of WINDOW_EVENTS) {
    listen(name, (e) => {
      const line = `${name} ${JSON.stringify(e.payload ?? null)}`;
      console.log(`[console] event ${line}`);
      seen.push(line);
      show(eventsView, seen.slice(-50).join("\n"));
      if (name === "browser://open-tab") openBrowserTab(e.payload);
    }).catch((err) => console.log(`[console] listen ${name} failed: ${messageOf(err)}`));
  }
}

// Ends the page's timers (the page itself never does; a test that loads it
// does).
export function stop(): void {
  stopHealth();
}
