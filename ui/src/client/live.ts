// Following the control plane's change stream over the remote socket: the
// live state, the epoch that keeps cached entries fresh, and the
// invalidations each frame causes.
import type { Clock, TimerHandle } from "./clock.js";
import type { LiveState, QueryCache, StreamView } from "./query_cache.js";
import { type ChangeEvent, EVERYTHING, tagsOfChange } from "./tags.js";

export const WATCH_WAIT_MS = 5_000;

export type SocketState = "closed" | "connecting" | "open" | "ready" | "unauthorized";

export interface Frame {
  t: string;
  [field: string]: unknown;
}

// The part of the remote socket that following needs.
export interface ChangeSocket {
  readonly state: SocketState;
  onFrame(listener: (frame: Frame) => void): () => void;
  onState(listener: (state: SocketState) => void): () => void;
  watch(): void;
  unwatch(): void;
}

export type LiveNews = { kind: "changes"; events: ChangeEvent[] } | { kind: "snapshot" };

export class ChangeStream implements StreamView {
  liveState: LiveState = "off";
  following = false;
  epoch = 1;
  followedHost: string | undefined = undefined;
  private lastFollowedEpoch = 1;
  private epochs = 1;
  private everFollowed = false;
  private socket: ChangeSocket | undefined;
  private detach: Array<() => void> = [];
  private watchTimer: TimerHandle | undefined;
  private readonly handlers = new Set<(news: LiveNews) => void>();
  private readonly stateListeners = new Set<(state: LiveState) => void>();
  cache: QueryCache | undefined;

  constructor(private readonly clock: Clock) {}

  onLive(handler: (news: LiveNews) => void): () => void {
    this.handlers.add(handler);
    return () => this.handlers.delete(handler);
  }

  onLiveState(listener: (state: LiveState) => void): () => void {
    this.stateListeners.add(listener);
    return () => this.stateListeners.delete(listener);
  }

  private setState(next: LiveState): void {
    if (next === this.liveState) return;
    this.liveState = next;
    this.cache?.rearm();
    for (const l of this.stateListeners) {
      try {
        l(next);
      } catch (err) {
        console.error("[live] a handler threw:", err);
      }
    }
  }

  private tell(news: LiveNews): void {
    for (const h of this.handlers) {
      try {
        h(news);
      } catch (err) {
        console.error("[live] a handler threw:", err);
      }
    }
  }

  // Follows `socket` (the first host's, for a page served by a remote host:
  // `host` names it); a previous socket is let go first.
  follow(socket: ChangeSocket, host?: string): void {
    if (this.socket === socket) return;
    this.stop();
    this.socket = socket;
    this.followedHost = host;
    this.detach.push(socket.onFrame((f) => this.frame(f)));
    this.detach.push(socket.onState((s) => this.connection(s)));
    if (this.liveState === "off") this.setState("connecting");
    if (socket.state === "ready") this.armWatchWait();
    socket.watch();
  }

  stop(): void {
    if (!this.socket) return;
    const old = this.socket;
    for (const d of this.detach) d();
    this.detach = [];
    this.socket = undefined;
    this.clearWatchWait();
    old.unwatch();
    this.unfollow();
    this.setState("off");
  }

  private unfollow(): void {
    if (this.following) this.lastFollowedEpoch = this.epoch;
    this.following = false;
    this.epoch = ++this.epochs;
  }

  private clearWatchWait(): void {
    if (this.watchTimer !== undefined) this.clock.clearTimeout(this.watchTimer);
    this.watchTimer = undefined;
  }

  private armWatchWait(): void {
    this.clearWatchWait();
    this.watchTimer = this.clock.setTimeout(() => {
      this.watchTimer = undefined;
      if (this.liveState !== "live") this.setState("legacy");
    }, WATCH_WAIT_MS);
  }

  private connection(state: SocketState): void {
    if (state === "ready") {
      if (this.liveState === "off") this.setState("connecting");
      this.armWatchWait();
      return;
    }
    if (state === "closed" || state === "unauthorized") {
      this.clearWatchWait();
      if (this.liveState !== "legacy") {
        if (this.everFollowed) this.setState("down");
        else if (state === "unauthorized") this.setState("off");
        else this.setState("connecting");
      }
      this.unfollow();
      return;
    }
    if (this.liveState === "live") {
      this.clearWatchWait();
      this.setState(this.everFollowed ? "down" : "connecting");
      this.unfollow();
    } else if (this.liveState === "off") {
      this.setState("connecting");
    }
  }

  private frame(f: Frame): void {
    switch (f.t) {
      case "watching": {
        this.clearWatchWait();
        const snapshot = f.snapshot === true || f.resumed === false;
        if (snapshot) {
          this.epoch = ++this.epochs;
        } else {
          this.epoch = this.lastFollowedEpoch;
        }
        this.following = true;
        this.everFollowed = true;
        this.lastFollowedEpoch = this.epoch;
        this.setState("live");
        if (snapshot) {
          this.cache?.invalidate([EVERYTHING]);
          this.tell({ kind: "snapshot" });
        }
        return;
      }
      case "changes": {
        const events = Array.isArray(f.events) ? (f.events as unknown[]).filter(isEvent) : [];
        for (const e of events) this.cache?.invalidate(tagsOfChange(e));
        this.tell({ kind: "changes", events });
        return;
      }
      case "snapshot":
        this.cache?.invalidate([EVERYTHING]);
        this.tell({ kind: "snapshot" });
        return;
      case "error": {
        const message = typeof f.message === "string" ? f.message : "";
        if ((f.id === undefined || f.id === null) && f.code === "bad_request" && /watch/i.test(message) &&
            this.liveState !== "live")
          this.setState("legacy");
        return;
      }
      default:
        return;
    }
  }
}

function isEvent(v: unknown): v is ChangeEvent {
  return v !== null && typeof v === "object" && typeof (v as ChangeEvent).entity === "string";
}
