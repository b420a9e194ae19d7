#pragma once
// The ways back to the desktop window that the set-up hands the shared code:
// the origin the window serves its page under, its events and its reload.
// Each holder keeps its own copy in a set-once cell: the desktop bridge
// (read by ui_origin) and the built-in browser's operations. No GTK here.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

#include "base/json/value.hpp"

namespace rez::desktop {

// The desktop window's own origins and the UI development server's.
inline constexpr std::string_view kWindowOrigin = "rez://localhost";
inline constexpr std::string_view kWindowHttpOrigin = "http://rez.localhost";
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1421";

// One of the built-in browser's views as the window shell holds it.
struct BrowserView {
  std::string label;  // the window label, "browser::" and the page's label
  std::string url;
  std::string title;
  bool visible = true;
};

// A rectangle inside the main window, logical pixels.
struct ViewRect {
  double x = 0, y = 0, width = 1, height = 1;
};

// What the shell does to a view; each runs on the window's thread.
enum class ViewOp : std::uint8_t {
  Open,       // create or re-aim at `text` within `rect`
  SetBounds,  // move and resize to `rect`
  Navigate,   // load `text`
  Run,        // hand the script `text` to the page, answer at once
  Evaluate,   // run the script `text`, answer the string it gives
  Show,
  Hide,
  Close,
  Url,        // the page's address
  Snapshot,   // a PNG of the view as a data URI (`text` "full" for the whole page)
  Keys,       // real presses of each of `keys`, in order, to the view
  Click,      // a real primary click at `rect`'s x, y inside the view; answers
              // the point in root coordinates as {"x":…,"y":…}
};

// One key pressed and released with its modifiers held: a named key
// ("Enter", "Tab", "F5") or one character.
struct KeyPress {
  std::string key;
  bool ctrl = false, shift = false, alt = false, meta = false;
};

struct ViewCall {
  ViewOp op = ViewOp::Url;
  std::string label;  // the window label
  std::string text;
  ViewRect rect;
  std::chrono::milliseconds timeout{5000};
  std::vector<KeyPress> keys;  // for Keys
};

struct ViewAnswer {
  enum class Status : std::uint8_t { Done, NoView, NoMain, Failed };
  Status status = Status::Done;
  std::string text;  // the answer's text, or the shell's reason
};

struct AppHandle {
  // Where the window shell serves the page, as an origin ("rez://localhost").
  std::string origin;
  // Hands an event to the main view: whether there was one to take it.
  std::function<bool(const std::string& event, const json::Value& payload)> emit;
  // The main view reloads its page.
  std::function<void()> reload;
  // The built-in browser's views; unset where the shell has none. Called
  // from any thread but the window's.
  std::function<std::vector<BrowserView>()> views;
  std::function<ViewAnswer(const ViewCall&)> view;
};

// The desktop bridge's copy: the first call stores it, later calls leave it.
void set_app_handle(AppHandle handle);
std::optional<AppHandle> app_handle();

}  // namespace rez::desktop

namespace rez::browser {

// The copy the built-in browser's operations use; set once as above.
void set_app_handle(desktop::AppHandle handle);
std::optional<desktop::AppHandle> app_handle();

}  // namespace rez::browser

namespace rez::daemon {

// The address of the user interface: REZ_WEB_DEV_URL when set and not
// empty, else the origin of the stored application handle, else the
// development server's address.
std::string ui_origin();

}  // namespace rez::daemon
