// The two built-in Worker templates, fixed in the program.
#include "providers/worker_folders/config.hpp"

namespace rez::cloudflare {

namespace {

// Shared by both flavours. __name__ and __date__ are still placeholders here, and they sit inside
// JSON quotes, so the values put in must be valid there as they are. The main path has to stay
// equal to the source path listed in builtin_template, or wrangler finds no entry point. The
// nodejs_compat flag makes Node's built-in modules available to the Worker.
constexpr std::string_view kWrangler = R"({
  "name": "__name__",
  "main": "src/index.ts",
  "compatibility_date": "__date__",
  "compatibility_flags": ["nodejs_compat"],
  "observability": { "enabled": true },
  "workers_dev": true
}
)";

// A raw string ends at the first closing parenthesis followed directly by a double quote, so edits
// to this and the other embedded files must not contain that pair. The name lands in a comment and
// in a TypeScript string.
constexpr std::string_view kHonoIndex = R"(/**
 * __name__ — a Hono app on Cloudflare Workers, scaffolded by Rez.
 *
 * `wrangler deploy` from this directory publishes it; `wrangler dev` runs it
 * locally. Add routes below, and bindings in wrangler.jsonc (read them off
 * `c.env`).
 */
import { Hono } from "hono";

const app = new Hono();

app.get("/", (c) => c.json({ ok: true, name: "__name__" }));
app.get("/health", (c) => c.json({ status: "ok" }));

export default app;
)";

// Uses the Worker's module form with no library, which is why its package needs no runtime
// dependencies. env is typed unknown, so code that reads a binding has to give it a type first.
constexpr std::string_view kFetchIndex = R"(/**
 * __name__ — a plain Cloudflare Worker fetch handler, scaffolded by Rez.
 *
 * Nothing reaches a binding yet: add `r2_buckets`/`d1_databases`/`kv_namespaces`
 * to wrangler.jsonc and read them off `env`.
 */
export default {
  async fetch(request: Request, env: unknown): Promise<Response> {
    return Response.json({ ok: true, name: "__name__" });
  },
};
)";

// hono is a runtime dependency because the index imports it; wrangler is needed just for the
// scripts. The caret admits later releases of the same major version: ^4.13.7 takes 4.14.0 but not
// 5.0.0.
constexpr std::string_view kHonoPackage = R"({
  "name": "__name__",
  "private": true,
  "scripts": {
    "deploy": "wrangler deploy",
    "dev": "wrangler dev"
  },
  "dependencies": {
    "hono": "^4.13.7"
  },
  "devDependencies": {
    "wrangler": "^4.129.0"
  }
}
)";

// Keep the scripts and the wrangler range in step with the Hono package; they are separate copies.
constexpr std::string_view kFetchPackage = R"({
  "name": "__name__",
  "private": true,
  "scripts": {
    "deploy": "wrangler deploy",
    "dev": "wrangler dev"
  },
  "devDependencies": {
    "wrangler": "^4.129.0"
  }
}
)";

// The two jsx settings send JSX to Hono's own runtime instead of React's. noEmit leaves TypeScript
// to check types, since wrangler does the bundling.
constexpr std::string_view kHonoTsconfig = R"({
  "compilerOptions": {
    "target": "ES2022",
    "lib": ["ES2022"],
    "module": "ESNext",
    "moduleResolution": "bundler",
    "jsx": "react-jsx",
    "jsxImportSource": "hono/jsx",
    "strict": true,
    "skipLibCheck": true,
    "noEmit": true,
    "resolveJsonModule": true,
    "isolatedModules": true
  },
  "include": ["src"]
}
)";

// The same options as for Hono without the jsx pair, as this flavour has no JSX runtime installed.
constexpr std::string_view kFetchTsconfig = R"({
  "compilerOptions": {
    "target": "ES2022",
    "lib": ["ES2022"],
    "module": "ESNext",
    "moduleResolution": "bundler",
    "strict": true,
    "skipLibCheck": true,
    "noEmit": true,
    "resolveJsonModule": true,
    "isolatedModules": true
  },
  "include": ["src"]
}
)";

// .dev.vars is where wrangler reads local secrets from, so it must stay out of the repository
// along with installed packages and wrangler's working files.
constexpr std::string_view kGitignore = "node_modules\n.wrangler\n.dev.vars\n";

constexpr std::string_view kHonoReadme = R"(# __name__

A Hono app on Cloudflare Workers (https://hono.dev), scaffolded by Rez on __date__. Edit `src/index.ts`; the
Worker's Deploy button (or `npx wrangler deploy` from this folder) publishes it. Rez runs that as a tracked run
tab, which installs the dependencies on the first run.

Run it locally first with the Dev button (or `npm run dev` / `npx wrangler dev`): wrangler picks a local port and
prints it, and Rez's preview tab opens it.
)";

constexpr std::string_view kFetchReadme = R"(# __name__

A plain Cloudflare Worker (fetch handler), scaffolded by Rez on __date__. Edit `src/index.ts`; the Worker's Deploy
button (or `npx wrangler deploy` from this folder) publishes it. Rez runs that as a tracked run tab, which installs
the dependencies on the first run.

Run it locally first with the Dev button (or `npm run dev` / `npx wrangler dev`): wrangler picks a local port and
prints it, and Rez's preview tab opens it.
)";

}  // namespace

// Gives the six files of a flavour as relative paths with their texts, placeholders unfilled; it
// writes nothing. The name must match exactly, so "Hono" is refused.
Result<TemplateFiles> builtin_template(std::string_view flavour) {
  const bool hono = flavour == "hono";
  // Refusing unknown names first lets the choices below treat anything that is not hono as fetch.
  if (!hono && flavour != "fetch")
    return fail("unknown template '" + std::string(flavour) + "' \u2014 expected 'fetch' or 'hono'");
  return TemplateFiles{{"wrangler.jsonc", kWrangler},
                       {"src/index.ts", hono ? kHonoIndex : kFetchIndex},
                       {"package.json", hono ? kHonoPackage : kFetchPackage},
                       {"tsconfig.json", hono ? kHonoTsconfig : kFetchTsconfig},
                       {".gitignore", kGitignore},
                       {"README.md", hono ? kHonoReadme : kFetchReadme}};
}

}  // namespace rez::cloudflare
