// Plan files through the real kivd over HTTP: a plan exported as JSON and
// CSV, and new plans made from both.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// POSTs a body of `size` bytes as fast as the service takes it; the raw
// answer, which may come before the whole body was sent.
std::string post_sized(std::uint16_t port, const std::string& target, std::size_t size) {
  // The request is written by hand on a plain socket so that content-length can promise the full
  // size while the body goes out in pieces. If the connection fails, the answer stays empty and
  // the caller's check on the status line fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-rez-token: " + kToken +
                             "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(size) +
                             "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // One chunk of 1 MiB of blanks is sent again and again, so a body of 64 MiB is never held in
    // memory at once. The last piece is shorter: for 64 MiB + 1 it is a single byte.
    const std::string chunk(1 << 20, ' ');
    for (std::size_t sent = 0; sent < size;) {
      const std::size_t n = std::min(chunk.size(), size - sent);
      // MSG_NOSIGNAL matters here: the service may close the connection while the body is still
      // going out, and without the flag that would raise SIGPIPE and end the test program.
      const ssize_t k = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      // A failed send is no test failure. The loop just stops, and the answer that may already
      // have arrived is read below.
      if (k <= 0) break;
      sent += static_cast<std::size_t>(k);
    }
    // Each recv waits at most ten seconds, so a connection that is left open ends the loop below
    // instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // Reads until the service closes the connection (0) or until an error or the time limit (-1).
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Joins status and error sentence, as in "400 title is required...", so that one comparison checks
// both.
std::string error_of_plan_io(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

class PlanFilesOverHttp : public ::testing::Test {
 protected:
  // The tests spell out task_001 to task_005, so they depend on ids that count up in the order the
  // items are made.
  PlanFilesOverHttp() : svc(std::map<std::string, std::string>{{"REZ_STORE_IDS", "counter"}}) {}

  // The plan pl "Shop": E (task_001) > S1 (task_002) > T (task_004), S2
  // (task_003) and M (task_005) under E; S2 waits on T; spec.md; shop made
  // from E.
  void make_plan() {
    // An ASSERT inside this helper leaves only the helper. The test body goes on after it, so the
    // first failure reported is the one to look at.
    ASSERT_TRUE(svc.healthy) << svc.k.err();
    ASSERT_EQ(svc.call("POST", "/api/plans", R"({"title":"Shop","id":"pl"})").status, 200u);
    // The order of the bodies is fixed by the ids: E must come first to be task_001, the parent of
    // three others, and S1 second to be task_002, the parent of T. The title "=T" begins like a
    // spreadsheet formula and the two labels share one cell, which gives the CSV export something
    // to guard and to join.
    for (const char* body : {R"({"title":"E","fields":{"kind":"epic"}})",
                             R"({"title":"S1","fields":{"kind":"story","parent":"task_001"}})",
                             R"({"title":"S2","fields":{"kind":"story","parent":"task_001"}})",
                             R"({"title":"=T","fields":{"kind":"task","parent":"task_002","labels":["a","b"]}})",
                             R"({"title":"M","fields":{"kind":"milestone","parent":"task_001"}})"})
      ASSERT_EQ(svc.call("POST", "/api/projects/pl/c/tasks", body).status, 200u) << body;
    // The edge runs from the item that waits to the one it waits for, so the CSV shows task_004 in
    // the dependsOn cell of task_003.
    Answer dep =
        svc.call("POST", "/api/projects/pl/c/outline_edges", R"({"fields":{"from":"task_003","to":"task_004"}})");
    ASSERT_EQ(dep.status, 200u) << dep.body;
    // The document is written by the command line tool into the home folder of the running
    // service, not over HTTP.
    auto wrote = testing::rezdev("project artifact write '" + svc.home.root().string() + "' pl spec.md", "# Spec\n");
    ASSERT_EQ(wrote.code, 0) << wrote.err;
    // Converting E makes the project shop, and with it the one link that the export must carry.
    ok("POST", "/api/plans/pl/convert", R"({"items":["task_001"],"id":"shop"})");
  }

  // Checks with EXPECT because an ASSERT cannot be used in a function that returns a value. After
  // a failure the caller still gets the parsed body and goes on.
  json::Value ok(const std::string& method, const std::string& target, const std::string& body = "") {
    Answer a = svc.call(method, target, body);
    EXPECT_EQ(a.status, 200u) << method << " " << target << " " << a.body;
    return a.json();
  }

  // googletest builds a new fixture object for each test, so each one has its own Served and the
  // plans of one test are not met by the other.
  Served svc;
};

// Keeps the order of the reply, so comparing two of these lists checks the order of the items as
// well as their ids.
std::vector<std::string> item_ids(const json::Value& plan) {
  std::vector<std::string> out;
  for (const auto& i : member(plan, "items").as_array()) out.push_back(str(i, "id"));
  return out;
}

// The same plan goes out twice and comes back twice. The JSON way must keep links and documents,
// while the CSV way may lose them but must keep the items and their dependency.
TEST_F(PlanFilesOverHttp, ExportsAndImportsComeBackWhole) {
  make_plan();
  const json::Value file = ok("GET", "/api/plans/pl/export");
  EXPECT_EQ(str(file, "format"), "rez-plan");
  EXPECT_EQ(num(file, "version"), 1);
  EXPECT_EQ(str(file, "filename"), "pl.plan.json");
  EXPECT_EQ(member(file, "items").as_array().size(), 5u);
  EXPECT_EQ(member(file, "deps").as_array().size(), 1u);
  EXPECT_EQ(member(file, "links").as_array().size(), 1u);
  EXPECT_EQ(json::write(member(file, "docs")), R"([{"path":"spec.md","text":"# Spec\n"}])");

  // The format name is matched with its case, so CSV in capitals is refused. Blanks around it are
  // cut off: the %20csv%20 below is accepted.
  EXPECT_EQ(error_of_plan_io(svc.call("GET", "/api/plans/pl/export?format=CSV")),
            "400 format 'CSV' is not one a plan exports to: json (lossless) or csv (one row per item)");
  // Only the status is fixed here; the wording of the sentence is left open.
  EXPECT_EQ(error_of_plan_io(svc.call("GET", "/api/plans/zz/export")).substr(0, 4), "404 ");
  {
    const json::Value csv = ok("GET", "/api/plans/pl/export?format=%20csv%20");
    EXPECT_EQ(num(csv, "rows"), 5);
    EXPECT_EQ(str(csv, "filename"), "pl.csv");
    const std::string content = str(csv, "content");
    const std::string header = content.substr(0, content.find("\r\n"));
    EXPECT_EQ(header,
              "id,kind,title,status,parent,assignee,priority,estimate,start,end,duration,baselineStart,baselineEnd,"
              "labels,dependsOn,body");
    // Counting line ends gives the number of rows only because no cell of this plan holds a line
    // break: one header and five items make 6.
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = content.find("\r\n", at)) != std::string::npos; at += 2) ++rows;
    EXPECT_EQ(rows, 6u);
    EXPECT_TRUE(content.ends_with("\r\n"));
    // The quote before =T keeps a spreadsheet from reading the title as a formula. The eight
    // columns from assignee to baselineEnd are empty, and the two labels share one cell, joined by
    // a semicolon.
    EXPECT_NE(content.find("task_004,task,'=T,todo,task_002,,,,,,,,,a; b,,"), std::string::npos) << content;
    EXPECT_NE(content.find("task_003,story,S2,todo,task_001,,,,,,,,,,task_004,"), std::string::npos) << content;
    // The CSV comes back as a plan of its own with the same items.
    const json::Value made = ok("POST", "/api/plans/import",
                                json::write(json::Value(json::Object{{"content", content}, {"title", "From CSV"}})));
    // The dependency survives through the dependsOn column. Links and documents have no column in
    // the CSV, so their counts are 0.
    EXPECT_EQ(json::write(member(made, "imported")),
              R"({"items":5,"fields":0,"deps":1,"links":0,"views":0,"docs":0})");
    const json::Value back = ok("GET", "/api/plans/" + str(made, "id"));
    EXPECT_EQ(item_ids(back), (std::vector<std::string>{"task_001", "task_002", "task_003", "task_004", "task_005"}));
    // Item 3 is task_004. Its title must come back without the quote that the export had put
    // before it.
    EXPECT_EQ(str(member(back, "items").as_array().at(3), "title"), "=T");
  }
  // The whole export is pasted unchanged as the value of data in both imports below.
  const std::string data = json::write(file);
  {
    // A dry run reports its counts under "would", where a real import reports them under
    // "imported".
    const json::Value dry = ok("POST", "/api/plans/import", R"({"data":)" + data + R"(,"dryRun":true})");
    EXPECT_EQ(json::write(member(dry, "would")), R"({"items":5,"fields":0,"deps":1,"links":1,"views":0,"docs":1})");
    EXPECT_EQ(str(dry, "copyOf"), "pl");
    EXPECT_EQ(str(dry, "links"), "1 project link is kept as a record: that project still follows 'pl'");
  }
  const json::Value made = ok("POST", "/api/plans/import", R"({"data":)" + data + R"(,"id":"pl2"})");
  EXPECT_EQ(str(made, "id"), "pl2");
  EXPECT_EQ(item_ids(ok("GET", "/api/plans/pl2")), item_ids(ok("GET", "/api/plans/pl")));
  EXPECT_EQ(member(ok("GET", "/api/plans/pl2"), "deps").as_array().size(), 1u);
  // The whole import is logged as one entry, not as one for each item.
  const json::Value log = ok("GET", "/api/projects/pl2/changelog?tool=plan_import");
  EXPECT_EQ(member(log, "entries").as_array().size(), 1u);
}

// All imports here go to one service, one after another, so plans made by earlier steps are still
// there for later ones.
TEST_F(PlanFilesOverHttp, ImportRefusals) {
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  EXPECT_EQ(error_of_plan_io(svc.call("POST", "/api/plans/import", R"({"content":"id,title\r\nt1,Hello\r\n"})")),
            "400 title is required: a CSV does not hold the plan's name, so say what the new plan is called");
  const json::Value one = ok("POST", "/api/plans/import", R"({"content":"id,title\r\nt1,Hello\r\n","title":"X"})");
  EXPECT_EQ(num(member(one, "imported"), "items"), 1);
  {
    // Rows without ids get fresh item ids; parents and dependencies follow.
    const json::Value gen = ok("POST", "/api/plans/import",
                               R"({"title":"Gen","content":"title,kind,parent,dependsOn\r\nA,story,,\r\nB,task,~row2,~row2\r\n"})");
    // The header is row 1, so ~row2 in the cells of B means A. Both its parent and its dependency
    // must end up at the fresh id that A was given.
    const json::Value plan = ok("GET", "/api/plans/" + str(gen, "id"));
    const auto ids = item_ids(plan);
    ASSERT_EQ(ids.size(), 2u) << json::write(plan);
    EXPECT_FALSE(ids[0].starts_with("~")) << ids[0];
    EXPECT_EQ(str(member(plan, "items").as_array().at(1), "parent"), ids[0]);
    const json::Value& deps = member(plan, "deps");
    ASSERT_EQ(deps.as_array().size(), 1u) << json::write(plan);
    EXPECT_EQ(str(deps.as_array()[0], "from"), ids[1]);
    EXPECT_EQ(str(deps.as_array()[0], "to"), ids[0]);
  }
  // Wraps items and dependencies in an otherwise valid export, so that a refused case can only be
  // about those two.
  auto file = [](const std::string& items, const std::string& deps = "[]") {
    return R"({"data":{"format":"rez-plan","version":1,"plan":{"id":"q","title":"Q"},"items":)" + items +
           R"(,"deps":)" + deps + "}}";
  };
  // The createdAt "x" is no time, yet it does not stop an import: the same item gets as far as the
  // documents step further down.
  const std::string t1 = R"({"id":"t1","title":"One","status":"todo","kind":"task","origin":"imported","createdAt":"x"})";
  const std::string t2 = R"({"id":"t2","title":"Two","status":"todo","kind":"task","origin":"imported","createdAt":"x"})";
  // `out` is the beginning of the expected "status sentence" text, and an empty one stands for a
  // plain 200. The order of the last two cases matters: the first of them makes plan-x, and the
  // second is refused with a 409 because it exists.
  struct Case {
    std::string body, out;
  } cases[] = {
      {R"({"data":{"format":"REZ-plan","version":1}})", "400 this is not a REZ plan export: its format is \"REZ-plan\""},
      {R"({"data":{"format":"rez-plan","version":1.0}})",
       "400 this export is version 1.0, and this REZ reads version 1: update REZ or export it again"},
      {R"({"format":"xml","content":"x"})", "400 format 'xml' is not one this import reads: json or csv"},
      {R"({"format":"csv","data":{}})", "400 format csv reads content (the file's text), not data"},
      {R"({"title":"X"})", "400 nothing to import: send data (a JSON export) or content (the file's text)"},
      {file("[" + t1 + "," + t1 + "]"), "400 item 'One' (t1): the id is used twice in the file"},
      {file("[" + t1 + "]", R"([{"from":"t1","to":"t1"}])"), "400 'One' (t1) waits on itself"},
      {file("[" + t1 + "," + t2 + "]", R"([{"from":"t1","to":"t2"},{"from":"t2","to":"t1"}])"),
       "400 that dependency would close a cycle: 'Two' (t2) \u2192 'One' (t1) \u2192 'Two' (t2)"},
      {R"({"data":{"format":"rez-plan","version":1,"plan":{"title":"Q"},"docs":[{"path":"../x.md","text":""}]}})",
       "400 document '../x.md' must have a path inside the plan"},
      {R"({"content":"title\r\nA\r\n","title":"X","id":"plan-x","dryRun":false})", ""},
      {R"({"content":"title\r\nA\r\n","title":"X","id":"plan-x"})",
       "409 a project 'plan-x' already exists: an import makes a new plan, so choose another id, or leave id out and "
       "one is made"},
  };
  for (const auto& c : cases) {
    Answer a = svc.call("POST", "/api/plans/import", c.body);
    if (c.out.empty()) {
      EXPECT_EQ(a.status, 200u) << c.body << ": " << a.body;
      continue;
    }
    EXPECT_TRUE(error_of_plan_io(a).starts_with(c.out)) << c.body << ": " << a.status << " " << a.body;
  }
  // A making step that fails takes the new plan away again: a document
  // whose name no folder can hold.
  {
    // The file name comes to 303 characters, above the 255 bytes that common Linux file systems
    // allow. The path lies inside the plan, so it is the writing that fails, not the check of the
    // path.
    const std::string doc = R"({"path":")" + std::string(300, 'a') + R"(.md","text":"x"})";
    Answer a = svc.call("POST", "/api/plans/import",
                        R"({"id":"qq","data":{"format":"rez-plan","version":1,"plan":{"title":"Q"},"items":[)" + t1 +
                            R"(],"docs":[)" + doc + "]}}");
    const std::string sentence = str(a.json(), "error");
    EXPECT_EQ(a.status, 500u) << a.body;
    EXPECT_TRUE(sentence.starts_with("the import stopped at the documents step: ")) << sentence;
    EXPECT_TRUE(sentence.ends_with(". the new plan was taken away again, and nothing else changed")) << sentence;
    // The 404 shows that no half-made plan is left behind under the id.
    EXPECT_EQ(svc.call("GET", "/api/projects/qq").status, 404u);
  }
  // The body limit of the route: 64 MiB and one byte more is refused.
  const std::string answer = post_sized(svc.port, "/api/plans/import", 64u * 1024 * 1024 + 1);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
}

}  // namespace
}  // namespace rez
