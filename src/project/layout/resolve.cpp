/*
 * Lays a project's overlay over its type and tells for each view and widget where it came from.
 * layout_reply calls build_for_project, which has apply_overlay edit and validate a copy of the
 * type, then finds the sources by looking ids up in the type as it was. Only after that does
 * layout_reply change hidden flags, first for a missing GitHub remote, then for the workspace, so
 * these changes are never validated or stored in the overlay.
 */
#include "project/layout/resolve.hpp"

#include <algorithm>
#include <utility>

#include "project/config/types.hpp"
#include "project/layout/find_id.hpp"

namespace rez::layout {

namespace {

// The listed ids first, in list order (each present item taken once; unknown
// and repeated ids add nothing), then the rest in their current order.
template <class T>
void reorder(std::vector<T>& items, const std::vector<std::string>& order) {
  // No order means no change. Otherwise, items a, b, c with the order c, x, c come out as c, a, b.
  if (order.empty()) return;
  std::vector<T> out;
  out.reserve(items.size());
  // Marks the items already moved out, whose ids can no longer be relied on, so a repeated id
  // cannot match one again.
  std::vector<bool> taken(items.size(), false);
  for (const std::string& id : order)
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!taken[i] && items[i].id == id) {
        taken[i] = true;
        out.push_back(std::move(items[i]));
        break;
      }
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!taken[i]) out.push_back(std::move(items[i]));
  items = std::move(out);
}


bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Under base none the identity and settings are carried over field by field, while sections and
// views start empty. A field not copied here takes its default under that base.
config::ProjectType starting_type(const config::ProjectType& type, LayoutBase base) {
  if (base == LayoutBase::Type) return type;
  config::ProjectType t;
  t.id = type.id;
  t.label = type.label;
  t.icon = type.icon;
  t.description = type.description;
  t.rails = type.rails;
  t.layout = type.layout;
  t.family = type.family;
  t.shell = type.shell;
  t.graph_enabled = type.graph_enabled;
  t.look = type.look;
  return t;
}

// Removals come first, so an added widget may reuse a removed one's id, and props come after
// additions, so they reach added widgets too. Props for an id not in the view are passed over. A
// refusal may leave the view half edited, which is harmless as the caller then drops the whole
// copy.
Status apply_widget_ops(View& view, const WidgetOps& ops) {
  if (!ops.remove.empty())
    std::erase_if(view.widgets, [&](const Widget& w) { return listed(ops.remove, w.id); });
  for (const Widget& w : ops.add) {
    if (find_id(view.widgets, w.id))
      return fail("widget '" + w.id + "' already exists in view '" + view.id +
                  "' — set its props instead of adding it");
    view.widgets.push_back(w);
  }
  for (const auto& [id, props] : ops.props)
    if (Widget* w = find_id(view.widgets, id)) set_widget_props(*w, props);
  reorder(view.widgets, ops.order);
  return {};
}

}  // namespace

// For one view this gives {"views":{"a":"type"},"widgets":{"a":{"w_a":"type"}}}.
json::Value Sources::to_json() const {
  json::Object v;
  for (const auto& [id, s] : views) v.push_back(id, s);
  json::Object w;
  for (const auto& [view, ws] : widgets) {
    json::Object one;
    for (const auto& [id, s] : ws) one.push_back(id, s);
    w.push_back(view, std::move(one));
  }
  return json::Object{{"views", std::move(v)}, {"widgets", std::move(w)}};
}

// Base none alone makes an overlay count as not empty, since it takes away the type's views. So
// does a widgets entry that holds no edits.
bool is_empty(const LayoutOverlay& o) {
  return o.base == LayoutBase::Type && o.sections.empty() && o.views.add.empty() && o.views.remove.empty() &&
         o.views.hidden.empty() && o.views.patch.empty() && o.views.order.empty() && o.widgets.empty();
}

// Merges key by key and leaves keys not given as they are. Props {"k":1,"x":2} given
// {"title":"T","x":null} become {"k":1}, with the title set to T.
void set_widget_props(Widget& widget, const json::Value& props) {
  const json::Object* given = props.get_object();
  // Props that are not an object change nothing.
  if (!given) return;
  if (!widget.props.is_object()) widget.props = json::Object{};
  json::Object& mine = widget.props.as_object();
  for (const auto& [key, value] : *given) {
    if (key == "title") {
      // The title is a field of the widget and not one of its props; any value but a string clears
      // it.
      if (const std::string* s = value.get_string()) widget.title = *s;
      else widget.title.reset();
      continue;
    }
    if (value.is_null()) mine.erase(key);
    else mine.set(key, value);
  }
}

Result<config::ProjectType> apply_overlay(const config::ProjectType& type, const LayoutOverlay& o) {
  config::ProjectType t = starting_type(type, o.base);
  // Counted before the loop appends, so an overlay section can relabel only a section the type
  // declares, never one added by an earlier round.
  const std::size_t type_sections = t.sections.size();
  for (const SectionSpec& s : o.sections) {
    // Looked up afresh each round, because a push_back may move the sections and leave an older
    // pointer dangling.
    SectionSpec* mine = nullptr;
    for (std::size_t i = 0; i < type_sections; ++i)
      if (t.sections[i].id == s.id) mine = &t.sections[i];
    if (mine) {
      mine->label = s.label;
      // The label is always taken over, but an absent icon keeps the type's.
      if (s.icon) mine->icon = s.icon;
    } else {
      t.sections.push_back(s);
    }
  }

  // Removing before adding lets the overlay put its own view under the id of a type view it
  // removed.
  if (!o.views.remove.empty())
    std::erase_if(t.views, [&](const View& v) { return listed(o.views.remove, v.id); });
  for (const View& v : o.views.add) {
    if (find_id(t.views, v.id))
      return fail("view '" + v.id + "' already exists in type '" + t.id + "' — patch it instead of adding it");
    t.views.push_back(v);
  }
  // Patches, hidden flags and widget edits for an id that is not in the layout are passed over, so
  // an entry left behind by a view the type has dropped does not refuse the layout.
  for (const auto& [id, patch] : o.views.patch)
    if (View* v = find_id(t.views, id)) patch_view(patch, *v);
  for (const auto& [id, hidden] : o.views.hidden)
    if (View* v = find_id(t.views, id)) v->hidden = hidden;
  reorder(t.views, o.views.order);
  for (const auto& [id, ops] : o.widgets)
    if (View* v = find_id(t.views, id))
      if (auto st = apply_widget_ops(*v, ops); !st) return std::unexpected(st.error());

  // Checked last, on the finished layout, since the steps before may pass through states that
  // would not be valid.
  if (auto st = config::validate_project_type(t); !st) return std::unexpected(st.error());
  return t;
}

Result<Resolved> build_for_project(const config::ProjectType& type, const LayoutOverlay* overlay) {
  Resolved r;
  // Without an overlay the type is returned as it is, with no validation, and every source is
  // "type".
  if (!overlay) {
    r.type = type;
    for (const View& v : type.views) {
      r.sources.views[v.id] = "type";
      // The index creates the entry, so a view without widgets is still listed, with an empty map.
      auto& ws = r.sources.widgets[v.id];
      for (const Widget& w : v.widgets) ws[w.id] = "type";
    }
    return r;
  }
  auto t = apply_overlay(type, *overlay);
  if (!t) return std::unexpected(t.error());
  r.type = std::move(*t);
  // A view is the type's when the starting type had its id (none under
  // base "none"); a widget of such a view when that view had its id.
  const bool from_start = overlay->base == LayoutBase::Type;
  for (const View& v : r.type.views) {
    // A type view a that gained a widget n is "type" with n as "project"; an added view v1 is
    // "project" with all its widgets.
    const View* had = from_start ? find_id(type.views, v.id) : nullptr;
    r.sources.views[v.id] = had ? "type" : "project";
    auto& ws = r.sources.widgets[v.id];
    for (const Widget& w : v.widgets) ws[w.id] = had && find_id(had->widgets, w.id) ? "type" : "project";
  }
  return r;
}

Result<Resolved> layout_reply(const config::ProjectType& type, const LayoutOverlay* overlay, bool has_github_remote,
                              const std::map<std::string, bool>* space_hidden) {
  auto r = build_for_project(type, overlay);
  if (!r) return r;
  if (!has_github_remote) {
    bool shown = false;
    // Only an explicit false for github in the overlay keeps the view visible without a remote; a
    // missing entry or true does not.
    if (overlay)
      if (auto h = overlay->views.hidden.find("github"); h != overlay->views.hidden.end() && !h->second) shown = true;
    if (!shown)
      if (View* v = find_id(r->type.views, "github")) v->hidden = true;
  }
  if (space_hidden && !space_hidden->empty()) {
    // Taken after the GitHub step, so that only flags the workspace changes are put down to it.
    std::vector<bool> before;
    for (const View& v : r->type.views) before.push_back(v.hidden);
    // Sections go first so that an entry for a single view wins over its section:
    // {"code":true,"a":false} hides the views of code except a.
    for (const auto& [key, hidden] : *space_hidden)
      if (find_id(r->type.sections, key))
        for (View& v : r->type.views)
          if (v.section == key) v.hidden = hidden;
    for (const auto& [key, hidden] : *space_hidden)
      if (View* v = find_id(r->type.views, key)) v->hidden = hidden;
    // The positions still match because only flags changed since the snapshot. An entry that
    // leaves a view's flag as it was does not change its source.
    for (std::size_t i = 0; i < r->type.views.size(); ++i)
      if (r->type.views[i].hidden != before[i]) r->sources.views[r->type.views[i].id] = "space";
  }
  return r;
}

}  // namespace rez::layout
