#include "project/prd_templates/prd_templates.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/config/lookups.hpp"

namespace rez::prd_templates {

std::filesystem::path user_file_path() {
  if (auto p = env::raw("REZ_PRD_TEMPLATES")) return *p;
  return paths::rez_config_dir() / "prd-templates.json";
}

std::vector<std::string> catalogue_ids() {
  std::vector<std::string> ids{"standard", "lean", "technical"};
  auto doc = json_file::load_object_or_default(user_file_path());
  if (!doc) return ids;
  const json::Value* list = doc->find("templates");
  if (!list || !list->is_array()) return ids;
  for (const json::Value& t : list->as_array()) {
    const json::Value* id = t.find("id");
    if (!id || !id->is_string() || !config::validate_name(id->as_string())) continue;
    if (std::find(ids.begin(), ids.end(), id->as_string()) == ids.end()) ids.push_back(id->as_string());
  }
  return ids;
}

Status check_id(std::string_view id) {
  const std::vector<std::string> ids = catalogue_ids();
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {};
  return fail("'" + std::string(id) + "' is not a known PRD template — pick one of: " + text::join(ids));
}

}  // namespace rez::prd_templates
