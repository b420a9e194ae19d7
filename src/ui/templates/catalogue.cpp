/*
 * Gathers templates from the built-in tree, folders on disk and the builder's list, and reads
 * their files through one set of template paths. A Place says where the bytes come from.
 * files_view probes it once for .mossgate/template.json, and the flag it stores makes read_text
 * and list_files translate paths such as repo/ and skills/ into the project layout. catalogue
 * sends candidates through read_entry, turning a broken one into a warning instead of a failure,
 * and load_offered then lays the builder's list on top. The lookups build the list anew on each
 * call, and summary_of flattens an entry into the record shown to callers.
 */
#include "ui/templates/catalogue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "ui/templates/remote.hpp"
#include "ui/templates/tokens.hpp"

namespace rez::templates {

namespace fs = std::filesystem;

namespace {

// 64 * 1,048,576 = 67,108,864 bytes, the limit handed to read_regular for files on disk. Built-in
// files do not pass through it.
constexpr std::uint64_t kLargestFile = 64u << 20;

// On success rest is a view into path, so it lives no longer than path's storage; on failure rest
// is left untouched. "repo/src/a.ts" with "repo/" gives "src/a.ts", and a path equal to the prefix
// gives true with an empty rest.
bool split_prefix(std::string_view path, std::string_view prefix, std::string_view& rest) {
  if (!path.starts_with(prefix)) return false;
  rest = path.substr(prefix.size());
  return true;
}

// An empty side adds no slash, so joining "web-starter" with "" stays "web-starter". The callers
// that mean the whole place pass an empty path and depend on this.
std::string joined_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

// Recurses with rel as the path of dir below the starting folder, so names come out relative to
// that start. A listing error ends the folder it happens in but keeps what was already collected.
// Entries arrive in directory order; walk_files sorts them.
void walk_disk(const fs::path& dir, const std::string& rel, std::vector<std::pair<std::string, std::string>>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status looks at the link itself. Following links here could lead out of the template
    // or round a cycle without end.
    auto st = it->symlink_status(sec);
    if (sec || fs::is_symlink(st)) continue;
    std::string name = it->path().filename().string();
    std::string p = rel.empty() ? name : rel + "/" + name;
    if (fs::is_directory(st)) {
      // Tested before the descent, so a folder like node_modules is never opened, however large it
      // is.
      if (!skip_path(p)) walk_disk(it->path(), p, out);
      continue;
    }
    if (!fs::is_regular_file(st) || skip_path(p)) continue;
    // The entry may have changed since its status was taken, so no_links is asked for at the read
    // too. A file that yields no bytes is dropped without a warning.
    auto r = filesys::read_regular(it->path(), kLargestFile, /*no_links=*/true);
    if (r.bytes) out.emplace_back(std::move(p), std::move(*r.bytes));
  }
}

}  // namespace

fs::path user_templates_folder(const fs::path& root) {
  if (auto v = env::text("REZ_TEMPLATES")) return fs::path(*v);
  return root / "templates";
}

// File names in kFiles count only as the last part of the path, while kFolders is checked against
// every part, the last included. "src/dist/a.js" is skipped, "src/distant/a.js" is kept, and a
// plain file named "target" is skipped as well.
bool skip_path(std::string_view path) {
  static const std::string_view kFiles[] = {".dev.vars", "worker-configuration.d.ts", ".DS_Store"};
  static const std::string_view kFolders[] = {"node_modules", ".git",   "dist",  ".wrangler", ".vitest",
                                              "target",       ".next", ".turbo", ".dart_tool"};
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (std::find(std::begin(kFiles), std::end(kFiles), last) != std::end(kFiles)) return true;
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (std::find(std::begin(kFolders), std::end(kFolders), part) != std::end(kFolders)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path.ends_with(".tsbuildinfo");
}

// Takes the path as it stands in the place, with no layout mapping and no UTF-8 check; read_text
// adds both. Absent and unreadable files look the same to the caller.
std::optional<std::string> read_file(const Place& place, std::string_view path) {
  switch (place.kind) {
    case Place::Kind::Builtin: {
      std::string full = joined_path(place.builtin, path);
      auto files = builtin_files();
      // The binary search needs builtin_files() sorted by path in byte order. It finds the first
      // path not less than full, which may be a neighbour, so the equality test below decides
      // whether it is a hit.
      auto it = std::lower_bound(files.begin(), files.end(), full,
                                 [](const EmbeddedFile& f, const std::string& p) { return f.path < p; });
      // text is a C string, so the copy ends at its first NUL byte.
      if (it != files.end() && it->path == full) return std::string(it->text);
      return std::nullopt;
    }
    case Place::Kind::Folder: {
      auto r = filesys::read_regular(place.folder / fs::path(std::string(path)), kLargestFile, /*no_links=*/true);
      return r.bytes;
    }
    // Entries that load_offered takes from the builder's list alone have no files here.
    case Place::Kind::None:
      return std::nullopt;
  }
  return std::nullopt;
}

// Looks only at whether a manifest exists. One that cannot be read or parsed still makes this a
// template folder, so that read_entry gets to report it. A lookup error counts as absent.
bool is_template_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "template.json", ec) || fs::exists(dir / ".mossgate" / "template.json", ec);
}

std::vector<std::string> subfolder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links, so the link test has to stand beside it or a link to a folder
    // would be listed.
    if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::vector<std::pair<std::string, std::string>> walk_files(const Place& place, std::string_view path) {
  std::vector<std::pair<std::string, std::string>> out;
  if (place.kind == Place::Kind::Builtin) {
    // The closing slash keeps a folder apart from one whose name merely begins the same: "web/"
    // does not match "web-starter/template.json".
    std::string base = joined_path(place.builtin, path) + "/";
    for (const auto& f : builtin_files()) {
      std::string_view rest;
      if (!split_prefix(f.path, base, rest) || rest.empty() || skip_path(rest)) continue;
      out.emplace_back(std::string(rest), std::string(f.text));
    }
  } else if (place.kind == Place::Kind::Folder) {
    fs::path dir = path.empty() ? place.folder : place.folder / fs::path(std::string(path));
    std::error_code ec;
    // A starting folder that is missing, or is itself a link, gives an empty list and no error.
    if (!fs::is_symlink(fs::symlink_status(dir, ec)) && fs::is_directory(dir, ec)) walk_disk(dir, "", out);
  }
  // Disk listings have no fixed order, so sorting makes results repeatable. The whole path is
  // compared by bytes: "a-b/x" comes before "a/x" because '-' (0x2D) is below '/' (0x2F).
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Expects a path relative to the project root. These files are reachable under other template
// paths, so the repo/ view leaves them out. The slash in the prefixes matters: ".mossgate/rez/x"
// is hidden, ".mossgate/rezzed" and ".mossgate/other.txt" are not.
bool is_hidden_project_path(std::string_view p) {
  return p == ".mossgate/rez" || p == ".mossgate/skills" || p == ".mossgate/template.json" ||
         p.starts_with(".mossgate/rez/") || p.starts_with(".mossgate/skills/");
}

TemplateFiles files_view(Place place) {
  TemplateFiles f{std::move(place), false};
  f.project_layout = read_file(f.place, ".mossgate/template.json").has_value();
  return f;
}

// In the project layout "bundle.json" is read from ".mossgate/rez/bundle.json", "repo/src/a.ts"
// from "src/a.ts", and a path that fits no named case, such as "guide.md", from
// ".mossgate/rez/docs/guide.md". A plain template uses the path unchanged.
std::optional<std::string> read_text(const TemplateFiles& files, std::string_view path) {
  std::optional<std::string> bytes;
  if (!files.project_layout) {
    bytes = read_file(files.place, path);
  } else {
    std::string_view rest;
    if (path == "template.json") bytes = read_file(files.place, ".mossgate/template.json");
    else if (path == "bundle.json") bytes = read_file(files.place, ".mossgate/rez/bundle.json");
    else if (path == "preset.json") bytes = read_file(files.place, ".mossgate/rez/preset.json");
    else if (split_prefix(path, "repo/", rest)) bytes = is_hidden_project_path(rest) ? std::nullopt : read_file(files.place, rest);
    else if (split_prefix(path, "artifacts/", rest)) bytes = read_file(files.place, joined_path(".mossgate/rez/artifacts", rest));
    else if (split_prefix(path, "skills/", rest)) {
      bytes = read_file(files.place, joined_path(".mossgate/skills", rest));
      // .mossgate/skills wins; the layer's own skills folder is asked only when the first read
      // gives nothing.
      if (!bytes) bytes = read_file(files.place, joined_path(".mossgate/rez/skills", rest));
    } else bytes = read_file(files.place, joined_path(".mossgate/rez/docs", path));
  }
  // Bytes that are not UTF-8 are answered like a missing file, so callers cannot tell the two
  // apart.
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Paths come back relative to folder, so "repo" yields "src/main.ts" and not "repo/src/main.ts".
// Unlike read_text this does not check for UTF-8, so binary contents can be among the results.
std::vector<std::pair<std::string, std::string>> list_files(const TemplateFiles& files, std::string_view folder) {
  if (!files.project_layout) return walk_files(files.place, folder);
  std::string_view rest;
  if (folder == "repo") {
    // In this layout the repository is the project root itself, so everything is walked and the
    // layer's files are taken out afterwards.
    auto all = walk_files(files.place, "");
    std::erase_if(all, [](const auto& f) { return is_hidden_project_path(f.first); });
    return all;
  }
  if (split_prefix(folder, "repo/", rest)) {
    if (is_hidden_project_path(rest)) return {};
    return walk_files(files.place, rest);
  }
  if (folder == "artifacts") return walk_files(files.place, ".mossgate/rez/artifacts");
  if (split_prefix(folder, "artifacts/", rest)) return walk_files(files.place, joined_path(".mossgate/rez/artifacts", rest));
  if (folder == "skills") {
    auto a = walk_files(files.place, ".mossgate/skills");
    auto b = walk_files(files.place, ".mossgate/rez/skills");
    a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
    // Each half is sorted, but the two joined end to end need not be.
    std::sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return a;
  }
  if (split_prefix(folder, "skills/", rest)) {
    auto a = walk_files(files.place, joined_path(".mossgate/skills", rest));
    // Here the second folder stands in only when the first has no files; the two are not merged as
    // they are for plain "skills".
    return a.empty() ? walk_files(files.place, joined_path(".mossgate/rez/skills", rest)) : a;
  }
  return walk_files(files.place, joined_path(".mossgate/rez/docs", folder));
}

namespace {

// The docs of a project-layout template mapped back to template paths.
void map_docs(Manifest& m, const TemplateFiles& files, std::string_view label, std::vector<std::string>& warnings) {
  if (!files.project_layout) return;
  std::vector<DocRef> kept;
  for (auto& d : m.docs) {
    std::string_view rest;
    // p refers to d.path itself, and rest may view into it. Each branch therefore builds its new
    // string before assigning, and must not read p after that.
    const std::string& p = d.path;
    // Order matters: the general .mossgate/rez test comes after the docs/ one, or
    // ".mossgate/rez/docs/guide.md" would be dropped instead of becoming "guide.md". A path no
    // earlier case claims is a project file and gains "repo/".
    if (p == ".mossgate/template.json") d.path = "template.json";
    // The layer's docs are the template's own documents, at its top.
    else if (split_prefix(p, ".mossgate/rez/docs/", rest)) d.path = std::string(rest);
    else if (auto moved = legacy_path(p)) d.path = std::move(*moved);
    else if (p == ".mossgate/rez" || p.starts_with(".mossgate/rez/")) {
      // Only this doc is lost; the template itself stays in the catalogue.
      warnings.push_back(std::string(label) + ": docs names '" + p +
                         "', which is in the Rez layer but none of its paths (bundle.json, preset.json, artifacts/, "
                         "skills/, docs/): left out");
      continue;
    } else d.path = "repo/" + p;
    kept.push_back(std::move(d));
  }
  // Replaces the old list, whose kept elements have been moved from.
  m.docs = std::move(kept);
}

// An empty result means the reason has been added to warnings, which folder_entry counts on.
// no_text is the wording for a manifest that is absent or not UTF-8. A successful read can add
// warnings too. The caller fills in builtin, path and builder.
std::optional<CatalogueEntry> read_entry(Place place, const std::string& label, std::vector<std::string>& warnings,
                                         std::string_view no_text) {
  TemplateFiles files = files_view(std::move(place));
  auto text = read_text(files, "template.json");
  if (!text) {
    warnings.push_back(label + ": " + std::string(no_text));
    return std::nullopt;
  }
  auto m = parse_manifest(*text);
  if (!m) {
    warnings.push_back(label + ": " + m.error().message);
    return std::nullopt;
  }
  map_docs(*m, files, label, warnings);
  check_theme(*m, label, warnings);
  CatalogueEntry e;
  e.manifest = std::move(*m);
  e.files = std::move(files);
  return e;
}

std::vector<std::string> builtin_folders() {
  std::vector<std::string> out;
  for (const auto& f : builtin_files()) {
    std::size_t slash = f.path.find('/');
    if (slash == std::string_view::npos) continue;  // root files are ignored
    std::string name(f.path.substr(0, slash));
    // Sorted input keeps a folder's files together, so comparing with the last name is enough to
    // drop repeats.
    if (out.empty() || out.back() != name) out.push_back(std::move(name));
  }
  // Full paths and bare names sort differently: "web-starter/x" precedes "web/x", yet "web"
  // precedes "web-starter". Sorting again puts the names themselves in order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Built-in templates go in first and the first holder of an id keeps it, so a person's folder
// cannot replace a built-in one.
Catalogue catalogue(const fs::path& root) {
  Catalogue c;
  for (const auto& folder : builtin_folders()) {
    // Passed over silently, whereas another built-in folder without a manifest earns a warning.
    if (folder == "functions") continue;
    std::string label = "templates/" + folder + " (bundled)";
    Place p{Place::Kind::Builtin, folder, {}};
    if (!read_file(p, "template.json") && !read_file(p, ".mossgate/template.json")) {
      c.warnings.push_back(label + ": no template.json");
      continue;
    }
    auto e = read_entry(std::move(p), label, c.warnings, "no template.json");
    if (!e) continue;
    e->builtin = true;
    c.entries.push_back(std::move(*e));
  }
  fs::path dir = user_templates_folder(root);
  std::error_code ec;
  // Having no templates folder is normal and adds no warning.
  if (!fs::is_directory(dir, ec)) return c;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links, so a linked folder is accepted here although subfolder_names
    // would omit it.
    if (!it->is_directory(sec) || sec) continue;
    if (is_template_folder(it->path())) folders.push_back(it->path());
  }
  // Decides which of two folders with the same id wins. Without it the outcome would hang on the
  // listing order of the disk.
  std::sort(folders.begin(), folders.end());
  for (const auto& f : folders) {
    std::string label = f.string();
    auto e = read_entry(Place{Place::Kind::Folder, {}, f}, label, c.warnings, "template.json is not readable text");
    if (!e) continue;
    auto same = std::find_if(c.entries.begin(), c.entries.end(),
                             [&](const CatalogueEntry& x) { return x.manifest.id == e->manifest.id; });
    if (same != c.entries.end()) {
      c.warnings.push_back(label + ": '" + e->manifest.id + "' is already defined by " +
                           (same->builtin ? std::string("the bundled catalogue")
                                          : "another user template (" + same->path->string() + ")"));
      continue;
    }
    // Has to be set for entries from disk: the duplicate warning above dereferences path whenever
    // the earlier entry is not built in.
    e->path = f;
    c.entries.push_back(std::move(*e));
  }
  return c;
}

// Works from the list remote already holds; with none, the local catalogue is returned as it is.
Catalogue load_offered(const fs::path& root) {
  Catalogue c = catalogue(root);
  auto list = remote::builder_list();
  if (!list) return c;
  // Switching off touches built-in entries only. A person's own template with a disabled id stays.
  std::erase_if(c.entries, [&](const CatalogueEntry& e) {
    return e.builtin && std::find(list->disabled.begin(), list->disabled.end(), e.manifest.id) != list->disabled.end();
  });
  for (const auto& t : list->templates) {
    if (t.info.status != "published") continue;
    const auto* idv = t.manifest.find("id");
    std::string id = idv && idv->is_string() ? idv->as_string() : "";
    // Filled by position, so the order must follow BuilderRecord's fields. sha, repo and
    // namespace_ share a type, and swapping them would still compile.
    BuilderRecord rec{t.info.source, t.info.status, t.info.sha, t.info.repo, t.info.namespace_};
    auto same = std::find_if(c.entries.begin(), c.entries.end(), [&](const CatalogueEntry& e) { return e.manifest.id == id; });
    if (same != c.entries.end()) {
      // The person's own template wins and a warning says so. A built-in one keeps its manifest
      // and files and only gains the builder's record.
      if (!same->builtin) c.warnings.push_back("'" + id + "' is also a template of yours, so yours is the one listed");
      else same->builder = rec;
      continue;
    }
    // With no local entry, a template is added only if its source is git-artifacts and it names a
    // repo; others are passed over without a warning.
    if (t.info.source != "git-artifacts" || !t.info.repo) continue;
    std::string label = "builder template '" + id + "'";
    // Written back to text because parse_manifest takes text, which puts hosted manifests through
    // the same parsing as local ones.
    auto m = parse_manifest(json::write(t.manifest));
    if (!m) {
      c.warnings.push_back(label + ": " + m.error().message);
      continue;
    }
    check_theme(*m, label, c.warnings);
    CatalogueEntry e;
    e.manifest = std::move(*m);
    e.builder = rec;
    // Kind::None makes read_file return nothing and summary_of report offline_copy as false.
    e.files = TemplateFiles{Place{Place::Kind::None, {}, {}}, false};
    c.entries.push_back(std::move(e));
  }
  return c;
}

Result<CatalogueEntry> folder_entry(const fs::path& dir) {
  std::vector<std::string> warnings;
  auto e = read_entry(Place{Place::Kind::Folder, {}, dir}, dir.string(), warnings, "template.json is not readable text");
  // When read_entry fails it has stopped at its first warning, so front() is the reason. After a
  // success the warnings are discarded.
  if (!e) return std::unexpected(Error{warnings.empty() ? dir.string() + ": no template.json" : warnings.front()});
  e->path = dir;
  return std::move(*e);
}

// Searches built-in and disk templates only; the builder's list plays no part. The catalogue's
// warnings are dropped.
Result<CatalogueEntry, TemplateError> find_template(const fs::path& root, std::string_view id) {
  auto c = catalogue(root);
  for (auto& e : c.entries)
    if (e.manifest.id == id) return std::move(e);
  return std::unexpected(TemplateError::of("no such template: " + std::string(id)));
}

// A disabled id is checked first so the answer can say it was switched off instead of unknown. If
// find_template returns a person's own template, the search goes on, and load_offered still has it
// because it removes only built-in entries.
Result<CatalogueEntry, TemplateError> find_offered(const fs::path& root, std::string_view id) {
  if (auto list = remote::builder_list();
      list && std::find(list->disabled.begin(), list->disabled.end(), id) != list->disabled.end()) {
    auto mine = find_template(root, id);
    if (!mine || mine->builtin)
      return std::unexpected(TemplateError::of("template '" + std::string(id) +
                                               "' has been switched off in Ruz Irazuzaru and is not offered any more"));
  }
  auto c = load_offered(root);
  for (auto& e : c.entries)
    if (e.manifest.id == id) return std::move(e);
  return std::unexpected(TemplateError::of("no such template: " + std::string(id)));
}

// Takes bare program names only; an empty name or one with a slash is refused. PATH is read anew
// on each call, so a program installed meanwhile is noticed.
bool on_path(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return false;
  auto path = env::text("PATH");
  if (!path) return false;
  for (std::size_t start = 0;;) {
    std::size_t end = path->find(':', start);
    std::string dir = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty part, as in "/bin::/usr/bin", is skipped, not taken as the current folder.
    if (!dir.empty()) {
      std::string full = dir + "/" + std::string(program);
      struct stat st {};
      // stat follows links, so a linked program counts. The regular-file test is needed because
      // folders usually pass X_OK as well.
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

const json::Record<Required>& Required::json_record() {
  using R = Required;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto r = json::record<R>("Required", json::field("bin", &R::bin), json::field("available", &R::available));
  return r;
}

const json::Record<Template>& Template::json_record() {
  using R = Template;
  // The quoted names are the JSON keys and differ from some members: updated_at is "updatedAt",
  // requires_ is "requires". A new member of Template needs a field here to appear in the JSON.
  static const auto r = json::record<R>(
      "Template", json::field("id", &R::id), json::field("label", &R::label), json::field("summary", &R::summary),
      json::field("description", &R::description).skip_if_empty(), json::field("version", &R::version),
      json::field("updatedAt", &R::updated_at).skip_if_empty(), json::field("tags", &R::tags),
      json::field("typeId", &R::type_id), json::field("packageManager", &R::package_manager).skip_if_empty(),
      json::field("stack", &R::stack), json::field("stackBlock", &R::stack_block), json::field("skills", &R::skills),
      json::field("optionalSkills", &R::optional_skills), json::field("requires", &R::requires_),
      json::field("requiredServices", &R::required_services), json::field("available", &R::available),
      json::field("missing", &R::missing).skip_if_empty(), json::field("previewUrl", &R::preview_url).skip_if_empty(),
      json::field("dev", &R::dev).skip_if_empty(), json::field("layoutPreset", &R::layout_preset).skip_if_empty(),
      json::field("brandFile", &R::brand_file).skip_if_empty(), json::field("docs", &R::docs),
      json::field("builtin", &R::builtin), json::field("path", &R::path).skip_if_empty(),
      json::field("bindings", &R::bindings), json::field("auth", &R::auth).skip_if_empty(),
      json::field("surfaces", &R::surfaces), json::field("kind", &R::kind), json::field("ai", &R::ai).skip_if_empty(),
      json::field("options", &R::options), json::field("choices", &R::choices), json::field("source", &R::source),
      json::field("sha", &R::sha).skip_if_empty(), json::field("status", &R::status).skip_if_empty(),
      json::field("repo", &R::repo).skip_if_empty(), json::field("namespace", &R::namespace_).skip_if_empty(),
      json::field("offlineCopy", &R::offline_copy));
  return r;
}

std::vector<Template> convert(const std::vector<CatalogueEntry>& entries) {
  std::vector<Template> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(summary_of(e));
  return out;
}

// Mostly copies the manifest, but availability is worked out now by looking up each required
// program, so two calls can differ.
Template summary_of(const CatalogueEntry& e) {
  const Manifest& m = e.manifest;
  Template t;
  t.id = m.id;
  t.label = m.label;
  t.summary = m.summary;
  t.description = m.description;
  t.version = m.version;
  t.updated_at = m.updated_at;
  t.tags = m.tags;
  t.type_id = m.type_id;
  t.package_manager = m.package_manager;
  t.stack = stack_pairs_of(m);
  t.stack_block = derive_stack_block(m);
  // The conditional picks the target list itself, not a copy, and manifest order is kept within
  // both lists.
  for (const auto& s : m.skill_entries) (s.optional ? t.optional_skills : t.skills).push_back(s.slug);
  std::vector<std::string> missing;
  for (const auto& bin : m.requires_) {
    bool found = on_path(bin);
    t.requires_.push_back({bin, found});
    if (!found) missing.push_back(bin);
  }
  t.required_services = m.required_services;
  t.available = missing.empty();
  if (!missing.empty()) t.missing = "needs " + joined(missing) + " on PATH";
  t.preview_url = m.preview_url;
  t.dev = m.dev;
  t.layout_preset = m.layout_preset;
  if (m.theme) t.brand_file = m.theme->brand_file;
  t.docs = m.docs;
  t.builtin = e.builtin;
  if (e.path) t.path = e.path->string();
  t.bindings = m.bindings;
  t.auth = m.auth;
  t.surfaces = m.surfaces;
  t.kind = m.kind;
  t.ai = m.ai;
  t.options = m.options;
  t.choices = m.choices;
  // A built-in template with a git-artifacts record and a repo is reported as "git-artifacts",
  // while its builtin flag stays true.
  if (e.builder && e.builder->source == "git-artifacts" && e.builder->repo) t.source = "git-artifacts";
  else t.source = e.builtin ? "bundled" : "local";
  if (e.builder) {
    t.sha = e.builder->sha;
    t.status = e.builder->status;
    t.repo = e.builder->repo;
    t.namespace_ = e.builder->namespace_;
  }
  // True when the files can be read locally, even if source names the builder.
  t.offline_copy = e.files.place.kind != Place::Kind::None;
  return t;
}

}  // namespace rez::templates

REZ_JSON_RECORD(rez::templates::Required);
REZ_JSON_RECORD(rez::templates::Template);
