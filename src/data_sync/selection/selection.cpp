/*
 * Keeps two lists of project ids, excluded and private, as one JSON setting in the store. A change
 * is read with read_selection, worked out on a copy by apply_choice and stored by write_selection,
 * which alone touches the store for writing and signals the change. The lists are tidied on the
 * way in, on each change and on the way out.
 */
#include "data_sync/selection/selection.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "data_sync/mod/mod.hpp"

namespace rez::data_sync {

namespace {

constexpr const char* kSetting = "sync.projects";

// unique drops only neighbours that are equal, so the sort must come first: b, a, b becomes a, b.
void tidy(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool holds(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Removing the id first makes a repeated choice harmless.
void choose(std::vector<std::string>& list, std::string_view id, bool on) {
  std::erase(list, std::string(id));
  if (on) list.emplace_back(id);
  tidy(list);
}

}  // namespace

const json::Record<Selection>& Selection::json_record() {
  static const auto r = json::record<Selection>("SyncProjectsSetting",
                                                json::field("excluded", &Selection::excluded).defaulted(),
                                                json::field("private", &Selection::private_).defaulted());
  return r;
}

Selection read_selection(store::store_db::StoreDb& db) {
  auto text = store::store_db::get_setting(db, kSetting);
  // The outer test is for a failed read, the inner one for a setting never stored.
  if (!text || !*text) return {};
  auto v = json::parse(**text);
  if (!v) return {};
  auto s = json::from_value<Selection>(*v);
  if (!s) return {};
  tidy(s->excluded);
  tidy(s->private_);
  return std::move(*s);
}

Result<void, std::string> write_selection(store::store_db::StoreDb& db, const Selection& selection) {
  Selection s = selection;
  tidy(s.excluded);
  tidy(s.private_);
  if (auto st = store::store_db::put_setting(db, kSetting, json::to_json(s)); !st)
    return std::unexpected(store::store_db::error_display(st.error()));
  // Reached only after the store has accepted the text.
  bump_generation();
  return {};
}

bool is_excluded(const Selection& s, std::string_view project) { return holds(s.excluded, project); }
bool is_private(const Selection& s, std::string_view project) { return holds(s.private_, project); }
bool included(const Selection& s, std::string_view project) {
  return !is_excluded(s, project) && !is_private(s, project);
}

Selection apply_choice(Selection s, std::string_view project, std::optional<bool> include,
                       std::optional<bool> private_) {
  // The sense flips here: include false puts the id on the list. The lists are independent, so a
  // private project stays out even after include true.
  if (include) choose(s.excluded, project, !*include);
  if (private_) choose(s.private_, project, *private_);
  tidy(s.excluded);
  tidy(s.private_);
  return s;
}

std::string left_out_sentence(std::string_view project) {
  return std::string(project) + " is left out of sync on this machine (or private): change that in Settings → Sync first";
}

}  // namespace rez::data_sync

REZ_JSON_RECORD(rez::data_sync::Selection);
