// A Worker's logs through a loopback stand-in for Cloudflare's telemetry
// query (behind ZER_IR_UDA_RAZA): the body sent, the events read once, the
// refusals' sentences and the one quiet hint.
#include <gtest/gtest.h>

#include <mutex>

#include "automations/log_trigger/remote.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "providers/cloudflare/client.hpp"
#include "base/testing/scoped_env.hpp"

namespace rez::log_trigger {
namespace {

// Compares the query as written text, so the order of the keys is fixed by this test along with
// their values.
TEST(WorkerLogs, QueryBodyAndEvents) {
  EXPECT_EQ(json::write(build_query("api", LogLevel::Error, 1, 2)),
            R"({"queryId":"rez-automation-log-watch","view":"events","limit":500,"timeframe":{"from":1,"to":2},)"
            R"("parameters":{"datasets":["cloudflare-workers"],"filters":[{"key":"$metadata.service","operation":"eq",)"
            R"("type":"string","value":"api"},{"key":"$metadata.level","operation":"eq","type":"string","value":"error"}],)"
            R"("filterCombination":"and","orderBy":{"value":"timestamp","order":"desc"}}})");
  // Filter 1 is the level filter, after the one for the Worker's name. The names in the pattern
  // stand in the order build_query adds them.
  const json::Value info = build_query("api", LogLevel::Info, 1, 2);
  EXPECT_EQ(json::write(*info.find("parameters")->find("filters")->as_array()[1].find("value")), R"("^(error|warn|info|log)$")");
  EXPECT_EQ(json::write(*build_query("api", std::nullopt, 1, 2).find("parameters")->find("filters")->as_array()[1].find("value")),
            R"("^(error|warn)$")");

  // A message of none means that the event must give no line at all.
  struct Case {
    const char* event;
    std::optional<std::string> message;
  };
  // In order: no metadata, error before message, a source object without a message written as
  // JSON, a source that is plain text, and an empty message.
  const Case cases[] = {
      {R"({"source":{"message":"x"}})", std::nullopt},
      {R"({"$metadata":{"error":"boom","message":"m"}})", "boom"},
      {R"({"$metadata":{},"source":{"a":1}})", R"({"a":1})"},
      {R"({"$metadata":{},"source":"text"})", "text"},
      {R"({"$metadata":{"message":""}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto l = parse_event(*json::parse(c.event));
    EXPECT_EQ(l ? std::optional<std::string>(l->message) : std::nullopt, c.message) << c.event;
  }
  // 1.5e19 is above the largest signed 64-bit value, about 9.22e18, so it must be clamped and not
  // wrap to a negative time. The upper-case level checks that case is ignored.
  auto l = parse_event(*json::parse(R"({"$metadata":{"level":"WARNING","message":"m"},"timestamp":1.5e19})"));
  EXPECT_EQ(l->level, LogLevel::Warn);
  EXPECT_EQ(l->timestamp, std::numeric_limits<std::int64_t>::max());
  // An unknown level does not cost the event its line, and a negative time is kept as it is.
  EXPECT_EQ(parse_event(*json::parse(R"({"$metadata":{"level":"notice","message":"m"},"timestamp":-5})"))->timestamp, -5);
  // Neither event has an id, so both get the hash of their content, which must be the same for the
  // same event.
  EXPECT_EQ(parse_event(*json::parse(R"({"$metadata":{"message":"m"}})"))->id,
            parse_event(*json::parse(R"({"$metadata":{"message":"m"}})"))->id);
}

// Wraps ready-made event texts in the nesting poll walks through: result, events, events. An empty
// list gives a successful answer without lines.
std::string events_answer(const std::vector<std::string>& events) {
  std::string list;
  for (const auto& e : events) list += (list.empty() ? "" : ",") + e;
  return R"({"success":true,"errors":[],"result":{"events":{"events":[)" + list + "]}}}";
}

// The id and level are pasted in unescaped, so they must not contain quotes or backslashes. The id
// is repeated in the message so that a failed comparison shows which event came through.
std::string event(const std::string& id, const std::string& level, std::int64_t at) {
  return R"({"$metadata":{"id":")" + id + R"(","level":")" + level + R"(","message":"ERROR db timeout )" + id +
         R"("},"timestamp":)" + std::to_string(at) + "}";
}

// The pointer is optional and counts how often credentials were asked for. What it points to must
// outlive the source, since the lambda keeps the pointer.
CredentialSource account(std::string id, int* asked = nullptr) {
  return [id, asked]() -> Result<cloudflare::Credentials> {
    if (asked) ++*asked;
    return cloudflare::Credentials{"cf-test-token", id, "env"};
  };
}

// Keeps the order of the lines, so comparing the result also checks that they come oldest first.
std::vector<std::string> poll_texts(const WorkerPoll& p) {
  std::vector<std::string> out;
  for (const auto& l : p.lines) out.push_back(l.message);
  return out;
}

// Four polls against four scripted answers, checking what is passed on, where the cursor stands
// and which time range each request asked for.
TEST(WorkerLogs, PollsPassEachNewLineOnceAfterTheFirst) {
  std::mutex mu;
  std::vector<testing::HttpStub::Reply> replies;
  // Each request uses up one reply from the front, so there must be at least as many replies as
  // polls; front on an empty vector is undefined.
  testing::HttpStub stub([&](const testing::HttpStub::Seen&) {
    std::lock_guard lk(mu);
    testing::HttpStub::Reply r = replies.front();
    replies.erase(replies.begin());
    return r;
  });
  // Has to be set before workers_source runs, because the source takes its API base once, when it
  // is made.
  testing::ScopedEnv base("ZER_IR_UDA_RAZA", "http://127.0.0.1:" + std::to_string(stub.port()));
  auto made = workers_source("api", LogLevel::Error, account("acc1"));
  ASSERT_TRUE(made) << made.error().message;
  WorkersLogSource& src = *made;
  const std::int64_t t0 = 1'000'000'000;
  // One reply for each poll: two lines that only set the starting point; a mix of new, seen, too
  // low and level-less lines; a refusal; and e3 a second time.
  replies = {{200, "application/json", events_answer({event("e2", "error", t0 - 1000), event("e1", "error", t0 - 2000)})},
             {200, "application/json",
              events_answer({event("e4", "warn", t0 + 4000), event("e3", "error", t0 + 3000), event("e2", "error", t0 - 1000),
                             R"({"$metadata":{"id":"e5","message":"no level"},"timestamp":1})"})},
             {401, "application/json", R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})"},
             {200, "application/json", events_answer({event("e3", "error", t0 + 3000)})}};

  auto first = poll(src, t0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->lines.empty()) << "the first poll learns where the log stands";
  // The newest line, one second before t0, is later than two minutes before now, so it sets the
  // cursor.
  EXPECT_EQ(src.cursor, t0 - 1000);

  // Sorted by time the answer reads e5, e2, e3, e4. The e5 line has time 1 and so comes out first,
  // although it is last in the reply.
  auto second = poll(src, t0 + 10'000);
  ASSERT_TRUE(second) << second.error().message;
  // Oldest first; e2 was seen, e4 is below the minimum level, a line of
  // no level passes.
  EXPECT_EQ(poll_texts(*second), (std::vector<std::string>{"no level", "ERROR db timeout e3"}));
  EXPECT_EQ(src.cursor, t0 + 4000) << "the latest line time, passed on or not";

  auto refused = poll(src, t0 + 20'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Cloudflare did not accept the token (401): Authentication error; check CLOUDFLARE_API_TOKEN");
  EXPECT_EQ(src.cursor, t0 + 4000) << "a failed poll changes nothing";

  // The window reaches back to t0 - 116,000 and so covers e3 again. Its remembered id is what
  // holds it back.
  auto third = poll(src, t0 + 30'000);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->lines.empty()) << "a line of two overlapping windows is passed on once";

  const auto seen = stub.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/accounts/acc1/workers/observability/telemetry/query");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer cf-test-token");
  // Takes the time range out of the body of request i, counted from 0. Index 2 is the refused
  // poll.
  auto frame = [&](std::size_t i) { return json::write(*json::parse(seen[i].body)->find("timeframe")); };
  // The first range starts 120,000 ms before now. The later ones start 120,000 before the cursor:
  // t0 - 1,000 gives t0 - 121,000, and t0 + 4,000 gives t0 - 116,000, which also shows that the
  // refusal left the cursor alone.
  EXPECT_EQ(frame(0), R"({"from":)" + std::to_string(t0 - 120'000) + R"(,"to":)" + std::to_string(t0) + "}");
  EXPECT_EQ(frame(1), R"({"from":)" + std::to_string(t0 - 121'000) + R"(,"to":)" + std::to_string(t0 + 10'000) + "}");
  EXPECT_EQ(frame(3), R"({"from":)" + std::to_string(t0 - 116'000) + R"(,"to":)" + std::to_string(t0 + 30'000) + "}");
}

TEST(WorkerLogs, RefusalsAccountIdsAndTheQuietWarning) {
  struct Case {
    long status;
    const char* body;
    const char* sentence;
  };
  // The 429 sentence leaves out Cloudflare's own text. In the 500 case the message is a number, so
  // the error field is used instead.
  const Case cases[] = {
      {401, R"({"errors":[{"message":"bad"}]})", "Cloudflare did not accept the token (401): bad; check CLOUDFLARE_API_TOKEN"},
      {403, R"({"error":"no"})",
       "Cloudflare says this token may not read Workers logs (403): no; it needs read access to Workers observability "
       "for this Worker"},
      {404, R"({"message":"gone"})", "Cloudflare does not know that account or Worker (404): gone"},
      {404, "not json", "Cloudflare does not know that account or Worker (404)"},
      {429, R"({"errors":[{"message":"slow down"}]})",
       "Cloudflare is rate limiting this token (429); REZ waits for the next poll"},
      {200, R"({"success":false})", "Cloudflare answered 200"},
      {500, R"({"errors":[{"message":7}],"error":"upstream"})", "Cloudflare answered 500: upstream"},
  };
  for (const auto& c : cases) {
    // Does what poll does with a body that is not JSON: it becomes null, and the sentence has no
    // detail.
    auto parsed = json::parse(c.body);
    EXPECT_EQ(refusal_sentence(c.status, parsed ? *parsed : json::Value(nullptr)), c.sentence) << c.body;
  }
  // A text of 300 characters is cut to its first 240.
  EXPECT_EQ(refusal_sentence(500, *json::parse(R"({"error":")" + std::string(300, 'x') + R"("})")),
            "Cloudflare answered 500: " + std::string(240, 'x'));

  std::mutex mu;
  std::string answer = events_answer({});
  // The handler reads answer at each request, so the test can change it between polls; both sides
  // take the lock.
  testing::HttpStub stub([&](const testing::HttpStub::Seen&) {
    std::lock_guard lk(mu);
    return testing::HttpStub::Reply{200, "application/json", answer};
  });
  testing::ScopedEnv base("ZER_IR_UDA_RAZA", "http://127.0.0.1:" + std::to_string(stub.port()));

  int asked = 0;
  // A dot is allowed in a Worker's name but not in an account id. Setting up the source succeeds,
  // since credentials are first read by poll: asked is 1 and the stub has seen no request.
  auto dotted = workers_source("api", std::nullopt, account("acc.1", &asked));
  ASSERT_TRUE(dotted);
  auto bad = poll(*dotted, 1'000'000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "CLOUDFLARE_ACCOUNT_ID is not an account id");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(stub.seen().empty()) << "refused before any request";
  auto unfiled = workers_source("api", std::nullopt, [] { return cloudflare::require_credentials(); });
  ASSERT_TRUE(unfiled);
  {
    // With both variables unset and the home and config folders empty, credentials of the machine
    // running the test cannot be picked up. The block limits this to the one poll.
    testing::TempDir empty;
    testing::ScopedEnv token("CLOUDFLARE_API_TOKEN", std::nullopt);
    testing::ScopedEnv acc("CLOUDFLARE_ACCOUNT_ID", std::nullopt);
    testing::ScopedEnv home("HOME", empty.path().string());
    testing::ScopedEnv config("XDG_CONFIG_HOME", empty.path().string());
    auto none = poll(*unfiled, 1'000'000);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "Rez holds no Cloudflare credentials: file CLOUDFLARE_API_TOKEN (a token that may read Workers "
              "observability) and CLOUDFLARE_ACCOUNT_ID in the vault, service cloudflare");
  }

  // Ten quiet polls after the first: the hint on the tenth, never again.
  auto quiet = workers_source("api", std::nullopt, account("acc1"));
  ASSERT_TRUE(quiet);
  std::int64_t now = 1'000'000;
  // This poll has no cursor yet and leaves the quiet count at 0, so the loop's first poll is quiet
  // poll 1.
  ASSERT_TRUE(poll(*quiet, now));
  std::vector<int> warned_at;
  // Runs past ten to show that the hint does not come back.
  for (int i = 1; i <= 15; ++i) {
    auto p = poll(*quiet, now += 60'000);
    ASSERT_TRUE(p);
    if (p->warning) {
      warned_at.push_back(i);
      EXPECT_EQ(*p->warning,
                "no lines from 'api' yet: if it should have some, enable `observability` for that Worker (Workers "
                "Logs keeps 3 days on Free, 7 on Paid)");
    }
  }
  EXPECT_EQ(warned_at, std::vector<int>{10});

  // A source that saw a line once never warns.
  auto seen_once = workers_source("api", std::nullopt, account("acc1"));
  ASSERT_TRUE(seen_once);
  {
    std::lock_guard lk(mu);
    answer = events_answer({event("old", "error", 5)});
  }
  // The line arrives on the first poll, so it is not passed on, but it still marks the source as
  // having seen something. The empty answers that follow then give no hint.
  ASSERT_TRUE(poll(*seen_once, now));
  {
    std::lock_guard lk(mu);
    answer = events_answer({});
  }
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(poll(*seen_once, now += 60'000)->warning);
}

TEST(WorkerLogs, SourceSetUpChecksTheNameAndTheApiBase) {
  testing::ScopedEnv clear("REZ_CLOUDFLARE_API_BASE", std::nullopt);
  testing::ScopedEnv base("ZER_IR_UDA_RAZA", "http://127.0.0.1:9");
  // One character too long, a space, a slash, and no name at all.
  for (const std::string& name : {std::string(64, 'a'), std::string("my worker"), std::string("a/b"), std::string()}) {
    auto got = workers_source(name, std::nullopt, account("acc1"));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message,
              "'" + name + "' is not a Worker's name (letters, digits, dots, dashes and underscores)");
  }
  auto good = workers_source("edge.worker_2-b", LogLevel::Warn, account("acc1"));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->worker, "edge.worker_2-b");
  EXPECT_EQ(good->api_base, "http://127.0.0.1:9");
  EXPECT_FALSE(good->cursor);
  EXPECT_EQ(good->quiet_polls, 0u);
  // 63 characters is the longest name accepted, next to the 64 refused above.
  EXPECT_TRUE(workers_source(std::string(63, 'a'), std::nullopt, account("acc1")));

  // Sets the same variable again for the rest of the test. The expected text comes from
  // check_api_base itself, so its wording is not repeated here.
  testing::ScopedEnv elsewhere("ZER_IR_UDA_RAZA", "http://example.com");
  auto refused = workers_source("api", std::nullopt, account("acc1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, cloudflare::check_api_base("http://example.com").error().message);
}

}  // namespace
}  // namespace rez::log_trigger
