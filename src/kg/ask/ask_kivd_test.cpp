// POST /api/projects/:id/kg/ask on the real kivd with a fake agent program:
// 202 with the ids, one running job a project, the refusals' statuses; the
// job read back and continued under /api/ask/, whichever route started it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/json/write.hpp"
#include "fixture.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

namespace kf = rez::kivd_fixture;

// The fake program reads its prompt to the end and sleeps two seconds before answering, which
// leaves the first job running while the second question is sent. The refused requests go first,
// so the 202 that follows also shows they left no running job behind.
TEST(KgAskKivd, StartsAJobAndRefusesASecondWhileItRuns) {
  rez::testing::TempDir fake;
  rez::testing::write_file(fake / "claude",
                           "#!/bin/sh\ncat > /dev/null\nsleep 2\n"
                           "printf '{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"s\"}'\n");
  ::chmod((fake / "claude").c_str(), 0755);
  const char* path = ::getenv("PATH");
  // The fake's folder stands before the inherited PATH, so its "claude" is found first while the
  // script's own cat and sleep still resolve through the rest.
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"PATH", fake.path().string() + ":" + (path ? path : "")}});
  ASSERT_TRUE(s.healthy);
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // A blank question and a missing one get the same sentence, and an unknown project is a 404 even
  // with a good question.
  struct Case {
    std::string target, body;
    unsigned status;
    std::string error;
  } refused[] = {
      {"/api/projects/p1/kg/ask", R"({"q":"   "})", 400, "the question is empty \u2014 nothing to ask"},
      {"/api/projects/p1/kg/ask", "{}", 400, "the question is empty \u2014 nothing to ask"},
      {"/api/projects/nope/kg/ask", R"({"q":"x"})", 404, "no such project: nope"},
  };
  for (const auto& c : refused) {
    auto r = s.call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << c.body;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error);
  }
  auto first = s.call("POST", "/api/projects/p1/kg/ask", R"({"q":"  where is main?  ","lens":"code"})");
  ASSERT_EQ(first.status, 202u) << first.body;
  // Joining the names checks both which members the reply has and their order.
  std::string keys;
  const auto reply = first.json();
  for (const auto& [k, _] : reply.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "jobId,sessionId,");
  const std::string job = kf::str(first.json(), "jobId");
  // "ask_" and six digits make ten characters.
  EXPECT_EQ(job.size(), 10u);
  // Sent while the fake still sleeps, so the first job holds the project.
  auto second = s.call("POST", "/api/projects/p1/kg/ask", R"({"q":"again"})");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(kf::str(second.json(), "error"),
            "ask job " + job + " is already running for this project \u2014 wait for it to finish or poll it");
}

// The members of an object in their order, each followed by a comma.
std::string key_list(const rez::json::Value& v) {
  std::string keys;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) keys += k + ",";
  return keys;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives a reference into `job`, so the caller keeps the job in a variable. An index past the end
// gives the shared default value, which makes a missing turn a failed comparison and not a read
// out of range.
const rez::json::Value& turn(const rez::json::Value& job, std::size_t i) {
  static const rez::json::Value none;
  const auto& turns = kf::member(job, "turns");
  return turns.is_array() && i < turns.as_array().size() ? turns.as_array()[i] : none;
}

// A fake agent program in `fake` that logs its arguments to argv, keeps the
// prompt it was given and answers once `gate` exists there, so a job can be
// held in "asking". The PATH that finds it first.
std::string gated_fake(const rez::testing::TempDir& fake) {
  // The script appends its arguments to argv, one line a run, but overwrites prompt, which
  // therefore holds the latest run's text alone. It waits for the gate at most 300 times 0.1
  // seconds, about 30 seconds, and then answers anyway, so a test that stops early does not leave
  // it hanging.
  const std::string dir = fake.path().string();
  rez::testing::write_file(fake / "claude",
                           "#!/bin/sh\n"
                           "printf '%s\\n' \"$*\" >> '" +
                               dir +
                               "/argv'\n"
                               "cat > '" +
                               dir +
                               "/prompt'\n"
                               "n=0\n"
                               "while [ ! -e '" +
                               dir +
                               "/gate' ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\n"
                               "printf '{\"type\":\"result\",\"result\":\"main is in src/main.rs\","
                               "\"session_id\":\"sess-fake\",\"total_cost_usd\":0.25}'\n");
  ::chmod((fake / "claude").c_str(), 0755);
  const char* path = ::getenv("PATH");
  return dir + ":" + (path ? path : "");
}

// One server carries the whole test, and the steps depend on each other: the jobs get the numbers
// 1, 2 and 3 in the order they are started, and the fake's files keep what earlier runs left. A
// step added between them shifts the ids and the turn counts expected below.
TEST(KgAskKivd, TheJobRouteAnswersTheJobOfEveryStartingRoute) {
  rez::testing::TempDir fake;
  const std::string dir = fake.path().string();
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"PATH", gated_fake(fake)}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);

  // The 16 is kMaxJobs from ask.hpp; changing that constant changes this sentence.
  const std::string gone = " \u2014 jobs live in memory (16 at most) and do not survive a restart";
  // ask_000000 has the right form but is not given out, because the counter is raised before its
  // first use. An id of another form gets the same 404 and sentence, and so does a message to an
  // unknown job.
  struct Unknown {
    std::string method, target, body, error;
  } unknown[] = {
      {"GET", "/api/ask/ask_999999", "", "no such ask job: ask_999999" + gone},
      {"GET", "/api/ask/ask_000000", "", "no such ask job: ask_000000" + gone},
      {"GET", "/api/ask/nope", "", "no such ask job: nope" + gone},
      {"POST", "/api/ask/ask_999999/message", R"({"text":"more?"})", "no such ask job: ask_999999" + gone},
  };
  for (const auto& c : unknown) {
    auto r = s.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 404u) << c.target << " " << r.body;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error) << c.target;
  }

  // The spaces around the question are there to be trimmed; the turn's text is compared without
  // them below.
  auto started = s.call("POST", "/api/projects/p1/kg/ask", R"({"q":"  where is main?  ","lens":"code"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  const std::string job = kf::str(started.json(), "jobId");
  const std::string session = kf::str(started.json(), "sessionId");
  const std::string at = "/api/ask/" + job;
  // The gate does not exist yet, so the job stays in "asking" once retrieval is over, and
  // everything up to the writing of the gate has to fit in the script's 30 seconds.
  auto held = s.poll(at, [](const rez::json::Value& v) { return kf::str(v, "status") == "asking"; });
  ASSERT_EQ(kf::str(held, "status"), "asking") << rez::json::write(held);
  // The error, cost, share, scope, routing targets and result are still empty and so are not
  // written.
  EXPECT_EQ(key_list(held), "id,projectId,sessionId,status,turns,refs,startedAt,engine,lens,");
  EXPECT_EQ(kf::str(held, "id"), job);
  EXPECT_EQ(kf::str(held, "projectId"), "p1");
  EXPECT_EQ(kf::str(held, "sessionId"), session);
  EXPECT_EQ(kf::str(held, "engine"), "kg");
  EXPECT_EQ(kf::str(held, "lens"), "code");
  EXPECT_EQ(key_list(turn(held, 0)), "role,text,at,");
  EXPECT_EQ(kf::str(turn(held, 0), "role"), "user");
  EXPECT_EQ(kf::str(turn(held, 0), "text"), "where is main?");
  // Both times come from the one clock reading in start.
  EXPECT_EQ(kf::str(turn(held, 0), "at"), kf::str(held, "startedAt"));
  EXPECT_EQ(kf::member(held, "turns").as_array().size(), 1u);

  // While it runs, every starting route and the follow-up see the one job.
  const std::string still = "job " + job + " is still asking \u2014 wait for it to finish";
  // The starting routes name the running job and advise polling it, while a message to the job
  // itself gets the shorter sentence in `still`.
  const std::string running =
      "ask job " + job + " is already running for this project \u2014 wait for it to finish or poll it";
  // The blank message gets a 400 although the job is running, because follow_up looks at the text
  // before it looks up the job. The other message and the three starts are conflicts, whichever
  // route or member name carries the question.
  struct Refused {
    std::string target, body;
    unsigned status;
    std::string error;
  } refused[] = {
      {at + "/message", R"({"text":"and tests?"})", 409, still},
      {at + "/message", R"({"text":"   "})", 400, "the follow-up is empty \u2014 nothing to send"},
      {"/api/projects/p1/ask", R"({"question":"what next?"})", 409, running},
      {"/api/projects/p1/ask", R"({"q":"what next?","scope":"self"})", 409, running},
      {"/api/projects/p1/kg/ask", R"({"q":"what next?"})", 409, running},
  };
  for (const auto& c : refused) {
    auto r = s.call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error) << c.target << " " << c.body;
  }

  // An empty file is enough, since the script tests only that it exists. It stays for the rest of
  // the test, so later runs answer without waiting.
  rez::testing::write_file(fake / "gate", "");
  auto done = s.poll(at, [](const rez::json::Value& v) { return kf::str(v, "status") == "done"; });
  ASSERT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
  // The cost now appears between the references and the start time, its place in the record.
  EXPECT_EQ(key_list(done), "id,projectId,sessionId,status,turns,refs,costUsd,startedAt,engine,lens,");
  // The id the program reported has replaced the one the registry made at the start.
  EXPECT_EQ(kf::str(done, "sessionId"), "sess-fake");
  EXPECT_EQ(rez::json::write(kf::member(done, "costUsd")), "0.25");
  // The answer is the second turn, so none of the refused messages above was added to the job.
  EXPECT_EQ(kf::str(turn(done, 1), "role"), "assistant");
  EXPECT_EQ(kf::str(turn(done, 1), "text"), "main is in src/main.rs");
  EXPECT_TRUE(read_all(fake / "prompt").starts_with("Answer the question from the numbered project-context chunks"));
  // The first run was given the registry's own session id, the one returned when the job was
  // started.
  EXPECT_NE(read_all(fake / "argv").find("--session-id " + session), std::string::npos) << read_all(fake / "argv");

  // A follow-up continues the same job in the program's own session.
  auto more = s.call("POST", at + "/message", R"({"text":"  and tests?  "})");
  ASSERT_EQ(more.status, 200u) << more.body;
  // The reply already carries the program's session id, because the first answer stored it in the
  // job.
  EXPECT_EQ(rez::json::write(more.json()), R"({"jobId":")" + job + R"(","sessionId":"sess-fake"})");
  // The job was "done" before this message too, so the poll also waits for the fourth turn: two
  // questions and two answers.
  auto again = s.poll(at, [](const rez::json::Value& v) {
    return kf::str(v, "status") == "done" && kf::member(v, "turns").as_array().size() == 4;
  });
  ASSERT_EQ(kf::str(again, "status"), "done") << rez::json::write(again);
  EXPECT_EQ(kf::str(turn(again, 2), "text"), "and tests?");
  EXPECT_EQ(kf::str(turn(again, 3), "text"), "main is in src/main.rs");
  // The fake reports 0.25 for each run, and the job keeps the sum of both.
  EXPECT_EQ(rez::json::write(kf::member(again, "costUsd")), "0.5");
  // Nothing is indexed: the resumed session gets the trimmed text alone.
  EXPECT_EQ(read_all(fake / "prompt"), "and tests?\n");
  // argv holds the lines of both runs; the first one carried --session-id, so this text comes from
  // the follow-up.
  EXPECT_NE(read_all(fake / "argv").find("--resume sess-fake"), std::string::npos) << read_all(fake / "argv");

  // The project's own ask starts the next job of the same table.
  auto plain = s.call("POST", "/api/projects/p1/ask", R"({"question":"what next?","k":0})");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  const std::string next = kf::str(plain.json(), "jobId");
  // The number is 2 although several starts were refused in between: the check for a running job
  // comes before the counter is raised.
  EXPECT_EQ(next, "ask_000002");
  auto legacy = s.poll("/api/ask/" + next, [](const rez::json::Value& v) { return kf::str(v, "status") == "done"; });
  // The route decides the engine name: this one gives "legacy" where the knowledge-graph route
  // gave "kg".
  EXPECT_EQ(kf::str(legacy, "engine"), "legacy");
  EXPECT_EQ(kf::str(legacy, "projectId"), "p1");
  EXPECT_EQ(kf::str(turn(legacy, 1), "text"), "main is in src/main.rs");
  // The first job is still held and readable after a later one has finished.
  EXPECT_EQ(kf::str(s.call("GET", at).json(), "id"), job);

  // A scoped ask records its scope, where it was routed and its result.
  auto scoped = s.call("POST", "/api/projects/p1/ask", R"({"q":"why did we pick sqlite?","scope":"self"})");
  ASSERT_EQ(scoped.status, 200u) << scoped.body;
  // The same route as the previous ask, but with a scope it makes a scoped job and returns that
  // scope in the reply.
  EXPECT_EQ(kf::str(scoped.json(), "jobId"), "ask_000003");
  EXPECT_EQ(kf::str(scoped.json(), "scope"), "self");
  auto routed = s.poll("/api/ask/ask_000003", [](const rez::json::Value& v) { return kf::str(v, "status") == "done"; });
  ASSERT_EQ(kf::str(routed, "status"), "done") << rez::json::write(routed);
  // Scope, targets and result come last, and there is no lens, since start_scoped passes none.
  EXPECT_EQ(key_list(routed),
            "id,projectId,sessionId,status,turns,refs,costUsd,startedAt,engine,scope,routedTo,result,");
  EXPECT_EQ(kf::str(routed, "engine"), "scoped");
  EXPECT_EQ(kf::str(kf::member(routed, "result"), "answer"), "main is in src/main.rs");
  // The result repeats the job's own targets, so the two lists must be written alike.
  EXPECT_EQ(rez::json::write(kf::member(kf::member(routed, "result"), "routedTo")),
            rez::json::write(kf::member(routed, "routedTo")));
  // A scoped ask has an opening of its own, speaking of passages where build_prompt speaks of
  // chunks.
  EXPECT_TRUE(read_all(fake / "prompt").starts_with("Answer the question from the numbered passages below"));

  // A follow-up continues the session: only passages it has not been given,
  // numbered on after the earlier ones; none new leaves the question alone.
  const std::size_t before = kf::member(routed, "refs").as_array().size();
  // Waits for a turn count as well as the status, since the job is already "done" from the turn
  // before. Each follow-up adds two turns, so the first brings 4 and the second 6.
  auto turns_of = [&](std::size_t n) {
    return s.poll("/api/ask/ask_000003", [n](const rez::json::Value& v) {
      return kf::str(v, "status") == "done" && kf::member(v, "turns").as_array().size() == n;
    });
  };
  ASSERT_EQ(s.call("POST", "/api/ask/ask_000003/message", R"({"text":"what's left?"})").status, 200u);
  auto followed = turns_of(4);
  ASSERT_EQ(kf::member(followed, "turns").as_array().size(), 4u) << rez::json::write(followed);
  const std::string prompt = read_all(fake / "prompt");
  // The numbering goes on from the references held: with 3 of them the new passage would be [4].
  // Starting again at 1 would make a citation in the resumed session mean two passages.
  EXPECT_TRUE(prompt.starts_with("Additional passages for this follow-up (same rules: answer from the passages, cite "
                                 "their numbers, admit gaps):\n\n[" +
                                 std::to_string(before + 1) + "] (live numbers \u2014 P1: Overview of P1)\nP1 (this "
                                 "project only): 0 of 0 tasks done (0.0%)."))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("\n\nwhat's left?\n")) << prompt;
  // The one new passage brought exactly one new reference.
  EXPECT_EQ(kf::member(followed, "refs").as_array().size(), before + 1);
  // The same question again finds nothing the session has not been given, so the prompt below is
  // the bare text without the note or any passage.
  ASSERT_EQ(s.call("POST", "/api/ask/ask_000003/message", R"({"text":"what's left?"})").status, 200u);
  ASSERT_EQ(kf::member(turns_of(6), "turns").as_array().size(), 6u);
  EXPECT_EQ(read_all(fake / "prompt"), "what's left?\n");
}

// What a knowledge-graph ask puts to the program and records: the passages
// with where they come from, the open work near a file, the nodes as refs.
TEST(KgAskKivd, AnAskRetrievesThePassagesAndTheWorkNearAFile) {
  namespace tt = rez::traverse_test;
  rez::testing::TempDir fake;
  // Written before the server starts, so the fake answers at once; this test looks at what was
  // sent and not at a running job.
  rez::testing::write_file(fake / "gate", "");
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"PATH", gated_fake(fake)}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  {
    // Fills the project's graph folder directly. Both tasks are linked to the file and differ in
    // status, one "doing" and one "rejected", which is what the expected prompt turns on. The
    // block ends the store's life before the question is asked.
    auto store = tt::fill_store(
        s.home.root() / "p1/kg",
        {tt::file("src/config.ts", "typescript"), tt::sym("src/config.ts", "parseConfigFile", 3, 9),
         R"({"id":"task:t1","kind":"task","title":"Fix parsing","status":"doing","source":"tasks","updatedAt":"2026-01-03T00:00:00Z"})",
         R"({"id":"task:t2","kind":"task","title":"Old idea","status":"rejected","source":"tasks","updatedAt":"2026-01-03T00:00:00Z"})"},
        {tt::edge("task:t1", "touched", "file:src/config.ts"), tt::edge("task:t2", "about", "file:src/config.ts")});
    ASSERT_TRUE(store);
    rez::model::Batch b;
    rez::model::Chunk c;
    c.id = "file:src/config.ts#c0";
    // Ties the text to the file node, which is how a match on the text leads to the reference
    // expected below.
    c.node_id = "file:src/config.ts";
    // Shares its words with the question below, so the search has something to match.
    c.text = "the settings file, with parse helpers";
    b.chunks = {c};
    ASSERT_TRUE(store->apply(b));
  }
  auto started = s.call("POST", "/api/projects/p1/kg/ask", R"({"q":"the settings file helpers"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  auto done = s.poll("/api/ask/" + kf::str(started.json(), "jobId"),
                     [](const rez::json::Value& v) { return kf::str(v, "status") == "done"; });
  ASSERT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
  // The file is the only reference: the facts passage numbered [2] in the prompt adds none. A
  // whole file has no line range, so both line members are written as null.
  EXPECT_EQ(rez::json::write(kf::member(done, "refs")),
            R"([{"source":"kg","id":"file:src/config.ts","nodeId":"file:src/config.ts","kind":"file","status":null,)"
            R"("title":"src/config.ts","path":"src/config.ts","line":null,"endLine":null}])");
  const std::string prompt = read_all(fake / "prompt");
  // The rejected task is closed work: it is not named.
  EXPECT_NE(prompt.find("guessing.\n\n[1] (kg: src/config.ts src/config.ts)\nthe settings file, with parse helpers\n\n"
                        "[2] (kg: Graph facts)\n- src/config.ts has open work nearby: Fix parsing (task)\n\n"
                        "Question: the settings file helpers\n"),
            std::string::npos)
      << prompt;
}


// The project ask's `sources` narrow what the job retrieves from a graph of
// two sources (the code and the tasks) to the nodes those names stand for,
// for the first turn and for a follow-up; an unknown name is refused before
// any job exists.
TEST(KgAskKivd, TheProjectAsksSourcesNarrowItsRetrieval) {
  namespace tt = rez::traverse_test;
  rez::testing::TempDir fake;
  rez::testing::write_file(fake / "gate", "");
  // The agent program is faked here as well, so the references depend on the retrieval and not on
  // an answer.
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"PATH", gated_fake(fake)}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  {
    auto store = tt::fill_store(
        s.home.root() / "p1/kg",
        {tt::file("src/config.ts", "typescript"), tt::sym("src/config.ts", "parseConfigFile", 3, 9),
         R"({"id":"task:t1","kind":"task","title":"Fix parsing","status":"doing","source":"tasks","updatedAt":"2026-01-03T00:00:00Z"})"},
        {tt::edge("file:src/config.ts", "contains", "symbol:src/config.ts#parseConfigFile")});
    ASSERT_TRUE(store);
    rez::model::Batch b;
    // One chunk a node, its id made from the node's: "task:t1" gives "task:t1#c0".
    auto chunk = [](const std::string& node, const std::string& text) {
      rez::model::Chunk c;
      c.id = node + "#c0";
      c.node_id = node;
      c.text = text;
      return c;
    };
    // All three texts contain "settings file", as the question does, so without narrowing every
    // node is found. A node missing from a case's references was then left out by its sources.
    b.chunks = {chunk("file:src/config.ts", "the settings file, with parse helpers"),
                chunk("symbol:src/config.ts#parseConfigFile", "function parseConfigFile: reads the settings file"),
                chunk("task:t1", "Fix parsing: the settings file helpers drop a key")};
    ASSERT_TRUE(store->apply(b));
  }
  // The set sorts the ids and drops repeats, so the comparison does not depend on the ranking.
  // Each id is followed by a space, and a job without references gives an empty string.
  auto ref_ids = [](const rez::json::Value& job) {
    std::set<std::string> ids;
    for (const auto& r : kf::member(job, "refs").as_array()) ids.insert(kf::str(r, "id"));
    std::string out;
    for (const auto& id : ids) out += id + " ";
    return out;
  };
  // A member without its braces, so that each case can add its own sources to it.
  const std::string question = R"("question":"where do the settings file helpers parse?")";
  // Blank sources mean no narrowing, but a lone comma narrows to nothing, as does "roles", a known
  // name with no nodes in this graph. Names are trimmed and matched without regard to case, so "
  // Files , " works and " Code" is refused as 'code'. "files" brings the file without its symbol.
  struct Case {
    std::string body;
    unsigned status;
    std::string refs;  // the job's references, sorted; or the refusal
  } cases[] = {
      {"{" + question + "}", 200, "file:src/config.ts symbol:src/config.ts#parseConfigFile task:t1 "},
      {"{" + question + R"(,"sources":"   "})", 200,
       "file:src/config.ts symbol:src/config.ts#parseConfigFile task:t1 "},
      {"{" + question + R"(,"sources":"tasks"})", 200, "task:t1 "},
      {"{" + question + R"(,"sources":" Files , "})", 200, "file:src/config.ts "},
      {"{" + question + R"(,"sources":"tasks,files"})", 200, "file:src/config.ts task:t1 "},
      {"{" + question + R"(,"sources":"roles"})", 200, ""},
      {"{" + question + R"(,"sources":","})", 200, ""},
      {"{" + question + R"(,"sources":"tasks, Code"})", 400,
       "unknown source 'code' \u2014 sources are: steps, briefing, artifacts, files, tasks, scope, prd, comments, "
       "podcasts, memory, skills, roles, plus 'knowledge' (knowledge-tagged step blocks) and 'records:<collection>' "
       "for a collection the project declares"},
  };
  std::string tasks_job;
  for (const auto& c : cases) {
    auto started = s.call("POST", "/api/projects/p1/ask", c.body);
    ASSERT_EQ(started.status, c.status) << c.body << ": " << started.body;
    // A refused case has no job to wait for; its `refs` holds the error sentence instead.
    if (c.status != 200) {
      EXPECT_EQ(kf::str(started.json(), "error"), c.refs);
      continue;
    }
    const std::string id = kf::str(started.json(), "jobId");
    // Waiting for the end is also what lets the next case start, since a project has one running
    // job at a time.
    auto done = s.poll("/api/ask/" + id, [](const rez::json::Value& v) { return kf::str(v, "status") == "done"; });
    ASSERT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
    EXPECT_EQ(ref_ids(done), c.refs) << c.body;
    // The quotes are part of the search, so just the case whose sources are exactly "tasks"
    // matches, and not "tasks,files".
    if (c.body.find(R"("tasks")") != std::string::npos) tasks_job = id;
  }
  // A follow-up keeps to the job's sources: the code passages stay out.
  ASSERT_FALSE(tasks_job.empty());
  // Names the function on purpose: its chunk would match this text if the job's sources no longer
  // applied.
  auto more = s.call("POST", "/api/ask/" + tasks_job + "/message", R"({"text":"and parseConfigFile in the settings file?"})");
  ASSERT_EQ(more.status, 200u) << more.body;
  auto again = s.poll("/api/ask/" + tasks_job, [](const rez::json::Value& v) {
    // Four turns mark the follow-up's answer; the status alone was "done" before it was sent.
    return kf::str(v, "status") == "done" && kf::member(v, "turns").as_array().size() == 4;
  });
  ASSERT_EQ(kf::str(again, "status"), "done") << rez::json::write(again);
  // The task is found again, but add_refs drops the repeated reference, so the list is as after
  // the first turn.
  EXPECT_EQ(ref_ids(again), "task:t1 ");
  // The prompt file was overwritten by the follow-up's run, so this shows the passage was
  // retrieved and sent again for it.
  EXPECT_NE(read_all(fake / "prompt").find("Fix parsing: the settings file helpers drop a key"), std::string::npos);
}

}  // namespace
