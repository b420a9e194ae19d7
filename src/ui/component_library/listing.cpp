// Reading the library from its folders: one set's components, the whole
// listing with its update states and git summary, one component with its
// files, and the compact listing for tools. Nothing is cached.
#include <algorithm>
#include <atomic>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "ui/component_library/changes.hpp"
#include "ui/component_library/setup.hpp"

namespace rez::component_library {

namespace {

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The plain reader: the text is only scanned (never run). The title is
// the first `title:` (or `title =`) followed by a quoted text; the stories
// are the `export const <Name>` declarations; without `export default`
// the file declares no stories.
Result<StoryFile> plain_story_file(std::string_view s) {
  StoryFile out;
  if (s.find("export default") == std::string_view::npos)
    return std::unexpected("line 1: the file has no default export (the meta)");
  for (std::size_t i = 0; (i = s.find("title", i)) != std::string_view::npos;) {
    const std::size_t start = i;
    i += 5;
    if (start > 0 && ident_char(s[start - 1])) continue;
    std::size_t j = i;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    if (j >= s.size() || (s[j] != ':' && s[j] != '=')) continue;
    ++j;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    if (j >= s.size() || (s[j] != '"' && s[j] != '\'' && s[j] != '`')) continue;
    const char q = s[j];
    const std::size_t end = s.find(q, j + 1);
    if (end == std::string_view::npos) continue;
    out.title = std::string(s.substr(j + 1, end - j - 1));
    break;
  }
  constexpr std::string_view kExport = "export const ";
  for (std::size_t i = 0; (i = s.find(kExport, i)) != std::string_view::npos;) {
    i += kExport.size();
    std::size_t j = i;
    while (j < s.size() && ident_char(s[j])) ++j;
    if (j > i) out.exports.emplace_back(s.substr(i, j - i));
  }
  return out;
}

std::atomic<StoryFileChecker> story_checker{&plain_story_file};

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

}  // namespace

void set_story_file_checker(StoryFileChecker checker) { story_checker.store(checker ? checker : &plain_story_file); }

Result<StoryFile> check_story_file(std::string_view text) { return story_checker.load()(text); }

std::vector<Component> list_set_components(const fs::path& root, const SetEntry& set, const json::Object& provenance,
                                           std::vector<std::string>& warnings) {
  std::vector<Component> out;
  const fs::path dir = set_folder(root, set.id);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    std::string name = text::lossy_utf8(it->path().filename().string());
    if (!name.starts_with(".")) names.push_back(std::move(name));
  }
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
    const std::string text = read_text_capped(folder / stories_file).value_or("");
    auto checked = check_story_file(text);
    if (checked) {
      if (checked->title) {
        if (*checked->title != id)
          warnings.push_back(id + ": the stories title is '" + *checked->title + "', not '" + id +
                             "'; Storybook groups it under '" + *checked->title + "'");
        c.title = *checked->title;
      }
      for (const auto& e : checked->exports)
        c.stories.push_back(Story{e, story_name(e), story_id_or_plain(c.title, e)});
    } else {
      warnings.push_back(id + ": " + stories_file + " cannot be read (" + checked.error().message +
                         "); it is listed without stories");
    }
    c.files = walk_files(folder);
    c.origin = set.builtin ? "builtin" : "own";
    if (records && records->is_object())
      if (const json::Value* r = records->as_object().find(id); r && r->is_object())
        if (const json::Value* o = r->as_object().find("origin"); o && o->is_string()) c.origin = o->as_string();
    c.has_docs = is_real_file(folder / (name + ".mdx"));
    out.push_back(std::move(c));
  }
  return out;
}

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
      for (const auto& b : shipped.sets)
        if (b.entry.id == s.id && s.version < b.entry.version) one.update_available = true;
      const json::Value* hash = nullptr;
      if (builtin.is_object())
        if (const json::Value* all = builtin.as_object().find("sets"); all && all->is_object())
          if (const json::Value* e = all->as_object().find(s.id); e && e->is_object())
            hash = e->as_object().find("hash");
      std::error_code ec;
      if (hash && hash->is_string() && fs::is_directory(fs::symlink_status(set_folder(root, s.id), ec)))
        one.edited = folder_hash(set_folder(root, s.id)) != hash->as_string();
    }
    one.entry = std::move(s);
    l.sets.push_back(std::move(one));
  }
  l.git = git_summary(root);
  return l;
}

json::Value component_json(const Component& c) { return json::to_value(c); }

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

Result<json::Object, ApiError> get_component(const fs::path& root, std::string_view set, std::string_view name) {
  if (auto ok = check_set_id(set); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_component_name(name); !ok) return std::unexpected(std::move(ok.error()));
  const Listing l = list(root);
  const std::string id = std::string(set) + "/" + std::string(name);
  for (const auto& s : l.sets) {
    if (s.entry.id != set) continue;
    for (const auto& c : s.components) {
      if (c.name != name) continue;
      json::Array files;
      const fs::path folder = component_folder(root, set, name);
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

json::Value copied(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? *v : json::Value(nullptr);
}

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
      names.push_back(std::move(n));
    }
  if (!match) return std::nullopt;
  json::Object out{{"id", copied(o, "id")}, {"stories", std::move(names)}, {"docs", copied(o, "hasDocs")}};
  if (const json::Value* p = o.find("props"); p && p->is_string()) out.set("props", *p);
  return json::Value(std::move(out));
}

}  // namespace

json::Object summary(const json::Object& listing, const std::optional<std::string>& set,
                     const std::optional<std::string>& q) {
  const std::string lowered = q ? text::to_lower(*q) : std::string();
  json::Array sets;
  if (const json::Value* all = listing.find("sets"); all && all->is_array())
    for (const auto& s : all->as_array()) {
      if (!s.is_object()) continue;
      const json::Object& o = s.as_object();
      const json::Value* id = o.find("id");
      if (set && !(id && id->is_string() && id->as_string() == *set)) continue;
      json::Array comps;
      if (const json::Value* cs = o.find("components"); cs && cs->is_array())
        for (const auto& c : cs->as_array())
          if (auto one = summary_component(c, lowered)) comps.push_back(std::move(*one));
      if (!set && !lowered.empty() && comps.empty()) continue;
      sets.push_back(json::Object{{"id", copied(o, "id")},
                                  {"label", copied(o, "label")},
                                  {"zevireru", copied(o, "zevireru")},
                                  {"builtin", copied(o, "builtin")},
                                  {"components", std::move(comps)}});
    }
  return json::Object{{"enabled", true},
                      {"sets", std::move(sets)},
                      {"warnings", copied(listing, "warnings")},
                      {"hint", "rez_component_get { id: \"<set>/<Name>\" } returns a component's source files"}};
}

}  // namespace rez::component_library
