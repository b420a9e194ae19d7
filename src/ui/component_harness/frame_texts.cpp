#include "ui/component_harness/frame_texts.hpp"

namespace rez::component_harness {

std::string_view frame_protocol_ts() {
  return R"TS(// The frame protocol: the only thing that crosses between the window and a
// sandboxed frame of the preview harness. Imports nothing but zod.
import { z } from "zod";

export const FRAME_PROTOCOL_VERSION = 1;
export const DEVICES = ["iphone-15", "pixel-8", "tablet", "desktop"] as const;
export const THEMES = ["light", "dark"] as const;
export type Device = (typeof DEVICES)[number];
export type Theme = (typeof THEMES)[number];

export const FRAME_LIMITS = {
  watchdogMs: 5000,
  messagesPerSecond: 200,
  pingEveryMs: 2500,
  literalNodes: 2000,
  literalDepth: 8,
  treeNodes: 500,
  treeDepth: 16,
  entries: 5000,
  snapshotChars: 2000000,
  exampleChars: 20000,
  height: 20000,
  idChars: 200,
  messageChars: 600,
} as const;

export type Literal = string | number | boolean | null | Literal[] | { [key: string]: Literal };

// Whether a value is literal data within the node and depth limits.
export function isLiteral(value: unknown): boolean {
  let nodes = 0;
  const walk = (v: unknown, depth: number): boolean => {
    if (++nodes > FRAME_LIMITS.literalNodes || depth > FRAME_LIMITS.literalDepth) return false;
    if (v === null || typeof v === "string" || typeof v === "boolean") return true;
    if (typeof v === "number") return Number.isFinite(v);
    if (Array.isArray(v)) return v.every((x) => walk(x, depth + 1));
    if (typeof v === "object" && Object.getPrototypeOf(v) === Object.prototype) {
      return Object.entries(v as Record<string, unknown>).every(([, x]) => ++nodes <= FRAME_LIMITS.literalNodes && walk(x, depth + 1));
    }
    return false;
  };
  return walk(value, 0);
}

const literalObject = z
  .record(z.string(), z.unknown())
  .refine(isLiteral, { message: "args must be literal data" });
const requestId = z.number().int().min(0).max(2147483648);
const tokenName = z.string().regex(/^--[a-z0-9-]{1,64}$/);
const tokenValue = z.string().max(160).regex(/^[^;{}<>\\]*$/);

export const Globals = z
  .object({
    theme: z.enum(THEMES).default("light"),
    device: z.enum(DEVICES).default("desktop"),
    tokens: z
      .record(tokenName, tokenValue)
      .refine((t) => Object.keys(t).length <= 64, { message: "at most 64 tokens" })
      .optional(),
  })
  .strict();
export type Globals = z.infer<typeof Globals>;

const tagName = z
  .string()
  .max(FRAME_LIMITS.idChars)
  .regex(/^(?:[A-Za-z][A-Za-z0-9]*(?:\.[A-Za-z][A-Za-z0-9]*)*|[a-z0-9-]+\/[A-Za-z][A-Za-z0-9]*)$/);
export type TreeNode = { tag: string; props: Record<string, Literal>; children: (string | TreeNode)[] };
export const TreeNode: z.ZodType<TreeNode> = z.lazy(() =>
  z
    .object({
      tag: tagName,
      props: literalObject.default({}),
      children: z.array(z.union([z.string().max(2000), TreeNode])).default([]),
    })
    .strict(),
) as z.ZodType<TreeNode>;

export const ArgType = z
  .object({
    control: z.enum(["text", "number", "boolean", "select", "radio", "range", "color", "object", "none"]).default("none"),
    options: z.array(z.union([z.string().max(200), z.number(), z.boolean()])).max(200).optional(),
    description: z.string().max(400).optional(),
    defaultValue: z.union([z.string().max(400), z.number(), z.boolean(), z.null()]).optional(),
    min: z.number().optional(),
    max: z.number().optional(),
    step: z.number().optional(),
  })
  .strict();

export const IndexEntry = z
  .object({
    id: z.string().min(1).max(FRAME_LIMITS.idChars),
    title: z.string().max(FRAME_LIMITS.idChars),
    name: z.string().max(FRAME_LIMITS.idChars),
    args: literalObject.default({}),
    argTypes: z.record(z.string().max(80), ArgType).default({}),
  })
  .strict();
export type IndexEntry = z.infer<typeof IndexEntry>;

const globalsDefault = { theme: "light", device: "desktop" } as const;
export const RenderMessage = z
  .object({ type: z.literal("render"), id: requestId, storyId: z.string().min(1).max(200), args: literalObject.default({}), globals: Globals.default(globalsDefault) })
  .strict();
export const TreeMessage = z
  .object({ type: z.literal("tree"), id: requestId, set: z.string().max(80).regex(/^[a-z0-9-]*$/), nodes: z.array(TreeNode).max(FRAME_LIMITS.treeNodes), globals: Globals.default(globalsDefault) })
  .strict();
export const ExampleMessage = z
  .object({ type: z.literal("example"), id: requestId, code: z.string().max(FRAME_LIMITS.exampleChars), globals: Globals.default(globalsDefault) })
  .strict();
export const WindowMessage = z.discriminatedUnion("type", [
  RenderMessage,
  TreeMessage,
  ExampleMessage,
  z.object({ type: z.literal("snapshot"), id: requestId }).strict(),
  z.object({ type: z.literal("ping"), id: requestId }).strict(),
]);
export type WindowMessage = z.infer<typeof WindowMessage>;

const message = z.string().max(FRAME_LIMITS.messageChars);
export const FrameMessage = z.discriminatedUnion("type", [
  z.object({ type: z.literal("ready"), protocol: z.literal(FRAME_PROTOCOL_VERSION), stories: z.array(IndexEntry).max(FRAME_LIMITS.entries), components: z.array(z.string().max(FRAME_LIMITS.idChars)).max(FRAME_LIMITS.entries) }).strict(),
  z.object({ type: z.literal("rendered"), id: requestId, height: z.number().min(0).max(FRAME_LIMITS.height) }).strict(),
  z.object({ type: z.literal("error"), id: requestId.nullable(), message }).strict(),
  z.object({ type: z.literal("height"), height: z.number().min(0).max(FRAME_LIMITS.height) }).strict(),
  z.object({ type: z.literal("snapshot"), id: requestId, html: z.string().max(FRAME_LIMITS.snapshotChars), css: z.string().max(FRAME_LIMITS.snapshotChars) }).strict(),
  z.object({ type: z.literal("pong"), id: requestId }).strict(),
]);
export type FrameMessage = z.infer<typeof FrameMessage>;

export function parseFrameMessage(data: unknown): FrameMessage | null {
  const r = FrameMessage.safeParse(data);
  return r.success ? r.data : null;
}
export function parseWindowMessage(data: unknown): WindowMessage | null {
  const r = WindowMessage.safeParse(data);
  return r.success ? r.data : null;
}

// Story ids as Storybook makes them.
export function sanitizeId(text: string): string {
  return text
    .toLowerCase()
    .replace(/[ ’–—―′¿'`~!@#$%^&*()_|+\-=?;:'",.<>{}[\]\\/]/gi, "-")
    .replace(/-+/g, "-")
    .replace(/^-+/, "")
    .replace(/-+$/, "");
}
)TS";
}

std::string_view frame_runtime_tsx() {
  return R"TS(// The story frame: draws one composed story at a time at the window's
// request and answers in the frame protocol.
import * as React from "react";
import { createRoot, type Root } from "react-dom/client";
import { FRAME_LIMITS, FRAME_PROTOCOL_VERSION, parseWindowMessage, type Globals, type TreeNode } from "./frame-protocol";

export type FrameEnv = {
  root: HTMLElement;
  doc: Document;
  post: (message: unknown) => void;
  listen: (handler: (data: unknown) => void) => () => void;
};
type Composed = { (args?: Record<string, unknown>): React.ReactNode; args?: Record<string, unknown>; storyName?: string; id?: string };

function cut(text: string, n: number): string {
  return text.length > n ? text.slice(0, n) : text;
}

function applyGlobals(env: FrameEnv, globals: Globals) {
  const el = env.doc.documentElement;
  el.dataset.theme = globals.theme;
  el.dataset.device = globals.device;
  for (const [name, value] of Object.entries(globals.tokens ?? {})) el.style.setProperty(name, value);
}

function height(env: FrameEnv): number {
  return Math.min(FRAME_LIMITS.height, Math.ceil(env.root.getBoundingClientRect().height));
}

export function startFrame(
  compose: (globals: Globals) => Record<string, Composed>,
  components: Record<string, unknown>,
  titles: Record<string, string>,
  env: FrameEnv,
) {
  let root: Root | null = null;
  const mount = (node: React.ReactNode, id: number) => {
    root ??= createRoot(env.root);
    root.render(node);
    requestAnimationFrame(() => env.post({ type: "rendered", id, height: height(env) }));
  };
  const fail = (id: number | null, e: unknown) =>
    env.post({ type: "error", id, message: cut(e instanceof Error ? e.message : String(e), FRAME_LIMITS.messageChars) });
  const drawTree = (set: string, nodes: (string | TreeNode)[]): React.ReactNode[] =>
    nodes.map((n, i) => {
      if (typeof n === "string") return n;
      const name = n.tag.includes("/") ? n.tag : set ? `${set}/${n.tag}` : n.tag;
      const C = (components[name] ?? n.tag.toLowerCase()) as React.ElementType;
      return React.createElement(C, { key: i, ...n.props }, ...drawTree(set, n.children));
    });
  const stories = Object.entries(titles).slice(0, FRAME_LIMITS.entries).map(([id, title]) => ({ id, title, name: id.split("--")[1] ?? id, args: {}, argTypes: {} }));
  env.post({ type: "ready", protocol: FRAME_PROTOCOL_VERSION, stories, components: Object.keys(components).slice(0, FRAME_LIMITS.entries) });
  return env.listen((data) => {
    const m = parseWindowMessage(data);
    if (!m) return;
    try {
      if (m.type === "ping") env.post({ type: "pong", id: m.id });
      else if (m.type === "render") {
        applyGlobals(env, m.globals);
        const story = compose(m.globals)[m.storyId];
        if (!story) return fail(m.id, `no story ${m.storyId}`);
        const args = { ...(story.args ?? {}), ...m.args };
        mount(React.createElement(() => story(args) as React.ReactElement), m.id);
      } else if (m.type === "tree") {
        applyGlobals(env, m.globals);
        mount(React.createElement(React.Fragment, null, ...drawTree(m.set, m.nodes)), m.id);
      } else if (m.type === "snapshot") {
        const css = Array.from(env.doc.styleSheets)
          .map((s) => { try { return Array.from(s.cssRules).map((r) => r.cssText).join("\n"); } catch { return ""; } })
          .join("\n");
        env.post({ type: "snapshot", id: m.id, html: cut(env.root.innerHTML, FRAME_LIMITS.snapshotChars), css: cut(css, FRAME_LIMITS.snapshotChars) });
      } else {
        fail(m.id, "this frame draws stories and mockups, not examples");
      }
    } catch (e) {
      fail("id" in m ? m.id : null, e);
    }
  });
}
)TS";
}

std::string_view example_runtime_tsx() {
  return R"TS(// The example frame: compiles one example's source in the frame and draws
// it with the library's web components.
import * as React from "react";
import * as JsxRuntime from "react/jsx-runtime";
import { createRoot, type Root } from "react-dom/client";
import { FRAME_LIMITS, FRAME_PROTOCOL_VERSION, parseWindowMessage } from "./frame-protocol";
import type { FrameEnv } from "./frame-runtime";

export const MODULES_HELP = "an example imports only react, react/jsx-runtime and @rez/web";

function cut(text: string, n: number): string {
  return text.length > n ? text.slice(0, n) : text;
}

export function evaluate(code: string, web: Record<string, unknown>): React.ElementType {
  const known: Record<string, unknown> = { react: React, "react/jsx-runtime": JsxRuntime, "@rez/web": web };
  const require = (name: string) => {
    if (Object.prototype.hasOwnProperty.call(known, name)) return known[name];
    throw new Error(`cannot import ${JSON.stringify(name).slice(0, 80)}: ${MODULES_HELP}`);
  };
  const module = { exports: {} as Record<string, unknown> };
  new Function("require", "module", "exports", code)(require, module, module.exports);
  const C = module.exports.default;
  if (typeof C !== "function") throw new Error("the example has no default export to draw");
  return C as React.ElementType;
}

export function startExample(lib: { web: Record<string, unknown>; transform: (code: string) => string }, env: FrameEnv) {
  let root: Root | null = null;
  env.post({ type: "ready", protocol: FRAME_PROTOCOL_VERSION, stories: [], components: Object.keys(lib.web).map((n) => `web/${n}`) });
  return env.listen((data) => {
    const m = parseWindowMessage(data);
    if (!m) return;
    if (m.type === "ping") return env.post({ type: "pong", id: m.id });
    if (m.type !== "example") return;
    try {
      const C = evaluate(lib.transform(m.code), lib.web);
      root ??= createRoot(env.root);
      root.render(React.createElement(C));
      requestAnimationFrame(() =>
        env.post({ type: "rendered", id: m.id, height: Math.min(FRAME_LIMITS.height, Math.ceil(env.root.getBoundingClientRect().height)) }),
      );
    } catch (e) {
      env.post({ type: "error", id: m.id, message: cut(e instanceof Error ? e.message : String(e), FRAME_LIMITS.messageChars) });
    }
  });
}
)TS";
}

std::string_view index_html() {
  return "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n</head>\n<body>\n"
         "<div id=\"storybook-root\"></div>\n<script type=\"module\" src=\"./entry.tsx\"></script>\n</body>\n</html>\n";
}

std::string_view example_html() {
  return "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n</head>\n<body>\n"
         "<div id=\"storybook-root\"></div>\n<script type=\"module\" src=\"./example-entry.tsx\"></script>\n</body>\n"
         "</html>\n";
}

std::string_view vite_config_mjs() {
  return R"JS(// Generated by REZ (component_harness): do not edit.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";
import { existsSync } from "node:fs";

const here = fileURLToPath(new URL(".", import.meta.url));
const input = { index: here + "index.html" };
if (existsSync(here + "example.html")) input.example = here + "example.html";

export default defineConfig({
  root: here,
  base: "./",
  logLevel: "warn",
  plugins: [react(), tailwindcss()],
  resolve: {
    alias: { "@lib": process.env.LIB_ROOT || here + "../../" },
    dedupe: ["react", "react-dom"],
  },
  css: { postcss: { plugins: [] } },
  build: {
    outDir: process.env.HARNESS_OUT,
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    chunkSizeWarningLimit: 6000,
    reportCompressedSize: false,
    rollupOptions: { input },
  },
});
)JS";
}

}  // namespace rez::component_harness
