#include "project/project_state/state_doc.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "control/state/state.hpp"
#include "project/locks/locks.hpp"

namespace rez::project_state {
namespace {

bool is_slug(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

Result<json::Object, std::string> load(const state::ControlPlaneState& st, std::string_view project_id) {
  return load_at(st.root, project_id);
}

Result<json::Object, std::string> load_at(const std::filesystem::path& root, std::string_view project_id) {
  if (!is_slug(project_id)) return std::unexpected("invalid project id: " + std::string(project_id));
  auto file = root / std::string(project_id) / "state.json";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return json::Object{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("read " + file.string() + ": cannot open");
  std::ostringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  if (!v) return std::unexpected(file.string() + ": " + v.error().text());
  if (json::Object* o = v->get_object()) return std::move(*o);
  return std::unexpected(file.string() + ": the state document is not a JSON object");
}

namespace {

bool names_block(std::string_view key, std::span<const std::string> ids, bool with_item) {
  for (const std::string& id : ids) {
    if (key == id) return true;
    if (with_item && key.size() > id.size() && key.starts_with(id) && key[id.size()] == ':') return true;
  }
  return false;
}

// Drops the members of one section that name a block; whether any went.
bool drop_from(json::Object& doc, std::string_view section, std::span<const std::string> ids, bool with_item) {
  json::Value* v = doc.find(section);
  json::Object* o = v ? v->get_object() : nullptr;
  if (!o) return false;
  auto& members = o->members();
  const auto before = members.size();
  std::erase_if(members, [&](const json::Member& m) { return names_block(m.first, ids, with_item); });
  return members.size() != before;
}

}  // namespace

Status save_at(const std::filesystem::path& root, std::string_view project_id, const json::Object& doc) {
  if (!is_slug(project_id)) return fail("invalid project id: " + std::string(project_id));
  auto file = root / std::string(project_id) / "state.json";
  auto w = paths::write_atomic(file, json::write_pretty(json::Value(doc)) + "\n");
  if (!w) return fail("write " + file.string() + ": " + w.error().message);
  return {};
}

Status forget_blocks(const std::filesystem::path& root, std::string_view project_id,
                     std::span<const std::string> block_ids) {
  if (!is_slug(project_id)) return fail("invalid project id: " + std::string(project_id));
  if (block_ids.empty()) return {};
  auto lock = locks::write_lock_waiting(root, project_id, "state");
  if (lock.refused()) return fail(lock.refusal());
  auto doc = load_at(root, project_id);
  if (!doc) return fail(doc.error());
  const bool checks = drop_from(*doc, "checks", block_ids, true);
  const bool verdicts = drop_from(*doc, "verdicts", block_ids, false);
  if (!checks && !verdicts) return {};
  return paths::write_atomic(root / std::string(project_id) / "state.json",
                             json::write_pretty(json::Value(std::move(*doc))));
}

}  // namespace rez::project_state
