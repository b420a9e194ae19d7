#include "ui/component_harness/frame_texts.hpp"

namespace rez::component_harness {

std::string_view frame_protocol_ts() {
  return R"TS(// The frame protocol: the only thing that crosses between the window and a
// sandboxed frame of the preview harness. Both sides read what they receive
// through the parsers below and never evaluate it; data only goes in, inside
// the limits. Imports nothing but zod.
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

const FORBIDDEN_KEYS = new Set(["__proto__", "constructor", "prototype"]);

// Whether a value is literal data: every value visited and every object key
// takes one from the budget; deeper than maxDepth (the root is depth 0) or
// over the budget fails the whole value. Only plain objects count.
export function isLiteral(
  value: unknown,
  maxNodes: number = FRAME_LIMITS.literalNodes,
  maxDepth: number = FRAME_LIMITS.literalDepth,
): boolean {
  let budget = maxNodes;
  const visit = (v: unknown, depth: number): boolean => {
    budget -= 1;
    if (budget < 0 || depth > maxDepth) return false;
    if (v === null || typeof v === "string" || typeof v === "boolean") return true;
    if (typeof v === "number") return Number.isFinite(v);
    if (Array.isArray(v)) {
      for (const item of v) if (!visit(item, depth + 1)) return false;
      return true;
    }
    if (typeof v !== "object" || Object.getPrototypeOf(v) !== Object.prototype) return false;
    for (const [key, item] of Object.entries(v as Record<string, unknown>)) {
      budget -= 1;
      if (budget < 0 || FORBIDDEN_KEYS.has(key)) return false;
      if (!visit(item, depth + 1)) return false;
    }
    return true;
  };
  return visit(value, 0);
}

// Whether a list of tree nodes stays within the tree limits: roots at depth
// 1, every element and every text counted. Reads untrusted data defensively.
export function treeWithinLimits(nodes: readonly unknown[]): boolean {
  let count = 0;
  const walk = (list: readonly unknown[], depth: number): boolean => {
    for (const node of list) {
      count += 1;
      if (count > FRAME_LIMITS.treeNodes || depth > FRAME_LIMITS.treeDepth) return false;
      const children = node !== null && typeof node === "object" ? (node as { children?: unknown }).children : undefined;
      if (Array.isArray(children) && !walk(children, depth + 1)) return false;
    }
    return true;
  };
  return walk(nodes, 1);
}

const literalObject = z.custom<Record<string, Literal>>(
  (v) => typeof v === "object" && v !== null && !Array.isArray(v) && isLiteral(v),
  { message: "args must be literal data" },
);
const requestId = z.number().int().min(0).max(2147483648);
const tokenName = z.string().regex(/^--[a-z0-9-]{1,64}$/);
const tokenValue = z.string().max(160).regex(/^[^;{}<>\\]*$/);

export const globalsSchema = z
  .object({
    theme: z.enum(THEMES).default("light"),
    device: z.enum(DEVICES).default("desktop"),
    tokens: z
      .record(tokenName, tokenValue)
      .refine((t) => Object.keys(t).length <= 64, { message: "at most 64 tokens" })
      .optional(),
  })
  .strict();
export type Globals = z.infer<typeof globalsSchema>;
const globalsDefault = { theme: "light", device: "desktop" } as const;
const globals = globalsSchema.default(globalsDefault);

const tagName = z
  .string()
  .max(FRAME_LIMITS.idChars)
  .regex(/^(?:[A-Za-z][A-Za-z0-9]*(?:\.[A-Za-z][A-Za-z0-9]*)*|[a-z0-9-]+\/[A-Za-z][A-Za-z0-9]*)$/);
export type TreeNode = { tag: string; props: Record<string, Literal>; children: (string | TreeNode)[] };
export const treeNodeSchema: z.ZodType<TreeNode> = z.lazy(() =>
  z
    .object({
      tag: tagName,
      props: literalObject.default({}),
      children: z.array(z.union([z.string().max(2000), treeNodeSchema])).default([]),
    })
    .strict(),
) as z.ZodType<TreeNode>;
// The limits are checked before the nodes are read, so a deep tree is
// refused without a deep descent.
const treeNodes = z
  .custom<unknown[]>((v) => Array.isArray(v) && v.length <= FRAME_LIMITS.treeNodes && treeWithinLimits(v), {
    message: "tree too large or too deep",
  })
  .pipe(z.array(treeNodeSchema));

export const argTypeSchema = z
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
export type ArgType = z.infer<typeof argTypeSchema>;

export const indexEntrySchema = z
  .object({
    id: z.string().min(1).max(FRAME_LIMITS.idChars),
    title: z.string().max(FRAME_LIMITS.idChars),
    name: z.string().max(FRAME_LIMITS.idChars),
    args: literalObject.default({}),
    argTypes: z.record(z.string().max(80), argTypeSchema).default({}),
  })
  .strict();
export type IndexEntry = z.infer<typeof indexEntrySchema>;

const renderSchema = z
  .object({ type: z.literal("render"), id: requestId, storyId: z.string().min(1).max(200), args: literalObject.default({}), globals })
  .strict();
const treeSchema = z
  .object({ type: z.literal("tree"), id: requestId, set: z.string().max(80).regex(/^[a-z0-9-]*$/), nodes: treeNodes, globals })
  .strict();
const exampleSchema = z
  .object({ type: z.literal("example"), id: requestId, code: z.string().min(1).max(FRAME_LIMITS.exampleChars), globals })
  .strict();
export type RenderMessage = z.infer<typeof renderSchema>;
export type TreeMessage = z.infer<typeof treeSchema>;
export type ExampleMessage = z.infer<typeof exampleSchema>;

export const windowMessageSchema = z.discriminatedUnion("type", [
  renderSchema,
  treeSchema,
  z.object({ type: z.literal("snapshot"), id: requestId }).strict(),
  z.object({ type: z.literal("ping"), id: requestId }).strict(),
  exampleSchema,
]);
export type WindowMessage = z.infer<typeof windowMessageSchema>;

const errorText = z.string().max(FRAME_LIMITS.messageChars);
export const frameMessageSchema = z.discriminatedUnion("type", [
  z
    .object({
      type: z.literal("ready"),
      protocol: z.literal(FRAME_PROTOCOL_VERSION),
      stories: z.array(indexEntrySchema).max(FRAME_LIMITS.entries),
      components: z.array(z.string().max(FRAME_LIMITS.idChars)).max(FRAME_LIMITS.entries),
    })
    .strict(),
  z.object({ type: z.literal("rendered"), id: requestId }).strict(),
  z.object({ type: z.literal("size"), height: z.number().int().min(0).max(FRAME_LIMITS.height) }).strict(),
  z
    .object({
      type: z.literal("snapshot-result"),
      id: requestId,
      html: z.string().max(FRAME_LIMITS.snapshotChars),
      css: z.string().max(FRAME_LIMITS.snapshotChars),
    })
    .strict(),
  z.object({ type: z.literal("error"), id: requestId.optional(), message: errorText }).strict(),
  z.object({ type: z.literal("pong"), id: requestId }).strict(),
]);
export type FrameMessage = z.infer<typeof frameMessageSchema>;

// The frame's reading of incoming data: one window message with its
// defaults filled in, or null.
export function parseWindowMessage(data: unknown): WindowMessage | null {
  const r = windowMessageSchema.safeParse(data);
  return r.success ? r.data : null;
}

// The window's reading of a frame's data, or null.
export function parseFrameMessage(data: unknown): FrameMessage | null {
  const r = frameMessageSchema.safeParse(data);
  return r.success ? r.data : null;
}

// A text as a part of a story id, as Storybook makes them.
export function sanitizeId(text: string): string {
  return text
    .toLowerCase()
    .replace(/[ ’–—―′¿'`~!@#$%^&*()_|+\-=?;:'",.<>{}[\]\\/]/gi, "-")
    .replace(/-+/g, "-")
    .replace(/^-+/, "")
    .replace(/-+$/, "");
}

// The story id a reference names: `ios/Button--primary` and Storybook's own
// `ios-button--primary` both give `ios-button--primary`; null without one.
export function storyIdOf(reference: string): string | null {
  const at = reference.lastIndexOf("--");
  if (at < 0) return null;
  const title = sanitizeId(reference.slice(0, at));
  const name = sanitizeId(reference.slice(at + 2));
  return title && name ? `${title}--${name}` : null;
}
)TS";
}

std::string_view frame_runtime_tsx() {
  return R"TS(// The story frame: the frame's whole side of the frame protocol. It says
// what the library holds, draws stories and mockup trees when the window
// asks, and reports heights, errors and snapshots. It holds no library code:
// the generated entry hands it the composed stories and the components.
import { createElement, Fragment, type ComponentType, type ReactElement, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import {
  FRAME_LIMITS,
  FRAME_PROTOCOL_VERSION,
  isLiteral,
  parseWindowMessage,
  type ArgType,
  type FrameMessage,
  type Globals,
  type IndexEntry,
  type Literal,
  type TreeNode,
} from "./frame-protocol";

// What the frame needs of one composed story (Storybook's portable stories).
export type ComposedStoryLike = ComponentType<Record<string, unknown>> & {
  id: string;
  storyName?: string;
  args?: Record<string, unknown>;
  argTypes?: Record<string, unknown>;
  parameters?: { layout?: string };
  load?: () => Promise<unknown>;
  play?: (context: { canvasElement: HTMLElement }) => unknown;
};

export type FrameLibrary = {
  compose: (globals: Globals) => Record<string, ComposedStoryLike>;
  components: Record<string, ComponentType<any>>;
  titles?: Record<string, string>;
};

export type FrameEnv = {
  root: HTMLElement;
  doc: Document;
  post: (message: FrameMessage) => void;
  listen: (handler: (data: unknown) => void) => () => void;
};

export const LAYOUT_CSS = [
  "body.sb-show-main.sb-main-centered{margin:0;display:flex;align-items:center;min-height:100vh}",
  "body.sb-show-main.sb-main-centered #storybook-root{box-sizing:border-box;margin:auto;padding:1rem;max-height:100%}",
  "body.sb-show-main.sb-main-fullscreen{margin:0;padding:0;display:block}",
  "body.sb-show-main.sb-main-padded{margin:0;padding:1rem;display:block;box-sizing:border-box}",
].join("\n");

// An error's message as a frame says it: cut so the message stays valid.
export function messageOf(error: unknown): string {
  let text: string;
  try {
    text = error instanceof Error ? error.message : String(error);
  } catch {
    text = "the component threw a value that cannot be shown";
  }
  return text.slice(0, FRAME_LIMITS.messageChars);
}

// The drawn content's height: the root's height and the body's vertical
// padding, rounded up, within 0 and the height limit.
export function frameHeight(env: FrameEnv): number {
  const view = env.doc.defaultView;
  const style = view && env.doc.body ? view.getComputedStyle(env.doc.body) : null;
  const pad = (v: string | undefined) => {
    const n = Number.parseFloat(v ?? "");
    return Number.isFinite(n) ? n : 0;
  };
  const h = Math.ceil(env.root.getBoundingClientRect().height + pad(style?.paddingTop) + pad(style?.paddingBottom));
  return Number.isFinite(h) ? Math.min(FRAME_LIMITS.height, Math.max(0, h)) : 0;
}

// Theme, device and tokens on <html>; `applied` holds the token names set
// before, so tokens that went away are removed.
export function applyGlobalsTo(doc: Document, globals: Globals, applied: Set<string> | null) {
  const html = doc.documentElement;
  html.classList.toggle("dark", globals.theme === "dark");
  html.dataset.theme = globals.theme;
  html.dataset.device = globals.device;
  html.style.colorScheme = globals.theme;
  const tokens = globals.tokens ?? {};
  if (applied) {
    for (const name of [...applied]) {
      if (Object.hasOwn(tokens, name)) continue;
      html.style.removeProperty(name);
      applied.delete(name);
    }
  }
  for (const [name, value] of Object.entries(tokens)) {
    html.style.setProperty(name, value);
    applied?.add(name);
  }
}

// Starts a resize observer on the root when the window has one.
export function observeSize(env: FrameEnv, onResize: () => void): { disconnect: () => void } | null {
  const view = env.doc.defaultView as (Window & typeof globalThis) | null;
  if (!view || typeof view.ResizeObserver !== "function") return null;
  const observer = new view.ResizeObserver(onResize);
  observer.observe(env.root);
  return observer;
}

const CONTROLS: Record<string, ArgType["control"]> = {
  text: "text",
  number: "number",
  boolean: "boolean",
  select: "select",
  radio: "radio",
  range: "range",
  color: "color",
  object: "object",
  "inline-radio": "radio",
};

function argTypeOf(raw: unknown, value: unknown): ArgType {
  const t = (raw !== null && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const control = t.control;
  const controlObject = control !== null && typeof control === "object" ? (control as Record<string, unknown>) : null;
  const kind =
    typeof control === "string" ? control : controlObject && typeof controlObject.type === "string" ? controlObject.type : undefined;
  let mapped: ArgType["control"];
  if (kind === undefined) {
    if (typeof value === "string") mapped = "text";
    else if (typeof value === "number") mapped = "number";
    else if (typeof value === "boolean") mapped = "boolean";
    else mapped = value !== null && typeof value === "object" ? "object" : "none";
  } else {
    mapped = Object.hasOwn(CONTROLS, kind) ? CONTROLS[kind] : "none";
  }
  const out: ArgType = { control: mapped };
  const options = t.options;
  if (Array.isArray(options) && options.every((o) => typeof o === "string" || typeof o === "number" || typeof o === "boolean"))
    out.options = options.slice(0, 200) as (string | number | boolean)[];
  if (typeof t.description === "string") out.description = t.description.slice(0, 400);
  if (controlObject) {
    for (const key of ["min", "max", "step"] as const) {
      const n = controlObject[key];
      if (typeof n === "number") out[key] = n;
    }
  }
  return out;
}

function indexEntryOf(id: string, story: ComposedStoryLike, title: string): IndexEntry {
  const args: Record<string, Literal> = {};
  for (const [key, value] of Object.entries(story.args ?? {})) if (isLiteral(value, 200, 4)) args[key] = value as Literal;
  const rawTypes = story.argTypes ?? {};
  const names = Object.keys(rawTypes);
  for (const key of Object.keys(args)) if (!names.includes(key)) names.push(key);
  const argTypes: Record<string, ArgType> = {};
  for (const name of names.slice(0, 100)) {
    if (!name) continue;
    argTypes[name] = argTypeOf(Object.hasOwn(rawTypes, name) ? rawTypes[name] : undefined, Object.hasOwn(args, name) ? args[name] : undefined);
  }
  return { id, title, name: story.storyName ?? id, args, argTypes };
}

export function startFrame(lib: FrameLibrary, env: FrameEnv): () => void {
  let latest = -1;
  let failed = -1;
  let stories: Record<string, ComposedStoryLike> = {};
  let composedFor: string | null = null;
  let current: ReactElement | null = null;
  let chain: Promise<void> = Promise.resolve();
  const applied = new Set<string>();

  const sheet = env.doc.createElement("style");
  sheet.textContent = LAYOUT_CSS;
  env.doc.head.appendChild(sheet);

  const report = (error: unknown) => {
    failed = latest;
    env.post(latest >= 0 ? { type: "error", id: latest, message: messageOf(error) } : { type: "error", message: messageOf(error) });
  };
  const root = createRoot(env.root, { onUncaughtError: report, onCaughtError: report });

  const applyGlobals = (globals: Globals) => {
    applyGlobalsTo(env.doc, globals, applied);
    const key = JSON.stringify([globals.theme, globals.device]);
    if (key !== composedFor) {
      stories = lib.compose(globals);
      composedFor = key;
    }
  };
  const layout = (name: string) => {
    env.doc.body.className = `sb-show-main sb-main-${name}`;
  };
  const draw = (element: ReactElement) => {
    current = element;
    flushSync(() => root.render(element));
  };
  const size = () => env.post({ type: "size", height: frameHeight(env) });

  const elementOf = (node: string | TreeNode, set: string, key: number): ReactNode => {
    if (typeof node === "string") return node;
    const name = node.tag.includes("/") ? node.tag : set ? `${set}/${node.tag}` : node.tag;
    const children = node.children.map((child, i) => elementOf(child, set, i));
    const component = Object.hasOwn(lib.components, name) ? lib.components[name] : undefined;
    if (!component) {
      // A name from a message never becomes a DOM element of its own.
      const style = {
        outline: "1px dashed #d33",
        padding: "2px 6px",
        font: "12px monospace",
        display: "inline-block",
      };
      return createElement("div", { key, "data-rez-unknown": name, style }, `<${name}>`, ...children);
    }
    const { dangerouslySetInnerHTML: _dropped, ...props } = node.props;
    return createElement(component, { ...props, key }, ...children);
  };

  const handle = async (data: unknown) => {
    const m = parseWindowMessage(data);
    if (!m || m.type === "ping") return;
    try {
      if (m.type === "snapshot") {
        const html = current ? renderToStaticMarkup(current) : "";
        const css = Array.from(env.doc.styleSheets)
          .map((s) => {
            try {
              return Array.from(s.cssRules, (r) => r.cssText).join("\n");
            } catch {
              return "";
            }
          })
          .join("\n");
        env.post({
          type: "snapshot-result",
          id: m.id,
          html: html.slice(0, FRAME_LIMITS.snapshotChars),
          css: css.slice(0, FRAME_LIMITS.snapshotChars),
        });
      } else if (m.type === "example") {
        env.post({ type: "error", id: m.id, message: "this frame draws stories; examples run in the example frame" });
      } else if (m.type === "render") {
        if (latest !== m.id) return;
        applyGlobals(m.globals);
        const story = Object.hasOwn(stories, m.storyId) ? stories[m.storyId] : undefined;
        if (!story) {
          env.post({ type: "error", id: m.id, message: "no story " + m.storyId.slice(0, 120) });
          return;
        }
        const wanted = story.parameters?.layout;
        layout(wanted === "centered" || wanted === "fullscreen" ? wanted : "padded");
        if (story.load) {
          await story.load();
          if (latest !== m.id) return;
        }
        draw(createElement(story, m.args));
        if (failed === m.id) return;
        env.post({ type: "rendered", id: m.id });
        size();
        if (story.play) {
          await story.play({ canvasElement: env.root });
          size();
        }
      } else if (m.type === "tree") {
        if (latest !== m.id) return;
        applyGlobals(m.globals);
        layout("padded");
        draw(createElement(Fragment, null, ...m.nodes.map((node, i) => elementOf(node, m.set, i))));
        env.post({ type: "rendered", id: m.id });
        size();
      }
    } catch (e) {
      env.post({ type: "error", id: m.id, message: messageOf(e) });
    }
  };

  const stopListening = env.listen((data) => {
    const m = parseWindowMessage(data);
    if (!m) return;
    if (m.type === "render" || m.type === "tree" || m.type === "example") latest = m.id;
    if (m.type === "ping") {
      env.post({ type: "pong", id: m.id });
      return;
    }
    chain = chain.then(() => handle(data)).catch(() => undefined);
  });
  const observer = observeSize(env, size);

  applyGlobals({ theme: "light", device: "desktop" });
  const titles = lib.titles ?? {};
  env.post({
    type: "ready",
    protocol: FRAME_PROTOCOL_VERSION,
    stories: Object.entries(stories)
      .slice(0, FRAME_LIMITS.entries)
      .map(([id, story]) => indexEntryOf(id, story, Object.hasOwn(titles, id) ? titles[id] : "")),
    components: Object.keys(lib.components).slice(0, FRAME_LIMITS.entries),
  });

  return () => {
    stopListening();
    observer?.disconnect();
    root.unmount();
    sheet.remove();
  };
}
)TS";
}

std::string_view example_runtime_tsx() {
  return R"TS(// The example frame: runs the source text of one `tsx example` block, the
// one text this system lets a frame evaluate. The text is compiled in the
// frame, may import only what MODULES_HELP says, and draws the component it
// exports with the library's web components.
import * as React from "react";
import { Component, createElement, type ComponentType, type ReactNode } from "react";
import * as JsxRuntime from "react/jsx-runtime";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { FRAME_PROTOCOL_VERSION, parseWindowMessage } from "./frame-protocol";
import { applyGlobalsTo, frameHeight, messageOf, observeSize, type FrameEnv } from "./frame-runtime";

export type Transform = (source: string) => string;
export type ExampleLibrary = { web: Record<string, ComponentType<any>>; transform: Transform };

export const MODULES_HELP = "an example may import react, react/jsx-runtime and @rez/web";

// Evaluates compiled CommonJS text with a require that knows only the three
// modules; the module's exports.
export function evaluate(compiled: string, lib: ExampleLibrary): Record<string, unknown> {
  const known: Record<string, unknown> = { react: React, "react/jsx-runtime": JsxRuntime, "@rez/web": lib.web };
  const require = (name: string): unknown => {
    if (Object.hasOwn(known, name)) return known[name];
    throw new Error(`cannot import "${String(name).slice(0, 80)}": ${MODULES_HELP}`);
  };
  const module = { exports: {} as Record<string, unknown> };
  const run = new Function("require", "module", "exports", `"use strict";\n${compiled}`);
  run(require, module, module.exports);
  return module.exports;
}

// The component an example exports: `default`, then `Example`, then the
// first exported function.
export function componentOf(exports: Record<string, unknown>): ComponentType | null {
  if (exports === null || (typeof exports !== "object" && typeof exports !== "function")) return null;
  for (const candidate of [exports.default, exports.Example, ...Object.values(exports)])
    if (typeof candidate === "function") return candidate as ComponentType;
  return null;
}

class Boundary extends Component<{ onError: (error: unknown) => void; children?: ReactNode }, { broken: boolean }> {
  state = { broken: false };
  static getDerivedStateFromError() {
    return { broken: true };
  }
  componentDidCatch(error: unknown) {
    this.props.onError(error);
  }
  render() {
    return this.state.broken ? null : this.props.children;
  }
}

export function startExample(lib: ExampleLibrary, env: FrameEnv): () => void {
  let latest = -1;
  let failed = -1;
  // One error per request, whichever of the boundary and the root hears it.
  const fail = (id: number, error: unknown) => {
    if (id >= 0 && failed === id) return;
    failed = id;
    env.post(id >= 0 ? { type: "error", id, message: messageOf(error) } : { type: "error", message: messageOf(error) });
  };
  const report = (error: unknown) => fail(latest, error);
  const root = createRoot(env.root, { onUncaughtError: report, onCaughtError: report });
  const size = () => env.post({ type: "size", height: frameHeight(env) });

  const run = (id: number, code: string) => {
    let component: ComponentType | null;
    try {
      component = componentOf(evaluate(lib.transform(code), lib));
    } catch (e) {
      env.post({ type: "error", id, message: messageOf(e) });
      return;
    }
    if (!component) {
      env.post({
        type: "error",
        id,
        message: "the example exports no component: write `export default function Example() { … }`",
      });
      return;
    }
    env.doc.body.className = "sb-show-main sb-main-padded";
    const element = createElement(Boundary, { key: id, onError: (e: unknown) => fail(id, e) }, createElement(component));
    flushSync(() => root.render(element));
    if (failed === id) return;
    env.post({ type: "rendered", id });
    size();
  };

  const stopListening = env.listen((data) => {
    const m = parseWindowMessage(data);
    if (!m) return;
    try {
      if (m.type === "ping") env.post({ type: "pong", id: m.id });
      else if (m.type === "render" || m.type === "tree")
        env.post({ type: "error", id: m.id, message: "this frame runs examples; stories are drawn by the story frame" });
      else if (m.type === "snapshot") env.post({ type: "error", id: m.id, message: "an example is not snapshotted" });
      else {
        latest = m.id;
        applyGlobalsTo(env.doc, m.globals, null);
        run(m.id, m.code);
      }
    } catch (e) {
      env.post({ type: "error", id: m.id, message: messageOf(e) });
    }
  });
  const observer = observeSize(env, size);
  applyGlobalsTo(env.doc, { theme: "light", device: "desktop" }, null);
  env.post({ type: "ready", protocol: FRAME_PROTOCOL_VERSION, stories: [], components: Object.keys(lib.web).map((n) => `web/${n}`) });

  return () => {
    stopListening();
    observer?.disconnect();
    root.unmount();
  };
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
