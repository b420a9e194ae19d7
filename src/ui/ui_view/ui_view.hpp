#pragma once
// Bringing a tab of the Project panel forward: the rule for the ids of the
// panel's views, which the route applies to the trimmed `view` first.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::ui_view {

// Non-empty, at most 48 bytes, a lower-case ASCII letter or digit first,
// then only lower-case ASCII letters, digits, "_" and "-".
bool valid_view_id(std::string_view id);

// The refusal of an id that breaks the rule (status 400).
inline constexpr std::string_view kBadView = "view is the id of a tab of the Project panel, like skills or mcp";

// What the route knows once the project was found.
struct OpenViewRequest {
  std::string project_id;  // the path's id, unchanged
  std::string view;        // as the body gives it
  bool window = false;     // the caller is the window's own surface
  bool headless = false;   // this process is the headless service
  // The ids of the project's layout views in layout order, or the layout's
  // error text.
  std::function<Result<std::vector<std::string>>()> layout_views;
  // Sends the event to the window; whether the window took it.
  std::function<bool(const std::string& event, const json::Value& payload)> deliver;
  // The 409 answer without a window ({error: "needs_desktop", hint}).
  std::function<json::Object()> needs_desktop;
};

struct OpenViewAnswer {
  std::uint16_t status = 200;
  json::Value body;
};

// The view routes' error answer: {"error": message} as given, under the
// status; the owned and the borrowed message give the same.
OpenViewAnswer error_response(std::uint16_t status, std::string message);
OpenViewAnswer error_response_text(std::uint16_t status, std::string_view message);

// The checks in order (the window only, not the Settings workspace, a view
// id, a view of the layout), then the event "ui://open-view" with
// {projectId, view}; {ok, delivered, view}.
OpenViewAnswer open_view(const OpenViewRequest& r);

}  // namespace rez::ui_view
