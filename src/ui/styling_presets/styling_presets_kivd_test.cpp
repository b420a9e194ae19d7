// The styling presets on the real program: seeded once, listed in path
// order, and the person's removals and edits kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

// Yields an empty list when "presets" is missing or not an array, so a bad answer shows up as a
// mismatch in the comparing EXPECT_EQ instead of a null dereference here.
std::vector<std::string> ids_of(const json::Value& answer) {
  std::vector<std::string> out;
  if (const json::Value* p = answer.find("presets"); p && p->is_array())
    for (const auto& e : p->as_array()) out.push_back(kf::str(e, "id"));
  return out;
}

}  // namespace

// Changes the folder directly between two GET requests to the same running program, so the second
// answer has to come from the files as they are by then. A listing kept from the first request
// would fail the test.
TEST(StylingPresetsOnKivd, SeedsOnceAndKeepsThePersonsChanges) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path dir = s.home.root() / "presets" / "styling";

  auto first = s.call("GET", "/api/presets/styling");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value j = first.json();
  // Path order is alphabetical by file name here: "neon" comes before "paper", and "paper" before
  // "pcb" because 'a' sorts before 'c'.
  EXPECT_EQ(ids_of(j), (std::vector<std::string>{"neon", "paper", "pcb"})) << first.body << s.k.err();
  EXPECT_EQ(kf::str(j, "dir"), dir.string());
  // Index 2 is pcb by the order checked above. The reference points into j, so j has to stay alive
  // for the checks that follow.
  const json::Value& pcb = j.find("presets")->as_array().at(2);
  // Comparing the written text pins the order of the keys (name, hex, role) as well as their
  // values.
  EXPECT_EQ(json::write(*pcb.find("palette")->as_array().begin()),
            R"({"name":"Board","hex":"#071413","role":"background"})");
  EXPECT_EQ(json::write(*pcb.find("fonts")->as_array().begin()),
            R"({"role":"display","family":"Space Grotesk","weights":["600","700"],"source":"fontsource"})");
  EXPECT_EQ(kf::num(pcb, "radius"), 8);
  EXPECT_EQ(kf::str(pcb, "mode"), "dark");

  // A removed preset stays removed; an edited one is listed as edited; a
  // file that is not a preset is passed over.
  fs::remove(dir / "neon.json");
  // The file is parsed, changed in one key and written back, so it keeps the other fields that let
  // it read as a preset.
  auto paper = json::parse(rez::testing::read_file(dir / "paper.json"));
  ASSERT_TRUE(paper);
  paper->as_object().set("label", "My paper");
  rez::testing::write_file(dir / "paper.json", json::write(*paper));
  rez::testing::write_file(dir / "broken.json", "{");
  // A person's preset may leave out radius, density and mode: it is listed
  // with the three as null. A negative radius is no preset.
  rez::testing::write_file(dir / "mine.json",
                           R"({"id":"mine","label":"Mine","note":"n","palette":[{"name":"a","hex":"#000000","role":"background"}],)"
                           R"("fonts":[{"role":"body","family":"x","weights":["400"],"source":"system"}]})");
  // Apart from the radius this file is complete, with its empty lists present, so -1 is what gets
  // it refused: the field is an unsigned 32-bit number.
  rez::testing::write_file(dir / "negative.json",
                           R"({"id":"neg","label":"Neg","note":"n","palette":[],"fonts":[],"radius":-1})");
  const json::Value after = s.call("GET", "/api/presets/styling").json();
  // Five files are in the folder by now: broken, mine, negative, paper and pcb. Without broken and
  // negative, which do not read as presets, three ids remain.
  EXPECT_EQ(ids_of(after), (std::vector<std::string>{"mine", "paper", "pcb"}));
  const json::Value& mine = after.find("presets")->as_array().at(0);
  // The file left these three keys out, yet the answer writes each as null, so a client finds the
  // same keys for a sparse preset as for a full one.
  EXPECT_EQ(json::write(mine), R"({"id":"mine","label":"Mine","note":"n","palette":[{"name":"a","hex":"#000000","role":"background"}],)"
                               R"("fonts":[{"role":"body","family":"x","weights":["400"],"source":"system"}],)"
                               R"("radius":null,"density":null,"mode":null})");
  EXPECT_TRUE(s.k.err_has("[presets] skipping " + (dir / "negative.json").string() + ": not a readable preset"));
  EXPECT_EQ(kf::str(after.find("presets")->as_array().at(1), "label"), "My paper");
  EXPECT_FALSE(fs::exists(dir / "neon.json"));
  EXPECT_TRUE(s.k.err_has("[presets] skipping " + (dir / "broken.json").string() + ": not a readable preset"));
}

TEST(StylingPresetsOnKivd, ApplyCopiesPaletteAndFontsAndRebuildsTheGuide) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"shop","title":"Shop"})").status, 200u);
  // The starting branding holds an old swatch to be replaced, and a name and an asset that the
  // preset does not carry and that must survive applying it.
  ASSERT_EQ(s.call("PUT", "/api/projects/shop/branding",
                   R"({"name":"Shop","tagline":"Buy","palette":[{"name":"Old","hex":"#000000"}],"assets":[{"kind":"logo","path":"l.svg"}]})")
                .status,
            200u);

  // The two refusals differ in status: an unknown preset is a bad request (400) and lists the
  // known ids, while an unknown project is not found (404).
  auto unknown = s.call("POST", "/api/projects/shop/preset", R"({"preset":"nope"})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(kf::str(unknown.json(), "error"), "no styling preset 'nope'. Known: neon, paper, pcb.");
  auto nobody = s.call("POST", "/api/projects/nobody/preset", R"({"preset":"paper"})");
  EXPECT_EQ(nobody.status, 404u);
  EXPECT_EQ(kf::str(nobody.json(), "error"), "no such project: nobody");

  auto applied = s.call("POST", "/api/projects/shop/preset", R"({"preset":"paper"})");
  ASSERT_EQ(applied.status, 200u) << applied.body;
  const json::Value a = applied.json();
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a.as_object().begin()->first, "guide");
  EXPECT_EQ(kf::member(a, "reopened").as_array().size(), 0u);
  // Six sections: the branding lists an asset.
  EXPECT_EQ(kf::member(kf::member(a, "guide"), "sections").as_array().size(), 6u);

  // Kept as a copy from right after the successful apply; the end of the test compares against it
  // to show that a refused preset changed nothing.
  const json::Value branding = kf::member(s.call("GET", "/api/projects/shop/branding").json(), "branding");
  // Index 1 is paper in the order neon, paper, pcb.
  const json::Value preset = s.call("GET", "/api/presets/styling").json().find("presets")->as_array().at(1);
  EXPECT_EQ(json::write(kf::member(branding, "palette")), json::write(kf::member(preset, "palette")));
  // Fonts are compared by number alone, whereas the palette above has to match as text.
  EXPECT_EQ(kf::member(branding, "fonts").as_array().size(), kf::member(preset, "fonts").as_array().size());
  EXPECT_EQ(kf::str(branding, "name"), "Shop");
  EXPECT_EQ(kf::member(branding, "assets").as_array().size(), 1u);

  // A preset whose swatch lacks its hash sign is refused; the branding stays.
  const fs::path dir = kf::str(s.call("GET", "/api/presets/styling").json(), "dir");
  auto broken = json::parse(rez::testing::read_file(dir / "pcb.json"));
  ASSERT_TRUE(broken);
  // The hex without its '#' is still a string, so the file goes on reading as a preset. The
  // refusal comes when it is applied: the error names the bad hex and does not say that the preset
  // is unknown.
  broken->as_object().find("palette")->as_array().at(0).as_object().set("hex", "071413");
  rez::testing::write_file(dir / "pcb.json", json::write(*broken));
  auto refused = s.call("POST", "/api/projects/shop/preset", R"({"preset":"pcb"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(kf::str(refused.json(), "error").find("has hex '071413'"), std::string::npos) << refused.body;
  // Compares the whole branding as text, so a partly applied preset, such as new fonts beside the
  // old palette, would be caught too.
  EXPECT_EQ(json::write(kf::member(s.call("GET", "/api/projects/shop/branding").json(), "branding")),
            json::write(branding));
}
