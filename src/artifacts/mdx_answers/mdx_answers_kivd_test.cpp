// The answers to MDX feedback spots on the real program: only the window
// saves one, the answers file beside the project, revisions, the long poll
// that holds no thread, the pending list, the checker's feedback rules, and
// two hundred waits at once beside a health check that keeps answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::mdx_answers {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAnswers = "/api/projects/p1/mdx/answers";
constexpr const char* kForbidden =
    R"j(403 {"error":"only the person answers a feedback spot: it is answered in the file's preview (the human seat, X-REZ-Client: ui, which an agent grant cannot claim)"})j";

std::string answer(const kf::Answer& a) { return std::to_string(a.status) + " " + a.body; }
std::string answer(const std::optional<kf::Answer>& a) { return a ? answer(*a) : std::string("no answer"); }

void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The project's code folder: where its repository was made.
fs::path code_folder(const kf::Served& s, const std::string& id) {
  const fs::path repo = s.home.root() / id / "repo";
  return fs::exists(repo) ? repo : s.home.root() / id;
}

kf::Answer window(const kf::Served& s, const std::string& method, const std::string& target,
                  const std::string& body = "") {
  auto a = kf::call(s.port, method, target, body, "ui");
  return a ? std::move(*a) : kf::Answer{};
}

TEST(MdxAnswersKivd, OnlyThePersonAnswersAndAgentsWait) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string tc = s.terminal_credential();
  ASSERT_FALSE(tc.empty());
  const fs::path code = code_folder(s, "p1");
  put_file(code / "docs/plan.mdx", "# Plan\n\n<Ask id=\"goal\" prompt=\"What is the goal?\" />\n");
  put_file(code / "docs/wait.mdx", "<Ask id=\"one\" />\n\n<Confirm id=\"two\" prompt=\"Go?\" />\n");

  const std::string body = R"({"path":"docs/plan.mdx","spotId":"goal","value":{"text":" ship "},"baseRev":0})";
  // The machine token without the window's client, the terminal credential
  // and a grant saying they are the window: refused alike.
  EXPECT_EQ(answer(s.call("PUT", kAnswers, body)), kForbidden);
  EXPECT_EQ(answer(kf::call_as(s.port, tc, "PUT", kAnswers, body, "ui")), kForbidden);
  const std::string grant = s.grant_token("agent-1", R"(["core","artifacts","files"])");
  ASSERT_FALSE(grant.empty());
  // A grant is refused before the handler, by its tool sets, or by it.
  EXPECT_EQ(kf::call_as(s.port, grant, "PUT", kAnswers, body, "ui").status, 403u);
  EXPECT_EQ(answer(s.call("PUT", "/api/projects/__settings__/mdx/answers", body)), kForbidden);
  EXPECT_FALSE(fs::exists(s.home.root() / "p1/.rez/mdx-answers"));

  const kf::Answer saved = window(s, "PUT", kAnswers, body);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const json::Value got = saved.json();
  EXPECT_EQ(json::write(kf::member(kf::member(got, "answer"), "value")), R"({"text":"ship"})");
  EXPECT_EQ(kf::str(kf::member(got, "answer"), "by"), "human");
  EXPECT_EQ(kf::num(got, "rev"), 1);
  const std::string file = testing::read_file(s.home.root() / "p1/.rez/mdx-answers/docs/plan.mdx.json");
  EXPECT_TRUE(file.starts_with("{\n  \"format\": \"rez-mdx-answers/1\"")) << file;
  EXPECT_FALSE(file.ends_with("\n"));
  // Nothing of it went into the repository.
  EXPECT_FALSE(fs::exists(code / ".rez/mdx-answers"));

  const kf::Answer stale = window(s, "PUT", kAnswers, body);
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(kf::str(stale.json(), "error"), "stale");
  EXPECT_EQ(kf::num(kf::member(stale.json(), "current"), "rev"), 1);
  EXPECT_EQ(kf::num(stale.json(), "rev"), 1);

  struct Case {
    std::string body;
    std::string want;
  } refusals[] = {
      {R"({"path":"docs/plan.mdx","spotId":"goal","value":{"text":"x"}})",
       R"j(400 {"error":"send baseRev: the rev of the answer you saw to this spot (0 when there is none)"})j"},
      {R"({"path":"docs/plan.mdx","spotId":"goal","value":null,"baseRev":1})",
       "400 {\"error\":\"send value: {\xe2\x80\xa6} (what the spot's kind answers with)\"}"},
      {R"({"path":"docs/plan.mdx","baseRev":1})", R"(400 {"error":"send spotId: the id of the spot answered"})"},
      {R"({"spotId":"goal","value":{},"baseRev":0})",
       R"j(400 {"error":"name the file with path=<repo-relative path>, or an MDX artifact with artifact=<id> (one of the two)"})j"},
      {R"({"path":"../p2/x.mdx","spotId":"goal","value":{},"baseRev":0})",
       R"(400 {"error":"'../p2/x.mdx' is not a path inside the project"})"},
      {R"({"path":"docs/plan.mdx","spotId":"nope","value":{"text":"x"},"baseRev":0})",
       R"j(404 {"error":"unknown_spot","message":"docs/plan.mdx has no spot 'nope' (it has: goal)","spots":["goal"]})j"},
      {R"({"path":"docs/gone.mdx","spotId":"goal","value":{"text":"x"},"baseRev":0})",
       R"(404 {"error":"file_not_found","message":"docs/gone.mdx could not be read, so there is no spot to answer"})"},
      {R"({"path":"docs/plan.mdx","spotId":"goal","kind":"Choice","value":{"text":"x"},"baseRev":1})",
       R"(400 {"error":"'goal' is a Ask in the file, not a Choice"})"},
  };
  for (const auto& c : refusals) EXPECT_EQ(answer(window(s, "PUT", kAnswers, c.body)), c.want) << c.body;
  EXPECT_FALSE(fs::exists(s.home.root() / "p1/.rez/mdx-answers/docs/gone.mdx.json"));
  EXPECT_EQ(answer(window(s, "PUT", "/api/projects/__settings__/mdx/answers", body)),
            R"(400 {"error":"the Settings workspace has no feedback spots"})");
  EXPECT_EQ(answer(window(s, "PUT", "/api/projects/nope/mdx/answers", body)), R"(404 {"error":"no such project: nope"})");

  // The snapshot, read by anyone.
  const kf::Answer snap = kf::call_as(s.port, tc, "GET", std::string(kAnswers) + "?path=docs/plan.mdx", "", "cli");
  ASSERT_EQ(snap.status, 200u) << snap.body;
  EXPECT_EQ(kf::str(snap.json(), "status"), "complete");
  EXPECT_EQ(kf::str(kf::member(snap.json(), "answers").as_array().at(0), "summary"), "ship");
  // A document renamed outside REZ: its answers are found under the old
  // name, under the ids of the new one's spots.
  put_file(code / "docs/renamed.mdx", "<Ask id=\"goal\" />\n");
  fs::copy_file(s.home.root() / "p1/.rez/mdx-answers/docs/plan.mdx.json",
                s.home.root() / "p1/.rez/mdx-answers/docs/old.mdx.json");
  const json::Value moved = s.call("GET", std::string(kAnswers) + "?path=docs/renamed.mdx").json();
  EXPECT_EQ(json::write(kf::member(moved, "movedFrom")), R"([{"path":"docs/old.mdx","answers":1,"sharedSpots":1}])");
  EXPECT_EQ(kf::str(moved, "note"),
            "no answers are saved for docs/renamed.mdx, but answers for docs/old.mdx are saved under the id of this "
            "file's spots, and that file is no longer there. If it was renamed outside REZ the answers were not moved; "
            "rename it in REZ, or move <project>/.rez/mdx-answers/docs/old.mdx.json to docs/renamed.mdx.json");
  EXPECT_EQ(kf::member(s.call("GET", "/api/projects/p1/mdx/answers/wait?path=docs/renamed.mdx&s=0").json(), "movedFrom"),
            json::Value(nullptr));
  // Renamed in REZ: the answers follow the document.
  const kf::Answer renamed =
      window(s, "POST", "/api/projects/p1/repo/rename", R"({"from":"docs/plan.mdx","to":"docs/kept.mdx"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_TRUE(fs::exists(s.home.root() / "p1/.rez/mdx-answers/docs/kept.mdx.json"));
  EXPECT_FALSE(fs::exists(s.home.root() / "p1/.rez/mdx-answers/docs/plan.mdx.json"));
  const json::Value log = s.call("GET", "/api/projects/p1/changelog?tool=mdx_answer").json();
  ASSERT_EQ(kf::member(log, "entries").as_array().size(), 1u) << json::write(log);

  // A wait on a document that still waits: its time runs out...
  const std::string wait = "/api/projects/p1/mdx/answers/wait?path=docs/wait.mdx";
  auto t0 = std::chrono::steady_clock::now();
  const kf::Answer out = s.call("GET", wait + "&s=2&after=0");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(out.status, 200u) << out.body;
  EXPECT_EQ(kf::member(out.json(), "timedOut"), json::Value(true));
  EXPECT_EQ(kf::str(out.json(), "status"), "pending");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  // ...and a long one ends on the window's answer, within moments.
  auto waiting = std::async(std::launch::async, [&] {
    auto a = kf::call(s.port, "GET", wait + "&s=30&after=0", "", "cli");
    return std::make_pair(a ? std::move(*a) : kf::Answer{}, std::chrono::steady_clock::now());
  });
  std::this_thread::sleep_for(500ms);
  const auto put_at = std::chrono::steady_clock::now();
  ASSERT_EQ(window(s, "PUT", kAnswers, R"({"path":"docs/wait.mdx","spotId":"one","value":{"text":"yes"},"baseRev":0})").status,
            200u);
  auto [woke, at] = waiting.get();
  ASSERT_EQ(woke.status, 200u) << woke.body;
  EXPECT_EQ(kf::member(woke.json(), "timedOut"), json::Value(false));
  EXPECT_EQ(kf::str(woke.json(), "status"), "answered");
  EXPECT_LT(at - put_at, 2s);
  // Below the current revision, or complete: at once.
  EXPECT_EQ(kf::str(s.call("GET", wait + "&s=30&after=0").json(), "status"), "answered");
  const kf::Answer zero = s.call("GET", wait + "&s=0");
  EXPECT_EQ(kf::member(zero.json(), "timedOut"), json::Value(true)) << zero.body;

  // The Inbox: the spot still waiting, in its project.
  EXPECT_EQ(json::write(s.call("GET", "/api/mdx/answers/pending").json()),
            R"({"items":[{"projectId":"p1","unanswered":1,"waiting":[{"id":"goal","kind":"Ask","line":1,"prompt":null}],)"
            R"("path":"docs/renamed.mdx","projectTitle":"P1"},)"
            R"({"projectId":"p1","unanswered":1,"waiting":[{"id":"two","kind":"Confirm","line":3,"prompt":"Go?"}],)"
            R"("path":"docs/wait.mdx","projectTitle":"P1"}],"total":2})");

  // The checker reports badly written spots.
  const kf::Answer checked =
      s.call("POST", "/api/mdx/check", R"({"source":"<Ask id=\"a\" />\n\n<Ask id=\"a\" />\n"})");
  EXPECT_NE(checked.body.find("Ask id `a` is used twice (first at line 1)"), std::string::npos) << checked.body;
}

TEST(MdxAnswersKivd, TwoHundredWaitsLeaveHealthAnswering) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  put_file(code_folder(s, "p1") / "docs/plan.mdx", "<Ask id=\"goal\" />\n\n<Ask id=\"more\" />\n");
  kf::Served bare;
  ASSERT_TRUE(bare.healthy) << bare.k.err();
  kf::HealthTimes health_ms(s, bare);

  constexpr int kWaits = 200;
  std::atomic<int> answered{0}, timed_out{0}, failed{0};
  std::vector<std::thread> waits;
  for (int i = 0; i < kWaits; ++i)
    waits.emplace_back([&] {
      auto a = kf::call(s.port, "GET", "/api/projects/p1/mdx/answers/wait?path=docs/plan.mdx&s=60&after=0", "", "cli");
      if (!a || a->status != 200) {
        ++failed;
        return;
      }
      ++answered;
      if (kf::member(a->json(), "timedOut") == json::Value(true)) ++timed_out;
    });
  std::atomic<bool> polling{true};
  std::atomic<int> health_failed{0};
  std::thread health([&] {
    while (polling) {
      if (health_ms.sample().status != 200) ++health_failed;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(30s);
  EXPECT_EQ(answered.load() + failed.load(), 0) << "a wait ended before its answer";
  ASSERT_EQ(window(s, "PUT", kAnswers, R"({"path":"docs/plan.mdx","spotId":"goal","value":{"text":"x"},"baseRev":0})").status,
            200u);
  for (auto& t : waits) t.join();
  polling = false;
  health.join();
  EXPECT_EQ(answered.load(), kWaits);
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(health_failed.load(), 0);
  ASSERT_GT(health_ms.size(), 200u);
  // The machine is shared: the 95th percentile is bound to 100 ms, or three
  // times what a bare service takes at the same moments when the machine
  // alone is that slow; a single answer held up by the machine's scheduler
  // is bound to a second.
  EXPECT_LT(health_ms.busy(95), health_ms.bound(95, 100, 3)) << health_ms.summary();
  EXPECT_LT(health_ms.busy(100), health_ms.bound(100, 1000, 3)) << health_ms.summary();
  std::cout << "health " << health_ms.summary() << "\n";
}

}  // namespace
}  // namespace rez::mdx_answers
