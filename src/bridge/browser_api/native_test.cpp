#include "bridge/browser_api/native.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "bridge/browser_api/driver.hpp"

namespace rez::browser_api {
namespace {

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

void reset_mute() {
  native_mute().seen_working = false;
  native_mute().undelivered = 0;
  native_mute().muted_until = 0;
}

TEST(BrowserNative, TheDecorationOfAnActionsAnswer) {
  EXPECT_EQ(json::write(decorate_result(json::Value(7), false, json::Value(false), std::nullopt)),
            R"({"result":7,"input":"synthetic","trusted":false})");
  EXPECT_EQ(json::write(decorate_result(parsed(R"({"ok":false,"reason":"stale_ref","input":"x"})"), true,
                                        json::Value(), std::string("why"))),
            R"({"ok":false,"reason":"stale_ref","input":"native","trusted":null,"inputNote":"why"})");
  EXPECT_EQ(fallback_note("the click", "E"),
            "the click was tried natively first and did not land (E); what follows is the driver's synthetic path, so "
            "isTrusted is false and anything gated on a real event \u2014 a file picker, the clipboard, fullscreen, "
            "autoplay \u2014 will not fire");
}

TEST(BrowserNative, KeyCombinations) {
  struct Case {
    std::string_view text;
    std::string want;  // key|ctrl shift alt meta, or the refusal
  } cases[] = {
      {" Control + k ", " k|1000"},
      {"Control++", "+|1000"},
      {"+", "+|0000"},
      {"Shift+Alt+Meta+Enter", "Enter|0111"},
      {"cmd+option+A", "A|0011"},
      {"Control+", "\"Control+\" names modifiers but no key"},
      {"Fn+k", "\"Fn\" is not a modifier \u2014 use Control, Shift, Alt or Meta"},
      {"Control++k", "\"\" is not a modifier \u2014 use Control, Shift, Alt or Meta"},
      {"  ", "a key is required \u2014 \"Enter\", \"a\", \"Control+k\""},
  };
  for (const auto& c : cases) {
    auto k = parse_key_combo(c.text);
    const std::string got = k ? k->key + "|" + std::string(k->ctrl ? "1" : "0") + (k->shift ? "1" : "0") +
                                    (k->alt ? "1" : "0") + (k->meta ? "1" : "0")
                              : k.error().message;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(BrowserNative, WhatTheRecorderSawJudgedAgainstTheAim) {
  using K = SeenVerdict::Kind;
  const Expectation at{false, 100, 200};
  struct Case {
    std::string_view recording;
    Expectation expect;
    K kind;
    bool trusted;
  } cases[] = {
      {R"([{"type":"click","isTrusted":true,"x":101.5,"y":203}])", at, K::Matched, true},
      {R"([{"type":"click","isTrusted":true,"x":104.5,"y":200}])", at, K::Stray, false},
      {R"([{"type":"mousedown","isTrusted":true,"x":100,"y":200},{"type":"click","isTrusted":false,"x":100,"y":200}])", at, K::Matched, true},
      {R"([{"type":"click","isTrusted":false,"x":100,"y":200}])", at, K::Matched, false},
      {R"([{"type":"pointerdown","isTrusted":true,"x":150,"y":250}])", at, K::Stray, false},
      {R"([{"type":"keydown","isTrusted":true,"x":null,"y":null}])", Expectation{true}, K::Matched, true},
      {R"([{"type":"click","isTrusted":true,"x":0,"y":0}])", Expectation{true}, K::Nothing, false},
      {R"([3,{"type":"click","isTrusted":"true"}])", at, K::Nothing, false},
  };
  for (const auto& c : cases) {
    const SeenVerdict v = judge_seen(parsed(c.recording), c.expect);
    EXPECT_EQ(v.kind, c.kind) << c.recording;
    EXPECT_EQ(v.trusted, c.trusted) << c.recording;
  }
  EXPECT_EQ(judge_seen(parsed(R"([{"type":"pointerdown","isTrusted":true,"x":150,"y":250}])"), at).x, 150);
}

TEST(BrowserNative, PushesNoPageSawMuteNativeInputUntilOneIsSeen) {
  reset_mute();
  const Expectation at{false, 10, 10};
  const json::Value nothing(json::Array{});
  for (int i = 0; i < 2; ++i) {
    auto o = judge_outcome({}, nothing, at, std::nullopt);
    EXPECT_FALSE(o.landed);
    EXPECT_EQ(o.trusted, json::Value(false));
  }
  EXPECT_FALSE(mute_note(mono_ms()));
  // A stray event and a navigation change nothing.
  auto stray = judge_outcome({}, parsed(R"([{"type":"click","isTrusted":true,"x":50,"y":60}])"), at, std::nullopt);
  EXPECT_TRUE(stray.landed);
  EXPECT_TRUE(stray.trusted.is_null());
  EXPECT_TRUE(stray.input_note->starts_with("a real pointer event reached the page at (50, 60) while")) << *stray.input_note;
  auto moved = judge_outcome({}, nothing, at, std::string("the document holding the recorder is gone"));
  EXPECT_TRUE(moved.landed);
  EXPECT_TRUE(moved.trusted.is_null());
  EXPECT_EQ(moved.input_note->size(), 203u);
  EXPECT_EQ(native_mute().undelivered.load(), 2u);

  (void)judge_outcome({}, nothing, at, std::nullopt);
  auto note = mute_note(mono_ms() + 1);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "native input was not attempted: 3 consecutive attempts were pushed and never seen by a page, "
                   "and it has never been seen to work in this process. It is muted for another 59s and then retried "
                   "automatically \u2014 POST /api/browser/probe-input to test it now.");
  EXPECT_FALSE(mute_note(mono_ms() + 60001));
  EXPECT_EQ(short_number(100.5), "100.5");
  EXPECT_EQ(short_number(-3), "-3");

  // Once seen working, no number of misses mutes again.
  auto seen = judge_outcome({}, parsed(R"([{"type":"click","isTrusted":true,"x":10,"y":12}])"), at, std::nullopt);
  EXPECT_EQ(seen.trusted, json::Value(true));
  EXPECT_FALSE(mute_note(mono_ms()));
  for (int i = 0; i < 5; ++i) (void)judge_outcome({}, nothing, at, std::nullopt);
  EXPECT_FALSE(mute_note(mono_ms()));
  reset_mute();
}

TEST(BrowserNative, ASecretTypingsOutcomeAndItsAnswer) {
  NativeOutcome o;
  o.dispatched.events = json::Array{json::Value("key-press+release s"), json::Value("key-press+release \u00e9"),
                                    json::Value("key-press+release Enter")};
  o.seen = parsed(R"([{"type":"keydown","key":"s","isTrusted":true},{"type":"keydown","key":"Tab"},7])");
  o.trusted = json::Value(true);
  o.navigated = "the view moved from http://a/ to http://a/done?pw=s3cret \u2014 gone";
  redact_secret_outcome(o);
  EXPECT_TRUE(o.secret);
  EXPECT_EQ(json::write(json::Value(o.dispatched.events)),
            R"(["key-press+release <redacted>","key-press+release <redacted>","key-press+release Enter"])");
  EXPECT_EQ(json::write(o.seen), R"([{"type":"keydown","key":"<redacted>","isTrusted":true},{"type":"keydown","key":"Tab"},7])");
  EXPECT_EQ(*o.navigated, "the view moved from http://a/ to http://a/done?\u2026 \u2014 gone");
  EXPECT_EQ(*o.input_note, kSecretNote);
  o.input_note = "first";
  redact_secret_outcome(o);
  EXPECT_EQ(*o.input_note, "first. " + std::string(kSecretNote));

  const json::Value answer = native_result(parsed(R"({"ok":true,"action":"press"})"), o);
  EXPECT_EQ(answer.find("input")->as_string(), "native");
  EXPECT_EQ(answer.find("trusted")->as_bool(), true);
  EXPECT_EQ(answer.find("navigated")->as_string(), *o.navigated);
  EXPECT_EQ(answer.find("dispatched")->find("events")->as_array().size(), 3u);
  EXPECT_EQ(answer.find("sawInPage")->as_array().size(), 3u);
  for (auto [key, want] : {std::pair{"Shift+a", "Shift+<redacted>"}, {"Enter", "Enter"}, {"Control++", "Control++"},
                           {"\u00e9", "<redacted>"}})
    EXPECT_EQ(redact_key_label(key), want) << key;
}

}  // namespace
}  // namespace rez::browser_api

#include <vector>

#include "bridge/browser_api/view.hpp"
#include "service/daemon/app_handle.hpp"

namespace rez::browser_api {
namespace {

// The element actions over a stand-in shell whose page never reports a
// real click, refuses the focus without a word, and reports a key press.
// The process keeps the handle and the mute: each test runs in its own.
TEST(BrowserNativeActions, MissesMuteRealClicksAndEveryFallbackSaysWhy) {
  struct Page {
    std::vector<std::string> calls;  // what the service asked, in order
    int clicks = 0;
    bool keys_seen = false;
  };
  static Page page;
  desktop::AppHandle h;
  h.view = [](const desktop::ViewCall& c) -> desktop::ViewAnswer {
    auto done = [](std::string_view v) { return desktop::ViewAnswer{desktop::ViewAnswer::Status::Done, "{\"s\":\"done\",\"ok\":true,\"t\":\"object\",\"v\":" + std::string(v) + "}"}; };
    switch (c.op) {
      case desktop::ViewOp::Url: return {desktop::ViewAnswer::Status::Done, "http://p.test/"};
      case desktop::ViewOp::Click: ++page.clicks; page.calls.push_back("native click"); return {};
      case desktop::ViewOp::Keys: page.keys_seen = true; page.calls.push_back("native key " + c.keys.at(0).key); return {};
      case desktop::ViewOp::Evaluate: break;
      default: return {desktop::ViewAnswer::Status::Failed, "not here"};
    }
    const std::string& js = c.text;
    auto tail = [&](std::string_view mark) {
      const auto at = js.find(mark);
      return at == std::string::npos ? std::string() : js.substr(at, js.find(')', at) - at + 1);
    };
    if (js.find("r.armed = true") != std::string::npos) return done("\"http://p.test/\"");
    if (js.find("r.armed = false") != std::string::npos) return done("true");
    if (js.find("gone: false") != std::string::npos)
      return done(page.keys_seen ? R"({"gone":false,"armed":true,"url":"http://p.test/","seen":[{"type":"keydown","isTrusted":true,"key":"Enter","secret":false}]})"
                                 : R"({"gone":false,"armed":true,"url":"http://p.test/","seen":[]})");
    if (js.find("rezFocusIsSecret();") != std::string::npos && js.find("__rezDriver") == std::string::npos) return done("false");
    if (const std::string t = tail("__rezDriver.describe("); !t.empty()) return done(R"({"ok":true,"clickable":true,"point":{"x":100,"y":200.5},"x":100,"y":200.5})");
    if (const std::string t = tail("__rezDriver.act("); !t.empty()) {
      page.calls.push_back(t);
      if (t.starts_with("__rezDriver.act(\"focus\"")) return done(R"({"ok":"true"})");
      if (t.starts_with("__rezDriver.act(\"hover\"")) return done("5");
      return done(R"({"ok":false,"reason":"stale_ref"})");
    }
    return {desktop::ViewAnswer::Status::Failed, "unexpected script"};
  };
  browser::set_app_handle(h);
  auto text_of = [](const Result<json::Value>& r, std::string_view field) {
    const json::Value* v = r ? r->find(field) : nullptr;
    return v ? (v->is_string() ? v->as_string() : json::write(*v)) : std::string("(none)");
  };

  for (int i = 0; i < 3; ++i) {
    auto r = rez::browser_api::act("v1", "click", "e1", std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(text_of(r, "reason"), "stale_ref");
    EXPECT_EQ(text_of(r, "input"), "synthetic");
    EXPECT_EQ(text_of(r, "trusted"), "false");
    EXPECT_EQ(text_of(r, "inputNote"), fallback_note("the click", "it was pushed at (100, 200.5) and the page never reported it"));
  }
  EXPECT_EQ(page.clicks, 3);
  // The fourth is not pushed at all.
  auto muted = rez::browser_api::act("v1", "click", "e1", std::nullopt);
  EXPECT_EQ(page.clicks, 3);
  EXPECT_TRUE(text_of(muted, "inputNote").starts_with("native input was not attempted: 3 consecutive attempts")) << text_of(muted, "inputNote");
  native_mute().muted_until = 0;

  // A focus answer whose ok is the text "true" is a refusal, with no detail.
  page.calls.clear();
  auto typed = rez::browser_api::act("v1", "type", "e2", std::string("abc"));
  EXPECT_EQ(text_of(typed, "inputNote"),
            fallback_note("the keystroke", "the element would not take the page's focus, and a native key goes to "
                                           "whatever the page has focused \u2014 so sending one would have typed "
                                           "somewhere the caller never named. The driver said: nothing more") +
                ". The text was written with `fill` \u2014 the prototype's value setter \u2014 instead of typed, so "
                "the field holds what you asked for but no key ever reached the page");
  EXPECT_EQ(page.calls, (std::vector<std::string>{R"(__rezDriver.act("focus","e2",null))", R"(__rezDriver.act("fill","e2","abc"))"}));

  // Any other action is the driver's, its value null when none was given,
  // a bare answer wrapped.
  EXPECT_EQ(json::write(*rez::browser_api::act("v1", "hover", "e3", std::nullopt)), R"({"result":5,"input":"synthetic","trusted":false})");
  EXPECT_EQ(page.calls.back(), R"(__rezDriver.act("hover","e3",null))");

  // A press without a ref asks for no focus, and one seen unmutes for good.
  page.calls.clear();
  auto pressed = rez::browser_api::act("v1", "press", "", std::string("Enter"));
  ASSERT_TRUE(pressed) << pressed.error().message;
  EXPECT_EQ(page.calls, std::vector<std::string>{"native key Enter"});
  EXPECT_TRUE(json::write(*pressed).starts_with(
            R"({"ok":true,"action":"press","ref":null,"key":"Enter","focused":null,"input":"native","trusted":true,)"))
      << json::write(*pressed);
  EXPECT_TRUE(native_mute().seen_working.load());

  // A window that takes no events cannot be asked for a tab.
  EXPECT_EQ(open_tab(" HTTP://127.0.0.1:8080 ").error().message,
            "could not ask the window to open a tab: its main view is not open to take it; open Rez, then try again");
}

}  // namespace
}  // namespace rez::browser_api
