#include "base/env/env.hpp"
#include "files/agent_cli/status.hpp"

#include <gtest/gtest.h>

#include "base/testing/time_scale.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;
using agent_cli::ProbeEnv;

TEST(InstallSource, ByPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\a\\AppData\\Roaming\\npm\\claude.cmd", "npm"},
      {"C:\\Users\\a\\AppData\\Local\\Microsoft\\WindowsApps\\x.exe", "winget"},
      {"/opt/homebrew/bin/codex", "brew"},  // before the /opt/ rule
      {"/usr/local/bin/gemini", "system"},
      {"/home/a/.bun/bin/opencode", "bun"},
      {"/home/a/.local/share/pnpm/pi", "pnpm"},  // before the .local/share rule
      {"/home/a/.nvm/versions/node/v22/bin/codex", "npm"},
      {"/home/a/.local/bin/claude", "native"},
      {"/snap/bin/x", "snap"},
      {"D:\\tools\\claude.exe", "unknown"},
      {"/opt", "unknown"},  // too short for the system rule
  };
  for (auto [path, want] : cases) EXPECT_EQ(agent_cli::install_source(path), want) << path;
}

TEST(Versions, WordsNumbersAndOrder) {
  using O = std::optional<std::string>;
  const std::pair<const char*, O> words[] = {
      {"claude 2.0.14 (Claude Code)", "2.0.14"}, {"v1.5.0,", "1.5.0"}, {"2.1.0 (Claude Code)\n", "2.1.0"},
      {"codex-cli 0.46.0", "0.46.0"},            {"version x.1 1", O()}, {"no version here", O()},
      {"\u00a02.0\u00a0", "2.0"},  // Unicode white space separates words
  };
  for (auto [out, want] : words) EXPECT_EQ(agent_cli::version_word(out), want) << out;
  using N = std::vector<std::uint64_t>;
  EXPECT_EQ(agent_cli::version_numbers("1.2.3"), (N{1, 2, 3}));
  EXPECT_EQ(agent_cli::version_numbers("2.0.14-beta.1"), (N{2, 0, 14}));
  EXPECT_EQ(agent_cli::version_numbers("v10"), (N{10}));
  EXPECT_EQ(agent_cli::version_numbers("beta"), N{});
  EXPECT_EQ(agent_cli::version_numbers("1..2"), (N{1}));
  EXPECT_TRUE(agent_cli::older_than("1.9.9", "1.10.0"));
  EXPECT_TRUE(agent_cli::older_than("2.0", "2.0.1"));
  EXPECT_FALSE(agent_cli::older_than("2.0.1", "2.0.1"));
  EXPECT_FALSE(agent_cli::older_than("beta", "2.0.1"));
}

// A probe over a table: every program is found at /p/<name> with the
// modification time the test sets; run_version counts its calls.
struct TableProbe {
  std::mutex mu;
  std::map<std::string, std::int64_t> mtimes;  // found programs
  std::atomic<int> runs{0};
  ProbeEnv probe() {
    ProbeEnv p;
    p.search = [this](std::string_view name) {
      std::lock_guard lk(mu);
      agent_cli::ProgramSearch s;
      s.tried = {std::string(name)};
      if (mtimes.count(std::string(name))) s.path = "/p/" + std::string(name);
      else s.searched = {"/a", "/b", "/a"};
      return s;
    };
    p.run_version = [this](const std::string&, const std::vector<std::string>& args) -> std::optional<std::string> {
      ++runs;
      return "tool 3.4.5 (x) " + args.front();
    };
    p.modified_time = [this](const std::string& path) -> std::optional<std::int64_t> {
      std::lock_guard lk(mu);
      auto it = mtimes.find(path.substr(3));
      return it == mtimes.end() ? std::nullopt : std::optional(it->second);
    };
    return p;
  }
};

TEST(AgentStatus, VersionsAreCachedUntilTheProgramChanges) {
  clock::ManualMonotonic mono;
  agent_cli::forget_statuses();
  TableProbe t;
  t.mtimes["claude"] = 1;
  const auto probe = t.probe();
  const auto& claude = *agent_cli::descriptor_by_id("claude");
  auto a = agent_cli::check_agent(probe, claude, true, true);
  EXPECT_EQ(a.version, "3.4.5");
  EXPECT_EQ(a.source, "unknown");
  EXPECT_EQ(t.runs, 1);
  EXPECT_EQ(agent_cli::check_agent(probe, claude, true, true).version, "3.4.5");
  EXPECT_EQ(t.runs, 1);  // from the cache
  t.mtimes["claude"] = 2;  // the file changed
  EXPECT_EQ(agent_cli::check_agent(probe, claude, false, false).version_pending, true);
  EXPECT_EQ(agent_cli::check_agent(probe, claude, true, true).version, "3.4.5");
  EXPECT_EQ(t.runs, 2);

  // A missing program lists each folder and name once.
  auto missing = agent_cli::check_agent(probe, *agent_cli::descriptor_by_id("pi"), true, true);
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.searched, (V{"/a", "/b"}));
  EXPECT_EQ(missing.tried, V{"pi"});
  EXPECT_FALSE(missing.version_pending);

  // Full lists are kept 5 s; recheck searches again.
  const int before = t.runs;
  auto first = agent_cli::statuses(probe, true);
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(t.runs, before + 1);
  mono.advance(4999);
  t.mtimes["codex"] = 1;
  EXPECT_FALSE(agent_cli::statuses(probe, false)[1].found);  // the kept list
  mono.advance(1);
  EXPECT_TRUE(agent_cli::statuses(probe, false)[1].found);
}

// Each entry is checked on a thread of its own; an entry whose check
// crashes there is given the answer of a machine where nothing is
// installed (only its names tried), the others keep their real answers,
// and the list keeps the catalogue's order.
TEST(AgentStatus, AnEntryWhoseCheckCrashedCountsAsNotInstalled) {
  clock::ManualMonotonic mono;
  agent_cli::forget_statuses();
  TableProbe t;
  t.mtimes["codex"] = 1;
  t.mtimes["claude"] = 1;
  auto probe = t.probe();
  std::atomic<int> failed{0};
  auto search = probe.search;
  probe.search = [&, search](std::string_view name) {
    if (name == "codex") {
      ++failed;
      throw std::runtime_error("the search broke on its thread");
    }
    return search(name);
  };
  const auto list = agent_cli::statuses(probe, true);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(failed.load(), 1) << "a crashed check is not run again";
  EXPECT_EQ(list[1].id, "codex");
  EXPECT_FALSE(list[1].found);
  EXPECT_FALSE(list[1].version);
  EXPECT_TRUE(list[1].searched.empty());
  EXPECT_EQ(list[1].tried, (std::vector<std::string>{"codex"}));
  EXPECT_EQ(list[0].id, "claude");
  EXPECT_TRUE(list[0].found) << "the other entries keep their own answers";
}

// An agent moved from one install to another: the next look says the
// source changed, once, and the kept list (which shows the earlier install)
// is not answered again.
TEST(AgentStatus, AChangedInstallSourceIsSaidOnceAndDropsTheKeptList) {
  clock::ManualMonotonic mono;
  agent_cli::forget_statuses();
  std::mutex mu;
  std::string pi_at = "/home/a/.nvm/versions/node/v22.19.0/bin/pi";
  ProbeEnv probe;
  probe.search = [&](std::string_view name) {
    agent_cli::ProgramSearch s;
    std::lock_guard lk(mu);
    if (name == "pi") s.path = pi_at;
    return s;
  };
  probe.run_version = [](const std::string&, const std::vector<std::string>&) { return std::optional<std::string>(); };
  const auto& pi = *agent_cli::descriptor_by_id("pi");
  const auto source_of = [](const std::vector<agent_cli::AgentCliStatus>& l) { return l.back().source; };

  (void)agent_cli::install_source(pi, pi_at);  // what an earlier look saw, if any, is now npm
  const auto npm = agent_cli::install_source(pi, pi_at);
  EXPECT_EQ(npm.source, "npm");
  EXPECT_FALSE(npm.changed);
  EXPECT_EQ(source_of(agent_cli::statuses(probe, true)), "npm");

  {
    std::lock_guard lk(mu);
    pi_at = "/home/a/.local/bin/pi";
  }
  EXPECT_EQ(source_of(agent_cli::statuses(probe, false)), "npm");  // the kept list, 0 s old
  const auto native = agent_cli::install_source(pi, pi_at);
  EXPECT_EQ(native.source, "native");
  EXPECT_TRUE(native.changed);
  EXPECT_EQ(source_of(agent_cli::statuses(probe, false)), "native");  // within 5 s, searched again
  EXPECT_FALSE(agent_cli::install_source(pi, pi_at).changed);
  EXPECT_EQ(agent_cli::install_source(pi, "/opt/homebrew/bin/pi").source, "brew");
  EXPECT_TRUE(agent_cli::install_source(pi, pi_at).changed);  // and back
}

void make_program_status(const fs::path& p, const std::string& body) {
  testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// Fake agent programs (the real ones cannot exist here): a claude that
// answers as the real one does, and an agy that never answers --version.
struct FakeAgents {
  testing::TempDir w;
  fs::path f = w / "f", home = w / "home";
  FakeAgents() {
    make_program_status(f / "claude", "echo '2.1.0 (Claude Code)'");
    make_program_status(f / "agy", "exec /bin/sleep 30");
    make_program_status(home / ".local/bin/codex", "echo 'codex-cli 0.46.0'");
    rez::env::set_process("PATH", f.c_str());
    rez::env::set_process("HOME", home.c_str());
    rez::env::unset_process("NVM_DIR");
  }
};

const agent_cli::AgentCliStatus& by_id(const std::vector<agent_cli::AgentCliStatus>& l, std::string_view id) {
  for (const auto& s : l)
    if (s.id == id) return s;
  throw std::runtime_error("no status");
}

TEST(AgentStatus, RealProgramsOnPathAndInToolFolders) {
  FakeAgents fake;
  agent_cli::forget_statuses();
  const auto t0 = std::chrono::steady_clock::now();
  auto list = agent_cli::statuses(true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  const auto& claude = by_id(list, "claude");
  EXPECT_TRUE(claude.found);
  EXPECT_FALSE(claude.extra);
  EXPECT_EQ(claude.version, "2.1.0");
  const auto& codex = by_id(list, "codex");
  EXPECT_TRUE(codex.extra);
  EXPECT_EQ(codex.source, "native");
  EXPECT_EQ(codex.version, "0.46.0");
  const auto& agy = by_id(list, "antigravity");
  EXPECT_TRUE(agy.found);
  EXPECT_EQ(agy.version, std::nullopt);  // it never answered
  const auto& gemini = by_id(list, "gemini");
  EXPECT_FALSE(gemini.found);
  EXPECT_EQ(gemini.tried, V{"gemini"});
  ASSERT_FALSE(gemini.searched.empty());
  EXPECT_EQ(gemini.searched.front(), fake.f.string());
  for (const auto& d : gemini.searched) EXPECT_EQ(d.find('\\'), std::string::npos) << d;
}

TEST(AgentStatus, QuickStatusesRunNothingAndStartOneBackgroundCheck) {
  FakeAgents fake;
  agent_cli::forget_statuses();
  const auto t0 = std::chrono::steady_clock::now();
  auto quick = agent_cli::quick_statuses();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1) * rez::testing::kTimeScale);
  EXPECT_TRUE(by_id(quick, "antigravity").version_pending);
  EXPECT_TRUE(by_id(quick, "claude").version_pending);
  EXPECT_TRUE(agent_cli::background_check_running());
  (void)agent_cli::quick_statuses();  // a second call starts no second check
  // The background check asks every version (agy's for its whole 5 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (agent_cli::background_check_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(agent_cli::background_check_running());
  auto after = agent_cli::quick_statuses();
  EXPECT_EQ(by_id(after, "claude").version, "2.1.0");
  EXPECT_FALSE(by_id(after, "claude").version_pending);
}

// rezdev answers the quick statuses at once and ends while its background
// check still asks agy (which never answers): the process ends cleanly,
// every time (the check reads nothing that the exit destroys). "At once" is
// against the same program's catalogue, which asks no agent, timed in the
// same run: waiting for agy (its 5 s limit) would be hundreds of times that.
TEST(AgentStatus, QuickThroughRezdevEndsAtOnceAndCleanly) {
  FakeAgents fake;
  const std::string rezdev = "/usr/bin/env PATH=" + fake.f.string() + " HOME=" + fake.home.string() + " " +
                             (testing::bin_dir() / "rezdev").string() + " agents ";
  using Secs = std::chrono::duration<double>;
  auto timed = [](const std::string& cmd, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = testing::run_shell(cmd);
    into.push_back(Secs(std::chrono::steady_clock::now() - t0).count());
    return r;
  };
  std::vector<double> floor, quick;
  for (int i = 0; i < 8; ++i) {
    auto f = timed(rezdev + "catalogue", floor);
    ASSERT_EQ(f.code, 0) << f.err;
    auto r = timed(rezdev + "status --quick", quick);
    ASSERT_EQ(r.code, 0) << r.err;
    auto v = json::parse(r.out);
    ASSERT_TRUE(v && v->is_array()) << r.out;
    EXPECT_TRUE(*v->as_array()[2].find("versionPending")->get_bool());  // agy, found and not asked
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  EXPECT_LT(median(quick), 10 * median(floor)) << "quick " << median(quick) << " s, floor " << median(floor) << " s";
}

// A loopback stand-in for the npm registry: answers /<package>/latest with
// the version of its table (404 otherwise); `asked` lists the paths it was
// asked, each with whether the request named this system as its agent.
struct RegistryStub {
  std::map<std::string, std::string> versions;
  testing::HttpStub http;
  explicit RegistryStub(std::map<std::string, std::string> v)
      : versions(std::move(v)), http([this](const testing::HttpStub::Seen& s) {
          for (const auto& [pkg, ver] : versions)
            if (s.target == "/" + pkg + "/latest")
              return testing::HttpStub::Reply{200, "application/json",
                                              "{\"name\":\"" + pkg + "\",\"version\":\"" + ver + "\"}"};
          return testing::HttpStub::Reply{404, "application/json", "", "Not Found"};
        }) {}
  V asked() const {
    V out;
    for (const auto& s : http.seen())
      out.push_back(s.target + " " + (s.header("user-agent").find("rez-platform") != std::string::npos ? "ua" : "no-ua"));
    return out;
  }
};

TEST(AgentLatest, FetchedOnceFromTheRegistryAndComparedWithWhatIsInstalled) {
  clock::ManualMonotonic mono;
  RegistryStub stub({{"@anthropic-ai/claude-code", "2.2.0"}, {"@openai/codex", "0.46.0"}});
  rez::env::set_process("REZ_NPM_REGISTRY", ("http://127.0.0.1:" + std::to_string(stub.http.port()) + "/").c_str());
  agent_cli::forget_latest();
  const std::map<std::string, std::string> installed{{"claude", "2.1.0"}, {"codex", "0.46.0"}};
  auto l = agent_cli::latest_versions(&agent_cli::fetch_latest, installed);
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(json::to_json(l[0]), R"({"id":"claude","state":"ok","latest":"2.2.0","updateAvailable":true})");
  EXPECT_EQ(json::to_json(l[1]), R"({"id":"codex","state":"ok","latest":"0.46.0","updateAvailable":false})");
  EXPECT_EQ(l[2].state, "none");     // antigravity has no package
  EXPECT_EQ(l[3].state, "unknown");  // the registry has no gemini here
  {
    const V asked = stub.asked();
    EXPECT_EQ(asked.size(), 5u);  // one request per package
    EXPECT_TRUE(std::count(asked.begin(), asked.end(), "/@openai/codex/latest ua"));
  }
  // Known versions stay 6 h; failures are asked again after 10 min.
  mono.advance(10 * 60 * 1000 + 1);
  (void)agent_cli::latest_versions(&agent_cli::fetch_latest, installed);
  EXPECT_EQ(stub.asked().size(), 8u);  // gemini, opencode, pi again
  // A registry that is not there leaves the state unknown.
  rez::env::set_process("REZ_NPM_REGISTRY", "http://127.0.0.1:1");
  EXPECT_EQ(agent_cli::fetch_latest("@openai/codex"), std::nullopt);
}

// A fetch that fails on its thread gives its package no answer; the others
// keep theirs.
TEST(AgentLatest, AFetchThatFailsGivesItsPackageNoAnswer) {
  clock::ManualMonotonic mono;
  agent_cli::forget_latest();
  const auto l = agent_cli::latest_versions(
      [](const std::string& package) -> std::optional<std::string> {
        if (package == "@openai/codex") throw std::runtime_error("the fetch broke");
        return "1.0.0";
      },
      {});
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0].state, "ok");
  EXPECT_EQ(l[1].id, "codex");
  EXPECT_EQ(l[1].state, "unknown");
  agent_cli::forget_latest();
}

// The absent members of the three reply forms are written as null (lists as
// []), and a history line read back needs only agent, kind, command and atMs.
TEST(InstallLog, AbsentMembersAreNullAndOptionalOnRead) {
  agent_cli::AgentCliStatus st;
  st.id = "pi";
  st.program = "pi";
  EXPECT_EQ(json::to_json(st),
            "{\"id\":\"pi\",\"program\":\"pi\",\"found\":false,\"path\":null,\"extra\":false,\"source\":null,"
            "\"version\":null,\"versionPending\":false,\"searched\":[],\"tried\":[],\"wsl\":[]}");
  EXPECT_EQ(json::to_json(agent_cli::AgentLatest{"pi", "unknown", std::nullopt, false}),
            "{\"id\":\"pi\",\"state\":\"unknown\",\"latest\":null,\"updateAvailable\":false}");
  agent_cli::InstallLine line{"pi", "install", "npm i -g pi", std::nullopt, std::nullopt, "1.0", 18446744073709551615u};
  EXPECT_EQ(json::to_json(line),
            "{\"agent\":\"pi\",\"kind\":\"install\",\"command\":\"npm i -g pi\",\"exit\":null,\"before\":null,"
            "\"after\":\"1.0\",\"atMs\":18446744073709551615}");
  EXPECT_EQ(json::read<agent_cli::InstallLine>(json::to_json(line)), line);
  auto bare = json::read<agent_cli::InstallLine>(
      "{\"agent\":\"pi\",\"kind\":\"update\",\"command\":\"pi update\",\"atMs\":7,\"other\":1}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->exit, std::nullopt);
  EXPECT_EQ(bare->before, std::nullopt);
  EXPECT_EQ(bare->after, std::nullopt);
  EXPECT_FALSE(json::read<agent_cli::InstallLine>("{\"agent\":\"pi\",\"kind\":\"update\",\"command\":\"x\"}"));
  EXPECT_EQ(json::to_json(agent_cli::InstallLine{"pi", "install", "x", -2, std::nullopt, std::nullopt, 1}),
            "{\"agent\":\"pi\",\"kind\":\"install\",\"command\":\"x\",\"exit\":-2,\"before\":null,\"after\":null,"
            "\"atMs\":1}");
}

TEST(InstallLog, ReadsTheLinesThatParseAndKeepsTheLast200) {
  testing::TempDir w;
  rez::env::set_process("XDG_DATA_HOME", w.path().c_str());
  testing::write_file(w / "agent-installs.jsonl",
                      "{\"agent\":\"claude\",\"kind\":\"install\",\"command\":\"npm i\",\"exit\":0,\"before\":null,"
                      "\"after\":\"2.1.0\",\"atMs\":5}\r\nnot json\n{\"agent\":\"pi\"}\n");
  auto lines = agent_cli::read_install_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].after, "2.1.0");
  TableProbe t;
  t.mtimes["pi"] = 1;
  for (int i = 0; i < 205; ++i)
    (void)agent_cli::record_install(t.probe(), *agent_cli::descriptor_by_id("pi"), "update", "pi update", i, "1.0");
  lines = agent_cli::read_install_log();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back().exit, 204);
  EXPECT_EQ(lines.back().after, "3.4.5");
  EXPECT_EQ(lines.front().exit, 5);
}

}  // namespace
}  // namespace rez
