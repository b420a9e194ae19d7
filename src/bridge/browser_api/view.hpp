#pragma once
// The built-in browser's views as the service reaches them through the
// window's application handle: labels, addresses, bounds, scripts run in a
// view with their value, the window's ten view commands, and the request to
// open a browser tab. No GTK here: the shell answers the handle's calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "service/daemon/app_handle.hpp"

namespace rez::browser_api {

inline constexpr std::string_view kNotReady =
    "the browser subsystem is not ready \u2014 no app handle has been registered yet";
inline constexpr std::string_view kLinuxOnly =
    "the browser agent tools (eval, screenshot, list) are implemented on Linux only so far";

// A label's window key: "browser::" and the label, or the refusal.
Result<std::string> label_key(std::string_view label);
// The label as a debugging text: in double quotes, escaped.
std::string quote_label(std::string_view label);

// An absolute http or https address, written as a URL parser writes it back
// (scheme and host in lower case, no default port, "/" after a bare host).
struct WebUrl {
  enum class Refusal : std::uint8_t { None, NotUrl, Scheme, NoHost };
  Refusal refusal = Refusal::None;
  std::string url;     // the address written back
  std::string trimmed; // the text as given, trimmed
  std::string reason;  // why it is not a URL
  std::string scheme;  // lower case
};
WebUrl parse_web_url(std::string_view text);
// scheme://host[:port] of an address parse_web_url wrote.
std::string origin_of(std::string_view url);

// The address a view may load, or the sentence refusing it: not a URL, not
// http or https, no host, or one of the window's own origins.
Result<std::string> check_url(std::string_view text);

// The rectangle of a view from the page's four numbers: the first that is
// not finite refuses; sizes below 1 become 1.
Result<desktop::ViewRect> usable_bounds(double x, double y, double width, double height);

// The slot wrapper with %SLOT% then %INNER% filled, every occurrence.
std::string wrap_for_slot(std::string_view slot_literal, std::string_view inner);

// The registered handle, or kNotReady.
Result<desktop::AppHandle> app_handle();

// Runs js in the view of that label and answers the JSON value it produced
// (a returned promise awaited) within the limit, clamped to 1..60000 ms.
// Blocking: call it on the pool.
Result<json::Value> eval(std::string_view label, std::string_view js, std::uint64_t timeout_ms);

// One call of the view's shell by label: the label checked, "no browser view
// labelled … is open" when there is none, else the shell's answer text or
// "could not <verb> the browser view <label>: <reason>".
Result<std::string> on_view(std::string_view label, desktop::ViewCall call, std::string_view verb);

// The open views: [{label, url, title, visible}], the page's labels.
Result<json::Value> views();

// Asks the window to open a browser tab on the address: the address as
// written back, or the refusal.
Result<std::string> open_tab(std::string_view url);

// The window's IPC commands browser_open … browser_url with their checked
// arguments; nullopt for any other command.
std::optional<Result<json::Value>> window_command(std::string_view name, const json::Value& args);

}  // namespace rez::browser_api
