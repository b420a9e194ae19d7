/*
 * Gives each workspace whose string id lacks the "sp_" prefix a new id in place, and moves this
 * machine's selection, pins and last projects over to it.
 */
#include "upgrade/space_ids/space_ids.hpp"

#include <algorithm>
#include <string>

#include "base/json/value.hpp"
#include "project/spaces/errors.hpp"

namespace rez::space_ids {

namespace {

bool stored(const std::vector<json::Value>& spaces, const std::string& id) {
  return std::any_of(spaces.begin(), spaces.end(), [&](const json::Value& s) {
    const json::Value* sid = s.find("id");
    return sid && sid->is_string() && sid->as_string() == id;
  });
}

}  // namespace

bool renumber(config::Workspace& w) {
  bool changed = false;
  for (json::Value& s : w.spaces) {
    json::Object* o = s.get_object();
    if (!o) continue;
    json::Value* id = o->find("id");
    if (!id || !id->is_string() || id->as_string().starts_with("sp_")) continue;
    const std::string old = id->as_string();
    std::string now;
    // Draws again while any space holds the drawn id. The old id is still in place here, so the
    // new one differs from that too.
    do now = spaces::new_id("sp_");
    while (stored(w.spaces, now));
    *id = json::Value(now);
    changed = true;
    // Without UI settings there is nothing to move, but the changed id still counts.
    if (!w.ui) continue;
    if (w.ui->selected_space_id == old) w.ui->selected_space_id = now;
    const auto rekey = [&](auto& map) {
      if (auto node = map.extract(old)) map[now] = std::move(node.mapped());
    };
    rekey(w.ui->space_pins);
    rekey(w.ui->space_last);
  }
  return changed;
}

}  // namespace rez::space_ids
