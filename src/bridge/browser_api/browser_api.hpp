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

// Body of POST /api/browser/eval.
struct BrowserEvalBody {
  std::string label;
  std::string js;
  std::optional<std::uint64_t> timeout_ms;
  static const json::Record<BrowserEvalBody>& json_record();
};

// Body of POST /api/browser/tabs.
struct BrowserTabBody {
  std::string url;
  static const json::Record<BrowserTabBody>& json_record();
};

// Body of POST /api/browser/screenshot.
struct BrowserShotBody {
  std::string label;
  bool full_page = false;
  static const json::Record<BrowserShotBody>& json_record();
};

// Body of POST /api/browser/snapshot.
struct BrowserSnapshotBody {
  std::string label;
  std::optional<std::uint64_t> max;
  std::optional<bool> interactive_only;
  static const json::Record<BrowserSnapshotBody>& json_record();
};

// Body of POST /api/browser/probe-input.
struct BrowserProbeBody {
  std::string label;
  static const json::Record<BrowserProbeBody>& json_record();
};

enum class Action : std::uint8_t { Click, Fill, Type, Press };
std::string_view action_name(Action a);

// The accepted form of an act body.
struct ActRequest {
  Action action;
  std::string ref;                   // trimmed; empty only for press
  std::optional<std::string> value;  // as sent
};

// The failure sentence of a browser operation as an answer: 503 while no
// window has registered, 413 for a capture too large, 404 for "no such",
// else 400.
api::ApiError browser_error(std::string sentence);
// {image, bytes} for a data URI of at most 6 MiB, else 413.
Result<json::Value, api::ApiError> screenshot_answer(std::string data_uri);

// The label trimmed of white space, or 400 when nothing is left.
Result<std::string, api::ApiError> require_label(std::string_view label);
Result<ActRequest, api::ApiError> check_act(const BrowserActBody& body);
// A non-empty JSON object, returned unchanged; anything else is 400.
Result<json::Value, api::ApiError> require_wait_spec(json::Value spec);

}  // namespace rez::browser_api
