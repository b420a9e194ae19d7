// Shared pieces of the client tests: a clock moved by hand, a real HTTP
// server on a loopback port that logs what it was asked, and a stand-in for
// the remote socket (the real one is src/client/socket.ts; this one only
// carries the states and frames a test hands it).
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import type { ChangeSocket, Clock, Frame, SocketState } from "../src/client/index.js";

export class ManualClock implements Clock {
  time = 1_700_000_000_000;
  private timers: Array<{ at: number; seq: number; fn: () => void; live: boolean }> = [];
  private seq = 0;
  now(): number {
    return this.time;
  }
  setTimeout(fn: () => void, ms: number): unknown {
    const t = { at: this.time + ms, seq: ++this.seq, fn, live: true };
    this.timers.push(t);
    return t;
  }
  clearTimeout(handle: unknown): void {
    if (handle && typeof handle === "object") (handle as { live: boolean }).live = false;
  }
  // Moves time on, running each timer that comes due in order.
  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.live && t.at <= end).sort((a, b) => a.at - b.at || a.seq - b.seq)[0];
      if (!due) break;
      due.live = false;
      this.time = due.at;
      due.fn();
    }
    this.time = end;
    this.timers = this.timers.filter((t) => t.live);
  }
}

export interface Logged {
  method: string;
  url: string;
  headers: IncomingMessage["headers"];
  body: string;
}

export type Handler = (req: Logged, res: ServerResponse) => void | Promise<void>;

export class Stub {
  readonly log: Logged[] = [];
  private server!: Server;
  port = 0;
  handler: Handler = (_req, res) => json(res, 200, {});

  async start(): Promise<this> {
    this.server = createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on("data", (c: Buffer) => chunks.push(c));
      req.on("end", () => {
        const logged = { method: req.method ?? "", url: req.url ?? "", headers: req.headers, body: Buffer.concat(chunks).toString() };
        this.log.push(logged);
        Promise.resolve(this.handler(logged, res)).catch((e) => {
          res.statusCode = 599;
          res.end(String(e));
        });
      });
    });
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", r));
    this.port = (this.server.address() as AddressInfo).port;
    return this;
  }

  get base(): string {
    return `http://127.0.0.1:${this.port}/api`;
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections?.();
    await new Promise<void>((r) => this.server.close(() => r()));
  }
}

export function json(res: ServerResponse, status: number, body: unknown, headers: Record<string, string> = {}): void {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text), ...headers });
  res.end(text);
}

export class FakeSocket implements ChangeSocket {
  state: SocketState = "connecting";
  watches = 0;
  unwatches = 0;
  private frames = new Set<(f: Frame) => void>();
  private states = new Set<(s: SocketState) => void>();
  onFrame(l: (f: Frame) => void): () => void {
    this.frames.add(l);
    return () => this.frames.delete(l);
  }
  onState(l: (s: SocketState) => void): () => void {
    this.states.add(l);
    return () => this.states.delete(l);
  }
  watch(): void {
    this.watches++;
  }
  unwatch(): void {
    this.unwatches++;
  }
  to(state: SocketState): void {
    this.state = state;
    for (const l of this.states) l(state);
  }
  send(frame: Frame): void {
    for (const l of this.frames) l(frame);
  }
}

// Lets pending promise callbacks run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise<void>((r) => setImmediate(r));
}
