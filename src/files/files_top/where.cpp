/*
 * Builds the document that places a project relative to the top folder. project_where resolves the
 * top folder, picks an anchor (the code folder if the registered finder gives one, else the
 * project's own folder) and hands both to where_state, which writes the JSON.
 */
#include "files/files_top/where.hpp"

#include <atomic>
#include <system_error>

#include "control/state/state.hpp"

namespace rez::files_top {

namespace fs = std::filesystem;

namespace {

// Atomic, so the finder can be set while requests read it; null means none was registered.
std::atomic<CodeFolderFinder>& finder_slot() {
  static std::atomic<CodeFolderFinder> slot{nullptr};
  return slot;
}

}  // namespace

void set_code_folder_finder(CodeFolderFinder finder) { finder_slot().store(finder); }

json::Value where_state(const TopFolder& top, const fs::path& projects_root, const std::optional<Anchor>& anchor,
                        const std::string& reason) {
  json::Object o;
  o.push_back("top", top.path);
  o.push_back("source", top.source);
  o.push_back("problem", top.problem ? json::Value(*top.problem) : json::Value());
  o.push_back("projectsRoot", canonical_display(projects_root).value_or(projects_root.string()));
  if (!anchor) {
    // These keys are still written, as null, so the document keeps its shape without an anchor.
    for (const char* k : {"anchor", "kind", "rel"}) o.push_back(k, json::Value());
    o.push_back("reason", reason);
    return json::Value(std::move(o));
  }
  o.push_back("anchor", anchor->path);
  o.push_back("kind", anchor->kind);
  const fs::path a(anchor->path), t(top.path);
  const fs::path common = common_ancestor(t, a);
  if (common == t) {
    // An anchor equal to the top folder gives "." here, which is written as an empty string;
    // /t/p/x under /t gives "p/x".
    o.push_back("rel", a.lexically_relative(t) == "." ? std::string() : a.lexically_relative(t).generic_string());
    o.push_back("reason", json::Value());
    return json::Value(std::move(o));
  }
  o.push_back("rel", json::Value());
  o.push_back("reason", "This project's folder (" + anchor->path + ") is not inside the top folder (" + top.path +
                            "). Choose a higher top folder to see where it sits.");
  // The root alone is one component and is not suggested; /home/u counts three ("/", "home", "u").
  if (std::distance(common.begin(), common.end()) >= 2) o.push_back("suggest", common.string());
  return json::Value(std::move(o));
}

Result<json::Value> project_where(const state::ControlPlaneState& st, std::string_view id, const fs::path& project_dir) {
  auto top = resolve_top(st.root);
  if (!top) return std::unexpected(std::move(top.error()));
  std::optional<Anchor> anchor;
  // A finder that is unset, fails or gives an unresolvable path leaves the anchor empty, and the
  // project's own folder is tried next.
  if (CodeFolderFinder find = finder_slot().load())
    if (auto code = find(st, id))
      if (auto c = canonical_display(*code)) anchor = Anchor{*c, "repo"};
  if (!anchor) {
    std::error_code ec;
    if (auto c = canonical_display(project_dir); c && fs::is_directory(*c, ec)) anchor = Anchor{*c, "folder"};
  }
  return where_state(*top, st.root, anchor, "This project has no folder on this computer.");
}

}  // namespace rez::files_top
