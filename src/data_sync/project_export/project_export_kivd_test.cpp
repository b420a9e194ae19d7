// A project out as one bundle and back in under a new id on the real
// program: its tasks, its Files tab with the stored bytes, its other files;
// an id that exists and a path that leaves the project are refused, and a
// refused import leaves nothing behind.
#include <gtest/gtest.h>

#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

std::string task_text(const std::string& id, const std::string& title) {
  return "---\nid: " + id + "\ntitle: " + title + "\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n";
}

std::vector<std::string> titles(const kf::Served& s, const std::string& project) {
  std::vector<std::string> out;
  const fs::path dir = s.home.root() / project / "tasks";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string text = rez::testing::read_file(e.path());
    const auto at = text.find("title: ");
    if (at != std::string::npos) out.push_back(text.substr(at + 7, text.find('\n', at) - at - 7));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The files of the project's folders, by their path in the project.
std::map<std::string, std::string> files_in(const fs::path& project, std::initializer_list<const char*> dirs) {
  std::map<std::string, std::string> out;
  for (const char* dir : dirs)
    for (const auto& e : fs::directory_iterator(project / dir))
      out[fs::relative(e.path(), project).string()] = rez::testing::read_file(e.path());
  return out;
}

bool staging_empty(const kf::Served& s) {
  std::error_code ec;
  const fs::path st = s.home.root() / ".rez/staging";
  return !fs::exists(st, ec) || fs::is_empty(st, ec);
}

}  // namespace

TEST(ProjectBundleOnKivd, ExportedThenImportedUnderANewIdAndNeverOverAnything) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);
  const fs::path R = s.home.root();
  rez::testing::write_file(R / "p/tasks/t1.md", task_text("t1", "First"));
  rez::testing::write_file(R / "p/tasks/t2.md", task_text("t2", "Second"));
  rez::testing::write_file(R / "p/tasks/t3.md", task_text("t3", "Third"));
  std::string binary("\x00\xff\x10 bytes", 9);
  auto up = kf::request(s.port, "POST", "/api/projects/p/files?name=logo.bin", "127.0.0.1",
                        {{"x-rez-token", kf::kToken}}, binary, "application/octet-stream");
  ASSERT_TRUE(up && up->status == 200u) << (up ? up->body : "");
  const std::string file_id = kf::str(kf::member(up->json(), "file"), "id");

  kf::Answer ex = s.call("GET", "/api/projects/p/export");
  ASSERT_EQ(ex.status, 200u) << ex.body;
  const json::Value bundle = ex.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : bundle.as_object()) keys.push_back(k);
  // The bundle's own order; the workspace knows the project's type (coding),
  // so its definition travels between the project and its files.
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"version", "exportedAt", "project", "projectType", "files"}));
  EXPECT_EQ(kf::str(kf::member(bundle, "projectType"), "id"), "coding");
  const std::vector<std::string> order = {"version", "exportedAt", "project", "projectType", "files", "assets",
                                          "tasks", "scope", "prd", "comments", "attachments", "filesTree",
                                          "fileBytes", "podcasts", "services", "memory", "records",
                                          "outlineEdges", "brainstorm", "handoffs", "checks", "other", "blobs",
                                          "warnings"};
  std::size_t at = 0;
  for (const auto& k : keys) {
    while (at < order.size() && order[at] != k) ++at;
    EXPECT_LT(at, order.size()) << k << " is out of the bundle's order";
  }
  EXPECT_EQ(kf::num(bundle, "version"), 4);
  EXPECT_TRUE(kf::member(bundle, "fileBytes").is_object());
  EXPECT_EQ(bundle.as_object().find("recipe"), nullptr);

  const std::string body = R"({"bundle":)" + json::write(bundle) + R"(,"asId":"p2"})";
  kf::Answer im = s.call("POST", "/api/import", body);
  ASSERT_EQ(im.status, 200u) << im.body;
  EXPECT_EQ(kf::str(im.json(), "id"), "p2");
  EXPECT_EQ(titles(s, "p2"), (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_EQ(titles(s, "p2"), titles(s, "p"));
  // The Files tab came along with its bytes under the new project's key.
  kf::Answer back = s.call("GET", "/api/projects/p2/files/" + file_id + "/content");
  ASSERT_EQ(back.status, 200u) << back.body;
  EXPECT_EQ(back.body, binary);
  auto doc = json::parse(rez::testing::read_file(R / "p2/project.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(kf::str(kf::member(*doc, "meta"), "id"), "p2");
  auto marker = json::parse(rez::testing::read_file(R / "p2/rez.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(kf::str(*marker, "id"), "p2");
  EXPECT_EQ(s.call("GET", "/api/projects/p2/files").status, 200u);

  // Never over a project that is there.
  kf::Answer again = s.call("POST", "/api/import", body);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(kf::str(again.json(), "error"), "project 'p2' already exists — import under a different id");
  EXPECT_EQ(titles(s, "p2"), (std::vector<std::string>{"First", "Second", "Third"}));

  // A path that leaves the project: refused, nothing made, no staging left.
  json::Value bad = bundle;
  bad.as_object().set("files", json::parse(R"([{"path":"../../x","text":"x"}])").value());
  kf::Answer escape = s.call("POST", "/api/import", R"({"bundle":)" + json::write(bad) + R"(,"asId":"p3"})");
  EXPECT_EQ(escape.status, 400u);
  EXPECT_EQ(kf::str(escape.json(), "error"), "bundle file escapes the project root: ../../x");
  EXPECT_FALSE(fs::exists(R / "p3"));
  EXPECT_FALSE(fs::exists(R.parent_path() / "x"));
  EXPECT_TRUE(staging_empty(s));
  // A bad Base64 text late in the bundle: the same, nothing half made.
  json::Value bad64 = bundle;
  bad64.as_object().set("fileBytes", json::parse(R"({"file_x":"QU!D"})").value());
  kf::Answer b64 = s.call("POST", "/api/import", R"({"bundle":)" + json::write(bad64) + R"(,"asId":"p4"})");
  EXPECT_EQ(b64.status, 400u);
  EXPECT_EQ(kf::str(b64.json(), "error"), "invalid base64 character: !");
  EXPECT_FALSE(fs::exists(R / "p4"));
  EXPECT_TRUE(staging_empty(s));
  // A newer version is refused; a bad id is refused.
  json::Value v5 = bundle;
  v5.as_object().set("version", json::Value(std::uint64_t{5}));
  EXPECT_EQ(s.call("POST", "/api/import", R"({"bundle":)" + json::write(v5) + R"(,"asId":"p5"})").status, 400u);
  EXPECT_EQ(s.call("POST", "/api/import", R"({"bundle":)" + json::write(bundle) + R"(,"asId":"../up"})").status, 400u);
  EXPECT_EQ(s.call("GET", "/api/projects/nope/export").status, 404u);
}

// Record collections written by hand and through the service travel as
// typed documents and arrive as the same files, which the service then
// lists as the new project's records.
TEST(ProjectBundleOnKivd, RecordCollectionsArriveAsTheSameFiles) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);
  const fs::path R = s.home.root();
  kf::Answer made = s.call("POST", "/api/projects/p/c/adr", R"({"title":"Use SQLite","fields":{"status":"accepted"}})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string adr = kf::str(kf::member(made.json(), "record"), "id");
  const std::string by_hand = "---\nid: n1\nkind: notes\n# written by hand\ntitle: Remember\nfields: {}\n"
                              "owner: sam\ncreatedAt: 2026-12-01T00:00:00Z\n---\nThe body.\n";
  rez::testing::write_file(R / "p/records/notes/n1.md", by_hand);
  const auto files = files_in(R / "p", {"records/adr", "records/notes"});
  ASSERT_EQ(files.size(), 2u);

  kf::Answer ex = s.call("GET", "/api/projects/p/export");
  ASSERT_EQ(ex.status, 200u) << ex.body;
  const json::Value bundle = ex.json();
  const json::Value* records = bundle.find("records");
  ASSERT_TRUE(records && records->find("adr") && records->find("notes")) << ex.body;
  const json::Value& adrs = kf::member(*records->find("adr"), "records");
  const json::Value& notes = kf::member(*records->find("notes"), "records");
  ASSERT_TRUE(adrs.is_array() && adrs.as_array().size() == 1 && notes.is_array() && notes.as_array().size() == 1) << ex.body;
  EXPECT_EQ(kf::str(adrs.as_array()[0], "id"), adr);
  EXPECT_EQ(kf::str(notes.as_array()[0], "owner"), "sam");
  if (const json::Value* other = bundle.find("other"))
    for (const auto& f : other->as_array()) EXPECT_FALSE(kf::str(f, "path").starts_with("records/")) << kf::str(f, "path");

  kf::Answer im = s.call("POST", "/api/import", R"({"bundle":)" + json::write(bundle) + R"(,"asId":"p2"})");
  ASSERT_EQ(im.status, 200u) << im.body;
  for (const auto& [rel, text] : files) EXPECT_EQ(rez::testing::read_file(R / "p2" / rel), text) << rel;
  kf::Answer listed = s.call("GET", "/api/projects/p2/c/adr");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_NE(listed.body.find(adr), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("Use SQLite"), std::string::npos) << listed.body;

  // A record that does not read: refused with its sentence, nothing made.
  json::Value bad = bundle;
  bad.as_object().set("records", json::parse(R"({"adr":{"next":0,"records":[{"title":"no id"}]}})").value());
  kf::Answer refused = s.call("POST", "/api/import", R"({"bundle":)" + json::write(bad) + R"(,"asId":"p3"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(kf::str(refused.json(), "error"), "records adr: missing field `id`");
  EXPECT_FALSE(fs::exists(R / "p3"));
  EXPECT_TRUE(staging_empty(s));
}

// Tasks, scope cards and comments, written by hand and through the service,
// travel as typed documents, arrive as the same files, and the service
// reads them as the new project's (its memory notes travel too); a task document that does not read is
// refused before anything is made.
TEST(ProjectBundleOnKivd, TasksScopeAndCommentsArriveAsTheSameFiles) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);
  const fs::path R = s.home.root();
  rez::testing::write_file(R / "p/tasks/t1.md", task_text("t1", "First"));
  rez::testing::write_file(R / "p/tasks/t2.md", "---\nid: t2\n# from the kickoff\ntitle: Second\nstatus: todo\n"
                                                "createdAt: 2026-01-01T00:00:00Z\nowner: sam\n---\nThe body.\n");
  rez::testing::write_file(R / "p/docs/scope/sc_1.md", "---\nid: sc_1\ntitle: Login\nfacet: must\nstatus: open\n"
                                                       "createdAt: 2026-01-01T00:00:00Z\n---\n");
  auto posted = kf::request(s.port, "POST", "/api/projects/p/comments", "127.0.0.1",
                            {{"x-rez-token", kf::kToken}, {"x-rez-client", "ui"}}, R"({"target":"project","body":"Looks good"})");
  ASSERT_TRUE(posted && posted->status == 200u) << (posted ? posted->body : "");
  const auto files = files_in(R / "p", {"tasks", "docs/scope", "comments"});
  ASSERT_GE(files.size(), 4u);
  kf::Answer noted = s.call("POST", "/api/memory", R"({"title":"Deploy on Fridays","body":"Never.","scope":"p"})");
  ASSERT_EQ(noted.status, 200u) << noted.body;
  const std::string note = kf::str(noted.json(), "id");

  kf::Answer ex = s.call("GET", "/api/projects/p/export");
  ASSERT_EQ(ex.status, 200u) << ex.body;
  const json::Value bundle = ex.json();
  for (const auto& [key, list] : {std::pair{"tasks", "tasks"}, {"scope", "cards"}, {"comments", "comments"}}) {
    const json::Value* doc = bundle.find(key);
    ASSERT_TRUE(doc && doc->find(list) && doc->find(list)->is_array()) << key << " " << ex.body;
  }
  EXPECT_EQ(kf::member(bundle, "tasks").find("tasks")->as_array().size(), 2u);
  if (const json::Value* other = bundle.find("other"))
    for (const auto& f : other->as_array())
      for (const char* dir : {"tasks/", "docs/scope/sc_", "comments/"})
        EXPECT_FALSE(kf::str(f, "path").starts_with(dir)) << kf::str(f, "path");

  kf::Answer im = s.call("POST", "/api/import", R"({"bundle":)" + json::write(bundle) + R"(,"asId":"p2"})");
  ASSERT_EQ(im.status, 200u) << im.body;
  for (const auto& [rel, text] : files) EXPECT_EQ(rez::testing::read_file(R / "p2" / rel), text) << rel;
  kf::Answer tasks = s.call("GET", "/api/projects/p2/tasks");
  ASSERT_EQ(tasks.status, 200u) << tasks.body;
  EXPECT_NE(tasks.body.find("First"), std::string::npos) << tasks.body;
  EXPECT_NE(tasks.body.find("Second"), std::string::npos) << tasks.body;
  auto comments = kf::request(s.port, "GET", "/api/projects/p2/comments", "127.0.0.1",
                              {{"x-rez-token", kf::kToken}, {"x-rez-client", "ui"}}, "");
  ASSERT_TRUE(comments && comments->status == 200u);
  EXPECT_NE(comments->body.find("Looks good"), std::string::npos) << comments->body;
  // The note came along; one of that id is kept, so it stays the first project's.
  ASSERT_TRUE(bundle.find("memory") && bundle.find("memory")->is_array()) << ex.body;
  EXPECT_EQ(kf::str(bundle.find("memory")->as_array().at(0), "id"), note);
  EXPECT_EQ(kf::str(kf::member(s.call("GET", "/api/memory/" + note).json(), "memory"), "scope"), "p");

  json::Value bad = bundle;
  bad.as_object().set("tasks", json::parse(R"({"tasks":[{"id":"a","title":"A"},{"id":"a","title":"B"}]})").value());
  kf::Answer refused = s.call("POST", "/api/import", R"({"bundle":)" + json::write(bad) + R"(,"asId":"p3"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(kf::str(refused.json(), "error"), "tasks: the entry a is given twice");
  EXPECT_FALSE(fs::exists(R / "p3"));
  EXPECT_TRUE(staging_empty(s));
  // The check runs are read by their own store: a run without its fields is refused.
  json::Value runs = bundle;
  runs.as_object().set("checks", json::parse(R"({"next":1,"runs":[{"id":"chk_001"}]})").value());
  kf::Answer no_run = s.call("POST", "/api/import", R"({"bundle":)" + json::write(runs) + R"(,"asId":"p4"})");
  EXPECT_EQ(no_run.status, 400u);
  EXPECT_TRUE(kf::str(no_run.json(), "error").starts_with("checks: ")) << no_run.body;
  EXPECT_FALSE(fs::exists(R / "p4"));
  runs.as_object().set("checks", json::parse(R"({"next":0,"runs":[]})").value());
  kf::Answer empty = s.call("POST", "/api/import", R"({"bundle":)" + json::write(runs) + R"(,"asId":"p5"})");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  EXPECT_EQ(rez::testing::read_file(R / "p5/checks.json"), "{\n  \"next\": 0,\n  \"runs\": []\n}\n");
}
