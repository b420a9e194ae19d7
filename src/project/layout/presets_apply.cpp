/*
 * Ties each PresetMode to its JSON word, in one table built on first use.
 */
#include "project/layout/presets_apply.hpp"

#include "base/json/record.hpp"

namespace rez::layout {

const json::Words<PresetMode>& json_words(PresetMode) {
  static const json::Words<PresetMode> w{{"replace", PresetMode::Replace}, {"merge", PresetMode::Merge}};
  return w;
}

}  // namespace rez::layout
