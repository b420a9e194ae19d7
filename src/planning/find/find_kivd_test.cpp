// The find across a project tree and the orchestration pick on the real
// program over HTTP.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Gives the member as JSON text, so an expected string carries its own quotes. A body that does
// not parse or lacks the member gives a marked text instead, which keeps a missing member apart
// from one holding null.
std::string member_find(const Answer& a, std::string_view key) {
  auto v = json::parse(a.body);
  if (!v) return "(not JSON) " + a.body;
  const json::Value* m = v->find(key);
  return m ? json::write(*m) : "(missing)";
}

// Writes projectId and source of the hits in answer order, a space after each pair, so one
// comparison checks count, order and origin together. A body without hits gives an empty string.
std::string hit_projects(const Answer& a) {
  auto v = json::parse(a.body);
  std::string out;
  if (!v || !v->find("hits")) return out;
  for (const auto& h : *v->find("hits")->get_array())
    out += json::write(*h.find("projectId")) + json::write(*h.find("source")) + " ";
  return out;
}

// shop with its child shop-api, a task "Invoice export" in each.
void make_tree(const Served& svc) {
  for (const char* p : {R"({"id":"shop","title":"Shop"})", R"({"id":"shop-api","title":"Shop API"})"})
    ASSERT_EQ(svc.call("POST", "/api/projects", p).status, 200u) << p;
  ASSERT_EQ(svc.call("PUT", "/api/projects/shop-api/parent", R"({"parentId":"shop"})").status, 200u);
  for (const char* p : {"shop", "shop-api"}) {
    Answer a = svc.call("POST", std::string("/api/projects/") + p + "/c/tasks", R"({"title":"Invoice export"})");
    ASSERT_EQ(a.status, 200u) << a.body;
  }
  // Only the parent holds this task, so the tree counts 3 tasks and shop-api counts 1, and a
  // search for checkout can match in shop alone.
  ASSERT_EQ(svc.call("POST", "/api/projects/shop/c/tasks", R"({"title":"Checkout page"})").status, 200u);
}

TEST(FindOverHttp, TreeSelfAndRefusals) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}});
  make_tree(svc);
  Answer tree = svc.call("POST", "/api/projects/shop/find", R"({"q":"invoice"})");
  ASSERT_EQ(tree.status, 200u) << tree.body;
  EXPECT_EQ(member_find(tree, "scope"), R"("tree")");
  EXPECT_EQ(member_find(tree, "projects"), R"(["shop","shop-api"])");
  EXPECT_EQ(member_find(tree, "unindexed"), R"(["shop","shop-api"])");
  EXPECT_EQ(member_find(tree, "timedOut"), "[]");
  EXPECT_EQ(member_find(tree, "errors"), "[]");
  // Both tasks come first in their own project and weigh 0.7 / 61 after fusion, so the tie goes to
  // project order. Equal titles do not merge them: fuse_hits drops repeats just for paths and
  // keyword notes.
  EXPECT_EQ(hit_projects(tree), R"("shop""search" "shop-api""search" )");

  Answer self = svc.call("POST", "/api/projects/shop/find", R"({"q":"invoice","scope":"self"})");
  EXPECT_EQ(hit_projects(self), R"("shop""search" )") << self.body;
  // A limit of 0 is raised to 1, neither refused nor read as unlimited, so the first of the two
  // tree hits is left.
  Answer one = svc.call("POST", "/api/projects/shop/find", R"({"q":"invoice","limit":0})");
  EXPECT_EQ(hit_projects(one), R"("shop""search" )") << one.body;
  // Asked from the child, whose own tree does not contain shop; the hit in the parent shows that
  // scope all reaches beyond the subtree.
  Answer all = svc.call("POST", "/api/projects/shop-api/find", R"({"q":"checkout","scope":"all"})");
  EXPECT_EQ(hit_projects(all), R"("shop""search" )") << all.body;

  // The expected error is JSON text, quotes included, because member_find writes it that way. A
  // scope with a capital letter counts as unknown, and only the missing project is answered with
  // 404.
  struct Refusal {
    const char* target;
    const char* body;
    unsigned status;
    const char* error;
  } refusals[] = {
      {"/api/projects/shop/find", R"({"q":"  "})", 400, R"("q is empty — type something to find")"},
      {"/api/projects/shop/find", R"({"q":"x","scope":"Tree"})", 400, R"("scope 'Tree' must be one of: self, tree, all")"},
      {"/api/projects/zz/find", R"({"q":"x"})", 404, R"("no such project: zz")"},
  };
  for (const auto& r : refusals) {
    Answer a = svc.call("POST", r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " " << a.body;
    EXPECT_EQ(member_find(a, "error"), r.error) << r.body;
  }
}

// The scoped ask's retrieval over the same tree, read from the projects
// root the service keeps.
TEST(FindOverHttp, AskContextRoutesAndPassages) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}});
  make_tree(svc);
  const std::string root = svc.home.root().string();
  auto status = testing::rezdev("find ask-context " + root + " shop tree 12", "How far is the shop?");
  ASSERT_EQ(status.code, 0) << status.err;
  auto sv = json::parse(status.out);
  ASSERT_TRUE(sv) << status.out;
  EXPECT_EQ(json::write(*sv->find("routedTo")), R"(["status"])");
  const auto& live = *sv->find("passages")->get_array();
  // The tree's overview, its sub-project's, then the three tasks ready to start.
  ASSERT_EQ(live.size(), 5u) << status.out;
  EXPECT_EQ(json::write(*live[0].find("source")), R"("live numbers — Shop")");
  // Passages are numbered from 1, so index 1 carries n = 2.
  EXPECT_EQ(json::write(*live[1].find("n")), "2");
  // Only the first 63 bytes are compared, which leaves the rest of the passage open. The 3 tasks
  // are two in shop and one in shop-api, while the next passage counts just the child's own 1.
  EXPECT_EQ(live[0].find("text")->as_string().substr(0, 63),
            "Shop (with its sub-projects): 0 of 3 tasks done (0.0%). 3 to do");
  EXPECT_EQ(live[1].find("text")->as_string().substr(0, 50), "Shop API (a sub-project): 0 of 1 tasks done (0.0%)");
  EXPECT_EQ(live[4].find("text")->as_string(), "Ready to start: \"Invoice export\" (task, shop-api).\n");
  EXPECT_NE(json::write(*sv->find("instructions")).find("live numbers"), std::string::npos);

  auto why = testing::rezdev("find ask-context " + root + " shop tree 12", "Why did we pick invoice export?");
  ASSERT_EQ(why.code, 0) << why.err;
  auto wv = json::parse(why.out);
  ASSERT_TRUE(wv) << why.out;
  // No decision is recorded, so the graph's passages stand in.
  EXPECT_EQ(json::write(*wv->find("routedTo")), R"(["memory","kg"])");
  // The question shares invoice and export with two of the three task titles; Checkout page has no
  // word in common with it and stays out.
  const auto& hits = *wv->find("passages")->get_array();
  ASSERT_EQ(hits.size(), 2u) << why.out;
  EXPECT_EQ(json::write(*hits[0].find("title")), R"("Invoice export")");
  EXPECT_NE(json::write(*wv->find("instructions")).find("what was recorded"), std::string::npos);

  EXPECT_EQ(testing::rezdev("find ask-context " + root + " zz tree 12", "why").code, 1);
}

// A recorded charter entry answers a question about a choice.
TEST(FindOverHttp, RecordsAreFoundAsTheirKind) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}, {"REZ_STORE_FORMAT", "1"}});
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  // Postgres stands in the body field and not in the title, so the record is found through its
  // indexed fields. collect_entries files it under records:charter, which kind_of_source turns
  // into the kind the request filters on.
  auto rec = call_as(svc.port, kToken, "POST", "/api/projects/p1/c/charter",
                     R"({"title":"Storage","fields":{"kind":"note","body":"We chose Postgres for the invoices."}})", "ui");
  ASSERT_EQ(rec.status, 200u) << rec.body;
  Answer found = svc.call("POST", "/api/projects/p1/find", R"({"q":"postgres","kinds":["charter"]})");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_NE(found.body.find(R"("kind":"charter")"), std::string::npos) << found.body;
  EXPECT_NE(found.body.find(R"("title":"Storage")"), std::string::npos) << found.body;
  auto why = testing::rezdev("find ask-context " + svc.home.root().string() + " p1 self 12",
                             "Why did we pick Postgres?");
  ASSERT_EQ(why.code, 0) << why.err;
  EXPECT_NE(why.out.find(R"("kind":"charter")"), std::string::npos) << why.out;
}

// 30 finds over a tree of 20 projects while one child is deleted.
TEST(FindOverHttp, FindsWhileAChildIsDeleted) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}});
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"top","title":"Top"})").status, 200u);
  for (int i = 0; i < 19; ++i) {
    const std::string id = "kid" + std::to_string(i);
    ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":")" + id + R"(","title":"Kid"})").status, 200u);
    ASSERT_EQ(svc.call("PUT", "/api/projects/" + id + "/parent", R"({"parentId":"top"})").status, 200u);
    ASSERT_EQ(svc.call("POST", "/api/projects/" + id + "/c/tasks", R"({"title":"Invoice run"})").status, 200u);
  }
  // Sized before the threads start and not resized after, so each find writes its own element
  // without a lock. The lambda copies i, which the loop goes on changing.
  std::vector<unsigned> statuses(30);
  std::vector<std::thread> finds;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    finds.emplace_back([&, i] {
      statuses[i] = svc.call("POST", "/api/projects/top/find", R"({"q":"invoice"})").status;
    });
  // Runs on the test's own thread while finds may be in flight. A find may see the tree before or
  // after the removal, so its status is checked and its hits are not.
  Answer gone = svc.call("DELETE", "/api/projects/kid3");
  // The join makes the writes to statuses visible to the checks below, and destroying a thread
  // that is still joinable would end the program.
  for (auto& t : finds) t.join();
  EXPECT_EQ(gone.status, 200u) << gone.body;
  for (unsigned s : statuses) EXPECT_EQ(s, 200u);
  Answer after = svc.call("POST", "/api/projects/top/find", R"({"q":"invoice","limit":100})");
  // The ids run from kid0 to kid18 and no other one contains this text, not even kid13. A search
  // for kid1 would also match kid10 to kid18.
  EXPECT_EQ(after.body.find("kid3"), std::string::npos) << after.body;
  // Compares the lengths of two JSON texts: when both lists hold the same ids they take the same
  // number of bytes.
  EXPECT_EQ(member_find(after, "unindexed").size(), member_find(after, "projects").size());
  auto v = json::parse(after.body);
  ASSERT_TRUE(v);
  // 20 projects less kid3 leave 19. The parent has no task of its own, so the hits are one per
  // remaining child, 18, well under the limit of 100.
  EXPECT_EQ(v->find("projects")->get_array()->size(), 19u) << after.body;
  EXPECT_EQ(v->find("hits")->get_array()->size(), 18u) << after.body;
}

TEST(OrchPickOverHttp, SizesAndRefusal) {
  Served svc;
  Answer typo = svc.call("POST", "/api/orch-pick", R"({"request":"fix a typo"})");
  ASSERT_EQ(typo.status, 200u) << typo.body;
  EXPECT_EQ(member_find(typo, "size"), R"("trivial")");
  EXPECT_EQ(member_find(typo, "intent"), R"("fix")");
  // The text null means the member is there and holds null; an absent one would read (missing).
  EXPECT_EQ(member_find(typo, "template"), "null");
  EXPECT_EQ(member_find(typo, "next"), R"("Make the change in one seat and run the project's checks.")");
  Answer auth = svc.call("POST", "/api/orch-pick", R"({"request":"rewrite the auth module"})");
  EXPECT_EQ(member_find(auth, "size"), R"("large")");
  EXPECT_EQ(member_find(auth, "securityTriggers"), R"(["auth"])");
  EXPECT_EQ(member_find(auth, "review"), R"(["reviewer","reviewer with a security focus"])");
  // Two actions in one request, review and add: the intent comes back null, and the router member
  // has to contain the do-add entry.
  Answer two = svc.call("POST", "/api/orch-pick", R"({"request":"review and add tests","files":3})");
  EXPECT_EQ(member_find(two, "size"), R"("standard")");
  EXPECT_EQ(member_find(two, "intent"), "null");
  EXPECT_NE(member_find(two, "router").find(R"("id":"do-add")"), std::string::npos) << two.body;
  Answer blank = svc.call("POST", "/api/orch-pick", R"({"request":"  "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(member_find(blank, "error"), R"("say what the request is: `request` is empty")");
  // A repeated key is refused with 422 and neither value wins, which sets it apart from the 400
  // for a blank request.
  Answer twice = svc.call("POST", "/api/orch-pick", R"({"request":"a","request":"b"})");
  EXPECT_EQ(twice.status, 422u) << twice.body;
}

}  // namespace
}  // namespace rez
