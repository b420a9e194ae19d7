// The memory engine's pure rules: gated operations, paths and queries, bank
// resolution, where the key may go, and the daily cost gate's file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "memory/dodezidov/engine_http.hpp"
#include "memory/dodezidov/stub_engine.hpp"

namespace dz = rez::dodezidov;

namespace {

// The gate depends on the method and the path after the bank together. Leading slashes are ignored
// but a trailing one is not, so "//reflect" is gated while "reflect/" is not. Creating a mental
// model and both refresh forms are gated; a dry run, a PUT to the refresh path and a plain memory
// write are not.
TEST(DodezidovRules, GatedOperations) {
  struct Case {
    const char* method;
    const char* rest;
    bool gated;
  } cases[] = {
      {"POST", "reflect", true},
      {"POST", "/reflect", true},
      {"POST", "//reflect", true},
      {"POST", "reflect/", false},
      {"GET", "reflect", false},
      {"POST", "mental-models", true},
      {"POST", "mental-models/refresh", true},
      {"POST", "mental-models/m1/refresh", true},
      {"POST", "mental-models/m1/dry-run-refresh", false},
      {"PUT", "mental-models/m1/refresh", false},
      {"POST", "memories", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dz::is_cost_gated(c.method, c.rest), c.gated) << c.method << " " << c.rest;
}

// Expected strings are written out in full because the engine sees exactly these bytes. Space,
// slash and comma are escaped, while the marks ~ . _ - pass unchanged.
TEST(DodezidovRules, PathsAndQueries) {
  EXPECT_EQ(dz::percent_encode("my bank/a~b.c_d-e"), "my%20bank%2Fa~b.c_d-e");
  // An absent query and an empty one give the same path, so no bare "?" is left at the end. A
  // query that is present is appended as it stands: "a%20b" is not escaped a second time.
  EXPECT_EQ(dz::with_query("/v1/x", std::nullopt), "/v1/x");
  EXPECT_EQ(dz::with_query("/v1/x", ""), "/v1/x");
  EXPECT_EQ(dz::with_query("/v1/x", "q=a%20b&limit=5"), "/v1/x?q=a%20b&limit=5");
  // The tags are joined with a comma first and then escaped as one value, so {"a", "b c"} becomes
  // "a%2Cb%20c".
  EXPECT_EQ(dz::retain_path("team a", {"a", "b c"}, "doc/1"),
            "/v1/default/banks/team%20a/files/retain?tags=a%2Cb%20c&document_id=doc%2F1");
  EXPECT_EQ(dz::retain_path("b", {}, std::nullopt), "/v1/default/banks/b/files/retain");
  // Unlike the query above, an empty document id is not the same as an absent one: it is still
  // sent, as "document_id=" with nothing after it.
  EXPECT_EQ(dz::retain_path("b", {}, ""), "/v1/default/banks/b/files/retain?document_id=");
  EXPECT_EQ(dz::import_path("b", std::nullopt), "/v1/default/banks/b/transfer/import");
  EXPECT_EQ(dz::import_path("b", "replace all"), "/v1/default/banks/b/transfer/import?mode=replace%20all");
  EXPECT_EQ(dz::export_query(true, true), "?include_history=true&include_config=true");
  EXPECT_EQ(dz::export_query(true, false), "?include_history=true");
  EXPECT_EQ(dz::export_query(false, false), "");
  EXPECT_EQ(dz::map_method("PATCH"), "PATCH");
  // An unusual method passes through unchanged as long as it is well formed; one with a space in
  // it falls back to GET.
  EXPECT_EQ(dz::map_method("PROPFIND"), "PROPFIND");
  EXPECT_EQ(dz::map_method("BAD METHOD"), "GET");
  // The type is chosen by the extension whatever its case. An extension the table does not hold,
  // such as .txt here, and a name with no extension both give application/octet-stream.
  EXPECT_EQ(dz::content_type_of("x/REPORT.PDF"), "application/pdf");
  EXPECT_EQ(dz::content_type_of("notes.txt"), "application/octet-stream");
  EXPECT_EQ(dz::content_type_of("a.Md"), "text/markdown");
  EXPECT_EQ(dz::content_type_of("noext"), "application/octet-stream");
}

TEST(DodezidovRules, BankResolution) {
  int reads = 0;
  // Stands in for the project lookup and counts its calls. It gives the three answers the resolver
  // must tell apart: a real bank, a blank one and none.
  dz::BoundBank bound = [&](const std::string& id) -> std::optional<std::string> {
    ++reads;
    if (id == "bound") return std::string("team-bank");
    if (id == "blank") return std::string("   ");
    return std::nullopt;
  };
  using O = std::optional<std::string>;
  // The rows fix the order of precedence. A bank that is not blank wins and is trimmed ("  b1 "
  // gives "b1"), then the global scope, then the project's bound bank, then "rez-" plus the
  // project id. The scope ignores case but is not trimmed, so " global" alone is an error. A blank
  // bank or project counts as not given, and a blank bound bank falls through to "rez-blank".
  struct Case {
    O project, scope, bank;
    const char* want;  // null: the error
  } cases[] = {
      {"p1", O{}, O{"  b1 "}, "b1"},
      {O{}, O{"GLOBAL"}, O{"   "}, "rez-global"},
      {O{}, O{" global"}, O{}, nullptr},
      {O{"bound"}, O{}, O{}, "team-bank"},
      {O{"blank"}, O{}, O{}, "rez-blank"},
      {O{"nope"}, O{}, O{}, "rez-nope"},
      {O{" "}, O{}, O{"  "}, nullptr},
      {O{}, O{}, O{}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = dz::resolve_bank(bound, c.project, c.scope, c.bank);
    if (c.want) {
      ASSERT_TRUE(got) << c.want;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, dz::kNoBank);
    }
  }
  // The rows above have already run the lookup, so the count is cleared to measure the next call
  // alone.
  reads = 0;
  (void)dz::resolve_bank(bound, std::string("bound"), std::nullopt, std::string("x"));
  EXPECT_EQ(reads, 0);  // an explicit bank never reads the project
}

TEST(DodezidovRules, WhereTheKeyMayGo) {
  struct Case {
    const char* base;
    bool ok;
  } cases[] = {
      {"https://memory.example.com", true},  {"HTTPS://x", true},
      {"http://127.0.0.1:18888", true},      {"http://127.9.0.3", true},
      {"http://localhost:9", true},          {"http://[::1]:9", true},
      {"http://memory.example.com", false},  {"http://127.0.0.1.example.com", false},
      {"http://10.0.0.2:18888", false},      {"http://user@evil.example@127.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(dz::key_may_go_to(c.base), c.ok) << c.base;
}

TEST(DodezidovRules, CostGateCountsThePassedCallsOfTheDay) {
  rez::testing::TempDir t;
  const std::string cfg = (t / "config").string();
  // Both directories point into the temporary one, so the gate's file is not the user's own. Other
  // names read as unset.
  rez::env::ScopedLookup env([&](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "XDG_CONFIG_HOME") return cfg;
    if (std::string_view(n) == "HOME") return t.path().string();
    return std::nullopt;
  });
  std::filesystem::create_directories(t / "root");
  const auto file = dz::cost_gate_path();
  std::filesystem::create_directories(file.parent_path());
  // The first ten characters of the timestamp are the date, the same form the gate stores under
  // "day". A different form would read as another day and reset the count.
  const std::string today = rez::time::now_rfc3339().substr(0, 10);
  {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the gate reads it.
    std::ofstream(file) << "{\"day\":\"" << today << "\",\"count\":48}";
  }
  // An empty result means the call may pass, and passing counts it. From 48 the first call makes
  // 49 and the second 50; the third finds the cap of 50 reached and is refused with 429.
  EXPECT_FALSE(dz::cost_gate(t / "root"));
  EXPECT_FALSE(dz::cost_gate(t / "root"));
  auto refused = dz::cost_gate(t / "root");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(rez::json::write(refused->body),
            "{\"error\":\"the memory engine's daily cost gate is reached (50 reflect/mental-model calls today, cap "
            "50)\",\"hint\":\"raise dodezidov.dailyOperationCap in workspace settings, or wait until tomorrow (UTC "
            "day rollover)\"}");
  // Yesterday's count and a damaged file both start the day afresh.
  for (const char* old : {"{\"day\":\"2001-01-01\",\"count\":50}", "{not json"}) {
    { std::ofstream(file) << old; }
    // The call passes and the file is rewritten with today's date and a count of 1, this call
    // included. For the 2001 entry this holds although its count had already reached 50.
    EXPECT_FALSE(dz::cost_gate(t / "root"));
    auto v = rez::json::parse(rez::testing::read_file(file));
    ASSERT_TRUE(v);
    EXPECT_EQ(rez::json::write(*v), "{\"day\":\"" + today + "\",\"count\":1}");
  }
}

TEST(DodezidovOperations, BriefingModelsAndMentalModelTexts) {
  rez::testing::TempDir t;
  rez::dodezidov_testing::StubEngine engine;
  // One rule for each way a reply can turn out: blank content, text under "answer" instead of
  // "content", a 404, and ordinary content.
  engine.rules(R"([{"match":"/mental-models/m-blank","status":200,"type":"application/json","body":"{\"content\":\"  \"}"},
                   {"match":"/mental-models/m-answer","status":200,"type":"application/json","body":"{\"answer\":\" kept \"}"},
                   {"match":"/mental-models/m-gone","status":404,"type":"text/plain","body":"no"},
                   {"match":"/mental-models/m1","status":200,"type":"application/json","body":"{\"content\":\"the brief\"}"}])");
  // The "models" directory is not created here, so the first save has to make it. Before that,
  // loading a missing file gives an empty map, not an error.
  const std::string models = (t / "models" / "b.json").string();
  rez::env::ScopedLookup env([&](const char* n) -> std::optional<std::string> {
    const std::string_view name(n);
    if (name == "REZ_DODEZIDOV_BRIEFING_MODELS_FILE") return models;
    if (name == "DODEZIDOV_API_URL") return engine.base();
    if (name == "DODEZIDOV_API_KEY") return std::string("k1");
    if (name == "HOME") return t.path().string();
    return std::nullopt;
  });
  EXPECT_TRUE(dz::load_briefing_models().empty());
  dz::save_briefing_model("rez-p2", "m2");
  dz::save_briefing_model("rez-p1", "m1");
  // The second save keeps the first entry. The keys come out sorted, rez-p1 before rez-p2,
  // although they were saved the other way round.
  EXPECT_EQ(rez::testing::read_file(models), "{\n  \"rez-p1\": \"m1\",\n  \"rez-p2\": \"m2\"\n}");
  EXPECT_EQ(dz::load_briefing_models().size(), 2u);

  EXPECT_EQ(dz::mental_model_content("rez-p1", "m1"), std::optional<std::string>("the brief"));
  // The "answer" text is used when there is no "content", and it keeps its spaces: blankness is
  // tested, but the text is not trimmed.
  EXPECT_EQ(dz::mental_model_content("b", "m-answer"), std::optional<std::string>(" kept "));
  EXPECT_FALSE(dz::mental_model_content("b", "m-blank"));
  EXPECT_FALSE(dz::mental_model_content("b", "m-gone"));
  auto heard = engine.heard();
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0].find("path")->as_string(), "/v1/default/banks/rez-p1/mental-models/m1?detail=content");

  // The managed service is not running here: recall and briefings answer
  // nothing and call nothing.
  engine.forget();
  EXPECT_FALSE(dz::recall("rez-p1", "q", "low", 100, std::nullopt, 0.5f));
  EXPECT_FALSE(dz::cached_briefing("rez-p1"));
  EXPECT_FALSE(dz::briefing(t.path(), "rez-p1"));
  EXPECT_TRUE(engine.heard().empty());
}

// A call asked for once its thread's deadline has passed is refused without
// reaching the engine; scopes nest (the earlier end holds) and the one
// before is back when a scope ends.
TEST(DodezidovOperations, ACallPastItsThreadsDeadlineIsNotSent) {
  rez::testing::TempDir t;
  rez::dodezidov_testing::StubEngine engine;
  rez::env::ScopedLookup env([&](const char* n) -> std::optional<std::string> {
    const std::string_view name(n);
    if (name == "DODEZIDOV_API_URL") return engine.base();
    if (name == "DODEZIDOV_API_KEY") return std::string("k1");
    if (name == "HOME") return t.path().string();
    return std::nullopt;
  });
  // The clock is read once, so "past" is over before the first call and "later" leaves 60 seconds,
  // far more than these local calls need.
  const auto now = std::chrono::steady_clock::now();
  const auto past = now - std::chrono::milliseconds(1), later = now + std::chrono::seconds(60);
  const std::string late = "could not reach the memory engine at " + engine.base() +
                           ": the time given to this request ran out before the call";
  struct Case {
    const char* what;
    // Listed from the outermost scope to the innermost.
    std::vector<std::chrono::steady_clock::time_point> scopes;
    bool sent;
  } cases[] = {
      {"no deadline", {}, true},
      {"a deadline to come", {later}, true},
      {"a deadline passed", {past}, false},
      {"a later one inside a passed one", {past, later}, false},
      {"a passed one inside a later one", {later, past}, false},
  };
  for (const auto& c : cases) {
    engine.forget();
    std::vector<std::unique_ptr<dz::CallDeadline>> scopes;
    // Held by pointer so that each scope outlives the loop turn that opens it and can be ended one
    // at a time.
    for (auto at : c.scopes) scopes.push_back(std::make_unique<dz::CallDeadline>(at));
    const auto r = dz::call("GET", "/v1/default/banks", std::nullopt);
    const auto kept = dz::retain_document("b1", "task:t1", "text", "task", {"type:task"}, std::nullopt, "concise");
    if (c.sent) {
      EXPECT_EQ(r.status, 200u) << c.what;
      EXPECT_TRUE(kept) << c.what;
      EXPECT_EQ(engine.heard().size(), 4u) << c.what;  // the GET, then DELETE, PATCH and POST
    } else {
      EXPECT_EQ(r.status, 502u) << c.what;
      EXPECT_EQ(rez::json::write(r.body), rez::json::write(dz::error_json(502, late).body)) << c.what;
      EXPECT_FALSE(kept) << c.what;
      EXPECT_TRUE(engine.heard().empty()) << c.what;
    }
    while (!scopes.empty()) scopes.pop_back();  // inner first
  }
  // Every scope gone: calls are sent again.
  engine.forget();
  EXPECT_EQ(dz::call("GET", "/v1/default/banks", std::nullopt).status, 200u);
  {
    dz::CallDeadline passed(past);
    EXPECT_EQ(dz::call("GET", "/v1/default/banks", std::nullopt).status, 502u);
  }
  EXPECT_EQ(dz::call("GET", "/v1/default/banks", std::nullopt).status, 200u);
  // Of the three calls since forget(), the middle one was refused under the passed deadline, so
  // the engine heard two.
  EXPECT_EQ(engine.heard().size(), 2u);
}

// The catalogue writer is the composition's: without one the registration
// answers 503 and writes nothing; with one it is handed the engine's entry,
// its key named only by a vault reference.
TEST(DodezidovOperations, RegisterMcpGoesThroughTheInstalledCatalogueWriter) {
  rez::testing::ScopedEnv key("DODEZIDOV_API_KEY", "k-test");
  rez::testing::ScopedEnv url("DODEZIDOV_API_URL", "http://127.0.0.1:9");
  // The writer is shared state that outlives a test, so it is cleared first to make sure the 503
  // case really has none.
  dz::set_mcp_entry_writer({});
  const auto none = dz::register_mcp("/nowhere");
  EXPECT_EQ(none.status, 503u);
  std::map<std::string, std::string> heard;
  std::string heard_url;
  dz::set_mcp_entry_writer([&](const std::filesystem::path&, std::string_view id, std::string_view u,
                               std::string_view transport, const std::map<std::string, std::string>& headers)
                               -> rez::Result<dz::McpEntry> {
    heard = headers;
    heard_url = std::string(u);
    return dz::McpEntry{std::string(id), std::string(u), std::string(transport)};
  });
  const auto done = dz::register_mcp("/nowhere");
  // Cleared again before the test ends because the lambda holds references to this test's locals,
  // which would dangle in a later call.
  dz::set_mcp_entry_writer({});
  EXPECT_EQ(done.status, 200u);
  EXPECT_EQ(rez::json::write(done.body),
            R"({"registered":{"id":"dodezidov","url":"http://127.0.0.1:9/mcp/","transport":"http"}})");
  EXPECT_EQ(heard_url, "http://127.0.0.1:9/mcp/");
  // The header carries the reference text itself and not "k-test", so the key's value does not
  // reach the catalogue.
  EXPECT_EQ(heard["Authorization"], "Bearer ${vault:global/dodezidov/tenant_api_key}");
}

}  // namespace
