#pragma once
// The records a screen layout is written in — the sections of the tab strip,
// the views (tabs) with their widgets, and the overlay a project may carry
// over its type's layout — and the presets shipped with the program.
//
// Project types, presets, the resolution of a project's layout and the
// workspace upgrade steps all read and write these records; the catalogue
// that adds the user's own presets is catalogue.hpp.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::layout {

struct SectionSpec {
  std::string id;
  std::string label;
  std::optional<std::string> icon;
  bool operator==(const SectionSpec&) const = default;
  static const json::Record<SectionSpec>& json_record();
};

// One element of a view (or a rail).
struct Widget {
  std::string id;
  std::string component;  // the element's kind, "records", "agent-panel" ...
  std::optional<std::string> title;
  std::optional<std::string> column;  // "side": the side column of a split view
  // The element's settings: always a JSON object, members in stored order.
  json::Value props = json::Object{};
  bool operator==(const Widget&) const = default;
  bool has_props() const;
  static const json::Record<Widget>& json_record();
};

// One tab.
struct View {
  std::string id;
  std::string label;
  std::optional<std::string> icon;
  std::optional<std::string> badge;    // a counter: "openTasks", "openAsks"
  std::optional<std::string> section;  // the section it is filed under
  std::optional<std::string> layout;   // "stack" or "split"
  bool hidden = false;  // a hidden tab keeps its widgets and can be shown again
  std::vector<Widget> widgets;
  bool operator==(const View&) const = default;
  static const json::Record<View>& json_record();
};

// A fixed pair of section and view lists: the coding layout as it stood
// before the presets were reshaped, which older workspace upgrades copy from.
struct FrozenPreset {
  std::vector<SectionSpec> sections;
  std::vector<View> views;
  static const json::Record<FrozenPreset>& json_record();
};

// What an overlay edits: the type's layout ("type"), or nothing — the
// overlay replaces it ("none").
enum class LayoutBase { Type, None };
const json::Words<LayoutBase>& json_words(LayoutBase);

struct ViewPatch {
  std::optional<std::string> label;
  std::optional<std::string> icon;
  std::optional<std::string> section;
  std::optional<std::string> badge;
  bool operator==(const ViewPatch&) const = default;
  static const json::Record<ViewPatch>& json_record();
};

// Maps are kept ordered by key (byte order of the id) and written so.
struct ViewOps {
  std::vector<View> add;             // views the project owns
  std::vector<std::string> remove;   // type views taken out
  std::map<std::string, bool> hidden;
  std::map<std::string, ViewPatch> patch;
  std::vector<std::string> order;
  bool operator==(const ViewOps&) const = default;
  static const json::Record<ViewOps>& json_record();
};

struct WidgetOps {
  std::vector<Widget> add;
  std::vector<std::string> remove;
  std::map<std::string, json::Value> props;  // widget id -> props to merge (objects)
  std::vector<std::string> order;
  bool operator==(const WidgetOps&) const = default;
  static const json::Record<WidgetOps>& json_record();
};

// A project's edits over its type's layout. Every key may be absent when
// read: base "type", empty lists and maps.
struct LayoutOverlay {
  LayoutBase base = LayoutBase::Type;
  std::vector<SectionSpec> sections;  // added, or relabelled when the id is the type's
  ViewOps views;
  std::map<std::string, WidgetOps> widgets;  // edits of views the overlay does not own
  bool operator==(const LayoutOverlay&) const = default;
  static const json::Record<LayoutOverlay>& json_record();
};

// Applies a patch to a view: a label with a non-blank character replaces the
// label (a blank one is ignored); icon, section and badge: "" clears the
// view's value, any other text replaces it; absent fields change nothing.
void patch_view(const ViewPatch& patch, View& view);

// A layout preset: a whole working environment in one record.
struct Preset {
  std::string id;
  std::string label;
  std::string description;
  std::string family = "coding";
  std::vector<SectionSpec> sections;
  std::vector<View> views;
  // The custom record collections the tabs need, and the delivery process;
  // kept as the JSON objects they were written as until the collection and
  // process records are their own subsystems' (each collection an object;
  // the process an object, {} when absent: no stages, no checks).
  std::vector<json::Value> collections;
  json::Value process = json::Object{};
  std::optional<std::string> alias_of;
  bool legacy = false;
  bool builtin = false;  // shipped with the program; never read or written
  static const json::Record<Preset>& json_record();

  // The ids of the collections and of the process's stages, in order.
  std::vector<std::string> collection_ids() const;
  std::vector<std::string> stage_ids() const;
};

// The presets shipped with the program, parsed on first use (aliases filled
// from their bases, each marked builtin). A shipped text that does not
// parse, or an alias of an id it does not define, stops the program: both
// are defects of the build.
const std::vector<Preset>& builtin_presets();
std::optional<Preset> builtin_preset(std::string_view id);
// The seed preset of a project-type family: only "coding" has one (the
// shipped coding preset); any other name, or none, gives none.
std::optional<Preset> preset_by_name(std::optional<std::string_view> family);

// The shipped catalogue's text; parse_shipped_presets turns any such text
// into the shipped list, or the sentence that says why it cannot.
std::string_view shipped_presets_text();
Result<std::vector<Preset>> parse_shipped_presets(std::string_view text);

// Compact text of one record (no whitespace).
std::string compact(const View& v);
std::string compact(const Widget& w);

}  // namespace rez::layout
