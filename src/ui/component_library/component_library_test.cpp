// The component library on real folders with real git: the naming rules,
// the first-use set-up with the built-in sets, the listing and its update
// states, the changes of sets and components with their commits, the
// guarded removal, the rename's bounds, the provenance record and the
// package merge.
#include <gtest/gtest.h>
#include "base/env/env.hpp"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "ui/component_library/changes.hpp"
#include "ui/component_library/setup.hpp"

namespace rez::component_library {
namespace {

using testing::read_file;
using testing::run_shell;
using testing::write_file;

// Newest subject first, each with its line end, so the start of the text is the last commit and
// the number of line ends is the number of commits.
std::string git_log(const fs::path& root) { return run_shell("git -C '" + root.string() + "' log --format=%s").out; }

// A library folder in a temp home whose git has no identity of its own.
struct Lib {
  // `dir` stands before `root` because `root` is built from it. The folder at `root` is not made
  // here, so a test can put files there before the first open.
  testing::TempDir dir;
  fs::path root = dir / "components";
  // The git variables belong to the whole process and stay set after the test. Forgetting the
  // opened libraries makes the next open do its set-up checks again instead of relying on an
  // earlier one in this process.
  Lib() {
    rez::env::set_process("GIT_CONFIG_GLOBAL", "/dev/null");
    rez::env::set_process("GIT_CONFIG_NOSYSTEM", "1");
    forget_opened_for_tests();
  }
  // Returns void because ASSERT_TRUE needs that. A failure leaves only this method and is
  // recorded; the calling test goes on.
  void opened() {
    auto r = open(root);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
};

TEST(ComponentLibraryRules, SetIdsNamesAndIds) {
  // The last good id has 31 characters and the last bad one 32, so the pair fixes the limit from
  // both sides.
  for (const char* ok : {"a", "a1", "my-set", "abcdefghijabcdefghijabcdefghija"}) EXPECT_TRUE(check_set_id(ok)) << ok;
  for (const char* bad : {"", "1a", "A", "a_b", "a-", "-a", "abcdefghijabcdefghijabcdefghijab"}) {
    auto r = check_set_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "'" + std::string(bad) +
                                     "' is not a set id: use lowercase letters, digits and '-', starting with a "
                                     "letter (at most 31 characters)");
  }
  // "project" has the right form and fails only as a reserved word, hence the different message.
  EXPECT_EQ(check_set_id("project").error().message,
            "'project' is kept (the project's own components are 'project'; 'sets' and 'scaffold' are the "
            "library's own words)");
  EXPECT_FALSE(check_set_id("sets"));

  // Runs of other characters become one '-', and leading digits and outer hyphens go: "9 Lives"
  // gives "lives" and "123" gives nothing. The long label would be 34 characters; cut at 31 it
  // ends in '-', which is dropped, leaving 30. "sets" passes through although it is reserved, so a
  // slug still needs check_set_id. The first literal is split because the 'c' of "code" would
  // otherwise be read as part of the hex escape.
  const std::pair<const char*, const char*> slugs[] = {
      {"  \xC3\x9Cn\xC3\xAF"
       "code -- Buttons!! ",
       "n-code-buttons"},
      {"123", ""},
      {"Hello World", "hello-world"},
      {"9 Lives", "lives"},
      {"abcdefghij abcdefghij abcdefgh xyz", "abcdefghij-abcdefghij-abcdefgh"},
      {"My Shop 2", "my-shop-2"},
      {"2 Fast!", "fast"},
      {"sets", "sets"}};
  for (const auto& [label, id] : slugs) EXPECT_EQ(slug_set_id(label), id) << label;

  for (const char* ok : {"PriceTag", "A1"}) EXPECT_TRUE(check_component_name(ok)) << ok;
  // The three bad names fail for a small first letter, an underscore and a length of 41
  // characters.
  for (std::string bad : {std::string("priceTag"), std::string("Price_Tag"), "A" + std::string(40, 'b')})
    EXPECT_FALSE(check_component_name(bad)) << bad;

  // The split is at the first '/', and the rest, further slashes included, becomes the name. The
  // parse alone therefore does not show that the name is a valid one.
  EXPECT_EQ(parse_component_id("web/a/b").value(), (std::pair<std::string, std::string>{"web", "a/b"}));
  EXPECT_EQ(parse_component_id("Button").error().message, "a component id is <set>/<Name>");

  // The title's part is lowercased with '-' for the '/', then comes "--" and the export's name:
  // "web/Button" and "Primary" give "web-button--primary".
  EXPECT_EQ(story_id("web/Button", "Primary").value(), "web-button--primary");
  EXPECT_EQ(story_id("!!", "Primary").error().message, "the title '!!' must include a letter or a digit");
  // Where story_id refuses a title without letters or digits, this one leaves that part empty and
  // still gives an id.
  EXPECT_EQ(story_id_or_plain("!!", "Primary"), "--primary");
  // The export name is split into words at its capitals for the title, and the same words joined
  // with '-' make the id's second half.
  const auto named = entries({"PriceTag"}, "web");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].title, "Price Tag");
  EXPECT_EQ(named[0].id, "web--price-tag");
  // Spaces around a text do not matter, but a text of nothing except spaces and tabs counts as
  // empty.
  EXPECT_TRUE(both_filled(" a", "b "));
  EXPECT_FALSE(both_filled("a", " \t"));
  EXPECT_EQ(parse_zevireru("web"), Zevireru::Web);
  EXPECT_FALSE(parse_zevireru("iOS"));
  EXPECT_FALSE(parse_zevireru("web "));
}

TEST(ComponentLibrarySetUp, FirstUseInstallsTheBuiltInSetsOnceWithOneCommit) {
  Lib lib;
  lib.opened();
  for (const char* f : {"package.json", "tsconfig.json", "README.md", ".gitignore", ".storybook/main.ts",
                        ".storybook/preview.ts", "sets/web/Button/Button.stories.tsx", "sets/web/Input/Input.tsx",
                        "sets/ios/Card/Card.tsx", "sets/android/theme.tsx", "sets/web/set.css"})
    EXPECT_TRUE(fs::exists(lib.root / f)) << f;
  EXPECT_FALSE(fs::exists(lib.root / "sets/web/set.json")) << "the descriptor stays in the program";
  // The whole log is compared, so the scaffold and the three sets must have gone into a single
  // commit.
  EXPECT_EQ(git_log(lib.root), "library: built-in sets (android, ios, web)\n");
  // Lib shuts out the global and system git settings, so this name and address can only come from
  // the library's own commit step.
  EXPECT_EQ(run_shell("git -C '" + lib.root.string() + "' log --format='%an <%ae>'").out,
            "Rez Zevireru <rez-zevireru@localhost>\n")
      << "a machine without a git identity still gets the history";
  EXPECT_NE(read_file(lib.root / "package.json").find("\"clsx\": \"^2.1.1\""), std::string::npos)
      << "the web set's packages were merged in";

  const Listing l = list(lib.root);
  ASSERT_EQ(l.sets.size(), 3u);
  EXPECT_EQ(l.sets[0].entry.id, "android");
  for (const auto& s : l.sets) {
    EXPECT_TRUE(s.entry.builtin) << s.entry.id;
    EXPECT_FALSE(s.update_available) << s.entry.id;
    EXPECT_FALSE(s.edited) << s.entry.id;
  }
  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(l.warnings.empty()) << l.warnings.front();
  const Component* button = l.find("web/Button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->title, "web/Button");
  ASSERT_EQ(button->stories.size(), 2u);
  EXPECT_EQ(button->stories[1].id, "web-button--outline");
  EXPECT_EQ(button->origin, "builtin");
  // A missing branch turns into a null value, which writes as "null" and fails the comparison
  // instead of following a null pointer.
  EXPECT_EQ(json::write(l.git.as_object().find("branch") ? *l.git.as_object().find("branch") : json::Value()),
            "\"main\"");
  // One missing letter is near enough for a suggestion; an id that resembles nothing in the
  // library gets none.
  EXPECT_EQ(closest_id(l, "web/Buton"), "web/Button");
  EXPECT_FALSE(closest_id(l, "zz/Nothing"));

  // A restart with nothing changed makes no commit; an edit shows.
  forget_opened_for_tests();
  lib.opened();
  EXPECT_EQ(git_log(lib.root), "library: built-in sets (android, ios, web)\n");
  // The sets are listed in the order android, ios, web, so index 1 is the ios set whose file was
  // just changed.
  write_file(lib.root / "sets/ios/Card/Card.tsx", read_file(lib.root / "sets/ios/Card/Card.tsx") + "// mine\n");
  EXPECT_TRUE(list(lib.root).sets[1].edited);
  // A scaffold file that went missing is written again at the next open and gets its own commit.
  fs::remove(lib.root / ".gitignore");
  forget_opened_for_tests();
  lib.opened();
  EXPECT_TRUE(fs::exists(lib.root / ".gitignore"));
  // The subject with its line end is 16 characters; the 17th is the first letter of the next
  // subject. This shows that the new commit is on top and that its subject ends there.
  EXPECT_EQ(git_log(lib.root).substr(0, 17), "library: set up\nl");
}

TEST(ComponentLibrarySetUp, RefusesAProjectFolderAndKeepsAnUnreadableIndexAside) {
  Lib lib;
  // The project.json is what marks the folder as a project's. The refusal must come before git is
  // set up, so no .git may appear in it.
  write_file(lib.root / "project.json", "{}");
  auto refused = open(lib.root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_FALSE(fs::exists(lib.root / ".git"));

  Lib other;
  // The folder is left as a stopped run might leave it: a cut-off index, one staging folder named
  // for a built-in set and one for a set that does not exist. Both staging folders have to go, not
  // only the one whose set is installed again.
  write_file(other.root / "library.json", "{\"sets\": [oops");
  write_file(other.root / "sets/.web.installing/Button/Button.tsx", "half");
  write_file(other.root / "sets/.gone.installing/x", "half");
  other.opened();
  bool kept = false;
  // The search is by the start of the name, and the content must be the unreadable text unchanged,
  // so that nothing the person had is lost.
  for (const auto& e : fs::directory_iterator(other.root))
    if (e.path().filename().string().starts_with("library.json.bad-")) {
      kept = true;
      EXPECT_EQ(read_file(e.path()), "{\"sets\": [oops");
    }
  EXPECT_TRUE(kept) << "the unreadable index is renamed aside before a new one is written";
  EXPECT_FALSE(fs::exists(other.root / "sets/.gone.installing")) << "a stopped set-up leaves no staging behind";
  EXPECT_FALSE(fs::exists(other.root / "sets/.web.installing"));

  // Stopped after the staging folder became sets/ios but before the
  // bookkeeping: the next open takes the folder as the built-in set; a
  // folder of the person's own named android stays theirs.
  Lib stopped;
  // A full set-up comes first, and then the index and the bookkeeping are deleted, which leaves
  // the set folders with no record of where they came from.
  stopped.opened();
  fs::remove(stopped.root / ".rez/builtin.json");
  fs::remove(stopped.root / "library.json");
  // This one changed file makes the android folder differ from the built-in set, while ios and web
  // still match theirs.
  write_file(stopped.root / "sets/android/Button/Button.tsx", "mine\n");
  forget_opened_for_tests();
  stopped.opened();
  const Listing again = list(stopped.root);
  // For android both sides are false, for ios and web both are true: only a folder that matches is
  // taken as built in.
  for (const auto& s : again.sets) EXPECT_EQ(s.entry.builtin, s.entry.id != "android") << s.entry.id;
  EXPECT_EQ(list(other.root).sets.size(), 3u);
}

// A set's folders as the listing reads them: the stories file by its
// ending, the warnings of each folder it leaves out or lists oddly.
TEST(ComponentLibraryListing, ASetsFoldersAndTheirWarnings) {
  Lib lib;
  lib.opened();
  ASSERT_TRUE(create_set(lib.root, std::string("mine"), "Mine", Zevireru::Custom));
  const fs::path set = lib.root / "sets/mine";
  // The title fits only the Js folder. The text is used again in Bare and lower, which are left
  // out before their title could matter.
  const std::string meta = "export default { title: \"mine/Js\" };\nexport const One = {};\n";
  write_file(set / "Js/Js.stories.js", meta);
  // Two stories files compete for one component. Their exports differ, so the story listed below
  // tells which file was read: the .tsx one.
  write_file(set / "Both/Both.stories.tsx", "export default { title: \"mine/Both\" };\nexport const Tsx = {};\n");
  write_file(set / "Both/Both.stories.ts", "export default { title: \"mine/Both\" };\nexport const Ts = {};\n");
  write_file(set / "Elsewhere/Elsewhere.stories.tsx",
             "export default { title: \"other/Thing\" };\nexport const A = {};\n");
  write_file(set / "Broken/Broken.stories.tsx", "export const A = {};\n");
  // The stories file must carry its folder's name; Other.stories.tsx does not count for Bare.
  write_file(set / "Bare/Other.stories.tsx", meta);
  write_file(set / "lower/lower.stories.tsx", meta);
  write_file(set / ".hidden/x.txt", "x");
  write_file(set / "Both/Both.mdx", "# Both\n");
  const Listing l = list(lib.root);
  std::vector<std::string> ids;
  for (const auto& s : l.sets)
    if (s.entry.id == "mine")
      for (const auto& c : s.components) ids.push_back(c.id);
  // Broken and Elsewhere stay in the list with a warning, while Bare and lower are left out with
  // one. The ids come sorted, not in the order in which the files were written.
  EXPECT_EQ(ids, (std::vector<std::string>{"mine/Both", "mine/Broken", "mine/Elsewhere", "mine/Js"}));
  EXPECT_EQ(l.find("mine/Js")->stories.at(0).id, "mine-js--one");
  EXPECT_EQ(l.find("mine/Both")->stories.at(0).export_name, "Tsx");
  EXPECT_TRUE(l.find("mine/Both")->has_docs);
  // The title shown is the one in the stories file, even where it differs from the id.
  EXPECT_EQ(l.find("mine/Elsewhere")->title, "other/Thing");
  EXPECT_TRUE(l.find("mine/Broken")->stories.empty());
  // A component in a set of one's own without a provenance entry has the origin "own".
  EXPECT_EQ(l.find("mine/Js")->origin, "own");
  std::string all;
  for (const auto& w : l.warnings) all += w + "\n";
  for (const char* w : {"mine/Bare has no Bare.stories.tsx; it is not listed",
                        "sets/mine/lower is not a component name; it is not listed",
                        "mine/Elsewhere: the stories title is 'other/Thing', not 'mine/Elsewhere'; Storybook groups it "
                        "under 'other/Thing'",
                        "mine/Broken: Broken.stories.tsx cannot be read (line 1: "})
    EXPECT_NE(all.find(w), std::string::npos) << w << "\n" << all;
  // A folder starting with '.' is passed over without a warning.
  EXPECT_EQ(all.find("hidden"), std::string::npos);
}

TEST(ComponentLibraryChanges, SetsAndComponentsChangeWithTheirCommits) {
  Lib lib;
  lib.opened();
  const fs::path& root = lib.root;
  // The label is trimmed before it is checked, so a single space is the same as no name.
  EXPECT_EQ(create_set(root, std::nullopt, " ", Zevireru::Web).error().message, "a set needs a name");
  EXPECT_EQ(create_set(root, std::nullopt, std::string(61, 'x'), Zevireru::Web).error().message,
            "a set's name is at most 60 characters");
  auto made = create_set(root, std::nullopt, " Brand ", Zevireru::Web);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(json::write(json::Value(*made)), R"({"id":"brand","label":"Brand","zevireru":"web"})");
  EXPECT_EQ(create_set(root, std::string("brand"), "B", Zevireru::Web).error().status, 409);
  // This holds the size of the generated stylesheet fixed; a change to its text needs a new number
  // here.
  EXPECT_EQ(read_file(root / "sets/brand/set.css").size(), 106u);

  ASSERT_TRUE(add_component(root, "brand", "PriceTag"));
  EXPECT_EQ(add_component(root, "brand", "PriceTag").error().message, "brand/PriceTag exists already");
  // A binary file, a file over the rewrite bound and a link out stay as they are.
  testing::TempDir outside;
  write_file(outside / "secret.txt", "PriceTag outside\n");
  fs::create_symlink(outside / "secret.txt", root / "sets/brand/PriceTag/link.txt");
  // The length is given because the text holds a zero byte: 8 letters, the zero and one more byte
  // make 10. Without it the string would end after "PriceTag".
  write_file(root / "sets/brand/PriceTag/icon.bin", std::string("PriceTag\0\x01", 10));
  write_file(root / "sets/brand/PriceTag/big.txt", "PriceTag " + std::string(300000, 'x'));
  write_file(root / "sets/brand/PriceTag/PriceTagIcon.tsx", "export const PriceTag = 1; // PriceTags\n");

  auto renamed = rename_component(root, "brand", "PriceTag", "PriceLabel");
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(json::write(json::Value(*renamed)), R"({"id":"brand/PriceLabel","from":"brand/PriceTag"})");
  const fs::path dir = root / "sets/brand/PriceLabel";
  EXPECT_EQ(read_file(dir / "PriceLabel.tsx").find("PriceTag"), std::string::npos);
  // The props type follows the component's name, unlike PriceTags in the icon file, which also
  // begins with the old name but stays.
  EXPECT_NE(read_file(dir / "PriceLabel.tsx").find("PriceLabelProps"), std::string::npos);
  EXPECT_NE(read_file(dir / "PriceLabel.stories.tsx").find("title: \"brand/PriceLabel\""), std::string::npos);
  EXPECT_EQ(read_file(dir / "PriceTagIcon.tsx"), "export const PriceLabel = 1; // PriceTags\n")
      << "no '.' after the old name: the file keeps its name, the whole word is rewritten";
  EXPECT_EQ(read_file(outside / "secret.txt"), "PriceTag outside\n") << "never through a link";
  EXPECT_EQ(read_file(dir / "icon.bin"), std::string("PriceTag\0\x01", 10));
  EXPECT_EQ(read_file(dir / "big.txt").substr(0, 9), "PriceTag ");
  EXPECT_EQ(rename_component(root, "brand", "PriceLabel", "PriceLabel").error().message, "that is the name it has");

  // The entry is recorded under the component's present id, so the move that follows has to carry
  // it to the new key.
  ASSERT_TRUE(record_provenance(root, "brand/PriceLabel", json::Object{{"origin", "project"}}));
  ASSERT_TRUE(create_set(root, std::string("shop"), "Shop", Zevireru::Custom));
  EXPECT_EQ(move_component(root, "brand", "PriceLabel", "brand").error().message,
            "brand/PriceLabel is in 'brand' already");
  auto moved = move_component(root, "brand", "PriceLabel", "shop");
  ASSERT_TRUE(moved) << moved.error().message;
  // Moving changes the set's part of the story title in the file as well; otherwise the listing
  // would warn that title and id differ.
  EXPECT_NE(read_file(root / "sets/shop/PriceLabel/PriceLabel.stories.tsx").find("title: \"shop/PriceLabel\""),
            std::string::npos);
  const Listing l = list(root);
  ASSERT_NE(l.find("shop/PriceLabel"), nullptr);
  EXPECT_EQ(l.find("shop/PriceLabel")->origin, "project") << "the provenance entry moved with it";

  EXPECT_EQ(
      remove_set(root, "web").error().message,
      "'web' is a built-in set that REZ keeps up to date; turn the library off in Settings if you do not want it");
  // Only the id is given here, and a built-in set's id is fixed because the program finds the set
  // by it.
  EXPECT_EQ(rename_set(root, "web", std::nullopt, std::string("webby")).error().message,
            "'web' is a built-in set: its name can change, its id cannot");
  // Label and id change in one call. The new id means a new folder, new story titles and new
  // provenance keys, and the commit's subject names the old id.
  auto relabelled = rename_set(root, "shop", std::string("Shop Two"), std::string("shop2"));
  ASSERT_TRUE(relabelled) << relabelled.error().message;
  EXPECT_EQ(json::write(json::Value(*relabelled)), R"({"id":"shop2","label":"Shop Two"})");
  EXPECT_NE(read_file(root / "sets/shop2/PriceLabel/PriceLabel.stories.tsx").find("\"shop2/PriceLabel\""),
            std::string::npos);
  auto gone = remove_set(root, "shop2");
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(json::write(json::Value(*gone)), R"({"removed":"shop2","components":1})");
  EXPECT_FALSE(fs::exists(root / "sets/shop2"));
  // Removing the set also drops the entries under "shop2/", so a later component with the same id
  // does not inherit an old origin.
  EXPECT_EQ(json::write(json::Value(read_provenance(root))), R"({"components":{}})");
  // The component was moved out of brand before, so its old id is no longer found there.
  ASSERT_TRUE(remove_component(root, "brand", "PriceLabel").error().status == 404);

  const std::string log = git_log(root);
  for (const char* subject : {"library: new set brand", "library: new component brand/PriceTag",
                              "library: rename brand/PriceTag to PriceLabel", "library: move brand/PriceLabel to shop",
                              "library: rename set shop", "library: remove set shop2"})
    EXPECT_NE(log.find(std::string(subject) + "\n"), std::string::npos) << subject << "\n" << log;
  std::istringstream subjects(log);
  for (std::string line; std::getline(subjects, line);) EXPECT_TRUE(line.starts_with("library: ")) << line;
}

TEST(ComponentLibraryChanges, RemovalStaysInsideSets) {
  Lib lib;
  lib.opened();
  testing::TempDir outside;
  write_file(outside / "keep.txt", "keep");
  // The link's own path is under sets/, but its target is not. Only by resolving links first can
  // the removal tell that it would reach outside.
  fs::create_symlink(outside.path(), lib.root / "sets/x");
  // The link, the library itself, a file beside sets/ and sets/ itself: the last one shows that a
  // path must lie below sets/, not be equal to it.
  for (const fs::path& p : {lib.root / "sets/x", lib.root, lib.root / "library.json", lib.root / "sets"}) {
    auto r = git_remove(lib.root, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message, "refused to remove a path outside sets/");
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(lib.root / "library.json"));
  // `git rm` leaves files that git does not track, so this file keeps the folder in place until
  // the second step clears the disk.
  write_file(lib.root / "sets/web/Card/untracked.txt", "u");
  ASSERT_TRUE(git_remove(lib.root, lib.root / "sets/web/Card"));
  EXPECT_FALSE(fs::exists(lib.root / "sets/web/Card"));

  // With no remote the call still succeeds as a value; the reason is in the object and not in an
  // error.
  auto sent = send(lib.root);
  ASSERT_TRUE(sent);
  EXPECT_EQ(
      json::write(json::Value(*sent)),
      R"({"pushed":false,"reason":"the library has no Ruz Irazuzaru remote yet; add one with `git remote add mossgate <url>` in the library folder"})");
  EXPECT_TRUE(parse_artifacts_remote("https://acct.artifacts.cloudflare.net/git/ns/lib.git"));
  // Each address breaks one rule: the scheme, a user, a port, another host, and a path without the
  // leading git/.
  for (const char* bad :
       {"http://acct.artifacts.cloudflare.net/git/ns/lib", "https://u@acct.artifacts.cloudflare.net/git/ns/lib",
        "https://acct.artifacts.cloudflare.net:8443/git/ns/lib", "https://github.com/git/ns/lib",
        "https://acct.artifacts.cloudflare.net/ns/lib"})
    EXPECT_FALSE(parse_artifacts_remote(bad)) << bad;
}

// The push to a Ruz Irazuzaru remote, the address rewritten by git to a
// bare repository in the temp folder: sent, then refused when the remote
// has a commit the library lacks.
TEST(ComponentLibraryChanges, PushesToTheRemoteAndTellsARejection) {
  Lib lib;
  lib.opened();
  const fs::path bare = lib.dir / "remote.git";
  const std::string url = "https://acct.artifacts.cloudflare.net/git/ns/lib.git";
  const std::string in = "git -C '" + lib.root.string() + "' ";
  ASSERT_EQ(run_shell("git init -q --bare '" + bare.string() + "'").code, 0);
  // pushInsteadOf changes the address for pushes only, so the configured one still reads as the
  // https address that artifacts_remote looks for, while the push lands in the local bare
  // repository.
  ASSERT_EQ(
      run_shell(in + "remote add upstream " + url + " && " + in + "remote add origin https://example.org/x.git && " +
                in + "config url.'" + bare.string() + "'.pushInsteadOf " + url)
          .code,
      0);
  const auto remote = artifacts_remote(lib.root);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->name, "upstream") << "an origin elsewhere does not count";
  // The file is not committed, so send has to save it first or the push would leave it out.
  write_file(lib.root / "sets/web/Card/extra.txt", "pending\n");
  auto sent = send(lib.root);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(json::write(json::Value(*sent)), R"({"pushed":true,"remote":"upstream"})");
  // The subject and its line end are 29 characters, so this compares exactly the newest commit.
  EXPECT_EQ(git_log(lib.root).substr(0, 29), "library: save before sending\n");
  // The same log on both sides shows that the whole history arrived on the remote's main, the
  // saving commit included.
  EXPECT_EQ(run_shell("git -C '" + bare.string() + "' log --format=%s main").out, git_log(lib.root));

  const fs::path other = lib.dir / "other";
  // The bare repository's default branch may have another name, so main is checked out from
  // origin/main by force. The identity is given on the command line because Lib has shut out the
  // global git settings.
  ASSERT_EQ(run_shell("git clone -q '" + bare.string() + "' '" + other.string() + "' && cd '" + other.string() +
                      "' && git checkout -q -B main origin/main && echo x > x && git add x && git -c user.name=o -c "
                      "user.email=o@o commit -qm other && "
                      "git push -q origin main")
                .code,
            0);
  // This gives the library a commit that the remote lacks, while the remote has one that the
  // library lacks. The histories have parted, and git refuses such a push.
  write_file(lib.root / "sets/web/Card/more.txt", "more\n");
  auto rejected = send(lib.root);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().status, 409) << rejected.error().message;
}

// Eight writers at once: every change lands whole, library.json stays
// readable and each change has its own commit.
TEST(ComponentLibraryChanges, ConcurrentWritersEachCommitWhole) {
  Lib lib;
  std::vector<std::thread> writers;
  // The threads only count failures, and the main thread checks the total after they are joined.
  // The counter is atomic because they all add to it.
  std::atomic<int> failures{0};
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      // All eight threads may reach the first open together; the commit count below shows that the
      // set-up still ran once.
      if (!open(lib.root)) ++failures;
      // Each writer has a set of its own, so no call may fail because of a name already taken, and
      // any failure counted is a real one.
      const std::string set = "team" + std::to_string(w);
      if (!create_set(lib.root, set, "Team " + std::to_string(w), Zevireru::Custom)) ++failures;
      for (int c = 0; c < 3; ++c)
        if (!add_component(lib.root, set, "Part" + std::to_string(c))) ++failures;
      (void)list(lib.root);
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto [doc, warnings] = read_library_file(lib.root);
  EXPECT_TRUE(warnings.empty());
  // Three built-in sets and one for each of the eight writers.
  EXPECT_EQ(doc.sets.size(), 11u);
  const std::string log = git_log(lib.root);
  // One commit for the set-up, 8 for the sets and 8 times 3 for the components: 33 subjects, one
  // line each. A lost or merged commit would change the count.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + 8 + 24) << log;
  // The built-in sets bring 7 components and the writers 24, so 31 ids are listed.
  EXPECT_EQ(list(lib.root).ids().size(), 7u + 24u);
}

TEST(ComponentLibraryFiles, TheFolderIsTheVariableUnlessItIsEmpty) {
  // The variable belongs to the whole process, so its earlier state is kept and put back at the
  // end, and "not set" is kept apart from "set to an empty text".
  const auto was = rez::env::raw("REZ_COMPONENTS");
  rez::env::set_process("REZ_COMPONENTS", "");
  EXPECT_EQ(library_root("/p"), fs::path("/p/components"));
  rez::env::set_process("REZ_COMPONENTS", "/elsewhere/lib");
  EXPECT_EQ(library_root("/p"), fs::path("/elsewhere/lib"));
  if (was)
    rez::env::set_process("REZ_COMPONENTS", *was);
  else
    rez::env::unset_process("REZ_COMPONENTS");
  EXPECT_EQ(relative_path("/lib", "/lib/sets/web"), "sets/web");
  // "/library" begins with the same letters as "/lib" but is another folder, so whole path parts
  // have to be compared. A path that leaves the folder through ".." gives the empty text as well.
  EXPECT_EQ(relative_path("/lib", "/library/sets"), "");
  EXPECT_EQ(relative_path("/lib", "/lib/../etc"), "");
  EXPECT_TRUE(is_skipped_folder(".turbo"));
  EXPECT_FALSE(is_skipped_folder("src"));
}

TEST(ComponentLibraryFiles, ProvenanceKeysAndThePackageMerge) {
  // The library is never opened here; these functions work on the files alone, with no git
  // repository behind them.
  Lib lib;
  EXPECT_EQ(key_under("web/Button", "web/"), "Button");
  // An equal key gives an empty text, which is a match; no match gives no value at all. Callers
  // have to test for the value, not for its length.
  EXPECT_EQ(key_under("web/Button", "web/Button"), "");
  // A prefix without a '/' at its end matches only the equal key, so a change to Button does not
  // touch ButtonGroup.
  EXPECT_FALSE(key_under("web/ButtonGroup", "web/Button"));
  EXPECT_FALSE(key_under("webkit/Card", "web/"));
  write_file(lib.root / ".rez/provenance.json",
             R"({"components":{"web/Button":{"a":1},"webkit/Card":{"b":2},"web/ButtonGroup":{"c":3}},"extra":1})");
  // Both web/ entries get the new set and keep their values, webkit/Card stays, and so does
  // "extra", a member that the rename does not deal with.
  ASSERT_TRUE(rename_provenance(lib.root, "web/", "brand/"));
  EXPECT_EQ(json::write(json::Value(read_provenance(lib.root))),
            R"({"components":{"brand/Button":{"a":1},"webkit/Card":{"b":2},"brand/ButtonGroup":{"c":3}},"extra":1})");
  ASSERT_TRUE(drop_provenance(lib.root, "brand/Button"));
  EXPECT_EQ(json::write(json::Value(read_provenance(lib.root))),
            R"({"components":{"webkit/Card":{"b":2},"brand/ButtonGroup":{"c":3}},"extra":1})");
  // A file that parses but holds no object is read as an empty record, so callers find
  // "components" in it all the same.
  write_file(lib.root / ".rez/provenance.json", "[1]");
  EXPECT_EQ(json::write(json::Value(read_provenance(lib.root))), R"({"components":{}})");

  EXPECT_EQ(merge_dependencies(lib.root, {{"zod", "1"}}).value(), false) << "no package.json: none is made";
  EXPECT_FALSE(fs::exists(lib.root / "package.json"));
  write_file(lib.root / "package.json",
             R"({"name":"x","dependencies":{"react":"1","clsx":"2"},"devDependencies":{"vite":"6"}})");
  // A package listed under devDependencies counts as present: nothing is added, and false says
  // that nothing was changed.
  EXPECT_EQ(merge_dependencies(lib.root, {{"vite", "7"}}).value(), false);
  // Only zod is new. The version of react already in the file stays, so "9" does not replace "1",
  // and true comes from zod alone.
  EXPECT_EQ(merge_dependencies(lib.root, {{"zod", "3"}, {"react", "9"}}).value(), true);
  // The merge writes the dependencies sorted by name: clsx now stands before react, the reverse of
  // the file's earlier order.
  EXPECT_EQ(json::write(read_json(lib.root / "package.json")),
            R"({"name":"x","dependencies":{"clsx":"2","react":"1","zod":"3"},"devDependencies":{"vite":"6"}})");
  // A "dependencies" that is no object cannot take entries, so an object holding the new package
  // takes its place.
  write_file(lib.root / "package.json", R"({"dependencies":"none"})");
  EXPECT_EQ(merge_dependencies(lib.root, {{"zod", "3"}}).value(), true);
  EXPECT_EQ(read_file(lib.root / "package.json"), "{\n  \"dependencies\": {\n    \"zod\": \"3\"\n  }\n}\n");

  write_file(lib.root / "f/node_modules/x.js", "x");
  write_file(lib.root / "f/.cache/y", "y");
  EXPECT_EQ(folder_hash(lib.root / "f"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file over the cap is cut and not refused: of 300000 bytes the first 262144 come back.
  write_file(lib.root / "cap.txt", std::string(300000, 'a'));
  EXPECT_EQ(read_text_capped(lib.root / "cap.txt")->size(), 262144u);
}

}  // namespace
}  // namespace rez::component_library
