/*
 * Decides whether a view can be shown and, if so, sends the event to the desktop. The checks run
 * in a fixed order and the first to fail gives the answer, so a caller without the window seat
 * learns nothing about the project's tabs. What it needs to know about the process and the layout
 * comes in the request, as values or callbacks.
 */
#include "ui/ui_view/ui_view.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "control/errors/errors.hpp"

namespace rez::ui_view {

namespace {
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

// Takes 1 to 48 bytes of lower-case ASCII letters, digits, _ and -, starting with a letter or
// digit: "a-b" passes, "-a" does not.
bool valid_view_id(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  if (!lower_or_digit(id.front())) return false;
  for (char c : id)
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

OpenViewAnswer error_response(std::uint16_t status, std::string message) {
  return OpenViewAnswer{status, json::Value(api::error_object(std::move(message)))};
}

OpenViewAnswer error_response_text(std::uint16_t status, std::string_view message) {
  return error_response(status, std::string(message));
}

OpenViewAnswer open_view(const OpenViewRequest& r) {
  if (!r.window)
    return error_response(
        403,
        "showing a tab in the window is the person's: it takes the human seat (X-REZ-Client: ui), which an "
        "agent grant cannot claim");
  if (r.project_id == "__settings__") return error_response(400, "the Settings workspace has no Project panel");
  const std::string view(text::trim(r.view));
  if (!valid_view_id(view)) return error_response(400, std::string(kBadView));
  auto views = r.layout_views();
  if (!views) return error_response(400, views.error().message);
  if (std::find(views->begin(), views->end(), view) == views->end()) {
    json::Array ids(views->begin(), views->end());
    // The answer lists the ids the project does have, so the caller can choose one.
    return OpenViewAnswer{
        404, json::Value(json::Object{{"error", "this project has no '" + view + "' tab"}, {"views", std::move(ids)}})};
  }
  const bool delivered =
      r.deliver("ui://open-view", json::Value(json::Object{{"projectId", r.project_id}, {"view", view}}));
  // Only a headless process turns a failed delivery into a 409; otherwise the answer is 200 with
  // delivered false.
  if (r.headless && !delivered) return OpenViewAnswer{409, json::Value(r.needs_desktop())};
  return OpenViewAnswer{200, json::Value(json::Object{{"ok", true}, {"delivered", delivered}, {"view", view}})};
}

}  // namespace rez::ui_view
