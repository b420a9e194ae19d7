// The scaffolder catalogue, the composed argument vectors and the bash run
// script, against a PATH that holds fake generators (scripts that only say
// who they are: no generator is ever run here).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"
#include "project/scaffold/scaffold.hpp"
#include "project/scaffold/script.hpp"

namespace rez::scaffold {
namespace {

namespace fs = std::filesystem;

// PATH = a folder of fakes named `programs`, plus git and the shell tools.
struct FakePath {
  // The destructor body runs before members are destroyed, so PATH is put back while this folder
  // object still exists.
  testing::TempDir d;
  // A copy of the earlier PATH, because the pointer from getenv need not survive a change to the
  // environment. An unset PATH is kept as an empty string and comes back as set but empty.
  std::string old;
  // Only the names matter here: tests choose which programs a PATH lookup can find, and the
  // scripts themselves just echo a word.
  explicit FakePath(std::initializer_list<const char*> programs) {
    old = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(d / "bin");
    for (const char* p : programs) {
      testing::write_file(d / "bin" / p, "#!/bin/sh\necho fake\n");
      // The owner's execute bit makes the file count as a program; as written by write_file alone
      // it would be plain text.
      fs::permissions(d / "bin" / p, fs::perms::owner_all);
    }
    // The run script needs real tools, so these are linked in from the first system folder that
    // has them. The second exists check keeps a fake given under the same name, and stops
    // create_symlink from throwing when both folders hold the tool.
    for (const char* tool : {"git", "sh", "bash", "printf", "mktemp", "cat", "cp", "rm"})
      for (const char* dir : {"/usr/bin", "/bin"})
        if (fs::exists(fs::path(dir) / tool) && !fs::exists(d / "bin" / tool)) fs::create_symlink(fs::path(dir) / tool, d / "bin" / tool);
    // PATH is replaced rather than extended, so a generator installed on the machine cannot change
    // a result.
    rez::env::set_process("PATH", (d / "bin").c_str());
    // Points at a file that does not exist until a test writes it, which keeps the catalogue of
    // whoever runs the tests out of the results.
    rez::env::set_process("REZ_SCAFFOLDERS", (d / "scaffolders.json").c_str());
  }
  // Undoes both variables for the next test in the process. REZ_SCAFFOLDERS is removed, not set
  // back to an earlier value.
  ~FakePath() {
    rez::env::set_process("PATH", old.c_str());
    rez::env::unset_process("REZ_SCAFFOLDERS");
  }
};

// Gives either the composed vector joined with single spaces or the error's message, so one table
// can hold successes and refusals alike. The join adds no quotes: an element holding a space looks
// like two.
std::string argv_of(std::string_view id, std::optional<std::string> pm, std::optional<std::vector<std::string>> flags,
                    std::string_view name = "my-app") {
  auto def = find_scaffolder(id);
  if (!def) return def.error().message;
  auto a = compose_argv(*def, pm, flags, name);
  if (!a) return a.error().message;
  std::string out;
  for (const auto& s : *a) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Each bundled entry is checked on its own: a bad one is left out with a
// warning, the rest keep their order, and repeated ids both pass.
TEST(Scaffolders, BundledEntriesCheckedOneByOne) {
  // With `command` false both command forms stay empty, which breaks the rule that exactly one
  // must be given.
  auto def = [](std::string id, std::string run_in, bool command) {
    Def d;
    d.id = std::move(id);
    d.run_in = std::move(run_in);
    if (command) d.command = {"x"};
    return d;
  };
  // The three middle entries each break a different rule: the id, the run_in value, the missing
  // command. The first and last share the id "a" on purpose.
  std::vector<Def> defs = {def("a", "parent", true), def("Bad Id", "parent", true), def("b", "elsewhere", true),
                           def("c", "project", false), def("a", "project", true)};
  // A warning already in the list shows that new ones are appended after it.
  std::vector<std::string> warnings{"earlier"};
  keep_valid_bundled(defs, warnings);
  ASSERT_EQ(defs.size(), 2u);
  // The two survivors have the same id, so run_in is what tells them apart and proves that their
  // order was kept.
  EXPECT_EQ(defs[0].run_in, "parent");
  EXPECT_EQ(defs[1].run_in, "project");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "earlier", "scaffolders.json (bundled): 'Bad Id' is not a usable scaffolder id",
                          "scaffolders.json (bundled): 'b' has runIn 'elsewhere' — expected \"parent\" or \"project\"",
                          "scaffolders.json (bundled): 'c' must define exactly one of \"commands\" or \"command\""}));
  // An empty id is refused too, and a list that loses its only entry ends up empty with one
  // warning.
  std::vector<Def> none = {def("", "parent", true)};
  std::vector<std::string> all_bad;
  keep_valid_bundled(none, all_bad);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(all_bad.size(), 1u);
}

TEST(Scaffolders, ComposedArgumentVectors) {
  // Only npm is present, yet the pnpm case below still composes: compose_argv takes the manager it
  // is given and does not ask PATH.
  FakePath path({"npm"});
  using Flags = std::optional<std::vector<std::string>>;
  // No flags at all means each flag's default, while an empty list means every flag off: for
  // "next" the first gives --ts --tailwind --eslint, the second --js --no-tailwind --no-linter.
  // Chosen flags come out in the catalogue's order, so "src-dir, typescript" yields --ts before
  // --src-dir.
  const struct {
    const char* id;
    std::optional<std::string> pm;
    Flags flags;
    const char* argv;
  } cases[] = {
      {"next", "npm", std::nullopt, "npx create-next-app@latest my-app --yes --skip-install --use-npm --ts --tailwind --eslint"},
      {"next", "npm", Flags{std::vector<std::string>{}},
       "npx create-next-app@latest my-app --yes --skip-install --use-npm --js --no-tailwind --no-linter"},
      {"next", "pnpm", Flags{std::vector<std::string>{"src-dir", "typescript"}},
       "pnpm create next-app my-app --yes --skip-install --use-pnpm --ts --no-tailwind --no-linter --src-dir"},
      {"next", std::nullopt, std::nullopt, "'next' needs a package manager"},
      {"tauri", "yarn", std::nullopt, "'tauri' has no yarn command"},
      {"vite-react-ts", "npm", std::nullopt, "npm create vite@latest my-app -- --template react-ts --no-interactive"},
      {"cargo-bin", std::nullopt, Flags{std::vector<std::string>{"lib"}}, "cargo init --name my-app --lib"},
      {"go-module", std::nullopt, std::nullopt, "go mod init my-app"},
      {"dotnet-webapi", std::nullopt, std::nullopt, "dotnet new webapi -n my-app -o my-app"},
      {"nope", std::nullopt, std::nullopt, "no such scaffolder: nope"},
  };
  // Streaming the id names the failing row, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(argv_of(c.id, c.pm, c.flags), c.argv) << c.id;

  // Only a whole "{name}" element is the name.
  testing::write_file(path.d / "scaffolders.json",
                      R"([{"id":"mine","label":"Mine","summary":"s","runIn":"project","command":["npm","exec","--name={name}","{name}"]},
                          {"id":"next","label":"Again","summary":"s","runIn":"parent","command":["x"]},
                          {"id":"Bad","label":"B","summary":"s","runIn":"parent","command":["x"]},
                          {"id":"both","label":"B","summary":"s","runIn":"parent","command":["x"],"commands":{"npm":["y"]}},
                          {"id":"where","label":"W","summary":"s","runIn":"up","command":["x"]},
                          {"id":"odd","label":"Odd","summary":"s","runIn":"parent","commands":{"deno":["deno","init"]}}])");
  // "--name={name}" passes through untouched and the bare "{name}" becomes the project name. The
  // shell syntax in that name is left as it is, because quoting belongs to the run script and not
  // to this step.
  EXPECT_EQ(argv_of("mine", std::nullopt, std::nullopt, "$(touch x)"), "npm exec --name={name} $(touch x)");
  const Loaded l = load_catalogue();
  // Ten bundled entries plus "mine" and "odd" make twelve; the other four rows of the file are
  // each refused with a warning.
  EXPECT_EQ(l.defs.size(), 12u);
  // The user's entries follow the bundled ones, so the last is "odd", and it is not marked as
  // built in.
  EXPECT_FALSE(l.defs.back().builtin);
  const std::string user = (path.d / "scaffolders.json").string();
  // Warnings follow the order of the file, and a clash with a bundled id keeps the bundled entry.
  // "odd" earns none, although its only command is for a manager that the view does not list.
  EXPECT_EQ(l.warnings, (std::vector<std::string>{
                            user + ": 'next' is already defined by the bundled catalogue",
                            user + ": 'Bad' is not a usable scaffolder id",
                            user + ": 'both' must define exactly one of \"commands\" or \"command\"",
                            user + ": 'where' has runIn 'up' — expected \"parent\" or \"project\""}));
  // "odd" has a command for deno alone, which leaves its list of package managers empty. The
  // `missing` text is built around that empty list, hence the two spaces after "needs", and there
  // is nothing to preview.
  const json::Value odd = scaffolder_view(*find_scaffolder("odd"));
  EXPECT_EQ(odd.find("missing")->as_string(), "needs  on PATH");
  EXPECT_EQ(json::write(*odd.find("preview")), "[]");
  EXPECT_EQ(json::write(*odd.find("packageManagers")), "[]");
}

TEST(Scaffolders, OneDefinitionIsCheckedRuleByRule) {
  // Takes both command forms, so a case can give either, neither or both.
  auto def = [](std::string id, std::map<std::string, Argv> commands, Argv command, std::string run_in) {
    Def d;
    d.id = std::move(id);
    d.commands = std::move(commands);
    d.command = std::move(command);
    d.run_in = std::move(run_in);
    return d;
  };
  const std::string both = "must define exactly one of \"commands\" or \"command\"";
  // The id cases mark out the limits: 64 characters pass and 65 do not, a leading digit is fine,
  // but a leading hyphen, a capital or an empty id is refused. The run_in comparison respects
  // case, so "Project" fails.
  const struct {
    Def d;
    std::string answer;
  } cases[] = {
      {def("my-gen", {}, {"x"}, "parent"), "ok"},
      {def("7zip", {{"npm", {"y"}}}, {}, "project"), "ok"},
      {def(std::string(64, 'a'), {}, {"x"}, "parent"), "ok"},
      {def(std::string(65, 'a'), {}, {"x"}, "parent"), "'" + std::string(65, 'a') + "' is not a usable scaffolder id"},
      {def("My-gen", {}, {"x"}, "parent"), "'My-gen' is not a usable scaffolder id"},
      {def("-gen", {}, {"x"}, "parent"), "'-gen' is not a usable scaffolder id"},
      {def("", {}, {"x"}, "parent"), "'' is not a usable scaffolder id"},
      {def("gen", {}, {}, "parent"), "'gen' " + both},
      {def("gen", {{"npm", {"y"}}}, {"x"}, "parent"), "'gen' " + both},
      {def("gen", {}, {"x"}, "Project"), "'gen' has runIn 'Project' — expected \"parent\" or \"project\""},
  };
  // A Status tests true on success; "ok" stands in for that, so that each row compares plain
  // strings.
  for (const auto& c : cases) {
    const Status st = check_def(c.d);
    EXPECT_EQ(st ? std::string("ok") : st.error().message, c.answer) << c.d.id;
  }
  // An empty `commands` does not count: with a `command` it is one of the two.
  auto read = parse_catalogue(R"([{"id":"gen","label":"G","summary":"","runIn":"parent","commands":{},"command":["x"]}])");
  // Stops the test on a parse failure, because the next line reads through the result.
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(check_def(read->at(0)));
}

// A definition's `summary` and `runIn` and a flag's `default` must be given:
// one entry without them leaves the whole user file unread, with its warning,
// while the bundled entries stay.
TEST(Scaffolders, RequiredKeysOfTheUsersFile) {
  // Left without its closing brace so that a case can append further keys before ending the
  // object.
  const std::string entry = R"({"id":"gen","label":"G","summary":"s","runIn":"parent","command":["x"])";
  // `warning` holds only the part after the file's path and ": [0]", the index of the failing
  // entry.
  struct Case {
    std::string file, warning;  // empty warning: the entry is taken
  } cases[] = {
      {"[" + entry + "}]", ""},
      {R"([{"id":"gen","label":"G","runIn":"parent","command":["x"]}])", ": missing field `summary`"},
      {R"([{"id":"gen","label":"G","summary":"s","command":["x"]}])", ": missing field `runIn`"},
      {"[" + entry + R"(,"flags":[{"id":"lib","label":"L","on":["--lib"]}]}])", ".flags[0]: missing field `default`"},
      {"[" + entry + R"(,"typeId":null}])", ".typeId: invalid type: null, expected a string"},
      {R"([["gen","G","s"]])", ": invalid length 5, expected struct ScaffolderDef with 13 elements"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so every turn has its own folder and file and restores the
    // environment at its end.
    FakePath path({"x"});
    testing::write_file(path.d / "scaffolders.json", c.file);
    const json::Value cat = catalogue();
    const auto& rows = cat.find("scaffolders")->as_array();
    // The catalogue leaves out the key when there is nothing to report, which reads here as an
    // empty string.
    const std::string warning = cat.find("warning") ? cat.find("warning")->as_string() : "";
    if (c.warning.empty()) {
      EXPECT_EQ(warning, "") << c.file;
      // Ten bundled entries and the user's one.
      ASSERT_EQ(rows.size(), 11u) << c.file;
      EXPECT_EQ(rows.back().find("id")->as_string(), "gen");
      // An absent typeId falls back to "coding", whereas an explicit null is an error, as the
      // fifth case shows.
      EXPECT_EQ(rows.back().find("typeId")->as_string(), "coding");
      continue;
    }
    EXPECT_EQ(rows.size(), 10u) << c.file;
    // The position continues the index: a flag without its default gives the path, then ":
    // [0].flags[0]: missing field `default`". Only the start is compared, so the parser may add
    // more after it.
    EXPECT_TRUE(warning.starts_with((path.d / "scaffolders.json").string() + ": [0]" + c.warning)) << warning;
  }
}

TEST(Scaffolders, TheUsersFileIsTheVariablesElseTheConfigurationFolders) {
  testing::TempDir d;
  // The variable names the whole file path, and the file need not exist: mine.json is never
  // written.
  rez::env::set_process("REZ_SCAFFOLDERS", (d / "mine.json").c_str());
  EXPECT_EQ(scaffolders_path(), d / "mine.json");
  rez::env::unset_process("REZ_SCAFFOLDERS");
  // Without the variable the name is fixed and the folder comes from paths::rez_config_dir().
  EXPECT_EQ(scaffolders_path().filename(), "scaffolders.json");
  EXPECT_EQ(scaffolders_path().parent_path(), paths::rez_config_dir());
}

TEST(Scaffolders, CatalogueAgainstThisPath) {
  FakePath path({"npm"});
  const json::Value c = catalogue();
  std::vector<std::string> ids;
  for (const auto& s : c.find("scaffolders")->as_array()) ids.push_back(s.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"next", "vite-react-ts", "vite-vanilla-ts", "astro", "expo", "tauri",
                                           "cargo-bin", "dotnet-webapi", "python-uv", "go-module"}));
  // This list at the top is what PATH offers, while the one in each row below is what that
  // scaffolder supports, installed or not.
  EXPECT_EQ(json::write(*c.find("packageManagers")), R"(["npm"])");
  // No user file was written, and its absence is not worth a warning.
  EXPECT_FALSE(c.find("warning"));
  const json::Value& next = c.find("scaffolders")->as_array()[0];
  EXPECT_EQ(json::write(*next.find("packageManagers")), R"(["pnpm","npm","bun","yarn"])");
  // One supported manager on PATH is enough: npm is there, pnpm, bun and yarn are not.
  EXPECT_TRUE(next.find("available")->as_bool());
  EXPECT_EQ(json::write(next.find("flags")->as_array()[2]),
            R"({"id":"eslint","label":"ESLint","summary":"off = no linter at all","default":true})");
  // Index 6 is "cargo-bin" in the order checked above.
  const json::Value& cargo = c.find("scaffolders")->as_array()[6];
  EXPECT_EQ(cargo.find("missing")->as_string(), "needs cargo on PATH");
  // Every row's keys in one order; `missing` only where something lacks.
  for (const auto& row : c.find("scaffolders")->as_array()) {
    // Joins the keys in the order they are stored, so a moved key fails as surely as a lost one.
    std::string keys;
    for (const auto& [k, v] : row.as_object()) keys += k + ",";
    EXPECT_EQ(keys, row.find("missing") ? "id,label,summary,tags,typeId,runIn,packageManagers,flags,available,missing,"
                                          "preview,builtin,"
                                        : "id,label,summary,tags,typeId,runIn,packageManagers,flags,available,preview,"
                                          "builtin,")
        << json::write(row);
  }
  EXPECT_FALSE(cargo.find("available")->as_bool());

  const Def next_def = *find_scaffolder("next");
  // With no manager asked for, the first supported one found on PATH is taken: pnpm leads the list
  // but is absent, so npm wins.
  EXPECT_EQ(resolve_package_manager(next_def, std::nullopt).value(), "npm");
  // A manager asked for by name is never swapped for one that is present.
  EXPECT_EQ(resolve_package_manager(next_def, "pnpm").error().message, "`pnpm` is not on PATH");
  // deno is not on PATH either, but support is checked first and decides the message.
  EXPECT_EQ(resolve_package_manager(next_def, "deno").error().message,
            "'next' does not support package manager 'deno' — expected one of: pnpm, npm, bun, yarn");
  // Naming a manager for a scaffolder that uses none is refused, not ignored.
  EXPECT_EQ(resolve_package_manager(*find_scaffolder("go-module"), "npm").error().message,
            "'go-module' does not use a package manager (got 'npm')");
  EXPECT_EQ(resolve_package_manager(*find_scaffolder("tauri"), std::nullopt).value(), "npm");
}

TEST(Scaffolders, TheRunScriptQuotesEveryElementAndStaysInItsFolder) {
  FakePath path({"npm"});
  // A catalogue token that a shell would run stays one literal argument.
  testing::write_file(path.d / "scaffolders.json",
                      R"x([{"id":"evil","label":"Evil","summary":"s","runIn":"project","command":["printf","%s|","$(touch pwned)","a b","{name}"],
                           "postSteps":["gitInit"]}])x");
  testing::TempDir root;
  project::Meta m;
  m.id = "p1";
  m.scaffold = project::ScaffoldSpec{"evil", std::nullopt, std::nullopt};
  // The target is the folder named after the project inside the project's own folder. It exists
  // but is empty, so it does not count as having content, and the script can start in it.
  fs::create_directories(root / "p1/p1");
  auto s = run_scripts::scaffold_script(root.path(), m);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->id, "scaffold:.:evil");
  EXPECT_EQ(s->label, "Scaffold · Evil");
  // runIn "project" starts the generator inside the target folder; compare the "next" case below,
  // which starts in its parent.
  EXPECT_EQ(s->cwd, std::optional<std::string>((root / "p1/p1").string()));
  // The vector is bash, "-ec" and the script text, so the checks below read the script from
  // argv[2].
  ASSERT_EQ(s->argv.size(), 3u);
  // "evil" has no development command, so there is no server to start and no address to preview.
  EXPECT_EQ(s->kind, "other");
  EXPECT_EQ(s->name, "evil");
  EXPECT_FALSE(s->preview);
  EXPECT_EQ(s->env.at("REZ_SCAFFOLD").value, "evil");
  // Runs the script for real, from its own cwd and with the same bash options. printf repeats its
  // "%s|" format for each argument, giving "$(touch pwned)|a b|p1|". Only the start is compared
  // because git may print after it.
  const auto ran = testing::run_shell("cd '" + *s->cwd + "' && bash -ec " + run_scripts::posix_quote(s->argv[2]));
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("$(touch pwned)|a b|p1|")) << ran.out;
  // The file would appear in whichever folder the substitution ran, so both the root and the
  // working folder are checked.
  EXPECT_FALSE(fs::exists(root / "pwned"));
  EXPECT_FALSE(fs::exists(root / "p1/p1/pwned"));
  EXPECT_TRUE(fs::exists(root / "p1/p1/.git")) << "the script starts version control";

  m.scaffold = project::ScaffoldSpec{"next", std::string("npm"), std::nullopt};
  // The earlier run left a .git in the folder, which would count as content and block the next
  // scaffold.
  fs::remove_all(root / "p1/p1");
  fs::create_directories(root / "p1/p1");
  auto next = run_scripts::scaffold_script(root.path(), m);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->label, "Scaffold & run · Next.js");
  const std::string& text = next->argv[2];
  // The generator makes the project's folder: it starts beside it.
  const std::string gen = "npx create-next-app@latest p1 --yes --skip-install --use-npm --ts --tailwind --eslint";
  // The generator comes first, then the move into the new folder, and git init before the install.
  EXPECT_TRUE(text.starts_with(gen + "\ncd " + run_scripts::posix_quote((root / "p1/p1").string()) +
                               "\n[ -d .git ] || git init -q\nnpm install\n")) << text;
  // The server must be last: exec replaces the shell, so nothing after it would run.
  EXPECT_TRUE(text.ends_with("\nexec npm run dev")) << text;
  EXPECT_EQ(next->cwd, std::optional<std::string>((root / "p1").string()));
  EXPECT_EQ(next->kind, "dev");
  EXPECT_EQ(next->display, gen + " …");
  EXPECT_EQ(next->package_manager, std::optional<std::string>("npm"));
  ASSERT_TRUE(next->preview);
  // The development command "npm run dev" names no port, so the address rests on a default and is
  // marked as guessed.
  EXPECT_EQ(next->preview->url, "http://localhost:3000/");
  EXPECT_EQ(next->preview->source, "guessed");
  // In a folder of the project's own a single unrelated file is enough to refuse.
  testing::write_file(root / "p1/p1/notes.txt", "mine");
  EXPECT_EQ(run_scripts::scaffold_script(root.path(), m).error().message,
            (root / "p1/p1").string() + " already has content — delete it to scaffold again");

  // Into the project's empty repository: aside, then copied in without
  // overwriting; once the generator's files are there, never again.
  const fs::path repo = root / "code/repo one";
  fs::create_directories(repo);
  // A repository without commits counts as empty and becomes the target, ahead of the folder that
  // now holds notes.txt.
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  m.repo = repo.string();
  auto into = run_scripts::scaffold_script(root.path(), m);
  ASSERT_TRUE(into) << into.error().message;
  // The script starts in the repository itself and moves to its temporary folder on its own.
  EXPECT_EQ(into->cwd, std::optional<std::string>(repo.string()));
  // The generator's own .git is removed before the copy, so that it cannot mix with the
  // repository's.
  EXPECT_NE(into->argv[2].find("REZ_SCAFFOLD_NAME=p1\ncd \"$REZ_SCAFFOLD_TMP\"\n" + gen +
                               "\nrm -rf \"$REZ_SCAFFOLD_TMP/$REZ_SCAFFOLD_NAME/.git\"\ncp -an \"$REZ_SCAFFOLD_TMP/$REZ_SCAFFOLD_NAME/.\" '" +
                               repo.string() + "'/\n"),
            std::string::npos)
      << into->argv[2];
  // One marker file is enough, while the .git already there did not count.
  testing::write_file(repo / "package.json", "{}");
  EXPECT_EQ(run_scripts::scaffold_script(root.path(), m).error().message,
            repo.string() + " already looks scaffolded — delete its contents to scaffold again");
  m.scaffold.reset();
  EXPECT_EQ(run_scripts::scaffold_script(root.path(), m).error().message, "this project has no scaffold configured");
}

TEST(Scaffolders, LooksScaffolded) {
  testing::TempDir d;
  // A missing folder is simply not scaffolded; it is no error, even with .git counted.
  EXPECT_FALSE(looks_scaffolded(d / "missing", true));
  fs::create_directories(d / ".git");
  // The same folder answers differently by the second argument, which decides whether .git alone
  // is a sign.
  EXPECT_FALSE(looks_scaffolded(d.path(), false));
  EXPECT_TRUE(looks_scaffolded(d.path(), true));
  testing::write_file(d / "Api.CSPROJ", "");
  EXPECT_FALSE(looks_scaffolded(d.path(), false)) << "the extension as written";
  testing::write_file(d / "Api.csproj", "");
  EXPECT_TRUE(looks_scaffolded(d.path(), false));
}

}  // namespace
}  // namespace rez::scaffold
