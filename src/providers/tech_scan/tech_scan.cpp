/*
 * Scans a checked-out repository for at most one choice per layer, together with its package
 * scripts and a README summary. repo reads package.json once and asks has_dependency about it
 * through first_dependency, then first_file looks for toolchain and host files. Both helpers stop
 * at their first match, so the order of their tables and of the fallback calls is the order of
 * preference. Files that are absent or unreadable leave their part of the result empty.
 */
#include "providers/tech_scan/tech_scan.hpp"

#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/git/runner.hpp"

namespace rez::tech_scan {

namespace fs = std::filesystem;

bool url_allowed(std::string_view url) { return git::safe_clone_url(url); }

namespace {

// A package name and the choice it stands for; the key is compared whole, with no prefixes.
struct Marker {
  std::string_view key;
  std::string_view choice;
};

// The first package of the table the document depends on.
std::optional<ScanChoice> first_dependency(const json::Value& package, std::string_view layer,
                                           std::initializer_list<Marker> table) {
  for (const auto& m : table)
    if (has_dependency(package, m.key))
      return ScanChoice{std::string(layer), std::string(m.choice), "package.json depends on " + std::string(m.key)};
  return std::nullopt;
}

// Anything of that name counts, a directory or a link included, and a link counts even when its
// target is gone. Both tests are needed: an error other than not found gives a different type but
// sets ec.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The reason is given for the whole group of names and does not say which one was found.
std::optional<ScanChoice> first_file(const fs::path& folder, std::string_view layer,
                                     std::initializer_list<std::string_view> names, std::string_view choice,
                                     std::string_view why) {
  for (auto name : names)
    if (present(folder / name)) return ScanChoice{std::string(layer), std::string(choice), std::string(why)};
  return std::nullopt;
}

}  // namespace

// Only the key matters, not its version. Each level is checked to be an object before it is
// searched, so a malformed document gives false.
bool has_dependency(const json::Value& package, std::string_view name) {
  if (!package.is_object()) return false;
  for (const char* member : {"dependencies", "devDependencies"}) {
    const json::Value* deps = package.find(member);
    if (deps && deps->is_object() && deps->find(name)) return true;
  }
  return false;
}

// The lines "# Rez", "", "![logo](a.png)", "Scans code." and "Fast." give "Rez", a dash and "Scans
// code. Fast.".
std::optional<std::string> readme_summary(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // take_line also shortens text, which is what ends this loop. The lines are views into the
    // caller's text, which has to stay alive until the summary is built.
    auto line = text::take_line(text);
    lines.push_back(line);
  }
  std::size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with('#')) ++i;
  // No line starts with "#". The search does not trim, so an indented heading is not found; a
  // heading of any level is.
  if (i == lines.size()) return std::nullopt;
  std::string_view title = lines[i];
  while (title.starts_with('#')) title.remove_prefix(1);
  std::string summary(text::trim(title));
  ++i;
  while (i < lines.size()) {
    const auto t = text::trim(lines[i]);
    // "![" is an image and "[!" covers a badge, an image wrapped in a link as in "[![build]".
    // Blank lines are skipped as well.
    if (!t.empty() && !t.starts_with("![") && !t.starts_with("[!")) break;
    ++i;
  }
  std::string paragraph;
  for (; i < lines.size(); ++i) {
    const auto t = text::trim(lines[i]);
    // The first blank line ends the paragraph; its lines up to there are joined with single
    // spaces.
    if (t.empty()) break;
    if (!paragraph.empty()) paragraph += ' ';
    paragraph += t;
  }
  // A heading with no text after it stands alone, without the dash.
  if (!paragraph.empty()) summary += " \u2014 " + paragraph;
  return summary;
}

// Proposals come in a fixed order of layers: framework, server, styling, data, testing, runtime,
// hosting. A layer with no match is left out.
RepoScan repo(const fs::path& folder) {
  RepoScan out;
  json::Value package;
  // When the file cannot be read or parsed, package keeps its default value, and the package-based
  // steps below then find nothing.
  if (auto text = filesys::read_from(folder / "package.json", 0))
    if (auto parsed = json::parse(*text)) package = std::move(*parsed);
  const auto add = [&](std::optional<ScanChoice> c) {
    if (c) out.proposals.push_back(std::move(*c));
  };
  auto framework = first_dependency(package, "framework",
                                    {{"next", "Next.js"},
                                     {"@sveltejs/kit", "SvelteKit"},
                                     {"nuxt", "Nuxt"},
                                     {"astro", "Astro"},
                                     {"@remix-run/react", "Remix"},
                                     {"@tauri-apps/api", "Tauri"}});
  // The plain libraries are tried only when no full framework matched, so a package with both next
  // and react gives Next.js alone.
  if (!framework)
    framework = first_dependency(package, "framework", {{"react", "React"}, {"vue", "Vue"}, {"svelte", "Svelte"}});
  add(std::move(framework));
  add(first_dependency(package, "server", {{"hono", "Hono"}, {"express", "Express"}, {"fastify", "Fastify"}}));
  add(first_dependency(package, "styling", {{"tailwindcss", "Tailwind CSS"}}));
  add(first_dependency(package, "data",
                       {{"prisma", "Prisma"},
                        {"drizzle-orm", "Drizzle"},
                        {"mongoose", "MongoDB (mongoose)"},
                        {"pg", "Postgres (pg)"},
                        {"convex", "Convex"}}));
  add(first_dependency(package, "testing", {{"vitest", "Vitest"}, {"jest", "Jest"}, {"@playwright/test", "Playwright"}}));
  // Scripts are copied in the order of this list, not of the file, and only when their value is a
  // string.
  if (const json::Value* scripts = package.is_object() ? package.find("scripts") : nullptr;
      scripts && scripts->is_object())
    for (const char* name : {"dev", "test", "build", "deploy"})
      if (const json::Value* v = scripts->find(name); v && v->is_string()) out.commands.push_back(name, *v);
  // One runtime is chosen, in the order Rust, Go, Python, Node. A repository with both Cargo.toml
  // and package.json is Rust.
  auto runtime = first_file(folder, "runtime", {"Cargo.toml"}, "Rust", "the repository has a Cargo.toml");
  if (!runtime) runtime = first_file(folder, "runtime", {"go.mod"}, "Go", "the repository has a go.mod");
  if (!runtime)
    runtime = first_file(folder, "runtime", {"pyproject.toml", "requirements.txt"}, "Python",
                         "the repository has a pyproject.toml/requirements.txt");
  // Node comes last so that its reason, that no other toolchain manifest exists, holds whenever it
  // is given.
  if (!runtime)
    runtime = first_file(folder, "runtime", {"package.json"}, "Node",
                         "the repository has a package.json and no other toolchain manifest");
  add(std::move(runtime));
  // The same first-match chain: a wrangler config wins over vercel.json, and that over
  // netlify.toml.
  auto hosting = first_file(folder, "hosting", {"wrangler.toml", "wrangler.json", "wrangler.jsonc"}, "Cloudflare",
                            "the repository has a wrangler config");
  if (!hosting) hosting = first_file(folder, "hosting", {"vercel.json"}, "Vercel", "the repository has a vercel.json");
  if (!hosting)
    hosting = first_file(folder, "hosting", {"netlify.toml"}, "Netlify", "the repository has a netlify.toml");
  add(std::move(hosting));
  // The bytes are made valid UTF-8 before they are split. readme_summary returns its own string,
  // so nothing points into the README text afterwards.
  if (auto readme = filesys::read_from(folder / "README.md", 0)) out.summary = readme_summary(text::lossy_utf8(*readme));
  return out;
}

}  // namespace rez::tech_scan

namespace rez::tech_scan {

// No field is marked defaulted, unlike record in the scan request bodies. The record is built
// once, on the first call.
const json::Record<ScanChoice>& ScanChoice::json_record() {
  static const auto r = json::record<ScanChoice>("ScanChoice", json::field("layer", &ScanChoice::layer),
                                                 json::field("choice", &ScanChoice::choice),
                                                 json::field("why", &ScanChoice::why));
  return r;
}

}  // namespace rez::tech_scan

REZ_JSON_RECORD(rez::tech_scan::ScanChoice);
