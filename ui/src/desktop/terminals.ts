// Where a terminal of the page lives and how its operations reach it: the
// window's own terminals (the program's pty_* commands, output over a
// channel), the local service's socket, or a remote host's socket. Also the
// page-side rules the program's terminal commands rely on: acknowledging
// output, gathering output while a terminal is out of sight, and dropping
// files onto a terminal.
import type { Clock, TimerHandle } from "../client/clock.js";
import { systemClock } from "../client/clock.js";
import { bridge, inDesktop, invoke } from "./bridge.js";

export interface SpawnArgs {
  id: string;
  profile: string;
  cols?: number | null;
  rows?: number | null;
  projectId?: string | null;
  worktree?: string | null;
  tabId?: string | null;
  resumeSessionId?: string | null;
  forkSession?: boolean | null;
  script?: string | null;
  initialPrompt?: string | null;
  cwd?: string | null;
}

export type OnOutput = (message: Uint8Array | unknown) => void;

export interface ResolvedPath {
  path: string;
  kind: "file" | "dir";
}

// What every place a terminal lives in offers.
export interface Transport {
  readonly kind: "window" | "local" | "remote";
  spawn(args: SpawnArgs, onOutput: OnOutput): Promise<unknown>;
  attach(id: string, onOutput: OnOutput, cols?: number, rows?: number): Promise<unknown>;
  detach(id: string): Promise<void>;
  write(id: string, data: string): Promise<void>;
  resize(id: string, cols: number, rows: number): Promise<void>;
  kill(id: string): Promise<void>;
  list(): Promise<unknown[]>;
  ack(id: string, bytes: number, visible: boolean): Promise<void>;
  resetModes(id: string): Promise<boolean>;
  resolvePaths?(id: string, paths: string[]): Promise<Array<ResolvedPath | null>>;
}

// The window's own terminals.
export class WindowTransport implements Transport {
  readonly kind = "window" as const;
  private channel(onOutput: OnOutput): { channel: number } {
    const b = bridge();
    if (!b) throw new Error('"pty_spawn" needs the desktop app — this build is running in a browser.');
    return b.channel(onOutput);
  }
  spawn(args: SpawnArgs, onOutput: OnOutput): Promise<unknown> {
    return invoke("pty_spawn", { ...args, adopt: true, onEvent: this.channel(onOutput) });
  }
  attach(id: string, onOutput: OnOutput, cols?: number, rows?: number): Promise<unknown> {
    return invoke("pty_attach", { id, cols: cols ?? null, rows: rows ?? null, onEvent: this.channel(onOutput) });
  }
  async detach(id: string): Promise<void> {
    await invoke("pty_detach", { id });
  }
  async write(id: string, data: string): Promise<void> {
    await invoke("pty_write", { id, data });
  }
  async resize(id: string, cols: number, rows: number): Promise<void> {
    await invoke("pty_resize", { id, cols, rows });
  }
  async kill(id: string): Promise<void> {
    await invoke("pty_kill", { id });
  }
  async list(): Promise<unknown[]> {
    return (await invoke("pty_list")) as unknown[];
  }
  async ack(id: string, bytes: number, visible: boolean): Promise<void> {
    await invoke("pty_ack", { id, bytes, visible });
  }
  async resetModes(id: string): Promise<boolean> {
    return (await invoke("pty_reset_modes", { id })) === true;
  }
  async resolvePaths(id: string, paths: string[]): Promise<Array<ResolvedPath | null>> {
    return (await invoke("pty_resolve_paths", { id, paths })) as Array<ResolvedPath | null>;
  }
}

// A terminal socket as the socket transports use it (its client belongs to
// the socket's own module).
export interface TerminalSocket {
  // Resolves once the socket is up; never resolves while it is down.
  ready(): Promise<void>;
  request(kind: "spawn" | "attach", body: Record<string, unknown>, onOutput: OnOutput): Promise<unknown>;
  frame(kind: "resize" | "kill" | "detach" | "ack" | "reset", body: Record<string, unknown>): void;
  binary(id: string, bytes: Uint8Array): void;
  // Waits for the terminal's exit event, at most `ms`.
  exited(id: string, ms: number): Promise<void>;
  post?(path: string, body: unknown): Promise<unknown>;
}

export const kKillWaitMs = 5_000;

export class SocketTransport implements Transport {
  constructor(readonly kind: "local" | "remote", private readonly socket: TerminalSocket) {}
  spawn(args: SpawnArgs, onOutput: OnOutput): Promise<unknown> {
    const body: Record<string, unknown> = { ...args };
    if (this.kind === "local") {
      body.adopt = true;
      body.flow = true;
    }
    return this.socket.request("spawn", body, onOutput);
  }
  attach(id: string, onOutput: OnOutput, cols?: number, rows?: number): Promise<unknown> {
    return this.socket.request("attach", { id, cols: cols ?? null, rows: rows ?? null }, onOutput);
  }
  async detach(id: string): Promise<void> {
    this.socket.frame("detach", { id });
  }
  async write(id: string, data: string): Promise<void> {
    this.socket.binary(id, new TextEncoder().encode(data));
  }
  async resize(id: string, cols: number, rows: number): Promise<void> {
    this.socket.frame("resize", { id, cols, rows });
  }
  async kill(id: string): Promise<void> {
    this.socket.frame("kill", { id });
    await this.socket.exited(id, kKillWaitMs);
  }
  async list(): Promise<unknown[]> {
    return [];
  }
  async ack(id: string, bytes: number, visible: boolean): Promise<void> {
    if (this.kind === "local") this.socket.frame("ack", { id, bytes, visible });
  }
  async resetModes(id: string): Promise<boolean> {
    if (this.kind !== "local") return false;
    this.socket.frame("reset", { id });
    return true;
  }
  async resolvePaths(id: string, paths: string[]): Promise<Array<ResolvedPath | null>> {
    if (this.kind !== "local" || !this.socket.post) return paths.map(() => null);
    try {
      const got = (await this.socket.post(`/terminals/${encodeURIComponent(id)}/resolve-paths`, { paths })) as {
        resolved?: Array<ResolvedPath | null>;
      };
      return Array.isArray(got?.resolved) ? got.resolved : paths.map(() => null);
    } catch {
      return paths.map(() => null);
    }
  }
}

export const kLocalSocketWaitMs = 3_000;

export interface RouterOptions {
  terminalHost: () => string | undefined;
  localSocket: () => TerminalSocket | undefined;
  remoteSocket: (host: string) => TerminalSocket | undefined;
  // A remote project id: its host and the id without the prefix.
  remoteOf: (projectId: string) => { host: string; id: string } | undefined;
  inDesktop?: () => boolean;
  clock?: Clock;
}

// A failure of the local socket that lets a spawn fall back to the window.
export function isSocketUnavailable(e: unknown): boolean {
  const m = e instanceof Error ? e.message : String(e);
  return /socket unavailable/i.test(m);
}
function isSuperseded(e: unknown): boolean {
  const m = e instanceof Error ? e.message : String(e);
  return m === "superseded";
}

// Which transport each terminal uses, chosen when it is spawned or attached.
export class TerminalRouter {
  readonly window = new WindowTransport();
  private readonly routes = new Map<string, Transport>();
  private readonly seats = new Set<string>();
  private readonly clock: Clock;
  private readonly desktop: () => boolean;
  constructor(private readonly o: RouterOptions) {
    this.clock = o.clock ?? systemClock;
    this.desktop = o.inDesktop ?? inDesktop;
  }

  transportOf(id: string): Transport {
    return this.routes.get(id) ?? this.window;
  }

  // The local socket when it becomes ready within 3 s, else none.
  private async localWithin(): Promise<TerminalSocket | undefined> {
    const socket = this.o.localSocket();
    if (!socket) return undefined;
    let timer: TimerHandle | undefined;
    const late = new Promise<false>((resolve) => {
      timer = this.clock.setTimeout(() => resolve(false), kLocalSocketWaitMs);
    });
    const up = await Promise.race([socket.ready().then(() => true as const), late]);
    this.clock.clearTimeout(timer);
    return up ? socket : undefined;
  }

  async spawn(args: SpawnArgs, onOutput: OnOutput): Promise<unknown> {
    const remote = args.projectId ? this.o.remoteOf(args.projectId) : undefined;
    let transport: Transport;
    let sent = args;
    if (remote) {
      const socket = this.o.remoteSocket(remote.host);
      if (!socket) throw new Error(`unknown remote host ${args.projectId}`);
      transport = new SocketTransport("remote", socket);
      const worktree = args.worktree ? this.o.remoteOf(args.worktree)?.id ?? args.worktree : args.worktree;
      sent = { ...args, projectId: remote.id, worktree };
    } else if (this.desktop() && this.o.terminalHost() === "daemon") {
      const socket = await this.localWithin();
      transport = socket ? new SocketTransport("local", socket) : this.window;
    } else if (this.desktop()) {
      transport = this.window;
    } else {
      throw new Error(`"${args.profile}" needs the desktop app — this seat has no local terminal.`);
    }
    this.routes.set(args.id, transport);
    try {
      return await transport.spawn(sent, onOutput);
    } catch (e) {
      if (transport.kind === "local" && isSocketUnavailable(e)) {
        this.routes.set(args.id, this.window);
        try {
          return await this.window.spawn(sent, onOutput);
        } catch (again) {
          this.routes.delete(args.id);
          throw again;
        }
      }
      if (!isSuperseded(e)) this.routes.delete(args.id);
      throw e;
    }
  }

  // An agent seat's terminal ("seat-" and the agent's name).
  async attachSeat(id: string, onOutput: OnOutput, cols?: number, rows?: number): Promise<unknown> {
    const socket = this.o.localSocket();
    if (socket) {
      const local = new SocketTransport("local", socket);
      this.routes.set(id, local);
      return local.attach(id, onOutput, cols, rows);
    }
    if (!this.desktop()) throw new Error("an agent's terminal needs the desktop app — this seat has no local terminal.");
    this.seats.add(id);
    return this.window.attach(id, onOutput, cols, rows);
  }

  async attachRemote(projectId: string, id: string, onOutput: OnOutput, cols?: number, rows?: number): Promise<unknown> {
    const remote = this.o.remoteOf(projectId);
    if (!remote) throw new Error("attach is for remote projects only");
    const socket = this.o.remoteSocket(remote.host);
    if (!socket) throw new Error(`unknown remote host ${projectId}`);
    const t = new SocketTransport("remote", socket);
    this.routes.set(id, t);
    return t.attach(id, onOutput, cols, rows);
  }

  async detach(id: string): Promise<void> {
    if (this.seats.has(id)) {
      this.seats.delete(id);
      await this.window.detach(id).catch(() => {});
      return;
    }
    await this.transportOf(id).detach(id);
  }
  write(id: string, data: string): Promise<void> {
    return this.transportOf(id).write(id, data);
  }
  resize(id: string, cols: number, rows: number): Promise<void> {
    return this.transportOf(id).resize(id, cols, rows);
  }
  ack(id: string, bytes: number, visible: boolean): Promise<void> {
    return this.transportOf(id).ack(id, bytes, visible);
  }
  resetModes(id: string): Promise<boolean> {
    return this.transportOf(id).resetModes(id);
  }
  async kill(id: string): Promise<void> {
    const t = this.transportOf(id);
    this.routes.delete(id);
    await t.kill(id);
  }
  async resolvePaths(id: string, paths: string[]): Promise<Array<ResolvedPath | null>> {
    const t = this.routes.get(id);
    if (t && t.kind === "local" && t.resolvePaths) return t.resolvePaths(id, paths);
    if ((t && t.kind === "remote") || !this.desktop()) return paths.map(() => null);
    return this.window.resolvePaths(id, paths);
  }
}

// ---- acknowledging output ------------------------------------------------------------

export const kAckAtOnce = 65_536;
export const kAckDelayMs = 16;
export const kAckRetryMs = 250;

// The page's side of pty_ack: bytes the view processed, sent at 64 KiB at
// once or 16 ms after the first unsent bytes, with the page's visibility.
export class AckBatcher {
  private pending = 0;
  private timer: TimerHandle | undefined;
  constructor(
    private readonly send: (bytes: number, visible: boolean) => Promise<void>,
    private readonly visible: () => boolean,
    private readonly clock: Clock = systemClock,
    private readonly remote = false,
  ) {}
  processed(bytes: number): void {
    if (this.remote || bytes <= 0) return;
    this.pending += bytes;
    if (this.pending >= kAckAtOnce) {
      this.flush();
    } else if (this.timer === undefined) {
      this.schedule(kAckDelayMs);
    }
  }
  visibilityChanged(): void {
    if (this.remote) return;
    void this.send(0, this.visible()).catch(() => {});
  }
  private schedule(ms: number): void {
    if (this.timer !== undefined) this.clock.clearTimeout(this.timer);
    this.timer = this.clock.setTimeout(() => {
      this.timer = undefined;
      this.flush();
    }, ms);
  }
  flush(): void {
    if (this.timer !== undefined) {
      this.clock.clearTimeout(this.timer);
      this.timer = undefined;
    }
    const bytes = this.pending;
    if (bytes === 0) return;
    this.pending = 0;
    this.send(bytes, this.visible()).catch(() => {
      this.pending += bytes;
      this.schedule(kAckRetryMs);
    });
  }
}

// ---- output out of sight ---------------------------------------------------------------

export const kGatherLimit = 262_144;
export const kGatherDelayMs = 250;

// Requests the terminal must answer: device attributes and status reports,
// the version query, keyboard-protocol, mode, window size and state
// reports, and colour queries.
const kAnswerNeeded = new RegExp(
  [
    "\\x1b\\[[>=]?[0-9]*c", // device attributes
    "\\x1b\\[[?]?[0-9]*n", // status reports
    "\\x1b\\[>[0-9]*q", // version
    "\\x1b\\[\\?u", // keyboard protocol
    "\\x1b\\[\\??[0-9;]*\\$p", // mode report
    "\\x1b\\[1[48];?[0-9]*t|\\x1b\\[1[1389]t|\\x1b\\[2[01]t", // window size and state
    "\\x1b\\][14]0?;[0-9;]*\\?", // colour queries
    "\\x1b\\]1[0-9];\\?",
  ].join("|"),
);

export function needsAnswer(piece: string): boolean {
  return kAnswerNeeded.test(piece);
}

// Output of one terminal view: written at once while in sight; while out of
// sight gathered and written in one piece at 256 KiB, with a piece the
// terminal must answer, 250 ms after the first piece, or when it comes into
// sight again.
export class OutputGate {
  private gathered: Array<string | Uint8Array> = [];
  private size = 0;
  private timer: TimerHandle | undefined;
  private inSight = true;
  constructor(
    private readonly write: (pieces: Array<string | Uint8Array>) => void,
    private readonly clock: Clock = systemClock,
  ) {}
  setInSight(inSight: boolean): void {
    this.inSight = inSight;
    if (inSight) this.flush();
  }
  take(piece: string | Uint8Array): void {
    if (this.inSight) {
      this.write([piece]);
      return;
    }
    this.gathered.push(piece);
    this.size += typeof piece === "string" ? piece.length : piece.byteLength;
    const text = typeof piece === "string" ? piece : new TextDecoder().decode(piece);
    if (this.size >= kGatherLimit || needsAnswer(text)) {
      this.flush();
    } else if (this.timer === undefined) {
      this.timer = this.clock.setTimeout(() => {
        this.timer = undefined;
        this.flush();
      }, kGatherDelayMs);
    }
  }
  flush(): void {
    if (this.timer !== undefined) {
      this.clock.clearTimeout(this.timer);
      this.timer = undefined;
    }
    if (this.gathered.length === 0) return;
    const pieces = this.gathered;
    this.gathered = [];
    this.size = 0;
    this.write(pieces);
  }
}

// ---- dropping files -------------------------------------------------------------------

export const kDropLimitMb = 64;
export const kDropLimit = kDropLimitMb * 1024 * 1024;
export const kSameDropMs = 1_500;

export interface DroppedFile {
  name: string;
  size: number;
}

// The paths of a URI list's file URLs of this machine (no host or
// localhost); blank lines and comments skipped.
export function pathsOfUriList(list: string): string[] {
  const out: string[] = [];
  for (const raw of list.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    let url: URL;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    if (url.protocol !== "file:" || (url.hostname !== "" && url.hostname !== "localhost")) continue;
    try {
      out.push(decodeURIComponent(url.pathname));
    } catch {
      continue;
    }
  }
  return out;
}

// A path as typed input: control characters, line breaks and bidirectional
// marks removed, blanks and shell metacharacters escaped with a backslash.
export function pasteForm(path: string): string {
  const clean = path.replace(/[\u0000-\u001f\u007f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, "");
  return clean.replace(/([\s\\'"`$&|;<>()[\]{}*?!#~])/g, "\\$1");
}

export interface DropHost {
  // pty_drop_file: the stored file's path.
  upload(file: DroppedFile, encodedName: string): Promise<string>;
  paste(text: string): void;
  // A line the terminal shows (yellow).
  notice(line: string): void;
}

// Drops on one terminal: the same paths dropped again within 1.5 s are
// pasted once.
export class DropTarget {
  private last: { key: string; at: number } | undefined;
  constructor(private readonly host: DropHost, private readonly clock: Clock = systemClock) {}
  async drop(uriList: string | undefined, files: DroppedFile[]): Promise<string[]> {
    let paths = uriList ? pathsOfUriList(uriList) : [];
    if (paths.length === 0) {
      paths = [];
      for (const f of files) {
        if (f.size > kDropLimit) {
          this.host.notice(`\x1b[33mnot dropped: ${f.name} (larger than ${kDropLimitMb} MB)\x1b[0m`);
          continue;
        }
        try {
          paths.push(await this.host.upload(f, encodeURIComponent(f.name)));
        } catch (e) {
          this.host.notice(`\x1b[33mnot dropped: ${f.name} (${e instanceof Error ? e.message : String(e)})\x1b[0m`);
        }
      }
    }
    if (paths.length === 0) return paths;
    const key = paths.join("\n");
    const now = this.clock.now();
    if (this.last && this.last.key === key && now - this.last.at < kSameDropMs) return paths;
    this.last = { key, at: now };
    this.host.paste(paths.map((p) => pasteForm(p) + " ").join(""));
    return paths;
  }
}
