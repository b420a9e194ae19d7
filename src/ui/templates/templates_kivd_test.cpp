// The template catalogue routes on the real program, with fixture templates
// in REZ_TEMPLATES: the stack filters and their refusals, the detail, the
// export and its text cap.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::templates {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using rez::testing::write_file;

// The demo template of the checks: pnpm, placeholders in its code, a brand
// file with both markers and a stack block with `ui: [mui]`.
void write_demo(const fs::path& dir) {
  write_file(dir / "template.json",
             R"({"id":"demo","label":"Demo","summary":"A demo","version":"1.0.0","packageManager":"pnpm",)"
             R"("theme":{"brandFile":"src/styles/brand.css"},"stack":{"ui":["mui"]}})");
  write_file(dir / "bundle.json", R"({"version":4,"project":{"id":"__rez_name__","title":"__rez_title__"}})");
  write_file(dir / "repo" / "README.md", "# __rez_title__\n\n__rez_name__\n");
  write_file(dir / "repo" / "package.json", R"({"name":"__rez_pkg__"})");
  write_file(dir / "repo" / "src" / "styles" / "brand.css",
             "body{}\n/* @rez:brand:start */\n/* @rez:brand:end */\n");
}

std::string listed_ids(const json::Value& list) {
  std::string out;
  for (const auto& t : kf::member(list, "templates").as_array()) out += kf::str(t, "id") + " ";
  return out;
}

TEST(TemplatesKivd, CatalogueFiltersDetailAndExport) {
  rez::testing::TempDir tpl;
  write_demo(tpl.path() / "demo");
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}, {"REZ_TEMPLATES", tpl.path().string()}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto color = s.call("GET", "/api/templates?color=red");
  EXPECT_EQ(color.status, 400u);
  EXPECT_EQ(color.body,
            R"x({"error":"'color' is not a stack axis (category, framework, router, api, orm, db, ui, state, auth, forms)"})x");
  auto empty = s.call("GET", "/api/templates?ui=");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_TRUE(kf::str(empty.json(), "error").starts_with("ui: '' is not a value of this axis (")) << empty.body;
  EXPECT_EQ(listed_ids(s.call("GET", "/api/templates?ui=mui").json()), "demo ");
  EXPECT_EQ(listed_ids(s.call("GET", "/api/templates?ui=antd").json()), "");

  auto all = s.call("GET", "/api/templates");
  ASSERT_EQ(all.status, 200u) << all.body;
  json::Value doc = all.json();
  EXPECT_EQ(listed_ids(doc), "plain-starter web-starter demo ");
  EXPECT_EQ(kf::str(doc, "userPath"), tpl.path().string());
  EXPECT_EQ(json::write(kf::member(doc, "builder")), R"({"listed":false})");
  EXPECT_EQ(doc.find("warning"), nullptr);

  write_file(tpl.path() / "bad" / "template.json", R"({"id":"bad",)");
  auto warned = s.call("GET", "/api/templates");
  ASSERT_EQ(warned.status, 200u);
  EXPECT_TRUE(kf::str(warned.json(), "warning").starts_with((tpl.path() / "bad").string() + ": template.json: "))
      << warned.body;
  EXPECT_EQ(listed_ids(warned.json()), "plain-starter web-starter demo ");

  auto nope = s.call("GET", "/api/templates/nope");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(nope.body, R"({"error":"no such template: nope"})");
  auto demo = s.call("GET", "/api/templates/demo");
  ASSERT_EQ(demo.status, 200u) << demo.body;
  EXPECT_EQ(kf::str(kf::member(demo.json(), "template"), "id"), "demo");

  auto exported = s.call("POST", "/api/templates/demo/export");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  std::string paths;
  for (const auto& f : kf::member(exported.json(), "files").as_array()) paths += kf::str(f, "path") + " ";
  EXPECT_EQ(paths, "template.json repo/README.md repo/package.json repo/src/styles/brand.css ");
  EXPECT_EQ(kf::str(kf::member(exported.json(), "manifest"), "id"), "demo");

  // The cap counts the manifest's text and every text file: exactly 8 MiB
  // exports, one byte more is refused.
  fs::path big = tpl.path() / "big";
  write_file(big / "template.json", R"({"id":"big","label":"Big","summary":"Big"})");
  auto small = s.call("POST", "/api/templates/big/export");
  ASSERT_EQ(small.status, 200u) << small.body;
  std::size_t manifest = kf::str(kf::member(small.json(), "files").as_array()[0], "text").size();
  write_file(big / "repo" / "fill.txt", std::string(8388608 - manifest, 'x'));
  EXPECT_EQ(s.call("POST", "/api/templates/big/export").status, 200u);
  write_file(big / "repo" / "fill.txt", std::string(8388608 - manifest + 1, 'x'));
  auto over = s.call("POST", "/api/templates/big/export");
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, R"({"error":"template 'big' export exceeds the 8MB text cap"})");
}

}  // namespace
}  // namespace rez::templates
