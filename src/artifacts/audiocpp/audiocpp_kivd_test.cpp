// The audio engine's start on the real program when something that is not
// a healthy engine holds its port.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::audiocpp {
namespace {

namespace kf = rez::kivd_fixture;

// Asks the served program for speech while a stub occupies the engine's port. The refusal has to
// reach both the HTTP caller and the log, worded alike.
TEST(AudiocppOnKivd, StaleListenerOnThePortIsNamed) {
  // A 404 to every request keeps the port taken while the health check fails.
  rez::testing::HttpStub stale([](const rez::testing::HttpStub::Seen&) {
    return rez::testing::HttpStub::Reply{404, "text/plain", "not found", "Not Found"};
  });
  rez::testing::TempDir dir;
  // The script and the empty config only have to exist, so that the start gets past its file
  // checks and reaches the port check.
  rez::testing::write_file(dir.path() / "audiocpp_server", "#!/bin/sh\nexit 1\n");
  rez::testing::write_file(dir.path() / "server.json", "{}");
  const std::string p = std::to_string(stale.port());
  kf::Served s({{"REZ_AUDIOCPP_URL", "http://127.0.0.1:" + p},
                {"REZ_AUDIOCPP_BIN", (dir.path() / "audiocpp_server").string()},
                {"REZ_AUDIOCPP_CONFIG", (dir.path() / "server.json").string()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto said = s.call("POST", "/api/tts/say", R"({"text":"hi","engine":"audiocpp"})");
  EXPECT_GE(said.status, 400u) << said.body;
  const std::string want = "audio.cpp server: port " + p +
                           " is already in use but not answering healthy — likely a stale process";
  EXPECT_NE(said.body.find(want), std::string::npos) << said.body;
  auto logs = s.call("GET", "/api/logs?limit=200");
  ASSERT_EQ(logs.status, 200u) << logs.body;
  bool logged = false;
  const json::Value answer = logs.json();
  // Accepts the log rows either as a bare array or under "entries".
  const json::Value& rows = answer.is_array() ? answer : kf::member(answer, "entries");
  ASSERT_TRUE(rows.is_array()) << logs.body;
  for (const auto& e : rows.as_array())
    if (kf::str(e, "scope") == "child-lifecycle" && kf::str(e, "level") == "error" &&
        kf::str(e, "message").starts_with(want))
      logged = true;
  EXPECT_TRUE(logged) << logs.body;
  // Shows that the program really asked the stub, so the refusal concerns this port and not a
  // default one.
  bool probed = false;
  for (const auto& seen : stale.seen()) probed = probed || seen.target == "/health";
  EXPECT_TRUE(probed) << "the health probe went elsewhere";
}

}  // namespace
}  // namespace rez::audiocpp
