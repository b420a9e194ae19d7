// The automation list's query read from query strings.
#include <gtest/gtest.h>

#include "automations/automations_routes/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "control/errors/errors.hpp"

namespace rez::automations_routes {
namespace {

// The automation routes' error body is flat: `error` first, then `code`.
TEST(AutomationErrors, ErrorThenCodeInOneObject) {
  const std::pair<std::string, std::string> cases[] = {
      {"no such automation: a1", R"({"error":"no such automation: a1","code":"not_found"})"},
      {"", R"({"error":"","code":"not_found"})"},
  };
  for (const auto& [message, body] : cases) {
    const auto owned = api::render(json_error::automations_response(404, "not_found", message));
    const auto borrowed =
        api::render(json_error::automations_response_text(404, std::string_view("not_found"), message));
    EXPECT_EQ(owned.status, 404u);
    EXPECT_EQ(owned.body, body);
    EXPECT_EQ(borrowed.body, body);
  }
}

TEST(AutomationListQueries, Cases) {
  testing::RecordCases cases;
  cases.add<AutomationsQuery>("AutomationsQuery");
  EXPECT_GE(cases.run("src/automations/automations_routes/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::automations_routes

namespace rez::automations_routes {
namespace {

// The layer of every automation route: a remote seat is refused before the
// handler runs; the owner, the terminal credential and an agent go on.
TEST(AutomationGuard, RemoteSeatsAreRefusedBeforeTheHandler) {
  int handled = 0;
  const router::Handler next = [&](router::Call&) {
    ++handled;
    return http::Response::json_text(200, "{}");
  };
  const std::optional<gate::Seat> through[] = {std::nullopt, gate::Owner{}, gate::Owner{true},
                                               gate::Agent{"g1", "w1", std::nullopt, std::nullopt}};
  for (const auto& seat : through) {
    router::Call call;
    call.seat = seat;
    EXPECT_EQ(route_guard(call, next).status, 200);
  }
  EXPECT_EQ(handled, 4);
  for (const gate::Seat seat : {gate::Seat(gate::Remote{"g2"}), gate::Seat(gate::SignedIn{"s"})}) {
    router::Call call;
    call.seat = seat;
    const http::Response r = route_guard(call, next);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"a remote seat cannot read or change automations on this machine","code":"remote_seat"})");
  }
  EXPECT_EQ(handled, 4) << "no refused request reaches its handler";
}

}  // namespace
}  // namespace rez::automations_routes
