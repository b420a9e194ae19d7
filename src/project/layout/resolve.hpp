#pragma once
// A project's screen: its type's layout with the project's overlay applied,
// and where each view and widget of the result comes from.
//
// Resolution is a pure computation over copies; the caller holds whatever
// lock guards the project document it read the overlay from.
#include <map>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/config/workspace.hpp"
#include "v2/layout_records/layout.hpp"

namespace rez::layout {

// view id -> "type", "project" or "space"; view id -> widget id -> "type"
// or "project". Both written in key order.
struct Sources {
  std::map<std::string, std::string> views;
  std::map<std::string, std::map<std::string, std::string>> widgets;
  json::Value to_json() const;
};

struct Resolved {
  config::ProjectType type;
  Sources sources;
};

// The type with the overlay applied (none: the type as it is, every source
// "type"), checked as every project type is. Refused with "view '{}' already
// exists in type '{}' — patch it instead of adding it", "widget '{}' already
// exists in view '{}' — set its props instead of adding it" or the type
// check's sentence.
Result<Resolved> build_for_project(const config::ProjectType& type, const LayoutOverlay* overlay);

// The same resolution without the sources (the type with the overlay
// applied and checked).
Result<config::ProjectType> apply_overlay(const config::ProjectType& type, const LayoutOverlay& overlay);

// Merges props into the widget: `title` sets the title when it is a text
// and clears it otherwise; every other key is set, and null removes it.
void set_widget_props(Widget& widget, const json::Value& props);

// What the window is answered: the resolution, then the "github" view
// hidden without a GitHub remote (unless the overlay shows it explicitly),
// then a space's hidden map (section ids first, then view ids; views whose
// flag it changed get the source "space").
Result<Resolved> layout_reply(const config::ProjectType& type, const LayoutOverlay* overlay, bool has_github_remote,
                              const std::map<std::string, bool>* space_hidden = nullptr);

// Whether the overlay adjusts nothing: base "type" and every list and map
// empty. Such an overlay is stored as none.
bool is_empty(const LayoutOverlay& overlay);

}  // namespace rez::layout
