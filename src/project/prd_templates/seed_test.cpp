// Seeding a template into a real project folder's PRD, and the prompt.
#include "project/prd_templates/seed.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"

namespace rez::prd_templates {
namespace {

// Uses the template from the real catalogue, so the titles and guidance expected below are those
// of its text. ADD_FAILURE is used because a fatal assertion cannot stand in a function that
// returns a value.
PrdTemplate seed_lean() {
  for (auto& t : catalogue().templates)
    if (t.id == "lean") return t;
  ADD_FAILURE() << "no lean template";
  return {};
}

// The title goes in as given, spaces included, and the level is fixed at 1.
std::string seed_section(const char* id, const char* title, const char* status) {
  return std::string(R"({"id":")") + id + R"(","title":")" + title + R"(","level":1,"status":")" + status +
         R"(","createdAt":"2026-01-01T00:00:00Z"})";
}

// The changelog entries of a tool; `origin` the origin of the last one.
std::size_t seed_entries(const std::filesystem::path& root, const char* tool, std::string* origin = nullptr) {
  // A changelog that cannot be read counts as no entries.
  auto all = changelog::read_all(root, "p1");
  std::size_t n = 0;
  if (all)
    for (const auto& e : *all)
      if (const json::Value* t = e.find("tool"); t && t->is_string() && t->as_string() == tool) {
        ++n;
        const json::Value* args = e.find("args");
        const json::Value* o = args ? args->find("origin") : nullptr;
        // Overwritten on each match, so the last entry decides, and an entry without a string
        // origin leaves it empty.
        if (origin) *origin = o && o->is_string() ? o->as_string() : std::string();
      }
  return n;
}

TEST(PrdSeed, CreatesWhatIsMissingAndLeavesTheRest) {
  testing::TempDir dir;
  const auto root = dir.path();
  // Two of the template's four sections are already there, one of them with other case and extra
  // spaces in its title.
  testing::write_file(root / "p1/prd.json", "{\"sections\":[" + seed_section("prd_1", "  overview ", "review") + "," +
                                                seed_section("prd_2", "Requirements", "approved") + "],\"next\":3}");
  const PrdTemplate lean = seed_lean();
  auto first = seed(root, "p1", lean);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->seeded.size(), 2u);
  EXPECT_EQ(first->seeded[0].title, "Must-have functionality");
  EXPECT_EQ(first->seeded[1].title, "Success criteria");
  ASSERT_EQ(first->skipped.size(), 2u);
  // The skipped entry shows the template's "Overview", though the PRD spells it "  overview ".
  EXPECT_EQ(first->skipped[0].title, "Overview");
  EXPECT_EQ(first->skipped[0].reason, "already present (review)");
  EXPECT_EQ(first->skipped[1].reason, "already approved — left untouched");
  auto prd = collections::load_prd(root, "p1");
  ASSERT_TRUE(prd);
  const auto& s = prd->doc.sections;
  // The two existing sections plus the two created.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].title, "  overview ") << "an existing section is not touched";
  // New sections go after the existing ones, and the id reported by the seed is the one stored in
  // the file.
  EXPECT_EQ(s[2].id, first->seeded[0].id);
  // The existing sections have level 1, so the 2 here can only come from the template.
  EXPECT_EQ(s[2].level, 2);
  EXPECT_EQ(s[2].status, "draft");
  EXPECT_EQ(s[2].body.value_or(""),
            "*(template stub — not yet drafted)* The smallest set of requirements that makes this worth shipping — "
            "cut, don't pad.");
  std::string origin;
  EXPECT_EQ(seed_entries(root, "record_create", &origin), 1u) << "one entry for the whole seed";
  EXPECT_EQ(origin, "template-seed");

  // The second run finds the drafts of the first by title, so all four sections are skipped and
  // nothing is created.
  auto again = seed(root, "p1", lean);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->seeded.empty());
  EXPECT_EQ(again->skipped.size(), 4u);
  EXPECT_EQ(again->skipped[2].reason, "already present (draft)");
  EXPECT_EQ(seed_entries(root, "record_create"), 1u) << "a seed that creates nothing journals nothing";

  // The first section has markup characters in its guidance, and the second has guidance made only
  // of spaces.
  PrdTemplate odd{"odd", "Odd", "d", {{"A <b> {x}", 2, "Use <tags> and {braces}"}, {"Blank", 1, "  "}}, false};
  auto escaped = seed(root, "p1", odd);
  ASSERT_TRUE(escaped) << escaped.error().message;
  prd = collections::load_prd(root, "p1");
  // Four sections from before plus these two, which land at indexes 4 and 5.
  ASSERT_EQ(prd->doc.sections.size(), 6u);
  // Only the opening "<" and "{" get a backslash; the closing ones stay as they are.
  EXPECT_EQ(prd->doc.sections[4].body.value_or(""), "*(template stub — not yet drafted)* Use \\<tags> and \\{braces}");
  EXPECT_FALSE(prd->doc.sections[5].body) << "blank guidance gives no body";

  // A PRD that does not parse makes the seed fail instead of being treated as empty.
  testing::write_file(root / "bad/prd.json", "{\"sections\":[");
  EXPECT_FALSE(seed(root, "bad", lean));
}

TEST(PrdSeed, FirstPromptBlocks) {
  const PrdTemplate lean = seed_lean();
  // With no context and nothing seeded, each block has to fall back to its substitute text, and
  // the skipped list closes the prompt.
  SeedResult none;
  none.skipped = {{"Overview", "already present (draft)"}};
  const std::string empty = first_prompt("P1 App", lean, {}, {}, {}, none);
  EXPECT_TRUE(empty.starts_with("You are drafting the PRD for \"P1 App\" using the \"Lean / MVP\" template — " +
                                lean.description + "\n\n## What already exists\n\nNo scoping cards yet"))
      << empty;
  EXPECT_NE(empty.find("Technology: nothing approved yet"), std::string::npos);
  EXPECT_NE(empty.find("Brainstorming: no settled questions were found"), std::string::npos);
  EXPECT_NE(empty.find("## Your job\n\nEvery template section already exists in this project's PRD — there is nothing "
                       "new to seed.\n\n"),
            std::string::npos);
  EXPECT_TRUE(empty.ends_with("something a human already shaped:\n- Overview (already present (draft))\n")) << empty;

  // Six more cards than the cap of 24, so card0 to card23 are listed and card24 onward are not.
  std::vector<item_file::ScopeCard> cards(30);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    cards[i].title = "card" + std::to_string(i);
    cards[i].facet = "users";
    cards[i].status = "draft";
  }
  // Long enough to be clipped: 500 of the 600 characters remain, followed by the ellipsis.
  cards[0].body = std::string(600, 'x');
  std::vector<project::TechChoice> tech(3);
  // Two approved choices with a proposed one between them; the last has no reason, so its line
  // must end right after the choice.
  tech[0] = {"t1", "web", "React", std::string("fast"), {}, project::TechStatus::Approved, {}};
  tech[1] = {"t2", "db", "Mongo", {}, {}, project::TechStatus::Proposed, {}};
  tech[2] = {"t3", "api", "REST", {}, {}, project::TechStatus::Approved, {}};
  std::vector<item_file::BrainstormQuestion> qs(3);
  // One open question, which must not appear, then a deferred one without a reason and a resolved
  // one without an answer, to reach both placeholder texts.
  qs[0].title = "Who?";
  qs[0].round = "r1";
  qs[0].status = "open";
  qs[1].title = "Later?";
  qs[1].round = "r1";
  qs[1].status = "deferred";
  qs[2].title = "Done?";
  qs[2].round = "r2";
  qs[2].status = "resolved";
  SeedResult made;
  made.seeded = {{"prd_3", "Must-have functionality"}};
  const std::string full = first_prompt("P1 App", lean, cards, tech, qs, made);
  EXPECT_NE(full.find("- [users/draft] **card0** — " + std::string(500, 'x') + "\u2026\n"), std::string::npos);
  EXPECT_NE(full.find("- [users/draft] **card23** — \n\n"), std::string::npos) << "24 cards, the last without a body";
  EXPECT_EQ(full.find("card24"), std::string::npos);
  // The two approved lines have to follow each other directly, which also proves that the proposed
  // choice left no line.
  EXPECT_NE(full.find("`):\n- web: React — fast\n- api: REST\n\n"), std::string::npos) << full;
  EXPECT_NE(full.find("- **Later?** [r1]: deferred — no reason given\n- **Done?** [r2]: (resolved, no written answer)\n\n"),
            std::string::npos);
  EXPECT_EQ(full.find("Who?"), std::string::npos);
  EXPECT_NE(full.find("1 skeleton section(s) were just seeded"), std::string::npos);
  // Nothing was skipped, so the prompt ends with the sections to write and has no list of sections
  // to leave alone.
  EXPECT_TRUE(full.ends_with("Sections to write:\n- prd_3 — Must-have functionality\n\n")) << full;
}

}  // namespace
}  // namespace rez::prd_templates
