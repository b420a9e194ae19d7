// Plans through the real kivd over HTTP: making and reading plans, custom
// fields and the item checks of the records API, dependencies that would
// loop, and schedule moves applied all or nothing.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Joins the status and the error text, so that one comparison pins both the code and the exact
// wording.
std::string error_of_plans(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// The same for a record that was made: the status and the new id, as in "200 task_001".
std::string id_of_plans(const Answer& a) { return std::to_string(a.status) + " " + str(member(a.json(), "record"), "id"); }

class PlansOverHttp : public ::testing::Test {
 protected:
  // The tests write ids such as task_001 and plan_fields_002 literally, so they depend on ids
  // being handed out in the order the records are made.
  PlansOverHttp() : svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}}) {}
  // gtest builds a new fixture for each test, so each one has its own Served. Two of the tests
  // count on this, as both expect the id q3-roadmap to be free.
  Served svc;
  // Valid only after a test has made the plan titled "Q3 Roadmap!", whose id comes out as
  // q3-roadmap.
  const std::string C = "/api/projects/q3-roadmap/c";
};

// The plan type the first plan adds to the workspace: every view, section
// and widget of the built-in one, once; an edited one is kept as it is.
TEST_F(PlansOverHttp, TheFirstPlanAddsTheBuiltInPlanTypeOnce) {
  // Fatal, because without a running service every request below would fail and hide the cause,
  // which this message shows.
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // Asks for the config anew on each call and returns every type whose id is "plan", so that a
  // duplicate shows up as a count of two.
  auto plan_types = [&] {
    const json::Value answer = svc.call("GET", "/api/config").json();
    std::vector<json::Value> out;
    if (const json::Value* types = member(answer, "config").find("projectTypes"); types && types->is_array())
      for (const auto& t : types->as_array())
        if (str(t, "id") == "plan") out.push_back(t);
    return out;
  };
  ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Road"})").status, 200u);
  auto types = plan_types();
  ASSERT_EQ(types.size(), 1u);
  const json::Value& t = types[0];
  EXPECT_EQ(str(t, "label"), "Plan");
  EXPECT_EQ(str(t, "icon"), "\U0001F5FA\uFE0F");
  EXPECT_EQ(str(t, "family"), "planning");
  EXPECT_EQ(str(t, "description"),
            "A plan: phases, epics, stories, tasks and milestones with dates, owners, custom fields and dependencies.");
  // The key must be missing altogether; a layout written as null would still be found and fail
  // here.
  EXPECT_EQ(t.find("layout"), nullptr);
  // The ids are collected into strings in the order they are served, so one comparison checks
  // which ones there are, their order and that none is repeated.
  std::string views, widgets, sections;
  for (const auto& v : member(t, "views").as_array()) {
    views += str(v, "id") + " ";
    EXPECT_EQ(v.find("icon"), nullptr) << str(v, "id");
    // Fatal, since the next line takes the first widget without looking.
    ASSERT_EQ(member(v, "widgets").as_array().size(), 1u);
    const json::Value& w = member(v, "widgets").as_array()[0];
    widgets += str(w, "id") + ":" + str(w, "component") + " ";
    if (str(v, "id") == "fields")
      EXPECT_EQ(json::write(member(w, "props")), R"({"collection":"plan_fields","presentation":"table"})");
    if (str(v, "id") == "docs") EXPECT_EQ(json::write(member(w, "props")), R"({"path":"plan.md","title":"Plan notes"})");
    if (str(v, "id") == "items") EXPECT_EQ(str(w, "title"), "Items");
  }
  for (const auto& sec : member(t, "sections").as_array()) {
    sections += str(sec, "id") + ":" + str(sec, "label") + " ";
    EXPECT_EQ(sec.find("icon"), nullptr);
  }
  EXPECT_EQ(views, "plan items outline fields docs decisions boards artifacts agents ");
  EXPECT_EQ(widgets,
            "pl_plan:plan pl_items:tasks-list pl_outline:outline-graph pl_fields:records pl_doc:doc "
            "pl_decisions:decisions pl_board:diagram pl_files:files pl_agents:agents ");
  EXPECT_EQ(sections, "plan:Plan docs:Docs boards:Boards artifacts:Artifacts agents:Agents ");

  // A second plan finds the type in place. The first one added it, and this one must leave the
  // count at one.
  ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Road two"})").status, 200u);
  EXPECT_EQ(plan_types().size(), 1u);
}

// A plan type the person made first is the one plans use: nothing is added
// beside it and it keeps every word.
TEST_F(PlansOverHttp, APlanTypeAlreadyThereIsKeptAsItIs) {
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // The type is made before the first plan, with a label of its own and no views or sections, so
  // anything merged in from the built-in type would be noticed.
  Answer own = svc.call("POST", "/api/config/types",
                        R"({"id":"plan","label":"My plans","views":[],"sections":[],"family":"planning"})");
  ASSERT_EQ(own.status, 200u) << own.body;
  ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Road"})").status, 200u);
  // Held in a name so that the values walked by the loop live as long as the loop does.
  const json::Value answer = svc.call("GET", "/api/config").json();
  // Collects a label from each type called "plan"; a built-in one added beside the person's own
  // would make this list two long.
  std::vector<std::string> labels;
  for (const auto& t : member(member(answer, "config"), "projectTypes").as_array())
    if (str(t, "id") == "plan") {
      labels.push_back(str(t, "label"));
      EXPECT_TRUE(member(t, "views").as_array().empty());
    }
  EXPECT_EQ(labels, std::vector<std::string>{"My plans"});
}

// The steps build on each other. The ids taken early decide the ones made later, and the list of
// three plans near the end comes out right only if the refused requests made nothing.
TEST_F(PlansOverHttp, MakeReadAndListPlans) {
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  Answer made = svc.call("POST", "/api/plans", R"({"title":"Q3 Roadmap!"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  // The title keeps its "!", while the id is made of the pieces "q3" and "roadmap" joined by a
  // dash. A description that was not sent is null.
  EXPECT_EQ(json::write(member(made.json(), "plan")),
            R"({"id":"q3-roadmap","title":"Q3 Roadmap!","family":"planning","type":"plan","parentId":null,)"
            R"("description":null,"createdAt":null})");
  // A new plan already carries the four lists, each of them empty rather than left out, so a
  // reader need not handle a missing key.
  for (const char* key : {"items", "fields", "deps", "links"})
    EXPECT_EQ(json::write(member(made.json(), key)), "[]") << key;
  // The same title again gives the first free id, here with "-2", and the description loses the
  // blanks around it.
  Answer again = svc.call("POST", "/api/plans", R"({"title":"Q3 Roadmap!","description":"  the quarter "})");
  EXPECT_EQ(str(member(again.json(), "plan"), "id"), "q3-roadmap-2") << again.body;
  EXPECT_EQ(str(member(again.json(), "plan"), "description"), "the quarter");

  // An id that is asked for is taken literally: q3-roadmap is refused with 409, although the same
  // name made from a title would have been given a number. A reserved id, a blank title and an
  // unknown parent are refused with 400.
  struct Case {
    const char* body;
    const char* out;
  } refusals[] = {
      {R"({"title":"   "})", "400 title is required — what the plan is for, in a few words"},
      {R"({"title":"x","id":"import"})", "400 'import' cannot be a plan's id: choose another, or leave id out and one is made"},
      {R"({"title":"x","id":"q3-roadmap"})",
       "409 a project 'q3-roadmap' already exists: choose another id, or leave id out and one is made from the title"},
      {R"({"title":"x","parentId":"nope"})",
       "400 parentId 'nope' is not a project: GET /api/projects lists them, or leave parentId out"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error_of_plans(svc.call("POST", "/api/plans", c.body)), c.out) << c.body;
  // A plan's title must be given; the body is refused before anything is made.
  Answer untitled = svc.call("POST", "/api/plans", "{}");
  // A missing title fails while the body is read and gives 422, whereas a blank one can be read
  // and is refused afterwards with 400, as in the cases above.
  EXPECT_EQ(untitled.status, 422u) << untitled.body;
  EXPECT_NE(untitled.body.find("missing field `title`"), std::string::npos) << untitled.body;
  // A refused parent makes no project; a blank id is made from the title,
  // a blank description is none.
  EXPECT_EQ(svc.call("GET", "/api/plans/x").status, 404u);
  Answer blank = svc.call("POST", "/api/plans", R"({"title":"Side Plan","id":"   ","description":"   "})");
  ASSERT_EQ(blank.status, 200u) << blank.body;
  EXPECT_EQ(str(member(blank.json(), "plan"), "id"), "side-plan");
  EXPECT_TRUE(member(member(blank.json(), "plan"), "description").is_null()) << blank.body;

  // A project of another type is not found as a plan, but the text says that it exists and names
  // its type, which tells it apart from an unknown id.
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  EXPECT_EQ(error_of_plans(svc.call("GET", "/api/plans/p1")),
            "404 'p1' is a project but not a plan (its type is 'general', not 'plan'): POST /api/plans makes a plan");
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"shop","title":"Shop","typeId":"coding"})").status, 200u);
  EXPECT_EQ(error_of_plans(svc.call("GET", "/api/plans/shop")),
            "404 'shop' is a project but not a plan (its type is 'coding', not 'plan'): POST /api/plans makes a plan");
  EXPECT_EQ(error_of_plans(svc.call("GET", "/api/plans/zz")),
            "404 no plan 'zz': GET /api/plans lists the plans, POST /api/plans makes one");
  // The text is not a valid project id once the %20 parts are decoded. It gets the same answer as
  // a plan that does not exist, not a separate error about its form.
  EXPECT_EQ(error_of_plans(svc.call("GET", "/api/plans/Not%20An%20Id")),
            "404 no plan 'Not An Id': GET /api/plans lists the plans, POST /api/plans makes one");

  Answer list = svc.call("GET", "/api/plans");
  ASSERT_EQ(list.status, 200u) << list.body;
  const json::Value listed = list.json();
  const json::Value& rows = member(listed, "plans");
  ASSERT_TRUE(rows.is_array()) << list.body;
  // These are q3-roadmap, q3-roadmap-2 and side-plan. The projects p1 and shop have other types,
  // and the refused requests left no project behind.
  ASSERT_EQ(rows.as_array().size(), 3u) << list.body;
  // A plan without items still lists every count, each as zero.
  EXPECT_EQ(json::write(member(rows.as_array()[0], "counts")),
            R"({"blocked":0,"doing":0,"done":0,"review":0,"todo":0,"total":0})");
  // An archived plan leaves the list; projects of other types are never in it.
  ASSERT_EQ(svc.call("POST", "/api/projects/side-plan/archive", R"({"archived":true})").status, 200u);
  const json::Value after = svc.call("GET", "/api/plans").json();
  std::vector<std::string> listed_ids;
  for (const auto& r : member(after, "plans").as_array()) listed_ids.push_back(str(r, "id"));
  // Compares the order as well: the plans that remain are listed with q3-roadmap first.
  EXPECT_EQ(listed_ids, (std::vector<std::string>{"q3-roadmap", "q3-roadmap-2"})) << json::write(after);
  // The plan's collections come with its type.
  Answer cols = svc.call("GET", "/api/projects/q3-roadmap/collections");
  EXPECT_NE(cols.body.find("plan_fields"), std::string::npos) << cols.body;
  EXPECT_NE(cols.body.find("plan_links"), std::string::npos) << cols.body;
}

// Grows one plan step by step and then schedules it. Later steps use the ids of earlier ones
// literally, so a new record put in the middle shifts the ids and the row positions checked after
// it.
TEST_F(PlansOverHttp, FieldsItemsDependenciesAndSchedule) {
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Q3 Roadmap!"})").status, 200u);
  EXPECT_EQ(id_of_plans(svc.call("POST", C + "/plan_fields",
                           R"({"title":"Risk","fields":{"type":"select","options":["low","high"]}})")),
            "200 plan_fields_001");
  // From here on a story without an Owner is refused. Risk was made without "required" and stays
  // optional.
  EXPECT_EQ(id_of_plans(svc.call("POST", C + "/plan_fields", R"({"title":"Owner","fields":{"type":"person","required":true}})")),
            "200 plan_fields_002");
  EXPECT_EQ(error_of_plans(svc.call("POST", C + "/plan_fields", R"({"title":"Bad","fields":{"type":"color"}})")),
            "400 type 'color' must be one of text, number, select, multiSelect, date, person, url, checkbox");

  // The phase is accepted without an Owner although the field is required, while a story that
  // lacks it is refused below.
  EXPECT_EQ(id_of_plans(svc.call("POST", C + "/tasks", R"({"title":"Phase 1","fields":{"kind":"phase"}})")), "200 task_001");
  // The outer "fields" holds the values of the record, the inner one the plan's custom values,
  // given here by field name.
  EXPECT_EQ(id_of_plans(svc.call("POST", C + "/tasks",
                           R"({"title":"Epic","fields":{"kind":"epic","parent":"task_001","fields":{"Owner":"a"}}})")),
            "200 task_002");
  // One case lacks the required field, one gives a value outside the select's options, and one has
  // a date of the right shape that is not in the calendar, since February has no 30th day.
  struct Case {
    const char* body;
    const char* out;
  } refusals[] = {
      {R"({"title":"S1","fields":{"kind":"story","parent":"task_002"}})",
       "400 a story of this plan needs the required field(s) Owner (plan_fields_002) in fields (or make the field "
       "optional in Custom fields)"},
      {R"({"title":"S1","fields":{"kind":"story","parent":"task_002","fields":{"Owner":"a","Risk":"mid"}}})",
       "400 field 'Risk' (plan_fields_001) is a select: it takes one of low, high, got \"mid\""},
      {R"({"title":"S1","fields":{"kind":"story","parent":"task_002","start":"2025-02-30","fields":{"Owner":"a"}}})",
       "400 start must be a date, YYYY-MM-DD (or null to clear), got \"2025-02-30\""},
  };
  for (const auto& c : refusals) EXPECT_EQ(error_of_plans(svc.call("POST", C + "/tasks", c.body)), c.out) << c.body;
  // Three stories were refused before this one and it still becomes task_003, so a refused create
  // uses up no id.
  Answer s1 = svc.call("POST", C + "/tasks",
                       R"({"title":"S1","fields":{"kind":"story","parent":"task_002","fields":{"Owner":"a","Risk":"low"}}})");
  EXPECT_EQ(id_of_plans(s1), "200 task_003") << s1.body;

  EXPECT_EQ(id_of_plans(svc.call("POST", C + "/tasks",
                           R"({"title":"S2","fields":{"kind":"story","parent":"task_002","fields":{"Owner":"b"}}})")),
            "200 task_004");
  EXPECT_EQ(id_of_plans(svc.call("POST", C + "/tasks",
                           R"({"title":"T","fields":{"kind":"task","parent":"task_003","fields":{"Owner":"c"}}})")),
            "200 task_005");
  // Two edges make the path S2 to S1 to T, that is task_004 to task_003 to task_005.
  for (const char* e : {R"({"fields":{"from":"task_004","to":"task_003"}})", R"({"fields":{"from":"task_003","to":"task_005"}})"})
    EXPECT_EQ(svc.call("POST", C + "/outline_edges", e).status, 200u) << e;
  // An edge from T back to S2 would close that path. The message starts with the refused edge and
  // follows the stored ones until it is back at T.
  EXPECT_EQ(error_of_plans(svc.call("POST", C + "/outline_edges", R"({"fields":{"from":"task_005","to":"task_004"}})")),
            "400 that dependency would close a cycle: 'T' (task_005) → 'S2' (task_004) → 'S1' (task_003) → 'T' "
            "(task_005) — a plan's dependencies must not loop");

  // The plan read carries the items, fields and dependencies.
  Answer plan = svc.call("GET", "/api/plans/q3-roadmap");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  const json::Value p = plan.json();
  // Phase 1, Epic, S1, S2 and T, in the order they were made, which puts S1 at index 2 and S2 at
  // index 3 in the checks below.
  ASSERT_EQ(member(p, "items").as_array().size(), 5u);
  const json::Value& s1_row = member(p, "items").as_array()[2];
  // The values were sent by name and are kept by field id. They stay in the order they were sent,
  // Owner before Risk, not in the order the fields were defined.
  EXPECT_EQ(json::write(member(s1_row, "fields")), R"({"plan_fields_002":"a","plan_fields_001":"low"})");
  // The order counts from zero, so the third item has 2.
  EXPECT_EQ(num(s1_row, "order"), 2);
  // The edges were sent without a type and the plan read keeps only depends_on edges, so a count
  // of two also shows that they were given that type and that the refused one was not stored.
  EXPECT_EQ(member(p, "deps").as_array().size(), 2u);
  EXPECT_EQ(str(member(p, "fields").as_array()[1], "name"), "Owner");
  // The moves send these stamps back as baseUpdatedAt, so they are read before any batch goes out.
  const std::string stamp3 = str(s1_row, "updatedAt");
  const std::string stamp4 = str(member(p, "items").as_array()[3], "updatedAt");

  // One stale baseUpdatedAt refuses the whole batch.
  Answer stale = svc.call("POST", "/api/plans/q3-roadmap/schedule",
                          R"({"moves":[{"id":"task_003","start":"2025-03-01","end":"2025-03-05","baseUpdatedAt":")" +
                              stamp3 + R"("},{"id":"task_004","start":"2025-03-02","end":"2025-03-06","baseUpdatedAt":"2000-01-01T00:00:00Z"}]})");
  EXPECT_EQ(error_of_plans(stale),
            "409 task_004 changed since the schedule was made, so nothing was moved: schedule again to see the moves "
            "on the current plan")
      << stale.body;
  Answer unmoved = svc.call("GET", "/api/plans/q3-roadmap");
  // The move of task_003 was valid and carried a current stamp. Its start is still null, so
  // nothing is written until the whole batch has passed.
  EXPECT_EQ(json::write(member(member(unmoved.json(), "items").as_array()[2], "start")), "null");
  // The date must have exactly the form YYYY-MM-DD: a month without its zero and a date with a
  // time after it are both refused. A range that ends before it starts and an item sent twice are
  // refused as well.
  struct Bad {
    const char* moves;
    const char* out;
  } bad[] = {
      {R"([{"id":"task_003","start":"2025-3-1","end":"2025-03-05"}])",
       "400 item task_003: start must be a date, YYYY-MM-DD, got '2025-3-1'"},
      {R"([{"id":"task_003","start":"2025-03-09","end":"2025-03-05"}])",
       "400 item task_003: end 2025-03-05 is before start 2025-03-09"},
      {R"([{"id":"task_003","start":"2025-03-01T00:00","end":"2025-03-05"}])",
       "400 item task_003: start must be a date, YYYY-MM-DD, got '2025-03-01T00:00'"},
      {R"([{"id":"task_003","start":"2025-03-01","end":"2025-03-05"},{"id":"task_003","start":"2025-03-01","end":"2025-03-05"}])",
       "400 item task_003 is moved twice in one call: send each item once"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(error_of_plans(svc.call("POST", "/api/plans/q3-roadmap/schedule", std::string(R"({"moves":)") + b.moves + "}")),
              b.out);
  // Unknown items are named together, and refuse the known one beside them.
  EXPECT_EQ(error_of_plans(svc.call("POST", "/api/plans/q3-roadmap/schedule",
                              R"({"moves":[{"id":"task_999","start":"2025-03-01","end":"2025-03-05"},)"
                              R"({"id":"task_003","start":"2025-03-01","end":"2025-03-05"},)"
                              R"({"id":"task_998","start":"2025-03-01","end":"2025-03-05"}]})")),
            "404 no item task_999, task_998 in plan 'q3-roadmap': read the plan again (GET /api/plans/q3-roadmap) and "
            "schedule again");
  // task_003 stood between two unknown items and still has no start, so the known part of such a
  // batch is not applied on its own.
  EXPECT_EQ(json::write(member(member(svc.call("GET", "/api/plans/q3-roadmap").json(), "items").as_array()[2], "start")),
            "null");

  // The same two moves as in the stale batch, now both with current stamps; only the stamp of
  // task_004 made the difference.
  Answer good = svc.call("POST", "/api/plans/q3-roadmap/schedule",
                         R"({"moves":[{"id":"task_003","start":"2025-03-01","end":"2025-03-05","baseUpdatedAt":")" +
                             stamp3 + R"("},{"id":"task_004","start":"2025-03-02","end":"2025-03-06","baseUpdatedAt":")" +
                             stamp4 + R"("}]})");
  ASSERT_EQ(good.status, 200u) << good.body;
  EXPECT_EQ(num(good.json(), "moved"), 2);
  // Taken by value, so the items can still be used after the parsed answer they come from is gone.
  const json::Value moved_items = member(member(good.json(), "plan"), "items");
  ASSERT_TRUE(moved_items.is_array());
  EXPECT_EQ(str(moved_items.as_array()[3], "start"), "2025-03-02");
  // An empty batch is a valid request that moves nothing, not an error.
  Answer empty = svc.call("POST", "/api/plans/q3-roadmap/schedule", R"({"moves":[]})");
  EXPECT_EQ(num(empty.json(), "moved"), 0) << empty.body;
  // Moves that change no date move nothing and leave no entry.
  Answer same = svc.call("POST", "/api/plans/q3-roadmap/schedule",
                         R"({"moves":[{"id":"task_004","start":"2025-03-02","end":"2025-03-06"}]})");
  // The dates equal the ones just set. The move was also sent without baseUpdatedAt and is
  // accepted, so the stamp is optional.
  EXPECT_EQ(num(same.json(), "moved"), 0) << same.body;
  // The changelog names the batch once.
  Answer log = svc.call("GET", "/api/projects/q3-roadmap/changelog");
  ASSERT_EQ(log.status, 200u) << log.body;
  const auto at = log.body.find("\"plan_schedule\"");
  ASSERT_NE(at, std::string::npos) << log.body;
  // The second search starts after the first hit and must find nothing. That covers the refused,
  // empty and unchanged batches too: only the one that moved something left an entry.
  EXPECT_EQ(log.body.find("\"plan_schedule\"", at + 1), std::string::npos);
  EXPECT_NE(log.body.find(R"("moved":2,"sent":2,"first":[)"), std::string::npos) << log.body;
}

}  // namespace
}  // namespace rez
