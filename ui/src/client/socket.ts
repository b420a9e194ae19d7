// The page's side of the remote socket (/api/remote/ws) to the local service
// or a remote host: connecting and authenticating, terminal requests and
// their byte frames, the change stream's cursor, topics, pings and the
// re-connection that restores what was attached. The WebSocket, the clock
// and the randomness are handed in.
import type { Clock, TimerHandle } from "./clock.js";
import type { ChangeSocket, Frame, SocketState } from "./live.js";

export const PING_EVERY_MS = 20_000;
export const SILENT_FOR_MS = 60_000;
export const REQUEST_WAIT_MS = 15_000;
const BACKOFF_MS = [500, 1_000, 2_000, 4_000, 8_000, 15_000];

// The part of a WebSocket this client uses (the browser's, or a stand-in).
export interface WebSocketLike {
  binaryType: string;
  readonly readyState: number;
  onopen: (() => void) | null;
  onclose: ((e: { code: number; reason: string }) => void) | null;
  onerror: (() => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  send(data: string | Uint8Array): void;
  close(code?: number, reason?: string): void;
}

export type Credential = { token: string } | { jwt: string } | undefined;

export interface SocketOptions {
  // The host's base address ("http://127.0.0.1:7421"), without "/api".
  base: string;
  open: (url: string) => WebSocketLike;
  credential: () => Credential;
  clock: Clock;
  random?: () => number;
  // The local service's socket: spawns adopt and flow, acks are sent.
  local?: boolean;
  // A reason not to dial this address, if any.
  barred?: (base: string) => string | undefined;
}

// A failure of the socket itself: callers may use another transport.
export class SocketUnavailable extends Error {
  override name = "SocketUnavailable";
}

export interface Session {
  session: unknown;
  adopted?: boolean;
}

type OnOutput = (message: Uint8Array | unknown) => void;

interface Pending {
  kind: string;
  resolve: (s: Session) => void;
  reject: (e: Error) => void;
  timer: TimerHandle;
  onOutput: OnOutput;
  attach: { flow: boolean; cols?: number; rows?: number };
}

export function socketUrl(base: string): string {
  return base.replace(/^http/, "ws").replace(/\/+$/, "") + "/api/remote/ws";
}

// Terminal bytes: 1, the id's length, the id, the payload.
export function encodeBinary(id: string, payload: Uint8Array): Uint8Array {
  const idBytes = new TextEncoder().encode(id);
  if (idBytes.length > 255) throw new Error("pty id too long for a binary frame");
  const out = new Uint8Array(2 + idBytes.length + payload.length);
  out[0] = 1;
  out[1] = idBytes.length;
  out.set(idBytes, 2);
  out.set(payload, 2 + idBytes.length);
  return out;
}

export function decodeBinary(data: Uint8Array): { id: string; payload: Uint8Array } | undefined {
  const n = data[1];
  if (data[0] !== 1 || n === undefined || data.length < 2 + n) return undefined;
  return { id: new TextDecoder().decode(data.subarray(2, 2 + n)), payload: data.subarray(2 + n) };
}

export class RemoteSocket implements ChangeSocket {
  state: SocketState = "closed";
  seat: unknown = undefined;
  lastError = "";
  private ws: WebSocketLike | undefined;
  private wanted = false;
  private attempts = 0;
  private retryTimer: TimerHandle | undefined;
  private pingTimer: TimerHandle | undefined;
  private lastFrameAt = 0;
  private pending = new Map<string, Pending>();
  private attached = new Map<string, { flow: boolean; cols?: number; rows?: number }>();
  private killsToSend = new Set<string>();
  private topics = new Set<string>();
  private watching = false;
  private cursor: { epoch: number; seq: number } | undefined;
  private outputs = new Map<string, OnOutput>();
  private exitListeners = new Map<string, Set<(code: number) => void>>();
  private frameListeners = new Set<(f: Frame) => void>();
  private stateListeners = new Set<(s: SocketState) => void>();
  private readyWaiters = new Set<() => void>();

  constructor(private readonly o: SocketOptions) {}

  // ---- connecting

  open(): void {
    this.wanted = true;
    if (this.ws || this.retryTimer !== undefined) return;
    this.dial();
  }

  close(): void {
    this.wanted = false;
    this.stopTimers();
    const ws = this.ws;
    this.ws = undefined;
    this.failPending(new SocketUnavailable("socket closed"));
    this.setState("closed");
    ws?.close(1000, "client closed");
  }

  reconnectNow(): void {
    this.attempts = 0;
    const ws = this.ws;
    this.ws = undefined;
    this.stopTimers();
    ws?.close(1000, "reconnect");
    this.failPending(new SocketUnavailable("socket closed"));
    this.wanted = true;
    this.dial();
  }

  // Resolves true once ready, false at the limit or when refused.
  waitReady(ms: number): Promise<boolean> {
    if (this.state === "ready") return Promise.resolve(true);
    if (!this.wanted) this.open();
    return new Promise((resolve) => {
      let done = false;
      const finish = (v: boolean) => {
        if (done) return;
        done = true;
        this.readyWaiters.delete(onReady);
        off();
        this.o.clock.clearTimeout(timer);
        resolve(v);
      };
      const onReady = () => finish(true);
      const off = this.onState((s) => {
        if (s === "unauthorized") finish(false);
      });
      const timer = this.o.clock.setTimeout(() => finish(false), ms);
      this.readyWaiters.add(onReady);
    });
  }

  ready(): Promise<void> {
    if (this.state === "ready") return Promise.resolve();
    if (!this.wanted) this.open();
    return new Promise((resolve) => this.readyWaiters.add(resolve));
  }

  private dial(): void {
    const barred = this.o.barred?.(this.o.base);
    if (barred) {
      this.lastError = barred;
      this.setState("closed");
      return;
    }
    const ws = this.o.open(socketUrl(this.o.base));
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    this.setState("connecting");
    ws.onopen = () => this.opened(ws);
    ws.onmessage = (e) => this.received(ws, e.data);
    ws.onclose = (e) => this.closed(ws, e.code, e.reason);
    ws.onerror = () => {};
  }

  private opened(ws: WebSocketLike): void {
    if (ws !== this.ws) return;
    const credential = this.o.credential();
    if (!credential) {
      this.lastError = "no credential for this host";
      this.ws = undefined;
      this.setState("unauthorized");
      ws.close(1000, "no credential");
      return;
    }
    this.setState("open");
    this.lastFrameAt = this.o.clock.now();
    ws.send(JSON.stringify({ t: "auth", ...credential }));
  }

  private closed(ws: WebSocketLike, code: number, reason: string): void {
    if (ws !== this.ws) return;
    this.ws = undefined;
    this.stopTimers();
    if (code === 4001 || code === 4003) {
      this.lastError = code === 4001 ? "credential refused" : "access revoked";
      this.failPending(new SocketUnavailable(this.lastError));
      this.wanted = false;
      this.setState("unauthorized");
      return;
    }
    this.lastError = reason || `closed (${code})`;
    this.failPending(new SocketUnavailable(this.lastError));
    this.setState("closed");
    if (!this.wanted) return;
    const wait = BACKOFF_MS[Math.min(this.attempts, BACKOFF_MS.length - 1)]! + Math.floor((this.o.random ?? Math.random)() * 250);
    this.attempts++;
    this.retryTimer = this.o.clock.setTimeout(() => {
      this.retryTimer = undefined;
      if (this.wanted && !this.ws) this.dial();
    }, wait);
  }

  private becameReady(frame: Frame): void {
    this.seat = frame.seat;
    this.attempts = 0;
    this.setState("ready");
    this.schedulePing();
    for (const id of this.killsToSend) this.sendText({ t: "kill", id });
    this.killsToSend.clear();
    for (const [id, a] of this.attached) {
      const f: Frame = { t: "attach", id };
      if (a.cols && a.rows) Object.assign(f, { cols: a.cols, rows: a.rows });
      if (a.flow) f.flow = true;
      this.sendText(f);
    }
    if (this.topics.size) this.sendText({ t: "sub", topics: [...this.topics] });
    if (this.watching) this.sendWatch();
    for (const w of [...this.readyWaiters]) w();
    this.readyWaiters.clear();
  }

  private schedulePing(): void {
    this.pingTimer = this.o.clock.setTimeout(() => {
      this.pingTimer = undefined;
      if (this.state !== "ready") return;
      if (this.o.clock.now() - this.lastFrameAt >= SILENT_FOR_MS) {
        this.reconnectNow();
        return;
      }
      this.sendText({ t: "ping" });
      this.schedulePing();
    }, PING_EVERY_MS);
  }

  private stopTimers(): void {
    if (this.pingTimer !== undefined) this.o.clock.clearTimeout(this.pingTimer);
    if (this.retryTimer !== undefined) this.o.clock.clearTimeout(this.retryTimer);
    this.pingTimer = this.retryTimer = undefined;
  }

  private setState(s: SocketState): void {
    if (s === this.state) return;
    this.state = s;
    for (const l of [...this.stateListeners]) l(s);
  }

  // ---- frames

  private received(ws: WebSocketLike, data: unknown): void {
    if (ws !== this.ws) return;
    this.lastFrameAt = this.o.clock.now();
    if (typeof data !== "string") {
      const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : data instanceof Uint8Array ? data : undefined;
      const frame = bytes && decodeBinary(bytes);
      if (frame) this.outputs.get(frame.id)?.(frame.payload);
      return;
    }
    let frame: Frame;
    try {
      frame = JSON.parse(data) as Frame;
    } catch {
      return;
    }
    if (!frame || typeof frame !== "object" || typeof frame.t !== "string") return;
    const id = typeof frame.id === "string" ? frame.id : undefined;
    switch (frame.t) {
      case "ready":
        this.becameReady(frame);
        break;
      case "watching":
        if (!(frame.resumed === true && this.cursor && this.cursor.epoch === frame.epoch))
          this.cursor = { epoch: Number(frame.epoch), seq: Number(frame.seq) };
        break;
      case "changes":
        this.cursor = { epoch: Number(frame.epoch), seq: Number(frame.to) };
        break;
      case "snapshot":
        this.cursor = { epoch: Number(frame.epoch), seq: Number(frame.seq) };
        break;
      case "spawned":
      case "attached":
        if (id) this.settle(id, { session: frame.session, ...(frame.adopted === true ? { adopted: true } : {}) });
        break;
      case "error":
        if (id) {
          const p = this.pending.get(id);
          if (p) {
            this.pending.delete(id);
            this.o.clock.clearTimeout(p.timer);
            p.reject(new Error(String(frame.message ?? frame.code)));
          } else if (frame.code === "not_found" && this.attached.has(id)) {
            this.attached.delete(id);
            this.heardExit(id, -1);
          }
        }
        break;
      case "exit":
        if (id) this.heardExit(id, Number(frame.code));
        break;
    }
    for (const l of [...this.frameListeners]) l(frame);
  }

  private settle(id: string, s: Session): void {
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    this.o.clock.clearTimeout(p.timer);
    this.attached.set(id, p.attach);
    this.outputs.set(id, p.onOutput);
    p.resolve(s);
  }

  private heardExit(id: string, code: number): void {
    for (const l of [...(this.exitListeners.get(id) ?? [])]) l(code);
  }

  private failPending(e: Error): void {
    for (const [id, p] of this.pending) {
      this.o.clock.clearTimeout(p.timer);
      if (p.kind === "spawn") this.killsToSend.add(id);
      p.reject(e);
    }
    this.pending.clear();
  }

  private sendText(frame: Frame): boolean {
    if (!this.ws) return false;
    try {
      this.ws.send(JSON.stringify(frame));
      return true;
    } catch {
      return false;
    }
  }

  private sendWatch(): void {
    this.sendText({ t: "watch", epoch: this.cursor?.epoch ?? null, since: this.cursor?.seq ?? null });
  }

  // ---- requests and frames of the page

  request(kind: "spawn" | "attach", body: Record<string, unknown>, onOutput: OnOutput): Promise<Session> {
    const id = String(body.id ?? "");
    if (this.state !== "ready") return Promise.reject(new SocketUnavailable(`host socket is ${this.state}`));
    const older = this.pending.get(id);
    if (older) {
      this.pending.delete(id);
      this.o.clock.clearTimeout(older.timer);
      older.reject(new Error("superseded"));
    }
    const frame: Frame = { t: kind, ...body };
    if (kind === "spawn" && this.o.local) Object.assign(frame, { adopt: true, flow: true });
    const flow = frame.flow === true;
    const cols = typeof body.cols === "number" ? body.cols : undefined;
    const rows = typeof body.rows === "number" ? body.rows : undefined;
    return new Promise<Session>((resolve, reject) => {
      const timer = this.o.clock.setTimeout(() => {
        if (this.pending.get(id)?.timer !== timer) return;
        this.pending.delete(id);
        if (kind === "spawn") this.killsToSend.add(id);
        reject(new SocketUnavailable(`host did not answer ${kind} for ${id}`));
      }, REQUEST_WAIT_MS);
      this.pending.set(id, { kind, resolve, reject, timer, onOutput, attach: { flow, cols, rows } });
      if (!this.sendText(frame)) {
        this.pending.delete(id);
        this.o.clock.clearTimeout(timer);
        reject(new SocketUnavailable(`host socket is ${this.state}`));
      }
    });
  }

  frame(kind: "resize" | "kill" | "detach" | "ack" | "reset", body: Record<string, unknown>): void {
    const id = String(body.id ?? "");
    if (kind === "detach") this.attached.delete(id);
    if (kind === "resize") {
      const a = this.attached.get(id);
      if (a) Object.assign(a, { cols: body.cols, rows: body.rows });
    }
    if (kind === "ack" && !this.o.local) return;
    if (kind === "kill") {
      this.attached.delete(id);
      if (this.state !== "ready" || !this.sendText({ t: "kill", id })) this.killsToSend.add(id);
      return;
    }
    if (this.state === "ready") this.sendText({ t: kind, ...body });
  }

  binary(id: string, bytes: Uint8Array): void {
    if (this.state !== "ready" || !this.ws) return;
    try {
      this.ws.send(encodeBinary(id, bytes));
    } catch {
      // dropped
    }
  }

  exited(id: string, ms: number): Promise<void> {
    return new Promise((resolve) => {
      const set = this.exitListeners.get(id) ?? new Set();
      this.exitListeners.set(id, set);
      const done = () => {
        set.delete(done);
        this.o.clock.clearTimeout(timer);
        resolve();
      };
      const timer = this.o.clock.setTimeout(done, ms);
      set.add(done);
    });
  }

  onExit(id: string, listener: (code: number) => void): () => void {
    const set = this.exitListeners.get(id) ?? new Set();
    this.exitListeners.set(id, set);
    set.add(listener);
    return () => set.delete(listener);
  }

  watch(): void {
    this.watching = true;
    if (this.state === "ready") this.sendWatch();
  }

  unwatch(): void {
    this.watching = false;
    this.cursor = undefined;
    if (this.state === "ready") this.sendText({ t: "unwatch" });
  }

  subscribe(topics: string[]): void {
    for (const t of topics) this.topics.add(t);
    if (this.state === "ready") this.sendText({ t: "sub", topics: [...this.topics] });
  }

  onFrame(listener: (frame: Frame) => void): () => void {
    this.frameListeners.add(listener);
    return () => this.frameListeners.delete(listener);
  }

  onState(listener: (state: SocketState) => void): () => void {
    this.stateListeners.add(listener);
    return () => this.stateListeners.delete(listener);
  }

  onEvent(listener: (frame: Frame) => void): () => void {
    return this.onFrame((f) => {
      if (f.t === "event") listener(f);
    });
  }
}
