/*
 * Runs message texts through error_reply_for and compares the status and the written JSON body of
 * each refusal.
 */
#include "kg/kg_api/errors.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::kg_api {
namespace {

TEST(KgApiErrors, TextsToStatusesAndBodies) {
  // The rows cover the edges of the matching: "No such" with a capital is not a 404, a prefix
  // without its trailing space is a plain 400, and the 500 body loses the prefix while the 503
  // body keeps it.
  struct Case {
    const char* text;
    unsigned status;
    const char* body;
  } cases[] = {
      {"no such project: nope", 404, "{\"error\":\"no such project: nope\"}"},
      {"No such kg node here", 400, "{\"error\":\"No such kg node here\"}"},
      {"the graph daemon failed: disk full", 500, "{\"error\":{\"code\":\"internal\",\"message\":\"disk full\"}}"},
      {"the graph daemon is not running: it is starting; ask again in a few seconds", 503,
       "{\"error\":{\"code\":\"zavava_unavailable\",\"message\":\"the graph daemon is not running: it is starting; "
       "ask again in a few seconds\"}}"},
      {"the graph daemon failed:", 400, "{\"error\":\"the graph daemon failed:\"}"},
      {"anything else", 400, "{\"error\":\"anything else\"}"},
  };
  for (const auto& c : cases) {
    auto f = error_reply_for(c.text);
    EXPECT_EQ(f.status(), c.status) << c.text;
    // The failure's form is a variant, so the pointer is checked before the body is read.
    const auto* r = std::get_if<api::Refusal>(&f.form());
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(json::write(json::Value(r->body)), c.body) << c.text;
  }
}

}  // namespace
}  // namespace rez::kg_api
