// The services catalogue: the built-in list, the person's file over it and
// the checks that leave a bad entry out.
#include "project/services/services.hpp"
#include "project/services/dodezidov_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include <stdlib.h>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"

namespace rez::services {
namespace {

// Points the catalogue at a file in a fresh folder for the life of one test. Without it,
// load_catalogue would read the override file of the person running the tests. The destructor's
// body runs before dir is destroyed, so the variable is gone before the folder object is.
struct CatalogueFile {
  testing::TempDir dir;
  // Sets only the path; the file does not exist until write is called, which is how the first test
  // gets the case without an override.
  CatalogueFile() { rez::env::set_process("REZ_SERVICES_CATALOG", (dir / "catalog.json").c_str()); }
  ~CatalogueFile() { rez::env::unset_process("REZ_SERVICES_CATALOG"); }
  std::string path() const { return (dir / "catalog.json").string(); }
  void write(const std::string& text) const { testing::write_file(dir / "catalog.json", text); }
};

// Gives the four required fields valid values, so a test's outcome depends on the id and on the
// extra JSON. The extra text must start with its own comma.
std::string override_entry(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"N","description":"D","icon":"i")" + extra + "}";
}

// Also pins the order of the built-in list, on which the index checks below and in the other tests
// rest.
TEST(ServicesCatalogue, TheBuiltInListStandsAloneWithoutAFile) {
  CatalogueFile f;
  auto loaded = load_catalogue();
  EXPECT_TRUE(loaded.warnings.empty());
  EXPECT_EQ(catalogue(), (std::vector<std::string>{"penpot", "supabase", "n8n", "convex", "dodezidov", "db-studio"}));
  for (const auto& e : loaded.entries) {
    EXPECT_TRUE(e.builtin);
    EXPECT_TRUE(e.docs.has_value()) << e.id;
    ASSERT_TRUE(e.lifecycle) << e.id;
    EXPECT_TRUE(std::holds_alternative<BuiltinLifecycle>(*e.lifecycle));
    // Only n8n says "requiresDocker": false; the other five leave the key out and get the default.
    EXPECT_EQ(e.requires_docker, e.id != "n8n");
  }
  // The id and the arm are spelled differently: "db-studio" names the service, "db_studio" its
  // handler.
  EXPECT_EQ(std::get<BuiltinLifecycle>(*loaded.entries[5].lifecycle).arm, "db_studio");
  EXPECT_EQ(loaded.entries[5].browse_uri, "http://127.0.0.1:54380/project/default/editor?schema=rez");
  EXPECT_EQ(loaded.entries[1].name, "Supabase");
  EXPECT_EQ(loaded.entries[2].name, "Automations (n8n)");
}

// Ten entries go in: "convex" and the two called "mine" pass, the other seven each give one
// warning. The result is the six built-in entries plus one.
TEST(ServicesCatalogue, ThePersonsEntriesReplaceInPlaceOrComeLastAndBadOnesAreLeftOut) {
  CatalogueFile f;
  // Each refused entry breaks a single rule, so its warning shows which check caught it. "dash"
  // uses the id's spelling, "db-studio", where the arm's is needed.
  f.write("[" + override_entry("convex", R"(,"lifecycle":{"kind":"builtin","arm":"convex"})") + "," +
          override_entry("mine", R"(,"lifecycle":{"kind":"command","start":["true"]})") + "," + override_entry("Bad!") + "," +
          override_entry("ftp", R"(,"browseUri":"ftp://x")") + "," + override_entry("redis", R"(,"lifecycle":{"kind":"builtin","arm":"redis"})") +
          "," + override_entry("dash", R"(,"lifecycle":{"kind":"builtin","arm":"db-studio"})") + "," +
          R"({"id":"blank","name":"  ","description":"D","icon":"i"})" + "," +
          override_entry("nofile", R"(,"lifecycle":{"kind":"compose","file":" "})") + "," +
          override_entry("nostart", R"(,"lifecycle":{"kind":"command","start":[]})") + "," +
          override_entry("mine", R"(,"browseUri":"http://")") + "]");
  auto loaded = load_catalogue();
  std::vector<std::string> ids;
  for (const auto& e : loaded.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"penpot", "supabase", "n8n", "convex", "dodezidov", "db-studio", "mine"}));
  // The name "N" in the old place of "convex" shows that the entry was replaced and not moved to
  // the end.
  EXPECT_EQ(loaded.entries[3].name, "N");
  EXPECT_FALSE(loaded.entries[3].builtin);
  // The second "mine" replaced the first in its place ("http://" passes).
  EXPECT_EQ(loaded.entries[6].browse_uri, "http://");
  // The second "mine" has no lifecycle, and that of the first is not carried over.
  EXPECT_FALSE(loaded.entries[6].lifecycle);
  const std::string p = f.path() + ": ";
  // Warnings follow the order of the file, and a refused entry does not stop those after it.
  EXPECT_EQ(loaded.warnings,
            (std::vector<std::string>{
                p + "'Bad!' is not a usable service id — lowercase letters, digits, '-' only",
                p + "'ftp' has a browseUri that is not http(s): ftp://x",
                p + "'redis' names builtin lifecycle arm 'redis', which this build does not have — arms: penpot, "
                    "supabase, n8n, convex, db_studio, dodezidov",
                p + "'dash' names builtin lifecycle arm 'db-studio', which this build does not have — arms: penpot, "
                    "supabase, n8n, convex, db_studio, dodezidov",
                p + "'blank' has no name",
                p + "'nofile' has a compose lifecycle with no file",
                p + "'nostart' has a command lifecycle with no start argv",
            }));
}

// These texts fail while being read, before check_entry sees any entry, so the file as a whole is
// dropped.
TEST(ServicesCatalogue, AFileThatDoesNotReadAddsNothingAndSaysWhy) {
  CatalogueFile f;
  struct Case {
    std::string text;
    std::string why;  // the warning after "<path>: "
  } cases[] = {
      {R"({"id":"x"})", "invalid type: map, expected a sequence"},
      {"[" + override_entry("ok") + R"(,{"id":"x","name":"N","description":"D"}])", "missing field `icon`"},
      {"[" + override_entry("x", R"(,"requiresDocker":null)") + "]", "invalid type: null, expected a boolean"},
      {"[" + override_entry("x", R"(,"port":65536)") + "]", "invalid value: integer `65536`, expected u16"},
      {"[" + override_entry("x", R"(,"lifecycle":{"kind":"Builtin","arm":"n8n"})") + "]",
       "unknown variant `Builtin`, expected one of `builtin`, `compose`, `command`"},
      {"[" + override_entry("x", R"(,"lifecycle":{"kind":"command","start":"npm run dev"})") + "]",
       "invalid type: string \"npm run dev\", expected a sequence"},
      {"[" + override_entry("x", R"(,"lifecycle":{"kind":"command","start":["x"],"stop":null})") + "]",
       "invalid type: null, expected a sequence"},
      {"[" + override_entry("x", R"(,"lifecycle":{"kind":"builtin"})") + "]", "missing field `arm`"},
  };
  for (const auto& c : cases) {
    f.write(c.text);
    auto loaded = load_catalogue();
    // Still the six built-in entries: even the valid "ok" in the second case is lost, because it
    // shares a file with a broken one.
    EXPECT_EQ(loaded.entries.size(), 6u) << c.text;
    ASSERT_EQ(loaded.warnings.size(), 1u) << c.text;
    // Compares the start only, so whatever the reader adds after its reason is left open.
    EXPECT_TRUE(loaded.warnings[0].starts_with(f.path() + ": " + c.why)) << loaded.warnings[0];
  }
}

// Covers what may be null, what may be missing, and 65535, the largest port that fits; 65536 is
// refused in the test above.
TEST(ServicesCatalogue, LifecyclesReadTheirDefaultsAndEntriesTheirNulls) {
  auto read = parse_catalogue("[" + override_entry("a", R"(,"port":65535,"browseUri":null,"docs":null,"lifecycle":null)") +
                              "," + override_entry("b", R"(,"lifecycle":{"kind":"command","start":["npm","run","dev"],"cwd":null})") +
                              "," + override_entry("c", R"(,"lifecycle":["compose","compose.yaml"])") + "]");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)[0].port, 65535);
  EXPECT_TRUE((*read)[0].requires_docker);
  EXPECT_FALSE((*read)[0].lifecycle || (*read)[0].browse_uri || (*read)[0].docs);
  const auto& cmd = std::get<CommandLifecycle>(*(*read)[1].lifecycle);
  EXPECT_EQ(cmd.start, (std::vector<std::string>{"npm", "run", "dev"}));
  EXPECT_TRUE(cmd.stop.empty() && cmd.install.empty() && cmd.logs.empty() && !cmd.cwd);
  // The third entry writes its lifecycle as an array: the kind first, then the fields in the
  // record's order. "compose.yaml" is therefore the file, and the project, left out at the end,
  // stays none.
  const auto& comp = std::get<ComposeLifecycle>(*(*read)[2].lifecycle);
  EXPECT_EQ(comp.file, "compose.yaml");
  EXPECT_FALSE(comp.project);
}

// The failure lists the merged catalogue, so "mine" from the file comes after the built-in ids.
TEST(ServicesCatalogue, LookupNamesTheKnownIds) {
  CatalogueFile f;
  f.write("[" + override_entry("mine") + "]");
  auto found = find_entry("mine");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->builtin);
  auto missing = find_entry("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "no such service: 'nope' — known services are penpot, supabase, n8n, convex, dodezidov, db-studio, mine");
  // The message ends with the path that the variable set by CatalogueFile leads to, not the
  // default one.
  EXPECT_EQ(not_managed_error("mine"),
            "'mine' is not managed by REZ — it has no lifecycle in the service catalog, so REZ only knows where it "
            "lives. Start and stop it yourself, or give it a `lifecycle` in " +
                f.path());
}

}  // namespace
}  // namespace rez::services

namespace rez::services {
namespace {

// The catalogue is read afresh by every caller, from many threads at once.
TEST(ServicesCatalogue, ReadersAtOnceEachGetTheWholeList) {
  CatalogueFile f;
  f.write("[" + override_entry("mine", R"(,"lifecycle":{"kind":"command","start":["true"]})") + "]");
  // The readers only count; the check is made once, on the test's own thread, after they have
  // ended.
  std::atomic<int> wrong{0};
  {
    // A std::jthread joins when destroyed, so the end of this block waits for all eight readers
    // before wrong is read.
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t)
      readers.emplace_back([&] {
        // Eight threads with 200 loads each make 1600 reads. Each must find seven entries: the six
        // built-in ones and "mine". The first loads may also meet while the shared static records
        // are being built, which the language makes happen once.
        for (int i = 0; i < 200; ++i)
          if (catalogue().size() != 7u) ++wrong;
      });
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace rez::services

namespace rez::services {
namespace {

// The memory engine's ports are what its folder's .env booted it with.
TEST(ServicesCatalogue, TheEnginePortsComeFromItsEnvFile) {
  testing::TempDir t;
  env::set_process("REZ_DODEZIDOV_HOME", t.path().string());
  env::set_process("DODEZIDOV_API_PORT_HOST", "1111");  // this process's environment does not count
  // The folder has no .env yet, so the default stands although the process variable says 1111.
  EXPECT_EQ(dodezidov_ports().api, 18888);
  // One text for several reading rules: a line without '=', spaces around '=', a "\r\n" ending and
  // a leading '+'.
  testing::write_file(t / ".env", "# c\nDODEZIDOV_API_PORT_HOST = 28888\r\nDODEZIDOV_CP_PORT_HOST=+29999\n");
  EXPECT_EQ(dodezidov_ports().api, 28888);
  EXPECT_EQ(dodezidov_ports().control_plane, 29999);
  // 70000 has five digits but exceeds 65535, and an empty value counts as missing, so each port
  // falls back to its own default.
  testing::write_file(t / ".env", "DODEZIDOV_API_PORT_HOST=70000\nDODEZIDOV_CP_PORT_HOST=\n");
  EXPECT_EQ(dodezidov_ports().api, 18888);
  EXPECT_EQ(dodezidov_ports().control_plane, 19999);
  // Process variables outlast the test, so they are removed by hand. The checks above are EXPECT,
  // which does not leave the test on failure, so these lines are still reached.
  env::unset_process("DODEZIDOV_API_PORT_HOST");
  env::unset_process("REZ_DODEZIDOV_HOME");
}

}  // namespace
}  // namespace rez::services
