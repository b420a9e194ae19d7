// Who holds a terminal for writing, read from a request's grant and headers.
#include <gtest/gtest.h>

#include "net/http/http.hpp"
#include "terminals/terminal_control/holder.hpp"

namespace rez {
namespace {

http::Headers holder_headers(std::vector<std::pair<std::string, std::string>> list) {
  http::Headers h;
  for (auto& [k, v] : list) h.add(k, v);
  return h;
}

TEST(TerminalHolder, GrantThenAgentThenClient) {
  // The grant's agent beats the agent header, and "w9" beats the client header. "W9" fails the
  // agent name rule, so the client header decides. A space inside the client name, or 33
  // characters where 32 is the limit, leaves the person unknown.
  struct Case {
    std::optional<terminal_control::GrantCaller> grant;
    std::vector<std::pair<std::string, std::string>> h;
    std::string want;
  } cases[] = {
      {terminal_control::GrantCaller{"g1", "lead1"}, {{"x-rez-agent", "w9"}}, "seat:lead1 (grant)"},
      {std::nullopt, {{"x-rez-agent", "w9"}, {"x-rez-client", "cli"}}, "seat:w9"},
      {std::nullopt, {{"x-rez-agent", "W9"}, {"x-rez-client", "cli:a_b"}}, "person:cli:a_b"},
      {std::nullopt, {{"x-rez-client", "a b"}}, "person:unknown"},
      {std::nullopt, {{"x-rez-client", std::string(33, 'c')}}, "person:unknown"},
      {std::nullopt, {}, "person:unknown"},
  };
  // Comparing the label checks the agent flag, the name and the presence of a grant in one string.
  for (const auto& c : cases)
    EXPECT_EQ(terminal_control::holder_text(terminal_control::terminal_holder(c.grant, holder_headers(c.h))), c.want);
}

}  // namespace
}  // namespace rez
