/*
 * Carries out browser actions in a view, either by evaluating scripts around the in-page driver or
 * by asking the desktop shell for real clicks and keys. Click, type and press try real input
 * first: they aim at or focus the element, arm a recorder in the page, push the input and then
 * read the recorder to learn whether it landed. Where that cannot be shown they fall back to the
 * driver's synthetic action, while fill goes there directly. Refs and recordings live in the page,
 * so the scripts are sent again with each call. Answers about secret fields are redacted before
 * they leave.
 */
#include "bridge/browser_api/driver.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/script_safe.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "bridge/browser_api/native.hpp"
#include "bridge/browser_api/view.hpp"

namespace rez::browser_api {

namespace js {
// The extern is needed because a const at namespace scope otherwise has internal linkage: without
// it these six would be separate empty views here instead of the script texts defined in
// driver_js.cpp.
extern const std::string_view kSecretProbe;
// Calls rezIsSecretEl from the function around it, so the secret probe has to stand before it in
// the same function. It returns at once when the document already has a driver of the same
// version, which makes sending it with each call harmless to existing refs.
extern const std::string_view kDriver;
// A function body that ends in its own return and uses rezIsSecretEl, so it works only inside
// with_probe. It adds its listeners once per document; arming again empties the list of events and
// reuses them.
extern const std::string_view kRecorderArm;
// Reads without disarming, so it can be called repeatedly while the events are still on their way.
extern const std::string_view kRecorderPeek;
// Ends the recording after a read or after a failed push.
extern const std::string_view kRecorderStop;
// An expression rather than a function body, which is why it goes through driver_expression and
// not with_probe.
extern const std::string_view kAimTemplate;
}  // namespace js

namespace {

using desktop::ViewCall;
using desktop::ViewOp;
using namespace std::chrono_literals;

// Driver calls and the focus step; the recorder and the secret probe.
constexpr std::uint64_t kDriverMs = 15000;
// Limits one evaluation or one address read, not the whole watch: watch_recorder may use it
// several times over.
constexpr std::uint64_t kProbeMs = 3000;

// Characters as Unicode scalar values (a broken byte counts as one).
std::vector<std::string> characters(std::string_view s) {
  // Used both to split text into single key presses and to tell a one-character key from a named
  // one such as "Enter", where counting bytes would be wrong for anything beyond ASCII.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    // Plain char may be signed, in which case a byte of 0x80 or more would be negative and pass
    // the test for ASCII below.
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length. 0xC3 shifted right by 5 is 6, so two
    // bytes belong together; 0xE2 shifted by 4 is 14, so three do. A stray continuation byte such
    // as 0x82 matches none of the patterns and stands alone. The bytes that follow the first are
    // not examined.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text is taken byte by byte. With only 0xE2 0x82 left,
    // the length 3 runs past the end, so both bytes come out as single entries and none is lost.
    if (i + n > s.size()) n = 1;
    out.emplace_back(s.substr(i, n));
    // The length is at least 1 in every branch, so the loop moves forward on any input.
    i += n;
  }
  return out;
}

// Makes one script of the secret probe and a function body. The body must contain its own return,
// or the script answers undefined. The enclosing function keeps the probe's names out of the
// page's globals.
std::string with_probe(std::string_view body) {
  // The line breaks between the pieces keep a line comment at the end of one from swallowing the
  // start of the next.
  return "(function(){\n" + std::string(js::kSecretProbe) + "\n" + std::string(body) + "\n})()";
}

// A successful Result means that the script answered, not that the action worked. The driver
// reports its own refusals, such as a stale ref, as an object with ok:false, so callers that care
// have to look at that field too.
Result<json::Value> call(std::string_view label, std::string_view method, const json::Array& args,
                         std::uint64_t ms = kDriverMs) {
  return eval(label, driver_call(method, args), ms);
}

// Anything but a boolean true counts as false, including a missing field, a number or a text. An
// answer of an unexpected shape is therefore never taken for a success.
bool field_true(const json::Value& v, std::string_view name) {
  const json::Value* f = v.find(name);
  return f && f->is_bool() && f->as_bool();
}

std::string ref_text(std::string_view ref) { return std::string(ref); }

// The driver's own action, decorated as synthetic input.
Result<json::Value> synthetic_act(std::string_view label, std::string_view action, std::string_view ref,
                                  const std::optional<std::string>& value, const std::optional<std::string>& note) {
  // The driver's act takes its arguments by position, so an absent value still fills the third
  // place. An empty ref goes through as an empty string, which the driver takes as no element; of
  // the actions sent from here it accepts that for press alone.
  auto r = call(label, "act", json::Array{json::Value(std::string(action)), json::Value(ref_text(ref)),
                                          value ? json::Value(*value) : json::Value()});
  // Nothing comes after the synthetic path, so a failed evaluation is the caller's error. An
  // answer with ok:false is not one: it is decorated and passed on, since it tells the agent why
  // the driver refused.
  if (!r) return r;
  return decorate_result(std::move(*r), false, json::Value(false), note);
}

// The focus step before a native key: nothing without a ref, the driver's
// answer when the element took the focus, else the note of the refusal.
struct FocusOutcome {
  // NotNeeded lets the key go to whatever the page has focused, which is what a press without a
  // ref asks for. Refused sends the callers to the synthetic path, because a real key cannot be
  // addressed to an element.
  enum class Kind : std::uint8_t { NotNeeded, Focused, Refused } kind = Kind::NotNeeded;
  // Filled only with Focused; focused_field places it in the final answer.
  json::Value answer;
  // Filled only with Refused, and ready to be used as the note of the synthetic answer.
  std::string note;
};
// Success means that the driver found the element itself to be the active one after focusing it,
// looking through up to 16 nested shadow roots. An element inside a frame does not pass, because
// the top document then reports the frame as active, so typing there takes the synthetic path.
FocusOutcome focus_element(std::string_view label, std::string_view ref) {
  FocusOutcome out;
  if (ref.empty()) return out;
  auto r = call(label, "act", json::Array{json::Value("focus"), json::Value(ref_text(ref)), json::Value()});
  // Set before the answer is looked at, so both failing exits below have only the note to add.
  out.kind = FocusOutcome::Kind::Refused;
  if (!r) {
    // The script itself failed, so whether the element has the focus is unknown. That is treated
    // like a refusal, since keys sent on a guess could end up in another field.
    out.note = fallback_note("the keystroke", "the element could not be focused first (" + r.error().message +
                                                  "), and a native key goes to whatever the page has focused rather "
                                                  "than to a named element");
    return out;
  }
  // Tests the driver's own ok field, because a refused focus also arrives as a successful
  // evaluation.
  if (field_true(*r, "ok")) {
    out.kind = FocusOutcome::Kind::Focused;
    // Kept whole, so the agent can see which element held the focus before and which holds it now.
    out.answer = std::move(*r);
    return out;
  }
  // The driver gives its reason as a text in "detail". If that is missing or not a text, the note
  // ends with "nothing more" rather than dropping the sentence.
  const json::Value* detail = r->find("detail");
  out.note = fallback_note("the keystroke",
                           "the element would not take the page's focus, and a native key goes to whatever the page "
                           "has focused \u2014 so sending one would have typed somewhere the caller never named. The "
                           "driver said: " +
                               (detail && detail->is_string() ? detail->as_string() : std::string("nothing more")));
  return out;
}

// The address the window reports for the view, empty when it cannot.
std::string view_address(std::string_view label) {
  // Asks the window rather than the page, so the address can still be had when the page's scripts
  // no longer answer.
  auto r = on_view(label, ViewCall{ViewOp::Url, {}, {}, {}, std::chrono::milliseconds(kProbeMs)}, "read the URL of");
  // The failure is dropped on purpose: the empty text means "unknown", and watch_recorder compares
  // two addresses only when both are known, so a failed read is not mistaken for a navigation.
  return r ? std::move(*r) : std::string();
}

// Two addresses from before the input, one told by the page and one by the window. Each is later
// compared with a new reading from its own source, so a difference in how the two write an address
// does not look like a move.
struct Armed {
  std::string page_url, view_url;
};
// Must run before the input is pushed: events that arrive while the recorder is not armed are
// ignored by its listeners, and an address read afterwards could already be the new one.
Result<Armed> arm_recorder(std::string_view label) {
  Armed a;
  a.view_url = view_address(label);
  auto r = eval(label, with_probe(js::kRecorderArm), kProbeMs);
  // Without a recorder nothing could prove that the input landed, so both callers stop here before
  // anything is pushed.
  if (!r) return std::unexpected(r.error());
  // An answer that is not a text leaves page_url empty, which turns off the comparison of page
  // addresses later on.
  if (r->is_string()) a.page_url = r->as_string();
  return a;
}

// Reads the recorder for up to 800 ms after a push, then judges what it saw.
Result<NativeOutcome> watch_recorder(std::string_view label, const Armed& armed, Dispatched dispatched,
                                     const Expectation& expect) {
  // Counted from the moment the push has returned, on a clock that does not jump when the system
  // time is changed. It is looked at between two reads, so one slow read can carry the watch past
  // it.
  const auto deadline = std::chrono::steady_clock::now() + 800ms;
  // Starts as an empty array rather than an empty value, because as_array() is called on it below
  // even when no event has been seen.
  json::Value recording(json::Array{});
  std::optional<std::string> navigated, failed;
  // Ends with the first of these: a failed read, a vanished recorder, a changed page address, a
  // recorded event, or the deadline. The recorder is read at least once, and with 25 ms between
  // reads the 800 ms allow roughly 32 more.
  for (;;) {
    auto r = eval(label, with_probe(js::kRecorderPeek), kProbeMs);
    // Leaves the loop instead of returning, because a page that is just being replaced may fail to
    // answer. The address check after the loop can still show that this is what happened.
    if (!r) {
      failed = r.error().message;
      break;
    }
    // The recorder lives on the page's window object, so a new document does not have it. For a
    // click on a link this is a sign that the click worked.
    if (field_true(*r, "gone")) {
      navigated = "the document holding the recorder is gone \u2014 it was replaced by a new one, which is what a "
                  "click on a link does";
      break;
    }
    // Taken before the address test, so events that show up in the same read as a history
    // navigation still reach judge_outcome.
    if (const json::Value* seen = r->find("seen"); seen && seen->is_array() && !seen->as_array().empty())
      recording = *seen;
    // The recorder is still there but the address has changed, as after history.pushState or a
    // jump to a fragment. An empty address on either side means it is unknown and proves nothing.
    if (const json::Value* url = r->find("url"); url && url->is_string() && !url->as_string().empty() &&
                                                 !armed.page_url.empty() && url->as_string() != armed.page_url) {
      navigated = "the page moved from " + armed.page_url + " to " + url->as_string() +
                  " without replacing its document \u2014 a history navigation the click caused";
      break;
    }
    // The first read with any event ends the watch. The recording therefore holds what had arrived
    // by then, which for a long text may be only its first keys.
    if (!recording.as_array().empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(25ms);
  }
  // The window is asked only when the page did not already explain itself. This catches a view
  // that has moved to a page whose scripts could not be evaluated.
  if (!navigated) {
    const std::string now = view_address(label);
    // Both readings have to be known and different. If either failed, the view counts as not
    // having moved.
    if (!now.empty() && !armed.view_url.empty() && now != armed.view_url)
      navigated = "the view moved from " + armed.view_url + " to " + now +
                  " \u2014 the document that would have witnessed the event no longer exists";
  }
  // A failed read is an error only while no navigation explains it. With a navigation, losing the
  // page is part of the evidence and goes to judge_outcome with the rest.
  if (!navigated && failed) return fail(*failed);
  (void)eval(label, with_probe(js::kRecorderStop), kProbeMs);
  // Either list of evidence may be empty here: no events when the page moved away before a read,
  // no navigation in the plain case. The judgement is left to judge_outcome, which gets both.
  return judge_outcome(std::move(dispatched), std::move(recording), expect, std::move(navigated));
}

// Collects what was sent and through what, for the report that goes with the outcome. Keys have no
// point, and root stays empty unless the shell told where on the screen a click went.
Dispatched dispatched_in(std::string_view label, json::Array events, json::Value point, json::Value root = {}) {
  Dispatched d;
  d.window = "main";
  d.events = std::move(events);
  d.point = std::move(point);
  d.root = std::move(root);
  d.device = json::Value("GDK seat keyboard and pointer");
  // The report carries the prefixed form of the label, so the view "view-3" appears as
  // "browser::view-3".
  d.view = json::Value("browser::" + std::string(label));
  return d;
}

// The order matters: arm the recorder, push the click, then watch. The point is in the coordinates
// of the view's own viewport, as delivered by the aim script, and an error from any step leads
// click to the synthetic path.
Result<NativeOutcome> native_click(std::string_view label, double x, double y) {
  // Asked first so that a missing application ends the call before anything in the page is
  // touched. Only success or failure is used here.
  auto h = app_handle();
  if (!h) return std::unexpected(h.error());
  auto armed = arm_recorder(label);
  if (!armed) return std::unexpected(armed.error());
  // The shell takes a rectangle for every kind of call; for a click its corner is the point and
  // the size of 1 by 1 carries no further meaning for the aim.
  auto pushed = on_view(label, ViewCall{ViewOp::Click, {}, {}, desktop::ViewRect{x, y, 1, 1},
                                        std::chrono::milliseconds(kDriverMs)}, "click in");
  // No input went out, so the recorder is disarmed before the error is returned, or it would go on
  // collecting the user's own events. The result of stopping is ignored, since the push error is
  // the one worth reporting.
  if (!pushed) {
    (void)eval(label, with_probe(js::kRecorderStop), kProbeMs);
    return std::unexpected(pushed.error());
  }
  // The shell answers where the click went on the screen, when it can say.
  auto root = json::parse(*pushed);
  // Kept only when the text parsed and has both coordinates. Otherwise the place on the screen is
  // left empty in the report, and the click itself is not affected.
  json::Value at = root && root->find("x") && root->find("y") ? std::move(*root) : json::Value();
  // The expectation is false and a point for a click, while native_type passes true and no point.
  return watch_recorder(label, *armed,
                        dispatched_in(label, json::Array{json::Value("button-press+release 1")},
                                      json::Value(json::Object{{"x", x}, {"y", y}}), std::move(at)),
                        Expectation{false, x, y});
}

// Real keys, pressed in order into the focused element.
Result<NativeOutcome> native_type(std::string_view label, const std::vector<KeyCombo>& keys) {
  // As for a click, a missing application ends the call before the page is touched.
  auto h = app_handle();
  if (!h) return std::unexpected(h.error());
  // Armed before the secret check and the push, so that the first key is already recorded.
  auto armed = arm_recorder(label);
  if (!armed) return std::unexpected(armed.error());
  // Asked before the keys go out, because a key such as Tab can move the focus and an Enter can
  // replace the page; afterwards the answer could be about a different field.
  auto probe = eval(label, focus_secret_probe(), kProbeMs);
  // Only a clear false from the page counts as "not secret". A failed evaluation, a missing answer
  // or one of another type are all treated as secret, so doubt leads to redaction and not to
  // exposed text.
  bool secret = !(probe && probe->is_bool() && !probe->as_bool());
  // One call carries the whole list, so the limit of 15 seconds covers all keys together and not
  // each of them.
  ViewCall push{ViewOp::Keys, {}, {}, {}, std::chrono::milliseconds(kDriverMs)};
  push.keys.reserve(keys.size());
  // Copied in order, one entry per combination, modifiers included.
  for (const KeyCombo& k : keys) push.keys.push_back(desktop::KeyPress{k.key, k.ctrl, k.shift, k.alt, k.meta});
  auto pushed = on_view(label, std::move(push), "type into");
  // The recorder is stopped before leaving, so that it does not keep later keystrokes. The shell's
  // message can name the character it has no key for, which for a secret field would give away
  // part of the secret, so it is redacted first.
  if (!pushed) {
    (void)eval(label, with_probe(js::kRecorderStop), kProbeMs);
    return fail(secret ? redact_layout_error(pushed.error().message) : pushed.error().message);
  }
  // These labels name each key that was sent, so for a secret field they spell out the text until
  // the redaction below has run.
  json::Array events;
  for (const KeyCombo& k : keys) events.emplace_back("key-press+release " + k.key);
  // Expects keys rather than a click, and passes no point, since keys go to the focus and not to a
  // place.
  auto out = watch_recorder(label, *armed, dispatched_in(label, std::move(events), json::Value()), Expectation{true});
  if (!out) return out;
  // The page judges each event by its own target, which catches a field the earlier check did not
  // see, such as a password field the focus reached halfway through. This can only raise the flag
  // and never clears it.
  if (any_secret_seen(out->seen)) secret = true;
  // Done here and not in the callers, so type_into, press and probe_input all receive an outcome
  // that has already been redacted.
  if (secret) redact_secret_outcome(*out);
  return out;
}

// Counted in characters as split by characters(), not in bytes: 4096 two-byte letters are 8192
// bytes and still within the limit.
constexpr std::size_t kTypeLimit = 4096;

// The note must not end with a full stop, because one is added here before the next sentence.
std::string with_fill_sentence(std::string note) {
  return note + ". The text was written with `fill` \u2014 the prototype's value setter \u2014 instead of typed, so "
                "the field holds what you asked for but no key ever reached the page";
}

// Gives an empty value when no focus step was needed, so the key "focused" is present in every
// native answer.
json::Value focused_field(const FocusOutcome& f) {
  return f.kind == FocusOutcome::Kind::Focused ? f.answer : json::Value();
}

// Tries real typing and falls back to writing the text through the driver. The steps are ordered
// so that nothing is pushed until real input is not muted, the element has the focus and the
// length is within the limit. The two paths differ in effect: keys are inserted at the cursor,
// while fill replaces what the field held.
Result<json::Value> type_into(std::string_view label, std::string_view ref, const std::string& text) {
  // Each fallback below goes through this, so every one of them tells the agent that no key
  // reached the page. It captures by reference and is not kept beyond this call.
  auto fill = [&](std::string note) { return synthetic_act(label, "fill", ref, text, with_fill_sentence(std::move(note))); };
  // While mute_note gives a note, real input is not attempted at all; the note explains the
  // synthetic answer instead.
  if (auto muted = mute_note(mono_ms())) return fill(*muted);
  const FocusOutcome focused = focus_element(label, ref);
  // The driver's fill addresses the element by its ref, so it can still work where the element
  // would not take the focus.
  if (focused.kind == FocusOutcome::Kind::Refused) return fill(focused.note);
  const std::vector<std::string> chars = characters(text);
  // Begins as a failure so that an empty text, which matches neither branch below, takes the
  // fallback without a push. check_act already refuses such a request, so this serves callers that
  // come another way.
  Result<NativeOutcome> typed = fail("there is no text to type");
  // Exactly 4096 characters are still typed, which makes 8192 events by the count of two each;
  // 4097 go to fill instead.
  if (chars.size() > kTypeLimit)
    typed = fail(std::to_string(chars.size()) + " characters is more than one call will type (the limit is " +
                 std::to_string(kTypeLimit) +
                 ") \u2014 every character is two GDK events dispatched in a single main-thread hop, so a longer "
                 "string freezes the window for as long as it takes");
  else if (!chars.empty()) {
    // Each character becomes a key of its own with no modifiers set. Unlike in press the text is
    // not parsed, so a "+" or the word "Enter" inside it is typed letter by letter.
    std::vector<KeyCombo> keys;
    keys.reserve(chars.size());
    for (const std::string& c : chars) keys.push_back(KeyCombo{c});
    typed = native_type(label, keys);
  }
  // Some of the keys may have gone out before the failure. In an input or textarea fill replaces
  // the whole value, so text that did arrive is not doubled.
  if (!typed) return fill(fallback_note("the typing", typed.error().message));
  // The push went through but the outcome does not count as landed. The field is then written by
  // fill, so that the agent gets the text it asked for in either case.
  if (!typed->landed) return fill(fallback_note("the typing", "the keystrokes were pushed and the page never reported them"));
  // The answer gives the number of characters and not the text, so it holds nothing to redact.
  // "né" counts as 2 although it takes three bytes.
  json::Object answer{{"ok", true}, {"action", "type"}, {"ref", ref_text(ref)},
                      {"characters", static_cast<std::uint64_t>(chars.size())}, {"focused", focused_field(focused)}};
  return native_result(json::Value(std::move(answer)), *typed);
}

// Follows the same steps as type_into, but for one key combination, and with the driver's own
// press as the fallback. An empty ref skips the focus step and leaves the key to whatever has the
// focus.
Result<json::Value> press(std::string_view label, std::string_view ref, const std::string& key) {
  // With an empty ref the driver presses the key in the page's active element, or in the body when
  // there is none, so both paths aim at the same place.
  auto synthetic = [&](std::optional<std::string> note) { return synthetic_act(label, "press", ref, key, note); };
  // Checked before the focus step, so a muted call does not move the page's focus for a key that
  // will not be sent.
  if (auto muted = mute_note(mono_ms())) return synthetic(*muted);
  const FocusOutcome focused = focus_element(label, ref);
  // A real key would go to the element that kept the focus, while the driver can send its events
  // straight to the one named by the ref.
  if (focused.kind == FocusOutcome::Kind::Refused) return synthetic(focused.note);
  // A combination that cannot be read here still goes to the driver, which has its own parser and
  // answers with bad_key and a reason if it cannot read it either.
  auto combo = parse_key_combo(key);
  if (!combo) return synthetic(fallback_note("the keystroke", combo.error().message));
  // The braces make a list of one, so a single press gets the same recording and redaction as
  // typed text.
  auto pressed = native_type(label, {*combo});
  if (!pressed) return synthetic(fallback_note("the keystroke", pressed.error().message));
  if (!pressed->landed) return synthetic(fallback_note("the keystroke", "it was pushed and the page never reported it"));
  // An absent ref is shown as an empty value rather than an empty string. The key is echoed as it
  // was sent unless the outcome is secret; then a single character is hidden while a name such as
  // "Enter" stays readable.
  json::Object answer{{"ok", true}, {"action", "press"}, {"ref", ref.empty() ? json::Value() : json::Value(ref_text(ref))},
                      {"key", pressed->secret ? redact_key_label(key) : key}, {"focused", focused_field(focused)}};
  return native_result(json::Value(std::move(answer)), *pressed);
}

// A click aimed with the driver's description of the element, then a real
// click at that point; the driver's synthetic click where none could be
// proved.
Result<json::Value> click(std::string_view label, std::string_view ref, const std::optional<std::string>& value) {
  // The value is passed along because the call has a place for it; the driver's click makes no use
  // of it.
  auto synthetic = [&](std::optional<std::string> note) { return synthetic_act(label, "click", ref, value, note); };
  if (auto muted = mute_note(mono_ms())) return synthetic(*muted);
  // The description also scrolls an element that lies outside the viewport into view, so the point
  // is measured after the page has moved. Nothing that could scroll the page again should come
  // between this and the click.
  auto aimed = eval(label, aim_script(ref), kDriverMs);
  double x = 0, y = 0;
  // The fields are looked up only on an object; for a failed evaluation or another kind of answer
  // the three pointers below stay null.
  const bool usable = aimed && aimed->is_object();
  const json::Value* ok = usable ? aimed->find("ok") : nullptr;
  const json::Value* px = usable ? aimed->find("x") : nullptr;
  const json::Value* py = usable ? aimed->find("y") : nullptr;
  // The aim script adds x and y only when the element can be clicked at that point, so their
  // absence is the usual sign of a refusal, even with ok:true. An element in a frame comes with
  // ok:false, because its coordinates belong to that frame. No note is given, since no real click
  // was tried and the driver's own checks will say what stands in the way.
  if (!usable || (ok && ok->is_bool() && !ok->as_bool()) || !px || !py || !px->is_number() || !py->is_number() ||
      !px->get_f64(x) || !py->get_f64(y))
    return synthetic(std::nullopt);
  // From here on the point is fixed: if the layout shifts before the click arrives, the recorder
  // is what shows whether the page still saw it.
  auto clicked = native_click(label, x, y);
  // Covers a missing application, a recorder that could not be armed, a refused push and a
  // recorder that could not be read afterwards.
  if (!clicked) return synthetic(fallback_note("the click", clicked.error().message));
  // The note gives the point, so an agent can compare it with the element's rectangle in the
  // driver's answer.
  if (!clicked->landed)
    return synthetic(fallback_note("the click", "it was pushed at (" + short_number(x) + ", " + short_number(y) +
                                                    ") and the page never reported it"));
  // The description used for aiming becomes the answer, with x and y in it. It tells how the
  // element looked before the click, not after it.
  return native_result(std::move(*aimed), *clicked);
}

}  // namespace

// The view refers to a string literal and stays valid for the whole run of the program.
std::string_view secret_probe_text() { return js::kSecretProbe; }

// Answers false when nothing or only the body has the focus, and true for a focused frame, whose
// inside the probe does not look into. native_type asks this before it sends keys.
std::string focus_secret_probe() { return with_probe("return rezFocusIsSecret();"); }

// Puts the probe first, then the driver, then the expression. The driver is sent each time because
// a navigation discards the one in the page; if it is still there, the text returns at once and
// the existing refs are kept. The argument has to be an expression, since it is placed inside the
// brackets of a return.
std::string driver_expression(std::string_view expression) {
  // The semicolon closes the driver's text. The opening bracket stands on the same line as the
  // return, because JavaScript ends a bare return at the line break and would answer undefined.
  return "(function(){\n" + std::string(js::kSecretProbe) + "\n" + std::string(js::kDriver) + "\n;return (" +
         std::string(expression) + ");})()";
}

// Only the arguments are encoded; the method name goes into the script as it is and must come from
// the code, as "act", "snapshot" and "waitFor" do here. With the arguments "click", "e1" and null
// the call reads __rezDriver.act("click","e1",null).
std::string driver_call(std::string_view method, const json::Array& args) {
  std::string list;
  for (const auto& a : args) {
    // A list that is still empty means the first argument, since even the shortest JSON value has
    // a character and leaves it non-empty.
    if (!list.empty()) list += ",";
    list += json::script_safe(a);
  }
  return driver_expression("__rezDriver." + std::string(method) + "(" + list + ")");
}

// Fills the ref into the aim template. The ref comes from the request, so it is written as a JSON
// string and can only be data in the script, not code.
std::string aim_script(std::string_view ref) {
  std::string body(js::kAimTemplate);
  // Brings its own quotation marks, which is why the template has none around %REF%.
  const std::string literal = json::script_safe(json::Value(std::string(ref)));
  // The search goes on behind the inserted text. Otherwise a ref that itself contains %REF% would
  // be found again and again, and the loop would not end.
  for (auto at = body.find("%REF%"); at != std::string::npos; at = body.find("%REF%", at + literal.size()))
    body.replace(at, 5, literal);
  return driver_expression(body);
}

// Replaces the whole sentence and not just the character, so nothing around the phrase can hint at
// what was typed. Any other message comes back unchanged. It depends on kLayoutPhrase matching the
// wording of the layout error, so the two have to change together.
std::string redact_layout_error(std::string_view sentence) {
  if (sentence.find(kLayoutPhrase) != std::string_view::npos) return std::string(kSecretLayoutSentence);
  return std::string(sentence);
}

// Hides a key that stands for one character and keeps named keys, which reveal no text: "a"
// becomes "<redacted>", "Ctrl+a" becomes "Ctrl+<redacted>", and "Enter" or "Ctrl+Enter" stay as
// they are.
std::string redact_key_label(std::string_view key) {
  if (const auto plus = key.rfind('+'); plus != std::string_view::npos) {
    // Counts characters and not bytes, so an "é" of two bytes is hidden like any other letter. The
    // part up to the plus is kept, since modifiers say nothing about the text.
    if (characters(key.substr(plus + 1)).size() == 1) return std::string(key.substr(0, plus + 1)) + std::string(kRedacted);
    return std::string(key);
  }
  // Without a plus the whole text is the key, and the same rule applies to it.
  if (characters(key).size() == 1) return std::string(kRedacted);
  return std::string(key);
}

// One event on a secret field is enough to make the whole outcome secret. A recording that is not
// an array, or an entry without a boolean true in "secret", adds nothing.
bool any_secret_seen(const json::Value& recording) {
  if (const json::Array* a = recording.get_array())
    for (const auto& e : *a)
      if (e.is_object()) {
        // The recorder sets this for each event from its target, with the same test the driver
        // uses when it hides a field's value.
        const json::Value* s = e.find("secret");
        if (s && s->is_bool() && s->as_bool()) return true;
      }
  return false;
}

// Queries can carry tokens or typed text, so they are cut while the rest of the sentence stays
// readable. "see /find?q=1 why?" becomes "see /find?… why?": the last word has a question mark but
// does not look like an address.
std::string strip_url_queries(std::string_view text) {
  std::string out;
  bool first = true;
  // The bound includes the end of the text, so a trailing space yields one last empty word and is
  // kept. After the final word the position is one past the end and the loop stops.
  for (std::size_t from = 0; from <= text.size(); first = false) {
    auto end = text.find(' ', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(from, end - from);
    from = end + 1;
    // Written before every word but the first. Two spaces in a row give an empty word between
    // them, so the spacing comes out exactly as it went in.
    if (!first) out += ' ';
    // The first question mark counts, so everything behind it goes, including later question marks
    // and a fragment.
    const auto q = word.find('?');
    if (q != std::string_view::npos && (word.find("://") != std::string_view::npos || word.starts_with('/')))
      out += std::string(word.substr(0, q)) + "?\u2026";
    else
      out += word;
  }
  return out;
}

// Expects a request that check_act has accepted. The three actions with a real-input path are
// picked out by name; whatever is left goes to the driver, which for a checked request means fill
// and for an unknown name ends in the driver's own refusal.
Result<json::Value> act(std::string_view label, std::string_view action, std::string_view ref,
                        const std::optional<std::string>& value) {
  if (action == "click") return click(label, ref, value);
  if (action == "type") return type_into(label, ref, value.value_or(""));
  if (action == "press") return press(label, ref, value.value_or(""));
  // No note, because for fill the synthetic path is the regular one and nothing was tried before
  // it.
  return synthetic_act(label, action, ref, value, std::nullopt);
}

// Options the agent left out are not sent, so the driver's own defaults apply: 400 elements, and
// controls only, with landmarks and headings in a separate outline.
Result<json::Value> snapshot(std::string_view label, std::optional<std::uint64_t> max,
                             std::optional<bool> interactive_only) {
  json::Object options;
  // Passed on as it is, since the driver sets the bounds: 0 falls back to 400 and 5000 is cut to
  // 1500.
  if (max) options.push_back("max", *max);
  if (interactive_only) options.push_back("interactiveOnly", *interactive_only);
  // The object is sent even when it is empty, which the driver treats the same as no options.
  return call(label, "snapshot", json::Array{json::Value(std::move(options))});
}

Result<json::Value> wait(std::string_view label, const json::Value& spec, std::optional<std::uint64_t> timeout_ms) {
  // An absent limit and a limit of 0 both mean 5000 ms, and anything above 120000 is cut to that.
  // The driver applies the same default and the same ceiling to the number it receives.
  const std::uint64_t limit = std::clamp<std::uint64_t>(timeout_ms && *timeout_ms > 0 ? *timeout_ms : 5000, 1, 120000);
  // The evaluation gets 2000 ms more than the driver's own limit, so that the driver can still
  // answer with what it last saw: 5000 becomes 7000. The sum is held to at most 60000. A condition
  // that was not met is a normal answer with matched:false, not an error.
  return call(label, "waitFor", json::Array{spec, json::Value(limit)}, std::min<std::uint64_t>(limit + 2000, 60000));
}

// Sends one real key and reports what the page saw of it. There is no focus step and no synthetic
// fallback, since the question is whether real input works here at all.
Result<json::Value> probe_input(std::string_view label) {
  // Shift inserts nothing and moves nothing: a key press any page can take.
  auto pressed = native_type(label, {KeyCombo{"Shift"}});
  // A push that failed is an answer to the question and comes back as ok:true with trusted:false,
  // so the agent learns why.
  if (!pressed) {
    // The exceptions are a browser that is not ready and a label that names no view: there nothing
    // was tested, and they stay errors. They are recognised by their sentences, so a change in
    // that wording has to be made here as well.
    if (pressed.error().message == kNotReady || pressed.error().message.starts_with("no browser view labelled "))
      return std::unexpected(pressed.error());
    return json::Value(json::Object{{"ok", true}, {"trusted", false},
                                    {"detail", "no real key press could be sent: " + pressed.error().message}});
  }
  // The outcome holds a JSON value that need not be a boolean; anything but true counts as not
  // trusted.
  const bool trusted = pressed->trusted.is_bool() && pressed->trusted.as_bool();
  // Here ok says that the probe was carried out, and trusted holds its finding, so a page that saw
  // no trusted key still gets ok:true.
  json::Object out{{"ok", true}, {"trusted", trusted}};
  out.push_back("detail", trusted ? std::string("a real key press reached the page with isTrusted:true; click, type and press use real input here")
                                  : std::string("a real key press was sent but the page saw no trusted keydown; click, type and press fall back to synthetic events"));
  // The events the recorder saw, already redacted by native_type if the focus was in a secret
  // field.
  out.push_back("sawInPage", pressed->seen);
  return json::Value(std::move(out));
}

}  // namespace rez::browser_api
