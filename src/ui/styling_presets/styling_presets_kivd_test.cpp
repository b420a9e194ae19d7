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

std::vector<std::string> ids_of(const json::Value& answer) {
  std::vector<std::string> out;
  if (const json::Value* p = answer.find("presets"); p && p->is_array())
    for (const auto& e : p->as_array()) out.push_back(kf::str(e, "id"));
  return out;
}

}  // namespace

TEST(StylingPresetsOnKivd, SeedsOnceAndKeepsThePersonsChanges) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path dir = s.home.root() / "presets" / "styling";

  auto first = s.call("GET", "/api/presets/styling");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value j = first.json();
  EXPECT_EQ(ids_of(j), (std::vector<std::string>{"neon", "paper", "pcb"})) << first.body << s.k.err();
  EXPECT_EQ(kf::str(j, "dir"), dir.string());
  const json::Value& pcb = j.find("presets")->as_array().at(2);
  EXPECT_EQ(json::write(*pcb.find("palette")->as_array().begin()),
            R"({"name":"Board","hex":"#071413","role":"background"})");
  EXPECT_EQ(json::write(*pcb.find("fonts")->as_array().begin()),
            R"({"role":"display","family":"Space Grotesk","weights":["600","700"],"source":"fontsource"})");
  EXPECT_EQ(kf::num(pcb, "radius"), 8);
  EXPECT_EQ(kf::str(pcb, "mode"), "dark");

  // A removed preset stays removed; an edited one is listed as edited; a
  // file that is not a preset is passed over.
  fs::remove(dir / "neon.json");
  auto paper = json::parse(rez::testing::read_file(dir / "paper.json"));
  ASSERT_TRUE(paper);
  paper->as_object().set("label", "My paper");
  rez::testing::write_file(dir / "paper.json", json::write(*paper));
  rez::testing::write_file(dir / "broken.json", "{");
  const json::Value after = s.call("GET", "/api/presets/styling").json();
  EXPECT_EQ(ids_of(after), (std::vector<std::string>{"paper", "pcb"}));
  EXPECT_EQ(kf::str(after.find("presets")->as_array().at(0), "label"), "My paper");
  EXPECT_FALSE(fs::exists(dir / "neon.json"));
  EXPECT_TRUE(s.k.err_has("[presets] skipping " + (dir / "broken.json").string() + ": not a readable preset"));
}
