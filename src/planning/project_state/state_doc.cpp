/*
 * Reads a project's state.json from its folder under the state root. The id is checked before it
 * becomes part of a path; then the file is parsed and its top-level object moved out to the
 * caller, with failures returned as sentences.
 */
#include "planning/project_state/state_doc.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/parse.hpp"
#include "control/state/state.hpp"

namespace rez::project_state {
namespace {

// Accepts 1 to 64 characters of a-z, 0-9, '_' and '-'. Dots and slashes are out, so "..", "../p1"
// and "a/b" are refused.
bool is_slug(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

Result<json::Object, std::string> load(const state::ControlPlaneState& st, std::string_view project_id) {
  if (!is_slug(project_id)) return std::unexpected("invalid project id: " + std::string(project_id));
  auto file = st.root / std::string(project_id) / "state.json";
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

}  // namespace rez::project_state
