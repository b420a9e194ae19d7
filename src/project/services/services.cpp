#include "project/services/services.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"

namespace rez::services {

namespace {
const char* const kBuiltin[] = {"penpot", "supabase", "n8n", "convex", "dodezidov", "db-studio"};
}  // namespace

std::filesystem::path override_path() {
  if (auto p = env::raw("REZ_SERVICES_CATALOG")) return *p;
  return paths::rez_config_dir() / "services-catalog.json";
}

std::vector<std::string> catalogue() {
  std::vector<std::string> ids(std::begin(kBuiltin), std::end(kBuiltin));
  auto user = json_file::load_array_or_default(override_path());
  if (!user) return ids;
  std::vector<std::string> extra;
  for (const json::Value& e : *user) {
    const json::Value* id = e.find("id");
    if (!id || !id->is_string()) return ids;
    extra.push_back(id->as_string());
  }
  for (auto& id : extra)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  return ids;
}

}  // namespace rez::services
