// Review runs on the real program: a run over one commit of a real
// repository, its reviewer seats started as the fake agent standing in for
// claude (first on PATH), the keys kept in the run file and out of every
// answer, the reports of each seat with its key, a blocker that its
// verifier does not refute, the start's refusals, and a reviewer whose
// program is killed.
#include <signal.h>

#include <map>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "seats/seats/fake_agent.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// Members are initialised in the order they stand here, and that order matters: the fake agent is
// installed inside w, the service then starts with a PATH that leads to it, and the repository
// folder lies in w as well. Destruction runs the other way, so the service object goes before the
// folder that holds its agent program.
struct Reviews {
  rez::testing::TempDir w;
  fs::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}}};
  fs::path repo = w.path() / "repo";
  Reviews() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    fs::create_directories(repo);
    auto r = rez::testing::run_shell("cd '" + repo.string() +
                                     "' && git init -q -b main . && git config user.email t@t && git config user.name t"
                                     " && echo one > a.c && git add . && git commit -qm one && echo two >> a.c &&"
                                     " git commit -qam two");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P"})").status, 200u);
    EXPECT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})").status, 200u);
  }
  // Posts as the named seat: the x-rez-agent header is what caller_seat falls back on when no
  // grant names the caller. The seat is separate from the slot and key in the body, so a test can
  // vary one and keep the others right. A request without an answer gives a default Answer, which
  // spares the caller a check of the optional.
  kf::Answer report(const std::string& run, const std::string& seat, const std::string& body) const {
    auto a = kf::request(s.port, "POST", "/api/projects/p1/review-runs/" + run + "/report", "127.0.0.1",
                         {{"x-rez-token", kf::kToken}, {"x-rez-client", "ui"}, {"x-rez-agent", seat}}, body);
    return a ? *a : kf::Answer{};
  }
  // Reads the run file from disk, because the answers leave the keys out. Read it again once a
  // verifier has been added: a value taken earlier has only the reviewer slots. A file that does
  // not parse gives a null value.
  json::Value stored(const std::string& run) const {
    auto v = json::parse(rez::testing::read_file(s.home.root() / "p1/.rez/review-runs" / (run + ".json")));
    return v ? *v : json::Value();
  }
};

struct Reviews;
bool settled_input(const Reviews& f, const std::string& seat, const std::string& text);

// Slots are taken by position: in the default run 0 is r1, 1 is r2, and 2 is v1 once the verifier
// exists. The at() throws for a slot that is not there yet, so poll for the slot before asking for
// its key.
std::string key_of(const json::Value& stored, std::size_t slot) {
  return kf::str(kf::member(stored, "slots").as_array().at(slot), "key");
}

// Whether the seat read the text within 10 s.
bool settled_input(const Reviews& f, const std::string& seat, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Both sides are turned into hex before the search, so the text is looked for inside whatever
    // else the seat has read, such as the rest of the brief around a key. The input arrives some
    // time after the start, hence the repeated look every 50 ms.
    if (fa::hex(fa::bytes(f.s.home.dir / "home", seat)).find(fa::hex_of(text)) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Two runs over the same change differ in one number, the verifier's confidence that the blocker
// is not real: 0.79 leaves the blocker standing and gives "changes", 0.8 refutes it and gives
// "pass". Together they fix the threshold at 0.8 inclusive, so a change to the comparison or the
// limit fails one of the halves.
TEST(ReviewRunsOnKivd, TwoReviewersAVerifierAndTheVerdict) {
  Reviews f;
  // Each body breaks one rule: an empty list is below the least number of dimensions, 4 is one
  // below the least timeout, and a revision with a semicolon and a space is turned down by name.
  // The sentences are compared whole, so rewording one of them means changing it here too.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"base":"HEAD~1","dimensions":[]})", "a run has 1 to 6 dimensions"},
           {R"({"base":"HEAD~1","timeoutMin":4})", "timeoutMin is 5 to 120"},
           {R"({"base":"main; rm"})", "'main; rm' is not a git revision"}}) {
    auto a = f.s.call("POST", "/api/projects/p1/review-runs", body);
    EXPECT_EQ(a.status, 400u) << body;
    EXPECT_EQ(kf::str(a.json(), "error"), error) << body;
  }
  // With no dimensions in the body the run takes its defaults, which give the two reviewers
  // counted in "why"; the one file is a.c.
  auto started = f.s.call("POST", "/api/projects/p1/review-runs", R"({"base":"HEAD~1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const auto run = kf::member(started.json(), "run");
  const std::string id = kf::str(run, "id");
  EXPECT_EQ(kf::str(run, "state"), "reviewing");
  EXPECT_EQ(kf::str(run, "why"), "2 reviewer(s) review 1 file(s)");
  // The search runs over the raw answer text with the quotes included, so a field of that name is
  // found at whatever depth it is nested, while the same word inside a sentence does not count.
  for (const char* hidden : {"\"key\"", "\"grant\"", "\"client\""})
    EXPECT_EQ(started.body.find(hidden), std::string::npos) << hidden;
  const auto file = f.stored(id);
  EXPECT_EQ(key_of(file, 0).size(), 32u);
  // Both seats run, as the fake agent.
  auto running = f.s.poll("/api/projects/p1/review-runs/" + id, [](const json::Value& v) {
    const auto& slots = kf::member(kf::member(v, "run"), "slots").as_array();
    return slots.size() == 2 && kf::str(slots[0], "state") == "running" && kf::str(slots[1], "state") == "running";
  }, std::chrono::seconds(20));
  ASSERT_EQ(kf::str(kf::member(running, "run"), "state"), "reviewing") << json::write(running);
  const auto seat = fa::wait_start(f.s.home.dir / "home", id + "-r1");
  ASSERT_FALSE(seat.is_null());
  // A read-only Claude seat: the write tools off its command line, and
  // never the machine token in its environment or its MCP file.
  const auto& argv = kf::member(seat, "argv").as_array();
  // The tools are the argument after the flag, so two checks come before it is read: the flag was
  // found, and something follows it. Both are fatal because dereferencing the end iterator would
  // be undefined behaviour.
  auto flag = std::find_if(argv.begin(), argv.end(), [](const json::Value& a) { return a.as_string() == "--disallowedTools"; });
  ASSERT_NE(flag, argv.end());
  ASSERT_NE(flag + 1, argv.end());
  EXPECT_NE((flag + 1)->as_string().find("Edit,MultiEdit,Write,NotebookEdit,"), std::string::npos);
  EXPECT_NE((flag + 1)->as_string().find("mcp__rez__rez_git_commit"), std::string::npos);
  const auto& env = kf::member(seat, "env");
  EXPECT_EQ(kf::str(env, "REZ_GUARD_ACCESS"), "read-only");
  EXPECT_NE(kf::str(env, "REZ_API_TOKEN"), kf::kToken);
  // The seat works in the repository (its own folder, not the service's).
  EXPECT_TRUE(std::filesystem::equivalent(kf::str(seat, "cwd"), f.repo)) << kf::str(seat, "cwd");
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i].as_string() == "--mcp-config")
      EXPECT_EQ(rez::testing::read_file(argv[i + 1].as_string()).find(kf::kToken), std::string::npos);
  // The brief was typed as its first prompt, its key with it.
  EXPECT_TRUE(settled_input(f, id + "-r1", key_of(file, 0)));

  // The seat and the slot are right and only the key is wrong, so the refusal can come from
  // nothing but the key. It does not use the slot up: the next report, with the stored key, is
  // accepted for the same r1.
  auto wrong = f.report(id, id + "-r1", R"({"slot":"r1","key":"0123","findings":[]})");
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(kf::str(wrong.json(), "error"), "the key does not match slot r1: send the key your brief gave you");
  EXPECT_EQ(f.report(id, id + "-r1", R"({"slot":"r1","key":")" + key_of(file, 0) + R"(","findings":[]})").status, 200u);
  // This HIGH finding, with its file, line, proof and 0.9 confidence, is the run's only blocker,
  // and it brings in a third slot for the verifier. The empty list from r1 counts as a full
  // report, so neither reviewer is left outstanding.
  auto r2 = f.report(id, id + "-r2",
                     R"({"slot":"r2","key":")" + key_of(file, 1) +
                         R"(","findings":[{"severity":"HIGH","title":"Two is wrong","file":"a.c","line":2,"detail":"d","proof":"line 2","confidence":0.9}]})");
  ASSERT_EQ(r2.status, 200u) << r2.body;
  auto verifying = f.s.poll("/api/projects/p1/review-runs/" + id, [](const json::Value& v) {
    const auto& slots = kf::member(kf::member(v, "run"), "slots").as_array();
    return slots.size() == 3 && kf::str(slots[2], "state") == "running";
  }, std::chrono::seconds(20));
  ASSERT_EQ(kf::str(kf::member(verifying, "run"), "state"), "verifying") << json::write(verifying);
  // The verifier says the finding is not real, but at 0.79, just short of what a refutation needs.
  // The blocker therefore counts as real and the verdict below reads "1 of 1". Its key is read
  // from the file now, since slot 2 was not there when `file` was loaded.
  auto v1 = f.report(id, id + "-v1",
                     R"({"slot":"v1","key":")" + key_of(f.stored(id), 2) +
                         R"(","verdict":{"isReal":false,"confidence":0.79,"reason":"x"}})");
  ASSERT_EQ(v1.status, 200u) << v1.body;
  auto done = f.s.call("GET", "/api/projects/p1/review-runs/" + id + "?wait=20");
  const auto final_run = kf::member(done.json(), "run");
  EXPECT_EQ(kf::str(final_run, "state"), "done") << done.body;
  EXPECT_EQ(kf::str(final_run, "verdict"), "changes");
  EXPECT_EQ(kf::str(final_run, "why"), "1 of 1 blocker(s) verified real: the change needs work");
  auto listed = f.s.call("GET", "/api/projects/p1/review-runs");
  EXPECT_EQ(kf::str(kf::member(listed.json(), "runs").as_array().at(0), "verdict"), "changes");

  // A second run whose verifier refutes the blocker at 0.8 passes.
  auto again = f.s.call("POST", "/api/projects/p1/review-runs", R"({"base":"HEAD~1"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  const std::string second = kf::str(kf::member(again.json(), "run"), "id");
  for (const char* n : {"-r1", "-r2"}) ASSERT_FALSE(fa::wait_start(f.s.home.dir / "home", second + n).is_null()) << n;
  ASSERT_EQ(f.report(second, second + "-r1", R"({"slot":"r1","key":")" + key_of(f.stored(second), 0) + R"(","findings":[]})")
                .status,
            200u);
  ASSERT_EQ(f.report(second, second + "-r2",
                     R"({"slot":"r2","key":")" + key_of(f.stored(second), 1) +
                         R"(","findings":[{"severity":"HIGH","title":"Two is wrong","file":"a.c","line":2,"detail":"d","proof":"line 2","confidence":0.9}]})")
                .status,
            200u);
  // Here it is enough that the third slot exists: the report needs its key from the run file, and
  // this half does not look at the verifier's seat.
  auto checking = f.s.poll("/api/projects/p1/review-runs/" + second, [](const json::Value& v) {
    return kf::member(kf::member(v, "run"), "slots").as_array().size() == 3;
  }, std::chrono::seconds(20));
  ASSERT_EQ(kf::member(kf::member(checking, "run"), "slots").as_array().size(), 3u) << json::write(checking);
  auto refuted = f.report(second, second + "-v1",
                          R"({"slot":"v1","key":")" + key_of(f.stored(second), 2) +
                              R"(","verdict":{"isReal":false,"confidence":0.8,"reason":"x"}})");
  ASSERT_EQ(refuted.status, 200u) << refuted.body;
  auto passed = f.s.call("GET", "/api/projects/p1/review-runs/" + second + "?wait=20");
  EXPECT_EQ(kf::str(kf::member(passed.json(), "run"), "state"), "done") << passed.body;
  EXPECT_EQ(kf::str(kf::member(passed.json(), "run"), "verdict"), "pass") << passed.body;
}

TEST(ReviewRunsOnKivd, AKilledReviewerDiesAndTheRunIsIncomplete) {
  Reviews f;
  auto started = f.s.call("POST", "/api/projects/p1/review-runs", R"({"base":"HEAD~1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string id = kf::str(kf::member(started.json(), "run"), "id");
  const auto r1 = fa::wait_start(f.s.home.dir / "home", id + "-r1", std::chrono::seconds(20));
  ASSERT_FALSE(r1.is_null());
  // Killed once its start has settled: the seat runs.
  auto running = f.s.poll("/api/projects/p1/review-runs/" + id, [](const json::Value& v) {
    return kf::str(kf::member(kf::member(v, "run"), "slots").as_array().at(0), "state") == "running";
  }, std::chrono::seconds(20));
  ASSERT_EQ(kf::str(kf::member(kf::member(running, "run"), "slots").as_array().at(0), "state"), "running");
  // The other reviewer reports with no findings, so the death of r1 is the one thing that can keep
  // this run from passing.
  ASSERT_EQ(f.report(id, id + "-r2", R"({"slot":"r2","key":")" + key_of(f.stored(id), 1) + R"(","findings":[]})").status,
            200u);
  // The pid comes from the fake agent's own start record, so the signal hits the reviewer's
  // program and not the service. SIGKILL cannot be caught, so the program has no chance to report
  // or tidy up first.
  ASSERT_EQ(::kill(static_cast<pid_t>(kf::num(r1, "pid")), SIGKILL), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto done = f.s.poll("/api/projects/p1/review-runs/" + id, [](const json::Value& v) {
    return kf::str(kf::member(v, "run"), "state") == "done";
  }, std::chrono::seconds(10));
  // The 10 s of the poll only bound the wait. The limit under test is 5 s from the kill, stretched
  // by kTimeScale, so a run that ends correctly but late fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5) * rez::testing::kTimeScale);
  const auto run = kf::member(done, "run");
  EXPECT_EQ(kf::str(kf::member(run, "slots").as_array().at(0), "state"), "died") << json::write(run);
  EXPECT_EQ(kf::str(run, "verdict"), "incomplete");
  EXPECT_TRUE(kf::str(run, "why").starts_with(
      "not every reviewer reported, so the review is incomplete, not passed: reviewer correctness (its seat died"))
      << kf::str(run, "why");
}

// The start is answered with 200 although the profile cannot be used: the program is checked when
// the driver starts the seat, so the refusal lands in the slot's reason and the run ends
// incomplete. The empty start log shows that the check comes before a program is launched.
TEST(ReviewRunsOnKivd, AnotherProgramThanClaudeFailsTheSlotAndStartsNothing) {
  Reviews f;
  auto started = f.s.call("POST", "/api/projects/p1/review-runs",
                          R"({"base":"HEAD~1","profile":"codex","dimensions":[{"id":"d1","role":"reviewer"}]})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string id = kf::str(kf::member(started.json(), "run"), "id");
  auto done = f.s.call("GET", "/api/projects/p1/review-runs/" + id + "?wait=20");
  const auto run = kf::member(done.json(), "run");
  EXPECT_EQ(kf::str(run, "verdict"), "incomplete") << done.body;
  const auto& slot = kf::member(run, "slots").as_array().at(0);
  EXPECT_EQ(kf::str(slot, "state"), "failed");
  EXPECT_EQ(kf::str(slot, "reason"),
            "profile codex runs codex, and a review seat must be read-only, which REZ enforces on Claude seats only: "
            "use a Claude profile");
  EXPECT_TRUE(fa::starts(f.s.home.dir / "home").empty());
}

TEST(ReviewRunsOnKivd, AProfileAskedByAnyoneButThePersonIsHeldToTheConfiguredLevel) {
  Reviews f;
  const std::string body = R"({"base":"HEAD~1","profile":"claude-yolo","dimensions":[{"id":"d1","role":"reviewer"}]})";
  struct Case {
    std::string client, stored;
  } cases[] = {{"", "claude"}, {"cli", "claude"}, {"ui", "claude-yolo"}};
  // The same body is sent under three client names. Without a header and as "cli" the profile
  // claude-yolo is lowered to claude before the run is stored; as "ui" it is kept as asked. The
  // result is read from the run file, which is what the driver works from later.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-rez-token", kf::kToken}};
    if (!c.client.empty()) headers.emplace_back("x-rez-client", c.client);
    auto a = kf::request(f.s.port, "POST", "/api/projects/p1/review-runs", "127.0.0.1", headers, body);
    ASSERT_TRUE(a && a->status == 200u) << c.client << " " << (a ? a->body : "no answer");
    const std::string id = kf::str(kf::member(a->json(), "run"), "id");
    EXPECT_EQ(kf::str(f.stored(id), "profile"), c.stored) << c.client;
  }
}

// Seats of the agent named `seat` that the fake logged starting.
std::size_t starts_of(const fs::path& home, const std::string& seat) {
  std::size_t n = 0;
  for (const auto& st : fa::starts(home))
    if (kf::str(kf::member(st, "env"), "REZ_AGENT") == seat) ++n;
  return n;
}

std::uint16_t healthy_port(const kf::Home& home, const kf::Child& k) { return kf::healthy_port_of(home.data(), k.pid()); }

// The fixture is not used here because the service has to die and start again over the same data.
// The home, arguments and environment are therefore made once and given to two child processes in
// turn.
TEST(ReviewRunsOnKivd, AKilledServiceResumesTheRunWithoutASecondSeatPerSlot) {
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  kf::Home home;
  // Port 0 lets the system pick a free port, so the second service may listen elsewhere and its
  // port is asked for again after the restart.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}};
  const fs::path repo = w.path() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(rez::testing::run_shell("cd '" + repo.string() +
                                    "' && git init -q -b main . && git config user.email t@t && git config user.name t"
                                    " && echo one > a.c && git add . && git commit -qm one && echo two >> a.c &&"
                                    " git commit -qam two").code, 0);
  std::string id;
  {
    kf::Child k(home, args, env);
    const auto port = healthy_port(home, k);
    ASSERT_NE(port, 0);
    ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P"})")->status, 200u);
    ASSERT_EQ(kf::call(port, "POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})")->status, 200u);
    auto started = kf::call(port, "POST", "/api/projects/p1/review-runs", R"({"base":"HEAD~1"})");
    ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
    id = kf::str(kf::member(started->json(), "run"), "id");
    for (const char* n : {"-r1", "-r2"}) ASSERT_FALSE(fa::wait_start(home.dir / "home", id + n, std::chrono::seconds(20)).is_null());
    // The kill should meet a run whose two slots are already stored as running, since that is the
    // state the next service has to make sense of. The loop asks up to 400 times with 50 ms
    // between, about 20 s.
    for (int i = 0; i < 400; ++i) {
      auto a = kf::call(port, "GET", "/api/projects/p1/review-runs/" + id);
      const json::Value read = a->json();  // kept: `slots` points into it
      const auto& slots = kf::member(kf::member(read, "run"), "slots").as_array();
      if (kf::str(slots[0], "state") == "running" && kf::str(slots[1], "state") == "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGKILL gives the service no shutdown, so the second one has only what was already on disk.
    // The expected exit value is 128 plus the signal number, 137 on Linux.
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
  }
  kf::Child again(home, args, env);
  const auto port = healthy_port(home, again);
  ASSERT_NE(port, 0);
  // Reads resume the run: two at once still make one driver.
  std::thread other([&] { (void)kf::call(port, "GET", "/api/projects/p1/review-runs/" + id); });
  auto first = kf::call(port, "GET", "/api/projects/p1/review-runs/" + id);
  // The thread is joined before the next fatal check: ASSERT returns from the test at once, and
  // destroying a thread that is still joinable ends the whole process.
  other.join();
  ASSERT_TRUE(first && first->status == 200);
  auto done = kf::call(port, "GET", "/api/projects/p1/review-runs/" + id + "?wait=20");
  ASSERT_TRUE(done);
  const auto run = kf::member(done->json(), "run");
  EXPECT_EQ(kf::str(run, "state"), "done") << done->body;
  EXPECT_EQ(kf::str(run, "verdict"), "incomplete");
  for (const auto& slot : kf::member(run, "slots").as_array()) EXPECT_EQ(kf::str(slot, "state"), "died") << done->body;
  // The start log lies in the home that both services share, so it covers both lives. A count of 1
  // means the resumed run marked the old seat as died and did not launch a replacement for the
  // slot.
  for (const char* n : {"-r1", "-r2"}) EXPECT_EQ(starts_of(home.dir / "home", id + n), 1u) << n;
}

}  // namespace
