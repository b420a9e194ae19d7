/*
 * Applies a list of edit operations to a layout overlay, the layer of changes kept on top of what
 * a project type declares. ops_from_value reads the operations from JSON, and apply_ops runs them
 * in order on a copy of the overlay, resolving the layout again before each one so that it sees
 * the effect of those before it. Step checks an operation against the resolved layout and then
 * records it, either inside a view the overlay itself added or as a difference to the type's own.
 * The caller's overlay is replaced only when every operation and a final resolve have succeeded.
 */
#include "project/layout/ops.hpp"

#include <algorithm>
#include <utility>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "project/layout/find_id.hpp"
#include "project/layout/resolve.hpp"

namespace rez::layout {

namespace op {
using json::field;
// Like the other json_record functions here, this builds its field list once, on the first call,
// and returns the same static object from then on.
const json::Record<AddView>& AddView::json_record() {
  static const auto r = json::record<AddView>("AddView", field("view", &AddView::view));
  return r;
}
const json::Record<RemoveView>& RemoveView::json_record() {
  static const auto r = json::record<RemoveView>("RemoveView", field("id", &RemoveView::id));
  return r;
}
const json::Record<HideView>& HideView::json_record() {
  static const auto r =
      json::record<HideView>("HideView", field("id", &HideView::id), field("hidden", &HideView::hidden));
  return r;
}
const json::Record<PatchView>& PatchView::json_record() {
  static const auto r =
      json::record<PatchView>("PatchView", field("id", &PatchView::id), field("patch", &PatchView::patch));
  return r;
}
const json::Record<MoveView>& MoveView::json_record() {
  // All three targets may be left out, and empty ones are not written. That at least one is given
  // is checked when the operation runs, not while it is read.
  static const auto r = json::record<MoveView>(
      "MoveView", field("id", &MoveView::id), field("before", &MoveView::before).defaulted().skip_if_empty(),
      field("after", &MoveView::after).defaulted().skip_if_empty(),
      field("index", &MoveView::index).defaulted().skip_if_empty());
  return r;
}
const json::Record<AddSection>& AddSection::json_record() {
  static const auto r = json::record<AddSection>("AddSection", field("section", &AddSection::section));
  return r;
}
const json::Record<SectionPatch>& SectionPatch::json_record() {
  static const auto r = json::record<SectionPatch>(
      "SectionPatch", field("label", &SectionPatch::label).defaulted().skip_if_empty(),
      field("icon", &SectionPatch::icon).defaulted().skip_if_empty());
  return r;
}
const json::Record<PatchSection>& PatchSection::json_record() {
  static const auto r = json::record<PatchSection>("PatchSection", field("id", &PatchSection::id),
                                                   field("patch", &PatchSection::patch));
  return r;
}
const json::Record<RemoveSection>& RemoveSection::json_record() {
  static const auto r = json::record<RemoveSection>("RemoveSection", field("id", &RemoveSection::id));
  return r;
}
const json::Record<AddWidget>& AddWidget::json_record() {
  static const auto r = json::record<AddWidget>("AddWidget", field("viewId", &AddWidget::view_id),
                                                field("widget", &AddWidget::widget),
                                                field("index", &AddWidget::index).defaulted().skip_if_empty());
  return r;
}
const json::Record<RemoveWidget>& RemoveWidget::json_record() {
  static const auto r = json::record<RemoveWidget>("RemoveWidget", field("viewId", &RemoveWidget::view_id),
                                                   field("id", &RemoveWidget::id));
  return r;
}
const json::Record<SetWidgetProps>& SetWidgetProps::json_record() {
  static const auto r = json::record<SetWidgetProps>("SetWidgetProps", field("viewId", &SetWidgetProps::view_id),
                                                     field("id", &SetWidgetProps::id),
                                                     field("props", &SetWidgetProps::props));
  return r;
}
const json::Record<MoveWidget>& MoveWidget::json_record() {
  // The index has no default here, unlike in MoveView, because it is the only way to say where the
  // widget goes.
  static const auto r = json::record<MoveWidget>("MoveWidget", field("viewId", &MoveWidget::view_id),
                                                 field("id", &MoveWidget::id), field("index", &MoveWidget::index));
  return r;
}
const json::Record<Reset>& Reset::json_record() {
  static const auto r = json::record<Reset>("Reset");
  return r;
}
}  // namespace op

namespace {

// Named arrays, since a string literal cannot be a template argument itself.
constexpr char kLayoutOp[] = "LayoutOp";
constexpr char kOp[] = "op";
using OpCodec = json::Tagged<kLayoutOp, kOp, op::AddView, op::RemoveView, op::HideView, op::PatchView, op::MoveView,
                             op::AddSection, op::PatchSection, op::RemoveSection, op::AddWidget, op::RemoveWidget,
                             op::SetWidgetProps, op::MoveWidget, op::Reset>;
using OpsCodec = json::ListCodec<LayoutOp, OpCodec>;

void erase_value(std::vector<std::string>& list, std::string_view id) { std::erase(list, id); }
// Keeps the order of the list and adds the id at the end only if it is not there yet.
void push_unique(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}
// The ids come out in the order of the items, so a position in the result is also a position in
// the list it was made from. The move operations rely on this.
template <class T>
std::vector<std::string> ids_of(const std::vector<T>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const T& t : items) out.push_back(t.id);
  return out;
}
std::string no_view(std::string_view id) { return "no such view '" + std::string(id) + "' in this layout"; }
std::string no_section(std::string_view id) { return "no such section '" + std::string(id) + "' in this layout"; }
std::string no_widget(std::string_view id, std::string_view view) {
  return "no such widget '" + std::string(id) + "' in view '" + std::string(view) + "'";
}

// One operation against the layout the copy resolves to now.
class Step {
 public:
  // `c` is changed, while `type` and `now` are only read. `now` was resolved before the operation
  // and does not follow its writes, so a Step serves one operation and the next needs a new one.
  Step(LayoutOverlay& c, const config::ProjectType& type, const config::ProjectType& now)
      : c_(c), type_(type), now_(now) {}

  Status operator()(const op::AddView& o) {
    if (find_id(now_.views, o.view.id)) return fail("view '" + o.view.id + "' already exists in this layout");
    // The id may belong to a view that was removed earlier. Without this line it would stand in
    // both the remove and the add list.
    erase_value(c_.views.remove, o.view.id);
    c_.views.add.push_back(o.view);
    return {};
  }

  Status operator()(const op::RemoveView& o) {
    if (!find_id(now_.views, o.id)) return fail(no_view(o.id));
    // A view the overlay added simply leaves the add list. One that comes from elsewhere cannot be
    // erased here, so its id is recorded as removed.
    if (owned(o.id)) std::erase_if(c_.views.add, [&](const View& v) { return v.id == o.id; });
    else push_unique(c_.views.remove, o.id);
    // Clears everything else stored under this id. Otherwise a view added later with the same id
    // would pick up the old hidden flag, patch, place or widget changes.
    c_.views.hidden.erase(o.id);
    c_.views.patch.erase(o.id);
    erase_value(c_.views.order, o.id);
    c_.widgets.erase(o.id);
    return {};
  }

  Status operator()(const op::HideView& o) {
    if (!find_id(now_.views, o.id)) return fail(no_view(o.id));
    if (View* v = owned(o.id)) v->hidden = o.hidden;
    else c_.views.hidden[o.id] = o.hidden;
    return {};
  }

  Status operator()(const op::PatchView& o) {
    if (!find_id(now_.views, o.id)) return fail(no_view(o.id));
    if (View* v = owned(o.id)) {
      patch_view(o.patch, *v);
      return {};
    }
    // Merges into the patch already stored, creating an empty one on first use: a label set
    // earlier stays when only the icon comes now. An empty string counts as given, as patch_view
    // takes an empty icon, section or badge as a wish to clear it.
    ViewPatch& p = c_.views.patch[o.id];
    if (o.patch.label) p.label = o.patch.label;
    if (o.patch.icon) p.icon = o.patch.icon;
    if (o.patch.section) p.section = o.patch.section;
    if (o.patch.badge) p.badge = o.patch.badge;
    return {};
  }

  Status operator()(const op::MoveView& o) {
    std::vector<std::string> ids = ids_of(now_.views);
    auto at = std::find(ids.begin(), ids.end(), o.id);
    if (at == ids.end()) return fail(no_view(o.id));
    // The view is taken out first, so positions count the others only. Moving `a` after `c` in
    // a,b,c,d leaves b,c,d with `c` at 1, so the slot is 2 and the result is b,c,a,d.
    ids.erase(at);
    std::size_t slot = 0;
    // `before` wins over `after`, and `after` over `index`, when more than one is given. Naming
    // the view itself as the target fails, because it is no longer in the list.
    if (o.before) {
      auto b = std::find(ids.begin(), ids.end(), *o.before);
      if (b == ids.end()) return fail("no such view '" + *o.before + "' to move before");
      slot = static_cast<std::size_t>(b - ids.begin());
    } else if (o.after) {
      auto a = std::find(ids.begin(), ids.end(), *o.after);
      if (a == ids.end()) return fail("no such view '" + *o.after + "' to move after");
      slot = static_cast<std::size_t>(a - ids.begin()) + 1;
    } else if (o.index) {
      // An index past the end means the end. The smaller value is picked in 64 bits before the
      // cast, so a huge index cannot wrap on a narrower size_t.
      slot = static_cast<std::size_t>(std::min<std::uint64_t>(*o.index, ids.size()));
    } else {
      return fail("moveView needs one of before, after or index");
    }
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(slot), o.id);
    // Stores the full order of the resolved views, not just this move, and replaces an order
    // stored before.
    c_.views.order = std::move(ids);
    return {};
  }

  Status operator()(const op::AddSection& o) {
    if (find_id(now_.sections, o.section.id))
      return fail("section '" + o.section.id + "' already exists in this layout");
    c_.sections.push_back(o.section);
    return {};
  }

  Status operator()(const op::PatchSection& o) {
    const SectionSpec* present = find_id(now_.sections, o.id);
    if (!present) return fail(no_section(o.id));
    // Starts from the section as it resolves now, since the overlay keeps whole sections and not
    // differences. Changing only the label therefore stores the present icon along with it.
    SectionSpec s = *present;
    if (o.patch.label) s.label = *o.patch.label;
    if (o.patch.icon) s.icon = *o.patch.icon;
    if (SectionSpec* mine = find_id(c_.sections, o.id)) *mine = std::move(s);
    else c_.sections.push_back(std::move(s));
    return {};
  }

  Status operator()(const op::RemoveSection& o) {
    if (!find_id(now_.sections, o.id)) return fail(no_section(o.id));
    // Only visible views block the removal; hidden ones may still be filed under the section.
    for (const View& v : now_.views)
      if (v.section == o.id && !v.hidden)
        return fail("section '" + o.id + "' still has the visible view '" + v.id +
                    "' filed under it — move, hide or remove the views first");
    // On a type-based overlay, a section the type declares is refused even if the overlay holds a
    // relabelled copy of it. With another base the check does not apply.
    if (c_.base == LayoutBase::Type && find_id(type_.sections, o.id))
      return fail("section '" + o.id + "' belongs to type '" + type_.id +
                  "' — an overlay can add or relabel a section but not remove one the type declares; use the "
                  "type-level tools for that");
    std::erase_if(c_.sections, [&](const SectionSpec& s) { return s.id == o.id; });
    return {};
  }

  Status operator()(const op::AddWidget& o) {
    const View* present = find_id(now_.views, o.view_id);
    if (!present) return fail(no_view(o.view_id));
    if (find_id(present->widgets, o.widget.id))
      return fail("widget '" + o.widget.id + "' already exists in view '" + o.view_id + "'");
    const std::size_t end = present->widgets.size();
    // A missing index, or one past the end, puts the widget last. With three widgets, index 1 goes
    // between the first and the second, while 3 and 5 both give slot 3.
    const std::size_t slot = o.index && *o.index <= end ? static_cast<std::size_t>(*o.index) : end;
    // The slot counts positions in the resolved view, so it fits the view's own list only if that
    // list is equally long. When the lengths differ, for instance because widget changes are
    // stored separately, the addition is recorded as a widget operation instead.
    if (View* v = owned(o.view_id); v && v->widgets.size() == end) {
      v->widgets.insert(v->widgets.begin() + static_cast<std::ptrdiff_t>(slot), o.widget);
      return {};
    }
    WidgetOps& w = c_.widgets[o.view_id];
    // As with views, an id must not stay in the remove list once it is added again.
    erase_value(w.remove, o.widget.id);
    w.add.push_back(o.widget);
    // The add list does not say where the widget goes, so the complete order is written with the
    // new id at its slot.
    std::vector<std::string> order = ids_of(present->widgets);
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(slot), o.widget.id);
    w.order = std::move(order);
    return {};
  }

  Status operator()(const op::RemoveWidget& o) {
    const View* present = find_id(now_.views, o.view_id);
    if (!present) return fail(no_view(o.view_id));
    if (!find_id(present->widgets, o.id)) return fail(no_widget(o.id, o.view_id));
    // The widget must also be in the view's own list: a view the overlay added can have widgets
    // that are held only in its widget operations, and those are handled below.
    if (View* v = owned(o.view_id); v && find_id(v->widgets, o.id)) {
      std::erase_if(v->widgets, [&](const Widget& w) { return w.id == o.id; });
      return {};
    }
    WidgetOps& w = c_.widgets[o.view_id];
    const auto before = w.add.size();
    std::erase_if(w.add, [&](const Widget& x) { return x.id == o.id; });
    // If the add list did not shrink, the widget was not added through these operations, so its
    // removal has to be recorded. Otherwise dropping it from the add list is enough.
    if (w.add.size() == before) push_unique(w.remove, o.id);
    // Props and order entries left behind would refer to a widget that is gone.
    w.props.erase(o.id);
    erase_value(w.order, o.id);
    return {};
  }

  Status operator()(const op::SetWidgetProps& o) {
    // Checked before anything else, because the merge at the end reads the props as an object.
    if (!o.props.is_object())
      return fail("setWidgetProps needs `props` to be an object, got " + json::write(o.props));
    const View* present = find_id(now_.views, o.view_id);
    if (!present) return fail(no_view(o.view_id));
    if (!find_id(present->widgets, o.id)) return fail(no_widget(o.id, o.view_id));
    // The props are written where the widget itself is held: in a view the overlay added, or in
    // the widget operations as an added widget. For others only the changed props are stored, next
    // to the id.
    if (View* v = owned(o.view_id))
      if (Widget* mine = find_id(v->widgets, o.id)) {
        set_widget_props(*mine, o.props);
        return {};
      }
    WidgetOps& w = c_.widgets[o.view_id];
    if (Widget* added = find_id(w.add, o.id)) {
      set_widget_props(*added, o.props);
      return {};
    }
    json::Value& stored = w.props[o.id];
    // A first change finds an entry that is not an object yet, so it is made one. Later changes
    // merge key by key: {"a":1} followed by {"b":2} stores both, and a repeated key takes the
    // newer value.
    if (!stored.is_object()) stored = json::Object{};
    for (const auto& [key, value] : o.props.as_object()) stored.as_object().set(key, value);
    return {};
  }

  Status operator()(const op::MoveWidget& o) {
    const View* present = find_id(now_.views, o.view_id);
    if (!present) return fail(no_view(o.view_id));
    std::vector<std::string> ids = ids_of(present->widgets);
    auto at = std::find(ids.begin(), ids.end(), o.id);
    if (at == ids.end()) return fail(no_widget(o.id, o.view_id));
    ids.erase(at);
    // The index counts the widgets that remain after the moved one is taken out, and stops at the
    // end. In a,b,c, moving `a` to 1 gives b,a,c, and moving it to 9 gives b,c,a.
    const std::size_t slot = static_cast<std::size_t>(std::min<std::uint64_t>(o.index, ids.size()));
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(slot), o.id);
    // Only when the view's own list is as long as the resolved one can it be reordered in place;
    // otherwise the order is stored beside it.
    if (View* v = owned(o.view_id); v && v->widgets.size() == ids.size()) {
      std::vector<Widget> out;
      out.reserve(v->widgets.size());
      for (const std::string& id : ids)
        if (Widget* w = find_id(v->widgets, id)) out.push_back(std::move(*w));
      v->widgets = std::move(out);
      return {};
    }
    c_.widgets[o.view_id].order = std::move(ids);
    return {};
  }

  Status operator()(const op::Reset&) {
    // Everything returns to its default, the base included. Operations that follow in the same
    // list work on this empty overlay.
    c_ = LayoutOverlay{};
    return {};
  }

 private:
  // Finds the view if the overlay added it, and gives null for views from elsewhere; the view and
  // widget handlers choose by this where to write. The pointer goes into the add list and is valid
  // only until that list grows or shrinks.
  View* owned(std::string_view id) { return find_id(c_.views.add, id); }

  LayoutOverlay& c_;
  const config::ProjectType& type_;
  const config::ProjectType& now_;
};

}  // namespace

// Written by hand, so a new operation has to be added here as well as to OpCodec.
std::string op_kinds() {
  return "addView, removeView, hideView, patchView, moveView, addSection, patchSection, removeSection, addWidget, "
         "removeWidget, setWidgetProps, moveWidget, reset";
}

const json::Record<LayoutPatchBody>& LayoutPatchBody::json_record() {
  static const auto r =
      json::record<LayoutPatchBody>("LayoutPatchBody", json::field<OpsCodec>("ops", &LayoutPatchBody::ops));
  return r;
}

Result<std::vector<LayoutOp>> ops_from_value(const json::Value& v) {
  // Wraps the bare list into the request body's shape, so both forms go through the same record
  // and report the same kind of error.
  auto body = json::from_value<LayoutPatchBody>(json::Object{{"ops", v}});
  if (!body) return fail(body.error().detail());
  return std::move(body->ops);
}

Status apply_ops(LayoutOverlay& overlay, const config::ProjectType& type, const std::vector<LayoutOp>& ops) {
  // All work happens on this copy. An error in the third operation thus also discards the first
  // two, and the caller's overlay stays as it was.
  LayoutOverlay copy = overlay;
  for (const LayoutOp& o : ops) {
    // Resolved anew for each operation, so a list can add a view and then put a widget into it.
    // The cost is one resolve per operation plus the final one.
    auto now = apply_overlay(type, copy);
    if (!now) return std::unexpected(now.error());
    Step step(copy, type, *now);
    if (auto st = std::visit(step, o); !st) return st;
  }
  // Drops entries that no longer say anything. Adding a first widget to an empty view of the type
  // and then removing it leaves such an entry, with all four lists empty.
  std::erase_if(copy.widgets, [](const auto& e) {
    const WidgetOps& w = e.second;
    return w.add.empty() && w.remove.empty() && w.props.empty() && w.order.empty();
  });
  // The loop resolves only before each operation, so this is the one check on what the last of
  // them left behind. The result itself is not needed.
  if (auto last = apply_overlay(type, copy); !last) return std::unexpected(last.error());
  overlay = std::move(copy);
  return {};
}

}  // namespace rez::layout

// These lines stand outside the namespace and so use full names. Each type with a json_record
// above has one, including SectionPatch, which is not an operation but a field of PatchSection.
REZ_JSON_RECORD(rez::layout::op::AddView);
REZ_JSON_RECORD(rez::layout::op::RemoveView);
REZ_JSON_RECORD(rez::layout::op::HideView);
REZ_JSON_RECORD(rez::layout::op::PatchView);
REZ_JSON_RECORD(rez::layout::op::MoveView);
REZ_JSON_RECORD(rez::layout::op::AddSection);
REZ_JSON_RECORD(rez::layout::op::SectionPatch);
REZ_JSON_RECORD(rez::layout::op::PatchSection);
REZ_JSON_RECORD(rez::layout::op::RemoveSection);
REZ_JSON_RECORD(rez::layout::op::AddWidget);
REZ_JSON_RECORD(rez::layout::op::RemoveWidget);
REZ_JSON_RECORD(rez::layout::op::SetWidgetProps);
REZ_JSON_RECORD(rez::layout::op::MoveWidget);
REZ_JSON_RECORD(rez::layout::op::Reset);
REZ_JSON_RECORD(rez::layout::LayoutPatchBody);
