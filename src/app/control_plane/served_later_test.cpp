// Routes whose modules serve them later still decode the query records they
// declare: a query that does not decode is refused with the router's plain
// 400 before the route's 501, and one that decodes reaches the 501.
#include <gtest/gtest.h>

#include <string>

#include "app/control_plane/in_process.hpp"

using rez::control_plane::InProcess;

namespace {

// The loop joins this prefix to a case's refusal and compares the result with the whole body, so a
// changed word, a missing space or a trailing newline fails the test.
constexpr const char* kRefused = "Failed to deserialize query string: ";

}  // namespace

// Each route that gets an empty refusal shows that a decodable query passes through to the
// handler, while its refused queries show that decoding comes first. Checking one side alone would
// miss a route that answers 501 without looking at its query.
TEST(ServedLater, TheirQueryRecordsAreDecodedBeforeThe501) {
  InProcess plane;
  struct Case {
    const char* method;
    const char* target;
    // Must not be null, since the loop reads its first character to choose the branch. Two limits
    // show how close the texts are: -1 fails on its sign as an invalid digit, while
    // 18446744073709551616 is all digits but is 2^64, one past the largest unsigned 64-bit value,
    // and so is too large.
    const char* refusal;  // empty: decodes, and the route answers 501
  } cases[] = {
      {"GET", "/api/projects/p1/prd/export", "missing field `format`"},
      {"GET", "/api/projects/p1/prd/export?as=x&Format=md", "missing field `format`"},
      {"GET", "/api/projects/p1/prd/export?format=pdf", ""},
      {"GET", "/api/projects/p1/prd/export?format=", ""},
      {"GET", "/api/projects/p1/search?limit=ten", "invalid digit found in string"},
      {"GET", "/api/projects/p1/search?engine=Legacy&lens=x", ""},
      {"GET", "/api/projects/p1/search", ""},
      {"GET", "/api/projects/p1/narration?length=short&length=long", "duplicate field `length`"},
      {"GET", "/api/projects/p1/narration?length=medium", ""},
      {"GET", "/api/projects/p1/podcasts/brief?kind=a&kind=a", "duplicate field `kind`"},
      {"GET", "/api/projects/p1/podcasts/default-prompt?length=a&length=a", "duplicate field `length`"},
      {"GET", "/api/projects/p1/preview?app=web&app=web", "duplicate field `app`"},
      {"POST", "/api/projects/p1/preview/stop?app=web&app=api", "duplicate field `app`"},
      {"POST", "/api/projects/p1/preview/stop?app=web", ""},
      {"GET", "/api/ui-intel/search?domain=ux&domain=color", "duplicate field `domain`"},
      {"GET", "/api/ui-intel/search?limit=-1", "invalid digit found in string"},
      {"GET", "/api/ui-intel/search", ""},
      {"GET", "/api/ui-intel/pro-search?limit=18446744073709551616", "number too large to fit in target type"},
      {"GET", "/api/ui-intel/pro-search?q=a+b&stack=react", ""},
      {"DELETE", "/api/projects/p1/artifacts/a1?unlock=1&unlock=1", "duplicate field `unlock`"},
      {"DELETE", "/api/projects/p1/artifacts/a1?force=TRUE&unlock=on", ""},
      {"GET", "/api/projects/p1/attachments?ref=f&ref=f", "duplicate field `ref`"},
      {"GET", "/api/projects/p1/attachments?target=rec%3Aabc", ""},
      {"GET", "/api/projects/p1/comments?target=a&target=b", "duplicate field `target`"},
      {"GET", "/api/projects/p1/prompts?open=1", "provided string was not `true` or `false`"},
      {"GET", "/api/projects/p1/prompts?open=false", ""},
      {"GET", "/api/projects/p1/knowledge?tag=a&tag=a", "duplicate field `tag`"},
      {"GET", "/api/projects/p1/knowledge?q=x", ""},
  };
  // One plane answers all the cases in turn. The expectations don't stop the loop, so a single run
  // reports all the routes that differ, each named by its method and target.
  for (const auto& c : cases) {
    auto a = plane.call(c.method, c.target);
    if (*c.refusal) {
      EXPECT_EQ(a.status, 400u) << c.method << " " << c.target << ": " << a.body;
      // Compared whole rather than searched, which also pins the field name: `Format=md` must
      // still be answered as a missing `format`, and `target=a&target=b` as a duplicate even
      // though the values differ.
      EXPECT_EQ(a.body, std::string(kRefused) + c.refusal) << c.method << " " << c.target;
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.method << " " << c.target;
    } else {
      // The body is not compared here, just printed on failure, where a decoding refusal would
      // explain an unexpected 400.
      EXPECT_EQ(a.status, 501u) << c.method << " " << c.target << ": " << a.body;
    }
  }
}
