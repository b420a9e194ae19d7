// The desktop window's script bridge. The shell places `window.__REZ__` in
// the top frame of its main web view, at the program's own origin only; a
// plain browser (or any other frame) has none, which is how the page tells
// where it runs.
export interface WindowEvent {
  event: string;
  payload: unknown;
}

export interface Bridge {
  invoke(name: string, args?: Record<string, unknown>, options?: { headers?: Record<string, string> }): Promise<unknown>;
  listen(event: string, handler: (e: WindowEvent) => void): Promise<() => void>;
  channel(callback: (message: unknown) => void): { channel: number };
}

export function bridge(): Bridge | undefined {
  const b = (globalThis as { __REZ__?: Bridge }).__REZ__;
  return b && typeof b.invoke === "function" ? b : undefined;
}

export function inDesktop(): boolean {
  return bridge() !== undefined;
}

// The sentence of a desktop-only command called in a plain browser.
export function needsDesktop(name: string): string {
  return `"${name}" needs the desktop app — this build is running in a browser.`;
}

function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// Calls one of the program's commands; fails with its text as an Error.
export async function invoke(name: string, args?: Record<string, unknown>): Promise<unknown> {
  const b = bridge();
  if (!b) throw new Error(needsDesktop(name));
  try {
    return await b.invoke(name, args);
  } catch (e) {
    throw new Error(messageOf(e));
  }
}

export async function listen(event: string, handler: (e: WindowEvent) => void): Promise<() => void> {
  const b = bridge();
  if (!b) throw new Error(needsDesktop("listen"));
  try {
    return await b.listen(event, handler);
  } catch (e) {
    throw new Error(messageOf(e));
  }
}

// What `capabilities` answers (the fields the page uses).
export interface Capabilities {
  apiPort?: number;
  terminalHost?: string;
  [field: string]: unknown;
}

export interface DesktopSetup {
  capabilities?: Capabilities;
  capabilitiesError?: string;
  hasToken: boolean;
}

// The window's start-up calls: the control plane's port from
// `capabilities`, the machine token from `machine_token_for_webview`. A
// failure of either leaves its value as it was.
export async function desktopSetup(target: { base: string; machineToken: string | undefined }): Promise<DesktopSetup> {
  const out: DesktopSetup = { hasToken: false };
  try {
    const caps = (await invoke("capabilities")) as Capabilities;
    out.capabilities = caps;
    if (caps && typeof caps.apiPort === "number" && Number.isInteger(caps.apiPort) && caps.apiPort > 0 &&
        caps.apiPort < 65536)
      target.base = `http://127.0.0.1:${caps.apiPort}/api`;
  } catch (e) {
    out.capabilitiesError = messageOf(e);
  }
  if (inDesktop()) {
    try {
      const token = await invoke("machine_token_for_webview");
      if (typeof token === "string" && token.trim() !== "") target.machineToken = token;
    } catch {
      // no token: the page works without one where the control plane lets it
    }
  }
  out.hasToken = target.machineToken !== undefined;
  return out;
}
