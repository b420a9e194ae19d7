// The hook routes through the real control plane in this process.
#include "orchestration/hooks/routes.hpp"

#include <gtest/gtest.h>

#include "governance/agent_grants/store.hpp"
#include "terminals/hook_channel/install.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/hook_channel/store.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "control/machine_token/machine_token.hpp"

namespace rez::hooks {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The `cwd` ends in a slash on purpose: EventsFollowTheRing expects it back exactly as sent, so
// nothing on the way may normalise the path.
constexpr const char* kStop =
    R"({"hook_event_name":"Stop","cwd":"/tmp/x/","session_id":"11111111-2222-3333-4444-555555555555"})";

// This process's hook token, made once as the service does at start.
const std::string& hook_token() {
  // A function-local static runs `write_endpoint` once, at the first call. Later calls return the
  // same string, so all the tests in this process present one and the same token.
  static const std::string t = write_endpoint(7421);
  return t;
}

// The event tables outlive a single test, so they are cleared on both sides of each one. That lets
// a test state absolute counts, such as a sequence of 1 after one accepted event.
class HookRoutes : public ::testing::Test {
 protected:
  // The token is made before any request, also for the tests that send none, so that a 401 comes
  // from what the request carried and not from a token that was not yet written.
  void SetUp() override {
    (void)hook_token();
    clear_tables();
  }
  void TearDown() override { clear_tables(); }
  // A post with only the given headers: no machine token.
  control_plane::InProcess::Answer post(const std::string& body, const Headers& headers) {
    return plane.call_with_token("POST", "/api/hooks/claude", body, "", headers);
  }
  control_plane::InProcess plane;
};

// Each row varies one thing about the headers. The near misses (one character short, one changed,
// one control byte too many) show that the whole token has to match, not a prefix of it.
TEST_F(HookRoutes, TheHookTokenOpensTheRoute) {
  const std::string t = hook_token();
  struct Case {
    const char* what;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"no token", {}, 401},
      {"the token less its last character", {{"x-rez-hook-token", t.substr(0, t.size() - 1)}}, 401},
      {"the token with its last character changed",
       {{"x-rez-hook-token", t.substr(0, t.size() - 1) + (t.back() == 'a' ? "b" : "a")}},
       401},
      {"the token with a trailing control byte", {{"x-rez-hook-token", t + "\x7f"}}, 401},
      {"the machine token in its place", {{"x-rez-token", control_plane::InProcess::kToken}}, 401},
      {"the machine token as the hook token", {{"x-rez-hook-token", control_plane::InProcess::kToken}}, 401},
      {"the token", {{"x-rez-hook-token", t}}, 200},
      {"a seat without its credential", {{"x-rez-hook-token", t}, {"x-rez-seat", "w1"}}, 401},
      {"a seat with another credential",
       {{"x-rez-hook-token", t}, {"x-rez-seat", "w1"}, {"x-rez-seat-token", control_plane::InProcess::kToken}},
       401},
      {"a seat with the terminal credential",
       {{"x-rez-hook-token", t}, {"x-rez-seat", "w1"}, {"x-rez-seat-token", machine_token::terminal_credential()}},
       200},
      {"an empty seat names none", {{"x-rez-hook-token", t}, {"x-rez-seat", "  "}}, 200},
  };
  for (const auto& c : cases) {
    // Cleared for each row, not just for each test: an accepted row must then leave the sequence
    // at exactly 1 and a refused one at 0, whatever the rows before it did.
    clear_tables();
    auto a = post(kStop, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.status == 401) {
      // A missing token, a wrong token and a seat without its credential get the same text, so the
      // answer does not tell which of the headers failed.
      EXPECT_EQ(a.body, R"({"error":"bad hook token"})") << c.what;
      EXPECT_EQ(events_since(0).first, 0u) << c.what << ": nothing is recorded";
    } else {
      EXPECT_EQ(a.body, "{}") << c.what;
      EXPECT_EQ(events_since(0).first, 1u) << c.what;
    }
  }
  // The token never shows in an answer.
  auto a = post("{}", {{"x-rez-hook-token", t}});
  // The body here is an object without an event name; with a good token that is still answered
  // with 200, not treated as a malformed request.
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body.find(t), std::string::npos);
}

TEST_F(HookRoutes, SeatGrantTokens) {
  set_seat_credential_check([](std::string_view seat, std::string_view token) {
    return seat == "w1" && token == "grant-of-w1";
  });
  const std::string t = hook_token();
  EXPECT_EQ(post(kStop, {{"x-rez-hook-token", t}, {"x-rez-seat", "w1"}, {"x-rez-seat-token", "grant-of-w1"}}).status,
            200u);
  EXPECT_EQ(post(kStop, {{"x-rez-hook-token", t}, {"x-rez-seat", "w2"}, {"x-rez-seat-token", "grant-of-w1"}}).status,
            401u);
  // The grant never stands in for the hook token.
  EXPECT_EQ(post(kStop, {{"x-rez-seat", "w1"}, {"x-rez-seat-token", "grant-of-w1"}}).status, 401u);
  set_seat_credential_check({});
}

TEST_F(HookRoutes, ASeatsOwnGrant) {
  rez::testing::TempDir config;
  const std::string home_config = std::getenv("XDG_CONFIG_HOME");
  // Puts the variable back from a destructor, so it also happens when a failed ASSERT leaves the
  // test early. It is declared after `config` and so destroyed before it: the variable never names
  // a folder already removed.
  struct Restore {
    std::string v;
    ~Restore() { rez::env::set_process("XDG_CONFIG_HOME", v.c_str()); }
  } restore{home_config};
  // SetUp has already made the hook token by now, so `hook_token()` below only returns the stored
  // string and does not write an endpoint under the temporary folder.
  rez::env::set_process("XDG_CONFIG_HOME", config.path().c_str());
  auto lead = agent_grants::mint("lead1", {"core"}, {"*"}, std::nullopt, standing_order::open_order(), {});
  ASSERT_TRUE(lead) << lead.error().message;
  // w1's grant is minted from the lead's, which gives the test two real tokens: one that belongs
  // to w1, and a wider one that must still not pass for w1.
  auto w1 = seat_grants::mint(lead->grant, std::nullopt, "w1", std::nullopt, false);
  ASSERT_TRUE(w1) << w1.error().message;
  const std::string t = hook_token();
  EXPECT_EQ(post(kStop, {{"x-rez-hook-token", t}, {"x-rez-seat", "w1"}, {"x-rez-seat-token", w1->token}}).status,
            200u);
  // Another seat's grant, the caller's own wider grant: refused.
  EXPECT_EQ(post(kStop, {{"x-rez-hook-token", t}, {"x-rez-seat", "w2"}, {"x-rez-seat-token", w1->token}}).status,
            401u);
  EXPECT_EQ(post(kStop, {{"x-rez-hook-token", t}, {"x-rez-seat", "w1"}, {"x-rez-seat-token", lead->token}}).status,
            401u);
  // A revoked grant no longer speaks for its seat.
  ASSERT_TRUE(seat_grants::revoke_seat_grants("w1"));
  // The headers are the same as in the first request, which got 200, so only the revocation can
  // account for the refusal.
  EXPECT_EQ(post(kStop, {{"x-rez-hook-token", t}, {"x-rez-seat", "w1"}, {"x-rez-seat-token", w1->token}}).status,
            401u);
}

TEST_F(HookRoutes, BodiesThatAreNotJson) {
  // With a good token the request gets as far as the parser, and the failure there is a 400.
  auto a = post("not json", {{"x-rez-hook-token", hook_token()}});
  EXPECT_EQ(a.status, 400u);
  a = plane.call_as("POST", "/api/hooks/claude", kStop, "", "text/plain");
  EXPECT_EQ(a.status, 401u) << "the token is looked at before the body";
  EXPECT_EQ(events_since(0).first, 0u);
}

// The token is checked from the head, before a byte of the body is read
// (the in-process plane answers from begin() as the transport does); the
// payload is bounded in bytes and in values before it is parsed.
TEST_F(HookRoutes, TheTokenComesBeforeTheBodyAndThePayloadIsBounded) {
  // The first 0 is part of the opening text, so the loop starts at 1: `values(3)` ends in
  // `"v":[0,0,0]}`. Each further value costs two bytes, so 60,000 of them make only about 120 KB.
  auto values = [](std::size_t n) {
    std::string s = "{\"hook_event_name\":\"Stop\",\"v\":[0";
    for (std::size_t i = 1; i < n; ++i) s += ",0";
    return s + "]}";
  };
  // Cuts the closing brace off `kStop`, adds one long member and closes the object again. The
  // result is a valid Stop event of a little over 300 KB that holds very few values.
  const std::string stop_with_pad = std::string(kStop).substr(0, std::string(kStop).size() - 1) + ",\"pad\":\"" +
                                    std::string(300'000, 'p') + "\"}";
  const Headers token = {{"x-rez-hook-token", hook_token()}};
  struct Case {
    std::string what;
    std::string body;
    Headers headers;
    unsigned status;
    std::string answer;  // empty: not looked at
  } cases[] = {
      {"no token and 3 MiB of small values", values(1'500'000), {}, 401, R"({"error":"bad hook token"})"},
      {"no token and no JSON", "not json", {}, 401, R"({"error":"bad hook token"})"},
      {"the token and 600 KB", "\"" + std::string(600'000, 'x') + "\"", token, 413, ""},
      {"the token and 60,000 values", values(60'000), token, 413,
       "the hook payload holds more than 50000 values"},
      {"the token and an event with a 300 KB member", stop_with_pad, token, 200, ""},
  };
  // The 60,000 values come to fewer bytes than the padded event that is accepted, so their refusal
  // is due to the count and not to the size. The tables are not cleared between rows, so the
  // single event expected at the end covers the whole list.
  for (const auto& c : cases) {
    auto a = post(c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body.substr(0, 200);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.what;
    }
  }
  EXPECT_EQ(events_since(0).first, 1u) << "only the event within the bounds was taken";
}

// Walks the polling protocol: an empty ring answers sequence 0, one posted event moves it to 1,
// and `since` then selects what comes after the number given.
TEST_F(HookRoutes, EventsFollowTheRing) {
  auto fresh = plane.call("GET", "/api/hooks/events");
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.body, R"({"seq":0,"events":[]})");
  ASSERT_EQ(post(kStop, {{"x-rez-hook-token", hook_token()}, {"x-rez-tab", "t1"}}).status, 200u);
  auto all = plane.call("GET", "/api/hooks/events?since=0").json();
  EXPECT_EQ(all.find("seq")->as_uint(), 1u);
  ASSERT_EQ(all.find("events")->as_array().size(), 1u);
  const auto& ev = all.find("events")->as_array()[0];
  EXPECT_EQ(json::write(*ev.find("kind")), "\"done\"");
  EXPECT_EQ(json::write(*ev.find("cwd")), "\"/tmp/x/\"");
  EXPECT_EQ(json::write(*ev.find("tabId")), "\"t1\"");
  // `since` is exclusive: a window that has seen event 1 and asks with 1 gets nothing new.
  EXPECT_EQ(plane.call("GET", "/api/hooks/events?since=1").body, R"({"seq":1,"events":[]})");
  // A number beyond the newest event is not an error. The answer gives the real sequence, 1, so a
  // caller that is ahead can fall back to it.
  EXPECT_EQ(plane.call("GET", "/api/hooks/events?since=99").body, R"({"seq":1,"events":[]})");
  // Leaving `since` out is allowed, as the first request shows, but an empty, negative,
  // non-numeric or repeated one is refused instead of being read as 0.
  for (const char* bad : {"?since=x", "?since=-1", "?since=", "?since=1&since=2"})
    EXPECT_EQ(plane.call("GET", std::string("/api/hooks/events") + bad).status, 400u) << bad;
  // The window's route needs a credential of its own.
  EXPECT_EQ(plane.call_as("GET", "/api/hooks/events", "", "", "").status, 401u);
}

TEST_F(HookRoutes, ProjectInstall) {
  const auto repo = plane.root() / "p1" / "repo";
  std::filesystem::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  // The route is given only the project id; the folder to install into comes from `repo` in this
  // file.
  rez::testing::write_file(plane.root() / "p1" / "project.json",
                           R"({"meta":{"id":"p1","title":"P1","repo":")" + repo.string() + R"("}})");
  auto a = plane.call("POST", "/api/projects/p1/claude-hooks");
  EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  auto settings = json::parse(rez::testing::read_file(repo / ".claude/settings.json"));
  ASSERT_TRUE(settings);
  // The command sits two lists deep: the event name holds a list of entries, and each entry holds
  // its own list of hooks.
  EXPECT_EQ(settings->find("hooks")->find("Stop")->as_array()[0].find("hooks")->as_array()[0].find("command")
                ->as_string(),
            hook_command());

  // A broken settings file is not the route's failure.
  rez::testing::write_file(repo / ".claude/settings.json", "[]");
  // `[]` parses as JSON but is not an object that could hold hooks. The route still answers ok,
  // and the file must come through unchanged instead of being replaced.
  EXPECT_EQ(plane.call("POST", "/api/projects/p1/claude-hooks").body, R"({"ok":true})");
  EXPECT_EQ(rez::testing::read_file(repo / ".claude/settings.json"), "[]");

  a = plane.call("POST", "/api/projects/nope/claude-hooks");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, R"({"error":"no such project: nope"})");
}

// An agent's own write of a managed .mdx document with problems: the reply
// hands them back as context; a clean document or a plain note adds none.
TEST_F(HookRoutes, MdxProblemsOfAnAgentsWriteComeBack) {
  const auto repo = plane.root() / "p1" / "repo";
  rez::testing::write_file(plane.root() / "p1" / "project.json",
                           R"({"meta":{"id":"p1","title":"P1","repo":")" + repo.string() + R"("}})");
  rez::testing::write_file(repo / "docs/guide.mdx", "# Guide\n\nuse a < b here\n");
  rez::testing::write_file(repo / "docs/clean.mdx", "# Guide\n");
  rez::testing::write_file(repo / "scratch.mdx", "a < b\n");
  // The event carries only the path, relative to `cwd`, and not the written text. The check
  // therefore has to read the file, which is why the three documents are on disk before the first
  // post.
  auto write_of = [&](const std::string& file) {
    return json::write(json::Object{{"hook_event_name", "PostToolUse"},
                                    {"tool_name", "Write"},
                                    {"tool_input", json::Object{{"file_path", file}}},
                                    {"cwd", repo.string()},
                                    {"session_id", "11111111-2222-3333-4444-555555555556"}});
  };
  const Headers h{{"x-rez-hook-token", hook_token()}};
  auto a = post(write_of("docs/guide.mdx"), h);
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value reply = a.json();
  const json::Value* out = reply.find("hookSpecificOutput");
  ASSERT_TRUE(out) << a.body;
  EXPECT_EQ(out->find("hookEventName")->as_string(), "PostToolUse");
  const std::string context = out->find("additionalContext")->as_string();
  EXPECT_NE(context.find("[rez] MDX check: docs/guide.mdx has 1 problem"), std::string::npos) << context;
  // Line and column count from 1: the text is on the third line, after the heading and a blank
  // line, and in `use a < b here` the `<` is the seventh character.
  EXPECT_NE(context.find("\n- 3:7 "), std::string::npos) << context;
  // `scratch.mdx` has the same `a < b` as the guide but lies outside `docs`, so it is silent for
  // where it is, while `clean.mdx` is silent for what it holds.
  for (const char* quiet : {"docs/clean.mdx", "scratch.mdx"}) {
    a = post(write_of(quiet), h);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body.find("MDX check"), std::string::npos) << quiet << ": " << a.body;
  }
}

// The last two bytes of the third string are a UTF-8 é, both above the ASCII range. One bad byte
// makes the whole header absent; nothing is stripped or cut short.
TEST(HookHeaders, PrintableAsciiAndTabOnly) {
  EXPECT_EQ(header_text(std::string_view("a\tb ~")), "a\tb ~");
  EXPECT_EQ(header_text(std::string_view("t1\x01")), std::nullopt);
  EXPECT_EQ(header_text(std::string_view("caf\xc3\xa9")), std::nullopt);
  EXPECT_EQ(header_text(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace rez::hooks
