/*
 * Pins which wordings of a failed step give 404 and that the message reaches the body whole, with
 * quotes escaped.
 */
#include "project/asana/asana.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::asana {
namespace {

TEST(AsanaErrorReply, StatusFromTheWording) {
  // Two of the 400 rows are near misses: "no such" in mid-sentence and with a capital N, as the
  // match is case-sensitive and at the start.
  const std::pair<const char*, int> cases[] = {
      {"no such project: p9", 404},
      {"project 'p1' has no linked Asana project \u2014 run connect first", 404},
      {"project 'a2' has an Asana workspace configured but no linked Asana project yet", 404},
      {"no linked", 404},
      {"taskGids must name at least one asana task to import", 400},
      {"the task says no such thing", 400},
      {"No such project: p9", 400},
      {"", 400},
  };
  for (const auto& [message, status] : cases) {
    const ErrorReply r = error_reply(message);
    EXPECT_EQ(r.status, status) << message;
    EXPECT_EQ(json::write(r.body), json::write(json::Value(json::Object{{"error", std::string(message)}})));
  }
  EXPECT_EQ(json::write(error_reply("say \"x\"").body), R"({"error":"say \"x\""})");
}

}  // namespace
}  // namespace rez::asana
