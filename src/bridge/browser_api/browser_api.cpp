#include "bridge/browser_api/browser_api.hpp"

#include <cstdio>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::browser_api {

const json::Record<BrowserActBody>& BrowserActBody::json_record() {
  static const auto r = json::record<BrowserActBody>("BrowserActBody",
                                                     json::field("label", &BrowserActBody::label).defaulted(),
                                                     json::field("action", &BrowserActBody::action).defaulted(),
                                                     json::field("ref", &BrowserActBody::ref).defaulted(),
                                                     json::field("value", &BrowserActBody::value));
  return r;
}

const json::Record<BrowserWaitBody>& BrowserWaitBody::json_record() {
  static const auto r = json::record<BrowserWaitBody>("BrowserWaitBody",
                                                      json::field("label", &BrowserWaitBody::label).defaulted(),
                                                      json::field("spec", &BrowserWaitBody::spec).defaulted(),
                                                      json::field("timeoutMs", &BrowserWaitBody::timeout_ms));
  return r;
}

const json::Record<BrowserEvalBody>& BrowserEvalBody::json_record() {
  static const auto r = json::record<BrowserEvalBody>("BrowserEvalBody",
                                                      json::field("label", &BrowserEvalBody::label).defaulted(),
                                                      json::field("js", &BrowserEvalBody::js).defaulted(),
                                                      json::field("timeoutMs", &BrowserEvalBody::timeout_ms));
  return r;
}

const json::Record<BrowserTabBody>& BrowserTabBody::json_record() {
  static const auto r =
      json::record<BrowserTabBody>("BrowserTabBody", json::field("url", &BrowserTabBody::url).defaulted());
  return r;
}

const json::Record<BrowserShotBody>& BrowserShotBody::json_record() {
  static const auto r = json::record<BrowserShotBody>("BrowserShotBody",
                                                      json::field("label", &BrowserShotBody::label).defaulted(),
                                                      json::field("fullPage", &BrowserShotBody::full_page).defaulted());
  return r;
}

const json::Record<BrowserSnapshotBody>& BrowserSnapshotBody::json_record() {
  static const auto r = json::record<BrowserSnapshotBody>(
      "BrowserSnapshotBody", json::field("label", &BrowserSnapshotBody::label).defaulted(),
      json::field("max", &BrowserSnapshotBody::max),
      json::field("interactiveOnly", &BrowserSnapshotBody::interactive_only));
  return r;
}

const json::Record<BrowserProbeBody>& BrowserProbeBody::json_record() {
  static const auto r =
      json::record<BrowserProbeBody>("BrowserProbeBody", json::field("label", &BrowserProbeBody::label).defaulted());
  return r;
}

std::string_view action_name(Action a) {
  switch (a) {
    case Action::Click: return "click";
    case Action::Fill: return "fill";
    case Action::Type: return "type";
    case Action::Press: return "press";
  }
  return "click";
}

namespace {

api::ApiError refuse(std::string message) { return api::bad_request(std::move(message)); }

std::optional<Action> parse_action(std::string_view s) {
  for (Action a : {Action::Click, Action::Fill, Action::Type, Action::Press})
    if (s == action_name(a)) return a;
  return std::nullopt;
}

constexpr std::string_view kPressNeedsValue =
    "press needs a value \u2014 the key to press, such as \"Enter\", \"Escape\" or \"Tab\"";

}  // namespace

api::ApiError browser_error(std::string sentence) {
  std::uint16_t status = 400;
  if (sentence.starts_with("the browser subsystem is not ready"))
    status = 503;
  else if (sentence.starts_with("the capture is too large"))
    status = 413;
  else if (sentence.find("no such") != std::string::npos || sentence.find("No such file") != std::string::npos)
    status = 404;
  return api::ApiError{status, std::move(sentence)};
}

Result<json::Value, api::ApiError> screenshot_answer(std::string data_uri) {
  constexpr std::size_t kCap = 6'291'456;
  const std::size_t n = data_uri.size();
  auto mib = [](std::size_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    return std::string(buf);
  };
  if (n > kCap)
    return std::unexpected(api::ApiError{
        413, "the capture is too large: " + mib(n) + " (" + std::to_string(n) + " bytes), over the " + mib(kCap) +
                 " cap — a fullPage screenshot of a long document has no upper bound. Take it with "
                 "fullPage:false (the visible pane only) and scroll between shots, or narrow the page first."});
  json::Object o;
  o.push_back("image", std::move(data_uri));
  o.push_back("bytes", static_cast<std::uint64_t>(n));
  return json::Value(std::move(o));
}

Result<std::string, api::ApiError> require_label(std::string_view label) {
  std::string_view t = text::trim(label);
  if (!t.empty()) return std::string(t);
  return std::unexpected(refuse(
      "a browser label is required \u2014 GET /api/browser/views lists the open views; labels are minted by the UI "
      "when a tab mounts and cannot be guessed"));
}

Result<ActRequest, api::ApiError> check_act(const BrowserActBody& body) {
  std::string_view action_text = text::trim(body.action);
  auto action = parse_action(action_text);
  if (!action)
    return std::unexpected(refuse(
        "unknown browser action " + std::string(action_text) +
        " \u2014 the ones that exist are click, fill, type, press. click needs a ref; fill needs a ref and a value "
        "and writes it straight into the field; type needs a ref and a value and sends real keystrokes instead, "
        "which is what anything checking isTrusted needs; press needs the key as its value, and a ref only if it "
        "should be pressed inside a particular element"));
  std::string ref(text::trim(body.ref));
  const auto& value = body.value;
  if (ref.empty()) {
    if (*action != Action::Press)
      return std::unexpected(refuse(
          std::string(action_name(*action)) +
          " needs a ref naming the element \u2014 POST /api/browser/snapshot lists the interactive elements and "
          "mints the refs. A CSS selector is not accepted here: it is a guess about a DOM you cannot see, and the "
          "wrong guess matches the wrong element silently"));
    if (!value) return std::unexpected(refuse(std::string(kPressNeedsValue)));
  } else if (!value) {
    switch (*action) {
      case Action::Click: break;
      case Action::Press: return std::unexpected(refuse(std::string(kPressNeedsValue)));
      case Action::Fill:
        return std::unexpected(
            refuse("fill needs a value \u2014 the text to put in the field. Send \"\" to clear it; omitting the "
                   "field entirely is not the same request"));
      case Action::Type:
        return std::unexpected(
            refuse("type needs a value \u2014 the text to type, one real keystroke per character. It appends at "
                   "the caret, so fill with \"\" first if the field should be replaced rather than added to"));
    }
  } else if (*action == Action::Type && value->empty()) {
    return std::unexpected(
        refuse("type needs something to type \u2014 an empty string presses no keys. To clear a field, use fill "
               "with \"\""));
  }
  return ActRequest{*action, std::move(ref), value};
}

Result<json::Value, api::ApiError> require_wait_spec(json::Value spec) {
  if (const json::Object* o = spec.get_object(); o && !o->empty()) return spec;
  return std::unexpected(refuse(
      "a wait needs a spec saying what to wait for \u2014 a non-empty object, such as {\"text\": \"Saved\"}"));
}

}  // namespace rez::browser_api

REZ_JSON_RECORD(rez::browser_api::BrowserActBody);
REZ_JSON_RECORD(rez::browser_api::BrowserWaitBody);
REZ_JSON_RECORD(rez::browser_api::BrowserEvalBody);
REZ_JSON_RECORD(rez::browser_api::BrowserTabBody);
REZ_JSON_RECORD(rez::browser_api::BrowserShotBody);
REZ_JSON_RECORD(rez::browser_api::BrowserSnapshotBody);
REZ_JSON_RECORD(rez::browser_api::BrowserProbeBody);
