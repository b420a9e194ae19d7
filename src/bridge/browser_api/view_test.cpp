#include "bridge/browser_api/view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/script_safe.hpp"
#include "base/json/write.hpp"
#include "bridge/browser_api/driver.hpp"

namespace rez::browser_api {
namespace {

TEST(BrowserViews, LabelsAndTheirKeys) {
  EXPECT_EQ(label_key("tab-1_a.B9").value(), "browser::tab-1_a.B9");
  EXPECT_EQ(label_key(std::string(64, 'a')).value(), "browser::" + std::string(64, 'a'));
  const std::string length = "must be 1\u201364 characters long";
  EXPECT_EQ(label_key("").error().message, "browser label \"\" " + length);
  EXPECT_EQ(label_key(std::string(65, 'a')).error().message, "browser label \"" + std::string(65, 'a') + "\" " + length);
  EXPECT_EQ(label_key("a b").error().message,
            "browser label \"a b\" contains ' ' \u2014 only letters, digits, '-', '_' and '.' are allowed");
  EXPECT_EQ(label_key("t\u00e9").error().message,
            "browser label \"t\u00e9\" contains '\u00e9' \u2014 only letters, digits, '-', '_' and '.' are allowed");
  EXPECT_EQ(label_key("a\"b").error().message,
            "browser label \"a\\\"b\" contains '\"' \u2014 only letters, digits, '-', '_' and '.' are allowed");
}

TEST(BrowserViews, AddressesAViewMayLoad) {
  struct Case {
    std::string_view given;
    std::string want;  // the address, or the refusal
  } cases[] = {
      {" http://127.0.0.1:5173 ", "http://127.0.0.1:5173/"},
      {"HTTPS://Example.ORG:443/a?b#c", "https://example.org/a?b#c"},
      {"http://localhost:8080/x", "http://localhost:8080/x"},
      {"example.com", "example.com is not a URL (relative URL without a base) \u2014 try https://example.com"},
      {"FTP://x", "scheme 'ftp' is not allowed \u2014 only http and https can be opened in the built-in browser"},
      {"file:///etc/passwd", "scheme 'file' is not allowed \u2014 only http and https can be opened in the built-in browser"},
      {"http://", "http:// has no host \u2014 an absolute http(s) URL is required"},
      {"http://localhost:1421/", "http://localhost:1421/ is the app's own origin (http://localhost:1421) \u2014 the "
                                 "built-in browser loads pages nobody vetted and must never be aimed at the window "
                                 "it is painted over"},
      {"http://rez.localhost/a", "http://rez.localhost/a is the app's own origin (http://rez.localhost) \u2014 the "
                                 "built-in browser loads pages nobody vetted and must never be aimed at the window "
                                 "it is painted over"},
      {"rez://localhost/", "scheme 'rez' is not allowed \u2014 only http and https can be opened in the built-in browser"},
  };
  for (const auto& c : cases) {
    auto r = check_url(c.given);
    EXPECT_EQ(r ? *r : r.error().message, c.want) << c.given;
  }
}

TEST(BrowserViews, BoundsTheViewCanTake) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  auto r = usable_bounds(-3.5, 2, 0, -5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, -3.5);
  EXPECT_EQ(r->width, 1);
  EXPECT_EQ(r->height, 1);
  EXPECT_EQ(usable_bounds(0, 0, 0.5, 12.25)->height, 12.25);
  const std::string tail = " \u2014 a NaN usually means the rect was measured mid-layout";
  EXPECT_EQ(usable_bounds(nan, inf, 1, 1).error().message, "browser bounds are not usable: x is NaN" + tail);
  EXPECT_EQ(usable_bounds(0, 0, -inf, nan).error().message, "browser bounds are not usable: width is -inf" + tail);
  EXPECT_EQ(usable_bounds(0, 0, 1, inf).error().message, "browser bounds are not usable: height is inf" + tail);
}

TEST(BrowserViews, TheSlotWrapperAndScriptSafeJson) {
  const std::string w = wrap_for_slot("\"s1\"", "f('%SLOT%')");
  EXPECT_NE(w.find("var __k=\"s1\";"), std::string::npos) << w;
  EXPECT_NE(w.find("var __r=f('%SLOT%');"), std::string::npos) << w;
  EXPECT_EQ(w.find("%INNER%"), std::string::npos);

  const json::Value v(std::string("a\u2028b\u2029c"));
  const std::string safe = json::script_safe(v);
  EXPECT_EQ(safe, "\"a\\u2028b\\u2029c\"");
  EXPECT_EQ(*json::parse(safe), v);
  // The driver's arguments travel as script-safe JSON.
  const std::string call = driver_call("act", json::Array{json::Value("fill"), json::Value("e1"), v});
  EXPECT_TRUE(call.starts_with("(function(){\n" + std::string(secret_probe_text()) + "\n")) << call.substr(0, 40);
  EXPECT_TRUE(call.ends_with("\n;return (__rezDriver.act(\"fill\",\"e1\",\"a\\u2028b\\u2029c\"));})()")) << call.substr(call.size() - 80);
  // The click's aim is the same frame around a function that describes the
  // ref, every %REF% the ref as script-safe JSON.
  const std::string aim = aim_script("e\"7\u2028");
  EXPECT_TRUE(aim.starts_with("(function(){\n" + std::string(secret_probe_text()) + "\n")) << aim.substr(0, 40);
  EXPECT_NE(aim.find(";return ((function () {\n  var d = __rezDriver.describe(\"e\\\"7\\u2028\");"), std::string::npos) << aim;
  EXPECT_EQ(aim.find("%REF%"), std::string::npos);
  EXPECT_TRUE(aim.ends_with("})());})()")) << aim.substr(aim.size() - 40);
}

TEST(BrowserViews, WithoutAWindowEveryToolIsNotReady) {
  for (auto r : {eval("v1", "1+1", 0), views(), snapshot("v1", std::nullopt, std::nullopt)})
    EXPECT_EQ(r.error().message, kNotReady);
  // The address is checked before the window is looked for.
  EXPECT_EQ(open_tab("ftp://x").error().message,
            "scheme 'ftp' is not allowed \u2014 only http and https can be opened in the built-in browser");
  EXPECT_EQ(open_tab("http://x").error().message, kNotReady);
  EXPECT_EQ(window_command("browser_url", *json::parse(R"({"label":"v1"})"))->error().message, kNotReady);
  EXPECT_FALSE(window_command("pty_list", json::Value(json::Object{})));
}

TEST(BrowserRedaction, KeysLayoutsRecordingsAndAddresses) {
  struct Key {
    std::string_view given, want;
  } keys[] = {{"Shift+a", "Shift+<redacted>"}, {"Enter", "Enter"}, {"Control++", "Control++"},
              {"x", "<redacted>"},             {"\u00e9", "<redacted>"}, {"Ctrl+\u00e9", "Ctrl+<redacted>"},
              {"Shift+Tab", "Shift+Tab"}};
  for (const auto& k : keys) EXPECT_EQ(redact_key_label(k.given), k.want) << k.given;
  EXPECT_EQ(redact_layout_error("'\u00df' is not a key this keyboard layout has"), kSecretLayoutSentence);
  EXPECT_EQ(redact_layout_error("the view is gone"), "the view is gone");
  EXPECT_EQ(redact_layout_error(""), "");
  EXPECT_TRUE(any_secret_seen(*json::parse(R"([{"secret":false},{"type":"keydown","secret":true}])")));
  EXPECT_FALSE(any_secret_seen(*json::parse(R"([{"secret":"true"},1,{"secret":false}])")));
  EXPECT_FALSE(any_secret_seen(*json::parse(R"({"secret":true})")));
  EXPECT_EQ(strip_url_queries("went to https://x.test/in?pw=s3cret and /a?b=1 but not a?b"),
            "went to https://x.test/in?\u2026 and /a?\u2026 but not a?b");
}

}  // namespace
}  // namespace rez::browser_api

namespace rez::browser_api {
namespace {

// The window's ten view commands over a stand-in shell that keeps its views
// by window label and answers as the shell does (this process registers it
// once: each test runs in a process of its own).
TEST(BrowserViewCommands, WhatEachCommandAsksOfTheShellAndItsRefusals) {
  struct Shell {
    std::map<std::string, std::string> open;  // window label → address
    std::vector<std::string> calls;
    bool main = true;
    desktop::ViewRect rect;
  };
  static Shell shell;
  desktop::AppHandle h;
  h.view = [](const desktop::ViewCall& c) -> desktop::ViewAnswer {
    using S = desktop::ViewAnswer::Status;
    shell.calls.push_back(c.label + " " + std::to_string(static_cast<int>(c.op)) + " " + c.text);
    const bool is_open = shell.open.contains(c.label);
    switch (c.op) {
      case desktop::ViewOp::Open:
        shell.rect = c.rect;
        if (!is_open && !shell.main) return {S::NoMain, ""};
        if (c.text.find("refuse") != std::string::npos) return {is_open ? S::Failed : S::NoView, "the shell said no"};
        shell.open[c.label] = c.text;
        return {};
      case desktop::ViewOp::Close:
        if (!is_open) return {S::NoView, ""};
        shell.open.erase(c.label);
        return {};
      case desktop::ViewOp::Url:
        if (!is_open) return {S::NoView, ""};
        return {S::Done, shell.open[c.label]};
      case desktop::ViewOp::Run:
        if (!is_open) return {S::NoView, ""};
        return {S::Failed, "the page is gone"};
      default:
        return is_open ? desktop::ViewAnswer{} : desktop::ViewAnswer{S::NoView, ""};
    }
  };
  browser::set_app_handle(h);
  auto run = [](std::string_view name, std::string_view args) -> std::string {
    auto r = window_command(name, *json::parse(args));
    if (!r) return "not a view command";
    return *r ? json::write(**r) : (*r).error().message;
  };
  const std::string rect = R"(,"x":10,"y":20.5,"width":0,"height":300})";
  EXPECT_EQ(run("browser_open", R"({"label":"t1","url":" https://A.example/x ")" + rect), "null");
  EXPECT_EQ(shell.open.at("browser::t1"), "https://a.example/x");
  // A size under 1 reaches the shell as 1.
  EXPECT_EQ(shell.rect.x, 10);
  EXPECT_EQ(shell.rect.y, 20.5);
  EXPECT_EQ(shell.rect.width, 1);
  EXPECT_EQ(shell.rect.height, 300);
  EXPECT_EQ(run("browser_open", R"({"label":"t1","url":"https://b.example/")" + rect), "null");
  EXPECT_EQ(shell.open.size(), 1u);
  EXPECT_EQ(run("browser_url", R"({"label":"t1"})"), "\"https://b.example/\"");
  EXPECT_EQ(run("browser_open", R"({"label":"t1","url":"https://refuse.example/")" + rect),
            "could not re-aim the browser view \"t1\": the shell said no");
  EXPECT_EQ(run("browser_open", R"({"label":"t2","url":"https://refuse.example/")" + rect),
            "could not open a browser view for \"t2\": the shell said no");
  EXPECT_EQ(run("browser_back", R"({"label":"t1"})"), "could not go back in the browser view \"t1\": the page is gone");
  EXPECT_EQ(run("browser_reload", R"({"label":"t1"})"), "could not reload the browser view \"t1\": the page is gone");
  for (std::string_view name : {"browser_url", "browser_show", "browser_reload", "browser_hide", "browser_forward"})
    EXPECT_EQ(run(name, R"({"label":"t9"})"), "no browser view labelled \"t9\" is open") << name;
  EXPECT_EQ(run("browser_navigate", R"({"label":"t9","url":"https://x/"})"), "no browser view labelled \"t9\" is open");
  EXPECT_EQ(run("browser_set_bounds", R"({"label":"t1","x":1,"y":1,"width":-5,"height":0})"), "null");
  EXPECT_EQ(run("browser_close", R"({"label":"t1"})"), "null");
  EXPECT_EQ(run("browser_close", R"({"label":"t1"})"), "null");  // not open: no error
  EXPECT_EQ(run("browser_close", R"({"label":"t 1"})"),
            "browser label \"t 1\" contains ' ' \u2014 only letters, digits, '-', '_' and '.' are allowed");
  shell.main = false;
  EXPECT_EQ(run("browser_open", R"({"label":"t3","url":"https://x/")" + rect),
            "the main window is gone \u2014 cannot host a browser view");
  EXPECT_EQ(run("pty_list", "{}"), "not a view command");
  // The URL is checked before the label.
  EXPECT_EQ(run("browser_open", R"({"label":"a b","url":"ftp://x","x":1,"y":1,"width":1,"height":1})"),
            "scheme 'ftp' is not allowed \u2014 only http and https can be opened in the built-in browser");
}

}  // namespace
}  // namespace rez::browser_api
