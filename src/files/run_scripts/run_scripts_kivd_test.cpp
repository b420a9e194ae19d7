// The run-scripts routes on a real kivd over a real git repository with
// real manifests: the listing, the edits of .rez/run.json with their
// refusals, the guarded mark the person alone takes off, and concurrent
// edits that never lose one.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "hosted_sign_in.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = kivd_fixture;

// Collapses the listing into its ids, so the tests can ask whether a script is there without
// depending on the order of the listing.
std::set<std::string> ids_of(const json::Value& listing) {
  std::set<std::string> out;
  for (const auto& s : kf::member(listing, "scripts").as_array()) out.insert(kf::str(s, "id"));
  return out;
}

// The pointer leads into `listing`, so the caller keeps the listing in a named value for as long
// as the pointer is used. An unknown id gives nullptr, which is why the callers assert before they
// dereference it.
const json::Value* script_of(const json::Value& listing, std::string_view id) {
  for (const auto& s : kf::member(listing, "scripts").as_array())
    if (kf::str(s, "id") == id) return &s;
  return nullptr;
}

// gtest builds this anew for every test, so each one starts its own kivd with one project `p` and
// the same manifests, and no edit leaks into the next test. `G` is the project's repository and is
// empty until SetUp has run.
struct RunScriptsOnKivd : ::testing::Test {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  fs::path G;
  void SetUp() override {
    ASSERT_TRUE(s.healthy) << s.k.err();
    // The project has to exist first: creating it is what makes the repository that the manifests
    // below are written into.
    ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p","title":"P"})", "ui")->status, 200u);
    G = s.home.root() / "p/repo";
    ASSERT_TRUE(fs::exists(G / ".git")) << "a coding project's repository";
    testing::write_file(G / "package.json",
                        R"({"scripts":{"dev":"vite --port 5173","build":"vite build","deploy":"wrangler deploy"}})");
    // No package.json here names a package manager, so this lock file is what points to pnpm, both
    // in the listing's `detected` field and in the argv of `dev`.
    testing::write_file(G / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    // Builds a manifest of 25 scripts, five more than the listing takes from one file. The numbers
    // are padded to two digits so that order by name equals order by number: s01 to s20 are listed
    // and s21 is the first one left out.
    std::string many = "{\"scripts\":{";
    for (int i = 1; i <= 25; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "s%02d", i);
      // The comma goes before every entry but the first, and the two closing braces are added when
      // the file is written, so the text is valid JSON.
      many += std::string(i > 1 ? "," : "") + "\"" + name + "\":\"echo " + name + "\"";
    }
    testing::write_file(G / "packages/web/package.json", many + "}}");
    testing::write_file(G / "Makefile", "all:\n\techo all\nlint:\n\techo lint\n");
    testing::write_file(G / "go.mod", "module example.com/p\n\ngo 1.22\n");
  }
  // Calls kivd under the client name "ui", the person's side in these tests. The reply is
  // dereferenced at once, so a request must get an answer of some status.
  kf::Answer ui(const std::string& method, const std::string& target, const std::string& body = "") {
    return *kf::call(s.port, method, target, body, "ui");
  }
};

TEST_F(RunScriptsOnKivd, TheListingOfARealRepository) {
  auto r = ui("GET", "/api/projects/p/run-scripts");
  ASSERT_EQ(r.status, 200u) << r.body;
  const json::Value v = r.json();
  // The keys go into a vector and not a set, so the comparison pins their order in the answer as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "scripts", "custom", "limits", "packageManagers", "aiPrompt"}));
  const auto ids = ids_of(v);
  EXPECT_TRUE(ids.count("package.json:.:dev"));
  EXPECT_TRUE(ids.count("package.json:packages/web:s01"));
  // s20 and s21 are the two sides of the limit of 20.
  EXPECT_TRUE(ids.count("package.json:packages/web:s20"));
  EXPECT_FALSE(ids.count("package.json:packages/web:s21"));
  for (const char* id : {"make:.:all", "make:.:lint", "go:.:run", "go:.:build"}) EXPECT_TRUE(ids.count(id)) << id;
  // The argv shows that a manifest script is run by name through the detected package manager,
  // while the preview's port comes from the `--port 5173` inside the command. Only the end of the
  // url is compared, which leaves its host open.
  const json::Value* dev = script_of(v, "package.json:.:dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(json::write(kf::member(*dev, "argv")), R"(["pnpm","run","dev"])");
  EXPECT_EQ(kf::str(kf::member(*dev, "preview"), "source"), "guessed");
  EXPECT_TRUE(kf::str(kf::member(*dev, "preview"), "url").ends_with(":5173/")) << r.body;
  // No run file exists at this point, so the guarded mark can only have been derived from the
  // manifest's script itself.
  const json::Value* deploy = script_of(v, "package.json:.:deploy");
  ASSERT_TRUE(deploy);
  EXPECT_EQ(kf::member(*deploy, "guarded"), json::Value(true));
  EXPECT_EQ(json::write(kf::member(v, "limits")),
            R"(["packages/web/package.json has 25 scripts; the first 20 by name are listed"])");
  EXPECT_EQ(kf::member(kf::member(v, "packageManagers"), "detected"), json::Value("pnpm"));
  // A run file that is absent is no error: `present` is false, `error` is null and the entries are
  // empty.
  EXPECT_EQ(json::write(kf::member(v, "custom")), R"({"path":".rez/run.json","present":false,"error":null,"entries":[]})");
  EXPECT_NE(kf::str(v, "aiPrompt").find("Already detected from manifests ("), std::string::npos);

  // A project made with `"repo":false` has nowhere to look for manifests or to keep a run file, so
  // all three routes refuse with the same sentence.
  ASSERT_EQ(ui("POST", "/api/projects", R"({"id":"bare","title":"Bare","repo":false})").status, 200u);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/projects/bare/run-scripts"},
           {"PUT", "/api/projects/bare/run-scripts/custom/a"},
           {"DELETE", "/api/projects/bare/run-scripts/custom/a"}}) {
    // The PUT carries a valid body, so the 400 can only be about the repository and not about the
    // request.
    auto no = ui(method, target, method == "PUT" ? R"({"command":"x"})" : "");
    EXPECT_EQ(no.status, 400u) << method;
    EXPECT_EQ(no.body,
              R"({"error":"This project has no repository path yet — set one in Project settings or import a repository."})")
        << method;
  }
  // An unknown project is a 404, unlike a known one without a repository, which is a 400.
  EXPECT_EQ(ui("GET", "/api/projects/ghost/run-scripts").status, 404u);
}

// The steps build on each other: one accepted edit sets the file's text, the refusals are checked
// against that text, and then the file and finally its folder are replaced by forms that block an
// edit.
TEST_F(RunScriptsOnKivd, EditsKeepTheFileAndRefuseWithTheirSentences) {
  fs::create_directories(G / "services/api");
  // The key `other` means nothing to the run scripts and has to survive the edit. The file starts
  // out on one line, so the layout checked below can only come from kivd's own writing.
  testing::write_file(G / ".rez/run.json", R"({"other":1,"scripts":[]})");
  auto put = ui("PUT", "/api/projects/p/run-scripts/custom/api",
                R"({"label":"API","kind":"dev","cwd":"services/api","command":"pnpm dev --port 4000"})");
  ASSERT_EQ(put.status, 200u) << put.body;
  const json::Value a = put.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : a.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "script", "custom"}));
  // The listing's id joins source, folder and name, so `api` in services/api becomes
  // custom:services/api:api. The file itself stores the bare name, as checked further down.
  EXPECT_EQ(kf::str(kf::member(a, "script"), "id"), "custom:services/api:api");
  EXPECT_EQ(kf::member(kf::member(a, "script"), "editable"), json::Value(true));
  EXPECT_TRUE(kf::str(kf::member(kf::member(a, "script"), "preview"), "url").ends_with(":4000/")) << put.body;
  const std::string file = testing::read_file(G / ".rez/run.json");
  // `other` still comes before `scripts`, so the edit keeps the order of the keys. The indent is
  // two spaces and the text ends in exactly one newline.
  EXPECT_TRUE(file.starts_with("{\n  \"other\": 1,\n  \"scripts\": [\n")) << file;
  EXPECT_TRUE(file.ends_with("}\n") && !file.ends_with("\n\n")) << file;
  EXPECT_EQ(kf::str(json::parse(file)->find("scripts")->as_array()[0], "id"), "api");
  // An accepted edit also leaves a changelog entry, which carries the script's name.
  const std::string log = ui("GET", "/api/projects/p/changelog").body;
  EXPECT_NE(log.find("run_script_set"), std::string::npos) << log;
  EXPECT_NE(log.find(R"({"name":"api"})"), std::string::npos) << log;

  // One row for each rule: the alphabet of a name, a body id that contradicts the route, a body
  // that is no object, and the removal of an entry that does not exist. The last is a 404 because
  // the request is well formed and only its target is missing.
  const struct {
    const char* method;
    const char* name;
    const char* body;
    unsigned status;
    const char* error;
  } refusals[] = {
      {"PUT", "API", R"({"command":"x"})", 400, "id 'API' must match [a-z0-9-]{1,64}"},
      {"PUT", "api", R"({"id":"web","command":"x"})", 400, "body \"id\" (web) does not match the route name (api)"},
      {"PUT", "api", "[]", 400, "body must be a JSON object"},
      {"DELETE", "zz", "", 404, "no custom script \"zz\""},
  };
  for (const auto& c : refusals) {
    auto r = ui(c.method, std::string("/api/projects/p/run-scripts/custom/") + c.name, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    // Compared as parsed values, since some of the sentences contain double quotes that are
    // escaped in the raw body.
    EXPECT_EQ(r.json(), json::Value(json::Object{{"error", std::string(c.error)}})) << r.body;
  }
  EXPECT_EQ(testing::read_file(G / ".rez/run.json"), file) << "a refusal writes nothing";

  // A run file that is not JSON blocks both edits, the listing says why.
  testing::write_file(G / ".rez/run.json", "{oops");
  for (const char* method : {"PUT", "DELETE"}) {
    // `method` is a C string, so one side is made a std::string to compare the text and not the
    // two pointers.
    auto r = ui(method, "/api/projects/p/run-scripts/custom/api", method == std::string("PUT") ? R"({"command":"x"})" : "");
    EXPECT_EQ(r.status, 409u) << method;
    EXPECT_EQ(r.body, R"({"error":".rez/run.json is not valid JSON — fix it by hand first"})");
  }
  // Reading is more lenient than editing: the listing still answers 200 and carries the parse
  // error as a string, and the broken text stays as the person left it.
  auto listed = ui("GET", "/api/projects/p/run-scripts");
  ASSERT_EQ(listed.status, 200u);
  EXPECT_TRUE(kf::member(kf::member(listed.json(), "custom"), "error").is_string()) << listed.body;
  EXPECT_EQ(testing::read_file(G / ".rez/run.json"), "{oops");

  // .rez a link to another folder: nothing is written through it.
  testing::TempDir elsewhere;
  // The real folder has to go first, because a link cannot be created under a name that is taken.
  // The target starts empty, so finding it empty afterwards proves that nothing was written
  // through the link.
  fs::remove_all(G / ".rez");
  fs::create_directory_symlink(elsewhere.path(), G / ".rez");
  auto linked = ui("PUT", "/api/projects/p/run-scripts/custom/api", R"({"command":"x"})");
  EXPECT_EQ(linked.status, 400u);
  EXPECT_EQ(linked.body, R"({"error":".rez exists and is a symlink — refusing to write through it"})");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Two callers act on the same entries: a tool holding the terminal credential, through call_as,
// and the person, through ui(). The tool may set the mark but neither clear it nor remove a marked
// entry.
TEST_F(RunScriptsOnKivd, OnlyThePersonTakesTheGuardedMarkOff) {
  const std::string tool = s.terminal_credential();
  ASSERT_FALSE(tool.empty());
  const std::string at = "/api/projects/p/run-scripts/custom/";
  // Putting the mark on is open to a tool; only the way back is closed to it.
  auto set = kf::call_as(s.port, tool, "PUT", at + "ship", R"({"command":"./ship.sh","guarded":true})", "cli");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(kf::member(kf::member(set.json(), "script"), "guarded"), json::Value(true));
  const std::string by_person =
      R"({"error":"this entry is guarded (a production step): taking its mark off or removing it is the person's, from the Run scripts editor"})";
  auto off = kf::call_as(s.port, tool, "PUT", at + "ship", R"({"command":"./ship.sh","guarded":false})", "cli");
  EXPECT_EQ(off.status, 403u);
  EXPECT_EQ(off.body, by_person);
  // The terminal credential saying "ui" is still a tool.
  for (const char* client : {"cli", "ui"}) {
    auto del = kf::call_as(s.port, tool, "DELETE", at + "ship", "", client);
    EXPECT_EQ(del.status, 403u) << client;
    EXPECT_EQ(del.body, by_person);
  }
  // An agent's edit without a mark keeps the mark.
  auto again = kf::call_as(s.port, tool, "PUT", at + "ship", R"({"command":"./ship.sh --fast"})", "cli");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(kf::member(kf::member(again.json(), "script"), "guarded"), json::Value(true));
  // The 200 shows two things: the person may remove a guarded entry, and the entry was still there
  // after both refused removals.
  EXPECT_EQ(ui("DELETE", at + "ship").status, 200u);

  // For a command that is itself a production step, not even the person can store `guarded` as
  // false. The same command without the field is accepted and comes back guarded, so the mark
  // follows from the command.
  auto cf = ui("PUT", at + "cf", R"({"command":"npx wrangler deploy","guarded":false})");
  EXPECT_EQ(cf.status, 403u);
  EXPECT_EQ(cf.body,
            R"({"error":"this entry is a production step (a deploy, a push to a hosted project or a store step) and Rez always keeps it guarded: no check, automation or agent can run it, and you press Run in its tab"})");
  auto cf_kept = ui("PUT", at + "cf", R"({"command":"npx wrangler deploy"})");
  ASSERT_EQ(cf_kept.status, 200u);
  EXPECT_EQ(kf::member(kf::member(cf_kept.json(), "script"), "guarded"), json::Value(true));
}

// Eight writers set and remove entries of their own while four read: every
// answer is whole, and at the end the file holds exactly what each writer
// was told it holds.
TEST_F(RunScriptsOnKivd, ConcurrentEditsLoseNothing) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // One set for each writer, all created before the threads start. A writer touches only its own
  // element, so no lock is needed, and the main thread reads the sets only after joining the
  // writers.
  std::vector<std::set<std::string>> kept(8);
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 12; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto r = ui("PUT", "/api/projects/p/run-scripts/custom/" + name, R"({"argv":["true"]})");
        // The set follows kivd's answers and not the requests, so the final comparison holds the
        // file to what each writer was told.
        if (r.status == 200u) kept[w].insert(name);
        // At i = 2, 5, 8 and 11 the writer removes its entry i - 1, that is 1, 4, 7 and 10. Twelve
        // entries set less four removed leaves eight for each writer.
        if (i % 3 == 2) {
          const std::string gone = "w" + std::to_string(w) + "-" + std::to_string(i - 1);
          if (ui("DELETE", "/api/projects/p/run-scripts/custom/" + gone).status == 200u) kept[w].erase(gone);
        }
      }
    });
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&] {
      while (!stop.load()) {
        // A reader checks both the route's answer and the file on disk, since a half-written file
        // could be seen there even when the route answers well. The file is absent until the first
        // edit lands, hence the test for existence.
        auto l = ui("GET", "/api/projects/p/run-scripts");
        if (l.status != 200u || !json::parse(l.body)) ++torn;
        if (fs::exists(G / ".rez/run.json") && !json::parse(testing::read_file(G / ".rez/run.json"))) ++torn;
      }
    });
  // The order matters: the writers, at indexes 0 to 7, are joined first, so the readers run
  // through all the edits. Only then is `stop` set, without which joining the readers would never
  // return.
  for (int w = 0; w < 8; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = 8; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
  std::set<std::string> want, have;
  for (const auto& k : kept) want.insert(k.begin(), k.end());
  for (const auto& e : json::parse(testing::read_file(G / ".rez/run.json"))->find("scripts")->as_array())
    have.insert(kf::str(e, "id"));
  EXPECT_EQ(have, want);
  // Eight writers with eight entries each make 64. Without this count, edits that were refused
  // would shrink both sets alike and the comparison would still pass.
  EXPECT_EQ(want.size(), 8u * 8u);
}

// A vault reference of a run file's entry on the real programs, the vault's
// key in gnome-keyring on a private bus that kivd and rezdev both reach:
// rezdev's launch names the variable and never its value, its --run gives the
// script the value, and a scope of another spelling is refused.
TEST(RunScriptsVaultOnKivd, AVaultReferenceReachesOnlyTheScript) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  testing::TempDir w;
  // The keyring comes before kivd because kivd needs the bus address in its environment. It is
  // also destroyed after kivd, since locals go in reverse order.
  kf::HostedSignIn keyring(w / "kr");
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto ui = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return *kf::call(s.port, method, target, body, "ui");
  };
  ASSERT_EQ(ui("POST", "/api/projects", R"({"id":"p","title":"P"})").status, 200u);
  const fs::path G = s.home.root() / "p/repo";
  // The entry below finds this value by the same name and service; its `env` holds a reference
  // object and not the value.
  auto stored = s.call("POST", "/api/vault", R"({"name":"TOKEN","service":"github","value":"s3"})");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  auto put = ui("PUT", "/api/projects/p/run-scripts/custom/show",
                R"({"command":"echo tok=$TOKEN","env":{"TOKEN":{"$vault":"TOKEN","service":"github"}}})");
  ASSERT_EQ(put.status, 200u) << put.body;

  // rezdev as the person's shell starts it: the same home and bus, no token.
  std::string prefix = "env -u MACHINE_TOKEN -u REZ_API_TOKEN DBUS_SESSION_BUS_ADDRESS='" + keyring.bus_address() + "'";
  // The single quotes keep a path with spaces as one word of the shell.
  for (const auto& [k, v] : s.home.env()) prefix += " " + k + "='" + v + "'";
  const std::string launch = " run-scripts launch '" + G.string() + "' custom:.:show --project p";
  // Without `--run` the launch is only described, as JSON on standard output. The `env` field
  // there lists names, and the whole output is searched for the value.
  const auto shown = testing::run_shell(prefix + " '" + (testing::bin_dir() / "rezdev").string() + "'" + launch);
  ASSERT_EQ(shown.code, 0) << shown.out << shown.err;
  auto answer = json::parse(shown.out);
  ASSERT_TRUE(answer) << shown.out;
  EXPECT_EQ(json::write(kf::member(*answer, "env")), R"(["TOKEN"])");
  EXPECT_EQ(shown.out.find("s3"), std::string::npos) << shown.out;
  // The same launch with `--run` starts the script, and its output is exactly what echo prints
  // once TOKEN is resolved.
  const auto ran = testing::run_shell(prefix + " '" + (testing::bin_dir() / "rezdev").string() + "'" + launch + " --run");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "tok=s3\n");

  // The scope is matched by exact spelling, so "Project" with a capital is refused when the entry
  // is stored and not later at launch.
  auto refused = ui("PUT", "/api/projects/p/run-scripts/custom/show",
                    R"({"command":"echo tok=$TOKEN","env":{"TOKEN":{"$vault":"TOKEN","service":"github","scope":"Project"}}})");
  EXPECT_EQ(refused.status, 400u);
  // The raw body is searched, so the quotes inside the sentence appear with their JSON
  // backslashes.
  EXPECT_NE(refused.body.find(R"(env ref scope for 'TOKEN' must be \"project\" or \"global\")"), std::string::npos)
      << refused.body;
}

}  // namespace
}  // namespace rez
