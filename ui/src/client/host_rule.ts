// Which addresses a remote host may have: https anywhere, plain http only
// to this machine, the local network or the tailnet. The page's remote
// clients ask the rule before they dial or send while enforcement is on;
// the page also uses it to mark plain-HTTP hosts as unencrypted.

export type HostScope = "loopback" | "private" | "link-local" | "tailnet" | "local";

// The domain Tailscale's MagicDNS gives the machines of a tailnet.
export const DEFAULT_TAILNET_DOMAIN = "ts.net";

export const NOT_AN_ADDRESS = "That is not a web address.";
export const ONLY_HTTP = "Only http:// and https:// addresses can be a REZ host.";
export const PLAIN_HTTP_BARRED =
  "Plain HTTP is only allowed to a host on your own network or tailnet. Use an https:// address, or reach this host through Tailscale.";
export const UNENCRYPTED = "This connection is not encrypted. Use it only on a network you trust.";

function ipv4Scope(a: number, b: number): HostScope | undefined {
  if (a === 127) return "loopback";
  if (a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)) return "private";
  if (a === 169 && b === 254) return "link-local";
  if (a === 100 && b >= 64 && b <= 127) return "tailnet";
  return undefined;
}

// The scope of a host name, if it has one.
export function hostScope(name: string, tailnetDomain = DEFAULT_TAILNET_DOMAIN): HostScope | undefined {
  let h = name.toLowerCase();
  if (h.startsWith("[") && h.endsWith("]")) h = h.slice(1, -1);
  if (h.endsWith(".")) h = h.slice(0, -1);
  if (h === "::1") return "loopback";
  const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(h);
  if (mapped) {
    const g = parseInt(mapped[1]!, 16);
    return ipv4Scope(g >> 8, g & 0xff);
  }
  if (h.includes(":")) {
    const first = h.startsWith(":") ? 0 : parseInt(h.split(":")[0]!, 16);
    if (Number.isNaN(first)) return undefined;
    if ((first & 0xfe00) === 0xfc00) return "private";
    if ((first & 0xffc0) === 0xfe80) return "link-local";
    return undefined;
  }
  const quad = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(h);
  if (quad) {
    const n = quad.slice(1).map(Number);
    if (n.some((x) => x > 255)) return undefined;
    return ipv4Scope(n[0]!, n[1]!);
  }
  if (h === "localhost" || h.endsWith(".localhost")) return "loopback";
  const domain = tailnetDomain.toLowerCase().replace(/^\.+|\.+$/g, "");
  if (domain && h.endsWith(`.${domain}`)) return "tailnet";
  if (h.endsWith(".local") || /^[a-z0-9_-]+$/.test(h)) return "local";
  return undefined;
}

// Why the address cannot be a remote host's, or undefined when it can.
export function addressRule(address: string, tailnetDomain = DEFAULT_TAILNET_DOMAIN): string | undefined {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return NOT_AN_ADDRESS;
  }
  if (url.protocol === "https:") return undefined;
  if (url.protocol !== "http:") return ONLY_HTTP;
  return hostScope(url.hostname, tailnetDomain) ? undefined : PLAIN_HTTP_BARRED;
}

// The warning a plain-HTTP host the rule lets through carries.
export function unencryptedNote(address: string, tailnetDomain = DEFAULT_TAILNET_DOMAIN): string | undefined {
  return address.toLowerCase().startsWith("http://") && !addressRule(address, tailnetDomain) ? UNENCRYPTED : undefined;
}

// Whether remote clients ask the rule: set once when the page loads. Off in
// the desktop window and on a page a remote host served (a connect link in
// its address, or hosts kept in the browser's storage).
export function hostRuleEnforced(inDesktop: boolean, servedByRemoteHost: boolean): boolean {
  return !inDesktop && !servedByRemoteHost;
}

// The hook a remote host's socket asks before it dials.
export function barredWhen(enforced: boolean, tailnetDomain = DEFAULT_TAILNET_DOMAIN): (base: string) => string | undefined {
  return (base) => (enforced ? addressRule(base, tailnetDomain) : undefined);
}
