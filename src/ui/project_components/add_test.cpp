/*
 * Runs resolve_add_request against temporary library and project folders, then checks the answer,
 * the written files, the lock and the list. Request bodies go through json::read, so a case is
 * written the way a client would send it. Steps within a test build on one project folder, so
 * their order matters: a reference creates the design file, a later copy edits it, and the list
 * then reports on the result. A separate test limits the list to target folders and needs no
 * library.
 */
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "ui/project_components/add.hpp"
#include "ui/project_components/list.hpp"

namespace rez::project_components {
namespace {

namespace fs = std::filesystem;

// A small library folder: web/Button, web/Card (imports Button and a set
// file), ios/Card, web/Icon with an image, and the listing that names them.
struct Library {
  testing::TempDir dir;
  // Written by hand, not scanned from the files, so the two can differ: web/Icon has a story here
  // but no stories file on disk, and ios/Card has the reverse.
  json::Value listing;
  Library() {
    auto w = [&](const std::string& rel, const std::string& text) { testing::write_file(dir / rel, text); };
    // left-pad has no version in either section, which is why the copy test expects it as missing
    // while clsx gets 2.1.1.
    w("package.json", R"({"devDependencies":{"@storybook/react-vite":"9.1.0"},"dependencies":{"react":"18.3.1","clsx":"2.1.1"}})");
    w("sets/web/Button/Button.tsx", "import React from 'react';\nexport function Button() { return null; }\n");
    // The id appears three times: as the meta's title, in a comment and in a second title. A copy
    // must retitle the first and leave the later title alone.
    w("sets/web/Button/Button.stories.tsx",
      "import { Button } from './Button';\nexport default { title: \"web/Button\", component: Button };\n"
      "export const Primary = {};\n// web/Button\nconst t = { title: \"web/Button\" };\n");
    // Four kinds of import in one file: a sibling component that has to come along, a shared file
    // outside the component folders, a package with a known version and one without.
    w("sets/web/Card/Card.tsx", "import { Button } from '../Button/Button';\nimport { space } from '../tokens';\nimport clsx from 'clsx';\nimport x from 'left-pad';\n");
    w("sets/web/Card/Card.stories.tsx", "export default { title: 'web/Card' };\nexport const Plain = {};\n");
    w("sets/web/tokens.ts", "export const space = 4;\n");
    w("sets/web/Icon/Icon.tsx", "export const Icon = 1;\n");
    // The length of 6 is given because the text holds zero bytes; built from the pointer alone,
    // the string would stop after PNG. Those bytes make the file fail the small text rule.
    w("sets/web/Icon/icon.png", std::string("\x89PNG\0\0", 6));
    // From sets/web/Bad this resolves to sets/ios/Card/Card, which exists as a .tsx file, so the
    // refusal comes from leaving the set and not from a broken import.
    w("sets/web/Bad/Bad.tsx", "import x from '../../ios/Card/Card';\n");
    w("sets/ios/Card/Card.tsx", "export const Card = 1;\n");
    w("sets/ios/Card/Card.stories.tsx", "export default { title: 'ios/Card' };\nexport const Plain = {};\n");
    listing = *json::parse(R"({"sets":[
      {"id":"web","components":[
        {"name":"Button","stories":[{"export":"Primary","name":"Primary","id":"web-button--primary"}],"hasDocs":false,"origin":"builtin"},
        {"name":"Card","stories":[{"export":"Plain","name":"Plain","id":"web-card--plain"}],"hasDocs":false,"origin":"builtin"},
        {"name":"Icon","stories":[{"export":"Q","name":"Say \"hi\"","id":"web-icon--q"}],"hasDocs":false,"origin":"own"},
        {"name":"Bad","stories":[],"hasDocs":false,"origin":"own"}]},
      {"id":"ios","components":[{"name":"Card","stories":[],"hasDocs":false,"origin":"builtin"}]}]})");
  }
};

const char* kDesign = "---\nkind: design\nlibrary: [web]\n---\n\n# Design\n\n## Components\n\n";

// Passes the parsed request on with this library's folder and listing. `starting` is the design
// text used when the project has no design file; std::nullopt tests the case with neither.
Outcome<json::Object> add_request(const Library& lib, const fs::path& root, std::string body,
                          std::optional<std::string> starting = kDesign) {
  auto request = json::read<AddRequest>(body);
  EXPECT_TRUE(request.has_value()) << body;
  return resolve_add_request(root, lib.dir.path(), lib.listing, *request, starting);
}

std::string error_of(const Outcome<json::Object>& r) { return r ? std::string("(ok)") : r.error().message; }

TEST(ProjectComponentAdd, RequestRefusals) {
  Library lib;
  testing::TempDir project;
  // The rows pin when a check runs as well as its sentence. Web/Button gets 400 for its set id,
  // not 404, so the form is checked before the lookup. Buton is one letter away from Button and
  // gets a suggestion, while Zzzzzz gets none. An empty set counts as no set.
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string message;
  } cases[] = {
      {R"({"components":["web/Buton"]})", 404, "the library has no component web/Buton; did you mean web/Button?"},
      {R"({"components":["web/Zzzzzz"]})", 404, "the library has no component web/Zzzzzz"},
      {R"({"components":["Button"]})", 400, "'Button' is not <set>/<Name>, like web/Button"},
      {R"({"mode":"Copy","components":["web/Button"]})", 400, "mode is 'reference' or 'copy', not 'Copy'"},
      {R"({"set":""})", 400, "name the components to add (components: ['web/Button']), or a whole set (set: 'ios')"},
      {R"({"set":"wbe"})", 404, "the library has no set 'wbe'; did you mean 'web'?"},
      {R"({"components":["web/Button","web/Card"],"story":"Primary"})", 400, "story names one story of one component"},
      {R"({"components":["web/Button"],"story":"Nope"})", 400, "web/Button has no story 'Nope' (it has: Primary)"},
      {R"({"components":["Web/Button"]})", 400,
       "'Web' is not a set id: use lowercase letters, digits and '-', starting with a letter (at most 31 characters)"},
      {R"({"components":["web/Bad"],"mode":"copy"})", 422,
       "web/Bad: Bad/Bad.tsx imports ../../ios/Card/Card, which leaves its set; a library component imports only from its own set"},
      {R"({"components":["web/Card","ios/Card"],"mode":"copy"})", 409,
       "ios/Card and web/Card have one name, and a copy's stories are titled project/<Name>; copy one of them"},
  };
  for (const auto& c : cases) {
    auto r = add_request(lib, project.path(), c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  EXPECT_FALSE(fs::exists(project / "docs"));
  // web/Icon does list this story, by a name that differs from its export Q, so the request passes
  // the lookup. The quotes in the name spoil the edited design text, and that has to be noticed
  // before anything is on disk.
  auto broken = add_request(lib, project.path(), R"({"components":["web/Icon"],"story":"Say \"hi\""})");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().status, 422);
  EXPECT_EQ(broken.error().message, "the change would leave the design file with problems, so nothing was written");
  EXPECT_FALSE(fs::exists(project / "docs"));
  auto no_start = add_request(lib, project.path(), R"({"components":["web/Button"]})", std::nullopt);
  EXPECT_EQ(error_of(no_start), "the project has no design file and none was given to start from");
}

TEST(ProjectComponentAdd, ReferenceThenCopyThenAgain) {
  Library lib;
  testing::TempDir project;
  auto ref = add_request(lib, project.path(), R"({"components":["web/Button","web/Button"]})");
  ASSERT_TRUE(ref.has_value()) << error_of(ref);
  EXPECT_EQ(json::write(*ref->find("referenced")), R"(["web/Button"])");
  EXPECT_TRUE(ref->find("design")->find("created")->as_bool());
  const std::string design = testing::read_file(project / "docs/design/design.mdx");
  EXPECT_NE(design.find("<ComponentRef of=\"web/Button\" />"), std::string::npos);

  auto copy = add_request(lib, project.path(), R"({"mode":"copy","components":["web/Card"]})");
  ASSERT_TRUE(copy.has_value()) << error_of(copy);
  // The request named web/Card alone. web/Button follows because Card.tsx imports
  // ../Button/Button, and its requiredBy names the component that pulled it in. The requested
  // component comes first, and file paths are sorted.
  EXPECT_EQ(json::write(*copy->find("copied")),
            R"([{"id":"web/Card","path":"src/components/web/Card","files":["src/components/web/Card/Card.stories.tsx","src/components/web/Card/Card.tsx"],"requiredBy":[]},)"
            R"({"id":"web/Button","path":"src/components/web/Button","files":["src/components/web/Button/Button.stories.tsx","src/components/web/Button/Button.tsx"],"requiredBy":["web/Card"]}])");
  // None of the copied files imports @storybook/react-vite, yet it is expected too, so the added
  // packages are more than those the imports name.
  EXPECT_EQ(json::write(*copy->find("dependencies")),
            R"({"added":{"@storybook/react-vite":"9.1.0","clsx":"2.1.1","react":"18.3.1"},"missing":["left-pad"],"createdPackageJson":true})");
  EXPECT_FALSE(copy->find("design")->find("created")->as_bool());
  // The shared file lands beside the component folders, the place that keeps Card's '../tokens'
  // import working unchanged.
  EXPECT_EQ(testing::read_file(project / "src/components/web/tokens.ts"), "export const space = 4;\n");
  const std::string story = testing::read_file(project / "src/components/web/Button/Button.stories.tsx");
  EXPECT_NE(story.find("title: \"project/Button\""), std::string::npos);
  EXPECT_NE(story.find("const t = { title: \"web/Button\" }"), std::string::npos);
  auto pkg = json::parse(testing::read_file(project / "package.json"));
  ASSERT_TRUE(pkg.has_value());
  EXPECT_TRUE(pkg->find("private")->as_bool());
  EXPECT_TRUE(pkg->find("devDependencies")->find("@storybook/react-vite"));
  auto lock = read_lock(project.path());
  ASSERT_TRUE(lock.has_value());
  ASSERT_EQ(lock->components.size(), 2u);
  EXPECT_EQ(lock->components[0].copy_hash.size(), 64u);
  EXPECT_EQ(lock->components[0].shared, (std::vector<std::string>{"src/components/web/tokens.ts"}));
  EXPECT_EQ(lock->components[1].required_by, (std::vector<std::string>{"web/Card"}));

  // web/Button was not requested as a copy before, just brought along by web/Card, and still
  // counts as copied; the add succeeds and reports it as skipped.
  auto again = add_request(lib, project.path(), R"({"mode":"copy","components":["web/Button"]})");
  ASSERT_TRUE(again.has_value()) << error_of(again);
  EXPECT_EQ(json::write(*again->find("skipped")),
            R"([{"id":"web/Button","reason":"already copied into this project","path":"src/components/web/Button"}])");

  // The list: both copies, each named by the design file.
  auto list = list_components(project.path(), lib.dir.path(), &lib.listing, false);
  const auto& rows = list.find("components")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].find("origin")->as_string(), "copy");
  EXPECT_TRUE(rows[0].find("referenced")->as_bool());
  // The copied stories file was retitled, so it differs from the library's text. modified must
  // still be false, which rules out a plain comparison with the library's files.
  EXPECT_FALSE(rows[0].find("lock")->find("modified")->as_bool());
  EXPECT_FALSE(rows[0].find("lock")->find("updateAvailable")->as_bool());
  EXPECT_EQ(rows[1].find("id")->as_string(), "web/Card");  // a copy is referenced too
  std::vector<std::string> keys;
  for (const auto& [k, _] : rows[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "set", "name", "referenced", "story", "note", "line", "origin", "stories",
                                            "hasDocs", "libraryOrigin", "copied", "lock"}));
  keys.clear();
  for (const auto& [k, _] : rows[0].find("lock")->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"copiedAt", "path", "libraryHash", "files", "shared", "requiredBy",
                                            "updateAvailable", "modified"}));
  EXPECT_EQ(json::write(*list.find("counts")), R"({"reference":0,"copy":2,"project":0,"missing":0})");
  // Two independent changes: the project's Card drives modified, the library's Button drives
  // updateAvailable. Row 0 is web/Button and row 1 is web/Card.
  testing::write_file(project / "src/components/web/Card/Card.tsx", "changed");
  testing::write_file(lib.dir / "sets/web/Button/Button.tsx", "changed");
  // Assigning to list replaces the value that rows refers into, so rows must not be read from here
  // on.
  list = list_components(project.path(), lib.dir.path(), &lib.listing, false);
  const auto& after = list.find("components")->as_array();
  EXPECT_TRUE(after[0].find("lock")->find("updateAvailable")->as_bool());
  EXPECT_TRUE(after[1].find("lock")->find("modified")->as_bool());
  // Without a library the update state cannot be known, so it is null and not false, although the
  // library's Button did change.
  list = list_components(project.path(), std::nullopt, nullptr, false);
  EXPECT_TRUE(list.find("components")->as_array()[0].find("lock")->find("updateAvailable")->is_null());
}

TEST(ProjectComponentAdd, ClashesAndUndo) {
  Library lib;
  testing::TempDir project;
  testing::write_file(project / "src/components/web/Icon/Icon.tsx", "mine");
  auto exists = add_request(lib, project.path(), R"({"mode":"copy","components":["web/Icon"]})");
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().status, 409);
  EXPECT_EQ(exists.error().message,
            "src/components/web/Icon exists already and is not a copy REZ made of web/Icon; use it by reference, or move it away first");
  testing::write_file(project / "src/widgets/Button.stories.tsx", "export default { title: 'project/Button' };\n");
  auto stories = add_request(lib, project.path(), R"({"mode":"copy","components":["web/Button"]})");
  EXPECT_EQ(error_of(stories),
            "this project already has stories called Button (src/widgets/Button.stories.tsx); a copy would make a second Button");

  // A package.json that cannot be used stops the write step after the
  // component files; everything it wrote is put back.
  testing::TempDir other;
  testing::write_file(other / "keep/x.txt", "x");
  testing::write_file(other / "docs/design/design.mdx", kDesign);
  auto r = add_request(lib, other.path(), R"({"mode":"copy","components":["web/Button"]})");
  ASSERT_TRUE(r.has_value());  // no package.json: one is made
  // Replaces the package.json that the add above made. An array parses as JSON but has no sections
  // to add packages to.
  testing::write_file(other / "package.json", "[]");
  auto bad = add_request(lib, other.path(), R"({"mode":"copy","components":["web/Card"]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "package.json is not a JSON object; REZ will not rewrite it. Fix it, then add the component again");
  EXPECT_FALSE(fs::exists(other / "src/components/web/Card"));
  // The Button copy belongs to the earlier, successful add, so undoing the Card add must leave it
  // in place.
  EXPECT_TRUE(fs::exists(other / "src/components/web/Button/Button.tsx"));
  EXPECT_EQ(testing::read_file(other / "docs/design/design.mdx").find("web/Card"), std::string::npos);
}

TEST(ProjectComponentList, TargetFoldersLimitProjectRows) {
  testing::TempDir project;
  const char* story = "export default { title: 'project/X' };\nexport const A = {};\n";
  // apps/webshop begins with the same letters as apps/web but is a different folder, so it tells a
  // check by path segment from a plain prefix check.
  for (auto f : {"apps/web/Card.stories.tsx", "apps/webshop/Shop.stories.tsx", "Root.stories.tsx"})
    testing::write_file(project / f, story);
  EXPECT_FALSE(component_folders(project.path()).has_value());
  testing::write_file(project / ".rez/targets.json",
                      R"({"version":1,"apps":[{"id":"web","label":"Web","folder":"apps/web/"}]})");
  auto folders = component_folders(project.path());
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(*folders, (std::vector<std::string>{"apps/web"}));
  auto list = list_components(project.path(), std::nullopt, nullptr, false);
  EXPECT_EQ(list.find("counts")->find("project")->as_int(), 3);
  // Changes the finished list in place: rows outside the folders go, the project count falls from
  // 3 to 1 and readsFolders names the folders.
  limit_to_target_folders(list, *folders);
  ASSERT_EQ(list.find("components")->as_array().size(), 1u);
  // The stories are all titled project/X, so the Card in the id comes from the file name.
  EXPECT_EQ(list.find("components")->as_array()[0].find("id")->as_string(), "project/Card");
  EXPECT_EQ(list.find("counts")->find("project")->as_int(), 1);
  EXPECT_EQ(json::write(*list.find("readsFolders")), R"(["apps/web"])");
  // The folder "." holds the whole project, so there is nothing to limit and the answer is none,
  // as it is without a targets file.
  testing::write_file(project / ".rez/targets.json",
                      R"({"version":1,"apps":[{"id":"web","label":"Web","folder":"."}]})");
  EXPECT_FALSE(component_folders(project.path()).has_value());
}

TEST(ProjectComponentAdd, NotCopiedAndSharedKept) {
  Library lib;
  testing::TempDir project;
  // The project's own version of the shared file, with 8 where the library has 4; the copy must
  // keep it and report it under keptYours.
  testing::write_file(project / "src/components/web/tokens.ts", "export const space = 8;\n");
  auto r = add_request(lib, project.path(), R"({"mode":"copy","components":["web/Icon","web/Card"]})");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(json::write(*r->find("notCopied")), R"(["web/Icon/icon.png"])");
  EXPECT_EQ(json::write(*r->find("keptYours")), R"(["src/components/web/tokens.ts"])");
  EXPECT_EQ(testing::read_file(project / "src/components/web/tokens.ts"), "export const space = 8;\n");
}

}  // namespace
}  // namespace rez::project_components
