// The rule of seat names, seat ids and the window's close notice.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "seats/seats/end.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/start.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"

namespace seats = rez::seats;
namespace recorder = rez::recorder;

TEST(SeatNames, TheNameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Lengths 32 and 33 sit on either side of the limit. "aB" shows that characters after the first
  // are checked too, and the last letter of "caf\xc3\xa9" is two bytes outside ASCII.
  const Case cases[] = {{"a", true},         {std::string(32, 'b'), true}, {"ui-2", true},     {"re_view3", true},
                        {"", false},         {std::string(33, 'b'), false}, {"W1", false},      {"1a", false},
                        {"_a", false},       {"a b", false},                {"a.b", false},     {"caf\xc3\xa9", false},
                        {"aB", false}};
  for (const auto& c : cases) {
    // The result holds the refusal, so an empty one means the name is usable.
    auto bad = seats::check_agent_name(c.name);
    EXPECT_EQ(!bad, c.ok) << c.name;
    if (bad) {
      EXPECT_EQ(*bad, "'" + c.name +
                          "' is not a usable agent name. Start with a lowercase letter, then lowercase letters, digits, "
                          "'_' or '-', up to 32 characters — 'reviewer', 'ui-2'.");
    }
  }
}

// Even rounds pass a byte source that reports failure, which forces the fallback; odd rounds use
// the default. Both must give the same format.
TEST(SeatIds, VersionFourWithOrWithoutTheSystemSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = (i % 2) ? seats::new_uuid_v4() : seats::new_uuid_v4([](unsigned char*, std::size_t) { return false; });
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    // The third group starts with the version, 4, and the fourth at index 19 with the variant,
    // whose top two bits are 10; that leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    // One set serves both kinds, so an id may not repeat within a source or between the two.
    // insert() reports false for a value already present.
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(TabClose, TheNoticeOfEachEnd) {
  rez::pty::TerminalInfo t;
  // Becomes the tail of the record id, work-rez-seat-w5-1700000000123, so a run can be told from
  // earlier ones of the same name.
  t.started_at = 1700000000123;
  struct Case {
    recorder::EndReason reason;
    std::string ended_by;
    std::string successor;  // its JSON
  };
  using K = recorder::EndReason::Kind;
  // A detail is added after a colon only where there is one: closed with "stop" gives
  // "closed:stop", an exit with code 3 "exited:3", an exit without a code plain "exited". Only the
  // handoff names a successor.
  const Case cases[] = {
      {{K::Closed, std::nullopt, "stop", std::nullopt}, "closed:stop", "null"},
      {{K::Exited, std::nullopt, "", 3}, "exited:3", "null"},
      {{K::Exited, std::nullopt, "", std::nullopt}, "exited", "null"},
      {{K::Handoff, "w9", "", std::nullopt}, "handoff", "\"w9\""},
      {{K::Retired, std::nullopt, "", std::nullopt}, "retired", "null"},
  };
  for (const auto& c : cases) {
    auto run = recorder::build("w5", "claude", "agent-w5", "/r", std::nullopt, "p1", t, c.reason);
    // The whole text is compared, which pins the order of the keys too. The final argument comes
    // out as `recorded`, and the absent session is written as null.
    EXPECT_EQ(rez::json::write(seats::tab_close_event(run, "p1", false)),
              "{\"projectId\":\"p1\",\"tabId\":\"agent-w5\",\"archived\":true,\"seat\":\"w5\",\"session\":null,"
              "\"recordId\":\"work-rez-seat-w5-1700000000123\",\"recorded\":false,\"endedBy\":\"" +
                  c.ended_by + "\",\"successor\":" + c.successor + "}");
  }
}

TEST(SeatEnvironment, ThePortTheCredentialAndTheNamesGiven) {
  struct Case {
    const char* port;  // REZ_API_PORT, or none
    std::string api;   // REZ_API, or "" for none
  };
  // "+8000" is read as 8000. 70000 is above the highest port, 65535, and "word" is no number, so
  // both fall back to 7421 just as an unset variable does. 0 is different: it yields no REZ_API at
  // all.
  const Case cases[] = {{"8000", "http://127.0.0.1:8000/api"}, {"+8000", "http://127.0.0.1:8000/api"},
                        {"70000", "http://127.0.0.1:7421/api"}, {"word", "http://127.0.0.1:7421/api"},
                        {nullptr, "http://127.0.0.1:7421/api"}, {"0", ""}};
  for (const auto& c : cases) {
    // The variable belongs to the whole process, so the case without a port has to remove what the
    // previous case set.
    if (c.port)
      rez::env::set_process("REZ_API_PORT", c.port);
    else
      rez::env::unset_process("REZ_API_PORT");
    const auto env = seats::agent_environment(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(env.contains("REZ_API") ? env.at("REZ_API") : "", c.api) << (c.port ? c.port : "unset");
    // The credential is there in all cases, REZ_API only with a usable port: one entry or two. An
    // absent project, agent or view adds no empty variable.
    EXPECT_EQ(env.size(), c.api.empty() ? 1u : 2u);
    ASSERT_TRUE(env.contains("REZ_API_TOKEN"));
    EXPECT_EQ(env.at("REZ_API_TOKEN").size(), 64u) << "the terminal credential";
  }
  // The last case left the port at "0", which would carry over into later tests in this process.
  rez::env::unset_process("REZ_API_PORT");
  const auto env = seats::agent_environment(std::string("p1"), std::string("w1"), std::string("board"));
  EXPECT_EQ(env.at("REZ_PROJECT"), "p1");
  EXPECT_EQ(env.at("REZ_AGENT"), "w1");
  EXPECT_EQ(env.at("REZ_VIEW"), "board");
}

TEST(SeatLaunch, ClaudeSessionArgumentsOnlyForClaude) {
  // In order: the instructions file, the MCP config, the session id, and whether to resume.
  const seats::ClaudeSessionFiles files{"/p/.rez/agents/w1.md", "/p/.mcp.json", "id-1", false};
  struct Case {
    std::string kind;
    bool resume;
    std::vector<std::string> args;
  };
  const std::vector<std::string> claude{"--permission-mode", "default", "--append-system-prompt-file",
                                        "/p/.rez/agents/w1.md", "--mcp-config", "/p/.mcp.json", "--strict-mcp-config"};
  // The session arguments go after those already present, and resuming only swaps --session-id for
  // --resume. "Claude" gets nothing added, because the kind is compared with regard to case.
  const Case cases[] = {
      {"claude", false, [&] { auto a = claude; a.insert(a.end(), {"--session-id", "id-1"}); return a; }()},
      {"claude", true, [&] { auto a = claude; a.insert(a.end(), {"--resume", "id-1"}); return a; }()},
      {"Claude", false, {"--permission-mode", "default"}},
      {"codex", false, {"--permission-mode", "default"}},
  };
  for (const auto& c : cases) {
    // claude_launch_args appends in place, so each case needs its own vector, and a copy of
    // `files` in which to set the flag.
    std::vector<std::string> args{"--permission-mode", "default"};
    auto f = files;
    f.resume = c.resume;
    seats::claude_launch_args(c.kind, args, f);
    EXPECT_EQ(args, c.args) << c.kind;
  }
}

TEST(SeatLaunch, TheSessionAFreshOrResumedSeatStartsIn) {
  using V = std::vector<std::string>;
  const std::string id = "0b7c1e9a-3f2d-4c5b-9a8e-1d2c3b4a5f60";
  const V claude_files{"--append-system-prompt-file", "/p/.rez/agents/w1.md", "--mcp-config", "/p/.mcp.json",
                       "--strict-mcp-config"};
  // Takes its first list by value, so `claude_files` stays unchanged for the next row.
  auto with = [](V a, V more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  using R = std::optional<seats::ResumeSession>;
  // An empty ResumeSession counts as a fresh start. codex resumes with `resume` and the id but is
  // still warned, since the files do not reach it. For gemini the id is dropped: the seat starts
  // fresh, without a known session.
  const struct {
    std::string kind;
    R resume;
    V args;
    std::optional<std::string> session;
    bool resumed, warned;
  } cases[] = {
      {"claude", std::nullopt, with(claude_files, {"--session-id", "new-1"}), "new-1", false, false},
      {"claude", seats::ResumeSession{}, with(claude_files, {"--session-id", "new-1"}), "new-1", false, false},
      {"claude", seats::ResumeSession{id}, with(claude_files, {"--resume", id}), id, true, false},
      {"codex", std::nullopt, {}, std::nullopt, false, true},
      {"codex", seats::ResumeSession{}, {}, std::nullopt, false, true},
      {"codex", seats::ResumeSession{id}, {"resume", id}, id, true, true},
      {"gemini", seats::ResumeSession{id}, {}, std::nullopt, false, true},  // cannot resume by id
  };
  for (const auto& c : cases) {
    V args;
    // The id maker is passed in and returns a fixed value, so "new-1" in a result proves a new id
    // was made and not the old one reused.
    auto s = seats::seat_session(c.kind, args, "/p/.rez/agents/w1.md", "/p/.mcp.json", c.resume,
                                 [] { return std::string("new-1"); });
    ASSERT_TRUE(s) << c.kind;
    EXPECT_EQ(args, c.args) << c.kind;
    EXPECT_EQ(s->id, c.session) << c.kind;
    EXPECT_EQ(s->resumed, c.resumed) << c.kind;
    EXPECT_EQ(s->warning.has_value(), c.warned) << c.kind;
    // The session starts all the same; the warning only says that the composed files were not
    // handed over.
    if (c.warned)
      EXPECT_EQ(*s->warning, "the '" + c.kind +
                                 "' agent kind takes no claude flags — the composed instructions at "
                                 "/p/.rez/agents/w1.md and the strict MCP config were written but NOT passed to "
                                 "this session; it will only see what it discovers in its working directory itself");
  }
  // An id that would be read as a switch never reaches the command line.
  for (const char* kind : {"claude", "codex"}) {
    // Checked for both kinds that can resume by id. The refusal comes before anything is appended,
    // so the caller's arguments are still empty afterwards.
    V args;
    auto s = seats::seat_session(kind, args, "/f.md", "/m.json", seats::ResumeSession{"--dangerously-skip-permissions"},
                                 [] { return std::string("x"); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "'--dangerously-skip-permissions' is not a session id a seat can resume");
    EXPECT_TRUE(args.empty());
  }
}
