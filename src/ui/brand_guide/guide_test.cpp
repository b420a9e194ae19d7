// The house-style guide: the colours and faces it picks, its sections, the
// rebuild's keeping and reopening of reviews, the one-off sections, and the
// step on a stored project.
#include "ui/brand_guide/guide.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"

namespace rez::guide {
namespace {

using project::Branding;
using project::TechStatus;

// The reference points into the guide passed in. A call on a temporary, as in body_of(generate(b),
// "type"), is therefore good only until the end of that full expression.
const std::string& body_of(const project::StyleGuide& g, std::string_view id) {
  for (const auto& s : g.sections)
    if (s.id == id) return s.body;
  // Static so the returned reference outlives the call. An absent id reads as an empty body, so a
  // starts_with check on it fails without a crash.
  static const std::string none;
  return none;
}

// Each expected start pins the default too: with no swatch matching, ink is #111111 and paper
// #ffffff. In the last case the role "primary" wins over the earlier swatch that is only named
// "brand".
TEST(Guide, ColoursAndFacesArePickedByRoleThenNameThenPrefix) {
  struct Case {
    const char* what;
    std::vector<project::Swatch> palette;
    const char* colour_starts;
    bool accent;
  } cases[] = {
      {"names compared ignoring case", {{"Ink", "#222222", {}, {}}, {"Paper", "#fefefe", {}, {}}},
       "Ink `#222222` on paper `#fefefe`. **No accent is named", false},
      {"a role phrase starting with text counts by prefix only",
       {{"Words", "#333333", "text on paper", {}}, {"Bg", "#eeeeee", "background", {}}},
       "Ink `#333333` on paper `#eeeeee`.", false},
      {"role words before names", {{"brand", "#aa0000", {}, {}}, {"Go", "#0000aa", "primary", {}}},
       "Ink `#111111` on paper `#ffffff`. Accent `#0000aa` is reserved", true},
  };
  for (const auto& c : cases) {
    Branding b;
    b.palette = c.palette;
    auto g = generate(b);
    EXPECT_TRUE(body_of(g, "colour").starts_with(c.colour_starts)) << c.what << ": " << body_of(g, "colour");
  }
  Branding b;
  // Font roles are matched with case, unlike swatch names: "Display" and "Body" fall back to
  // system-ui, and only the lower-case roles below bring in the family.
  b.fonts = {{"Display", "Big", {}, {}, {}}, {"Body", "Small", {}, {}, {}}};
  EXPECT_TRUE(body_of(generate(b), "type").starts_with("Display: **system-ui**. Body: **system-ui**."));
  b.fonts = {{"display", "Sora", {}, {}, {}}, {"body", "Inter", {}, {}, {}}};
  EXPECT_TRUE(body_of(generate(b), "type").starts_with("Display: **Sora**. Body: **Inter**."));
}

TEST(Guide, SectionsAndTheAssetsSection) {
  Branding b;
  auto g = generate(b);
  // Without assets there are five sections; the tests below rely on this order when they index
  // colour, type and space as 0, 1 and 2.
  ASSERT_EQ(g.sections.size(), 5u);
  EXPECT_EQ(g.sections[2].id, "space");
  EXPECT_EQ(g.sections[2].title, "Spacing and shape");
  for (const auto& s : g.sections) EXPECT_EQ(s.status, TechStatus::Proposed);
  EXPECT_FALSE(g.generated_at.empty());
  b.assets = {{"logo", "logo.svg", {}, {}}};
  // A logo fills none of the icon slots, so all six are listed.
  EXPECT_TRUE(body_of(generate(b), "assets").starts_with("Still missing: 32x32, 128x128, 256x256, 512x512, icns, ico."));
  // The extension of "a.ICO" fills the ico slot whatever its case, but the size text is compared
  // exactly: "32X32" leaves 32x32 missing.
  b.assets = {{"icon", "a.ICO", {}, {}}, {"icon", "b.png", std::string("32X32"), {}}};
  EXPECT_TRUE(body_of(generate(b), "assets").starts_with("Still missing: 32x32, 128x128, 256x256, 512x512, icns."));
  b.assets.clear();
  // Here the size text alone fills each slot, icns and ico included, since the file name "i" has
  // no extension.
  for (std::string size : {"32x32", "128x128", "256x256", "512x512", "icns", "ico"})
    b.assets.push_back({"icon", "i", size, {}});
  EXPECT_TRUE(body_of(generate(b), "assets").starts_with("Every publishing icon is present."));
}

TEST(Guide, RebuildKeepsStandingReviewsAndReopensChangedOnes) {
  Branding b;
  b.palette = {{"Ink", "#111111", "text", {}}};
  b.assets = {{"logo", "logo.svg", {}, {}}};
  regenerate(b);
  // Edits through this reference are the stored reviews that the next regenerate has to carry
  // over.
  auto& s = b.guide->sections;
  ASSERT_EQ(s.size(), 6u);
  s[0].status = TechStatus::Approved;  // colour
  s[0].note = "ok";
  s[1].status = TechStatus::Rejected;  // type
  s[1].note = "no";
  s[2].status = TechStatus::Approved;  // space: its text stands
  s[2].note = "kept";
  // An id that generate does not make, to show that the rebuild leaves such sections in place.
  b.guide->sections.push_back({"style-3", "Flat", "custom", TechStatus::Approved, std::string("mine")});
  // The branding has not changed, so each generated text equals the stored one and no review is
  // reopened.
  EXPECT_TRUE(regenerate(b).empty());
  EXPECT_EQ(b.guide->sections[0].note, "ok");

  // The new ink alters the colour text and the new face the type text. One was approved and the
  // other rejected, and both count as reviewed, so both ids come back.
  b.palette = {{"Ink", "#222222", "text", {}}};
  b.fonts = {{"display", "Sora", {}, {}, {}}};
  b.assets.clear();
  EXPECT_EQ(regenerate(b), (std::vector<std::string>{"colour", "type"}));
  const auto& after = b.guide->sections;
  ASSERT_EQ(after.size(), 7u);  // five fresh, then the stored assets and style-3
  EXPECT_EQ(after[0].status, TechStatus::Proposed);
  // Reopening drops the note along with the status, as it spoke of the old text.
  EXPECT_FALSE(after[0].note);
  EXPECT_EQ(after[2].status, TechStatus::Approved);
  EXPECT_EQ(after[2].note, "kept");
  EXPECT_EQ(after[5].id, "assets");
  EXPECT_EQ(after[6].id, "style-3");
  EXPECT_EQ(after[6].note, "mine");
  // A proposed section whose text changes is not listed.
  b.palette = {{"Ink", "#333333", "text", {}}};
  // The previous rebuild already put colour back to proposed, so there is no review left to
  // reopen.
  EXPECT_TRUE(regenerate(b).empty());
}

TEST(Guide, AddSectionOnceKeepingTheStatusThere) {
  Branding b;
  // The branding starts without a guide; adding the section creates one and stamps it.
  auto first = add_section(b, "ux-5", "Title", "Body");
  EXPECT_TRUE(first.first);
  ASSERT_TRUE(b.guide);
  EXPECT_FALSE(b.guide->generated_at.empty());
  b.guide->sections[0].status = TechStatus::Approved;
  // The second call has the same id but other text: the stored body stays, and the status returned
  // is the approved one, not proposed.
  auto again = add_section(b, "ux-5", "Other", "Other");
  EXPECT_FALSE(again.first);
  EXPECT_EQ(again.second, TechStatus::Approved);
  EXPECT_EQ(b.guide->sections.size(), 1u);
  EXPECT_EQ(b.guide->sections[0].body, "Body");
}

TEST(Guide, StepOnAStoredProjectSavesJournalsOrRefusesWhole) {
  testing::TempDir dir;
  // A failed ASSERT inside this lambda leaves only the lambda, not the test around it.
  auto make = [&](const std::string& id, const std::string& branding) {
    auto doc = json::parse(R"({"meta":{"id":")" + id + R"(","title":"T"})" +
                           (branding.empty() ? "" : ",\"branding\":" + branding) + "}");
    ASSERT_TRUE(doc);
    auto p = json::from_value<project::Project>(*doc);
    ASSERT_TRUE(p);
    ASSERT_TRUE(project::save(dir.path(), *p));
  };
  // A project without any branding still gets a guide: the step stores a branding whose palette
  // stays empty.
  make("plain", "");
  auto r = generate_for_project(dir.path(), "plain");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->find("reopened")->as_array().size(), 0u);
  EXPECT_EQ(r->find("guide")->find("sections")->as_array().size(), 5u);
  auto stored = project::get(dir.path(), "plain");
  ASSERT_TRUE(stored && stored->branding && stored->branding->guide);
  EXPECT_TRUE(stored->branding->palette.empty());
  auto log = changelog::read_all(dir.path(), "plain");
  ASSERT_TRUE(log && !log->empty());
  EXPECT_EQ(log->back().find("tool")->as_string(), "guide_generate");

  // Five hex digits fit none of the accepted forms. The refusal comes before the save, so the
  // stored project still has no guide.
  make("bad", R"({"palette":[{"name":"X","hex":"#12345"}]})");
  auto refused = generate_for_project(dir.path(), "bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "swatch 'X' has hex '#12345' — expected #rgb, #rrggbb or #rrggbbaa");
  EXPECT_FALSE(project::get(dir.path(), "bad")->branding->guide);

  auto missing = generate_for_project(dir.path(), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such project: nobody");
}

}  // namespace
}  // namespace rez::guide
