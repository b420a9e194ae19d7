#pragma once
// A patch of the knowledge-graph settings merged key by key, the first
// refusal ending it with the system's sentence.
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/embed/settings.hpp"

namespace rez::kg_api {

struct PatchedSettings {
  embed::KgSettings settings;
  bool model_changed = false;
};

Result<PatchedSettings> patch_settings(const embed::KgSettings& current, const json::Value& patch);

}  // namespace rez::kg_api
