#include "v2/project/document.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/json/write.hpp"
#include "store/machine/machine.hpp"
#include "store/text/names.hpp"
#include "v2/project/store.hpp"

namespace rez::v2_project {
namespace {

namespace fs = std::filesystem;

project::Project named(const std::string& id) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = "T " + id;
  return p;
}

store::HandlePtr made(const rez::testing::TempDir& t, const project::Project& p) {
  auto h = store::projects::open_store(t.path(), p.meta.id);
  EXPECT_TRUE(h);
  auto ok = create_project_folder(**h, p);
  EXPECT_TRUE(ok) << ok.error().message;
  return *h;
}

json::Value on_disk(const rez::testing::TempDir& t, const std::string& id) {
  return *json::parse(rez::testing::read_file(t / (id + "/project.json")));
}

// A repository folder with a git configuration and HEAD written by hand.
fs::path fake_repo(const rez::testing::TempDir& t, const std::string& name, const std::string& config,
                   const std::string& head) {
  rez::testing::write_file(t / (name + "/.git/config"), config);
  rez::testing::write_file(t / (name + "/.git/HEAD"), head);
  return t / name;
}

TEST(SplitDocument, NewFolderHasItsFilesInOrder) {
  rez::testing::TempDir t;
  auto h = made(t, named("demo"));
  const std::string marker = rez::testing::read_file(t / "demo/rez.json");
  EXPECT_TRUE(marker.ends_with("}\n"));
  auto m = json::parse(marker);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "id", "createdAt", "createdBy"}));
  EXPECT_EQ(m->find("format")->as_uint(), 2u);
  EXPECT_EQ(m->find("createdBy")->as_string(), h->registry->device_id);
  EXPECT_TRUE(fs::exists(t / "demo/.gitignore"));
  EXPECT_TRUE(fs::exists(t / "demo/.gitattributes"));
  const std::string doc = rez::testing::read_file(t / "demo/project.json");
  EXPECT_TRUE(doc.starts_with("{\n  \"meta\": {\n    \"id\": \"demo\",")) << doc;
  EXPECT_TRUE(doc.ends_with("}\n"));
  auto back = read_project_json(*h);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->meta.title, "T demo");

  for (const char* id : {"session", "workspace", "rez"}) {
    auto bad = std::make_shared<store::StoreHandle>(id, t / id, "dev", h->registry);
    auto r = create_project_folder(*bad, named(id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "'" + std::string(id) +
                                     "' is not a usable project id here (workspace, session, rez are kept by the "
                                     "projects folder)");
    EXPECT_FALSE(fs::exists(t / id));
  }
}

TEST(SplitDocument, MachineFieldsStayInTheMachineDatabase) {
  rez::testing::TempDir t;
  auto p = named("p");
  p.meta.repo = (t / "p/repo").string();
  p.meta.zevireru_project_id = "zp_1";
  auto h = made(t, p);
  const json::Value doc = on_disk(t, "p");
  const json::Value* meta = doc.find("meta");
  EXPECT_EQ(meta->find("repo"), nullptr);
  EXPECT_EQ(meta->find("zevireruProjectId"), nullptr);
  EXPECT_EQ(json::write(*meta->find("code")), R"({"inside":true})");
  auto& db = *h->registry->machine_db;
  EXPECT_EQ(*store::store_db::get_repo_path(db, "p"), (t / "p/repo").string());
  auto back = read_meta(*h);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->repo, (t / "p/repo").string());
  EXPECT_EQ(back->zevireru_project_id, "zp_1");
  // Another machine: no rows; the repo sub-folder is found through code.inside.
  ASSERT_TRUE(store::store_db::set_repo_path(db, "p", std::nullopt));
  ASSERT_TRUE(store::store_db::set_zevireru_link(db, "p", std::nullopt));
  back = read_meta(*h);
  EXPECT_EQ(back->repo, (t / "p/repo").string());
  EXPECT_EQ(back->zevireru_project_id, std::nullopt);
}

TEST(SplitDocument, OutsideRepositoryGivesRemoteBranchAndScope) {
  rez::testing::TempDir t;
  struct Case {
    const char* what;
    std::string config, head;
    std::vector<std::string> scope;
    std::string code;  // "" : no code key
  } cases[] = {
      {"origin wins over the first remote, credentials dropped",
       "[core]\n\tbare = false\n[remote \"upstream\"]\n\turl = https://up.example/x.git\n[remote \"origin\"]\n\turl = "
       "https://me:secret@git.example/a/b.git\n",
       "ref: refs/heads/main\n", {"web"},
       R"({"remote":"https://git.example/a/b.git","scope":["web"],"branch":"main"})"},
      {"only upstream", "[remote \"upstream\"]\n\turl = git@host:a/b.git\n", "0123456789abcdef\n", {},
       R"({"remote":"git@host:a/b.git"})"},
      {"nothing to say", "[core]\n", "0123456789abcdef\n", {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "p" + std::to_string(n++);
    auto p = named(id);
    p.meta.repo = fake_repo(t, "repo" + id, c.config, c.head).string();
    p.meta.scope = c.scope;
    made(t, p);
    const json::Value doc = on_disk(t, id);
    const json::Value* code = doc.find("meta")->find("code");
    if (c.code.empty()) {
      EXPECT_EQ(code, nullptr);
    } else {
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(json::write(*code), c.code);
    }
  }
  EXPECT_EQ(strip_credentials("ssh://git@host/x"), "ssh://host/x");
  EXPECT_EQ(strip_credentials("https://host/a@b"), "https://host/a@b");
}

TEST(SplitDocument, IndexRowAndForgetting) {
  rez::testing::TempDir t;
  auto p = named("p");
  p.meta.parent_id = "q";
  p.meta.archived = true;
  auto h = made(t, p);
  auto& db = *h->registry->machine_db;
  ASSERT_TRUE(store::store_db::next_rev(db, "p"));
  fs::create_directories(store::layout::index_dir(t.path(), "p"));
  forget_project(*h);
  EXPECT_FALSE(fs::exists(store::layout::index_dir(t.path(), "p")));
  EXPECT_EQ(*store::store_db::get_rev(db, "p"), std::nullopt);
  EXPECT_EQ(*store::store_db::get_repo_path(db, "p"), std::nullopt);
  EXPECT_TRUE(fs::exists(t / "p/project.json")) << "the folder itself stays";
}

}  // namespace
}  // namespace rez::v2_project
