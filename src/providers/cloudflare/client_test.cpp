// The client against the real stand-in for Cloudflare's API on loopback:
// the API base check, the envelope and Cloudflare's refusals as answers,
// the token kept out of every answer, and the D1 list cache per account
// and token.
#include "providers/cloudflare/client.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"
#include "providers/cloudflare/r2.hpp"
#include "providers/cloudflare/worker_source.hpp"

namespace rez::cloudflare {
namespace {

// Writes the refusal's body as JSON text, so a test can compare whole answers, member order
// included, or search them for a leaked token.
std::string body_of(const ErrorAnswer& e) { return json::write(json::Value(e.body)); }

TEST(CloudflareApiBase, OnlyHttpsOrThisMachine) {
  struct Case {
    const char* base;
    const char* want;  // the checked base, or "!" and a part of the refusal
  };
  const Case cases[] = {
      {"https://api.cloudflare.com/client/v4/", "https://api.cloudflare.com/client/v4"},
      {" http://127.0.0.1:8787// ", "http://127.0.0.1:8787"},
      {"http://localhost/v4", "http://localhost/v4"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://example.com/v4", "!plain http to another machine"},
      {"http://127.0.0.1.evil.example/", "!plain http to another machine"},
      {"http://user@10.0.0.1/", "!plain http to another machine"},
      {"ftp://127.0.0.1/", "!is not an https address"},
      {"https://", "!names no host"},
  };
  for (const auto& c : cases) {
    auto got = check_api_base(c.base);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.base;
      // want + 1 skips the "!" mark, leaving the part of the sentence to look for.
      EXPECT_NE(got.error().message.find(c.want + 1), std::string::npos) << got.error().message;
    } else {
      ASSERT_TRUE(got) << c.base << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The first name is unset so that a value from the developer's own shell cannot hide the alias
  // under test.
  testing::ScopedEnv base("REZ_CLOUDFLARE_API_BASE", std::nullopt);
  testing::ScopedEnv alias("ZER_IR_UDA_RAZA", "http://127.0.0.1:1");
  EXPECT_EQ(api_base().value(), "http://127.0.0.1:1") << "the alias counts";
  // With both names set the alias still holds a good address, so a refusal here shows that a bad
  // first name does not fall through to it.
  testing::ScopedEnv both("REZ_CLOUDFLARE_API_BASE", "http://evil.example");
  EXPECT_FALSE(api_base()) << "the first name wins, and is checked";
}

TEST(CloudflareApiError, FirstErrorElseTheStatus) {
  struct Case {
    const char* body;
    long status;
    const char* code;
    const char* message;
  };
  // The code is the JSON text of the envelope's code: the number 10000 becomes 10000, while the
  // string x1 keeps its quotes. An error object with an empty message keeps it empty. An empty
  // list, an entry that is no object, or a body that is no JSON falls back to the HTTP status and
  // the general sentence.
  const Case cases[] = {
      {R"J({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})J", 200, "10000",
       "Authentication error"},
      {R"J({"errors":[{"code":"x1","message":""}]})J", 400, "\"x1\"", ""},
      {R"J({"errors":[]})J", 403, "403", "Cloudflare request failed"},
      {R"J({"errors":[7]})J", 500, "500", "Cloudflare request failed"},
      {"<html>bad gateway</html>", 521, "521", "Cloudflare request failed"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.body);
    // A body that does not parse is passed on as a null value, the same way the R2 calls do it.
    auto e = api_error(parsed ? *parsed : json::Value(), c.status);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
  // Values are percent-encoded, so a space becomes %20 and a slash %2F, while ~ stays as it is.
  // With no pairs not even the question mark is added.
  EXPECT_EQ(with_query("u", {{"account.id", "a b/c"}, {"x", "~"}}), "u?account.id=a%20b%2Fc&x=~");
  EXPECT_EQ(with_query("u", {}), "u");
  EXPECT_EQ(segment("a/b", "bucket").value(), "a%2Fb");
  // These three would change which address is called, since an empty or dot segment can resolve to
  // another path. They are refused as the caller's mistake, 400, before a request is made.
  for (const char* bad : {"", ".", ".."}) {
    auto s = segment(bad, "bucket");
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().status, 400);
  }
}

TEST(CloudflareClient, EnvelopeRefusalAndUnreachable) {
  cloudflare_stub::Stub stub;
  ASSERT_NE(stub.port(), 0);
  // The added slash checks that the base is trimmed before paths are joined to it; otherwise the
  // logged paths below would not match.
  testing::ScopedEnv base("REZ_CLOUDFLARE_API_BASE", stub.base() + "/");
  const Credentials cred{"secret-token-1", "acct1", "env"};
  auto c = Client::make(cred);
  ASSERT_TRUE(c);
  auto zones = account_zones(*c);
  ASSERT_TRUE(zones) << body_of(zones.error());
  EXPECT_EQ(json::write(*zones), R"J([{"id":"z1","name":"example.com"},{"id":"z2"}])J");
  auto sub = account_subdomain(*c);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->value_or("-"), "acme");
  // Exactly two requests are expected, in call order: one for the zones, filtered by account in
  // the query, and one for the subdomain, with the account in the path.
  auto seen = stub.log();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].find("path")->as_string(), "/zones");
  EXPECT_EQ(seen[0].find("query")->as_string(), "account.id=acct1");
  EXPECT_EQ(seen[1].find("path")->as_string(), "/accounts/acct1/workers/subdomain");
  for (const auto& s : seen) EXPECT_EQ(s.find("headers")->find("authorization")->as_string(), "Bearer secret-token-1");

  // From here until accept() the stub answers with this error envelope. The client turns it into
  // its own 502, with Cloudflare's message as the error and the code as text.
  stub.refuse(R"J([{"code":10000,"message":"Authentication error"}])J");
  auto refused = r2_buckets(*c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 502);
  EXPECT_EQ(body_of(refused.error()), R"J({"error":"Authentication error","code":"10000"})J");
  stub.accept();

  // A D1 statement's failure arrives as Cloudflare's refusal.
  stub.database("db1", "main", "create table t(id integer primary key, name text); insert into t(name) values('a');");
  // The first inserted row gets id 1 from SQLite, so binding the number 1 to the placeholder finds
  // the row named a.
  auto rows = d1_query(*c, "db1", "select name from t where id = ?", json::Array{json::Value(1)});
  ASSERT_TRUE(rows) << body_of(rows.error());
  EXPECT_EQ(json::write(json::Value(d1_first_rows(*rows))), R"J([{"name":"a"}])J");
  auto bad = d1_query(*c, "db1", "select nope from t", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(body_of(bad.error()).find("no such column: nope"), std::string::npos) << body_of(bad.error());

  // The variable is set before the second client is made, so that client takes the new base. The
  // test counts on nothing listening at that port.
  testing::ScopedEnv gone("REZ_CLOUDFLARE_API_BASE", "http://127.0.0.1:9");
  auto far = Client::make(cred);
  ASSERT_TRUE(far);
  auto unreachable = worker_scripts(*far);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().status, 502);
  EXPECT_TRUE(body_of(unreachable.error()).starts_with(R"J({"error":"could not reach Cloudflare: )J"))
      << body_of(unreachable.error());
  // Three kinds of failure are searched for the token: a refusal by the envelope, a failed
  // statement and a failed connection.
  for (const auto* e : {&refused.error(), &bad.error(), &unreachable.error()})
    EXPECT_EQ(body_of(*e).find("secret-token-1"), std::string::npos);

  // A token short enough to stand in the transport's sentence (and in the
  // mark that hides it) is hidden there too, and the answer still comes.
  for (const char* token : {"t", "o", "Clo"}) {
    // The letters t and o also occur in the mark [token] itself, and Clo in the fixed opening of
    // the sentence, so hiding them must spoil neither.
    auto short_token = Client::make(Credentials{token, "acct1", "env"});
    ASSERT_TRUE(short_token);
    auto hidden = worker_scripts(*short_token);
    ASSERT_FALSE(hidden) << token;
    // The opening must arrive unchanged although it contains each of these tokens; only the
    // transport's text after it is searched.
    const std::string error = hidden.error().body.find("error")->as_string();
    constexpr std::string_view kPrefix = "could not reach Cloudflare: ";
    ASSERT_TRUE(error.starts_with(kPrefix)) << token << ": " << error;
    std::string rest = error.substr(kPrefix.size());
    // The marks are taken out first, 7 characters each, because the t and o inside them would
    // otherwise count as a leak.
    for (auto at = rest.find("[token]"); at != std::string::npos; at = rest.find("[token]")) rest.erase(at, 7);
    EXPECT_EQ(rest.find(token), std::string::npos) << token << ": " << error;
  }
}

// The cache clock is set by hand, so the test steps through the thirty seconds without waiting.
// The stub's request log shows whether a call was served from the cache or went out.
TEST(CloudflareClient, D1ListKeptThirtySecondsPerAccountAndToken) {
  cloudflare_stub::Stub stub;
  testing::ScopedEnv base("REZ_CLOUDFLARE_API_BASE", stub.base());
  stub.database("db1", "main", "create table t(a);");
  const auto t0 = std::chrono::steady_clock::now();
  set_cache_clock_for_test(t0);
  // Counts only requests for the database list of acct1, each matching log entry adding one.
  auto listings = [&] {
    int n = 0;
    for (const auto& s : stub.log()) n += s.find("path")->as_string() == "/accounts/acct1/d1/database";
    return n;
  };
  // Both share the account and differ only in the token, so a key made from the account alone
  // would fail below.
  const Credentials one{"token-one", "acct1"}, two{"token-two", "acct1"};
  auto first = d1_databases_cached(one);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  set_cache_clock_for_test(t0 + std::chrono::seconds(29));
  ASSERT_TRUE(d1_databases_cached(one));
  EXPECT_EQ(listings(), 1) << "29 s later the list is kept";
  ASSERT_TRUE(d1_databases_cached(two));
  EXPECT_EQ(listings(), 2) << "another token is not served the kept list";
  // The second token's list was filled at 29 s, so at 59 s it is exactly 30 s old. That age
  // already counts as expired.
  set_cache_clock_for_test(t0 + std::chrono::seconds(59));
  ASSERT_TRUE(d1_databases_cached(two));
  EXPECT_EQ(listings(), 3) << "30 s after its fill the list is asked again";
  EXPECT_NE(cache_key(one), cache_key(two));
  // The key must tell the tokens apart without holding the token's text.
  EXPECT_EQ(cache_key(one).find("token-one"), std::string::npos);
  // Gives the cache its real clock back, so later tests in this process do not run on the frozen
  // time.
  set_cache_clock_for_test(std::nullopt);
}

// Six threads compete for the places, and the highest number seen running at once must be exactly
// two: more breaks the limit, and one would mean that transfers never overlap.
TEST(CloudflareTransfers, AtMostTwoAtOnce) {
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      TransferSlot slot;
      const int now = TransferSlot::running();
      // Raises the maximum without a lock. A failed exchange loads the current maximum into seen,
      // and the loop ends once that is no smaller than now.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Holding the place for a while makes the threads overlap, so that the maximum can reach
      // two.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(TransferSlot::running(), 0);
}

TEST(CloudflareWorkerSource, MultipartSplitAndModuleSummary) {
  // The boundary is read bare or quoted. Quotes are removed, a space inside them stays, and
  // parameters after it are ignored.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc").value_or("-"), "abc");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"a b\"; x=1").value_or("-"), "a b");
  EXPECT_FALSE(multipart_boundary("application/json"));
  // Text before the first boundary and after the closing one is to be ignored, and the part
  // without a blank line has no end to its headers, so it is dropped. Of the four parts, three
  // remain.
  const std::string body =
      "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"main.js\"\r\nContent-Type: text/javascript\r\n\r\n"
      "one\r\n--B\r\nContent-Disposition: form-data; name=\"n\"; filename=\"bin.wasm\"\r\nContent-Type: "
      "application/wasm\r\n\r\nxx\r\n--B\r\nno blank line here\r\n--B\r\nContent-Disposition: form-data; "
      "name=\"bad.json\"\r\nContent-Type: application/json\r\n\r\n\xff\r\n--B--\r\nepilogue";
  auto parts = parse_multipart(body, "B");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].name, "bin.wasm") << "filename wins over name";
  // Sizes count bytes: one is 3, xx is 2 and the lone byte 0xff is 1. That byte is not valid
  // UTF-8, so bad.json is listed without text, as the wasm module is.
  EXPECT_EQ(json::write(summarize_modules(parts)),
            R"J({"modules":[{"name":"main.js","contentType":"text/javascript","size":3,"text":"one"},)J"
            R"J({"name":"bin.wasm","contentType":"application/wasm","size":2},)J"
            R"J({"name":"bad.json","contentType":"application/json","size":1}],"truncated":true})J");
}

// Seventy different names go into 64 places, so the six oldest, ns0 to ns5, are pushed out while
// ns69 stays.
TEST(CloudflareWorkerSource, TheCacheKeepsTheSixtyFourLastUsed) {
  cloudflare_stub::Stub stub;
  testing::ScopedEnv base("REZ_CLOUDFLARE_API_BASE", stub.base());
  testing::ScopedEnv token("CLOUDFLARE_API_TOKEN", "t");
  testing::ScopedEnv account("CLOUDFLARE_ACCOUNT_ID", "acct1");
  // Counts the requests the stub has seen; an unchanged count means that the cache answered.
  auto fetches = [&] { return stub.log().size(); };
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(worker_source("api", "ns" + std::to_string(i)));
  EXPECT_EQ(worker_source_cache_size(), 64u);
  const auto before = fetches();
  ASSERT_TRUE(worker_source("api", "ns69"));
  EXPECT_EQ(fetches(), before) << "a recent one is kept";
  // ns0 has to be fetched again and takes the place of another entry, so the size stays at 64.
  ASSERT_TRUE(worker_source("api", "ns0"));
  EXPECT_EQ(fetches(), before + 1) << "the least recently used went first";
  EXPECT_EQ(worker_source_cache_size(), 64u);
}

}  // namespace
}  // namespace rez::cloudflare
