// The guards on the real program: a seat's PreToolUse posts answered with
// the guards' deny answer, journaled; a tab and reading commands pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::hooks {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Runs the program with one seat's credentials and a git repository for the commands to act on.
// The repository belongs to no project until a test sets one up. `s` is declared first, so the
// server has been started before the constructor's body reads the hook token and asks for the
// seat's credential.
struct GuardedKivd {
  kf::Served s;
  std::string hook_token, terminal;
  fs::path repo;
  GuardedKivd() {
    auto ep = json::parse(testing::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
    if (ep) hook_token = kf::str(*ep, "token");
    terminal = s.terminal_credential();
    repo = s.home.root() / "r1";
    fs::create_directories(repo);
    launch::Command c;
    c.program = "git";
    c.args = {"init", "-q", repo.string()};
    (void)launch::run(std::move(c), {}, "");
  }
  // Posts a whole event as seat `s1`. Every answer is expected to be status 200, a refusal
  // included, because the decision is in the body. Without an answer the result is a null value,
  // so the caller's own checks fail instead of crashing.
  json::Value post(const std::string& body) const {
    kf::Fields h{{"x-rez-hook-token", hook_token}, {"x-rez-seat", "s1"}, {"x-rez-seat-token", terminal}};
    auto a = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1", h, body);
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return a ? a->json() : json::Value();
  }
  // Asks whether a shell command may run; the test itself does not run it. Without `seat` both
  // seat headers are left out, which makes the post a tab's. `read_only` adds the access header,
  // and an empty `cwd` means the repository.
  json::Value pre(const std::string& command, bool seat = true, bool read_only = false, fs::path cwd = {}) const {
    if (cwd.empty()) cwd = repo;
    kf::Fields h{{"x-rez-hook-token", hook_token}};
    if (seat) {
      h.emplace_back("x-rez-seat", "s1");
      h.emplace_back("x-rez-seat-token", terminal);
    }
    if (read_only) h.emplace_back("x-rez-access", "read-only");
    // The folder and the command go through the JSON writer, so quotes and backslashes in a
    // command cannot break the body.
    const std::string body = R"({"hook_event_name":"PreToolUse","session_id":"a1","cwd":)" +
                             json::write(json::Value(cwd.string())) +
                             R"(,"tool_name":"Bash","tool_input":{"command":)" + json::write(json::Value(command)) + "}}";
    auto a = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1", h, body);
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return a ? a->json() : json::Value();
  }
  // Gives an empty text when the answer holds no refusal, so a test that expects a reason fails on
  // a command that was let through.
  static std::string reason(const json::Value& answer) {
    const json::Value* out = answer.find("hookSpecificOutput");
    const json::Value* r = out ? out->find("permissionDecisionReason") : nullptr;
    return r && r->is_string() ? r->as_string() : std::string();
  }
};

TEST(GuardsOnKivd, SeatsAreRefusedWhatSkipsHooksWritesReadOnlyOrPosesAsTheWindow) {
  GuardedKivd g;
  ASSERT_TRUE(g.s.healthy);
  ASSERT_FALSE(g.terminal.empty());
  const json::Value denied = g.pre("git commit -am x -n");
  EXPECT_EQ(kf::str(kf::member(denied, "hookSpecificOutput"), "permissionDecision"), "deny") << json::write(denied);
  // `rfind` with position 0 can match only at the start, so a result of 0 means the reason begins
  // with this text.
  EXPECT_EQ(GuardedKivd::reason(denied).rfind(
                "REZ no-verify-guard: `git commit -n` is --no-verify: it skips the repository's hooks. Let the hooks run",
                0),
            0u);
  const std::string journal = testing::read_file(g.s.home.config() / "rez-zevireru/guard-journal.jsonl");
  EXPECT_NE(journal.find(R"("action":"refused")"), std::string::npos) << journal;
  // Here the `n` is the message given to `-m`, not the option `-n`, so the commit passes.
  EXPECT_EQ(json::write(g.pre("git commit -mn")), "{}");

  EXPECT_EQ(GuardedKivd::reason(g.pre("ls > notes.txt", true, true)).rfind(
                "REZ read-only-stop: this seat is read-only and it redirects output into notes.txt, so the command is "
                "refused. ",
                0),
            0u);
  // The same kind of redirect passes when its target is under /tmp, outside the checkout.
  EXPECT_EQ(json::write(g.pre("ls > /tmp/x", true, true)), "{}");
  EXPECT_EQ(GuardedKivd::reason(g.pre("curl -H 'X-REZ-Client: ui' http://127.0.0.1:7421/api/guards")).rfind(
                "REZ window-guard: ", 0),
            0u);
  // The same command passes without the seat headers, so this guard is about who asks and not
  // about the command alone.
  EXPECT_EQ(json::write(g.pre("curl -H 'X-REZ-Client: ui' http://127.0.0.1:7421/api/guards", false)), "{}");

  // Nested substitutions past what the reader reads (the route itself takes
  // at most 512 KiB) are answered, not read to the end.
  std::string nested;
  while (nested.size() < 300u * 1024) nested += "\"$(";
  // Each round adds three bytes, so the text ends at 307,200 bytes. Every quote takes a backslash
  // in JSON, which makes about 400 KiB, still under the route's limit; the refusal therefore comes
  // from the guard and not from the route.
  EXPECT_EQ(GuardedKivd::reason(g.pre(nested, true, true)),
            "REZ read-only-stop: this command is too long or too deeply nested to be checked");
  // A seat that may write gets the same text through: being impossible to check is a reason to
  // refuse only for a read-only seat.
  EXPECT_EQ(json::write(g.pre(nested)), "{}");
}

// A read-only seat in a linked worktree: the main checkout counts as the
// checkout too, and archivers, fetchers and awk are judged by what they
// write.
TEST(GuardsOnKivd, AReadOnlySeatInAWorktreeWritesNeitherThereNorInTheMainCheckout) {
  GuardedKivd g;
  ASSERT_TRUE(g.s.healthy);
  // The worktree lies beside the repository, not inside it, so a path check on the current folder
  // alone would miss the main checkout.
  const fs::path wt = g.s.home.root() / "r1-topic";
  // The empty commit gives the new branch something to start from. Name and address are passed on
  // the command line, so the machine's git configuration does not matter.
  const auto made = testing::run_shell("cd '" + g.repo.string() + "' && git -c user.name=t -c user.email=t@t commit -q " +
                                       "--allow-empty -m init && git worktree add -q '" + wt.string() + "' -b topic");
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string main_file = (g.repo / "notes.txt").string();
  const std::string refused = "REZ read-only-stop: this seat is read-only and ";
  EXPECT_EQ(GuardedKivd::reason(g.pre("touch '" + main_file + "'", true, true, wt)),
            refused + "`touch` changes " + main_file +
                ", so the command is refused. Read, test and report; write scratch notes under /tmp if you need them.");
  // Reading the same file passes, and so does changing it from a seat that is not read-only. The
  // refusal above thus needs both the write and the access header.
  EXPECT_EQ(json::write(g.pre("cat '" + main_file + "'", true, true, wt)), "{}");
  EXPECT_EQ(json::write(g.pre("touch '" + main_file + "'", true, false, wt)), "{}");
  // The rows come in pairs that differ in where the output goes. `tar xzf` with `-C /tmp/out`
  // passes, but without it the archive unpacks into the current folder, which is the worktree.
  // `wget -O -` prints to standard output, while plain `wget` saves a file. Listing an archive
  // writes nothing.
  struct Case {
    const char* command;
    const char* reason;  // "" passes
  } cases[] = {
      {"tar tzf /tmp/a.tgz && tar xzf /tmp/a.tgz -C /tmp/out", ""},
      {"tar xzf /tmp/a.tgz", "`tar -x` unpacks into the checkout"},
      {"unzip -l /tmp/a.zip", ""},
      {"unzip /tmp/a.zip", "`unzip` unpacks or packs files in the checkout"},
      {"wget -q -O - http://127.0.0.1:9/x", ""},
      {"wget http://127.0.0.1:9/x", "`wget` writes the file it fetches into the checkout"},
      {"awk '{print $1}' notes.txt", ""},
      {"awk '{print > \"out\"}' notes.txt", "`awk` writes a file or runs a command"},
      {"curl -s http://127.0.0.1:9/x | python3", "python3 runs a script from its input, which cannot be checked before it runs"},
  };
  for (const auto& c : cases) {
    const json::Value a = g.pre(c.command, true, true, wt);
    if (*c.reason == 0)
      EXPECT_EQ(json::write(a), "{}") << c.command;
    else
      EXPECT_EQ(GuardedKivd::reason(a).rfind(refused + c.reason + ", so the command is refused.", 0), 0u)
          << c.command << ": " << json::write(a);
  }
}

// The edit and the stop are tied together by the session id `t1`: the first post records which
// file was edited, the second has the project checked.
TEST(GuardsOnKivd, AStopAfterEditsThatFailTheProjectsTypeCheckSendsTheAgentBackOnce) {
  GuardedKivd g;
  ASSERT_TRUE(g.s.healthy);
  testing::write_file(g.repo / "package.json", "{}");
  testing::write_file(g.repo / "tsconfig.json", "{}");
  testing::write_file(g.repo / "src/a.ts", "let a: number = 'x';\n");
  const fs::path tsc = g.repo / "node_modules/.bin/tsc";
  // The script reports one error in the edited file and one in another file and fails with 2. The
  // expected reason lists only the first, because errors outside this turn's edits are not the
  // agent's to fix.
  testing::write_file(tsc, "#!/bin/sh\n# the secrets of the service stay out of the check\nif [ -n \"$MACHINE_TOKEN$REZ_API_TOKEN\" ]; then echo leaked; fi\necho 'src/a.ts(1,1): error TS2322: x'\necho 'src/other.ts(2,2): error TS1: not this turn'\nexit 2\n");
  // The file is written as plain text, so it needs the execute permission before it can be started
  // as the checker.
  fs::permissions(tsc, fs::perms::owner_all);
  const std::string cwd = json::write(json::Value(g.repo.string()));
  g.post(R"({"hook_event_name":"PostToolUse","session_id":"t1","cwd":)" + cwd +
         R"(,"tool_name":"Write","tool_input":{"file_path":)" + json::write(json::Value((g.repo / "src/a.ts").string())) +
         "}}");
  const std::string stop = R"({"hook_event_name":"Stop","session_id":"t1","cwd":)" + cwd + "}";
  const json::Value first = g.post(stop);
  EXPECT_EQ(kf::str(first, "decision"), "block") << json::write(first);
  EXPECT_EQ(kf::str(first, "reason").rfind(
                "REZ turn-typecheck: the files you edited this turn do not pass the project's own checks. Fix these, "
                "then stop again:\n\n. (format and tsc --noEmit):\n  src/a.ts(1,1): error TS2322: x\n\n(Guard",
                0),
            0u)
      << kf::str(first, "reason");
  // The second stop follows with no edit in between and passes although the errors remain, so an
  // agent that cannot fix them is not held in a loop.
  EXPECT_EQ(json::write(g.post(stop)), "{}");
  const std::string journal = testing::read_file(g.s.home.config() / "rez-zevireru/guard-journal.jsonl");
  EXPECT_NE(journal.find(R"("action":"sent back")"), std::string::npos) << journal;
}

// The hook program gives up on a stop that takes too long and drops its
// request: the check it waits for ends with its whole group, and the next
// stop of the session is checked at once.
TEST(GuardsOnKivd, AStopWhoseRequestIsDroppedEndsItsCheck) {
  GuardedKivd g;
  ASSERT_TRUE(g.s.healthy);
  testing::write_file(g.repo / "package.json", "{}");
  testing::write_file(g.repo / "tsconfig.json", "{}");
  testing::write_file(g.repo / "src/a.ts", "let a: number = 'x';\n");
  // While this file exists the script hangs; deleting it later makes the same script finish at
  // once.
  testing::write_file(g.repo / "slow", "");
  const fs::path pid_file = g.repo / "tsc.pid";
  const fs::path tsc = g.repo / "node_modules/.bin/tsc";
  // The number saved is that of the background `sleep`, not of the shell that waits for it. Ending
  // only the shell would leave the sleep running, so this process shows whether the whole group
  // was ended.
  testing::write_file(tsc, "#!/bin/sh\nif [ -e '" + (g.repo / "slow").string() + "' ]; then sleep 60 & echo $! > '" +
                               pid_file.string() + "'; wait; fi\necho 'src/a.ts(1,1): error TS2322: x'\nexit 2\n");
  fs::permissions(tsc, fs::perms::owner_all);
  const std::string cwd = json::write(json::Value(g.repo.string()));
  const std::string edit = R"({"hook_event_name":"PostToolUse","session_id":"d1","cwd":)" + cwd +
                           R"(,"tool_name":"Write","tool_input":{"file_path":)" +
                           json::write(json::Value((g.repo / "src/a.ts").string())) + "}}";
  const std::string stop = R"({"hook_event_name":"Stop","session_id":"d1","cwd":)" + cwd + "}";
  g.post(edit);

  // A plain socket is used because the request has to be abandoned halfway: the test sends it and
  // closes the connection without reading an answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g.s.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "POST /api/hooks/claude HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "x-rez-hook-token: " + g.hook_token + "\r\nx-rez-seat: s1\r\nx-rez-seat-token: " +
                              g.terminal + "\r\nContent-Length: " + std::to_string(stop.size()) + "\r\n\r\n" + stop;
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Waits up to 20 seconds, 1000 rounds of 20 ms. The shell creates the file before `echo` fills
  // it, so the size is checked too; otherwise an empty text could reach `std::stol`.
  for (int i = 0; i < 1000 && !(fs::exists(pid_file) && fs::file_size(pid_file) > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file)) << "the check started";
  ::close(fd);
  const pid_t sleeper = static_cast<pid_t>(std::stol(testing::read_file(pid_file)));
  bool ended = false;
  // Waits at most 10 seconds, well short of the 60 the sleep would last, so a sleep that simply
  // ran out cannot pass for one that was ended.
  for (int i = 0; i < 500 && !ended; ++i) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(sleeper) + "/stat");
    // The state letter follows the command name, which is in parentheses and may contain one
    // itself, hence the search from the end. In `123 (sleep) S` the last parenthesis is at index
    // 10 and the state at 12. A `Z` counts as ended, because signal 0 still succeeds on a process
    // that has died but was not yet collected by its parent.
    const auto close = stat.rfind(')');
    ended = ::kill(sleeper, 0) != 0 || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "the dropped stop's check was ended with its group";
  // Keeps a failed run from leaving the sleep behind.
  if (!ended) ::kill(sleeper, SIGKILL);

  fs::remove(g.repo / "slow");
  // The edit is posted again so that the next stop has a changed file to check. The block that
  // follows shows that the dropped stop left nothing behind that would hold up or skip the
  // session's next check.
  g.post(edit);
  const json::Value again = g.post(stop);
  EXPECT_EQ(kf::str(again, "decision"), "block") << json::write(again);
}

TEST(GuardsOnKivd, TheCatalogueAndAProjectsSettingsWhichOnlyTheWindowChanges) {
  GuardedKivd g;
  ASSERT_TRUE(g.s.healthy);
  const json::Value listed = g.s.call("GET", "/api/guards").json();
  ASSERT_EQ(kf::member(listed, "guards").as_array().size(), 8u);
  // The last guard in the list is the one that is off until a project opts in, so it has no level.
  const json::Value& fact = kf::member(listed, "guards").as_array()[7];
  EXPECT_EQ(json::write(fact.find("level") ? *fact.find("level") : json::Value()), "null");
  EXPECT_TRUE(kf::member(fact, "optIn").as_bool());

  // The project starts without a repository and the next call gives it the folder. From then on,
  // hook posts from that folder fall under the settings of `p1`.
  ASSERT_EQ(kf::call(g.s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  const std::string folder = json::write(json::Value(g.repo.string()));
  auto meta = g.s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + folder + R"(,"workingDir":)" + folder + "}");
  ASSERT_EQ(meta.status, 200u) << meta.body;
  const json::Value view = g.s.call("GET", "/api/projects/p1/guards").json();
  EXPECT_EQ(json::write(kf::member(kf::member(view, "on"), "tabs")),
            R"(["read-only-stop","window-guard","no-verify-guard","project-rules"])");
  // The input is untidy on purpose. `" Strict "` is stored as `strict`; in `off` the spaces are
  // trimmed, the empty entry and the repeated `stall-watch` are dropped, and the rest is sorted,
  // which leaves two names.
  const std::string patch = R"({"seats":" Strict ","off":["stall-watch"," no-verify-guard ","","stall-watch"]})";
  // The client name `ui` does not help a caller that presents a seat's credential: the credential
  // decides, and the answer is 403.
  EXPECT_EQ(kf::call_as(g.s.port, g.terminal, "PUT", "/api/projects/p1/guards", patch, "ui").status, 403u);
  // Nor a grant, whatever its tool sets and client.
  const std::string grant =
      g.s.grant_token("a1", R"(["agents","build","git","knowledge","orchestration","planning","review","run","verify"])");
  ASSERT_FALSE(grant.empty());
  for (const char* client : {"ui", "mcp"})
    EXPECT_EQ(kf::call_as(g.s.port, grant, "PUT", "/api/projects/p1/guards", patch, client).status, 403u) << client;
  auto put = kf::call(g.s.port, "PUT", "/api/projects/p1/guards", patch, "ui");
  ASSERT_EQ(put->status, 200u) << put->body;
  EXPECT_EQ(json::write(kf::member(put->json(), "settings")), R"({"seats":"strict","off":["no-verify-guard","stall-watch"]})");
  struct Bad {
    const char* body;
    const char* sentence;
  } bad[] = {{R"({"seats":"high"})", "'high' is not a guard level: minimal, standard or strict"},
             {R"({"off":["window-guard"]})", "'window-guard' cannot be turned off: it is the seat's access, not a preference"},
             {R"({"optIn":["config-guard"]})", "'config-guard' cannot be opted into; only fact-gate can"},
             // The first problem in the order given.
             {R"({"off":["window-guard","nope"]})",
              "'window-guard' cannot be turned off: it is the seat's access, not a preference"}};
  // A refused body must not disturb what is stored: the check after this loop still finds the
  // no-verify guard off, as the accepted patch left it.
  for (const auto& b : bad) {
    auto a = kf::call(g.s.port, "PUT", "/api/projects/p1/guards", b.body, "ui");
    EXPECT_EQ(a->status, 400u) << b.body;
    EXPECT_EQ(kf::str(a->json(), "error"), b.sentence);
  }
  // The project's settings are the hook's: the no-verify guard is off here.
  EXPECT_EQ(json::write(g.pre("git commit -am x -n")), "{}");

  // Opting into the fact gate: the first edit of an existing file is sent
  // back once, with the questions; the same edit again goes through.
  testing::write_file(g.repo / "src/b.ts", "export const b = 1;\n");
  const std::string edit = R"({"hook_event_name":"PreToolUse","session_id":"f1","cwd":)" + folder +
                           R"(,"tool_name":"Edit","tool_input":{"file_path":"src/b.ts"}})";
  EXPECT_EQ(json::write(g.post(edit)), "{}") << "off until the project opts in";
  // This body names only `optIn`, and the earlier `off` list survives it: the last check of this
  // test still finds the no-verify guard off for the project.
  ASSERT_EQ(kf::call(g.s.port, "PUT", "/api/projects/p1/guards", R"({"optIn":["fact-gate"]})", "ui")->status, 200u);
  // A new session id makes this the session's first edit of the file. The path is relative, so it
  // is found through `cwd`.
  const std::string edit2 = R"({"hook_event_name":"PreToolUse","session_id":"f2","cwd":)" + folder +
                            R"(,"tool_name":"Edit","tool_input":{"file_path":"src/b.ts"}})";
  EXPECT_EQ(GuardedKivd::reason(g.post(edit2)).rfind("REZ fact-gate: before the first edit of src/b.ts, look and then say", 0),
            0u);
  EXPECT_EQ(json::write(g.post(edit2)), "{}");

  // A worktree of the project's repository outside its folder is the
  // project's once the projects root records it as the project's.
  const fs::path wt = g.s.home.root() / "wt-p1";
  const auto made = testing::run_shell("cd '" + g.repo.string() + "' && git -c user.name=t -c user.email=t@t commit -q " +
                                       "--allow-empty -m init && git worktree add -q '" + wt.string() + "' -b topic");
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(GuardedKivd::reason(g.pre("git commit -am x -n", true, false, wt)).rfind("REZ no-verify-guard: ", 0), 0u)
      << "an unrecorded worktree has no project, so no project's settings";
  // The record is added while the server runs, and the next post already follows it. The command
  // refused just above now passes, because the worktree takes on the settings of `p1`.
  testing::write_file(g.s.home.root() / ".rez-catalog/worktrees.jsonl",
                      R"({"path":)" + json::write(json::Value(wt.string())) +
                          R"(,"project":"p1","createdAt":0,"createdBy":"person"})" + "\n");
  EXPECT_EQ(json::write(g.pre("git commit -am x -n", true, false, wt)), "{}");
}

}  // namespace
}  // namespace rez::hooks
