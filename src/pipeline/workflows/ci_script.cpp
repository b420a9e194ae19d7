// The CI script the generated workflows run on the runner (Node 20 or
// later, no dependencies), shipped as text and written into each project as
// .rez/ci/ci.mjs. Its exported functions are pure, for tests.
#include "pipeline/workflows/workflows.hpp"

namespace rez::workflows {

// The script is one program whose commands hand work on through files and the server. The manifest
// command copies the matched build files to ci-out/files and records their sizes and sha256 sums
// in ci-out/manifest.json, which host reads, so manifest has to run first. For a version tag, host
// puts the files on a draft release; otherwise they go to the package registry under the first
// seven characters of the commit. The release command downloads each file the manifest lists and
// compares its hash, and only after they all match does it turn the draft into a published
// release.
std::string_view ci_script_text() {
  // The raw literal keeps the JavaScript's backslashes, quotes and newlines as typed, so a regex
  // such as \d+ needs no second escaping; the text must not contain a closing parenthesis followed
  // by CIJS and a double quote, which would end it early. The script starts right after the
  // opening parenthesis, so its first line is not blank. One rule to keep when editing:
  // versionCode gives 1.2.3 the number 1 * 1000000 + 2 * 1000 + 3 = 1002003, and refuses a minor
  // or patch above 999 because 1.1000.0 would come out equal to 2.0.0.
  static constexpr std::string_view kText = R"CIJS(// ci.mjs — the Rez Zevireru CI script, version 1
// The steps of the Rez pipeline that run on the CI runner: Node 20 or later,
// no dependencies. Commands: version, manifest, host, release, report.
// Nothing in it prints a token: the token goes only in the Authorization header.
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const OUT = "ci-out";
const STAGES = ["checks", "build", "tests", "manual-test", "release", "publish"];

export function versionCode(version) {
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(String(version));
  if (!m) throw new Error(`'${version}' is not MAJOR.MINOR.PATCH`);
  const [maj, min, pat] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (min > 999 || pat > 999)
    throw new Error(`'${version}': minor and patch must stay under 1000 for the versionCode to rise with the version`);
  return maj * 1000000 + min * 1000 + pat;
}

export function tagVersion(ref, app) {
  const prefix = `refs/tags/${app}-v`;
  if (typeof ref !== "string" || !ref.startsWith(prefix)) return null;
  const rest = ref.slice(prefix.length);
  return /^\d+\.\d+\.\d+$/.test(rest) ? rest : null;
}

export function globToRegex(glob) {
  let re = "";
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === "*" && glob[i + 1] === "*" && glob[i + 2] === "/") {
      re += "(?:[^/]*/)*";
      i += 2;
    } else if (c === "*" && glob[i + 1] === "*") {
      re += ".*";
      i += 1;
    } else if (c === "*") {
      re += "[^/]*";
    } else if (c === "?") {
      re += "[^/]";
    } else {
      re += c.replace(/[.+^${}()|[\]\\]/g, "\\$&");
    }
  }
  return new RegExp(`^${re}$`);
}

export function globBase(glob) {
  const parts = glob.split("/");
  parts.pop();
  const base = [];
  for (const p of parts) {
    if (p.includes("*") || p.includes("?")) break;
    base.push(p);
  }
  return base.join("/");
}

const SKIPPED = new Set([".git", "node_modules", OUT]);

function walk(root, rel, out) {
  let entries;
  try {
    entries = fs.readdirSync(path.join(root, rel), { withFileTypes: true });
  } catch {
    return;
  }
  for (const e of entries) {
    const p = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory()) {
      if (!SKIPPED.has(e.name)) walk(root, p, out);
    } else if (e.isFile()) {
      out.push(p);
    } else if (e.isSymbolicLink()) {
      try {
        if (fs.statSync(path.join(root, p)).isFile()) out.push(p);
      } catch {}
    }
  }
}

export function expand(globs, root) {
  const bases = [...new Set(globs.map(globBase))];
  const files = [];
  for (const b of bases) walk(root, b, files);
  const res = globs.map(globToRegex);
  return [...new Set(files)].filter((f) => res.some((r) => r.test(f))).sort();
}

export function sha256File(file) {
  const h = createHash("sha256");
  const fd = fs.openSync(file, "r");
  try {
    const buf = Buffer.alloc(1 << 20);
    let n;
    while ((n = fs.readSync(fd, buf, 0, buf.length, null)) > 0) h.update(buf.subarray(0, n));
  } finally {
    fs.closeSync(fd);
  }
  return h.digest("hex");
}

export function readJsonKey(text, key) {
  let v = JSON.parse(text);
  for (const part of key.split(".")) {
    if (v === null || typeof v !== "object" || !(part in v)) return null;
    v = v[part];
  }
  return v;
}

export function readTomlKey(text, key) {
  const parts = key.split(".");
  const name = parts.pop();
  const section = parts.join(".");
  let current = "";
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    const head = /^\[([^\]]+)\]$/.exec(line);
    if (head) {
      current = head[1].trim();
      continue;
    }
    if (current !== section) continue;
    const eq = line.indexOf("=");
    if (eq < 0 || line.slice(0, eq).trim() !== name) continue;
    let value = line.slice(eq + 1).trim();
    const q = /^"([^"]*)"|^'([^']*)'/.exec(value);
    if (q) return q[1] ?? q[2];
    value = value.replace(/\s+#.*$/, "");
    if (value !== "" && !Number.isNaN(Number(value))) return Number(value);
    return value;
  }
  return null;
}

export function readKey(file, key) {
  let text;
  try {
    text = fs.readFileSync(file, "utf8");
  } catch {
    return null;
  }
  return file.endsWith(".toml") ? readTomlKey(text, key) : readJsonKey(text, key);
}

export function tagMessage(tag) {
  try {
    return execFileSync("git", ["for-each-ref", `refs/tags/${tag}`, "--format=%(contents)"], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    }).trim();
  } catch {
    return "";
  }
}

export function kindOf(name) {
  const n = name.toLowerCase();
  if (n.endsWith(".apk")) return "apk";
  if (n.endsWith(".aab")) return "aab";
  if (/\.(appimage|deb|rpm|exe|msi|dmg|pkg)$/.test(n)) return "installer";
  if (/\.(tgz|tar\.gz|zip|tar)$/.test(n)) return "archive";
  if (/\.(json|xml|txt)$/.test(n)) return "report";
  return "other";
}

export function archOf(name) {
  const n = name.toLowerCase();
  if (n.includes("arm64") || n.includes("aarch64")) return "arm64";
  if (n.includes("x86_64") || n.includes("x64") || n.includes("amd64")) return "x86_64";
  if (n.includes("armeabi") || n.includes("armv7")) return "arm";
  if (n.includes("universal")) return "universal";
  return undefined;
}

export function stageReached(needs) {
  let reached = null;
  for (const s of STAGES) if (needs && needs[s] && needs[s].result === "success") reached = s;
  return reached;
}

function loadConfig() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  return JSON.parse(fs.readFileSync(path.join(here, "config.json"), "utf8"));
}

function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set — the workflow passes it from the job context`);
  return v;
}

function forge() {
  const base = env("REZ_GIT_URL").replace(/\/+$/, "");
  const repo = env("REZ_GIT_REPO");
  const token = env("REZ_GIT_TOKEN");
  const auth = { Authorization: `token ${token}`, Accept: "application/json" };
  return { base, repo, owner: repo.split("/")[0], api: `${base}/api/v1/repos/${repo}`, auth };
}

async function call(f, method, url, body) {
  const headers = { ...f.auth };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  if (res.status === 404) return null;
  if (res.status === 204) return {};
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${new URL(url).pathname} answered ${res.status}: ${text.slice(0, 300)}`);
  return text ? JSON.parse(text) : {};
}

// The server's own links may carry an address the runner cannot reach.
function onServer(f, link) {
  return `${f.base}${new URL(link).pathname}`;
}

function checkVersion(cfg, quiet) {
  const fromTag = tagVersion(process.env.GITHUB_REF || "", cfg.app);
  const src = cfg.versioning && cfg.versioning.source;
  const fromSource = src ? readKey(src.file, src.key) : null;
  const problems = [];
  if (fromTag && src && fromSource !== null && String(fromSource) !== fromTag)
    problems.push(`the tag says ${fromTag} but ${src.file} says ${fromSource}`);
  const version = fromTag ?? (fromSource === null ? null : String(fromSource));
  let code = null;
  if (version) {
    for (const r of cfg.versioning.also || []) {
      const got = readKey(r.file, r.key);
      if (got === null || String(got) !== version) problems.push(`${r.file} (${r.key}) is ${got ?? "missing"}, expected ${version}`);
    }
    code = versionCode(version);
    for (const r of cfg.versioning.versionCode || []) {
      const got = readKey(r.file, r.key);
      if (got !== null && Number(got) !== code) problems.push(`${r.file} (${r.key}) is ${got}, expected ${code} for ${version}`);
    }
  }
  if (problems.length)
    throw new Error(
      "version drift:" + problems.map((p) => `\n  - ${p}`).join("") +
        "\nRelease from Rez Zevireru (Ship > Pipeline > Releases) so every file is bumped together.",
    );
  if (version && !quiet) {
    const lines = `REZ_VERSION=${version}\nREZ_VERSION_CODE=${code}\n`;
    process.stdout.write(lines);
    if (process.env.GITHUB_ENV) fs.appendFileSync(process.env.GITHUB_ENV, lines);
  }
  return version;
}

function runInfo() {
  return { sha: process.env.GITHUB_SHA || "", ref: process.env.GITHUB_REF, run: process.env.GITHUB_RUN_NUMBER };
}

async function manifest(cfg) {
  let version = null;
  try {
    version = checkVersion(cfg, true);
  } catch {}
  const { sha, ref, run } = runInfo();
  if (!version) version = `0.0.0-${sha ? sha.slice(0, 7) : "local"}`;
  const files = expand(cfg.artifacts || [], ".");
  if (!files.length)
    throw new Error(`the build left no files matching ${JSON.stringify(cfg.artifacts)} — check the build stage's artifacts in .rez/pipeline.yaml`);
  const seen = new Set();
  for (const f of files) {
    const name = path.basename(f);
    if (seen.has(name)) throw new Error(`two build files are called ${name} — release files need distinct names`);
    seen.add(name);
  }
  fs.mkdirSync(path.join(OUT, "files"), { recursive: true });
  const artifacts = files.map((f) => {
    const name = path.basename(f);
    fs.copyFileSync(f, path.join(OUT, "files", name));
    const a = { name, kind: kindOf(name), arch: archOf(name), size: fs.statSync(f).size, sha256: sha256File(f) };
    return a;
  });
  const tagV = tagVersion(ref || "", cfg.app);
  const m = { schema: 1, app: cfg.app, version, tag: tagV ? `${cfg.app}-v${tagV}` : undefined, sha, ref, run,
              builtAt: new Date().toISOString(), artifacts };
  fs.writeFileSync(path.join(OUT, "manifest.json"), JSON.stringify(m, null, 2) + "\n");
  console.log(`manifest: ${artifacts.length} file(s)`);
  for (const a of artifacts) console.log(`  ${a.sha256.slice(0, 12)}  ${a.size}  ${a.name}`);
}

async function uploadAsset(f, release, name, file) {
  for (const old of release.assets || [])
    if (old.name === name) await call(f, "DELETE", `${f.api}/releases/${release.id}/assets/${old.id}`);
  const form = new FormData();
  form.append("attachment", new Blob([fs.readFileSync(file)]), name);
  const res = await fetch(`${f.api}/releases/${release.id}/assets?name=${encodeURIComponent(name)}`, {
    method: "POST", headers: f.auth, body: form,
  });
  if (!res.ok) throw new Error(`upload of ${name} answered ${res.status}: ${(await res.text()).slice(0, 300)}`);
}

async function putPackage(f, app, version, name, file) {
  const url = `${f.base}/api/packages/${encodeURIComponent(f.owner)}/generic/` +
    [app, version, name].map(encodeURIComponent).join("/");
  const put = () => fetch(url, { method: "PUT", headers: { ...f.auth, "Content-Type": "application/octet-stream" },
                                 body: fs.readFileSync(file) });
  let res = await put();
  if (res.status === 409) {
    await fetch(url, { method: "DELETE", headers: f.auth });
    res = await put();
  }
  if (!res.ok) {
    const e = new Error(`registry upload of ${name} answered ${res.status}: ${(await res.text()).slice(0, 300)}`);
    e.status = res.status;
    throw e;
  }
}

function registryWarning(e) {
  let line = `::warning::${e.message}`;
  if (e.status === 401 || e.status === 403)
    line += " — the registry needs a token that can write packages: set the repository secret REZ_FORGEJO_TOKEN (a token with write:package) in Forgejo. The build's files are still in this run's artifacts.";
  console.log(line);
}

async function host(cfg) {
  const m = JSON.parse(fs.readFileSync(path.join(OUT, "manifest.json"), "utf8"));
  const f = forge();
  const names = m.artifacts.map((a) => a.name);
  if (m.tag) {
    let release = await call(f, "GET", `${f.api}/releases/tags/${encodeURIComponent(m.tag)}`);
    if (release && !release.draft)
      throw new Error(`the release ${m.tag} is already published — a published release is not changed by a later run`);
    if (!release)
      release = await call(f, "POST", `${f.api}/releases`, {
        tag_name: m.tag, target_commitish: process.env.GITHUB_SHA, name: `${cfg.app} ${m.version}`,
        body: tagMessage(m.tag), draft: true, prerelease: false,
      });
    for (const n of names) await uploadAsset(f, release, n, path.join(OUT, "files", n));
    await uploadAsset(f, release, "manifest.json", path.join(OUT, "manifest.json"));
    console.log(`hosted ${names.length} file(s) on the draft release ${m.tag}`);
    return;
  }
  const version = m.sha ? m.sha.slice(0, 7) : "build";
  try {
    for (const n of names) await putPackage(f, cfg.app, version, n, path.join(OUT, "files", n));
    await putPackage(f, cfg.app, version, "manifest.json", path.join(OUT, "manifest.json"));
    console.log(`hosted ${names.length} file(s) in the registry as ${cfg.app}/${version}`);
  } catch (e) {
    if (!e.message.startsWith("registry upload")) throw e;
    registryWarning(e);
  }
}

async function download(f, link) {
  const res = await fetch(onServer(f, link), { headers: f.auth });
  return res;
}

async function release(cfg) {
  const tagV = tagVersion(process.env.GITHUB_REF || "", cfg.app);
  const tag = process.env.REZ_TAG || (tagV ? `${cfg.app}-v${tagV}` : null);
  if (!tag) throw new Error("this run is not a release: no tag to publish");
  const { REZ_SHA, GITHUB_SHA } = process.env;
  if (REZ_SHA && GITHUB_SHA && REZ_SHA !== GITHUB_SHA)
    throw new Error(`the run is at ${GITHUB_SHA.slice(0, 7)} but the tested build is ${REZ_SHA.slice(0, 7)}`);
  const f = forge();
  const rel = await call(f, "GET", `${f.api}/releases/tags/${encodeURIComponent(tag)}`);
  if (!rel) throw new Error(`no release for ${tag}: the build stage hosts the files first`);
  const assets = rel.assets || [];
  const mAsset = assets.find((a) => a.name === "manifest.json");
  if (!mAsset) throw new Error(`the release ${tag} has no manifest.json`);
  const mRes = await download(f, mAsset.browser_download_url);
  if (!mRes.ok) throw new Error(`download of manifest.json answered ${mRes.status}`);
  const m = await mRes.json();
  for (const a of m.artifacts) {
    const asset = assets.find((x) => x.name === a.name);
    if (!asset) throw new Error(`the release ${tag} is missing ${a.name}`);
    const res = await download(f, asset.browser_download_url);
    if (!res.ok) throw new Error(`download of ${a.name} answered ${res.status}`);
    const h = createHash("sha256");
    for await (const chunk of res.body) h.update(chunk);
    const got = h.digest("hex");
    if (got !== a.sha256)
      throw new Error(`${a.name} on the release hashes to ${got.slice(0, 12)}, the manifest says ${String(a.sha256).slice(0, 12)}`);
  }
  if (rel.draft) await call(f, "PATCH", `${f.api}/releases/${rel.id}`, { draft: false });
  console.log(`published ${tag}: ${m.artifacts.length} file(s), sha256 verified`);
}

async function report(cfg) {
  const needs = process.env.NEEDS ? JSON.parse(process.env.NEEDS) : {};
  const { sha, ref, run } = runInfo();
  const stage = stageReached(needs);
  const jobs = {};
  for (const [k, v] of Object.entries(needs)) jobs[k] = v && v.result;
  const rep = { schema: 1, app: cfg.app, sha, ref, run, stage, jobs, at: new Date().toISOString() };
  fs.mkdirSync(OUT, { recursive: true });
  const file = path.join(OUT, "run-report.json");
  fs.writeFileSync(file, JSON.stringify(rep, null, 2) + "\n");
  console.log(`report: reached ${stage ?? "nothing"}; ${JSON.stringify(jobs)}`);
  const f = forge();
  const tagV = tagVersion(ref || "", cfg.app);
  if (tagV) {
    const tag = `${cfg.app}-v${tagV}`;
    const rel = await call(f, "GET", `${f.api}/releases/tags/${encodeURIComponent(tag)}`);
    if (rel) await uploadAsset(f, rel, "run-report.json", file);
    return;
  }
  try {
    await putPackage(f, cfg.app, sha ? sha.slice(0, 7) : "build", "run-report.json", file);
  } catch (e) {
    if (!e.message.startsWith("registry upload")) throw e;
    registryWarning(e);
  }
}

const COMMANDS = { version: async (cfg) => { checkVersion(cfg, false); }, manifest, host, release, report };

async function main() {
  const cfg = loadConfig();
  const cmd = process.argv[2];
  try {
    const run = Object.hasOwn(COMMANDS, cmd || "") ? COMMANDS[cmd] : null;
    if (!run) throw new Error(`unknown command '${cmd}' — version, manifest, host, release or report`);
    await run(cfg);
  } catch (e) {
    process.stderr.write(`ci.mjs ${cmd}: ${e.message}\n`);
    process.exit(1);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) await main();
)CIJS";
  // The view points at a literal with static storage, so it stays valid for the whole run and
  // callers need not copy it. In the written file, the last line runs main only when Node was
  // started on that file itself, which lets a test import the exported functions without running a
  // command. The script reads config.json from its own folder, not from the working directory, so
  // the two have to be placed side by side; ci-out and the artifact globs, by contrast, are
  // relative to the working directory.
  return kText;
}

}  // namespace rez::workflows
