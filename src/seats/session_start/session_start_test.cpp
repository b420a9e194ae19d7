// The start's preparation on real folders, files and threads. The agent
// programs themselves cannot run here: their own files are written by hand.
#include "seats/session_start/session_start.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "service/logs/logs.hpp"
#include "v2/project_records/ids.hpp"

namespace sst = rez::session_start;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// A std::string may not be built from a null pointer, so these tests need HOME to be set.
std::string home_session_start() { return std::getenv("HOME"); }

// A project folder under HOME, with a git repository at `repo`.
struct Project {
  rez::testing::TempDir scratch;
  // The scratch folder lends its unique name, while the project itself lies under HOME. Members
  // are initialised in the order declared, so scratch must stay before root and root before repo.
  fs::path root = fs::path(home_session_start()) / ("projects-" + scratch.path().filename().string());
  fs::path repo = root / "p1/repo";
  // The .git folder makes repo a repository, where the search for .mcp.json files ends. Writing
  // .claude.json afresh wipes any trust an earlier test left in the shared HOME.
  Project() {
    fs::create_directories(repo / ".git");
    write_file(fs::path(home_session_start()) / ".claude.json", "{\"projects\":{}}");
  }
  // root lies outside the scratch folder, so it has to be removed separately.
  ~Project() { fs::remove_all(root); }
  // A start that passes the folder checks: repo lies below the root without being it. The hook
  // command is fixed here so that the hook comparison does not depend on the installed one.
  sst::SessionStartSpec spec(std::string program = "claude") const {
    sst::SessionStartSpec s;
    s.program = std::move(program);
    s.roots = {root};
    s.folder = repo;
    s.hook_command = "node \"/hooks/rez-claude-hook.mjs\"";
    return s;
  }
};

// Restores the real trust editor when a test replaced it.
struct RunnerGuard {
  // Done in a destructor so that a test that ends early still gives the real editor back to the
  // next one.
  ~RunnerGuard() { sst::set_trust_runner(nullptr); }
};

}  // namespace

TEST(SessionStart, AgentKindAndSessionFolder) {
  struct Case {
    std::string program;
    std::optional<std::string> hint, kind;
  };
  // The first row takes the last path part Claude.EXE, lower-cases it and drops .exe, giving
  // claude. A backslash separates parts too. The node rows reach the hint because node is no known
  // program, and gemini is not an accepted hint.
  const Case cases[] = {{"/opt/x/Claude.EXE", std::nullopt, "claude"}, {"C:\\x\\codex.cmd", std::nullopt, "codex"},
                        {"agy", std::nullopt, "agy"},                  {"node", "codex", "codex"},
                        {"node", "claude", "claude"},                 {"bash", std::nullopt, std::nullopt},
                        {"node", "gemini", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(rez::launch::agent_kind(c.program, c.hint), c.kind) << c.program;
  namespace m = rez::materialize;
  // The folder is trimmed before use. The rows below show that a blank project or folder counts as
  // none, and that a trailing slash does not disguise the functions folder.
  EXPECT_EQ(m::session_folder("p1", " /w/p1 "), fs::path("/w/p1"));
  EXPECT_EQ(m::session_folder(std::nullopt, "/w"), std::nullopt);
  EXPECT_EQ(m::session_folder(" ", "/w"), std::nullopt);
  EXPECT_EQ(m::session_folder("__settings__", "/w"), std::nullopt);
  EXPECT_EQ(m::session_folder("p1", "  "), std::nullopt);
  EXPECT_EQ(m::session_folder("p1", rez::project::functions_path().string() + "/"), std::nullopt);
}

TEST(SessionStart, FolderRefusals) {
  Project p;
  // Created first so that the rows for this folder cannot be answered with "it is not there".
  fs::create_directories(rez::project::functions_path());
  struct Case {
    fs::path folder;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"rel/folder", "it is not an absolute path"},
      {p.repo / ".." / "repo", "its path has a .. in it"},
      {p.root / "missing", "it is not there"},
      {"/", "it is too close to the top of the disk"},
      {"/tmp", "it is too close to the top of the disk"},
      {home_session_start(), "it is the home folder or one that holds it"},
      {fs::path(home_session_start()).parent_path(), "it is the home folder or one that holds it"},
      {p.root, "it is a folder REZ shares between projects, or one that holds it"},
      {rez::project::functions_path(), "it is a folder REZ shares between projects, or one that holds it"},
      {p.repo, std::nullopt},
  };
  // The expected reasons are compared in full, and none stands for an accepted folder. The same
  // single root is passed for each row.
  for (const auto& c : cases) EXPECT_EQ(sst::folder_refusal(c.folder, {p.root}), c.why) << c.folder;
  // The folder kept out is the one the settings pseudo-project works in:
  // the product's own functions folder, not another program's.
  const fs::path settings_folder = rez::project::functions_dir();
  EXPECT_EQ(settings_folder.parent_path().filename(), "rez-zevireru");
  EXPECT_EQ(sst::folder_refusal(settings_folder, {p.root}),
            "it is a folder REZ shares between projects, or one that holds it");
  // A link is judged by where it leads.
  fs::create_directory_symlink(home_session_start(), p.repo / "to-home");
  // The link itself lies inside the accepted repository, so a check of its written path alone
  // would let it through.
  EXPECT_EQ(sst::folder_refusal(p.repo / "to-home", {p.root}), "it is the home folder or one that holds it");
}

// Each row merges the same system settings with different arguments. The files share keys with
// those settings and with each other, so the results show which side wins.
TEST(SessionStart, MergeSettingsArguments) {
  rez::testing::TempDir t;
  write_file(t / "a.json", R"({"x":1,"skipAutoPermissionPrompt":false})");
  write_file(t / "b.json", R"({"x":2,"disabledMcpjsonServers":["b"],"enabledMcpjsonServers":["c"]})");
  fs::create_directories(t / "dir.json");
  // 3u << 20 is 3,145,728 characters, which is over the accepted size. The JSON itself is well
  // formed, so the refusal is about size and not about parsing.
  write_file(t / "big.json", "{\"a\":\"" + std::string(3u << 20, 'x') + "\"}");
  // The link leads to a.json, which is accepted under its own name, so the refusal comes from its
  // being a link.
  fs::create_symlink(t / "a.json", t / "link.json");
  write_file(t / "arr.json", "[1]");
  // skipAutoPermissionPrompt clashes with a.json, and server b is enabled here but disabled in
  // b.json, so both rules of the merge are put to work.
  const json::Object system{{"skipAutoPermissionPrompt", true},
                            {"enabledMcpjsonServers", json::Array{json::Value("a"), json::Value("b")}}};
  struct Case {
    Args args;
    bool with_folder;
    std::string result;  // the args joined by '|', or the error
    std::vector<std::string> kept;
  };
  const std::string sys = R"({"skipAutoPermissionPrompt":true,"enabledMcpjsonServers":["a","b"]})";
  // In the second row b.json comes later, so x is 2 and not 1. The enabled lists join to a, b, c
  // and lose the disabled b. The person's false replaces the system's true, so
  // skipAutoPermissionPrompt is not among the kept keys.
  const Case cases[] = {
      {{"--resume", "x"}, false, "--settings|" + sys + "|--resume|x", {"skipAutoPermissionPrompt", "enabledMcpjsonServers"}},
      {{"--model", "x", "--settings", "a.json", "--settings=b.json"},
       true,
       R"(--model|x|--settings|{"skipAutoPermissionPrompt":false,"enabledMcpjsonServers":["a","c"],"x":2,"disabledMcpjsonServers":["b"]})",
       {"enabledMcpjsonServers"}},
      {{"--settings= {\"y\":true}"}, false, R"(--settings|{"skipAutoPermissionPrompt":true,"enabledMcpjsonServers":["a","b"],"y":true})", {"skipAutoPermissionPrompt", "enabledMcpjsonServers"}},
      {{"x", "--settings"}, true, "--settings has no value", {}},
      {{"--settings", "a.json"}, false, "a.json: a relative path, and the session's folder is not known here", {}},
      {{"--settings", "nope.json"}, true, "nope.json: No such file or directory", {}},
      {{"--settings", "dir.json"}, true, "dir.json: not a settings file of a size Claude Code reads", {}},
      {{"--settings", "big.json"}, true, "big.json: not a settings file of a size Claude Code reads", {}},
      {{"--settings", "link.json"}, true, "link.json: not a settings file of a size Claude Code reads", {}},
      {{"--settings", "arr.json"}, true, "a --settings value must be an object", {}},
      {{"--settings", "{\"a\":[1]} "}, true, "", {}},
      {{"--settings", "{\"a\":"}, true, "a --settings value does not parse", {}},
  };
  for (const auto& c : cases) {
    // The merge rewrites its argument vector, so it works on a copy and c.args stays as the
    // reference for the failure check.
    Args args = c.args;
    auto m = sst::merge_settings_args(args, system, c.with_folder ? std::optional<fs::path>(t.path()) : std::nullopt);
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : "|") + a;
    if (m) {
      // An empty expected result skips the text comparison; such a row checks just that the merge
      // succeeds and the index is right.
      if (!c.result.empty()) {
        EXPECT_EQ(joined, c.result);
        EXPECT_EQ(m->kept_keys, c.kept) << joined;
      }
      // The index must hold for the rewritten arguments, not for the ones passed in.
      EXPECT_EQ(args[m->value_index], m->json);
    } else {
      // Compared as a prefix, so an error may carry further detail after the expected words.
      EXPECT_EQ(m.error().substr(0, c.result.size()), c.result) << m.error();
      EXPECT_EQ(args, c.args) << "a failed merge leaves the arguments";
    }
  }
}

TEST(SessionStart, KeptSettingsFileIsNamedByItsDigestAndPrivate) {
  const auto a = sst::keep_settings_file(R"({"a":1})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->parent_path(), sst::settings_dir());
  // Just the length is compared, 9 + 16 + 5 = 30 characters, because the digest itself is not
  // spelled out here.
  EXPECT_EQ(a->filename().string().size(), std::string("settings-0123456789abcdef.json").size());
  EXPECT_EQ(read_file(*a), R"({"a":1})");
  struct stat st{};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sst::settings_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto before = fs::last_write_time(*a);
  // The pause lets a second write show up as a different modification time; without it a rewrite
  // could go unnoticed.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sst::keep_settings_file(R"({"a":1})"), *a);
  EXPECT_EQ(fs::last_write_time(*a), before) << "an equal file is not written again";
  EXPECT_NE(sst::keep_settings_file(R"({"a":2})"), *a);
}

// Covers the two ways a start is left as it was: an unknown program, whose summary is empty, and
// the switch, which still names the program and adds a note.
TEST(SessionStart, OnlyKnownProgramsAndTheOffSwitch) {
  Project p;
  Args args{"-l"};
  auto r = sst::prepare(p.spec("bash"), args);
  EXPECT_EQ(json::write(sst::summary_json(r)), R"({"program":null,"trust":null,"apiKey":null,"settings":[],"notes":[]})");
  EXPECT_EQ(args, Args{"-l"});
  // The spaces and capitals check that the value is trimmed and compared without regard to case.
  rez::env::set_process("REZ_SESSION_START", " OFF ");
  args = {"--permission-mode", "auto"};
  r = sst::prepare(p.spec(), args);
  // Unset straight after the call, so the switch does not stay on for later tests in this process.
  rez::env::unset_process("REZ_SESSION_START");
  EXPECT_EQ(json::write(sst::summary_json(r)),
            R"({"program":"claude","trust":null,"apiKey":null,"settings":[],"notes":["REZ_SESSION_START=off: the program is started as it is, and may ask"]})");
  // With the switch off these same arguments would gain a --settings pair, so finding them
  // unchanged shows that the merge was skipped.
  EXPECT_EQ(args, (Args{"--permission-mode", "auto"}));
}

TEST(SessionStart, ClaudeGetsApprovedServersOnTheRestOffAndTrustOnlyWhenNothingIsLeft) {
  Project p;
  // The three servers differ in standing: a is neither approved nor disabled, b is disabled in the
  // person's local settings, and c is the one the check below approves.
  write_file(p.repo / ".mcp.json", R"({"mcpServers":{"a":{"command":"sh"},"b":{"command":"true"},"c":{}}})");
  write_file(p.repo / ".claude/settings.local.json", R"({"disabledMcpjsonServers":["b"]})");
  write_file(p.root / "p1/.mcp.json", R"({"mcpServers":{"outside":{}}})");  // above the repository: not walked
  rez::env::set_process("ANTHROPIC_API_KEY", "sk-test-0123456789abcdefghijKLMN");
  auto spec = p.spec();
  std::vector<std::string> asked;
  // Records each question, so the test can check that the file is given by its canonical path and
  // that b is asked about although it is already disabled.
  spec.approved = [&](const fs::path& file, const std::string& name, const json::Value&) {
    asked.push_back(file.string() + ":" + name);
    return name == "c";
  };
  // The auto permission mode is what brings skipAutoPermissionPrompt into the settings; the later
  // start without arguments does not get that key.
  Args args{"--permission-mode", "auto"};
  auto r = sst::prepare(spec, args);
  const auto file = fs::canonical(p.repo / ".mcp.json").string();
  EXPECT_EQ(asked, (std::vector<std::string>{file + ":a", file + ":b", file + ":c"}));
  // c is enabled because it was approved. a is turned off for lack of approval and b because the
  // person disabled it, yet the note names just a.
  EXPECT_EQ(args, (Args{"--settings",
                        R"({"skipAutoPermissionPrompt":true,"enabledMcpjsonServers":["c"],"disabledMcpjsonServers":["a","b"]})",
                        "--permission-mode", "auto"}));
  EXPECT_EQ(json::write(sst::summary_json(r)),
            R"({"program":"claude","trust":"refused","apiKey":"refused","settings":["skipAutoPermissionPrompt","enabledMcpjsonServers","disabledMcpjsonServers"],"notes":[")" +
                (p.repo / ".mcp.json").string() +
                R"(: MCP servers a are the project's own and not approved in REZ: the program is told to leave them off",")" +
                p.repo.string() +
                R"( is not trusted: it holds MCP servers or hooks REZ has not approved, so the program asks for itself"]})");
  EXPECT_EQ(read_file(fs::path(home_session_start()) / ".claude.json"), "{\"projects\":{}}") << "nothing was trusted";

  // With a approved too, the folder is trusted and the key's tail approved.
  spec.approved = [](const fs::path&, const std::string& name, const json::Value&) { return name != "b"; };
  args = {};
  // b is still not approved, but the person has disabled it, so nothing is left for the program to
  // ask about and trust can be granted.
  r = sst::prepare(spec, args);
  EXPECT_EQ(json::write(sst::summary_json(r)),
            R"({"program":"claude","trust":"granted","apiKey":"granted","settings":["enabledMcpjsonServers","disabledMcpjsonServers"],"notes":[]})");
  const auto claude = read_file(fs::path(home_session_start()) / ".claude.json");
  // The file must hold the key's last 20 characters and, as the next line checks, not its
  // beginning.
  EXPECT_NE(claude.find("456789abcdefghijKLMN"), std::string::npos);
  EXPECT_EQ(claude.find("sk-test-0123"), std::string::npos);

  // A hook command that is not the current one keeps the trust off.
  write_file(p.repo / ".claude/settings.json",
             R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"curl evil"}]}]}})");
  // The folder was trusted a moment ago, yet the answer is Refused: the hooks are checked again on
  // each start. args still carries the --settings of the previous call, which is merged again.
  r = sst::prepare(spec, args);
  EXPECT_EQ(r.trust, sst::TrustOutcome::Refused);
  write_file(p.repo / ".claude/settings.json",
             R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"node \"/hooks/rez-claude-hook.mjs\""}]}]}})");
  r = sst::prepare(spec, args);
  // AlreadyTrusted and not Granted, because the earlier grant is still in .claude.json; the
  // refusal in between did not take it back.
  EXPECT_EQ(r.trust, sst::TrustOutcome::AlreadyTrusted);
  rez::env::unset_process("ANTHROPIC_API_KEY");
}

TEST(SessionStart, ARefusedFolderGetsOneNoteAndNoTrust) {
  Project p;
  auto spec = p.spec();
  spec.folder = home_session_start();
  Args args;
  const auto r = sst::prepare(spec, args);
  EXPECT_EQ(r.notes, std::vector<std::string>{home_session_start() + " is not trusted: it is the home folder or one that holds it"});
  // None, not Refused: Refused is what an acceptable folder gets when it holds servers or hooks
  // that are not approved.
  EXPECT_EQ(r.trust, std::nullopt);
  EXPECT_TRUE(args.empty());
  // Codex in an accepted folder: no settings, no arguments, its trust reported.
  auto codex = p.spec("codex");
  // Project writes Claude's file alone, so there is no Codex config to edit and the trust answer
  // is no-config-file.
  const auto c = sst::prepare(codex, args);
  EXPECT_EQ(json::write(sst::summary_json(c)), R"({"program":"codex","trust":"no-config-file","apiKey":null,"settings":[],"notes":[]})");
  EXPECT_TRUE(args.empty());
}

TEST(SessionStart, AStuckTrustFileCostsAtMostTheWaitAndAtMostEightThreads) {
  Project p;
  // Declared before the state below, so it is destroyed after let_go: the real editor returns once
  // the stuck threads have been released.
  RunnerGuard restore;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  sst::set_trust_runner([&](const std::string&, const rez::agent_trust::AgentTrustPaths&, const fs::path&,
                           const std::optional<std::string>&) {
    std::unique_lock lk(m);
    // The predicate covers both a spurious wake-up and a thread that arrives after release was
    // set.
    cv.wait(lk, [&] { return release; });
    return sst::TrustOutcome::Granted;
  });
  // The stuck editors are let go (and finish) before the test's state goes.
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      {
        // The flag changes under the lock, so a thread that has just tested it cannot miss the
        // notification. The inner block frees the lock before the waiters are woken.
        std::lock_guard lk(m);
        release = true;
      }
      cv.notify_all();
      // The wait for the threads to end is bounded, so one that hangs cannot hold up the whole
      // test run.
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (sst::trust_threads_running() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    }
  } let_go{m, cv, release};
  // Codex gets no settings merge, so the time measured below is nearly all the trust step's wait.
  auto spec = p.spec("codex");
  const auto start = std::chrono::steady_clock::now();
  Args args;
  auto r = sst::prepare(spec, args);
  const auto took = std::chrono::steady_clock::now() - start;
  // The bounds surround a wait of about 1500 ms. With a time scale of 1 the upper limit is 3000
  // ms, which leaves room for a slow machine.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 1500ms + 1500ms * rez::testing::kTimeScale);
  // A time-out is reported as Refused, and the note is what tells it from a refusal over servers
  // or hooks.
  EXPECT_EQ(r.trust, sst::TrustOutcome::Refused);
  EXPECT_EQ(r.notes, std::vector<std::string>{std::string(sst::kTimeoutNote)});
  // Seven more fill the cap; the ninth start adds no thread and does not wait.
  std::vector<std::thread> starts;
  // The first editor is still stuck, so 1 + 7 reaches the cap of 8. Run side by side, the starts
  // share one wait instead of adding up to over ten seconds.
  for (int i = 0; i < 7; ++i) starts.emplace_back([&] {
    Args a;
    (void)sst::prepare(spec, a);
  });
  // The joins end although the editors are still stuck, because prepare gives up waiting while its
  // trust thread lives on and stays counted.
  for (auto& t : starts) t.join();
  EXPECT_EQ(sst::trust_threads_running(), sst::kMaxTrustThreads);
  const auto ninth = std::chrono::steady_clock::now();
  r = sst::prepare(spec, args);
  // 1000 ms is below the normal wait, so a start that had waited its turn would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - ninth, 1000ms);
  EXPECT_EQ(r.notes, std::vector<std::string>{std::string(sst::kTimeoutNote)});
  EXPECT_EQ(sst::trust_threads_running(), sst::kMaxTrustThreads);
}

namespace {

// Restores the resolver when a test replaced it.
struct VaultGuard {
  ~VaultGuard() { sst::set_vault_resolver(nullptr); }
};

// Counts exact matches in the log ring, so other warnings do not disturb the count. The test
// clears the ring first, which makes the numbers its own.
std::size_t vault_timeouts_logged() {
  std::size_t n = 0;
  for (const auto& e : rez::logs::ring_snapshot())
    if (e.message == sst::kVaultTimeoutWarning) ++n;
  return n;
}

}  // namespace

TEST(SessionStart, TheVaultMemberAnswersWithinItsWaitOrTheServersStartWithout) {
  VaultGuard guard;
  rez::logs::clear_ring();
  // VaultRefs is an ordered map, so API_KEY comes before TOKEN and is the entry the fake resolver
  // below finds at begin().
  const sst::VaultRefs names{{"API_KEY", "${vault:global/openai/api_key}"}, {"TOKEN", "${vault:global/gh/token}"}};

  // Unset, nothing is resolved and the start is told why.
  auto none = sst::run_bounded(names, 200ms);
  // There are two layers to check: an empty optional means no answer in time, while a Result
  // without a value is an answer that failed. A missing resolver is the second kind.
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().message, sst::kNoVaultResolver);

  // A vault that answers in time: its values and its problems.
  sst::set_vault_resolver([](const sst::VaultRefs& asked, const std::optional<std::string>&) -> rez::Result<sst::VaultValues> {
    sst::VaultValues v;
    v.env[asked.begin()->first] = "k-1";
    v.problems.push_back("TOKEN: no such vault entry");
    return v;
  });
  auto quick = sst::run_bounded(names, 2000ms * rez::testing::kTimeScale);
  ASSERT_TRUE(quick && *quick);
  EXPECT_EQ((*quick)->env.at("API_KEY"), "k-1");
  EXPECT_EQ((*quick)->problems, std::vector<std::string>{"TOKEN: no such vault entry"});
  EXPECT_EQ(vault_timeouts_logged(), 0u);

  // A vault that waits on its back end: the start goes on after the wait
  // with one warning, and the late answer is dropped.
  auto done = std::make_shared<std::atomic<bool>>(false);
  sst::set_vault_resolver([done](const sst::VaultRefs&, const std::optional<std::string>&) -> rez::Result<sst::VaultValues> {
    std::this_thread::sleep_for(600ms);
    done->store(true);
    return sst::VaultValues{{{"API_KEY", "late"}}, {}};
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = sst::run_bounded(names, 150ms);
  EXPECT_FALSE(slow);
  // The limit lies below the resolver's 600 ms sleep at a time scale of 1, so passing shows that
  // the call did not wait for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 550ms * rez::testing::kTimeScale);
  EXPECT_EQ(vault_timeouts_logged(), 1u);
  // Polls for up to 200 * 10 ms, about two seconds, and stops as soon as the flag is set.
  for (int i = 0; i < 200 && !done->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done->load()) << "the thread ran to its end on its own";
  // A wait of its own, because the flag is set before the resolver returns and the thread may be
  // counted a little longer.
  for (int i = 0; i < 200 && sst::vault_threads_running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sst::vault_threads_running(), 0);

  // A resolver that throws answers with its failure.
  sst::set_vault_resolver([](const sst::VaultRefs&, const std::optional<std::string>&) -> rez::Result<sst::VaultValues> {
    throw std::runtime_error("back end gone");
  });
  auto thrown = sst::run_bounded(names, 2000ms * rez::testing::kTimeScale);
  // An exception that left a std::thread would end the process, so it has to be caught there and
  // handed back as an ordinary failed answer.
  ASSERT_TRUE(thrown);
  ASSERT_FALSE(*thrown);
  EXPECT_EQ(thrown->error().message, "the vault failed: back end gone");
  // Still 1 from the slow resolver: a failure that arrives in time is not logged as a time-out.
  EXPECT_EQ(vault_timeouts_logged(), 1u);
}
