// Signed URLs: `exp` (Unix seconds) and `sig`, the lowercase hex
// HMAC-SHA256 of the URL's path, a line feed and `exp` under the machine
// token. The gate checks both.
import { hmac } from "@noble/hashes/hmac";
import { sha256 } from "@noble/hashes/sha256";
import { bytesToHex, utf8ToBytes } from "@noble/hashes/utils";

export const DEFAULT_LIFETIME_SECS = 300;

export function urlSignature(token: string, path: string, exp: number): string {
  return bytesToHex(hmac(sha256, utf8ToBytes(token), utf8ToBytes(`${path}\n${exp}`)));
}

const PLACEHOLDER = "http://signing.invalid";

// `url` with `sig` and `exp` set; a URL given as a path stays a path.
export function withSignature(url: string, sig: string, exp: number): string {
  const relative = !/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(url);
  const u = new URL(url, PLACEHOLDER);
  u.searchParams.set("sig", sig);
  u.searchParams.set("exp", String(exp));
  return relative ? u.pathname + u.search + u.hash : u.toString();
}

// The path the signature covers: the URL's path as it will be requested.
export function pathOf(url: string): string {
  return new URL(url, PLACEHOLDER).pathname;
}

export function signLocal(url: string, token: string, nowMs: number, lifetimeSecs = DEFAULT_LIFETIME_SECS): string {
  const exp = Math.floor(nowMs / 1000) + lifetimeSecs;
  return withSignature(url, urlSignature(token, pathOf(url), exp), exp);
}
