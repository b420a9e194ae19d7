// The targets file's rules, its reading and its whole-file write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/json/record_fwd.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "repo/targets_file/file.hpp"

namespace rez::targets {
namespace {

namespace fs = std::filesystem;

// Sets only the id and the folder and leaves every other member at its default, so a test that
// compares the written text sees just those two keys unless it fills in more itself.
App app_in(std::string id, std::string folder) {
  App a;
  a.id = std::move(id);
  a.folder = std::move(folder);
  return a;
}

// Folds a pass and a refusal into one string, so a table can hold both in a single answer column.
// The error is read only on the failing side, where the Status has one.
std::string refusal(const Status& s) { return s ? std::string("ok") : s.error().message; }

// Each table pairs an input with the exact sentence it must give. The label handed in ("f", "id",
// "r") has to come back at the front of every refusal, since that is how a reader finds the faulty
// place.
TEST(TargetsRules, PathsIdsAndReferences) {
  // Trimming is for judging only: " /abs " is refused as absolute but quoted with its spaces. ".."
  // counts only as a whole part, so "a..b/c" passes and "a/../b" does not. A drive form such as
  // "c:" or "C:/x" gets the absolute-path sentence, while a colon further in, as in "apps/x:y",
  // gets the one about run-script ids.
  const struct {
    const char* path;
    const char* answer;
  } paths[] = {
      {".", "ok"},
      {" apps/web ", "ok"},
      {"apps/menu/", "ok"},
      {" /abs ", "f ' /abs ' must be relative to the repository (apps/menu, not an absolute path)"},
      {"apps\\menu", "f 'apps\\menu' must be relative to the repository (apps/menu, not an absolute path)"},
      {"c:", "f 'c:' must be relative to the repository (apps/menu, not an absolute path)"},
      {" a/../b", "f ' a/../b' leaves the repository (..)"},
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
  for (const auto& c : paths) EXPECT_EQ(refusal(check_repo_path(c.path, "f")), c.answer) << c.path;

  const std::string tail = " must be lowercase letters, digits and '-', at most 40 (for example menu or account-portal)";
  // The length limit is met from both sides: 40 letters pass here and 41 are refused below. A '-'
  // at the end is allowed; only one at the start is not.
  for (std::string good : {std::string("a"), std::string("7"), std::string("menu"), std::string("account-portal"),
                           std::string("web-"), std::string(40, 'a')})
    EXPECT_EQ(refusal(check_app_id(good, "id")), "ok") << good;
  // " web" is refused because ids are not trimmed before the check, unlike paths. The accented
  // letter is two bytes outside a-z, so it fails on its bytes whatever the length.
  for (std::string bad : {std::string("Web"), std::string("-web"), std::string(41, 'a'), std::string(""),
                          std::string(" web"), std::string("a_b"), std::string("caf\xC3\xA9")})
    EXPECT_EQ(refusal(check_app_id(bad, "id")), "id '" + bad + "'" + tail) << bad;

  // A script id needs three parts, so "package.json:lint", with two, is refused like plain "lint".
  // Script ids are quoted trimmed (" npm:lint " comes back as 'npm:lint'), whereas paths are
  // quoted as given. For a faulty member the label grows by its name: "r.cwd", "r.entry",
  // "r.file".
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
      {ScriptRef{"   "}, "r: script is empty — name a run-script id such as package.json:.:lint"},
      {ScriptRef{" npm:lint "},
       "r: 'npm:lint' is not a run-script id — a full id is <source>:<folder>:<name>, such as "
       "package.json:apps/menu:lint (rez_targets lists the candidates)"},
      {FileRef{"tools/run.sh", std::nullopt}, "ok"},
      {TypedRef{"make", std::string("../up")}, "r.cwd '../up' leaves the repository (..)"},
      {FileRef{"tools/run.sh", std::string(" ")}, "r.entry is empty — leave it out to run the file as it is"},
      {FileRef{"../run.sh", std::nullopt}, "r.file '../run.sh' leaves the repository (..)"},
      {TypedRef{"  ", std::nullopt}, "r: command is empty"},
      {TypedRef{"make", std::string("/tmp")},
       "r.cwd '/tmp' must be relative to the repository (apps/menu, not an absolute path)"},
  };
  // The display form names the failing row, because a CommandRef is a variant over three forms and
  // its label "r" is the same in every row.
  for (const auto& c : refs) EXPECT_EQ(refusal(check_ref(c.ref, "r")), c.answer) << ref_display(c.ref);
}

// One application is spoiled a field at a time, and each fault is mended before the next is added.
// Every refusal therefore has a single possible cause; leaving an old fault in place would let it
// answer for the new one.
TEST(TargetsRules, ApplicationsInOrderAndTheirLists) {
  App a = app_in("menu", "apps/menu");
  a.kind = "desktop";
  // The label is a plain prefix that the check extends with the member's name, so a caller may
  // pass "app 'menu'" as well as the "apps[0]" form that the list check builds.
  EXPECT_EQ(refusal(check_app(a, "app 'menu'", false)),
            "app 'menu'.kind 'desktop' is not one REZ knows — one of web, worker, tauri, flutter, rust, library, "
            "compose, other");
  a.kind = "web";
  // The reference itself is valid here; it is the key 'dev' that is refused. The preview is not
  // among the command names because it has a field of its own.
  a.commands["dev"] = TypedRef{"npm run dev", std::nullopt};
  EXPECT_EQ(refusal(check_app(a, "apps[0]", false)),
            "apps[0].commands has 'dev', which is not a command REZ runs — one of run, build, test, lint, typecheck, "
            "style (the preview has its own field)");
  a.commands.clear();
  a.preview.url = "localhost:3000";
  EXPECT_EQ(refusal(check_app(a, "apps[0]", false)),
            "apps[0].preview.url 'localhost:3000' must start with http:// or https://");
  a.preview.url = "http://localhost:3000";
  // The first entry is valid and the second is not, so the check has to go through the whole list.
  // The sentence quotes the offending entry and gives no index.
  a.scan.graph = {"src", "/etc"};
  EXPECT_EQ(refusal(check_app(a, "apps[0]", false)),
            "apps[0].scan.graph '/etc' must be relative to the repository (apps/menu, not an absolute path)");
  a.scan.graph = {"src"};
  // A blank deploy id counts as empty, and one bad entry after a good one is enough to refuse the
  // application.
  a.deploy = {"prod", " "};
  EXPECT_EQ(refusal(check_app(a, "apps[0]", false)), "apps[0].deploy has an empty id");

  // An override with an empty folder passes only in this machine's part.
  Local local;
  local.apps = {app_in("web", "")};
  EXPECT_EQ(refusal(check_own_targets(local)), "ok");
  TargetsFile f;
  // The same application that just passed as this machine's part is refused in the shared file,
  // where the folder must be given and the root is written as '.'.
  f.apps = {app_in("web", "")};
  EXPECT_EQ(refusal(check_file(f)), "apps[0].folder is empty — '.' is the repository's root");
  // The repeat is reported at the later place: 'web' stands at 0 and 2, and the sentence names
  // apps[2]. The folders differ, so the id alone makes the duplicate.
  f.apps = {app_in("web", "a"), app_in("api", "b"), app_in("web", "c")};
  EXPECT_EQ(refusal(check_file(f)), "apps[2].id 'web' is used twice — every application needs its own id");
  // The application list of this part is still the valid one from above, so the refusal can come
  // only from `current`, which follows the same id rule and is labelled by its own name.
  local.current = "Web";
  EXPECT_EQ(refusal(check_own_targets(local)), "current 'Web' must be lowercase letters, digits and '-', at most 40 (for "
                                         "example menu or account-portal)");
}

// The loader gives a result for every input, so the tests look at two members together: `present`
// tells whether something is there, and `problem` why it cannot be used. A missing file has
// neither, which keeps it apart from a broken one.
TEST(TargetsFileOnDisk, ReadsMissingBrokenAndRefusedFiles) {
  testing::TempDir d;
  auto missing = load_file(d.path());
  EXPECT_EQ(missing.path, d / ".rez/targets.json");
  EXPECT_FALSE(missing.present);
  EXPECT_FALSE(missing.problem);
  EXPECT_EQ(missing.targets.version, 1u);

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
      {"", p.string() + " is not valid: "},
      {R"({"version":1,"worktree":"x"})", "unknown field `worktree`, expected `version` or `apps`"},
      {R"({"version":1,"apps":[{"id":"Web","folder":"."}]})",
       p.string() + ": apps[0].id 'Web' must be lowercase letters"},
  };
  for (const auto& c : cases) {
    testing::write_file(p, c.text);
    auto got = load_file(d.path());
    EXPECT_TRUE(got.present);
    if (c.error.empty()) {
      // The message after << is evaluated only when the expectation fails, that is, when there is
      // a problem to dereference.
      EXPECT_FALSE(got.problem) << *got.problem;
    } else {
      // This has to be an ASSERT: the next lines dereference the problem, which must not happen
      // when it is absent.
      ASSERT_TRUE(got.problem) << c.text;
      EXPECT_NE(got.problem->find(c.error), std::string::npos) << *got.problem;
      // The last row parses into an application and fails only in check_file, yet no application
      // may come through. A file with a problem gives the same empty targets as a missing one.
      EXPECT_TRUE(got.targets.apps.empty());
    }
  }
}

TEST(TargetsFileOnDisk, WritesOnlyWhatIsSetIntoARealRezFolder) {
  testing::TempDir d;
  TargetsFile f;
  f.apps = {app_in("web", "apps/web")};
  auto wrote = save(d.path(), f);
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_EQ(*wrote, d / ".rez/targets.json");
  // The label, kind, commands and other unset members must not appear at all, not even as null or
  // empty objects, and the text ends in a single line feed.
  EXPECT_EQ(testing::read_file(*wrote),
            "{\n  \"version\": 1,\n  \"apps\": [\n    {\n      \"id\": \"web\",\n      \"folder\": \"apps/web\"\n    }\n  ]\n}\n");
  // The second application fills a label, a kind, a file reference with an entry and a typed
  // command in the preview, so the comparison after loading covers members that the first one
  // leaves out.
  App full = app_in("api", "apps/api");
  full.label = "API";
  full.kind = "worker";
  full.commands["test"] = FileRef{"tools/t.sh", std::string("unit")};
  full.preview.command = TypedRef{"npm start", std::nullopt};
  f.apps.push_back(full);
  ASSERT_TRUE(save(d.path(), f));
  EXPECT_EQ(load_file(d.path()).targets, f) << "what is written reads back the same";

  // .rez that is a link or a file is refused, and nothing is written.
  testing::TempDir e;
  // The link leads to a real folder, so a writer that followed it would succeed and leave a
  // targets.json there. Looking for that file afterwards proves that the refusal came before any
  // write.
  fs::create_directories(e / "elsewhere");
  fs::create_directory_symlink(e / "elsewhere", e / ".rez");
  auto linked = save(e.path(), f);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, ".rez exists and is a symlink — refusing to write through it");
  EXPECT_FALSE(fs::exists(e / "elsewhere/targets.json"));
  testing::TempDir g;
  testing::write_file(g / ".rez", "not a folder");
  auto plain = save(g.path(), f);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, ".rez exists and is not a directory");
  // A version other than 1 fails check_file, which save applies before it touches the disk.
  f.version = 2;
  EXPECT_FALSE(save(d.path(), f));
  EXPECT_EQ(load_file(d.path()).targets.version, 1u) << "a refused file leaves the old one";
}

TEST(TargetsWords, LabelsAndCleanFolders) {
  // The steps run in order: trimming gives "././apps/web//", dropping both leading "./" gives
  // "apps/web//", and dropping both trailing slashes gives "apps/web". For "./" nothing is left
  // after the second step, so the answer becomes ".".
  EXPECT_EQ(clean_rel_path(" ././apps/web// "), "apps/web");
  EXPECT_EQ(clean_rel_path("./"), ".");
  EXPECT_EQ(clean_rel_path(""), ".");
  EXPECT_EQ(folder_label("."), "the repository's root");
  // With no label set, the name comes from the folder. The root has no last part to show, so it
  // gets a phrase, here with a capital letter because it stands alone as a label.
  EXPECT_EQ(shown_label(app_in("a", ".")), "The repository's root");
  EXPECT_EQ(shown_label(app_in("a", "apps/menu")), "menu");
  EXPECT_EQ(ref_display(FileRef{"t.sh", std::string("main")}), "t.sh › main");
}

// The readers refuse every key a record does not declare, so a command
// written with the members of two forms fits none of them.
TEST(TargetsRecords, ReadStrictlyAndWriteWhatIsSet) {
  // The expected keys are listed in the order the record declares them, so adding or moving a
  // member of App changes this text. Records with two members are worded "`a` or `b`" instead, as
  // the rows for the file and the preview show.
  const std::string app_keys = "expected one of `id`, `label`, `folder`, `kind`, `commands`, `preview`, `deploy`, `scan`";
  const std::string no_form = "data did not match any variant of untagged enum CommandRef";
  // The members are spliced in straight after the folder, so a non-empty argument must begin with
  // its own comma.
  auto with_app = [](const std::string& members) {
    return R"({"version":1,"apps":[{"id":"web","folder":"apps/web")" + members + "}]}";
  };
  auto with_run = [&](const std::string& ref) { return with_app(R"(,"commands":{"run":)" + ref + "}"); };
  // These rows judge shape, not meaning: version 4294967295 reads well because it fits u32, though
  // check_file would refuse it, and one more is out of range. Null is accepted where a member is
  // optional (kind, and the preview's command and url) but refused for label, apps, preview and
  // scan.
  const struct {
    std::string text;
    std::string answer;  // "ok", or the reader's message
  } cases[] = {
      {R"({"version":1})", "ok"},
      {R"({"version":4294967295})", "ok"},
      {R"({"apps":[]})", "missing field `version`"},
      {R"({"version":1,"schema":"x"})", "unknown field `schema`, expected `version` or `apps`"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"apps":null})", "invalid type: null, expected a sequence"},
      {with_app(""), "ok"},
      {with_app(R"(,"dir":"x")"), "unknown field `dir`, " + app_keys},
      {with_app(R"(,"command":"make")"), "unknown field `command`, " + app_keys},
      {with_app(R"(,"preview":null)"), "invalid type: null, expected struct Preview"},
      {with_app(R"(,"preview":{})"), "ok"},
      {with_app(R"(,"preview":{"command":null,"url":null})"), "ok"},
      {with_app(R"(,"preview":{"port":3000})"), "unknown field `port`, expected `command` or `url`"},
      {with_app(R"(,"scan":{"graph":["src"],"tests":[]})"),
       "unknown field `tests`, expected one of `features`, `graph`, `components`"},
      {with_app(R"(,"scan":null)"), "invalid type: null, expected struct Scan"},
      {with_app(R"(,"kind":null)"), "ok"},
      {with_app(R"(,"label":null)"), "invalid type: null, expected a string"},
      {with_run(R"({"script":"package.json:.:run","file":"x"})"), no_form},
      {with_run(R"({"script":"package.json:.:run","cwd":"x"})"), no_form},
      {with_run(R"({"file":"x","entry":"main","cwd":"."})"), no_form},
      {with_run(R"({"cwd":"x"})"), no_form},
      {with_run(R"("npm run dev")"), no_form},
      {with_run("null"), no_form},
      {with_run(R"({"script":"package.json:.:run"})"), "ok"},
      {with_run(R"({"file":"x","entry":"main"})"), "ok"},
      {with_run(R"({"command":"make"})"), "ok"},
      {with_run(R"(["package.json:.:run"])"), "ok"},
      {with_run(R"(["tools/run.sh","main"])"), "ok"},
  };
  for (const auto& c : cases) {
    // The message is compared whole and carries no position; the line and column seen in
    // load_file's problem are added outside it.
    auto read = json::read<TargetsFile>(c.text);
    EXPECT_EQ(read ? std::string("ok") : read.error().message, c.answer) << c.text;
    // The parsed-value reader (the route's) gives the same answer.
    auto value = json::parse(c.text);
    // Every row is well-formed JSON, even the number too large for u32, so plain parsing must
    // succeed and the refusal has to come from turning the value into the record.
    ASSERT_TRUE(value) << c.text;
    auto from = json::from_value<TargetsFile>(*value);
    EXPECT_EQ(from ? std::string("ok") : from.error().message, c.answer) << c.text;
  }

  // The forms are told apart by their members, the array form by its length.
  auto refs = json::read<TargetsFile>(with_app(
      R"(,"commands":{"test":{"command":"make"},"build":["t.sh","main"],"run":["package.json:.:run"],"run":{"file":"x"}})"));
  ASSERT_TRUE(refs) << refs.error().detail();
  // "build" is an array of two strings, which would also fit a command with its cwd; it must read
  // as a file with its entry. "run" is given twice, first as a one-element array and then as an
  // object, and the object stays.
  const auto& cmds = refs->apps.at(0).commands;
  EXPECT_EQ(cmds.at("test"), CommandRef(TypedRef{"make", std::nullopt}));
  EXPECT_EQ(cmds.at("build"), CommandRef(FileRef{"t.sh", std::string("main")}));
  EXPECT_EQ(cmds.at("run"), CommandRef(FileRef{"x", std::nullopt})) << "a repeated name keeps its last value";
}

// A preview or scan that is there but holds nothing is written like one that was never set, so
// setting and then clearing a member leaves no trace in the shared file.
TEST(TargetsRecords, TheWrittenFormLeavesOutWhatIsEmpty) {
  App bare = app_in("web", "apps/web");
  bare.preview = Preview{};
  bare.scan = Scan{};
  EXPECT_EQ(file_text(TargetsFile{1, {bare}}),
            "{\n  \"version\": 1,\n  \"apps\": [\n    {\n      \"id\": \"web\",\n      \"folder\": \"apps/web\"\n    }\n  ]\n}\n");
  // At the top level the rule differs: `apps` is written even when it is empty, beside the
  // version.
  EXPECT_EQ(file_text(TargetsFile{}), "{\n  \"version\": 1,\n  \"apps\": []\n}\n");

  // Commands in byte order of their names, whatever order they came in.
  auto read = json::read<TargetsFile>(
      R"({"version":1,"apps":[{"id":"a","folder":".","commands":{"typecheck":{"command":"tsc"},"test":{"command":"t"},)"
      R"("style":{"command":"s"},"run":{"command":"r"},"lint":{"command":"l"},"build":{"command":"b"}},)"
      R"("scan":{"graph":["src"]},"preview":{"url":"http://localhost:3000"}}]})");
  ASSERT_TRUE(read) << read.error().detail();
  const std::string text = file_text(*read);
  // Holds where each name starts in the text. Searching for the name with its quotes and the
  // opening brace finds the key and not a command's value. Were no name found, all offsets would
  // be the same npos and count as sorted, so the first is checked too.
  std::vector<std::size_t> at;
  for (const char* name : {"build", "lint", "run", "style", "test", "typecheck"})
    at.push_back(text.find(std::string("\"") + name + "\": {"));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.front() != std::string::npos) << text;
  // The spaces follow from two per level: an application's members sit at depth three, so "scan"
  // closes after six, "graph" stands at eight and its entry at ten.
  EXPECT_NE(text.find("\"scan\": {\n        \"graph\": [\n          \"src\"\n        ]\n      }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"preview\": {\n        \"url\": \"http://localhost:3000\"\n      }"), std::string::npos) << text;
  // Only `graph` is set in the scan, so its empty sister lists must be left out one by one, not
  // just when the whole scan is empty.
  EXPECT_EQ(text.find("features"), std::string::npos);
  EXPECT_EQ(json::read<TargetsFile>(text).value(), *read) << "what is written reads back the same";
}

// The schema is a second statement of rules that the checks and readers also hold. Comparing
// written JSON makes member order count as well, so a change to a record, a list of names or a
// sentence here has to be made on both sides.
TEST(TargetsSchema, TheDocumentAndTheChecksAgree) {
  const json::Value s = schema();
  EXPECT_EQ(json::write(s), json::write(schema())) << "built the same way on every call";
  std::vector<std::string> top;
  for (const auto& [k, v] : s.as_object()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"$schema", "title", "type", "required", "additionalProperties", "properties"}));
  EXPECT_EQ(s.find("$schema")->as_string(), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s.find("title")->as_string(), "Rez targets (.rez/targets.json)");
  EXPECT_EQ(json::write(*s.find("required")), R"(["version"])");
  EXPECT_EQ(json::write(*s.find("additionalProperties")), "false");
  const json::Value& props = *s.find("properties");
  EXPECT_EQ(json::write(*props.find("version")), R"({"const":1})");
  const json::Value& item = *props.find("apps")->find("items");
  EXPECT_EQ(json::write(*item.find("required")), R"(["id","folder"])");
  const json::Value& app_props = *item.find("properties");

  // The kinds and command names are the model's own lists, in their order.
  std::string kinds_list;
  // Joined in the order of the list, with a comma before each name but the first, so a schema that
  // sorted or dropped a kind would not match.
  for (std::string_view k : kinds()) kinds_list += (kinds_list.empty() ? "" : ",") + ("\"" + std::string(k) + "\"");
  EXPECT_EQ(json::write(*app_props.find("kind")), "{\"enum\":[" + kinds_list + "]}");
  std::vector<std::string> names;
  for (const auto& [k, v] : app_props.find("commands")->find("properties")->as_object()) names.push_back(k);
  EXPECT_EQ(names, std::vector<std::string>(command_names().begin(), command_names().end()));

  // One reference piece for every command and the preview: three strict
  // objects, members in the order type, required, additionalProperties, properties.
  const std::string path_piece = R"({"type":"string","description":"relative to the repository; '.' is its root"})";
  // Forbidding additional properties in each form is what keeps "oneOf" exact: an object mixing
  // `script` and `cwd` fits none of the three, just as the reader refuses it.
  const std::string reference =
      R"({"oneOf":[{"type":"object","required":["script"],"additionalProperties":false,"properties":{"script":)"
      R"({"type":"string","description":"a run-script id <source>:<folder>:<name>"}}},)"
      R"({"type":"object","required":["file"],"additionalProperties":false,"properties":{"file":)" +
      path_piece + R"(,"entry":{"type":"string"}}},)"
      R"({"type":"object","required":["command"],"additionalProperties":false,"properties":{"command":{"type":"string"},"cwd":)" +
      path_piece + "}}]}";
  for (const auto& [k, v] : app_props.find("commands")->find("properties")->as_object())
    EXPECT_EQ(json::write(v), reference) << k;
  EXPECT_EQ(json::write(*app_props.find("preview")),
            R"({"type":"object","additionalProperties":false,"properties":{"command":)" + reference +
                R"(,"url":{"type":"string","pattern":"^https?://"}}})");
  EXPECT_EQ(json::write(*app_props.find("folder")), path_piece);
  EXPECT_EQ(json::write(*app_props.find("scan")),
            R"({"type":"object","additionalProperties":false,"properties":{"features":{"type":"array","items":)" +
                path_piece + R"(},"graph":{"type":"array","items":)" + path_piece +
                R"(},"components":{"type":"array","items":)" + path_piece + "}}}");

  // The id pattern allows exactly the ids check_app_id allows.
  const std::regex pattern(app_props.find("id")->find("pattern")->as_string());
  // Each id goes to both sides and only their agreement is tested, so the list needs ids near the
  // borders: 40 and 41 letters, a '-' first and last, a digit first, the empty id and bytes
  // outside ASCII.
  for (std::string id : {std::string("a"), std::string("web-"), std::string("-a"), std::string("A"), std::string(""),
                         std::string("a_b"), std::string("a b"), std::string(40, 'x'), std::string(41, 'x'),
                         std::string("9lives"), std::string("caf\xC3\xA9")})
    EXPECT_EQ(std::regex_match(id, pattern), bool(check_app_id(id, "id"))) << id;
}

TEST(TargetsFileOnDisk, ThingsInTheFilesPlaceAreProblemsNotWaits) {
  testing::TempDir d;
  // This makes targets.json itself a folder. Something is there, so `present` must be true and the
  // reason must say that it is no regular file, rather than the load passing for a missing file.
  fs::create_directories(d / ".rez/targets.json");
  auto folder = load_file(d.path());
  EXPECT_TRUE(folder.present);
  EXPECT_EQ(folder.problem.value_or(""), (d / ".rez/targets.json").string() + " cannot be read: it is not a regular file");
  testing::TempDir e;
  fs::create_directories(e / ".rez");
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
  // here. A loader that opened it without care would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((e / ".rez/targets.json").c_str(), 0600), 0);
  auto fifo = load_file(e.path());
  EXPECT_TRUE(fifo.present);
  EXPECT_TRUE(fifo.problem && fifo.problem->find(" cannot be read: ") != std::string::npos);
}

TEST(TargetsFileOnDisk, SavingMakesOnlyTheRezFolderAndReplacesTheFileWhole) {
  testing::TempDir d;
  ASSERT_TRUE(save(d.path(), TargetsFile{1, {app_in("web", ".")}}));
  struct stat st {};
  ASSERT_EQ(::stat((d / ".rez").c_str(), &st), 0);
  // The mask keeps just the permission bits. The folder that save creates is open to its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(save(d.path(), TargetsFile{1, {app_in("api", "api")}}));
  EXPECT_EQ(load_file(d.path()).targets, (TargetsFile{1, {app_in("api", "api")}})) << "nothing of the old file is kept";
  std::vector<std::string> names;
  // Lists the whole folder after two saves, so a leftover from either replacement would show up as
  // a second name.
  for (const auto& entry : fs::directory_iterator(d / ".rez")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"targets.json"}) << "no temporary file is left beside it";

  // A link to a file is a link too; a repository that is not there is not made.
  testing::TempDir e;
  // This link leads to a regular file, so both refusals could apply. The symlink sentence must
  // win, which requires looking at the link itself and not at what it leads to.
  testing::write_file(e / "real.json", "{}");
  fs::create_symlink(e / "real.json", e / ".rez");
  auto linked = save(e.path(), TargetsFile{});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, ".rez exists and is a symlink — refusing to write through it");
  EXPECT_EQ(testing::read_file(e / "real.json"), "{}");
  // Only .rez may be created, never its parents, so a missing repository makes the creation fail.
  // The test pins just the start of the sentence, since the rest is the system's own wording.
  auto nowhere = save(e / "gone", TargetsFile{});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message.rfind("create .rez: ", 0), 0u) << nowhere.error().message;
  EXPECT_FALSE(fs::exists(e / "gone"));
}

// Both actors carry the same credential and differ only in the client name, so it is the client
// "ui", not the credential, that turns the author into "person" and the how into "chosen".
TEST(TargetsChanges, TheWindowIsThePersonAndAnyoneElseKeepsTheirName) {
  const actor::RequestActor window{.client = "ui", .credential = actor::Credential::Person};
  const actor::RequestActor tool{.client = "mcp", .credential = actor::Credential::Person};
  {
    // The scope is given a pointer, so the actor is declared before it and outlives it. The inner
    // block ends this scope before the second actor's begins.
    actor::RequestScope scope(&window);
    const TargetsChangeNote note = change_note("set run of web");
    EXPECT_EQ(note.by, "person");
    EXPECT_EQ(note.text, "set run of web");
    // The whole text must match: seconds without a fraction, and 'Z' rather than an offset.
    EXPECT_TRUE(std::regex_match(note.at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << note.at;
    EXPECT_EQ(actor_how(), "chosen");
  }
  actor::RequestScope scope(&tool);
  EXPECT_EQ(change_author(), "mcp");
  EXPECT_EQ(actor_how(), "set");
  // Position 0 pins the member order of the written note: `by`, then `at`, with `text` after them.
  EXPECT_EQ(json::to_json(change_note("x")).find(R"({"by":"mcp","at":")"), 0u);
}

}  // namespace
}  // namespace rez::targets
