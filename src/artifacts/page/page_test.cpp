// The page readers over texts, and the list over a real artifacts folder.
#include "artifacts/page/page.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::artifacts {
namespace {

// A string of spaces alone comes back empty: the first erase then gets npos as its length and
// clears everything, and the second starts at npos + 1, which wraps to 0.
std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Each bad id shows which rule speaks for it. 81 characters is one past the limit, "-x" fails on
// its first character although a hyphen is allowed further in, and "aB" starts well and so reaches
// the alphabet rule. "new" keeps all of those and is still refused for its meaning.
TEST(ArtifactIds, RulesInOrder) {
  struct Case {
    std::string id, error;
  } cases[] = {
      {"plan-1_a", ""},
      {"", "an artifact id must be 1-80 characters, got 0"},
      {std::string(81, 'a'), "an artifact id must be 1-80 characters, got 81"},
      {"-x", "artifact id '-x' must start with a lowercase letter or a digit"},
      {"aB", "artifact id 'aB' may only contain lowercase letters, digits, '-' and '_'"},
      {"new", "'new' is reserved \u2014 it would shadow /api/projects/:id/artifacts/new"},
  };
  for (const Case& c : cases) {
    // The error may be read only when the status failed, so an accepted id is compared as the
    // empty string.
    const Status got = check_id(c.id);
    EXPECT_EQ(got ? std::string() : got.error().message, c.error) << c.id;
  }
}

TEST(ArtifactPages, MetaTagsAndLiveScope) {
  EXPECT_EQ(escape_html("<a href=\"x\">'&"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;");
  // The odd rows pin the tag scanner. An empty content is passed over for the next tag, a slash
  // can separate the tag name from its attributes, and "metadata" is not taken for "meta". A tag
  // that starts after 8192 characters or whose quote is left open gives nothing.
  struct Case {
    std::string page;
    std::optional<std::string> kind;
  } cases[] = {
      {R"(<META NAME="REZ:KIND" CONTENT=" Mockup ">)", " Mockup "},
      {R"(<meta name=rez:kind content=plan>)", "plan"},
      {R"(<meta name='rez:kind' content=''><meta/name="rez:kind" content="second">)", "second"},
      {R"(<metadata name="rez:kind" content="no"><meta name="rez:kind" content="yes">)", "yes"},
      {std::string(8192, 'x') + R"(<meta name="rez:kind" content="late">)", std::nullopt},
      {R"(<meta name="rez:kind" content="open)", std::nullopt},
      {R"(<meta content="c" name="other">)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = meta_content(c.page, "rez:kind");
    // The content comes back trimmed.
    EXPECT_EQ(got, c.kind ? std::optional<std::string>(trimmed(*c.kind)) : std::nullopt) << c.page;
  }
  // The scope falls back to Tree when it is absent or has no value, and an unknown key such as
  // "other" is stepped over. A first word other than "overview" gives no scope at all.
  struct Live {
    std::string content;
    std::optional<LiveScope> scope;
  } lives[] = {
      {"overview", LiveScope::Tree},
      {" Overview ; scope = SELF", LiveScope::Self},
      {"overview; other=1; scope=tree", LiveScope::Tree},
      {"overview;scope", LiveScope::Tree},
      {"board", std::nullopt},
  };
  for (const Live& l : lives)
    EXPECT_EQ(live_scope(R"(<html><head><meta name="rez:live" content=")" + l.content + R"("></head>)"), l.scope)
        << l.content;
  EXPECT_EQ(live_scope("<html></html>"), std::nullopt);
  // The live tag has its own reach: after 32768 characters of padding it is no longer found.
  EXPECT_EQ(live_scope(std::string(32768, ' ') + R"(<meta name="rez:live" content="overview">)"), std::nullopt);
}

TEST(ArtifactList, ReadsSidecarsOnly) {
  testing::TempDir root;
  // The result is dereferenced unchecked because a project without a folder must be a success with
  // no rows, not an error.
  EXPECT_TRUE(list_project(root.path(), "p1")->empty());  // no folder yet
  const auto folder = root / "p1/artifacts";
  auto sidecar = [](std::string id, std::string extra) {
    return R"({"id":")" + id + R"(","publicId":"x-abcdefgh","shortId":"abcdefgh","title":"T )" + id +
           R"(","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z")" + extra + "}";
  };
  testing::write_file(folder / "b.html", R"(<meta name="rez:live" content="overview; scope=self">)");
  testing::write_file(folder / "b.json", sidecar("b", R"(,"kind":"plan","superseded":true)"));
  testing::write_file(folder / "a.html", "<p>plain</p>");
  // The sidecar names another id on purpose, so the row shows which fields come from the file name
  // and which from the JSON.
  testing::write_file(folder / "a.json", sidecar("other-name", ""));
  testing::write_file(folder / "c.html", "<p>no sidecar yet</p>");
  testing::write_file(folder / "d.html", "<p>broken sidecar</p>");
  testing::write_file(folder / "d.json", R"({"id":"d","title":"D"})");
  testing::write_file(folder / "Bad.html", "<p>not an id</p>");
  testing::write_file(folder / "Bad.json", sidecar("Bad", ""));
  // A folder and a symbolic link, each with a well-formed sidecar, show that the page itself must
  // be a regular file for its row to appear.
  std::filesystem::create_directories(folder / "e.html");
  testing::write_file(folder / "e.json", sidecar("e", ""));
  std::filesystem::create_symlink(folder / "a.html", folder / "f.html");
  testing::write_file(folder / "f.json", sidecar("f", ""));
  auto rows = list_project(root.path(), "p1");
  ASSERT_TRUE(rows) << rows.error().message;
  // Only a and b remain of the seven names, and they come in id order although b was written
  // first. The assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(rows->size(), 2u);
  // The file's stem is the id, whatever the sidecar says.
  EXPECT_EQ((*rows)[0].id, "a");
  EXPECT_EQ((*rows)[0].title, "T other-name");
  // Sidecar a has no kind, and the row then says "page".
  EXPECT_EQ((*rows)[0].kind, "page");
  EXPECT_FALSE((*rows)[0].live);
  EXPECT_FALSE((*rows)[0].superseded);
  EXPECT_EQ((*rows)[1].id, "b");
  EXPECT_EQ((*rows)[1].kind, "plan");
  EXPECT_EQ((*rows)[1].updated_at, "2026-01-02T00:00:00Z");
  EXPECT_TRUE((*rows)[1].live);
  EXPECT_TRUE((*rows)[1].superseded);
  // A project id that would climb out of the root is an error, unlike the missing folder above.
  EXPECT_FALSE(list_project(root.path(), "../x"));
}

}  // namespace
// The pages with their text: only those list_project gives, none over the
// size asked, nothing written.
TEST(ArtifactList, PagesWithTheirText) {
  testing::TempDir root;
  const auto folder = root / "p1/artifacts";
  auto sidecar = [](const std::string& id) {
    return R"({"id":")" + id + R"(","publicId":"x-abcdefgh","shortId":"abcdefgh","title":"T )" + id +
           R"(","kind":"plan","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z"})";
  };
  testing::write_file(folder / "a.html", "<p>Road map</p>");
  testing::write_file(folder / "a.json", sidecar("a"));
  // With a limit of 100, the page of 101 bytes is left out and the one of exactly 100 below is
  // kept, so the limit is inclusive.
  testing::write_file(folder / "big.html", std::string(101, 'x'));
  testing::write_file(folder / "big.json", sidecar("big"));
  testing::write_file(folder / "edge.html", std::string(100, 'y'));
  testing::write_file(folder / "edge.json", sidecar("edge"));
  testing::write_file(folder / "dropped.html", "<p>no sidecar</p>");
  const auto pages = list_pages(root.path(), "p1", 100);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].row.id, "a");
  EXPECT_EQ(pages[0].row.kind, "plan");
  EXPECT_EQ(pages[0].html, "<p>Road map</p>");
  EXPECT_EQ(pages[1].row.id, "edge");
  EXPECT_FALSE(std::filesystem::exists(folder / "dropped.json"));
  EXPECT_TRUE(list_pages(root.path(), "none", 100).empty());
}

}  // namespace rez::artifacts
