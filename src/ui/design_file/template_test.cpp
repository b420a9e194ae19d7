// The seed template: its fixed part, the preview from the contract, the
// rule sections with their ids, titles, notes and bodies, and the seeded
// text passing the whole check.
#include <gtest/gtest.h>

#include "ui/design_file/design_file.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/contract.hpp"

namespace rez::design_file {
namespace {

// Builds one rule section. A case names only what it tests: a section with no status given is
// Proposed, and one with no note is expected to have no note attribute in its opening tag.
project::GuideSection section(std::string id, std::string title, std::string body,
                              project::TechStatus status = project::TechStatus::Proposed,
                              std::optional<std::string> note = std::nullopt) {
  return {std::move(id), std::move(title), std::move(body), status, std::move(note)};
}

// Branding and guide are created even for an empty list, so with_sections({}) gives a guide that
// is present but has no sections, a different case from a default Project.
project::Project with_sections(std::vector<project::GuideSection> sections) {
  project::Project p;
  p.branding.emplace();
  p.branding->guide.emplace();
  p.branding->guide->sections = std::move(sections);
  return p;
}

// The opening tags of the rules part, one per section.
std::vector<std::string> openings(const std::string& text) {
  // The trailing space in the search text keeps a tag whose name merely begins with GuideSection
  // out of the list, and the slash keeps closing tags out. If the last tag has no line break after
  // it, find returns npos and substr stops at the end of the text.
  std::vector<std::string> out;
  for (std::size_t at = text.find("<GuideSection "); at != std::string::npos; at = text.find("<GuideSection ", at + 1))
    out.push_back(text.substr(at, text.find('\n', at) - at));
  return out;
}

TEST(DesignTemplate, TheFixedPartAndThePreview) {
  const project::Project none;
  // A contract that doesn't parse is not an error here: the preview is left out and the fixed part
  // remains. The other expectations in this test build on this text.
  const std::string bare = seed_text_with(none, "not json");
  EXPECT_EQ(bare.size(), 830u - 1u) << "the fixed part without its last empty line";
  EXPECT_TRUE(bare.starts_with("---\ntitle: Design\nkind: design\nlibrary: [web]\n---\n\n# Design\n\n"));
  EXPECT_TRUE(bare.ends_with("<Mockup id=\"home-1\" page=\"home\" device=\"desktop\" set=\"web\">\n  <Button label=\"Start\" />\n</Mockup>\n*/}\n"));
  EXPECT_EQ(std::count(bare.begin(), bare.end(), '\n'), 35);

  // The first entry with the wanted name wins, so "second" must not appear. Its example is trimmed
  // at both ends: two leading spaces and the line break go, and one line break is put back.
  const std::string contract =
      R"({"components":[{"name":"Callout"},{"name":"ComponentPreview","example":"  <ComponentPreview />\n"},)"
      R"({"name":"ComponentPreview","example":"second"}]})";
  const std::string with_preview = seed_text_with(none, contract);
  EXPECT_EQ(with_preview, bare + "\n## Component previews\n\n<ComponentPreview />\n");
  // An example that is a number instead of a string counts as no example, so even the heading is
  // left out.
  EXPECT_EQ(seed_text_with(none, R"({"components":[{"name":"ComponentPreview","example":3}]})"), bare);
  // A branding without a guide, or with no sections, adds no rules.
  project::Project empty_guide = with_sections({});
  EXPECT_EQ(seed_text_with(empty_guide, "{}"), bare);
  // The shipped contract's preview stands at the end.
  const std::string shipped = seed_text(none);
  // Only the start and the end are compared, so the shipped example may change without breaking
  // the test. It must still end in exactly one line break.
  EXPECT_TRUE(shipped.starts_with(bare + "\n## Component previews\n\n")) << shipped;
  EXPECT_TRUE(shipped.ends_with("\n"));
  EXPECT_FALSE(shipped.ends_with("\n\n"));
}

TEST(DesignTemplate, SectionIdsTitlesAndNotes) {
  // Longer than the title limit: 200 characters go in and 120 are expected back.
  const std::string long_title(200, 'x');
  // The first three ids differ only in case and become the same slug, so they are numbered in
  // section order: spacing, spacing-2, spacing-3. A blank id takes its slug from the title, while
  // an id with no usable letters becomes "section". A note of spaces alone adds no attribute.
  const project::Project p = with_sections({
      section("Spacing", "Spacing", "a"),
      section("spacing", "Spacing again", "b", project::TechStatus::Approved, "  "),
      section("SPACING", "Third", "c", project::TechStatus::Rejected, "a \"note\" {x}"),
      section("  ", "Line height & rhythm", "d"),
      section("éàü", "", "e"),
      section("", "  ", "f"),
      section("t", "A \"quoted\"   {title}\twith  space", "g"),
      section("long", long_title, "h"),
      section(std::string(50, 'a') + "-b", "cut", "i"),
  });
  // Double quotes turn into single ones and braces are dropped, since these texts stand inside a
  // quoted attribute. The id of fifty letters plus "-b" is cut to 40 characters.
  EXPECT_EQ(openings(seed_text_with(p, "{}")),
            (std::vector<std::string>{
                R"(<GuideSection id="spacing" title="Spacing" status="proposed">)",
                R"(<GuideSection id="spacing-2" title="Spacing again" status="approved">)",
                R"(<GuideSection id="spacing-3" title="Third" status="rejected" note="a 'note' x">)",
                R"(<GuideSection id="line-height-rhythm" title="Line height & rhythm" status="proposed">)",
                R"(<GuideSection id="section" title="Untitled" status="proposed">)",
                R"(<GuideSection id="section-2" title="Untitled" status="proposed">)",
                R"(<GuideSection id="t" title="A 'quoted' title with space" status="proposed">)",
                "<GuideSection id=\"long\" title=\"" + std::string(120, 'x') + "\" status=\"proposed\">",
                "<GuideSection id=\"" + std::string(40, 'a') + "\" title=\"cut\" status=\"proposed\">",
            }));
}

TEST(DesignTemplate, SlugsAndInlineTexts) {
  EXPECT_EQ(section_slug("Line height & rhythm"), "line-height-rhythm");
  EXPECT_EQ(section_slug("--A--b--"), "a-b");
  // An accented letter is dropped, not replaced by its plain form, and the dash it would leave at
  // the front goes too.
  EXPECT_EQ(section_slug("ÉCOLE"), "cole");
  EXPECT_EQ(section_slug("日本"), "section");
  // The cut at 40 characters would leave 39 letters and a dash; the dash is then trimmed, which
  // gives 39.
  EXPECT_EQ(section_slug(std::string(39, 'a') + "-bc"), std::string(39, 'a'));
  // The no-break space and the em space count as white space, so the two together shrink to one
  // plain space.
  EXPECT_EQ(inline_text("  a\u00a0\u2003b  ", 120), "a b");
  // Cutting to 3 gives "ab " and the trailing space is trimmed after the cut, so the result can be
  // shorter than the limit.
  EXPECT_EQ(inline_text("ab cd", 3), "ab");
  EXPECT_EQ(inline_text("\"{}\"", 10), "''");
  EXPECT_EQ(inline_text("{ }", 10), "");
}

TEST(DesignTemplate, BodyConversion) {
  // Pairs of a Markdown body and its converted form. Only the opening brace and the opening angle
  // bracket are escaped, and nothing is escaped inside code. A fence ends at a run at least as
  // long as its opening, so three tildes don't close four but five do. A removed comment keeps its
  // line breaks: the one spanning three lines leaves two.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"a {b} <b>bold</b> x > y", "a \\{b} \\<b>bold\\</b> x > y\n"},
      {"see <https://example.com/a> and <mailto:x@y.z>", "see [https://example.com/a](https://example.com/a) and [mailto:x@y.z](mailto:x@y.z)\n"},
      {"<http://a b> <ftp://x> <http:/>", "\\<http://a b> \\<ftp://x> \\<http:/>\n"},
      {"`{x} <y>` and ``a ` {b}`` then {c}", "`{x} <y>` and ``a ` {b}`` then \\{c}\n"},
      {"```js\nconst a = {b: <c/>};\n```\nafter {x}", "```js\nconst a = {b: <c/>};\n```\nafter \\{x}\n"},
      {"~~~~\n~~~\n{x}\n~~~~~ \n{y}", "~~~~\n~~~\n{x}\n~~~~~ \n\\{y}\n"},
      {"keep <!-- gone --> this", "keep  this\n"},
      {"a <!-- open\nstill gone {x}\nend --> b", "a \n\n b\n"},
      {"x\r\ny", "x\ny\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_body(c.body), c.want) << c.body;
}

TEST(DesignTemplate, SectionBodiesPassTheCheckOrAreFenced) {
  // The first body is valid once its braces and tags are escaped. The second has an unknown tag
  // and an unclosed one, and is expected to come out as a code block.
  const project::Project p = with_sections({
      section("ok", "Fine", "Use **bold** {sparingly} and <i>tags</i>.\n\n- one\n- two\n"),
      section("bad", "Broken", "A ``` run and <Calout> ]]\n\n<Callout>"),
  });
  const std::string text = seed_text_with(p, "{}");
  EXPECT_NE(text.find("<GuideSection id=\"ok\" title=\"Fine\" status=\"proposed\">\n\nUse **bold** \\{sparingly} and "
                      "\\<i>tags\\</i>.\n\n- one\n- two\n\n</GuideSection>\n"),
            std::string::npos)
      << text;
  // The fenced body keeps its original text, with no escapes. Because it holds a run of three
  // backticks, the fence has four, so the run inside can't close it.
  EXPECT_NE(text.find("<GuideSection id=\"bad\" title=\"Broken\" status=\"proposed\">\n\n````md\nA ``` run and <Calout> "
                      "]]\n\n<Callout>\n````\n\n</GuideSection>\n"),
            std::string::npos)
      << text;
  // The whole seeded text passes the whole check at its path.
  const auto report = mdx_check::check_source(text, mdx_check::contract(), kDesignPath, {});
  EXPECT_TRUE(report.problems.empty()) << report.problems.size() << " problems, first: "
                                       << (report.problems.empty() ? "" : report.problems[0].message);
  // The text above was seeded with an empty contract and has no preview, so the shipped preview is
  // checked here.
  const std::string shipped = seed_text(project::Project{});
  EXPECT_TRUE(mdx_check::check_source(shipped, mdx_check::contract(), kDesignPath, {}).problems.empty());
}

}  // namespace
}  // namespace rez::design_file
