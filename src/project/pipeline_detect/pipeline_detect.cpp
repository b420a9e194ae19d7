/*
 * Works out a project's release setup from the files in its folder, then turns the result into
 * shell lines. Detection tests which marker files exist, parses two JSON manifests once each, and
 * fills every field independently, so a missing or broken manifest leaves its fields empty without
 * stopping the others. The install lines are built from the detected manager and lock state, and
 * the template lookup runs the same detection and keeps only the kind's name.
 */
#include "project/pipeline_detect/pipeline_detect.hpp"

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "files/run_scripts/discover.hpp"

namespace rez::pipeline_detect {

namespace fs = std::filesystem;

namespace {

// A file or a folder.
bool pipeline_detect_exists(const fs::path& p) {
  // The error-code overload does not throw on a file system error; such a path counts as absent.
  std::error_code ec;
  return fs::exists(p, ec);
}

// A manifest that reads and parses as JSON; none otherwise.
std::optional<json::Value> pipeline_detect_json(const fs::path& p) {
  auto text = run_scripts::read_manifest(p);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The pointer leads into `doc`, so the document must outlive it. A missing document and one that
// is not an object both give null.
const json::Value* pipeline_detect_member(const std::optional<json::Value>& doc, std::string_view key) {
  return doc && doc->is_object() ? doc->find(key) : nullptr;
}

// The package part of a name (after its last "/"), lower-cased, with "_",
// spaces and "." made "-"; kept only when it is an application id.
std::optional<std::string> pipeline_detect_app(const std::string& name) {
  // "@acme/My_App.web" becomes "my-app-web", while "app_" becomes "app-" and is dropped for its
  // final hyphen.
  const auto slash = name.rfind('/');
  std::string id = text::to_lower(slash == std::string::npos ? name : name.substr(slash + 1));
  for (char& c : id)
    if (c == '_' || c == ' ' || c == '.') c = '-';
  if (!is_app_id(id)) return std::nullopt;
  return id;
}

}  // namespace

// The enum value is the index, so a new kind needs its name at the same position in the array.
std::string_view kind_name(Kind k) { return kKindNames[static_cast<std::size_t>(k)]; }

bool is_app_id(std::string_view id) {
  // Emptiness is tested first because front() and back() need at least one character.
  if (id.empty() || id.size() > 32 || !(id.front() >= 'a' && id.front() <= 'z') || id.back() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Detected detect(const fs::path& folder) {
  Detected d;
  // The first lock file found names the manager; a bare package.json is npm's.
  static constexpr std::pair<const char*, const char*> kManagers[] = {
      {"pnpm-lock.yaml", "pnpm"},  {"yarn.lock", "yarn"},   {"bun.lockb", "bun"},
      {"bun.lock", "bun"},         {"package-lock.json", "npm"}, {"package.json", "npm"}};
  // Table order is the priority, and package.json must stay last or it would hide npm's lock file.
  // Only existence counts, so an unparsable package.json still names npm.
  for (const auto& [file, manager] : kManagers)
    if (pipeline_detect_exists(folder / file)) {
      d.package_manager = manager;
      break;
    }
  const auto package = pipeline_detect_json(folder / "package.json");
  const auto tauri = pipeline_detect_json(folder / "src-tauri" / "tauri.conf.json");
  if (const json::Value* s = pipeline_detect_member(package, "scripts"); s && s->is_object())
    for (const auto& [name, _] : s->as_object()) d.scripts.push_back(name);

  // Tested from the most specific mark to the least: an Android project may also have a Tauri
  // configuration, and almost any of these may have a package.json. The last two manifests count
  // only if they parsed.
  if (pipeline_detect_exists(folder / "src-tauri" / "gen" / "android") ||
      pipeline_detect_exists(folder / "scripts" / "android-apk.mjs"))
    d.kind = Kind::TauriAndroid;
  else if (tauri)
    d.kind = Kind::TauriDesktop;
  else if (pipeline_detect_exists(folder / "wrangler.jsonc") || pipeline_detect_exists(folder / "wrangler.toml") ||
           pipeline_detect_exists(folder / "wrangler.json"))
    d.kind = Kind::WorkerWeb;
  else if (package)
    d.kind = Kind::Library;

  if (const json::Value* n = pipeline_detect_member(package, "name"); n && n->is_string())
    d.app = pipeline_detect_app(n->as_string());
  // A version that is not a string is passed over, so package.json can still supply the place.
  if (const json::Value* v = pipeline_detect_member(tauri, "version"); v && v->is_string())
    d.version_file = VersionRef{"src-tauri/tauri.conf.json", "version"};
  else if (const json::Value* pv = pipeline_detect_member(package, "version"); pv && pv->is_string())
    d.version_file = VersionRef{"package.json", "version"};

  // pnpm, yarn and bun were found by their lock file.
  d.locked = d.package_manager && *d.package_manager != "npm" ? true : pipeline_detect_exists(folder / "package-lock.json");
  return d;
}

std::vector<std::string> install_lines(const Detected& d) {
  // Without a detected manager the pnpm lines are used.
  const std::string pm = d.package_manager.value_or("pnpm");
  if (pm == "yarn") return {"yarn install --frozen-lockfile"};
  if (pm == "bun") return {"bun install --frozen-lockfile"};
  if (pm == "npm") return {d.locked ? "npm ci" : "npm install"};
  return {"corepack enable", "pnpm install --frozen-lockfile"};
}

std::string run_script_line(std::string_view package_manager, std::string_view script) {
  const std::string s(script);
  if (package_manager == "pnpm") return "pnpm run " + s;
  if (package_manager == "yarn") return "yarn " + s;
  if (package_manager == "bun") return "bun run " + s;
  return "npm run " + s;
}

}  // namespace rez::pipeline_detect

namespace rez::pipeline {

std::optional<std::string> detect_template(const std::filesystem::path& folder) {
  const auto kind = pipeline_detect::detect(folder).kind;
  if (!kind) return std::nullopt;
  return std::string(pipeline_detect::kind_name(*kind));
}

}  // namespace rez::pipeline
