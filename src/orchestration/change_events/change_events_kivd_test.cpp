// Change rules on the real kivd: rules kept in the machine database, task
// changes delivered to a loopback endpoint (a python3 stub that logs every
// request and answers the status of its control file), the test route's
// retries, filters, header secrets kept back, and what a grant may do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "base/testing/pattern.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
namespace json = rez::json;
using namespace std::chrono_literals;

const fs::path kStub_change_events = rez::testing::source_dir() / "src/orchestration/change_events/testdata/target-stub.py";

// An HTTP endpoint in a child process, steered through files in its own temporary directory:
// `status` holds the code to answer, `port` where it listens, `log` one JSON line for each
// request. Because the code is in a file, a test can change the answer while the endpoint runs.
struct Target_change_events {
  rez::testing::TempDir w;
  pid_t pid = -1;
  std::uint16_t port = 0;
  // started: now, on any free port; else later on `fixed` (start()).
  explicit Target_change_events(bool started = true, std::uint16_t fixed = 0) : port(fixed) {
    // Written before the child starts, so there is a status to answer from the first request on.
    answer(200);
    if (started) start();
  }
  void start() {
    // The child replaces itself with python3. If that fails it leaves through `_exit`, which skips
    // the exit handlers and destructors that belong to the parent's test run.
    pid = ::fork();
    if (pid == 0) {
      ::execlp("python3", "python3", kStub_change_events.c_str(), (w / "port").c_str(), (w / "status").c_str(), (w / "log").c_str(),
               std::to_string(port).c_str(), nullptr);
      ::_exit(127);
    }
    // Waits up to 10 s (400 times 25 ms) for the child to tell its port, which the parent cannot
    // know beforehand when it asked for any free one.
    for (int i = 0; i < 400 && !fs::exists(w / "port"); ++i) std::this_thread::sleep_for(25ms);
    std::ifstream(w / "port") >> port;
  }
  // A target that was never started has pid -1 and is left alone; passing -1 to `kill` would
  // signal every process the user may signal. The `waitpid` collects the child so that no zombie
  // stays behind.
  ~Target_change_events() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void answer(int status) const { std::ofstream(w / "status") << status; }
  // Reads the whole log again on each call. A line that does not parse, such as one still being
  // written, is left out and can turn up in a later call.
  std::vector<json::Value> seen() const {
    std::vector<json::Value> out;
    std::ifstream in(w / "log");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(*v);
    return out;
  }
  // Returns what there is once `n` requests are in or the limit has passed, so the result may be
  // shorter than `n`, or longer. Callers check the size themselves.
  std::vector<json::Value> wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto s = seen();
    while (s.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      s = seen();
    }
    return s;
  }
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// The request's body is a text inside the log's JSON, so it needs a second parse.
json::Value body_of(const json::Value& request) {
  auto v = json::parse(request.find("body")->as_string());
  return v ? *v : json::Value();
}

// The rows of a query on the machine database through Debian's sqlite3.
std::string sqlite_rows(const fs::path& db, const std::string& sql) {
  rez::testing::TempDir t;
  const auto out = t / "out";
  // The query stands inside double quotes for the shell, so it must hold no double quote, backtick
  // or `$name`. Text literals take single quotes, and a JSON path such as '$.event.id' passes
  // unchanged because "$." is no expansion.
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" > '" + out.string() + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) return "<sqlite3 failed>";
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A healthy kivd with one project "p1" and an endpoint to send to. `target` must stay declared
// before `s`: the environment of `s` is built from the endpoint's port, and on the way out kivd
// ends before the endpoint does.
struct Kivd_change_events {
  Target_change_events target;
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_N8N_URL", "http://127.0.0.1:" + std::to_string(target.port)}}};
  Kivd_change_events() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  fs::path db() const { return s.home.root() / ".rez/rez.sqlite"; }
  json::Value create(const std::string& body, unsigned want = 200) const {
    auto a = s.call("POST", "/api/db/triggers", body);
    EXPECT_EQ(a.status, want) << a.body;
    return a.json();
  }
  // `extra` is pasted in after `ops`, so it must be empty or begin with a comma, as in
  // `,"filter":"..."`. The table is given by its old name on purpose, to have it translated.
  std::string http_rule(const std::string& name, const std::string& extra = "") const {
    return R"({"name":")" + name + R"(","schema":"rez","table":"tasks_v2","ops":["update"])" + extra +
           R"(,"target":{"kind":"http","url":")" + target.url() + R"(","headers":{"X-Secret":"abc"}}})";
  }
};

}  // namespace

// Follows one rule all the way: what create answers, what the database holds, what the endpoint
// receives for a task change, and what the delivery list and the rule list say afterwards.
TEST(ChangeEventsKivd, RuleIsStoredDeliveredAndListed) {
  Kivd_change_events k;
  const auto rule = k.create(k.http_rule("Tasks → stub!"));
  const std::string id = kf::str(rule, "id");
  // "Tasks → stub!" becomes the base "tasks-stub", the arrow and blanks shrinking to one hyphen
  // and the end mark leaving none. The six characters after it come from an alphabet without i, l,
  // o and u.
  EXPECT_TRUE(rez::testing::matches(id, "^tasks-stub-[a-hjkmnp-tv-z0-9]{6}$")) << id;
  EXPECT_EQ(kf::str(rule, "table"), "tasks");
  // Compared as written text, so the order of the members counts, and `method`, which was not
  // given, must be absent and not null.
  EXPECT_EQ(json::write(kf::member(rule, "target")),
            R"({"kind":"http","url":")" + k.target.url() + R"(","headers":{"X-Secret":"•••"},"allowInsecure":false})");
  EXPECT_EQ(rule.find("filter"), nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, _] : rule.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "enabled", "schema", "table", "ops", "target", "createdAt",
                                            "updatedAt"}));
  // The database keeps the real header value, without which the delivery below could not send it;
  // the mask is for answers only.
  EXPECT_NE(sqlite_rows(k.db(), "select rule from change_rules").find("\"X-Secret\":\"abc\""), std::string::npos);
  auto listed = k.s.call("GET", "/api/db/triggers").json();
  ASSERT_EQ(kf::member(listed, "rules").as_array().size(), 1u);
  EXPECT_TRUE(kf::member(kf::member(listed, "rules").as_array()[0], "lastDelivery").is_null());

  // A task change reaches the endpoint once, with the secret header.
  ASSERT_EQ(k.s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"a"})").status, 200u);
  auto seen = k.target.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(kf::str(seen[0], "method"), "POST");
  EXPECT_EQ(kf::str(seen[0], "path"), "/hook");
  EXPECT_EQ(kf::str(kf::member(seen[0], "headers"), "X-Secret"), "abc");
  EXPECT_EQ(kf::str(kf::member(seen[0], "headers"), "Content-Type"), "application/json");
  const auto body = body_of(seen[0]);
  const auto& ev = kf::member(body, "event");
  // The part before the colon is 16 hex digits; the part after it is a decimal number, which the
  // ordering test below compares.
  EXPECT_TRUE(rez::testing::matches(kf::str(ev, "id"), "^[0-9a-f]{16}:[0-9]+$")) << json::write(body);
  EXPECT_EQ(kf::str(ev, "schema"), "rez");
  EXPECT_EQ(kf::str(ev, "table"), "tasks");
  EXPECT_EQ(kf::str(ev, "project"), "p1");
  // An event that names no changed fields is told as "change", one that names some as "update".
  // Which of the two arrives here is left open.
  EXPECT_EQ(kf::str(ev, "op"), kf::member(ev, "fields").as_array().empty() ? "change" : "update");
  EXPECT_TRUE(kf::member(ev, "row").is_null());
  EXPECT_TRUE(rez::testing::matches(kf::str(ev, "at"), R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"));
  EXPECT_EQ(kf::str(kf::member(body, "rule"), "name"), "Tasks → stub!");

  auto deliveries = k.s.poll("/api/db/triggers/deliveries", [](const json::Value& v) {
    return !kf::member(v, "deliveries").as_array().empty();
  });
  const auto& d = kf::member(deliveries, "deliveries").as_array().at(0);
  std::vector<std::string> dkeys;
  for (const auto& [key, _] : d.as_object()) dkeys.push_back(key);
  EXPECT_EQ(dkeys, (std::vector<std::string>{"id", "eventId", "ruleId", "at", "status", "httpStatus", "error",
                                             "durationMs"}));
  EXPECT_EQ(kf::str(d, "status"), "ok");
  EXPECT_EQ(kf::num(d, "httpStatus"), 200);
  EXPECT_TRUE(kf::member(d, "error").is_null());
  EXPECT_EQ(kf::str(d, "ruleId"), id);
  listed = k.s.call("GET", "/api/db/triggers").json();
  EXPECT_EQ(kf::str(kf::member(kf::member(listed, "rules").as_array()[0], "lastDelivery"), "status"), "ok");
  EXPECT_EQ(listed.as_object().find("rules") != nullptr, true);
  // Looks through the whole answer and not just the headers, so the value may not leak through
  // another member either.
  EXPECT_EQ(json::write(listed).find("abc"), std::string::npos);
}

TEST(ChangeEventsKivd, RefusalsAndTheirTexts) {
  Kivd_change_events k;
  // Bodies that have the right shape but break a rule, with the exact text of the refusal. The
  // second one breaks two, empty `ops` and an ftp address, and so fixes that `ops` is judged
  // before the target.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"name":"n","schema":"rez","table":"sessions","ops":["update"],"target":{"kind":"internal"}})",
       "this holds internal app state and cannot be watched"},
      {R"({"name":"n","schema":"rez","table":"tasks","ops":[],"target":{"kind":"http","url":"ftp://x"}})",
       "ops must name at least one of insert, update, delete"},
      {R"({"name":"n","schema":"rez","table":"tasks","ops":["update"],"target":{"kind":"n8n","path":"https://x/y"}})",
       "n8n target's `path` is the webhook node's path only (e.g. \"my-flow\"), not a full URL"},
      {R"({"name":"n","schema":"rez","table":"tasks","ops":["update"],"filter":"1 -- b","target":{"kind":"internal"}})",
       "a comment is not allowed in a filter"},
  };
  for (const auto& c : cases) {
    auto a = k.s.call("POST", "/api/db/triggers", c.body);
    EXPECT_EQ(a.status, 400u) << c.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.body;
  }
  // A body that lacks required members does not fit the input at all and gets 422, where the
  // well-formed but refused rules above get 400.
  EXPECT_EQ(k.s.call("POST", "/api/db/triggers", R"({"name":"n"})").status, 422u);

  auto missing = k.s.call("POST", "/api/db/triggers/zzz/test");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"no such trigger rule 'zzz'"})");
  EXPECT_EQ(k.s.call("PUT", "/api/db/triggers/zzz", k.http_rule("x")).status, 404u);
  // Deleting an id that does not exist is a success, unlike replacing or testing one, which gives
  // 404.
  auto del = k.s.call("DELETE", "/api/db/triggers/zzz");
  EXPECT_EQ(del.status, 200u);
  EXPECT_EQ(del.body, R"({"ok":true})");
  EXPECT_EQ(k.s.call("GET", "/api/db/triggers/deliveries?limit=abc").status, 400u);
  // A limit of 0 is raised to 1 and not refused, whereas "abc" is no number and gives 400.
  auto none = k.s.call("GET", "/api/db/triggers/deliveries?limit=0");
  EXPECT_EQ(none.status, 200u);
  EXPECT_LE(kf::member(none.json(), "deliveries").as_array().size(), 1u);
}

// Three rules watch the same table: one without a filter, one whose filter is false for project
// p1, and one whose filter gives a text. The last must fail by itself without stopping the first.
TEST(ChangeEventsKivd, FiltersNarrowAndFailAlone) {
  Kivd_change_events k;
  const auto plain = k.create(k.http_rule("plain"));
  k.create(k.http_rule("elsewhere", R"(,"filter":"json_extract(new,'$.project') = 'p2'")"));
  const auto broken = k.create(k.http_rule("broken", R"(,"filter":"'x'")"));
  ASSERT_EQ(k.s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"a"})").status, 200u);
  auto seen = k.target.wait_for(1);
  // The first request may be the right one with a wrong one close behind, so the test waits half a
  // second more and reads the log again before judging all of it.
  std::this_thread::sleep_for(500ms);
  seen = k.target.seen();
  ASSERT_GE(seen.size(), 1u);
  for (const auto& r : seen) EXPECT_EQ(kf::str(kf::member(body_of(r), "rule"), "id"), kf::str(plain, "id"));
  auto d = k.s.poll("/api/db/triggers/deliveries?ruleId=" + kf::str(broken, "id"),
                    [](const json::Value& v) { return !kf::member(v, "deliveries").as_array().empty(); });
  const auto& first = kf::member(d, "deliveries").as_array().at(0);
  EXPECT_EQ(kf::str(first, "status"), "error");
  EXPECT_EQ(kf::str(first, "error"),
            "filter for rule 'broken' (" + kf::str(broken, "id") + "): the filter does not give true or false");
  // The failed filter left a delivery row but queued nothing, so there is nothing to retry.
  EXPECT_EQ(sqlite_rows(k.db(), "select count(*) from change_outbox where rule_id = '" + kf::str(broken, "id") + "'"),
            "0\n");
}

// Replaces a rule and checks what survives, then the table list, then what a grant with only the
// "db" toolset may read and what is kept for the owner.
TEST(ChangeEventsKivd, ReplaceKeepsSecretsTablesAndGrants) {
  Kivd_change_events k;
  const auto rule = k.create(k.http_rule("Tasks → stub!"));
  const std::string id = kf::str(rule, "id");
  std::this_thread::sleep_for(1100ms);  // a later updatedAt
  // Both headers are sent empty, but only X-Secret has a stored value to keep. The stored rule
  // must therefore hold "abc" for X-Secret and an empty text for X-New.
  const std::string next = R"({"name":"renamed","schema":"rez","table":"tasks","ops":["update"],)"
                           R"("target":{"kind":"http","url":")" + k.target.url() +
                           R"(","headers":{"X-Secret":"","X-New":""}}})";
  auto put = k.s.call("PUT", "/api/db/triggers/" + id, next);
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(kf::str(put.json(), "createdAt"), kf::str(rule, "createdAt"));
  EXPECT_NE(kf::str(put.json(), "updatedAt"), kf::str(rule, "updatedAt"));
  const auto stored = sqlite_rows(k.db(), "select rule from change_rules");
  EXPECT_NE(stored.find(R"("headers":{"X-New":"","X-Secret":"abc"})"), std::string::npos) << stored;

  auto tables = kf::member(k.s.call("GET", "/api/db/triggers/tables").json(), "tables").as_array();
  // The 18 watchable entities come first and the 8 internal tables after them, so the index alone
  // tells which is which.
  ASSERT_EQ(tables.size(), 26u);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(kf::member(tables[i], "watchable").as_bool(), i < 18) << i;
    // Only "tasks" is attached, through the one enabled rule.
    EXPECT_EQ(kf::member(tables[i], "attached").as_bool(), kf::str(tables[i], "table") == "tasks") << i;
  }

  auto minted = k.s.call("POST", "/api/agent-grants",
                         R"({"agent":"reader","toolsets":["db"],"projects":["*"],"standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string token = kf::str(minted.json(), "token");
  auto list = kf::call_as(k.s.port, token, "GET", "/api/db/triggers", "", "cli");
  EXPECT_EQ(list.status, 200u) << list.body;
  EXPECT_EQ(list.body.find("abc"), std::string::npos);
  auto post = kf::call_as(k.s.port, token, "POST", "/api/db/triggers", k.http_rule("x"), "cli");
  EXPECT_EQ(post.status, 403u);
  // The owner check gives a code of its own, different from the toolset refusal at the end of this
  // test, so a client can tell the two apart.
  EXPECT_EQ(kf::str(post.json(), "code"), "owner_only") << post.body;
  EXPECT_EQ(kf::str(post.json(), "error"), "owner only") << post.body;
  // Replace, delete and test are refused as well; a test run would send the stored header values
  // to the target.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/db/triggers/" + id}, {"DELETE", "/api/db/triggers/" + id}, {"POST", "/api/db/triggers/" + id + "/test"}}) {
    auto refused = kf::call_as(k.s.port, token, method, path, method == "PUT" ? next : "", "cli");
    EXPECT_EQ(refused.status, 403u) << method << " " << path << ": " << refused.body;
  }
  auto read = kf::call_as(k.s.port, token, "GET", "/api/db/triggers/deliveries", "", "cli");
  EXPECT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(read.body.find("abc"), std::string::npos);
  auto t = kf::call_as(k.s.port, token, "GET", "/api/db/triggers/tables", "", "cli");
  // The same grant that may list rules and deliveries is refused the table list, and for its
  // toolsets, not for want of being the owner.
  EXPECT_EQ(t.status, 403u);
  EXPECT_EQ(kf::str(t.json(), "code"), "outside_toolsets") << t.body;
}

// A redirect counts as a failed attempt like any other error status, so the payload and its secret
// headers do not go on to another address.
TEST(ChangeEventsKivd, RedirectIsNotFollowed) {
  Kivd_change_events k;
  k.target.answer(302);
  const auto rule = k.create(k.http_rule("moved"));
  ASSERT_EQ(k.s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"a"})").status, 200u);
  auto d = k.s.poll("/api/db/triggers/deliveries",
                    [](const json::Value& v) { return !kf::member(v, "deliveries").as_array().empty(); });
  const auto& first = kf::member(d, "deliveries").as_array().at(0);
  // It is "retry" and not "error" because attempts are left; the dispatcher gives up after the
  // fifth.
  EXPECT_EQ(kf::str(first, "status"), "retry");
  EXPECT_EQ(kf::num(first, "httpStatus"), 302);
  EXPECT_EQ(kf::str(first, "error"), "http 302: redirects are not followed");
  for (const auto& r : k.target.seen()) EXPECT_EQ(kf::str(r, "path"), "/hook");
  (void)rule;
}

// The endpoint answers 500 each time, so the route uses up its three attempts. The call itself
// still gives 200, and the failure is told in the delivery it returns.
TEST(ChangeEventsSlow, TestRouteRetriesThreeTimes) {
  Kivd_change_events k;
  k.target.answer(500);
  const auto rule = k.create(k.http_rule("failing"));
  const auto started = std::chrono::steady_clock::now();
  auto a = k.s.call("POST", "/api/db/triggers/" + kf::str(rule, "id") + "/test");
  // The pauses of 1 s and 4 s are real here, as the route passes no replacement for them.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto d = a.json();
  EXPECT_EQ(kf::str(d, "status"), "error");
  EXPECT_EQ(kf::num(d, "httpStatus"), 500);
  EXPECT_EQ(kf::str(d, "error"), "http 500");
  EXPECT_TRUE(rez::testing::matches(kf::str(d, "eventId"), R"(^test:\d+$)"));
  auto seen = k.target.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    const auto body = body_of(r);
    // A test event names no changed fields, so its operation is "change" although the rule lists
    // "update".
    EXPECT_EQ(kf::str(kf::member(body, "event"), "op"), "change");
    EXPECT_EQ(json::write(kf::member(kf::member(body, "event"), "row")), R"({"_test":true})");
  }
}

namespace {

// kivd on a home of its own that outlives the process, to be killed and
// started again.
struct Restartable {
  // Declared before the child, so that the child is gone before its home is removed.
  kf::Home home;
  std::unique_ptr<kf::Child> k;
  std::uint16_t port = 0;
  // Used for the first start and for each restart on the same home. The ASSERTs leave only this
  // function when they fail; the calling test goes on.
  void start() {
    // The former process left this file behind, since a killed one cannot clean up. Were it kept,
    // `wait_info` could read the old port and the calls would go nowhere.
    fs::remove(home.data() / "kivd.json");
    // The new child is built before the old one is let go, so the caller must have ended the old
    // process already. Port 0 lets the system choose, which is why `port` is read anew after each
    // start.
    k = std::make_unique<kf::Child>(
        home, std::vector<std::string>{"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
        std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k->err();
    port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port)) << k->err();
  }
  kf::Answer call(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(port, method, target, body);
    return a ? std::move(*a) : kf::Answer{};
  }
  fs::path db() const { return home.root() / ".rez/rez.sqlite"; }
};

// A rule without headers or filter, for a port where nothing needs to be listening yet.
std::string rule_to(const std::string& name, std::uint16_t port) {
  return R"({"name":")" + name + R"(","schema":"rez","table":"tasks","ops":["update"],"target":{"kind":"http","url":"http://127.0.0.1:)" +
         std::to_string(port) + R"(/hook"}})";
}

// A failed query gives "<sqlite3 failed>", which `atoi` turns into 0, so a polling loop takes a
// busy database for "not there yet" and tries again.
int outbox_rows(const fs::path& db) {
  const auto text = sqlite_rows(db, "select count(*) from change_outbox");
  return std::atoi(text.c_str());
}

// (rule id, event id) of each request the endpoint saw, in order.
std::vector<std::pair<std::string, std::string>> deliveries_seen(const Target_change_events& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : t.seen()) {
    const auto body = body_of(r);
    out.emplace_back(kf::str(kf::member(body, "rule"), "id"), kf::str(kf::member(body, "event"), "id"));
  }
  return out;
}

}  // namespace

// The endpoint is down while 200 task changes queue; kivd is killed; with
// the endpoint up again the restarted kivd sends each queued row once
// (claimed rows come back when their lease ends).
TEST(ChangeEventsSlow, QueuedRowsSurviveAKillAndGoOutOnce) {
  // The port is chosen before the endpoint exists, because the rule has to name it while nobody
  // listens there.
  const std::uint16_t port = kf::free_port();
  Target_change_events target(false, port);
  Restartable r;
  r.start();
  ASSERT_EQ(r.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  ASSERT_EQ(r.call("POST", "/api/db/triggers", rule_to("down", port)).status, 200u);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(r.call("POST", "/api/projects/p1/c/tasks", R"({"title":"t)" + std::to_string(i) + R"("})").status, 200u);
  // Queueing goes on behind the answers to the task calls, so the rows are waited for and not
  // expected at once.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (outbox_rows(r.db()) < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  // The count is taken from the database and used for the checks below, since the changes may give
  // more than 200 rows.
  const int queued = outbox_rows(r.db());
  ASSERT_GE(queued, 200);
  // SIGKILL leaves no chance to flush or hand back claimed rows, so what is sent later can only
  // come from what was already in the database.
  r.k->signal(SIGKILL);
  r.k->wait(5s);
  // The endpoint must listen before kivd comes back, or the first attempts would fail again and
  // move to a later retry.
  target.start();
  r.start();
  // Long enough for the leases of rows claimed before the kill to end and for the waiting retries
  // to fall due.
  const auto deadline = std::chrono::steady_clock::now() + 70s;
  while (std::chrono::steady_clock::now() < deadline &&
         sqlite_rows(r.db(), "select count(*) from change_outbox where state = 'delivered'") !=
             std::to_string(queued) + "\n")
    std::this_thread::sleep_for(250ms);
  EXPECT_EQ(sqlite_rows(r.db(), "select count(*) from change_outbox where state = 'delivered'"),
            std::to_string(queued) + "\n");
  const auto seen = deliveries_seen(target);
  // A set drops repeats, so equal sizes mean that no rule got the same event twice. Together with
  // the count below, nothing was doubled and nothing was lost.
  std::set<std::pair<std::string, std::string>> once(seen.begin(), seen.end());
  EXPECT_EQ(once.size(), seen.size()) << "a row went out twice";
  EXPECT_EQ(static_cast<int>(seen.size()), queued);
  // Looks at the outbox as well: an event may be queued only once for each rule, whatever was
  // sent.
  EXPECT_EQ(sqlite_rows(r.db(),
                        "select count(*) from (select rule_id, json_extract(payload, '$.event.id') e from change_outbox "
                        "group by rule_id, e having count(*) > 1)"),
            "0\n");
}

// Eight writers at once: each rule's endpoint gets the changes in bus order,
// none twice.
TEST(ChangeEventsSlow, ConcurrentWritersArriveInBusOrder) {
  // Eight writers with ten tasks each make 80 changes, and the two rules on the same endpoint make
  // that at least 160 deliveries.
  Kivd_change_events k;
  const auto a = k.create(k.http_rule("first"));
  const auto b = k.create(k.http_rule("second"));
  std::vector<std::thread> writers;
  // `w` is captured by value because the loop moves on while the thread runs; the rest is captured
  // by reference and outlives the threads, which are joined below.
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i)
        (void)k.s.call("POST", "/api/projects/p1/c/tasks",
                       R"({"title":"w)" + std::to_string(w) + "-" + std::to_string(i) + R"("})");
    });
  for (auto& t : writers) t.join();
  const auto rows = [&] { return outbox_rows(k.db()); };
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Ends when at least 160 rows are queued and the endpoint has seen as many requests as there are
  // rows; the row count is read again each time, as it can still grow.
  while (std::chrono::steady_clock::now() < until &&
         (rows() < 160 || static_cast<int>(k.target.seen().size()) < rows()))
    std::this_thread::sleep_for(100ms);
  const auto seen = deliveries_seen(k.target);
  EXPECT_GE(seen.size(), 160u);
  for (const auto& rule : {kf::str(a, "id"), kf::str(b, "id")}) {
    // Starts below any sequence number, so the first event of a rule always passes.
    std::int64_t last = -1;
    std::set<std::string> ids;
    for (const auto& [rid, eid] : seen) {
      if (rid != rule) continue;
      EXPECT_TRUE(ids.insert(eid).second) << eid << " twice";
      // The number after the colon in the event id gives the bus order: an id ending in ":42"
      // gives 42.
      const std::int64_t seq = std::stoll(eid.substr(eid.find(':') + 1));
      // The order is checked for each rule by itself; requests of the two rules may mix freely.
      // Gaps are allowed, going back is not.
      EXPECT_GT(seq, last) << rule << " got " << eid << " after " << last;
      last = seq;
    }
    EXPECT_GE(ids.size(), 80u);
  }
}

// An endpoint that keeps failing: the dispatcher's sleeps end on the
// back-off schedule (1, 4, 16 and 60 s), each attempt a "retry" row, the
// fifth an "error" row, and the outbox row ends failed after 5 attempts.
TEST(ChangeEventsSlow, FailingEndpointIsRetriedOnSchedule) {
  Kivd_change_events k;
  k.target.answer(503);
  k.create(k.http_rule("unavailable"));
  ASSERT_EQ(k.s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"a"})").status, 200u);
  // The four pauses add up to 81 s, so the poll gets 120 s.
  auto d = k.s.poll("/api/db/triggers/deliveries",
                    [](const json::Value& v) { return kf::member(v, "deliveries").as_array().size() >= 5; }, 120s);
  auto rows = kf::member(d, "deliveries").as_array();
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::int64_t> at;
  std::vector<std::string> statuses;
  // The route lists the newest delivery first; walking backwards puts the attempts in the order
  // they were made.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    statuses.push_back(kf::str(*it, "status"));
    EXPECT_EQ(kf::num(*it, "httpStatus"), 503);
    EXPECT_EQ(kf::str(*it, "error"), "http 503");
    const std::string stamp = kf::str(*it, "at");
    // `strptime` stops at the seconds, so the milliseconds are cut out by position: in
    // "2024-01-02T03:04:05.678Z" the three characters from index 20 are "678". `timegm` reads the
    // time as UTC, where `mktime` would shift it by the local zone.
    std::tm tm{};
    strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    at.push_back(static_cast<std::int64_t>(timegm(&tm)) * 1000 + std::stoll(stamp.substr(20, 3)));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"retry", "retry", "retry", "retry", "error"}));
  const std::int64_t gaps[] = {1000, 4000, 16000, 60000};
  for (std::size_t i = 0; i < 4; ++i) {
    // The back-off is the least time between two attempts; the 5 s on top allow for a slow machine
    // and for the sending itself.
    EXPECT_GE(at[i + 1] - at[i], gaps[i]) << "after attempt " << i + 1;
    EXPECT_LE(at[i + 1] - at[i], gaps[i] + 5000) << "after attempt " << i + 1;
  }
  EXPECT_EQ(sqlite_rows(k.db(), "select state, attempts from change_outbox"), "failed|5\n");
  // Longer than the shortest back-off of 1 s, so a count that wrongly began again would show
  // itself.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(k.target.seen().size(), 5u) << "a sixth attempt";
}

// Header values: texts and vault references only, a number refused with
// nothing stored; every text masked in each answer that shows the rule, the
// names in byte order, and neither text reaches the service log or kivd's
// own output.
TEST(ChangeEventsKivd, HeaderValuesAreMaskedInAnswersAndLogs) {
  Kivd_change_events k;
  const auto headers_rule = [&](const std::string& headers) {
    return R"({"name":"h","schema":"rez","table":"tasks_v2","ops":["update"],"target":{"kind":"http","url":")" +
           k.target.url() + R"(","headers":)" + headers + "}}";
  };
  // A header value must be a text or an object that names a vault entry; 7 is neither, and the
  // body is refused as a whole.
  const auto refused = k.s.call("POST", "/api/db/triggers", headers_rule(R"({"X-A":7})"));
  EXPECT_EQ(refused.status, 422u) << refused.body;
  EXPECT_NE(refused.body.find("data did not match any variant of untagged enum EnvValue"), std::string::npos)
      << refused.body;
  EXPECT_EQ(kf::member(k.s.call("GET", "/api/db/triggers").json(), "rules").as_array().size(), 0u);
  // Sent with X-B first and expected back with X-A first, since the headers are kept in a map
  // sorted by name.
  const auto ordered = k.create(headers_rule(R"({"X-B":"2","X-A":"1"})"));
  EXPECT_EQ(json::write(kf::member(kf::member(ordered, "target"), "headers")), R"({"X-A":"•••","X-B":"•••"})");
  // Removed so that the list below holds one rule and its first entry is the one meant.
  ASSERT_EQ(k.s.call("DELETE", "/api/db/triggers/" + kf::str(ordered, "id")).status, 200u);

  const std::string headers = R"({"x-count":"5","authorization":"Bearer abc"})";
  // Kept and shown in byte order of the names, whatever order the body gave.
  const std::string kept = R"({"authorization":"Bearer abc","x-count":"5"})";
  const std::string masked = R"({"authorization":"•••","x-count":"•••"})";
  const auto counted_rule = [&](const std::string& name) {
    return R"({"name":")" + name + R"(","schema":"rez","table":"tasks_v2","ops":["update"],"target":{"kind":"http","url":")" +
           k.target.url() + R"(","headers":)" + headers + "}}";
  };
  const auto shown = [](const json::Value& r) { return json::write(kf::member(kf::member(r, "target"), "headers")); };
  const auto created = k.create(counted_rule("counted"));
  const std::string id = kf::str(created, "id");
  EXPECT_EQ(shown(created), masked) << "create";
  // Sends the real values again and not empty ones, so this goes through plain replacement and not
  // through the keeping of stored values.
  const auto replaced = k.s.call("PUT", "/api/db/triggers/" + id, counted_rule("counted again"));
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(shown(replaced.json()), masked) << "replace";
  const auto listed = k.s.call("GET", "/api/db/triggers").json();
  ASSERT_EQ(kf::member(listed, "rules").as_array().size(), 1u) << json::write(listed);
  EXPECT_EQ(shown(kf::member(listed, "rules").as_array()[0]), masked) << "list";
  EXPECT_NE(sqlite_rows(k.db(), "select rule from change_rules").find(R"("headers":)" + kept), std::string::npos)
      << "the stored rule keeps both values";

  // A change goes to the rule's target, which records its attempt.
  ASSERT_EQ(k.s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"a"})").status, 200u);
  // Waits until the attempt is recorded, because only then can the sending have left anything in
  // the logs searched below.
  k.s.poll("/api/db/triggers/deliveries",
           [](const json::Value& v) { return !kf::member(v, "deliveries").as_array().empty(); });
  std::string logged = k.s.k.out() + k.s.k.err();
  int log_files = 0;
  std::error_code ec;
  // With an error code in place of exceptions, a missing log directory just ends the loop, and the
  // count of files read then fails the test.
  for (auto it = fs::recursive_directory_iterator(k.s.home.dir.path() / "logs", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) {
      ++log_files;
      logged += rez::testing::read_file(it->path());
    }
  // Without this check, a search through no files at all would pass.
  EXPECT_GT(log_files, 0) << "the service log was read";
  // A bare "5" would turn up in any log, so the number is looked for together with its header
  // name, in the JSON spelling and as a header line.
  for (const std::string secret : {"Bearer abc", R"("x-count":"5")", "x-count\":\"5", "x-count: 5"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}
