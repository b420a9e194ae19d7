// The service-unavailable answer: which failures name a stopped service,
// the body's rewrite and the layer's choice of answers.
#include "control/api/service_unavailable.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::api {
namespace {

TEST(ServiceUnavailable, NamesTheStoppedServiceByStatusCodeAndSentence) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* service;  // "" for none
    bool starting;
  };
  // Letter case and place decide between near rows: "REZ-ZUZARO" and "N8N" match in any case and
  // anywhere, while "The graph daemon" and "the Vault backend" fail prefixes that want the exact
  // text at the start. Docker ignores case but must come first, so "it says docker is not running"
  // names nothing. The last rows carry text or codes that would match, but under status 409, 400
  // or 600, or in an array, which is no object.
  const Case cases[] = {
      {500, R"({"error":"x","code":"zavava_unavailable"})", "zavava", false},
      {503, R"({"error":"the graph daemon is not running: start it"})", "zavava", false},
      {503, R"({"error":"the graph daemon is not running: it is starting; ask again in a few seconds"})", "zavava", true},
      {503, R"({"error":"The graph daemon is not running: start it"})", "", false},
      {500, R"({"error":{"message":"REZ-ZUZARO is not running","code":"x"}})", "zuzaro", false},
      {502, R"({"error":"the agent daemon is not answering"})", "zuzaro", false},
      {500, R"({"error":"oops: agent daemon is not running"})", "zuzaro", false},
      {500, R"({"error":"vault backend unavailable: sealed"})", "vault", false},
      {500, R"({"error":"the Vault backend unavailable"})", "", false},
      {500, R"({"error":"managed N8N is not running"})", "service:n8n", false},
      {500, R"({"error":"the supabase stack is not running"})", "service:supabase", false},
      {500, R"({"error":"Docker is not running"})", "docker", false},
      {500, R"({"error":"it says docker is not running"})", "", false},
      {412, R"({"error":"the memory engine is not running"})", "memory", false},
      {412, R"({"error":"the memory engine is not running","disabled":true})", "", false},
      {409, R"({"error":"the memory engine is not running"})", "", false},
      {400, R"({"error":"x","code":"zavava_unavailable"})", "", false},
      {600, R"({"error":"x","code":"zavava_unavailable"})", "", false},
      {500, R"(["rez-zuzaro is not running"])", "", false},
  };
  for (const Case& c : cases) {
    const auto got = unavailable_service(c.status, *json::parse(c.body));
    if (!*c.service) {
      EXPECT_FALSE(got) << c.status << " " << c.body;
      continue;
    }
    // Asserted, as the next check reads through got.
    ASSERT_TRUE(got) << c.status << " " << c.body;
    // The outer parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(*got, (UnavailableService{c.service, c.starting})) << c.body;
  }
}

TEST(ServiceUnavailable, RewritesTheBodyAndOnlyTheAnswersItShould) {
  auto body = *json::parse(
      R"({"error":"the graph daemon is not running: it is starting; ask again in a few seconds","code":"zavava_unavailable"})");
  // The code is overwritten where it stands, second in the object, and the new keys follow it, so
  // the exact text below also pins their order.
  mark_service_unavailable(body, {"zavava", true});
  EXPECT_EQ(json::write(body),
            R"({"error":"the graph daemon is not running: it is starting; ask again in a few seconds",)"
            R"("code":"service_unavailable","cause":"zavava_unavailable","service":"zavava",)"
            R"("fix":{"label":"Start","method":"POST","path":"/api/zavava/service/start"},"starting":true})");
  auto docker = *json::parse(R"({"error":"docker is not running","code":"service_unavailable"})");
  // The code is already "service_unavailable", so no cause is added; starting is left out when
  // false, but a null fix is still written.
  mark_service_unavailable(docker, {"docker", false});
  EXPECT_EQ(json::write(docker), R"({"error":"docker is not running","code":"service_unavailable","service":"docker","fix":null})");
  EXPECT_EQ(json::write(fix_action("vault")), R"({"label":"Retry","method":"POST","path":"/api/vault/backend/recheck"})");

  // Runs the layer and joins status and body, so one comparison covers both.
  auto answer = [](std::uint16_t status, const char* type, std::string body) {
    http::Response r = http::Response::text(status, std::move(body), type);
    service_unavailable_layer(r);
    return std::to_string(r.status) + " " + r.body;
  };
  EXPECT_EQ(answer(500, "application/json", R"({"error":"rez-zuzaro is not running"})"),
            R"(503 {"error":"rez-zuzaro is not running","code":"service_unavailable","service":"zuzaro",)"
            R"("fix":{"label":"Start","method":"POST","path":"/api/zuzaro/service/start"}})");
  // The same body as above is left alone because of its content type.
  EXPECT_EQ(answer(500, "text/plain", R"({"error":"rez-zuzaro is not running"})"),
            R"(500 {"error":"rez-zuzaro is not running"})");
  // Announced as JSON but not parsable: passed on with its own status.
  EXPECT_EQ(answer(500, "application/json", "not json"), "500 not json");
  // The padding alone is 262144 characters, so the body is over the limit, though its sentence
  // would name zuzaro.
  const std::string big = R"({"error":"rez-zuzaro is not running","pad":")" + std::string(262144, 'x') + "\"}";
  // Only the status is compared, which keeps the long body out of the check.
  EXPECT_EQ(answer(500, "application/json", big).substr(0, 4), "500 ");
}

}  // namespace
}  // namespace rez::api
