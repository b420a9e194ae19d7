// The mockup library's catalogue of a real library folder and its
// decoration of a listing: props texts by set and name, and the project's
// own components as the set "This project".
#include "ui/mockup_library/mockup_library.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::mockup_library {
namespace {

namespace fs = std::filesystem;
using rez::testing::write_file;

// Two components that differ in what they declare: Button has a prop with options and one known
// just from its default value, while Card has no props.
void write_mockup_library(const fs::path& lib) {
  write_file(lib / "sets/web/Button/Button.stories.tsx",
             "export default { title: 'web/Button', args: { label: 'Go' },\n"
             "  argTypes: { tone: { control: 'inline-check', options: ['a', 'b'] } } };\n"
             "export const Primary = {};\n");
  write_file(lib / "sets/ios/Card/Card.stories.tsx", "export default { title: 'ios/Card' };\nexport const Plain = {};\n");
}

// Gives each case a fresh object, because decorate_listing changes the listing in place and one
// case's props would otherwise show in the next.
json::Object mockup_listing_of(const std::string& text) { return json::parse(text).value().as_object(); }

TEST(MockupLibrary, CatalogueAndPropsTexts) {
  rez::testing::TempDir lib;
  write_mockup_library(lib.path());
  const auto catalogue = load_catalogue(lib.path());
  ASSERT_EQ(catalogue.size(), 2u);
  // ios comes first although web was written first, so the order does not follow the order of
  // writing.
  EXPECT_EQ(catalogue[0].set, "ios");
  EXPECT_EQ(catalogue[1].name, "Button");
  // A folder that does not exist reads as an empty catalogue, not as an error.
  EXPECT_TRUE(load_catalogue(lib.path() / "nowhere").empty());

  // By id: the set's entry of the name after the first "/"; two "/" keep
  // the second in the name; no entry leaves the component alone.
  std::vector<CatalogueEntry> entries{{"web", "Button", json::parse(R"([{"name":"tone","type":"select","options":["a","b"]},{"name":"label","type":"string"}])").value().as_array()},
                                      {"web", "a/b", {}},
                                      {"", "Bare", json::parse(R"([{"name":"x"}])").value().as_array()}};
  // The second component starts with "old" to show that an entry without props overwrites the text
  // with an empty one. The last has no slash, so its name is empty and no entry of "web" matches
  // it.
  auto comps = json::parse(R"([{"id":"web/Button"},{"id":"web/a/b","props":"old"},{"id":"web/Nope"},{"id":"Button"}])")
                   .value()
                   .as_array();
  attach_props("web", comps, entries);
  EXPECT_EQ(json::write(json::Value(comps)),
            R"([{"id":"web/Button","props":"tone: select (a | b), label: string"},{"id":"web/a/b","props":""},{"id":"web/Nope"},{"id":"Button"}])");
  // The slash is the first character here, which leaves the name "Bare"; the empty set name is
  // matched like any other, by equality.
  auto bare = json::parse(R"([{"id":"/Bare"}])").value().as_array();
  attach_props("", bare, entries);
  EXPECT_EQ(json::write(json::Value(bare)), R"([{"id":"/Bare","props":"x"}])");
}

TEST(MockupLibrary, ListingGetsPropsAndTheProjectsOwnSet) {
  rez::testing::TempDir lib, project, empty;
  write_mockup_library(lib.path());
  write_file(project.path() / "src/Hero/Hero.stories.tsx",
             "export default { title: 'Hero', argTypes: { size: { control: 'text' } } };\nexport const Big = {};\n");
  // The listing names web alone while the library also has ios: decoration fills in components
  // already listed and adds no library set.
  const std::string base = R"({"sets":[{"id":"web","components":[{"id":"web/Button"}]}]})";

  auto plain = mockup_listing_of(base);
  decorate_listing(plain, lib.path(), empty.path(), true);
  EXPECT_EQ(json::write(json::Value(plain)),
            R"({"sets":[{"id":"web","components":[{"id":"web/Button","props":"tone (a | b), label: string"}]}]})")
      << "a project without stories adds no set";

  auto with = mockup_listing_of(base);
  // With props off, the project's set is still added, but neither the library's components nor the
  // project's rows get a `props` member.
  decorate_listing(with, lib.path(), project.path(), false);
  const json::Value v(with);
  const auto& sets = v.find("sets")->as_array();
  // An assertion that stops the test, since `sets[1]` is read next and would be out of range
  // without the added set.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].find("components")->as_array()[0].find("props"), nullptr);
  const json::Value& own = sets[1];
  EXPECT_EQ(own.find("label")->as_string(), "This project");
  EXPECT_EQ(own.find("zevireru")->as_string(), "custom");
  const auto& rows = own.find("components")->as_array();
  ASSERT_EQ(rows.size(), 1u) << json::write(own);
  EXPECT_EQ(rows[0].find("origin")->as_string(), "project");
  EXPECT_EQ(rows[0].find("props"), nullptr);

  auto both = mockup_listing_of(base);
  decorate_listing(both, lib.path(), project.path(), true);
  const json::Value b(both);
  const auto& row = b.find("sets")->as_array()[1].find("components")->as_array()[0];
  // Checks that the text is there, not its wording. It depends on the project's entries being
  // moved to the set "project" before they are matched.
  ASSERT_NE(row.find("props"), nullptr) << json::write(row);
}

TEST(MockupLibrary, TheChecksCatalogueFollowsTheLibraryFolder) {
  rez::testing::TempDir lib, other;
  write_mockup_library(lib.path());
  write_file(other.path() / "sets/web/Chip/Chip.stories.tsx", "export default { title: 'web/Chip' };\nexport const A = {};\n");
  // The folder and the cache belong to the whole process, so the test starts from no folder and
  // ends the same way, leaving no path to a deleted temporary folder behind.
  set_library_root(std::nullopt);
  EXPECT_EQ(current_library(), nullptr);
  set_library_root(lib.path());
  auto first = current_library();
  ASSERT_NE(first, nullptr);
  const LibrarySet* web = first->find("web");
  ASSERT_NE(web, nullptr);
  ASSERT_EQ(web->components.size(), 1u);
  EXPECT_EQ(web->components[0].name, "Button");
  const auto& tone = web->components[0].props.at(0);
  EXPECT_EQ(tone.name, "tone");
  // The `inline-check` control leaves the type unset, yet both options still arrive as allowed
  // values; the label's type, in contrast, is known as "string".
  EXPECT_FALSE(tone.type);
  EXPECT_EQ(tone.allowed.size(), 2u);
  EXPECT_EQ(web->components[0].props.at(1).type, "string");
  // Within the freshness window the same catalogue is shared; another
  // folder builds its own at once.
  EXPECT_EQ(current_library(), first);
  // The switch comes well within the 5 seconds, so it is the changed folder and not the age that
  // forces the new build.
  set_library_root(other.path());
  auto second = current_library();
  // Comparing pointers is sound because `first` still owns its library, so the new one cannot have
  // been given the same address.
  ASSERT_NE(second, first);
  EXPECT_EQ(second->find("web")->components.at(0).name, "Chip");
  set_library_root(std::nullopt);
  // The cache still holds the other folder's library at this point; the null comes from the folder
  // being looked at before the cache.
  EXPECT_EQ(current_library(), nullptr);
}

}  // namespace
}  // namespace rez::mockup_library
