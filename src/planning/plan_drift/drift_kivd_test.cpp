// Plan drift through the real kivd over HTTP: a project linked to part of a
// plan reads what changed, turns it into tasks and acknowledges the
// revision it read; a later plan change refuses the old revision.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "planning/questions/list.hpp"
#include "base/testing/pattern.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Runs a served kivd and calls its plan drift routes the way a client would, checking answers,
// refusal texts and the files left on disk. The fixture builds one plan and links the project app
// to part of it; the tests then read the drift, pass the rev from that read back as the
// acknowledgement, make tasks from changes and switch the automation. Steps within a test build on
// each other, since later checks rely on ids, revisions and notices left by earlier ones. Refusals
// are compared as status and error joined by a space, such as "404 no project 'zz'", so one string
// pins both.
std::string error_of_drift(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// The open notices of plan changes in a project, read from its files.
std::vector<std::string> open_notices(const std::filesystem::path& root, const std::string& project) {
  // Goes to the project's files instead of a route, keeping the titles of questions that are open
  // and whose source starts with "plan-drift:". A list that can't be read gives an empty vector,
  // the same result as a project with no open notices.
  std::vector<std::string> out;
  if (auto qs = questions::list_raw(root, project))
    for (const auto& q : *qs)
      if (q.status == "open" && q.source && q.source->starts_with("plan-drift:")) out.push_back(q.title);
  return out;
}

// Keeps the order of the list, so comparing the result with a vector checks the order of the ids
// as well as their presence. A value that is not an array gives an empty vector.
std::vector<std::string> ids_in(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& e : list.as_array()) out.push_back(str(e, "id"));
  return out;
}

// gtest constructs a new fixture object for each test, so a test starts with its own service and
// builds its own plan; no state passes from one test to the next.
class DriftOverHttp : public ::testing::Test {
 protected:
  // The tests name records by fixed ids such as task_003, in request bodies and in expected texts.
  // They depend on this setting handing out ids in order of creation; with random ids those
  // literals would match nothing.
  DriftOverHttp() : svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}}) {}

  // The plan q3-roadmap: phase task_001, epic task_002 under it, stories
  // S1 (task_003) and S2 (task_004) under the epic, task T (task_005) under
  // S1, the document spec.md; the project app follows task_002 and spec.md.
  void make_followed_plan() {
    // The ASSERT macros return from the function they stand in and need it to return void, so the
    // link id leaves through the member link and not as a return value.
    ASSERT_TRUE(svc.healthy) << svc.k.err();
    ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Q3 Roadmap!"})").status, 200u);
    // The order of these bodies matters: a task's id follows from its place in the list, and later
    // bodies name earlier ones as parent. S1 is third and so becomes task_003, which is the parent
    // T names; moving a line would hang the children under the wrong items.
    const std::string c = "/api/projects/q3-roadmap/c/tasks";
    for (const char* t : {R"({"title":"Phase","fields":{"kind":"phase"}})",
                          R"({"title":"Epic","fields":{"kind":"epic","parent":"task_001"}})",
                          R"({"title":"S1","fields":{"kind":"story","parent":"task_002"}})",
                          R"({"title":"S2","fields":{"kind":"story","parent":"task_002"}})",
                          R"({"title":"T","fields":{"kind":"task","parent":"task_003"}})"}) {
      Answer a = svc.call("POST", c, t);
      ASSERT_EQ(a.status, 200u) << t << " " << a.body;
    }
    // spec.md is written before the link that names it. The link takes task_002 and what lies
    // under it, which leaves the phase task_001 in the plan but outside what app follows; a later
    // refusal depends on that.
    const std::string root = svc.home.root().string();
    auto wrote = testing::rezdev("project artifact write '" + root + "' q3-roadmap spec.md", "# Spec\n");
    ASSERT_EQ(wrote.code, 0) << wrote.err;
    auto linked = testing::rezdev("plans link '" + root + "' q3-roadmap app --items task_002 --docs spec.md");
    ASSERT_EQ(linked.code, 0) << linked.err;
    // The command prints its result as JSON. Its linkId is kept because the acknowledgement must
    // answer with the same id and log it.
    auto v = json::parse(linked.out);
    ASSERT_TRUE(v) << linked.out;
    link = str(*v, "linkId");
  }

  // Returns a value, so it can use EXPECT but not ASSERT: a status other than 200 is recorded as a
  // failure, and the caller still gets whatever the body parsed to.
  json::Value drift() {
    Answer a = svc.call("GET", "/api/projects/app/plan/drift");
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json();
  }

  Served svc;
  // Empty until make_followed_plan has run to its end.
  std::string link;
};

// Follows one revision through its life: read, refused in malformed and mismatched forms,
// acknowledged, then out of date after an edit to the plan. The second half needs the first,
// because exact changes such as "S1" to "S1b" are reported against the state stored by the
// acknowledgement.
TEST_F(DriftOverHttp, ReadAcknowledgeAndSeeTheNextChange) {
  make_followed_plan();
  // Nothing has been acknowledged yet, so the baseline is approximate and the epic with its three
  // descendants counts as added. The expected order is part of the check: S2 comes before S1, and
  // T directly follows its parent S1.
  const json::Value first = drift();
  EXPECT_EQ(str(first, "baseline"), "approximate");
  EXPECT_EQ(ids_in(member(member(first, "items"), "added")),
            (std::vector<std::string>{"task_002", "task_004", "task_003", "task_005"}));
  EXPECT_EQ(str(first, "summary"), "4 items changed since the project last acknowledged it (items: 4 added)");
  EXPECT_EQ(json::write(member(first, "docs")), "[]");
  // The plan list shows the follower with its unacknowledged changes.
  {
    const json::Value listed = svc.call("GET", "/api/plans").json();
    const json::Value& projects = member(member(listed, "plans").as_array()[0], "projects");
    ASSERT_TRUE(projects.is_array() && projects.as_array().size() == 1u) << json::write(listed);
    // The whole row is compared as text, so the order of its keys counts too. The 4 matches the
    // four added items above; drifted stays 0 here and becomes 1 at the end of the test, once
    // spec.md has been rewritten.
    EXPECT_EQ(json::write(projects.as_array()[0]),
              R"({"id":"app","title":"app","parentId":null,"drifted":0,"changes":4})");
  }
  const std::string rev = str(first, "rev");
  // N is the plan's changelog count.
  Answer count = svc.call("GET", "/api/projects/q3-roadmap/changelog");
  ASSERT_EQ(count.status, 200u) << count.body;
  EXPECT_EQ(rev.substr(0, rev.find('.')), std::to_string(num(count.json(), "total"))) << rev;
  // A rev is the count, a dot and eight lowercase hex digits. In "41.0f3a9c2e" the dot is at index
  // 2, so the length must be 2 + 9 = 11.
  ASSERT_EQ(rev.size(), rev.find('.') + 9) << rev;
  EXPECT_EQ(rev.substr(rev.find('.') + 1).find_first_not_of("0123456789abcdef"), std::string::npos);
  // Reading must not move the revision: a second read with no change between answers the same rev.
  EXPECT_EQ(str(drift(), "rev"), rev);

  // Three rows fail on shape: a number instead of a string, no dot, and nothing before the dot.
  // The message echoes the value as JSON, so the number 41 appears bare and the string "41" in
  // quotes. The last row is well formed and is refused because its count, 999, is beyond the
  // plan's changelog.
  struct Bad {
    const char* body;
    const char* out;
  } bad[] = {
      {R"({"rev":41})",
       "400 rev must be the rev rez_plan_drift answered for this project (like \"41.0f3a9c2e\"), got 41: read the "
       "drift first"},
      {R"({"rev":"41"})",
       "400 rev must be the rev rez_plan_drift answered for this project (like \"41.0f3a9c2e\"), got \"41\": read "
       "the drift first"},
      {R"({"rev":".0f3a9c2e"})",
       "400 rev must be the rev rez_plan_drift answered for this project (like \"41.0f3a9c2e\"), got \".0f3a9c2e\": "
       "read the drift first"},
      {R"({"rev":"999.00000000"})", "400 rev 999.00000000 is ahead of plan 'q3-roadmap': pass the rev rez_plan_drift answered"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of_drift(svc.call("POST", "/api/projects/app/plan/ack", b.body)), b.out);
  // The revision must be given: null is a value the check refuses, a missing
  // key is a body that does not read.
  Answer no_rev = svc.call("POST", "/api/projects/app/plan/ack", "{}");
  EXPECT_EQ(no_rev.status, 422u) << no_rev.body;
  EXPECT_NE(no_rev.body.find("missing field `rev`"), std::string::npos) << no_rev.body;
  // Keeps the count and the dot and replaces the eight digits, so "41.0f3a9c2e" would become
  // "41.00000000". The count is then right, and the refusal has to come from the digits after the
  // dot.
  const std::string wrong = rev.substr(0, rev.find('.') + 1) + "00000000";
  EXPECT_EQ(error_of_drift(svc.call("POST", "/api/projects/app/plan/ack", R"({"rev":")" + wrong + R"("})")),
            "400 rev " + wrong +
                " is not the rev rez_plan_drift answered for project 'app': read the drift, then acknowledge the rev it "
                "gives");

  // The blanks around the rev are deliberate: the route must trim them and still accept it. The
  // answer gives back just the count before the dot as ackedRev, and was is null because this is
  // the first acknowledgement.
  Answer acked = svc.call("POST", "/api/projects/app/plan/ack", R"({"rev":"  )" + rev + R"( "})");
  ASSERT_EQ(acked.status, 200u) << acked.body;
  EXPECT_EQ(acked.body, R"({"plan":"q3-roadmap","linkId":")" + link + R"(","ackedRev":")" + rev.substr(0, rev.find('.')) +
                            R"(","was":null,"changed":false})");
  // The project's changelog ends with the acknowledgement.
  {
    // Entries run from oldest to newest, so the acknowledgement is the last one. Its arguments are
    // searched as written JSON, with the quotes included, so that a part matches as a whole string
    // and not inside a longer one.
    const json::Value log = svc.call("GET", "/api/projects/app/changelog").json();
    const json::Value& entries = member(log, "entries");
    ASSERT_TRUE(entries.is_array() && !entries.as_array().empty()) << json::write(log);
    const json::Value& last = entries.as_array().back();
    EXPECT_EQ(str(last, "tool"), "plan_ack") << json::write(last);
    const std::string args = json::write(member(last, "args"));
    for (const std::string& part : {std::string("\"q3-roadmap\""), "\"" + link + "\"", "\"" + rev.substr(0, rev.find('.')) + "\""})
      EXPECT_NE(args.find(part), std::string::npos) << part << " in " << args;
  }
  // The acknowledgement stored the plan's present state, so the baseline turns from approximate to
  // exact and the total falls to 0.
  const json::Value quiet = drift();
  EXPECT_EQ(num(quiet, "total"), 0) << json::write(quiet);
  EXPECT_EQ(str(quiet, "baseline"), "exact");
  EXPECT_EQ(str(quiet, "next"), "nothing to do: the project is up to date with its plan");
  EXPECT_EQ(str(quiet, "summary"), "the plan has not changed since you last acknowledged it");

  ASSERT_EQ(svc.call("PATCH", "/api/projects/q3-roadmap/c/tasks/task_003", R"({"title":"S1b"})").status, 200u);
  const json::Value moved = drift();
  const json::Value& changed = member(member(moved, "items"), "changed");
  // ASSERT and not EXPECT, because the next check indexes the first element of this list.
  ASSERT_EQ(ids_in(changed), (std::vector<std::string>{"task_003"})) << json::write(moved);
  EXPECT_EQ(json::write(member(changed.as_array()[0], "changes")),
            R"([{"field":"title","label":"title","was":"S1","now":"S1b"}])");
  // The loop asks the notice of the change once it has settled.
  const std::string title = "Plan \xE2\x80\x9CQ3 Roadmap!\xE2\x80\x9D changed since you last looked";
  std::vector<std::string> notices;
  // The notice is raised in the background, so the files are polled: up to 150 tries 100 ms apart,
  // about 15 seconds, ending as soon as one is found. The check after the loop also requires that
  // there is exactly one.
  for (int i = 0; i < 150 && notices.empty(); ++i) {
    notices = open_notices(svc.home.root(), "app");
    if (notices.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(notices, std::vector<std::string>{title});
  // The old revision is refused now, naming the change since.
  EXPECT_EQ(error_of_drift(svc.call("POST", "/api/projects/app/plan/ack", R"({"rev":")" + rev + R"("})")),
            "409 plan 'q3-roadmap' changed again after your read (1 change since, the first 'record_patch'): read "
            "rez_plan_drift again and acknowledge the rev it answers, so nothing you have not seen is acknowledged");
  // Acknowledging what a read answered now dismisses the notice.
  {
    // A fresh read is needed, since the rename made the earlier rev out of date. The notice is
    // looked up straight after the answer without polling, so it must be gone by the time the
    // acknowledgement returns.
    const std::string now = str(drift(), "rev");
    ASSERT_EQ(svc.call("POST", "/api/projects/app/plan/ack", R"({"rev":")" + now + R"("})").status, 200u);
    EXPECT_TRUE(open_notices(svc.home.root(), "app").empty());
  }
  // A document change shows with its diff from the project's copy.
  const std::string root = svc.home.root().string();
  // Rewrites the document in the plan and leaves the project's copy, plan/spec.md, with its old
  // text. The added line therefore shows as "+more" in the diff.
  ASSERT_EQ(testing::rezdev("project artifact write '" + root + "' q3-roadmap spec.md", "# Spec\nmore\n").code, 0);
  const json::Value with_doc = drift();
  const json::Value& docs = member(with_doc, "docs");
  ASSERT_EQ(docs.as_array().size(), 1u) << json::write(with_doc);
  EXPECT_EQ(str(docs.as_array()[0], "copy"), "plan/spec.md");
  EXPECT_NE(str(docs.as_array()[0], "diff").find("+more\n"), std::string::npos) << json::write(docs);
  const json::Value listed = svc.call("GET", "/api/plans").json();
  EXPECT_EQ(num(member(member(listed, "plans").as_array()[0], "projects").as_array()[0], "drifted"), 1);
}

// Covers making tasks from changes: the first call creates, the same call repeated changes, and a
// call with one bad entry writes nothing. The refusals rely on task_004 and task_005 having no
// task yet, so the calls that give task_004 its tasks come after them.
TEST_F(DriftOverHttp, TasksFromChangesAndTheirChecks) {
  make_followed_plan();
  const std::string r0 = str(drift(), "rev");
  // The item entry can leave out the title, while the document entry has to bring one: the refusal
  // table below holds the same document entry without a title.
  const std::string body =
      R"({"tasks":[{"from":{"item":"task_003"}},{"from":{"doc":"spec.md"},"title":"Update spec"}]})";
  Answer made = svc.call("POST", "/api/projects/app/plan/tasks", body);
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(num(made.json(), "created"), 2);
  const std::string first_id = str(member(made.json(), "tasks").as_array()[0], "id");
  Answer task = svc.call("GET", "/api/projects/app/c/tasks/" + first_id);
  EXPECT_NE(task.body.find("From a change of the plan \xE2\x80\x9CQ3 Roadmap!\xE2\x80\x9D (q3-roadmap): item task_003."),
            std::string::npos)
      << task.body;
  // The task made from the document carries its source as a link with an id
  // ("doc:<path>"), so the project's task writer keeps it and a later call
  // finds the task again.
  const std::string doc_id = str(member(made.json(), "tasks").as_array()[1], "id");
  Answer doc_task = svc.call("GET", "/api/projects/app/c/tasks/" + doc_id);
  ASSERT_EQ(doc_task.status, 200u) << doc_task.body;
  // The task may carry other links as well, so the loop remembers a match instead of expecting the
  // link at a fixed place.
  bool doc_linked = false;
  const json::Value doc_record = doc_task.json();
  const json::Value& doc_links = member(member(member(doc_record, "record"), "fields"), "links");
  if (doc_links.is_array())
    for (const auto& l : doc_links.as_array()) doc_linked = doc_linked || str(l, "id") == "doc:spec.md";
  EXPECT_TRUE(doc_linked) << doc_task.body;
  // The same body a second time must find both tasks through their source links: two changed, and
  // the document's task keeps its id.
  Answer again = svc.call("POST", "/api/projects/app/plan/tasks", body);
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(num(again.json(), "changed"), 2) << again.body;
  EXPECT_EQ(str(member(again.json(), "tasks").as_array()[1], "id"), doc_id) << again.body;
  // Spawning tasks leaves the revision as it was.
  EXPECT_EQ(str(drift(), "rev"), r0);
  // The rev read before the tasks were made still acknowledges, because the tasks were written to
  // app and left the plan's own changelog alone.
  EXPECT_EQ(svc.call("POST", "/api/projects/app/plan/ack", R"({"rev":")" + r0 + R"("})").status, 200u);
  EXPECT_TRUE(open_notices(svc.home.root(), "app").empty());

  // The index in a message counts from 0 and names the entry that failed, so tasks[1] is the
  // second. In the row with task_004 twice, no task exists for it yet: the clash is between two
  // entries of the same call, which is found before either is written.
  struct Bad {
    const char* tasks;
    const char* out;
  } bad[] = {
      {"[]", "400 tasks takes 1 to 20 entries, got 0: split a bigger change over several calls"},
      {R"([{"from":{"item":"task_003"}},{"from":{}}])",
       "400 tasks[1]: from takes exactly one of item (a plan item's id) or doc (a plan document's path)"},
      {R"([{"from":{"item":"task_001"}}])",
       "400 tasks[0]: item 'task_001' of plan 'q3-roadmap': it is in the plan but not under the items this project "
       "was made from: convert again to take it"},
      {R"([{"from":{"item":"nope"}}])",
       "400 tasks[0]: item 'nope' of plan 'q3-roadmap': there is no such item in the plan: rez_plan_drift lists the ids"},
      {R"([{"from":{"doc":"other.md"}}])",
       "400 tasks[0]: document 'other.md' is not one this project was given from plan 'q3-roadmap' (spec.md): convert "
       "again to copy it"},
      {R"([{"from":{"item":"task_004"},"estimate":-1}])", "400 tasks[0]: estimate is a number of days, 0 or more"},
      {R"([{"from":{"item":"task_004"},"status":"Done"}])",
       "400 tasks[0]: status 'Done' is not one of todo, doing, blocked, review, done"},
      {R"([{"from":{"item":"task_004"}},{"from":{"item":"task_004"}}])",
       "400 tasks[1]: item 'task_004' has an entry before this one: pass new: true to make a second task from it, or "
       "task to say which task to change"},
      {R"([{"from":{"doc":"spec.md"}}])", "400 tasks[0]: a new task needs a title"},
      {R"([{"from":{"item":"task_004"},"estimate":"2"}])", "400 tasks[0]: estimate is a number of days, 0 or more"},
      {R"([{"from":{"item":"task_004","doc":"spec.md"}}])",
       "400 tasks[0]: from takes exactly one of item (a plan item's id) or doc (a plan document's path)"},
      // The third refused: the two before it are not written either.
      {R"([{"from":{"item":"task_004"}},{"from":{"item":"task_005"}},{"from":{}}])",
       "400 tasks[2]: from takes exactly one of item (a plan item's id) or doc (a plan document's path)"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(error_of_drift(svc.call("POST", "/api/projects/app/plan/tasks", std::string(R"({"tasks":)") + b.tasks + "}")),
              b.out)
        << b.tasks;

  // Nothing above was written: task_004 and task_005 have no task yet.
  {
    // A task made from an item holds the item's id in its spawnedFrom link, so a quoted id in the
    // list would show that part of a refused call had been written.
    const std::string listed = svc.call("GET", "/api/projects/app/c/tasks").body;
    EXPECT_EQ(listed.find("\"task_004\""), std::string::npos);
    EXPECT_EQ(listed.find("\"task_005\""), std::string::npos);
  }
  // A body of its own comes before the provenance; a second entry for one
  // item with new makes a second task; estimates of 0 and 1.5 pass.
  Answer more = svc.call("POST", "/api/projects/app/plan/tasks",
                         R"({"tasks":[{"from":{"item":"task_004"},"body":"Own words.","estimate":0},)"
                         R"({"from":{"item":"task_004"},"new":true,"title":"Again","estimate":1.5}]})");
  ASSERT_EQ(more.status, 200u) << more.body;
  EXPECT_EQ(num(more.json(), "created"), 2) << more.body;
  const std::string own = str(member(more.json(), "tasks").as_array()[0], "id");
  EXPECT_NE(str(member(more.json(), "tasks").as_array()[1], "id"), own);
  Answer own_task = svc.call("GET", "/api/projects/app/c/tasks/" + own);
  // The raw answer is searched, where a line break is still the two characters \n. The doubled
  // backslashes therefore match the blank line between the caller's text and the provenance.
  EXPECT_NE(own_task.body.find("Own words.\\n\\nFrom a change of the plan"), std::string::npos) << own_task.body;
  // Twenty-one entries are refused before anything is read.
  std::string many;
  // The comma goes before each entry but the first. The entries all name one item, which would be
  // refused as a repeat too, so the answer about the count shows that the count is checked first.
  for (int i = 0; i < 21; ++i) many += std::string(many.empty() ? "" : ",") + R"({"from":{"item":"task_003"}})";
  EXPECT_EQ(error_of_drift(svc.call("POST", "/api/projects/app/plan/tasks", R"({"tasks":[)" + many + "]}")),
            "400 tasks takes 1 to 20 entries, got 21: split a bigger change over several calls");
  // The five drift routes of a project not made from a plan, and of none.
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  const std::string not_made =
      "400 project 'p1' was not made from a plan, so it has no plan drift: a project follows a plan once it is "
      "converted from one (rez_plan_convert)";
  // The empty task list would be refused on its own account, yet the expected error is about the
  // project. Whether the project exists and follows a plan is therefore decided before the entries
  // are looked at.
  struct Route {
    const char* method;
    const char* tail;
    const char* body;
  } routes[] = {{"GET", "drift", ""},
                {"POST", "ack", R"({"rev":"1.0"})"},
                {"POST", "tasks", R"({"tasks":[]})"},
                {"GET", "automation", ""},
                {"POST", "automation", R"({"enabled":true})"}};
  for (const auto& r : routes) {
    EXPECT_EQ(error_of_drift(svc.call(r.method, std::string("/api/projects/p1/plan/") + r.tail, r.body)), not_made)
        << r.method << " " << r.tail;
    EXPECT_EQ(error_of_drift(svc.call(r.method, std::string("/api/projects/zz/plan/") + r.tail, r.body)),
              "404 no project 'zz'")
        << r.method << " " << r.tail;
  }
  // Nothing was made for the project that follows no plan.
  EXPECT_FALSE(std::filesystem::exists(svc.home.root() / "p1/.rez/automations"));
}

// Takes one automation from missing to made, switched, edited by hand, approved again and renamed.
// The file on disk is read and changed directly, because a held automation comes from an edit made
// outside the route.
TEST_F(DriftOverHttp, PlanChangedAutomationIsMadeOnceAndSwitched) {
  make_followed_plan();
  const std::string a = "/api/projects/app/plan/automation";
  // A read makes nothing: the state is answered with a null id. The POST after it creates the
  // automation even though it asks for enabled false.
  EXPECT_EQ(svc.call("GET", a).body, R"({"exists":false,"enabled":false,"id":null,"held":false})");
  Answer off = svc.call("POST", a, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200u) << off.body;
  const std::string id = str(off.json(), "id");
  EXPECT_TRUE(rez::testing::matches(id, "auto_[a-z0-9]{8}")) << off.body;
  EXPECT_EQ(off.body, R"({"exists":true,"enabled":false,"id":")" + id + R"(","held":false})");
  Answer on = svc.call("POST", a, R"({"enabled":true})");
  EXPECT_EQ(on.body, R"({"exists":true,"enabled":true,"id":")" + id + R"(","held":false})");
  const auto file = svc.home.root() / "app/.rez/automations" / (id + ".json");
  const std::string text = testing::read_file(file);
  ASSERT_NE(text.find("Bring the project up to date with its plan"), std::string::npos) << file;
  // Editing the file by hand is what turns held to true, while enabled stays as it was. The
  // replacement needs the exact spacing the file is written with; if the text did not match, the
  // file would keep its 600 and the next check would fail.
  testing::write_file(file, rez::testing::replace_all(text, "\"cooldownSec\": 600", "\"cooldownSec\": 60"));
  EXPECT_EQ(svc.call("GET", a).body, R"({"exists":true,"enabled":true,"id":")" + id + R"(","held":true})");
  // Reads the file again on every call, so values taken before and after a switch can be compared.
  // A file that does not parse or lacks the key gives an empty string.
  auto member_of = [&](const char* key) {
    auto v = json::parse(testing::read_file(file));
    return v && v->find(key) ? json::write(*v->find(key)) : std::string();
  };
  const std::string created = member_of("createdAt"), updated = member_of("updatedAt");
  // Switching off leaves a held automation held; switching on approves it,
  // keeping its createdAt and moving its updatedAt on.
  EXPECT_EQ(svc.call("POST", a, R"({"enabled":false})").body,
            R"({"exists":true,"enabled":false,"id":")" + id + R"(","held":true})");
  EXPECT_EQ(svc.call("POST", a, R"({"enabled":true})").body,
            R"({"exists":true,"enabled":true,"id":")" + id + R"(","held":false})");
  EXPECT_EQ(member_of("createdAt"), created);
  EXPECT_NE(member_of("updatedAt"), updated);
  // Asking for what it already is rewrites nothing.
  const std::string settled = testing::read_file(file);
  // The file is compared whole, so even a refreshed updatedAt would fail here.
  EXPECT_EQ(svc.call("POST", a, R"({"enabled":true})").body,
            R"({"exists":true,"enabled":true,"id":")" + id + R"(","held":false})");
  EXPECT_EQ(testing::read_file(file), settled);
  // Renamed by hand it is the project's own automation, no longer this one:
  // the next call makes another beside it.
  testing::write_file(
      file, rez::testing::replace_all(settled, "Bring the project up to date with its plan", "My own planner wake-up"));
  Answer beside = svc.call("POST", a, R"({"enabled":false})");
  ASSERT_EQ(beside.status, 200u) << beside.body;
  EXPECT_NE(str(beside.json(), "id"), id);
  EXPECT_TRUE(std::filesystem::exists(file));
  // Two first calls of another project make one automation between them.
  const std::string root = svc.home.root().string();
  ASSERT_EQ(testing::rezdev("plans link '" + root + "' q3-roadmap app2 --items task_004").code, 0);
  std::vector<std::thread> callers;
  std::mutex m;
  std::set<std::string> ids;
  // Four threads send the first call for app2 at about the same time. The mutex guards just the
  // set and is taken after the answer has arrived, so the requests themselves can overlap. One id
  // in the set means the callers were given the same automation.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      Answer r = svc.call("POST", "/api/projects/app2/plan/automation", R"({"enabled":false})");
      std::lock_guard<std::mutex> g(m);
      ids.insert(str(r.json(), "id"));
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(error_of_drift(svc.call("GET", "/api/projects/zz/plan/automation")), "404 no project 'zz'");
}

// Editors, followers and schedule moves at once: an acknowledgement that
// succeeds carries a revision some read answered, and no item gets two
// tasks from calls that did not ask for another.
TEST_F(DriftOverHttp, FollowersKeepUpWhileThePlanMoves) {
  make_followed_plan();
  std::mutex m;
  std::set<std::string> answered_revs, acked_revs;
  std::atomic<bool> stop = false;
  std::vector<std::thread> clients;
  const std::vector<std::string> items = {"task_002", "task_003", "task_004", "task_005"};
  // Adding the client's number to the step starts the editors on different items: client 0 begins
  // with task_002 and client 1 with task_003, and both wrap round after four. The titles hold
  // client and step, so an edit always differs from the one before it.
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        const std::string id = items[(c + i) % items.size()];
        svc.call("PATCH", "/api/projects/q3-roadmap/c/tasks/" + id,
                 R"({"title":"edit )" + std::to_string(c) + "-" + std::to_string(i) + R"("})");
      }
    });
  // A follower reads, makes or changes a task for one item, then acknowledges the rev it read.
  // Editors may move the plan between the read and the acknowledgement, so refusals are expected
  // here and just the accepted revs are recorded.
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        Answer read = svc.call("GET", "/api/projects/app/plan/drift");
        if (read.status != 200) continue;
        const std::string rev = str(read.json(), "rev");
        {
          std::lock_guard<std::mutex> g(m);
          answered_revs.insert(rev);
        }
        const std::string id = items[(c + i) % items.size()];
        // The four followers work through the same items, so two of them may ask for the first
        // task of one item at once. The loser must change the winner's task and not create a
        // second.
        svc.call("POST", "/api/projects/app/plan/tasks", R"({"tasks":[{"from":{"item":")" + id + R"("}}]})");
        Answer ack = svc.call("POST", "/api/projects/app/plan/ack", R"({"rev":")" + rev + R"("})");
        if (ack.status == 200) {
          std::lock_guard<std::mutex> g(m);
          acked_revs.insert(rev);
        }
      }
    });
  for (int c = 0; c < 2; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        // Days run from 10 to 27, since i % 18 is at most 17. They always have two digits and
        // exist in both March and April, so the dates are valid and the start falls before the
        // end.
        const std::string day = std::to_string(10 + (i % 18));
        svc.call("POST", "/api/plans/q3-roadmap/schedule",
                 R"({"moves":[{"id":")" + items[(c + i) % items.size()] + R"(","start":"2025-03-)" + day +
                     R"(","end":"2025-04-)" + day + R"("}]})");
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(8));
  // Must be set before the joins, because the clients loop until they see it and join would
  // otherwise wait for ever.
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_FALSE(answered_revs.empty());
  for (const auto& r : acked_revs) EXPECT_TRUE(answered_revs.contains(r)) << r;
  // One task per item: every call named its item without `new`.
  Answer tasks = svc.call("GET", "/api/projects/app/c/tasks");
  ASSERT_EQ(tasks.status, 200u) << tasks.body;
  std::map<std::string, int> spawned;
  const json::Value listed = tasks.json();
  // Accepts the list either as a bare array or under "records"; anything else stops the test with
  // the start of the body shown.
  const json::Value& records = listed.is_array() ? listed : member(listed, "records");
  ASSERT_TRUE(records.is_array()) << tasks.body.substr(0, 300);
  for (const auto& t : records.as_array()) {
    const json::Value& links = member(member(t, "fields"), "links");
    if (!links.is_array()) continue;
    // Tallies tasks by the plan item they came from. Links with another rel are skipped, and a
    // count starts at 0 the first time its id is seen.
    for (const auto& l : links.as_array())
      if (str(l, "rel") == "spawnedFrom") ++spawned[str(l, "id")];
  }
  for (const auto& [item, n] : spawned) EXPECT_EQ(n, 1) << item;
  // The loop over the counts passes when there are none, so this makes sure that tasks were really
  // made during the run.
  EXPECT_FALSE(spawned.empty());
}

}  // namespace
}  // namespace rez
