/*
 * Fixes the sanitiser's exact output with tables of input and expected text, run through the
 * public functions. The HTML and CSS tests each pair a table with checks of the size, count or
 * length limits. The last test goes through the rezdev command instead, so it also covers reading
 * standard input and the exit code. Failures are non-fatal and print the input, so one run shows
 * every row that broke.
 */
#include "ui/mockup_sanitize/sanitize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/testing.hpp"

namespace rez::mockup_sanitize {
namespace {

// Holds std::string rather than a C string so that a row can contain a NUL, as the "n\0ul" row
// does with its explicit length of 4.
struct Pair {
  std::string in, out;
};

TEST(MockupSanitizeHtml, TextTagsAndNesting) {
  // Rows compare the whole output, so spacing, quoting and added end tags all count. Neighbouring
  // rows often differ in one detail: "<input disabled>" against disabled="disabled", or "url(#g)"
  // against "URL(#g)", which shows where a rule's edge lies.
  const Pair cases[] = {
      {"a < b", "a &lt; b"},
      {"1<2", "1&lt;2"},
      {"x</ y", "x&lt;/ y"},
      {"a > b & c \"q\"", "a &gt; b & c \"q\""},
      {std::string("n\0ul", 4), "nul"},
      {"<script>alert(1)</script>ok", "ok"},
      {"<SCRIPT>x</Script>y", "y"},
      {"<script>x</scripts>y", "y"},
      {"a<style>b{}</style", "a"},
      {"<style>everything after", ""},
      {"<div onclick=\"x\" class=\"c\">t</div>", "<div class=\"c\">t</div>"},
      {"<p>unclosed", "<p>unclosed</p>"},
      {"<b><i>x</b>", "<b><i>x</i></b>"},
      {"</div>stray", "stray"},
      {"<br/><img src=\"data:image/png;base64,AA==\">x", "<br><img src=\"data:image/png;base64,AA==\">x"},
      {"<circle r=\"2\"/>", "<circle r=\"2\"></circle>"},
      {"<div/>in", "<div>in</div>"},
      {"<lineargradient id=\"g\" gradientunits=\"userSpaceOnUse\"><stop offset=\"0\"/></lineargradient>",
       "<linearGradient id=\"g\" gradientUnits=\"userSpaceOnUse\"><stop offset=\"0\"></stop></linearGradient>"},
      {"<svg viewbox=\"0 0 1 1\"></svg>", "<svg viewBox=\"0 0 1 1\"></svg>"},
      {"<a href=\"page.html\">x</a>", "<a>x</a>"},
      {"<a href=\"#top\">x</a>", "<a href=\"#top\">x</a>"},
      {"<use href=\"#icon\"/>", "<use href=\"#icon\"></use>"},
      {"<use xlink:href=\"#icon\"/>", ""},
      {"<input type=\"SUBMIT\">", "<input>"},
      {"<input type=\"Email\">", "<input type=\"email\">"},
      {"<button type=\"submit\">b</button>", "<button type=\"button\">b</button>"},
      {"<input disabled>", "<input disabled>"},
      {"<input disabled=\"disabled\">", "<input disabled=\"disabled\">"},
      {"<span title=\"a &amp; b\">", "<span title=\"a & b\"></span>"},
      {"<span title=\"a & b\">", "<span></span>"},
      {"<span title=\"&#0;\">", "<span></span>"},
      {"<span title=\"&#x41;&lpar;&quot;\">", "<span title=\"A(&quot;\"></span>"},
      {"<span style=\"color: red; background: url(img.png)\">", "<span style=\"color: red\"></span>"},
      {"<span style=\"position:fixed\">", "<span style=\"position: fixed\"></span>"},
      {"<span style=\"a:b(;);c:d\">", "<span style=\"a: b(;); c: d\"></span>"},
      {"<rect fill=\"url(#g)\"/>", "<rect fill=\"url(#g)\"></rect>"},
      {"<rect fill=\"URL(#g)\"/>", "<rect></rect>"},
      {"<rect fill=\"url(x.svg#g)\"/>", "<rect></rect>"},
      {"<rect fill=\"red\"/>", "<rect fill=\"red\"></rect>"},
      {"<div title=\"java script:\" id=\" JavaScript:x\" lang=\"javas\">", "<div lang=\"javas\"></div>"},
      {"<div tabindex=\"1\" data-x1=\"v\" aria-label=\"l\" data-X=\"n\" data-x_y=\"m\" tabIndex=\"-1\">",
       "<div data-x1=\"v\" aria-label=\"l\" data-x=\"n\" tabindex=\"-1\"></div>"},
      {"<!-- c -->a<!DOCTYPE html><?xml x?><![CDATA[z]]>b", "ab"},
      {"<!-- open", ""},
      {"<custom-el>kept text</custom-el>", "kept text"},
      {"<div class='a' =x>", "<div class=\"a\"></div>"},
      {"<div class=a", "<div class=\"a\"></div>"},
      {"<img src=\"javascript:x\" alt=\"q\">", "<img alt=\"q\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << c.in;
}

// Each input goes one step past a cap: 65 attributes against 64, and 257 nested elements against
// 256.
TEST(MockupSanitizeHtml, AttributeAndDepthCaps) {
  std::string many = "<div";
  for (int i = 0; i < 65; ++i) many += " data-a" + std::to_string(i) + "=\"v\"";
  many += ">";
  const std::string out = sanitize_html(many);
  // Numbering starts at 0, so data-a63 is the 64th attribute and the last one stored.
  EXPECT_NE(out.find("data-a63="), std::string::npos);
  EXPECT_EQ(out.find("data-a64="), std::string::npos);

  std::string deep;
  // Fills the open stack exactly, so the span that follows is written but not tracked, and its end
  // tag in the input finds no match.
  for (int i = 0; i < 256; ++i) deep += "<div>";
  deep += "<span>x</span>";
  const std::string d = sanitize_html(deep);
  EXPECT_NE(d.find("<span>x"), std::string::npos);
  EXPECT_EQ(d.find("</span>"), std::string::npos);  // the 257th was never tracked
  std::size_t closes = 0;
  // The condition moves at to the next match and ++at steps past its first character, so each end
  // tag is counted once.
  for (std::size_t at = 0; (at = d.find("</div>", at)) != std::string::npos; ++at) ++closes;
  EXPECT_EQ(closes, 256u);

  // After "abc<b>" the output holds 6 bytes, over the limit of 2. The loop stops there, "def" is
  // never read, and the open b is still closed.
  EXPECT_EQ(sanitize_html("abc<b>def</b>ghi", 2), "abc<b></b>");
  // 81 + 20 = 101 holds only while the HTML and SVG lists share no name, because the set would
  // merge duplicates.
  EXPECT_EQ(allowed_elements().size(), 101u);
}

TEST(MockupSanitizeCss, RulesKeptOrDropped) {
  const Pair cases[] = {
      {"a{color:red}b{color:blue}", "a{color:red}\nb{color:blue}\n"},
      {"@import url(x.css);a{color:red}", "a{color:red}\n"},
      {"@charset \"x\";@namespace y;a{}", "a{}\n"},
      {"@media (min-width:600px){a{color:red}b{color:blue}}", "@media (min-width:600px){a{color:red}b{color:blue}}\n"},
      {"a{background:url(data:image/png;base64,AAAA)}", "a{background:url(data:image/png;base64,AAAA)}\n"},
      {"a{background:url(img.png)}", ""},
      {"a{fill:url(#grad)}", "a{fill:url(#grad)}\n"},
      {"a{background:url(data:text/html,x)}", ""},
      {"a{background:url(#x}", ""},
      {"a{width:expression(alert(1))}", ""},
      {"a{width:e\\78pression(1)}b{color:red}", "b{color:red}\n"},
      {"a{x:EXPRESSION (1)}", ""},
      {"a{x:ja/* x */vascript:1}", ""},
      {"a{color:red} /* note */", "a{color:red}\n"},
      {"a{content:\"}\"}", "a{content:\"}\"}\n"},
      {"a{content:'</style>'}", ""},
      {"a{font:url(data:font/woff2;base64,AA)}", "a{font:url(data:font/woff2;base64,AA)}\n"},
      {"a{b:url(data:)}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_css(c.in), c.out) << c.in;
  // The rule is 12 bytes long, so it does not fit in 10 and is left out whole rather than cut.
  EXPECT_EQ(sanitize_css("a{color:red}", 10), "");
}

TEST(MockupSanitizeCss, ValuesFragmentsAndNormalising) {
  for (const char* yes : {"red", "url(#g)", "url('#g')", "url( \"#g\" )"}) EXPECT_TRUE(style_value_is_safe(yes)) << yes;
  // The last value decodes "\65" to "e" and then matches "expression(". "a@b" fails on the '@'
  // alone.
  for (const char* no : {"url(img.png)", "a@b", "attr(data-x)", "<x", "\\65xpression(1)"})
    EXPECT_FALSE(style_value_is_safe(no)) << no;
  EXPECT_FALSE(is_fragment_ref("#"));
  EXPECT_FALSE(is_fragment_ref("# a"));
  EXPECT_TRUE(is_fragment_ref("#a"));
  // '#' plus 99 characters makes 100, the longest reference accepted; the next check goes one
  // over.
  EXPECT_TRUE(is_fragment_ref("#" + std::string(99, 'a')));
  EXPECT_FALSE(is_fragment_ref("#" + std::string(100, 'a')));
  EXPECT_TRUE(is_fragment_url(" url('#g') "));
  // is_fragment_url does not lowercase its input, unlike style_value_is_safe, so the capital
  // spelling is refused here.
  EXPECT_FALSE(is_fragment_url("URL(#g)"));

  // Covers where an escape ends: after six digits, after one following space, and at the end of
  // the text. A surrogate or a value above 10FFFF turns into U+FFFD, the bytes ef bf bd.
  const Pair norm[] = {
      {"e\\78pression(", "expression("},
      {"ja/* x */vascript:", "javascript:"},
      {"\\0000411", "A1"},
      {"\\41 b", "Ab"},
      {"\\41  b", "A b"},
      {"\\D800x", "\xef\xbf\xbdx"},
      {"\\110000", "\xef\xbf\xbd"},
      {"\\\"q\\z", "\"qz"},
      {"tail\\", "tail"},
      {"a/* open", "a"},
      {"\\2a/", "*/"},
  };
  for (const auto& c : norm) EXPECT_EQ(normalise_css(c.in), c.out) << c.in;
}

// The command line: standard input in, the sanitised text out.
TEST(MockupSanitizeRezdev, StdinToStdout) {
  auto html = testing::rezdev("mockup sanitize-html", "<script>alert(1)</script>ok\n");
  EXPECT_EQ(html.code, 0) << html.err;
  // The newline is the input's own, kept as text after the script element.
  EXPECT_EQ(html.out, "ok\n");
  auto css = testing::rezdev("mockup sanitize-css", "a{width:e\\78pression(1)}b{color:red}\n");
  EXPECT_EQ(css.code, 0) << css.err;
  // This newline is the one sanitize_css adds after a kept rule; the input's final newline is only
  // whitespace and is not counted as a rule.
  EXPECT_EQ(css.out, "b{color:red}\n");
  EXPECT_EQ(testing::rezdev("mockup other").code, 1);
}

}  // namespace
}  // namespace rez::mockup_sanitize
