// The knowledge-graph read routes on the real kivd: the public registry,
// and over a real repository after a reindex, search, the node view and
// the graph view.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using kf::Served;

TEST(KgRegistryKivd, AnsweredWithoutACredential) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  auto r = kf::get(s.port, "/api/kg/registry");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200u) << r->body;
  auto v = r->json();
  EXPECT_EQ(kf::num(v, "version"), 5);
  ASSERT_TRUE(kf::member(v, "kinds").is_array());
  EXPECT_EQ(kf::member(v, "kinds").as_array().size(), 69u);
  ASSERT_TRUE(kf::member(v, "rels").is_array());
  EXPECT_EQ(kf::member(v, "rels").as_array().size(), 57u);
  EXPECT_EQ(s.call("GET", "/api/kg/registry").body, r->body);
  EXPECT_EQ(s.call("POST", "/api/kg/registry", "{}").status, 405u);
}

// The knowledge base of a project's guide: knowledge blocks and blocks
// carrying a concept, their tags counted, a word or a tag filtering.
TEST(KnowledgeKivd, DerivedFromTheGuideCountedAndFiltered) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto step = s.call("POST", "/api/projects/p1/steps", R"({"title":"Basics"})");
  ASSERT_EQ(step.status, 200u) << step.body;
  for (const char* block :
       {R"({"stepId":"stp_1","type":"knowledge","props":{"title":"Debounce","body":"wait then fire","tags":["ui",3,"perf"]}})",
        R"({"stepId":"stp_1","type":"callout","props":{"concept":"Throttle","text":"at most once","tags":["perf"]}})",
        R"({"stepId":"stp_1","type":"callout","props":{"text":"no concept, no entry"}})"}) {
    auto made = s.call("POST", "/api/projects/p1/blocks", block);
    ASSERT_EQ(made.status, 200u) << made.body;
  }
  const std::string debounce =
      R"({"id":"kb_blk_1","title":"Debounce","body":"wait then fire","tags":["ui","perf"],"stepId":"stp_1",)"
      R"("stepTitle":"Basics","blockId":"blk_1","source":"knowledge"})";
  const std::string throttle =
      R"({"id":"kb_blk_2","title":"Throttle","body":"at most once","tags":["perf"],"stepId":"stp_1",)"
      R"("stepTitle":"Basics","blockId":"blk_2","source":"callout"})";
  const std::string tail = R"(,"total":2,"tags":[{"tag":"perf","count":2},{"tag":"ui","count":1}]})";
  struct Case {
    const char* query;
    std::string entries;
  } cases[] = {
      {"", debounce + "," + throttle},
      {"?q=DEBOUNCE", debounce},
      {"?tag=ui", debounce},
      {"?q=once&tag=ui", throttle},  // with a word the tag is not applied
      {"?q=", debounce + "," + throttle},
      {"?tag=UI", ""},
  };
  for (const Case& c : cases) {
    auto a = s.call("GET", std::string("/api/projects/p1/knowledge") + c.query);
    ASSERT_EQ(a.status, 200u) << c.query << " " << a.body;
    EXPECT_EQ(a.body, R"({"entries":[)" + c.entries + "]" + tail) << c.query;
  }
  EXPECT_EQ(s.call("GET", "/api/projects/nope/knowledge").status, 404u);
}

}  // namespace
