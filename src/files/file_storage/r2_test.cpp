// R2 through its S3 interface: the signature against vectors worked out
// apart from this code, the endpoint and bucket rules, and the check and
// the object store against the loopback S3 stand-in, which checks every
// signature itself.
#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "files/file_storage/r2.hpp"
#include "files/file_storage/s3_stand_in.hpp"

namespace r2 = rez::r2;
namespace fst = rez::file_storage;
using rez::testing::ScopedEnv;

namespace {

r2::R2Config r2_config(const std::string& bucket = "b1", const std::string& secret = "SK") {
  return r2::R2Config{"acc1", bucket, "AK", secret};
}

// Matches whole entries, so "GET /" finds only a request for the account root (the bucket
// listing), not "GET /bkt/...".
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(R2Signing, SignaturesMatchVectorsWorkedOutApart) {
  // The inputs are filled by position: method, host, canonical path, query, payload hash, key id,
  // secret, time. Reordering the fields of SigningInput would still compile here, as all but the
  // last are strings. 1798859045 is 2027-01-02 03:04:05 UTC, which gives the amz_date and the date
  // in the credential scope expected below.
  struct Case {
    r2::SigningInput in;
    std::string signature;
  } cases[] = {
      {{"GET", "acc1.r2.cloudflarestorage.com", "/", "", r2::sha256_hex(""), "AK", "SK", 1798859045},
       "6df5d5b9dd075e0906e2a70fe3bb4d7015d0ddfe4cfc28c43f4af2f478fb8772"},
      // Blanks around the keys change nothing.
      {{"GET", "acc1.r2.cloudflarestorage.com", "/", "", r2::sha256_hex(""), "  AK ", " SK\t", 1798859045},
       "6df5d5b9dd075e0906e2a70fe3bb4d7015d0ddfe4cfc28c43f4af2f478fb8772"},
      {{"PUT", "127.0.0.1:9000", "/b1/projects/p/f%201", "partNumber=1&uploadId=abc", r2::sha256_hex("hello"), "AK",
        "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", 1798859045},
       "1170e46a34a284c4b7ea63d5f17c45d66936bd5529ff8042af1d7b3fb33f0b82"},
  };
  for (const auto& c : cases) {
    const auto s = r2::sign(c.in);
    EXPECT_EQ(s.signature, c.signature);
    EXPECT_EQ(s.amz_date, "20270102T030405Z");
    // The key id stands here without blanks even for the case that passes "  AK ", so trimming
    // must happen before the credential is written out, as well as before the secret becomes key
    // material.
    EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=AK/20270102/auto/s3/aws4_request, "
                               "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + c.signature);
  }
  EXPECT_EQ(r2::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(r2::sha256_hex("hello"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // A clock before 1970 counts as 1970-01-01.
  EXPECT_EQ(r2::sign({"GET", "h", "/", "", r2::sha256_hex(""), "AK", "SK", -5}).date, "19700101");
  // With keep_slash the '/' stays a path separator, and '~' is unreserved; the space becomes %20,
  // not '+'. The accented letter is two UTF-8 bytes, C3 and A9, each escaped on its own with
  // upper-case hex digits.
  EXPECT_EQ(r2::uri_encode("a b/c~é", true), "a%20b/c~%C3%A9");
  EXPECT_EQ(r2::uri_encode("a/b", false), "a%2Fb");
}

TEST(R2Signing, TheEndpointAndBucketNameRules) {
  struct Case {
    std::optional<std::string> given;
    std::string endpoint;
  } cases[] = {
      {std::nullopt, "https://acc1.r2.cloudflarestorage.com"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://127.0.0.1:9000", "https://acc1.r2.cloudflarestorage.com"},
      {"http://example.com", "https://acc1.r2.cloudflarestorage.com"},
      {"http://127.0.0.1.evil.example", "https://acc1.r2.cloudflarestorage.com"},
      {"http://user@127.0.0.1:9", "https://acc1.r2.cloudflarestorage.com"},
  };
  for (const auto& c : cases) {
    // The variable changes between passes within one process, so endpoint() has to read it on each
    // call; a value cached from the first pass would fail the later ones.
    ScopedEnv e("REZ_R2_ENDPOINT", c.given);
    EXPECT_EQ(r2::endpoint(" acc1 "), c.endpoint) << c.given.value_or("unset");
  }
  struct Name {
    std::string name;
    bool ok;
  } names[] = {{"b1", true}, {"", false}, {"abc", true}, {std::string(63, 'a'), true}, {std::string(64, 'a'), false},
               {"B_1", false},  {"my-bucket-2", true}, {"a/b", false}, {"a b", false}, {"..a", false}};
  for (const auto& n : names) {
    auto r = r2::check_bucket_name(n.name);
    EXPECT_EQ(r.has_value(), n.ok) << n.name;
    // error() is read only on a failed result, since a success holds no error.
    if (!r)
      EXPECT_EQ(r.error().message,
                "'" + n.name + "' is not an R2 bucket name: 3 to 63 lowercase letters, digits and '-'");
  }
  // Opening refuses blank values, an address for the account id and a bad
  // bucket name before any request.
  struct Open {
    // Filled in the order account id, bucket, key id, secret. A value of only blanks counts as
    // missing, and the errors are compared by their beginning, so the rest of a sentence may
    // change freely.
    r2::R2Config c;
    std::string error;
  } opens[] = {
      {{" ", "b1x", "AK", "SK"}, "account id is required"},
      {{"acc1", "", "AK", "SK"}, "bucket is required"},
      {{"acc1", "b1x", "", "SK"}, "access key id is required"},
      {{"acc1", "b1x", "AK", " "}, "secret access key is required"},
      {{"https://acc1.r2.cloudflarestorage.com", "b1x", "AK", "SK"}, "the account id is just the id"},
      {{"acc1", "B_1", "AK", "SK"}, "'B_1' is not an R2 bucket name"},
  };
  for (const auto& o : opens) {
    auto r = r2::open_r2(o.c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(o.error)) << r.error().message;
  }
}

TEST(R2OnStandIn, ANewBucketIsMadeAndTheProbeWrittenReadAndDeleted) {
  rez::s3_stand_in::StandIn s3("SK");
  ASSERT_NE(s3.port(), 0);
  ScopedEnv e("REZ_R2_ENDPOINT", s3.base());
  // The bucket does not exist yet, so the answer joins create_bucket's text and check's sentence
  // with a dash. When the bucket was already there, only check's sentence is returned.
  auto r = r2::check_r2_storage(r2_config("bkt"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "created 'bkt' — bkt at " + s3.base() + " — read and write both work");
  // The client runs in this process, so getpid() here gives the same probe key that the check
  // wrote.
  const std::string probe = "/bkt/projects/_rez_check/" + std::to_string(::getpid());
  // The order matters: the bucket comes before the first object, the read follows the write, and
  // the delete comes last so that no probe object stays behind.
  EXPECT_EQ(s3.asked(), (std::vector<std::string>{"PUT /bkt", "PUT " + probe, "GET " + probe, "DELETE " + probe}));
  for (const auto& v : s3.log()) {
    EXPECT_TRUE(v.find("signed")->as_bool());
    EXPECT_TRUE(v.find("authorization")->as_string().starts_with("AWS4-HMAC-SHA256 Credential=AK/"));
  }
  // Again: the bucket is there, and the check's sentence stands alone.
  auto again = r2::check_r2_storage(r2_config("bkt"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "bkt at " + s3.base() + " — read and write both work");
  // A bad bucket name: refused before any request.
  s3.clear_log();
  auto bad = r2::check_r2_storage(r2_config("B_1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().text, "'B_1' is not an R2 bucket name: 3 to 63 lowercase letters, digits and '-'");
  EXPECT_TRUE(s3.asked().empty());
}

TEST(R2OnStandIn, ARefusedWriteIsToldApartByTheBucketListing) {
  rez::s3_stand_in::StandIn s3("SK", {"b1", "other"});
  ScopedEnv e("REZ_R2_ENDPOINT", s3.base());
  // With this switch on, writes get a 401 while the listing still works. The explanation is
  // therefore chosen by whether the bucket's name appears in the listing.
  s3.set("deny_writes", true);
  // The bucket is listed: the token cannot write.
  auto listed = r2::check_r2_storage(r2_config("b1"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().status, 400);
  EXPECT_TRUE(listed.error().text.starts_with(
      "Your credentials are valid and 'b1' exists, but this token cannot write to it. Check the token has Object Read "
      "*and* Write, and that 'b1' is inside its scope.\n\nR2 said: HTTP 401: Unauthorized"))
      << listed.error().text;
  // Not listed, and making it refused too.
  s3.set("deny_create", true);
  // Writes are still denied here. The failed creation does not end the check: the write is tried
  // as well, and the creation error is added at the end of the explanation.
  auto missing = r2::check_r2_storage(r2_config("nob"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "Your credentials are valid — but there is no bucket called 'nob' in this account.\n\nBuckets that do "
            "exist: b1, other\n\nThis token cannot create one either, so make 'nob' in the Cloudflare dashboard (R2 → "
            "Create bucket), or use one of the names above.\n\nCreating the bucket also failed: could not create 'nob' "
            "— HTTP 403: Access Denied");
  // The listing refused as well.
  s3.set("deny_create", false);
  s3.set("deny_list", true);
  // Creation is allowed again but neither writing nor listing is, so nothing shows whether 'b1'
  // exists. The answer says so and closes with the general explanation of the 401.
  auto both = r2::check_r2_storage(r2_config("b1"));
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().text.starts_with("R2 refused the write, and refused to list the account's buckets too"));
  EXPECT_NE(both.error().text.find("create the bucket 'b1' in the Cloudflare dashboard"), std::string::npos);
  EXPECT_TRUE(both.error().text.ends_with(fst::explain_error("HTTP 401: Unauthorized"))) << both.error().text;
  // A wrong secret: the stand-in answers 403, which is explained without a listing.
  s3.set("deny_writes", false);
  s3.set("deny_list", false);
  // The earlier checks asked for the listing, so the log must be emptied for the "GET /" test
  // below to speak of this check alone.
  s3.clear_log();
  auto wrong = r2::check_r2_storage(r2_config("b1", "not-the-secret"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text.starts_with("could not write to storage: HTTP 403: The request signature"))
      << wrong.error().text;
  EXPECT_NE(wrong.error().text.find("R2 returns 403 when the credentials are valid"), std::string::npos);
  EXPECT_FALSE(contains(s3.asked(), "GET /"));
}

TEST(R2OnStandIn, TheBucketAsTheFileStorage) {
  rez::s3_stand_in::StandIn s3("SK", {"b1"});
  ScopedEnv e("REZ_R2_ENDPOINT", s3.base());
  auto s = r2::open_r2(r2_config("b1"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->is_r2);
  // 20 MiB in 1 MiB chunks: a multipart upload with parts of at least 8 MiB.
  std::string bytes(20u << 20, '\0');
  // The pattern makes a shifted read visible: offsets 10 to 14 hold the values 10 to 14, as 10 *
  // 131 >> 7 is 10 and 14 * 131 >> 7 is 14.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  std::size_t at = 0;
  // The source is called until it returns nullopt, which ends the stream; here that is after 20
  // chunks. A chunk is wrapped in a Result so that a source can also report a failure.
  auto total = fst::put_stream(*s, "projects/p/big", [&]() -> std::optional<rez::Result<std::string>> {
    if (at >= bytes.size()) return std::nullopt;
    std::string chunk = bytes.substr(at, 1u << 20);
    // The offset moves on before the chunk is moved into the result, because a moved-from string
    // no longer has a dependable size.
    at += chunk.size();
    return rez::Result<std::string>(std::move(chunk));
  });
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(*total, bytes.size());
  std::vector<std::string> kinds;
  std::vector<std::uint64_t> parts;
  for (const auto& v : s3.log()) {
    const std::string q = v.find("query")->as_string();
    const std::string m = v.find("method")->as_string();
    // The query tells the multipart steps apart: "uploads=" opens one. Queries are sorted, so a
    // part carries partNumber before uploadId and needs a search, while the completing POST begins
    // with uploadId.
    if (m == "POST" && q == "uploads=") kinds.push_back("open");
    if (m == "PUT" && q.find("uploadId=") != std::string::npos) {
      kinds.push_back("part");
      parts.push_back(rez::json::u64_member(v, "bytes"));
    }
    if (m == "POST" && q.starts_with("uploadId=")) kinds.push_back("complete");
  }
  // Two parts of 8 MiB as the buffer reached it, then the last 4 MiB.
  EXPECT_EQ(kinds, (std::vector<std::string>{"open", "part", "part", "part", "complete"}));
  EXPECT_EQ(parts, (std::vector<std::uint64_t>{8u << 20, 8u << 20, 4u << 20}));
  auto back = s->store->get("projects/p/big");
  ASSERT_TRUE(back);
  // Compared as a bool, so a mismatch does not print two 20 MiB strings.
  EXPECT_TRUE(*back == bytes);
  auto slice = s->store->get_range("projects/p/big", 10, 5);
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->bytes, bytes.substr(10, 5));
  EXPECT_EQ(slice->total, bytes.size());
  // An offset equal to the size is no error: the read succeeds with no bytes and still reports the
  // total, so a caller reading piece by piece can stop there.
  auto past = s->store->get_range("projects/p/big", bytes.size(), 5);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->bytes, "");
  EXPECT_EQ(past->total, bytes.size());
  auto missing = s->store->get("projects/p/none");
  ASSERT_FALSE(missing);
  // The missing flag lets a caller tell an absent object from a failed request without reading the
  // message.
  EXPECT_TRUE(missing.error().missing);
  EXPECT_TRUE(s->store->remove("projects/p/big"));
  // Removing an object that is already gone succeeds as well, so a delete can be repeated.
  EXPECT_TRUE(s->store->remove("projects/p/big"));
  EXPECT_FALSE(s->store->get("projects/p/big"));
}

TEST(R2OnStandIn, AnUnreachableEndpointIsSaidSo) {
  // A loopback address passes the override rule, so the request goes to port 1, where normally
  // nothing listens, and not to the real service.
  ScopedEnv e("REZ_R2_ENDPOINT", "http://127.0.0.1:1");
  auto names = r2::list_buckets(r2_config());
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().message.starts_with("could not reach R2: ")) << names.error().message;
  // The endpoint is still unreachable, yet the error names the method, so the method is checked
  // before a connection is tried.
  auto r = r2::request(r2_config(), r2::Request{"PATCH"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid HTTP method");
}
