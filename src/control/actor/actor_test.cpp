/*
 * Tests how headers, a seat and a credential become an actor, and whom that actor counts as. The
 * first table calls from_request and compares the fields it fills; the second installs each result
 * in a RequestScope and asks caller_is_person and caller_is_window, which answer for the current
 * thread. Headers are built afresh per case, so no row depends on another.
 */
#include "control/actor/actor.hpp"

#include <gtest/gtest.h>

namespace rez::actor {
namespace {

http::Headers headers_actor(std::initializer_list<std::pair<const char*, const char*>> kv) {
  http::Headers h;
  for (auto [k, v] : kv) h.add(k, v);
  return h;
}

TEST(Actor, ReadsTheCallerFromHeaders) {
  struct Case {
    http::Headers h;
    const AgentSeat* agent;
    std::string name;
    std::optional<RunContext> run;
    std::uint8_t format;
  };
  AgentSeat seat{"g1", "rex"};
  // One character past the 64 that valid_id accepts, so the run is dropped, and with it the valid
  // work order "w".
  std::string long_id(65, 'a');
  // The formats show both the client condition and the parser: "md" from the cli is not read and
  // leaves 2, "Markdown" from mcp gives 1, and "mdx " gives 0 in spite of its trailing space.
  Case cases[] = {
      {headers_actor({}), nullptr, "unknown", std::nullopt, 2},
      {headers_actor({{"x-rez-client", "cli"}, {"x-rez-run", "r1"}, {"x-rez-doc-format", "md"}}), nullptr, "cli",
       std::nullopt, 2},
      {headers_actor({{"x-rez-client", "MCP"}, {"x-rez-run", "r1"}}), nullptr, "unknown", std::nullopt, 2},
      {headers_actor({{"x-rez-client", "mcp"}, {"x-rez-run", " r1 "}, {"x-rez-work-order", "w.1:x"},
                {"x-rez-doc-format", "Markdown"}}),
       nullptr, "mcp", RunContext{"r1", "w.1:x"}, 1},
      {headers_actor({{"x-rez-client", "mcp"}, {"x-rez-run", "r1"}, {"x-rez-work-order", "bad id"},
                {"x-rez-doc-format", "mdx "}}),
       nullptr, "mcp", RunContext{"r1", std::nullopt}, 0},
      {headers_actor({{"x-rez-client", "mcp"}, {"x-rez-run", long_id.c_str()}, {"x-rez-work-order", "w"},
                {"x-rez-doc-format", "html"}}),
       nullptr, "mcp", std::nullopt, 2},
      {headers_actor({{"x-rez-client", "mcp"}, {"x-rez-run", "a b"}}), nullptr, "mcp", std::nullopt, 2},
      {headers_actor({{"x-rez-client", "ui"}}), &seat, "agent:rex", std::nullopt, 2},
      {headers_actor({{"x-rez-client", "ui\x01"}}), nullptr, "unknown", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    RequestActor a = from_request(c.h, c.agent);
    EXPECT_EQ(a.client, c.name);
    EXPECT_EQ(a.run, c.run) << c.name;
    EXPECT_EQ(a.doc_format, c.format) << c.name;
  }
  // The table compares no grant id, so the seat's is checked here.
  EXPECT_EQ(from_request(headers_actor({}), &seat).grant_id, "g1");
}

// The person is the machine token's caller alone: the terminal credential
// saying "ui" is a tool, and no header makes a grant or a terminal the person.
TEST(Actor, OnlyTheMachineTokenIsThePerson) {
  AgentSeat seat{"g1", "rex"};
  struct Case {
    const char* client;  // nullptr: no header
    Credential credential;
    const AgentSeat* agent;
    std::string name;
    bool person;
    bool window;  // the machine token saying "ui", and nothing else
  } cases[] = {
      {"ui", Credential::Person, nullptr, "ui", true, true},
      {nullptr, Credential::Person, nullptr, "unknown", true, false},
      {"cli", Credential::Person, nullptr, "cli", true, false},
      {"mcp", Credential::Person, nullptr, "mcp", false, false},
      {"ui", Credential::Terminal, nullptr, "cli", false, false},
      {nullptr, Credential::Terminal, nullptr, "unknown", false, false},
      {"ui", Credential::Other, nullptr, "ui", false, false},
      {"ui", Credential::Person, &seat, "agent:rex", false, false},
      {"ui", Credential::None, nullptr, "ui", false, false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // A null client adds no header at all, which is a different input from an empty value.
    if (c.client) h.add("x-rez-client", c.client);
    RequestActor a = from_request(h, c.agent, c.credential);
    EXPECT_EQ(a.client, c.name);
    // Borrows a, which is declared first and so outlives it. The scope ends with the pass, so the
    // next row starts without this caller.
    RequestScope scope(&a);
    EXPECT_EQ(caller_is_person(), c.person) << c.name << " " << static_cast<int>(c.credential);
    EXPECT_EQ(caller_is_window(), c.window) << c.name << " " << static_cast<int>(c.credential);
    // A job's name slot saying "ui" makes nobody the window.
    auto named = enter_scope(Actor{"ui", std::nullopt, 2});
    // named is destroyed before scope at the end of the pass, so the slots unwind in reverse
    // order.
    EXPECT_EQ(caller_is_window(), c.window);
  }
  EXPECT_FALSE(caller_is_person()) << "outside a request nobody is";
  auto named = enter_scope(Actor{"ui", std::nullopt, 2});
  EXPECT_FALSE(caller_is_window()) << "outside a request no name is the window";
}

}  // namespace
}  // namespace rez::actor
