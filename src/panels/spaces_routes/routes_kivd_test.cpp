// The workspace routes on the real program: workspaces made, renamed and
// listed, kept through a whole-document settings write; entries and pins,
// a deleted project leaving the pins; types in use; the window's own
// route; many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::spaces_routes {
namespace {

namespace kf = rez::kivd_fixture;

std::string names_of_spaces(const json::Value& list) {
  std::string out;
  for (const auto& s : kf::member(list, "spaces").as_array()) out += (out.empty() ? "" : ",") + kf::str(s, "name");
  return out;
}

kf::Answer window(const kf::Served& s, const std::string& method, const std::string& path, const std::string& body = "") {
  auto a = kf::call(s.port, method, path, body, "ui");
  return a ? *a : kf::Answer{};
}

TEST(SpacesOnKivd, WorkspacesAreMadeNamedAndKeptThroughAWholeDocumentWrite) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  auto before = window(s, "GET", "/api/config");
  ASSERT_EQ(before.status, 200u) << before.body;

  auto made = window(s, "POST", "/api/spaces", R"({"name":"Work"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const json::Value space = kf::member(made.json(), "space");
  EXPECT_TRUE(std::regex_match(kf::str(space, "id"), std::regex("^sp_[0-9a-z]{8}$"))) << made.body;
  EXPECT_EQ(kf::str(space, "name"), "Work");
  const std::string work = kf::str(space, "id");

  for (const char* name : {"work", "ALL"}) {
    auto taken = window(s, "POST", "/api/spaces", std::string(R"({"name":")") + name + "\"}");
    EXPECT_EQ(taken.status, 409u);
    EXPECT_EQ(taken.body, std::string(R"({"error":"The name “)") + name +
                              R"(” is already a workspace (names are compared ignoring case, and “All” is always there)."})");
  }
  auto all = window(s, "PATCH", "/api/spaces/all", R"({"name":"Everything"})");
  EXPECT_EQ(all.status, 400u);
  EXPECT_EQ(all.body, R"({"error":"“All” is always there and cannot be changed."})");
  EXPECT_EQ(names_of_spaces(window(s, "GET", "/api/spaces").json()), "All,Work");

  // The document as it was before the workspace, written whole.
  const json::Value doc = before.json().is_object() && kf::member(before.json(), "config").is_object()
                              ? kf::member(before.json(), "config")
                              : before.json();
  auto put = window(s, "PUT", "/api/config", json::write(doc));
  ASSERT_EQ(put.status / 100, 2u) << put.body;
  EXPECT_EQ(names_of_spaces(window(s, "GET", "/api/spaces").json()), "All,Work");

  auto renamed = window(s, "PATCH", "/api/spaces/" + work, R"({"name":"Deep work","icon":"zap"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(kf::str(kf::member(renamed.json(), "space"), "icon"), "zap");
  EXPECT_EQ(window(s, "GET", "/api/spaces/sp_00000000").status, 404u);
  EXPECT_EQ(window(s, "GET", "/api/spaces/all").status, 400u);
  auto gone = window(s, "DELETE", "/api/spaces/" + work);
  EXPECT_EQ(gone.body, R"({"ok":true,"selectedId":"all"})");
  EXPECT_EQ(names_of_spaces(window(s, "GET", "/api/spaces").json()), "All");
}

// A change that names a skill, an MCP server or a service is checked
// against what this machine has; a type keeps what it stored before.
TEST(SpacesOnKivd, OverridesNameOnlyWhatThisMachineHas) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  const std::string work = kf::str(kf::member(window(s, "POST", "/api/spaces", R"({"name":"Work"})").json(), "space"), "id");
  testing::write_file(s.home.root() / "workspace/skills/house-style/SKILL.md", "---\nname: house-style\n---\nBody\n");
  struct Case {
    std::string overrides;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"ai":{"skills":["no-such-skill"]}})", 400,
       "overrides.ai.skills: skill 'no-such-skill' is not installed on this machine."},
      {R"({"ai":{"mcp":["no-such-server"]}})", 400, "overrides.ai.mcp: MCP server 'no-such-server' is not in this machine's catalogue."},
      {R"({"services":{"offer":["supabase"],"enable":["no-such-service"]}})", 400,
       "overrides.services: service 'no-such-service' is not in the services catalogue."},
      {R"({"newProject":{"theme":{"paletteId":"pal-1","typographyId":"font-404"}}})", 400,
       "overrides.newProject.theme: typography 'font-404' is not in the vendored UI data."},
      {R"({"newProject":{"theme":{"paletteId":"pal-404","typographyId":"font-1"}}})", 400,
       "overrides.newProject.theme: palette 'pal-404' is not in the vendored UI data."},
      {R"({"newProject":{"templates":{"ids":["no-such-template"],"default":"no-such-template"}}})", 400,
       "overrides.newProject.templates: project template 'no-such-template' is not in this machine's template catalogue."},
      {R"({"newProject":{"theme":{"paletteId":"pal-1","typographyId":"font-2"},)"
       R"("templates":{"ids":["web-starter"],"default":"web-starter"}}})", 200, ""},
      {R"({"ai":{"skills":["house-style"],"mcp":["dart"]},"services":{"offer":["supabase"]}})", 200, ""},
  };
  for (const auto& c : cases) {
    auto put = window(s, "PUT", "/api/spaces/" + work + "/overrides", R"({"overrides":)" + c.overrides + "}");
    EXPECT_EQ(put.status, c.status) << c.overrides << " " << put.body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(put.json(), "error"), c.error) << c.overrides;
  }
  auto made = window(s, "POST", "/api/spaces/types", R"({"name":"T","overrides":{"ai":{"skills":["gone-skill"]}}})");
  EXPECT_EQ(made.status, 400u) << made.body;
  EXPECT_EQ(kf::str(made.json(), "error"), "overrides.ai.skills: skill 'gone-skill' is not installed on this machine.");
}

// A workspace stored by an earlier release under a name-made id (a plan's
// conversion made "shop-space") is given an id of the workspaces' form when
// the document loads, and the spaces can be changed again.
TEST(SpacesOnKivd, AStoredNameMadeIdIsRenumberedOnLoad) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(window(s, "POST", "/api/spaces", R"({"name":"Work"})").status, 201u);
  const auto file = s.home.root() / "workspace/spaces.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  testing::write_file(file, R"([{"id":"shop-space","name":"Shop space","members":[]}])");

  auto list = window(s, "GET", "/api/spaces");
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_EQ(names_of_spaces(list.json()), "All,Shop space");
  const std::string id = kf::str(kf::member(list.json(), "spaces").as_array().at(1), "id");
  EXPECT_TRUE(std::regex_match(id, std::regex("^sp_[0-9a-z]{8}$"))) << list.body;
  const std::string stored = testing::read_file(file);
  EXPECT_EQ(stored.find("shop-space"), std::string::npos) << stored;
  EXPECT_NE(stored.find(id), std::string::npos) << stored;
  auto made = window(s, "POST", "/api/spaces", R"({"name":"Other"})");
  EXPECT_EQ(made.status, 201u) << made.body;
  EXPECT_EQ(names_of_spaces(window(s, "GET", "/api/spaces").json()), "All,Shop space,Other");
}

TEST(SpacesOnKivd, EntriesPinsTypesAndTheWindowsOwnRoute) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  for (const char* p : {"p1", "p2"})
    ASSERT_EQ(s.call("POST", "/api/projects", std::string(R"({"id":")") + p + R"(","title":"P"})").status / 100, 2u);
  const std::string work = kf::str(kf::member(window(s, "POST", "/api/spaces", R"({"name":"Work"})").json(), "space"), "id");
  const std::string at = "/api/spaces/" + work;

  auto members = window(s, "PUT", at + "/members", R"({"members":[{"projectId":"p1"},{"projectId":"p2"}]})");
  ASSERT_EQ(members.status, 200u) << members.body;
  auto pins = window(s, "PUT", at + "/pins", R"({"pins":["p1","p2"]})");
  ASSERT_EQ(pins.status, 200u) << pins.body;
  EXPECT_EQ(json::write(kf::member(pins.json(), "pins")), R"(["p1","p2"])");
  auto nine = window(s, "PUT", at + "/pins", R"({"pins":["a","b","c","d","e","f","g","h","i"]})");
  EXPECT_EQ(nine.status, 400u);
  auto outside = window(s, "POST", "/api/spaces/all/pins", R"({"projectId":"nope"})");
  EXPECT_EQ(outside.body, R"({"error":"'nope' is not a project of this machine."})");

  // The selection on this machine, and the revision: one more per change,
  // none for a refusal.
  const auto revision = [&] { return kf::num(window(s, "GET", "/api/spaces").json(), "revision"); };
  const std::int64_t r0 = revision();
  auto selected = window(s, "PUT", "/api/spaces/selected", R"({"id":")" + work + "\"}");
  EXPECT_EQ(selected.body, R"({"selectedId":")" + work + R"(","pins":["p1","p2"],"pinnedProjectId":"p1"})");
  EXPECT_EQ(window(s, "PUT", "/api/spaces/selected", R"({"id":"sp_nothere"})").status, 404u);
  EXPECT_EQ(revision(), r0 + 1);

  ASSERT_EQ(s.call("DELETE", "/api/projects/p2").status, 200u);
  auto read = window(s, "GET", at);
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(json::write(kf::member(read.json(), "pins")), R"(["p1"])");
  // Archiving takes the project off the pins too.
  ASSERT_EQ(window(s, "POST", "/api/spaces/all/pins", R"({"projectId":"p1"})").status, 200u);
  auto archived = s.call("POST", "/api/projects/p1/archive", R"({"archived":true})");
  EXPECT_EQ(kf::member(archived.json(), "unpinned").is_bool() && kf::member(archived.json(), "unpinned").as_bool(), true)
      << archived.body;
  EXPECT_EQ(json::write(kf::member(window(s, "GET", at).json(), "pins")), "[]");
  ASSERT_EQ(s.call("POST", "/api/projects/p1/archive", R"({"archived":false})").status, 200u);

  auto type = window(s, "POST", "/api/spaces/types", R"({"name":"T"})");
  ASSERT_EQ(type.status, 201u) << type.body;
  const std::string t = kf::str(kf::member(type.json(), "type"), "id");
  EXPECT_EQ(t.substr(0, 3), "st_");
  ASSERT_EQ(window(s, "PATCH", at, R"({"typeId":")" + t + "\"}").status, 200u);
  auto used = window(s, "DELETE", "/api/spaces/types/" + t);
  EXPECT_EQ(used.status, 409u);
  EXPECT_TRUE(kf::str(used.json(), "error").starts_with("The type “T” is used by")) << used.body;
  EXPECT_TRUE(kf::member(used.json(), "spaces").is_array()) << used.body;
  // force given twice is refused before any work; "TRUE" is not on.
  auto twice = window(s, "DELETE", "/api/spaces/types/" + t + "?force=1&force=1");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_NE(twice.body.find("duplicate field `force`"), std::string::npos) << twice.body;
  EXPECT_EQ(window(s, "DELETE", "/api/spaces/types/" + t + "?force=TRUE").status, 409u);
  auto forced = window(s, "DELETE", "/api/spaces/types/" + t + "?force=1");
  EXPECT_EQ(forced.body, R"({"ok":true,"detached":[")" + work + R"("]})");

  // The last active project is remembered for the window only.
  const std::string leave = R"({"leaving":{"spaceId":")" + work + R"(","projectId":"p1"},"arriving":"all"})";
  EXPECT_EQ(window(s, "POST", "/api/spaces/last", leave).body, R"({"projectId":null})");
  EXPECT_EQ(window(s, "POST", "/api/spaces/last", R"({"arriving":")" + work + "\"}").body, R"({"projectId":"p1"})");
  EXPECT_EQ(window(s, "POST", "/api/spaces/last", R"({"arriving":"x"})").body, R"({"error":"'x' is not a workspace id."})");
  const std::string tc = s.terminal_credential();
  ASSERT_FALSE(tc.empty());
  EXPECT_EQ(kf::call_as(s.port, tc, "POST", "/api/spaces/last", leave, "ui").status, 403u);
  EXPECT_EQ(s.call("POST", "/api/spaces/last", leave).status, 403u);

  auto templates = window(s, "GET", "/api/spaces/templates").json();
  ASSERT_EQ(kf::member(templates, "templates").as_array().size(), 7u);
  EXPECT_EQ(kf::str(kf::member(templates, "templates").as_array()[0], "id"), "flutter-app");
  EXPECT_EQ(window(s, "GET", "/api/spaces/types").body, R"({"types":[]})");

  // Overrides: the structure first, then what this machine has, for what changes.
  auto format = window(s, "PUT", "/api/spaces/all/overrides", R"({"overrides":{"docFormat":"rtf"}})");
  EXPECT_EQ(format.body, R"({"error":"overrides.docFormat: 'rtf' is not a document format; use 'mdx' or 'md'."})");
  auto unknown = window(s, "PUT", at + "/overrides", R"({"overrides":{"defaultAgent":"no-such-profile"}})");
  EXPECT_EQ(unknown.body,
            R"({"error":"overrides.defaultAgent: 'no-such-profile' is not a terminal profile of this machine."})");
  auto set = window(s, "PUT", at + "/overrides", R"({"overrides":{"defaultAgent":"shell","views":{"hidden":{"ship":true}}}})");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(json::write(kf::member(kf::member(set.json(), "space"), "overrides")),
            R"({"views":{"hidden":{"ship":true}},"defaultAgent":"shell"})");
}

// The list is answered from a projects listing kept between requests:
// every change of the projects, made through the service or by hand in the
// root as another program would, shows in the very next list.
TEST(SpacesOnKivd, TheListShowsEveryChangeOfTheProjectsAtOnce) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status / 100, 2u);
  ASSERT_EQ(window(s, "POST", "/api/spaces", R"({"name":"Work","members":[{"projectId":"p1"}]})").status, 201u);
  // The workspace's members and count, and the count of All.
  const auto listed = [&] {
    auto list = window(s, "GET", "/api/spaces");
    if (list.status != 200u) return "status " + std::to_string(list.status) + " " + list.body;
    const json::Value answer = list.json();
    const auto& rows = kf::member(answer, "spaces").as_array();
    return json::write(kf::member(rows.at(1), "memberIds")) + " " + std::to_string(kf::num(rows.at(1), "projectCount")) +
           " all " + std::to_string(kf::num(rows.at(0), "projectCount"));
  };
  const auto hand = s.home.root() / "hand" / "project.json";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string listed;
  };
  const std::vector<Case> cases = {
      {"nothing yet", [] {}, R"(["p1"] 1 all 1)"},
      {"a sub-project made through the service",
       [&] { ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"c1","title":"C1","parent":"p1"})").status / 100, 2u); },
       R"(["p1","c1"] 2 all 2)"},
      {"a sub-project written by hand",
       [&] { testing::write_file(hand, R"({"meta":{"id":"hand","title":"H","parentId":"p1"}})"); },
       R"(["p1","c1","hand"] 3 all 3)"},
      {"a sub-project archived",
       [&] { ASSERT_EQ(s.call("POST", "/api/projects/c1/archive", R"({"archived":true})").status, 200u); },
       R"(["p1","c1","hand"] 2 all 2)"},
      {"the hand-written one rewritten to stand alone",
       [&] { testing::write_file(hand, R"({"meta":{"id":"hand","title":"H"}})"); }, R"(["p1","c1"] 1 all 2)"},
      {"its folder removed by hand", [&] { std::filesystem::remove_all(hand.parent_path()); }, R"(["p1","c1"] 1 all 1)"},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(listed(), c.listed) << c.what;
    EXPECT_EQ(listed(), c.listed) << c.what << ", asked again";
  }
}

// An agent profile above the mode the person allows is lowered when a
// caller other than the window brings it in; the window's own choice, and
// a value already stored, stay.
TEST(SpacesOnKivd, AgentProfilesFromOtherCallersAreCappedAtTheAllowedMode) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  json::Value doc = kf::member(window(s, "GET", "/api/config").json(), "config");
  ASSERT_TRUE(doc.is_object());
  json::Value& terminal = doc.as_object()["terminal"];
  if (!terminal.is_object()) terminal = json::Object{};
  json::Value& agents = terminal.as_object()["agents"];
  if (!agents.is_object()) agents = json::Object{};
  agents.as_object().set("permission", "ask");
  ASSERT_EQ(window(s, "PUT", "/api/config", json::write(doc)).status, 200u);

  const std::string body = R"({"name":"%","overrides":{"defaultAgent":"claude-yolo","open":{"terminals":[{"profile":"claude-yolo"}]}}})";
  auto with_name = [&](const char* name) {
    std::string b = body;
    b.replace(b.find('%'), 1, name);
    return b;
  };
  auto by_tool = s.call("POST", "/api/spaces", with_name("Tool"));
  ASSERT_EQ(by_tool.status, 201u) << by_tool.body;
  const json::Value tool_overrides = kf::member(kf::member(by_tool.json(), "space"), "overrides");
  EXPECT_EQ(kf::str(tool_overrides, "defaultAgent"), "claude");
  EXPECT_EQ(json::write(tool_overrides), R"({"defaultAgent":"claude","open":{"terminals":[{"profile":"claude"}]}})");

  auto by_window = window(s, "POST", "/api/spaces", with_name("Mine"));
  ASSERT_EQ(by_window.status, 201u) << by_window.body;
  const std::string mine = kf::str(kf::member(by_window.json(), "space"), "id");
  EXPECT_EQ(kf::str(kf::member(kf::member(by_window.json(), "space"), "overrides"), "defaultAgent"), "claude-yolo");
  // A tool renaming it leaves the person's profile as it is.
  auto renamed = s.call("PATCH", "/api/spaces/" + mine, R"({"name":"Mine too"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(kf::str(kf::member(window(s, "GET", "/api/spaces/" + mine).json(), "space"), "name"), "Mine too");
  EXPECT_EQ(kf::str(kf::member(kf::member(window(s, "GET", "/api/spaces/" + mine).json(), "space"), "overrides"),
                    "defaultAgent"),
            "claude-yolo");
}

// How many workspace files of the root were read (the machine's own file
// beside the root and every file of its workspace folder), or -1 when one
// of them is not JSON.
int documents_parse(const std::filesystem::path& root) {
  int read = 0;
  std::vector<std::filesystem::path> files = {root / "workspace.local.json"};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root / "workspace", ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  for (const auto& f : files) {
    const std::string text = testing::read_file(f);
    if (text.empty()) continue;
    if (!json::parse(text)) return -1;
    ++read;
  }
  return read;
}

// 20 clients for 30 s, while 200 waits on a document's answers stay open
// and the health check is polled every 100 ms. Ten clients race on one name
// per round, all at once, and the name goes only after every one of them
// has tried: it is made exactly once. The other ten make, rename, list and
// delete names of their own, each finding its workspace in every list it
// reads. Meanwhile the workspace files always read; the health answers stay
// quick, and the waits end only on the window's answer.
TEST(SpacesOnKivd, ManyClientsAtOnceNeverLoseAWorkspace) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  testing::write_file(s.home.root() / "p1/repo/docs/plan.mdx", "<Ask id=\"goal\" />\n");
  kf::Served bare;
  ASSERT_TRUE(bare.healthy);
  kf::HealthTimes health(s, bare);
  std::atomic<int> woke{0};
  std::vector<std::thread> waits;
  for (int i = 0; i < 200; ++i)
    waits.emplace_back([&] {
      auto a = kf::call(s.port, "GET", "/api/projects/p1/mdx/answers/wait?path=docs/plan.mdx&s=60&after=0", "", "cli");
      if (a && a->status == 200u && kf::member(a->json(), "timedOut") == json::Value(false)) ++woke;
    });
  std::atomic<bool> polling{true};
  std::atomic<int> health_failed{0};
  std::thread poller([&] {
    while (polling) {
      if (health.sample().status != 200u) ++health_failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, unreadable{0}, checked{0}, rounds{0};
  std::mutex m;
  std::map<int, int> made;    // round -> 201s
  std::map<int, std::string> shared_id;
  auto phase_done = [&]() noexcept {
    if (std::chrono::steady_clock::now() >= until) stop = true;
  };
  std::barrier sync(10, phase_done);
  std::vector<std::thread> clients;
  for (int c = 0; c < 10; ++c)
    clients.emplace_back([&, c] {
      for (int r = 0; !stop.load(); ++r) {
        auto a = window(s, "POST", "/api/spaces", R"({"name":"Shared )" + std::to_string(r) + "\"}");
        if (a.status == 201u) {
          std::lock_guard lk(m);
          ++made[r];
          shared_id[r] = kf::str(kf::member(a.json(), "space"), "id");
        } else if (a.status != 409u) {
          ++failures;
        }
        sync.arrive_and_wait();
        if (c == 0) {
          std::string id;
          {
            std::lock_guard lk(m);
            id = shared_id[r];
          }
          if (id.empty() || window(s, "DELETE", "/api/spaces/" + id).status != 200u) ++failures;
          ++rounds;
        }
        sync.arrive_and_wait();
      }
    });
  for (int c = 10; c < 20; ++c)
    clients.emplace_back([&, c] {
      for (int mine = 0; std::chrono::steady_clock::now() < until; ++mine) {
        const std::string name = "C" + std::to_string(c) + "-" + std::to_string(mine);
        auto a = window(s, "POST", "/api/spaces", R"({"name":")" + name + "\"}");
        if (a.status != 201u) {
          ++failures;
          continue;
        }
        const std::string id = kf::str(kf::member(a.json(), "space"), "id");
        if (window(s, "PATCH", "/api/spaces/" + id, R"({"name":")" + name + "x\"}").status != 200u) ++failures;
        auto list = window(s, "GET", "/api/spaces");
        if (list.status != 200u || list.body.find(id) == std::string::npos) ++failures;
        if (window(s, "DELETE", "/api/spaces/" + id).status != 200u) ++failures;
      }
    });
  std::thread reader([&] {
    while (std::chrono::steady_clock::now() < until) {
      const int read = documents_parse(s.home.root());
      if (read < 0) ++unreadable;
      if (read > 2) ++checked;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (auto& t : clients) t.join();
  reader.join();
  // Every wait was still waiting; the window's answer ends them all.
  EXPECT_EQ(woke.load(), 0);
  ASSERT_EQ(window(s, "PUT", "/api/projects/p1/mdx/answers",
                   R"({"path":"docs/plan.mdx","spotId":"goal","value":{"text":"x"},"baseRev":0})")
                .status,
            200u);
  for (auto& t : waits) t.join();
  polling = false;
  poller.join();
  EXPECT_EQ(woke.load(), 200);
  EXPECT_EQ(health_failed.load(), 0);
  // Bound as the answers' own waits are: the 95th percentile to 100 ms and
  // the slowest to a second, or three times a bare service's at the same
  // moments when the machine alone is that slow.
  EXPECT_LT(health.busy(95), health.bound(95, 100, 3)) << health.summary();
  EXPECT_LT(health.busy(100), health.bound(100, 1000, 3)) << health.summary();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_GT(checked.load(), 100) << "the workspace files were not there to read";
  EXPECT_GT(rounds.load(), 5);
  for (int r = 0; r < rounds.load(); ++r) EXPECT_EQ(made[r], 1) << "round " << r;
  EXPECT_EQ(names_of_spaces(window(s, "GET", "/api/spaces").json()), "All");
}

}  // namespace
}  // namespace rez::spaces_routes
