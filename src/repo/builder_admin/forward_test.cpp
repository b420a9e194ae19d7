// The builder's admin forward through the real control plane, signed in as
// a super-admin here; the identity service and the builder are one loopback
// stub that keeps what it was sent.
#include "repo/builder_admin/forward.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"

namespace rez::builder_admin {
namespace {

using testing::HttpStub;

// {"alg":"none"} . {"role":"super-admin","sub":"u1"} . sig
constexpr const char* kAdminJwt = "eyJhbGciOiJub25lIn0.eyJyb2xlIjoic3VwZXItYWRtaW4iLCJzdWIiOiJ1MSJ9.sig";

std::mutex g_mu;
HttpStub::Reply g_reply;

TEST(BuilderAdminForward, ChecksComeFirstThenTheBuildersAnswerAsItCame) {
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  HttpStub stub([](const HttpStub::Seen& s) {
    if (s.target == "/api/auth/token") return HttpStub::Reply{200, "application/json", std::string(R"({"token":")") + kAdminJwt + "\"}"};
    std::lock_guard lock(g_mu);
    return g_reply;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(stub.port());
  testing::ScopedEnv keychain("REZ_KEYCHAIN", "memory");
  testing::ScopedEnv identity("REZ_IDENTITY_URL", base);
  testing::ScopedEnv builder_url("REZ_BUILDER_URL", base);
  control_plane::InProcess plane;
  ASSERT_TRUE(cloud_auth::keyring_session_save("session-1"));
  cloud_auth::forget_role();
  auto to_builder = [&] {
    std::size_t n = 0;
    for (const auto& s : stub.seen()) n += s.target.starts_with("/api/admin/");
    return n;
  };

  // Refused here, in this order, before the builder is asked.
  const std::string big = "{\"a\":\"" + std::string(1048577, 'x') + "\"}";
  struct Refusal {
    const char* method;
    std::string target, body;
    unsigned status;
    std::string answer;
  } refusals[] = {
      {"COPY", "/api/builder/admin/users", "", 405, R"({"error":"only GET, POST, PUT, PATCH and DELETE are forwarded"})"},
      {"GET", "/api/builder/admin/users/1", "", 400,
       R"({"error":"only templates and git-artifacts are forwarded; 'users' is not"})"},
      {"GET", "/api/builder/admin/templates/../x", "", 400,
       R"({"error":"'templates/../x' is not a builder admin path"})"},
      {"DELETE", "/api/builder/admin/git-artifacts/namespaces/MossGate?x=%41", "", 403,
       R"({"error":"The 'mossgate' namespace holds our own repositories and is never deleted from here."})"},
      {"GET", "/api/builder/admin/templates?status=%41", "", 400,
       R"({"error":"the query holds a character the builder admin API does not take"})"},
      {"POST", "/api/builder/admin/templates/t1/refresh?q=a=b", big, 400,
       R"({"error":"the query holds a character the builder admin API does not take"})"},
      {"POST", "/api/builder/admin/templates/t1/refresh", big, 413, R"({"error":"the request body is over 1 MiB"})"},
      {"POST", "/api/builder/admin/templates/t1/refresh", "not json", 400, R"({"error":"the request body is not JSON"})"},
  };
  for (const auto& r : refusals) {
    auto a = plane.call(r.method, r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.target << " " << a.body;
    EXPECT_EQ(a.body, r.answer) << r.method << " " << r.target;
  }
  EXPECT_EQ(to_builder(), 0u);

  // Forwarded: the path and query as checked, the body, the account's token;
  // the envelope unwrapped, the builder's status and error unchanged.
  struct Forwarded {
    const char* method;
    std::string target, body;
    HttpStub::Reply reply;
    std::string seen;
    unsigned status;
    std::string answer;
  } forwarded[] = {
      {"GET", "/api/builder/admin/templates?status=all", "",
       {200, "application/json", R"({"success":true,"data":[{"id":"t1"}]})"},
       "GET /api/admin/templates?status=all ", 200, R"([{"id":"t1"}])"},
      {"POST", "/api/builder/admin/templates/t1/promote", R"({"branch":"main"})",
       {409, "application/json", R"({"success":false,"error":{"message":"already promoted"}})"},
       R"(POST /api/admin/templates/t1/promote {"branch":"main"})", 409, R"({"error":"already promoted"})"},
      {"GET", "/api/builder/admin/git-artifacts/namespaces/mossgate/repos", "",
       {200, "application/json", R"({"success":true,"data":{"repos":[]}})"},
       "GET /api/admin/git-artifacts/namespaces/mossgate/repos ", 200, R"({"repos":[]})"},
  };
  for (const auto& f : forwarded) {
    {
      std::lock_guard lock(g_mu);
      g_reply = f.reply;
    }
    auto a = plane.call(f.method, f.target, f.body);
    EXPECT_EQ(a.status, f.status) << f.target << " " << a.body;
    EXPECT_EQ(a.body, f.answer) << f.target;
    const auto last = stub.seen().back();
    EXPECT_EQ(last.method + " " + last.target + " " + last.body, f.seen);
    EXPECT_EQ(last.header("authorization"), std::string("Bearer ") + kAdminJwt);
    EXPECT_FALSE(last.has("x-rez-token"));
  }
  EXPECT_EQ(to_builder(), 3u);
  cloud_auth::forget_sign_in();
  cloud_auth::forget_role();
}

}  // namespace
}  // namespace rez::builder_admin
