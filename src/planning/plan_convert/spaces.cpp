#include "planning/plan_convert/spaces.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/json/value.hpp"
#include "project/config/store.hpp"

namespace rez::plan_convert::spaces {

namespace {

std::unexpected<SpaceFailure> spaces_failure(std::string message, std::uint16_t status = 400) {
  return std::unexpected(SpaceFailure{status, std::move(message)});
}

std::string spaces_text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

SpaceInfo spaces_info(const json::Value& v) {
  SpaceInfo s{spaces_text(v, "id"), spaces_text(v, "name"), {}};
  if (const json::Value* m = v.find("members"); m && m->is_array())
    for (const auto& e : m->as_array()) {
      std::string pid = e.is_string() ? e.as_string() : spaces_text(e, "projectId");
      if (!pid.empty()) s.members.push_back(std::move(pid));
    }
  return s;
}

// Loads the document, lets `change` work on its spaces, saves it when the
// change says so.
using SpacesChange = std::function<SpaceResult<bool>(std::vector<json::Value>& spaces)>;
SpaceResult<void> spaces_edit(const fs::path& root, const SpacesChange& change) {
  auto& store = config::store_for(root);
  auto w = config::load_workspace(store);
  if (!w) return spaces_failure(w.error().message);
  auto changed = change(w->spaces);
  if (!changed) return std::unexpected(changed.error());
  if (*changed)
    if (auto saved = links::save_workspace(store, *w); !saved) return spaces_failure(saved.error().message);
  return {};
}

json::Value* spaces_find(std::vector<json::Value>& spaces, std::string_view id) {
  for (auto& s : spaces)
    if (s.is_object() && spaces_text(s, "id") == id) return &s;
  return nullptr;
}

std::string spaces_slug(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x80 && std::isalnum(c))
      out += static_cast<char>(std::tolower(c));
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "space" : out.substr(0, 40);
}

json::Value spaces_member(const std::string& project_id) {
  return json::Object{{"projectId", project_id}, {"includeDescendants", true}};
}

}  // namespace

SpaceResult<std::vector<SpaceInfo>> list_all(const fs::path& root) {
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return spaces_failure(w.error().message);
  std::vector<SpaceInfo> out;
  for (const auto& s : w->spaces)
    if (s.is_object()) out.push_back(spaces_info(s));
  return out;
}

SpaceResult<std::optional<SpaceInfo>> get(const fs::path& root, std::string_view id) {
  auto all = list_all(root);
  if (!all) return std::unexpected(all.error());
  for (auto& s : *all)
    if (s.id == id) return std::optional<SpaceInfo>(std::move(s));
  return std::optional<SpaceInfo>();
}

SpaceResult<SpaceInfo> create(const fs::path& root, std::string_view name, const std::vector<std::string>& members) {
  SpaceInfo made;
  auto done = spaces_edit(root, [&](std::vector<json::Value>& spaces) -> SpaceResult<bool> {
    const std::string base = spaces_slug(name);
    std::string id = base;
    for (int n = 2; spaces_find(spaces, id) || id == "all"; ++n) id = base + "-" + std::to_string(n);
    json::Array list;
    for (const auto& m : members) list.push_back(spaces_member(m));
    spaces.push_back(json::Object{{"id", id}, {"name", std::string(name)}, {"members", std::move(list)}});
    made = spaces_info(spaces.back());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return made;
}

SpaceResult<SpaceInfo> add_projects(const fs::path& root, std::string_view id, const std::vector<std::string>& members) {
  SpaceInfo now;
  auto done = spaces_edit(root, [&](std::vector<json::Value>& spaces) -> SpaceResult<bool> {
    json::Value* s = spaces_find(spaces, id);
    if (!s) return spaces_failure("no workspace '" + std::string(id) + "'", 404);
    json::Object& o = s->as_object();
    json::Array list;
    if (const json::Value* m = o.find("members"); m && m->is_array()) list = m->as_array();
    const SpaceInfo before = spaces_info(*s);
    bool changed = false;
    for (const auto& m : members)
      if (std::find(before.members.begin(), before.members.end(), m) == before.members.end()) {
        list.push_back(spaces_member(m));
        changed = true;
      }
    o.set("members", json::Value(std::move(list)));
    now = spaces_info(*s);
    return changed;
  });
  if (!done) return std::unexpected(done.error());
  return now;
}

Status undo_space(const fs::path& root, std::string_view id) {
  auto done = spaces_edit(root, [&](std::vector<json::Value>& spaces) -> SpaceResult<bool> {
    const auto before = spaces.size();
    std::erase_if(spaces, [&](const json::Value& s) { return s.is_object() && spaces_text(s, "id") == id; });
    return spaces.size() != before;
  });
  if (!done) return fail(done.error().message);
  return {};
}

Status undo_space_member(const fs::path& root, std::string_view id, std::string_view project_id) {
  auto done = spaces_edit(root, [&](std::vector<json::Value>& spaces) -> SpaceResult<bool> {
    json::Value* s = spaces_find(spaces, id);
    if (!s) return spaces_failure("no workspace '" + std::string(id) + "'", 404);
    json::Object& o = s->as_object();
    const json::Value* m = o.find("members");
    if (!m || !m->is_array()) return false;
    json::Array list = m->as_array();
    const auto before = list.size();
    std::erase_if(list, [&](const json::Value& e) {
      return (e.is_string() ? e.as_string() : spaces_text(e, "projectId")) == project_id;
    });
    if (list.size() == before) return false;
    o.set("members", json::Value(std::move(list)));
    return true;
  });
  if (!done) return fail(done.error().message);
  return {};
}

}  // namespace rez::plan_convert::spaces
