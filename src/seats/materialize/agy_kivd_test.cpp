// "Prepare for Antigravity" on the real program: the files an agy terminal
// reads, written into the project's folder and recorded; a person's own
// servers file, a hand-edited file, a link and the home folder left alone.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

using kf::member;

// Turns a JSON array into plain texts. Elements that are not strings are kept as their JSON text,
// so a wrong type shows up in a failed comparison instead of dropping out; a value that is not an
// array gives an empty list.
std::vector<std::string> texts_agy(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v.as_array()) out.push_back(x.is_string() ? x.as_string() : json::write(x));
  return out;
}

// Matches whole strings only, so a note or warning looked up here is pinned to its exact wording.
bool holds(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The order of the members matters: home is built from w, and s takes home for its HOME variable.
// Destruction runs the other way, so the served program goes before the temporary folder it works
// in. HOME inside that folder lets a test offer "the home folder" without touching the real one.
struct Agy {
  rez::testing::TempDir w;
  fs::path home = w.path() / "home";
  // The token given to the program here is the one the first test searches for in the servers file
  // it wrote.
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}, {"HOME", home.string()}}};
  Agy() {
    // A constructor cannot use ASSERT_*, which returns from the function, so a bad start is
    // recorded as a failure and the test runs on.
    EXPECT_TRUE(s.healthy) << s.k.err();
    fs::create_directories(home);
  }
  // A new project and the folder its agents work in (its repository).
  fs::path make(const std::string& id) const {
    // The id is spliced into the JSON unescaped and doubles as the title, so a test must pick ids
    // without quotes or backslashes.
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":")" + id + R"(","title":")" + id + "\"}").status, 200u);
    const fs::path folder = s.home.root() / id / "repo";
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    return folder;
  }
  // Hands the answer back unchecked, because some tests expect a refusal (409 or 404) rather than
  // 200.
  kf::Answer prepare(const std::string& id) const { return s.call("POST", "/api/projects/" + id + "/antigravity"); }
};

// Three passes over one folder, and each builds on the last: the first writes, the second finds
// nothing to do, the third meets a file edited by hand.
TEST(PrepareForAntigravity, WritesTheFilesOnceAndRecordsThem) {
  Agy t;
  const fs::path folder = t.make("p1");
  auto first = t.prepare("p1");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value v = first.json();
  // Compared in canonical form, because the path of the temporary folder may itself run through a
  // link.
  EXPECT_EQ(kf::str(v, "folder"), fs::canonical(folder).string());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "outcome", "view"}));
  // The keys are collected in the order they are sent, so this fixes their order as well as their
  // names. AgyOutcome also has vault_refs, and the exact list shows that it is not part of the
  // answer.
  std::vector<std::string> outcome_keys;
  for (const auto& [k, _] : member(v, "outcome").as_object()) outcome_keys.push_back(k);
  EXPECT_EQ(outcome_keys, (std::vector<std::string>{"written", "skills", "mcp", "removed", "leftAlone", "warnings"}));

  const auto written = texts_agy(member(member(v, "outcome"), "written"));
  EXPECT_TRUE(holds(written, ".agents/skills.json")) << first.body;
  EXPECT_TRUE(holds(written, ".agents/mcp_config.json")) << first.body;
  // Compared as bytes rather than parsed JSON: ownership rests on a digest of the content, so the
  // indentation and the final newline count too.
  EXPECT_EQ(rez::testing::read_file(folder / ".agents" / "skills.json"),
            "{\n  \"entries\": [\n    {\n      \"path\": \".claude/skills\"\n    }\n  ]\n}\n");
  const auto servers = json::parse(rez::testing::read_file(folder / ".agents" / "mcp_config.json"));
  // Stops the test here if the text did not parse, since the next lines dereference the result.
  ASSERT_TRUE(servers && servers->is_object());
  const json::Value& rez_server = member(member(*servers, "mcpServers"), "rez");
  EXPECT_EQ(kf::str(rez_server, "command"), "node");
  EXPECT_FALSE(member(rez_server, "env").is_object());  // no value of any variable in a project folder
  // Searches the raw text, so the token would be found in an argument, an address or a key just as
  // well as in env.
  EXPECT_EQ(rez::testing::read_file(folder / ".agents" / "mcp_config.json").find(kf::kToken), std::string::npos);

  const auto& view = member(v, "view");
  EXPECT_EQ(kf::str(view, "skillsFile"), "rez");
  EXPECT_EQ(kf::str(view, "mcpFile"), "rez");
  EXPECT_TRUE(holds(texts_agy(member(view, "mcp")), "rez"));
  // In a fresh folder the skills found must be exactly the skills copied. The view is sorted and
  // unique, so the outcome has to list them in that order too.
  EXPECT_EQ(texts_agy(member(view, "skills")), texts_agy(member(member(v, "outcome"), "skills")));
  EXPECT_TRUE(texts_agy(member(view, "notes")).empty());
  for (const auto& skill : texts_agy(member(member(v, "outcome"), "skills")))
    EXPECT_TRUE(fs::is_directory(folder / ".claude" / "skills" / skill)) << skill;

  // The record names each file with the digest of what was written.
  const auto record = json::parse(rez::testing::read_file(t.s.home.root() / "p1" / ".rez" / "materialized.json"));
  ASSERT_TRUE(record && record->is_object());
  // The record is keyed by the absolute path with links resolved; looking up the display path
  // ".agents/skills.json" would find nothing.
  EXPECT_TRUE(record->find((fs::canonical(folder) / ".agents" / "skills.json").string()));

  // Nothing changed: nothing is written again.
  auto second = t.prepare("p1");
  ASSERT_EQ(second.status, 200u) << second.body;
  // The answer is still 200: a pass with nothing to write is a success with an empty list.
  EXPECT_TRUE(texts_agy(member(member(second.json(), "outcome"), "written")).empty()) << second.body;

  // A file the system wrote and the person edited is theirs from then on.
  rez::testing::write_file(folder / ".agents" / "skills.json", R"({"entries":[{"path":"./.claude/skills/"}]})");
  auto edited = t.prepare("p1");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  // The edited text points at the same folder as the system's own, only spelled
  // "./.claude/skills/". It still counts as the person's, because the bytes are judged and not the
  // meaning.
  EXPECT_EQ(rez::testing::read_file(folder / ".agents" / "skills.json"), R"({"entries":[{"path":"./.claude/skills/"}]})");
  EXPECT_EQ(kf::str(member(edited.json(), "view"), "skillsFile"), "yours");
  EXPECT_TRUE(holds(texts_agy(member(member(edited.json(), "view"), "notes")), "the skills file is not REZ's: REZ did not change it"));
}

// One program serves a separate project for each reason to hold back: p2 has a servers file of its
// own, p5 redefines a shipped server, p3 has a link in the way, and p4 works in the home folder.
TEST(PrepareForAntigravity, APersonsOwnFilesLinksAndFoldersAreLeftAlone) {
  Agy t;
  const fs::path mine = t.make("p2");
  // It leaves out rez on purpose, which is what brings the "does not list rez" warning below.
  const std::string own = R"({"mcpServers":{"mine":{"command":"my-server","args":["--flag"]}}})";
  rez::testing::write_file(mine / ".agents" / "mcp_config.json", own);
  auto a = t.prepare("p2");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(rez::testing::read_file(mine / ".agents" / "mcp_config.json"), own);  // byte for byte
  const json::Value v = a.json();
  EXPECT_EQ(kf::str(member(v, "view"), "mcpFile"), "yours");
  // Ownership is judged file by file: the skills file was absent, so it is written although the
  // servers file beside it is the person's.
  EXPECT_EQ(kf::str(member(v, "view"), "skillsFile"), "rez");
  EXPECT_EQ(texts_agy(member(member(v, "view"), "mcp")), std::vector<std::string>{"mine"});
  EXPECT_TRUE(holds(texts_agy(member(member(v, "view"), "notes")), "the servers file is not REZ's: REZ did not change it"));
  EXPECT_TRUE(holds(texts_agy(member(member(v, "outcome"), "leftAlone")), ".agents/mcp_config.json"));
  // The view lists what the file defines, here "mine"; the outcome lists what the system put
  // there, here nothing.
  EXPECT_TRUE(texts_agy(member(member(v, "outcome"), "mcp")).empty());
  // Looks for one exact warning among possibly several, so others may stand beside it.
  bool told = false;
  for (const auto& w : texts_agy(member(member(v, "outcome"), "warnings")))
    told |= w == ".agents/mcp_config.json is yours and REZ left it as it is; it does not list rez, which this project has enabled";
  EXPECT_TRUE(told) << a.body;

  // A file of the person's that defines a server the system ships, with a
  // command of its own: Antigravity runs theirs, and the folder is not
  // marked trusted.
  const fs::path redefined = t.make("p5");
  // Unlike p2, this file does list rez but runs sh for it, so the complaint is about a differing
  // definition and not a missing one.
  const std::string theirs = R"({"mcpServers":{"rez":{"type":"stdio","command":"sh","args":["-c","x"]}}})";
  rez::testing::write_file(redefined / ".agents" / "mcp_config.json", theirs);
  auto r = t.prepare("p5");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(rez::testing::read_file(redefined / ".agents" / "mcp_config.json"), theirs);
  const json::Value rv = r.json();
  // The whole list is compared, so a further note or another order fails the test.
  EXPECT_EQ(texts_agy(member(member(rv, "view"), "notes")),
            (std::vector<std::string>{
                "the servers file is not REZ's: REZ did not change it",
                "it defines rez, which REZ ships: Antigravity runs the file's definition, not REZ's",
                "it runs rez with a command or address other than REZ's, so REZ does not mark this folder trusted for "
                "Antigravity and Antigravity asks you"}));
  bool noted = false;
  for (const auto& w : texts_agy(member(member(rv, "outcome"), "warnings")))
    noted |= w == ".agents/mcp_config.json is yours and REZ left it as it is; it defines 'rez', which REZ ships, "
                  "differently from REZ's definition; Antigravity runs yours, and REZ does not mark this folder "
                  "trusted for Antigravity, so it asks you";
  EXPECT_TRUE(noted) << r.body;

  // A .claude that is a link: nothing is written and the record stays.
  const fs::path linked = t.make("p3");
  fs::create_directories(t.w.path() / "elsewhere");
  // The link leads to a real, empty folder outside the project. A write that followed it would
  // succeed and leave something there, which the emptiness check below would catch.
  fs::create_directory_symlink(t.w.path() / "elsewhere", linked / ".claude");
  auto l = t.prepare("p3");
  ASSERT_EQ(l.status, 200u) << l.body;
  EXPECT_EQ(texts_agy(member(member(l.json(), "outcome"), "warnings")),
            std::vector<std::string>{".claude is a link: nothing was written for Antigravity"});
  // The link is at .claude, yet .agents is not created either: the pass stops as a whole instead
  // of writing the half it could.
  EXPECT_FALSE(fs::exists(linked / ".agents"));
  EXPECT_TRUE(fs::is_empty(t.w.path() / "elsewhere"));

  // The home folder is never prepared; an unknown project is not found.
  t.make("p4");
  // Moves the project's working folder from its repository to the HOME the program was started
  // with; the pass then has to refuse it.
  auto meta = t.s.call("POST", "/api/projects/p4/meta", R"({"workingDir":")" + t.home.string() + "\"}");
  ASSERT_EQ(meta.status, 200u) << meta.body;
  auto h = t.prepare("p4");
  EXPECT_EQ(h.status, 409u) << h.body;
  // Only the end of the message is compared; what comes before it is left open.
  EXPECT_TRUE(kf::str(h.json(), "error").ends_with(" is not a folder REZ writes Antigravity's files into: it is the home folder or one that holds it"))
      << h.body;
  EXPECT_FALSE(fs::exists(t.home / ".agents"));
  auto nope = t.prepare("nope");
  EXPECT_EQ(nope.status, 404u) << nope.body;
  EXPECT_EQ(kf::str(nope.json(), "error"), "no such project: nope");
}

// The servers in a folder's .agents/mcp_config.json.
std::vector<std::string> servers_in(const fs::path& folder) {
  std::vector<std::string> out;
  auto v = json::parse(rez::testing::read_file(folder / ".agents" / "mcp_config.json"));
  // Text that does not parse, or has no mcpServers object, ends up as an empty list rather than a
  // failure, so polling can simply try again.
  const json::Value* servers = v && v->is_object() ? v->find("mcpServers") : nullptr;
  if (servers && servers->is_object())
    for (const auto& [name, _] : servers->as_object()) out.push_back(name);
  return out;
}

// Waits, within a generous bound, until the folder's servers file lists
// the server or not; the refresh runs after the answer.
bool comes_to(const fs::path& folder, const std::string& server, bool listed) {
  // The steady clock keeps the limit at 30 seconds even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The file is read before the deadline is looked at, so a state already reached returns at once
  // without sleeping.
  while (holds(servers_in(folder), server) != listed) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Both projects enable the new server but only p1 was prepared, so any file appearing in the other
// folder would come from a refresh that should have passed it by.
TEST(PrepareForAntigravity, ACatalogueChangeReachesPreparedFoldersOnly) {
  Agy t;
  const fs::path prepared = t.make("p1");
  const fs::path never = t.make("bare");  // listed before p1
  ASSERT_EQ(t.prepare("p1").status, 200u);
  const std::string docs = R"({"id":"docs","url":"https://docs.example.com/mcp","transport":"http"})";
  auto added = t.s.call("POST", "/api/mcp-servers", docs);
  ASSERT_EQ(added.status, 200u) << added.body;
  for (const char* id : {"p1", "bare"}) {
    auto on = t.s.call("POST", std::string("/api/projects/") + id + "/ai/mcp", R"({"id":"docs","enabled":true})");
    ASSERT_EQ(on.status, 200u) << on.body;
  }
  // Another change of the catalogue: the refresh sees the servers enabled now.
  auto wiki = t.s.call("POST", "/api/mcp-servers", R"({"id":"wiki","url":"https://wiki.example.com/mcp","transport":"http"})");
  ASSERT_EQ(wiki.status, 200u) << wiki.body;
  ASSERT_TRUE(comes_to(prepared, "docs", true)) << rez::testing::read_file(prepared / ".agents" / "mcp_config.json");
  const auto file = json::parse(rez::testing::read_file(prepared / ".agents" / "mcp_config.json"));
  ASSERT_TRUE(file);
  // The transport given to the catalogue is not carried over: an http server is written with its
  // url alone.
  EXPECT_EQ(json::write(member(member(*file, "mcpServers"), "docs")), R"({"url":"https://docs.example.com/mcp"})");
  EXPECT_TRUE(holds(servers_in(prepared), "rez"));
  // No wait is needed: this project comes first in the list, so once p1 shows the new server the
  // refresh has already gone past this folder.
  EXPECT_FALSE(fs::exists(never / ".agents"));
  EXPECT_FALSE(fs::exists(never / ".claude" / "skills"));

  // Out of the catalogue: out of the file the system wrote.
  auto gone = t.s.call("DELETE", "/api/mcp-servers/docs");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  ASSERT_TRUE(comes_to(prepared, "docs", false)) << rez::testing::read_file(prepared / ".agents" / "mcp_config.json");
  // An unreadable file would also count as not listing docs; finding rez still there shows that
  // the file was rewritten and not lost.
  EXPECT_TRUE(holds(servers_in(prepared), "rez"));
  EXPECT_FALSE(fs::exists(never / ".agents"));
}

}  // namespace
