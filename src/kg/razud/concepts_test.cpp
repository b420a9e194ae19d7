// Razud's concept files on a real repository folder.
#include "kg/razud/concepts.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

using namespace rez;

TEST(RazudConcepts, HeaderBodyNodeChunkAndLinks) {
  rez::testing::TempDir repo;
  // Covers the header's special forms: a quoted slug, a folded description with a blank line
  // inside, a cover with and without a line number, and an unindented item that ends the sources
  // list.
  rez::testing::write_file(repo / "razud/auth.md",
                           "---\nname: Auth\nslug: 'auth'\ntype: service\nlinks:\n  - to: storage\n    relation: uses\n"
                           "  - to: mail\n    relation: sends\n    description: >\n      First\n\n      line.\n"
                           "covers:\n  - symbol: login\n    kind: function\n    at: src/auth.ts:12\n"
                           "  - symbol: logout\n    at: src/auth.ts\nsources:\n  - path: src/auth.ts\n    hash: h1\n"
                           "- path: ignored\n---\n## Summary\nHandles sign-in. Uses tokens.\n## Notes\nKeep it small.\n");
  // This file, notes.MD and plain.md must be passed over silently, for their name, their
  // upper-case extension and their lack of a header. broken.md has a header but no slug, so it is
  // the one that warns.
  rez::testing::write_file(repo / "razud/INDEX.md", "---\nslug: index\n---\n");
  rez::testing::write_file(repo / "razud/notes.MD", "---\nslug: notes\n---\n");
  rez::testing::write_file(repo / "razud/plain.md", "no header");
  rez::testing::write_file(repo / "razud/broken.md", "---\nname: Broken\n---\n");
  // login is mapped but logout is not, so the links below show both the looked-up id and the one
  // built from path and name.
  const std::map<std::pair<std::string, std::string>, std::string> names{{{"src/auth.ts", "login"}, "symbol:L1"}};
  model::Batch b;
  std::vector<std::string> warnings;
  razud::concept_part(repo.path(), names, b, warnings);
  ASSERT_EQ(b.nodes.size(), 1u);
  EXPECT_EQ(b.nodes[0].id, "system:auth");
  EXPECT_EQ(b.nodes[0].title, "Auth");
  EXPECT_EQ(b.nodes[0].summary, "Handles sign-in.");
  // Keys absent from the header appear as empty strings, here sourcesDigest and the kind of
  // logout, rather than being left out.
  EXPECT_EQ(json::write(json::Value(b.nodes[0].props)),
            R"({"type":"service","sources":[{"path":"src/auth.ts","hash":"h1"}],"sourcesDigest":"",)"
            R"("covers":[{"symbol":"login","kind":"function","at":"src/auth.ts:12"},{"symbol":"logout","kind":"","at":"src/auth.ts"}]})");
  ASSERT_EQ(b.chunks.size(), 1u);
  // The body is rebuilt from the two sections, which is why blank lines follow the headings
  // although the file has none.
  EXPECT_EQ(b.chunks[0].text, "[system \u00b7 Auth \u00b7 slug=auth]\n## Summary\n\nHandles sign-in. Uses tokens.\n\n## Notes\n\nKeep it small.");
  std::vector<std::string> links;
  for (const auto& e : b.edges) links.push_back(e.from + " " + e.rel + " " + e.to + " " + json::write(json::Value(e.props)));
  // The order is that of concept_part: links first, then covers, then sources.
  EXPECT_EQ(links, (std::vector<std::string>{
                       R"(system:auth uses system:storage {"description":""})",
                       R"(system:auth sends system:mail {"description":"First line."})",
                       "symbol:L1 part_of system:auth {}",
                       "symbol:src/auth.ts#logout part_of system:auth {}",
                       "system:auth about file:src/auth.ts {}",
                   }));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "razud: could not parse concept file " + (repo / "razud/broken.md").string());
}

TEST(RazudConcepts, NoFolderNothingAndAnEmptyBody) {
  rez::testing::TempDir repo;
  model::Batch b;
  std::vector<std::string> warnings;
  razud::concept_part(repo.path(), {}, b, warnings);
  EXPECT_TRUE(b.nodes.empty() && warnings.empty());
  // The header closes at the very end of the text, so the body is empty and the summary must be
  // too.
  auto c = razud::parse_concept("---\nslug: s\nname: N\n---\n");
  EXPECT_EQ(c.slug, "s");
  EXPECT_EQ(c.summary, "");
  rez::testing::write_file(repo / "razud/s.md", "---\nslug: s\n---\n## Summary\nNo stop here\nsecond line\n");
  // The batch is used again; the first call added nothing, so node 0 comes from s.md. Its summary
  // has no full stop followed by a space, so the first line is taken.
  razud::concept_part(repo.path(), {}, b, warnings);
  EXPECT_EQ(b.nodes.at(0).summary, "No stop here");
}

}  // namespace
