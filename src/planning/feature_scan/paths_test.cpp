// The feature scan's text rules and its walk of a real folder.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <chrono>
#include <map>
#include <thread>

#include "base/hash/hash.hpp"
#include "base/testing/testing.hpp"
#include "planning/feature_scan/arrange.hpp"
#include "base/json/write.hpp"
#include "planning/feature_scan/paths.hpp"
#include "planning/feature_scan/react_router.hpp"
#include "planning/feature_scan/scan.hpp"
#include "v2/project_records/records.hpp"

namespace rez::features_scan {
namespace {

namespace fs = std::filesystem;

// The title is built from the last piece that is not a parameter. "/orders/[orderId]/[lineId]"
// passes over both bracketed pieces, reaches "orders", drops its plural ending and adds "detail".
// With no such piece left, as in "/:a/:b", the title is "Home". A lone "*" counts as a parameter,
// but "*foo" is an ordinary name.
TEST(ScanText, TitlesSlugsAndNames) {
  const std::pair<std::string, std::string> titles[] = {
      {"/user-settings", "User Settings"}, {"/blog/my_post.intro", "My Post Intro"}, {"/users/$id", "User detail"},
      {"/orders/[orderId]/[lineId]", "Order detail"}, {"/news/:slug", "New detail"}, {"/bus/:id", "Bus detail"},
      {"/docs/*", "Doc detail"}, {"/", "Home"}, {"", "Home"}, {"/:a/:b", "Home"}, {"/*foo", "*foo"},
      {"/is/[id]", "Is detail"}, {"/blog-posts/$id", "Blog Post detail"}, {"/éclair", "Éclair"}};
  for (const auto& [route, want] : titles) EXPECT_EQ(route_title(route), want) << route;
  // A run of other characters becomes one dash and none stays at the ends, so text without a
  // letter or digit gives an empty slug. Callers that build keys from slugs have to expect that.
  EXPECT_EQ(slugify("Hello, World!"), "hello-world");
  EXPECT_EQ(slugify("--a--"), "a");
  EXPECT_EQ(slugify("!!"), "");
  // Letters outside ASCII are kept and lower-cased, not dropped or turned into dashes.
  EXPECT_EQ(slugify("Ünïcode Page"), "ünïcode-page");
  // Unlike route_title, which capitalises every word, humanize raises only the first letter of the
  // whole text: "User profile page", not "User Profile Page".
  EXPECT_EQ(humanize("user_profile-page"), "User profile page");
  EXPECT_EQ(humanize("a.b.c"), "A b c");
  EXPECT_EQ(humanize("--"), "");
}

// Three parameter spellings, "$id", "[id]" and ":id", end as the one form ":id", and the catch-all
// spellings end as "*". Pages found by different routers can therefore share a key when their URLs
// are the same.
TEST(ScanText, RoutesFromFilesAndFolders) {
  const std::pair<std::string, std::string> paths[] = {
      {"a//b/", "/a/b"}, {"", "/"}, {"/users/$id", "/users/:id"}, {"/users/[id]", "/users/:id"},
      {"/docs/[...slug]", "/docs/*"}, {"/docs/[[...slug]]", "/docs/*"}, {"/files/$", "/files/*"}};
  for (const auto& [in, want] : paths) EXPECT_EQ(route_to_path(in), want) << in;
  EXPECT_EQ(join_route("/shop", "cart"), "/shop/cart");
  // A child that starts with "/" is absolute and replaces the parent, while an empty child leaves
  // the parent as it is, without a trailing slash.
  EXPECT_EQ(join_route("/shop", "/cart"), "/cart");
  EXPECT_EQ(join_route("/shop", ""), "/shop");
  EXPECT_EQ(strip_extension_index("release2.0/about"), "release2");
  // Only the last extension goes, so "about.page.tsx" keeps its ".page".
  EXPECT_EQ(strip_extension_index("about.page.tsx"), "about.page");
  // A final "index" is dropped together with the slash before it, since such a file stands for its
  // folder. A bare "index.tsx" leaves nothing, which route_from_file turns into "/".
  EXPECT_EQ(strip_extension_index("users/index.tsx"), "users");
  EXPECT_EQ(route_from_file("users/[id].tsx"), std::optional<std::string>("/users/:id"));
  EXPECT_EQ(route_from_file("index.tsx"), std::optional<std::string>("/"));
  EXPECT_EQ(route_from_file("_private/x.tsx"), std::nullopt);
  // A folder in parentheses adds nothing to the URL, so "(marketing)/about" is "/about". A folder
  // starting with "@" is different: it gives no route at all, not a shortened one.
  EXPECT_EQ(next_segment_route("(marketing)/about"), std::optional<std::string>("/about"));
  EXPECT_EQ(next_segment_route("users/[id]"), std::optional<std::string>("/users/:id"));
  EXPECT_EQ(next_segment_route("@modal/x"), std::nullopt);
  EXPECT_EQ(next_segment_route(""), std::optional<std::string>("/"));
  EXPECT_EQ(layout_title("(shop)"), "Shop");
  EXPECT_EQ(layout_title(""), "Layout");
  EXPECT_EQ(route_role("/"), std::optional<std::string>("home"));
  // The role is read from the last piece of the route, and that piece must match as a whole:
  // "/blog/404" is a not-found page, "/404-help" is an ordinary one.
  EXPECT_EQ(route_role("/blog/404"), std::optional<std::string>("not-found"));
  EXPECT_EQ(route_role("/*"), std::optional<std::string>("not-found"));
  EXPECT_EQ(route_role("/404-help"), std::nullopt);
  // The route comes first and the possible ancestor second. The relation is strict, so a route is
  // not its own ancestor, and it holds only at a "/" boundary, which is why "/a" does not enclose
  // "/ab".
  EXPECT_TRUE(is_route_ancestor("/a/b", "/a"));
  EXPECT_FALSE(is_route_ancestor("/a", "/a"));
  EXPECT_FALSE(is_route_ancestor("/ab", "/a"));
}

// An import without names, such as the style sheet, brings in nothing to look up and is left out,
// so three import statements give two entries.
TEST(ScanText, ImportsLiteralsAndIdentifiers) {
  auto imports = parse_imports("// head\nimport X, { a, b as c } from './m';\nimport './style.css';\n"
                               "import type { Props } from \"./types\"\n");
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0].specifier, "./m");
  // For "b as c" the exported name "b" is recorded, not the local name "c". Code that looks up a
  // component by the name used in the page has to bear this in mind.
  EXPECT_EQ(imports[0].names, (std::vector<std::string>{"X", "a", "b"}));
  EXPECT_EQ(imports[1].specifier, "./types");
  EXPECT_EQ(imports[1].names, (std::vector<std::string>{"Props"}));
  // The pair holds the text inside the quotes and whatever follows the closing quote, so a caller
  // can go on parsing from the second part. Leading blanks are skipped and backticks count as
  // quotes.
  EXPECT_EQ(string_literal("  `a b` rest"), (std::optional<std::pair<std::string, std::string>>{{"a b", " rest"}}));
  EXPECT_EQ(string_literal("'open"), std::nullopt);
  EXPECT_EQ(identifier("  $foo_1(x)"), (std::optional<std::pair<std::string, std::string>>{{"$foo_1", "(x)"}}));
  EXPECT_EQ(identifier(" (x)"), std::nullopt);
  // Two quoted texts must be refused here: "no-dash", because a dash cannot be part of an
  // identifier, and a run of 65 letters, because it is too long. The unquoted "a" and "b" do not
  // count either.
  const auto ids = quoted_identifiers(R"(a "ok_1" b "no-dash" 'fine' ")" + std::string(65, 'x') + "\"");
  EXPECT_EQ(ids, (std::set<std::string>{"fine", "ok_1"}));
}

// GoogleTest makes a new fixture object for each test, so every test starts with its own temporary
// folder and cannot see files another one wrote.
class ScanFolder : public ::testing::Test {
 protected:
  // Paths are relative to the test's folder and may name folders that do not exist yet; the tests
  // rely on write_file making them. The default text "x" serves where only the presence of a file
  // matters.
  void file(const std::string& rel, const std::string& text = "x") { testing::write_file(dir / rel, text); }
  testing::TempDir tmp;
  // Members are initialised in the order they are declared, so `tmp` has to stay above `dir`,
  // which takes its path from it.
  fs::path dir = tmp.path();
};

// Each entry below stands for one rule of the walk: the order, the dot file that is kept, the dot
// and dependency folders that are skipped, the depth limit, and the link that is not followed.
TEST_F(ScanFolder, WalkOrderSkipsAndLinks) {
  file("a/inner.txt");
  file("a-b.txt");
  file("a.txt");
  file(".env");
  file("node_modules/x/page.tsx");
  file(".git/config");
  // Five folders below "deep", this file lies well past the depth of 3 asked for below and must
  // not be listed.
  file("deep/1/2/3/4/5/f.txt");
  fs::create_directories(dir / "outside");
  file("outside/secret.txt");
  // The target lies inside the walked tree, so following the link would show up as a second entry,
  // "link/secret.txt", next to "outside/secret.txt".
  fs::create_directory_symlink(dir / "outside", dir / "link");
  std::vector<fs::path> out;
  walk_files(dir, 3, out);
  std::vector<std::string> rel;
  // The relation is worked out on the text of the paths alone, without resolving links, so a path
  // reached through a link would still show the link's name in the result.
  for (auto& p : out) rel.push_back(p.lexically_relative(dir).generic_string());
  // Paths compare piece by piece, not as plain text: the piece "a" sorts before "a-b.txt", so
  // "a/inner.txt" comes first. Sorted as strings, "a-b.txt" would lead, because "-" is less than
  // "/".
  EXPECT_EQ(rel, (std::vector<std::string>{".env", "a/inner.txt", "a-b.txt", "a.txt", "outside/secret.txt"}));
  std::vector<fs::path> none;
  // Depth 1 means the folder's own files, so depth 0 reads no folder and leaves the list empty.
  walk_files(dir, 0, none);
  EXPECT_TRUE(none.empty());
  file("x/y/routes.ts");
  // files_named has a depth limit of its own. Counting the top folder's files as level 1,
  // "x/y/routes.ts" is at level 3 and is found, while this one is at level 6 and is not.
  file("p/q/r/s/t/routes.ts");
  const auto named = files_named(dir, "routes.ts");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], dir / "x/y/routes.ts");
}

// The stamps of a walk move with every change the walk would see, in a
// folder of few files or of many, near the top or deep in a wide tree, and
// with no change it would not; a change too fresh to be trusted says so.
TEST_F(ScanFolder, WalkStampsMoveWithWhatTheWalkSees) {
  // Each of the 70 folders holds its page one level further down, which gives a wide tree with
  // changes to find at its depth; "many" below is the opposite shape, one folder with 20 files.
  for (int i = 0; i < 70; ++i) file("app/t" + std::to_string(i) + "/view/page.tsx", "export default " + std::to_string(i) + ";\n");
  for (int i = 0; i < 20; ++i) file("many/f" + std::to_string(i) + ".ts", "x");
  file("top.txt");
  file("log/skipped.txt");
  // A new hasher is made on every call, so two results can be compared directly. Whether the
  // stamps were old enough to be trusted comes back through the pointer, which callers that need
  // only the hash leave out.
  auto stamps = [&](bool* trusted = nullptr) {
    hash::Hasher h;
    static constexpr std::array<std::string_view, 1> SKIP = {"log"};
    const bool ok = walk_stamps(dir, 10, h, SKIP);
    if (trusted) *trusted = ok;
    return h.finish();
  };
  // The pause has to be longer than the time within which walk_stamps calls a change too fresh. If
  // that window grows past 150 milliseconds, the checks for a trusted result after a pause start
  // to fail.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  settle();
  bool trusted = false;
  std::uint64_t before = stamps(&trusted);
  EXPECT_TRUE(trusted);
  EXPECT_EQ(stamps(), before) << "an unchanged tree stamps the same";
  // `prepare` sets up what a case needs before its baseline is taken, `change` is the one thing
  // under test, and `seen` says whether the hash has to move. `what` only names the case in a
  // failure message.
  struct Case {
    const char* what;
    std::function<void()> prepare;  // settled before the change
    std::function<void()> change;
    bool seen;
  };
  auto none = [] {};
  // The cases run in this order on one tree and are not undone, so they work on different folders.
  // Unseen cases create their folder in `prepare`, because a new folder also changes the stamp of
  // its parent, which the walk does see. In the depth case the folder "h" is level 11, counting
  // the top as 1, one past the 10 walked.
  const Case cases[] = {
      {"a deep file edited in place, its size kept", none, [&] { file("app/t42/view/page.tsx", "export default 99;\n"); }, true},
      {"a file in a folder of many edited", none, [&] { file("many/f7.ts", "y"); }, true},
      {"a file added deep in the tree", none, [&] { file("app/t3/view/extra.tsx"); }, true},
      {"a folder removed", none, [&] { fs::remove_all(dir / "app/t9"); }, true},
      {"a file of the top folder removed", none, [&] { fs::remove(dir / "top.txt"); }, true},
      {"a folder turned into a link", none,
       [&] {
         // The folder has to go first, since a link cannot be created under a name that is taken.
         // The link leads to a folder with files, so a walk that followed it would find something
         // there.
         fs::remove_all(dir / "app/t10");
         fs::create_directory_symlink(dir / "many", dir / "app/t10");
       },
       true},
      {"a file under node_modules", [&] { file("app/t1/node_modules/x/a.tsx"); }, [&] { file("app/t1/node_modules/x/b.tsx"); }, false},
      {"a file in a dot folder", [&] { file(".cache/a.tsx"); }, [&] { file(".cache/b.tsx"); }, false},
      {"a file in a top folder left out", none, [&] { file("log/more.txt"); }, false},
      {"a file past the depth", [&] { fs::create_directories(dir / "app/t2/a/b/c/d/e/f/g/h"); },
       [&] { file("app/t2/a/b/c/d/e/f/g/h/page.tsx"); }, false},
  };
  for (const Case& c : cases) {
    c.prepare();
    // The baseline has to come from a tree at rest; otherwise the traces of `prepare` or of the
    // previous case could be mistaken for the change under test.
    settle();
    before = stamps();
    c.change();
    bool fresh = true;
    // The stamp is taken straight after the change, without a pause. For a seen change two things
    // must hold at once: the hash differs already, and the result is marked as not to be trusted.
    const std::uint64_t at_once = stamps(&fresh);
    if (c.seen) {
      EXPECT_FALSE(fresh) << c.what << ": a change this fresh is not trusted";
      EXPECT_NE(at_once, before) << c.what;
    }
    settle();
    const std::uint64_t after = stamps(&trusted);
    EXPECT_TRUE(trusted) << c.what;
    // This checks both directions: a seen change must move the hash for good, not only while it is
    // fresh, and an unseen one must leave it equal to the baseline.
    EXPECT_EQ(after != before, c.seen) << c.what;
  }
  hash::Hasher one, again;
  // Absence is a settled state of its own: it is trusted without any pause, and two new hashers
  // that are fed the same absent path finish with the same value.
  EXPECT_TRUE(path_stamp(dir / "absent", one));
  EXPECT_TRUE(path_stamp(dir / "absent", again));
  EXPECT_EQ(one.finish(), again.finish());
}

// A scan of a tree that has stood still serves its listings and texts from
// what the last scan saw; every change since, even one that keeps a file's
// size, reaches the next scan at once, and a folder turned into a link is
// still not followed.
TEST_F(ScanFolder, RescanOfASettledTreeSeesEveryChange) {
  // The configuration file marks the folder as a Next.js project, so that the "app" folder below
  // is read as its pages.
  file("next.config.ts");
  file("app/page.tsx", "<a href=\"/aa\">x</a>\n");
  file("app/one/page.tsx", "export default 1;\n");
  file("app/two/page.tsx", "export default 2;\n");
  file("app/gone/page.tsx", "export default 3;\n");
  // This page lies outside "app" and so makes no node in the first scan. It is here to be the
  // target of the link that later takes the place of "app/two".
  file("outside/page.tsx", "export default 4;\n");
  file("lib/users.ts");
  // Older than the moment within which a change could keep a stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A scan is flattened into plain strings, navigation targets first and then the parts of each
  // group, so that two scans can be compared with ==. Taking `out[n.key]` before the loops gives
  // even a node without either an entry, so the size counts all distinct keys.
  auto keys_of = [&] {
    std::map<std::string, std::vector<std::string>> out;  // key -> navigation targets and parts
    for (const Node& n : scan_folder(dir, "").nodes) {
      auto& v = out[n.key];
      for (const NavEdge& e : n.navigates) v.push_back("nav " + e.target);
      for (const auto& [group, refs] : n.parts)
        for (const std::string& r : refs) v.push_back(group + " " + r);
    }
    return out;
  };
  const auto first = keys_of();
  ASSERT_EQ(first.size(), 5u);  // the application and its four pages
  // The target is recorded from the link's text alone; no page "/aa" exists in this tree.
  EXPECT_EQ(first.at("route:/"), (std::vector<std::string>{"nav route:/aa", "frontend app/page.tsx"}));
  EXPECT_EQ(keys_of(), first) << "an unchanged tree scans the same";

  // Only two letters differ and the length stays the same, so a check by size alone would serve
  // the old text. The change has to be noticed through the times in the stamp.
  file("app/page.tsx", "<a href=\"/bb\">x</a>\n");  // the same size
  // From "app/one" the import climbs two folders to the project's root and reaches "lib/users.ts",
  // which must then appear among the parts of "/one".
  file("app/one/page.tsx", "import { u } from '../../lib/users';\n");
  file("app/three/page.tsx", "export default 5;\n");  // a new folder
  fs::remove_all(dir / "app/gone");
  fs::remove_all(dir / "app/two");
  // The name "app/two" exists again, and a page.tsx can be reached through it. The page would
  // therefore come back if the link were followed, or if the old listing were served again.
  fs::create_directory_symlink(dir / "outside", dir / "app/two");
  const auto second = keys_of();
  EXPECT_EQ(second.at("route:/"), (std::vector<std::string>{"nav route:/bb", "frontend app/page.tsx"}));
  EXPECT_EQ(second.at("route:/one"), (std::vector<std::string>{"frontend app/one/page.tsx", "frontend lib/users.ts"}));
  EXPECT_TRUE(second.contains("route:/three"));
  EXPECT_FALSE(second.contains("route:/gone"));
  EXPECT_FALSE(second.contains("route:/two")) << "a link in a folder's place is not followed";
  // Five nodes, less "/gone" and "/two", plus "/three", leave four: the application, "/", "/one"
  // and "/three".
  EXPECT_EQ(second.size(), 4u);

  // The same holds for a read of a settled file changed in place.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The file is read twice before it changes, so that the second read can be served from what the
  // first one kept. The change to "y" then has to get past that kept text, again with the size
  // unchanged.
  EXPECT_EQ(read_scanned_text(dir / "lib/users.ts", 1 << 20), "x");
  EXPECT_EQ(read_scanned_text(dir / "lib/users.ts", 1 << 20), "x");
  file("lib/users.ts", "y");
  EXPECT_EQ(read_scanned_text(dir / "lib/users.ts", 1 << 20), "y");
  // The file holds one byte, so a cap of 0 refuses it. The cap given with this call decides,
  // although the same file was just read in full under a larger one.
  EXPECT_EQ(read_scanned_text(dir / "lib/users.ts", 0), "") << "past the cap";
  fs::remove(dir / "lib/users.ts");
  fs::create_symlink(dir / "outside/page.tsx", dir / "lib/users.ts");
  // The link points to a readable page with text in it, so an empty result can only mean that the
  // link itself was refused.
  EXPECT_EQ(read_scanned_text(dir / "lib/users.ts", 1 << 20), "") << "never through a link";
}

TEST_F(ScanFolder, ImportsResolveToProjectFiles) {
  file("src/components/Button.tsx");
  file("src/components/Button/index.tsx");
  file("src/app/page.tsx");
  file("src/logo.svg");
  file("lib/users.ts");
  // Both "Button.tsx" and "Button/index.tsx" would fit this import. The file with the extension
  // added wins over the index file of the folder with the same name.
  EXPECT_EQ(resolve_import(dir, "src/app/page.tsx", "../components/Button"),
            std::optional<std::string>("src/components/Button.tsx"));
  // "@/" stands for the "src" folder here, whatever folder the importing file is in, and a
  // specifier that already carries its extension is matched as written.
  EXPECT_EQ(resolve_import(dir, "src/app/page.tsx", "@/logo.svg"), std::optional<std::string>("src/logo.svg"));
  // The importing file is not there in this test. Only the folder part of its path is used, as the
  // starting point for "..".
  EXPECT_EQ(resolve_import(dir, "app/users/page.tsx", "../../lib/users"), std::optional<std::string>("lib/users.ts"));
  // "app/page.tsx" is one folder deep, so the second ".." would leave the project, and the import
  // gives nothing. A bare name such as "react" on the next line is a package, not a project file.
  EXPECT_EQ(resolve_import(dir, "app/page.tsx", "../../x"), std::nullopt);
  EXPECT_EQ(resolve_import(dir, "app/page.tsx", "react"), std::nullopt);
  fs::create_symlink(dir / "lib/users.ts", dir / "lib/linked.ts");
  // The link leads to a file that resolves under its own name, yet the link is refused as a
  // candidate: a plain file is required.
  EXPECT_EQ(resolve_import(dir, "app/page.tsx", "../lib/linked"), std::nullopt);
}

// Within one scan the answers of the file system are remembered (a file
// made meanwhile is not seen, a link stays refused); once the scan's
// probes are gone the next lookup asks again.
TEST_F(ScanFolder, ImportProbesLastForOneScan) {
  file("lib/users.ts");
  {
    const ImportProbes outer;
    // The lookup must fail before the file exists, because it is this miss that gets remembered.
    // Creating the file first would leave nothing to show.
    EXPECT_EQ(resolve_import(dir, "app/page.tsx", "../lib/later"), std::nullopt);
    EXPECT_EQ(resolve_import(dir, "app/page.tsx", "../lib/users"), std::optional<std::string>("lib/users.ts"));
    file("lib/later.ts");
    fs::create_symlink(dir / "lib/users.ts", dir / "lib/linked.ts");
    {
      // A nested scope shares the memory of the outer one: it answers from the earlier miss, and
      // its end must not clear anything while `outer` still lives.
      const ImportProbes inner;
      EXPECT_EQ(resolve_import(dir, "app/page.tsx", "../lib/later"), std::nullopt);
    }
    EXPECT_EQ(resolve_import(dir, "app/page.tsx", "../lib/later"), std::nullopt) << "an inner scope keeps the memory";
    // This path was not asked for before the link was made, so the refusal comes from a first look
    // at the link, not from a remembered miss.
    EXPECT_EQ(resolve_import(dir, "app/page.tsx", "../lib/linked"), std::nullopt);
  }
  // With the last probe gone the memory is gone too, so the same question now reaches the file
  // system and finds the file made earlier.
  EXPECT_EQ(resolve_import(dir, "app/page.tsx", "../lib/later"), std::optional<std::string>("lib/later.ts"));
  EXPECT_EQ(resolve_import(dir, "app/page.tsx", "../lib/linked"), std::nullopt);
}

TEST_F(ScanFolder, RouterDetectorsFindTheirPages) {
  file("src/routes/__root.tsx");
  file("src/routes/index.tsx");
  // A dot in this file name separates path pieces and "$" marks a parameter, so
  // "posts.$postId.tsx" is the page "/posts/:postId".
  file("src/routes/posts.$postId.tsx", "import { x } from '../lib/posts'\n");
  file("src/lib/posts.ts");
  // The tree file holds only "x" and lists no routes, so the pages expected below have to come
  // from the names of the route files.
  file("src/routeTree.gen.ts");
  file("src/pages/about.astro");
  file("src/pages/_draft.astro");
  file("src/pages/blog/[slug].md");
  const FolderScan got = scan_folder(dir, "");
  EXPECT_EQ(got.scanners, (std::vector<std::string>{"tanstack", "astro"}));
  std::map<std::string, std::string> titles;
  for (const Node& n : got.nodes) titles[n.key] = n.title;
  // The application's title is empty because the folder has no manifest and scan_folder was given
  // an empty name. "__root.tsx" and "_draft.astro" make no pages, while a Markdown file under
  // "src/pages" does.
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"app", ""},
                                                        {"route:/", "Home"},
                                                        {"route:/posts/:postId", "Post detail"},
                                                        {"route:/about", "About"},
                                                        {"route:/blog/:slug", "Blog detail"}}));
  for (const Node& n : got.nodes)
    if (n.key == "route:/posts/:postId") {
      // The page's own file comes first and the project file it imports follows. The comparison of
      // the whole map above already showed that this node exists, so the check inside the loop is
      // sure to run.
      EXPECT_EQ(n.parts.at("frontend"), (std::vector<std::string>{"src/routes/posts.$postId.tsx", "src/lib/posts.ts"}));
    }
}

TEST_F(ScanFolder, CodeRouteTablesAndDesktopWindows) {
  file("web/main.tsx", "import { createBrowserRouter } from 'react-router-dom';\n"
                       "const r = createBrowserRouter([{ path: '/settings' }, { path: \"/users/:id\" }]);\n"
                       "<Route path={`/help`} />\n");  // a braced path is an expression: no route
  // The text looks like a route entry, but nothing in the file names a router, so its paths are
  // left alone.
  file("web/other.tsx", "const x = { path: '/not-a-route' };\n");
  file("src-tauri/tauri.conf.json", R"({"app":{"windows":[{"label":"main","title":"Rez"},{"label":"quick_look"}]}})");
  // A configuration deeper than five levels is none of the application's.
  file("a/b/c/d/e/tauri.conf.json", R"({"app":{"windows":[{"label":"deep"}]}})");
  const FolderScan got = scan_folder(dir, "");
  EXPECT_EQ(got.scanners, (std::vector<std::string>{"react-router", "tauri"}));
  std::map<std::string, std::string> titles;
  for (const Node& n : got.nodes) titles[n.key] = n.title;
  // A window's key uses the slug of its label, so "quick_look" becomes "quick-look". Its title is
  // the one configured or, failing that, the label made readable: "Quick look".
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"app", ""},
                                                        {"route:/settings", "Settings"},
                                                        {"route:/users/:id", "User detail"},
                                                        {"window:main", "Rez"},
                                                        {"window:quick-look", "Quick look"}}));
}


TEST(ScanRouteHelpers, PathsTagsAndQuotedValues) {
  EXPECT_EQ(after_dir("web/src/routes/blog/+page.svelte", "src/routes/"), "blog/+page.svelte");
  EXPECT_EQ(after_dir("src/routes/a.tsx", "src/routes/"), "a.tsx");
  // The folder prefix has to start at the beginning or right after a "/", so the "src/routes/"
  // inside "xsrc/routes/" does not count.
  EXPECT_EQ(after_dir("xsrc/routes/a.tsx", "src/routes/"), std::nullopt);
  const std::map<std::string, std::string> imports{{"Home", "src/Home.tsx"}};
  EXPECT_EQ(element_component("{ path: '/', element: <Home /> }", imports), "src/Home.tsx");
  // An empty fragment has no tag name to look up. The two checks after it cover the other ways to
  // get nothing: a tag the import map does not know, and no "element" in the text.
  EXPECT_EQ(element_component("{ element: <></> }", imports), std::nullopt);
  EXPECT_EQ(element_component("{ element: <Home /> }", {}), std::nullopt);
  EXPECT_EQ(element_component("{ path: '/' }", imports), std::nullopt);
  EXPECT_EQ(quoted_value(R"(path: "/about")", "path"), "/about");
  EXPECT_EQ(quoted_value("path: '/a' ", "path"), "/a");
  EXPECT_EQ(quoted_value("path: /about", "path"), std::nullopt);
  EXPECT_EQ(quoted_value("path: ", "path"), std::nullopt);
  EXPECT_EQ(quoted_value("path: 'open", "path"), std::nullopt);
  EXPECT_EQ(quoted_value("userid: 'u1'", "id"), "u1");  // a plain search: the longer key matches
  EXPECT_EQ(normalize_label("  Sign \t In\t\tPage  "), "sign in page");
  // A no-break space counts as white space and becomes an ordinary blank, and accented capitals
  // are lower-cased too, so labels that look alike compare as equal.
  EXPECT_EQ(normalize_label("ÉTÉ\u00a0Plage"), "été plage");
  EXPECT_EQ(normalize_label(" \t "), "");
  EXPECT_EQ(folder_text("/p/web", "."), "/p/web");
  EXPECT_EQ(folder_text("/p/web", "app"), "/p/web/app");
}

TEST(ScanRouteHelpers, EnclosingRoutesLayoutsAndTreePaths) {
  EXPECT_EQ(enclosing_route_id("/blog/post", {"/blog", "/"}, {}, "", "app"), "route:/blog");
  // A route does not enclose itself, so "/blog" finds no parent among these two and the fallback
  // comes back as it was given, with no prefix added.
  EXPECT_EQ(enclosing_route_id("/blog", {"/blog", "/other"}, {}, "", "app"), "app");
  // Equal depth: the groups come after the routes, and the last wins.
  EXPECT_EQ(enclosing_route_id("/a/b/c", {"/a"}, {"/a"}, "/_auth", "app"), "route-group:/_auth/a");

  // The two flags are `page` and then `layout`. "(shop)" starts as a layout alone and is named by
  // its folder text, parentheses included; once it is a page it is named by its URL, which is "/"
  // because the group adds no piece.
  std::map<std::string, AppFolder> folders{{"(shop)", {false, true}}, {"(shop)/cart", {true, false}}};
  EXPECT_EQ(enclosing_app_route_id("(shop)/cart", folders), "route-layout:/(shop)");
  folders["(shop)"].page = true;
  EXPECT_EQ(enclosing_app_route_id("(shop)/cart", folders), "route:/");
  folders["dash"] = {true, true};
  // "dash/a" has no entry in the map, and the climb goes on past it. "dash" is both a page and a
  // layout, and the page wins.
  EXPECT_EQ(enclosing_app_route_id("dash/a/b", folders), "route:/dash");
  EXPECT_EQ(enclosing_app_route_id("dash", folders), std::nullopt);  // the folder itself is never its own
  EXPECT_EQ(enclosing_app_route_id("none/x", folders), std::nullopt);

  // The fields are name, id, path and parent. "rootRoute" has no entry of its own, so a climb ends
  // there, and "AuthRoute" has an id but no path, which separates the two modes tested below.
  std::map<std::string, TreeRoute> routes{
      {"PostsRoute", {"A", std::nullopt, "/posts", "rootRoute"}},
      {"PostRoute", {"B", std::nullopt, "$postId", "PostsRoute"}},
      {"EditRoute", {"C", std::nullopt, "edit/", "PostRoute"}},
      {"AuthRoute", {"D", "/_auth", std::nullopt, "rootRoute"}},
      {"LoopA", {"E", std::nullopt, "a", "LoopB"}},
      {"LoopB", {"F", std::nullopt, "b", "LoopA"}},
  };
  std::set<std::string> known;
  for (const auto& [name, _] : routes) known.insert(name);
  // The climb collects "edit/", "$postId" and "/posts" and joins them from the top down with
  // single slashes. "$postId" keeps its spelling, so turning it into ":postId" is left to a later
  // step.
  EXPECT_EQ(route_tree_path(known, routes, "EditRoute", false), "/posts/$postId/edit");
  EXPECT_EQ(route_tree_path(known, routes, "AuthRoute", true), "/_auth");
  EXPECT_EQ(route_tree_path(known, routes, "AuthRoute", false), "/");
  EXPECT_EQ(route_tree_path(known, routes, "Unknown", false), "/");
  // A loop stops after 65 routes: 33 of one and 32 of the other.
  const std::string looped = route_tree_path(known, routes, "LoopA", false);
  EXPECT_EQ(std::count(looped.begin(), looped.end(), '/'), 65);
  // The pieces run from the farthest ancestor down to the route asked for, so LoopA's "a" stands
  // last with its parent's "b" just before it. Without a limit this climb would not end.
  EXPECT_TRUE(looped.ends_with("/b/a"));
}

TEST_F(ScanFolder, ExistingFilesAreFilesOnly) {
  file("app/page.tsx");
  // The result is relative to the root, in the form the scan uses for its parts, and not the full
  // path that was looked up.
  EXPECT_EQ(existing_file(dir, "app", "page.tsx"), "app/page.tsx");
  EXPECT_EQ(existing_file(dir, ".", "app"), std::nullopt);
  EXPECT_EQ(existing_file(dir, "app", "none.tsx"), std::nullopt);
}

TEST_F(ScanFolder, NextLayoutFoldersBecomeSectionsOverTheirPages) {
  file("next.config.js");
  file("app/layout.tsx");
  file("app/page.tsx");
  file("app/dashboard/layout.tsx");
  file("app/dashboard/settings/page.tsx");
  file("app/docs/page.tsx");
  file("app/docs/intro/page.tsx");
  file("app/docs/layout.tsx");  // a layout folder with a page is the page
  const FolderScan got = scan_folder(dir, "");
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> nodes;
  for (const Node& n : got.nodes) nodes[n.key] = {n.kind, n.parent};
  using P = std::pair<std::string, std::optional<std::string>>;
  // The layout of the top "app" folder makes no section, whereas "dashboard", a layout without a
  // page, does. "docs" has both files and stays a single page, which then serves as the parent of
  // "/docs/intro".
  EXPECT_EQ(nodes, (std::map<std::string, P>{{"app", {"application", std::nullopt}},
                                             {"route-layout:/dashboard", {"section", "app"}},
                                             {"route:/", {"page", "app"}},
                                             {"route:/dashboard/settings", {"page", "route-layout:/dashboard"}},
                                             {"route:/docs", {"page", "app"}},
                                             {"route:/docs/intro", {"page", "route:/docs"}}}));
  for (const Node& n : got.nodes)
    if (n.key == "route-layout:/dashboard") {
      EXPECT_EQ(n.title, "Dashboard");
      EXPECT_EQ(n.parts.at("frontend"), (std::vector<std::string>{"app/dashboard/layout.tsx"}));
    }
}

// A folder's frames and handlers are files of its page, or of the page of
// the same path; a layout folder's frames are its section's; handlers alone
// make no page (theirs go to the application); the app folder's not-found
// file is the "/*" page.
TEST_F(ScanFolder, NextFramesHandlersAndTheNotFoundPage) {
  file("next.config.js");
  file("app/layout.tsx");
  file("app/page.tsx");
  file("app/not-found.tsx");
  file("app/(shop)/layout.tsx");
  file("app/(shop)/loading.tsx");
  // The group folder adds nothing to the URL, so this handler answers "/" and belongs to that
  // page, not to the "(shop)" section it lies in.
  file("app/(shop)/route.ts");
  file("app/(shop)/cart/page.tsx");
  file("app/(shop)/cart/error.tsx");
  file("app/(shop)/cart/route.ts");
  file("app/api/users/route.ts");
  // This file and the two after it must leave no trace in the result: a slot folder, a private
  // folder and a style sheet that merely shares the name "page".
  file("app/@modal/page.tsx");
  file("app/_lib/page.tsx");
  file("app/blog/page.css");
  const FolderScan got = scan_folder(dir, "");
  std::map<std::string, std::vector<std::string>> parts;
  std::map<std::string, std::optional<std::string>> parents;
  for (const Node& n : got.nodes) {
    // at() throws when the key is absent, and a node may have no frontend files, so an empty list
    // stands in for them.
    parts[n.key] = n.parts.contains("frontend") ? n.parts.at("frontend") : std::vector<std::string>{};
    parents[n.key] = n.parent;
  }
  using V = std::vector<std::string>;
  // "app/layout.tsx" is expected twice, once with the application it wraps and once with the page
  // "/" of the same folder.
  EXPECT_EQ(parts, (std::map<std::string, V>{
                       {"app", V{"app/layout.tsx"}},
                       {"route-layout:/(shop)", V{"app/(shop)/layout.tsx", "app/(shop)/loading.tsx"}},
                       {"route:/", V{"app/page.tsx", "app/layout.tsx", "app/(shop)/route.ts"}},
                       {"route:/*", V{"app/not-found.tsx"}},
                       {"route:/cart", V{"app/(shop)/cart/page.tsx", "app/(shop)/cart/error.tsx", "app/(shop)/cart/route.ts"}},
                   }));
  EXPECT_EQ(parents["route:/cart"], "route-layout:/(shop)");
  EXPECT_EQ(parents["route:/*"], "app");
  // operator[] would also give an empty parent for a key that is absent; the comparison of `parts`
  // above is what shows that "app" is there.
  EXPECT_EQ(parents["app"], std::nullopt);
  for (const Node& n : got.nodes) {
    if (n.key == "route:/*") EXPECT_EQ(n.title, "Not found");
    if (n.key == "app") EXPECT_EQ(n.parts.at("backend"), V{"app/api/users/route.ts"}) << "a handler with no page";
  }
}

TEST_F(ScanFolder, AGeneratedRouteTreeGivesLayoutsAndTheirPages) {
  file("src/routes/_layout.tsx");
  file("src/routes/_layout/settings.tsx");
  file("src/routes/posts.$postId.tsx");
  file("src/routes/__root.tsx");
  // The tree covers several shapes: a route with an id only, which becomes a section; a child
  // whose path leaves out the layout; a name with "WithChildren" added in the type list; and
  // "Orphan", whose import does not exist and which must give no page.
  file("src/routeTree.gen.ts",
       "import { Route as rootRouteImport } from './routes/__root'\n"
       "import { Route as LayoutRouteImport } from './routes/_layout'\n"
       "import { Route as LayoutSettingsRouteImport } from './routes/_layout/settings'\n"
       "import { Route as PostsPostIdRouteImport } from \"./routes/posts.$postId\"\n"
       "const LayoutRoute = LayoutRouteImport.update({\n  id: '/_layout',\n"
       "  getParentRoute: () => rootRouteImport,\n} as any)\n"
       "const LayoutSettingsRoute = LayoutSettingsRouteImport.update({\n  id: '/settings',\n  path: '/settings',\n"
       "  getParentRoute: () => LayoutRoute,\n} as any)\n"
       "const PostsPostIdRoute = PostsPostIdRouteImport.update({\n  id: '/posts/$postId',\n"
       "  path: '/posts/$postId',\n  getParentRoute: () => rootRouteImport,\n} as any)\n"
       "const Orphan = MissingImport.update({ path: '/gone' } as any)\n"
       "export interface FileRoutesByFullPath {\n  '/settings': typeof LayoutSettingsRoute\n"
       "  '/posts/$postId': typeof PostsPostIdRouteWithChildren\n}\n");
  file("src/routes/__root.tsx", "import { NotFound } from '../components/NotFound';\n"
                               "export const Route = createRootRoute({ notFoundComponent: NotFound });\n");
  file("src/components/NotFound.tsx", "export function NotFound() {}\n");
  const FolderScan got = scan_folder(dir, "");
  EXPECT_EQ(got.scanners, (std::vector<std::string>{"tanstack"}));
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> nodes;
  for (const Node& n : got.nodes) nodes[n.key] = {n.kind, n.parent};
  using P = std::pair<std::string, std::optional<std::string>>;
  // The section is keyed by the tree's id, "/_layout", but the settings page below it keeps the
  // plain URL "/settings", because a layout without a path adds nothing to its children.
  EXPECT_EQ(nodes, (std::map<std::string, P>{{"app", {"application", std::nullopt}},
                                             {"route-layout:/_layout", {"section", "app"}},
                                             {"route:/settings", {"page", "route-layout:/_layout"}},
                                             {"route:/posts/:postId", {"page", "app"}},
                                             {"route:/*", {"page", "app"}}}));
  for (const Node& n : got.nodes) {
    if (n.key == "route:/*") {
      EXPECT_EQ(n.title, "Not found");
      EXPECT_EQ(n.parts.at("frontend").front(), "src/components/NotFound.tsx");
    }
    if (n.key == "route-layout:/_layout") {
      EXPECT_EQ(n.title, "Layout");
      EXPECT_EQ(n.parts.at("frontend"), (std::vector<std::string>{"src/routes/_layout.tsx"}));
    }
    if (n.key == "route:/settings")
      EXPECT_EQ(n.parts.at("frontend"), (std::vector<std::string>{"src/routes/_layout/settings.tsx"}));    if (n.key == "app") EXPECT_EQ(n.parts.at("frontend"), (std::vector<std::string>{"src/routes/__root.tsx"}));
  }
}


// Pages under their nearest page or route group within their layout.
TEST(ScanArrange, RouteGroupsAndParents) {
  // A bare page node with just the fields that the arrangement reads here. Without a second
  // argument it has no parent, which leaves arrange_routes free to choose one.
  auto page = [](const std::string& route, std::optional<std::string> parent = std::nullopt) {
    Node n;
    n.key = "route:" + route;
    n.kind = "page";
    n.route = route;
    n.parent = std::move(parent);
    return n;
  };
  auto layout = [](const std::string& key) {
    Node n;
    n.key = key;
    n.kind = "section";
    return n;
  };
  using Parents = std::map<std::string, std::optional<std::string>>;
  auto parents = [](const std::vector<Node>& nodes) {
    Parents out;
    for (const auto& n : nodes) out[n.key] = n.parent;
    return out;
  };
  // Two pages below /admin, no page /admin: a group over both.
  std::vector<Node> a{page("/admin/users"), page("/admin/settings"), page("/")};
  // The second argument maps the key of a layout to the path it frames. It is empty here because
  // there are no layouts.
  arrange_routes(a, {});
  EXPECT_EQ(parents(a), (Parents{{"route-group:/admin", std::nullopt},
                                 {"route:/admin/users", "route-group:/admin"},
                                 {"route:/admin/settings", "route-group:/admin"},
                                 {"route:/", std::nullopt}}));
  EXPECT_EQ(a.front().key, "route-group:/admin");  // in front of the pages
  EXPECT_EQ(a.front().title, "Admin");
  // A group has no file behind it, and its meta says so: it is marked as virtual and carries the
  // path it stands for.
  EXPECT_EQ(rez::json::write(rez::json::Value(*a.front().meta)), R"({"virtual":true,"path":"/admin"})");
  // With a page /admin: no group, the pages under it.
  std::vector<Node> b{page("/admin/users"), page("/admin/settings"), page("/admin")};
  arrange_routes(b, {});
  EXPECT_EQ(parents(b), (Parents{{"route:/admin/users", "route:/admin"},
                                 {"route:/admin/settings", "route:/admin"},
                                 {"route:/admin", std::nullopt}}));
  // One page below a path makes no group.
  std::vector<Node> c{page("/admin/users")};
  arrange_routes(c, {});
  EXPECT_EQ(parents(c), (Parents{{"route:/admin/users", std::nullopt}}));
  // Nested groups.
  std::vector<Node> d{page("/a/b/c"), page("/a/b/d")};
  arrange_routes(d, {});
  EXPECT_EQ(parents(d), (Parents{{"route-group:/a", std::nullopt},
                                 {"route-group:/a/b", "route-group:/a"},
                                 {"route:/a/b/c", "route-group:/a/b"},
                                 {"route:/a/b/d", "route-group:/a/b"}}));
  // A layout framing "/": its groups carry its name; a page with no nearer
  // ancestor takes the layout; a page that names its parent page keeps it.
  std::vector<Node> e{layout("route-layout:/_auth"), page("/admin/x", "route-layout:/_auth"),
                      page("/admin/y", "route-layout:/_auth"), page("/login", "route-layout:/_auth"),
                      page("/login/help", "route:/login"), page("/self", "route:/self")};
  // "/admin/x" and "/admin/y" share a path without a page, so a group is put between them and the
  // layout. "/login" has a page and needs no group. "/self" names itself as its parent and ends
  // with none, which keeps the tree free of a loop.
  arrange_routes(e, {{"route-layout:/_auth", "/"}});
  EXPECT_EQ(parents(e), (Parents{{"route-layout:/_auth", std::nullopt},
                                 {"route-group:/_auth/admin", "route-layout:/_auth"},
                                 {"route:/admin/x", "route-group:/_auth/admin"},
                                 {"route:/admin/y", "route-group:/_auth/admin"},
                                 {"route:/login", "route-layout:/_auth"},
                                 {"route:/login/help", "route:/login"},
                                 {"route:/self", std::nullopt}}));
  EXPECT_EQ(e[1].key, "route-group:/_auth/admin");  // after the layouts, before the pages
}


TEST(ScanReactRouter, ConfigurationCalls) {
  const std::set<std::string> present{"app/routes/users.tsx", "app/x.tsx", "app/routes/shell.tsx",
                                      "app/routes/home.tsx"};
  // The check for files is passed in as a function, so the test answers from a set and needs no
  // folder on disk.
  auto exists = [&](const std::string& f) { return present.contains(f); };
  const RouterSet a = config_routes(
      "import { route, index, layout, prefix } from '@react-router/dev/routes';\n"
      "export default [prefix('admin', [route('users', 'routes/users.tsx')]),\n"
      "  route('a', 'x.tsx', [route('b', 'missing.tsx')]),\n"
      "  layout('routes/shell.tsx', [index('routes/home.tsx')]),\n"
      "  myroute('no'), my_route('yes', 'x.tsx'), route('top', 'x.tsx')];\n",
      "app", exists);
  // Only the path, the page and the parent are compared. This small struct with its default
  // equality lets a whole list be checked at once, order included.
  struct R {
    std::string path;
    std::optional<std::string> page, parent;
    bool operator==(const R&) const = default;
  };
  std::vector<R> got;
  for (const auto& r : a.routes) got.push_back({r.path, r.page, r.parent});
  // File names are taken relative to "app". A file that is not present leaves its route without a
  // page but does not remove it, as "/a/b" shows. A layout adds no path, so its index route is
  // "/". "myroute(" is not read as a call to route, but "my_route(" is.
  EXPECT_EQ(got, (std::vector<R>{{"/admin/users", "app/routes/users.tsx", std::nullopt},
                                 {"/a", "app/x.tsx", std::nullopt},
                                 {"/a/b", std::nullopt, "route:/a"},
                                 {"/", "app/routes/home.tsx", "route-layout:routes/shell"},
                                 {"/yes", "app/x.tsx", std::nullopt},
                                 {"/top", "app/x.tsx", std::nullopt}}));
  // ASSERT ends the test here if the count is wrong, so the index below cannot run past the end of
  // the list.
  ASSERT_EQ(a.layouts.size(), 1u);
  EXPECT_EQ(a.layouts[0].id, "route-layout:routes/shell");
  EXPECT_EQ(a.layouts[0].title, "Shell");
  EXPECT_EQ(a.layouts[0].files, (std::vector<std::string>{"app/routes/shell.tsx"}));
  EXPECT_EQ(a.layouts[0].path, "/");
}

TEST(ScanReactRouter, ElementsAndObjects) {
  const std::map<std::string, std::string> imports{{"Root", "src/Root.tsx"}, {"Team", "src/Team.tsx"},
                                                   {"About", "src/About.tsx"}};
  auto paths = [](const std::vector<RouterRoute>& rs) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& r : rs) out.emplace_back(r.path, r.page);
    return out;
  };
  using P = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // "about" joins its parent to "/app/about", and the index route repeats the parent's path with
  // its own page. "docs" comes after the closing tag and starts from the top again. A path given
  // as an expression makes no route and adds nothing to its child, so "x" becomes "/x".
  EXPECT_EQ(paths(jsx_routes("<Routes><Route path='/app' element={<Root />}>"
                             "<Route path='about' element={<About />} /><Route index element={<Team />} />"
                             "</Route><Route path='docs' /><Route path={base}><Route path='x' /></Route></Routes>",
                             imports)),
            (P{{"/app", "src/Root.tsx"},
               {"/app/about", "src/About.tsx"},
               {"/app", "src/Team.tsx"},
               {"/docs", std::nullopt},
               {"/x", std::nullopt}}));
  // Children in an object table are joined the same way, so "team" below "/" is "/team". The key
  // "xpath" merely ends in "path" and gives no route.
  EXPECT_EQ(paths(jsx_routes("createBrowserRouter([{ path: '/', element: <Root />, children: [{ path: 'team', "
                             "element: <Team /> }] }, { xpath: '/no' }])",
                             imports)),
            (P{{"/", "src/Root.tsx"}, {"/team", "src/Team.tsx"}}));
}

// The application node leads the scan: its title from the Tauri product
// name, else the package name, else the name it is known by; its summary
// the package description, else the README's first paragraph of prose;
// its entry files. An empty folder gives it alone.
TEST_F(ScanFolder, TheApplicationNodeComesFromItsManifests) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string title;
    std::optional<std::string> summary;
  };
  // The search passes over the heading, the badge and the short line, then takes the next
  // paragraph and joins its two lines with a blank.
  const std::string readme = "# Shop\n\n![badge](x.svg)\n\nShort line.\n\nSells things\nto people who want them.\n";
  const std::vector<Case> cases{
      {"nothing", {}, "Known", std::nullopt},
      {"the package name, trimmed", {{"package.json", R"({"name":"  shop-web  "})"}}, "shop-web", std::nullopt},
      {"a blank product name keeps the known name",
       {{"package.json", R"({"name":"shop-web"})"}, {"src-tauri/tauri.conf.json", R"({"productName":"  "})"}},
       "Known",
       std::nullopt},
      {"the product name first",
       {{"package.json", R"({"name":"shop-web"})"}, {"src-tauri/tauri.conf.json", R"({"productName":"Shop"})"}},
       "Shop",
       std::nullopt},
      {"not JSON is no manifest", {{"package.json", "{name"}}, "Known", std::nullopt},
      {"the README's first prose paragraph", {{"README.md", readme}}, "Known", "Sells things to people who want them."},
      {"a blank description leaves the README",
       {{"package.json", R"({"description":"   "})"}, {"README.md", readme}},
       "Known",
       "Sells things to people who want them."},
      {"a description as written",
       {{"package.json", R"({"description":" A shop  "})"}, {"README.md", readme}},
       "Known",
       " A shop  "},
  };
  // The folder is emptied before every case, so a manifest from one case cannot supply a title or
  // a summary to the next.
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [path, text] : c.files) file(path, text);
    const FolderScan got = scan_folder(dir, "Known");
    ASSERT_FALSE(got.nodes.empty()) << c.what;
    const Node& app = got.nodes.front();
    EXPECT_EQ(app.key, "app") << c.what;
    EXPECT_EQ(app.kind, "application") << c.what;
    EXPECT_EQ(app.title, c.title) << c.what;
    EXPECT_EQ(app.summary, c.summary) << c.what;
    EXPECT_EQ(app.parent, std::nullopt) << c.what;
    if (c.files.empty()) {
      EXPECT_EQ(got.nodes.size(), 1u);
      EXPECT_TRUE(got.scanners.empty());
      EXPECT_TRUE(app.parts.empty());
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* f : {"src/main.tsx", "src/App.tsx", "app/layout.tsx", "src-tauri/src/main.rs", "server/index.ts"})
    file(f);
  fs::create_directories(dir / "src/router.tsx");  // a folder is no entry file
  fs::create_symlink(dir / "src/main.tsx", dir / "src/main.ts");  // nor is a link
  // The node is copied on purpose: the scan result is a temporary that is gone at the end of this
  // statement, and a reference into its list would be left dangling.
  const Node app = scan_folder(dir, "Known").nodes.front();
  using Parts = std::map<std::string, std::vector<std::string>>;
  // "src/router.tsx" and "src/main.ts" are missing because the first is a folder and the second a
  // link, although both names could be those of entry files.
  EXPECT_EQ(app.parts, (Parts{{"backend", {"src-tauri/src/main.rs", "server/index.ts"}},
                              {"frontend", {"src/main.tsx", "src/App.tsx", "app/layout.tsx"}}}));
}

// The files that wrap every page (the generated route tree's root route)
// and a route's files that have no page of their path (Next.js handlers
// and API files, Astro endpoints) are the application's; a handler whose
// path has a page, of any router, is that page's.
TEST_F(ScanFolder, RootFilesAndPagelessHandlersGoToTheApplication) {
  // Three projects lie side by side in subfolders, each with its own router, and one scan of the
  // common folder has to put their files under shared nodes.
  file("web/src/routeTree.gen.ts",
       "import { Route as rootRouteImport } from './routes/__root'\n"
       "import { Route as IndexRouteImport } from './routes/index'\n"
       "const IndexRoute = IndexRouteImport.update({\n  id: '/',\n  path: '/',\n"
       "  getParentRoute: () => rootRouteImport,\n} as any)\n"
       "export interface FileRoutesByFullPath {\n  '/': typeof IndexRoute\n}\n");
  file("web/src/routes/__root.tsx", "export const Route = createRootRoute({ component: Shell });\n");
  file("web/src/routes/index.tsx");
  file("site/next.config.js");
  file("site/app/users/page.tsx");
  // Without its group folder this handler's path is "/users", which has a page, so it joins that
  // page. The two handlers that follow have no page of their path and go to the application.
  file("site/app/(api)/users/route.ts");
  file("site/app/api/ping/route.ts");
  file("site/pages/api/hello.ts");
  file("shop/astro.config.mjs");
  file("shop/src/pages/api/data.json.ts");  // an endpoint
  // This Astro endpoint also answers "/users", and the page it joins comes from the Next.js
  // project next to it: files are matched by path, not by router.
  file("shop/src/pages/users.ts");
  file("other/src/pages/skip.ts");  // no Astro configuration: no endpoint
  const FolderScan got = scan_folder(dir, "Shop");
  // Astro is not named although its endpoints were read, since they made no page of their own.
  EXPECT_EQ(got.scanners, (std::vector<std::string>{"tanstack", "next"}));
  std::map<std::string, std::map<std::string, std::vector<std::string>>> parts;
  for (const Node& n : got.nodes) parts[n.key] = n.parts;
  using Parts = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(parts, (std::map<std::string, Parts>{
                       {"app",
                        {{"backend",
                          {"shop/src/pages/api/data.json.ts", "site/app/api/ping/route.ts", "site/pages/api/hello.ts"}},
                         {"frontend", {"web/src/routes/__root.tsx"}}}},
                       {"route:/", {{"frontend", {"web/src/routes/index.tsx"}}}},
                       {"route:/users",
                        {{"frontend",
                          {"site/app/users/page.tsx", "shop/src/pages/users.ts", "site/app/(api)/users/route.ts"}}}},
                   }))
      << "a root route without a not-found component makes no \"/*\" page";
}

// A route tree of layouts alone gives their sections but names no router.
TEST_F(ScanFolder, LayoutsAloneNameNoRouter) {
  file("src/routes/__root.tsx");
  file("src/routes/_auth.tsx");
  file("src/routeTree.gen.ts",
       "import { Route as rootRouteImport } from './routes/__root'\n"
       "import { Route as AuthRouteImport } from './routes/_auth'\n"
       "const AuthRoute = AuthRouteImport.update({\n  id: '/_auth',\n"
       "  getParentRoute: () => rootRouteImport,\n} as any)\n");
  const FolderScan got = scan_folder(dir, "");
  // A section was found, as the keys below show, but with no page there is no router to report.
  EXPECT_TRUE(got.scanners.empty());
  std::vector<std::string> keys;
  for (const Node& n : got.nodes) keys.push_back(n.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "route-layout:/_auth"}));
  EXPECT_EQ(got.nodes.front().parts.at("frontend"), std::vector<std::string>{"src/routes/__root.tsx"});
}

TEST_F(ScanFolder, ReactRouterPagesAreTheirElementsFiles) {
  file("src/main.tsx",
       "import { createBrowserRouter } from 'react-router-dom';\n"
       "import Root from './Root';\nimport { Team } from \"./views/Team\";\n"
       "const r = createBrowserRouter([{ path: '/', element: <Root />, children: [{ path: 'team', element: <Team /> }] }]);\n");
  file("src/Root.tsx", "export default function Root() {}\n");
  file("src/views/Team.tsx", "export function Team() {}\n");
  file("src/other.tsx", "<Route path='/not-read' />\n");  // no router named
  const FolderScan got = scan_folder(dir, "");
  std::map<std::string, std::vector<std::string>> pages;
  for (const Node& n : got.nodes) pages[n.key] = n.parts.count("frontend") ? n.parts.at("frontend") : std::vector<std::string>{};
  // The pages list the files their elements come from, not "src/main.tsx" where the routes are
  // written. That file belongs to the application as one of its entry files.
  EXPECT_EQ(pages, (std::map<std::string, std::vector<std::string>>{{"app", {"src/main.tsx"}},
                                                                    {"route:/", {"src/Root.tsx"}},
                                                                    {"route:/team", {"src/views/Team.tsx"}}}));
}

}  // namespace
}  // namespace rez::features_scan

namespace rez::features_scan {
namespace {

// An application's target copies what its project shares and takes its own
// folders, label and key prefix.
TEST(ScanRouteHelpers, AnApplicationsScanTarget) {
  const ScanContext two{"/p/repo", {"web", "api", "tools"}, {"web", "api"}, 2};
  project::targets::App web;
  web.id = "web";
  web.folder = "apps/web";
  // The application has no label and no scan folders of its own yet, so both come from its folder:
  // "apps/web" is what gets scanned and "web" is the label. The prefix is built from the id and
  // keeps its keys apart from those of the other applications.
  auto t = app_scan_target(two, web);
  EXPECT_EQ(t.project_folder, std::filesystem::path("/p/repo"));
  EXPECT_EQ(t.folders, std::vector<std::string>{"apps/web"});
  EXPECT_EQ(t.label, "web");  // no label: the folder's last name
  EXPECT_EQ(t.prefix, "@web/");
  EXPECT_EQ(t.app_folders, two.app_folders);
  EXPECT_EQ(t.app_names, two.app_names);
  web.label = "Web shop";
  // Listed feature folders take the place of the application's folder and are not added to it:
  // "apps/web" itself is no longer in the result.
  web.scan.features = {"apps/web/src", "packages/ui"};
  t = app_scan_target(two, web);
  EXPECT_EQ(t.folders, (std::vector<std::string>{"apps/web/src", "packages/ui"}));
  EXPECT_EQ(t.label, "Web shop");
  // The only application of a project: no prefix; no folder is the root.
  project::targets::App root;
  root.id = "main";
  t = app_scan_target(ScanContext{"/p/repo", {"."}, {"main"}, 1}, root);
  EXPECT_EQ(t.folders, std::vector<std::string>{"."});
  EXPECT_EQ(t.label, "The repository's root");
  EXPECT_EQ(t.prefix, "");
}

}  // namespace
}  // namespace rez::features_scan
