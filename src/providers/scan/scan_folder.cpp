/*
 * Finds the technologies of a source folder by looking for known names in its manifests and for
 * known host files. scan_folder passes one Collector through scan_package_json and then
 * scan_other_manifests, and both add findings to it. The Collector keeps the first finding of each
 * layer and choice, so the order of the scanners and of their tables decides both the order of the
 * result and which evidence is kept. Manifests are read through read_small, which refuses links
 * and large files. What cannot be read or parsed adds no finding and raises no error.
 */
#include "providers/scan/scan_folder.hpp"

#include <fstream>
#include <optional>
#include <tuple>
#include <sstream>
#include <string_view>
#include <system_error>

#include "base/json/parse.hpp"

namespace rez::scan {

// Works on copies, so the scan stays usable afterwards. An empty scan still writes the key, as
// {"technologies":[]}.
json::Value FolderScan::to_json() const {
  json::Array list;
  for (const auto& f : technologies) {
    json::Object o;
    o.push_back("layer", f.layer);
    o.push_back("choice", f.choice);
    o.push_back("evidence", f.evidence);
    list.emplace_back(std::move(o));
  }
  json::Object out;
  out.push_back("technologies", std::move(list));
  return json::Value(std::move(out));
}

namespace {

namespace fs = std::filesystem;

// A manifest larger than this is not a manifest.
constexpr std::uintmax_t kMaxManifest = 4 * 1024 * 1024;

// A plain file of the folder itself: a symbolic link (a cloned repository
// may carry one pointing anywhere on this machine) is not followed.
bool plain_file(const fs::path& p) {
  // symlink_status looks at the link itself, where status would follow it. Only the last part of
  // the path is covered: a link among the parent directories is still followed. A path that does
  // not exist is simply not regular, so no separate check is needed.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Gives the whole file, or none when it is not a plain file, is too large or cannot be opened. An
// empty file gives an empty string, not none, so it still counts as present.
std::optional<std::string> read_small(const fs::path& p) {
  std::error_code ec;
  // A file of exactly 4194304 bytes is read and one byte more is refused. file_size must run
  // before ec is tested, since it is what sets ec.
  if (!plain_file(p) || fs::file_size(p, ec) > kMaxManifest || ec) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The trailing slash alone makes a prefix: "@clerk/" matches "@clerk/clerk-react", but "vue" does
// not match "vue-router".
struct Rule {
  std::string_view package;  // exact name, or a prefix ending in "/"
  std::string_view layer;
  std::string_view choice;
};

// npm packages and what they say about the stack, most specific first.
constexpr Rule kNpm[] = {
    {"next", "framework", "Next.js"},
    {"@tanstack/react-start", "framework", "TanStack Start"},
    {"@tanstack/start", "framework", "TanStack Start"},
    {"astro", "framework", "Astro"},
    {"@sveltejs/kit", "framework", "SvelteKit"},
    {"nuxt", "framework", "Nuxt"},
    {"@tauri-apps/api", "framework", "Tauri"},
    {"@tauri-apps/cli", "framework", "Tauri"},
    {"electron", "framework", "Electron"},
    {"vue", "framework", "Vue"},
    {"svelte", "framework", "Svelte"},
    {"react", "framework", "React"},
    {"react-router", "routing", "React Router"},
    {"react-router-dom", "routing", "React Router"},
    {"@tanstack/react-router", "routing", "TanStack Router"},
    {"hono", "api", "Hono"},
    {"express", "api", "Express"},
    {"fastify", "api", "Fastify"},
    {"@trpc/server", "api", "tRPC"},
    {"graphql", "api", "GraphQL"},
    {"tailwindcss", "styling", "Tailwind CSS"},
    {"@mui/material", "styling", "Material UI"},
    {"antd", "styling", "Ant Design"},
    {"@mantine/core", "styling", "Mantine"},
    {"@radix-ui/", "styling", "Radix UI"},
    {"styled-components", "styling", "styled-components"},
    {"drizzle-orm", "orm", "Drizzle"},
    {"@prisma/client", "orm", "Prisma"},
    {"prisma", "orm", "Prisma"},
    {"pg", "database", "Postgres"},
    {"postgres", "database", "Postgres"},
    {"better-sqlite3", "database", "SQLite"},
    {"@libsql/client", "database", "SQLite"},
    {"mongodb", "database", "MongoDB"},
    {"mongoose", "database", "MongoDB"},
    {"@supabase/supabase-js", "database", "Supabase"},
    {"convex", "database", "Convex"},
    {"zustand", "state", "Zustand"},
    {"@tanstack/react-query", "state", "TanStack Query"},
    {"redux", "state", "Redux"},
    {"@reduxjs/toolkit", "state", "Redux"},
    {"better-auth", "auth", "Better Auth"},
    {"@convex-dev/auth", "auth", "Convex Auth"},
    {"next-auth", "auth", "Auth.js"},
    {"@auth/core", "auth", "Auth.js"},
    {"@clerk/", "auth", "Clerk"},
    {"firebase", "auth", "Firebase"},
    {"@azure/msal-browser", "auth", "MSAL"},
    {"vitest", "testing", "Vitest"},
    {"jest", "testing", "Jest"},
    {"@playwright/test", "testing", "Playwright"},
    {"cypress", "testing", "Cypress"},
    {"wrangler", "hosting", "Cloudflare Workers"},
    {"vercel", "hosting", "Vercel"},
};

// Gathers findings in the order they arrive. A layer may hold several choices, but the same layer
// and choice are held once.
class Collector {
 public:
  // A repeat is dropped along with its evidence. With wrangler in package.json and a wrangler.toml
  // beside it, Cloudflare Workers is listed once, with the package as evidence.
  void add(std::string_view layer, std::string_view choice, std::string evidence) {
    for (const auto& f : out_.technologies)
      if (f.layer == layer && f.choice == choice) return;
    out_.technologies.push_back(Finding{std::string(layer), std::string(choice), std::move(evidence)});
  }
  // Looks at the choice alone, whatever its layer.
  bool has(std::string_view choice) const {
    for (const auto& f : out_.technologies)
      if (f.choice == choice) return true;
    return false;
  }
  // Moves the findings out, so it is meant as the last call on a Collector.
  FolderScan take() { return std::move(out_); }

 private:
  FolderScan out_;
};

// Compares package names from four dependency sections with kNpm. Findings follow the order of the
// table, not of the manifest, and versions are ignored.
void scan_package_json(const fs::path& folder, Collector& c) {
  auto text = read_small(folder / "package.json");
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return;
  std::vector<std::string> names;
  for (const char* section : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"})
    if (const json::Value* deps = doc->find(section))
      if (const json::Object* o = deps->get_object())
        for (const auto& [name, _] : *o) names.push_back(name);
  // Returns the name that matched, not the pattern, so evidence for "@clerk/" can say
  // "@clerk/clerk-react". The pointer goes into names, which must not change while it is in use.
  auto depends = [&](std::string_view pkg) {
    for (const auto& n : names)
      if (pkg.ends_with('/') ? std::string_view(n).starts_with(pkg) : n == pkg) return &n;
    return static_cast<const std::string*>(nullptr);
  };
  // React with Vite is one front-end choice of its own.
  if (depends("react") && depends("vite") && !depends("next"))
    c.add("framework", "Vite + React", "package.json depends on react and vite");
  for (const auto& r : kNpm) {
    // The combined choice was added above, before the table is walked, so that plain React is not
    // listed beside it.
    if (r.choice == "React" && c.has("Vite + React")) continue;
    if (const std::string* n = depends(r.package)) c.add(r.layer, r.choice, "package.json depends on " + *n);
  }
  // Checked after the table, so TypeScript follows the other npm findings.
  if (names.size() && depends("typescript")) c.add("language", "TypeScript", "package.json depends on typescript");
}

// A case-sensitive search of the raw text. The manifest is not parsed, so where the word stands
// makes no difference.
bool mentions(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// Covers the manifests other than package.json and then the host files. Each check stands alone,
// so a folder with both go.mod and Cargo.toml yields two languages.
void scan_other_manifests(const fs::path& folder, Collector& c) {
  if (auto t = read_small(folder / "pubspec.yaml")) {
    c.add("language", "Dart", "pubspec.yaml present");
    if (mentions(*t, "flutter:")) c.add("framework", "Flutter", "pubspec.yaml depends on flutter");
    if (mentions(*t, "supabase_flutter")) c.add("database", "Supabase", "pubspec.yaml depends on supabase_flutter");
    if (mentions(*t, "firebase_auth")) c.add("auth", "Firebase", "pubspec.yaml depends on firebase_auth");
    if (mentions(*t, "go_router")) c.add("routing", "go_router", "pubspec.yaml depends on go_router");
  }
  std::error_code ec;
  // plain_file checks only the last part of a path, so a linked src-tauri would lead the scan out
  // of the folder. The directory itself is therefore checked before its Cargo.toml is read.
  const bool tauri_dir = fs::symlink_status(folder / "src-tauri", ec).type() == fs::file_type::directory;
  for (const fs::path& cargo : {folder / "Cargo.toml", folder / "src-tauri" / "Cargo.toml"}) {
    if (cargo.parent_path() != folder && !tauri_dir) continue;
    if (auto t = read_small(cargo)) {
      // The path within the folder tells the two manifests apart in the evidence: "Cargo.toml" or
      // "src-tauri/Cargo.toml".
      std::string rel = cargo.lexically_relative(folder).generic_string();
      c.add("language", "Rust", rel + " present");
      if (mentions(*t, "tauri")) c.add("framework", "Tauri", rel + " depends on tauri");
      if (mentions(*t, "axum")) c.add("api", "Axum", rel + " depends on axum");
    }
  }
  if (read_small(folder / "go.mod")) c.add("language", "Go", "go.mod present");
  for (const char* py : {"pyproject.toml", "requirements.txt"}) {
    if (auto t = read_small(folder / py)) {
      c.add("language", "Python", std::string(py) + " present");
      // The words are tested one by one, so a file naming both django and fastapi gives two api
      // findings.
      for (auto [word, choice] : {std::pair<std::string_view, std::string_view>{"django", "Django"},
                                  {"fastapi", "FastAPI"},
                                  {"flask", "Flask"}})
        if (mentions(*t, word)) c.add("api", choice, std::string(py) + " depends on " + std::string(word));
    }
  }
  // These files count by being there and are never opened, so the size limit does not apply to
  // them.
  for (auto [file, layer, choice] :
       {std::tuple<const char*, const char*, const char*>{"wrangler.toml", "hosting", "Cloudflare Workers"},
        {"wrangler.json", "hosting", "Cloudflare Workers"},
        {"wrangler.jsonc", "hosting", "Cloudflare Workers"},
        {"vercel.json", "hosting", "Vercel"},
        {"netlify.toml", "hosting", "Netlify"},
        {"fly.toml", "hosting", "Fly.io"},
        {"Dockerfile", "hosting", "Docker"}})
    if (plain_file(folder / file)) c.add(layer, choice, std::string(file) + " present");
}

}  // namespace

// package.json goes first, so its evidence is kept when another file shows the same choice.
FolderScan scan_folder(const fs::path& folder) {
  Collector c;
  scan_package_json(folder, c);
  scan_other_manifests(folder, c);
  return c.take();
}

}  // namespace rez::scan
