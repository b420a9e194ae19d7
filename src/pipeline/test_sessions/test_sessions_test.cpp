// The sessions store on real files: ids, members left out, the verdicts and
// decisions with their sentences, a broken file never overwritten, marks
// from many threads at once all kept, screenshots and saved flows.
#include "pipeline/test_sessions/test_sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/record_cases.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::test_sessions {
namespace {

// Numbers the steps it_1 to it_<steps>, so a test can name a step without reading the session
// back; release(0) gives a session with no steps. Fields not set here keep their defaults, so the
// target is "emulator" and build, run id and run url stay unset.
NewSession release(std::size_t steps) {
  NewSession n;
  n.version = "1.2.3";
  n.tag = "shop-v1.2.3";
  n.sha = std::string(40, 'a');
  for (std::size_t i = 1; i <= steps; ++i) n.items.push_back({"it_" + std::to_string(i), "step " + std::to_string(i), "pipeline"});
  return n;
}

// Turns either outcome into one string, so a call that should fail but succeeds shows as a
// mismatch with "<ok>" instead of reading an error that is not there.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().message; }

TEST(TestSessions, CreateIdsAndTheFileForm) {
  testing::TempDir root;
  auto none = load_all(root.path(), "shop");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->next, 0u);
  EXPECT_EQ(error_of(get(root.path(), "shop", "mt_001")), "no such test session: mt_001");
  // Position 0 means the message starts with "project id"; a text without it would give npos and
  // fail the comparison.
  EXPECT_EQ(error_of(load_all(root.path(), "Bad Id")).find("project id"), 0u);

  auto first = create(root.path(), "shop", release(2));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "mt_001");
  EXPECT_EQ(first->status, "open");
  EXPECT_EQ(first->device.state, "pending");
  // rfind with position 0 is a starts-with check, so the instructions after this opening can
  // change without touching the test.
  EXPECT_EQ(first->brief.rfind("You are helping a tester walk manual test session mt_001 of shop-v1.2.3 (1.2.3) in "
                               "project shop. Read it with rez_test_session. Drive the emulator (rez_emulator): ", 0),
            0u);
  // The raw file is parsed here instead of going through load_all, so the form on disk is what
  // gets checked. `next` holds the last number given out: 1 after mt_001.
  const std::string text = testing::read_file(root / "shop/pipeline/sessions.json");
  const auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::write(*doc->find("next")), "1");
  const json::Value& s = doc->find("sessions")->as_array()[0];
  // Members without a value are left out, not written as null, and an empty flow list is left out
  // as well.
  for (const char* absent : {"build", "runId", "runUrl", "flows", "ask", "resume", "notice", "decidedAt"})
    EXPECT_EQ(s.find(absent), nullptr) << absent;
  EXPECT_EQ(json::write(*s.find("items")->as_array()[0].find("status")), "\"todo\"");
  EXPECT_EQ(json::write(*answer(*first).find("counts")), R"({"fail":0,"pass":0,"skip":0,"todo":2})");

  // After mt_999 comes mt_1000: the number only grows.
  testing::write_file(root / "shop/pipeline/sessions.json", "{\"next\": 999, \"sessions\": []}");
  // The id comes from the stored `next` and not from the sessions present: the list is empty here,
  // yet 999 is still raised to 1000.
  EXPECT_EQ(create(root.path(), "shop", release(0))->id, "mt_1000");
}

// The steps of this test build on each other: each mark or decision relies on the state left by
// the ones before it, so moving a block changes the counts in the later sentences.
TEST(TestSessions, MarksDecisionsAndTheirSentences) {
  testing::TempDir root;
  const auto s = *create(root.path(), "shop", release(3));
  struct Case {
    std::string item, status;
    std::optional<std::string> note;
    std::string error;
  };
  // Statuses are matched by case, so "PASS" is refused although "pass" is a verdict.
  const Case refused[] = {
      {"it_1", "PASS", std::nullopt, "status must be one of todo, pass, fail, skip, not 'PASS'"},
      {"it_9", "pass", std::nullopt, "session mt_001 has no step it_9"},
  };
  for (const Case& c : refused) EXPECT_EQ(error_of(mark(root.path(), "shop", s.id, c.item, c.status, c.note, "ui")), c.error);
  EXPECT_EQ(error_of(mark(root.path(), "shop", "mt_404", "it_1", "pass", std::nullopt, "ui")), "no such test session: mt_404");

  // The size also fixes the order of the two operations: trimming first leaves 2500 characters to
  // cut to 2000, while cutting first would keep the two leading spaces and end at 1998.
  auto m = mark(root.path(), "shop", s.id, "it_1", "pass", "  " + std::string(2500, 'x') + " ", "ui");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->text, "step 1");
  EXPECT_EQ(m->session.items[0].note->size(), 2000u);
  EXPECT_EQ(*m->session.items[0].by, "ui");
  auto back = mark(root.path(), "shop", s.id, "it_1", "todo", "   ", "agent");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->session.items[0].note || back->session.items[0].at || back->session.items[0].by);

  EXPECT_EQ(error_of(decide(root.path(), "shop", s.id, true, "", "ui")),
            "a pass needs every step passed or skipped — 3 not tried yet, 0 failed. Mark them, or fail the session");
  ASSERT_TRUE(mark(root.path(), "shop", s.id, "it_2", "fail", std::nullopt, "ui"));
  EXPECT_EQ(error_of(decide(root.path(), "shop", s.id, true, "", "ui")),
            "a pass needs every step passed or skipped — 2 not tried yet, 1 failed. Mark them, or fail the session");
  // The skip replaces the failed verdict, so no failed step is left to justify a fail, and the
  // blank note below does not count as one.
  ASSERT_TRUE(mark(root.path(), "shop", s.id, "it_2", "skip", std::nullopt, "ui"));
  EXPECT_EQ(error_of(decide(root.path(), "shop", s.id, false, "  ", "ui")),
            "a fail needs a failed step or a note saying what is wrong");
  // A note alone is enough for a fail, and the two untried steps do not block it. The summary
  // afterwards leaves them out and shows only the skipped one.
  auto failed = decide(root.path(), "shop", s.id, false, "the cart is empty", "ui");
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(*failed->decided_by, "ui");
  EXPECT_EQ(summary(*failed), "0 pass, 0 fail, 1 skipped");
  EXPECT_EQ(error_of(mark(root.path(), "shop", s.id, "it_1", "pass", std::nullopt, "ui")),
            "session mt_001 is failed: it takes no more verdicts");
  EXPECT_EQ(error_of(cancel(root.path(), "shop", s.id)), "session mt_001 is already failed");

  const auto empty = *create(root.path(), "shop", release(0));
  // With no steps, nothing is untried or failed, so the pass is accepted.
  EXPECT_EQ(decide(root.path(), "shop", empty.id, true, "", "ui")->status, "passed");
  const auto third = *create(root.path(), "shop", release(1));
  EXPECT_EQ(cancel(root.path(), "shop", third.id)->status, "cancelled");
  EXPECT_EQ(error_of(decide(root.path(), "shop", third.id, true, "", "ui")), "session mt_003 is already cancelled");

  // A notice for a session not in the file is no error and changes nothing.
  const std::string before = testing::read_file(root / "shop/pipeline/sessions.json");
  EXPECT_TRUE(set_notice(root.path(), "shop", "mt_404", "hello"));
  EXPECT_EQ(load_all(root.path(), "shop")->sessions.size(), 3u);
  // An Inbox failure lands in the device's detail and leaves updatedAt.
  auto asked = record_ask(root.path(), "shop", third.id, Result<std::string>(fail("the Inbox is full")));
  // The call succeeds although the outcome handed to it is a failure, because recording that
  // failure is its job. The session was cancelled above, so this record is not limited to open
  // ones.
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked->device.detail, "could not put the question in the Inbox: the Inbox is full");
  EXPECT_EQ(asked->updated_at, get(root.path(), "shop", third.id)->updated_at);
  (void)before;
}

TEST(TestSessions, ABrokenFileIsNeverOverwritten) {
  testing::TempDir root;
  // A good file comes first, so mt_001 and it_1 were real and the mark below can only be refused
  // because of the broken text.
  ASSERT_TRUE(create(root.path(), "shop", release(1)));
  const fs::path file = root / "shop/pipeline/sessions.json";
  testing::write_file(file, "{\"next\": 1, \"sessions\": [ oops");
  const std::string want_start = file.string() + " does not parse (";
  // Reading, creating and marking must all stop at the parse. The start and end of the sentence
  // are checked apart, since the parser's own error stands between them.
  for (const std::string& e : {error_of(load_all(root.path(), "shop")), error_of(create(root.path(), "shop", release(1))),
                               error_of(mark(root.path(), "shop", "mt_001", "it_1", "pass", std::nullopt, "ui"))}) {
    EXPECT_EQ(e.rfind(want_start, 0), 0u) << e;
    EXPECT_NE(e.find(") — fix or move the file; it is not overwritten"), std::string::npos) << e;
  }
  EXPECT_EQ(testing::read_file(file), "{\"next\": 1, \"sessions\": [ oops");
  // A status the store does not know counts as todo.
  testing::write_file(file, R"({"next":1,"sessions":[{"id":"mt_001","status":"open","createdAt":"t","updatedAt":"t",
    "version":"1","tag":"t","sha":"s","target":"phone","items":[{"id":"it_1","text":"x","source":"default","status":"later"}],
    "device":{"state":"pending"},"brief":""}]})");
  EXPECT_EQ(counts(*get(root.path(), "shop", "mt_001")).todo, 1u);
}

// Each mark rewrites the whole file, so two threads starting from the same contents would lose one
// verdict without the lock, and the totals would fall short of 20.
TEST(TestSessions, ManyMarksAtOnceAreAllKept) {
  testing::TempDir root;
  const auto s = *create(root.path(), "shop", release(20));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only its own slot and needs no lock; the slots
  // are read after the joins.
  std::vector<std::string> errors(20);
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      auto m = mark(root.path(), "shop", s.id, "it_" + std::to_string(i + 1), i % 2 ? "pass" : "skip", std::nullopt, "ui");
      if (!m) errors[i] = m.error().message;
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Read back from the file, because a session returned to one thread may lack marks made after
  // it. Even indexes skip and odd ones pass, ten of each.
  const Counts c = counts(*get(root.path(), "shop", s.id));
  EXPECT_EQ(c.pass, 10u);
  EXPECT_EQ(c.skip, 10u);
}

TEST(TestSessions, ShotsAndFlows) {
  testing::TempDir root;
  const auto s = *create(root.path(), "shop", release(1));
  // The bytes after the signature are no image; attach_shot takes them because checking the PNG is
  // left to its caller.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
  EXPECT_EQ(error_of(attach_shot(root.path(), "shop", s.id, "it_7", png)), "session mt_001 has no step it_7");
  auto one = attach_shot(root.path(), "shop", s.id, "it_1", png);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(*one->items[0].shot, "mt_001-it_1-1.png");
  ASSERT_TRUE(cancel(root.path(), "shop", s.id));
  auto two = attach_shot(root.path(), "shop", s.id, "it_1", png);
  ASSERT_TRUE(two);
  // The number in the name moves on to 2 because the first file is still there. The step now
  // points to the new shot, and the old file is kept.
  EXPECT_EQ(*two->items[0].shot, "mt_001-it_1-2.png");
  EXPECT_EQ(two->status, "cancelled");
  EXPECT_TRUE(fs::exists(root / "shop/pipeline/shots/mt_001-it_1-1.png"));

  testing::TempDir repo;
  struct Case {
    std::string kind, name, content, error;
  };
  // Each row breaks one rule. The 49 letters are one over the limit, 65537 bytes likewise, and
  // content of newlines alone counts as empty.
  const Case refused[] = {
      {"Maestro", "login", "appId: x", "a flow is 'maestro' or 'playwright', not 'Maestro'"},
      {"maestro", "-smoke", "appId: x", "a flow name is lowercase letters, digits and '-' (at most 48), like login-smoke"},
      {"maestro", std::string(49, 'a'), "appId: x", "a flow name is lowercase letters, digits and '-' (at most 48), like login-smoke"},
      {"maestro", "a_b", "appId: x", "a flow name is lowercase letters, digits and '-' (at most 48), like login-smoke"},
      {"maestro", "login", "\n\n", "a flow is between 1 and 65536 bytes"},
      {"maestro", "login", std::string(65537, 'x'), "a flow is between 1 and 65536 bytes"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(error_of(save_flow(root.path(), "shop", s.id, repo.path(), c.kind, c.name, c.content, false)), c.error);
  // The session was cancelled above, so a flow can still be noted on a closed one.
  auto saved = save_flow(root.path(), "shop", s.id, repo.path(), "maestro", "login-smoke", "appId: shop", false);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->path, ".maestro/login-smoke.yaml");
  // A missing final newline is added on saving.
  EXPECT_EQ(testing::read_file(repo / ".maestro/login-smoke.yaml"), "appId: shop\n");
  EXPECT_EQ(error_of(save_flow(root.path(), "shop", s.id, repo.path(), "maestro", "login-smoke", "x", false)),
            ".maestro/login-smoke.yaml already exists — pass overwrite to replace it");
  // The limit itself is accepted: 65536 bytes pass where 65537 were refused.
  ASSERT_TRUE(save_flow(root.path(), "shop", s.id, repo.path(), "playwright", "cart", std::string(65536, 'x'), false));
  auto again = save_flow(root.path(), "shop", s.id, repo.path(), "maestro", "login-smoke", "appId: two\n", true);
  ASSERT_TRUE(again);
  // Saving the same path again adds no third entry; the flow just saved stands last, after cart.
  ASSERT_EQ(again->session.flows.size(), 2u);
  EXPECT_EQ(again->session.flows.back().path, ".maestro/login-smoke.yaml");

  EXPECT_EQ(*flow_command(repo.path(), ".maestro/login-smoke.yaml"),
            (std::vector<std::string>{"maestro", "test", ".maestro/login-smoke.yaml"}));
  // With --no-install, npx runs only a Playwright that is already there and does not fetch one.
  EXPECT_EQ(*flow_command(repo.path(), "e2e/cart.spec.ts"),
            (std::vector<std::string>{"npx", "--no-install", "playwright", "test", "e2e/cart.spec.ts"}));
  testing::TempDir outside;
  testing::write_file(outside / "x.yaml", "appId: elsewhere\n");
  fs::create_directory_symlink(outside.path(), repo / ".maestro/out");
  // Two of these lead to files that exist: the path through ".." reaches the saved cart flow, and
  // the one under out reaches x.yaml through the link. Both are refused all the same, so existing
  // is not enough.
  for (const std::string path : {"../secret.yaml", ".maestro/a b.yaml", ".maestro/gone.yaml", "e2e/cart.ts",
                                 ".maestro/../e2e/cart.spec.ts", ".maestro/out/x.yaml"})
    EXPECT_EQ(error_of(flow_command(repo.path(), path)),
              "'" + path + "' is not a saved flow (.maestro/<name>.yaml or e2e/<name>.spec.ts)");
  // A linked flow folder is never written through.
  testing::TempDir other;
  // Here e2e itself is the link, so a plain write would put x.spec.ts into the outside folder.
  fs::create_directory_symlink(outside.path(), other / "e2e");
  EXPECT_EQ(error_of(save_flow(root.path(), "shop", s.id, other.path(), "playwright", "x", "test()", false)),
            "e2e/x.spec.ts: e2e is not a folder of the repository (a link or a file stands in its place)");
}

}  // namespace
}  // namespace rez::test_sessions

namespace rez::test_sessions {
namespace {

// The records a session carries, from their object and array forms and
// written back (the cases are in testdata/records.txt).
TEST(TestSessionRecords, ReadAndWrittenBack) {
  testing::RecordCases cases;
  cases.add<ArtifactRow>("ArtifactRow").add<Device>("Device").add<Resume>("Resume").add<Flow>("Flow");
  // The floor of 13 keeps the test from passing when the case file is empty or has been cut short.
  EXPECT_GE(cases.run("src/pipeline/test_sessions/testdata/records.txt"), 13);
}

}  // namespace
}  // namespace rez::test_sessions
