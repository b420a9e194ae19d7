/*
 * Checks the format rules in process, without a server: first the pure choice among levels, then
 * the same choice with records read from a temporary root. The later tests cover the thread-bound
 * Markdown override, the escaping and fencing of text, and the wording handed to agents. Exact
 * sizes and strings are pinned on purpose, so a change of wording has to be made here too.
 */
#include "control/doc_format/doc_format.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/testing/testing.hpp"
#include "project/doc_format_resolve/resolve.hpp"

namespace rez::doc_format {
namespace {

using S = DocFormatSource;

TEST(DocFormat, FirstSetLevelWins) {
  // The Levels values are positional: role, space, the space's source, project text, workspace. A
  // role of Unset (a record without a setting) and a role of nullopt (no record) both let the next
  // level decide. "markdwn" parses to Unset, so that row falls through to the workspace's
  // Markdown.
  const struct {
    const char* what;
    Levels levels;
    Resolution want;
  } cases[] = {
      {"project Markdown with spaces", {std::nullopt, Unset, S::Space, " Markdown ", Mdx}, {Markdown, S::Project}},
      {"role over project", {Markdown, Unset, S::Space, "mdx", Mdx}, {Markdown, S::Role}},
      {"a role record that sets nothing", {Unset, Unset, S::Space, "md", Mdx}, {Markdown, S::Project}},
      {"misspelt project setting", {std::nullopt, Unset, S::Space, "markdwn", Markdown}, {Markdown, S::Workspace}},
      {"nothing anywhere", {std::nullopt, Unset, S::Space, std::nullopt, std::nullopt}, {Mdx, S::Workspace}},
      {"space type over project", {std::nullopt, Markdown, S::SpaceType, "mdx", Mdx}, {Markdown, S::SpaceType}},
      {"space before project", {std::nullopt, Mdx, S::Space, "md", Markdown}, {Mdx, S::Space}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_format_flag(c.levels), c.want) << c.what;
  EXPECT_EQ(source_name(S::SpaceType), "spaceType");
  EXPECT_EQ(format_name(Markdown), "md");
}

// The third argument is the role's own format, already loaded; Unset lets the project and then the
// workspace decide.
TEST(DocFormat, ResolvedFromTheRootsRecords) {
  testing::TempDir root;
  testing::write_file(root / "p1/project.json", R"({"meta":{"id":"p1","title":"P1","docFormat":"md"}})");
  testing::write_file(root / "p2/project.json", R"({"meta":{"id":"p2","title":"P2"}})");
  EXPECT_EQ(resolve_for_root(root.path(), "p1", Unset), (Resolution{Markdown, S::Project}));
  EXPECT_EQ(resolve_for_root(root.path(), "p1", Mdx), (Resolution{Mdx, S::Role}));
  EXPECT_EQ(resolve_for_root(root.path(), "p2", Unset), (Resolution{Mdx, S::Workspace}));
  EXPECT_EQ(resolve_for_root(root.path(), std::nullopt, Unset), (Resolution{Mdx, S::Workspace}));
  // An unknown project is no failure here: it falls back to the workspace level, whereas the HTTP
  // route answers 404.
  EXPECT_EQ(resolve_for_root(root.path(), "nope", Unset), (Resolution{Mdx, S::Workspace}));
  EXPECT_FALSE(format_flag_for(root.path(), "p2"));
  EXPECT_TRUE(format_flag_for(root.path(), "p1"));
  // An upgrade running on this thread writes Markdown; another thread is
  // not affected, and the depth never goes below zero.
  {
    ForceMarkdown upgrade;
    EXPECT_TRUE(format_flag_for(root.path(), "p2"));
    // Starts as true so that the false expected below can only come from the other thread's own
    // call.
    bool other = true;
    std::thread([&] { other = format_flag_for(root.path(), "p2"); }).join();
    EXPECT_FALSE(other);
  }
  // The guard's scope has ended, so its destructor has already taken the depth back and p2
  // resolves to MDX again.
  EXPECT_EQ(force_markdown_depth(), 0u);
  EXPECT_FALSE(format_flag_for(root.path(), "p2"));
}

TEST(DocFormat, EscapeAndQuote) {
  EXPECT_EQ(escape_mdx("a<b>{c}"), "a\\<b>\\{c}");
  // Backslashes already in the text are not escaped themselves: the input \{ gains one more and
  // becomes \\{, which is why escaping twice differs from escaping once.
  EXPECT_EQ(escape_mdx("\\{"), "\\\\{");
  // Component tags, and a '<' inside a code span, leave the text as it is, final newline included.
  EXPECT_EQ(quote_markdown("Plain text with a <Callout>note</Callout> and `a < b`.\n"),
            "Plain text with a <Callout>note</Callout> and `a < b`.\n");
  // A bare brace puts the whole text in a fence, and the trailing newlines are dropped before the
  // closing one.
  EXPECT_EQ(quote_markdown("x{\n\n"), "```md\nx{\n```");
  // The fence must be longer than any backtick run inside: four in the text call for five around
  // it.
  EXPECT_EQ(quote_markdown("a <b> ````c````"), "`````md\na <b> ````c````\n`````");
  EXPECT_EQ(quote_markdown("<!-- c -->\n"), "```md\n<!-- c -->\n```");
  // A brace that already sits in a fenced block needs no second fence.
  EXPECT_EQ(quote_markdown("```\n{x}\n```\n"), "```\n{x}\n```\n");
}

TEST(DocFormat, InstructionsSections) {
  for (bool md : {false, true}) {
    const std::string_view t = instructions(md);
    // Sizes are in bytes and cover the whole section, so any edit to the instructions changes
    // these numbers.
    EXPECT_EQ(t.size(), md ? 286u : 881u);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), md ? 3 : 6);
    EXPECT_TRUE(t.starts_with(md ? "# Documents you write (Markdown)\n\n" : "# Documents you write (MDX)\n\n"));
    EXPECT_TRUE(t.ends_with(".\n"));
  }
}

TEST(DocFormat, AgentNoteNamesTheMarkdownFilesAndTheFoldersOwnDocsTooling) {
  testing::TempDir t;
  const auto plain = t.path() / "plain", mk = t.path() / "mk", lint = t.path() / "lint", fifo = t.path() / "fifo";
  testing::write_file(mk / "mkdocs.yml", "site_name: x\n");
  testing::write_file(lint / ".markdownlint.json", "{}");
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(fifo);
  ASSERT_EQ(::mkfifo((fifo / "book.toml").c_str(), 0600), 0);  // not a file: not tooling
  // A caller that prefers Markdown gets no note, even in mk, where a tooling file exists: the note
  // only lists exceptions to MDX.
  EXPECT_EQ(agent_note(plain, Markdown), std::nullopt);
  EXPECT_EQ(agent_note(mk, Markdown), std::nullopt);
  const struct {
    std::filesystem::path folder;
    const char* tooling;  // nullptr: no tooling sentence
  } cases[] = {{plain, nullptr}, {fifo, nullptr}, {mk, "mkdocs.yml"}, {lint, ".markdownlint.json"}};
  for (const auto& c : cases) {
    const auto note = agent_note(c.folder, Mdx);
    ASSERT_TRUE(note) << c.folder;
    EXPECT_TRUE(note->starts_with("These files stay plain Markdown (`.md`) in " + c.folder.string() + " "));
    for (const char* f : {"`CLAUDE.md`", "`CLAUDE.local.md`", "`AGENTS.md`", "`SKILL.md`", "`CHANGELOG.md`",
                          "`CONTRIBUTING.md`", "`.claude/agents/*.md`", "memory notes"})
      EXPECT_NE(note->find(f), std::string::npos) << f;
    EXPECT_EQ(note->find('\n'), std::string::npos) << "one paragraph";
    const auto at = note->find("its own `.md` tooling");
    if (c.tooling)
      EXPECT_NE(note->find(std::string("(`") + c.tooling + "`)"), std::string::npos) << *note;
    else
      EXPECT_EQ(at, std::string::npos) << *note;
  }
}

}  // namespace
}  // namespace rez::doc_format
