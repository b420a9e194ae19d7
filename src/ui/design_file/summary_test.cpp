// The design summary of real texts: sets and their counts, component and
// page rows, mockups with their pages, devices, sets and trees, and the
// read and seed of a real code folder.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "store/digest/digest.hpp"
#include "ui/design_file/design_file.hpp"

namespace rez::design_file {
namespace {

namespace fs = std::filesystem;

// A missing key gives a marker that is not JSON, so a test can tell it from a null member.
std::string summary_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? json::write(*v) : "<none>";
}

TEST(DesignSummary, SetsComponentsPagesAndMockups) {
  const std::string text =
      "---\nkind: design\nlibrary: [web, ios]\n---\n"
      "\n"
      "<ComponentRef of=\"web/Button\" story=\"Primary\" />\n"
      "<ComponentRef of=\"web/Card\" note=\"cards\" />\n"
      "<ComponentRef of=\"docs/Tip\" />\n"
      "<ComponentRef />\n"
      "\n"
      "<Page id=\"home\" title=\"Home\" device=\"tablet\" />\n"
      "<Page id=\"home\" title=\"Again\" />\n"
      "<Page id=\"plain\" title=\"Plain\" route=\"/p\" />\n"
      "\n"
      "<Mockup id=\"m1\" page=\"home\">\n"
      "  <Button label=\"Start\" size={2} tags={['a', 'b']} rows={data.x} />\n"
      "  <Page id=\"inner\" />\n"
      "</Mockup>\n"
      "\n"
      "<Mockup id=\"m2\" page=\"plain\" set=\"ios\" />\n"
      "\n"
      "<Mockup id=\"m3\" page=\"nowhere\" device=\"mobile\" />\n";
  const json::Object s = summary(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  // The object keeps insertion order, so this pins the order of the members too.
  EXPECT_EQ(keys, (std::vector<std::string>{"frontmatter", "library", "sets", "components", "pages", "mockups", "problems"}));
  EXPECT_EQ(summary_member(s, "library"), R"(["web","ios"])");
  // The bare ComponentRef has a row below but no set, so four references add up to three. docs is
  // not in the library and comes last.
  EXPECT_EQ(summary_member(s, "sets"), R"([{"id":"web","components":2},{"id":"ios","components":0},{"id":"docs","components":1}])");
  EXPECT_EQ(summary_member(s, "components"),
            R"([{"of":"web/Button","set":"web","name":"Button","story":"Primary","note":null,"line":6},)"
            R"({"of":"web/Card","set":"web","name":"Card","story":null,"note":"cards","line":7},)"
            R"({"of":"docs/Tip","set":"docs","name":"Tip","story":null,"note":null,"line":8},)"
            R"({"of":"","set":"","name":"","story":null,"note":null,"line":9}])");
  // Two pages share the id home: m1 goes to the first and the second stays empty. m3 names no
  // known page and is listed nowhere, and the Page inside m1 gives no row.
  EXPECT_EQ(summary_member(s, "pages"),
            R"([{"id":"home","title":"Home","route":null,"device":"tablet","line":11,"mockups":["m1"]},)"
            R"({"id":"home","title":"Again","route":null,"device":null,"line":12,"mockups":[]},)"
            R"({"id":"plain","title":"Plain","route":"/p","device":null,"line":13,"mockups":["m2"]}])");
  // Each mockup finds its device another way: m1 from its page, m2 from the default because its
  // page has none, m3 from its own attribute. rows holds an expression that is no literal and is
  // missing from the props.
  EXPECT_EQ(summary_member(s, "mockups"),
            R"([{"id":"m1","page":"home","device":"tablet","set":"web","line":15,"tree":[)"
            R"({"tag":"Button","props":{"label":"Start","size":2,"tags":["a","b"]},"children":[],"line":16},)"
            R"({"tag":"Page","props":{"id":"inner"},"children":[],"line":17}]},)"
            R"({"id":"m2","page":"plain","device":"desktop","set":"ios","line":20,"tree":[]},)"
            R"({"id":"m3","page":"nowhere","device":"mobile","set":"web","line":22,"tree":[]}])");
}

// Only the paragraph survives in the tree, its line break and runs of spaces squashed; the heading
// and the list vanish. Without a page or a library the mockup falls back to desktop and web.
TEST(DesignSummary, NoFrontMatterAndTreesOfText) {
  const std::string text =
      "<Mockup id=\"m\">\n"
      "  # A heading\n"
      "\n"
      "  Some   words\n"
      "  on two lines\n"
      "\n"
      "  - a list\n"
      "</Mockup>\n";
  const json::Object s = summary(text);
  EXPECT_EQ(summary_member(s, "frontmatter"), "{}");
  EXPECT_EQ(summary_member(s, "library"), "[]");
  EXPECT_EQ(summary_member(s, "sets"), "[]");
  EXPECT_EQ(summary_member(s, "mockups"),
            R"([{"id":"m","page":null,"device":"desktop","set":"web","line":1,"tree":[{"text":"Some words on two lines"}]}])");
}

// Of 20 nested boxes the ones at depth 0 to 16 are kept, and the children of the 17th are empty.
TEST(DesignSummary, DeepTreesStopAtSixteen) {
  std::string text = "<Mockup id=\"m\">\n";
  for (int i = 0; i < 20; ++i) text += "<Box>\n";
  for (int i = 0; i < 20; ++i) text += "</Box>\n";
  text += "</Mockup>\n";
  const json::Object s = summary(text);
  const json::Value* tree = s.find("mockups")->as_array()[0].find("tree");
  int depth = 0;
  for (const json::Value* at = tree; at && !at->as_array().empty(); at = at->as_array()[0].find("children")) ++depth;
  EXPECT_EQ(depth, 17);
}

// Only the shape is checked: nesting this deep must neither exhaust the stack nor lose a member,
// whatever the lists hold.
TEST(DesignSummary, HostileNestingStillGivesTheObject) {
  std::string quotes(5000 * 2, ' ');
  for (std::size_t i = 0; i < quotes.size(); i += 2) quotes[i] = '>';
  std::string tags;
  for (int i = 0; i < 10000; ++i) tags += "<A>";
  std::string mockups = "<Mockup id=\"m\">\n";
  // None of these tags is closed, nor is the mockup around them.
  for (int i = 0; i < 3000; ++i) mockups += "<B>";
  for (const std::string& text : {quotes + "x\n", tags + "\n", mockups, std::string(30000, '['), std::string(100000, '{')}) {
    const json::Object s = summary(text);
    EXPECT_EQ(s.size(), 7u);
    EXPECT_TRUE(s.find("problems")->is_array());
  }
}

void put_summary_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(DesignReadAndSeed, AFolderWithoutThenWithItsDesignFile) {
  testing::TempDir t;
  const fs::path code = t.path();
  EXPECT_EQ(json::write(json::Value(read_design(code))),
            R"({"exists":false,"problems":[],"path":"docs/design/design.mdx","duplicates":[]})");
  auto seeded = seed_design(code, project::Project{});
  ASSERT_TRUE(std::holds_alternative<SeedAnswer>(seeded));
  const SeedAnswer& a = std::get<SeedAnswer>(seeded);
  std::ifstream in(code / kDesignPath, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), {}};
  // Both calls get an equal default project, so the file must match the text byte for byte; bytes
  // and hash below describe that same text.
  EXPECT_EQ(written, seed_text(project::Project{}));
  EXPECT_EQ(a.bytes, written.size());
  EXPECT_EQ(a.hash, store::digest::sha256_hex(written));
  EXPECT_TRUE(a.problems.empty());

  auto again = seed_design(code, project::Project{});
  ASSERT_TRUE(std::holds_alternative<SeedRefusal>(again));
  EXPECT_EQ(std::get<SeedRefusal>(again).status, 409);
  EXPECT_EQ(json::write(json::Value(std::get<SeedRefusal>(again).body)),
            R"({"error":"exists","path":"docs/design/design.mdx","message":"docs/design/design.mdx exists already"})");

  const json::Object read = read_design(code);
  EXPECT_EQ(summary_member(read, "exists"), "true");
  EXPECT_EQ(summary_member(read, "library"), R"(["web"])");
  // The ComponentRef in the template sits inside a comment, so web counts 0.
  EXPECT_EQ(summary_member(read, "sets"), R"([{"id":"web","components":0}])");
  EXPECT_EQ(summary_member(read, "hash"), "\"" + a.hash + "\"");
  std::vector<std::string> keys;
  for (const auto& [k, v] : read) keys.push_back(k);
  // The summary's seven members come first and the read adds four after them.
  EXPECT_EQ(keys, (std::vector<std::string>{"frontmatter", "library", "sets", "components", "pages", "mockups",
                                            "problems", "exists", "hash", "path", "duplicates"}));
}

TEST(DesignReadAndSeed, NotTextTooLargeAFolderAndADuplicate) {
  const std::string size =
      R"({"exists":true,"problems":[{"line":1,"col":1,"rule":"size","message":"the design file is not text or is too large to read"}],"path":"docs/design/design.mdx","duplicates":[]})";
  {
    testing::TempDir t;
    // The length is given because the bytes hold a NUL, where a plain C string would end. Three
    // dashes and the NUL make 4.
    put_summary_file(t.path() / kDesignPath, std::string("---\0", 4));
    EXPECT_EQ(json::write(json::Value(read_design(t.path()))), size);
    // Replaces the file with 3,000,000 letters: text this time, but too large, and the answer is
    // the same.
    put_summary_file(t.path() / kDesignPath, std::string(3000000, 'a'));
    EXPECT_EQ(json::write(json::Value(read_design(t.path()))), size);
  }
  {
    testing::TempDir t;
    // A folder stands where the file should: the read says there is no design file, yet the seed
    // refuses with 409.
    fs::create_directories(t.path() / kDesignPath);
    EXPECT_EQ(json::write(json::Value(read_design(t.path()))),
              R"({"exists":false,"problems":[],"path":"docs/design/design.mdx","duplicates":[]})");
    auto seeded = seed_design(t.path(), project::Project{});
    ASSERT_TRUE(std::holds_alternative<SeedRefusal>(seeded));
    EXPECT_EQ(std::get<SeedRefusal>(seeded).status, 409);
  }
  {
    testing::TempDir t;
    // Written in the opposite order to the list expected below, which is sorted; its first entry
    // is also the path.
    put_summary_file(t.path() / "notes/d.mdx", "---\nkind: design\n---\n");
    put_summary_file(t.path() / "a.mdx", "---\nkind: design\n---\n");
    auto seeded = seed_design(t.path(), project::Project{});
    ASSERT_TRUE(std::holds_alternative<SeedRefusal>(seeded));
    EXPECT_EQ(json::write(json::Value(std::get<SeedRefusal>(seeded).body)),
              R"({"error":"duplicate","path":"a.mdx","duplicates":["a.mdx","notes/d.mdx"],"message":"this project already has a design file at a.mdx; a project has one, at docs/design/design.mdx. Move it there, or remove it."})");
    // The refusal comes before any folder is made.
    EXPECT_FALSE(fs::exists(t.path() / "docs"));
  }
}

}  // namespace
}  // namespace rez::design_file
