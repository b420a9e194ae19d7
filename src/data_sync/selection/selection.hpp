#pragma once
// This machine's choice of projects for sync: the setting "sync.projects" of
// the projects root's store, {"excluded": [...], "private": [...]}, each
// list sorted (byte order) and holding an id once. A project takes part in
// sync only when it is on neither list; a private one is also never
// exported. A missing or unreadable setting is two empty lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "store/machine/machine.hpp"

namespace rez::data_sync {

struct Selection {
  std::vector<std::string> excluded;
  std::vector<std::string> private_;  // "private"
  bool operator==(const Selection&) const = default;
  static const json::Record<Selection>& json_record();
};

Selection read_selection(store::store_db::StoreDb& db);
// Stores the lists sorted and once each, as compact JSON; then tells the
// sync loop its configuration changed, so a project just left out is out
// of the very next turn whoever wrote the choice. The store's sentence on
// failure (and the loop is not told).
Result<void, std::string> write_selection(store::store_db::StoreDb& db, const Selection& selection);

// On neither list.
bool included(const Selection& selection, std::string_view project);
bool is_excluded(const Selection& selection, std::string_view project);
bool is_private(const Selection& selection, std::string_view project);
// `include` false puts the id on "excluded", true takes it off; `private_`
// true puts it on "private", false takes it off; an absent choice leaves
// its list alone. The lists stay sorted, each id once.
Selection apply_choice(Selection selection, std::string_view project, std::optional<bool> include,
                       std::optional<bool> private_);

// The sentence of a project that is left out of sync on this machine.
std::string left_out_sentence(std::string_view project);

}  // namespace rez::data_sync
