#pragma once
// A widget and a view as the built-in layouts of this module spell them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "v2/layout_records/layout.hpp"

namespace rez::config {

inline layout::Widget make_widget(std::string id, std::string component, json::Object props = {}) {
  layout::Widget w;
  w.id = std::move(id);
  w.component = std::move(component);
  w.props = json::Value(std::move(props));
  return w;
}

inline layout::View make_view(std::string id, std::string label, std::optional<std::string> icon,
                              std::optional<std::string> section, std::vector<layout::Widget> widgets) {
  layout::View v;
  v.id = std::move(id);
  v.label = std::move(label);
  v.icon = std::move(icon);
  v.section = std::move(section);
  v.widgets = std::move(widgets);
  return v;
}

}  // namespace rez::config
