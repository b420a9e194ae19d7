// The configuration a Worker folder gets, on real files: the built-in
// templates, renaming in TOML and JSON, a configuration written for an entry
// file, converting a folder, the Worker record, the probe, copying a Worker
// and the guarded removal.
#include "providers/worker_folders/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "providers/worker_folders/tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez;
using rez::testing::read_file;
using rez::testing::write_file;

// Both flavours must give the same six paths in the same order, since convert_folder picks
// template files by their index.
TEST(WorkerConfig, BuiltinTemplatesWriteSixFilesNamedAndDated) {
  rez::testing::TempDir t;
  for (const char* flavour : {"hono", "fetch"}) {
    const fs::path w = t.path() / flavour;
    auto written = cloudflare::write_builtin_template(w, flavour, "shop-api");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, (std::vector<std::string>{"wrangler.jsonc", "src/index.ts", "package.json", "tsconfig.json",
                                                  ".gitignore", "README.md"}));
    const std::string today = cloudflare::today_utc();
    // Four digits for the year, two each for month and day, and two dashes make 10; a time left on
    // the end would show here.
    ASSERT_EQ(today.size(), 10u);
    auto config = json::parse(read_file(w / "wrangler.jsonc"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->find("name")->as_string(), "shop-api");
    EXPECT_EQ(config->find("compatibility_date")->as_string(), today);
    // Ties two separate sources of the same text together: the template and generated_config have
    // to be edited in step.
    EXPECT_EQ(read_file(w / "wrangler.jsonc"), cloudflare::generated_config("shop-api", "src/index.ts", today))
        << "the template's configuration is the generated one";
    auto package = json::parse(read_file(w / "package.json"));
    ASSERT_TRUE(package);
    // Only the hono flavour has a package to depend on; the fetch package.json must not have the
    // key at all, not even empty.
    EXPECT_EQ(package->find("dependencies") != nullptr, std::string(flavour) == "hono");
    EXPECT_TRUE(json::parse(read_file(w / "tsconfig.json")));
    EXPECT_NE(read_file(w / "README.md").find(today), std::string::npos);
    // Both placeholders begin with two underscores, so one search finds either of them.
    EXPECT_EQ(read_file(w / "src/index.ts").find("__"), std::string::npos) << "no placeholder left";
    EXPECT_EQ(read_file(w / ".gitignore"), "node_modules\n.wrangler\n.dev.vars\n");
  }
  // Flavours are matched by exact case.
  EXPECT_EQ(cloudflare::builtin_template("Hono").error().message, "unknown template 'Hono' \u2014 expected 'fetch' or 'hono'");
}

// Each row is input, form and expected text. In TOML a line is replaced whole, so indentation and
// single quotes go, and a file whose only name sits under [vars] gets a new first line while the
// inner one stays. In JSON only the characters between the quotes change, so the comment and the
// double space remain.
TEST(WorkerConfig, RenamingFollowsEachFormsRule) {
  struct Case {
    const char* text;
    bool toml;
    const char* want;
  } cases[] = {
      {"name = \"old\"\nmain = \"x.ts\"\n", true, "name = \"api\"\nmain = \"x.ts\"\n"},
      {"main = \"x.ts\"\r\n[vars]\r\nname = \"inner\"\r\n", true, "name = \"api\"\nmain = \"x.ts\"\n[vars]\nname = \"inner\"\n"},
      {"  name = 'old'\n", true, "name = \"api\"\n"},
      {"{ // c\n  \"name\":  \"old\", \"main\": \"a\" }", false, "{ // c\n  \"name\":  \"api\", \"main\": \"a\" }"},
      {"{\"kv\": [{\"name\": \"b\"}], \"name\": \"top\"}", false, "{\"kv\": [{\"name\": \"api\"}], \"name\": \"top\"}"},
      {"{\"name\": null}", false, "{\n  \"name\": \"api\",\"name\": null}"},
      {"", false, "{\n  \"name\": \"api\"\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudflare::renamed_config_text(c.text, c.toml, "api"), c.want) << c.text;
}

// One folder for each outcome: a has a configuration with a main, b only entry files, c a
// configuration without a main, and d nothing at all.
TEST(WorkerConfig, EnsureRenamesOrWritesForTheEntryFile) {
  rez::testing::TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b", c = t.path() / "c", d = t.path() / "d";
  write_file(a / "wrangler.toml", "name = \"old\"\nmain = \"src/worker.ts\"\n");
  EXPECT_EQ(*cloudflare::ensure_wrangler_config(a, "api"), "src/worker.ts");
  EXPECT_EQ(read_file(a / "wrangler.toml"), "name = \"api\"\nmain = \"src/worker.ts\"\n");
  // Two candidates at once show the precedence: index.js stands before worker.ts in the list.
  write_file(b / "index.js", "");
  write_file(b / "worker.ts", "");
  EXPECT_EQ(*cloudflare::ensure_wrangler_config(b, "api"), "index.js");
  EXPECT_EQ(cloudflare::find_wrangler_config(b)->main, "index.js");
  // The folder holds no src/index.ts; the answer is the default, not a file that was found.
  write_file(c / "wrangler.json", "{\"name\": \"x\"}");
  EXPECT_EQ(*cloudflare::ensure_wrangler_config(c, "api"), "src/index.ts") << "a configuration naming no main";
  // The folder must exist and be empty, so that the last check can show that the refusal wrote
  // nothing.
  fs::create_directories(d);
  EXPECT_EQ(cloudflare::ensure_wrangler_config(d, "api").error().message,
            "no wrangler config and no recognizable entry point (src/index.ts, src/index.js, index.ts, index.js, "
            "src/worker.ts, worker.ts) in this source \u2014 add one of those before creating this function");
  EXPECT_TRUE(fs::is_empty(d));
}

TEST(WorkerConfig, ConvertingAFolder) {
  rez::testing::TempDir t;
  const fs::path a = t.path() / "a";
  write_file(a / "index.js", "");
  // Tests two edges together: the padded node_modules line must count as present, and the missing
  // final newline must be supplied before the two other entries are added.
  write_file(a / ".gitignore", "dist\n  node_modules  ");
  auto conv = cloudflare::convert_folder(a, "api", "hono");
  ASSERT_TRUE(conv) << conv.error().message;
  EXPECT_EQ(conv->main, "index.js");
  // index.js is not listed, since the list names only what was created or changed, in the order of
  // writing.
  EXPECT_EQ(conv->files, (std::vector<std::string>{"wrangler.jsonc", "package.json", "tsconfig.json", ".gitignore"}));
  EXPECT_FALSE(fs::exists(a / "src/index.ts"));
  // With an entry file present the flavour still decides the package.json.
  EXPECT_NE(read_file(a / "package.json").find("\"hono\""), std::string::npos);
  EXPECT_EQ(read_file(a / ".gitignore"), "dist\n  node_modules  \n.wrangler\n.dev.vars\n");
  // The first conversion left a wrangler.jsonc behind, so running it again is refused.
  EXPECT_EQ(cloudflare::convert_folder(a, "api", "hono").error().message, a.string() + " already has a wrangler config");

  const fs::path b = t.path() / "b";
  fs::create_directories(b);
  // "detect" is no template; it would pass only if the folder had an entry file.
  EXPECT_EQ(cloudflare::convert_folder(b, "api", "detect").error().message,
            "no entry point found \u2014 pick a flavour ('fetch' or 'hono')");
  EXPECT_TRUE(fs::is_empty(b)) << "nothing written";
  // Put there beforehand to show that an existing package.json is neither rewritten nor listed as
  // created.
  write_file(b / "package.json", "{}");
  auto fetch = cloudflare::convert_folder(b, "api", "fetch");
  ASSERT_TRUE(fetch);
  // Here src/index.ts comes first, because the entry is written before the configuration that
  // names it.
  EXPECT_EQ(fetch->files, (std::vector<std::string>{"src/index.ts", "wrangler.jsonc", "tsconfig.json", ".gitignore"}));
  EXPECT_EQ(read_file(b / "package.json"), "{}");
}

// Writes, empties and rewrites one record to follow the .rez folder through its life: it is made
// on demand, kept while something else is in it, and removed once empty.
TEST(WorkerConfig, RecordWrittenWholeAndRemovedWhenEmpty) {
  rez::testing::TempDir t;
  const fs::path w = t.path() / "w";
  fs::create_directories(w);
  ASSERT_TRUE(cloudflare::write_worker_record(w, json::Value(json::Object{{"template", true}, {"label", "L"}})));
  // Keys keep the order they were given in, and the final newline is added by write_worker_record.
  EXPECT_EQ(read_file(w / ".rez/function.json"), "{\n  \"template\": true,\n  \"label\": \"L\"\n}\n");
  // A second file makes the removal of .rez fail, and that failure must not turn into an error of
  // the call.
  write_file(w / ".rez/other", "x");
  ASSERT_TRUE(cloudflare::write_worker_record(w, json::Value(json::Object{})));
  EXPECT_FALSE(fs::exists(w / ".rez/function.json"));
  EXPECT_TRUE(fs::exists(w / ".rez/other")) << "only function.json goes";
  fs::remove(w / ".rez/other");
  // With the other file gone, the same two steps now empty the folder and take it away.
  ASSERT_TRUE(cloudflare::write_worker_record(w, json::Value(json::Object{{"a", 1}})));
  ASSERT_TRUE(cloudflare::write_worker_record(w, json::Value(json::Object{})));
  EXPECT_FALSE(fs::exists(w / ".rez")) << "an emptied .rez folder goes";
}

// Goes from a missing path through a plain file and a bare source folder to a configured Worker,
// comparing the whole JSON text, so key order and nulls are fixed too.
TEST(WorkerConfig, ProbeOfMissingFileAndFolders) {
  rez::testing::TempDir t;
  auto j = [](const fs::path& p) { return json::write(cloudflare::probe_json(cloudflare::probe_folder(p))); };
  // sizeOk is true for a path that does not exist: the size is not measured, and the default
  // stands.
  EXPECT_EQ(j(t.path() / "none"),
            R"({"exists":false,"isDir":false,"hasWrangler":false,"detectedName":null,"detectedMain":null,"sizeOk":true})");
  write_file(t.path() / "file", "x");
  EXPECT_EQ(j(t.path() / "file"),
            R"({"exists":true,"isDir":false,"hasWrangler":false,"detectedName":null,"detectedMain":null,"sizeOk":true})");
  // No configuration here, so the main comes from the search for an entry file and the name stays
  // null.
  write_file(t.path() / "a/src/index.ts", "");
  EXPECT_EQ(j(t.path() / "a"),
            R"({"exists":true,"isDir":true,"hasWrangler":false,"detectedName":null,"detectedMain":"src/index.ts","sizeOk":true})");
  // src/worker.ts does not exist on disk; the configured main is reported as written.
  write_file(t.path() / "b/wrangler.json", R"({"name":"api","main":"src/worker.ts"})");
  EXPECT_EQ(j(t.path() / "b"),
            R"({"exists":true,"isDir":true,"hasWrangler":true,"detectedName":"api","detectedMain":"src/worker.ts","sizeOk":true})");
  // The file is created empty and then set to one byte above the limit, which tests the boundary
  // without writing all that data.
  std::ofstream(t.path() / "b/vendor.bin").close();
  fs::resize_file(t.path() / "b/vendor.bin", cloudflare::kFolderSourceLimit + 1);
  EXPECT_EQ(cloudflare::probe_folder(t.path() / "b").within_limit, false);
}

// The source holds one thing for each rule of copying: a name to change, a node_modules folder to
// skip, and a record with a mark to drop next to a label to keep.
TEST(WorkerConfig, CopyingAWorkerRenamesAndDropsTheTemplateMark) {
  rez::testing::TempDir t;
  const fs::path src = t.path() / "repo/workers/base";
  write_file(src / "wrangler.jsonc", R"({"name": "base", "main": "src/index.ts"})");
  write_file(src / "src/index.ts", "");
  write_file(src / "node_modules/x", "");
  write_file(src / ".rez/function.json", R"({"template": true, "label": "Base"})");
  const fs::path dst = t.path() / "repo/workers/copy";
  auto main = cloudflare::copy_worker(src, dst, "copy");
  ASSERT_TRUE(main) << main.error().message;
  EXPECT_EQ(*main, "src/index.ts");
  EXPECT_EQ(cloudflare::find_wrangler_config(dst)->name, "copy");
  // The full list shows both sides: node_modules/x was left behind, while the record came along.
  EXPECT_EQ(cloudflare::list_files(dst), (std::vector<std::string>{".rez/function.json", "src/index.ts", "wrangler.jsonc"}));
  EXPECT_EQ(read_file(dst / ".rez/function.json"), "{\n  \"label\": \"Base\"\n}\n");

  write_file(t.path() / "only/wrangler.json", R"({"name": "only"})");
  // The mark is a string here and not true, and it is the only key. It is dropped all the same,
  // and the emptied record leaves no file.
  write_file(t.path() / "only/.rez/function.json", R"({"template": "x"})");
  ASSERT_TRUE(cloudflare::copy_worker(t.path() / "only", t.path() / "only2", "only2"));
  EXPECT_FALSE(fs::exists(t.path() / "only2/.rez/function.json"));

  // The folder has a Worker further down but no configuration of its own, and only the source
  // folder itself is looked at.
  EXPECT_EQ(cloudflare::copy_worker(t.path() / "repo", t.path() / "x", "x").error().message,
            (t.path() / "repo").string() + " has no wrangler config");
  // A destination inside the source would have the copy take in its own output.
  EXPECT_FALSE(cloudflare::copy_worker(src, src / "inner", "inner"));
  EXPECT_FALSE(fs::exists(src / "inner")) << "nesting refused before anything is made";
  // A configuration that exists but does not parse is not enough for a copy.
  write_file(t.path() / "noentry/wrangler.json", "{not json");
  EXPECT_FALSE(cloudflare::copy_worker(t.path() / "noentry", t.path() / "ne", "ne"));
}

// Builds a code folder with a removable Worker, a plain folder, a nameless Worker and links
// leading out to `keep`, then tries the refusals before the removals, so that the refusals can be
// shown to have deleted nothing.
TEST(WorkerConfig, RemovalIsGuarded) {
  rez::testing::TempDir t;
  // Resolved first, because the expected messages contain full paths and the temporary folder may
  // itself lie behind a link.
  const fs::path code = fs::canonical(t.path()) / "code", keep = fs::canonical(t.path()) / "keep";
  write_file(keep / "precious", "p");
  // The code folder needs a configuration of its own: that is looked for before the comparison
  // with the root, and without it "workers/.." would be refused for the wrong reason.
  write_file(code / "wrangler.json", R"({"name": "root"})");
  write_file(code / "workers/api/wrangler.jsonc", R"({"name": "api"})");
  fs::create_directory_symlink(keep, code / "workers/api/keep-link");
  write_file(code / "workers/plain/file", "");
  write_file(code / "workers/anon/wrangler.toml", "main = \"x\"\n");
  fs::create_directory_symlink(keep, code / "away");
  // Gives the outside folder a configuration, so that "away" is refused for where it leads and not
  // for lacking one.
  write_file(keep / "wrangler.json", R"({"name": "outside"})");
  struct Case {
    std::string dir, want;
  } refusals[] = {
      {" . ", "refusing to remove the project/functions root"},
      {"workers/..", "refusing to remove the project/functions root itself"},
      {"workers/plain", "no wrangler config found in " + (code / "workers/plain").string()},
      {"away", (code / "away").string() + " is outside the project repository"},
  };
  for (const auto& c : refusals) {
    auto r = cloudflare::remove_worker_folder(code, c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_TRUE(fs::exists(code / "workers/plain/file"));
  {
    // Stands in for another request at work on the same folder. The claim ends with this block,
    // which is why the removal after it can go through.
    cloudflare::FolderClaim making(code / "workers/api");
    ASSERT_TRUE(making.held());
    // The trailing slash must not make it a different folder, or two requests could hold one
    // folder at once.
    EXPECT_FALSE(cloudflare::FolderClaim(code / "workers/api/").held()) << "the same folder, written otherwise";
    EXPECT_EQ(cloudflare::remove_worker_folder(code, "workers/api").error().message,
              (code / "workers/api").string() + " is being made or removed by another request \u2014 try again");
    EXPECT_TRUE(fs::exists(code / "workers/api/wrangler.jsonc"));
  }
  // The slash at the end of the request is accepted as well.
  auto removed = cloudflare::remove_worker_folder(code, "workers/api/");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, "api");
  EXPECT_FALSE(fs::exists(code / "workers/api"));
  EXPECT_EQ(read_file(keep / "precious"), "p") << "a link inside is unlinked, never followed";
  // Also shows that success and name are separate: a Worker without a name is removed and gives an
  // empty string, not an error.
  EXPECT_EQ(*cloudflare::remove_worker_folder(code, (code / "workers/anon").string()), "") << "absolute inside; no name";
}

}  // namespace
