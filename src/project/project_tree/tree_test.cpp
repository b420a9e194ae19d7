// The tree over project documents, and how branding flows down it.
#include "project/project_tree/tree.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/json/write.hpp"

namespace pt = rez::project_tree;
namespace pr = rez::project;
namespace json = rez::json;

namespace {

pr::Meta meta_tree(std::string id, std::optional<std::string> parent = std::nullopt) {
  pr::Meta m;
  m.id = std::move(id);
  // Copied from m.id, because the parameter has already been moved from.
  m.title = m.id;
  m.parent_id = std::move(parent);
  return m;
}

// Only whether each list is empty matters to the walk, so the entries are fixed. The name is there
// to show that it is not inherited.
pr::Branding branding(bool palette, bool fonts, std::string name = "") {
  pr::Branding b;
  if (palette) b.palette.push_back(pr::Swatch{"ink", "#000", std::nullopt, std::nullopt});
  if (fonts) b.fonts.push_back(pr::FontChoice{"body", "Inter", {}, std::nullopt, std::nullopt});
  if (!name.empty()) b.name = name;
  return b;
}

}  // namespace

TEST(ProjectTreeMetas, AncestorsAndDescendantsAreCopiesOfTheDocuments) {
  const std::vector<pr::Meta> metas{meta_tree("c"), meta_tree("b", "c"), meta_tree("a", "b")};
  auto up = pt::ancestors(metas, "a");
  ASSERT_EQ(up.size(), 2u);
  // Compares whole documents, not just ids: the nearest ancestor b is at position 1 of the list
  // and c at position 0.
  EXPECT_EQ(up[0], metas[1]);
  EXPECT_EQ(up[1], metas[0]);
  auto down = pt::descendants(metas, "c");
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].meta.id, "b");
  EXPECT_EQ(down[1].meta.id, "a");
  EXPECT_EQ(down[1].depth, 2);
  // a lies two levels below c, so making it c's parent is refused.
  EXPECT_FALSE(pt::check_new_parent(metas, "c", "a"));
}

TEST(ProjectTreeMetas, BrandingHalvesComeFromTheNearestAncestorThatSetsThem) {
  struct Case {
    const char* name;
    pr::Branding own;
    // An empty optional stands for an ancestor whose branding is missing or cannot be loaded.
    std::vector<std::pair<std::string, std::optional<pr::Branding>>> up;  // nearest first
    std::string want;  // "from own fontsFrom palette? fonts?"
  };
  // In the grandparent case p has typefaces but no palette, so the typefaces come from p and the
  // walk goes on to g for the palette. g's own typefaces are ignored because that half is already
  // settled.
  const Case cases[] = {
      {"own both", branding(true, true), {{"p", branding(true, true)}}, "c true c P F"},
      {"own palette, parent fonts", branding(true, false), {{"p", branding(false, true)}}, "c true p P F"},
      {"fonts only, parent palette", branding(false, true, "Kid"), {{"p", branding(true, false)}}, "p false c P F"},
      {"grandparent palette, parent fonts",
       branding(false, false),
       {{"p", branding(false, true)}, {"g", branding(true, true)}},
       "g false p P F"},
      {"nothing anywhere", branding(false, false), {{"p", std::nullopt}, {"g", branding(false, false)}}, "- false - - -"},
      {"own fonts, none elsewhere", branding(false, true), {}, "c true c - F"},
  };
  for (const auto& c : cases) {
    pr::Project p;
    // The parent is set to keep the document consistent; the function under test walks only the
    // list it is given.
    p.meta = meta_tree("c", c.up.empty() ? std::nullopt : std::optional<std::string>(c.up[0].first));
    p.branding = c.own;
    std::vector<pr::Meta> up;
    std::map<std::string, std::optional<pr::Branding>> stored;
    for (const auto& [id, b] : c.up) {
      up.push_back(meta_tree(id));
      stored[id] = b;
    }
    std::map<std::string, int> loads;
    auto r = pt::resolve_branding_over(p, up, [&](const pr::Meta& m) {
      ++loads[m.id];
      // at() throws for an id outside the case's list, so a load of anything else fails the test.
      return stored.at(m.id);
    });
    const std::string got = r.from.value_or("-") + " " + (r.own ? "true" : "false") + " " + r.fonts_from.value_or("-") +
                            " " + (r.branding.palette.empty() ? "-" : "P") + " " + (r.branding.fonts.empty() ? "-" : "F");
    EXPECT_EQ(got, c.want) << c.name;
    // Only ancestors that were loaded appear in the map. One that was skipped because both halves
    // were found is not counted as an error.
    for (const auto& [id, n] : loads) EXPECT_EQ(n, 1) << c.name << " loaded " << id << " " << n << " times";
    // Only the palette and typefaces are inherited.
    EXPECT_EQ(r.branding.name, c.own.name) << c.name;
  }
  pr::Project bare;
  bare.meta = meta_tree("solo");
  // An empty loader works here because there are no ancestors to load. The project has no branding
  // at all, which is written as an empty object rather than null.
  EXPECT_EQ(json::write(pt::resolve_branding_over(bare, {}, nullptr).to_json()),
            R"({"branding":{},"from":null,"own":false,"fontsFrom":null})");
}
