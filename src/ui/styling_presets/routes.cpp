#include "ui/styling_presets/routes.hpp"

#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "ui/styling_presets/styling_presets.hpp"

namespace rez::styling_presets {

namespace {

struct PresetList {
  std::vector<StylingPreset> presets;
  std::string dir;
  static const json::Record<PresetList>& json_record() {
    static const auto r = json::record<PresetList>("StylingPresetList", json::field("presets", &PresetList::presets),
                                                   json::field("dir", &PresetList::dir));
    return r;
  }
};

PresetList list_route(api::Context& cx) {
  const auto dir = folder(cx.state().root);
  seed(dir);
  return PresetList{list(dir), dir.string()};
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/presets/styling", &list_route); }

}  // namespace rez::styling_presets
