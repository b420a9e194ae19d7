// The Graphify home: where it is, its switches, markers, keys, commits,
// pointer files and the whole-file write, on real folders.
#include "kg/graphify/home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez::graphify;
using rez::testing::read_file;
using rez::testing::TempDir;
using rez::testing::write_file;

// Checks the order of the sources for the home, then the two ways an id is refused. Ids such as
// "../x" fail the plain-name check, while "venv" passes it and is stopped by the reserved list.
TEST(GraphifyHome, HomeRuleAndApplicationFolders) {
  TempDir t;
  {
    // An empty value has to count as not given; taken literally, it would make the home an empty
    // path.
    rez::testing::ScopedEnv h("REZ_GRAPHIFY_HOME", "");
    rez::testing::ScopedEnv x("XDG_DATA_HOME", (t / "data").string());
    EXPECT_EQ(home(), t / "data/rez-zevireru/graphify");
  }
  rez::testing::ScopedEnv h("REZ_GRAPHIFY_HOME", (t / "gh").string());
  EXPECT_EQ(home(), t / "gh");
  EXPECT_EQ(app_dir(t / "gh", "web").value(), t / "gh/web");
  struct Case {
    const char* id;
    const char* error;
  } bad[] = {
      {"../x", "application '../x' is not a plain name (letters, digits, - _ . only)"},
      {".web", "application '.web' is not a plain name (letters, digits, - _ . only)"},
      {"", "application '' is not a plain name (letters, digits, - _ . only)"},
      {"venv", "'venv' is a folder of Graphify's own tools, not an application"},
      {"by-project", "'by-project' is a folder of Graphify's own tools, not an application"},
  };
  for (const auto& c : bad) EXPECT_EQ(app_dir(t / "gh", c.id).error().message, c.error) << c.id;
  EXPECT_EQ(view_dir(t / "gh", "web", "a/b").error().message, "source 'a/b' is not a plain name (letters, digits, - _ . only)");
}

// Walks one settings file through its states: absent, partial, broken, then written. The partial
// file shows that defaults are applied per field: askBox is read as false while the missing
// smallViewPresentation stays true.
TEST(GraphifyHome, SettingsReadWithDefaultsAndWrittenWhole) {
  TempDir t;
  EXPECT_TRUE(read_settings(t.path()).askBox);
  write_file(t / "settings.json", "{\"askBox\":false}");
  auto s = read_settings(t.path());
  EXPECT_TRUE(s.smallViewPresentation);
  EXPECT_FALSE(s.askBox);
  write_file(t / "settings.json", "[");
  EXPECT_TRUE(read_settings(t.path()).askBox);
  ASSERT_TRUE(write_settings(t.path(), Settings{true, false}).has_value());
  // Compares the exact bytes, so it pins the field order of the record, the two-space indent and
  // the missing final newline.
  EXPECT_EQ(read_file(t / "settings.json"), "{\n  \"smallViewPresentation\": true,\n  \"askBox\": false\n}");
  // no temporary is left beside it
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Separates the outcomes callers must tell apart: no marker (absent or broken file), a marker with
// defaults, and a failure.
TEST(GraphifyHome, MarkerReadsAndFailures) {
  TempDir t;
  EXPECT_FALSE(read_marker(t.path(), "web").value().has_value());
  write_file(t / "web/graphify.json", "{not json");
  EXPECT_FALSE(read_marker(t.path(), "web").value().has_value());
  write_file(t / "web/graphify.json", "{\"enabled\": true}");
  auto m = read_marker(t.path(), "web").value();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->enabled);
  EXPECT_TRUE(m->sources.empty());
  EXPECT_FALSE(m->merged.has_value());
  // A directory in the marker's place exists but cannot be read as a file, so it has to come back
  // as a failure, not as none.
  fs::create_directories(t / "api/graphify.json");
  auto dir = read_marker(t.path(), "api");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().message.starts_with((t / "api/graphify.json").string() + ": ")) << dir.error().message;

  Marker w;
  w.enabled = true;
  // Filled by position, so this line depends on the member order of SourceState: 3, 2, 1 are
  // nodes, edges and communities.
  w.sources["p-web"] = SourceState{"/src/web", "2026-01-01T00:00:00Z", "abc", "code-only", 3, 2, 1, "0.9.100", 1, true};
  ASSERT_TRUE(write_marker(t.path(), "web", w).has_value());
  auto back = read_marker(t.path(), "web").value();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sources.at("p-web").nodes, 3u);
  const std::string text = read_file(t / "web/graphify.json");
  // An unset merged state is written as null instead of being left out, and the keys follow the
  // order of the record.
  EXPECT_NE(text.find("\"merged\": null"), std::string::npos) << text;
  EXPECT_LT(text.find("\"enabled\""), text.find("\"sources\""));
}

TEST(GraphifyHome, SourceKeys) {
  // Both ids are given, so this also shows the project id taking precedence; the space and the dot
  // each become "_".
  EXPECT_EQ(source_key({"/x", std::string("a b.c"), std::string("s")}), "p-a_b_c");
  EXPECT_EQ(source_key({"/x", std::nullopt, std::string("acme/site")}), "s-acme_site");
  const auto h1 = source_key({"/srv/one", std::nullopt, std::nullopt});
  // Two characters of "h-" plus ten hex digits. The checks after it want the same key for the same
  // path and another key for another path.
  EXPECT_EQ(h1.size(), 12u);
  EXPECT_TRUE(h1.starts_with("h-"));
  EXPECT_EQ(h1, source_key({"/srv/one", std::nullopt, std::nullopt}));
  EXPECT_NE(h1, source_key({"/srv/two", std::nullopt, std::nullopt}));
}

// Words must match exactly: a capital letter, a leading space and the empty string are refused,
// not tidied up.
TEST(GraphifyHome, BuildModeWords) {
  const struct {
    const char* text;
    std::optional<BuildMode> mode;
  } cases[] = {{"build", BuildMode::Build},     {"rebuild", BuildMode::Build},   {"code-only", BuildMode::Build},
               {"update", BuildMode::Update},   {"semantic", BuildMode::Semantic}, {"Build", std::nullopt},
               {" update", std::nullopt},       {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_mode(c.text), c.mode) << c.text;
  EXPECT_EQ(mode_word(BuildMode::Build), "code-only");
  EXPECT_EQ(mode_word(BuildMode::Semantic), "semantic");
}

// Uses hand-written .git folders, with no git program: a has a loose ref, b a packed one, c a
// detached HEAD.
TEST(GraphifyHome, HeadCommitOfLooseAndPackedRefsAndFreshness) {
  TempDir t;
  EXPECT_FALSE(head_commit(t / "none").has_value());
  EXPECT_EQ(freshness(t / "none", std::string("abc")), "unknown");
  write_file(t / "a/.git/HEAD", "ref: refs/heads/main\n");
  write_file(t / "a/.git/refs/heads/main", "1111\n");
  EXPECT_EQ(head_commit(t / "a"), "1111");
  write_file(t / "b/.git/HEAD", "ref: refs/heads/main\n");
  // The wanted ref comes last, after a comment and another branch, so the scan must pass both. The
  // \r\n endings check that the \r is dropped before the line end is compared with the ref name.
  write_file(t / "b/.git/packed-refs", "# pack-refs\r\n2222 refs/heads/other\r\n3333 refs/heads/main\r\n");
  EXPECT_EQ(head_commit(t / "b"), "3333");
  write_file(t / "c/.git/HEAD", "  4444  \n");
  EXPECT_EQ(head_commit(t / "c"), "4444");
  // Relies on folder a still naming 1111: an equal commit, a different one and a missing one give
  // the three answers.
  EXPECT_EQ(freshness(t / "a", std::string("1111")), "fresh");
  EXPECT_EQ(freshness(t / "a", std::string("0000")), "stale");
  EXPECT_EQ(freshness(t / "a", std::nullopt), "unknown");
}

TEST(GraphifyHome, WholeFileWriteMakesFoldersAndReportsFailures) {
  TempDir t;
  ASSERT_TRUE(write_atomic(t / "deep/er/x.json", "one").has_value());
  EXPECT_EQ(read_file(t / "deep/er/x.json"), "one");
  ASSERT_TRUE(write_atomic(t / "deep/er/x.json", "two").has_value());
  EXPECT_EQ(read_file(t / "deep/er/x.json"), "two");
  write_file(t / "file", "x");
  // The parent of this target is a regular file, so making the folders fails before any temporary
  // is written, and the message names that parent instead of the target.
  auto bad = write_atomic(t / "file/inside.json", "y");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with((t / "file").string() + ": ")) << bad.error().message;
}

TEST(GraphifyHome, ApplicationsListedAndGraphsResolved) {
  TempDir t;
  // Each reserved folder gets a valid marker, so it is the name alone that keeps it out of the
  // list.
  for (const char* reserved : {"vendor", "tmp", "by-project"}) write_file(t / reserved / "graphify.json", "{}");
  write_file(t / "b/graphify.json", "{\"enabled\":true,\"sources\":{\"p-x\":{},\"p-y\":{},\"p-z\":{}},\"merged\":{}}");
  // The broken marker still lists "ab", with enabled false, whereas "api" below has no marker and
  // is left out. That leaves a, ab and b, in that order.
  write_file(t / "ab/graphify.json", "[");
  write_file(t / "a/graphify.json", "{}");
  fs::create_directories(t / "api");
  auto apps = list_applications(t.path());
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].first, "a");
  EXPECT_EQ(apps[1].first, "ab");
  EXPECT_FALSE(apps[1].second.enabled);
  EXPECT_EQ(apps[2].first, "b");
  EXPECT_EQ(apps[2].second.sources.size(), 3u);
  EXPECT_TRUE(apps[2].second.merged.has_value());

  EXPECT_EQ(resolve_graph(t.path(), "a", std::nullopt).error().message,
            "there is no Graphify graph for this application yet: build it first");
  EXPECT_EQ(resolve_graph(t.path(), "a", std::string("p-q")).error().message,
            "there is no Graphify graph for 'p-q' yet: build it first");
  write_file(t / "a/graphify.json",
             "{\"sources\":{\"p-one\":{\"lastBuild\":\"t\"},\"p-two\":{\"lastBuild\":\"t\"},\"p-three\":{}}}");
  write_file(t / "a/p-one/graph.json", "{}");
  write_file(t / "a/p-two/graph.json", "{\"nodes\":[1,2,3]}");
  write_file(t / "a/p-three/graph.json", "{\"nodes\":[1,2,3,4,5,6,7,8,9]}");  // not built: not chosen
  // p-one has 2 bytes and p-two 17, so p-two wins. p-three has 29 but no lastBuild, so its size is
  // never compared.
  EXPECT_EQ(resolve_graph(t.path(), "a", std::nullopt).value().scope, "p-two");
  write_file(t / "a/merged/graph.json", "{}");
  // A merged graph on disk takes precedence although it has just 2 bytes and the marker does not
  // mention it.
  EXPECT_EQ(resolve_graph(t.path(), "a", std::nullopt).value().scope, "merged");
  auto views = list_views(t.path(), "a").value();
  // The merged view plus three sources. p-three is included because list_views asks for
  // graph.json, not for a recorded build.
  ASSERT_EQ(views.size(), 4u);
  // The marker holds no merged state, so the counts are null, and none of the optional pages
  // exist.
  EXPECT_EQ(rez::json::write(views[0]),
            "{\"key\":\"merged\",\"label\":\"merged\",\"nodes\":null,\"edges\":null,\"communities\":null,"
            "\"hasPage\":false,\"hasReport\":false,\"hasWiki\":false,\"hasTree\":false,\"hasCallflow\":false}");
}

TEST(GraphifyHome, PointerFilesFollowTheGraph) {
  TempDir t;
  // With the variable given, write_project_pointers keeps to the home passed in and writes no
  // second copy under the user's own data folder.
  rez::testing::ScopedEnv h("REZ_GRAPHIFY_HOME", t.path().string());
  // An application without a graph gives a count of 0, not an error.
  EXPECT_EQ(write_project_pointers(t.path(), "web", {"web"}).value(), 0u);
  write_file(t / "web/graphify.json", "{\"sources\":{\"p-web\":{\"lastBuild\":\"t\"}}}");
  write_file(t / "web/p-web/graph.json", "{}");
  // "../x" is not a plain name and is skipped, so two of the three ids count. "api" gets a pointer
  // because the ids are not checked against existing applications.
  EXPECT_EQ(write_project_pointers(t.path(), "web", {"web", "../x", "api"}).value(), 2u);
  const std::string ptr = read_file(t / "by-project/web.json");
  EXPECT_NE(ptr.find("\"scope\": \"p-web\""), std::string::npos) << ptr;
  EXPECT_TRUE(fs::exists(t / "by-project/api.json"));
  write_file(t / "by-project/other.json", "{\"application\":\"other\"}");
  // Three files that must survive the removal: another application's, one whose value is a number,
  // and one that is not JSON.
  write_file(t / "by-project/num.json", "{\"application\":5}");
  write_file(t / "by-project/junk.json", "not json");
  remove_project_pointers(t.path(), "web");
  EXPECT_FALSE(fs::exists(t / "by-project/web.json"));
  EXPECT_FALSE(fs::exists(t / "by-project/api.json"));
  EXPECT_TRUE(fs::exists(t / "by-project/other.json"));
  EXPECT_TRUE(fs::exists(t / "by-project/num.json"));
  EXPECT_TRUE(fs::exists(t / "by-project/junk.json"));
}

}  // namespace
