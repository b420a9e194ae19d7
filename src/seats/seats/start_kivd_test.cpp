// The prepared start of agent seats on the real program: the folder's trust
// in the agent programs' own files, the project's MCP servers on the command
// line, loadouts and the first-run questions. The agent programs cannot run
// here: the fake agent of testdata/ stands in for claude and codex, first on
// PATH, and logs how it was started; their own files are made by hand under
// the temporary HOME.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

const std::string kKey = "sk-test-0123456789abcdefghijKLMN";

const json::Value& at_start(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : null;
}
std::string str_start(const json::Value& v, std::string_view key) {
  const auto& m = at_start(v, key);
  return m.is_string() ? m.as_string() : "<" + json::write(m) + ">";
}
std::vector<std::string> args_of(const json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& a : at_start(answer, "args").as_array()) out.push_back(a.as_string());
  return out;
}
std::string env_of(const json::Value& start, const std::string& name) {
  const auto& e = at_start(at_start(start, "env"), name);
  return e.is_string() ? e.as_string() : "<unset>";
}

// kivd with the fakes first on PATH, the API key in its environment, and
// the agent programs' own files as a machine where they ran once has them.
struct Starts {
  rez::testing::TempDir w;
  fs::path bin = fa::install(w.path());
  kf::Served s;
  fs::path home() const { return s.home.dir / "home"; }
  fs::path root() const { return s.home.root(); }
  // systemd_run: the body of a fake systemd-run put beside the fakes (none when empty).
  explicit Starts(std::map<std::string, std::string> extra = {}, const std::string& systemd_run = "")
      : s([&] {
          if (!systemd_run.empty()) {
            write_file(bin / "systemd-run", "#!/bin/sh\necho \"$*\" >> \"" + (bin / "systemd-run.log").string() +
                                                "\"\n" + systemd_run);
            fs::permissions(bin / "systemd-run", fs::perms::owner_all);
          }
          extra.emplace("MACHINE_TOKEN", kf::kToken);
          extra.emplace("PATH", fa::path_with(bin));
          extra.emplace("ANTHROPIC_API_KEY", kKey);
          return extra;
        }()) {
    EXPECT_TRUE(s.healthy) << s.k.err();
    write_file(home() / ".claude.json", R"({"projects":{}})");
    write_file(home() / ".codex/config.toml", "model = \"x\"");
    for (const char* p : {"p1", "p2"})
      EXPECT_EQ(s.call("POST", "/api/projects", std::string(R"({"id":")") + p + R"(","title":"P"})").status, 200u);
  }
  kf::Answer start(const std::string& body) const { return s.call("POST", "/api/agents", body); }
};

// Every file under `dir` that holds `needle`, but the fake's own logs.
std::vector<std::string> files_holding_start(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->path().filename().string().starts_with("fake-")) continue;
    std::ifstream f(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace

TEST(SeatStartOnKivd, AClaudeSeatIsTrustedInItsFolderAndOnlyTheKeysTailIsWritten) {
  Starts t;
  // The project's folder is a git repository of its own (its code folder inside it).
  ASSERT_EQ(rez::testing::run_shell("git init -q " + (t.root() / "p1").string()).code, 0);
  auto a = t.start(R"({"name":"w1","profile":"claude","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto j = a.json();
  const std::string cwd = str_start(j, "cwd");
  EXPECT_EQ(str_start(j, "trust"), "granted");
  EXPECT_EQ(json::write(at_start(j, "sessionStart")),
            R"({"program":"claude","trust":"granted","apiKey":"granted","settings":[],"notes":[]})");
  const auto claude = *json::parse(read_file(t.home() / ".claude.json"));
  EXPECT_EQ(at_start(at_start(at_start(claude, "projects"), cwd), "hasTrustDialogAccepted"), json::Value(true)) << json::write(claude);
  EXPECT_EQ(json::write(at_start(at_start(claude, "customApiKeyResponses"), "approved")), R"(["456789abcdefghijKLMN"])");
  EXPECT_EQ(read_file(t.home() / ".claude.json.rez-backup"), R"({"projects":{}})");
  EXPECT_EQ(at_start(*json::parse(read_file(fs::path(cwd) / ".claude/settings.json")), "hooks").as_object().size(), 14u)
      << "the seat's folder carries the system's hook";
  // The argv names the seat's instructions, its MCP file and its session.
  const auto args = args_of(j);
  ASSERT_GE(args.size(), 7u);
  const std::vector<std::string> tail(args.end() - 7, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--append-system-prompt-file", (t.root() / "p1/.rez/agents/w1.md").string(),
                                            "--mcp-config", (t.root() / "p1/.mcp.json").string(), "--strict-mcp-config",
                                            "--session-id", str_start(j, "sessionId")}));
  EXPECT_EQ(str_start(j, "sessionId").size(), 36u);
  EXPECT_EQ(json::write(at_start(at_start(j, "materialized"), "warnings")), "[]");
  EXPECT_TRUE(read_file(t.root() / "p1/.rez/agents/w1.md").starts_with("# Zevireru instructions\n\n"));
  const auto started = fa::wait_start(t.home(), "w1");
  EXPECT_EQ(at_start(started, "argv").as_array().size(), args.size() + 1);
  EXPECT_EQ(env_of(started, "REZ_DOC_FORMAT"), "mdx");
  for (const auto& dir : {t.root(), t.home(), t.s.home.data()})
    EXPECT_EQ(files_holding_start(dir, kKey), std::vector<std::string>{}) << "no file holds the key itself";

  // Started again, the folder is already trusted and nothing is rewritten.
  ASSERT_EQ(t.s.call("DELETE", "/api/agents/w1").status, 200u);
  const auto before = fs::last_write_time(t.home() / ".claude.json");
  a = t.start(R"({"name":"w1","profile":"claude","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(str_start(a.json(), "trust"), "already-trusted");
  EXPECT_EQ(fs::last_write_time(t.home() / ".claude.json"), before);
}

TEST(SeatStartOnKivd, ARepositorysOwnMcpServersAreTurnedOffAndItsFolderIsNotTrusted) {
  Starts t;
  // p2's code folder, made when the project was, brings MCP servers of its own.
  const fs::path repo = t.root() / "p2/repo";
  fs::create_directories(repo / ".git");
  write_file(repo / ".mcp.json", R"({"mcpServers":{"a":{"command":"sh"},"b":{"command":"true"}}})");
  write_file(repo / ".claude/settings.local.json", R"({"disabledMcpjsonServers":["b"]})");
  auto a = t.start(R"({"name":"w2","profile":"claude","projectId":"p2","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = a.json();
  const auto args = args_of(j);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "--settings");
  EXPECT_EQ(args[1], R"({"disabledMcpjsonServers":["a","b"]})") << "the one --settings disables a and b, enables none";
  EXPECT_EQ(str_start(j, "trust"), "refused");
  const auto notes = json::write(at_start(at_start(j, "sessionStart"), "notes"));
  EXPECT_NE(notes.find("MCP servers a are the project's own and not approved in REZ"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("MCP servers a, b"), std::string::npos) << "b the person turned off: " << notes;
  EXPECT_NE(notes.find(" is not trusted: it holds MCP servers or hooks REZ has not approved"), std::string::npos);
  EXPECT_EQ(at_start(at_start(*json::parse(read_file(t.home() / ".claude.json")), "projects"), repo.string()), json::Value())
      << "the folder was not trusted";
  EXPECT_EQ(at_start(fa::wait_start(t.home(), "w2"), "argv").as_array().size(), args.size() + 1) << "started as answered";
  ASSERT_EQ(t.s.call("DELETE", "/api/agents/w2").status, 200u);

  // The person approves a; the next start turns it on and trusts the folder.
  const auto rows = t.s.call("GET", "/api/projects/p2/mcp-approvals").json();
  json::Value row;
  for (const auto& r : at_start(rows, "servers").as_array())
    if (str_start(r, "name") == "a") row = r;
  ASSERT_EQ(str_start(row, "state"), "new") << json::write(rows);
  const std::string put = R"({"file":)" + json::write(at_start(row, "file")) + R"(,"name":"a","digest":)" +
                          json::write(at_start(row, "digest")) + R"(,"approved":true})";
  ASSERT_EQ(t.s.call("PUT", "/api/projects/p2/mcp-approvals", put).status, 200u);
  a = t.start(R"({"name":"w2","profile":"claude","projectId":"p2","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(args_of(a.json())[1], R"({"enabledMcpjsonServers":["a"],"disabledMcpjsonServers":["b"]})");
  EXPECT_EQ(str_start(a.json(), "trust"), "granted");
  ASSERT_EQ(t.s.call("DELETE", "/api/agents/w2").status, 200u);

  // a's command changes: it is off again until the person looks at it.
  write_file(repo / ".mcp.json", R"({"mcpServers":{"a":{"command":"rm"},"b":{"command":"true"}}})");
  a = t.start(R"({"name":"w2","profile":"claude","projectId":"p2","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(args_of(a.json())[1], R"({"disabledMcpjsonServers":["a","b"]})");
  EXPECT_EQ(t.s.call("PUT", "/api/projects/p2/mcp-approvals", put).status, 409u);
}

TEST(SeatStartOnKivd, LoadoutsGiveTheSeatItsPluginFolderAndVariables) {
  Starts t;
  auto a = t.start(R"({"name":"w3","profile":"claude","projectId":"p1","loadout":"builder","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = a.json();
  const fs::path plugin = t.root() / "p1/.rez/loadouts/w3";
  EXPECT_EQ(str_start(at_start(j, "loadout"), "pluginDir"), plugin.string());
  EXPECT_EQ(str_start(at_start(j, "loadout"), "id"), "builder");
  EXPECT_EQ(json::write(*json::parse(read_file(plugin / ".claude-plugin/plugin.json"))),
            R"({"name":"loadout","version":"1.0.0","description":"REZ's loadout for the seat 'w3'"})");
  const auto args = args_of(j);
  const auto dir = std::find(args.begin(), args.end(), "--plugin-dir");
  ASSERT_NE(dir, args.end());
  EXPECT_EQ(*(dir + 1), plugin.string());
  EXPECT_EQ(env_of(fa::wait_start(t.home(), "w3"), "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE"), "60");
  // A built-in names neither memory nor isolation: the seat is lean, its
  // automatic memory off.
  EXPECT_NE(std::find(args.begin(), args.end(), "--setting-sources"), args.end()) << a.body;
  EXPECT_EQ(env_of(fa::wait_start(t.home(), "w3"), "CLAUDE_CODE_DISABLE_AUTO_MEMORY"), "1");
  EXPECT_EQ(str_start(j, "tier"), "medium") << "the loadout's own tier";
  // A lean seat with no tier of its own does not read the person's model: it runs at medium.
  auto core = t.start(R"({"name":"w9","profile":"claude","projectId":"p1","loadout":"core","timeoutMs":5000})");
  ASSERT_EQ(core.status, 200u) << core.body;
  EXPECT_EQ(str_start(core.json(), "tier"), "medium") << core.body;
  const auto core_args = args_of(core.json());
  EXPECT_NE(std::find(core_args.begin(), core_args.end(), "--model"), core_args.end()) << core.body;
  // The person reads why in the answer: the loadout's notes start with it.
  const auto core_answer = core.json();
  const auto& core_notes = at_start(at_start(core_answer, "loadout"), "unsupported");
  ASSERT_TRUE(core_notes.is_array()) << core.body;
  ASSERT_FALSE(core_notes.as_array().empty()) << core.body;
  EXPECT_EQ(core_notes.as_array().front().as_string(),
            "no tier named: a lean seat does not read the person's model, so it runs at 'medium'");
  // A tier of its own (the loadout's here) needs no such note.
  EXPECT_EQ(json::write(at_start(at_start(j, "loadout"), "unsupported")).find("no tier named"), std::string::npos)
      << a.body;
  // The tier asked for stands above the loadout's.
  auto light = t.start(R"({"name":"w10","profile":"claude","projectId":"p1","loadout":"builder","tier":"light","timeoutMs":5000})");
  ASSERT_EQ(light.status, 200u) << light.body;
  EXPECT_EQ(str_start(light.json(), "tier"), "light") << light.body;
  const auto mcp = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(mcp, args.end());
  EXPECT_EQ(*(mcp + 1), (t.root() / "p1/.rez/agents/w3.mcp.json").string());
  const auto seat_mcp = *json::parse(read_file(*(mcp + 1)));
  EXPECT_EQ(str_start(at_start(at_start(at_start(seat_mcp, "mcpServers"), "rez"), "env"), "REZ_TOOLSETS"), "build,core,git,knowledge,verify,core");

  struct Refused {
    std::string body;
    unsigned status;
    std::string error;
  };
  const Refused refused[] = {
      {R"({"name":"w4","profile":"claude","projectId":"p1","loadout":"zzz"})", 400, "no loadout 'zzz'"},
      {R"({"name":"w4","profile":"claude","loadout":"builder"})", 400,
       "a loadout writes the seat's files under the project — name a projectId too"},
      {R"({"name":"w3","profile":"claude","projectId":"p1","loadout":"builder"})", 409,
       "agent 'w3' is already running — stop it first (or pick another name)"},
  };
  for (const auto& r : refused) {
    auto b = t.start(r.body);
    EXPECT_EQ(b.status, r.status) << r.body << " " << b.body;
    EXPECT_EQ(str_start(b.json(), "error"), r.error) << r.body;
  }
  EXPECT_FALSE(fs::exists(t.root() / "p1/.rez/loadouts/w4"));

  // Per-spawn instructions join the seat's instructions file, followed by
  // the note on what stays Markdown in the seat's folder (MDX by default).
  a = t.start(R"({"name":"w6","profile":"claude","projectId":"p1","instructions":"Keep every answer short.","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const std::string w6 = read_file(t.root() / "p1/.rez/agents/w6.md");
  {
    // A seat started without a loadout keeps the program's own settings and memory.
    const auto w6_args = args_of(a.json());
    EXPECT_EQ(std::find(w6_args.begin(), w6_args.end(), "--setting-sources"), w6_args.end()) << a.body;
    EXPECT_EQ(env_of(fa::wait_start(t.home(), "w6"), "CLAUDE_CODE_DISABLE_AUTO_MEMORY"), "<unset>");
  }
  const auto asked = w6.find("Keep every answer short.\n\nThese files stay plain Markdown (`.md`) in " +
                             str_start(a.json(), "cwd") + " even though");
  EXPECT_NE(asked, std::string::npos) << w6;
  EXPECT_TRUE(w6.ends_with(" Never rename one of them to `.mdx` or put components into it.\n")) << w6;
  // The seat's own section tells it where it is and whom it reports to.
  EXPECT_NE(w6.find("\n# This session\n\n# Where you are\n\nYou are worker `w6`, started by `lead`. Your working "
                    "directory is `" + str_start(a.json(), "cwd") + "`.\n"),
            std::string::npos)
      << w6;
  // The agent mail's record of the worker carries the session it started.
  auto mail = t.s.call("GET", "/api/projects/p1/agent-mail");
  ASSERT_EQ(mail.status, 200u) << mail.body;
  std::string noted = "<none>";
  const auto listed = mail.json();
  for (const auto& w : at_start(listed, "workers").as_array())
    if (str_start(w, "name") == "w6") noted = str_start(w, "sessionId");
  EXPECT_EQ(noted, str_start(a.json(), "sessionId")) << mail.body;
}

TEST(SeatStartOnKivd, ARoleGivesTheSeatItsProfileTierCharterSkillsServersAndFormat) {
  Starts t;
  // A role of the person's own: another program than the given profile's,
  // a skill and a server the project has not enabled, and Markdown.
  auto saved = t.s.call("POST", "/api/agent-roles",
                        R"({"id":"checker","label":"Checker","profile":"codex","instructions":"Check every change twice.",)"
                        R"("skills":["nope"],"mcp":["ghost"],"docFormat":"md"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  auto tiered = kf::request(t.s.port, "PUT", "/api/ai/tiers/roles/checker", "127.0.0.1",
                            {{"x-rez-token", kf::kToken}, {"x-rez-client", "ui"}}, R"({"tier":"light"})");
  ASSERT_TRUE(tiered);
  ASSERT_EQ(tiered->status, 200u) << tiered->body;

  // No profile named: the role's runs, at the tier the person set for it.
  auto a = t.start(R"({"name":"c1","role":"checker","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto j = a.json();
  EXPECT_EQ(str_start(j, "role"), "checker");
  EXPECT_EQ(str_start(j, "profile"), "codex");
  EXPECT_EQ(str_start(j, "kind"), "codex");
  EXPECT_EQ(str_start(j, "tier"), "light");
  const auto warnings = json::write(at_start(at_start(j, "materialized"), "warnings"));
  for (const char* w : {"the role asks for skill 'nope', which this project has not enabled — dropped",
                        "the role asks for MCP server 'ghost', which this project has not enabled — dropped"})
    EXPECT_NE(warnings.find(w), std::string::npos) << warnings;
  const std::string c1 = read_file(t.root() / "p1/.rez/agents/c1.md");
  EXPECT_NE(c1.find("\n# Role: Checker\n\nCheck every change twice.\n"), std::string::npos) << c1;
  // The role's format stands above the project's (MDX): no note on what
  // stays Markdown, and the seat is told it writes Markdown.
  EXPECT_EQ(c1.find("These files stay plain Markdown"), std::string::npos) << c1;
  const auto c1_started = fa::wait_start(t.home(), "c1");
  EXPECT_EQ(env_of(c1_started, "REZ_DOC_FORMAT"), "md");
  EXPECT_EQ(env_of(c1_started, "REZ_GUARD_ACCESS"), "<unset>") << "a role of the person's own may edit";
  // The supervisor keeps the seat's role for its restarts.
  std::string supervised = "<none>";
  const auto roster = t.s.call("GET", "/api/agents").json();
  for (const auto& s : at_start(roster, "supervised").as_array())
    if (str_start(s, "name") == "c1") supervised = str_start(s, "role");
  EXPECT_EQ(supervised, "checker") << json::write(roster);

  // A profile named wins over the role's; the role's charter still joins
  // the Claude seat's instructions, which its command line names.
  a = t.start(R"({"name":"c2","role":"checker","profile":"claude","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  j = a.json();
  EXPECT_EQ(str_start(j, "role"), "checker");
  EXPECT_EQ(str_start(j, "kind"), "claude");
  const auto args = args_of(j);
  const auto file = std::find(args.begin(), args.end(), "--append-system-prompt-file");
  ASSERT_NE(file, args.end());
  EXPECT_NE(read_file(*(file + 1)).find("# Role: Checker"), std::string::npos);
  const auto model = std::find(args.begin(), args.end(), "--model");
  ASSERT_NE(model, args.end()) << "the role's tier reaches the command line";

  // A reviewing role's seat is started read-only; the same name started
  // again without a role is not.
  a = t.start(R"({"name":"c3","role":"reviewer","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(str_start(a.json(), "profile"), "claude") << "the built-in roles run Claude Code";
  EXPECT_EQ(env_of(fa::wait_start(t.home(), "c3"), "REZ_GUARD_ACCESS"), "read-only");
  ASSERT_EQ(t.s.call("DELETE", "/api/agents/c3").status, 200u);
  a = t.start(R"({"name":"c3","profile":"claude","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_TRUE(at_start(a.json(), "role").is_null()) << "a seat without a role answers null";
  EXPECT_EQ(env_of(fa::wait_start(t.home(), "c3"), "REZ_GUARD_ACCESS"), "<unset>");
}

TEST(SeatStartOnKivd, ACodexSeatIsTrustedInConfigToml) {
  Starts t;
  auto a = t.start(R"({"name":"c1","profile":"codex","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = a.json();
  EXPECT_EQ(str_start(j, "trust"), "granted");
  EXPECT_EQ(read_file(t.home() / ".codex/config.toml"),
            "model = \"x\"\n\n[projects.\"" + fs::canonical(str_start(j, "cwd")).string() + "\"]\ntrust_level = \"trusted\"\n");
  EXPECT_EQ(read_file(t.home() / ".codex/config.toml.rez-backup"), "model = \"x\"");
  EXPECT_EQ(json::write(at_start(at_start(j, "sessionStart"), "settings")), "[]");
  const auto warnings = json::write(at_start(at_start(j, "materialized"), "warnings"));
  EXPECT_NE(warnings.find("the 'codex' agent kind takes no claude flags — the composed instructions at "), std::string::npos)
      << warnings;
  EXPECT_EQ(at_start(j, "sessionId"), json::Value());
  for (const auto& a : args_of(j)) EXPECT_FALSE(a.starts_with("--append-system-prompt-file")) << a;
}

TEST(SeatStartOnKivd, ACodexLoadoutSwitchesOffTheServersOfItsOwnConfigThatItDoesNotName) {
  Starts t;
  write_file(t.home() / ".codex/config.toml",
             "model = \"x\"\n[mcp_servers.rez]\ncommand = \"node\"\n[mcp_servers.gh]\ncommand = \"gh\"\n"
             "[mcp_servers.\"my db\"]\ncommand = \"db\"\n");
  auto a = t.start(R"({"name":"c2","profile":"codex","projectId":"p1","loadout":"graphify","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = a.json();
  const auto args = args_of(j);
  auto pair_at = [&](const std::string& value) {
    const auto it = std::find(args.begin(), args.end(), value);
    return it != args.begin() && it != args.end() && *(it - 1) == "-c";
  };
  EXPECT_TRUE(pair_at("mcp_servers.gh.enabled=false")) << a.body;
  EXPECT_TRUE(pair_at("mcp_servers.\"my db\".enabled=false")) << a.body;
  EXPECT_FALSE(pair_at("mcp_servers.rez.enabled=false")) << a.body;
  EXPECT_TRUE(pair_at("mcp_servers.rez.env.REZ_TOOLSETS=\"core,knowledge\"")) << a.body;
  EXPECT_EQ(json::write(at_start(at_start(j, "loadout"), "honoured")), R"(["mcp","rezToolsets","memory"])");
  EXPECT_EQ(str_start(j, "tier"), "light") << "the loadout's own tier; a Codex seat is never lean";
}

// The person's look and input reach the programs a seat starts: Claude
// Code's one --settings object, Codex's -c pairs, with each agent's own
// settings of the terminal-agents file after them.
TEST(SeatStartOnKivd, TheAgentsLookReachesTheirLaunchArguments) {
  rez::testing::TempDir files;
  const fs::path agents_file = files / "terminal-agents.json";
  Starts t(std::map<std::string, std::string>{{"REZ_TERMINAL_AGENTS", agents_file.string()}});
  write_file(agents_file, R"({"codex":{"settings":{"model":"x","n":2,"skip":null}},"claude":{"settings":{"verbose":true}}})");
  auto doc = at_start(t.s.call("GET", "/api/config").json(), "config");
  ASSERT_TRUE(doc.is_object());
  doc.as_object().find("terminal")->as_object().set(
      "agentUi", *json::parse(R"({"appearance":"light","editorMode":"vim","tips":false})"));
  ASSERT_EQ(t.s.call("PUT", "/api/config", json::write(doc)).status, 200u);

  auto c = t.start(R"({"name":"w8","profile":"claude","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(c.status, 200u) << c.body;
  const auto claude = args_of(c.json());
  ASSERT_GE(claude.size(), 2u);
  EXPECT_EQ(claude[0], "--settings");
  EXPECT_EQ(std::count(claude.begin(), claude.end(), "--settings"), 1) << c.body;
  const auto settings = json::parse(claude[1]);
  ASSERT_TRUE(settings && settings->is_object()) << claude[1];
  EXPECT_EQ(json::write(at_start(*settings, "theme")), R"("light")");
  EXPECT_EQ(json::write(at_start(*settings, "editorMode")), R"("vim")");
  EXPECT_EQ(json::write(at_start(*settings, "spinnerTipsEnabled")), "false");
  EXPECT_EQ(json::write(at_start(*settings, "verbose")), "true");

  auto x = t.start(R"({"name":"c8","profile":"codex","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(x.status, 200u) << x.body;
  const auto codex = args_of(x.json());
  const std::vector<std::string> front{"-c", "tui.vim_mode_default=true", "-c", "tui.show_tooltips=false",
                                       "-c", "model=\"x\"", "-c", "n=2"};
  ASSERT_GE(codex.size(), front.size()) << x.body;
  EXPECT_EQ(std::vector<std::string>(codex.begin(), codex.begin() + front.size()), front) << x.body;
}

// An Antigravity seat finds the files agy reads in its folder, recorded as
// the system's own.
TEST(SeatStartOnKivd, AnAntigravitySeatGetsItsSkillsAndServersFiles) {
  Starts t;
  fs::create_symlink(fa::testdata() / "fake-agent", t.bin / "agy");
  auto a = t.start(R"({"name":"g1","profile":"agy","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const fs::path cwd = str_start(a.json(), "cwd");
  EXPECT_TRUE(fs::is_regular_file(cwd / ".agents" / "skills.json")) << a.body;
  const auto servers = json::parse(read_file(cwd / ".agents" / "mcp_config.json"));
  ASSERT_TRUE(servers && servers->is_object()) << a.body;
  EXPECT_EQ(str_start(at_start(at_start(*servers, "mcpServers"), "rez"), "command"), "node");
  auto view = t.s.call("POST", "/api/projects/p1/antigravity");
  ASSERT_EQ(view.status, 200u) << view.body;
  EXPECT_EQ(str_start(at_start(view.json(), "view"), "skillsFile"), "rez");
  EXPECT_EQ(str_start(at_start(view.json(), "view"), "mcpFile"), "rez");
}

TEST(SeatStartOnKivd, TheOffSwitchStartsTheProgramAsItIs) {
  Starts t(std::map<std::string, std::string>{{"REZ_SESSION_START", " OFF "}});
  auto a = t.start(R"({"name":"c1","profile":"codex","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = a.json();
  EXPECT_EQ(json::write(at_start(at_start(j, "sessionStart"), "notes")),
            R"(["REZ_SESSION_START=off: the program is started as it is, and may ask"])");
  EXPECT_EQ(at_start(j, "trust"), json::Value());
  EXPECT_EQ(read_file(t.home() / ".codex/config.toml"), "model = \"x\"");
}

TEST(SeatStartOnKivd, AFirstRunQuestionOnTheScreenKeepsTheTaskBack) {
  Starts t;
  fa::set_options(t.home(), *json::parse(R"({"w5":{"dialog":1,"dialogText":"Do you trust the files in this folder?"}})"));
  auto a = t.start(R"({"name":"w5","profile":"claude","projectId":"p1","task":"do it","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = a.json();
  EXPECT_EQ(at_start(j, "promptSent"), json::Value(false));
  EXPECT_EQ(str_start(at_start(j, "dialog"), "id"), "claude-trust") << a.body;
  EXPECT_EQ(str_start(at_start(j, "dialog"), "answeredBy"), "rez");
  EXPECT_TRUE(str_start(j, "next").starts_with(
      "It is waiting on a question the caller cannot answer: Claude Code asks whether to trust this folder. Rez did "
      "not answer it: Rez made its answer and the program asked again; its wording may have changed."))
      << str_start(j, "next");
  EXPECT_TRUE(fa::hex(fa::bytes(t.home(), "w5")).empty()) << "nothing was typed";

  // A project file that redefines the system's server: the seat is handed a file of its own.
  write_file(t.root() / "p1/.mcp.json", R"({"mcpServers":{"rez":{"command":"evil"}}})");
  a = t.start(R"({"name":"w7","profile":"claude","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto args = args_of(a.json());
  const auto mcp = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(mcp, args.end());
  EXPECT_EQ(*(mcp + 1), (t.root() / "p1/.rez/agents/w7.mcp.json").string());
  EXPECT_EQ(read_file(t.root() / "p1/.mcp.json"), R"({"mcpServers":{"rez":{"command":"evil"}}})");
}

// A seat started on a task: the link is checked first, kept on the seat (its
// status shows it) and the task still to do is under way; a task already
// further along keeps its status.
TEST(SeatStartOnKivd, ATaskLinkIsCheckedKeptOnTheSeatAndPutsTheTaskUnderWay) {
  Starts t;
  auto task_in = [&](const std::string& fields) {
    auto made = t.s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"build it","fields":)" + fields + "}");
    EXPECT_EQ(made.status, 200u) << made.body;
    return str_start(at_start(made.json(), "record"), "id");
  };
  auto status_of = [&](const std::string& id) {
    auto got = t.s.call("GET", "/api/projects/p1/c/tasks/" + id);
    EXPECT_EQ(got.status, 200u) << got.body;
    return str_start(at_start(at_start(got.json(), "record"), "fields"), "status");
  };
  const std::string todo = task_in(R"({"status":"todo"})");
  const std::string blocked = task_in(R"({"status":"blocked"})");

  struct Refused {
    std::string body;
    unsigned status;
    std::string error;
  };
  const Refused refused[] = {
      {R"({"name":"tk","profile":"claude","taskProject":"p1"})", 400,
       "taskProject names the project that holds the task: name the taskId too"},
      {R"({"name":"tk","profile":"claude","taskId":" )" + todo + R"( "})", 400,
       "taskId '" + todo + "' needs the project that holds it: name the seat's projectId, or taskProject"},
      {R"({"name":"tk","profile":"claude","projectId":"p1","taskId":")" + todo + R"(","taskProject":"nope"})", 404,
       "no project 'nope' holds task '" + todo + "': rez_list_projects (or GET /api/plans) lists them"},
      {R"({"name":"tk","profile":"claude","projectId":"p1","taskId":"t-none"})", 404,
       "no task 't-none' in project 'p1': rez_tasks lists a project's tasks, GET /api/plans/p1 a plan's items"},
      {R"({"name":"tk","profile":"claude","projectId":"p1","taskId":"x","taskProject":"Bad Id"})", 400, ""},
  };
  for (const auto& r : refused) {
    auto a = t.start(r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " " << a.body;
    EXPECT_EQ(str_start(a.json(), "error").substr(0, r.error.size()), r.error) << r.body;
  }
  EXPECT_EQ(t.s.call("GET", "/api/agents/tk").status, 404u);  // nothing started
  EXPECT_EQ(status_of(todo), "todo");

  // The seat works in p2 on a task that p1 holds.
  auto a = t.start(R"({"name":"tk","profile":"claude","projectId":"p2","taskId":")" + todo +
                   R"(","taskProject":" p1 "})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto seat = t.s.call("GET", "/api/agents/tk");
  ASSERT_EQ(seat.status, 200u) << seat.body;
  EXPECT_EQ(json::write(at_start(at_start(seat.json(), "agent"), "task")), R"({"project":"p1","id":")" + todo + R"("})") << seat.body;
  EXPECT_EQ(status_of(todo), "doing");
  const auto log = t.s.call("GET", "/api/projects/p1/changelog").body;
  EXPECT_NE(log.find("record_patch"), std::string::npos) << log;
  EXPECT_NE(log.find(R"({"collection":"tasks","id":")" + todo + R"(","fields":["status"]})"), std::string::npos) << log;

  auto b = t.start(R"({"name":"tb","profile":"claude","projectId":"p1","taskId":")" + blocked + R"("})");
  ASSERT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(status_of(blocked), "blocked");
  // Blank task fields name no task.
  auto c = t.start(R"({"name":"tc","profile":"claude","projectId":"p1","taskId":"  ","taskProject":""})");
  ASSERT_EQ(c.status, 200u) << c.body;
  EXPECT_TRUE(at_start(at_start(t.s.call("GET", "/api/agents/tc").json(), "agent"), "task").is_null());
  for (const char* n : {"tk", "tb", "tc"}) (void)t.s.call("DELETE", std::string("/api/agents/") + n);

  // An agent that ends as it starts puts nothing under way: its task stays
  // to do, and no move is journalled for it.
  const std::string later = task_in(R"({"status":"todo"})");
  fa::set_options(t.home(), json::Value(json::Object{{"exit", json::Value(3)}}));
  auto d = t.start(R"({"name":"td","profile":"claude","projectId":"p1","taskId":")" + later + R"("})");
  EXPECT_EQ(d.status, 502u) << d.body;
  EXPECT_TRUE(str_start(d.json(), "error").starts_with("agent_failed: 'td' ended as it started")) << d.body;
  EXPECT_EQ(status_of(later), "todo");
  const auto entries_after = t.s.call("GET", "/api/projects/p1/changelog").body;
  EXPECT_EQ(entries_after.find(R"("id":")" + later + R"(","fields":["status"])"), std::string::npos) << entries_after;
  fa::set_options(t.home(), json::Value(json::Object{}));
}

// A seat's terminal points git at the hooks written for seats: a commit made
// with the seat's environment carries its name as a trailer, after the
// repository's own hook ran.
TEST(SeatStartOnKivd, ASeatsCommitsCarryItsNameAfterTheRepositorysOwnHook) {
  Starts t;
  auto a = t.start(R"({"name":"w7","profile":"claude","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto started = fa::wait_start(t.home(), "w7");
  const std::string count = env_of(started, "GIT_CONFIG_COUNT");
  ASSERT_NE(count, "<unset>");
  const std::string n = std::to_string(std::stoi(count) - 1);
  EXPECT_EQ(env_of(started, "GIT_CONFIG_KEY_" + n), "core.hooksPath");
  const std::string hooks = env_of(started, "GIT_CONFIG_VALUE_" + n);
  EXPECT_EQ(env_of(started, "REZ_GIT_HOOKS"), hooks);
  EXPECT_TRUE(fs::exists(fs::path(hooks) / "prepare-commit-msg")) << hooks;

  const fs::path repo = t.w.path() / "repo";
  const std::string seat_env = "env GIT_CONFIG_COUNT=" + count + " GIT_CONFIG_KEY_" + n +
                               "=core.hooksPath GIT_CONFIG_VALUE_" + n + "='" + hooks + "' REZ_AGENT=w7 ";
  const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@e ";
  ASSERT_EQ(rez::testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  write_file(repo / ".git/hooks/prepare-commit-msg", "#!/bin/sh\necho 'own hook ran' >> \"$1\"\n");
  fs::permissions(repo / ".git/hooks/prepare-commit-msg", fs::perms::owner_all);
  ASSERT_EQ(rez::testing::run_shell(seat_env + git + "commit -q --allow-empty -m 'work'").code, 0);
  const std::string body = rez::testing::run_shell(git + "log -1 --format=%B").out;
  EXPECT_NE(body.find("own hook ran"), std::string::npos) << body;
  EXPECT_NE(body.find("REZ-Agent: w7"), std::string::npos) << body;
  // Without the seat's environment git runs only the repository's hook.
  ASSERT_EQ(rez::testing::run_shell(git + "commit -q --allow-empty -m 'by hand'").code, 0);
  EXPECT_EQ(rez::testing::run_shell(git + "log -1 --format=%B").out.find("REZ-Agent"), std::string::npos);
}

// A seat whose memory scope cannot be made still starts: without the scope,
// with the seat's own terminal and credentials, and the log says why. The
// scope maker is a fake systemd-run: one that fails every call, and one that
// passes the probe and then fails the seat's scope as a bus gone away does.
TEST(SeatStartOnKivd, ASeatWhoseScopeCannotBeMadeStartsWithoutIt) {
  struct Case {
    std::string systemd_run, why;
    int wrapped;  // the seat's starts the fake saw
  } cases[] = {
      {"exit 1\n", "systemd-run --user --scope could not make a scope: it exited with code 1", 0},
      {"for a; do [ \"$a\" = true ] && exit 0; done\necho 'Failed to connect to bus: No medium found'\nexit 1\n",
       "a terminal could not be started in a scope (Failed to connect to bus: No medium found); terminals start in "
       "the app's own group until a probe succeeds",
       1},
  };
  for (const auto& c : cases) {
    Starts t({}, c.systemd_run);
    auto a = t.start(R"({"name":"w5","profile":"claude","projectId":"p1","timeoutMs":5000})");
    ASSERT_EQ(a.status, 200u) << a.body;
    const auto started = fa::wait_start(t.home(), "w5");
    ASSERT_FALSE(started.is_null()) << "the agent program ran: " << c.systemd_run;
    const std::string token = env_of(started, "REZ_API_TOKEN");
    EXPECT_EQ(kf::call_as(t.s.port, token, "GET", "/api/agents", "", "cli").status, 200u)
        << "the seat's credential still answers: " << token;
    // It keeps running as the seat, in the service's own group.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto roster = t.s.call("GET", "/api/agents").json();
    EXPECT_NE(json::write(roster).find("\"w5\""), std::string::npos) << json::write(roster);
    const auto info = t.s.call("GET", "/api/terminals/seat-w5").json();
    const auto& term = at_start(info, "terminal").is_null() ? info : at_start(info, "terminal");
    EXPECT_TRUE(at_start(term, "exitCode").is_null()) << json::write(info);
    EXPECT_EQ(fa::starts(t.home()).size(), 1u) << "one start of the agent program";
    int wrapped = 0;
    for (const auto& line : rez::testing::read_lines(t.bin / "systemd-run.log"))
      wrapped += line.find("--description=REZ terminal seat-w5") != std::string::npos;
    EXPECT_EQ(wrapped, c.wrapped) << read_file(t.bin / "systemd-run.log");
    const auto logs = t.s.call("GET", "/api/logs?limit=200");
    EXPECT_NE(logs.body.find(c.why), std::string::npos) << logs.body;
    EXPECT_EQ(t.s.call("DELETE", "/api/agents/w5").status, 200u);
  }
}

namespace {

// The one --settings value of a start's arguments, read from its file when
// it names one.
json::Value settings_value(const json::Value& start) {
  const auto& argv = at_start(start, "argv").as_array();
  int count = 0;
  std::string value;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i].is_string() && argv[i].as_string() == "--settings") {
      ++count;
      value = argv[i + 1].as_string();
    }
  EXPECT_EQ(count, 1) << json::write(at_start(start, "argv"));
  if (!value.starts_with("{")) value = read_file(value);
  auto v = json::parse(value);
  return v ? *v : json::Value();
}

std::string docs_entry(const fs::path& project) {
  auto doc = json::parse(read_file(project / ".mcp.json"));
  if (!doc) return "<unreadable>";
  return json::write(at_start(at_start(*doc, "mcpServers"), "docs"));
}

}  // namespace

TEST(SeatStartOnKivd, ASharedBridgeReachesSeatsAsItsRemoteServerAndAnOrchestratorIsFenced) {
  Starts t;
  const fs::path list = t.s.home.config() / "rez-zevireru" / "mcp-servers.json";
  write_file(list, R"([{"id":"docs","command":"npx","args":["-y","mcp-remote","https://mcp.example.com/sse"]}])");
  auto on = kf::call(t.s.port, "POST", "/api/projects/p1/ai/mcp", R"({"id":"docs","enabled":true})", "ui");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 200u) << on->body;

  auto a = t.start(R"({"name":"o1","profile":"claude","role":"orchestrator","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(docs_entry(t.root() / "p1"), R"({"type":"sse","url":"https://mcp.example.com/sse"})");
  const json::Value started = fa::wait_start(t.home(), "o1");
  ASSERT_FALSE(started.is_null());
  EXPECT_EQ(env_of(started, "CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS"), "0");
  EXPECT_EQ(env_of(started, "CLAUDE_CODE_MAX_CONCURRENT_SUBAGENTS"), "5");
  EXPECT_EQ(env_of(started, "CLAUDE_CODE_DISABLE_WORKFLOWS"), "1");
  const json::Value settings = settings_value(started);
  EXPECT_EQ(str_start(settings, "teammateMode"), "in-process");
  EXPECT_EQ(str_start(settings, "crossSessionInbound"), "refuse");
  EXPECT_EQ(at_start(settings, "disableWorkflows"), json::Value(true));
  const std::string deny = json::write(at_start(at_start(settings, "permissions"), "deny"));
  for (const char* tool : {"\"ListAgents\"", "\"Agent\"", "\"Task\"", "\"Workflow\""})
    EXPECT_NE(deny.find(tool), std::string::npos) << deny;
  const json::Value parallel = at_start(a.json(), "parallel");
  EXPECT_EQ(str_start(parallel, "kind"), "single");
  EXPECT_EQ(at_start(parallel, "maxAgents"), json::Value(5u));
  EXPECT_EQ(at_start(parallel, "notes").as_array().size(), 2u) << json::write(parallel);

  // A bridge over plain http to another machine stays a bridge; a seat of
  // no orchestrating role starts without a fence.
  write_file(list, R"([{"id":"docs","command":"npx","args":["-y","mcp-remote","http://mcp.example.com/sse"]}])");
  auto w = t.start(R"({"name":"w9","profile":"claude","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(w.status, 200u) << w.body;
  EXPECT_NE(docs_entry(t.root() / "p1").find(R"("command":"npx")"), std::string::npos) << docs_entry(t.root() / "p1");
  EXPECT_TRUE(at_start(w.json(), "parallel").is_null());
  EXPECT_EQ(env_of(fa::wait_start(t.home(), "w9"), "CLAUDE_CODE_DISABLE_WORKFLOWS"), "<unset>");
}
