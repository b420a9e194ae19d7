// The converter's HTML reader: what each construct becomes, what stays
// text, and that the tokens always give the input back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/mdx_convert/html.hpp"

namespace rez::mdx_convert {
namespace {

// A token as one short text: T[text], C[content]length, D[text],
// O[name attr=value attr ...]/ (the slash when self-closing), E[name].
std::string shown_token(const HtmlToken& t) {
  switch (t.kind) {
    case HtmlToken::Kind::Text: return "T[" + std::string(t.text) + "]";
    case HtmlToken::Kind::Comment: return "C[" + std::string(t.text) + "]" + std::to_string(t.length);
    case HtmlToken::Kind::Declaration: return "D[" + std::string(t.text) + "]";
    case HtmlToken::Kind::CloseTag: return "E[" + t.name + "]";
    case HtmlToken::Kind::OpenTag: {
      std::string s = "O[" + t.name;
      // An absent value shows as the bare name and an empty one as `name=`, so the expected
      // strings tell the two apart.
      for (const auto& a : t.attributes) s += " " + a.name + (a.value ? "=" + *a.value : "");
      return s + "]" + (t.self_closing ? "/" : "");
    }
  }
  return "?";
}

std::string tokens_of(std::string_view html) {
  std::string out;
  for (const auto& t : html_tokens(html)) out += (out.empty() ? "" : " ") + shown_token(t);
  return out;
}

// The number after a comment is its full length: `<!-- a -->` has 4 + 3 + 3 = 10 bytes, and the
// unclosed `<!-- open` covers all 9 it has. In `<a:b>` the tag name stops at the colon, which then
// starts an attribute called `:b`.
TEST(MdxConvertHtml, EachConstructAndWhatStaysText) {
  const struct {
    std::string_view html, tokens;
  } cases[] = {
      {"a < b", "T[a < b]"},
      {"x<3", "T[x<3]"},
      {"<!-- a --> b", "C[ a ]10 T[ b]"},
      {"<!-- open", "C[ open]9"},
      {"<![CDATA[x]]>", "D[<![CDATA[x]]>]"},
      {"<!DOCTYPE html>", "D[<!DOCTYPE html>]"},
      {"<?xml version=\"1.0\"?>", "D[<?xml version=\"1.0\"?>]"},
      {"<B CLASS=x>", "O[b CLASS=x]"},
      {"<br/>", "O[br]/"},
      {"<br />", "O[br]/"},
      {"<br / >", "T[<br / >]"},
      {"<img alt=\"a > b\" src=x>", "O[img alt=a > b src=x]"},
      {"<a href=x/>", "O[a href=x/]"},
      {"<a title=\"x>", "T[<a title=\"x>]"},
      {"<a href=>", "T[<a href=>]"},
      {"</b >", "E[b]"},
      {"</b x>", "T[</b x>]"},
      {"<_x>", "T[<_x>]"},
      {"<1>", "T[<1>]"},
      {"<", "T[<]"},
      {"<details open class=''>", "O[details open class=]"},
      {"<a b c=\"\">", "O[a b c=]"},
      {"x <b>bold</b> y", "T[x ] O[b] T[bold] E[b] T[ y]"},
      {"<my-tag data-x=1>é</my-tag>", "O[my-tag data-x=1] T[é] E[my-tag]"},
      {"<a:b>", "O[a :b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.html), c.tokens) << c.html;
}

// The last input mixes failed and complete reads: `<<<>>>` is one Text token of 6 bytes, `<a>` a
// tag at offset 6, and the unfinished `</a` a Text token at offset 9.
TEST(MdxConvertHtml, TokensCoverTheInputWithTheirOffsets) {
  for (const std::string_view html :
       {std::string_view("a <b>x</b> <!-- c --> <!x> <br/> < d <i"), std::string_view("<p>\n  <em>é</em>\n</p>\n"),
        std::string_view("<<<>>><a></a")}) {
    std::string joined;
    for (const auto& t : html_tokens(html)) {
      // `joined.size()` is where the next token has to begin, so a gap or an overlap shows at the
      // first token it affects.
      EXPECT_EQ(t.offset, joined.size()) << html;
      joined += html.substr(t.offset, t.length);
    }
    EXPECT_EQ(joined, html);
  }
  const auto tags = html_tokens("ab<b x=1>");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].text, "<b x=1>");
  EXPECT_EQ(tags[1].offset, 2u);
  // Two bytes of text come before the tag, and the 7 bytes from `<` to `>` complete the 9 of the
  // input.
  EXPECT_EQ(tags[1].length, 7u);
}

TEST(MdxConvertHtml, ReadTagAtOneLessThan) {
  // White space after `<` rules out a tag, since a name must start there with an ASCII letter.
  EXPECT_FALSE(read_tag("< b>"));
  EXPECT_FALSE(read_tag("x"));
  auto t = read_tag("<em class=\"a\">rest");
  ASSERT_TRUE(t);
  // The length stops behind the `>`, so `rest` is not part of the token.
  EXPECT_EQ(t->length, 14u);
  EXPECT_EQ(t->text, "<em class=\"a\">");
}

TEST(MdxConvertHtml, HrefOfTheFirstHrefOnly) {
  using A = std::vector<HtmlAttribute>;
  EXPECT_EQ(href_of(A{{"class", "x"}, {"HREF", "/a"}, {"href", "/b"}}), "/a");
  // The first `href` decides even without a value; the search does not go on to `/b`.
  EXPECT_EQ(href_of(A{{"href", std::nullopt}, {"href", "/b"}}), std::nullopt);
  // Names must match in full: neither a longer nor a shorter one is taken for `href`.
  EXPECT_EQ(href_of(A{{"hrefs", "/a"}, {"hre", "/b"}}), std::nullopt);
  EXPECT_EQ(href_of(A{{"Href", ""}}), "");
  EXPECT_EQ(href_of(A{}), std::nullopt);
}

}  // namespace
}  // namespace rez::mdx_convert
