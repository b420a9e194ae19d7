// The package manifests a take and a save read and change, and the stories
// file a save writes for a component without one.
#include <re2/re2.h>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "ui/component_harness/stories.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {

namespace fs = std::filesystem;

// Has three outcomes a caller must tell apart: an empty optional when there is no package.json, an
// error when one exists but cannot be used, and otherwise the parsed document with the names it
// declares. The error case keeps a broken file from being taken for a missing one and replaced.
Outcome<std::optional<ProjectPackageJson>> read_package_json(const fs::path& root) {
  std::error_code ec;
  const auto path = root / "package.json";
  // symlink_status looks at the link itself, so a dangling link counts as present and goes on to
  // the read below instead of passing for an absent file.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<ProjectPackageJson>{};
  auto text = read_small_text(path);
  if (!text) return std::unexpected(package_json_error("is not a plain text file of at most 256 KB"));
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(package_json_error("is not valid JSON (" + doc.error().text() + ")"));
  if (!doc->is_object()) return std::unexpected(package_json_error("is not a JSON object"));
  ProjectPackageJson out;
  out.document = std::move(doc->as_object());
  // Peer and optional packages count as declared too. A section that is missing or is not an
  // object is passed over without an error.
  for (auto section : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"})
    if (const auto* v = out.document.find(section); v && v->is_object())
      for (const auto& [name, _] : v->as_object().members()) out.declared.insert(name);
  return std::optional<ProjectPackageJson>(std::move(out));
}

// Best effort: an unreadable or malformed manifest gives an empty map, so a caller cannot tell
// that apart from a library with no dependencies.
std::map<std::string, std::string> library_dependency_versions(const fs::path& library) {
  std::map<std::string, std::string> out;
  auto text = read_small_text(library / "package.json");
  if (!text) return out;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return out;
  // Order matters: `dependencies` comes second and overwrites, so its version wins when a package
  // is in both sections.
  for (auto section : {"devDependencies", "dependencies"})
    if (const auto* v = doc->as_object().find(section); v && v->is_object())
      for (const auto& [name, version] : v->as_object().members())
        if (version.is_string()) out[name] = version.as_string();
  return out;
}

// `created` is only ever set to true here, so the caller must start it as false.
json::Object package_json_base(const std::optional<ProjectPackageJson>& found, const fs::path& root, bool& created) {
  if (found) return found->document;
  created = true;
  auto last = root.filename().string();
  // A root with a trailing slash has an empty filename. For `/work/My App/` the parent path's last
  // part, `My App`, is used and becomes `my-app`.
  if (last.empty()) last = root.parent_path().filename().string();
  std::string name = last.empty() ? std::string("app") : text::replace_all(text::to_lower(text::lossy_utf8(last)), " ", "-");
  json::Object doc;
  doc.set("name", json::Value(std::move(name)));
  doc.set("private", json::Value(true));
  doc.set("version", json::Value("0.0.0"));
  return doc;
}

// Overwrites the version of a package already in its target section, and replaces a section that
// is not an object with a new one. Filtering out what the project already declares is up to the
// caller.
void add_packages(json::Object& document, const std::map<std::string, std::string>& added) {
  std::set<std::string> touched;
  for (const auto& [name, version] : added) {
    const std::string section = name.starts_with("@storybook/") ? "devDependencies" : "dependencies";
    auto* v = document.find(section);
    if (!v || !v->is_object()) v = &document.set(section, json::Value(json::Object{}));
    v->as_object().set(name, json::Value(version));
    touched.insert(section);
  }
  // Only sections that received a package are put in name order; the others keep the order the
  // project gave them.
  for (const auto& section : touched) {
    auto& members = document.find(section)->as_object().members();
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

std::string stories_skeleton(std::string_view name, std::string_view set, std::string_view source) {
  const std::string n = re2::RE2::QuoteMeta(re2::StringPiece(name.data(), name.size()));
  // Matches `export function Card` as well as `export { Card }` lists. The trailing \b keeps
  // `CardList` from counting as `Card`.
  const re2::RE2 named("export\\s+(?:function|const|class)\\s+" + n + "\\b|export\\s*\\{[^}]*\\b" + n + "\\b[^}]*\\}");
  static const re2::RE2 by_default("export\\s+default\\b");
  const re2::StringPiece src(source.data(), source.size());
  const std::string nm(name);
  std::string import_line = "import { " + nm + " } from \"./" + nm + "\";";
  // The default import is chosen only when no named export is found: `export default function
  // Card` gives `import Card from "./Card"`. A source with both forms, or neither, keeps the named
  // import.
  if (!re2::RE2::PartialMatch(src, named) && re2::RE2::PartialMatch(src, by_default))
    import_line = "import " + nm + " from \"./" + nm + "\";";
  std::string out;
  out += "import type { Meta, StoryObj } from \"@storybook/react-vite\";\n";
  out += import_line + "\n\n";
  out += "const meta = { title: \"" + std::string(set) + "/" + nm + "\", component: " + nm + " } satisfies Meta<typeof " +
         nm + ">;\n";
  out += "export default meta;\n\n";
  out += "export const Default: StoryObj<typeof meta> = {};\n";
  return out;
}

// Changes the first title that equals `id` in full and keeps its quote marks; without a match the
// text comes back unchanged. `title` goes into an RE2 rewrite string, where a backslash starts a
// group reference, so it must not contain one.
std::string retitle_story(std::string_view text, std::string_view id, std::string_view title) {
  const std::string id_re = re2::RE2::QuoteMeta(re2::StringPiece(id.data(), id.size()));
  const re2::RE2 re("(\\btitle\\s*:\\s*[\"'`])" + id_re + "([\"'`])");
  std::string out(text);
  re2::RE2::Replace(&out, re, "\\1" + std::string(title) + "\\2");
  return out;
}

namespace {

// The candidate is the title the check reads from it exactly.
bool titled(const std::string& candidate, std::string_view id) {
  auto checked = component_harness::check_story_file("", candidate, std::nullopt);
  return checked && checked->title == id;
}

}  // namespace

// Tries each existing title in turn, then an inserted one, and returns the first candidate that
// check_story_file reads back as `id`. That check is what stops a `title:` in some other object
// from being changed in place of the meta's.
Outcome<std::string> set_story_title(std::string_view text, std::string_view id) {
  const re2::RE2 title_re("(\\btitle\\s*:\\s*)([\"'`])[^\"'`\\n]*([\"'`])");
  const re2::RE2 meta_re("(export\\s+default\\s*\\{|\\bconst\\s+meta\\s*(?::[^=]+)?=\\s*\\{)");
  const std::string quoted = "\"" + std::string(id) + "\"";
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece whole, head;
  const re2::RE2 any("(" + title_re.pattern() + ")");
  while (re2::RE2::FindAndConsume(&rest, any, &whole, &head)) {
    const auto start = static_cast<std::size_t>(whole.data() - text.data());
    // `head` ends just before the opening quote and `whole` includes the closing one, so `title:
    // 'Old'` becomes `title: "web/Card"` with the rest of the text untouched.
    std::string candidate = std::string(text.substr(0, start)) + std::string(head) + quoted +
                            std::string(text.substr(start + whole.size()));
    if (titled(candidate, id)) return candidate;
  }
  re2::StringPiece input(text.data(), text.size()), meta;
  if (re2::RE2::PartialMatch(input, meta_re, &meta)) {
    // Inserts straight after the opening brace: `export default { component: X }` becomes `export
    // default { title: "web/X", component: X }`.
    const auto end = static_cast<std::size_t>(meta.data() - text.data()) + meta.size();
    std::string candidate = std::string(text.substr(0, end)) + " title: " + quoted + "," + std::string(text.substr(end));
    if (titled(candidate, id)) return candidate;
  }
  return std::unexpected(failure(
      422, "the stories file's meta has no title REZ can set to the set's (export default { \u2026 } or const meta = { \u2026 })"));
}

}  // namespace rez::project_components
