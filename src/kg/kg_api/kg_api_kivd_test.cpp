// The knowledge-graph settings routes on the real kivd.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace {

using rez::kivd_fixture::Served;

// The steps depend on their order: the defaults are read as a baseline, the refused patches must
// leave that baseline as it was, and only then is a valid patch sent.
TEST(KgSettingsKivd, DefaultsRefusalsAndAPatchThatSticks) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  auto got = s.call("GET", "/api/kg/settings");
  ASSERT_EQ(got.status, 200u) << got.body;
  // The whole body is compared, so key order and each default count; adding a setting means
  // changing this text.
  EXPECT_EQ(got.body,
            "{\"model\":\"bge-small-en-v1.5\",\"autoIndex\":true,\"watch\":true,\"embed\":true,\"remote\":null,"
            "\"sourcesDisabled\":[],\"razud\":{\"enabled\":true,\"fileCap\":5000,\"deepProvider\":\"anthropic\","
            "\"deepModel\":\"claude-haiku-4-5-20251001\",\"deepKeyRef\":null,\"deepBaseUrl\":null,\"push\":true,"
            "\"nightlyDeep\":false},\"localEmbedder\":false}");

  // The second patch pairs a valid `watch` with a bad `autoIndex`: if fields were saved one by
  // one, `watch` would differ in the comparison after the loop.
  struct Case {
    const char* patch;
    const char* error;
  } refused[] = {
      {"{\"model\":\"x\"}",
       "unknown embedding model 'x' \u2014 choose one of: bge-small-en-v1.5, bge-base-en-v1.5, nomic-embed-text-v1.5, "
       "jina-embeddings-v2-base-code, all-MiniLM-L6-v2"},
      {"{\"watch\":false,\"autoIndex\":\"yes\"}", "autoIndex must be a boolean"},
      {"{\"remote\":{\"url\":\"ftp://h\",\"model\":\"m\",\"keyRef\":\"\"}}",
       "remote.url must start with http:// or https:// \u2014 got 'ftp://h'"},
  };
  for (const auto& c : refused) {
    auto r = s.call("PUT", "/api/kg/settings", c.patch);
    EXPECT_EQ(r.status, 400u) << c.patch;
    EXPECT_EQ(rez::kivd_fixture::str(r.json(), "error"), c.error) << c.patch;
  }
  EXPECT_EQ(s.call("GET", "/api/kg/settings").body, got.body);  // nothing of a refused patch was saved

  auto put = s.call("PUT", "/api/kg/settings",
                    "{\"watch\":false,\"remote\":{\"url\":\"http://127.0.0.1:9/v1/\",\"model\":\"stub-embed\","
                    "\"keyRef\":\"\"}}");
  ASSERT_EQ(put.status, 200u) << put.body;
  // The GET body has `localEmbedder` beside the settings; the reply to a PUT leaves it out.
  EXPECT_EQ(put.body.find("localEmbedder"), std::string::npos);
  auto after = s.call("GET", "/api/kg/settings").json();
  // The value is written back to JSON, so a string "false" would show its quotes and fail here.
  EXPECT_EQ(rez::json::write(rez::kivd_fixture::member(after, "watch")), "false");
  // The URL is kept as it was sent, trailing slash included.
  EXPECT_EQ(rez::json::write(rez::kivd_fixture::member(after, "remote")),
            "{\"url\":\"http://127.0.0.1:9/v1/\",\"model\":\"stub-embed\",\"keyRef\":\"\"}");
  // The path exists but does not take this method, hence 405 and not 404.
  EXPECT_EQ(s.call("PATCH", "/api/kg/settings", "{}").status, 405u);
}

TEST(KgJobsKivd, JobRoutesOfAProject) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  // Created only after `autoIndex` is off, as an index job started for the new project would show
  // up in the list expected to be empty.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  auto none = s.call("GET", "/api/projects/p1/kg/jobs");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(none.body, "[]");
  // The project exists here, so the 404 names the job.
  auto missing = s.call("GET", "/api/projects/p1/kg/jobs/kgjob_999999");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "{\"error\":\"no such kg job: kgjob_999999\"}");
  // With an unknown project the text names the project, though the route asks for jobs.
  auto nope = s.call("GET", "/api/projects/nope/kg/jobs");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(nope.body, "{\"error\":\"no such project: nope\"}");
}

}  // namespace
