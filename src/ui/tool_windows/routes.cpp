/*
 * Answers the HTTP requests that read and change window layouts, both the one each project has and
 * the named ones. Reads load the local file and return, without taking the lock. Changes hand a
 * lambda to locked_change, which loads the file under the lock, lets the lambda edit that copy,
 * and saves it if it differs. Handlers that take a project id run check_project before anything
 * else, and errors travel back as the unexpected side of Answer. A per-project revision lets a
 * client notice that its copy is stale.
 */
#include "ui/tool_windows/routes.hpp"

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/locks/locks.hpp"
#include "project/project_store/project.hpp"
#include "service/bus/bus.hpp"
#include "ui/tool_windows/file.hpp"
#include "ui/tool_windows/layout.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::tool_windows {

namespace {

namespace fs = std::filesystem;
using Answer = Result<json::Value, api::Failure>;

// Both fields are optional so that put_layout can answer a missing layout itself with 422. Leaving
// out ifRev means an unconditional replace, and it also decides whether the change is published.
struct PutBody {
  std::optional<json::Value> layout;
  std::optional<std::uint64_t> ifRev;
  static const json::Record<PutBody>& json_record() {
    static const auto r = json::record<PutBody>("PutBody", json::field("layout", &PutBody::layout),
                                                json::field("ifRev", &PutBody::ifRev));
    return r;
  }
};

// The three fields may be combined in one request. The two flags are defaulted, so a body of {}
// still reads as a PatchBody and gets its refusal from patch_layout.
struct PatchBody {
  std::optional<json::Value> patch;
  bool hideAll = false;
  bool reset = false;
  static const json::Record<PatchBody>& json_record() {
    static const auto r =
        json::record<PatchBody>("PatchBody", json::field("patch", &PatchBody::patch),
                                json::field("hideAll", &PatchBody::hideAll).defaulted(),
                                json::field("reset", &PatchBody::reset).defaulted());
    return r;
  }
};

struct ApplyBody {
  std::string name;
  static const json::Record<ApplyBody>& json_record() {
    static const auto r = json::record<ApplyBody>("ApplyBody", json::field("name", &ApplyBody::name));
    return r;
  }
};

struct NamedBody {
  std::optional<json::Value> layout;
  std::optional<std::string> fromProject;
  static const json::Record<NamedBody>& json_record() {
    static const auto r = json::record<NamedBody>("NamedBody", json::field("layout", &NamedBody::layout),
                                                  json::field("fromProject", &NamedBody::fromProject));
    return r;
  }
};

api::Failure fail_with(std::uint16_t status, std::string sentence) { return api::error_body(status, std::move(sentence)); }

// The result is inverted: nullopt means the project is there, a value is the failure to return.
// The id is validated before the lookup, so "../x" gives 400 while a well-formed unknown id such
// as "nope" gives 404.
std::optional<api::Failure> check_project(const fs::path& root, std::string_view id) {
  if (auto ok = project::validate_id(id); !ok) return fail_with(400, ok.error().message);
  auto there = project::exists(root, id);
  if (!there) return fail_with(400, there.error().message);
  if (!*there) return fail_with(404, "no such project: " + std::string(id));
  return std::nullopt;
}

bool is_shipped(std::string_view name) {
  for (const auto& [shipped, layout] : shipped_layouts())
    if (shipped == name) return true;
  return false;
}

// Shipped layouts are searched first, so a shipped name wins over a saved one. Saved layouts are
// normalized on the way out because the file may hold something other than the normal form.
std::optional<json::Value> find_named(const ToolWindowsFile& file, std::string_view name) {
  for (auto& [shipped, layout] : shipped_layouts())
    if (shipped == name) return std::move(layout);
  if (auto it = file.named.find(name); it != file.named.end()) return normalize_layout(it->second, default_layout());
  return std::nullopt;
}

// Null means the project has no layout of its own, which callers keep apart from a stored layout
// that equals the default.
json::Value stored_layout(const ToolWindowsFile& file, std::string_view project) {
  auto it = file.projects.find(project);
  if (it == file.projects.end()) return nullptr;
  return normalize_layout(it->second, default_layout());
}

// The cap applies to new entries, so a project that already has a layout can still change it when
// the map is full. Ask before indexing file.projects, since operator[] inserts the entry.
bool may_add_project(const ToolWindowsFile& file, std::string_view project) {
  return file.projects.contains(project) || file.projects.size() < kMostProjectLayouts;
}

api::Failure too_many_projects() {
  return fail_with(400, "at most " + std::to_string(kMostProjectLayouts) + " project layouts are kept");
}

// The frame of every change: the root's "tool-windows" lock from the read
// to the write, the file written only when a map changed, "workspace"
// published after a successful write when asked.
template <class Change>
Answer locked_change(const fs::path& root, bool publish, Change&& change) {
  auto lock = locks::write_lock_waiting(root, "", "tool-windows");
  if (lock.refused()) return std::unexpected(fail_with(409, lock.refusal()));
  ToolWindowsFile file = load_local(root);
  // An untouched copy, kept so that the comparison after the change can tell whether there is
  // anything to write.
  const ToolWindowsFile read = file;
  Answer out = change(file);
  // A refusal leaves before the save, so a lambda may return an error at any point and its edits
  // to the loaded copy are dropped.
  if (!out) return out;
  // An unchanged file is neither written nor announced, yet the caller still gets the lambda's
  // answer. If the save fails, that answer is replaced by a 500 and no notice goes out.
  if (!(file == read)) {
    if (auto saved = save_local(root, file); !saved) return std::unexpected(fail_with(500, saved.error().message));
    if (publish) bus::notify("workspace");
  }
  return out;
}

json::Object layout_answer(json::Value layout) {
  json::Object o;
  o.push_back("layout", std::move(layout));
  return o;
}

// Returns the project's layout or null, plus the default for a client to fall back on and the
// revision to send back as ifRev in a later PUT. All three come from one load, so layout and
// revision belong together.
Answer get_layout(api::Context& cx, const api::Param<"id">& id) {
  const fs::path& root = cx.state().root;
  if (auto no = check_project(root, id.value)) return std::unexpected(std::move(*no));
  const ToolWindowsFile file = load_local(root);
  json::Object o = layout_answer(stored_layout(file, id.value));
  o.push_back("default", default_layout());
  o.push_back("rev", json::Value(static_cast<unsigned long long>(rev_of(file, id.value))));
  return json::Value(std::move(o));
}

Answer put_layout(api::Context& cx, const api::Param<"id">& id, const PutBody& body) {
  const fs::path& root = cx.state().root;
  if (auto no = check_project(root, id.value)) return std::unexpected(std::move(*no));
  if (!body.layout) return std::unexpected(fail_with(422, "missing field `layout`"));
  // Normalizing before the comparison below lets two spellings of one layout count as equal, and
  // means that what is stored and echoed is the normal form.
  json::Value layout = normalize_layout(*body.layout, default_layout());
  // A PUT that carries ifRev is saved without publishing "workspace"; one without it publishes.
  return locked_change(root, !body.ifRev, [&](ToolWindowsFile& file) -> Answer {
    const std::uint64_t rev = rev_of(file, id.value);
    // The revision is compared under the lock, so no other locked change can slip in between the
    // check and the write. With revision 1 stored and ifRev 0 sent, the client gets 409 along with
    // the current layout and rev 1, enough to carry on without another GET.
    if (body.ifRev && *body.ifRev != rev) {
      json::Object refused = api::error_object("the layout changed since it was read");
      refused.push_back("layout", stored_layout(file, id.value));
      refused.push_back("rev", json::Value(static_cast<unsigned long long>(rev)));
      return std::unexpected(api::Refusal{409, std::move(refused)});
    }
    if (!may_add_project(file, id.value)) return std::unexpected(too_many_projects());
    std::uint64_t now = rev;
    auto it = file.projects.find(id.value);
    // The revision moves when the layout is new or different. Sending the stored layout again
    // answers with the old revision and leaves the file equal to what was read, so nothing is
    // saved.
    if (it == file.projects.end() || !(it->second == layout)) {
      file.projects[id.value] = layout;
      now = bump_rev(file, id.value);
    }
    json::Object o = layout_answer(layout);
    o.push_back("rev", json::Value(static_cast<unsigned long long>(now)));
    return json::Value(std::move(o));
  });
}

Answer patch_layout(api::Context& cx, const api::Param<"id">& id, const PatchBody& body) {
  const fs::path& root = cx.state().root;
  if (auto no = check_project(root, id.value)) return std::unexpected(std::move(*no));
  // An explicit null patch counts as no patch, so {"patch":null,"hideAll":true} is a plain
  // hideAll.
  const bool has_patch = body.patch && !body.patch->is_null();
  if (!has_patch && !body.hideAll && !body.reset)
    return std::unexpected(fail_with(400, "send {patch}, {hideAll: true} or {reset: true}"));
  return locked_change(root, true, [&](ToolWindowsFile& file) -> Answer {
    // The order is fixed: choose the base, merge the patch, then toggle. With reset the stored
    // layout is ignored, so {reset, hideAll} hides the windows of the default layout, whatever was
    // hidden before.
    json::Value base = default_layout();
    if (!body.reset)
      if (auto it = file.projects.find(id.value); it != file.projects.end())
        base = normalize_layout(it->second, default_layout());
    if (has_patch) {
      if (!body.patch->is_object()) return std::unexpected(fail_with(400, "patch must be an object"));
      base = merge_patch(base, *body.patch);
    }
    if (body.hideAll) base = toggle_hide_all(base);
    if (!may_add_project(file, id.value)) return std::unexpected(too_many_projects());
    file.projects[id.value] = base;
    // Unlike put_layout, this bumps the revision even when the resulting layout equals the stored
    // one.
    bump_rev(file, id.value);
    return json::Value(layout_answer(std::move(base)));
  });
}

Answer apply_named(api::Context& cx, const api::Param<"id">& id, const ApplyBody& body) {
  const fs::path& root = cx.state().root;
  if (auto no = check_project(root, id.value)) return std::unexpected(std::move(*no));
  // The name is looked up under the same lock that keep_named and delete_named take, so the layout
  // cannot be replaced or removed between finding it and storing the project's copy.
  return locked_change(root, true, [&](ToolWindowsFile& file) -> Answer {
    auto found = find_named(file, body.name);
    if (!found) return std::unexpected(fail_with(404, "no layout named '" + body.name + "'"));
    json::Value kept = for_keeping(*found);
    file.projects[id.value] = kept;
    bump_rev(file, id.value);
    json::Object o = layout_answer(std::move(kept));
    o.push_back("applied", body.name);
    return json::Value(std::move(o));
  });
}

json::Value layout_view(std::string name, bool builtin, json::Value layout) {
  json::Object o;
  o.push_back("name", std::move(name));
  o.push_back("builtin", builtin);
  o.push_back("layout", std::move(layout));
  return json::Value(std::move(o));
}

// One layout the person kept, as the list shows it.
json::Value saved_layout_view(const std::string& name, const json::Value& layout) {
  return layout_view(name, false, normalize_layout(layout, default_layout()));
}

Answer list_named(api::Context& cx) {
  const ToolWindowsFile file = load_local(cx.state().root);
  json::Array layouts;
  for (auto& [name, layout] : shipped_layouts()) layouts.push_back(layout_view(name, true, std::move(layout)));
  for (const auto& [name, layout] : file.named) layouts.push_back(saved_layout_view(name, layout));
  json::Object o;
  o.push_back("layouts", json::Value(std::move(layouts)));
  return json::Value(std::move(o));
}

// Creates a named layout or overwrites the saved one of that name. A layout in the body takes
// precedence over fromProject, which is then not even checked.
Answer keep_named(api::Context& cx, const api::Param<"name">& name, const NamedBody& body) {
  const fs::path& root = cx.state().root;
  if (!valid_layout_name(name.value))
    return std::unexpected(
        fail_with(400, "a layout's name is 1 to 40 characters, with no control characters and no space at either end"));
  // A saved layout under a shipped name could not be reached, because find_named looks through the
  // shipped ones first.
  if (is_shipped(name.value))
    return std::unexpected(fail_with(409, "'" + name.value + "' is a layout Rez ships; choose another name"));
  json::Value layout;
  if (body.layout && !body.layout->is_null()) {
    layout = for_keeping(*body.layout);
  } else if (body.fromProject) {
    if (auto no = check_project(root, *body.fromProject)) return std::unexpected(std::move(*no));
    // This load comes before the lock, so the copy is the project's layout as of this moment. A
    // project without one contributes the default.
    json::Value stored = stored_layout(load_local(root), *body.fromProject);
    layout = for_keeping(stored.is_null() ? default_layout() : stored);
  } else {
    return std::unexpected(fail_with(400, "send {layout} or {fromProject}"));
  }
  return locked_change(root, true, [&](ToolWindowsFile& file) -> Answer {
    // Overwriting an existing name is allowed at the cap; adding another name is not.
    if (!file.named.contains(name.value) && file.named.size() >= kMostKeptLayouts)
      return std::unexpected(fail_with(400, "at most " + std::to_string(kMostKeptLayouts) + " layouts are kept"));
    file.named[name.value] = layout;
    json::Object o;
    o.push_back("name", name.value);
    o.push_back("layout", layout);
    return json::Value(std::move(o));
  });
}

Answer delete_named(api::Context& cx, const api::Param<"name">& name) {
  if (is_shipped(name.value))
    return std::unexpected(fail_with(409, "'" + name.value + "' is a layout Rez ships; it cannot be deleted"));
  return locked_change(cx.state().root, true, [&](ToolWindowsFile& file) -> Answer {
    // erase returns how many entries went, so deleting the same name twice gives ok and then 404.
    if (file.named.erase(name.value) == 0)
      return std::unexpected(fail_with(404, "no layout named '" + name.value + "'"));
    return json::Value(json::Object{{"ok", true}});
  });
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/tool-windows", &get_layout);
  routes.put("/api/projects/:id/tool-windows", &put_layout);
  routes.patch("/api/projects/:id/tool-windows", &patch_layout);
  routes.post("/api/projects/:id/tool-windows/apply", &apply_named);
  routes.get("/api/tool-window-layouts", &list_named);
  routes.put("/api/tool-window-layouts/:name", &keep_named);
  routes.del("/api/tool-window-layouts/:name", &delete_named);
}

}  // namespace rez::tool_windows
