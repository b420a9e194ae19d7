// The acceptance checklist through the real kivd: items derived from the
// outline and the PRD, verdicts recorded where each item comes from, the
// refusals, and many writers at once losing no verdict.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace kf = kivd_fixture;

// The status and the body's "error" text in one string, so a single comparison pins both, as in
// "404 no such project: nope".
std::string said_acceptance(const kf::Answer& a) { return std::to_string(a.status) + " " + kf::str(a.json(), "error"); }

// A count that is missing or is no unsigned number comes back as 1000. That is more than the 16 or
// 40 items of the tests below, so a broken summary can't add up to the expected total by chance.
std::uint64_t acceptance_count(const json::Value& summary, std::string_view key) {
  std::uint64_t n = 0;
  const json::Value* v = summary.find(key);
  return v && v->get_u64(n) ? n : 1000;
}

// The props are spliced in as raw JSON, so callers pass a whole object; step and type go between
// quotes unescaped. A refused call is only an EXPECT failure, and the helper still returns
// whatever blockId the answer holds.
std::string acceptance_add_block(const kf::Served& s, const std::string& step, const std::string& type, const std::string& props) {
  auto a = s.call("POST", "/api/projects/p1/blocks", R"({"stepId":")" + step + R"(","type":")" + type + R"(","props":)" + props + "}");
  EXPECT_EQ(a.status, 200u) << a.body;
  return kf::str(a.json(), "blockId");
}

// p1 with one step of n task blocks; their ids.
std::vector<std::string> acceptance_tasks(const kf::Served& s, int n) {
  // The project id is fixed, so this is called once for each server.
  EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string step = kf::str(s.call("POST", "/api/projects/p1/steps", R"({"title":"One"})").json(), "stepId");
  std::vector<std::string> ids;
  // Blocks are added one after another with the texts t0, t1 and so on. The threaded tests index
  // both this list and the derived checklist by position, so the order of creation matters.
  for (int i = 0; i < n; ++i) ids.push_back(acceptance_add_block(s, step, "task", R"({"text":"t)" + std::to_string(i) + R"("})"));
  return ids;
}

TEST(AcceptanceOverHttp, DerivedRecordedClearedAndRefused) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  // A project with no steps and no PRD answers 200 with zero counts; it is not a failure.
  auto empty = s.call("GET", "/api/projects/p1/acceptance");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  EXPECT_EQ(json::write(kf::member(empty.json(), "summary")), R"({"total":0,"pass":0,"fail":0,"unmarked":0})");
  // The id "x" exists nowhere, yet the answer is about the verdict: its spelling is checked before
  // the item is looked up, and "Pass" with a capital is refused.
  EXPECT_EQ(said_acceptance(s.call("POST", "/api/projects/p1/acceptance", R"({"id":"x","verdict":"Pass"})")),
            R"(400 verdict must be "pass", "fail" or "clear", not "Pass")");
  EXPECT_EQ(said_acceptance(s.call("GET", "/api/projects/nope/acceptance")), "404 no such project: nope");

  const std::string step = kf::str(s.call("POST", "/api/projects/p1/steps", R"({"title":"One"})").json(), "stepId");
  const std::string t1 = acceptance_add_block(s, step, "task", R"({"text":"First"})");
  const std::string t2 = acceptance_add_block(s, step, "task", R"({"text":"Second"})");
  // The item brings its own id, c1, and that is what the acceptance list uses; the block's id in
  // cl is no checklist id.
  const std::string cl = acceptance_add_block(s, step, "checklist", R"({"items":[{"id":"c1","text":"Third"}]})");
  auto prd = s.call("POST", "/api/projects/p1/c/prd",
                    R"({"title":"Login","fields":{"level":2,"acceptance":[{"text":"signs in","kind":"e2e"}]}})");
  ASSERT_EQ(prd.status, 200u) << prd.body;
  auto listed = s.call("GET", "/api/projects/p1/acceptance").json();
  const auto& items = kf::member(listed, "items").as_array();
  // Two tasks, one checklist item and one PRD criterion. The checklist block adds no row of its
  // own, or there would be five.
  ASSERT_EQ(items.size(), 4u) << json::write(listed);
  EXPECT_EQ(kf::str(items[0], "id"), t1);
  EXPECT_EQ(kf::str(items[2], "id"), "c1");
  // The request named no section or criterion id, so the full id is read from the answer and only
  // its prefix is pinned.
  const std::string prd_id = kf::str(items[3], "id");
  EXPECT_EQ(kf::str(items[3], "source"), "prd");
  EXPECT_EQ(prd_id.rfind("prd:", 0), 0u) << prd_id;

  // One mark for each item, over both sources and both verdicts. The two spaces on the first are
  // there for the blank-note check further down.
  struct Mark {
    std::string id, verdict, note;
  } marks[] = {{t1, "pass", "  "}, {t2, "fail", "saw it fall over"}, {"c1", "pass", ""}, {prd_id, "fail", "no"}};
  for (const auto& m : marks) {
    auto a = s.call("POST", "/api/projects/p1/acceptance",
                    R"({"id":")" + m.id + R"(","verdict":")" + m.verdict + R"(","note":")" + m.note + R"("})");
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(kf::str(a.json(), "verdict"), m.verdict);
  }
  // Clearing c1 leaves t1 as the one pass, t2 and the PRD criterion as the two fails, and c1
  // itself unmarked: 1 + 2 + 1 = 4.
  auto cleared = s.call("POST", "/api/projects/p1/acceptance", R"({"id":"c1","verdict":"clear"})");
  ASSERT_EQ(cleared.status, 200u) << cleared.body;
  EXPECT_EQ(kf::member(cleared.json(), "verdict"), json::Value());
  EXPECT_EQ(json::write(kf::member(cleared.json(), "summary")), R"({"total":4,"pass":1,"fail":2,"unmarked":1})");
  EXPECT_EQ(s.call("POST", "/api/projects/p1/acceptance", R"({"id":"c1","verdict":"clear"})").status, 200u)
      << "clearing what has no verdict";

  listed = s.call("GET", "/api/projects/p1/acceptance").json();
  const auto& after = kf::member(listed, "items").as_array();
  // The key is absent altogether, neither null nor empty text.
  EXPECT_EQ(after[0].find("note"), nullptr) << "a blank note is not kept";
  EXPECT_EQ(kf::str(after[1], "note"), "saw it fall over");
  EXPECT_EQ(kf::str(after[3], "verdict"), "fail") << "kept on the criterion";
  EXPECT_NE(after[3].find("at"), nullptr);
  // Read back through the PRD's own route, which shows that the verdict was written onto the
  // criterion.
  auto prd_doc = s.call("GET", "/api/projects/p1/c/prd");
  EXPECT_NE(prd_doc.body.find("\"verdict\":\"fail\""), std::string::npos) << prd_doc.body;
  auto state = s.call("GET", "/api/projects/p1/state").json();
  EXPECT_EQ(kf::member(kf::member(kf::member(state, "state"), "acceptance"), prd_id), json::Value())
      << "a PRD verdict is not kept in the state";

  // An unknown item is a 400, where an unknown project is a 404. The whole sentence is compared,
  // so rewording it means changing it here too.
  EXPECT_EQ(said_acceptance(s.call("POST", "/api/projects/p1/acceptance", R"({"id":"nope","verdict":"pass"})")),
            "400 'nope' is not in the derived acceptance checklist \u2014 the items come from the outline's tasks and the "
            "PRD's acceptance criteria; GET /api/projects/p1/acceptance lists the current ids");
  (void)cl;
}

// Eight writers marking and clearing their own items while two more lead
// the build and tick the same project's actions: every write that was
// answered is there, and every summary adds up.
TEST(AcceptanceOverHttp, ConcurrentWritersLoseNoVerdict) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Two tasks for each of the eight writers.
  const std::vector<std::string> ids = acceptance_tasks(s, 16);

  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 8; ++w)
    ts.emplace_back([&, w] {
      for (int round = 0; round < 6; ++round) {
        // Writer w touches only items 2w and 2w + 1. Writer 3 passes item 6 in rounds 0 and 2,
        // fails item 7 in rounds 1 and 3, then clears 6 in round 4 and 7 in round 5. With no item
        // shared, the end state is certain whatever the interleaving.
        const std::string& id = ids[w * 2 + round % 2];
        const char* verdict = round < 4 ? (round % 2 ? "fail" : "pass") : "clear";
        auto a = s.call("POST", "/api/projects/p1/acceptance", R"({"id":")" + id + R"(","verdict":")" + verdict + R"("})");
        // Kept in a named value because sum is read out of it on the lines below.
        const json::Value answer = a.json();
        const json::Value& sum = kf::member(answer, "summary");
        // The single counts shift while other writers work, so only their sum is fixed: every
        // summary must cover all 16 items.
        if (a.status != 200 || acceptance_count(sum, "pass") + acceptance_count(sum, "fail") + acceptance_count(sum, "unmarked") != 16) {
          ++bad;
          ADD_FAILURE() << a.status << " " << a.body;
        }
      }
      // Each writer ends with one verdict on its first item.
      if (s.call("POST", "/api/projects/p1/acceptance", R"({"id":")" + ids[w * 2] + R"(","verdict":"pass"})").status != 200)
        ++bad;
    });
  for (int l = 0; l < 2; ++l)
    ts.emplace_back([&] {
      // These threads write to the same project through the build routes. Only the lead's status
      // counts towards bad; a refused done call is ignored.
      for (int i = 0; i < 6; ++i) {
        if (s.call("POST", "/api/projects/p1/build/lead").status != 200) ++bad;
        (void)s.call("POST", "/api/projects/p1/build/done", R"({"pass":true})");
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  auto listed = s.call("GET", "/api/projects/p1/acceptance").json();
  const auto& items = kf::member(listed, "items").as_array();
  // The last write to each even item was a pass and to each odd item a clear, so the even ones
  // read "pass" and the odd ones have no verdict key: 8 passed, 8 unmarked.
  for (int w = 0; w < 8; ++w) {
    EXPECT_EQ(kf::str(items[w * 2], "verdict"), "pass") << w;
    EXPECT_EQ(items[w * 2 + 1].find("verdict"), nullptr) << w;
  }
  EXPECT_EQ(json::write(kf::member(listed, "summary")), R"({"total":16,"pass":8,"fail":0,"unmarked":8})");
}

// A minute of the same: eight clients marking and clearing while two lead
// and complete the build's actions. Each writer's last answered verdict is
// the one kept, every completed action stays ticked, every summary adds up.
TEST(AcceptanceUnderLoad, AMinuteOfMarksAndLeads) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Five tasks for each of the eight writers.
  const std::vector<std::string> ids = acceptance_tasks(s, 40);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<int> bad{0};
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed; the main thread reads them after the joins. The same holds for completed.
  std::vector<std::map<std::string, std::string>> last(8);
  std::vector<std::vector<std::string>> completed(2);
  std::vector<std::thread> ts;
  for (int w = 0; w < 8; ++w)
    ts.emplace_back([&, w] {
      const char* words[] = {"pass", "fail", "clear"};
      for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        const std::string& id = ids[w * 5 + round % 5];
        // The verdict changes after each sweep over the writer's five items, and w shifts the
        // start. Writer 0 goes pass, fail, clear from rounds 0, 5 and 10, while writer 1 begins
        // with fail.
        const std::string verdict = words[(round / 5 + w) % 3];
        auto a = s.call("POST", "/api/projects/p1/acceptance", R"({"id":")" + id + R"(","verdict":")" + verdict + R"("})");
        const json::Value answer = a.json();
        const json::Value& sum = kf::member(answer, "summary");
        if (a.status != 200 ||
            acceptance_count(sum, "pass") + acceptance_count(sum, "fail") + acceptance_count(sum, "unmarked") != 40) {
          ++bad;
          // A failed answer must not reach last, which holds only verdicts the server confirmed.
          continue;
        }
        last[w][id] = verdict;
      }
    });
  for (int l = 0; l < 2; ++l)
    ts.emplace_back([&, l] {
      while (std::chrono::steady_clock::now() < until) {
        // Leading must answer 200 even when no action is left, since this loop goes on until the
        // deadline.
        if (s.call("POST", "/api/projects/p1/build/lead").status != 200) ++bad;
        auto done = s.call("POST", "/api/projects/p1/build/done", R"({"pass":true})");
        if (done.status == 200) completed[l].push_back(kf::str(kf::member(done.json(), "completed"), "blockId"));
        else if (done.status != 400) ++bad;  // 400: finished
        // Once the build is finished, the pause keeps this thread from flooding the server with
        // refused calls.
        if (done.status == 400) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  auto listed = s.call("GET", "/api/projects/p1/acceptance").json();
  std::map<std::string, std::string> kept;
  for (const auto& item : kf::member(listed, "items").as_array())
    if (const json::Value* v = item.find("verdict")) kept[kf::str(item, "id")] = v->as_string();
  for (const auto& mine : last)
    for (const auto& [id, verdict] : mine) {
      // Items without a verdict never enter kept, so a missing entry is what a last "clear" should
      // leave behind.
      auto at = kept.find(id);
      EXPECT_EQ(at == kept.end() ? std::string("clear") : at->second, verdict) << id;
    }
  // Copied into a value, because the answer it is taken from is gone at the end of the statement.
  const json::Value checks = kf::member(s.call("GET", "/api/projects/p1/checks").json(), "checks");
  for (const auto& mine : completed)
    for (const auto& id : mine) EXPECT_EQ(kf::member(checks, id), json::Value(true)) << id;
  // Two leads may complete the one action both saw; every action got done.
  std::set<std::string> done_ids(completed[0].begin(), completed[0].end());
  // Merging into a set drops an action that both threads completed. The comparison also needs all
  // 40 actions to be done within the minute.
  done_ids.insert(completed[1].begin(), completed[1].end());
  EXPECT_EQ(done_ids, std::set<std::string>(ids.begin(), ids.end()));
}

}  // namespace
}  // namespace rez
