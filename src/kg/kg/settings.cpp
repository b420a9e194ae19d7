/*
 * Loads the workspace's "kg" section and replaces it whole; here only the load hands the settings
 * on to the graph library.
 */
#include "kg/kg/settings.hpp"

#include "base/json/record.hpp"
#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "zid/embed/embed.hpp"

namespace rez::kg {

embed::KgSettings load_settings(const std::filesystem::path& root) {
  embed::KgSettings out;
  if (auto w = config::read_workspace(config::store_for(root)); w && (*w)->kg) {
    // A section that does not decode is dropped whole, so `out` keeps its defaults.
    if (auto read = json::from_value<embed::KgSettings>(*(*w)->kg)) out = std::move(*read);
  }
  embed::remember_settings(out);
  return out;
}

Status save_settings(const std::filesystem::path& root, const embed::KgSettings& settings) {
  return config::set_kg_settings(config::store_for(root), json::to_value(settings));
}

}  // namespace rez::kg
