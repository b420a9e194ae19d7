// A reindex on the real kivd that embeds its chunks through a loopback
// embedder: what the embedder is sent, what the status reports, the vector
// file left on disk, and an embedder that answers one vector short.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "zid/embed/embed_stub.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;

// Fixture in which each test gets its own kivd, stub embedder and small git repository. A test
// calls project first, then remote, then reindex, because a job needs the project and embeds
// through whatever remote is set when it runs.
class EmbedKivd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server or
    // stub that did not come up.
    ASSERT_TRUE(s_.healthy);
    ASSERT_GT(stub_.port(), 0);
    repo_ = s_.home.dir / "repo";
    // Three files, two of code and one of Markdown, give more than one chunk, which the short
    // answer test depends on.
    rez::testing::write_file(repo_ / "src/a.rs", "fn run() {}\nfn main() { run(); }\n");
    rez::testing::write_file(repo_ / "src/config.ts", "export function parseConfigFile(p: string) { return p; }\n");
    rez::testing::write_file(repo_ / "README.md", "# Readme\n\nSome words about the project.\n");
    // Identity and signing are set on the command line so the commit does not depend on the
    // machine's git configuration. The && chain stops at the first failing command and passes its
    // exit code on.
    auto git = rez::testing::run_shell("git -C '" + repo_.string() + "' init -q -b main && git -C '" + repo_.string() +
                                       "' add -A && git -C '" + repo_.string() +
                                       "' -c user.name=T -c user.email=t@x -c commit.gpgsign=false commit -q -m init");
    ASSERT_EQ(git.code, 0) << git.err;
  }
  void project(const std::string& id) {
    // The test asks for each reindex itself: no job at creation.
    ASSERT_EQ(s_.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
    ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":")" + id + R"(","title":"P","repo":false})").status, 200u);
    // The project is created without a repository and pointed at the prepared one afterwards.
    ASSERT_EQ(s_.call("POST", "/api/projects/" + id + "/meta", R"({"repo":")" + repo_.string() + R"("})").status, 200u);
  }
  void remote(const std::string& url) {
    auto put = s_.call("PUT", "/api/kg/settings",
                       R"({"remote":{"url":")" + url + R"(","model":"stub-embed","keyRef":""}})");
    ASSERT_EQ(put.status, 200u) << put.body;
  }
  // Starts a reindex of the project and waits for its end.
  rez::json::Value reindex(const std::string& id) {
    auto started = s_.call("POST", "/api/projects/" + id + "/kg/reindex", "{}");
    // ASSERT macros need a function returning void, so a refused start is only recorded here and
    // the poll still runs.
    EXPECT_EQ(started.status, 202u) << started.body;
    const std::string job = kf::str(started.json(), "id");
    // Any status other than queued or running ends the wait, a failed job included, so callers
    // check for "done" themselves.
    return s_.poll(
        "/api/projects/" + id + "/kg/jobs/" + job,
        [](const rez::json::Value& v) {
          const auto st = kf::str(v, "status");
          return st != "queued" && st != "running";
        },
        std::chrono::seconds(30));
  }

  // A batch of 1000 is far above what three tiny files yield, so all chunks travel in one request.
  // The request count and the numbers in the short answer warning both rely on that.
  kf::Served s_{std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"REZ_EMBED_BATCH", "1000"}}};
  rez::embed::EmbedStub stub_;
  fs::path repo_;
};

TEST_F(EmbedKivd, AReindexEmbedsEveryChunkThroughTheRemoteEmbedder) {
  project("p1");
  remote(stub_.url("v1/"));
  auto done = reindex("p1");
  ASSERT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
  // embed_step turns an embedding error into a warning beginning with "embed" and lets the job
  // finish, so the status "done" alone would not reveal it.
  for (const auto& w : kf::member(done, "warnings").as_array())
    EXPECT_FALSE(w.as_string().starts_with("embed")) << w.as_string();

  // One request for the whole batch: model then input, and no key.
  auto reqs = stub_.requests();
  // Fatal, because reqs[0] is read right after.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(kf::str(reqs[0], "method"), "POST");
  EXPECT_EQ(kf::str(reqs[0], "path"), "/v1/embeddings");
  EXPECT_EQ(kf::member(reqs[0], "headers").find("authorization"), nullptr);
  auto body = rez::json::parse(kf::str(reqs[0], "body"));
  ASSERT_TRUE(body);
  // Joining the keys in document order checks their order and that no further field is sent.
  std::string keys;
  for (const auto& [k, _] : *body->get_object()) keys += k + ",";
  EXPECT_EQ(keys, "model,input,");
  EXPECT_EQ(kf::str(*body, "model"), "stub-embed");

  auto st = s_.call("GET", "/api/projects/p1/kg/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  auto sv = st.json();
  const auto& stats = kf::member(sv, "stats");
  EXPECT_EQ(rez::json::write(kf::member(kf::member(sv, "engine"), "embeddings")),
            R"({"state":"ready","model":"stub-embed","dims":8})");
  EXPECT_EQ(kf::str(stats, "vectors"), "brute");
  EXPECT_EQ(kf::str(kf::member(sv, "engine"), "vector"), "brute");
  const auto chunks = kf::num(stats, "chunks");
  EXPECT_GT(chunks, 0);
  EXPECT_EQ(kf::num(stats, "embedded"), chunks);
  EXPECT_EQ(kf::num(stats, "dims"), 8);
  EXPECT_EQ(kf::num(kf::member(done, "counts"), "embedded"), chunks);
  EXPECT_EQ(kf::member(*body, "input").as_array().size(), static_cast<std::size_t>(chunks));
  // The vectors file is named by the settings' model, 8 floats a chunk.
  const fs::path bin = s_.home.root() / "p1/kg/vectors/bge-small-en-v1.5.bin";
  // Eight floats of 4 bytes make 32 bytes a chunk, so 5 chunks would give exactly 160 bytes, with
  // no room for a header.
  EXPECT_EQ(fs::file_size(bin), 32u * static_cast<std::uint64_t>(chunks));

  // A second reindex has nothing new to embed and asks nothing.
  ASSERT_EQ(kf::str(reindex("p1"), "status"), "done");
  // The stub's list still holds the first run's request, so 1 means the second run added none.
  EXPECT_EQ(stub_.requests().size(), 1u);
}

// After a restart the first status already reports the configured embedder.
TEST_F(EmbedKivd, TheStatusAfterARestartReportsTheConfiguredEmbedder) {
  project("p3");
  remote(stub_.url("v1/"));
  s_.stop();
  // Removed so that a leftover of the stopped process cannot be taken for the new one's.
  // fs::remove does not fail if the file is already gone.
  fs::remove(s_.home.data() / "kivd.json");
  // Same data directory and root as before, so the settings and project carry over. Port 0 lets
  // the system choose, hence the port is read back from the info.
  kf::Child again(s_.home, {"--data-dir", s_.home.data().string(), "--root", s_.home.root().string(), "--port", "0"},
                  {{"DOZ_IRODAZ", "off"}, {"MACHINE_TOKEN", kf::kToken}});
  auto info = kf::wait_info(s_.home.data());
  ASSERT_TRUE(info) << again.err();
  const auto port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  auto st = kf::call(port, "GET", "/api/projects/p3/kg/status");
  ASSERT_TRUE(st && st->status == 200u) << (st ? st->body : "no answer");
  // No reindex has run in this test, so no vector has shown its length and dims is 0, where the
  // embedding test sees 8.
  EXPECT_EQ(rez::json::write(kf::member(kf::member(st->json(), "engine"), "embeddings")),
            R"({"state":"ready","model":"stub-embed","dims":0})");
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0);
}

TEST_F(EmbedKivd, AnAnswerOneVectorShortIsAWarningNotAnError) {
  project("p2");
  remote(stub_.url("short/"));
  auto done = reindex("p2");
  ASSERT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
  auto st = s_.call("GET", "/api/projects/p2/kg/status").json();
  const auto n = kf::num(kf::member(st, "stats"), "chunks");
  // With at least two chunks the short answer still carries a vector, so this is a count mismatch
  // and not an empty reply. For 3 chunks the warning speaks of 2 vectors for 3 texts.
  ASSERT_GT(n, 1);
  const std::string want = "embed: the embedder returned " + std::to_string(n - 1) + " vectors for " +
                           std::to_string(n) + " texts \u2014 refusing to guess which is which";
  bool found = false;
  for (const auto& w : kf::member(done, "warnings").as_array()) found = found || w.as_string() == want;
  EXPECT_TRUE(found) << want << " in " << rez::json::write(kf::member(done, "warnings"));
  // The vectors that did arrive are dropped too, since nothing tells which text each belongs to.
  EXPECT_EQ(kf::num(kf::member(done, "counts"), "embedded"), 0);
  EXPECT_EQ(kf::num(kf::member(st, "stats"), "embedded"), 0);
  EXPECT_EQ(kf::str(kf::member(st, "stats"), "vectors"), "none");
}

}  // namespace
