#pragma once
// Small edits of a project's overlay: each checked against the layout the
// edits before it give, all applied to a copy that is kept only when the
// final layout resolves. One refusal refuses the whole list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/config/workspace.hpp"
#include "v2/layout_records/layout.hpp"

namespace rez::layout {

namespace op {
struct AddView {
  static constexpr std::string_view json_tag = "addView";
  View view;
  static const json::Record<AddView>& json_record();
};
struct RemoveView {
  static constexpr std::string_view json_tag = "removeView";
  std::string id;
  static const json::Record<RemoveView>& json_record();
};
struct HideView {
  static constexpr std::string_view json_tag = "hideView";
  std::string id;
  bool hidden = false;
  static const json::Record<HideView>& json_record();
};
struct PatchView {
  static constexpr std::string_view json_tag = "patchView";
  std::string id;
  ViewPatch patch;
  static const json::Record<PatchView>& json_record();
};
struct MoveView {
  static constexpr std::string_view json_tag = "moveView";
  std::string id;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::uint64_t> index;
  static const json::Record<MoveView>& json_record();
};
struct AddSection {
  static constexpr std::string_view json_tag = "addSection";
  SectionSpec section;
  static const json::Record<AddSection>& json_record();
};
struct SectionPatch {
  std::optional<std::string> label;
  std::optional<std::string> icon;
  static const json::Record<SectionPatch>& json_record();
};
struct PatchSection {
  static constexpr std::string_view json_tag = "patchSection";
  std::string id;
  SectionPatch patch;
  static const json::Record<PatchSection>& json_record();
};
struct RemoveSection {
  static constexpr std::string_view json_tag = "removeSection";
  std::string id;
  static const json::Record<RemoveSection>& json_record();
};
struct AddWidget {
  static constexpr std::string_view json_tag = "addWidget";
  std::string view_id;
  Widget widget;
  std::optional<std::uint64_t> index;
  static const json::Record<AddWidget>& json_record();
};
struct RemoveWidget {
  static constexpr std::string_view json_tag = "removeWidget";
  std::string view_id;
  std::string id;
  static const json::Record<RemoveWidget>& json_record();
};
struct SetWidgetProps {
  static constexpr std::string_view json_tag = "setWidgetProps";
  std::string view_id;
  std::string id;
  json::Value props = json::Object{};
  static const json::Record<SetWidgetProps>& json_record();
};
struct MoveWidget {
  static constexpr std::string_view json_tag = "moveWidget";
  std::string view_id;
  std::string id;
  std::uint64_t index = 0;
  static const json::Record<MoveWidget>& json_record();
};
struct Reset {
  static constexpr std::string_view json_tag = "reset";
  static const json::Record<Reset>& json_record();
};
}  // namespace op

// One operation, an object whose `op` names it.
using LayoutOp = std::variant<op::AddView, op::RemoveView, op::HideView, op::PatchView, op::MoveView, op::AddSection,
                              op::PatchSection, op::RemoveSection, op::AddWidget, op::RemoveWidget, op::SetWidgetProps,
                              op::MoveWidget, op::Reset>;

// The operation words in their order: "addView, removeView, ..., reset".
std::string op_kinds();

// The body of PATCH /api/projects/:id/layout: {"ops": [...]}.
struct LayoutPatchBody {
  std::vector<LayoutOp> ops;
  static const json::Record<LayoutPatchBody>& json_record();
};

// A list of operations read from a JSON array (rezdev, tests).
Result<std::vector<LayoutOp>> ops_from_value(const json::Value& v);

// Applies the operations to a copy of the overlay and puts the copy in its
// place when every one of them and the final resolution succeed; otherwise
// the first refusal, and the overlay as it was.
Status apply_ops(LayoutOverlay& overlay, const config::ProjectType& type, const std::vector<LayoutOp>& ops);

}  // namespace rez::layout
