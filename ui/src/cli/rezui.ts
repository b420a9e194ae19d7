// rezui: the page's control-plane client under Node, for scripts and checks.
//   rezui get PATH [--port P]     GET PATH; the answer as JSON on stdout
//   rezui post PATH [--port P]    POST PATH with the JSON on stdin (if any)
//   rezui sign URL [LIFETIME]     URL signed for LIFETIME seconds (300)
// The machine token comes from MACHINE_TOKEN. A failure's sentence goes to
// stderr with exit status 1.
import { Client } from "../client/index.js";

const USAGE = "usage: rezui get|post PATH [--port P] | rezui sign URL [LIFETIME]";

class UsageError extends Error {}

function token(): string | undefined {
  const t = process.env.MACHINE_TOKEN;
  return t !== undefined && t.trim() !== "" ? t : undefined;
}

function portOf(text: string | undefined): number {
  const raw = text ?? process.env.REZ_API_PORT ?? "7421";
  if (!/^[0-9]{1,5}$/.test(raw) || Number(raw) < 1 || Number(raw) > 65535)
    throw new UsageError(`not a port: ${raw}`);
  return Number(raw);
}

// The client's paths lie below "/api"; a path written with it is taken as
// the same path.
function belowApi(path: string): string {
  if (!path.startsWith("/")) throw new UsageError(`the path must start with "/": ${path}`);
  if (path === "/api") return "/";
  return path.startsWith("/api/") || path.startsWith("/api?") ? path.slice(4) : path;
}

async function readStdin(): Promise<string> {
  if (process.stdin.isTTY) return "";
  const chunks: Buffer[] = [];
  for await (const c of process.stdin) chunks.push(c as Buffer);
  return Buffer.concat(chunks).toString("utf8");
}

async function main(argv: string[]): Promise<unknown> {
  const [verb, target, ...rest] = argv;
  if (verb === "sign") {
    if (target === undefined || rest.length > 1) throw new UsageError(USAGE);
    let lifetime: number | undefined;
    if (rest.length === 1) {
      if (!/^[0-9]{1,9}$/.test(rest[0]!)) throw new UsageError(`not a lifetime in seconds: ${rest[0]}`);
      lifetime = Number(rest[0]);
    }
    const client = new Client();
    client.machineToken = token();
    const url = await client.signUrl(target, lifetime);
    const q = new URL(url, "http://x.invalid").searchParams;
    const out: Record<string, unknown> = { url };
    if (q.has("exp")) out.exp = Number(q.get("exp"));
    if (q.has("sig")) out.sig = q.get("sig");
    return out;
  }
  if ((verb !== "get" && verb !== "post") || target === undefined) throw new UsageError(USAGE);
  let port: string | undefined;
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === "--port" && i + 1 < rest.length) port = rest[++i];
    else throw new UsageError(USAGE);
  }
  const client = new Client({ base: `http://127.0.0.1:${portOf(port)}/api` });
  client.machineToken = token();
  const path = belowApi(target);
  if (verb === "get") return client.request("GET", path);
  const text = await readStdin();
  let body: unknown;
  if (text.trim() !== "") {
    try {
      body = JSON.parse(text);
    } catch {
      throw new UsageError("the body on standard input is not JSON");
    }
  }
  return client.request("POST", path, body);
}

// Node 18 calls its fetch experimental and says so on stderr, which is this
// command's answer channel: that one notice is left out.
const emitWarning = process.emitWarning.bind(process) as (...args: unknown[]) => void;
process.emitWarning = ((warning: unknown, ...rest: unknown[]) => {
  const kind = typeof rest[0] === "string" ? rest[0] : (rest[0] as { type?: string } | undefined)?.type;
  const text = warning instanceof Error ? warning.message : String(warning);
  if (kind === "ExperimentalWarning" && /fetch/i.test(text)) return;
  emitWarning(warning, ...rest);
}) as typeof process.emitWarning;

main(process.argv.slice(2)).then(
  (answer) => {
    process.stdout.write(`${JSON.stringify(answer ?? null)}\n`);
  },
  (err: unknown) => {
    process.stderr.write(`${err instanceof Error ? err.message : String(err)}\n`);
    process.exitCode = 1;
  },
);
