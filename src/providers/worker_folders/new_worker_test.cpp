// The rules of a new Worker and its job on real folders: the name rule, the
// template ids, where the folder goes, each source kind with the clean-up
// after a failure, and the clone through a real git child (a fake git on
// PATH stands in for a remote this machine cannot reach).
#include "providers/worker_folders/new_worker.hpp"
#include "providers/worker_folders/source_codec.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>


#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "providers/cloudflare_workers/folders.hpp"
#include "providers/worker_folders/tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez;
using rez::testing::read_file;
using rez::testing::write_file;

// Each refused row lists the end of its sentence; the start, which quotes the name, is added in
// the loop.
TEST(NewWorkerRules, NameRule) {
  // The two lengths sit on either side of the limit. The 64-letter one is cut to 60 and given
  // "_B_x", which makes 64 characters with bad ones among them, so the row shows that length is
  // reported first.
  const std::string long64(64, 'a'), long63(63, 'a');
  struct Case {
    std::string name;
    const char* tail;  // nullptr: accepted
  } cases[] = {{"", "must start with a lowercase letter"},
               {"Api", "must start with a lowercase letter"},
               {"1api", "must start with a lowercase letter"},
               {"my_api", "may only contain lowercase letters, digits and '-'"},
               {long64.substr(0, 60) + "_B_x", "must be 63 characters or fewer"},
               {long63, nullptr},
               {"a--b-", nullptr}};
  for (const auto& c : cases) {
    auto r = cloudflare::check_worker_name(c.name);
    // An accepted name gives no sentence, so there is nothing to read and the row ends here.
    if (!c.tail) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    // Fatal on purpose, because the next line reads the optional.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, "worker name '" + c.name + "' " + c.tail);
  }
}

TEST(NewWorkerRules, TemplateIdsSourcesAndUrls) {
  // The path has a colon of its own, which must stay in it.
  auto fn = cloudflare::parse_template_id("function:p1:workers/a:b");
  ASSERT_TRUE(fn);
  EXPECT_EQ(std::get<cloudflare::FunctionId>(*fn).project, "p1");
  EXPECT_EQ(std::get<cloudflare::FunctionId>(*fn).path, "workers/a:b");
  // An unknown flavour still parses; the job refuses it later, when it looks for the template's
  // files.
  EXPECT_EQ(std::get<cloudflare::BuiltinId>(*cloudflare::parse_template_id("builtin:nope")).flavour, "nope");
  EXPECT_EQ(std::get<cloudflare::BuiltinId>(*cloudflare::parse_template_id("hono")).flavour, "hono");
  EXPECT_EQ(std::get<cloudflare::ProjectTemplateId>(*cloudflare::parse_template_id("project:t")).id, "t");
  // In order: no second colon, an empty project and an empty path. All three get the short
  // sentence about the function form.
  for (const char* bad : {"function:p1", "function::x", "function:p1:"})
    EXPECT_EQ(cloudflare::parse_template_id(bad).error().message,
              std::string("'") + bad + "' is not a usable template id \u2014 expected function:<projectId>:<path>");
  // A prefix word without its colon, a capital letter and a leading blank. Ids are not trimmed,
  // unlike git addresses.
  for (const char* bad : {"builtin", "Hono", " hono"})
    EXPECT_EQ(cloudflare::parse_template_id(bad).error().message,
              std::string("'") + bad +
                  "' is not a usable template id \u2014 expected builtin:<fetch|hono>, project:<id>, "
                  "function:<projectId>:<path>, or a bare 'fetch'/'hono'");

  // Both forms are given with different kinds, so the echo shows which one was used.
  auto picked = cloudflare::pick_source(cloudflare::WorkerSource{cloudflare::FolderSource{"/x"}}, std::string("hono"));
  ASSERT_TRUE(picked);
  EXPECT_EQ(json::write(cloudflare::source_json(*picked)), R"({"kind":"folder","path":"/x"})") << "source wins";
  EXPECT_EQ(json::write(cloudflare::source_json(*cloudflare::pick_source(std::nullopt, std::string("hono")))),
            R"({"kind":"template","template":"hono"})");
  EXPECT_EQ(cloudflare::pick_source(std::nullopt, std::nullopt).error().message,
            "source is required: {kind:\"template\",template} | {kind:\"folder\",path} | {kind:\"git\",url}");

  // The second address has leading blanks, which the check trims away.
  for (const char* ok : {"https://h/r.git", "  git@h:r.git", "ssh://h/r"}) EXPECT_FALSE(cloudflare::check_git_url(ok)) << ok;
  // The refusal quotes the address without the blanks around it.
  EXPECT_EQ(*cloudflare::check_git_url(" file:///x "), "git url 'file:///x' must be https://, git@\u2026:, or ssh://");
  // Plain http is refused although https passes.
  EXPECT_TRUE(cloudflare::check_git_url("http://h/r"));
}

// Each body is read through the codec and written back with source_json, so a row covers both
// directions. That is why a git source without a ref is expected to come back with "ref":null.
TEST(NewWorkerRules, SourcesReadByTheirKind) {
  // The accepted rows cover a kind that comes last, a missing and a null ref, an extra key and the
  // array form. The rest cover missing, doubled, mistyped and unknown parts.
  const struct {
    std::string_view body;
    std::string want;  // the source as echoed, or a part of the refusal
  } cases[] = {
      {R"({"kind":"template","template":"hono"})", R"({"kind":"template","template":"hono"})"},
      {R"({"template":"hono","kind":"template"})", R"({"kind":"template","template":"hono"})"},
      {R"({"kind":"git","url":"repo"})", R"({"kind":"git","url":"repo","ref":null})"},
      {R"({"kind":"git","url":"repo","ref":null})", R"({"kind":"git","url":"repo","ref":null})"},
      {R"({"kind":"folder","path":"w","extra":1})", R"({"kind":"folder","path":"w"})"},
      {R"(["git","repo","main"])", R"({"kind":"git","url":"repo","ref":"main"})"},
      {R"(["git","repo"])", R"({"kind":"git","url":"repo","ref":null})"},
      {R"({"kind":"template"})", "! missing field `template`"},
      {R"({"kind":"folder","path":"a","path":"b"})", "! duplicate field `path`"},
      {R"(["git"])", "! invalid length 0, expected struct variant WorkerSource::Git with 2 elements"},
      {R"(["folder","a","b"])", "! invalid length"},
      {R"({"kind":"Git","url":"u"})", "! unknown variant `Git`, expected one of `template`, `folder`, `git`"},
      {R"({"kind":"zip"})", "! unknown variant `zip`"},
      {R"("hono")", "! expected internally tagged enum WorkerSource"},
      {R"({"url":"u"})", "! missing field `kind`"},
      {R"({"kind":"git","url":7})", "! invalid type"},
      {R"({"kind":"folder","path":null})", "! invalid type"},
  };
  for (const auto& c : cases) {
    auto read = json::read<cloudflare::WorkerSource, cloudflare::WorkerSourceCodec>(c.body);
    // A want that begins with "! " marks a refusal. The mark is cut off below and the rest needs
    // only to occur somewhere in the message, so a row may hold just its telling part.
    if (!c.want.starts_with("! ")) {
      ASSERT_TRUE(read) << c.body << ": " << read.error().message;
      EXPECT_EQ(json::write(cloudflare::source_json(*read)), c.want) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_NE(read.error().message.find(c.want.substr(2)), std::string::npos) << c.body << ": " << read.error().message;
    }
  }
}

TEST(NewWorkerRules, WhereTheFolderGoes) {
  rez::testing::TempDir t;
  // worker_dir resolves its root, so the expected paths must start from the resolved folder too; a
  // temporary directory may be reached through a link.
  const fs::path code = fs::canonical(t.path());
  // The one folder that exists beforehand, for the "already exists" case below.
  fs::create_directories(code / "workers/taken");
  EXPECT_EQ(cloudflare::worker_dir(code, "p1", "api", std::nullopt)->dir, "workers/api");
  // The settings folder holds its Workers directly, without the workers/ level.
  EXPECT_EQ(cloudflare::worker_dir(code, "__settings__", "api", std::nullopt)->dir, "api");
  // Blanks count as no dir at all.
  EXPECT_EQ(cloudflare::worker_dir(code, "p1", "api", std::string("  "))->dir, "workers/api");
  // The dot is recognised after trimming, and the target is then the code folder itself, although
  // that exists.
  auto root = cloudflare::worker_dir(code, "p1", "api", std::string(" . "));
  EXPECT_EQ(root->dir, ".");
  EXPECT_EQ(root->folder, code);
  EXPECT_EQ(cloudflare::worker_dir(code, "p1", "api", std::string(" svc/api "))->folder, code / "svc/api");
  // "x/" fails because of the empty segment after its slash, and the last one because a backslash
  // separates segments as well, even where the system allows it in a file name.
  for (const char* bad : {"a/../b", "./x", "a//b", "x/", "a\\..\\b"})
    EXPECT_EQ(cloudflare::worker_dir(code, "p1", "api", std::string(bad)).error().message,
              "dir may not contain '.', '..' or an empty segment")
        << bad;
  EXPECT_EQ(cloudflare::worker_dir(code, "p1", "api", std::string("/abs")).error().message,
            "dir must be relative to the project root, not absolute");
  // The refusal names the full path, not the dir as it was given.
  EXPECT_EQ(cloudflare::worker_dir(code, "p1", "taken", std::string("workers/taken")).error().message,
            (code / "workers/taken").string() + " already exists");
  // The rest of the sentence is the system's own text, so the test compares just its start.
  EXPECT_TRUE(cloudflare::worker_dir(code / "gone", "p1", "api", std::nullopt)
                  .error()
                  .message.starts_with("could not resolve the root: "));
}

// A set of projects under one temporary folder, with the lookup the job needs. Members are
// initialised in the order written, so the temporary folder must stay ahead of the path taken from
// it. The lookup holds this, so an object must not be copied or moved.
struct Projects {
  rez::testing::TempDir t;
  fs::path base = fs::canonical(t.path());
  cloudflare::CodeFolderOf folders = [this](std::string_view id) -> Result<fs::path, cloudflare::JobFailure> {
    // The one id that fails, with its own status, to show that the job passes a lookup's failure
    // on. Other ids get a folder on first use.
    if (id == "gone") return std::unexpected(cloudflare::JobFailure{404, "no such project: gone"});
    fs::create_directories(base / std::string(id));
    return base / std::string(id);
  };
  // Runs the job with base/projects as the catalogue root. No test here puts a template there, so
  // project templates are not found. Without a gate argument, folder sources are not gated.
  Result<cloudflare::NewWorker, cloudflare::JobFailure> make(std::string_view project, std::string_view name,
                                                               const cloudflare::WorkerSource& s,
                                                               std::optional<std::string> dir = std::nullopt,
                                                               cloudflare::FolderGate gate = {}) {
    return cloudflare::new_worker_job(base / "projects", folders, project, name, s, dir, gate);
  }
};

TEST(NewWorkerJob, TemplatesIntoAFolderAndIntoTheRoot) {
  Projects p;
  auto made = p.make("p1", "api", cloudflare::TemplateSource{"hono"});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->dir, "workers/api");
  EXPECT_EQ(made->main, "src/index.ts");
  // The template's own files, its config included.
  EXPECT_EQ(made->files.size(), 6u);
  // The config carries the new Worker's name, not one from the template.
  EXPECT_EQ(cloudflare::find_wrangler_config(p.base / "p1/workers/api")->name, "api");
  // The same request again finds the folder of the first one.
  EXPECT_EQ(p.make("p1", "api", cloudflare::TemplateSource{"hono"}).error().message,
            (p.base / "p1/workers/api").string() + " already exists");
  EXPECT_EQ(p.make("p1", "x", cloudflare::TemplateSource{"builtin:vue"}).error().message,
            "unknown template 'vue' \u2014 expected 'fetch' or 'hono'");

  // Two of the template's files are already there. The message lists them in the template's order,
  // so src/index.ts comes first whichever was written first.
  write_file(p.base / "p2/package.json", "{}");
  write_file(p.base / "p2/src/index.ts", "");
  EXPECT_EQ(p.make("p2", "x", cloudflare::TemplateSource{"fetch"}, ".").error().message,
            "dir \".\" already has: src/index.ts, package.json \u2014 remove them first, or pick a different template/dir");
  // The template would write wrangler.jsonc, so no file name collides here; the refusal comes from
  // the separate search for a config.
  write_file(p.base / "p3/wrangler.toml", "name = \"x\"\n");
  EXPECT_EQ(p.make("p3", "x", cloudflare::TemplateSource{"fetch"}, ".").error().message,
            "dir \".\" already holds a wrangler config \u2014 this root is already a function");
  // An empty root is accepted, and the files land directly in the project's folder.
  auto root = p.make("p4", "x", cloudflare::TemplateSource{"fetch"}, ".");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->dir, ".");
  EXPECT_TRUE(fs::exists(p.base / "p4/wrangler.jsonc"));
  // The 404 comes from the lookup in Projects and reaches the caller unchanged.
  auto missing = p.make("gone", "x", cloudflare::TemplateSource{"fetch"});
  EXPECT_EQ(missing.error().status, 404);
}

TEST(NewWorkerJob, CopyOfAnotherProjectsWorker) {
  Projects p;
  write_file(p.base / "lib/workers/base/wrangler.json", R"({"name": "base", "main": "src/w.ts"})");
  write_file(p.base / "lib/workers/base/src/w.ts", "");
  // Build output, which must not appear among the files of the copy.
  write_file(p.base / "lib/workers/base/dist/out.js", "");
  auto made = p.make("p1", "copy", cloudflare::TemplateSource{"function:lib:workers/base"});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->main, "src/w.ts");
  EXPECT_EQ(made->files, (std::vector<std::string>{"src/w.ts", "wrangler.json"}));
  // The source is the very folder the new Worker would get. It does not exist yet, so it fails to
  // resolve; position 0 means the message starts with that text.
  EXPECT_EQ(p.make("lib", "self", cloudflare::TemplateSource{"function:lib:workers/self"}).error().message.find("could not resolve"),
            0u);
  fs::create_directories(p.base / "lib/workers/same");
  write_file(p.base / "lib/workers/same/wrangler.json", "{}");
  // The source is usable here, but the dir is judged before the template is looked at.
  EXPECT_EQ(p.make("lib", "same", cloudflare::TemplateSource{"function:lib:workers/same"}, "workers/same2/..")
                .error()
                .message,
            "dir may not contain '.', '..' or an empty segment");
  // Two steps up from lib leave the project, and the refusal shows the joined path unresolved.
  EXPECT_EQ(p.make("p1", "x", cloudflare::TemplateSource{"function:lib:../.."}).error().message,
            (p.base / "lib/../..").string() + " is outside the project repository");
  // With no catalogue in place the id parses but finds nothing, and the answer is a 404.
  auto none = p.make("p1", "x", cloudflare::TemplateSource{"project:shop"});
  EXPECT_EQ(none.error().status, 404);
  EXPECT_EQ(none.error().message, "no such template: shop");
}

TEST(NewWorkerJob, FolderSource) {
  Projects p;
  // Lies outside the target project, so the copy does not run into the nesting rule.
  const fs::path src = p.base / "elsewhere/app";
  write_file(src / "index.ts", "");
  write_file(src / "node_modules/dep.js", "");
  write_file(src / ".git/HEAD", "");
  write_file(src / "lib/x.ts", "");
  auto made = p.make("p1", "app", cloudflare::FolderSource{src.string()});
  ASSERT_TRUE(made) << made.error().message;
  // The source has no wrangler config, so the entry file is found by its name and a wrangler.jsonc
  // is added, which the next list includes.
  EXPECT_EQ(made->main, "index.ts");
  // Neither node_modules nor .git shows up among the new Worker's files.
  EXPECT_EQ(made->files, (std::vector<std::string>{"index.ts", "lib/x.ts", "wrangler.jsonc"}));

  // An empty dir stands for none given. The rows break one rule each: the root as target, a
  // relative path, a file instead of a folder, and a source that contains the destination.
  struct Case {
    std::string path, dir, want;
  } refusals[] = {
      {src.string(), ".", "dir \".\" is only supported for a template source (071) \u2014 use an explicit dir for a folder source"},
      {"rel/app", "", "'rel/app' must be an absolute path"},
      {(src / "index.ts").string(), "", "'" + (src / "index.ts").string() + "' is not a directory"},
      {(p.base / "p1").string(), "",
       (p.base / "p1").string() + " and the destination " + (p.base / "p1/workers/b").string() +
           " would nest inside one another \u2014 choose a source folder that neither contains nor sits inside the new "
           "function's directory"},
  };
  for (const auto& c : refusals) {
    auto r = p.make("p1", "b", cloudflare::FolderSource{c.path}, c.dir.empty() ? std::nullopt : std::optional(c.dir));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.want);
  }
  // A missing folder is reported with the system's text after the path, so just the beginning is
  // compared.
  EXPECT_TRUE(p.make("p1", "b", cloudflare::FolderSource{(p.base / "none").string()})
                  .error()
                  .message.starts_with((p.base / "none").string() + ": "));
  EXPECT_FALSE(fs::exists(p.base / "p1/workers/b")) << "no refusal makes the folder";

  // This folder passes the checks and is copied; it fails afterwards because nothing in it looks
  // like an entry point. That makes it a test of the clean-up, where the rows above are refused
  // earlier.
  write_file(p.base / "bare/readme.md", "");
  EXPECT_TRUE(p.make("p1", "bare", cloudflare::FolderSource{(p.base / "bare").string()})
                  .error()
                  .message.starts_with("no wrangler config and no recognizable entry point"));
  EXPECT_FALSE(fs::exists(p.base / "p1/workers/bare")) << "a failed copy leaves no folder";

  const fs::path big = p.base / "big";
  write_file(big / "index.ts", "");
  std::ofstream(big / "vendor.bin").close();
  // index.ts is empty, so this one file brings the counted size to exactly the limit, which is
  // still allowed. Resizing sets the length without the test having to write the bytes.
  fs::resize_file(big / "vendor.bin", cloudflare::kFolderSourceLimit);
  write_file(big / "node_modules/huge.bin", "");
  // 1 << 30 is 1073741824 bytes, far beyond the limit by itself, so the copy succeeds only if
  // node_modules is not counted.
  fs::resize_file(big / "node_modules/huge.bin", std::uint64_t{1} << 30);
  EXPECT_TRUE(p.make("p1", "big", cloudflare::FolderSource{big.string()})) << "a huge node_modules is left behind";
  // One byte more takes the total past the limit. The next request uses a new name because
  // workers/big now exists.
  write_file(big / "one-more", "x");
  EXPECT_EQ(p.make("p1", "bigger", cloudflare::FolderSource{big.string()}).error().message,
            "'" + big.string() + "' is larger than the 200MB limit for copying a function's source");
  EXPECT_FALSE(fs::exists(p.base / "p1/workers/bigger"));

  // The same source was copied without trouble above, so the gate alone causes this refusal.
  auto gated = p.make("p1", "g", cloudflare::FolderSource{src.string()}, std::nullopt,
                      [](const fs::path&) { return std::optional<std::string>("refused here"); });
  // 403 is the gate's own status; judged by its text the failure would have been a 400.
  EXPECT_EQ(gated.error().status, 403);
  EXPECT_EQ(gated.error().message, "refused here");
}

// A git that stands in for a remote: "clone" writes a repository with a
// .git folder and an entry file into its last argument, or fails.
struct FakeGit {
  rez::testing::TempDir bin;
  // Read before the constructor changes PATH, so the destructor can put back what was there.
  std::string old_path = env::raw("PATH").value_or("");
  explicit FakeGit(bool ok, int delay_s = 0) {
    // The script writes its arguments, one to a line, into a file beside itself before it sleeps,
    // so the file's presence tells that the clone has begun. The loop leaves the last argument,
    // the target folder, in "last".
    write_file(bin.path() / "git",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\n"
               "for a; do last=\"$a\"; done\nsleep " + std::to_string(delay_s) + "\n" +
                   std::string(ok ? "mkdir -p \"$last/.git/objects\" \"$last/src\" && echo x > \"$last/.git/HEAD\" && "
                                    "echo y > \"$last/src/index.js\"\n"
                                  : "echo 'fatal: repository not found' >&2; exit 128\n"));
    ::chmod((bin.path() / "git").c_str(), 0755);
    // Goes in front, so this git is found first, while the rest of PATH still supplies sh's
    // helpers such as mkdir and sleep.
    env::set_process("PATH", bin.path().string() + ":" + old_path);
  }
  ~FakeGit() { env::set_process("PATH", old_path); }
  // Holds the latest call alone, since the script overwrites the file each time.
  std::string argv() const { return read_file(bin.path() / "argv"); }
};

TEST(NewWorkerJob, GitSourceClonesShallowAndDropsItsGitFolder) {
  Projects p;
  {
    // The block ends this fake's life, and restores PATH, before the failing one is set up.
    FakeGit git(true);
    auto made = p.make("p1", "cloned", cloudflare::GitSource{"https://example.com/acme/w.git", "v2"});
    ASSERT_TRUE(made) << made.error().message;
    // The entry file the script wrote; the fake repository has no wrangler config, so it is found
    // by name.
    EXPECT_EQ(made->main, "src/index.js");
    EXPECT_FALSE(fs::exists(p.base / "p1/workers/cloned/.git")) << "a project's Worker keeps no clone history";
    const std::string argv = git.argv();
    // One unbroken run of arguments, which fixes their order: the options come before "--", the
    // address and target after it. What stands before the run is not compared.
    EXPECT_NE(argv.find("protocol.file.allow=never\nclone\n--depth\n1\n--branch\nv2\n--\nhttps://example.com/acme/w.git\n" +
                        (p.base / "p1/workers/cloned").string() + "\n"),
              std::string::npos)
        << argv;
    auto settings = p.make("__settings__", "kept", cloudflare::GitSource{"git@example.com:acme/w.git", std::nullopt});
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_TRUE(fs::exists(p.base / "__settings__/kept/.git/HEAD")) << "the settings folder keeps the clone's .git";
    // No ref was given this time, and the file holds the arguments of this second clone, not the
    // "v2" of the first.
    EXPECT_EQ(git.argv().find("--branch"), std::string::npos);
  }
  {
    FakeGit git(false);
    auto failed = p.make("p1", "nope", cloudflare::GitSource{"https://example.com/acme/none.git", std::nullopt});
    ASSERT_FALSE(failed);
    // The stderr text without its final newline, behind the job's own words.
    EXPECT_EQ(failed.error().message, "git clone failed: fatal: repository not found");
    EXPECT_FALSE(fs::exists(p.base / "p1/workers/nope")) << "a failed clone leaves no folder";
  }
  // No fake is on PATH by now and none is needed: the address is refused before git is started.
  EXPECT_EQ(p.make("p1", "x", cloudflare::GitSource{"file:///x", std::nullopt}).error().message,
            "git url 'file:///x' must be https://, git@\u2026:, or ssh://");
  EXPECT_EQ(p.make("p1", "x", cloudflare::GitSource{"https://h/r", std::nullopt}, ".").error().message,
            "dir \".\" is only supported for a template source (071) \u2014 use an explicit dir for a git source");
}

TEST(NewWorkerJob, ASecondRequestForAFolderBeingFilledIsRefused) {
  Projects p;
  // The script fails without creating its target, so no race folder exists on disk while the first
  // job runs.
  FakeGit git(false, 1);  // a clone that takes a second, then fails
  // Written by the thread and read after the join, so it needs no lock.
  std::optional<Result<cloudflare::NewWorker, cloudflare::JobFailure>> first;
  std::thread slow([&] { first = p.make("p1", "race", cloudflare::GitSource{"https://example.com/a.git", std::nullopt}); });
  // Wait until the first job's clone has started.
  for (int i = 0; i < 200 && !fs::exists(git.bin.path() / "argv"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The folder is not on disk yet, so worker_dir lets this request pass and the refusal has to
  // come from the claim, with the same sentence.
  auto second = p.make("p1", "race", cloudflare::TemplateSource{"hono"});
  // Joined before the first fatal check: a failed ASSERT returns from the test, and destroying a
  // thread that can still be joined ends the whole program.
  slow.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, (p.base / "p1/workers/race").string() + " already exists");
  // Checks both that the thread stored an answer and that the answer is a failure.
  ASSERT_TRUE(first && !*first);
  EXPECT_TRUE(first->error().message.starts_with("git clone failed")) << first->error().message;
  // The name and folder are the same as before, so this passes only if the failed job released its
  // claim and left nothing on disk.
  auto again = p.make("p1", "race", cloudflare::TemplateSource{"hono"});
  EXPECT_TRUE(again) << "the claim is given back when the job ends";
}

}  // namespace
