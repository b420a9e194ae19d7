#include "bridge/browser_api/native.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "bridge/browser_api/driver.hpp"

namespace rez::browser_api {

namespace {

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

std::string text_of(const json::Value& e, std::string_view name) {
  const json::Value* v = e.find(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool number_of(const json::Value& e, std::string_view name, double& out) {
  const json::Value* v = e.find(name);
  return v && v->is_number() && v->get_f64(out);
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool pointer_type(std::string_view t) { return t == "click" || t == "mousedown" || t == "pointerdown"; }

constexpr std::string_view kStrayNote =
    "a real pointer event reached the page at ({x}, {y}) while we were watching, but we aimed elsewhere \u2014 so "
    "something landed and it cannot be proved to be ours. Nothing was retried, because a second click on a page "
    "that already took one is a double click reported as a single action. `sawInPage` has the whole recording";
constexpr std::string_view kNavigatedNote =
    "the input moved the page, which destroyed the document that would have reported it. The navigation is the "
    "evidence that it landed; `trusted` is null because there is no event left to make the claim about";

}  // namespace

std::uint64_t mono_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

json::Value decorate_result(json::Value answer, bool native, json::Value trusted,
                            const std::optional<std::string>& note) {
  if (!answer.is_object()) answer = json::Value(json::Object{{"result", std::move(answer)}});
  json::Object& o = answer.as_object();
  o.set("input", json::Value(native ? "native" : "synthetic"));
  o.set("trusted", std::move(trusted));
  if (note) o.set("inputNote", json::Value(*note));
  return answer;
}

std::string fallback_note(std::string_view what, std::string_view why) {
  return std::string(what) + " was tried natively first and did not land (" + std::string(why) +
         "); what follows is the driver's synthetic path, so isTrusted is false and anything gated on a real event "
         "\u2014 a file picker, the clipboard, fullscreen, autoplay \u2014 will not fire";
}

Result<KeyCombo> parse_key_combo(std::string_view raw) {
  const std::string_view text = text::trim(raw);
  if (text.empty()) return fail("a key is required \u2014 \"Enter\", \"a\", \"Control+k\"");
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const auto plus = text.find('+', from);
    pieces.push_back(text.substr(from, plus == std::string_view::npos ? std::string_view::npos : plus - from));
    if (plus == std::string_view::npos) break;
    from = plus + 1;
  }
  KeyCombo k;
  if (pieces.back().empty()) {
    if (pieces.size() >= 2 && pieces[pieces.size() - 2].empty()) {
      k.key = "+";
      pieces.resize(pieces.size() - 2);
    } else {
      return fail(json::quote(text) + " names modifiers but no key");
    }
  } else {
    k.key = std::string(pieces.back());
    pieces.pop_back();
  }
  for (std::string_view piece : pieces) {
    const std::string_view trimmed = text::trim(piece);
    const std::string m = text::ascii_lower(trimmed);
    if (m == "ctrl" || m == "control") k.ctrl = true;
    else if (m == "shift") k.shift = true;
    else if (m == "alt" || m == "option") k.alt = true;
    else if (m == "meta" || m == "cmd" || m == "win" || m == "super" || m == "command") k.meta = true;
    else return fail(json::quote(trimmed) + " is not a modifier \u2014 use Control, Shift, Alt or Meta");
  }
  return k;
}

std::string short_number(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<std::int64_t>(d));
  return json::format_f64(d);
}

SeenVerdict judge_seen(const json::Value& recording, const Expectation& expect) {
  SeenVerdict v;
  const json::Array* entries = recording.get_array();
  if (!entries) return v;
  bool matched = false, trusted = false;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    const std::string type = text_of(e, "type");
    bool match = false;
    if (expect.key) {
      match = type == "keydown" || type == "input";
    } else if (pointer_type(type)) {
      double x = 0, y = 0;
      match = number_of(e, "x", x) && number_of(e, "y", y) && std::fabs(x - expect.x) <= 4 &&
              std::fabs(y - expect.y) <= 4;
    }
    if (!match) continue;
    matched = true;
    if (is_true(e.find("isTrusted"))) trusted = true;
  }
  if (matched) {
    v.kind = SeenVerdict::Kind::Matched;
    v.trusted = trusted;
    return v;
  }
  if (!expect.key)
    for (const auto& e : *entries) {
      double x = 0, y = 0;
      if (e.is_object() && pointer_type(text_of(e, "type")) && is_true(e.find("isTrusted")) && number_of(e, "x", x) &&
          number_of(e, "y", y)) {
        v.kind = SeenVerdict::Kind::Stray;
        v.x = x;
        v.y = y;
        return v;
      }
    }
  return v;
}

NativeMute& native_mute() {
  static NativeMute m;
  return m;
}

std::optional<std::string> mute_note(std::uint64_t now) {
  NativeMute& m = native_mute();
  const std::uint64_t until = m.muted_until.load();
  if (m.seen_working.load() || until <= now) return std::nullopt;
  return "native input was not attempted: " + std::to_string(m.undelivered.load()) +
         " consecutive attempts were pushed and never seen by a page, and it has never been seen to work in this "
         "process. It is muted for another " +
         std::to_string((until - now) / 1000) +
         "s and then retried automatically \u2014 POST /api/browser/probe-input to test it now.";
}

NativeOutcome judge_outcome(Dispatched dispatched, json::Value recording, const Expectation& expect,
                            std::optional<std::string> navigated) {
  NativeOutcome out;
  out.dispatched = std::move(dispatched);
  const SeenVerdict v = judge_seen(recording, expect);
  out.seen = recording.is_array() ? std::move(recording) : json::Value(json::Array{});
  out.navigated = std::move(navigated);
  NativeMute& m = native_mute();
  switch (v.kind) {
    case SeenVerdict::Kind::Stray: {
      std::string note(kStrayNote);
      note.replace(note.find("{x}"), 3, short_number(v.x));
      note.replace(note.find("{y}"), 3, short_number(v.y));
      out.input_note = std::move(note);
      out.landed = true;
      break;
    }
    case SeenVerdict::Kind::Matched:
      out.trusted = json::Value(v.trusted);
      out.landed = true;
      m.seen_working.store(true);
      m.undelivered.store(0);
      m.muted_until.store(0);
      break;
    case SeenVerdict::Kind::Nothing:
      if (out.navigated) {
        out.input_note = std::string(kNavigatedNote);
        out.landed = true;
        break;
      }
      out.trusted = json::Value(false);
      if (const std::uint32_t n = m.undelivered.fetch_add(1) + 1; n >= 3 && !m.seen_working.load()) {
        const std::uint64_t now = mono_ms();
        constexpr std::uint64_t kMuteMs = 60000;
        m.muted_until.store(now > std::numeric_limits<std::uint64_t>::max() - kMuteMs
                                ? std::numeric_limits<std::uint64_t>::max()
                                : now + kMuteMs);
      }
      break;
  }
  return out;
}

json::Value native_result(json::Value answer, const NativeOutcome& outcome) {
  json::Value out = decorate_result(std::move(answer), true, outcome.trusted, outcome.input_note);
  const Dispatched& d = outcome.dispatched;
  json::Object dispatched{{"window", d.window}, {"events", json::Value(d.events)}, {"point", d.point},
                          {"root", d.root},     {"device", d.device},              {"view", d.view}};
  json::Object& o = out.as_object();
  o.set("dispatched", json::Value(std::move(dispatched)));
  o.set("sawInPage", outcome.seen);
  if (outcome.navigated) o.set("navigated", json::Value(*outcome.navigated));
  return out;
}

void redact_secret_outcome(NativeOutcome& outcome) {
  outcome.secret = true;
  constexpr std::string_view kStep = "key-press+release ";
  for (auto& e : outcome.dispatched.events)
    if (e.is_string() && e.as_string().starts_with(kStep) &&
        scalar_count(std::string_view(e.as_string()).substr(kStep.size())) == 1)
      e = json::Value(std::string(kStep) + std::string(kRedacted));
  if (outcome.seen.is_array())
    for (auto& e : outcome.seen.as_array())
      if (json::Object* o = e.get_object())
        if (json::Value* key = o->find("key"); key && key->is_string() && scalar_count(key->as_string()) == 1)
          *key = json::Value(std::string(kRedacted));
  if (outcome.navigated) outcome.navigated = strip_url_queries(*outcome.navigated);
  outcome.input_note = outcome.input_note ? *outcome.input_note + ". " + std::string(kSecretNote) : std::string(kSecretNote);
}

}  // namespace rez::browser_api
