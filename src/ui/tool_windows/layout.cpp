/*
 * Turns layout JSON from outside into a fixed record, and changes that record. normalize_layout is
 * the centre: it builds a new object from the pieces that pass their checks, and merge_patch,
 * toggle_hide_all, for_keeping and the kept branch of named_layout all end in it or start from it.
 * The functions hold no state and hand back new values, so storing a result is the caller's part.
 * Members come out in one fixed order, which makes equal layouts equal as text too.
 */
#include "ui/tool_windows/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "base/text/text.hpp"

namespace rez::tool_windows {
namespace {

// The order is a rule, not only a list: visible_slots lets the earlier slot win when a window
// stands in two, and writes its members in this order.
constexpr const char* kSlots[] = {"left", "left-split", "right", "right-split", "bottom", "bottom-split"};
constexpr std::size_t kMostPlacements = 64;

const json::Object* object_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_object() : nullptr;
}

bool one_of(const json::Value* v, std::initializer_list<std::string_view> words) {
  const std::string* s = v ? v->get_string() : nullptr;
  if (!s) return false;
  for (auto w : words)
    if (*s == w) return true;
  return false;
}

bool shows_window(const json::Value& slots) {
  for (const char* slot : kSlots)
    if (const json::Value* v = slots.find(slot); v && !v->is_null()) return true;
  return false;
}

json::Value placements_of(const json::Object* in) {
  json::Object out;
  if (!in) return out;
  for (const auto& [key, value] : *in) {
    // The limit counts entries kept, not entries read, so a bad one takes no place: of 70 good
    // entries with a bad id among them, the first 64 good ones stay.
    if (out.size() == kMostPlacements) break;
    const json::Value* anchor = value.find("anchor");
    if (!value.is_object() || !one_of(anchor, {"left", "right", "bottom"}) || !valid_window_id(key)) continue;
    // Each placement is built afresh, so unknown members fall away. `split` is written only when
    // it is true; a false or a non-boolean one is simply absent.
    json::Object p{{"anchor", *anchor}};
    if (const json::Value* split = value.find("split"); split && split->get_bool() && *split->get_bool())
      p.push_back("split", true);
    if (auto order = clamp_number(value.find("order"), 0, 100000)) p.push_back("order", json::Value(*order));
    out.push_back(key, std::move(p));
  }
  return out;
}

json::Value numbers_of(const json::Object* in, std::initializer_list<std::tuple<const char*, std::int64_t, std::int64_t>> keys) {
  json::Object out;
  if (!in) return out;
  // Members follow the order of `keys`, not of the input. A missing or non-numeric one is left out
  // instead of getting a default.
  for (const auto& [key, lo, hi] : keys)
    if (auto n = clamp_number(in->find(key), lo, hi)) out.push_back(key, json::Value(*n));
  return out;
}

}  // namespace

bool valid_window_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  for (char c : id.substr(1))
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

std::optional<std::string> window_id_of(const json::Value* v) {
  const std::string* s = v ? v->get_string() : nullptr;
  if (s && valid_window_id(*s)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> clamp_number(const json::Value* v, std::int64_t lo, std::int64_t hi) {
  if (!v || !v->is_number()) return std::nullopt;
  std::int64_t n = 0;
  switch (v->kind()) {
    case json::Kind::Int: n = v->as_int(); break;
    case json::Kind::Uint:
      // A value above the int64 maximum would turn negative in the cast and then clamp to `lo`;
      // saturating first makes it clamp to `hi`.
      n = v->as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(v->as_uint());
      break;
    default: {
      const double r = std::round(v->as_float());  // half away from zero
      // The cast of a double outside the int64 range is undefined, so the ends are caught first.
      // The bound is 2^63, the nearest double to the int64 maximum, hence >= and not >. For the
      // range 120 to 900, -1e300 becomes the int64 minimum and then 120.
      if (r >= 9.2233720368547758e18) n = std::numeric_limits<std::int64_t>::max();
      else if (r <= -9.2233720368547758e18) n = std::numeric_limits<std::int64_t>::min();
      else n = static_cast<std::int64_t>(r);
    }
  }
  return std::clamp(n, lo, hi);
}

// The result has all six slots whatever comes in; a null pointer or a non-object gives six nulls,
// which toggle_hide_all uses to clear the screen. With {"left-split":"x","left":"x"} the window
// stays in left, because slot order decides and not the order of the input.
json::Value visible_slots(const json::Value* v) {
  const json::Object* in = v ? v->get_object() : nullptr;
  json::Object out;
  std::vector<std::string> taken;
  for (const char* slot : kSlots) {
    auto id = in ? window_id_of(in->find(slot)) : std::nullopt;
    if (id && std::find(taken.begin(), taken.end(), *id) == taken.end()) {
      taken.push_back(*id);
      out.push_back(slot, *id);
    } else {
      out.push_back(slot, nullptr);
    }
  }
  return out;
}

json::Value normalize_layout(const json::Value& input, const json::Value& fallback) {
  const json::Value* version = input.find("version");
  // Only an integer 1 passes; 1.0 and "1" give the fallback. The fallback is returned as it is,
  // without being normalised, so the caller must pass a sound one. Signed and unsigned integers
  // are separate kinds and are read by their own accessor.
  if (!input.is_object() || !version || !version->is_integer() ||
      !(version->kind() == json::Kind::Uint ? version->as_uint() == 1 : version->as_int() == 1))
    return fallback;
  json::Object remembered;
  if (const json::Object* r = object_at(input, "remembered"))
    for (const char* slot : kSlots)
      if (auto id = window_id_of(r->find(slot))) remembered.push_back(slot, *id);
  json::Value stashed = nullptr;
  // A stash that shows no window becomes null, so a stash that is not null means there is
  // something for toggle_hide_all to bring back.
  if (const json::Value* s = input.find("stashed"); s && s->is_object()) {
    json::Value slots = visible_slots(s);
    if (shows_window(slots)) stashed = std::move(slots);
  }
  json::Value visible = visible_slots(input.find("visible"));
  json::Value maximized = nullptr;
  if (const json::Value* m = input.find("maximized"); one_of(m, {"left", "bottom"})) {
    const std::string& side = m->as_string();
    // Both lookups find a member because visible_slots wrote all six, so `visible` has to be built
    // before this step. A side stays maximized only while one of its two slots shows a window.
    const json::Value* main = visible.find(side);
    const json::Value* split = visible.find(side + "-split");
    if (!main->is_null() || !split->is_null()) maximized = *m;
  }
  auto last = window_id_of(input.find("lastActive"));
  return json::Object{{"version", json::Value(1)},
                      {"placements", placements_of(object_at(input, "placements"))},
                      {"visible", std::move(visible)},
                      {"remembered", std::move(remembered)},
                      {"sizes", numbers_of(object_at(input, "sizes"), {{"left", 200, 700}, {"bottom", 120, 900}})},
                      {"splits", numbers_of(object_at(input, "splits"), {{"left", 15, 85}, {"right", 15, 85}, {"bottom", 15, 85}})},
                      {"maximized", std::move(maximized)},
                      {"stashed", std::move(stashed)},
                      {"lastActive", last ? json::Value(*last) : json::Value(nullptr)}};
}

json::Value layout_with(std::optional<std::string_view> left, std::optional<std::string_view> right,
                        std::optional<std::string_view> bottom) {
  auto slot = [](std::optional<std::string_view> id) { return id ? json::Value(*id) : json::Value(nullptr); };
  // The members stand in the same order as in normalize_layout's result, so normalising such a
  // layout gives the same text back.
  return json::Object{{"version", json::Value(1)},
                      {"placements", json::Object{}},
                      {"visible", json::Object{{"left", slot(left)},
                                               {"left-split", nullptr},
                                               {"right", slot(right)},
                                               {"right-split", nullptr},
                                               {"bottom", slot(bottom)},
                                               {"bottom-split", nullptr}}},
                      {"remembered", json::Object{}},
                      {"sizes", json::Object{}},
                      {"splits", json::Object{}},
                      {"maximized", nullptr},
                      {"stashed", nullptr},
                      {"lastActive", nullptr}};
}

json::Value empty_layout() { return layout_with(std::nullopt, std::nullopt, std::nullopt); }

json::Value default_layout() { return layout_with("nav.projects", "views", std::nullopt); }

std::vector<std::pair<std::string, json::Value>> shipped_layouts() {
  std::vector<std::pair<std::string, json::Value>> out;
  out.emplace_back("Default", default_layout());
  out.emplace_back("Review", layout_with("nav.projects", "git", std::nullopt));
  out.emplace_back("Agents", layout_with("nav.agents", "sessions", "run"));
  out.emplace_back("Focus", empty_layout());
  return out;
}

std::optional<json::Value> named_layout(const json::Value& file, std::string_view name) {
  // The vector is built anew on each call, so moving a layout out of it harms no later lookup.
  // Looking here first means a kept layout under a shipped name is not reached.
  for (auto& [shipped, layout] : shipped_layouts())
    if (shipped == name) return std::move(layout);
  if (const json::Object* named = object_at(file, "named"))
    if (const json::Value* kept = named->find(name)) return normalize_layout(*kept, default_layout());
  return std::nullopt;
}

json::Value for_keeping(const json::Value& layout) {
  json::Value out = normalize_layout(layout, default_layout());
  if (!out.is_object()) out = json::Object{};
  json::Object& o = out.as_object();
  o.set("stashed", nullptr);
  o.set("lastActive", nullptr);
  return out;
}

namespace {

// A map entry's removal: the map's last entry takes its place.
void swap_remove(json::Object& map, std::string_view key) {
  auto& members = map.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    // When the entry is itself the last one, the move is skipped, as it would move the value onto
    // itself.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return;
  }
}

}  // namespace

bool valid_layout_name(std::string_view name) {
  // Counts decoded characters, not bytes: 40 two-byte letters are 80 bytes long and still fit.
  std::size_t chars = 0;
  std::size_t i = 0;
  char32_t first = 0, last = 0;
  while (i < name.size()) {
    const text::Decoded d = text::decode_step(name.substr(i));
    if (!d.valid) return false;
    if (d.cp < 32 || (d.cp >= 127 && d.cp <= 159)) return false;
    if (chars == 0) first = d.cp;
    last = d.cp;
    ++chars;
    i += d.len;
  }
  if (chars == 0 || chars > 40) return false;
  return !text::is_whitespace(first) && !text::is_whitespace(last);
}

json::Value merge_patch(const json::Value& base, const json::Value& patch) {
  if (!base.is_object() || !patch.is_object()) return base;
  json::Value work = base;
  json::Object& out = work.as_object();
  const json::Object* patch_visible = object_at(patch, "visible");
  if (json::Value* v = out.find("visible"); v && v->is_object() && patch_visible) {
    // Frees the old slot of a window the patch puts elsewhere. Without this, moving nav.projects
    // from left to right would leave it in both, and visible_slots would keep left, undoing the
    // move. A window the patch also names in its present slot is not cleared.
    for (auto& [slot, shown] : v->as_object().members()) {
      const std::string* id = shown.get_string();
      if (!id) continue;
      bool named = false, same_slot = false;
      for (const auto& [pslot, pv] : *patch_visible) {
        if (const std::string* pid = pv.get_string(); pid && *pid == *id) {
          named = true;
          if (pslot == slot) same_slot = true;
        }
      }
      if (named && !same_slot) shown = nullptr;
    }
  }
  for (const char* key : {"placements", "visible", "sizes", "splits", "remembered"}) {
    const json::Object* changes = object_at(patch, key);
    if (!changes) continue;
    json::Object map;
    if (const json::Object* was = object_at(work, key)) map = *was;
    for (const auto& [k, v] : *changes) {
      // In `visible` a null is a value, an empty slot, so it is set; in the other maps it removes
      // the entry.
      if (v.is_null() && std::string_view(key) != "visible")
        swap_remove(map, k);
      else
        map.set(k, v);
    }
    out.set(key, json::Value(std::move(map)));
  }
  // These are replaced whole, null included. `version` is not among the merged keys, so a patch
  // carrying {"version":2} cannot send the result to the fallback.
  for (const char* key : {"maximized", "lastActive", "stashed"})
    if (const json::Value* v = patch.find(key)) out.set(key, *v);
  return normalize_layout(work, base);
}

json::Value toggle_hide_all(const json::Value& layout) {
  const json::Value l = normalize_layout(layout, default_layout());
  const json::Value* stashed = l.find("stashed");
  // The stash alone tells which way the toggle goes. Bringing back replaces `visible` as a whole,
  // so windows opened since the hiding give way to the stashed ones, and the stash is cleared so
  // that the next call hides again.
  if (stashed && !stashed->is_null()) {
    json::Value back = l;
    back.as_object().set("visible", *stashed);
    back.as_object().set("stashed", nullptr);
    return normalize_layout(back, l);
  }
  const json::Value* visible = l.find("visible");
  // With no window shown there is nothing to put away, and no empty stash is made.
  if (!visible || !shows_window(*visible)) return l;
  json::Object remembered;
  if (const json::Object* r = object_at(l, "remembered")) remembered = *r;
  // Only slots that show a window overwrite their remembered id; an empty slot keeps the one it
  // had.
  for (const char* slot : kSlots)
    if (const json::Value* v = visible->find(slot); v && !v->is_null()) remembered.set(slot, *v);
  json::Value away = l;
  json::Object& o = away.as_object();
  o.set("stashed", *visible);
  o.set("visible", visible_slots(nullptr));
  o.set("remembered", json::Value(std::move(remembered)));
  o.set("maximized", nullptr);
  return normalize_layout(away, l);
}

}  // namespace rez::tool_windows
