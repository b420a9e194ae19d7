// The targets file's rules, its reading and its whole-file write.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/record_fwd.hpp"
#include "base/testing/testing.hpp"
#include "repo/targets_file/file.hpp"

namespace rez::targets {
namespace {

namespace fs = std::filesystem;

// Sets only the id and the folder and leaves the other fields at their defaults, so a test adds
// just the field whose rule it checks.
App app(std::string id, std::string folder) {
  App a;
  a.id = std::move(id);
  a.folder = std::move(folder);
  return a;
}

// Folds a Status into one string, so a table can hold passes and refusals in the same column; a
// success reads as ok.
std::string refusal(const Status& s) { return s ? std::string("ok") : s.error().message; }

TEST(TargetsRules, PathsIdsAndReferences) {
  const struct {
    const char* path;
    const char* answer;
  } paths[] = {
      {".", "ok"},
      {" apps/web ", "ok"},
      {"", "f is empty — '.' is the repository's root"},
      {"   ", "f is empty — '.' is the repository's root"},
      {"/abs", "f '/abs' must be relative to the repository (apps/menu, not an absolute path)"},
      {"a\\b", "f 'a\\b' must be relative to the repository (apps/menu, not an absolute path)"},
      {"C:/x", "f 'C:/x' must be relative to the repository (apps/menu, not an absolute path)"},
      {"a/../b", "f 'a/../b' leaves the repository (..)"},
      {"..", "f '..' leaves the repository (..)"},
      {"a..b/c", "ok"},
      {"apps/x:y", "f 'apps/x:y' has a ':', which a run-script id cannot carry"},
  };
  // Three rows draw the borders between the rules. Spaces around apps/web are allowed, a..b/c
  // passes because two dots count only as a whole path segment, and C:/x is refused as absolute
  // although it also holds the ':' that gets apps/x:y refused.
  for (const auto& c : paths) EXPECT_EQ(refusal(check_rel_path(c.path, "f")), c.answer) << c.path;

  const std::string tail = " must be lowercase letters, digits and '-', at most 40 (for example menu or account-portal)";
  EXPECT_EQ(refusal(check_id("account-portal", "id")), "ok");
  // The longest id allowed has 40 letters; the 41 in the list below is the first length refused.
  EXPECT_EQ(refusal(check_id(std::string(40, 'a'), "id")), "ok");
  // An id gets no trimming: ' web' is refused for its leading space, while the path ' apps/web '
  // passes above.
  for (std::string bad : {std::string("Web"), std::string("-web"), std::string(41, 'a'), std::string(""),
                          std::string(" web")})
    EXPECT_EQ(refusal(check_id(bad, "id")), "id '" + bad + "'" + tail) << bad;

  const struct {
    CommandRef ref;
    const char* answer;
  } refs[] = {
      {ScriptRef{"package.json:.:lint"}, "ok"},
      {ScriptRef{"lint"},
       "r: 'lint' is not a run-script id — a full id is <source>:<folder>:<name>, such as package.json:apps/menu:lint "
       "(rez_targets lists the candidates)"},
      {ScriptRef{"package.json:lint"},
       "r: 'package.json:lint' is not a run-script id — a full id is <source>:<folder>:<name>, such as "
       "package.json:apps/menu:lint (rez_targets lists the candidates)"},
      {ScriptRef{" "}, "r: script is empty — name a run-script id such as package.json:.:lint"},
      {FileRef{"tools/run.sh", std::string(" ")}, "r.entry is empty — leave it out to run the file as it is"},
      {FileRef{"../run.sh", std::nullopt}, "r.file '../run.sh' leaves the repository (..)"},
      {TypedRef{"  ", std::nullopt}, "r: command is empty"},
      {TypedRef{"make", std::string("/tmp")},
       "r.cwd '/tmp' must be relative to the repository (apps/menu, not an absolute path)"},
  };
  // A refusal about one part of a reference names that part, as in r.file, r.entry or r.cwd, and
  // one about the whole starts with 'r: '. The id package.json:lint fails because it has two parts
  // where a source, a folder and a name are needed.
  for (const auto& c : refs) EXPECT_EQ(refusal(check_ref(c.ref, "r")), c.answer) << ref_words(c.ref);
}

TEST(TargetsRules, ApplicationsInOrderAndTheirLists) {
  // One App is carried through the whole sequence. Each fault is repaired before the next is
  // planted, so every expected sentence has a single cause and does not depend on the order in
  // which check_app looks at the fields.
  App a = app("menu", "apps/menu");
  a.kind = "desktop";
  EXPECT_EQ(refusal(check_app(a, "app 'menu'", false)),
            "app 'menu'.kind 'desktop' is not one REZ knows — one of web, worker, tauri, flutter, rust, library, "
            "compose, other");
  a.kind = "web";
  // The reference itself is well formed, so it is the key 'dev' that is refused.
  a.commands["dev"] = TypedRef{"npm run dev", std::nullopt};
  EXPECT_EQ(refusal(check_app(a, "apps[0]", false)),
            "apps[0].commands has 'dev', which is not a command REZ runs — one of run, build, test, lint, typecheck, "
            "style (the preview has its own field)");
  a.commands.clear();
  a.preview.url = "localhost:3000";
  EXPECT_EQ(refusal(check_app(a, "apps[0]", false)),
            "apps[0].preview.url 'localhost:3000' must start with http:// or https://");
  a.preview.url = "http://localhost:3000";
  // The first entry is valid and the sentence names the second, which shows that the check goes
  // past the head of the list.
  a.scan.graph = {"src", "/etc"};
  EXPECT_EQ(refusal(check_app(a, "apps[0]", false)),
            "apps[0].scan.graph '/etc' must be relative to the repository (apps/menu, not an absolute path)");
  a.scan.graph = {"src"};
  // An id made only of spaces counts as empty.
  a.deploy = {"prod", " "};
  EXPECT_EQ(refusal(check_app(a, "apps[0]", false)), "apps[0].deploy has an empty id");

  // An override with an empty folder passes only in this machine's part.
  Local local;
  local.apps = {app("web", "")};
  EXPECT_EQ(refusal(check_local(local)), "ok");
  TargetsFile f;
  f.apps = {app("web", "")};
  EXPECT_EQ(refusal(check_file(f)), "apps[0].folder is empty — '.' is the repository's root");
  // The first and the third application share an id. The refusal names the later one by its index,
  // apps[2], since the first use is valid on its own.
  f.apps = {app("web", "a"), app("api", "b"), app("web", "c")};
  EXPECT_EQ(refusal(check_file(f)), "apps[2].id 'web' is used twice — every application needs its own id");
  // The same id rule holds for the application this machine has current, and here the sentence
  // starts with the field's bare name.
  local.current = "Web";
  EXPECT_EQ(refusal(check_local(local)), "current 'Web' must be lowercase letters, digits and '-', at most 40 (for "
                                         "example menu or account-portal)");
}

TEST(TargetsFileOnDisk, ReadsMissingBrokenAndRefusedFiles) {
  testing::TempDir d;
  // A repository without the file is a normal state: exists is false, there is no error, and the
  // file is the default one with version 1.
  auto missing = load_file(d.path());
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(missing.file.version, 1u);

  const fs::path p = d / ".rez/targets.json";
  fs::create_directories(d / ".rez");
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"version":1})", ""},
      {R"({"apps":[]})", p.string() + " is not valid: missing field `version` at line 1 column 11 — fix it, or delete "
                                      "it and set the targets again"},
      {R"({"version":2})", p.string() + ": version 2 is not one this REZ reads (it reads 1) — a newer REZ wrote it; "
                                        "update REZ, or set \"version\": 1 if you wrote it by hand"},
      {R"({"version":1,"apps":[{"id":"a","folder":".","commands":{"run":{"cwd":"x"}}}]})", "CommandRef"},
  };
  // Each case overwrites the same file and loads it again. The expected text is searched for
  // inside the error, so a case may hold only the part that matters, as the last one does.
  for (const auto& c : cases) {
    testing::write_file(p, c.text);
    auto got = load_file(d.path());
    EXPECT_TRUE(got.exists);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << *got.error;
    } else {
      // This has to stop the test on failure, because the next line reads the error's text.
      ASSERT_TRUE(got.error) << c.text;
      EXPECT_NE(got.error->find(c.error), std::string::npos) << *got.error;
      // A refused file gives no applications at all, even in the last case, where the JSON lists
      // one.
      EXPECT_TRUE(got.file.apps.empty());
    }
  }
}

TEST(TargetsFileOnDisk, WritesOnlyWhatIsSetIntoARealRezFolder) {
  testing::TempDir d;
  TargetsFile f;
  f.apps = {app("web", "apps/web")};
  // No .rez folder is made beforehand, so write_file has to create it.
  auto wrote = write_file(d.path(), f);
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_EQ(*wrote, d / ".rez/targets.json");
  // The bytes are compared exactly: unset fields are left out, the indent is two spaces and the
  // text ends with a newline.
  EXPECT_EQ(testing::read_file(*wrote),
            "{\n  \"version\": 1,\n  \"apps\": [\n    {\n      \"id\": \"web\",\n      \"folder\": \"apps/web\"\n    }\n  ]\n}\n");
  // The second application sets a label, a kind, a file reference with an entry and a typed
  // preview command, so reading it back covers far more than the id and the folder.
  App full = app("api", "apps/api");
  full.label = "API";
  full.kind = "worker";
  full.commands["test"] = FileRef{"tools/t.sh", std::string("unit")};
  full.preview.command = TypedRef{"npm start", std::nullopt};
  f.apps.push_back(full);
  ASSERT_TRUE(write_file(d.path(), f));
  EXPECT_EQ(load_file(d.path()).file, f) << "what is written reads back the same";

  // .rez that is a link or a file is refused, and nothing is written.
  testing::TempDir e;
  fs::create_directories(e / "elsewhere");
  // The link's target exists, so a write that followed it would succeed and leave a file there.
  fs::create_directory_symlink(e / "elsewhere", e / ".rez");
  auto linked = write_file(e.path(), f);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, ".rez exists and is a symlink — refusing to write through it");
  EXPECT_FALSE(fs::exists(e / "elsewhere/targets.json"));
  testing::TempDir g;
  testing::write_file(g / ".rez", "not a folder");
  auto plain = write_file(g.path(), f);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, ".rez exists and is not a directory");
  // Only the version is wrong now. The refusal has to come before the disk is touched, since the
  // file written earlier in this test must still load as version 1.
  f.version = 2;
  EXPECT_FALSE(write_file(d.path(), f));
  EXPECT_EQ(load_file(d.path()).file.version, 1u) << "a refused file leaves the old one";
}

TEST(TargetsWords, LabelsAndCleanFolders) {
  // Outer spaces, repeated leading './' and trailing slashes all go.
  EXPECT_EQ(clean_rel_path(" ././apps/web// "), "apps/web");
  EXPECT_EQ(clean_rel_path("./"), ".");
  // Cleaning turns an empty path into the root, while check_rel_path refuses one. Code that must
  // refuse an empty folder therefore has to check it before cleaning.
  EXPECT_EQ(clean_rel_path(""), ".");
  EXPECT_EQ(folder_label("."), "the repository's root");
  EXPECT_EQ(shown_label(app("a", ".")), "The repository's root");
  // With no label set, the name shown is the last part of the folder, not the id.
  EXPECT_EQ(shown_label(app("a", "apps/menu")), "menu");
  EXPECT_EQ(ref_words(FileRef{"t.sh", std::string("main")}), "t.sh › main");
}

}  // namespace
}  // namespace rez::targets
