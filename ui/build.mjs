// Builds the user interface with esbuild:
//   OUT/dist/       the page: index.html and its hashed module script and
//                   style sheet under assets/ (what the program embeds)
//   OUT/test/       each test/*.test.ts as one module for `node --test`
//   BIN (--bin)     rezui, the client as a command for Node
// usage: node build.mjs --out OUT [--bin BIN]
import { build } from "esbuild";
import { chmodSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
function option(name) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? resolve(args[i + 1]) : undefined;
}
const out = option("--out");
if (!out) {
  console.error("usage: node build.mjs --out OUT [--bin BIN]");
  process.exit(2);
}
const bin = option("--bin") ?? join(out, "bin/rezui");

// The page. The folder is made aside and put in place whole, so the packer
// never sees a half-built or stale set of files.
const staged = `${out}/dist.tmp`;
rmSync(staged, { recursive: true, force: true });
const page = await build({
  absWorkingDir: here,
  entryPoints: { index: "src/page/main.ts" },
  bundle: true,
  format: "esm",
  target: ["es2020"],
  minify: true,
  outdir: `${staged}/assets`,
  entryNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  metafile: true,
  logLevel: "warning",
});
let script, style;
for (const [file, meta] of Object.entries(page.metafile.outputs)) {
  const key = "/" + relative(staged, resolve(here, file)).split("\\").join("/");
  if (meta.entryPoint && file.endsWith(".js")) script = key;
  else if (file.endsWith(".css")) style = key;
}
if (!script || !style) throw new Error("the page build gave no module script or no style sheet");
const html = readFileSync(join(here, "index.html"), "utf8").replace("@SCRIPT@", script).replace("@STYLE@", style);
writeFileSync(`${staged}/index.html`, html);
rmSync(`${out}/dist`, { recursive: true, force: true });
renameSync(staged, `${out}/dist`);

// rezui: one CommonJS file (an extension-less script is CommonJS to Node).
mkdirSync(dirname(bin), { recursive: true });
await build({
  absWorkingDir: here,
  entryPoints: ["src/cli/rezui.ts"],
  bundle: true,
  platform: "node",
  format: "cjs",
  target: ["node18"],
  outfile: `${bin}.tmp`,
  banner: { js: "#!/usr/bin/env node" },
  logLevel: "warning",
});
chmodSync(`${bin}.tmp`, 0o755);
renameSync(`${bin}.tmp`, bin);

// The tests.
const tests = readdirSync(join(here, "test")).filter((f) => f.endsWith(".test.ts"));
rmSync(`${out}/test`, { recursive: true, force: true });
await build({
  absWorkingDir: here,
  entryPoints: tests.map((f) => `test/${f}`),
  bundle: true,
  platform: "node",
  format: "esm",
  target: ["node18"],
  outdir: `${out}/test`,
  outExtension: { ".js": ".mjs" },
  logLevel: "warning",
});
writeFileSync(`${out}/built.stamp`, tests.map((f) => basename(f)).join("\n") + "\n");
