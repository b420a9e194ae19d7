#include "bridge/browser_api/view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  EXPECT_NE(call.find("return window.__rezDriver.act(\"fill\",\"e1\",\"a\\u2028b\\u2029c\");"), std::string::npos);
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
