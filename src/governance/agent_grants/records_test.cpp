// The grant records as they are declared: each read and written back, and
// the message for a wrong member.
#include <gtest/gtest.h>

#include <string>

#include "base/json/record_fwd.hpp"

namespace {

std::string echo(std::string_view name, std::string_view text) {
  auto rec = rez::json::find_declared(name);
  if (!rec) return "(" + rec.error().message + ")";
  std::string out;
  return rec->echo(text, out) ? out : "! " + out;
}

TEST(AgentGrantRecords, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      // A mint may end after its tool sets; the standing order null is none.
      {"MintBody", R"(["a",["core"]])", R"({"agent":"a","toolsets":["core"],"projects":[],"ttlSecs":null,"standingOrder":null})"},
      {"MintBody", R"(["a"])", "! invalid length 1, expected struct MintBody with 5 elements at line 1 column 5"},
      {"MintBody", R"({"agent":"a","toolsets":[],"standingOrder":null,"ttlSecs":1.5})",
       "! ttlSecs: invalid type: floating point `1.5`, expected i64 at line 1 column 61"},
      // An approval has five keys; a note is no member of it.
      {"agent_grants::ApprovalBody", R"(["get","/api/x"])", R"({"method":"get","path":"/api/x","bodySha256":null,"ttlSecs":null,"action":null})"},
      {"agent_grants::ApprovalBody", R"({"method":"GET","path":"/api/x","note":"n","ttlSecs":5000})",
       R"({"method":"GET","path":"/api/x","bodySha256":null,"ttlSecs":5000,"action":null})"},
      {"agent_grants::ApprovalBody", R"(["GET"])", "! invalid length 1, expected struct ApprovalBody with 5 elements at line 1 column 7"},
      // A stored grant: six required keys, the ends written as null.
      {"AgentGrant", R"({"id":"g","agent":"a","toolsets":[],"projects":["*"],"tokenHash":"h","createdAt":-5})",
       R"({"id":"g","agent":"a","toolsets":[],"projects":["*"],"tokenHash":"h","createdAt":-5,"lastSeenAt":0,"expiresAt":null,"revokedAt":null})"},
      {"AgentGrant", R"({"id":"g","agent":"a","toolsets":[],"projects":[],"tokenHash":"h","createdAt":1.0})",
       "! createdAt: invalid type: floating point `1.0`, expected i64 at line 1 column 81"},
      {"AgentGrant", R"({"ID":"g","agent":"a","toolsets":[],"projects":[],"tokenHash":"h","createdAt":1})",
       "! missing field `id` at line 1 column 80"},
      // Further keys follow the named ones as they came; the grant is an object only.
      {"AgentGrant", R"({"pane":"p","id":"g","agent":"a","toolsets":[],"projects":[],"tokenHash":"h","createdAt":1,"expiresAt":null,"x":{"y":[]},"pane":"q"})",
       R"({"id":"g","agent":"a","toolsets":[],"projects":[],"tokenHash":"h","createdAt":1,"lastSeenAt":0,"expiresAt":null,"revokedAt":null,"pane":"q","x":{"y":[]}})"},
      {"AgentGrant", R"(["g","a",[],[],"h",1])", "! invalid type: sequence, expected struct AgentGrant at line 1 column 0"},
      // The route-toolsets document: its routes required, its other keys skipped.
      {"agent_grants::Doc", R"({"$comment":"c","routes":{},"unresolved":{}})", R"({"routes":{}})"},
      {"agent_grants::Doc", R"({"routes":{"GET /api/a":["x"],"POST /api/b":[],"GET /api/a":["y","z"]}})",
       R"({"routes":{"GET /api/a":["y","z"],"POST /api/b":[]}})"},
      {"agent_grants::Doc", "[]", "! invalid length 0, expected struct Doc with 1 element at line 1 column 2"},
      {"agent_grants::Doc", R"({"$comment":"c"})", "! missing field `routes` at line 1 column 16"},
      {"agent_grants::Doc", R"({"routes":{"GET /api/a":"x"}})", "! routes.GET /api/a: invalid type: string \"x\", expected a sequence at line 1 column 27"},
      {"GrantFile", "{}", R"({"grants":[]})"},
      {"GrantFile", "[]", R"({"grants":[]})"},
      {"GrantFile", R"({"grants":null})", "! grants: invalid type: null, expected a sequence at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(echo(c.name, c.in), c.out) << c.name << " " << c.in;
}

}  // namespace
