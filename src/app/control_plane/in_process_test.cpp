#include "app/control_plane/in_process.hpp"

#include <gtest/gtest.h>

using rez::control_plane::InProcess;

// The in-process plane answers as kivd's loopback listener does: the gate
// and the machine token in front of every module's routes.
TEST(InProcessPlane, PutsTheGateAndTheTokenInFrontOfTheModules) {
  InProcess plane;
  struct Case {
    const char* method;
    const char* target;
    const char* token;  // nullptr: the plane's machine token
    const char* host;
    unsigned want;
  } cases[] = {
      {"GET", "/api/health", "", "127.0.0.1:7421", 200},
      {"GET", "/api/config", "", "127.0.0.1:7421", 401},
      {"GET", "/api/config", "not-the-token", "127.0.0.1:7421", 401},
      {"GET", "/api/config", nullptr, "127.0.0.1:7421", 200},
      {"GET", "/api/config", nullptr, "workbench.example:7421", 403},
      {"GET", "/api/no-such-route", nullptr, "127.0.0.1:7421", 404},
  };
  for (const auto& c : cases) {
    auto a = plane.call_as(c.method, c.target, "", c.token ? c.token : InProcess::kToken, "", c.host);
    EXPECT_EQ(a.status, c.want) << c.method << " " << c.target << " token " << (c.token ? c.token : "(machine)")
                                << " host " << c.host << ": " << a.body;
  }
}

TEST(InProcessPlane, ReadsBodiesThroughTheRoutesOwnReaders) {
  InProcess plane;
  // A body that is not JSON gets the body reader's own answer, not a 500.
  auto bad = plane.call("POST", "/api/config/groups", "{not json");
  EXPECT_EQ(bad.status, 400u) << bad.body;
  EXPECT_EQ(bad.body, "Failed to parse the request body as JSON: key must be a string at line 1 column 2");
  auto wrong_type = plane.call_as("POST", "/api/config/groups", "{}", InProcess::kToken, "text/plain");
  EXPECT_EQ(wrong_type.status, 415u) << wrong_type.body;
}
