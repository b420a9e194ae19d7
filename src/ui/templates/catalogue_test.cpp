// The catalogue read from the built-in tree and real template folders: the
// person's templates beside the built-in ones, duplicates, broken
// manifests, a project-layout folder, links left out, and the export cap.
#include "ui/templates/catalogue.hpp"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "ui/templates/detail.hpp"

namespace rez::templates {
namespace {

namespace fs = std::filesystem;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

std::string plain_manifest(const std::string& id) {
  return R"({"id":")" + id + R"(","label":"L","summary":"S","version":"1.0.0"})";
}

std::string catalogue_ids(const Catalogue& c) {
  std::string out;
  for (const auto& e : c.entries) out += e.manifest.id + (e.builtin ? "* " : " ");
  return out;
}

TEST(TemplateCatalogue, BuiltInAndThePersonsFolders) {
  TempDir tmp;
  fs::path tpl = tmp.path() / "tpl";
  write_file(tpl / "a-first" / "template.json", plain_manifest("mine"));
  write_file(tpl / "b-second" / "template.json", plain_manifest("mine"));
  write_file(tpl / "c-shadow" / "template.json", plain_manifest("web-starter"));
  write_file(tpl / "d-bad" / "template.json", R"({"id":"bad"})");
  write_file(tpl / "e-notext" / "template.json", std::string("\xff\xfe", 2));
  write_file(tpl / "not-a-template" / "README.md", "x");
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  auto c = catalogue(tmp.path());
  EXPECT_EQ(catalogue_ids(c), "plain-starter* web-starter* mine ");
  ASSERT_EQ(c.warnings.size(), 4u);
  EXPECT_EQ(c.warnings[0], (tpl / "b-second").string() + ": 'mine' is already defined by another user template (" +
                               (tpl / "a-first").string() + ")");
  EXPECT_EQ(c.warnings[1], (tpl / "c-shadow").string() + ": 'web-starter' is already defined by the bundled catalogue");
  EXPECT_TRUE(c.warnings[2].starts_with((tpl / "d-bad").string() + ": template.json: missing field `label`"))
      << c.warnings[2];
  EXPECT_EQ(c.warnings[3], (tpl / "e-notext").string() + ": template.json is not readable text");
  EXPECT_FALSE(find_template(tmp.path(), "nope"));
  EXPECT_EQ(find_template(tmp.path(), "nope").error().sentence, "no such template: nope");
}

TEST(TemplateCatalogue, AMissingFolderGivesTheBuiltInOnes) {
  TempDir tmp;
  ScopedEnv env("REZ_TEMPLATES", (tmp.path() / "none").string());
  auto c = catalogue(tmp.path());
  EXPECT_EQ(catalogue_ids(c), "plain-starter* web-starter* ");
  EXPECT_TRUE(c.warnings.empty());
  auto web = find_template(tmp.path(), "web-starter");
  ASSERT_TRUE(web);
  Template t = summary_of(*web);
  EXPECT_EQ(t.source, "bundled");
  EXPECT_EQ(t.package_manager.value_or(""), "pnpm");
  EXPECT_EQ(t.brand_file.value_or(""), "src/styles/brand.css");
  EXPECT_EQ(t.stack_block.values("api"), std::vector<std::string>{"hono"});
  auto d = detail(*web);
  ASSERT_TRUE(d) << d.error().sentence;
  EXPECT_EQ(d->find("template")->find("id")->as_string(), "web-starter");
  EXPECT_EQ(*d->find("bundle")->find("tasks"), json::Value(std::uint64_t{1}));
  EXPECT_EQ(*d->find("bundle")->find("known"), json::Value(true));
}

TEST(TemplateCatalogue, ProjectLayoutAndLinks) {
  TempDir tmp;
  fs::path tpl = tmp.path() / "tpl";
  fs::path p = tpl / "forked";
  write_file(p / ".mossgate" / "template.json", plain_manifest("forked"));
  write_file(p / ".mossgate" / "rez" / "bundle.json", "{}");
  write_file(p / ".mossgate" / "skills" / "one" / "SKILL.md", "one");
  write_file(p / ".mossgate" / "rez" / "skills" / "two" / "SKILL.md", "two");
  write_file(p / ".mossgate" / "other.txt", "kept");
  write_file(p / "src" / "main.ts", "code");
  write_file(p / "node_modules" / "x" / "index.js", "dep");
  fs::create_symlink("/etc/passwd", p / "leak");
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  auto e = find_template(tmp.path(), "forked");
  ASSERT_TRUE(e) << e.error().sentence;
  EXPECT_TRUE(e->files.project_layout);
  std::string repo;
  for (const auto& [path, bytes] : list_files(e->files, "repo")) repo += path + " ";
  EXPECT_EQ(repo, ".mossgate/other.txt src/main.ts ");
  std::string skills;
  for (const auto& [path, bytes] : list_files(e->files, "skills")) skills += path + " ";
  EXPECT_EQ(skills, "one/SKILL.md two/SKILL.md ");
  EXPECT_EQ(read_text(e->files, "bundle.json").value_or(""), "{}");
  EXPECT_FALSE(read_text(e->files, "repo/.mossgate/template.json"));
}

TEST(TemplateExport, TheTextCapIsExact) {
  TempDir tmp;
  fs::path tpl = tmp.path() / "tpl";
  write_file(tpl / "big" / "template.json", plain_manifest("big"));
  write_file(tpl / "big" / "repo" / "bin.dat", std::string("\xff", 1));
  write_file(tpl / "big" / "bundle.json", "{}");
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  auto e = find_template(tmp.path(), "big");
  ASSERT_TRUE(e);
  std::size_t manifest_size = json::write_pretty(manifest_value(e->manifest)).size();
  write_file(tpl / "big" / "repo" / "a.txt", std::string(100, 'a'));
  auto ok = export_template(*e, manifest_size + 100);
  ASSERT_TRUE(ok) << ok.error().sentence;
  const auto& files = ok->find("files")->as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].find("path")->as_string(), "template.json");
  EXPECT_EQ(files[1].find("path")->as_string(), "repo/a.txt");
  auto over = export_template(*e, manifest_size + 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().sentence, "template 'big' export exceeds the 8MB text cap");
}

}  // namespace

// Which folders are templates, and the sub-folders a listing takes.
TEST(TemplateCatalogue, TemplateFoldersAndSubfolders) {
  TempDir tmp;
  write_file(tmp.path() / "a" / "template.json", "{}");
  write_file(tmp.path() / "b" / ".mossgate" / "template.json", "{}");
  write_file(tmp.path() / "c" / "README.md", "x");
  fs::create_symlink(tmp.path() / "a", tmp.path() / "link");
  write_file(tmp.path() / "file.txt", "x");
  EXPECT_TRUE(is_template_folder(tmp.path() / "a"));
  EXPECT_TRUE(is_template_folder(tmp.path() / "b"));
  EXPECT_FALSE(is_template_folder(tmp.path() / "c"));
  auto names = subfolder_names(tmp.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace rez::templates
