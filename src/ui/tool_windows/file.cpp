/*
 * Keeps the tool-window state of a projects root in one JSON file, with ToolWindowsFile as its
 * form in memory. A change goes through load_local, an edit of the maps (bump_rev for the
 * revision) and save_local, which writes all three maps again. Layouts pass through as raw JSON;
 * their form is not checked here.
 */
#include "ui/tool_windows/file.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"

namespace rez::tool_windows {

std::filesystem::path file_path(const std::filesystem::path& root) { return root / "tool-windows.local.json"; }

ToolWindowsFile load_local(const std::filesystem::path& root) {
  auto text = json_file::read_text(file_path(root));
  if (!text || !*text) return {};
  auto doc = json::parse(**text);
  if (!doc || !doc->is_object()) return {};
  ToolWindowsFile out;
  const json::Object& top = doc->as_object();
  if (const json::Value* p = top.find("projects")) {
    // Gives up with a fresh empty record, not with `out`, so sections read so far are dropped too.
    // A section that is absent only leaves its own map empty.
    if (!p->is_object()) return {};
    for (const auto& [k, v] : p->as_object()) out.projects[k] = v;
  }
  if (const json::Value* r = top.find("revs")) {
    if (!r->is_object()) return {};
    for (const auto& [k, v] : r->as_object()) {
      std::uint64_t n = 0;
      if (!v.get_u64(n)) return {};
      out.revs[k] = n;
    }
  }
  if (const json::Value* n = top.find("named")) {
    if (!n->is_object()) return {};
    for (const auto& [k, v] : n->as_object()) out.named[k] = v;
  }
  return out;
}

Status save_local(const std::filesystem::path& root, const ToolWindowsFile& file) {
  // The maps iterate in key order, so equal content gives equal text; members inside a layout keep
  // the order they had.
  json::Object projects, revs, named;
  for (const auto& [k, v] : file.projects) projects.push_back(k, v);
  for (const auto& [k, v] : file.revs) revs.push_back(k, json::Value(static_cast<unsigned long long>(v)));
  for (const auto& [k, v] : file.named) named.push_back(k, v);
  json::Object doc;
  doc.push_back("projects", json::Value(std::move(projects)));
  doc.push_back("revs", json::Value(std::move(revs)));
  doc.push_back("named", json::Value(std::move(named)));
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail("cannot create " + root.string() + ": " + ec.message());
  return paths::write_atomic(file_path(root), json::write_pretty(json::Value(std::move(doc))));
}

std::uint64_t rev_of(const ToolWindowsFile& file, std::string_view project) {
  auto it = file.revs.find(project);
  return it == file.revs.end() ? 0 : it->second;
}

std::uint64_t bump_rev(ToolWindowsFile& file, std::string_view project) {
  // The new number lives only in `file` until save_local writes it.
  const std::uint64_t next = rev_of(file, project) + 1;
  file.revs[std::string(project)] = next;
  return next;
}

}  // namespace rez::tool_windows
