// The GitHub overview's rows, the repositories a checkout names, and the
// payload over a source that answers as the test says.
#include "providers/deployments/overview.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::deployments {
namespace {

// Reports unparsable JSON along with its text, then carries on with null instead of reading a
// value that is not there.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Comparing the written text pins member order and explicit nulls as well as values. The table
// includes a node that is null, a lower-case review word that must not match, a number sent as
// text that stays text, and a null publishedAt that yields to createdAt.
TEST(GitHubOverviewRows, EachRowTakesItsMembersInOrder) {
  const struct {
    // A plain function pointer lets one loop drive all four row functions.
    json::Value (*row)(const json::Value&);
    const char* node;
    const char* row_text;
  } cases[] = {
      {&pr_item,
       R"({"number":7,"title":"Fix","url":"u","author":{"login":"ann"},"isDraft":true,"updatedAt":"t","reviewDecision":"APPROVED","commits":{"nodes":[{"commit":{"statusCheckRollup":{"state":"ERROR"}}}]}})",
       R"({"number":7,"title":"Fix","url":"u","author":"ann","draft":true,"checks":"failure","review":"approved","updatedAt":"t"})"},
      {&pr_item, "null",
       R"({"number":null,"title":null,"url":null,"author":null,"draft":false,"checks":"none","review":"none","updatedAt":null})"},
      {&pr_item, R"({"reviewDecision":"approved","commits":{"nodes":[]},"author":null})",
       R"({"number":null,"title":null,"url":null,"author":null,"draft":false,"checks":"none","review":"none","updatedAt":null})"},
      {&issue_item, R"({"number":"3","title":"Bug","url":"u","author":{"login":"bo"},"updatedAt":"t"})",
       R"({"number":"3","title":"Bug","url":"u","author":"bo","at":"t"})"},
      {&release_item, R"({"tagName":"v1","name":"One","publishedAt":null,"createdAt":"c","url":"u"})",
       R"({"tag":"v1","name":"One","at":"c","url":"u"})"},
      {&release_item, R"({"tagName":"v2"})", R"({"tag":"v2","name":null,"at":null,"url":null})"},
      {&run_item,
       R"({"id":9,"name":"CI","display_title":"Fix","status":"completed","conclusion":"success","head_branch":"main","html_url":"h","created_at":"c"})",
       R"({"id":9,"name":"CI","title":"Fix","status":"completed","conclusion":"success","branch":"main","url":"h","at":"c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.row(parsed(c.node))), c.row_text) << c.node;
  // EXPECTED shares a word with PENDING, while lower-case "success" is no state GitHub writes and
  // must give "none".
  const json::Value pending("EXPECTED"), lower("success");
  EXPECT_EQ(check_state_word(&pending), "pending");
  EXPECT_EQ(check_state_word(&lower), "none");
  // In turn: three parts, one part, a "." owner, a ".." name and a space.
  for (const char* bad : {"a/b/c", "a", "./b", "a/..", "a b/c"}) EXPECT_FALSE(is_repo_full_name(bad)) << bad;
  // One character past the limit of 100 for a part.
  EXPECT_FALSE(is_repo_full_name("a/" + std::string(101, 'x')));
  EXPECT_TRUE(is_repo_full_name("Acme/shop.web_2"));
}

// The second case passes through every clean-up: trimming leaves "../Shared/", the trailing slash
// goes, the join gives "acme/Shared", and lowering gives "acme/shared". The last case shows that a
// full address needs no base.
TEST(GitHubOverviewRepos, RelativeReferencesMustComeOutAsOwnerAndName) {
  const std::optional<std::string> app("acme/app");
  struct Case {
    const char* ref;
    std::optional<std::string> base;
    std::optional<std::string> want;
  } cases[] = {{"../shared.git", app, "acme/shared"},
               {" ../Shared/ ", app, "acme/shared"},
               {"./lib", app, std::nullopt},          // acme/app/lib: three parts
               {"../../x", app, std::nullopt},        // one part
               {"../../../a/b", app, "a/b"},          // ".." past the start removes nothing
               {"../x", std::nullopt, std::nullopt},  // relative without a base
               {"git@github.com:Acme/Lib.git", std::nullopt, "acme/lib"}};
  for (const auto& c : cases) EXPECT_EQ(resolve_repo_ref(c.ref, c.base), c.want) << c.ref;
}

// The lib url is relative and resolves against the origin. The second section names the same
// repository in other casing, so it vanishes without a note and vendor/lib stays its path. Only
// the gitlab one is counted as skipped.
TEST(GitHubOverviewRepos, OriginThenSubmodulesWithTheirNotes) {
  std::vector<std::string> notes;
  const std::string modules =
      "[submodule \"lib\"]\n\tpath = vendor/lib\n\turl = ../lib.git\n"
      "[submodule \"same\"]\n\tpath = vendor/same\n\turl = https://github.com/Acme/lib\n"
      "[submodule \"gl\"]\n\tpath = gl\n\turl = https://gitlab.com/x/y.git\n";
  auto repos = github_repos(std::string("git@github.com:Acme/Shop.git"), modules, notes);
  // An assertion that stops the test, since the lines below index into the list.
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0].full_name, "acme/shop");
  EXPECT_FALSE(repos[0].path);
  EXPECT_EQ(repos[1].full_name, "acme/lib");
  EXPECT_EQ(repos[1].path, "vendor/lib");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "1 submodule not on github.com was skipped");

  // Thirteen submodules on GitHub: twelve entries with the origin.
  std::string many;
  // With the origin there are 14 names; the origin and m0 to m10 fill the twelve places, which
  // leaves m11 and m12 for the note.
  for (int i = 0; i < 13; ++i) many += "[submodule \"m" + std::to_string(i) + "\"]\npath = m" + std::to_string(i) +
                                       "\nurl = https://github.com/acme/m" + std::to_string(i) + "\n";
  // github_repos appends to the notes it is given, so those of the previous call have to go first.
  notes.clear();
  EXPECT_EQ(github_repos(std::string("https://github.com/acme/shop"), many, notes).size(), 12u);
  EXPECT_EQ(notes, (std::vector<std::string>{"2 more submodule repos not shown (limit 12)"}));

  // An origin elsewhere: its relative submodules are not on GitHub either.
  notes.clear();
  EXPECT_TRUE(github_repos(std::string("https://gitlab.com/acme/shop.git"), std::string("[submodule \"a\"]\npath=a\nurl=../a\n"),
                           notes)
                  .empty());
  // The note about the origin comes first, because the origin is handled before the submodules;
  // the second covers the relative url that had no base.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], "1 submodule not on github.com was skipped");
}

// One fake source serves each stage: connected is captured by reference and flipped between calls,
// one repository answers and the other fails, and runs fail for both.
TEST(GitHubOverviewPayload, ConnectedOrNotAndFailuresPerRepository) {
  // Atomic because overview_payload calls repo_overview from several threads.
  std::atomic<int> asked{0};
  OverviewSource source;
  bool connected = false;
  source.connected = [&] { return connected; };
  source.repo_overview = [&](const std::string& full) -> Result<json::Value> {
    ++asked;
    if (full == "acme/gone") return fail("acme/gone: GitHub says no such repository, or this token cannot see it");
    return parsed(R"({"nameWithOwner":"Acme/Shop","defaultBranchRef":{"name":"main"},"pullRequests":{"totalCount":4,"nodes":[{"number":1}]},"issues":{"totalCount":2,"nodes":[]}})");
  };
  // Failing every runs request shows that the entry survives with an empty runs list and a note.
  source.workflow_runs = [&](const std::string&) -> Result<json::Value> { return fail("rate limited"); };
  const std::vector<RepoRef> repos{{"acme/shop", std::nullopt}, {"acme/gone", std::string("vendor/gone")}};
  auto off = overview_payload(source, repos, {}, "2027-01-02T08:00:00Z");
  EXPECT_FALSE(off.find("connected")->as_bool());
  // Without a connection the entries are built from the references alone, so the source must not
  // have been asked about any repository.
  EXPECT_EQ(asked.load(), 0);
  const json::Value& first = off.find("repos")->as_array()[0];
  EXPECT_EQ(first.find("error")->as_string(), "GitHub is not connected");
  EXPECT_EQ(json::write(*first.find("prsOpen")), "0");

  connected = true;
  auto on = overview_payload(source, repos, {}, "t");
  const auto& rows = on.find("repos")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  // prsOpen is 4 although one row is listed, since the total wins over the row count. The answer
  // holds no url, so the address is built from the full name, while the name takes its casing from
  // nameWithOwner.
  EXPECT_EQ(json::write(rows[0]),
            R"({"name":"Shop","fullName":"acme/shop","url":"https://github.com/acme/shop","defaultBranch":"main","prsOpen":4,)"
            R"("prs":[{"number":1,"title":null,"url":null,"author":null,"draft":false,"checks":"none","review":"none","updatedAt":null}],)"
            R"("runs":[],"issues":{"open":2,"recent":[]},"releases":[],"submodule":false,"notes":["Actions runs unavailable: rate limited"]})");
  // The failure stays in its own entry and in its own place, with the submodule's path still
  // attached.
  EXPECT_EQ(rows[1].find("error")->as_string(), "acme/gone: GitHub says no such repository, or this token cannot see it");
  EXPECT_EQ(rows[1].find("path")->as_string(), "vendor/gone");
  EXPECT_TRUE(rows[1].find("submodule")->as_bool());

  // An empty list is handled before the connection is looked at, so this note appears even though
  // the source is connected.
  auto none = overview_payload(source, {}, {}, "t");
  EXPECT_EQ(json::write(*none.find("notes")),
            R"(["no GitHub repository to show — the project has no repo, or its origin is not on github.com"])");

  // Thirty items keep their order through the batches of twelve.
  auto order = in_parallel(30, [](std::size_t i) { return json::Value(static_cast<std::int64_t>(i)); });
  // Each item returns its own index, so a result in the wrong place shows up as a wrong number.
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i].as_int(), static_cast<std::int64_t>(i));
}

}  // namespace
}  // namespace rez::deployments
