// Canvases on the real program: create, list, read with the document,
// update with the hash and the lock, export, render and delete; and the
// store's own rules (ids, slugs, shape counts, the render page's escaping).
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "ui/canvas/store.hpp"

namespace rez::canvas {
namespace {

namespace kf = rez::kivd_fixture;

TEST(CanvasStore, IdsSlugsShapesAndThePage) {
  EXPECT_EQ(check_id(std::string(81, 'a')), "a canvas id must be 1-80 characters, got 81");
  EXPECT_EQ(check_id("Board"), "canvas id 'Board' must start with a lowercase letter or a digit");
  EXPECT_EQ(check_id("a.b"), "canvas id 'a.b' may only contain lowercase letters, digits, '-' and '_'");
  EXPECT_EQ(check_id("-x"), "canvas id '-x' must start with a lowercase letter or a digit");
  EXPECT_EQ(slug("  Team Plan: Q3 / 2025 "), "team-plan-q3-2025");
  EXPECT_EQ(slug("***"), "canvas");
  EXPECT_EQ(slug("Ünïcode"), "n-code");
  EXPECT_EQ(slug(std::string(60, 'a')).size(), 48u);
  auto doc = json::parse(R"({"type":"excalidraw","elements":[{"type":"rectangle","id":"r"},
    {"type":"text","containerId":"r","text":"</script>"},{"type":"text","containerId":null},
    {"type":"ellipse","isDeleted":true}]})");
  EXPECT_EQ(shape_count(*doc), 2u);
  const std::string page = render_page(*doc);
  EXPECT_EQ(page.find("</script>\""), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script>"), std::string::npos);
  EXPECT_NE(render_page(*json::parse(R"({"type":"tldraw"})")).find("\"elements\":[]"), std::string::npos);

  testing::TempDir dir;
  testing::write_file(dir / "a.json", R"({"id":"other","title":"A","createdAt":"1","updatedAt":"2"})");
  testing::write_file(dir / "b.json", R"({"id":"b","title":"B","createdAt":"1","updatedAt":"3"})");
  testing::write_file(dir / "x.JSON", R"({"id":"x","title":"X","createdAt":"1","updatedAt":"1"})");
  testing::write_file(dir / "a.excalidraw.json", "{}");
  testing::write_file(dir / "notes.txt", "");
  std::string order;
  for (const auto& s : list_sidecars(dir.path())) order += s.id + " ";
  EXPECT_EQ(order, "b a x ");
  std::filesystem::create_symlink(dir / "b.json", dir / "l.json");
  EXPECT_EQ(read_sidecar(dir.path(), "l").error(), "canvases/l.json is not a regular file — a canvas sidecar is never a symlink");
}

TEST(CanvasKivd, TheRoutes) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  EXPECT_EQ(s.call("POST", "/api/projects/p1/canvases", "{}").body, R"({"error":"title is required"})");
  auto made = s.call("POST", "/api/projects/p1/canvases", R"({"title":"Team Plan"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const json::Value m = made.json();
  const std::string cid = kf::str(kf::member(m, "canvas"), "id");
  EXPECT_TRUE(cid.starts_with("team-plan-")) << cid;
  const std::string base = "/api/projects/p1/canvases/" + cid;
  EXPECT_EQ(kf::member(s.call("GET", "/api/projects/p1/canvases").json(), "canvases").as_array().size(), 1u);
  auto read = s.call("GET", base + "?document=1").json();
  EXPECT_EQ(kf::str(read, "hash"), kf::str(m, "hash"));

  const std::string scene = R"({"type":"excalidraw","elements":[{"type":"rectangle"}],"appState":{},"files":{}})";
  EXPECT_EQ(s.call("PUT", base, R"({"document":{"type":"tldraw"}})").status, 400u);
  auto stale = s.call("PUT", base, R"({"document":)" + scene + R"(,"ifHash":"0000000000000000"})");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(kf::str(stale.json(), "error"), "the canvas changed on disk since you read it");
  auto put = s.call("PUT", base, R"({"document":)" + scene + R"(,"ifHash":")" + kf::str(m, "hash") + R"("})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_NE(kf::str(put.json(), "hash"), kf::str(m, "hash"));

  ASSERT_EQ(s.call("POST", base + "/lock", R"({"locked":true})").status, 200u);
  auto locked = s.call("PUT", base, R"({"title":"New"})");
  EXPECT_EQ(locked.status, 409u);
  EXPECT_EQ(kf::str(locked.json(), "error"), "this canvas is locked — pass unlock:true to edit it");
  EXPECT_EQ(s.call("DELETE", base).status, 409u);

  EXPECT_EQ(s.call("GET", base + "/export.png").status, 404u);
  auto render = s.call("GET", base + "/render");
  ASSERT_EQ(render.status, 200u);
  EXPECT_NE(render.body.find("canvas-render"), std::string::npos);
  EXPECT_NE(render.body.find("rectangle"), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/projects/p1/canvases/nope").status, 404u);
  EXPECT_EQ(s.call("GET", "/api/projects/p1/canvases/Bad").status, 400u);
  // `unlock` and `document` are text: any value decodes, and only "1",
  // "yes" and "true" as written count as set; a repeated key is refused
  // before anything is looked at.
  for (const char* not_set : {"on", "TRUE", "2", "%20yes", ""}) {
    auto kept = s.call("DELETE", base + "?unlock=" + not_set);
    EXPECT_EQ(kept.status, 409u) << not_set << " " << kept.body;
    EXPECT_EQ(kf::member(s.call("GET", base + "?document=" + not_set).json(), "document").is_null(), true) << not_set;
  }
  for (const char* set : {"yes", "true"})
    EXPECT_TRUE(kf::member(s.call("GET", base + "?document=" + set).json(), "document").is_object()) << set;
  auto twice = s.call("DELETE", base + "?unlock=1&unlock=1");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `unlock`");
  EXPECT_EQ(twice.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.call("DELETE", base + "?force=1").status, 409u);  // force never gets past a lock
  EXPECT_EQ(s.call("DELETE", base + "?unlock=1").status, 204u);
  EXPECT_FALSE(std::filesystem::exists(s.home.root() / "p1/canvases" / (cid + ".json")));
}

}  // namespace
}  // namespace rez::canvas
