/*
 * Runs the harness generator on throwaway libraries in temporary folders and checks the files,
 * hashes, manifests and numbers that come back. Most cases start from write_library, whose two
 * stories files are shaped to strain path, title and prop handling, so the literals expected
 * further down depend on its exact text. The write case is sequential: it generates, generates
 * again over the same folder, then removes a stories file and generates a third time. The rest
 * cover a failed write, what moves each fingerprint, the package merge, number parsing and the
 * command-line entry.
 */
#include "ui/component_harness/harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::component_harness {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Keys are paths relative to `dir`, so comparing two of these maps catches a file added or removed
// as well as one rewritten.
std::map<std::string, fs::file_time_type> mtimes(const fs::path& dir) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = e.last_write_time();
  return out;
}

// The folder `ios.v2` has a dot that must not be taken for an extension, and the Card title
// evaluates to `ios/Card "x\`, which needs escaping when written out again. Changing a title, arg
// or folder here changes the ids, order and props expected by the tests.
void write_library(const fs::path& lib) {
  write_file(lib / "package.json", R"({"name":"lib","private":true})");
  write_file(lib / "sets/web/Button/Button.stories.tsx",
             "import { Button } from './Button';\n"
             "export default { title: 'web/Button', component: Button, args: { label: 'Go', onClick: () => 1 },\n"
             "  argTypes: { size: { control: { type: 'range' }, description: 'How big' },\n"
             "              tone: { control: 'inline-check', options: ['a', 'b'] } } };\n"
             "export const Primary = { args: { label: 'Primary' } };\n");
  write_file(lib / "sets/ios.v2/Card/Card.stories.tsx",
             "export default { title: 'ios/Card \"x\\\\' };\nexport const Plain = {};\n");
}

TEST(HarnessWrite, FilesIndexAndCatalogueAndASecondRunWritesNothing) {
  testing::TempDir dir;
  const fs::path lib = dir.path();
  write_library(lib);
  // Two preview files with different extensions must still give one import, written without an
  // extension.
  write_file(lib / ".storybook/preview.ts", "export default {};\n");
  write_file(lib / ".storybook/preview.js", "export default {};\n");

  auto w = write_library_harness(lib);
  ASSERT_TRUE(w.has_value()) << w.error().message;
  EXPECT_EQ(w->files, 2u);
  EXPECT_EQ(w->stories, 2u);
  const fs::path h = lib / ".rez/harness";
  for (const char* f : {".gitignore", "entry.tsx", "index.html", "vite.config.mjs", "frame/frame-protocol.ts",
                        "frame/frame-runtime.tsx", "example.html", "example-entry.tsx", "frame/example-runtime.tsx",
                        "index.json", "components.json"})
    EXPECT_TRUE(fs::exists(h / f)) << f;
  // The pattern `*` makes git ignore the whole generated folder, this file included.
  EXPECT_EQ(read_file(h / ".gitignore"), "*\n");
  const std::string entry = read_file(h / "entry.tsx");
  EXPECT_NE(entry.find("import * as previewModule from \"@lib/.storybook/preview\";"), std::string::npos);
  EXPECT_NE(entry.find("from \"@lib/sets/ios.v2/Card/Card.stories\""), std::string::npos) << entry;
  // Modules are numbered in listing order, with `sets/ios.v2` before `sets/web`; that is also why
  // Button is element 1 of the catalogue below.
  EXPECT_NE(entry.find("const modules: any[] = [m0, m1];"), std::string::npos);
  // The id drops the quote and backslash, giving `ios-card-x`, while the title keeps both, escaped
  // for a string literal.
  EXPECT_NE(entry.find(R"("ios-card-x--plain":"ios/Card \"x\\")"), std::string::npos) << entry;

  auto index = json::parse(read_file(h / "index.json"));
  ASSERT_TRUE(index.has_value());
  const json::Value* entries = index->as_object().find("entries");
  ASSERT_NE(entries, nullptr);
  // The key joins the slug of the title `web/Button` to that of the export `Primary` with two
  // hyphens.
  const json::Value* primary = entries->as_object().find("web-button--primary");
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->as_object().find("importPath")->as_string(), "./sets/web/Button/Button.stories.tsx");

  auto catalogue = json::parse(read_file(h / "components.json"));
  ASSERT_TRUE(catalogue.has_value());
  const auto& button = catalogue->as_object().find("components")->as_array()[1].as_object();
  EXPECT_EQ(button.find("id")->as_string(), "web-button");
  EXPECT_EQ(button.find("set")->as_string(), "web");
  // Props from argTypes come first, then args that argTypes did not name. A `range` control maps
  // to number, and an unrecognised control gives unknown but keeps its options. The default for
  // `label` is the component's "Go", not the story's "Primary", and the function arg gets no
  // default.
  EXPECT_EQ(json::write(*button.find("props")),
            R"([{"name":"size","type":"number","description":"How big"},)"
            R"({"name":"tone","type":"unknown","options":["a","b"]},)"
            R"({"name":"label","type":"string","default":"Go"},{"name":"onClick","type":"unknown"}])");

  auto before = mtimes(h);
  ::sync();
  auto again = write_library_harness(lib);
  ASSERT_TRUE(again.has_value());
  // Equal times show that unchanged files were left alone, not rewritten with the same bytes.
  EXPECT_EQ(mtimes(h), before);

  // Without its web stories file the example files go.
  fs::remove(lib / "sets/web/Button/Button.stories.tsx");
  // Regenerating into a used folder also has to delete outputs that no longer apply.
  ASSERT_TRUE(write_library_harness(lib).has_value());
  EXPECT_FALSE(fs::exists(h / "example.html"));
  EXPECT_FALSE(fs::exists(h / "frame/example-runtime.tsx"));
}

TEST(HarnessWrite, AWriteThatFailsNamesItsPath) {
  testing::TempDir dir;
  write_library(dir.path());
  const fs::path h = dir / "h";
  fs::create_directories(h / "index.json");  // a folder where the file goes
  auto w = write_harness(read_stories_files(dir.path()), dir.path(), h);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().message.starts_with("cannot write " + (h / "index.json").string() + ": ")) << w.error().message;
  // The writer stops at the first error, and components.json comes after index.json, so it must
  // not appear.
  EXPECT_FALSE(fs::exists(h / "components.json"));
}

TEST(HarnessFingerprint, ContentForLibrariesTimesForProjects) {
  testing::TempDir dir;
  write_library(dir.path());
  const std::string first = library_fingerprint(dir.path());
  EXPECT_EQ(first.size(), 16u);
  write_file(dir / "pnpm-lock.yaml", "lock: 1\n");
  // A lockfile beside the package.json does not count towards a library's fingerprint.
  EXPECT_EQ(library_fingerprint(dir.path()), first);
  const fs::path story = dir / "sets/web/Button/Button.stories.tsx";
  // Moves the time without touching the bytes; a library is hashed by content, so its fingerprint
  // must hold.
  fs::last_write_time(story, fs::last_write_time(story) + std::chrono::seconds(5));
  EXPECT_EQ(library_fingerprint(dir.path()), first);
  // A source file that is not a stories file still counts.
  write_file(dir / "sets/web/Button/Button.tsx", "export const Button = 1;\n");
  EXPECT_NE(library_fingerprint(dir.path()), first);

  const std::string project = project_fingerprint(dir.path());
  // The same folder gives different values through the two functions, so they cannot be
  // interchanged or compared.
  EXPECT_NE(project, library_fingerprint(dir.path()));
  fs::last_write_time(story, fs::last_write_time(story) + std::chrono::seconds(5));
  // The same five-second shift that left the library value alone must change the project value.
  EXPECT_NE(project_fingerprint(dir.path()), project);
}

TEST(HarnessPackagesTest, PinnedPackagesAddedWhereMissing) {
  // Valid JSON whose top level is an array is refused just like text that does not parse.
  EXPECT_FALSE(ensure_harness_dependencies("[1]").has_value());
  EXPECT_FALSE(ensure_harness_dependencies("not json").has_value());
  auto kept = ensure_harness_dependencies(R"({"name":"x","dependencies":{"react":"^18","vite":"5"}})");
  ASSERT_TRUE(kept.has_value());
  // Packages the manifest already names are not reported, whatever version they carry.
  EXPECT_EQ(kept->added, (std::vector<std::string>{"react-dom", "zod", "@vitejs/plugin-react", "tailwindcss",
                                                   "@tailwindcss/vite", "storybook", "@storybook/react",
                                                   "@storybook/react-vite", "@storybook/addon-docs", "sucrase"}));
  auto doc = json::parse(kept->text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->as_object().find("dependencies")->as_object().find("react")->as_string(), "^18");
  // The input had no devDependencies, so the section is created and appended after the existing
  // members.
  EXPECT_EQ(doc->as_object().members().back().first, "devDependencies");
  EXPECT_TRUE(kept->text.ends_with("}\n"));
  // A `dependencies` value that is not an object is tolerated: the call succeeds but reports eight
  // packages, fewer than the ten above, although this manifest names none.
  auto odd = ensure_harness_dependencies(R"({"dependencies":"none"})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->added.size(), 8u);
  auto all = ensure_harness_dependencies(odd->text);
  ASSERT_TRUE(all.has_value());
  auto full = ensure_harness_dependencies(kept->text);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->added.empty());
  // Merging its own output adds nothing and reproduces the text byte for byte, so repeated runs
  // leave the manifest stable.
  EXPECT_EQ(full->text, kept->text);
}

// One plus sign is accepted and a second is not; a minus, a trailing letter, an extra space or no
// digits at all gives none. The prefix match is case-sensitive. The last two rows straddle the
// 64-bit limit: 2^64 - 1 parses, while 2^64 is refused rather than wrapped to 0.
TEST(HarnessNumbers, TheNumberAfterAPrefix) {
  struct Case {
    const char* text;
    const char* prefix;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"port 6006", "port ", 6006},
      {"port +6006", "port ", 6006},
      {"42", "", 42},
      {"+0", "", 0},
      {"port ++6006", "port ", std::nullopt},
      {"port -1", "port ", std::nullopt},
      {"port 60x", "port ", std::nullopt},
      {"port  6006", "port ", std::nullopt},
      {"port ", "port ", std::nullopt},
      {"Port 6006", "port ", std::nullopt},
      {"18446744073709551616", "", std::nullopt},
      {"18446744073709551615", "", 18446744073709551615ull},
  };
  for (const auto& c : cases) EXPECT_EQ(number_after(c.text, c.prefix), c.want) << c.text;
}

// Goes through the command line instead of the library call: standard output must be a single JSON
// document holding the story count as a number and the 16-digit fingerprint.
TEST(HarnessRezdev, WritePrintsTheResult) {
  testing::TempDir dir;
  write_library(dir.path());
  auto r = testing::rezdev("harness write " + dir.path().string());
  EXPECT_EQ(r.code, 0) << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v.has_value()) << r.out;
  EXPECT_EQ(json::write(*v->as_object().find("stories")), "2");
  EXPECT_EQ(v->as_object().find("fingerprint")->as_string().size(), 16u);
}

}  // namespace
}  // namespace rez::component_harness
