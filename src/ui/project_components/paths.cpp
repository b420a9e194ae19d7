// The error of the routes, and the path, import and hash tools they share.
#include <algorithm>
#include <array>
#include <re2/re2.h>
#include <system_error>

#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {

ComponentsError bad_request(std::string sentence) { return ComponentsError{std::move(sentence), std::nullopt, 400}; }

ComponentsError unprocessable(std::string sentence, json::Object details) {
  return ComponentsError{std::move(sentence), std::move(details), 422};
}

ComponentsError failure(std::uint16_t status, std::string sentence, std::optional<json::Object> details) {
  return ComponentsError{std::move(sentence), std::move(details), status};
}

std::string did_you_mean(const std::optional<std::string>& near) {
  return near ? "; did you mean '" + *near + "'?" : std::string();
}

// `detail` continues a sentence that begins with "package.json", so it should start with a verb,
// such as "is not valid JSON".
ComponentsError package_json_error(std::string_view detail) {
  return unprocessable("package.json " + std::string(detail) +
                           "; REZ will not rewrite it. Fix it, then add the component again",
                       json::Object{{"file", json::Value("package.json")}});
}

// Details are set after the message, so a detail named `error` replaces it. A status that is not
// three digits, such as 0 or 1000, is answered as 500.
std::pair<json::Object, std::uint16_t> error_reply(const ComponentsError& e) {
  json::Object body;
  body.set("error", json::Value(e.message));
  if (e.details)
    for (const auto& [key, value] : e.details->members()) body.set(key, value);
  const std::uint16_t status = e.status >= 100 && e.status <= 999 ? e.status : 500;
  return {std::move(body), status};
}

// ---------------------------------------------------------------- paths

const std::vector<std::string_view>& stories_suffixes() {
  static const std::vector<std::string_view> s{".stories.tsx", ".stories.ts", ".stories.jsx", ".stories.js",
                                               ".stories.mjs"};
  return s;
}

// The returned view points at the static suffix table, not at `file_name`, so it stays valid after
// the argument is gone.
std::optional<std::string_view> stories_suffix(std::string_view file_name) {
  for (auto s : stories_suffixes())
    if (file_name.ends_with(s)) return s;
  return std::nullopt;
}

std::string before_last_slash(std::string_view text) {
  auto at = text.rfind('/');
  return at == std::string_view::npos ? std::string() : std::string(text.substr(0, at));
}

namespace {

// Keeps empty parts: `a//b` gives `a`, an empty part and `b`, and an empty path gives one empty
// part. Callers rely on this to spot doubled or trailing slashes, and to read parts[0] without
// checking the size.
std::vector<std::string_view> split_slash(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = path.find('/', start);
    parts.push_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

constexpr std::array<std::string_view, 14> kSkippedFolders{
    ".git", "node_modules", "target", "dist", "build", ".next", ".venv", "vendor", ".rez", ".worktrees",
    ".cache", "coverage", "storybook-static", ".turbo"};

}  // namespace

// Works on the text alone and never looks at the disk, so symbolic links are not resolved.
// `Card/../Button/./Button` becomes `Button/Button`. Leading slashes are dropped, so the result is
// always relative. An empty string is a success and means the root itself; nullopt means the path
// climbs above it.
std::optional<std::string> normalize_relative(std::string_view path) {
  std::vector<std::string_view> kept;
  for (auto part : split_slash(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (auto part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// `file` is the importing file, not its folder: `src/a/B.tsx` with `./c` gives `src/a/c`. For a
// file at the root the joined text starts with a slash, which normalize_relative drops.
std::optional<std::string> resolve_in_folder(std::string_view file, std::string_view specifier) {
  return normalize_relative(before_last_slash(file) + "/" + std::string(specifier));
}

bool is_story_path(std::string_view path) {
  auto last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (!stories_suffix(last)) return false;
  // Ten slashes pass and eleven do not, so a story may lie at most ten folders deep.
  if (std::count(path.begin(), path.end(), '/') > 10) return false;
  // Whole parts are compared, with case: `dist/` is skipped, while `dist2/` and `Build/` are not.
  for (auto part : split_slash(path))
    if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), part) != kSkippedFolders.end()) return false;
  return true;
}

// Refuses odd parts instead of normalising them, so an accepted path can be joined to the project
// root as it stands. A trailing slash leaves an empty part, which also rules out `src/components/`
// itself.
bool inside_components(std::string_view path) {
  if (!path.starts_with("src/components/") || path.starts_with("/")) return false;
  for (auto part : split_slash(path))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

std::string component_ref_tag(std::string_view set, std::string_view name, const std::optional<std::string>& story) {
  std::string tag = "<ComponentRef of=\"" + std::string(set) + "/" + std::string(name) + "\"";
  if (story) tag += " story=\"" + *story + "\"";
  return tag + " />";
}

// Sorting by path makes the hash independent of the order files were gathered in. The zero byte
// after each path and text keeps the boundaries apart: without it `ab` with `c` and `a` with `bc`
// would hash the same.
std::string content_hash(std::vector<std::pair<std::string, std::string>> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  store::digest::Sha256 h;
  static constexpr char kZero = '\0';
  for (const auto& [path, text] : entries) {
    h.update(path);
    h.update(std::string_view(&kZero, 1));
    h.update(text);
    h.update(std::string_view(&kZero, 1));
  }
  return store::digest::hex(h.finish());
}

// Reduces a specifier to the package to install: `lodash/fp` gives `lodash`, `@scope/pkg/sub`
// gives `@scope/pkg`. Relative, absolute, aliased and Node built-in imports give nullopt, since
// they name no package.
std::optional<std::string> import_package(std::string_view spec) {
  static constexpr std::array<std::string_view, 24> kBuiltins{
      "fs",     "path",   "os",  "url", "util",     "crypto",         "stream",      "events",
      "http",   "https",  "http2", "child_process", "assert", "buffer", "zlib",     "net",
      "tls",    "dns",    "readline", "worker_threads", "querystring", "string_decoder", "timers", "process"};
  if (spec.empty() || spec.starts_with(".") || spec.starts_with("/") || spec.starts_with("@/") ||
      spec.starts_with("#") || spec.starts_with("~") || spec.starts_with("node:"))
    return std::nullopt;
  auto parts = split_slash(spec);
  // Only the first part is compared, so `fs/promises` counts as built in along with `fs`.
  if (std::find(kBuiltins.begin(), kBuiltins.end(), parts[0]) != kBuiltins.end()) return std::nullopt;
  std::string package;
  if (parts[0].starts_with("@")) {
    if (parts.size() < 2) return std::nullopt;
    package = std::string(parts[0]) + "/" + std::string(parts[1]);
  } else {
    package = std::string(parts[0]);
  }
  // Uppercase is refused too, so `React` names no package here.
  for (char c : package)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '@' ||
          c == '_'))
      return std::nullopt;
  return package;
}

// Matches text and does not parse the language, so the result follows source order and keeps
// duplicates. `import { A } from './a'` is found through `from`; a bare `import './x.css'` and
// `import('./x')` through `import`.
std::vector<std::string> import_specifiers(std::string_view text) {
  static const re2::RE2 re(R"((?m)(?:\bfrom\s*|\bimport\s*\(?\s*|\brequire\s*\(\s*)["']([^"'\n]+)["'])");
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string group;
  while (re2::RE2::FindAndConsume(&input, re, &group)) out.push_back(group);
  return out;
}

// Asks `test` about at most twelve paths, in order: the path as written, then with seven
// extensions, then as a folder with four index files. The first yes wins, so `./styles.css`
// resolves to itself before any suffix is tried. A specifier that climbs above the root gives
// nullopt without asking.
std::optional<std::string> resolve_import(std::string_view importing, std::string_view specifier,
                                          const std::function<bool(const std::string&)>& test) {
  auto base = resolve_in_folder(importing, specifier);
  if (!base) return std::nullopt;
  std::vector<std::string> candidates{*base};
  for (auto ext : {"tsx", "ts", "jsx", "js", "mjs", "css", "json"}) candidates.push_back(*base + "." + ext);
  for (auto ext : {"tsx", "ts", "jsx", "js"}) candidates.push_back(*base + "/index." + ext);
  for (const auto& c : candidates)
    if (test(c)) return c;
  return std::nullopt;
}

bool is_under(std::string_view path, std::string_view folder) {
  if (folder == "." || path == folder) return true;
  // The slash after the prefix is what keeps `apps/webshop` out of `apps/web`; the size check has
  // to come first so that the index is in range.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool is_source_file(std::string_view path) {
  for (auto s : {".ts", ".tsx", ".js", ".jsx", ".mjs", ".mts"})
    if (path.ends_with(s)) return true;
  return false;
}

json::Value texts_json(const std::vector<std::string>& texts) {
  json::Array out;
  for (const auto& s : texts) out.emplace_back(s);
  return json::Value(std::move(out));
}

// status follows links, so a link to a file counts as one, while a dangling link or a failed
// lookup gives false.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

bool file_exists_in(const std::filesystem::path& folder, std::string_view rel) {
  return is_file(folder / std::filesystem::path(std::string(rel)));
}

}  // namespace rez::project_components
