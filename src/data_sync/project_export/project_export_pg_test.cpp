// With a shared Postgres database the projects are its rows: a bundle is
// taken from the rows and goes into them, the same bundle a project folder
// gives, and an import that fails leaves no row behind.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "data_sync/project_export/project_export.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "files/file_storage/storage.hpp"
#include "project/collections/task_list_change.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"
#include "upgrade/bundle_rows/bundle_rows.hpp"

namespace pe = rez::project_export;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

// A project with tasks, an artifact, a record collection, its Files tab
// with the stored bytes and its check runs.
json::Value source_bundle() {
  return json::parse(
             R"({"version":4,"exportedAt":"2026-12-01T00:00:00Z",)"
             R"("project":{"meta":{"id":"p","title":"P"},"artifacts":[{"path":"notes/a.md"}]},)"
             R"("files":[{"path":"notes/a.md","text":"the notes\n"}],)"
             R"("tasks":{"tasks":[{"id":"t_a","title":"Write it","status":"todo","createdAt":"2026-12-01T00:00:00Z"},)"
             R"({"id":"t_b","title":"Test it","status":"done","createdAt":"2026-12-01T00:00:00Z"},)"
             R"({"id":"t_c","title":"Ship it","status":"todo","createdAt":"2026-12-01T00:00:00Z"}]},)"
             R"("records":{"bugs":{"records":[{"id":"r_1","title":"Crash","fields":{"sev":"high"},)"
             R"("createdAt":"2026-12-01T00:00:00Z","updatedAt":"2026-12-01T00:00:00Z"}]}},)"
             R"("filesTree":{"folders":[],"files":[{"id":"file_a","name":"a.bin","key":"","mime":"application/octet-stream",)"
             R"("bytes":3,"createdAt":"2026-12-01T00:00:00Z"}]},"fileBytes":{"file_a":"AAEC"},)"
             R"("checks":{"next":1,"runs":[]}})")
      .value();
}

// A value's text with every object's members in name order (the database
// keeps a document's members in an order of its own).
std::string sorted_text(const json::Value& v) {
  if (v.is_array()) {
    std::string out = "[";
    for (const auto& e : v.as_array()) out += sorted_text(e) + ",";
    return out + "]";
  }
  if (!v.is_object()) return json::write(v);
  std::map<std::string, std::string> members;
  for (const auto& [k, m] : v.as_object()) members[k] = sorted_text(m);
  std::string out = "{";
  for (const auto& [k, m] : members) out += k + ":" + m + ",";
  return out + "}";
}

// The bundle without what differs between two writes of one project: its
// moment of export, what the store stamps on an item as it writes it (the
// clock, the rank, the write time, the record file's form and defaults),
// and the ids and clocks of the changelog's lines.
std::string comparable(json::Value bundle) {
  json::Object& o = bundle.as_object();
  o.erase("exportedAt");
  const auto unstamp = [](json::Value& item, std::initializer_list<const char*> keys) {
    for (const char* k : keys) item.as_object().erase(k);
  };
  if (json::Value* tasks = o.find("tasks"))
    for (auto& t : tasks->as_object().find("tasks")->as_array()) unstamp(t, {"hlc", "rank", "updatedAt"});
  if (json::Value* records = o.find("records"))
    for (auto& [name, col] : records->as_object())
      for (auto& r : col.as_object().find("records")->as_array()) unstamp(r, {"hlc", "rank", "kind", "origin", "file"});
  if (json::Value* other = o.find("other"))
    for (auto& f : other->as_array()) {
      if (!f.find("path")->as_string().starts_with("log/changelog-")) continue;
      std::string lines;
      std::istringstream in(f.find("text")->as_string());
      for (std::string line; std::getline(in, line);) {
        json::Value e = json::parse(line).value();
        lines += e.find("tool")->as_string() + " " + sorted_text(*e.find("args")) + "\n";
      }
      f.as_object().set("text", json::Value(lines));
    }
  return sorted_text(bundle);
}

std::vector<std::string> task_titles(const fs::path& root, const std::string& id) {
  std::vector<std::string> out;
  auto list = rez::tasks::load(root, id);
  EXPECT_TRUE(list) << (list ? "" : list.error());
  if (list)
    for (const auto& t : list->tasks) out.push_back(t.title);
  return out;
}

// The stored files kept in a folder of their own.
struct Storage {
  rez::testing::TempDir dir;
  Storage() {
    auto local = rez::file_storage::open_local(dir.path());
    EXPECT_TRUE(local) << local.error().message;
    if (local) rez::file_storage::install(std::move(*local));
  }
};

struct Connected {
  Storage storage;
  rez::testing::PgCluster pg;
  Connected() {
    auto connected = rez::db::connect(pg.url());
    EXPECT_TRUE(connected) << connected.error().message;
    EXPECT_TRUE(rez::db::bootstrap_shared());
    pe::set_database_projects(rez::bundle_rows::hooks());
  }
  ~Connected() {
    pe::set_database_projects({});
    rez::db::disconnect();
  }
  std::string count(const std::string& table, const std::string& where) const {
    std::string n = pg.sql("select count(*) from rez." + table + " where " + where + ";");
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
    return n;
  }
};

}  // namespace

TEST(ProjectBundleWithADatabase, TravelsThroughTheRowsAsThroughAFolder) {
  Storage storage;
  // A project's bundle, and the same bundle imported into a folder and
  // taken out again: what its import answers, what it exports.
  rez::testing::TempDir first_root, files_root;
  ASSERT_TRUE(pe::import_bundle(first_root.path(), source_bundle(), std::nullopt));
  auto bundle = pe::export_bundle(first_root.path(), "p");
  ASSERT_TRUE(bundle) << bundle.error().message;
  auto in_files = pe::import_bundle(files_root.path(), *bundle, std::nullopt);
  ASSERT_TRUE(in_files) << in_files.error().message;
  auto from_files = pe::export_bundle(files_root.path(), "p");
  ASSERT_TRUE(from_files) << from_files.error().message;

  Connected db;
  rez::testing::TempDir root;
  auto in = pe::import_bundle(root.path(), *bundle, std::nullopt);
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->id, "p");
  EXPECT_EQ(in->warnings, in_files->warnings);
  // The project is rows: no folder, nothing staged.
  EXPECT_FALSE(fs::exists(root.path() / "p"));
  EXPECT_TRUE(!fs::exists(root.path() / ".rez/staging") || fs::is_empty(root.path() / ".rez/staging"));
  auto listed = rez::projects::list(root.path());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "p");
  auto got = rez::project::get(root.path(), "p");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->meta.title, "P");
  EXPECT_EQ(task_titles(root.path(), "p"), (std::vector<std::string>{"Write it", "Test it", "Ship it"}));
  EXPECT_NE(db.count("changelog", "project_id = 'p' and entry->>'tool' = 'project_import'"), "0");

  // Out of the rows: the bundle the folder gave.
  auto from_rows = pe::export_bundle(root.path(), "p");
  ASSERT_TRUE(from_rows) << from_rows.error().message;
  EXPECT_EQ(comparable(*from_rows), comparable(*from_files));
  EXPECT_EQ(json::write(*from_rows->find("fileBytes")), R"({"file_a":"AAEC"})");
  auto text = pe::export_bundle_text(root.path(), "p");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(comparable(json::parse(*text).value()), comparable(*from_files));
  EXPECT_TRUE(!fs::exists(root.path() / ".rez/staging") || fs::is_empty(root.path() / ".rez/staging"));

  // Under a new id, and never over a project the rows hold.
  auto again = pe::import_bundle(root.path(), *from_rows, std::string("p"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "project 'p' already exists — import under a different id");
  auto copy = pe::import_bundle(root.path(), *from_rows, std::string("p2"));
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(task_titles(root.path(), "p2"), task_titles(root.path(), "p"));
  auto missing = pe::export_bundle(root.path(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such project: nope");
}

TEST(ProjectBundleWithADatabase, AFailedImportLeavesNoRow) {
  Connected db;
  rez::testing::TempDir root;
  // The database refuses the task list, written after the project's row.
  db.pg.sql(
      "create function rez.refuse() returns trigger language plpgsql as $$ begin raise exception 'no tasks today'; end $$;"
      "create trigger refuse before insert or update on rez.tasks_v2 for each row execute function rez.refuse();");
  auto in = pe::import_bundle(root.path(), source_bundle(), std::string("p3"));
  ASSERT_FALSE(in);
  EXPECT_NE(in.error().message.find("no tasks today"), std::string::npos) << in.error().message;
  for (const char* table : {"projects", "artifacts", "records", "changelog"})
    EXPECT_EQ(db.count(table, std::string(table) == "projects" ? "id = 'p3'" : "project_id = 'p3'"), "0") << table;
  EXPECT_FALSE(fs::exists(root.path() / "p3"));
  EXPECT_TRUE(!fs::exists(root.path() / ".rez/staging") || fs::is_empty(root.path() / ".rez/staging"));
  auto there = rez::project::exists(root.path(), "p3");
  ASSERT_TRUE(there);
  EXPECT_FALSE(*there);
  // Once the database takes it, the same import goes in whole.
  db.pg.sql("drop trigger refuse on rez.tasks_v2;");
  auto retried = pe::import_bundle(root.path(), source_bundle(), std::string("p3"));
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(task_titles(root.path(), "p3").size(), 3u);
}

// A file a folder would keep and the rows have no place for is said, never
// dropped without a word, and so is a row no folder can hold.
TEST(ProjectBundleWithADatabase, WhatTheRowsCannotKeepIsSaid) {
  Connected db;
  rez::testing::TempDir root;
  json::Value bundle = source_bundle();
  bundle.as_object().set("other", json::parse(R"([{"path":"boards/plan.json","text":"{}"},{"path":"notes.txt","text":"n"},)"
                                              R"({"path":"docs/extra/x.md","text":"x"},{"path":"state.json","text":"{}"}])")
                                      .value());
  auto in = pe::import_bundle(root.path(), bundle, std::string("p"));
  ASSERT_TRUE(in) << in.error().message;
  const std::string tail =
      ": not kept — the shared database has no place for it (a project folder keeps it: move the projects to files "
      "first, POST /api/migrate/pg-to-files)";
  EXPECT_EQ(in->warnings, (std::vector<std::string>{"boards/" + tail, "docs/extra/" + tail, "notes.txt" + tail}));
  EXPECT_EQ(db.count("changelog", "project_id = 'p' and jsonb_array_length(entry->'args'->'warnings') = 3"), "1");
  // Out of the rows, a row no folder can hold is said as well.
  db.pg.sql("insert into rez.artifacts (project_id, path, body) values ('p', '../out.md', 'x');");
  auto out = pe::export_bundle(root.path(), "p");
  ASSERT_TRUE(out) << out.error().message;
  std::vector<std::string> warned;
  for (const auto& w : out->find("warnings")->as_array()) warned.push_back(w.as_string());
  EXPECT_EQ(warned, std::vector<std::string>{"the artifact '../out.md' is not a path a project folder can hold and was left"});
}
