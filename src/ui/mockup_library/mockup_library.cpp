/*
 * Reads component stories files into a flat catalogue and puts it to two uses. For the mockup
 * checks, the catalogue of the process-wide current folder is grouped into sets and cached for a
 * few seconds. For display, decorate_listing reads the folder it is given anew, matches entries to
 * the listing's components by set and name, and appends the project's own components as one more
 * set. The current folder and the cache have a mutex each, and neither is held while files are
 * read.
 */
#include "ui/mockup_library/mockup_library.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/json/write.hpp"
#include "ui/component_harness/harness.hpp"
#include "ui/component_harness/listing.hpp"

namespace rez::mockup_library {

namespace {
std::mutex slot_mutex;
std::optional<std::filesystem::path>& slot() {
  static std::optional<std::filesystem::path> s;
  return s;
}
}  // namespace

// The cache is not cleared here; current_library compares folders and so notices the change by
// itself.
void set_library_root(std::optional<std::filesystem::path> root) {
  std::lock_guard lk(slot_mutex);
  slot() = std::move(root);
}

// Returns a copy, so the caller can use the path without the lock while another thread replaces
// it.
std::optional<std::filesystem::path> library_root() {
  std::lock_guard lk(slot_mutex);
  return slot();
}

namespace {

// A missing member and one that is not a string both read as empty, which callers treat as not
// given.
std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

std::vector<CatalogueEntry> entries_of(const component_harness::StoriesListing& listing) {
  std::vector<CatalogueEntry> out;
  const json::Value manifest = component_harness::components_json(listing);
  const json::Value* components = manifest.find("components");
  if (!components || !components->is_array()) return out;
  for (const auto& c : components->as_array()) {
    const json::Value* set = c.find("set");
    const json::Value* name = c.find("name");
    // Without a string set and name an entry could not be matched, so it is skipped. Missing props
    // are no reason to skip: the component stays, with an empty list.
    if (!set || !set->is_string() || !name || !name->is_string()) continue;
    const json::Value* props = c.find("props");
    out.push_back({set->as_string(), name->as_string(), props && props->is_array() ? props->as_array() : json::Array{}});
  }
  return out;
}

}  // namespace

std::vector<CatalogueEntry> load_catalogue(const std::filesystem::path& library) {
  return entries_of(component_harness::read_stories_files(library));
}

Library library_of(const std::vector<CatalogueEntry>& entries) {
  Library lib;
  for (const auto& e : entries) {
    auto set = std::find_if(lib.sets.begin(), lib.sets.end(), [&](const LibrarySet& s) { return s.name == e.set; });
    // Sets keep the order in which they first appear. The iterator is taken anew from `insert`,
    // since the old one was the end and the component is added through it below.
    if (set == lib.sets.end()) set = lib.sets.insert(lib.sets.end(), LibrarySet{e.set, {}});
    LibraryComponent c{e.name, {}};
    for (const auto& p : e.props) {
      LibraryProp prop{text_member(p, "name"), std::nullopt, {}};
      // A type that is absent or "unknown" stays unset instead of becoming a type name the checks
      // would compare with.
      if (std::string type = text_member(p, "type"); !type.empty() && type != "unknown") prop.type = type;
      // Options keep their JSON values, so a number stays a number here, while prop_description
      // turns it into text.
      if (const json::Value* options = p.find("options"); options && options->is_array()) prop.allowed = options->as_array();
      c.props.push_back(std::move(prop));
    }
    set->components.push_back(std::move(c));
  }
  return lib;
}

namespace {

struct Cached {
  std::filesystem::path folder;
  std::chrono::steady_clock::time_point built;
  // Shared and const: a caller may keep using its library after a newer one has replaced it in the
  // cache.
  std::shared_ptr<const Library> lib;
};
std::mutex cache_mutex;
std::optional<Cached>& cache() {
  static std::optional<Cached> c;
  return c;
}

}  // namespace

std::shared_ptr<const Library> current_library() {
  const auto folder = library_root();
  if (!folder) return nullptr;
  // Taken before the build, so the age counts from when reading began and not from when it ended.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(cache_mutex);
    // The cast drops fractions: at 4.9 s the age is 4 and the library is shared, at 5.0 s it is 5
    // and a new one is built. A different folder misses at any age.
    if (auto& c = cache(); c && c->folder == *folder &&
                           std::chrono::duration_cast<std::chrono::seconds>(now - c->built).count() <= 4)
      return c->lib;
  }
  // Built without the lock, so slow reads do not hold up other callers. Two callers may build at
  // the same time; each gets a whole library, and the last to store stays cached.
  auto lib = std::make_shared<const Library>(library_of(load_catalogue(*folder)));
  std::lock_guard lk(cache_mutex);
  cache() = Cached{*folder, now, lib};
  return lib;
}

// For example, name "tone", type "select" and options a and b give `tone: select (a | b)`; with
// the type unknown it is `tone (a | b)`.
std::string prop_description(const json::Value& prop) {
  std::string out = text_member(prop, "name");
  if (std::string type = text_member(prop, "type"); !type.empty() && type != "unknown") out += ": " + type;
  if (const json::Value* options = prop.find("options"); options && options->is_array() && !options->as_array().empty()) {
    std::string joined;
    // Strings go in without quotes and other values as JSON, so "a" and 2 join as `a | 2`.
    for (const auto& o : options->as_array())
      joined += (joined.empty() ? "" : " | ") + (o.is_string() ? o.as_string() : json::write(o));
    out += " (" + joined + ")";
  }
  return out;
}

void attach_props(std::string_view set, json::Array& components, const std::vector<CatalogueEntry>& entries) {
  for (auto& c : components) {
    if (!c.is_object()) continue;
    const std::string id = text_member(c, "id");
    const auto slash = id.find('/');
    // The id "web/a/b" gives "a/b"; an id without a slash gives an empty name. The part before the
    // slash is not compared, as the caller names the set.
    const std::string name = slash == std::string::npos ? std::string() : id.substr(slash + 1);
    for (const auto& e : entries) {
      if (e.set != set || e.name != name) continue;
      std::string props;
      for (const auto& p : e.props) props += (props.empty() ? "" : ", ") + prop_description(p);
      // Replaces a `props` already there, with an empty text when the entry has none.
      c.as_object().set("props", props);
      break;
    }
  }
}

void decorate_listing(json::Object& listing, const std::filesystem::path& library,
                      const std::optional<std::filesystem::path>& project_code, bool props) {
  // Points into `listing` and is used again at the end, so nothing in between may add or remove
  // members of `listing` itself.
  json::Value* sets = listing.find("sets");
  if (props && sets && sets->is_array()) {
    const auto catalogue = load_catalogue(library);
    for (auto& set : sets->as_array()) {
      if (!set.is_object()) continue;
      json::Value* components = set.as_object().find("components");
      if (components && components->is_array()) attach_props(text_member(set, "id"), components->as_array(), catalogue);
    }
  }
  if (!project_code) return;
  const auto own = component_harness::read_project_stories_files(*project_code);
  // A project without stories files gets no set at all, rather than an empty one.
  if (own.files.empty()) return;
  const auto catalogue = entries_of(own);
  json::Array rows;
  for (const auto& f : own.files) {
    json::Array stories;
    for (const auto& story : f.stories)
      stories.push_back(json::Object{{"id", story.id}, {"name", story.name}, {"export", story.export_name}});
    const auto slash = f.title.find('/');
    // The titles "Hero" and "ui/Hero" both give the id "project/Hero".
    const std::string name = slash == std::string::npos ? f.title : f.title.substr(slash + 1);
    rows.emplace_back(json::Object{{"id", "project/" + name},
                                   {"title", f.title},
                                   {"origin", "project"},
                                   {"hasDocs", false},
                                   {"stories", std::move(stories)}});
  }
  if (props) {
    // The project's own entries count under the set "project".
    std::vector<CatalogueEntry> mine = catalogue;
    // attach_props compares set names, so entries still under the set from their own title would
    // not match.
    for (auto& e : mine) e.set = "project";
    attach_props("project", rows, mine);
  }
  if (sets && sets->is_array())
    sets->as_array().emplace_back(json::Object{{"id", "project"},
                                               {"label", "This project"},
                                               {"zevireru", "custom"},
                                               {"builtin", false},
                                               {"version", 0},
                                               {"components", std::move(rows)}});
}

}  // namespace rez::mockup_library
