// The feature tree, one feature and the find through the control plane in
// this process.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "project/changelog/changelog.hpp"
#include "base/json/record.hpp"
#include "kg/ask/ask.hpp"
#include "project/collections/adr_spec.hpp"
#include "planning/feature_scan/write_back.hpp"
#include "planning/features/owners.hpp"
#include "project/collections/feature_spec.hpp"
#include "planning/features/store.hpp"
#include "project/project/record_test_json.hpp"
#include "planning/feature_routes/find.hpp"
#include "project/project_store/project.hpp"

namespace rez::feature_routes {
namespace {

using Plane = control_plane::InProcess;
using project::testing_json::at;
using project::testing_json::text;

// Gives each test its own control plane with one project, p1, whose own collections are set to the
// feature spec alone. Requests go through the plane as a client's would, while the project itself
// is changed through the store under `plane->root()`.
class FeatureRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set before the plane is made, so it runs with them from its first
    // request.
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    rez::env::set_process("REZ_STORE_IDS", "counter");
    plane = std::make_unique<Plane>();
    auto made = plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
    ASSERT_EQ(made.status, 200u) << made.body;
    auto p = project::get(plane->root(), "p1");
    ASSERT_TRUE(p) << p.error().message;
    // Replaces the list instead of adding to it. A test that needs decisions has to append the adr
    // spec and save the project again.
    p->collections = {features::canonical_spec()};
    ASSERT_TRUE(project::save(plane->root(), *p));
  }
  void TearDown() override {
    // The plane goes first, while the environment it was started with still holds.
    plane.reset();
    rez::env::unset_process("REZ_STORE_FORMAT");
    rez::env::unset_process("REZ_STORE_IDS");
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one. A failed creation is reported and the test goes on with whatever id
  // was read.
  std::string make(const std::string& body) const {
    auto a = plane->call("POST", "/api/projects/p1/c/features", body);
    EXPECT_EQ(a.status, 200u) << a.body;
    return text(at(a.json(), {"record", "id"}));
  }
  // The pointer leads into `tree`, so the caller must keep that value alive; the tests hold it in
  // a local for this reason. An id that is not in the tree gives nullptr.
  const json::Value* node(const json::Value& tree, const std::string& id) const {
    for (const auto& n : at(tree, {"nodes"}).as_array())
      if (text(at(n, {"id"})) == id) return &n;
    return nullptr;
  }
  std::unique_ptr<Plane> plane;
};

// A page with children shows a status worked out from them, and the stored one stays beside it.
// The empty project is checked first, where the counts must be zero and the list of kinds is still
// complete.
TEST_F(FeatureRoutes, TreeRollsStatusUpFromChildren) {
  auto empty = plane->call("GET", "/api/projects/p1/features");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  EXPECT_EQ(json::write(at(empty.json(), {"counts"})), R"({"total":0,"byKind":{},"byStatus":{}})");
  EXPECT_EQ(at(empty.json(), {"kinds"}).as_array().size(), 11u);
  EXPECT_EQ(json::write(at(empty.json(), {"kinds"}).as_array().at(2)),
            R"({"id":"page","label":"Page","icon":"layout-grid","family":"product"})");
  // This project has no repository, so the tree answers 200 and gives the reason why a scan could
  // not start.
  EXPECT_EQ(text(at(empty.json(), {"scanRootProblem"})), "nothing to scan");

  const std::string page = make(R"({"title":"Home","fields":{"kind":"page"}})");
  const std::string a = make(R"({"title":"A","fields":{"parent":")" + page + R"(","status":"done"}})");
  const std::string b = make(R"({"title":"B","fields":{"parent":")" + page + R"(","status":"building"}})");
  make(R"({"title":"C","fields":{"parent":")" + page + R"(","status":"retired"}})");
  auto tree = plane->call("GET", "/api/projects/p1/features");
  ASSERT_EQ(tree.status, 200u) << tree.body;
  const json::Value t = tree.json();
  const json::Value* pg = node(t, page);
  ASSERT_TRUE(pg);
  // The page was made without a status, so "building" can come only from its children: one done,
  // one building, one retired.
  EXPECT_EQ(text(at(*pg, {"status"})), "building");
  // The retired child is left out of the total: of three children two count and one is done. The
  // plain child count below still says 3.
  EXPECT_EQ(json::write(at(*pg, {"rollup"})), R"({"done":1,"total":2})");
  EXPECT_EQ(at(*pg, {"counts", "children"}), json::Value(3u));
  // Done only when every counted child is done.
  auto done = plane->call("PATCH", "/api/projects/p1/c/features/" + b, R"({"fields":{"status":"done"}})");
  ASSERT_EQ(done.status, 200u) << done.body;
  const json::Value t2 = plane->call("GET", "/api/projects/p1/features").json();
  EXPECT_EQ(text(at(*node(t2, page), {"status"})), "done");
  // The rollup changes what is shown, not what is stored: the record still says "planned".
  EXPECT_EQ(text(at(*node(t2, page), {"storedStatus"})), "planned");
  // The totals use the rolled-up status. The page, A and B make three done, and C is the one
  // retired.
  EXPECT_EQ(json::write(at(t2, {"counts", "byStatus"})), R"({"done":3,"retired":1})");
  (void)a;
}

// The feature stands under a page, so the page must appear as its breadcrumb, and the commit
// stored in upper case must come back in lower case. With no repository `repo` is false, yet the
// commit is still listed.
TEST_F(FeatureRoutes, DetailAndItsRefusals) {
  const std::string page = make(R"({"title":"Users","fields":{"kind":"page"}})");
  const std::string f = make(R"({"title":"User detail","fields":{"parent":")" + page + R"(","commits":["ABCDEF1"]}})");
  auto got = plane->call("GET", "/api/projects/p1/features/" + f);
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value d = got.json();
  EXPECT_EQ(text(at(d, {"feature", "id"})), f);
  EXPECT_EQ(text(at(at(d, {"breadcrumb"}).as_array().at(0), {"id"})), page);
  EXPECT_EQ(text(at(at(d, {"commits"}).as_array().at(0), {"hash"})), "abcdef1");
  EXPECT_EQ(at(d, {"repo"}), json::Value(false));
  struct Case {
    std::string path;
    unsigned status;
    std::string want;
  } cases[] = {{"/api/projects/p1/features/nope", 404, "no such feature: nope"},
               {"/api/projects/zz/features/x", 404, "no such project: zz"},
               {"/api/projects/zz/features", 404, "no such project: zz"}};
  // The missing feature and the missing project have different texts, and both must map to 404, on
  // the tree route as well as on the detail route.
  for (const auto& c : cases) {
    auto a = plane->call("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(text(at(a.json(), {"error"})), c.want) << c.path;
  }
}

// The decisions whose links name the feature or one of its tasks, and the
// change history of the record, newest first.
TEST_F(FeatureRoutes, DetailListsDecisionsAndHistory) {
  auto p = project::get(plane->root(), "p1");
  ASSERT_TRUE(p);
  auto adr = json::from_value<project::CollectionSpec>(decisions::canonical_spec());
  ASSERT_TRUE(adr);
  // The fixture's project has no decisions, so the adr collection is added before any decision can
  // be posted.
  p->collections.push_back(*adr);
  ASSERT_TRUE(project::save(plane->root(), *p));
  auto task = plane->call("POST", "/api/projects/p1/c/tasks", R"({"title":"Pay"})");
  ASSERT_EQ(task.status, 200u) << task.body;
  const std::string t9 = text(at(task.json(), {"record", "id"}));
  const std::string f = make(R"({"title":"Checkout","fields":{"kind":"feature","tasks":[")" + t9 + R"("]}})");
  auto patched = plane->call("PATCH", "/api/projects/p1/c/features/" + f, R"({"fields":{"summary":"Pay."}})");
  ASSERT_EQ(patched.status, 200u) << patched.body;
  // Takes the links as raw JSON, so that a test can store values of the wrong shape, such as a
  // bare text in place of the list.
  auto decide = [&](const std::string& links) {
    auto a = plane->call("POST", "/api/projects/p1/c/adr", R"({"title":"Use cards","fields":{"links":)" + links + "}}");
    EXPECT_EQ(a.status, 200u) << a.body;
    return text(at(a.json(), {"record", "id"}));
  };
  // The good link stands between entries that must be passed over: a text and an id that names
  // nothing here. One match is enough for the decision to be listed.
  const std::string by_task = decide(R"([{"id":")" + t9 + R"("},"loose",{"id":"x"}])");
  const std::string direct = decide(R"([{"id":")" + f + R"("}])");
  // Neither this decision, whose links are a text, nor the next one, which links elsewhere, may
  // show up or break the detail.
  decide(R"("loose")");
  decide(R"([{"id":"other"}])");
  auto got = plane->call("GET", "/api/projects/p1/features/" + f);
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value d = got.json();
  const json::Array& ds = at(d, {"decisions"}).as_array();
  // Two of the four decisions remain. `about` names the id that tied each one in: the task's for
  // the first and the feature's own for the second.
  ASSERT_EQ(ds.size(), 2u) << got.body;
  EXPECT_EQ(text(at(ds[0], {"id"})), by_task);
  EXPECT_EQ(json::write(at(ds[0], {"about"})), "[\"" + t9 + "\"]");
  EXPECT_EQ(text(at(ds[1], {"id"})), direct);
  EXPECT_EQ(json::write(at(ds[1], {"about"})), "[\"" + f + "\"]");
  std::vector<std::string> tools;
  for (const auto& e : at(d, {"history"}).as_array()) tools.push_back(text(at(e, {"tool"})));
  // Only the changes of this feature count. The task and the four decisions were journalled in the
  // same project and must not appear here.
  EXPECT_EQ(tools, (std::vector<std::string>{"record_patch", "record_create"})) << got.body;
}

// The word score of one record: the share of query words that begin a word
// of its title, summary, route and link refs; links of the four kinds only,
// a ref that is not a text adds nothing, and a query without words scores 0.
TEST(FeatureFind, WordScoreOfARecord) {
  // Holds one match for each source of text: title, summary, route, a backend ref and a jobs ref.
  // The ref 7 and the "docs" group are there to be ignored.
  const auto record = json::parse(
      R"({"title":"Checkout","fields":{"summary":"Takes payments","route":"/pay/now",)"
      R"("parts":{"backend":[{"ref":"api/orders.ts"},{"ref":7}],"jobs":[{"ref":"nightly-report"}],)"
      R"("docs":[{"ref":"zebra"}]}}})");
  ASSERT_TRUE(record);
  // Its summary is a number and its route null, so only the title gives words; a query for "3"
  // must therefore score 0.
  const auto bare = json::parse(R"({"title":"Payments","fields":{"summary":3,"route":null}})");
  ASSERT_TRUE(bare);
  // The score is matched words over query words: of "takes", "nothing", "now" and "xyz" two begin
  // a word of the record, giving 2/4 = 0.5. The match runs one way only: "payments" is found, but
  // "paymentsx" is longer than the word it would have to begin.
  struct Case {
    const json::Value* record;
    std::vector<std::string> query;
    double score;
  } cases[] = {
      {&*bare, {"api", "pay"}, 0.5},
      {&*record, {"api", "pay"}, 1.0},
      {&*record, {"check", "order", "night", "report"}, 1.0},
      {&*record, {"zebra"}, 0.0},  // not one of the four kinds of link
      {&*record, {"takes", "nothing", "now", "xyz"}, 0.5},
      {&*record, {"payments", "paymentsx"}, 0.5},
      {&*record, {}, 0.0},
      {&*bare, {"3"}, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(word_score(*c.record, c.query), c.score) << text::join(c.query, " ");
  // Slash, dot, comma, space and hyphen all split. The lone "x" is dropped because a word needs
  // two bytes.
  EXPECT_EQ(words("API/Orders.ts, x pay-NOW"), (std::vector<std::string>{"api", "orders", "ts", "pay", "now"}));
}

// The three pages are chosen so that the query "user detail" finds one fully, one by half and one
// not at all. No graph answers here, so the hits come from the words alone.
TEST_F(FeatureRoutes, FindByWords) {
  make(R"({"title":"Home","fields":{"kind":"page","route":"/"}})");
  const std::string users = make(R"({"title":"User detail","fields":{"kind":"page","route":"/users/:id"}})");
  make(R"({"title":"Users list","fields":{"kind":"page","route":"/users"}})");
  // A query of blanks is refused, whereas the last query of this test, which has characters but no
  // usable word, finds nothing.
  auto blank = plane->call("POST", "/api/projects/p1/features/find", R"({"q":"   "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(text(at(blank.json(), {"error"})), "q is empty — say what to look for");
  auto a = plane->call("POST", "/api/projects/p1/features/find", R"({"q":" user detail ","limit":500})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value r = a.json();
  // The answer repeats the query trimmed, not as it was sent.
  EXPECT_EQ(text(at(r, {"q"})), "user detail");
  EXPECT_EQ(at(r, {"indexed"}), json::Value(false));
  // "User detail" matches both words and scores 1.0. "Users list" matches "user" as the beginning
  // of "users" and scores 0.5. "Home" scores 0 and is left out.
  ASSERT_EQ(at(r, {"hits"}).as_array().size(), 2u) << a.body;
  EXPECT_EQ(text(at(at(r, {"hits"}).as_array().at(0), {"id"})), users);
  EXPECT_EQ(text(at(at(r, {"hits"}).as_array().at(0), {"by"})), "words");
  EXPECT_EQ(at(at(r, {"hits"}).as_array().at(0), {"score"}), json::Value(1.0));
  EXPECT_EQ(at(at(r, {"hits"}).as_array().at(1), {"score"}), json::Value(0.5));
  // Two records match "user", and a limit of 0 still gives one hit, so the limit has a floor of 1.
  auto one = plane->call("POST", "/api/projects/p1/features/find", R"({"q":"user","limit":0})");
  EXPECT_EQ(at(one.json(), {"hits"}).as_array().size(), 1u) << one.body;
  // "a" and "b" are a single byte each and "!" is no letter, so no query word is left and the list
  // of hits is empty.
  auto none = plane->call("POST", "/api/projects/p1/features/find", R"({"q":"a b !"})");
  EXPECT_EQ(at(none.json(), {"hits"}).as_array().size(), 0u) << none.body;
}

// A committed Next.js repository as the project's repository folder.
class FeatureScan : public FeatureRoutes {
 protected:
  void SetUp() override {
    // The base fixture comes first, because the project that receives the repository below is made
    // there.
    FeatureRoutes::SetUp();
    repo = tmp.path() / "R1";
    testing::write_file(repo / "next.config.js", "module.exports = {};\n");
    testing::write_file(repo / "app/page.tsx", "export default function Home() { return <a href=\"/about\">About</a>; }\n");
    // A folder in parentheses is a Next.js route group and adds nothing to the address, so this
    // page is served at /about.
    testing::write_file(repo / "app/(marketing)/about/page.tsx", "export default function About() {}\n");
    testing::write_file(repo / "app/users/[id]/page.tsx",
                        "import { getUser } from '../../../lib/users';\nexport default function User() {}\n");
    testing::write_file(repo / "lib/users.ts", "export function getUser() {}\n");
    // A page inside a dependency folder. The tests expect four created records, so reading this
    // one would break the counts.
    testing::write_file(repo / "node_modules/x/app/page.tsx", "export default 1\n");
    git("init -q && git add -A && git commit -q -m first");
    auto p = project::get(plane->root(), "p1");
    ASSERT_TRUE(p);
    p->meta.repo = repo.string();
    ASSERT_TRUE(project::save(plane->root(), *p));
  }
  // Author and committer come from the environment, so commits do not depend on the git settings
  // of the machine, and the owners found later are known. `args` is pasted after "git " in a
  // shell, so it may chain further commands with `&&`, each starting with its own "git".
  void git(const std::string& args) const {
    auto r = testing::run_shell("cd '" + repo.string() +
                                "' && export GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=A GIT_COMMITTER_EMAIL=a@x "
                                "GIT_CONFIG_NOSYSTEM=1 && git " + args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Expects 200 unless told otherwise. A refused scan passes its status in and gets the error body
  // back.
  json::Value scan(const std::string& body, unsigned want = 200) const {
    auto a = plane->call("POST", "/api/projects/p1/features/scan", body);
    EXPECT_EQ(a.status, want) << a.body;
    return a.json();
  }
  std::vector<std::string> list(const json::Value& report, std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& v : at(report, {"report", key}).as_array()) out.push_back(text(v));
    return out;
  }
  // Counts the journal entries left by scans; each comparison adds 0 or 1. A changelog that cannot
  // be read counts as 0.
  std::size_t scan_entries() const {
    std::size_t n = 0;
    if (auto all = changelog::read_all(plane->root(), "p1"))
      for (const auto& e : *all) n += text(at(e, {"tool"})) == "feature_scan";
    return n;
  }
  // The folder lives as long as the fixture object, and gtest calls TearDown before destroying
  // that object, so the plane is gone before the repository is.
  testing::TempDir tmp;
  std::filesystem::path repo;
};

// A dry run must give the whole report and leave neither a record nor a journal entry.
TEST_F(FeatureScan, DryRunReportsWithoutWriting) {
  const json::Value r = scan(R"({"dryRun":true})");
  // No naming pass was asked for, so `ai` is null.
  EXPECT_TRUE(at(r, {"ai"}).is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : at(r, {"report"}).as_object()) keys.push_back(k);
  // Compares the keys as a list, so their order is pinned as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "folders", "app", "tried", "scanners", "candidates", "created",
                                            "updated", "retired", "kept", "unchanged", "navigatesAdded",
                                            "navigatesRetired", "dryRun", "at"}));
  EXPECT_EQ(list(r, "tried"), (std::vector<std::string>{"tanstack", "astro", "next", "react-router", "tauri", "blocks"}));
  // No record exists to have an id, so a dry run lists the keys of what it would create; after a
  // real scan the same list holds record ids.
  EXPECT_EQ(list(r, "created"), (std::vector<std::string>{"app", "route:/", "route:/about", "route:/users/:id"}));
  auto records = plane->call("GET", "/api/projects/p1/c/features");
  EXPECT_EQ(at(records.json(), {"records"}).as_array().size(), 0u) << records.body;
  EXPECT_EQ(scan_entries(), 0u);
}

// Follows one repository through three scans: the first creates, the second finds nothing to do,
// and the third runs after two pages were deleted, one of them belonging to a locked record.
TEST_F(FeatureScan, ScanCreatesMatchesAndRetires) {
  const json::Value first = scan("{}");
  ASSERT_EQ(list(first, "created").size(), 4u) << json::write(first);  // the application and its three pages
  const json::Value tree = plane->call("GET", "/api/projects/p1/features").json();
  // Record ids are given out by the store, so the later checks find each record through the title
  // the scan gave it.
  std::map<std::string, std::string> by_title;
  for (const auto& n : at(tree, {"nodes"}).as_array()) {
    by_title[text(at(n, {"title"}))] = text(at(n, {"id"}));
    EXPECT_EQ(text(at(n, {"source"})), "scan");
  }
  ASSERT_TRUE(by_title.contains("Home") && by_title.contains("About") && by_title.contains("User detail"))
      << json::write(tree);
  // The page's imports are part of it; nothing under node_modules was read.
  auto users = plane->call("GET", "/api/projects/p1/features/" + by_title["User detail"]).json();
  // The user page imports this file by a relative path, which must come out as a path from the
  // root of the repository.
  EXPECT_EQ(json::write(at(users, {"parts", "frontend"})).find("lib/users.ts") != std::string::npos, true)
      << json::write(users);
  EXPECT_EQ(at(first, {"report", "candidates"}), json::Value(4u));
  // The home page links to the about page, and says why.
  EXPECT_EQ(at(first, {"report", "navigatesAdded"}), json::Value(1u)) << json::write(first);
  const json::Value tree_links = plane->call("GET", "/api/projects/p1/features").json();
  for (const auto& n : at(tree_links, {"nodes"}).as_array())
    if (text(at(n, {"title"})) == "Home") {
      const json::Value& nav = at(n, {"links", "navigatesTo"});
      // The single link is the anchor to /about in the home page; the application and the other
      // pages add none.
      ASSERT_EQ(nav.as_array().size(), 1u) << json::write(n);
      EXPECT_EQ(text(at(nav.as_array().at(0), {"id"})), by_title["About"]);
      EXPECT_EQ(text(at(nav.as_array().at(0), {"by"})), "scan");
      EXPECT_EQ(text(at(nav.as_array().at(0), {"reason"})), "links to /about");
    }

  // The same code again: every record unchanged, and none written (its
  // owners and links as they were).
  const std::filesystem::path records_file = plane->root() / "p1/records/features.json";
  ASSERT_TRUE(std::filesystem::exists(records_file));
  // Content and write time are both kept, because rewriting the file with the same content would
  // show only in the time.
  const std::string bytes = testing::read_file(records_file);
  const auto written = std::filesystem::last_write_time(records_file);
  const json::Value again = scan("{}");
  EXPECT_TRUE(list(again, "created").empty());
  EXPECT_TRUE(list(again, "updated").empty()) << json::write(again);
  EXPECT_TRUE(list(again, "retired").empty());
  EXPECT_EQ(at(again, {"report", "unchanged"}), at(again, {"report", "candidates"}));
  // Each scan leaves its entry, including the second one, which changed no record.
  EXPECT_EQ(scan_entries(), 2u);
  EXPECT_EQ(testing::read_file(records_file), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(records_file), written);

  // The about page goes: its record is retired. A locked record whose page
  // went is kept as it is.
  auto lock = plane->call("PATCH", "/api/projects/p1/c/features/" + by_title["Home"],
                          R"({"fields":{"locked":true,"source":"scan"}})");
  ASSERT_EQ(lock.status, 200u) << lock.body;
  // Both pages are deleted in one commit, so the two records differ only in the lock and the third
  // scan shows what the lock does.
  git("rm -q -r 'app/(marketing)' app/page.tsx && git commit -q -m gone");
  const json::Value third = scan("{}");
  EXPECT_EQ(list(third, "retired"), std::vector<std::string>{by_title["About"]});
  EXPECT_EQ(list(third, "kept"), std::vector<std::string>{by_title["Home"]});
  auto about = plane->call("GET", "/api/projects/p1/c/features/" + by_title["About"]).json();
  EXPECT_EQ(text(at(about, {"record", "fields", "status"})), "retired");
  auto home = plane->call("GET", "/api/projects/p1/c/features/" + by_title["Home"]).json();
  // The locked record keeps the status it had, although its page is no longer in the repository.
  EXPECT_EQ(text(at(home, {"record", "fields", "status"})), "done");
}

// A rescan that reads what the last one read — the repository's files and
// HEAD, the project's own folder — answers as that one did and journals its
// entry again, writing nothing else; every change since to what a scan
// reads is scanned in full.
TEST_F(FeatureScan, AnUnchangedRescanAnswersAgainAndEveryChangeIsScanned) {
  // A short pause between steps, so that a file written after it gets a later write time than one
  // written before it.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  // The time of the report differs from run to run and is removed before two answers are compared.
  // The value is taken by copy, so the caller's answer keeps its time.
  auto without_at = [](json::Value r) {
    if (json::Value* report = r.is_object() ? r.as_object().find("report") : nullptr; report && report->is_object())
      report->as_object().erase("at");
    return r;
  };
  // The second of two runs over the same inputs writes nothing and is kept.
  auto steady = [&] {
    scan("{}");
    settle();
    const json::Value r = scan("{}");
    settle();
    return r;
  };
  const json::Value first = scan("{}");
  ASSERT_EQ(list(first, "created").size(), 4u) << json::write(first);  // the application and its three pages
  settle();
  // Brings the project to rest first: records, owners and links are written by the earlier runs,
  // so the next scan meets the very inputs this one read.
  const json::Value full = steady();
  const std::filesystem::path records_file = plane->root() / "p1/records/features.json";
  const std::string bytes = testing::read_file(records_file);
  const auto written = std::filesystem::last_write_time(records_file);
  const std::size_t entries = scan_entries();
  const json::Value kept = scan("{}");
  // Apart from the time, the repeated answer must be the same text, counts and order included.
  EXPECT_EQ(json::write(without_at(kept)), json::write(without_at(full)));
  EXPECT_NE(text(at(kept, {"report", "at"})), "");
  EXPECT_EQ(scan_entries(), entries + 1) << "each run journals its entry";
  EXPECT_EQ(testing::read_file(records_file), bytes);
  // An unchanged write time shows that the records were not written again, which equal bytes alone
  // would not prove.
  EXPECT_EQ(std::filesystem::last_write_time(records_file), written);

  // Filled by the case that adds a page and read by the two cases after it, so the cases depend on
  // their order and cannot run alone.
  std::string made;
  // `change` alters one input of a scan and `check` reads the report of the scan that follows.
  // Both are closures, so they can share `made` and the repository.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void(const json::Value&)> check;
  };
  const Case cases[] = {
      {"a page edited in place",
       [&] { testing::write_file(repo / "app/page.tsx", "export default function Home() { return <a href=\"/users/7\">U</a>; }\n"); },
       [&](const json::Value& r) {
         // Its link to the about page is gone.
         EXPECT_EQ(at(r, {"report", "navigatesRetired"}), json::Value(1u)) << json::write(r);
       }},
      {"a page added", [&] { testing::write_file(repo / "app/new/page.tsx", "export default function New() {}\n"); },
       [&](const json::Value& r) {
         // An ASSERT inside a lambda leaves only that lambda. It guards the `front()` below, which
         // needs a list that is not empty.
         ASSERT_EQ(list(r, "created").size(), 1u) << json::write(r);
         made = list(r, "created").front();
       }},
      {"a record renamed by a person, which the scan then keeps as it is",
       [&] {
         // The name is changed through the record route, not by the scan, and that is why the next
         // report lists the record under `kept`.
         auto renamed = plane->call("PATCH", "/api/projects/p1/c/features/" + made, R"({"title":"Renamed"})");
         ASSERT_EQ(renamed.status, 200u) << renamed.body;
       },
       [&](const json::Value& r) { EXPECT_EQ(list(r, "kept"), std::vector<std::string>{made}) << json::write(r); }},
      {"a commit by someone else",
       [&] {
         // `git add -A` takes in the edited home page and the added page, so this is the first
         // commit that holds the added page and its author is b@x.
         auto c = testing::run_shell("cd '" + repo.string() +
                                     "' && export GIT_AUTHOR_NAME=B GIT_AUTHOR_EMAIL=b@x GIT_COMMITTER_NAME=B "
                                     "GIT_COMMITTER_EMAIL=b@x GIT_CONFIG_NOSYSTEM=1 && git add -A && git commit -q -m 'by b'");
         ASSERT_EQ(c.code, 0) << c.err;
       },
       [&](const json::Value&) {
         auto rec = plane->call("GET", "/api/projects/p1/c/features/" + made).json();
         // The record was renamed by a person and the scan keeps its title, yet its owners still
         // follow the commit.
         EXPECT_NE(json::write(at(rec, {"record", "fields", "owners"})).find("b@x"), std::string::npos) << json::write(rec);
       }},
  };
  for (const Case& c : cases) {
    // Each case starts again from a scan that had nothing to do, so what the check sees comes from
    // this one change and not from the case before it.
    steady();
    c.change();
    settle();
    c.check(scan("{}"));
  }
}

// A record the scan makes carries its owners from the history at once (the
// owners step then has nothing to write), and they follow the history when
// a later commit touches its files.
TEST_F(FeatureScan, NewRecordsAreMadeWithTheirOwnersWhichFollowTheHistory) {
  // A task the linker ties to the user page in the same run: its assignee
  // is among that page's owners at once.
  auto task = plane->call("POST", "/api/projects/p1/c/tasks", R"({"title":"User detail","fields":{"assignee":"Zed"}})");
  // The task has to exist before the first scan, since the test wants its assignee among the
  // owners as soon as the record is made.
  ASSERT_EQ(task.status, 200u) << task.body;
  const json::Value first = scan("{}");
  ASSERT_EQ(list(first, "created").size(), 4u) << json::write(first);  // the application and its three pages
  // Reads the owners from the stored record through the API, in their stored order, so the
  // comparisons below also pin that order.
  auto owner_ids = [&](const std::string& id) {
    std::vector<std::string> ids;
    auto rec = plane->call("GET", "/api/projects/p1/c/features/" + id).json();
    for (const auto& o : at(rec, {"record", "fields", "owners"}).as_array()) ids.push_back(text(at(o, {"id"})));
    return ids;
  };
  std::string about, users;
  for (const std::string& id : list(first, "created")) {
    auto rec = plane->call("GET", "/api/projects/p1/c/features/" + id).json();
    const std::string title = text(at(rec, {"record", "title"}));
    if (title == "About") about = id;
    if (text(at(rec, {"record", "fields", "kind"})) == "application") {
      EXPECT_TRUE(owner_ids(id).empty()) << "the application holds no file here";
    } else if (title == "User detail") {
      users = id;
      // The assignee has no mail address and is listed by name in lower case, "name:zed", ahead of
      // the author of the commit.
      EXPECT_EQ(owner_ids(id), (std::vector<std::string>{"name:zed", "a@x"})) << json::write(rec);
    } else {
      EXPECT_EQ(owner_ids(id), std::vector<std::string>{"a@x"}) << id;
    }
  }
  ASSERT_FALSE(about.empty());
  ASSERT_FALSE(users.empty());
  const std::filesystem::path records_file = plane->root() / "p1/records/features.json";
  const std::string bytes = testing::read_file(records_file);
  ASSERT_TRUE(owners::refresh_owners(plane->root(), "p1"));
  // Running the owners step by hand must leave the file byte for byte the same, which proves that
  // the scan had already stored the owners.
  EXPECT_EQ(testing::read_file(records_file), bytes) << "the owners were stored as the records were made";

  // The file is changed and committed by another author, so its history now holds two people.
  testing::write_file(repo / "app/(marketing)/about/page.tsx", "export default function About() { return 1; }\n");
  auto r = testing::run_shell("cd '" + repo.string() +
                              "' && export GIT_AUTHOR_NAME=B GIT_AUTHOR_EMAIL=b@x GIT_COMMITTER_NAME=B GIT_COMMITTER_EMAIL=b@x "
                              "GIT_CONFIG_NOSYSTEM=1 && git commit -q -am 'about by b'");
  ASSERT_EQ(r.code, 0) << r.err;
  scan("{}");
  const auto after = owner_ids(about);
  // Looks for both ids without fixing their order: the new author joins and the first one stays.
  EXPECT_NE(std::find(after.begin(), after.end(), "b@x"), after.end()) << after.size();
  EXPECT_NE(std::find(after.begin(), after.end(), "a@x"), after.end());
}

// A file whose path is not plain ASCII, or holds a quote, is credited to the commits that touch it like any other: git names
// it as it is, not quoted and escaped; a renamed file is credited to the
// commit that renamed it.
TEST_F(FeatureScan, OwnersCountFilesWhosePathsAreNotPlainAscii) {
  // An accent, a script outside Latin, an accent with a space, and a quote character: names that
  // git would by default print quoted or escaped in its lists of paths.
  const char* folders[] = {"café", "日本", "naïve space", "quo\"te"};
  for (const char* folder : folders)
    testing::write_file(repo / "app" / folder / "page.tsx", "export default function P() { return 1; }\n");
  // These pages are committed by c@x, an author of their own, so an owner that is missing or taken
  // from the first commit is noticed.
  auto r = testing::run_shell("cd '" + repo.string() +
                              "' && export GIT_AUTHOR_NAME=C GIT_AUTHOR_EMAIL=c@x GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@x "
                              "GIT_CONFIG_NOSYSTEM=1 && git add -A && git commit -q -m 'pages by c'");
  ASSERT_EQ(r.code, 0) << r.err;
  const json::Value first = scan("{}");
  // Keyed by the first frontend ref of a record, which for a page is its own file; the application
  // holds no file and is skipped in the loop.
  std::map<std::string, std::vector<std::string>> owners_of_file;
  for (const std::string& id : list(first, "created")) {
    const json::Value rec = plane->call("GET", "/api/projects/p1/c/features/" + id).json();
    const json::Value fields = at(rec, {"record", "fields"});
    const json::Value* parts = fields.find("parts");
    const json::Value* frontend = parts ? parts->find("frontend") : nullptr;
    if (!frontend || !frontend->is_array() || frontend->as_array().empty()) continue;
    std::vector<std::string> ids;
    if (const json::Value* owners = fields.find("owners"); owners && owners->is_array())
      for (const auto& o : owners->as_array()) ids.push_back(text(at(o, {"id"})));
    owners_of_file[text(at(frontend->as_array().front(), {"ref"}))] = ids;
  }
  for (const char* folder : folders) {
    const std::string file = std::string("app/") + folder + "/page.tsx";
    // Stops here if a file was not found at all, since `operator[]` below would quietly add an
    // empty entry and report the wrong fault.
    ASSERT_TRUE(owners_of_file.contains(file)) << file << " " << json::write(first);
    EXPECT_EQ(owners_of_file[file], std::vector<std::string>{"c@x"}) << file;
  }
  // A control: the page from the first commit must not pick up the author of the second.
  EXPECT_EQ(owners_of_file["app/page.tsx"], std::vector<std::string>{"a@x"});

  r = testing::run_shell("cd '" + repo.string() +
                         "' && export GIT_AUTHOR_NAME=D GIT_AUTHOR_EMAIL=d@x GIT_COMMITTER_NAME=D GIT_COMMITTER_EMAIL=d@x "
                         "GIT_CONFIG_NOSYSTEM=1 && git mv app/café app/renamed && git commit -q -m 'rename by d'");
  ASSERT_EQ(r.code, 0) << r.err;
  const json::Value second = scan("{}");
  bool found = false;
  // The renamed folder changes the route, so the page appears as a newly created record and not as
  // an update of the old one.
  for (const std::string& id : list(second, "created")) {
    const json::Value fields = at(plane->call("GET", "/api/projects/p1/c/features/" + id).json(), {"record", "fields"});
    const json::Value* parts = fields.find("parts");
    const json::Value* frontend = parts ? parts->find("frontend") : nullptr;
    if (!frontend || !frontend->is_array() || frontend->as_array().empty()) continue;
    if (text(at(frontend->as_array().front(), {"ref"})) != "app/renamed/page.tsx") continue;
    found = true;
    std::vector<std::string> ids;
    if (const json::Value* owners = fields.find("owners"); owners && owners->is_array())
      for (const auto& o : owners->as_array()) ids.push_back(text(at(o, {"id"})));
    // Only the author of the rename is listed, so c@x, who wrote the content under the old path,
    // is not carried over.
    EXPECT_EQ(ids, std::vector<std::string>{"d@x"});
  }
  // The loop skips what does not match, so without this flag it would pass even if the renamed
  // page had never been found.
  EXPECT_TRUE(found) << json::write(second);
}

// Takes one page through the linker's own link, links made by hand, the refusals, the pack and the
// blame. The later steps read what the earlier ones stored, above all the linked file, so their
// order matters.
TEST_F(FeatureScan, LinksPackAndBlame) {
  auto task = plane->call("POST", "/api/projects/p1/c/tasks", R"({"title":"User detail"})");
  ASSERT_EQ(task.status, 200u) << task.body;
  const std::string task_id = text(at(task.json(), {"record", "id"}));
  const json::Value scanned = scan("{}");
  // The linker ties the task to the page its title names.
  EXPECT_EQ(at(scanned, {"report", "links", "tasks"}), json::Value(1u)) << json::write(scanned);
  std::string users;
  const json::Value tree = plane->call("GET", "/api/projects/p1/features").json();
  for (const auto& n : at(tree, {"nodes"}).as_array())
    if (text(at(n, {"title"})) == "User detail") users = text(at(n, {"id"}));
  ASSERT_FALSE(users.empty());
  {
    const json::Value linked_rec = plane->call("GET", "/api/projects/p1/c/features/" + users).json();
    EXPECT_EQ(json::write(at(linked_rec, {"record", "fields", "tasks"})), "[\"" + task_id + "\"]");
    // The note tells a link found by comparing titles from one made by a request, which says
    // "person" or "agent".
    EXPECT_EQ(text(at(at(linked_rec, {"record", "fields", "via"}), {"task:" + task_id, "by"})), "wording");
  }
  auto head = testing::run_shell("git -C '" + repo.string() + "' rev-parse HEAD");
  const std::string full(text::trim(head.out));
  ASSERT_EQ(full.size(), 40u);
  // Seven digits in upper case test two things at once: the case must be folded and the short sha
  // expanded to the full 40 digits.
  std::string upper = full.substr(0, 7);
  // `toupper` is undefined for negative values, hence the cast to unsigned char before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string path = "/api/projects/p1/features/" + users + "/link";
  auto linked = plane->call_with("POST", path, R"({"type":"commit","ref":")" + upper + R"("})", {{"x-rez-client", "ui"}});
  ASSERT_EQ(linked.status, 200u) << linked.body;
  const json::Value rec = linked.json();
  EXPECT_EQ(json::write(at(rec, {"record", "fields", "commits"})), "[\"" + full + "\"]");
  // The request carried the client header "ui" and gave no `by`, so the link counts as a person's.
  // The file link below has no such header and counts as an agent's.
  EXPECT_EQ(text(at(at(rec, {"record", "fields", "via"}), {"commit:" + full, "by"})), "person");
  // A link made by a person must not lock the record, or later scans would keep it as it is.
  EXPECT_EQ(at(rec, {"record", "fields", "locked"}), json::Value(false));
  auto file = plane->call("POST", path, R"({"type":"file","ref":"lib/users.ts"})");
  ASSERT_EQ(file.status, 200u) << file.body;
  EXPECT_EQ(text(at(at(file.json(), {"record", "fields", "via"}), {"file:lib/users.ts", "by"})), "agent");
  // Bodies that decode well and are refused for their content, so they answer 400. The type is
  // matched with its case, "abc" is too short for a sha, and "abcdef1" has the right form but
  // names no commit here.
  struct Case {
    std::string body, want;
  } cases[] = {{R"({"type":"Task","ref":"t1"})", "link type 'Task' — accepted: task, prd, commit, file"},
               {R"({"type":"commit","ref":"abc"})", "'abc' is not a commit sha"},
               {R"({"type":"commit","ref":"abcdef1"})", "no commit 'abcdef1' in this repository"},
               {R"({"type":"file","ref":"../x"})", "'../x' must be a repo-relative path with an optional #symbol"},
               {R"({"type":"file","ref":"a.ts","part":"ui"})", "part 'ui' — accepted: backend, frontend, data, jobs"},
               {R"({"type":"task","ref":"t1","on":"nope.ts"})", users + " has no part 'nope.ts' — link the file first"}};
  for (const auto& c : cases) {
    auto a = plane->call("POST", path, c.body);
    EXPECT_EQ(a.status, 400u) << c.body << " " << a.body;
    EXPECT_EQ(text(at(a.json(), {"error"})), c.want) << c.body;
  }
  EXPECT_EQ(plane->call("POST", "/api/projects/p1/features/nope/link", R"({"type":"file","ref":"a.ts"})").status, 404u);
  // What is linked and to what must be given; `remove` is a boolean, not null.
  const struct {
    const char* body;
    const char* want;
  } unread[] = {{R"({"ref":"a.ts"})", "missing field `type`"},
                {R"({"type":"file"})", "missing field `ref`"},
                {R"(["file"])", "invalid length 1, expected struct LinkBody with 7 elements"},
                {R"({"type":"file","ref":"a.ts","remove":null})", "invalid type: null, expected a boolean"}};
  // These bodies do not fit the record at all and are stopped by the decoder with 422, before the
  // link code runs.
  for (const auto& c : unread) {
    auto a = plane->call("POST", path, c.body);
    EXPECT_EQ(a.status, 422u) << c.body << " " << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << c.body << " " << a.body;
  }
  // An array is read by position: two elements are enough because the remaining five have
  // defaults, while the one-element array above lacks `ref`.
  auto short_link = plane->call("POST", path, R"(["file","lib/users.ts"])");
  EXPECT_EQ(short_link.status, 200u) << short_link.body;

  auto packed = plane->call("GET", "/api/projects/p1/features/" + users + "/pack");
  ASSERT_EQ(packed.status, 200u) << packed.body;
  const std::string md = text(at(packed.json(), {"markdown"}));
  // The feature itself is passage 1 in the pack, with its title as the first line of the text.
  EXPECT_TRUE(md.starts_with("[1] (feature: " + users + ")\nUser detail")) << md;
  // The number of this passage is left open, since the linked task and the other files come before
  // or after it.
  EXPECT_NE(md.find("(file: lib/users.ts)\nexport function getUser"), std::string::npos) << md;
  const json::Value pack_answer = packed.json();
  EXPECT_EQ(text(at(at(pack_answer, {"citations"}).as_array().at(0), {"kind"})), "feature");
  // `diffs` is a strict boolean of the route's record: true and false
  // decode, anything else is refused before the pack is built.
  for (const char* q : {"?diffs=true", "?diffs=false", "?Diffs=0"})
    EXPECT_EQ(plane->call("GET", "/api/projects/p1/features/" + users + "/pack" + q).status, 200u) << q;
  // Asked of a feature that does not exist: the answer is 400 and not 404, so the query is decoded
  // before the feature is looked up. "True" with a capital is refused, while `Diffs` above is
  // simply another name and is ignored.
  for (const char* q : {"?diffs=0", "?diffs=1", "?diffs=True", "?diffs="}) {
    auto refused = plane->call("GET", "/api/projects/p1/features/nope/pack" + std::string(q));
    EXPECT_EQ(refused.status, 400u) << q;
    EXPECT_EQ(refused.body, "Failed to deserialize query string: provided string was not `true` or `false`") << q;
  }

  auto blamed = plane->call("GET", "/api/projects/p1/features/" + users + "/blame");
  ASSERT_EQ(blamed.status, 200u) << blamed.body;
  const json::Value blame_answer = blamed.json();
  const json::Value first_file = at(blame_answer, {"files"}).as_array().at(0);
  EXPECT_EQ(text(at(at(first_file, {"authors"}).as_array().at(0), {"name"})), "A") << blamed.body;
  const json::Value& owner = at(blame_answer, {"owners"}).as_array().at(0);
  // An owner known from commits has the mail address as id, while the author list of a file shows
  // the name "A".
  EXPECT_EQ(text(at(owner, {"id"})), "a@x");
  EXPECT_EQ(at(owner, {"agent"}), json::Value(false));
  EXPECT_EQ(at(blame_answer, {"repo"}), json::Value(true));
  // The owners are cached on the record, where no write may set them.
  const json::Value rec_after = plane->call("GET", "/api/projects/p1/c/features/" + users).json();
  EXPECT_EQ(text(at(at(rec_after, {"record", "fields", "owners"}).as_array().at(0), {"id"})), "a@x");
}

// The feature ask: the pack is the model's whole context, the job is polled
// through the ask registry, and the citations are the pack's.
TEST_F(FeatureScan, AskAnswersFromThePack) {
  // The ask needs a feature with a file, so the repository is scanned first and the page is found
  // by its key.
  scan("{}");
  std::string users;
  const json::Value tree = plane->call("GET", "/api/projects/p1/features").json();
  for (const auto& n : at(tree, {"nodes"}).as_array())
    if (text(at(n, {"key"})) == "route:/users/:id") users = text(at(n, {"id"}));
  ASSERT_FALSE(users.empty());
  // Shared between the test and the engine, which is stored in the process-wide ask state, so the
  // list stays valid for whichever of them lasts longer.
  auto prompts = std::make_shared<std::vector<std::string>>();
  // Stands in for the model: it keeps the prompt and gives a fixed answer. It replaces the engine
  // for the whole process, which is why the test sets the default one again at its end.
  ask::state().set_engine([prompts](const ask::EngineRequest& r) -> Result<ask::AskAnswer> {
    prompts->push_back(r.prompt);
    return ask::AskAnswer{"It loads one user [2].", std::nullopt, std::nullopt};
  });
  // Polls for up to 500 times 20 ms, about ten seconds. When the time runs out it returns the job
  // as it stands, and the check for `Done` fails.
  auto settle = [](const std::string& job) {
    for (int i = 0; i < 500; ++i) {
      auto snap = ask::state().session_snapshot(job);
      if (snap && !ask::is_running(snap->status)) return *snap;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return *ask::state().session_snapshot(job);
  };
  const std::string path = "/api/projects/p1/features/" + users + "/ask";
  auto blank = plane->call("POST", path, R"({"q":"  "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(text(at(blank.json(), {"error"})), "the question is empty — nothing to ask");
  auto missing = plane->call("POST", "/api/projects/p1/features/nope/ask", R"({"q":"why?"})");
  EXPECT_EQ(missing.status, 404u) << missing.body;
  EXPECT_EQ(text(at(missing.json(), {"error"})), "no such feature: nope");
  // `question` is the other name of `q`: one of them must be given, not both.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "missing field `q`"}, {R"({"q":"a","question":"b"})", "duplicate field `q`"}}) {
    // The body fails while it is decoded, so neither request starts a job.
    auto a = plane->call("POST", path, body);
    EXPECT_EQ(a.status, 422u) << body << " " << a.body;
    EXPECT_NE(a.body.find(want), std::string::npos) << body << " " << a.body;
  }

  auto started = plane->call("POST", path, R"({"question":"What does it load?"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string job = text(at(started.json(), {"jobId"}));
  EXPECT_FALSE(text(at(started.json(), {"sessionId"})).empty());
  const ask::AskJob done = settle(job);
  ASSERT_EQ(done.status, ask::AskStatus::Done) << done.error.value_or("");
  ASSERT_TRUE(done.result);
  EXPECT_EQ(text(at(*done.result, {"answer"})), "It loads one user [2].");
  const json::Value pack = plane->call("GET", "/api/projects/p1/features/" + users + "/pack").json();
  // The citations are those of the whole pack, though the answer refers only to passage 2.
  EXPECT_EQ(at(*done.result, {"citations"}), at(pack, {"citations"}));
  // One prompt in all: the blank question, the missing feature and the two unreadable bodies did
  // not reach the engine.
  ASSERT_EQ(prompts->size(), 1u);
  // The whole markdown must stand in the prompt unchanged, so the numbers the model cites are the
  // ones the citations carry.
  EXPECT_NE(prompts->front().find(text(at(pack, {"markdown"}))), std::string::npos);
  EXPECT_TRUE(prompts->front().ends_with("Question: What does it load?\n")) << prompts->front();
  ask::state().set_engine(ask::default_engine("claude", 60));
}

// The feature blocks the project records as installed become features
// under the page their client route serves.
TEST_F(FeatureScan, DeclaredBlocksBecomeFeatures) {
  // One block with each kind of input the scan sorts: a source file, a test file, a worker route,
  // a queue and a client route. The second entry has a title but no id.
  testing::write_file(repo / ".mossgate/blocks.json", R"({"blocks":[
    {"id":"team","title":{"en":"Team invites"},"agents":"Invites people.\n\nMore text.",
     "files":[{"path":"lib/users.ts"},{"path":"lib/users.test.ts","kind":"test"}],
     "wiring":{"worker-routes":[{"file":"app/invite.tsx"}],"worker-queues":[{"file":"jobs/mail.ts"}],
               "client-routes":[{"path":"/about"}]}},
    {"title":"no id"}]})");
  const json::Value r = scan("{}");
  // Only the scanners that apply are listed; the dry-run test shows the longer list of those that
  // were tried.
  EXPECT_EQ(list(r, "scanners"), (std::vector<std::string>{"next", "blocks"}));
  const json::Value tree = plane->call("GET", "/api/projects/p1/features").json();
  std::string about;
  // Points into `tree`, which stays in scope to the end of the test.
  const json::Value* block = nullptr;
  for (const auto& n : at(tree, {"nodes"}).as_array()) {
    if (text(at(n, {"key"})) == "route:/about") about = text(at(n, {"id"}));
    if (text(at(n, {"key"})) == "block:team") block = &n;
  }
  ASSERT_TRUE(block) << json::write(tree);
  const json::Value rec = at(plane->call("GET", "/api/projects/p1/c/features/" + text(at(*block, {"id"}))).json(), {"record"});
  EXPECT_EQ(text(at(rec, {"title"})), "Team invites");
  EXPECT_EQ(text(at(rec, {"fields", "kind"})), "feature");
  // The block's client route is /about, so the record of that page becomes its parent.
  EXPECT_EQ(text(at(rec, {"fields", "parent"})), about);
  // Only the first paragraph of the `agents` text is taken; "More text." after the blank line is
  // dropped.
  EXPECT_EQ(text(at(rec, {"fields", "summary"})), "Invites people.");
  // The worker route lands in backend, the queue in jobs and the plain file in frontend. The file
  // marked as a test is in none of them.
  EXPECT_EQ(json::write(at(rec, {"fields", "parts"})),
            R"({"backend":[{"ref":"app/invite.tsx"}],"frontend":[{"ref":"lib/users.ts"}],"jobs":[{"ref":"jobs/mail.ts"}]})");
}

// Applications of the project: the one asked for, every one, the default,
// and the refusals; keys carry the application when there are several.
TEST_F(FeatureScan, ApplicationsChooseWhatIsScanned) {
  // Three applications lie in the repository, but a scan knows only those the project names, so
  // admin stays out until it is added further down.
  for (const char* app : {"web", "api", "admin"})
    testing::write_file(repo / "apps" / app / "next.config.mjs", "export default {};\n");
  testing::write_file(repo / "apps/web/app/page.tsx", "export default function Home() {}\n");
  testing::write_file(repo / "apps/web/app/team/page.tsx", "export default function Team() {}\n");
  testing::write_file(repo / "apps/api/app/health/page.tsx", "export default function Health() {}\n");
  testing::write_file(repo / "apps/admin/app/page.tsx", "export default function Admin() {}\n");
  git("add -A && git commit -q -m apps");
  // Replaces the project's whole list of applications. Each entry gives the application's id, its
  // label, which may be empty, and its folder.
  auto set_apps = [&](std::vector<project::targets::App> apps) {
    auto p = project::get(plane->root(), "p1");
    ASSERT_TRUE(p);
    project::targets::Local local;
    local.apps = std::move(apps);
    p->meta.targets = std::move(local);
    ASSERT_TRUE(project::save(plane->root(), *p));
  };
  set_apps({{"web", "", "apps/web"}, {"api", "API", "apps/api"}});
  const json::Value undecided = plane->call("GET", "/api/projects/p1/features").json();
  // Two applications and no default leave nowhere to start, so the root is null and the reason is
  // given.
  EXPECT_TRUE(at(undecided, {"scanRoot"}).is_null());
  EXPECT_TRUE(text(at(undecided, {"scanRootProblem"})).starts_with("this project has 2 applications"));
  // Runs the scan again at each call, so using it twice in one line sends two requests; a refused
  // scan writes nothing.
  auto refused = [&](const std::string& body) { return text(at(scan(body, 400), {"error"})); };
  EXPECT_TRUE(refused("{}").starts_with("this project has 2 applications and none is chosen")) << refused("{}");
  EXPECT_EQ(refused(R"({"app":"nope"})"), "no application 'nope' in this project — it has web, api");

  const json::Value web = scan(R"({"app":"web"})");
  EXPECT_EQ(list(web, "folders"), std::vector<std::string>{"apps/web"});
  EXPECT_EQ(text(at(web, {"report", "app"})), "web");
  EXPECT_EQ(text(at(web, {"report", "root"})), (repo / "apps/web").string());
  // Three records: the application and its two pages, / and /team.
  EXPECT_EQ(list(web, "created").size(), 3u) << json::write(web);
  // Reads the status as stored and not as rolled up from children, so it shows what the scan
  // itself wrote.
  auto keys = [&] {
    std::map<std::string, std::string> out;  // key -> status
    const json::Value tree = plane->call("GET", "/api/projects/p1/features").json();
    for (const auto& n : at(tree, {"nodes"}).as_array())
      out[text(at(n, {"key"}))] = text(at(n, {"storedStatus"}));
    return out;
  };
  // With several applications each key starts with "@" and the application's id, so the "/" pages
  // of two applications do not collide. Nothing of the api is there yet.
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{
                        {"@web/app", "done"}, {"@web/route:/", "done"}, {"@web/route:/team", "done"}}));

  // Every application; the api's label is its own.
  const json::Value all = scan(R"({"all":true})");
  EXPECT_EQ(list(all, "folders"), (std::vector<std::string>{"apps/web", "apps/api"}));
  EXPECT_EQ(text(at(all, {"report", "app"})), "web");
  // The three web records were made by the scan before and are found again; the two created are
  // the api application and its page /health.
  EXPECT_EQ(at(all, {"report", "unchanged"}), json::Value(std::uint64_t(3)));
  EXPECT_EQ(list(all, "created").size(), 2u) << json::write(all);
  EXPECT_TRUE(list(all, "retired").empty());
  // One entry for the web scan and one for each of the two applications in the full scan make
  // three. The refused scans above left none.
  EXPECT_EQ(scan_entries(), 3u);

  // The api leaves the project: the last target of a full scan retires it.
  set_apps({{"web", "", "apps/web"}, {"admin", "", "apps/admin"}});
  const json::Value after = scan(R"({"all":true})");
  // The api application and its page belong to no application of the project any more. The full
  // scan retires both, though neither folder it read was theirs.
  EXPECT_EQ(list(after, "retired").size(), 2u) << json::write(after);
  const auto now = keys();
  EXPECT_EQ(now.at("@api/app"), "retired");
  EXPECT_EQ(now.at("@api/route:/health"), "retired");
  EXPECT_EQ(now.at("@admin/route:/"), "done");
  EXPECT_EQ(now.at("@web/route:/"), "done");

  // No scan while the project's graph is off.
  auto p = project::get(plane->root(), "p1");
  ASSERT_TRUE(p);
  p->meta.graph_enabled = false;
  ASSERT_TRUE(project::save(plane->root(), *p));
  const std::string off = "the graph is off for this project (graph.enabled is false: This project). Turn it on in "
                          "Settings, or in the workspace's settings, and run it again; nothing was changed.";
  // The graph being off is refused as a 400 with advice, even for a request that would otherwise
  // be valid.
  EXPECT_EQ(refused(R"({"all":true})"), off);
  // Nor a naming pass.
  auto pass = plane->call("POST", "/api/projects/p1/features/ai", "{}");
  EXPECT_EQ(pass.status, 400u) << pass.body;
  EXPECT_EQ(text(at(pass.json(), {"error"})), off);
}

// A project that gains a second application: the records of its scans as
// one application move to the application whose folder holds their files.
TEST_F(FeatureScan, AnApplicationAdoptsTheRecordsOfItsFolder) {
  // The first scan sees the repository as one application, so its keys have no application in
  // front.
  const json::Value first = scan("{}");
  ASSERT_EQ(list(first, "created").size(), 4u) << json::write(first);  // the application and its three pages
  testing::write_file(repo / "apps/admin/app/page.tsx", "export default function Admin() {}\n");
  git("add -A && git commit -q -m admin");
  auto p = project::get(plane->root(), "p1");
  ASSERT_TRUE(p);
  project::targets::Local local;
  // The folder of the first application is the whole repository and holds the folder of the
  // second.
  local.apps = {{"site", "", "."}, {"admin", "", "apps/admin"}};
  p->meta.targets = std::move(local);
  ASSERT_TRUE(project::save(plane->root(), *p));
  const json::Value site = scan(R"({"app":"site"})");
  EXPECT_TRUE(list(site, "created").empty()) << json::write(site);
  // The same ids in the same order: the records are kept and get new keys, where a mere mismatch
  // of keys would have created four new ones.
  EXPECT_EQ(list(site, "updated"), list(first, "created"));
  std::set<std::string> keys;
  const json::Value tree = plane->call("GET", "/api/projects/p1/features").json();
  for (const auto& n : at(tree, {"nodes"}).as_array()) keys.insert(text(at(n, {"key"})));
  // The admin page lies below the root as well, but belongs to the other application, so the scan
  // of `site` makes no record for it.
  EXPECT_EQ(keys, (std::set<std::string>{"@site/app", "@site/route:/", "@site/route:/about", "@site/route:/users/:id"}));
}

// Records planned elsewhere are written into the same tree as those of the scan. The test checks
// that neither side undoes the other and that two writers do not work at once.
TEST_F(FeatureScan, ApplicationWriteBackAndOneWriterAtATime) {
  scan("{}");
  // A parent is named by its key and stands before its children: product, then area, then feature.
  // Only the feature holds files.
  const std::vector<features_scan::PlannedNode> plan = {
      {"m:product", "ua:product", "Web", "The feature set of Web, from its code.", std::nullopt, "product", {}},
      {"m:area", "ua:area:people", "People", "Who uses it.", "ua:product", "area", {}},
      {"m:feature", "ua:feature:people/profiles", "Profiles", "A user's page.", "ua:area:people", "feature",
       {"app/users/[id]/page.tsx", "lib/users.ts"}}};
  const auto wrote = features_scan::write_planned(plane->root(), "p1", plan);
  ASSERT_EQ(wrote.created.size(), 3u) << json::write(wrote.json());
  EXPECT_EQ(wrote.links.size(), 3u);
  const json::Value tree = plane->call("GET", "/api/projects/p1/features").json();
  std::size_t ua = 0;
  for (const auto& n : at(tree, {"nodes"}).as_array())
    if (text(at(n, {"key"})).starts_with("ua:")) {
      ++ua;
      EXPECT_EQ(text(at(n, {"source"})), "scan");
    }
  EXPECT_EQ(ua, 3u);
  // A feature scan after it retires none of them.
  const json::Value after = scan("{}");
  // The scan does not find these records in the code, yet must not take them for pages that are
  // gone.
  EXPECT_TRUE(list(after, "retired").empty()) << json::write(after);
  // Again: the same records, and nothing to write.
  const auto again = features_scan::write_planned(plane->root(), "p1", plan);
  EXPECT_TRUE(again.created.empty());
  // The same plan again matches the records by key and finds nothing different, so neither list
  // has an entry.
  EXPECT_TRUE(again.updated.empty()) << json::write(again.json());

  // While another writer holds the tree a scan is refused and the
  // write-back gives up after its wait.
  auto held = features::TreeWriter::try_take("p1");
  ASSERT_TRUE(held);
  auto busy = plane->call("POST", "/api/projects/p1/features/scan", "{}");
  // The scan does not wait and is refused at once; the words "already running" in its error are
  // what the route turns into 409.
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(text(at(busy.json(), {"error"})), "a feature scan of p1 is already running");
  const auto waited = features_scan::write_planned(plane->root(), "p1", plan, {}, std::chrono::milliseconds(50));
  // The write-back waits its 50 ms and then reports in `skipped` why it wrote nothing.
  EXPECT_EQ(waited.skipped, std::optional<std::string>("a feature scan of p1 is already running"));
}

// The naming pass with the fake claude program first on PATH, answering
// from $HOME/fake-claude.json and logging its argv to $HOME/fake-claude.log.
class NamingPass : public FeatureScan {
 protected:
  void SetUp() override {
    // The old values are kept so that TearDown can put them back, since the environment is shared
    // by the whole process.
    old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
    old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    rez::env::set_process("HOME", home.path().c_str());
    const std::filesystem::path bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(testing::source_dir() / "src/ai/sidecall/testdata/fake-claude", bin / "claude");
    // The fake program's folder is put in front of the old PATH, so `claude` resolves to it while
    // git and the shell are still found.
    rez::env::set_process("PATH", (bin.string() + ":" + old_path).c_str());
    const std::string reply = R"({"features":[{"title":"Open the page","summary":"Shows it.","parts":["app/page.tsx",)"
                              R"("app/users/[id]/page.tsx","app/(marketing)/about/page.tsx"],"tasks":[],"confidence":0.9}]})";
    // The reply is wrapped as the program would print it: a JSON envelope whose result is prose
    // around a fenced block. The pass has to find the JSON inside that text.
    const json::Value envelope(json::Object{{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                                            {"result", "Here it is:\n```json\n" + reply + "\n```"},
                                            {"total_cost_usd", 0.002}});
    testing::write_file(home.path() / "fake-claude.json",
                        json::write(json::Value(json::Object{{"stdout", json::write(envelope)}, {"sleep", 0.3}})));
    // The repository and the plane come last, so the plane starts with the changed HOME and PATH
    // already in place.
    FeatureScan::SetUp();
  }
  void TearDown() override {
    // The plane is taken down before HOME and PATH change back under it.
    FeatureScan::TearDown();
    rez::env::set_process("HOME", old_home.c_str());
    rez::env::set_process("PATH", old_path.c_str());
  }
  // Polls the status route for up to 400 times 50 ms, about twenty seconds. A pass that does not
  // end is recorded as a failure, and a null value is returned.
  json::Value wait_done() const {
    for (int i = 0; i < 400; ++i) {
      const json::Value st = plane->call("GET", "/api/projects/p1/features/ai").json();
      if (at(st, {"running"}) == json::Value(false)) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the pass did not end";
    return json::Value();
  }
  // The fake program logs one line for each run, so the number of lines is the number of times the
  // model was asked.
  std::size_t calls() const { return testing::read_lines(home.path() / "fake-claude.log").size(); }
  testing::TempDir home;
  std::string old_home, old_path;
};

TEST_F(NamingPass, AsksEachPageOnceAndWritesItsFeatures) {
  // The pass works on pages, so the tree must hold them before it starts.
  scan("{}");
  auto bad = plane->call("POST", "/api/projects/p1/features/ai", R"({"model":"Haiku"})");
  // Model names are matched with their case, and a wrong one is refused before a job exists: the
  // status read next is still idle, with no last run.
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(text(at(bad.json(), {"error"})), "model 'Haiku' — accepted: haiku, sonnet, opus");
  const json::Value idle = plane->call("GET", "/api/projects/p1/features/ai").json();
  EXPECT_EQ(json::write(idle), R"({"running":false,"progress":null,"last":null})");
  auto started = plane->call("POST", "/api/projects/p1/features/ai", "{}");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string job = text(at(started.json(), {"jobId"}));
  // "fai-" and a 36-character UUID make 40 characters. Index 18 is position 14 of the UUID, the
  // version digit, which is 4 for a random one.
  EXPECT_TRUE(job.starts_with("fai-") && job.size() == 40 && job[18] == '4') << job;
  auto again = plane->call("POST", "/api/projects/p1/features/ai", "{}");
  // The fake program sleeps 0.3 seconds for each answer, so the first pass is still running when
  // this request arrives.
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(text(at(again.json(), {"error"})), "an AI pass is already running for this project");
  EXPECT_EQ(at(plane->call("GET", "/api/projects/p1/features/ai").json(), {"running"}), json::Value(true));
  const json::Value done = wait_done();
  EXPECT_EQ(text(at(done, {"last", "status"})), "done") << json::write(done);
  // Three pages are asked about; the application record is not a page and is not counted.
  EXPECT_EQ(at(done, {"last", "report", "asked"}), json::Value(3u)) << json::write(done);
  EXPECT_EQ(at(done, {"last", "report", "asked"}), at(done, {"last", "report", "pages"}));
  // The fake answer is the same for each call, and still each page gets a feature of its own.
  EXPECT_EQ(at(done, {"last", "report", "created"}).as_array().size(), 3u) << json::write(done);
  ASSERT_EQ(calls(), 3u);
  const auto log = json::parse(testing::read_lines(home.path() / "fake-claude.log").front());
  ASSERT_TRUE(log);
  std::vector<std::string> argv;
  for (const auto& a : at(*log, {"argv"}).as_array()) argv.push_back(text(a));
  // Checks only that these words are present, not where they stand. "haiku" is what the pass uses
  // when the request names no model.
  for (std::string_view want : {"-p", "--output-format", "json", "--model", "haiku"})
    EXPECT_NE(std::find(argv.begin(), argv.end(), want), argv.end()) << want;
  const json::Value tree = plane->call("GET", "/api/projects/p1/features").json();
  std::size_t ai = 0;
  // The key is tested for being a text first, because `text` expects one and a node's key may be
  // something else.
  for (const auto& n : at(tree, {"nodes"}).as_array())
    if (at(n, {"key"}).is_string() && text(at(n, {"key"})).starts_with("ai:")) ++ai;
  EXPECT_EQ(ai, 3u);
  EXPECT_TRUE(std::filesystem::exists(plane->root() / "p1" / ".rez" / "features-ai.json"));

  // Nothing changed: every page is skipped and the model is not asked.
  ASSERT_EQ(plane->call("POST", "/api/projects/p1/features/ai", "{}").status, 200u);
  const json::Value second = wait_done();
  EXPECT_EQ(at(second, {"last", "report", "skipped"}), json::Value(3u)) << json::write(second);
  EXPECT_EQ(at(second, {"last", "report", "asked"}), json::Value(0u));
  // The log still has three lines in all: with no page changed and `force` not given, the second
  // pass started no program.
  EXPECT_EQ(calls(), 3u);
}

}  // namespace
}  // namespace rez::feature_routes
