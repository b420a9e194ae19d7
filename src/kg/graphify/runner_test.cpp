// The Graphify runner against a fake graphify (python3) in a real venv
// layout: the allow-list, the cleared environment, the two streams, the
// tail, cancel and the time limit with grandchildren; and the fingerprint.
#include "kg/graphify/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "kg/graphify/fingerprint.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez::graphify;
using rez::testing::read_file;
using rez::testing::TempDir;
using rez::testing::write_file;

// Logs argv, cwd and environment to $FAKE_LOG, then acts on its first word.
constexpr const char* kFake = R"(#!/usr/bin/env python3
import json, os, sys, subprocess, time
with open(os.path.join(os.path.dirname(__file__), 'calls.jsonl'), 'a') as f:
    f.write(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'env': dict(os.environ)}) + '\n')
verb = sys.argv[1]
if verb == 'query' and sys.argv[2] == 'lines':
    for i in range(300):
        print('out %d' % i)
    print('err line', file=sys.stderr)
    sys.exit(5)
if verb == 'query' and sys.argv[2] == 'pieces':
    for piece in ['first li', 'ne\r\nsecond\n', '\r', '\n', 'thi', 'rd\nlast without newline']:
        sys.stdout.write(piece)
        sys.stdout.flush()
        time.sleep(0.02)
    sys.exit(0)
if verb == 'query' and sys.argv[2] == 'flood':
    line = 'y' * 1023 + '\n'
    for i in range(10 * 1024):
        sys.stdout.write(line)
    sys.exit(0)
# The grandchildren sleep for times no other test's children use: the test
# counts them by their command line over the whole machine.
if verb == 'query' and sys.argv[2] == 'leave':
    subprocess.Popen(['sleep', '301.25'])
    print('left one behind', flush=True)
    sys.exit(0)
if verb == 'query' and sys.argv[2] == 'hang':
    subprocess.Popen(['sleep', '300.25'])
    print('hanging', flush=True)
    time.sleep(300)
print('ok')
)";

// A throwaway Graphify home whose program is the script above. t is declared before home because
// home is built from it, and the directory goes when the object does. The script logs beside
// itself, so each FakeHome has a calls.jsonl of its own.
struct FakeHome {
  TempDir t;
  fs::path home = t / "gh";
  FakeHome() {
    // The runner executes this path as a program, so the script needs the execute bit set next as
    // well as its python3 line.
    write_file(home / "venv/bin/graphify", kFake);
    ::chmod((home / "venv/bin/graphify").c_str(), 0755);
  }
  // Fills only the arguments, directory and application; a test gets no semantic pass, the 2700
  // second limit and no systemd scope unless it changes the result. The directory is named here
  // but not made.
  runner::RunSpec spec(std::vector<std::string> args) const {
    runner::RunSpec s;
    s.args = std::move(args);
    s.cwd = home / "web/p-web";
    s.application = "web";
    return s;
  }
};

// Two ways a run does not start, told apart by their sentence: a verb outside the list, and a
// permitted verb with no program to run.
TEST(GraphifyRunner, RefusesOtherCommandsAndAMissingProgram) {
  FakeHome f;
  auto refused = runner::run_command(f.home, f.spec({"install", "x"}), nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "'graphify install' is not one of the data commands REZ runs (extract, update, query, path, explain, export, "
            "tree, merge-graphs, global, god-nodes); the installers, hooks and platform commands are never run");
  EXPECT_FALSE(fs::exists(f.home / "web"));  // nothing made before the check
  // This home has no venv/bin/graphify, and update is a permitted verb, so the run gets past the
  // verb check and stops at the program.
  TempDir empty;
  auto missing = runner::run_command(empty.path(), f.spec({"update", "."}), nullptr, nullptr);
  EXPECT_EQ(missing.error().message,
            "Graphify is not installed (Settings > Tools > Graphify, or the Install button on the Graphify panel)");
}

TEST(GraphifyRunner, ClearedEnvironmentStreamsAndTail) {
  FakeHome f;
  // Both values stand in the test's own environment, which a child would inherit by default; their
  // absence from the child's log shows that the runner cleared it.
  rez::testing::ScopedEnv token("MACHINE_TOKEN", "secret-machine");
  rez::testing::ScopedEnv api("REZ_API_TOKEN", "secret-terminal");
  std::vector<std::string> seen;
  auto out = runner::run_command(f.home, f.spec({"query", "lines"}), nullptr,
                                 [&](const std::string& l) { seen.push_back(l); });
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->exit, 5);
  // The sink gets both streams: 300 lines of standard output and one of standard error.
  EXPECT_EQ(seen.size(), 301u);
  EXPECT_EQ(out->tail.size(), 200u);
  // The error line goes to the sink but is kept out of stdout_text, so a caller can parse standard
  // output alone.
  EXPECT_EQ(out->stdout_text.find("err line"), std::string::npos);
  EXPECT_TRUE(out->stdout_text.starts_with("out 0\nout 1\n"));
  EXPECT_FALSE(out->cancelled);
  // The log is Python's json.dumps output, which puts a space after each colon; the searches below
  // depend on that spacing.
  const std::string log = read_file(f.home / "venv/bin/calls.jsonl");
  EXPECT_EQ(log.find("secret-machine"), std::string::npos);
  EXPECT_EQ(log.find("secret-terminal"), std::string::npos);
  EXPECT_NE(log.find("\"HOME\": \"" + (f.home / "home").string() + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"GRAPHIFY_BACKEND\": \"none\""), std::string::npos);
  EXPECT_NE(log.find("\"GRAPHIFY_OUT\": \"" + (f.home / "web/p-web").string() + "\""), std::string::npos);
  EXPECT_NE(log.find("\"cwd\": \"" + (f.home / "web/p-web").string() + "\""), std::string::npos);

  // The same home is used again and the fake appends to its log, so cutting off the first log's
  // length leaves just the second run's record.
  auto spec = f.spec({"update", "."});
  spec.semantic = runner::SemanticPass{"http://127.0.0.1:9/anthropic", "kgw_abc", "claude-x"};
  ASSERT_TRUE(runner::run_command(f.home, spec, nullptr, nullptr).has_value());
  const std::string second = read_file(f.home / "venv/bin/calls.jsonl").substr(log.size());
  EXPECT_NE(second.find("\"ANTHROPIC_API_KEY\": \"kgw_abc\""), std::string::npos) << second;
  EXPECT_NE(second.find("\"ANTHROPIC_MODEL\": \"claude-x\""), std::string::npos);
  // With a semantic pass the variable is absent altogether, not merely changed from none.
  EXPECT_EQ(second.find("GRAPHIFY_BACKEND"), std::string::npos);
}

// Lines written in pieces across reads come out whole, a CR before the
// line feed dropped, the last line without a line feed kept; the tail keeps
// the newest lines in their order.
TEST(GraphifyRunner, LinesAcrossReadsAndTheTailsOrder) {
  // The fake flushes six pieces with pauses between them, so a line can be split over reads:
  // "first li" and "ne\r\n" must join as "first line", and the lone "\r" and "\n" must make one
  // empty line.
  FakeHome f;
  std::vector<std::string> seen;
  auto out = runner::run_command(f.home, f.spec({"query", "pieces"}), nullptr,
                                 [&](const std::string& l) { seen.push_back(l); });
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const std::vector<std::string> want = {"first line", "second", "", "third", "last without newline"};
  EXPECT_EQ(seen, want);
  // Five lines are far below the tail's 200, so the tail holds the same lines as the sink saw.
  EXPECT_EQ(out->tail, want);
  // The kept text is rebuilt from the lines: the carriage returns are gone and the last line has
  // gained a line feed.
  EXPECT_EQ(out->stdout_text, "first line\nsecond\n\nthird\nlast without newline\n");

  auto many = runner::run_command(f.home, f.spec({"query", "lines"}), nullptr, nullptr);
  ASSERT_TRUE(many.has_value());
  std::vector<std::string> outs;
  // The two streams are separate, so the place of the error line among the output is not fixed; it
  // is filtered out before the order is checked.
  for (const auto& l : many->tail) {
    if (l.starts_with("out ")) outs.push_back(l);
  }
  // The tail holds 200 lines, of which one may be the error line, so 199 or 200 output lines
  // remain.
  ASSERT_GE(outs.size(), 199u);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // The newest lines must end at "out 299": with 199 kept the first is 300 - 199 + 0, "out 101",
    // and with 200 it is "out 100".
    EXPECT_EQ(outs[i], "out " + std::to_string(300 - outs.size() + i)) << i;
  }
}

TEST(GraphifyRunner, CancelAndTimeLimitEndTheWholeGroup) {
  FakeHome f;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The delay gives the fake time to start its own child, so the cancel has a grandchild to end as
  // well.
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    cancel->store(true);
  });
  auto out = runner::run_command(f.home, f.spec({"query", "hang"}), cancel, nullptr);
  // Joined before the first ASSERT, since a failed one returns from the test and destroying a
  // thread that is still joinable ends the whole program.
  raiser.join();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(out->cancelled);
  // The fake would sleep for 300 seconds, so a short time shows that the run was cut off.
  EXPECT_LT(out->ms, 5000u);
  // Killed processes may take a moment to leave the process table, hence the pause before
  // counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rez::testing::processes_running("sleep 300.25"), 0);

  // The same hanging child without a cancel flag, so only the limit can end it; the outcome must
  // say which of the two causes it was.
  auto spec = f.spec({"query", "hang"});
  spec.limit = std::chrono::seconds(1);
  auto timed = runner::run_command(f.home, spec, nullptr, nullptr);
  ASSERT_TRUE(timed.has_value());
  EXPECT_TRUE(timed->timed_out);
  EXPECT_FALSE(timed->cancelled);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rez::testing::processes_running("sleep 300.25"), 0);
}

TEST(GraphifyRunner, OutputIsBoundedAndNothingOutlivesTheRun) {
  FakeHome f;
  std::size_t lines = 0;
  auto flood = runner::run_command(f.home, f.spec({"query", "flood"}), nullptr, [&](const std::string&) { ++lines; });
  ASSERT_TRUE(flood.has_value());
  // The flood is 10240 lines of 1024 bytes, 10 MiB in all; the limit applies to what is kept, not
  // to what is passed on.
  EXPECT_EQ(lines, 10u * 1024u);                       // every line reached the sink
  EXPECT_LE(flood->stdout_text.size(), 4u * 1024u * 1024u + 1024u);  // but about 4 MiB were kept
  // The slack of 1024 bytes on either side is one line of the flood, so the cut may fall a line
  // before or after 4 MiB.
  EXPECT_GE(flood->stdout_text.size(), 4u * 1024u * 1024u - 1024u);
  EXPECT_EQ(flood->tail.size(), 200u);

  // The fake exits at once, but its sleeping child inherits standard output and holds the pipe
  // open. A runner that waited for the end of the stream would hang for 301 seconds.
  auto left = runner::run_command(f.home, f.spec({"query", "leave"}), nullptr, nullptr);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->exit, 0);
  EXPECT_LT(left->ms, 2500u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rez::testing::processes_running("sleep 301.25"), 0);  // the child's group went with it
}

// The second argument selects the mode: false goes by file times, true by content.
TEST(GraphifyFingerprint, WhatChangesItAndWhatDoesNot) {
  TempDir t;
  fs::create_directories(t / "empty");
  // An empty directory still has a fixed fingerprint; a missing one, checked further down, is an
  // error instead.
  EXPECT_EQ(source_fingerprint(t / "empty", false).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write_file(t / "a/src/x.c", "int x;");
  const auto by_time = source_fingerprint(t / "a", false).value();
  const auto by_content = source_fingerprint(t / "a", true).value();
  // Files under node_modules and .git are left out, so adding them must not move the value.
  write_file(t / "a/node_modules/m/i.js", "1");
  write_file(t / "a/.git/HEAD", "ref");
  EXPECT_EQ(source_fingerprint(t / "a", false).value(), by_time);
  // Moving the time by five seconds with the same bytes changes the fingerprint by time but not
  // the one by content.
  fs::last_write_time(t / "a/src/x.c", fs::last_write_time(t / "a/src/x.c") + std::chrono::seconds(5));
  EXPECT_NE(source_fingerprint(t / "a", false).value(), by_time);
  EXPECT_EQ(source_fingerprint(t / "a", true).value(), by_content);
  // dist is not among the skipped directories, so a new file there counts.
  write_file(t / "a/dist/out.js", "1");
  EXPECT_NE(source_fingerprint(t / "a", true).value(), by_content);
  auto gone = source_fingerprint(t / "nope", false);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message.starts_with((t / "nope").string() + ": "));

  // The count and both ends of the list are pinned, so adding or removing a pattern means changing
  // this test too.
  const auto ex = default_excludes();
  EXPECT_EQ(ex.size(), 47u);
  EXPECT_EQ(ex.front(), "node_modules");
  EXPECT_EQ(ex.back(), ".kube");
  EXPECT_TRUE(matches_exclude("*.pem", "server.pem"));
  EXPECT_TRUE(matches_exclude("*secret*", "my-secret-file"));
  EXPECT_TRUE(matches_exclude("id_rsa*", "id_rsa.pub"));
  // A pattern without a star must match the whole name, so .env does not cover .envrc.
  EXPECT_FALSE(matches_exclude(".env", ".envrc"));
  EXPECT_TRUE(matches_exclude(".env.*", ".env.local"));
}

}  // namespace
