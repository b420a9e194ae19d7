// The whole conversion over the real reader and the real MDX check: what
// comes back unchanged, what each fix writes, the limits, the items left to
// the person, the verification of the readable words, and the JSON forms.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_convert/convert.hpp"

namespace rez::mdx_convert {
namespace {

// A failed conversion is recorded as a test failure and an empty result comes back, so the calling
// test runs on without reading a value that is not there.
ConvertResult driver_converted(std::string_view source, std::optional<std::string_view> path = std::nullopt) {
  auto r = convert(source, mdx_check::contract(), path);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? std::move(*r) : ConvertResult{};
}

// One line per change, so a test compares the whole list, its order included, as a single text.
std::string changes_of(const ConvertResult& r) {
  std::string out;
  for (const auto& c : r.changes) out += std::to_string(c.line) + " " + c.kind + ": " + c.note + "\n";
  return out;
}

std::string unconverted_of(const ConvertResult& r) {
  std::string out;
  for (const auto& u : r.unconverted) out += std::to_string(u.line) + " " + u.what + ": " + u.why + "\n";
  return out;
}

TEST(MdxConvertDriver, NothingToChangeComesBackByteForByte) {
  // A plain text, one with a byte-order mark and an empty one: the mark must come back in front,
  // and an empty source is a success.
  for (const std::string_view source : {std::string_view("# T\n\nPlain *text*.\n"),
                                        std::string_view("\xEF\xBB\xBF# T\n\n- a\n- b\n"), std::string_view("")}) {
    const auto r = driver_converted(source);
    EXPECT_EQ(r.source, source);
    EXPECT_TRUE(r.changes.empty()) << changes_of(r);
    EXPECT_TRUE(r.unconverted.empty()) << unconverted_of(r);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_TRUE(r.text_same);
    EXPECT_EQ(r.text_diff, std::nullopt);
    EXPECT_TRUE(r.ok);
  }
  // There is no textDiff member here, because an empty one is not written.
  EXPECT_EQ(
      json::to_json(driver_converted("# T\n\nPlain *text*.\n")),
      R"({"source":"# T\n\nPlain *text*.\n","changes":[],"unconverted":[],"problems":[],"textSame":true,"ok":true})");
}

TEST(MdxConvertDriver, EachFixWritten) {
  const struct {
    std::string_view in, out, changes;
  } cases[] = {
      {"A\n\n<!-- note -->\n", "A\n\n{/* note */}\n", "3 comment: an HTML comment written as {/* */}\n"},
      {"Text\r\n\r\n    code\r\n", "Text\r\n\r\n```\r\ncode\r\n```\r\n", "3 code: indented code (1 line) fenced\n"},
      {"Text\n\n    a\n    b\n", "Text\n\n```\na\nb\n```\n", "3 code: indented code (2 lines) fenced\n"},
      {"import {x}\n", "&#105;mport \\{x}\n",
       "1 esm: a paragraph starting with `import` would be read as code; its first letter is written as &#105;\n"
       "1 escape: 1 bare `<` or `{` escaped\n"},
      {"a < b and {x}\n", "a \\< b and \\{x}\n", "1 escape: 2 bare `<` or `{` escaped\n"},
      {"Mail <a@b.example> now\n", "Mail [a@b.example](mailto:a@b.example) now\n",
       "1 autolink: <a@b.example> written as a link\n"},
      {"---\ntitle: Part one: the start\n---\n\n# x\n", "---\ntitle: \"Part one: the start\"\n---\n\n# x\n",
       "2 frontmatter: 1 value quoted (a plain YAML value cannot hold `: `)\n"},
      {"x <b>bold</b> y\n", "x **bold** y\n", "1 html: `<b>` written as Markdown\n"},
      {"a `x\n<b>` c\n", "a `x <b>` c\n",
       "1 code: a code span over several lines, one starting with `<` or `{`, written on one line\n"},
  };
  for (const auto& c : cases) {
    const auto r = driver_converted(c.in);
    EXPECT_EQ(r.source, c.out) << c.in;
    EXPECT_EQ(changes_of(r), c.changes) << c.in;
    EXPECT_TRUE(r.problems.empty()) << c.in << json::to_json(r);
    EXPECT_TRUE(r.text_same) << c.in << json::to_json(r);
  }
}

TEST(MdxConvertDriver, TheSizeLimit) {
  // One byte below the limit: the line break brings it to exactly 524288, which passes, and `aa`
  // to 524289, the first size refused.
  const std::string limit(kConvertLimit - 1, 'a');
  EXPECT_TRUE(convert(limit + "\n", mdx_check::contract(), std::nullopt));
  const auto over = convert(limit + "aa", mdx_check::contract(), std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "the file is 512 KB, too big to convert here (the limit is 512 KB): split it first");
  // 614400 / 1024 = 600, a size whose message shows two different numbers.
  const auto big = convert(std::string(614400, 'a'), mdx_check::contract(), std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "the file is 600 KB, too big to convert here (the limit is 512 KB): split it first");
}

TEST(MdxConvertDriver, UnreadableMarkdownRefused) {
  // Every second character becomes `>`, which gives 500 nested quotes, well over the 256 levels
  // the reader takes. The sentence after the colon is the reader's own detail, passed on by the
  // driver.
  std::string quotes(1000, ' ');
  for (std::size_t i = 0; i < quotes.size(); i += 2) quotes[i] = '>';
  const auto r = convert(quotes + "x\n", mdx_check::contract(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "this Markdown could not be read: containers nest deeper than 256 levels here");
}

TEST(MdxConvertDriver, ItemsLeftToThePerson) {
  // Five opening and five closing tags make the 10 of the note. They are gathered into one item
  // that carries the line of the first, not ten separate ones.
  std::string divs;
  for (int i = 0; i < 5; ++i) divs += "<div>x" + std::to_string(i) + "</div>\n\n";
  auto r = driver_converted(divs);
  EXPECT_EQ(unconverted_of(r),
            "1 <div> (10\u00D7, first `<div>`): not a tag REZ's MDX allows; the tag was removed and the text inside "
            "it kept\n");
  EXPECT_FALSE(r.ok);

  r = driver_converted("See [it](http://example.com/a).\n");
  // The same refusal is expected twice: once as a problem of the check and once as an item for the
  // person, with the problem's message as its `what`.
  ASSERT_EQ(r.problems.size(), 1u) << json::to_json(r);
  EXPECT_EQ(r.problems[0].rule, "url");
  ASSERT_EQ(r.unconverted.size(), 1u);
  EXPECT_EQ(r.unconverted[0].what, r.problems[0].message);
  EXPECT_EQ(r.unconverted[0].why, "a link the contract refuses; change its address by hand");
  EXPECT_FALSE(r.ok);
}

TEST(MdxConvertDriver, ReadableWordsVerified) {
  // A removed tag that joins two words changes only where they break.
  auto r = driver_converted("a<span>b</span>c\n");
  // Taking the tags out joins three words into one. The comparison ignores where words break, so
  // this is no difference.
  EXPECT_EQ(r.source, "abc\n");
  EXPECT_TRUE(r.text_same);
  EXPECT_EQ(r.text_diff, std::nullopt);
  // A style element's content goes with it.
  r = driver_converted("a\n\n<style>secret words</style>\n\nb\n");
  // Here words really are lost. The message shows both sides without their spaces and line breaks,
  // which is why `secret words` reads as one word.
  EXPECT_FALSE(r.text_same);
  EXPECT_EQ(r.text_diff, "the original reads `asecretwordsb` where the result reads `ab`");
  EXPECT_FALSE(r.ok);
  const std::string written = json::to_json(r);
  EXPECT_NE(written.find(R"("textSame":false,"textDiff":"the original reads)"), std::string::npos) << written;
}

TEST(MdxConvertDriver, OnTheLargeStack) {
  auto r = convert_blocking("# T\n\n<!-- c -->\n", mdx_check::contract(), std::nullopt);
  // The outer test asks whether the thread gave an answer, the inner one whether the conversion
  // succeeded.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->source, "# T\n\n{/* c */}\n");
  // A source over the limit is refused inside the thread, so the outer optional is set and the
  // Result in it has failed.
  r = convert_blocking(std::string(kConvertLimit + 1, 'a'), mdx_check::contract(), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(MdxConvertDriver, TheBodyRecord) {
  // A member the record does not know, such as `other`, is skipped.
  auto b = json::read<ConvertBody>(R"({"source":"x","path":"docs/a.md","other":1})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "docs/a.md");
  b = json::read<ConvertBody>(R"({"source":"x","path":null})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, std::nullopt);
  // In the array form the place decides the member, and null stands for no path. Leaving the
  // second element out is refused below, even though path is optional.
  b = json::read<ConvertBody>(R"(["x",null])");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->source, "x");
  EXPECT_EQ(b->path, std::nullopt);
  const auto short_array = json::read<ConvertBody>(R"(["x"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct ConvertBody with 2 elements"), std::string::npos)
      << short_array.error().message;
  // `source` is required, while the first two bodies show that path may be a text or null.
  const auto missing = json::read<ConvertBody>(R"({"path":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `source`"), std::string::npos);
}

}  // namespace
}  // namespace rez::mdx_convert

namespace rez::mdx_convert {
namespace {

// Texts made to grow the work: each is converted (or refused) on the large
// stack, and none takes the conversion down.
TEST(MdxConvertDriver, HostileTextsEndInAnAnswer) {
  std::string random_bytes;
  // The seed is fixed, so the 200000 bytes are the same on each run. Each byte is the top eight
  // bits of the state.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1103515245u + 12345u;
    random_bytes += static_cast<char>(seed >> 24);
  }
  std::string nested_items;
  // Item i is indented 2 * i spaces, so n items take n * n + 3 * n bytes. Cut to the limit below,
  // the text keeps 722 whole items; at full length it would be refused before any reading.
  for (int i = 0; i < 5000; ++i) nested_items += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- x\n";
  std::string marks_far;
  // Each `</b ` lacks its `>`, with thousands of letters before and after it, so a search for the
  // end of the tag has far to go. The 40 pieces come to 228160 bytes.
  for (int i = 0; i < 40; ++i) marks_far += std::string(2700, 'b') + "</b " + std::string(3000, 'x');
  const std::string texts[] = {
      std::string(5000, '>') + " x\n",
      nested_items.substr(0, kConvertLimit),
      [] {
        std::string s;
        for (int i = 0; i < 10000; ++i) s += "<A>";
        return s;
      }(),
      std::string(30000, '['),
      std::string(100000, '{'),
      std::string(3000, '*') + "x" + std::string(3000, '*'),
      random_bytes,
      [] {
        std::string s;
        // 170000 tags of three bytes and the ending make 510005 bytes, just under the limit, so
        // the conversion really has to work on them.
        for (int i = 0; i < 170000; ++i) s += "<b>";
        return s + "x</b>";
      }(),
      [] {
        std::string s;
        // The `<i>` tags are closed while as many `<b>` are still open inside them, so no closing
        // tag matches the one opened last.
        for (int i = 0; i < 40000; ++i) s += "<i>";
        for (int i = 0; i < 40000; ++i) s += "<b>";
        for (int i = 0; i < 40000; ++i) s += "</i>";
        return s;
      }(),
      "<b>" + marks_far,
      [] {
        std::string s;
        // 60000 paragraphs of eight bytes, 480000 in all, each starting with a word that MDX would
        // read as code.
        for (int i = 0; i < 60000; ++i) s += "import\n\n";
        return s;
      }(),
  };
  for (const auto& t : texts) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = convert_blocking(t, mdx_check::contract(), std::nullopt);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // A refusal passes as well: the 5000 nested quotes, for one, go beyond the reader's 256
    // levels. What fails here is a conversion that ended without an answer.
    EXPECT_TRUE(r.has_value()) << t.substr(0, 40);
    // The first 12 bytes may be random or stop inside a character, so they are made valid UTF-8
    // before printing. The time is only shown, not checked.
    std::printf("%s… %zu bytes: %lld ms\n", text::lossy_utf8(t.substr(0, 12)).c_str(), t.size(),
                static_cast<long long>(ms));
  }
}

}  // namespace
}  // namespace rez::mdx_convert
