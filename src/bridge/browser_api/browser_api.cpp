#include "bridge/browser_api/browser_api.hpp"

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
