#pragma once
// Checks of the requests agents send to drive the built-in browser view.
// Each refusal is a 400 whose sentence tells the agent what to send instead;
// nothing reaches the browser bridge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::browser_api {

// Body of POST /api/browser/act. An absent value and an empty one are
// different requests.
struct BrowserActBody {
  std::string label;
  std::string action;
  std::string ref;
  std::optional<std::string> value;
  static const json::Record<BrowserActBody>& json_record();
};

// Body of POST /api/browser/wait.
struct BrowserWaitBody {
  std::string label;
  json::Value spec;
  std::optional<std::uint64_t> timeout_ms;
  static const json::Record<BrowserWaitBody>& json_record();
};

enum class Action : std::uint8_t { Click, Fill, Type, Press };
std::string_view action_name(Action a);

// The accepted form of an act body.
struct ActRequest {
  Action action;
  std::string ref;                   // trimmed; empty only for press
  std::optional<std::string> value;  // as sent
};

// The label trimmed of white space, or 400 when nothing is left.
Result<std::string, api::ApiError> require_label(std::string_view label);
Result<ActRequest, api::ApiError> check_act(const BrowserActBody& body);
// A non-empty JSON object, returned unchanged; anything else is 400.
Result<json::Value, api::ApiError> require_wait_spec(json::Value spec);

}  // namespace rez::browser_api
