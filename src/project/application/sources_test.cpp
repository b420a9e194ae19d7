// The effective sources of an application over real folders in a temp
// folder: members sharing a repository, a symlinked path, a blank
// repository, linked folders and a GitHub source not yet cloned. Each
// entry's apps are the resolver's: a member's scope application, the
// implicit root application of a folder without targets.
#include "project/application/sources.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::application {
namespace {

namespace fs = std::filesystem;
using project::Meta;

Meta meta_sources(std::string id, std::optional<std::string> parent, std::optional<std::string> repo,
          std::vector<std::string> scope = {}, std::string_view mark = "") {
  Meta m;
  m.id = std::move(id);
  m.parent_id = std::move(parent);
  m.repo = std::move(repo);
  m.scope = std::move(scope);
  if (!mark.empty()) m.application = *json::from_value<project::ApplicationMeta>(*json::parse(mark));
  return m;
}

TEST(EffectiveSources, MembersOncePerFolderThenLinkedSources) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path one = root / "one", two = root / "two", extra = root / "extra";
  fs::create_directories(one / ".git");
  fs::create_directories(two);
  fs::create_directories(extra);
  fs::create_symlink(two, root / "two-link");
  testing::write_file(one / ".rez/targets.json",
                      R"({"version":1,"apps":[{"id":"web","label":"Web","folder":"apps/web"}]})");
  const std::string mark = R"({"enabled":true,"sources":[
      {"id":"s1","kind":"folder","path":")" + (root / "two-link").string() + R"(","addedAt":""},
      {"id":"s2","kind":"folder","path":")" + extra.string() + R"(","addedAt":""},
      {"id":"s3","kind":"github","path":")" + (root / "gone").string() + R"(","fullName":"o/r","jobId":"j1","addedAt":""}]})";
  const std::vector<Meta> metas{
      meta_sources("app", std::nullopt, one.string(), {}, mark),
      meta_sources("b", "app", two.string(), {"web"}),
      meta_sources("c", "app", (root / "two-link").string(), {"api", "web"}),
      meta_sources("blank", "app", "  "),
      meta_sources("other", std::nullopt, extra.string()),
  };
  std::string rows;
  for (const EffectiveSource& e : effective_sources(metas, "app")) rows += json::write(json::to_value(e)) + "\n";
  const std::string r = root.string();
  EXPECT_EQ(rows,
            R"({"origin":"project","projectId":"app","sourceId":null,"kind":"folder","path":")" + r +
                R"(/one","scope":[],"exists":true,"git":true,"fullName":null,"jobId":null,"apps":[{"id":"web","label":"Web","folder":"apps/web"}]})"
                "\n"
                R"({"origin":"project","projectId":"b","sourceId":null,"kind":"folder","path":")" + r +
                R"(/two","scope":["api","web"],"exists":true,"git":false,"fullName":null,"jobId":null,"apps":[{"id":"web","label":"","folder":"web"}]})"
                "\n"
                R"({"origin":"linked","projectId":null,"sourceId":"s2","kind":"folder","path":")" + r +
                R"(/extra","scope":[],"exists":true,"git":false,"fullName":null,"jobId":null,"apps":[{"id":"app","label":"","folder":"."}]})"
                "\n"
                R"({"origin":"linked","projectId":null,"sourceId":"s3","kind":"github","path":")" + r +
                R"(/gone","scope":[],"exists":false,"git":false,"fullName":"o/r","jobId":"j1","apps":[{"id":"app","label":"","folder":"."}]})"
                "\n");

  // A member without a scope makes the shared folder whole; a project that
  // is no application lists only what its mark links.
  std::vector<Meta> whole = metas;
  whole.push_back(meta_sources("d", "app", two.string()));
  auto sources = effective_sources(whole, "app");
  ASSERT_GE(sources.size(), 2u);
  EXPECT_TRUE(sources[1].scope.empty());
  std::vector<Meta> off = metas;
  off[0].application->enabled = false;
  auto linked = effective_sources(off, "app");
  ASSERT_EQ(linked.size(), 3u);
  EXPECT_EQ(linked[0].source_id, std::optional<std::string>("s1"));
}

}  // namespace
}  // namespace rez::application
