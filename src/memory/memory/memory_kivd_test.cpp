// The memory routes on the real program: the starter notes, recall and
// statistics over them, one note written, read, refused and forgotten.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::memory {
namespace {

namespace kf = rez::kivd_fixture;

// Keeps the ids in answer order, so the test can check ranking by position.
std::vector<std::string> ids_of_memory(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.push_back(kf::str(v, "id"));
  return out;
}

// The steps build on one another. The counts of seven hold only while the seeds are the sole
// notes, so the extra note is written after the first statistics and forgotten at the end.
TEST(MemoryKivd, SeedsRecallStatsAndOneNote) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Listed in the order of seed_notes(), because write_seeds walks that table and both of its
  // answer lists keep the order.
  const std::vector<std::string> seven = {"control-plane-is-the-agent-door",
                                          "mcp-must-be-user-scope",
                                          "never-await-a-child-process-without-a-deadline",
                                          "router-cancels-handlers-on-disconnect",
                                          "the-shell-is-configuration",
                                          "procedural-knowledge-lives-in-the-repo",
                                          "verify-on-the-surface-the-user-uses"};
  auto seed = s.call("POST", "/api/memory/seed");
  ASSERT_EQ(seed.status, 200u) << seed.body;
  json::Array written;
  for (const auto& id : seven) written.emplace_back(id);
  // The body is compared as text, so the key order ok, written, skipped is checked as well as the
  // values.
  EXPECT_EQ(seed.body, json::write(json::Value(json::Object{{"ok", true}, {"written", written}, {"skipped", json::Array{}}})));
  // A second run finds each id already stored, so all seven move from written to skipped.
  auto again = s.call("POST", "/api/memory/seed").json();
  EXPECT_TRUE(kf::member(again, "written").as_array().empty());
  std::vector<std::string> skipped;
  for (const auto& v : kf::member(again, "skipped").as_array()) skipped.push_back(v.as_string());
  EXPECT_EQ(skipped, seven);

  // Without words each live note starts at 1.0, and without a scope only the weights tell notes
  // apart. The three gotchas weigh 1.4 and lead; equal scores keep the order of the listing.
  auto recall = s.call("GET", "/api/memory/recall?limit=20");
  ASSERT_EQ(recall.status, 200u) << recall.body;
  auto got = ids_of_memory(kf::member(recall.json(), "memories"));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], "mcp-must-be-user-scope");
  EXPECT_EQ(got[1], "never-await-a-child-process-without-a-deadline");
  EXPECT_EQ(got[2], "router-cancels-handlers-on-disconnect");
  // The three read routes share one query record: a strict boolean, whole
  // numbers, one value per key; refused before any note is read.
  for (const char* route : {"/api/memory", "/api/memory/recall", "/api/memory/briefing"}) {
    // `%2B3` is the encoded form of `+3`, which must be read as a whole number.
    struct Case {
      const char* query;
      const char* refusal;  // empty: answered
    } cases[] = {
        {"?includeSuperseded=1", "provided string was not `true` or `false`"},
        {"?includeSuperseded=false&limit=%2B3", ""},
        {"?limit=ten", "invalid digit found in string"},
        {"?scope=p1&scope=p1", "duplicate field `scope`"},
    };
    for (const auto& c : cases) {
      auto a = s.call("GET", std::string(route) + c.query);
      if (*c.refusal) EXPECT_EQ(kf::query_refusal(a), c.refusal) << route << c.query;
      else EXPECT_EQ(a.status, 200u) << route << c.query << " " << a.body;
    }
  }
  auto stats = s.call("GET", "/api/memory/stats").json();
  EXPECT_EQ(kf::num(stats, "total"), 7);
  EXPECT_EQ(kf::num(stats, "live"), 7);
  EXPECT_EQ(kf::num(stats, "superseded"), 0);
  // Kinds come in enum order, and one without live notes is left out. The four counts add up to
  // the seven seeds: 1 + 2 + 3 + 1.
  EXPECT_EQ(json::write(kf::member(stats, "byKind")), R"({"fact":1,"decision":2,"gotcha":3,"preference":1})");

  // The body names x twice, once with inner spaces. Both must come out as the single link `x`,
  // which is checked below.
  auto put = s.call("POST", "/api/memory",
                    R"({"title":"Café au lait","body":"see [[x]] and [[ x ]]","kind":"gotcha","scope":"p1","tags":["a","b"],"confidence":"likely"})");
  ASSERT_EQ(put.status, 200u) << put.body;
  // No id was sent, so it is made from the title: the é is dropped and spaces become hyphens.
  EXPECT_EQ(kf::str(put.json(), "id"), "caf-au-lait");
  // Only the head of the file is compared; it fixes the order of the first keys and the unquoted
  // form of the lists.
  const auto file = s.home.root() / "memory" / "caf-au-lait.md";
  EXPECT_TRUE(rez::testing::read_file(file).starts_with(
      "---\nid: caf-au-lait\ntitle: Café au lait\nkind: gotcha\nscope: p1\ntags: [a, b]\nconfidence: likely\n"));
  auto one = s.call("GET", "/api/memory/caf-au-lait");
  ASSERT_EQ(one.status, 200u);
  EXPECT_EQ(json::write(kf::member(kf::member(one.json(), "memory"), "links")), R"(["x"])");
  auto bad = s.call("GET", "/api/memory/a:b");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"invalid memory id: a:b"})");
  // A title of blanks is empty once trimmed, so the route refuses it before the store is asked to
  // write.
  EXPECT_EQ(s.call("POST", "/api/memory", R"({"title":"  ","body":"b"})").body,
            R"({"error":"a memory needs a title — it is what recall matches on first"})");
  auto sup = s.call("POST", "/api/memory/caf-au-lait/supersede", R"({"by":"mcp-must-be-user-scope"})");
  EXPECT_EQ(sup.status, 200u) << sup.body;
  // Superseding keeps the note in the total but takes it out of the live ones: 8 - 7 = 1.
  EXPECT_EQ(kf::num(s.call("GET", "/api/memory/stats").json(), "superseded"), 1);
  // Forgetting removes the file itself, so a later read answers 404, unlike the 400 for an id that
  // is malformed.
  EXPECT_EQ(s.call("DELETE", "/api/memory/caf-au-lait").status, 200u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(s.call("GET", "/api/memory/caf-au-lait").status, 404u);
}

}  // namespace
}  // namespace rez::memory
