// The query cache: answers of cached reads under "GET <path>", each with the
// tags it depends on, kept fresh by invalidations from the change stream.
// Also the subscriptions that re-run a screen's reads after an invalidation
// or on a polling timer.
import type { Clock, TimerHandle } from "./clock.js";
import { remoteId } from "./remote.js";
import { EVERYTHING, slowTag } from "./tags.js";
import { UNKNOWN_SIZE } from "./validators.js";

export const MAX_ENTRIES = 300;
export const MAX_BYTES = 16_000_000;
export const MAX_VALUE = 1_000_000;
export const FRESH_MS = 240_000;
export const DEFAULT_POLL_MS = 60_000;
export const FAST_POLL_MS = 3_000;
export const BURST_MS = 30;
export const SLOW_BURST_MS = 400;

export type LiveState = "off" | "connecting" | "live" | "legacy" | "down";

// What the cache needs to know of the change stream.
export interface StreamView {
  readonly liveState: LiveState;
  readonly following: boolean;
  readonly epoch: number;
  // The remote host whose changes are followed, when it is not the local one.
  readonly followedHost: string | undefined;
}

interface Entry {
  key: string;
  tags: string[];
  value: unknown;
  hasValue: boolean;
  fetchedAt: number;
  generation: number;
  epoch: number | undefined;
  size: number;
  lastUse: number;
  inflight: Promise<unknown> | undefined;
  inflightGeneration: number;
  fetchId: number;
}

export interface Fetched {
  data: unknown;
  size: number | undefined;
}

export interface SubscribeOptions {
  interval?: number;
  liveInterval?: number;
}

interface Subscription {
  tags: string[];
  callback: () => void;
  interval: number;
  liveInterval: number | undefined;
  burst: TimerHandle | undefined;
  poll: TimerHandle | undefined;
  active: boolean;
}

export class QueryCache {
  private readonly entries = new Map<string, Entry>();
  private readonly byTag = new Map<string, Set<string>>();
  private readonly tagGeneration = new Map<string, number>();
  private readonly subs = new Set<Subscription>();
  private generation = 0;
  private floor = 0;
  private uses = 0;
  private fetches = 0;

  constructor(
    private readonly clock: Clock,
    private readonly stream: StreamView,
  ) {}

  // The newest invalidation that touches `tags` (the floor included).
  private newest(tags: readonly string[]): number {
    let g = this.floor;
    for (const t of tags) g = Math.max(g, this.tagGeneration.get(t) ?? 0);
    return g;
  }

  private fresh(e: Entry): boolean {
    return (
      e.hasValue &&
      this.stream.following &&
      e.epoch === this.stream.epoch &&
      this.newest(e.tags) <= e.generation &&
      this.clock.now() - e.fetchedAt < FRESH_MS
    );
  }

  private index(e: Entry, tags: string[]): void {
    for (const t of e.tags) {
      const keys = this.byTag.get(t);
      keys?.delete(e.key);
      if (keys && keys.size === 0) this.byTag.delete(t);
    }
    e.tags = [...tags];
    for (const t of e.tags) {
      let keys = this.byTag.get(t);
      if (!keys) this.byTag.set(t, (keys = new Set()));
      keys.add(e.key);
    }
  }

  private remove(e: Entry): void {
    this.index(e, []);
    this.entries.delete(e.key);
  }

  // The answer of `key`: fresh from the cache, shared with a fetch in flight,
  // or fetched anew.
  read(key: string, tags: string[], fetch: () => Promise<Fetched>): Promise<unknown> {
    let e = this.entries.get(key);
    if (e && this.fresh(e)) {
      e.lastUse = ++this.uses;
      return Promise.resolve(e.value);
    }
    if (e && e.inflight && e.inflightGeneration >= this.newest(e.tags)){
      e.lastUse = ++this.uses;
      return e.inflight;
    }
    if (!e) {
      e = {
        key, tags: [], value: undefined, hasValue: false, fetchedAt: 0, generation: 0, epoch: undefined, size: 0,
        lastUse: 0, inflight: undefined, inflightGeneration: 0, fetchId: 0,
      };
      this.entries.set(key, e);
    }
    if (!sameTags(e.tags, tags)) this.index(e, tags);
    e.lastUse = ++this.uses;
    const entry = e;
    const id = ++this.fetches;
    const startGeneration = this.generation;
    const startEpoch = this.stream.following ? this.stream.epoch : undefined;
    const request = fetch().then(
      (got) => {
        if (entry.fetchId === id && this.entries.get(key) === entry) {
          entry.inflight = undefined;
          const size = got.size ? got.size : UNKNOWN_SIZE;
          if (size > MAX_VALUE) {
            entry.hasValue = false;
            entry.value = undefined;
            entry.size = 0;
          } else {
            entry.hasValue = true;
            entry.value = got.data;
            entry.size = size;
          }
          entry.fetchedAt = this.clock.now();
          entry.generation = startGeneration;
          entry.epoch = startEpoch;
          this.trim();
        }
        return got.data;
      },
      (err: unknown) => {
        if (entry.fetchId === id) entry.inflight = undefined;
        throw err;
      },
    );
    entry.fetchId = id;
    entry.inflight = request;
    entry.inflightGeneration = startGeneration;
    return request;
  }

  private trim(): void {
    let bytes = 0;
    for (const e of this.entries.values()) if (e.hasValue) bytes += e.size;
    while (this.entries.size > MAX_ENTRIES || bytes > MAX_BYTES) {
      let victim: Entry | undefined;
      for (const e of this.entries.values()) {
        if (e.inflight) continue;
        if (!victim || e.lastUse < victim.lastUse) victim = e;
      }
      if (!victim) return;
      if (victim.hasValue) bytes -= victim.size;
      this.remove(victim);
    }
  }

  // After a change request: every entry is stale and no fetch in flight is
  // shared any more; nobody is told.
  markAllStale(): void {
    this.floor = ++this.generation;
    for (const e of this.entries.values()) e.inflight = undefined;
  }

  invalidate(tags: readonly string[]): void {
    if (tags.length === 0) return;
    if (tags.includes(EVERYTHING)) {
      this.markAllStale();
      for (const s of this.subs) this.burst(s);
      return;
    }
    const g = ++this.generation;
    for (const t of tags) {
      this.tagGeneration.set(t, g);
      for (const key of this.byTag.get(t) ?? []) {
        const e = this.entries.get(key);
        if (e) e.inflight = undefined;
      }
    }
    for (const s of this.subs) {
      if (s.tags.some((t) => t === EVERYTHING || tags.includes(t))) this.burst(s);
    }
  }

  subscribe(tags: string[], callback: () => void, options: SubscribeOptions = {}): () => void {
    const s: Subscription = {
      tags: [...tags],
      callback,
      interval: options.interval ?? DEFAULT_POLL_MS,
      liveInterval: options.liveInterval,
      burst: undefined,
      poll: undefined,
      active: true,
    };
    this.subs.add(s);
    this.arm(s);
    return () => {
      s.active = false;
      this.subs.delete(s);
      if (s.burst !== undefined) this.clock.clearTimeout(s.burst);
      if (s.poll !== undefined) this.clock.clearTimeout(s.poll);
      s.burst = s.poll = undefined;
    };
  }

  // A change of the live state: every polling timer starts again.
  rearm(): void {
    for (const s of this.subs) this.arm(s);
  }

  // The polling interval of a subscription in the current live state, or
  // none.
  pollInterval(tags: readonly string[], interval: number, liveInterval: number | undefined): number | undefined {
    const followed = this.stream.followedHost;
    if (tags.some((t) => {
      const id = remoteId(t);
      return id !== undefined && id !== followed;
    }))
      return Math.min(interval, FAST_POLL_MS);
    switch (this.stream.liveState) {
      case "live":
        return liveInterval;
      case "legacy":
        return Math.min(interval, FAST_POLL_MS);
      default:
        return interval;
    }
  }

  private arm(s: Subscription): void {
    if (s.poll !== undefined) this.clock.clearTimeout(s.poll);
    s.poll = undefined;
    const every = this.pollInterval(s.tags, s.interval, s.liveInterval);
    if (every === undefined || !(every > 0)) return;
    const tick = () => {
      if (!s.active) return;
      s.poll = this.clock.setTimeout(tick, every);
      run(s.callback);
    };
    s.poll = this.clock.setTimeout(tick, every);
  }

  private burst(s: Subscription): void {
    if (s.burst !== undefined) return;
    const wait = s.tags.some(slowTag) ? SLOW_BURST_MS : BURST_MS;
    s.burst = this.clock.setTimeout(() => {
      s.burst = undefined;
      if (s.active) run(s.callback);
    }, wait);
  }

  get entryCount(): number {
    return this.entries.size;
  }

  // Whether the cache holds a value for `key` (for tests and the console).
  holds(key: string): boolean {
    return this.entries.get(key)?.hasValue ?? false;
  }
}

function sameTags(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((t, i) => t === b[i]);
}

function run(callback: () => void): void {
  try {
    callback();
  } catch (err) {
    console.error("[query-cache] a listener threw:", err);
  }
}
