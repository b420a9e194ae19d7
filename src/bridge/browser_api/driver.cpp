#include "bridge/browser_api/driver.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/json/script_safe.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "bridge/browser_api/view.hpp"

namespace rez::browser_api {

namespace js {
extern const std::string_view kSecretProbe;
extern const std::string_view kDriver;
extern const std::string_view kRecorderArm;
extern const std::string_view kRecorderPeek;
extern const std::string_view kRecorderStop;
}  // namespace js

namespace {

using desktop::ViewCall;
using desktop::ViewOp;
using namespace std::chrono_literals;

// Driver calls and the focus step; the recorder and the secret probe.
constexpr std::uint64_t kDriverMs = 15000;
constexpr std::uint64_t kProbeMs = 3000;

// Characters as Unicode scalar values (a broken byte counts as one).
std::vector<std::string> characters(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string with_probe(std::string_view body) {
  return "(function(){\n" + std::string(js::kSecretProbe) + "\n" + std::string(body) + "\n})()";
}

Result<json::Value> call(std::string_view label, std::string_view method, const json::Array& args,
                         std::uint64_t ms = kDriverMs) {
  return eval(label, driver_call(method, args), ms);
}

bool field_true(const json::Value& v, std::string_view name) {
  const json::Value* f = v.find(name);
  return f && f->is_bool() && f->as_bool();
}

// The events of one kind the page saw and how many of them were trusted.
struct Seen {
  std::size_t keydowns = 0, trusted = 0;
};
Seen seen_in(const json::Value& recording, std::string_view kind = "keydown") {
  Seen s;
  if (const json::Array* a = recording.get_array())
    for (const auto& e : *a) {
      const json::Value* type = e.find("type");
      if (!type || !type->is_string() || type->as_string() != kind) continue;
      ++s.keydowns;
      if (field_true(e, "trusted")) ++s.trusted;
    }
  return s;
}

// Waits until the page has seen `want` keydowns, or until nothing new
// arrived for a while; answers the recording, the recorder stopped.
json::Value watch(std::string_view label, std::size_t want, std::string_view kind = "keydown") {
  std::size_t last = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  const auto until = quiet_since + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto peek = eval(label, with_probe(js::kRecorderPeek), kProbeMs);
    const std::size_t n = peek ? seen_in(*peek, kind).keydowns : 0;
    if (n >= want) break;
    if (n != last) {
      last = n;
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since > 1500ms) {
      break;
    }
    std::this_thread::sleep_for(30ms);
  }
  auto stopped = eval(label, with_probe(js::kRecorderStop), kProbeMs);
  return stopped ? std::move(*stopped) : json::Value();
}

std::string with_secret_note(std::string note, bool secret) {
  if (!secret) return note;
  if (note.empty()) return std::string(kSecretNote);
  return note + ". " + std::string(kSecretNote);
}

constexpr std::string_view kNativeNote = "real key presses reached the page (isTrusted:true)";
constexpr std::string_view kSyntheticNote =
    "real key presses did not reach the page, so the keys went in as synthetic events (isTrusted:false); a page "
    "that checks isTrusted ignores them";

// Whether the focused field holds a secret: only a plain false says no.
bool focus_is_secret(std::string_view label) {
  auto r = eval(label, focus_secret_probe(), kProbeMs);
  return !(r && r->is_bool() && !r->as_bool());
}

Result<json::Value> type_into(std::string_view label, std::string_view ref, const std::string& text) {
  auto focused = call(label, "act", json::Array{json::Value("focus"), json::Value(std::string(ref))});
  if (!focused) return focused;
  if (!field_true(*focused, "ok")) return focused;
  bool secret = focus_is_secret(label);
  const std::vector<std::string> chars = characters(text);
  (void)eval(label, with_probe(js::kRecorderArm), kProbeMs);
  auto pushed = on_view(label, ViewCall{ViewOp::TypeText, {}, text, {}, std::chrono::milliseconds(kDriverMs)}, "type into");
  if (!pushed) {
    (void)eval(label, with_probe(js::kRecorderStop), kProbeMs);
    const std::string why = secret ? redact_layout_error(pushed.error().message) : pushed.error().message;
    if (why.find(kLayoutPhrase) != std::string::npos || why == kSecretLayoutSentence) {
      json::Object o{{"ok", false}, {"action", "type"}, {"ref", std::string(ref)}, {"reason", "not_typed"},
                     {"detail", why}, {"input", "native"}, {"trusted", json::Value()}};
      o.push_back("inputNote", with_secret_note("", secret));
      return json::Value(std::move(o));
    }
  }
  json::Value recording = pushed ? watch(label, chars.size()) : json::Value();
  if (any_secret_seen(recording)) secret = true;
  const Seen seen = seen_in(recording);
  const bool native = pushed && seen.trusted > 0;

  json::Object out{{"ok", true}, {"action", "type"}, {"ref", std::string(ref)}};
  json::Value described;
  if (native) {
    auto d = call(label, "describe", json::Array{json::Value(std::string(ref))});
    if (d && d->is_object()) described = std::move(*d);
    if (field_true(described, "secret")) secret = true;
  } else {
    auto typed = call(label, "typeText", json::Array{json::Value(std::string(ref)), json::Value(text)});
    if (!typed) return typed;
    if (!field_true(*typed, "ok")) return typed;
    described = std::move(*typed);
    if (field_true(described, "secret")) secret = true;
  }
  out.push_back("input", native ? "native" : "synthetic");
  out.push_back("trusted", native ? json::Value(seen.trusted == seen.keydowns) : json::Value(false));
  out.push_back("typed", static_cast<std::uint64_t>(chars.size()));
  if (const json::Value* v = described.find("value"); v) out.push_back("valueAfter", *v);
  else if (const json::Value* v2 = described.find("valueAfter"); v2) out.push_back("valueAfter", *v2);
  json::Array events;
  for (const auto& c : chars) events.emplace_back("key-press+release " + c);
  if (secret)
    for (auto& e : events) e = json::Value("key-press+release " + std::string(kRedacted));
  out.push_back("events", json::Value(std::move(events)));
  if (secret) out.push_back("secret", true);
  out.push_back("inputNote", with_secret_note(std::string(native ? kNativeNote : kSyntheticNote), secret));
  return json::Value(std::move(out));
}

Result<json::Value> press(std::string_view label, std::string_view ref, const std::string& key) {
  if (!ref.empty()) {
    auto focused = call(label, "act", json::Array{json::Value("focus"), json::Value(std::string(ref))});
    if (!focused) return focused;
    if (!field_true(*focused, "ok")) return focused;
  }
  const bool secret = focus_is_secret(label);
  (void)eval(label, with_probe(js::kRecorderArm), kProbeMs);
  auto pushed = on_view(label, ViewCall{ViewOp::PressKey, {}, key, {}, std::chrono::milliseconds(kDriverMs)}, "press a key in");
  const Seen seen = pushed ? seen_in(watch(label, 1)) : Seen{};
  if (pushed && seen.trusted > 0) {
    json::Object out{{"ok", true}, {"action", "press"}, {"ref", ref.empty() ? json::Value() : json::Value(std::string(ref))}};
    out.push_back("key", secret ? redact_key_label(key) : key);
    out.push_back("input", "native");
    out.push_back("trusted", true);
    out.push_back("inputNote", with_secret_note(std::string(kNativeNote), secret));
    return json::Value(std::move(out));
  }
  if (!pushed) (void)eval(label, with_probe(js::kRecorderStop), kProbeMs);
  auto r = call(label, "act", json::Array{json::Value("press"), ref.empty() ? json::Value() : json::Value(std::string(ref)), json::Value(key)});
  if (!r || !r->is_object()) return r;
  r->as_object().set("input", json::Value("synthetic"));
  r->as_object().set("trusted", json::Value(false));
  r->as_object().set("inputNote", json::Value(with_secret_note(std::string(kSyntheticNote), secret)));
  return r;
}

// A click: aimed through the driver's reachability gate, then a real click
// at that point; the synthetic one where no trusted click reached the page.
Result<json::Value> click(std::string_view label, std::string_view ref) {
  auto aimed = call(label, "aim", json::Array{json::Value(std::string(ref))});
  if (!aimed || !aimed->is_object()) return aimed;
  if (!field_true(*aimed, "ok")) {
    aimed->as_object().set("input", json::Value());
    aimed->as_object().set("trusted", json::Value());
    return aimed;
  }
  const json::Value* point = aimed->find("point");
  const json::Value* x = point ? point->find("x") : nullptr;
  const json::Value* y = point ? point->find("y") : nullptr;
  auto coordinate = [](const json::Value* v) {
    if (!v) return 0.0;
    if (v->is_float()) return v->as_float();
    return v->kind() == json::Kind::Int ? static_cast<double>(v->as_int()) : static_cast<double>(v->as_uint());
  };
  (void)eval(label, with_probe(js::kRecorderArm), kProbeMs);
  desktop::ViewRect at{coordinate(x), coordinate(y), 1, 1};
  auto pushed = on_view(label, ViewCall{ViewOp::Click, {}, {}, at, std::chrono::milliseconds(kDriverMs)}, "click in");
  const Seen seen = pushed ? seen_in(watch(label, 1, "click"), "click") : Seen{};
  if (!pushed) (void)eval(label, with_probe(js::kRecorderStop), kProbeMs);
  if (pushed && seen.trusted > 0) {
    aimed->as_object().set("isTrusted", json::Value(true));
    aimed->as_object().set("input", json::Value("native"));
    aimed->as_object().set("trusted", json::Value(true));
    aimed->as_object().set("inputNote", json::Value(std::string("a real click reached the page (isTrusted:true)")));
    return aimed;
  }
  auto r = call(label, "act", json::Array{json::Value("click"), json::Value(std::string(ref))});
  if (!r || !r->is_object()) return r;
  r->as_object().set("input", json::Value("synthetic"));
  r->as_object().set("trusted", json::Value(false));
  r->as_object().set("inputNote", json::Value(std::string(
      "a real click did not reach the page, so a synthetic one was dispatched (isTrusted:false): the page's own "
      "handlers ran, but a check of isTrusted refuses it")));
  return r;
}

}  // namespace

std::string_view secret_probe_text() { return js::kSecretProbe; }

std::string focus_secret_probe() { return with_probe("return rezFocusIsSecret();"); }

std::string driver_call(std::string_view method, const json::Array& args) {
  std::string list;
  for (const auto& a : args) {
    if (!list.empty()) list += ",";
    list += json::script_safe(a);
  }
  return with_probe(std::string(js::kDriver) + "\nreturn window.__rezDriver." + std::string(method) + "(" + list + ");");
}

std::string redact_layout_error(std::string_view sentence) {
  if (sentence.find(kLayoutPhrase) != std::string_view::npos) return std::string(kSecretLayoutSentence);
  return std::string(sentence);
}

std::string redact_key_label(std::string_view key) {
  if (const auto plus = key.rfind('+'); plus != std::string_view::npos) {
    if (characters(key.substr(plus + 1)).size() == 1) return std::string(key.substr(0, plus + 1)) + std::string(kRedacted);
    return std::string(key);
  }
  if (characters(key).size() == 1) return std::string(kRedacted);
  return std::string(key);
}

bool any_secret_seen(const json::Value& recording) {
  if (const json::Array* a = recording.get_array())
    for (const auto& e : *a)
      if (e.is_object()) {
        const json::Value* s = e.find("secret");
        if (s && s->is_bool() && s->as_bool()) return true;
      }
  return false;
}

std::string strip_url_queries(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::size_t from = 0; from <= text.size(); first = false) {
    auto end = text.find(' ', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(from, end - from);
    from = end + 1;
    if (!first) out += ' ';
    const auto q = word.find('?');
    if (q != std::string_view::npos && (word.find("://") != std::string_view::npos || word.starts_with('/')))
      out += std::string(word.substr(0, q)) + "?\u2026";
    else
      out += word;
  }
  return out;
}

Result<json::Value> act(std::string_view label, std::string_view action, std::string_view ref,
                        const std::optional<std::string>& value) {
  if (action == "type") return type_into(label, ref, value.value_or(""));
  if (action == "press") return press(label, ref, value.value_or(""));
  if (action == "click") return click(label, ref);
  json::Array args{json::Value(std::string(action)), json::Value(std::string(ref))};
  if (value) args.emplace_back(*value);
  auto r = call(label, "act", args);
  if (!r || !r->is_object()) return r;
  r->as_object().set("input", json::Value("synthetic"));
  r->as_object().set("trusted", json::Value(false));
  r->as_object().set("inputNote", json::Value(std::string(
      "a synthetic " + std::string(action) + " (isTrusted:false): the page's own handlers ran, but a check of isTrusted refuses it")));
  return r;
}

Result<json::Value> snapshot(std::string_view label, std::optional<std::uint64_t> max,
                             std::optional<bool> interactive_only) {
  json::Object options;
  if (max) options.push_back("max", *max);
  if (interactive_only) options.push_back("interactiveOnly", *interactive_only);
  return call(label, "snapshot", json::Array{json::Value(std::move(options))});
}

Result<json::Value> wait(std::string_view label, const json::Value& spec, std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t limit = std::clamp<std::uint64_t>(timeout_ms && *timeout_ms > 0 ? *timeout_ms : 5000, 1, 120000);
  return call(label, "waitFor", json::Array{spec, json::Value(limit)}, std::min<std::uint64_t>(limit + 2000, 60000));
}

Result<json::Value> probe_input(std::string_view label) {
  auto armed = eval(label, with_probe(js::kRecorderArm), kProbeMs);
  if (!armed) return armed;
  // Shift inserts nothing and moves nothing: a key press any page can take.
  auto pushed = on_view(label, ViewCall{ViewOp::PressKey, {}, "Shift", {}, std::chrono::milliseconds(kDriverMs)}, "press a key in");
  const Seen seen = pushed ? seen_in(watch(label, 1)) : Seen{};
  if (!pushed) (void)eval(label, with_probe(js::kRecorderStop), kProbeMs);
  json::Object out{{"ok", true}, {"trusted", seen.trusted > 0}, {"keydowns", static_cast<std::uint64_t>(seen.keydowns)}};
  out.push_back("detail", seen.trusted > 0 ? std::string("a real key press reached the page with isTrusted:true; type and press use real input here")
                          : !pushed ? "no real key press could be sent: " + pushed.error().message
                                    : std::string("a real key press was sent but the page saw no trusted keydown; type and press fall back to synthetic events"));
  return json::Value(std::move(out));
}

}  // namespace rez::browser_api
