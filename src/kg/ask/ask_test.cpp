// The ask registry's rules and the default engine against a fake agent
// program on disk.
#include "base/env/env.hpp"
#include "kg/ask/ask.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "kg/ask/runner.hpp"

namespace {

using namespace rez;
using ask::AskAnswer;
using ask::AskState;
using ask::AskStatus;

TEST(AskRegistry, StartFollowUpAndTheirRefusals) {
  AskState st;
  // A blank question is refused before a job number is taken, so the first accepted start below
  // still gets ask_000001.
  EXPECT_EQ(st.start("p1", "   ", "kg", {}, {}).error().message, "the question is empty \u2014 nothing to ask");
  auto a = st.start("p1", "  where is main?  ", "kg", std::string("code"), {});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->id, "ask_000001");
  EXPECT_EQ(a->turns.at(0).text, "where is main?");
  EXPECT_EQ(a->sessionId.size(), 36u);
  // In the 36-character UUID layout of 8-4-4-4-12, index 14 is the first digit of the third group,
  // which holds the version: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(a->sessionId[14], '4');
  EXPECT_EQ(st.start("p1", "again", "kg", {}, {}).error().message,
            "ask job ask_000001 is already running for this project \u2014 wait for it to finish or poll it");
  // The one-running-job limit is per project, so p2 may start beside p1. Its job is ask_000002,
  // which set_failed uses further down, so the refused second start for p1 took no number.
  auto other = st.start("p2", "side by side", "kg", {}, {});
  ASSERT_TRUE(other);
  EXPECT_EQ(st.follow_up("ask_000001", "more").error().message, "job ask_000001 is still retrieving \u2014 wait for it to finish");
  // Recording references also moves the job from retrieving to asking, which is why the same
  // follow-up is refused with a different word before and after this call.
  st.add_refs("ask_000001", {json::parse(R"({"source":"code","id":"a"})").value(),
                             json::parse(R"({"source":"code","id":"a"})").value(),
                             json::parse(R"({"id":"a"})").value()});
  EXPECT_EQ(st.follow_up("ask_000001", "more").error().message, "job ask_000001 is still asking \u2014 wait for it to finish");
  // The session id in the answer replaces the UUID made at the start, and a follow-up then carries
  // that one, here sess-1.
  st.finish("ask_000001", AskAnswer{"it is in a.rs", std::string("sess-1"), 0.25});
  EXPECT_EQ(st.follow_up("ask_000001", " ").error().message, "the follow-up is empty \u2014 nothing to send");
  auto more = st.follow_up("ask_000001", " and run? ");
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(more->status, AskStatus::Retrieving);
  EXPECT_EQ(more->sessionId, "sess-1");
  st.finish("ask_000001", AskAnswer{"also a.rs", {}, 0.5});
  auto snap = st.session_snapshot("ask_000001");
  ASSERT_TRUE(snap);
  EXPECT_EQ(json::write(json::to_value(*snap)).find("\"shareId\""), std::string::npos);
  // Costs add up over the turns of a job: 0.25 from the first answer and 0.5 from the second give
  // 0.75.
  EXPECT_DOUBLE_EQ(*snap->costUsd, 0.75);
  // Question, answer, follow-up, answer. The two refused follow-ups and the blank one left no turn
  // behind.
  EXPECT_EQ(snap->turns.size(), 4u);
  EXPECT_EQ(snap->refs.size(), 2u);  // the doubled pair once; a ref with no source is its own
  st.set_failed("ask_000002", "boom");
  EXPECT_EQ(st.follow_up("ask_000002", "x").error().message,
            "job ask_000002 ended in an error \u2014 start a new ask instead of continuing it");
  EXPECT_EQ(st.follow_up("ask_999999", "x").error().message,
            "no such ask job: ask_999999 \u2014 jobs live in memory (16 at most) and do not survive a restart");
  EXPECT_FALSE(st.session_snapshot("ask_999999"));
}

TEST(AskRegistry, SixteenKeptJobsAndTheLeastRecentlyUsedFinishedOneGoes) {
  AskState st;
  // Each job needs its own project, since a second start for a project with a running job would be
  // refused for that reason before the limit of 16 was reached.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(st.start("p" + std::to_string(i), "q", "kg", {}, {}));
  EXPECT_EQ(st.start("p99", "q", "kg", {}, {}).error().message,
            "all 16 kept ask jobs are still running \u2014 wait for one to finish");
  // Only finished jobs may be dropped. With jobs 1 and 2 finished and 3 to 16 still running, the
  // next start has exactly two candidates.
  st.finish("ask_000001", AskAnswer{"a", {}, {}});
  st.finish("ask_000002", AskAnswer{"b", {}, {}});
  ASSERT_TRUE(st.session_snapshot("ask_000001"));  // polled: now used after job 2
  auto next = st.start("p99", "q", "kg", {}, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "ask_000018");  // the refused start still counted
  // Job 2 goes although it finished last, because the snapshot taken of job 1 counts as a use.
  // Without that poll job 1 would be the older of the two.
  EXPECT_FALSE(st.session_snapshot("ask_000002"));
  EXPECT_TRUE(st.session_snapshot("ask_000001"));
  // Six digits is the least width, not a limit: a number with seven digits is written whole.
  EXPECT_EQ(ask::job_id(1000000), "ask_1000000");
}

TEST(AskJson, OptionalKeysAreLeftOutAndTheScopeIsKept) {
  AskState st;
  auto j = st.start_scoped("p1", "why?", "self");
  ASSERT_TRUE(j);
  EXPECT_EQ(*j->scope, "self");
  // This clears the scope on the returned copy only, so the JSON check can cover a missing scope.
  // The last line of the test shows that the registry's own job still has it.
  j->scope.reset();
  const std::string text = json::write(json::to_value(*j));
  for (const char* key : {"\"error\"", "\"costUsd\"", "\"lens\"", "\"shareId\"", "\"scope\"", "\"routedTo\"", "\"result\""})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_NE(text.find("\"status\":\"retrieving\""), std::string::npos) << text;
  EXPECT_EQ(*st.session_snapshot(j->id)->scope, "self");
}

TEST(AskPrompt, InstructionChunksAndQuestion) {
  const std::string none = ask::build_prompt("what?", {});
  // A find result of 0 means the prompt begins with the instruction.
  EXPECT_EQ(none.find("Answer the question from the numbered project-context chunks below"), 0u);
  // With no chunks, a fixed sentence stands where they would be, so the prompt says outright that
  // nothing was found.
  EXPECT_NE(none.find("guessing.\n\n(no matching project context was found for this question)\n\nQuestion: what?\n"),
            std::string::npos);
  const std::string two = ask::build_prompt("q", {"alpha", "beta"});
  EXPECT_NE(two.find("[1] alpha\n\n[2] beta\n\nQuestion: q\n"), std::string::npos);
  // A follow-up's chunks are numbered from 1 again and its text closes the
  // prompt as it was sent, without the first turn's instruction; with no
  // chunks the text goes alone.
  const std::string note =
      "Additional context, retrieved for this follow-up (same rules: answer from context, cite chunk numbers, "
      "admit gaps):\n\n";
  EXPECT_EQ(note.size(), 117u);
  EXPECT_EQ(ask::follow_up_prompt("and tests?", {"gamma"}), note + "[1] gamma\n\nand tests?\n");
  EXPECT_EQ(ask::follow_up_prompt("and?", {}), "and?\n");
}

// A fake agent program: logs its arguments, folder and environment, reads
// the prompt, prints an envelope (or fails when FAKE_FAIL is in its folder).
void write_fake(const std::filesystem::path& p, const std::filesystem::path& log) {
  // The script drains stdin before it answers, so the prompt is read in full. Each environment
  // line gets the prefix "env: " so the test can pick those lines out of the log, and every run
  // overwrites the log.
  rez::testing::write_file(p, "#!/bin/sh\n"
                         "{ echo \"argv: $*\"; echo \"cwd: $(pwd)\"; echo \"files: $(ls -A | wc -l)\"; env | sed 's/^/env: /'; } > '" +
                             log.string() +
                             "'\n"
                             "cat > /dev/null\n"
                             "if [ -n \"$ASK_FAKE_FAIL\" ]; then echo 'no luck' >&2; exit 3; fi\n"
                             "printf '{\"type\":\"result\",\"result\":\"the answer\",\"session_id\":\"s-9\",\"total_cost_usd\":0.01}'\n");
  ::chmod(p.c_str(), 0755);
}

TEST(AskEngine, ASealedRunSeesOnlyPathHomeAndLangInAnEmptyFolder) {
  rez::testing::TempDir d;
  write_fake(d / "claude", d / "log");
  // These are set in the test's own process, where a child that simply inherited the environment
  // would pick them up and write them to the log.
  rez::env::set_process("MACHINE_TOKEN", "secret-machine");
  rez::env::set_process("REZ_API_TOKEN", "secret-terminal");
  rez::env::set_process("ANTHROPIC_API_KEY", "secret-key");
  auto engine = ask::default_engine((d / "claude").string(), 20);
  ask::EngineRequest req{{"-p", "--output-format", "json"}, "prompt", true};
  auto a = engine(req);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->text, "the answer");
  EXPECT_EQ(*a->session_id, "s-9");
  const std::string log = rez::testing::read_file(d / "log");
  // "REZ_" stands for the whole prefix, so this also proves that a sealed run is not given
  // REZ_SIDECALL, which only the unsealed branch sets.
  for (const char* secret : {"secret-machine", "secret-terminal", "secret-key", "REZ_"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  // The count includes dot files. The log does not disturb it, as it is written to the test's
  // folder and not to the one the program runs in.
  EXPECT_NE(log.find("files: 0"), std::string::npos) << log;
  EXPECT_NE(log.find("cwd: /"), std::string::npos);
  EXPECT_EQ(log.find("cwd: " + d.path().string()), std::string::npos);
  for (const auto& line : rez::testing::read_lines(d / "log")) {
    if (!line.starts_with("env: ")) continue;
    // The name starts after the five characters of "env: " and ends before the equals sign. For
    // "env: HOME=/x" the sign is at 9, so 9 - 5 = 4 characters are taken, giving HOME.
    const std::string name = line.substr(5, line.find('=') - 5);
    // The engine passes on PATH, HOME and LANG; PWD, SHLVL and _ are allowed because the shell
    // running the script may set them itself.
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "LANG" || name == "PWD" || name == "SHLVL" || name == "_")
        << line;
  }

  // An unsealed run keeps the inherited environment apart from what is removed by name, so here
  // the test checks the two tokens and the added marker, not a closed list of names.
  req.sealed = false;
  ASSERT_TRUE(engine(req));
  const std::string open = rez::testing::read_file(d / "log");
  EXPECT_EQ(open.find("secret-machine"), std::string::npos);
  EXPECT_EQ(open.find("secret-terminal"), std::string::npos);
  EXPECT_NE(open.find("REZ_SIDECALL=1"), std::string::npos);

  // The flag reaches the script only because the request is now unsealed; a sealed run would clear
  // it. It is unset straight after the run so that later runs in this process do not fail too.
  rez::env::set_process("ASK_FAKE_FAIL", "1");
  auto failed = engine(req);
  rez::env::unset_process("ASK_FAKE_FAIL");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("`" + (d / "claude").string() + " -p` failed (exit code: 3) \u2014 stderr: no luck", 0), 0u)
      << failed.error().message;

  // A program that is nowhere: the sentence says how to mend it.
  auto missing = ask::default_engine((d / "no-such-claude").string(), 20)(req);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("could not run `" + (d / "no-such-claude").string() + "`: "))
      << missing.error().message;
  EXPECT_TRUE(missing.error().message.ends_with(". Is Claude Code installed and on this app's PATH?"))
      << missing.error().message;
}

TEST(AskEngine, AProgramThatNeverAnswersIsKilledAndItsStderrTailKept) {
  rez::testing::TempDir d;
  // Two lines on stderr, then a wait far past the limit.
  rez::testing::write_file(d / "claude", "#!/bin/sh\ncat > /dev/null\necho 'waiting for sign-in' >&2\necho 'still waiting' >&2\nexec sleep 60\n");
  ::chmod((d / "claude").c_str(), 0755);
  const auto start = std::chrono::steady_clock::now();
  // The limit is one second against a script that sleeps for 60. Because the script uses exec, the
  // sleep takes over the shell's process instead of running as its child.
  auto a = ask::default_engine((d / "claude").string(), 1)(ask::EngineRequest{{"-p"}, "prompt", false});
  ASSERT_FALSE(a);
  // The two stderr lines come back joined by a space, which keeps the error on one line.
  EXPECT_EQ(a.error().message, "`" + (d / "claude").string() +
                                   " -p` did not answer within 1s and was killed \u2014 stderr: waiting for sign-in still waiting");
  // Before scaling, 30 seconds lies between the 1 second limit and the 60 second sleep, so passing
  // means the engine did not wait for the script to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30) * rez::testing::kTimeScale);
}

TEST(AskRunner, RecordsContextAndAnswerAndContinuesTheSession) {
  rez::testing::TempDir d;
  AskState st;
  std::vector<std::vector<std::string>> seen;
  st.set_engine([&](const ask::EngineRequest& r) -> rez::Result<AskAnswer> {
    seen.push_back(r.args);
    EXPECT_NE(r.prompt.find("[1] fn main"), std::string::npos);
    // The job below is started with a share id, and that is what makes its requests sealed.
    EXPECT_TRUE(r.sealed);
    return AskAnswer{"answer " + std::to_string(seen.size()), std::string("agent-session"), {}};
  });
  // The retriever is set for the whole process, while the engine belongs to one AskState. It
  // therefore has to be cleared at the end of the test.
  ask::set_retriever([](const std::filesystem::path&, const ask::AskJob&, const std::string&,
                        std::uint32_t k) -> rez::Result<std::vector<ask::ContextPiece>> {
    EXPECT_EQ(k, 12u);
    return std::vector<ask::ContextPiece>{{json::parse(R"({"source":"code","id":"symbol:a#main"})").value(), "fn main"}};
  });
  auto job = st.start("p1", "where?", "kg", {}, std::string("sh_00000001"));
  ASSERT_TRUE(job);
  // run_job has finished the turn when it returns, so the snapshot can be read at once without
  // waiting.
  ask::run_job(st, d.path(), *job, 12);
  auto done = st.session_snapshot(job->id);
  EXPECT_EQ(done->status, AskStatus::Done);
  EXPECT_EQ(done->turns.back().text, "answer 1");
  EXPECT_EQ(done->refs.size(), 1u);
  auto more = st.follow_up(job->id, "and then?");
  ASSERT_TRUE(more);
  ask::run_job(st, d.path(), *more, 12);
  // This must be an ASSERT, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at(3), "--session-id");
  EXPECT_EQ(seen[0].at(4), job->sessionId);
  // The first turn opens a session under the job's own UUID; the second resumes the id the engine
  // reported, not that UUID.
  EXPECT_EQ(seen[1].at(3), "--resume");
  EXPECT_EQ(seen[1].at(4), "agent-session");
  // The retriever returned the same reference on both turns, and it is kept once.
  EXPECT_EQ(st.session_snapshot(job->id)->refs.size(), 1u);

  st.set_engine([](const ask::EngineRequest&) -> rez::Result<AskAnswer> {
    return fail("`claude -p` failed (exit code: 1)");
  });
  auto again = st.follow_up(job->id, "third");
  ask::run_job(st, d.path(), *again, 12);
  // The engine's error text is stored on the job unchanged.
  EXPECT_EQ(*st.session_snapshot(job->id)->error, "`claude -p` failed (exit code: 1)");
  ask::set_retriever({});
}

// A retrieval that fails ends the job in error with the retrieval's own
// text, on a first question and on a follow-up alike: no reference is
// recorded and the engine is never asked.
TEST(AskRunner, ARetrievalFailureEndsTheJobWithItsText) {
  rez::testing::TempDir d;
  AskState st;
  int asked = 0;
  st.set_engine([&](const ask::EngineRequest&) -> rez::Result<AskAnswer> {
    ++asked;
    return AskAnswer{"answer", {}, {}};
  });
  bool failing = true;
  ask::set_retriever([&](const std::filesystem::path&, const ask::AskJob&, const std::string&,
                         std::uint32_t) -> rez::Result<std::vector<ask::ContextPiece>> {
    if (failing) return fail("lexical search: database disk image is malformed");
    return std::vector<ask::ContextPiece>{{json::parse(R"({"source":"kg","id":"file:a"})").value(), "a"}};
  });
  auto first = st.start("p1", "where?", "kg", {}, {});
  ASSERT_TRUE(first);
  ask::run_job(st, d.path(), *first, 12);
  auto failed = st.session_snapshot(first->id);
  EXPECT_EQ(failed->status, AskStatus::Error);
  EXPECT_EQ(failed->error.value_or(""), "lexical search: database disk image is malformed");
  EXPECT_TRUE(failed->refs.empty());
  // Only the question is there; a failed turn adds no answer.
  EXPECT_EQ(failed->turns.size(), 1u);
  EXPECT_EQ(asked, 0);

  failing = false;
  // A job that ended in error no longer blocks its project, so p1 may start again.
  auto second = st.start("p1", "where now?", "kg", {}, {});
  ASSERT_TRUE(second) << second.error().message;
  ask::run_job(st, d.path(), *second, 12);
  ASSERT_EQ(st.session_snapshot(second->id)->status, AskStatus::Done);
  EXPECT_EQ(asked, 1);
  failing = true;
  auto more = st.follow_up(second->id, "and then?");
  ASSERT_TRUE(more);
  ask::run_job(st, d.path(), *more, 12);
  auto ended = st.session_snapshot(second->id);
  EXPECT_EQ(ended->status, AskStatus::Error);
  EXPECT_EQ(ended->error.value_or(""), "lexical search: database disk image is malformed");
  // The reference from the good first turn survives the later failure. The turns are question,
  // answer and the follow-up that got no answer.
  EXPECT_EQ(ended->refs.size(), 1u);
  EXPECT_EQ(ended->turns.size(), 3u);
  EXPECT_EQ(asked, 1);
  // The retriever holds a reference to the local flag, so it must not outlive this test.
  ask::set_retriever({});
}

}  // namespace
