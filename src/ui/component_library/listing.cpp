// Reading the library from its folders: one set's components, the whole
// listing with its update states and git summary, one component with its
// files, and the compact listing for tools. Nothing is cached.
#include <algorithm>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "ui/component_harness/stories.hpp"
#include "ui/component_library/changes.hpp"
#include "ui/component_library/setup.hpp"

namespace rez::component_library {

namespace {

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

}  // namespace

// Builds one set's components from the folders on disk. A folder that breaks a rule adds a line to
// `warnings` and is left out, and a stories file that fails its check costs only the stories, so
// one bad component does not fail the listing.
std::vector<Component> list_set_components(const fs::path& root, const SetEntry& set, const json::Object& provenance,
                                           std::vector<std::string>& warnings) {
  std::vector<Component> out;
  const fs::path dir = set_folder(root, set.id);
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and the
  // set lists whatever was found so far, which may be nothing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is skipped along with plain
    // files.
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    std::string name = text::lossy_utf8(it->path().filename().string());
    // Dot folders are passed over without a warning, while other ill-named folders get one below.
    if (!name.starts_with(".")) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting keeps the listing and its warnings in the same order
  // from call to call.
  std::sort(names.begin(), names.end());
  const json::Value* records = provenance.find("components");
  for (const auto& name : names) {
    const std::string id = set.id + "/" + name;
    if (!check_component_name(name)) {
      warnings.push_back("sets/" + set.id + "/" + name + " is not a component name; it is not listed");
      continue;
    }
    const fs::path folder = dir / name;
    std::string stories_file;
    // The first ending that exists wins: a PriceTag folder with both PriceTag.stories.tsx and
    // PriceTag.stories.js is read from the .tsx file.
    for (const char* ext : {".stories.tsx", ".stories.ts", ".stories.jsx", ".stories.js"})
      if (is_real_file(folder / (name + ext))) {
        stories_file = name + ext;
        break;
      }
    if (stories_file.empty()) {
      warnings.push_back(id + " has no " + name + ".stories.tsx; it is not listed");
      continue;
    }
    Component c;
    c.id = id;
    c.set = set.id;
    c.name = name;
    c.title = id;
    // When read_text_capped gives nothing, the check below runs on empty text instead of stopping
    // the listing.
    const std::string text = read_text_capped(folder / stories_file).value_or("");
    // The file is read as text, never run; a file without a literal title
    // is titled by its folder.
    auto checked = component_harness::check_story_file(stories_file, text, id);
    if (checked) {
      // A title that differs from the id is only warned about. The component keeps its folder id
      // for lookups, while its title and story ids follow the file.
      if (checked->title != id)
        warnings.push_back(id + ": the stories title is '" + checked->title + "', not '" + id +
                           "'; Storybook groups it under '" + checked->title + "'");
      // The title is set before the loop because each story id is built from it.
      c.title = checked->title;
      for (const auto& e : checked->stories)
        c.stories.push_back(Story{e.export_name, e.name, story_id_or_plain(c.title, e.export_name)});
    } else {
      warnings.push_back(id + ": " + stories_file + " cannot be read (line " + std::to_string(checked.error().line) +
                         ": " + checked.error().message + "); it is listed without stories");
    }
    c.files = walk_files(folder);
    // The set decides the origin first; a text `origin` recorded for this id in the provenance
    // then replaces it. A missing or differently shaped record leaves the first value.
    c.origin = set.builtin ? "builtin" : "own";
    if (records && records->is_object())
      if (const json::Value* r = records->as_object().find(id); r && r->is_object())
        if (const json::Value* o = r->as_object().find("origin"); o && o->is_string()) c.origin = o->as_string();
    c.has_docs = is_real_file(folder / (name + ".mdx"));
    out.push_back(std::move(c));
  }
  return out;
}

// Reads the whole library afresh: the sets, each set's components, then the git state. Warnings
// from load_sets come first and those of each set are appended after them, in set order.
Listing list(const fs::path& root) {
  Listing l;
  l.root = root;
  auto [sets, warnings] = load_sets(root);
  l.warnings = std::move(warnings);
  const json::Object provenance = read_provenance(root);
  const json::Value builtin = read_json(root / ".rez/builtin.json");
  const auto& shipped = embedded_library();
  for (auto& s : sets) {
    SetListing one;
    one.components = list_set_components(root, s, provenance, l.warnings);
    if (s.builtin) {
      // Only a higher shipped version counts as an update: version 2 here against 3 shipped sets
      // the flag, while equal or newer versions leave it alone.
      for (const auto& b : shipped.sets)
        if (b.entry.id == s.id && s.version < b.entry.version) one.update_available = true;
      // The hash stays null when .rez/builtin.json lacks this set or has another shape at some
      // level, and `edited` then keeps its default.
      const json::Value* hash = nullptr;
      if (builtin.is_object())
        if (const json::Value* all = builtin.as_object().find("sets"); all && all->is_object())
          if (const json::Value* e = all->as_object().find(s.id); e && e->is_object())
            hash = e->as_object().find("hash");
      std::error_code ec;
      // A built-in set is edited when its folder hashes differently from the recorded value. A set
      // folder that is itself a link is not hashed, as symlink_status reports the link.
      if (hash && hash->is_string() && fs::is_directory(fs::symlink_status(set_folder(root, s.id), ec)))
        one.edited = folder_hash(set_folder(root, s.id)) != hash->as_string();
    }
    // Moving the entry comes last because the steps above still read its id and version.
    one.entry = std::move(s);
    l.sets.push_back(std::move(one));
  }
  l.git = git_summary(root);
  return l;
}

json::Value component_json(const Component& c) { return json::to_value(c); }

// Writes each set as its own record with `components`, `updateAvailable` and `edited` added.
// summary() and the listing route look these keys up again by name, so a key renamed here must be
// renamed there too.
json::Object listing_json(const Listing& l) {
  json::Array sets;
  for (const auto& s : l.sets) {
    json::Value v = json::to_value(s.entry);
    json::Array comps;
    for (const auto& c : s.components) comps.push_back(component_json(c));
    v.as_object().set("components", std::move(comps));
    v.as_object().set("updateAvailable", s.update_available);
    v.as_object().set("edited", s.edited);
    sets.push_back(std::move(v));
  }
  json::Array warnings;
  for (const auto& w : l.warnings) warnings.push_back(w);
  return json::Object{{"format", 1},
                      {"root", text::lossy_utf8(l.root.string())},
                      {"sets", std::move(sets)},
                      {"warnings", std::move(warnings)},
                      {"git", l.git}};
}

// Both words are checked before they become part of a path, so one holding '/' or '.' gets a 400.
// The component is then looked up in the full listing, which means a folder the listing leaves
// out, such as one without a stories file, is a 404 here as well.
Result<json::Object, ApiError> get_component(const fs::path& root, std::string_view set, std::string_view name) {
  if (auto ok = check_set_id(set); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_component_name(name); !ok) return std::unexpected(std::move(ok.error()));
  // This pays for every set, the folder hashes and the git calls even though one component is
  // wanted.
  const Listing l = list(root);
  const std::string id = std::string(set) + "/" + std::string(name);
  for (const auto& s : l.sets) {
    if (s.entry.id != set) continue;
    for (const auto& c : s.components) {
      if (c.name != name) continue;
      json::Array files;
      const fs::path folder = component_folder(root, set, name);
      // A file that read_text_capped gives nothing for keeps its path in the reply, with null as
      // its content.
      for (const auto& f : c.files)
        files.push_back(json::Object{{"path", f}, {"content", text_or_null(read_text_capped(folder / f))}});
      json::Object head{{"id", s.entry.id},
                        {"label", s.entry.label},
                        {"zevireru", std::string(zevireru_word(s.entry.zevireru))},
                        {"builtin", s.entry.builtin},
                        {"licence", text_or_null(s.entry.licence)},
                        {"source", text_or_null(s.entry.source)}};
      return json::Object{{"component", component_json(c)}, {"set", std::move(head)}, {"files", std::move(files)}};
    }
  }
  return std::unexpected(ApiError{404, "no component " + id + " in the library"});
}

// ---------------------------------------------------------------- compact listing

namespace {

// An absent key becomes null, so the compact objects have the same keys whatever the source
// lacked.
json::Value copied(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? *v : json::Value(nullptr);
}

// Shortens one component, or gives nothing when it does not match. `q` must already be lowercase,
// since only the other side is lowered here; an empty `q` matches each object. A hit in the id or
// in one story name is enough: "pres" finds a component with a story named "Pressed".
std::optional<json::Value> summary_component(const json::Value& c, const std::string& q) {
  if (!c.is_object()) return std::nullopt;
  const json::Object& o = c.as_object();
  json::Array names;
  bool match = q.empty();
  if (const json::Value* id = o.find("id"); !match && id && id->is_string())
    match = text::to_lower(id->as_string()).find(q) != std::string::npos;
  if (const json::Value* stories = o.find("stories"); stories && stories->is_array())
    for (const auto& s : stories->as_array()) {
      json::Value n = s.is_object() ? copied(s.as_object(), "name") : json::Value(nullptr);
      if (!match && n.is_string()) match = text::to_lower(n.as_string()).find(q) != std::string::npos;
      // Names are collected even after a match and whether or not they matched themselves, so a
      // found component shows its full list of stories.
      names.push_back(std::move(n));
    }
  if (!match) return std::nullopt;
  json::Object out{{"id", copied(o, "id")}, {"stories", std::move(names)}, {"docs", copied(o, "hasDocs")}};
  // `props` is present only in a listing that was decorated with it, and only text is passed on.
  if (const json::Value* p = o.find("props"); p && p->is_string()) out.set("props", *p);
  return json::Value(std::move(out));
}

}  // namespace

// Works on the JSON listing rather than on Listing, so it also sees what was added to the JSON
// after listing_json.
json::Object summary(const json::Object& listing, const std::optional<std::string>& set,
                     const std::optional<std::string>& q) {
  const std::string lowered = q ? text::to_lower(*q) : std::string();
  json::Array sets;
  if (const json::Value* all = listing.find("sets"); all && all->is_array())
    for (const auto& s : all->as_array()) {
      if (!s.is_object()) continue;
      const json::Object& o = s.as_object();
      const json::Value* id = o.find("id");
      // The set filter is an exact, case-sensitive match, unlike the search words.
      if (set && !(id && id->is_string() && id->as_string() == *set)) continue;
      json::Array comps;
      if (const json::Value* cs = o.find("components"); cs && cs->is_array())
        for (const auto& c : cs->as_array())
          if (auto one = summary_component(c, lowered)) comps.push_back(std::move(*one));
      // A search across the library drops sets without a hit. A set asked for by id stays, with an
      // empty component list, and without search words empty sets stay too.
      if (!set && !lowered.empty() && comps.empty()) continue;
      sets.push_back(json::Object{{"id", copied(o, "id")},
                                  {"label", copied(o, "label")},
                                  {"zevireru", copied(o, "zevireru")},
                                  {"builtin", copied(o, "builtin")},
                                  {"components", std::move(comps)}});
    }
  // The warnings are those of the whole library, even when one set was asked for.
  return json::Object{{"enabled", true},
                      {"sets", std::move(sets)},
                      {"warnings", copied(listing, "warnings")},
                      {"hint", "rez_component_get { id: \"<set>/<Name>\" } returns a component's source files"}};
}

}  // namespace rez::component_library
