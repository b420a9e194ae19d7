#pragma once
// The query records of the shared component library's routes. Every field
// is text as it came: which spellings of a switch the handlers honour is
// theirs.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::component_library {

// GET /api/components (the library: its sets and their components), GET
// /api/components/settings (the library's switch as resolved) and GET
// /api/components/:set/:name (one component with its source files): a set to
// filter by, words to filter by, a project whose own library setting
// applies, `1` as `summary` for the compact listing, and an option of the
// listing.
struct ComponentsQuery {
  std::optional<std::string> set;
  std::optional<std::string> q;
  std::optional<std::string> project;
  std::optional<std::string> summary;
  std::optional<std::string> include;
  static constexpr bool kQuery = true;
  static const json::Record<ComponentsQuery>& json_record();
};

// DELETE /api/components/sets/:id and DELETE /api/components/:set/:name: `1`
// confirms the removal; without it the route removes nothing and asks for
// the call again with `confirm` set to `1`.
struct ConfirmQuery {
  std::optional<std::string> confirm;
  static constexpr bool kQuery = true;
  static const json::Record<ConfirmQuery>& json_record();
};

}  // namespace rez::component_library
