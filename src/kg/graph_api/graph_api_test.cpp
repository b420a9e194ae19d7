// Who a graph write is written as, and the error bodies of the graph routes.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "control/errors/errors.hpp"
#include "kg/graph_api/errors.hpp"
#include "kg/graph_api/write_actor.hpp"

namespace {

using namespace rez;
using actor::Credential;

TEST(GraphApiActor, TheVerifiedCredentialDecidesHeadersOnlyName) {
  // Ninety characters, to pass the limit: the matching row expects the first 80 behind "agent:". A
  // name that comes with the credential is cut like this, whereas a header of 81 characters is
  // dropped and the actor becomes agent:mcp.
  const std::string long_name(90, 'a');
  struct Case {
    Credential credential;
    std::string name;
    // In these rows the header is ignored for the person at ui and for an agent credential, and
    // used for the terminal and for the names mcp and unknown. A bad one (a slash, a non-ASCII
    // letter, 81 characters) falls back to agent:mcp, while surrounding spaces are dropped.
    std::optional<std::string> header;
    std::string actor;
  } cases[] = {
      {Credential::Person, "ui", "reviewer-2", "person:owner"},
      {Credential::Person, "cli", std::nullopt, "person:cli"},
      // The terminal credential saying "ui" is read as the tool "cli": an
      // agent, never the person.
      {Credential::Terminal, "cli", std::nullopt, "agent:mcp"},
      {Credential::Terminal, "cli", "seat-7", "agent:seat-7"},
      {Credential::Terminal, "ui", "seat-7", "agent:seat-7"},
      {Credential::Agent, "agent:Bob Smith!", std::nullopt, "agent:Bob_Smith_"},
      {Credential::Agent, "agent:", "reviewer-2", "agent:unknown"},
      {Credential::Agent, "agent:" + long_name, std::nullopt, "agent:" + std::string(80, 'a')},
      {Credential::Person, "mcp", "reviewer-2", "agent:reviewer-2"},
      {Credential::Person, "unknown", " reviewer-2 ", "agent:reviewer-2"},
      {Credential::Person, "unknown", "a/b", "agent:mcp"},
      {Credential::Person, "unknown", std::string(81, 'b'), "agent:mcp"},
      {Credential::Person, "unknown", "caf\xc3\xa9", "agent:mcp"},
      {Credential::None, "agent:forged", std::nullopt, "agent:mcp"},
  };
  for (const auto& c : cases) {
    // An absent header stays nullopt, not an empty text; otherwise h views the row's string, which
    // outlives the call.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(graph_api::actor_text(c.credential, c.name, h), c.actor) << c.name;
  }
}

// Status and body go into one string, so that a single comparison checks both.
std::string rendered(const api::Failure& f) {
  auto r = api::render(f);
  return std::to_string(r.status) + " " + r.body;
}

// The owned and the borrowed sentence give one body, an empty one kept.
TEST(GraphApiErrors, OwnedAndBorrowedFormsGiveOneBody) {
  struct Case {
    std::uint16_t status;
    std::string code, message, body;
  } cases[] = {
      {400, "bad_request", "'id' is required: the node to open, like task:50.61-T15",
       R"({"error":{"code":"bad_request","message":"'id' is required: the node to open, like task:50.61-T15"}})"},
      {500, "internal", "", R"({"error":{"code":"internal","message":""}})"},
  };
  for (const auto& c : cases) {
    const auto owned = api::render(graph_api::error_reply(c.status, c.code, c.message));
    const auto borrowed = api::render(graph_api::error_reply_text(c.status, c.code, std::string_view(c.message)));
    // The owned form is checked against the row and the borrowed form against the owned one, so
    // together both match the expected body.
    EXPECT_EQ(owned.status, c.status);
    EXPECT_EQ(owned.body, c.body);
    EXPECT_EQ(borrowed.status, owned.status);
    EXPECT_EQ(borrowed.body, owned.body);
  }
}

TEST(GraphApiErrors, TextsClassifiedAndServiceFailuresForwarded) {
  struct Case {
    // answer is the status, a space and the body, as rendered builds it. Only the 500 row loses
    // its prefix; the other texts are kept whole.
    std::string text, answer;
  } cases[] = {
      {"the graph daemon failed: disk full", R"(500 {"error":{"code":"internal","message":"disk full"}})"},
      {"the graph daemon is not running: starting",
       R"(503 {"error":{"code":"zavava_unavailable","message":"the graph daemon is not running: starting"}})"},
      {"no such project: nope", R"(404 {"error":{"code":"unknown_project","message":"no such project: nope"}})"},
      {"project file not found", R"(404 {"error":{"code":"unknown_project","message":"project file not found"}})"},
      {"parse project.json: bad", R"(400 {"error":{"code":"bad_request","message":"parse project.json: bad"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(graph_api::classify_error_text(c.text)), c.answer);
  EXPECT_EQ(rendered(graph_api::forward_service_error({"locked", 403, "locked by person:owner"})),
            R"(403 {"error":{"code":"locked","message":"locked by person:owner"}})");
  // Just outside 100..999 on both sides, plus 0: 99 and 0 are too low, 1000 is too high, and each
  // becomes 502.
  for (std::uint16_t odd : {0, 1000, 99})
    EXPECT_EQ(api::render(graph_api::forward_service_error({"x", odd, "m"})).status, 502u) << odd;
}

}  // namespace
