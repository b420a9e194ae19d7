#pragma once
// The in-page driver the browser tools place in front of every call in a
// view (refs, snapshots, synthetic actions, waits), the test for fields
// that hold a secret, and the actions of POST /api/browser/act with their
// real key presses and what they redact. Blocking: run on the pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::browser_api {

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::string_view kSecretNote =
    "the keys went to a field that holds a secret (a password, a one-time code, a card number, or a frame whose "
    "inside cannot be read): the characters are left out of this answer";
inline constexpr std::string_view kLayoutPhrase = " is not a key this keyboard layout has";
inline constexpr std::string_view kSecretLayoutSentence =
    "a character of the text is not a key this keyboard layout has (which one is left out: the field holds a "
    "secret). Nothing was typed";

// The page-side test of a secret field: rezSecretSeen, rezIsSecretEl(e),
// rezFocusIsSecret(), to be placed inside the function that uses them.
std::string_view secret_probe_text();
// The script answering whether the focused element holds a secret.
std::string focus_secret_probe();

// A call of the driver: the probe and the driver, then
// __rezDriver.<method>(<args>) with the arguments as script-safe JSON.
std::string driver_call(std::string_view method, const json::Array& args);
// The same frame around any expression of the driver.
std::string driver_expression(std::string_view expression);
// What a native click is aimed with: the driver's description of the
// element with `x`, `y` inside the viewport when it can be clicked there.
std::string aim_script(std::string_view ref);

// The redaction rules.
std::string redact_layout_error(std::string_view sentence);
std::string redact_key_label(std::string_view key);
bool any_secret_seen(const json::Value& recording);
// Each space-separated word holding "?" that contains "://" or starts with
// "/" is cut at its "?", which becomes "?…".
std::string strip_url_queries(std::string_view text);

// POST /api/browser/act on a checked request: click, fill, type or press.
Result<json::Value> act(std::string_view label, std::string_view action, std::string_view ref,
                        const std::optional<std::string>& value);
// POST /api/browser/snapshot.
Result<json::Value> snapshot(std::string_view label, std::optional<std::uint64_t> max,
                             std::optional<bool> interactive_only);
// POST /api/browser/wait: the driver's waitFor within the limit.
Result<json::Value> wait(std::string_view label, const json::Value& spec, std::optional<std::uint64_t> timeout_ms);
// POST /api/browser/probe-input: whether a real key press reaches the page.
Result<json::Value> probe_input(std::string_view label);

}  // namespace rez::browser_api
