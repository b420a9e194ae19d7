/*
 * Checks that a node file's text is exact when rendered, forgiving when parsed and refused with a
 * fixed sentence when its frame or id is bad. Rendered text is parsed again and compared as a
 * whole record; hand-written text covers the fallbacks.
 */
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "zid/model/model.hpp"

namespace rez::model {
namespace {

// EXPECT_TRUE lets the test go on, so a refused text yields an empty NodeDoc and its error is
// reported without reading a missing value.
NodeDoc doc_of(const std::string& text) {
  auto d = parse_node_doc(text);
  EXPECT_TRUE(d) << text << " -> " << (d ? "" : d.error().message);
  return d ? *d : NodeDoc{};
}

TEST(NodeDoc, RenderAndParseAgain) {
  NodeDoc d;
  d.id = "task:t1";
  d.kind = "task";
  d.title = "Fix login";
  d.status = "done";
  d.source = "agent:s1";
  d.created_by = "agent:s1";
  d.confidence = 0.7;
  d.updated_at = "2026-01-01T00:00:00Z";
  d.props.set("k", json::Value("v"));
  d.body = "The body\nof two lines";
  const std::string text = render_node_doc(d);
  EXPECT_EQ(text,
            "---\nid: \"task:t1\"\nkind: \"task\"\ntitle: \"Fix login\"\nstatus: \"done\"\nsource: \"agent:s1\"\n"
            "createdBy: \"agent:s1\"\nconfidence: 0.7\nlocked: false\nremoved: false\nrev: 1\n"
            "updatedAt: \"2026-01-01T00:00:00Z\"\nprops: {\"k\":\"v\"}\n---\nThe body\nof two lines\n");
  // The defaulted comparison covers all the fields, so a new field that is set here but not
  // rendered would fail.
  EXPECT_EQ(doc_of(text), d);

  NodeDoc bare;
  bare.id = "concept:c";
  bare.kind = "concept";
  bare.title = "C";
  const std::string empty = render_node_doc(bare);
  EXPECT_TRUE(empty.ends_with("---\n\n"));
  std::vector<std::string> keys;
  // Starts at 4 to step over the opening "---" and its LF, and stops at the closing fence.
  for (std::size_t at = 4; at < empty.size();) {
    const auto nl = empty.find('\n', at);
    const std::string line = empty.substr(at, nl - at);
    if (line == "---") break;
    keys.push_back(line.substr(0, line.find(':')));
    at = nl + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "source", "createdBy", "locked", "removed",
                                            "rev", "updatedAt"}));
}

TEST(NodeDoc, LenientValues) {
  auto d = doc_of("\xEF\xBB\xBF---  \r\nid: concept:cache\r\ntitle: 'Cache'\r\n# a note\r\n\r\nstatus:\r\n"
                  "rev: \"7\"\r\nlocked: yes\r\n---\r\nBody text\r\nline two\r\n");
  EXPECT_EQ(d.id, "concept:cache");
  EXPECT_EQ(d.kind, "concept");
  EXPECT_EQ(d.title, "Cache");
  EXPECT_FALSE(d.status);
  // The quoted "7" is a JSON string, not an integer, so rev keeps its default.
  EXPECT_EQ(d.rev, 1);
  EXPECT_FALSE(d.locked);
  EXPECT_EQ(d.body, "Body text\nline two");

  // The number 123 is no string, so the title falls back to the id, a:b.
  const std::pair<const char*, const char*> titles[] = {
      {"title: Cache", "Cache"}, {"title: \"Cache\"", "Cache"}, {"title: 'Cache'", "Cache"},
      {"title: \"C", "C"},       {"title: 123", "a:b"}};
  for (const auto& [line, want] : titles)
    EXPECT_EQ(doc_of(std::string("---\nid: a:b\n") + line + "\n---\n").title, want) << line;
  EXPECT_EQ(doc_of("---\nid: a:b\nrev: 7\n---\n").rev, 7);
  EXPECT_EQ(doc_of("---\nid: a:b\nrev: 0\n---\n").rev, 1);
  EXPECT_EQ(doc_of("---\nid: a:b\nrev: 2.5\n---\n").rev, 1);
  // Without a createdBy line the source is taken as the creator.
  EXPECT_EQ(doc_of("---\nid: a:b\nsource: scan:x\n---\n").created_by, "scan:x");
  // The second fence ends the front matter; the third is plain body text.
  EXPECT_EQ(doc_of("---\nid: a:b\n---\nx\n---\ny\n").body, "x\n---\ny");
}

TEST(NodeDoc, Refusals) {
  // An empty text has no lines at all and fails like one without a fence. The id 12 parses as a
  // number, so it counts as missing and never reaches the id rule.
  const std::pair<const char*, const char*> cases[] = {
      {"", "no front matter: the file starts with '---'"},
      {"id: a:b\n", "no front matter: the file starts with '---'"},
      {"---\nid: a:b\n", "the front matter is not closed with '---'"},
      {"---\nid: a:b\njust words\n---\n", "front matter line without a key: 'just words'"},
      {"---\ntitle: x\n---\n", "no 'id' in the front matter"},
      {"---\nid: 12\n---\n", "no 'id' in the front matter"},
      {"---\nid: nocolon\n---\n", "a node id is '<kind>:<name>'"},
  };
  for (const auto& [text, want] : cases) {
    auto d = parse_node_doc(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message, want);
  }
}

}  // namespace
}  // namespace rez::model
