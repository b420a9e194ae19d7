#pragma once
// A script run in one of the window's browser views, for the service's own
// measurements: handed to the registered window as its POST
// /api/browser/eval {label, js, timeoutMs} and answered with the script's
// JSON value. Blocking: run on the pool.
#include <cstdint>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::browser_api {

// The browser's own refusal while no window has registered.
inline constexpr std::string_view kNoWindow =
    "the browser subsystem is not ready \u2014 no app handle has been registered yet";

// The script's value; the window's refusal as its sentence (a view that is
// not open, a script that threw, a promise not settled in time), or
// kNoWindow.
Result<json::Value> eval_in_view(std::string_view label, std::string_view script, std::uint64_t timeout_ms);

}  // namespace rez::browser_api
