// The technology knowledge base that ships inside the service: a JSON array
// of entries in the same form as the user's override file.
#include "local/tech_kb/tech_kb.hpp"

namespace rez::tech_kb {

std::string_view builtin_document() {
  static constexpr std::string_view doc = R"json([
  {
    "id": "nextjs",
    "label": "Next.js",
    "layer": "framework",
    "tags": ["react", "ssr", "fullstack", "typescript"],
    "summary": "A React framework with file-based routing, server rendering and server actions in one project. Take it when pages need to be rendered on the server for search engines or first-load speed, or when the frontend and a thin backend should live in one codebase.",
    "docs": [{"label": "Docs", "url": "https://nextjs.org/docs"}],
    "goodFor": ["web"],
    "stage": ["prototype", "production"],
    "companions": [
      {"layer": "styling", "choice": "Tailwind CSS", "why": "the styling the framework's own starters use"},
      {"layer": "data", "choice": "Drizzle", "why": "typed SQL that runs in server components and route handlers"}
    ]
  },
  {
    "id": "vite-react-ts",
    "label": "Vite + React (TypeScript)",
    "layer": "framework",
    "tags": ["react", "spa", "vite", "typescript"],
    "summary": "A single-page React application built with Vite and written in TypeScript: instant dev server, small production bundles and no server of its own. Take it for dashboards, tools and any app whose pages do not need server rendering.",
    "docs": [{"label": "Docs", "url": "https://vite.dev/guide/"}],
    "goodFor": ["web"],
    "stage": ["prototype", "production"],
    "companions": [
      {"layer": "styling", "choice": "Tailwind CSS", "why": "utility classes with a Vite plugin and no extra build step"},
      {"layer": "state", "choice": "Zustand", "why": "small shared client state without providers"},
      {"layer": "routing", "choice": "React Router", "why": "client-side routes for a single-page app"}
    ]
  },
  {
    "id": "tauri",
    "label": "Tauri",
    "layer": "framework",
    "tags": ["desktop", "mobile", "rust", "webview"],
    "summary": "A cross-platform shell that wraps a web front end in the operating system's own web view, with a Rust core for native work. Take it for desktop (and mobile) apps that should stay small and start fast; the front end is any web framework, usually React with Vite.",
    "docs": [{"label": "Docs", "url": "https://v2.tauri.app/start/"}],
    "goodFor": ["cross-platform"],
    "crossZevireruStack": ["tauri"],
    "companions": [
      {"layer": "state", "choice": "Zustand", "why": "client state that survives window reloads when persisted"},
      {"layer": "api", "choice": "Tauri commands", "why": "typed calls from the web front end into the Rust core"}
    ]
  },
  {
    "id": "electron",
    "label": "Electron",
    "layer": "framework",
    "tags": ["desktop", "node", "chromium"],
    "summary": "A desktop shell that ships its own Chromium and Node.js beside a web front end. Take it when the app needs the same rendering on every platform or leans on Node.js libraries; expect larger installers than a system web view shell.",
    "docs": [{"label": "Docs", "url": "https://www.electronjs.org/docs/latest"}],
    "goodFor": ["cross-platform"],
    "crossZevireruStack": ["electron"],
    "companions": [
      {"layer": "state", "choice": "Zustand", "why": "one store shared by the renderer's windows"}
    ]
  },
  {
    "id": "cloudflare-pipeline",
    "label": "Cloudflare (REZ's built-in pipeline)",
    "layer": "hosting",
    "tags": ["cloudflare", "workers", "edge", "d1"],
    "summary": "Workers, static assets, D1 databases and R2 storage on Cloudflare, deployed by the workbench's own release pipeline. Take it when the app should go live without setting up a hosting account of its own elsewhere.",
    "docs": [{"label": "Docs", "url": "https://developers.cloudflare.com/workers/"}],
    "goodFor": ["web"],
    "deployment": ["rez-cloudflare"],
    "companions": [
      {"layer": "api", "choice": "Hono", "why": "a small router made for Workers"},
      {"layer": "data", "choice": "D1 through Drizzle", "why": "the database the pipeline provisions, with typed queries"}
    ]
  },
  {
    "id": "vercel",
    "label": "Vercel",
    "layer": "hosting",
    "tags": ["serverless", "nextjs", "preview-deploys"],
    "summary": "Managed hosting with preview deployments for every branch and first-class Next.js support. Take it when the project is a Next.js app and a Vercel account is already in use.",
    "docs": [{"label": "Docs", "url": "https://vercel.com/docs"}],
    "deployment": ["external"]
  },
  {
    "id": "fly-io",
    "label": "Fly.io",
    "layer": "hosting",
    "tags": ["containers", "vm", "regions"],
    "summary": "Runs Docker images as small virtual machines close to users, with volumes and private networking. Take it for long-running servers, websockets or anything that does not fit a serverless function.",
    "docs": [{"label": "Docs", "url": "https://fly.io/docs/"}],
    "deployment": ["external"]
  },
  {
    "id": "authjs",
    "label": "Auth.js (NextAuth)",
    "layer": "auth",
    "tags": ["oauth", "sessions", "nextjs", "open-source"],
    "summary": "Open-source sign-in for JavaScript servers: OAuth providers, email links and credentials, with sessions kept in your own database. Take it when accounts should stay in the app's own data and no hosted identity service is wanted.",
    "docs": [{"label": "Docs", "url": "https://authjs.dev/getting-started"}],
    "needsAccounts": true
  },
  {
    "id": "clerk",
    "label": "Clerk",
    "layer": "auth",
    "tags": ["hosted", "react", "organizations"],
    "summary": "Hosted user management with ready-made sign-in components, organisations and multi-factor sign-in. Take it when accounts should work on day one and a paid hosted service is acceptable.",
    "docs": [{"label": "Docs", "url": "https://clerk.com/docs"}],
    "needsAccounts": true
  },
  {
    "id": "native-keychain-auth",
    "label": "OS keychain + your own token issuer",
    "layer": "auth",
    "tags": ["desktop", "keychain", "tokens"],
    "summary": "A desktop pattern: the app signs the person in against your own backend once and keeps the refresh token in the operating system's keychain. Take it for desktop apps that talk to one backend and must not store secrets in plain files."
  },
  {
    "id": "firebase-auth",
    "label": "Firebase Authentication",
    "layer": "auth",
    "tags": ["google", "mobile", "flutter", "hosted"],
    "summary": "Google's hosted sign-in with email, phone and social providers and SDKs for web, Android, iOS and Flutter. Take it for mobile-first apps or when the project already uses Firebase.",
    "docs": [{"label": "Docs", "url": "https://firebase.google.com/docs/auth"}],
    "needsAccounts": true
  },
  {
    "id": "msal",
    "label": "Microsoft Authentication Library (MSAL)",
    "layer": "auth",
    "tags": ["microsoft", "entra-id", "enterprise", "oauth"],
    "summary": "Microsoft's libraries for signing people in with Entra ID (work and school accounts) and personal Microsoft accounts, and for calling Microsoft Graph. Take it for internal tools of organisations that run on Microsoft 365.",
    "docs": [{"label": "Docs", "url": "https://learn.microsoft.com/en-us/entra/identity-platform/msal-overview"}]
  },
  {
    "id": "tailwindcss",
    "label": "Tailwind CSS",
    "layer": "styling",
    "tags": ["css", "utility-first", "design-tokens"],
    "summary": "Utility-first CSS: styles are composed from small classes in the markup and the unused ones are dropped at build time. Take it for most web front ends; brand colours and spacing live in one theme.",
    "docs": [{"label": "Docs", "url": "https://tailwindcss.com/docs"}]
  },
  {
    "id": "shadcn-ui",
    "label": "shadcn/ui",
    "layer": "styling",
    "tags": ["react", "components", "radix", "tailwind"],
    "summary": "Accessible React components built on Radix primitives and Tailwind CSS, copied into the project as source files rather than installed as a package. Take it when the app needs a full component set that stays fully editable.",
    "docs": [{"label": "Docs", "url": "https://ui.shadcn.com/docs"}]
  },
  {
    "id": "postgres",
    "label": "Postgres",
    "layer": "data",
    "tags": ["sql", "relational", "server"],
    "summary": "The open-source relational database server: transactions, rich types, JSON columns and full-text search. Take it for production data shared by several services or users.",
    "docs": [{"label": "Docs", "url": "https://www.postgresql.org/docs/"}],
    "stage": ["production"]
  },
  {
    "id": "sqlite",
    "label": "SQLite",
    "layer": "data",
    "tags": ["sql", "embedded", "file"],
    "summary": "A whole SQL database in one file, embedded in the app with no server to run. Take it for prototypes, desktop and mobile apps, and single-machine tools; D1 speaks the same dialect.",
    "docs": [{"label": "Docs", "url": "https://www.sqlite.org/docs.html"}],
    "stage": ["prototype"]
  },
  {
    "id": "drizzle",
    "label": "Drizzle",
    "layer": "data",
    "tags": ["orm", "typescript", "migrations", "sql"],
    "summary": "A TypeScript ORM that reads like SQL, with schema files, generated migrations and drivers for Postgres, SQLite and D1. Take it when queries should be typed without hiding the SQL.",
    "docs": [{"label": "Docs", "url": "https://orm.drizzle.team/docs/overview"}]
  },
  {
    "id": "supabase",
    "label": "Supabase",
    "layer": "data",
    "tags": ["postgres", "auth", "realtime", "hosted"],
    "summary": "Hosted Postgres with sign-in, file storage, realtime subscriptions and edge functions, usable straight from the browser through row level security. Take it when a backend is needed quickly and the data is relational.",
    "docs": [{"label": "Docs", "url": "https://supabase.com/docs"}]
  },
  {
    "id": "convex",
    "label": "Convex",
    "layer": "data",
    "tags": ["reactive", "typescript", "backend", "realtime"],
    "summary": "A reactive backend: database, server functions and subscriptions written in TypeScript, so every client sees changes as they happen. Take it for collaborative or live apps; it can run self-hosted.",
    "docs": [{"label": "Docs", "url": "https://docs.convex.dev/"}],
    "goodFor": ["web", "cross-platform"]
  },
  {
    "id": "flutter",
    "label": "Flutter",
    "layer": "framework",
    "tags": ["dart", "mobile", "desktop", "web"],
    "summary": "Google's UI toolkit: one Dart codebase drawn by its own renderer on Android, iOS, web and desktop. Take it for mobile-first apps that need the same look on every platform.",
    "docs": [{"label": "Docs", "url": "https://docs.flutter.dev/"}],
    "goodFor": ["cross-platform"],
    "companions": [
      {"layer": "data", "choice": "Supabase", "why": "hosted Postgres and sign-in with a first-party Dart client"},
      {"layer": "routing", "choice": "go_router", "why": "declarative routes and deep links on every platform"}
    ]
  },
  {
    "id": "zustand",
    "label": "Zustand",
    "layer": "state",
    "tags": ["react", "store", "hooks"],
    "summary": "A small React state library: stores are plain hooks, with no providers or reducers to write. Take it for shared client state; server data is better kept in a query cache.",
    "docs": [{"label": "Docs", "url": "https://zustand.docs.pmnd.rs/"}]
  },
  {
    "id": "vitest",
    "label": "Vitest",
    "layer": "testing",
    "tags": ["unit", "vite", "typescript"],
    "summary": "A unit test runner that reuses the project's Vite configuration, with a Jest-compatible API and watch mode. Take it for every Vite or TypeScript project.",
    "docs": [{"label": "Docs", "url": "https://vitest.dev/guide/"}]
  },
  {
    "id": "playwright",
    "label": "Playwright",
    "layer": "testing",
    "tags": ["e2e", "browser", "chromium", "firefox", "webkit"],
    "summary": "End-to-end tests that drive Chromium, Firefox and WebKit like a person would, with auto-waiting and traces of failed runs. Take it to check the main user journeys before a release.",
    "docs": [{"label": "Docs", "url": "https://playwright.dev/docs/intro"}]
  }
]
)json";
  return doc;
}

}  // namespace rez::tech_kb
