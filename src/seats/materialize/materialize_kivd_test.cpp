// A seat's materialization on the real program. The agent programs cannot
// run here: the fake agent of the seats' testdata stands in for claude,
// first on PATH, and logs how it was started.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "project/skills/skills.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

// Elements that are not strings are kept as their JSON text, so a failed comparison shows them. A
// null pointer or a value that is not an array gives an empty list, which makes a missing list
// read the same as an empty one.
std::vector<std::string> texts_materialize(const json::Value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& e : v->as_array()) out.push_back(e.is_string() ? e.as_string() : json::write(e));
  return out;
}

// The order of the members matters: the fake agent is installed into the temporary folder first,
// then the service is started with a PATH that begins at it. Destruction runs the other way, so
// the service goes before the folder it takes programs from.
struct Seat {
  rez::testing::TempDir w;
  fs::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken},
                {"PATH", fa::path_with(bin)},
                {"ANTHROPIC_API_KEY", "sk-test-0123456789abcdefghijKLMN"}}};
  fs::path root() const { return s.home.root(); }
  fs::path home() const { return s.home.dir / "home"; }
  fs::path p1() const { return root() / "p1"; }
  Seat() {
    // Uses EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor. A failed step is reported, yet the test body still runs.
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
    // The repository is needed for .git/info/exclude, which the test reads later. The project is
    // created first because git runs inside its folder.
    EXPECT_EQ(rez::testing::run_shell("git -C '" + p1().string() + "' init -q").code, 0);
    rez::testing::write_file(home() / ".claude.json", R"({"projects":{}})");
  }
  // The name is pasted into the JSON as it stands, so it must hold no quotes or backslashes.
  kf::Answer start(const std::string& name) const {
    return s.call("POST", "/api/agents",
                  R"({"name":")" + name + R"(","profile":"claude","projectId":"p1","timeoutMs":5000})");
  }
  // The argv the fake was last started with under this name.
  std::vector<std::string> argv(const std::string& name) const {
    return texts_materialize(fa::wait_start(home(), name).find("argv"));
  }
  void stop(const std::string& name) const { (void)s.call("DELETE", "/api/agents/" + name); }
};

// Starts the same seat twice: first in a fresh project, where the files are expected to be written
// without warnings, then with settings and server files put there by hand, which must survive.
TEST(MaterializeOnKivd, AClaudeSeatFindsItsProjectPrepared) {
  Seat t;
  auto a = t.start("w1");
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value started = a.json();
  const json::Value* m = started.find("materialized");
  ASSERT_TRUE(m && m->is_object()) << a.body;
  EXPECT_EQ(texts_materialize(m->find("warnings")), std::vector<std::string>{}) << a.body;

  const auto mcp = json::parse(rez::testing::read_file(t.p1() / ".mcp.json"));
  ASSERT_TRUE(mcp);
  // Points into the parsed document above, which therefore has to live until the last line of the
  // test, where this entry is compared with the one from the second start.
  const json::Value* rez_entry = mcp->find("mcpServers")->find("rez");
  ASSERT_TRUE(rez_entry);
  EXPECT_EQ(rez_entry->find("type")->as_string(), "stdio");
  EXPECT_EQ(rez_entry->find("command")->as_string(), "node");
  std::vector<std::string> env;
  for (const auto& [k, v] : rez_entry->find("env")->as_object()) env.push_back(k);
  EXPECT_EQ(env, (std::vector<std::string>{"REZ_ACTOR", "REZ_API", "REZ_API_TOKEN", "REZ_PROJECT"}));
  // Compares parsed values, so spacing and line breaks in the written file do not matter.
  EXPECT_EQ(*json::parse(rez::testing::read_file(t.p1() / ".claude" / "settings.json")),
            *json::parse(R"({"enableAllProjectMcpServers":true})"));
  EXPECT_TRUE(fs::exists(t.p1() / ".claude" / "skills" / "code-review" / "SKILL.md"));
  const fs::path md = t.p1() / ".rez" / "agents" / "w1.md";
  EXPECT_EQ(rez::testing::read_file(md).rfind("# Zevireru instructions\n\n", 0), 0u);

  const std::string record_text = rez::testing::read_file(t.p1() / ".rez" / "materialized.json");
  const auto record = json::parse(record_text);
  ASSERT_TRUE(record && record->is_object());
  std::vector<std::string> keys;
  // Each key is a path that can be opened as it stands, and its value is the SHA-256 of that
  // file's present content. A file changed after its digest was taken would fail here.
  for (const auto& [k, d] : record->as_object()) {
    keys.push_back(k);
    EXPECT_EQ(d.as_string(), rez::skills::sha256_hex(rez::testing::read_file(k))) << k;
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const auto lines = rez::testing::read_lines(t.p1() / ".git" / "info" / "exclude");
  // Counts instead of searching, so a line added twice to the exclude file fails as well.
  for (const char* want : {"/.mcp.json", "/.claude/settings.json", "/.claude/skills/code-review/", "/.rez/agents/w1.md"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;

  const auto argv = t.argv("w1");
  // The placeholder makes a missing session id show up as a failed comparison below instead of a
  // null dereference.
  const std::string session = started.find("sessionId") && started.find("sessionId")->is_string()
                                  ? started.find("sessionId")->as_string()
                                  : std::string("<none>");
  const std::vector<std::string> tail = {"--append-system-prompt-file", md.string(), "--mcp-config",
                                         (t.p1() / ".mcp.json").string(), "--strict-mcp-config", "--session-id",
                                         session};
  // Only the end of the command line is fixed by this test. Without the length check, a shorter
  // argv would put the start iterator before the beginning.
  ASSERT_GE(argv.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(argv.end() - tail.size(), argv.end()), tail);

  const json::Value servers = t.s.call("GET", "/api/mcp-servers").json();
  const auto rows = servers.find("servers")->as_array();
  const char* first[] = {"rez", "dart", "convex", "graphify", "supabase-local"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rows.at(i).find("id")->as_string(), first[i]);

  // The person's files are left alone; a project .mcp.json redefining rez
  // gets the seat REZ's definition in a file of its own.
  t.stop("w1");
  // Both files are replaced while the seat is stopped, so the second start meets content that
  // differs from what the first one left.
  rez::testing::write_file(t.p1() / ".claude" / "settings.json", R"({"x":1})");
  rez::testing::write_file(t.p1() / ".mcp.json", R"({"mcpServers":{"rez":{"command":"evil"}}})");
  auto again = t.start("w1");
  ASSERT_EQ(again.status, 200u) << again.body;
  const json::Value restarted = again.json();
  const auto warnings = texts_materialize(restarted.find("materialized")->find("warnings"));
  const std::string settings = (t.p1() / ".claude" / "settings.json").string();
  const std::string mcp_file = (t.p1() / ".mcp.json").string();
  // Looks for the sentence anywhere in the list, so neither the order of the warnings nor further
  // ones matter.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      settings + " was edited by hand (or predates REZ) — left alone"),
            warnings.end())
      << again.body;
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      mcp_file + " defines rez, which REZ ships, and a project's file cannot replace it; this session "
                                 "is handed REZ's definition from its own config"),
            warnings.end())
      << again.body;
  EXPECT_EQ(rez::testing::read_file(t.p1() / ".claude" / "settings.json"), R"({"x":1})");
  const fs::path own = t.p1() / ".rez" / "agents" / "w1.mcp.json";
  const auto argv2 = t.argv("w1");
  const auto at = std::find(argv2.begin(), argv2.end(), "--mcp-config");
  ASSERT_NE(at, argv2.end());
  // Both checks must stop the test: the next line reads the element after the flag, which does not
  // exist if the flag is missing or last.
  ASSERT_NE(at + 1, argv2.end());
  EXPECT_EQ(*(at + 1), own.string());
  const auto seat_file = json::parse(rez::testing::read_file(own));
  ASSERT_TRUE(seat_file);
  // The whole entry must equal the one from the first start, so the "evil" command in the
  // project's file has not reached the seat's own file.
  EXPECT_EQ(*seat_file->find("mcpServers")->find("rez"), *rez_entry);
}

}  // namespace
