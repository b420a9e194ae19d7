// GET /api/schema on the real kivd: answered to a caller with no credential,
// the same bytes on every call whatever the request carries, and still
// answered by a kivd whose store is blocked (its stored database does not
// answer), where the other routes answer 503.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "base/json/write.hpp"
#include "fixture.hpp"

using namespace rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// By default no header fields are sent, so the caller carries no credential. A request that gets
// no answer becomes an empty Answer, which lets the checks below fail with a message instead of
// reading an empty optional.
Answer schema_get(std::uint16_t port, const std::string& target = "/api/schema", const Fields& who = {}) {
  auto a = request(port, "GET", target, "127.0.0.1", who);
  return a ? std::move(*a) : Answer{};
}

}  // namespace

TEST(KivdSchema, AnsweredWithoutACredentialAndTheSameEveryTime) {
  Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const Answer first = schema_get(s.port);
  ASSERT_EQ(first.status, 200u) << first.body.substr(0, 300);
  EXPECT_EQ(first.header("content-type"), "application/json");
  const json::Value doc = first.json();
  ASSERT_TRUE(doc.is_object()) << first.body.substr(0, 300);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_object()) keys.push_back(k);
  // Comparing vectors holds the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"collections", "blockTypes", "widgets", "blockProps", "blockPropsNote",
                                            "verifyModes", "endpoints"}));
  const auto& rows = doc.as_object().find("endpoints")->as_array();
  ASSERT_EQ(rows.size(), 1347u);
  // Forty characters end inside the key "desc", so the method and path are fixed here but the
  // wording of the description is not.
  EXPECT_EQ(json::write(rows[0]).substr(0, 40), R"({"method":"GET","path":"/api/health","de)");
  // Indexes count from 0, so this is the row that the schema test lists as place 961.
  EXPECT_EQ(json::write(rows[960]), R"({"method":"GET","path":"/api/schema","desc":"this document"})");
  EXPECT_EQ(str(rows[1261], "path"), "/api/projects/:id/bindings");
  EXPECT_EQ(str(rows[1262], "path"), "/api/history/timeline?projectId=&from=&to=&kinds=&cursor=&limit=&agent=&subtree=");
  EXPECT_EQ(str(rows[1268], "path"), "/api/spaces");
  EXPECT_EQ(str(rows[1340], "path"), "/api/projects/:id/graphify/export");
  const auto& props = *doc.as_object().find("blockProps");
  EXPECT_EQ(json::write(*props.as_object().find("command")), R"(["run"])");
  EXPECT_EQ(json::write(*props.as_object().find("image")), "[]");

  // A query, a credential or a second call change nothing.
  EXPECT_EQ(schema_get(s.port).body, first.body);
  EXPECT_EQ(schema_get(s.port, "/api/schema?fresh=1&x=%20").body, first.body);
  EXPECT_EQ(schema_get(s.port, "/api/schema", {{"x-rez-token", kToken}, {"x-rez-client", "ui"}}).body, first.body);
  EXPECT_EQ(s.call("GET", "/api/schema").body, first.body);
}

TEST(KivdSchema, AnsweredWhileTheStoreIsBlocked) {
  Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string expected = schema_get(s.port).body;
  // Without this, two requests that both failed would give equal empty bodies below.
  ASSERT_FALSE(expected.empty());

  Home h;
  fs::create_directories(h.root());
  // The database address names a port that was just found free, so the child's store has nothing
  // to connect to.
  const std::uint16_t down = free_port();
  const std::string url = "postgres://rez@127.0.0.1:" + std::to_string(down) + "/rez?sslmode=disable";
  // Port 0 leaves the choice to the system; the real port is read from the info the child writes
  // in its data folder.
  Child k(h, {"--data-dir", h.data().string(), "--port", "0", "--root", h.root().string()},
          {{"MACHINE_TOKEN", kToken}, {"DATABASE_URL", url}, {"REZ_SERVE_WHEN_BLOCKED", "1"}});
  auto info = wait_info(h.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();

  // The control for this test: a 200 from the schema route shows something only if the store
  // really is blocked. The token and client are sent so that the refusal is not about a missing
  // credential.
  const Answer refused = schema_get(port, "/api/projects", {{"x-rez-token", kToken}, {"x-rez-client", "ui"}});
  EXPECT_EQ(refused.status, 503u) << "the store is blocked";
  const Answer blocked = schema_get(port);
  EXPECT_EQ(blocked.status, 200u);
  // The two texts come from separate processes with separate homes, so equality also shows that
  // nothing of a run or its data gets into the document.
  EXPECT_EQ(blocked.body, expected);
  settle();
  k.signal(SIGINT);
  // A kivd that served while blocked must still end with code 0 on SIGINT.
  EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
}
