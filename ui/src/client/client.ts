// The page's one client of the control plane: where it is, the headers every
// request carries, errors as HttpError, the validator cache for cached reads,
// the query cache and its subscriptions, signed and full URLs.
import { type Clock, systemClock } from "./clock.js";
import { HttpError, failureMessage } from "./errors.js";
import { ChangeStream, type ChangeSocket, type LiveNews } from "./live.js";
import { type LiveState, QueryCache, type SubscribeOptions, type Fetched } from "./query_cache.js";
import { remoteId, stripRemote } from "./remote.js";
import { DEFAULT_LIFETIME_SECS, pathOf, signLocal, withSignature } from "./sign.js";
import { ValidatorCache } from "./validators.js";

export const DEFAULT_BASE = "http://127.0.0.1:7421/api";

export type FetchLike = (url: string, init: RequestInit) => Promise<Response>;

// A remote host the page knows: its address (without "/api") and its own
// client, which carries that host's credential.
export interface RemoteHost {
  id: string;
  origin: string;
  client: Client;
}

export interface ClientOptions {
  base?: string;
  fetch?: FetchLike;
  clock?: Clock;
  // Told of failures to reach the control plane and of answers of 500 and
  // above (never for paths under "/logs").
  onError?: (error: HttpError, path: string) => void;
  // The remote hosts by id.
  remotes?: () => ReadonlyMap<string, RemoteHost>;
  // A page in a plain browser served by a remote host: requests without a
  // prefix go to the first host of this list.
  hostList?: () => readonly RemoteHost[];
  // The local service's socket, made once on first need (none without one).
  socket?: () => ChangeSocket | undefined;
  // The socket of a remote host, for a page served by a remote host.
  hostSocket?: (host: RemoteHost) => ChangeSocket | undefined;
  // Extra fetch settings (the page asks the browser to keep no cache of its
  // own, so a 304 reaches the client).
  fetchInit?: RequestInit;
}

interface Exchange {
  data: unknown;
  size: number | undefined;
}

export class Client {
  base: string;
  machineToken: string | undefined;
  identityToken: string | undefined;
  readonly validators = new ValidatorCache();
  readonly stream: ChangeStream;
  readonly cache: QueryCache;
  private ready: Promise<unknown> = Promise.resolve();
  private followStarted = false;
  private readonly clock: Clock;
  private readonly fetcher: FetchLike;

  constructor(private readonly options: ClientOptions = {}) {
    this.base = options.base ?? DEFAULT_BASE;
    this.clock = options.clock ?? systemClock;
    this.fetcher = options.fetch ?? ((url, init) => fetch(url, init));
    this.stream = new ChangeStream(this.clock);
    this.cache = new QueryCache(this.clock, this.stream);
    this.stream.cache = this.cache;
  }

  // Requests wait for `setup` (the desktop window's start-up calls) first;
  // its failure is ignored.
  waitFor(setup: Promise<unknown>): void {
    this.ready = setup.then(
      () => undefined,
      () => undefined,
    );
  }

  get liveState(): LiveState {
    return this.stream.liveState;
  }

  // The address of `path` for links and downloads.
  fullUrl(path: string): string {
    const id = remoteId(path);
    if (id !== undefined) {
      const host = this.options.remotes?.().get(id);
      if (host) return `${host.origin.replace(/\/+$/, "")}/api${stripRemote(path, id)}`;
    }
    return this.base + path;
  }

  async request(method: string, path: string, body?: unknown): Promise<unknown> {
    return (await this.send(method, path, body, false)).data;
  }

  private async send(method: string, path: string, body: unknown, conditional: boolean): Promise<Exchange> {
    try {
      return await this.dispatch(method, path, body, conditional);
    } finally {
      if (method.toUpperCase() !== "GET" && !path.startsWith("/logs")) this.cache.markAllStale();
    }
  }

  private async dispatch(method: string, path: string, body: unknown, conditional: boolean): Promise<Exchange> {
    await this.ready;
    const text = body === undefined ? undefined : JSON.stringify(body);
    const id = remoteId(path) ?? (text !== undefined ? remoteId(text) : undefined);
    if (id !== undefined) {
      const host = this.options.remotes?.().get(id);
      if (!host) throw new HttpError(0, `unknown remote host ${id}`);
      const inner = text === undefined ? undefined : JSON.parse(stripRemote(text, id));
      return host.client.dispatch(method, stripRemote(path, id), inner, false);
    }
    if (this.options.hostList) {
      const first = this.options.hostList()[0];
      if (!first) throw new HttpError(0, "no host connected");
      return first.client.dispatch(method, path, body, false);
    }
    return this.local(method, path, text, conditional);
  }

  private async local(method: string, path: string, text: string | undefined, conditional: boolean): Promise<Exchange> {
    const headers: Record<string, string> = {};
    if (text !== undefined) headers["content-type"] = "application/json";
    const validator = conditional ? this.validators.validator(path) : undefined;
    if (validator !== undefined) headers["If-None-Match"] = validator;
    if (this.machineToken) headers["X-REZ-Token"] = this.machineToken;
    headers["X-REZ-Client"] = "ui";
    if (this.identityToken) headers["Authorization"] = `Bearer ${this.identityToken}`;
    let res: Response;
    try {
      res = await this.fetcher(this.base + path, { ...this.options.fetchInit, method, headers, body: text });
    } catch (err) {
      const failure = new HttpError(0, err instanceof Error ? err.message : String(err));
      if (!path.startsWith("/logs")) this.report(failure, path);
      throw failure;
    }
    if (res.status === 304) {
      const kept = this.validators.take(path);
      if (kept) return { data: kept.data, size: undefined };
    }
    const raw = await res.text();
    let data: unknown = {};
    if (raw !== "") {
      try {
        data = JSON.parse(raw);
      } catch {
        data = {};
      }
    }
    if (res.status < 200 || res.status > 299) {
      const failure = new HttpError(res.status, failureMessage(res.status, data), data);
      if (res.status >= 500 && !path.startsWith("/logs")) this.report(failure, path);
      throw failure;
    }
    const length = Number(res.headers.get("content-length") ?? "");
    const size = Number.isFinite(length) && length > 0 ? length : undefined;
    if (conditional && method.toUpperCase() === "GET") {
      this.validators.store(path, res.headers.get("etag"), data, size);
    }
    return { data, size };
  }

  private report(error: HttpError, path: string): void {
    try {
      this.options.onError?.(error, path);
    } catch (err) {
      console.error("[api] the error handler threw:", err);
    }
  }

  // A read through the query cache, fresh while the change stream vouches
  // for it.
  get(path: string, tags: string[]): Promise<unknown> {
    const id = remoteId(path);
    const followed = this.stream.followedHost;
    if (id !== undefined && id !== followed) return this.request("GET", path);
    const conditional = id === undefined;
    return this.cache.read(`GET ${path}`, tags, async (): Promise<Fetched> => this.send("GET", path, undefined, conditional));
  }

  invalidate(tags: string[]): void {
    this.cache.invalidate(tags);
  }

  // Runs `callback` after invalidations of `tags` and on the polling timer
  // of the live state. The first subscription starts following the change
  // stream.
  subscribe(tags: string[], callback: () => void, options?: SubscribeOptions): () => void {
    const off = this.cache.subscribe(tags, callback, options);
    if (!this.followStarted) {
      this.followStarted = true;
      void this.startFollowing();
    }
    return off;
  }

  onLive(handler: (news: LiveNews) => void): () => void {
    return this.stream.onLive(handler);
  }

  private async startFollowing(): Promise<void> {
    await this.ready;
    if (this.options.hostList) {
      // A page served by a remote host follows its first host's socket;
      // hostsChanged() switches.
      this.hostsChanged();
      return;
    }
    if (!this.machineToken) return;
    const socket = this.options.socket?.();
    if (socket) this.stream.follow(socket);
  }

  // The page's host list changed: follow the socket of the host now first.
  hostsChanged(): void {
    const first = this.options.hostList?.()[0];
    if (!first || !this.followStarted) return;
    const socket = this.options.hostSocket?.(first);
    if (socket) this.stream.follow(socket, first.id);
  }

  // `url` signed for `lifetimeSecs` (300 unless given).
  async signUrl(url: string, lifetimeSecs = DEFAULT_LIFETIME_SECS): Promise<string> {
    await this.ready;
    const id = remoteId(url);
    if (id !== undefined) {
      const host = this.options.remotes?.().get(id);
      if (!host) throw new HttpError(0, `unknown remote host ${id}`);
      const exp = Math.floor(this.clock.now() / 1000) + lifetimeSecs;
      const q = new URLSearchParams({ path: pathOf(this.fullUrl(url)), exp: String(exp) });
      const answer = (await host.client.request("GET", `/remote/sign?${q}`)) as { sig?: unknown; exp?: unknown };
      const sig = typeof answer.sig === "string" ? answer.sig : "";
      const signedExp = typeof answer.exp === "number" ? answer.exp : exp;
      return withSignature(this.fullUrl(url), sig, signedExp);
    }
    if (!this.machineToken) return url;
    return signLocal(url, this.machineToken, this.clock.now(), lifetimeSecs);
  }
}
