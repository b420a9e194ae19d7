// The stack routes through the real kivd, with fake flutter, dart, adb and
// npx programs first on PATH (they print a version and log their
// arguments): what each stack brings on this machine, the installs, and the
// refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// A folder of fake programs; each logs its arguments to <name>.log.
struct FakeTools {
  testing::TempDir dir;
  FakeTools() {
    for (const std::string name : {"flutter", "dart", "adb", "npx"}) {
      const fs::path p = dir / name;
      testing::write_file(p, "#!/bin/sh\necho \"$@\" >> '" + (dir / (name + ".log")).string() + "'\necho '" + name +
                                 " 3.0.0'\n");
      ::chmod(p.c_str(), 0755);
    }
  }
  std::string path() const {
    const char* now = std::getenv("PATH");
    return dir.path().string() + ":" + (now ? now : "/usr/bin:/bin");
  }
  // Whether the machine's own PATH has the program.
  static bool machine_has(const std::string& program) {
    return testing::run_shell("command -v '" + program + "' >/dev/null").code == 0;
  }
  bool any_started() const {
    for (const std::string name : {"flutter", "dart", "adb", "npx"})
      if (fs::exists(dir / (name + ".log"))) return true;
    return false;
  }
};

std::string status_error(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

const json::Value* item_of(const json::Value& report, std::string_view kind, std::string_view id) {
  const json::Value& items = member(report, "items");
  if (items.is_array())
    for (const auto& i : items.as_array())
      if (str(i, "kind") == kind && str(i, "id") == id) return &i;
  return nullptr;
}

std::vector<std::string> ids_of(const json::Value& list, std::string_view key = "id") {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& e : list.as_array()) out.push_back(e.is_string() ? e.as_string() : str(e, key));
  return out;
}

TEST(StackRoutesOverHttp, ListAndReportWhatThisMachineHas) {
  FakeTools tools;
  Served svc({{"MACHINE_TOKEN", kToken}, {"PATH", tools.path()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();

  Answer list = svc.call("GET", "/api/spaces/stacks");
  ASSERT_EQ(list.status, 200u) << list.body;
  const json::Value listed = list.json();
  const json::Value& stacks = member(listed, "stacks");
  ASSERT_EQ(ids_of(stacks), (std::vector<std::string>{"flutter", "convex", "supabase"}));
  const json::Value& flutter = stacks.as_array()[0];
  EXPECT_EQ(str(flutter, "brings"), "8 skills, 1 MCP server, 3 project templates, 1 service, 3 flows");
  EXPECT_EQ(str(flutter, "template"), "flutter-stack");
  EXPECT_EQ(json::write(member(flutter, "counts")),
            R"({"skills":8,"mcp":1,"projectTemplates":3,"services":1,"flows":3,"tools":5,"libraries":6})");
  // flutter, dart and adb are the fakes on PATH; docker and supabase are
  // whatever this machine has (a test machine has no supabase).
  std::vector<std::string> flutter_lacks;
  if (!tools.machine_has("docker")) flutter_lacks.push_back("docker");
  flutter_lacks.push_back("supabase");
  EXPECT_EQ(ids_of(member(flutter, "lacks")), flutter_lacks);
  const json::Value& supabase = member(flutter, "lacks").as_array().back();
  EXPECT_EQ(json::write(supabase),
            R"({"id":"supabase","why":"The Supabase command line, for the local backend.","reason":"supabase is not on PATH","optional":true,"link":"https://supabase.com/docs/guides/local-development/cli/getting-started"})");
  std::vector<std::string> convex_lacks;
  for (const std::string t : {"node", "pnpm", "git", "docker"})
    if (!tools.machine_has(t)) convex_lacks.push_back(t);
  EXPECT_EQ(ids_of(member(stacks.as_array()[1], "lacks")), convex_lacks);
  EXPECT_EQ(json::write(member(stacks.as_array()[2], "draft")), "true");

  Answer report = svc.call("GET", "/api/spaces/stacks/flutter");
  ASSERT_EQ(report.status, 200u) << report.body;
  const json::Value r = report.json();
  EXPECT_EQ(str(r, "stackId"), "flutter");
  EXPECT_EQ(json::write(member(r, "applied")), "null");
  EXPECT_EQ(json::write(member(member(r, "update"), "available")), "false");
  EXPECT_EQ(str(r, "template"), "flutter-stack");
  const json::Value* flutter_tool = item_of(r, "tool", "flutter");
  ASSERT_TRUE(flutter_tool) << report.body;
  EXPECT_EQ(str(*flutter_tool, "state"), "ready");
  const json::Value* skill = item_of(r, "skill", "rez-flutter");
  ASSERT_TRUE(skill);
  EXPECT_EQ(str(*skill, "reason"), "not in the skills bank of this machine");
  EXPECT_EQ(str(member(*skill, "fix"), "kind"), "install");
  const json::Value* vendored = item_of(r, "skill", "flutter-add-widget-test");
  ASSERT_TRUE(vendored);
  EXPECT_EQ(str(*vendored, "reason"), "this build of Rez does not carry the skill yet");
  // The flows this build carries are ready.
  const json::Value* flow = item_of(r, "flow", "flutter-release");
  ASSERT_TRUE(flow);
  EXPECT_EQ(str(*flow, "state"), "ready") << json::write(*flow);
  const json::Value& summary = member(r, "summary");
  EXPECT_EQ(num(summary, "ready") + num(summary, "missing") + num(summary, "unavailable"),
            static_cast<std::int64_t>(member(r, "items").as_array().size()));
  EXPECT_FALSE(tools.any_started()) << "a report runs none of the programs it looks for";
}

TEST(StackRoutesOverHttp, InstallsAreIdempotentAndRefusalsSayWhy) {
  FakeTools tools;
  Served svc({{"MACHINE_TOKEN", kToken}, {"PATH", tools.path()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();

  Answer first = svc.call("POST", "/api/spaces/stacks/convex/install");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value a = first.json();
  EXPECT_EQ(ids_of(member(member(a, "installed"), "installed")),
            (std::vector<std::string>{"convex-selfhosted", "convex-auth"}));
  EXPECT_EQ(ids_of(member(member(a, "installed"), "notCarried")),
            (std::vector<std::string>{"convex-expert", "convex-deploy-guard", "convex-migrate"}));
  EXPECT_EQ(json::write(member(a, "typeAdded")), "[]");
  const json::Value* auth = item_of(member(a, "report"), "skill", "convex-auth");
  ASSERT_TRUE(auth);
  EXPECT_EQ(str(*auth, "state"), "ready");
  // The shared bank of a projects root in the workspace layout.
  const fs::path bank = svc.home.root() / "workspace/skills";
  EXPECT_TRUE(fs::exists(bank / "convex-auth/SKILL.md"));
  const fs::path record = bank / ".stacks.json";
  ASSERT_TRUE(fs::exists(record));
  const std::string written = testing::read_file(record);

  Answer second = svc.call("POST", "/api/spaces/stacks/convex/install");
  ASSERT_EQ(second.status, 200u) << second.body;
  const json::Value b = second.json();
  EXPECT_EQ(ids_of(member(member(b, "installed"), "already")),
            (std::vector<std::string>{"convex-selfhosted", "convex-auth"}));
  EXPECT_EQ(json::write(member(b, "typeAdded")), "[]");
  EXPECT_EQ(testing::read_file(record), written);

  struct Refusal {
    std::string method, target, want;
  };
  const std::string all = "404 “All” is not a stack workspace: it has no settings of its own.";
  const std::vector<Refusal> refusals = {
      {"GET", "/api/spaces/stacks/Flutter", "404 no such stack 'Flutter': the stacks are flutter, convex, supabase."},
      {"POST", "/api/spaces/stacks/Flutter/install",
       "404 no such stack 'Flutter': the stacks are flutter, convex, supabase."},
      {"GET", "/api/spaces/stacks/" + std::string(50, 'z'),
       "404 no such stack '" + std::string(40, 'z') + "': the stacks are flutter, convex, supabase."},
      // The literal segment wins over a workspace id.
      {"GET", "/api/spaces/stacks/stacks", "404 no such stack 'stacks': the stacks are flutter, convex, supabase."},
      {"GET", "/api/spaces/all/stack", all},
      {"POST", "/api/spaces/all/stack/install", all},
      {"GET", "/api/spaces/ALL/stack", "404 no such workspace 'ALL'"},
      {"POST", "/api/spaces/sp_nothere/stack/install", "404 no such workspace 'sp_nothere'"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(status_error(svc.call(r.method, r.target)), r.want) << r.method << " " << r.target;
  EXPECT_FALSE(tools.any_started());
}


// A workspace made from a stack's template installs the stack first and
// starts with it recorded as applied; a template without a stack installs
// nothing; a refused create has still installed (the install runs first).
TEST(StackRoutesOverHttp, AWorkspaceMadeFromAStackTemplateInstallsAndRecordsItsStack) {
  FakeTools tools;
  Served svc({{"MACHINE_TOKEN", kToken}, {"PATH", tools.path()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();

  Answer made = svc.call("POST", "/api/spaces", R"({"name":"Backend","templateId":"convex-stack"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const json::Value m = made.json();
  const json::Value& stack = member(m, "stack");
  EXPECT_EQ(str(stack, "stackId"), "convex") << made.body;
  EXPECT_EQ(ids_of(member(member(stack, "installed"), "installed")),
            (std::vector<std::string>{"convex-selfhosted", "convex-auth"}));
  const std::string id = str(member(m, "space"), "id");
  EXPECT_EQ(str(member(m, "space"), "templateId"), "convex-stack");
  EXPECT_NE(str(member(m, "space"), "typeId"), "");

  Answer report = svc.call("GET", "/api/spaces/" + id + "/stack");
  ASSERT_EQ(report.status, 200u) << report.body;
  EXPECT_TRUE(member(member(report.json(), "applied"), "version").is_number()) << report.body;
  EXPECT_EQ(json::write(member(member(report.json(), "update"), "available")), "false");

  Answer plain = svc.call("POST", "/api/spaces", R"({"name":"Agents","templateId":"ai-agents"})");
  ASSERT_EQ(plain.status, 201u) << plain.body;
  EXPECT_FALSE(plain.json().as_object().contains("stack")) << plain.body;

  Answer taken = svc.call("POST", "/api/spaces", R"({"name":"backend","templateId":"convex-stack"})");
  EXPECT_EQ(taken.status, 409u) << taken.body;
  const fs::path record = svc.home.root() / "workspace/skills/.stacks.json";
  ASSERT_TRUE(fs::exists(record));
  const std::string recorded = testing::read_file(record);
  EXPECT_NE(recorded.find(id), std::string::npos) << recorded;
  EXPECT_FALSE(tools.any_started());
}

}  // namespace
}  // namespace rez
