// The hosted builder's base address, the addresses it refuses, and one
// request against a real loopback server: the bearer, the body and the
// envelope unwrapped.
#include "repo/builder/builder.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"

namespace {

namespace b = rez::builder;
using rez::testing::HttpStub;
using rez::testing::ScopedEnv;

// Blank covers both the empty string and one of spaces only. The double slash case needs the
// stripping to loop, and the last case shows that a path inside the address is kept.
TEST(Builder, TheBaseAddressDropsTrailingSlashesAndFallsBackWhenBlank) {
  struct Case {
    std::optional<std::string> set;
    std::string base;
  } cases[] = {
      {std::nullopt, std::string(b::kBuiltinBuilderUrl)},
      {"", std::string(b::kBuiltinBuilderUrl)},
      {"   ", std::string(b::kBuiltinBuilderUrl)},
      {"http://127.0.0.1:5/", "http://127.0.0.1:5"},
      {"https://b.example//", "https://b.example"},
      {"https://b.example/base", "https://b.example/base"},
  };
  for (const auto& c : cases) {
    // Set anew in each turn; base_url reads the variable on every call, so no cached address
    // carries over from the case before.
    ScopedEnv e("REZ_BUILDER_URL", c.set);
    EXPECT_EQ(b::base_url(), c.base) << (c.set ? *c.set : "(unset)");
  }
}

TEST(Builder, PlainHttpElsewhereAndStrangeMethodsAreRefusedBeforeAnyCall) {
  HttpStub stub([](const HttpStub::Seen&) { return HttpStub::Reply{}; });
  struct Case {
    std::string base, method, error_has;
  } cases[] = {
      {"http://example.com", "GET", "must be https (or http on this machine)"},
      {"http://127.0.0.1.example.com", "GET", "must be https (or http on this machine)"},
      {"http://127.0.0.1@example.com", "GET", "must be https (or http on this machine)"},
      {"ftp://127.0.0.1", "GET", "must be https (or http on this machine)"},
      {"not an address", "GET", "is not an address"},
      {"http://127.0.0.1:" + std::to_string(stub.port()), "TRACE", "bad HTTP method 'TRACE'"},
  };
  for (const auto& c : cases) {
    ScopedEnv e("REZ_BUILDER_URL", c.base);
    auto r = b::request_as("jwt-secret", c.method, "/api/x", std::nullopt);
    ASSERT_FALSE(r) << c.base;
    EXPECT_NE(r.error().message.find(c.error_has), std::string::npos) << c.base << ": " << r.error().message;
    // The error text may reach logs or a screen, so it must not carry the bearer.
    EXPECT_EQ(r.error().message.find("jwt-secret"), std::string::npos);
    // This test installs no identity source, so getting the same error here, and not the
    // signed-out one, shows that request checks method and address before it asks who is signed
    // in.
    auto plain = b::request(c.method, "/api/x", std::nullopt);
    ASSERT_FALSE(plain) << c.base;
    EXPECT_NE(plain.error().message.find(c.error_has), std::string::npos) << c.base << ": " << plain.error().message;
  }
  // Only the TRACE case points at the stub, so this shows that a refused method stops before
  // anything is sent.
  EXPECT_TRUE(stub.seen().empty());
}

// The cases take the branches of the answer handling in turn: data taken out, error message taken
// out, an object without `success` left alone, unparsable text kept as a string, and nothing at
// all read as null.
TEST(Builder, ARequestCarriesTheBearerAndItsAnswerIsUnwrapped) {
  struct Case {
    const char* what;
    int status;
    std::string body, content_type;
    long want_status;
    std::string want_body;
  } cases[] = {
      {"a success envelope", 200, R"({"success":true,"data":{"x":1}})", "application/json", 200, R"({"x":1})"},
      {"a refusal envelope", 404, R"({"success":false,"error":{"message":"gone"}})", "application/json", 404,
       R"({"error":"gone"})"},
      {"a plain object", 201, R"({"id":"w1"})", "application/json", 201, R"({"id":"w1"})"},
      {"a body that is not JSON", 500, "oops", "text/plain", 500, R"("oops")"},
      {"an empty body", 204, "", "application/json", 204, "null"},
  };
  for (const auto& c : cases) {
    // A fresh stub for each case keeps the count of seen requests at one. The handler holds c by
    // reference, which is fine as the stub ends within the same turn of the loop.
    HttpStub stub([&](const HttpStub::Seen&) {
      HttpStub::Reply r;
      r.status = c.status;
      r.body = c.body;
      r.content_type = c.content_type;
      return r;
    });
    // The trailing slash is deliberate: were it not dropped, the target seen below would begin
    // with "//api".
    ScopedEnv e("REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(stub.port()) + "/");
    auto got = b::request_as("jwt-1", "POST", "/api/zevireru/history/commits",
                             *rez::json::parse(R"({"projectId":"hp1"})"));
    // Holds for the 404 and 500 cases too, since an HTTP error status is an answer and not a
    // failed Result.
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(got->status, c.want_status) << c.what;
    EXPECT_EQ(rez::json::write(got->body), c.want_body) << c.what;
    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/zevireru/history/commits");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer jwt-1");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"projectId":"hp1"})");
  }
  // A GET sends no body and no content type.
  HttpStub stub([](const HttpStub::Seen&) { return HttpStub::Reply{}; });
  ScopedEnv e("REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(stub.port()));
  ASSERT_TRUE(b::request_as("jwt-1", "GET", "/api/zevireru/projects/hp1/workflows", std::nullopt));
  ASSERT_EQ(stub.seen().size(), 1u);
  EXPECT_FALSE(stub.seen()[0].has("content-type"));
  EXPECT_TRUE(stub.seen()[0].body.empty());
}

TEST(Builder, ABuilderThatIsNotThereIsSaidWithoutTheToken) {
  // The stub lives only in the inner block, long enough to learn a port number that was just free.
  // Once it is gone the test counts on nothing listening there, so the connection fails.
  std::uint16_t port = 0;
  {
    HttpStub gone([](const HttpStub::Seen&) { return HttpStub::Reply{}; });
    port = gone.port();
  }
  ScopedEnv e("REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(port));
  auto r = b::request_as("jwt-secret", "GET", "/api/x", std::nullopt);
  ASSERT_FALSE(r);
  // Only the fixed start is compared, as the reason after the colon comes from the HTTP client and
  // can differ between systems.
  EXPECT_TRUE(r.error().message.starts_with("could not reach the builder: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find("jwt-secret"), std::string::npos);
}

}  // namespace
