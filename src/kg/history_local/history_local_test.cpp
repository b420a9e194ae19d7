// The history merges, scopes, permissions, sources and error answers.
#include "kg/history_local/history_local.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace {

using namespace rez::history_local;
using rez::json::Value;

// Takes the parsed value without a check, so each text handed to it must be valid JSON.
Value j(const char* text) { return rez::json::parse(text).value(); }
// Results are compared as written text, so the order of members and the spelling of numbers count
// as well as the content: a merge that only reorders members fails here.
std::string w_history_local(const Value& v) { return rez::json::write(v); }

// How a caller's scope and optional parameters are shaped before a call: absent things are left
// out rather than sent as null or as an empty list.
TEST(HistoryLocal, ScopesArgumentsAndLists) {
  // No scope means the owner, and the arguments then pass through unchanged, without a "scope"
  // member.
  EXPECT_EQ(w_history_local(add_caller_scope(j(R"({"q":"x"})"), std::nullopt)), R"({"q":"x"})");
  // The scope is added after the arguments that were already there, which keep their order.
  EXPECT_EQ(w_history_local(add_caller_scope(j(R"({"q":"x"})"), CallerScope{"a1", std::vector<std::string>{"web"}})),
            R"({"q":"x","scope":{"agent":"a1","projects":["web"]}})");
  // A scope without a project list is written as "*". It has to differ from an empty list, which
  // would name no project at all.
  EXPECT_EQ(w_history_local(add_caller_scope(j("{}"), CallerScope{"a1", std::nullopt})), R"({"scope":{"agent":"a1","projects":"*"}})");
  EXPECT_EQ(w_history_local(drop_null_args(j(R"({"a":null,"b":1,"c":null})"))), R"({"b":1})");
  // Pieces are trimmed and the blank ones skipped: " run ", " " and "wf " leave just run and wf.
  EXPECT_EQ(split_list(std::string(" run , ,wf ")), (std::vector<std::string>{"run", "wf"}));
  // A text of nothing but blanks and commas gives no list, the same as an absent text, so a caller
  // has one case for "nothing given" and never meets an empty list here.
  EXPECT_EQ(split_list(std::string(" , ")), std::nullopt);
  EXPECT_EQ(split_list(std::nullopt), std::nullopt);
}

// Whether a question may go to the builder, and how a local project ref is turned into the
// builder's. The outcome hangs on the caller's scope, on the project having a builder id, and,
// without a project, on the flag.
TEST(HistoryLocal, BuilderPermission) {
  const ProjectEntry linked{"web", "c-web", "Web"}, unlinked{"api", std::nullopt, "Api"};
  // The two restricted callers differ in their lists: the first may see web, the linked project,
  // while the second has only api and so must be refused for web.
  const CallerScope restricted{"a1", std::vector<std::string>{"web"}}, other{"a2", std::vector<std::string>{"api"}};
  const CallerScope star{"a3", std::nullopt};
  // The flag counts only when no project is named: the unlinked project is skipped as not_linked
  // although its flag is true, and the linked one is asked although its flag is false. A
  // restricted caller without a project is refused even with the flag set, since such a question
  // is not bound to the projects on its list.
  struct Case {
    std::optional<CallerScope> scope;
    std::optional<ProjectEntry> project;
    bool flag;
    bool ask;
    std::string reason;
  } cases[] = {
      {std::nullopt, unlinked, true, false, "not_linked"},
      {std::nullopt, linked, false, true, ""},
      {star, linked, false, true, ""},
      {restricted, linked, false, true, ""},
      {other, linked, false, false, "not_allowed"},
      {std::nullopt, std::nullopt, true, true, ""},
      {std::nullopt, std::nullopt, false, false, "not_allowed"},
      {restricted, std::nullopt, true, false, "not_allowed"},
  };
  for (const auto& c : cases) {
    auto p = builder_permission(c.scope, c.project, c.flag);
    EXPECT_EQ(p.ask, c.ask);
    EXPECT_EQ(p.reason, c.reason);
  }
  // The local id web is exchanged for the builder id c-web, and the prefix stays.
  EXPECT_EQ(to_cloud_ref("mg:project/web", {linked}), "mg:project/c-web");
  // A project without a builder id has nothing to be exchanged for, so its ref goes through as it
  // is.
  EXPECT_EQ(to_cloud_ref("mg:project/api", {linked, unlinked}), "mg:project/api");
  // The kind in the ref matters, not just the id behind it: a run that happens to be called web is
  // not the project web.
  EXPECT_EQ(to_cloud_ref("mg:run/web", {linked}), "mg:run/web");
}

// The small cases of each merge: hits in turns, subgraphs, file and timeline items, a node with
// its neighbours, and a traced path. Most of them turn on two rules, that the first holder of a
// key stays and that a local stub gives way to the builder's record.
TEST(HistoryLocal, Merges) {
  // Turn by turn: local a, builder b, local b (already taken, skipped), builder d, local c. That
  // gives a, b, d, c, where joining the lists would give a, b, c, d.
  EXPECT_EQ(w_history_local(merge_hits(j(R"({"hits":[{"ref":"a"},{"ref":"b"},{"ref":"c"}]})"), j(R"({"hits":[{"ref":"b"},{"ref":"d"}]})"), 10)),
            R"({"hits":[{"ref":"a"},{"ref":"b"},{"ref":"d"},{"ref":"c"}]})");
  // With a limit of 2 the builder's x still gets its turn and the local b falls off, so one side
  // cannot fill the answer alone while the other has hits.
  EXPECT_EQ(w_history_local(merge_hits(j(R"({"hits":[{"ref":"a"},{"ref":"b"}]})"), j(R"({"hits":[{"ref":"x"}]})"), 2)),
            R"({"hits":[{"ref":"a"},{"ref":"x"}]})");
  // Hits without a text ref all share the empty ref, so only the first of
  // them stays; a side without hits gives none; a repeated ref on one side
  // is kept once; a duplicate does not count towards the limit; the sides
  // take turns, unsorted.
  struct MergeCase {
    const char* local;
    const char* builder;
    std::size_t limit;
    const char* want;
  };
  // In the last row the limit is 3: a is taken, the builder's a skipped, b taken, the builder's b
  // skipped, and c is still let in as the third. A ref that is a number, and a hit that is a plain
  // text, both count as having no ref. An answer that is no object, or whose hits are no array,
  // still leads to a "hits" list, an empty one.
  for (const auto& c : std::vector<MergeCase>{
           {R"({"hits":[{"t":1},{"ref":""}]})", R"({"hits":[{"t":2},{"ref":""}]})", 10, R"({"hits":[{"t":1}]})"},
           {R"({"hits":[{"ref":7},"x"]})", R"({"hits":[{"ref":"a"}]})", 10, R"({"hits":[{"ref":7},{"ref":"a"}]})"},
           {R"({"hits":[{"ref":"A"},{"ref":"B"},{"ref":"C"}]})", R"({"hits":[{"ref":"D"},{"ref":"A"}]})", 3,
            R"({"hits":[{"ref":"A"},{"ref":"D"},{"ref":"B"}]})"},
           {R"({"nodes":[]})", R"({"hits":[{"ref":"a"},{"ref":"a"}]})", 10, R"({"hits":[{"ref":"a"}]})"},
           {R"([1])", R"({"hits":"x"})", 10, R"({"hits":[]})"},
           {R"({"hits":[{"ref":"a"},{"ref":"b"},{"ref":"c"}]})", R"({"hits":[{"ref":"a"},{"ref":"b"}]})", 3,
            R"({"hits":[{"ref":"a"},{"ref":"b"},{"ref":"c"}]})"},
       }) {
    EXPECT_EQ(w_history_local(merge_hits(j(c.local), j(c.builder), c.limit)), c.want) << c.local << " + " << c.builder;
  }
  // The builder's full node takes the place of the local stub, at the stub's position. These edges
  // carry from and to instead of src, dst and kind, the members an edge is known by, so they count
  // as the same edge. One side saying truncated is enough for the merged answer to say so.
  EXPECT_EQ(w_history_local(merge_graph_answers(j(R"({"nodes":[{"ref":"a","stub":true},{"ref":"b"}],"edges":[{"from":"a","to":"b"}]})"),
                                  j(R"({"nodes":[{"ref":"a","title":"A"}],"edges":[{"from":"a","to":"b"}],"truncated":true})"))),
            R"({"nodes":[{"ref":"a","title":"A"},{"ref":"b"}],"edges":[{"from":"a","to":"b"}],"truncated":true})");
  // Each ref once; no times: the larger ref first.
  EXPECT_EQ(w_history_local(merge_file_items(j(R"({"items":[{"ref":"a"}]})"), j(R"({"items":[{"ref":"a"},{"ref":"b"}]})"))),
            R"({"items":[{"ref":"b"},{"ref":"a"}]})");
  // Three items meet a limit of 2, so c at time 1 is cut. Because something was cut, a cursor is
  // written, and it is made from b, the last item kept, so that the next page can go on after it.
  EXPECT_EQ(w_history_local(merge_timeline_items(j(R"({"items":[{"ref":"a","occurredAt":3},{"ref":"b","occurredAt":2}]})"),
                                   j(R"({"items":[{"ref":"c","occurredAt":1}]})"), 2)),
            R"({"items":[{"ref":"a","occurredAt":3},{"ref":"b","occurredAt":2}],"nextCursor":"eyJvY2N1cnJlZEF0IjoyLCJyZWYiOiJiIn0="})");
  // Nothing was cut and neither side announced more, so the answer has no nextCursor member. The
  // builder's empty object simply adds no items.
  EXPECT_EQ(w_history_local(merge_timeline_items(j(R"({"items":[{"ref":"a"}]})"), j("{}"), 5)), R"({"items":[{"ref":"a"}]})");
  // Neighbours are known by their edge and their node's ref together, not
  // by a ref of their own: bare {"ref"} objects are all one neighbour.
  EXPECT_EQ(w_history_local(merge_node_answers(j(R"({"node":{"ref":"a","stub":true},"neighbors":[{"ref":"x"}]})"),
                                 j(R"({"node":{"ref":"a","title":"A"},"neighbors":[{"ref":"x"},{"ref":"y"}]})"))),
            R"({"node":{"ref":"a","title":"A"},"neighbors":[{"ref":"x"}]})");
  // A local node that is not a stub stays even when the builder's has more members; the two are
  // not blended. The neighbors list is written although neither side had one.
  EXPECT_EQ(w_history_local(merge_node_answers(j(R"({"node":{"ref":"a"}})"), j(R"({"node":{"ref":"a","title":"A"}})"))),
            R"({"node":{"ref":"a"},"neighbors":[]})");
  // A local path with a stub in it gives way to the builder's path as a whole.
  EXPECT_EQ(w_history_local(merge_trace_answers(j(R"({"path":[{"ref":"a","stub":true}]})"), j(R"({"path":[{"ref":"b"}]})"))),
            R"({"path":[{"ref":"b"}]})");
  // Without a stub the local path stays, and no step of the builder's is added: steps of two
  // different paths would not form one connected path.
  EXPECT_EQ(w_history_local(merge_trace_answers(j(R"({"path":[{"ref":"a"}]})"), j(R"({"path":[{"ref":"b"}]})"))), R"({"path":[{"ref":"a"}]})");
}

// The finishing touches on an answer: titles for project stubs this machine knows, the "sources"
// note on how each side fared, and the choice of a status and body when there is no answer to
// merge.
TEST(HistoryLocal, StubLabelsSourcesAndErrors) {
  Value v = j(R"({"nodes":[{"kind":"project","ref":"mg:project/web","stub":true,"title":"?"},
                          {"kind":"project","ref":"mg:project/gone","stub":true}]})");
  // The entry has no builder id, which does not matter here: stubs are matched by the local id in
  // their ref.
  fill_project_stubs(v, {ProjectEntry{"web", std::nullopt, "Web"}});
  // Filling a stub removes the "stub" mark and overwrites the "?" in its place. The unknown
  // project keeps its mark, so a reader can still tell that its details are lacking.
  EXPECT_EQ(w_history_local(v), R"({"nodes":[{"kind":"project","ref":"mg:project/web","title":"Web"},{"kind":"project","ref":"mg:project/gone","stub":true}]})");
  // A filled stub's own members are walked as well; a stub inside an array
  // inside the nodes gains its title.
  Value nested = j(R"({"nodes":[[{"kind":"project","ref":"mg:project/web","stub":true,
                      "parts":[{"kind":"project","ref":"mg:project/api","stub":true}]}]]})");
  fill_project_stubs(nested, {ProjectEntry{"web", std::nullopt, "Web"}, ProjectEntry{"api", std::nullopt, "Api"}});
  // Here the stubs had no title, so one is added at the end, behind "parts" in the outer project.
  EXPECT_EQ(w_history_local(nested), R"({"nodes":[[{"kind":"project","ref":"mg:project/web","parts":[{"kind":"project","ref":"mg:project/api","title":"Api"}],"title":"Web"}]]})");

  using LK = LocalResult::Kind;
  using BK = BuilderResult::Kind;
  Value a = j("{}");
  // An unreachable daemon has no status to show, so only its message appears, while a builder
  // failure shows its status, 503, before the text.
  add_sources(a, LocalResult{LK::Unreachable, {}, 0, "no daemon"}, BuilderResult{BK::Failed, {}, 503, "down"});
  EXPECT_EQ(w_history_local(a), R"({"sources":{"local":"unavailable: no daemon","cloud":"unavailable: 503 down"}})");
  Value b = j("{}");
  // A daemon that replied with an error reads "error 500", apart from the "unavailable" of one
  // that was not reached. A late builder brings no message of its own and gets a fixed text.
  add_sources(b, LocalResult{LK::Failed, {}, 500, "boom"}, BuilderResult{BK::Late, {}, 0, ""});
  EXPECT_EQ(w_history_local(b), R"({"sources":{"local":"error 500: boom","cloud":"unavailable: the builder did not answer in time"}})");

  // Which side's error is told. A local 403 wins over the builder's 404, but a local 500 yields to
  // the builder's 404, 502 or lateness, the last told as 504. With the builder skipped, the local
  // 500 goes out as 502 with its own text. When the graph merely has no such record and the
  // builder failed, the answer is 404 and says that the builder could not be asked.
  struct Case {
    LocalResult local;
    BuilderResult builder;
    // None means there is no error to tell, and the route then gives its empty answer. That is so
    // when the builder was skipped and the local graph found nothing or was unreachable.
    std::optional<std::pair<std::uint16_t, std::string>> error;
  } cases[] = {
      {{LK::Failed, {}, 403, "no"}, {BK::Failed, {}, 404, "gone"}, std::pair<std::uint16_t, std::string>{403, "no"}},
      {{LK::Failed, {}, 500, "x"}, {BK::Failed, {}, 404, "gone"}, std::pair<std::uint16_t, std::string>{404, "gone"}},
      {{LK::Failed, {}, 500, "x"}, {BK::Broken, {}, 502, "b"}, std::pair<std::uint16_t, std::string>{502, "b"}},
      {{LK::Failed, {}, 500, "x"}, {BK::Late, {}, 0, ""}, std::pair<std::uint16_t, std::string>{504, "the builder did not answer in time"}},
      {{LK::Failed, {}, 500, "x"}, BuilderResult::skipped("not_linked"), std::pair<std::uint16_t, std::string>{502, "x"}},
      {{LK::NotFound, {}, 404, ""}, {BK::Failed, {}, 500, "e"},
       std::pair<std::uint16_t, std::string>{404, "not found here; e (the builder could not be asked)"}},
      {{LK::NotFound, {}, 404, ""}, BuilderResult::skipped("not_linked"), std::nullopt},
      {{LK::Unreachable, {}, 0, "m"}, BuilderResult::skipped("not_allowed"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_error(c.local, c.builder), c.error) << c.local.message;
  auto e = error_answer(1000, "odd", LocalResult{LK::NotFound, {}, 404, ""}, BuilderResult::skipped("not_needed"));
  // 1000 is not an HTTP status, so 502 is sent in its place, while the message stays as given.
  EXPECT_EQ(e.status, 502);
  // A local NotFound counts as "ok": the graph was reached and did its work, it just holds no such
  // record.
  EXPECT_EQ(w_history_local(e.body), R"({"error":"odd","sources":{"local":"ok","cloud":"not_needed"}})");
  auto own = error_answer(409, "busy", LocalResult{LK::NotFound, {}, 404, ""},
                          BuilderResult{BK::Failed, j(R"({"error":"busy","code":"x"})"), 409, "busy"});
  // Status 409 and the text both match the builder's failure, so its own body is the base. Its
  // extra member "code" survives and the sources are added behind it.
  EXPECT_EQ(w_history_local(own.body), R"({"error":"busy","code":"x","sources":{"local":"ok","cloud":"unavailable: 409 busy"}})");
  // The builder's own body is kept whatever JSON it is; one that is not an
  // object gets no sources. The same text under another status is not its own.
  auto text_body = error_answer(503, "\"busy\"", LocalResult{LK::NotFound, {}, 404, ""},
                                BuilderResult{BK::Failed, j(R"("busy")"), 503, "\"busy\""});
  EXPECT_EQ(text_body.status, 503);
  EXPECT_EQ(w_history_local(text_body.body), R"("busy")");
  auto other_status = error_answer(404, "busy", LocalResult{LK::NotFound, {}, 404, ""},
                                   BuilderResult{BK::Failed, j(R"({"error":"busy","code":"x"})"), 500, "busy"});
  // The status asked for is 404 but the builder's was 500, so a new body with just the error text
  // is built and "code" is not carried over.
  EXPECT_EQ(w_history_local(other_status.body), R"({"error":"busy","sources":{"local":"ok","cloud":"unavailable: 500 busy"}})");
  // An array cannot carry a named member, so the sources are left out and the value stays as it
  // was.
  Value list = j("[1]");
  add_sources(list, LocalResult{LK::Answer, {}, 0, ""}, BuilderResult::skipped("not_needed"));
  EXPECT_EQ(w_history_local(list), "[1]");
}

// What goes to the builder and how its answers read.
TEST(HistoryLocal, BuilderPathsAnswersAndLocalRefs) {
  // The colon and the slash are encoded too; a bare slash would split the ref into two path
  // segments.
  EXPECT_EQ(encode_ref("mg:run/a b~_.-Z9"), "mg%3Arun%2Fa%20b~_.-Z9");
  // Encoding goes byte by byte: this one letter is two bytes in UTF-8 and becomes two escapes.
  EXPECT_EQ(encode_ref("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(query_string({}), "");
  EXPECT_EQ(query_string({{"a", std::nullopt}}), "");
  // An absent value drops its whole pair, with no stray separator left between q and kinds. An
  // empty value is present all the same and is written as "limit=".
  EXPECT_EQ(query_string({{"q", "log in"}, {"projectId", std::nullopt}, {"kinds", "run,wf"}, {"limit", ""}}),
            "?q=log%20in&kinds=run%2Cwf&limit=");

  // The bounds and texts of a builder answer: 199 lies just below the 2xx range and fails, and 204
  // with a null body is still an answer. An "error" member that is an object is no text, so the
  // whole body becomes the message. A body that is a bare text keeps its JSON quotes in the
  // message.
  struct Case {
    long status;
    const char* body;
    BuilderResult::Kind kind;
    std::uint16_t code;
    std::string message;
  } cases[] = {
      {200, R"({"hits":[]})", BuilderResult::Kind::Answer, 200, ""},
      {204, "null", BuilderResult::Kind::Answer, 204, ""},
      {404, R"({"error":"no such node"})", BuilderResult::Kind::Failed, 404, "no such node"},
      {500, R"({"error":{"code":1}})", BuilderResult::Kind::Failed, 500, R"({"error":{"code":1}})"},
      {503, R"("busy")", BuilderResult::Kind::Failed, 503, R"("busy")"},
      {199, "{}", BuilderResult::Kind::Failed, 199, "{}"},
  };
  for (const auto& c : cases) {
    auto r = builder_result_of(c.status, j(c.body));
    EXPECT_EQ(r.kind, c.kind) << c.status;
    EXPECT_EQ(r.status, c.code) << c.status;
    EXPECT_EQ(r.message, c.message) << c.status;
    EXPECT_EQ(w_history_local(r.answer), c.body) << c.status;  // the body is kept for the error answer
  }

  const std::vector<ProjectEntry> projects = {{"web", "c-web", "Web"}, {"api", std::nullopt, "Api"}};
  // What must stay is mixed in with what must change: c-other belongs to no project here,
  // "mg:project/" has no id, and "x:mg:project/c-web" has the prefix but not at its start. The
  // "note" member shows that a text is rewritten under whatever name it stands, not just under
  // ref, src or dst.
  Value v = j(R"({"nodes":[{"ref":"mg:project/c-web","kind":"project"},{"ref":"mg:project/c-other"},
                 {"ref":"mg:project/"},{"ref":"x:mg:project/c-web"}],
                 "edges":[{"src":"mg:run/a","dst":"mg:project/c-web","kind":"in"}],"note":"mg:project/c-web"})");
  localize_refs(v, projects);
  EXPECT_EQ(w_history_local(v), R"({"nodes":[{"ref":"mg:project/web","kind":"project"},{"ref":"mg:project/c-other"},)"
                  R"({"ref":"mg:project/"},{"ref":"x:mg:project/c-web"}],)"
                  R"("edges":[{"src":"mg:run/a","dst":"mg:project/web","kind":"in"}],"note":"mg:project/web"})");
}

// The answer step of the graph and file routes, over both outcomes.
TEST(HistoryLocal, MergedAnswersOfBothSides) {
  using LK = LocalResult::Kind;
  using BK = BuilderResult::Kind;
  // The second project has the same id on both sides, so rewriting must leave it as it is.
  const std::vector<ProjectEntry> projects = {{"web", "zp-1", "Web"}, {"same", "same", "Same"}};
  // Concatenates the two sides' items, so that each side's part shows.
  const Merge merge = [](Value local, Value cloud) {
    rez::json::Array items;
    // Either side may lack an "items" array, as in the last row below, where the local graph gave
    // just an error; it then adds nothing.
    for (const Value* side : {&local, &cloud})
      if (const Value* list = side->find("items"); list && list->is_array())
        for (const auto& item : list->as_array()) items.push_back(item);
    return Value(rez::json::Object{{"items", Value(std::move(items))}});
  };
  const LocalResult answer{LK::Answer, j(R"({"items":[{"ref":"l"}]})"), 0, ""};
  const LocalResult not_found{LK::NotFound, {}, 404, ""};
  // In the 503 row the answer goes out as 502, which no longer matches the builder's status, so
  // its body with code 7 is not used. In the last row one answer is enough for status 200: the
  // local error shows only in the sources, and zp-1 becomes web both in the ref and in projectId.
  struct Case {
    const char* what;
    LocalResult local;
    BuilderResult cloud;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"local answer, cloud not needed", answer, BuilderResult::skipped("not_needed"), 200,
       R"({"items":[{"ref":"l"}],"sources":{"local":"ok","cloud":"not_needed"}})"},
      {"nothing here, cloud not asked: the empty answer", not_found, BuilderResult::skipped("not_linked"), 200,
       R"({"items":[],"sources":{"local":"ok","cloud":"not_linked"}})"},
      {"nothing here, cloud late", not_found, BuilderResult{BK::Late, {}, 0, ""}, 404,
       R"j({"error":"not found here; it did not answer in time (the builder could not be asked)",)j"
       R"("sources":{"local":"ok","cloud":"unavailable: the builder did not answer in time"}})"},
      {"local 500, cloud 503 with its own body: 502, not the cloud's body", LocalResult{LK::Failed, {}, 500, "boom"},
       BuilderResult{BK::Failed, j(R"({"error":"down","code":7})"), 503, "down"}, 502,
       R"({"error":"down","sources":{"local":"error 500: boom","cloud":"unavailable: 503 down"}})"},
      {"local 404 error, cloud answered: the cloud's answer", LocalResult{LK::Failed, {}, 404, "no ref"},
       BuilderResult{BK::Answer,
                     j(R"({"items":[{"ref":"mg:project/zp-1","projectId":"zp-1"},)"
                       R"({"ref":"mg:project/same","projectId":"same"}]})"),
                     200, ""},
       200,
       R"({"items":[{"ref":"mg:project/web","projectId":"web"},{"ref":"mg:project/same","projectId":"same"}],)"
       R"("sources":{"local":"error 404: no ref","cloud":"ok"}})"},
  };
  for (const auto& c : cases) {
    // The empty list given here shows up only in the second row, where there is neither an answer
    // nor an error to tell.
    auto a = merged_answer(projects, c.local, c.cloud, merge, j(R"({"items":[]})"));
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(w_history_local(a.body), c.body) << c.what;
  }
}

// Timeline and file items come newest first whichever side gave them, the
// larger ref first at the same time; a time that is not a 64-bit integer
// counts as 0; the cursor is the Base64 of the last item's time and ref.
TEST(HistoryLocal, NewestFirstAndTheTimelineCursor) {
  // In the third row 12.5 and "9" both count as time 0, so the larger ref b goes before a, and c
  // at -1 comes last. A null nextCursor from the builder announces nothing. In the last row its
  // "x" does mean there is more, so a cursor is written although one item fits the limit of 5; it
  // is made anew from a, with time 0 for the fraction, and "x" itself is not passed on.
  struct Case {
    const char* local;
    const char* builder;
    std::size_t limit;
    const char* want;
  } cases[] = {
      {R"({"items":[{"ref":"a","occurredAt":1}]})", R"({"items":[{"ref":"b","occurredAt":5},{"ref":"c","occurredAt":3}]})", 5,
       R"({"items":[{"ref":"b","occurredAt":5},{"ref":"c","occurredAt":3},{"ref":"a","occurredAt":1}]})"},
      {R"({"items":[{"ref":"a","occurredAt":7}]})", R"({"items":[{"ref":"b","occurredAt":7}]})", 5,
       R"({"items":[{"ref":"b","occurredAt":7},{"ref":"a","occurredAt":7}]})"},
      {R"({"items":[{"ref":"a","occurredAt":12.5},{"ref":"b","occurredAt":"9"},{"ref":"c","occurredAt":-1}]})", "{}", 5,
       R"({"items":[{"ref":"b","occurredAt":"9"},{"ref":"a","occurredAt":12.5},{"ref":"c","occurredAt":-1}]})"},
      {R"({"items":[{"ref":"a","occurredAt":0}]})", R"({"items":[],"nextCursor":null})", 5,
       R"({"items":[{"ref":"a","occurredAt":0}]})"},
      {R"({"items":[{"ref":"a","occurredAt":12.5}]})", R"({"items":[],"nextCursor":"x"})", 5,
       R"({"items":[{"ref":"a","occurredAt":12.5}],"nextCursor":"eyJvY2N1cnJlZEF0IjowLCJyZWYiOiJhIn0="})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w_history_local(merge_timeline_items(j(c.local), j(c.builder), c.limit)), c.want) << c.local << " + " << c.builder;
  }
  // File items follow the same order as the timeline, but take no limit and get no cursor.
  EXPECT_EQ(w_history_local(merge_file_items(j(R"({"items":[{"ref":"a","occurredAt":1}]})"), j(R"({"items":[{"ref":"b","occurredAt":2}]})"))),
            R"({"items":[{"ref":"b","occurredAt":2},{"ref":"a","occurredAt":1}]})");
  // This number is 2^64 - 1, beyond the signed maximum of 9223372036854775807. It has to give 0
  // and not wrap round to -1, which would sort the record below those without a time.
  EXPECT_EQ(occurred_at(j(R"({"occurredAt":18446744073709551615})")), 0);
  EXPECT_EQ(occurred_at(j(R"({"occurredAt":-5})")), -5);
  EXPECT_EQ(occurred_at(j("[]")), 0);
}

// Edges of both graphs are one edge when src, dst and kind agree, whatever
// else they carry; the first is kept.
TEST(HistoryLocal, EdgesAreKnownBySourceTargetAndKind) {
  // Of the five edges one is dropped: the builder's "made" from a to b at 2, since the local one
  // at 1 came first. The reversed edge differs in direction, and the last one in having no kind.
  const auto merged = merge_graph_answers(
      j(R"({"nodes":[],"edges":[{"src":"a","dst":"b","kind":"made","at":1},{"src":"a","dst":"b","kind":"used"}]})"),
      j(R"({"nodes":[],"edges":[{"src":"a","dst":"b","kind":"made","at":2},{"src":"b","dst":"a","kind":"made"},{"src":"a","dst":"b"}]})"));
  EXPECT_EQ(w_history_local(*merged.find("edges")),
            R"([{"src":"a","dst":"b","kind":"made","at":1},{"src":"a","dst":"b","kind":"used"},{"src":"b","dst":"a","kind":"made"},)"
            R"({"src":"a","dst":"b"}])");
}

// The node of two answers, and their neighbours each kept once by its
// edge (src, dst, kind) and its node's ref, the first occurrence winning.
TEST(HistoryLocal, NodeMergeKeepsNeighboursByEdgeAndNode) {
  struct Case {
    const char* what;
    const char* local;
    const char* cloud;
    const char* want;
  };
  // For the node, what counts is whether the local answer has the member, not what it holds: {}
  // lets the builder's node in, {"node":null} does not. For the neighbours, a different weight w
  // does not make a different edge, so w 1 stays. The plain values 1, "x" and null have neither
  // edge nor ref and share one key, which leaves the first.
  for (const auto& c : std::vector<Case>{
           {"neither answered", "null", "null", R"({"node":null,"neighbors":[]})"},
           {"only the cloud has a node", "{}", R"({"node":{"ref":"a"}})", R"({"node":{"ref":"a"},"neighbors":[]})"},
           {"a local null node is a node", R"({"node":null})", R"({"node":{"ref":"a"}})", R"({"node":null,"neighbors":[]})"},
           {"a full local node stays", R"({"node":{"ref":"a"}})", R"({"node":{"ref":"a","title":"T"}})",
            R"({"node":{"ref":"a"},"neighbors":[]})"},
           {"a local stub gives way", R"({"node":{"ref":"a","stub":true}})", R"({"node":{"ref":"a","title":"T"}})",
            R"({"node":{"ref":"a","title":"T"},"neighbors":[]})"},
           {"a stub is only the boolean true", R"({"node":{"ref":"a","stub":"true"}})", R"({"node":{"ref":"b"}})",
            R"({"node":{"ref":"a","stub":"true"},"neighbors":[]})"},
           {"one edge to one node from both sides",
            R"({"neighbors":[{"edge":{"src":"a","dst":"b","kind":"in","w":1},"node":{"ref":"b"}}]})",
            R"({"neighbors":[{"edge":{"src":"a","dst":"b","kind":"in","w":2},"node":{"ref":"b","title":"B"}}]})",
            R"({"node":null,"neighbors":[{"edge":{"src":"a","dst":"b","kind":"in","w":1},"node":{"ref":"b"}}]})"},
           {"the same node by two edges",
            R"({"neighbors":[{"edge":{"src":"a","dst":"b","kind":"in"},"node":{"ref":"b"}}]})",
            R"({"neighbors":[{"edge":{"src":"a","dst":"b","kind":"made"},"node":{"ref":"b"}}]})",
            R"({"node":null,"neighbors":[{"edge":{"src":"a","dst":"b","kind":"in"},"node":{"ref":"b"}},)"
            R"({"edge":{"src":"a","dst":"b","kind":"made"},"node":{"ref":"b"}}]})"},
           {"one edge to two nodes",
            R"({"neighbors":[{"edge":{"src":"a","dst":"b"},"node":{"ref":"b"}},{"edge":{"src":"a","dst":"b"},"node":{"ref":"c"}}]})",
            "{}",
            R"({"node":null,"neighbors":[{"edge":{"src":"a","dst":"b"},"node":{"ref":"b"}},{"edge":{"src":"a","dst":"b"},"node":{"ref":"c"}}]})"},
           {"neighbours that are not objects are one", R"({"neighbors":[1,"x"]})", R"({"neighbors":[null]})",
            R"({"node":null,"neighbors":[1]})"},
       }) {
    EXPECT_EQ(w_history_local(merge_node_answers(j(c.local), j(c.cloud))), c.want) << c.what;
  }
}

// The subgraph keeps every local node, duplicates too; a cloud node takes a
// stub's place, is dropped beside a full node of its ref, and is appended
// when its ref is new (so a second cloud node replaces a first cloud stub).
TEST(HistoryLocal, SubgraphMergeFollowsTheStubRule) {
  struct Case {
    const char* what;
    const char* local;
    const char* cloud;
    const char* nodes;
  };
  // In the duplicate row the local nodes are a full a and then a stub a. The stub, being the
  // later, is the one compared, so the builder's node replaces it and the full one stays beside
  // it; looking at the first would have dropped the builder's node. A stub is replaced even by
  // another stub, as the incoming node is not examined for being full.
  for (const auto& c : std::vector<Case>{
           {"both absent", "null", "null", "[]"},
           {"a local stub takes the cloud node in place", R"({"nodes":[{"ref":"a","stub":true},{"ref":"z"}]})",
            R"({"nodes":[{"ref":"a","title":"T"}]})", R"([{"ref":"a","title":"T"},{"ref":"z"}])"},
           {"a full local node stays", R"({"nodes":[{"ref":"a"}]})", R"({"nodes":[{"ref":"a","title":"T"}]})",
            R"([{"ref":"a"}])"},
           {"local duplicates are all kept", R"({"nodes":[{"ref":"a"},{"ref":"a","n":2}]})", "{}",
            R"([{"ref":"a"},{"ref":"a","n":2}])"},
           {"the last local holder of a ref is the one looked at",
            R"({"nodes":[{"ref":"a"},{"ref":"a","stub":true}]})", R"({"nodes":[{"ref":"a","title":"T"}]})",
            R"([{"ref":"a"},{"ref":"a","title":"T"}])"},
           {"a second cloud node replaces a first cloud stub", "{}",
            R"({"nodes":[{"ref":"b","stub":true},{"ref":"b","title":"B"}]})", R"([{"ref":"b","title":"B"}])"},
           {"a second cloud node never replaces a full one", "{}",
            R"({"nodes":[{"ref":"b"},{"ref":"b","title":"B"}]})", R"([{"ref":"b"}])"},
           {"a cloud stub replaces a local stub", R"({"nodes":[{"ref":"a","stub":true}]})",
            R"({"nodes":[{"ref":"a","stub":true,"n":2}]})", R"([{"ref":"a","stub":true,"n":2}])"},
           {"nodes without a ref share the empty one", R"({"nodes":[{"k":1}]})", R"({"nodes":[{"k":2},"x"]})",
            R"([{"k":1}])"},
       }) {
    // The pointer from find is used without a check, so this relies on "nodes" being in the merged
    // answer even when both inputs are null.
    const auto merged = merge_graph_answers(j(c.local), j(c.cloud));
    EXPECT_EQ(w_history_local(*merged.find("nodes")), c.nodes) << c.what;
  }
  // Two null answers still give all three members, so a reader of the subgraph need not test for
  // their presence.
  EXPECT_EQ(w_history_local(merge_graph_answers(j("null"), j("null"))), R"({"nodes":[],"edges":[],"truncated":false})");
  // The builder's true decides, and the result is a plain boolean; the text "yes" from the local
  // side is not carried over.
  EXPECT_EQ(w_history_local(*merge_graph_answers(j(R"({"truncated":"yes"})"), j(R"({"truncated":true})")).find("truncated")), "true");
}

// File and timeline items are kept once per ref; items without a ref share
// the empty one, so only the first of them stays.
TEST(HistoryLocal, ItemsWithoutARefShareTheEmptyOne) {
  // Repeats are dropped before the sort: the items at 1, 9 and 5 share the empty ref, and the one
  // at 1 stays because it came first, not the newest. Only then does the order by time put a, at
  // 2, ahead of it. Sorting first would have kept the item at 9.
  EXPECT_EQ(w_history_local(merge_file_items(j(R"({"items":[{"t":1,"occurredAt":1},{"t":2,"occurredAt":9}]})"),
                               j(R"({"items":[{"t":3,"occurredAt":5},{"ref":"a","occurredAt":2}]})"))),
            R"({"items":[{"ref":"a","occurredAt":2},{"t":1,"occurredAt":1}]})");
  // An empty text as ref is the same as none, so the builder's item falls to the local one
  // although it is newer.
  EXPECT_EQ(w_history_local(merge_timeline_items(j(R"({"items":[{"t":1,"occurredAt":1}]})"), j(R"({"items":[{"ref":"","occurredAt":5}]})"), 5)),
            R"({"items":[{"t":1,"occurredAt":1}]})");
}

}  // namespace
