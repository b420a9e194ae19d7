#!/usr/bin/env node
// Rez's own MCP server: the tools agents use to reach the control plane.
//
// An agent program starts it from the session's MCP file (command node, this
// script, and REZ_API, REZ_API_TOKEN, REZ_PROJECT and REZ_ACTOR from the
// agent's environment) and speaks MCP with it over standard input and
// output, one JSON-RPC message a line. Every tool is a thin caller of one
// control-plane route: the service checks the token (an agent's grant, held
// to its tool sets and projects), runs the route's own code, records who
// acted, and its answer, or its refusal's sentence, is the tool's result.
//
// A tool is a name, a description, an input schema and a handler, given to
// the registry's tool method under the tool set that the last set line
// before it names. REZ_TOOLSETS (names joined by ",") narrows the
// server to those sets; "core" is always on.
//
// Messages are answered one after the other, in the order they came, so a
// change is in place before a later read of the same session is answered.
// The server ends when its input ends, once the answers are written.
import { createInterface } from "node:readline";

const SERVER_NAME = "rez-zevireru";
const SERVER_VERSION = "1.0.0";
const LATEST_PROTOCOL = "2025-06-18";
const PROTOCOLS = new Set(["2024-11-05", "2025-03-26", LATEST_PROTOCOL]);
const CALL_TIMEOUT_MS = 120_000;

// ---- the registry -------------------------------------------------------------

const registry = new Map();
let currentSet = "core";

function set(name) {
  currentSet = name;
}

const server = {
  tool(name, description, inputSchema, handler) {
    if (registry.has(name)) throw new Error(`the tool ${name} is registered twice`);
    registry.set(name, { name, toolset: currentSet, description, inputSchema, handler });
  },
};

// The sets this server offers: every set when REZ_TOOLSETS is empty or unset.
function offeredSets(env) {
  const names = (env.REZ_TOOLSETS ?? "")
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
  if (names.length === 0) return null;
  return new Set(["core", ...names]);
}

function offered(tool) {
  const sets = offeredSets(process.env);
  return sets === null || sets.has(tool.toolset);
}

// ---- the control plane ----------------------------------------------------------

function text(t) {
  return { content: [{ type: "text", text: t }] };
}

function refused(sentence) {
  return { content: [{ type: "text", text: sentence }], isError: true };
}

// The sentence of a refused answer: its `error` when the body is the
// control plane's JSON refusal, else the body's text, else the status.
function sentenceOf(status, body) {
  try {
    const v = JSON.parse(body);
    if (v && typeof v === "object" && typeof v.error === "string") return v.error;
  } catch {
    // not JSON: the body is the sentence
  }
  const plain = body.trim();
  return plain !== "" ? plain : `the control plane answered HTTP ${status}`;
}

// One request to the control plane. `path` is below REZ_API (which ends in
// /api); a query value that is undefined, null or "" is left out.
async function api(method, path, { query = {}, body } = {}) {
  const base = (process.env.REZ_API ?? "").trim().replace(/\/+$/, "");
  if (base === "") return refused("REZ_API is not set: this server runs inside an agent session that Rez started");
  let url;
  try {
    url = new URL(base + path);
  } catch {
    return refused(`REZ_API '${base}' is not a URL`);
  }
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null && v !== "") url.searchParams.set(k, String(v));

  const headers = { "x-rez-client": "mcp", accept: "application/json" };
  const token = (process.env.REZ_API_TOKEN ?? "").trim();
  if (token !== "") headers["x-rez-token"] = token;
  const actor = (process.env.REZ_ACTOR ?? "").trim();
  if (actor !== "") headers["x-rez-actor"] = actor;
  const init = { method, headers, signal: AbortSignal.timeout(CALL_TIMEOUT_MS) };
  if (body !== undefined) {
    headers["content-type"] = "application/json";
    init.body = JSON.stringify(body);
  }

  let answer, answered;
  try {
    answer = await fetch(url, init);
    answered = await answer.text();
  } catch (e) {
    return refused(`the control plane at ${base} did not answer: ${e?.cause?.message ?? e?.message ?? e}`);
  }
  if (answer.ok) return text(answered);
  return refused(sentenceOf(answer.status, answered));
}

// The project a call is about: its `project` argument, else the session's.
function projectOf(args) {
  const given = args.project;
  if (given !== undefined && typeof given !== "string") return { error: "project: give the project's id as text" };
  const id = (given ?? process.env.REZ_PROJECT ?? "").trim();
  if (id === "") return { error: "name the project (project): this session was not started in one" };
  return { id };
}

function withoutKeys(args, keys) {
  const out = {};
  for (const [k, v] of Object.entries(args)) if (!keys.includes(k)) out[k] = v;
  return out;
}

// ---- the tools ------------------------------------------------------------------

const project = { type: "string", description: "the project's id; the session's project when left out" };
const worktree = { type: "string", description: "read and change the targets in this worktree's checkout" };
const commandRef = {
  description: "what a command runs; null clears it",
  oneOf: [
    {
      type: "object",
      description: "a run script by its id <source>:<folder>:<name>, such as package.json:apps/menu:lint",
      properties: { script: { type: "string" } },
      required: ["script"],
      additionalProperties: false,
    },
    {
      type: "object",
      description: "a file of the repository, with an optional entry (such as a function) in it",
      properties: { file: { type: "string" }, entry: { type: "string" } },
      required: ["file"],
      additionalProperties: false,
    },
    {
      type: "object",
      description: "a command line, run in cwd (relative to the repository) when given",
      properties: { command: { type: "string" }, cwd: { type: "string" } },
      required: ["command"],
      additionalProperties: false,
    },
    { type: "null" },
  ],
};
const folders = { type: "array", items: { type: "string" } };

set("run");

server.tool(
  "rez_targets",
  "The project's applications and what REZ runs for each (run, build, test, lint, typecheck, style): what " +
    ".rez/targets.json and this machine define, what REZ detects in the repository, and what is still open — a " +
    "command nobody chose, several candidates for one command, a script or file that is gone — with the proposed " +
    "applications nobody defined yet. Change them with rez_target_set.",
  {
    type: "object",
    properties: {
      project,
      app: { type: "string", description: "only this application" },
      worktree,
    },
    additionalProperties: false,
  },
  async (args) => {
    const p = projectOf(args);
    if (p.error) return refused(p.error);
    return api("GET", `/projects/${encodeURIComponent(p.id)}/targets`, {
      query: { app: args.app, worktree: args.worktree },
    });
  },
);

server.tool(
  "rez_target_set",
  "Change the project's targets one step at a time: define, move, label or remove an application (app with " +
    "folder, label, kind or remove), set or clear one of its commands (command with ref), its preview, deploy " +
    "targets or scan folders, choose the current application (current), or answer the proposals card (card). " +
    "store file (the default) writes .rez/targets.json, shared with the team; store project keeps the change on " +
    "this machine. Each change is checked, marked with who made it and logged; the answer lists what changed and " +
    "the targets as they are now.",
  {
    type: "object",
    properties: {
      project,
      worktree,
      app: { type: "string", description: "the application to change; needed for every application change" },
      current: { type: "string", description: "make this application current; an empty text clears the choice" },
      label: { type: "string" },
      folder: { type: "string", description: "the application's folder, relative to the repository ('.' for the root)" },
      kind: { type: "string", description: "the application's kind; an empty text clears it" },
      command: { type: "string", enum: ["run", "build", "test", "lint", "typecheck", "style"] },
      ref: commandRef,
      previewUrl: { type: "string", description: "the preview's URL; an empty text clears it" },
      previewCommand: commandRef,
      deploy: { ...folders, description: "the deploy targets that ship the application (replaces the list)" },
      scan: {
        type: "object",
        description: "the folders each scan reads; each list given replaces that list",
        properties: { features: folders, graph: folders, components: folders },
        additionalProperties: false,
      },
      card: { type: "string", enum: ["confirmed", "later"], description: "the answer to the proposals card" },
      remove: { type: "boolean", description: "remove the application" },
      store: { type: "string", enum: ["file", "project"] },
    },
    additionalProperties: false,
  },
  async (args) => {
    const p = projectOf(args);
    if (p.error) return refused(p.error);
    return api("PATCH", `/projects/${encodeURIComponent(p.id)}/targets`, { body: withoutKeys(args, ["project"]) });
  },
);

// ---- the protocol ---------------------------------------------------------------

function send(message) {
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
}

function fail(id, code, message) {
  send({ id, error: { code, message } });
}

async function callTool(params) {
  const name = typeof params?.name === "string" ? params.name : "";
  const tool = registry.get(name);
  if (!tool || !offered(tool)) return { error: { code: -32602, message: `Unknown tool: ${name}` } };
  const args = params.arguments && typeof params.arguments === "object" && !Array.isArray(params.arguments) ? params.arguments : {};
  try {
    return { result: await tool.handler(args) };
  } catch (e) {
    return { result: refused(`${name} failed: ${e?.message ?? e}`) };
  }
}

async function answer(msg) {
  const { id, method, params } = msg;
  switch (method) {
    case "initialize": {
      const asked = params?.protocolVersion;
      return {
        result: {
          protocolVersion: PROTOCOLS.has(asked) ? asked : LATEST_PROTOCOL,
          capabilities: { tools: { listChanged: false } },
          serverInfo: { name: SERVER_NAME, version: SERVER_VERSION },
        },
      };
    }
    case "ping":
      return { result: {} };
    case "tools/list":
      return {
        result: {
          tools: [...registry.values()]
            .filter(offered)
            .map(({ name, description, inputSchema }) => ({ name, description, inputSchema })),
        },
      };
    case "tools/call":
      return callTool(params);
    default:
      return { error: { code: -32601, message: `Method not found: ${method}` } };
  }
}

async function handle(line) {
  if (line.trim() === "") return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return fail(null, -32700, "Parse error: a message is one line of JSON");
  }
  if (!msg || typeof msg !== "object" || Array.isArray(msg) || msg.jsonrpc !== "2.0")
    return fail(msg?.id ?? null, -32600, "Invalid Request: one JSON-RPC 2.0 object a line");
  const hasId = Object.hasOwn(msg, "id");
  if (typeof msg.method !== "string") {
    // An answer to a request: this server sends none, so there is nothing to match.
    if (hasId && (Object.hasOwn(msg, "result") || Object.hasOwn(msg, "error"))) return;
    return fail(hasId ? msg.id : null, -32600, "Invalid Request: no method");
  }
  if (!hasId) return; // notifications (initialized, cancelled) need no answer
  const out = await answer(msg);
  send({ id: msg.id, ...out });
}

// HTTP mode (REZ_MCP_HTTP_PORT set): the same tools on a loopback port, for
// n8n's MCP Client Tool node. Every request must carry "Authorization:
// Bearer" with this server's own REZ_API_TOKEN; without a token it does not
// listen at all. POST / takes one JSON-RPC message and answers it as JSON
// (202 with no body for a notification); GET / answers that it listens.
async function serveHttp(port) {
  const { createServer } = await import("node:http");
  const { timingSafeEqual } = await import("node:crypto");
  const token = (process.env.REZ_API_TOKEN ?? "").trim();
  if (token === "") {
    process.stderr.write("[mcp] REZ_API_TOKEN is empty: refusing to listen with no way to authenticate callers\n");
    process.exit(1);
  }
  const expected = Buffer.from(`Bearer ${token}`);
  const allowed = (req) => {
    const given = Buffer.from(String(req.headers.authorization ?? ""));
    return given.length === expected.length && timingSafeEqual(given, expected);
  };
  let queue = Promise.resolve();
  const reply = (res, status, body) => {
    const data = body === undefined ? "" : JSON.stringify(body);
    res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(data) });
    res.end(data);
  };
  const server = createServer((req, res) => {
    if (!allowed(req)) return reply(res, 401, { error: "this MCP server needs its bearer token" });
    const path = (req.url ?? "/").split("?")[0];
    if (req.method === "GET" && (path === "/" || path === "/health"))
      return reply(res, 200, { name: SERVER_NAME, version: SERVER_VERSION, transport: "http" });
    if (req.method !== "POST" || (path !== "/" && path !== "/mcp")) return reply(res, 404, { error: "not found" });
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > 4 * 1024 * 1024) req.destroy();
      else chunks.push(c);
    });
    req.on("end", () => {
      queue = queue
        .then(async () => {
          let msg;
          try {
            msg = JSON.parse(Buffer.concat(chunks).toString("utf8"));
          } catch {
            return reply(res, 400, { jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } });
          }
          if (!msg || typeof msg !== "object" || Array.isArray(msg) || msg.jsonrpc !== "2.0" || typeof msg.method !== "string")
            return reply(res, 400, { jsonrpc: "2.0", id: msg?.id ?? null, error: { code: -32600, message: "Invalid Request" } });
          if (!Object.hasOwn(msg, "id")) return reply(res, 202);
          const out = await answer(msg);
          reply(res, 200, { jsonrpc: "2.0", id: msg.id, ...out });
        })
        .catch((e) => {
          process.stderr.write(`[mcp] ${e?.stack ?? e}\n`);
          if (!res.headersSent) reply(res, 500, { error: "internal" });
        });
    });
  });
  server.listen(port, "127.0.0.1");
}

const httpPort = (process.env.REZ_MCP_HTTP_PORT ?? "").trim();
if (httpPort !== "") {
  const port = Number(httpPort);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    process.stderr.write(`[mcp] REZ_MCP_HTTP_PORT '${httpPort}' is not a port\n`);
    process.exit(2);
  }
  serveHttp(port);
} else {
  const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
  let queue = Promise.resolve();
  input.on("line", (line) => {
    queue = queue.then(() => handle(line)).catch((e) => process.stderr.write(`[mcp] ${e?.stack ?? e}\n`));
  });
  input.on("close", () => {
    queue.then(() => process.exit(0));
  });
}
