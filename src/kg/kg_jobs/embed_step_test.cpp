// The reindex job's vector pass over a real file store, with the service's
// own HTTP client talking to the loopback embedder stub.
#include "kg/kg_jobs/embed_step.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "kg/kg/job_table.hpp"
#include "zid/embed/embed.hpp"
#include "zid/embed/embed_stub.hpp"
#include "zid/file_store/store.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::kg_jobs {
namespace {

// The whole text is compared, so a change to the embedder's wording or to the "embed: " prefix has
// to be made here too.
constexpr const char* kShort =
    "embed: the embedder returned 2 vectors for 3 texts \u2014 refusing to guess which is which";

// Each test gets a fresh folder and stub, while the embedder's state and the job table are reached
// through free functions and outlast a test. No test marks its jobs done, so every job() call
// passes a project name not used before, even when two jobs work on one store.
class EmbedStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the embedder an earlier test may have left, so each test begins with none chosen.
    embed::reset_for_tests();
    ASSERT_GT(stub_.port(), 0);
  }
  void TearDown() override { embed::reset_for_tests(); }

  // A store of one node with three chunks.
  std::unique_ptr<file_store::FileStore> store(const std::string& project) {
    auto opened = file_store::FileStore::open(dir_.path() / project / "kg", project);
    EXPECT_TRUE(opened);
    model::Batch b;
    model::Node n;
    n.id = "file:a";
    n.kind = "file";
    n.source = "code";
    b.nodes.push_back(n);
    // Ids come out as "file:a#0" to "file:a#2"; the width test looks up the first by that literal.
    for (std::uint32_t i = 0; i < 3; ++i) {
      model::Chunk c;
      c.node_id = "file:a";
      c.ord = i;
      c.id = model::chunk_id(c.node_id, i);
      c.text = "text " + std::to_string(i);
      c.hash = graph_util::sha256_hex(c.text);
      b.chunks.push_back(c);
    }
    // EXPECT and not ASSERT, here and in job(): gtest's ASSERT macros return without a value,
    // which a function with a result cannot do.
    EXPECT_TRUE((*opened)->apply(b));
    return std::move(*opened);
  }
  // The returned job is a snapshot. What embed_step reports goes to the table under the job's id,
  // so the tests read it back through record().
  jobs::Job job(const std::string& project, const std::string& trigger = "manual", bool embed = true) {
    jobs::ReindexRequest r;
    r.trigger = trigger;
    r.embed = embed;
    auto j = kg::job_table().start_job(project, r);
    EXPECT_TRUE(j) << j.error().message;
    return *j;
  }
  // `mode` is the stub's path and picks how it answers. "stub-embed" names only the remote's
  // model; the vectors are filed under the settings' own model, bge-small-en-v1.5 by default.
  embed::KgSettings remote(const std::string& mode) {
    embed::KgSettings s;
    s.remote = embed::RemoteEmbedConfig{stub_.url(mode), "stub-embed", ""};
    return s;
  }
  jobs::Job record(const std::string& id) { return *kg::job_table().get_job(id); }

  rez::testing::TempDir dir_;
  embed::EmbedStub stub_;
};

TEST(EmbedStepLimits, AnAutomaticJobLeavesABigUnembeddedGraphAlone) {
  jobs::Job manual, watch;
  manual.trigger = "manual";
  watch.trigger = "watch";
  // Half is rounded down: of 20001 chunks it is 10000, so 9999 vectors still skip and 10000 do
  // not. The limit itself is allowed (20000 of 20000), and a limit of 0 stops 2 chunks but not an
  // empty graph.
  struct Case {
    const jobs::Job* job;
    std::uint64_t chunks, embedded, limit;
    bool skip;
  } cases[] = {{&watch, 20001, 9999, 20000, true},   {&watch, 20001, 10000, 20000, false},
               {&manual, 20001, 0, 20000, false},    {&watch, 20000, 0, 20000, false},
               {&watch, 2, 0, 0, true},              {&watch, 0, 0, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(embed_too_big(*c.job, c.chunks, c.embedded, c.limit), c.skip)
        << c.job->trigger << " " << c.chunks << "/" << c.embedded << " over " << c.limit;
  // Blanks and a plus sign are accepted; text that is no number, or a negative one, falls back to
  // 20000 and does not become 0.
  struct Env {
    std::optional<std::string> value;
    std::uint64_t want;
  } envs[] = {{std::nullopt, 20000}, {"0", 0}, {" +7 ", 7}, {"abc", 20000}, {"-1", 20000}};
  for (const auto& e : envs) {
    rez::testing::ScopedEnv env("REZ_EMBED_AUTO_MAX", e.value);
    EXPECT_EQ(embed_auto_max(), e.want) << e.value.value_or("<unset>");
  }
}

TEST_F(EmbedStep, EmbedsTheMissingChunksAndLearnsTheWidth) {
  auto s = store("e1");
  auto j = job("e1");
  model::IndexMeta meta;
  // The trailing slash is deliberate: the request path checked below must still be
  // "/v1/embeddings", with no doubled slash.
  embed_step(j.id, j, remote("v1/"), *s, meta);
  auto after = record(j.id);
  EXPECT_TRUE(after.warnings.empty()) << after.warnings.front();
  EXPECT_EQ(after.counts.embedded, 3u);
  EXPECT_EQ(after.progress.phase, "embed");
  EXPECT_EQ(after.progress.done, 3u);
  EXPECT_EQ(meta.dims, 8u);
  EXPECT_TRUE(s->chunks_missing_embedding("bge-small-en-v1.5", 10)->empty());
  // The file holds bare vectors: 3 of 8 four-byte floats, 3 * 32 = 96 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "e1/kg/vectors/bge-small-en-v1.5.bin"), 3u * 32u);
  auto reqs = stub_.requests();
  // One request carries all three texts.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(*reqs[0].find("path")->get_string(), "/v1/embeddings");

  // Nothing left to embed: no request, and the width stays known.
  auto again = job("e1b");
  embed_step(again.id, again, remote("v1/"), *s, meta);
  EXPECT_EQ(stub_.requests().size(), 1u);
  EXPECT_EQ(record(again.id).counts.embedded, 0u);
  EXPECT_EQ(meta.dims, 8u);
}

TEST_F(EmbedStep, AShortAnswerIsAWarningAndStoresNothing) {
  auto s = store("e2");
  auto j = job("e2");
  model::IndexMeta meta;
  embed_step(j.id, j, remote("short"), *s, meta);
  auto after = record(j.id);
  ASSERT_EQ(after.warnings.size(), 1u);
  EXPECT_EQ(after.warnings[0], kShort);
  EXPECT_EQ(after.counts.embedded, 0u);
  // The two vectors that did come are dropped as well, so all three chunks stay missing for a
  // later job.
  EXPECT_EQ(s->chunks_missing_embedding("bge-small-en-v1.5", 10)->size(), 3u);
}

TEST_F(EmbedStep, VectorsOfAnotherWidthThanTheTablesAreAWarningAndStoreNothing) {
  auto s = store("e4");
  auto c0 = s->chunks({"file:a#0"});
  ASSERT_EQ(c0->size(), 1u);
  // One 4-wide vector, stored with the chunk's current hash, fixes the table's width and leaves
  // two chunks missing.
  ASSERT_TRUE(s->put_embeddings("bge-small-en-v1.5", {{"file:a#0", c0->front().hash, std::vector<float>(4, 0.5f)}}));
  auto j = job("e4");
  model::IndexMeta meta;
  embed_step(j.id, j, remote("v1"), *s, meta);
  auto after = record(j.id);
  ASSERT_EQ(after.warnings.size(), 1u);
  EXPECT_EQ(after.warnings[0],
            "embed: the embedder returned 8-dimension vectors but the bge-small-en-v1.5 table holds 4: nothing was "
            "stored");
  // The same two as before the pass: none of the 8-wide vectors got in.
  EXPECT_EQ(s->chunks_missing_embedding("bge-small-en-v1.5", 10)->size(), 2u);
}

// A key that cannot be read is each job's warning, never a silent skip: the
// job after the key (or the settings) is mended embeds.
TEST_F(EmbedStep, AFailedEmbedderIsTriedAgainByTheNextJob) {
  auto s = store("e5");
  model::IndexMeta meta;
  auto keyed = remote("v1");
  keyed.remote->keyRef = "missing-key";
  for (const char* p : {"e5a", "e5b"}) {
    auto j = job(p);
    embed_step(j.id, j, keyed, *s, meta);
    auto after = record(j.id);
    ASSERT_EQ(after.warnings.size(), 1u) << p;
    // Only the start is compared, as the rest is the reason the key reader gives.
    EXPECT_TRUE(after.warnings[0].starts_with("embed: remote embedder key 'missing-key' could not be read: "))
        << after.warnings[0];
  }
  // The failure is remembered as the embedder's state, yet it must not keep the next job from
  // trying.
  EXPECT_EQ(embed::active_model_name().state, embed::EmbedderStatus::State::Unavailable);
  auto mended = job("e5c");
  embed_step(mended.id, mended, remote("v1"), *s, meta);
  EXPECT_TRUE(record(mended.id).warnings.empty());
  EXPECT_EQ(record(mended.id).counts.embedded, 3u);
  // The single request is the mended job's; the two keyed jobs failed before sending any.
  EXPECT_TRUE(stub_.requests().size() == 1u);
}

TEST_F(EmbedStep, TheJobTheSettingsOrTheSizeCanSkipThePass) {
  // The store's 3 chunks are over this limit with no vectors yet, so the watch job below is held
  // back.
  rez::testing::ScopedEnv limit("REZ_EMBED_AUTO_MAX", "2");
  auto s = store("e3");
  model::IndexMeta meta;
  // No remote configured: nothing is ready, the pass is skipped without a word.
  auto bare = job("e3a");
  embed_step(bare.id, bare, embed::KgSettings{}, *s, meta);
  EXPECT_TRUE(record(bare.id).warnings.empty());
  // An empty phase shows the pass ended before it touched the job's progress.
  EXPECT_EQ(record(bare.id).progress.phase, "");

  auto off = remote("v1");
  off.embed = false;
  auto j1 = job("e3b");
  embed_step(j1.id, j1, off, *s, meta);
  auto j2 = job("e3c", "manual", false);
  embed_step(j2.id, j2, remote("v1"), *s, meta);
  auto j3 = job("e3d", "watch");
  embed_step(j3.id, j3, remote("v1"), *s, meta);
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_TRUE(record(j1.id).warnings.empty());
  EXPECT_TRUE(record(j2.id).warnings.empty());
  ASSERT_EQ(record(j3.id).warnings.size(), 1u);
  EXPECT_EQ(record(j3.id).warnings[0],
            "not embedded by itself: 3 chunks is over the 2 an automatic index takes on. Search uses keywords and "
            "names; Reindex here embeds them.");
  // None of the four skipped passes learnt a width, so the shared meta is still without one.
  EXPECT_FALSE(meta.dims);

  // A manual job takes on the same graph.
  auto j4 = job("e3e");
  embed_step(j4.id, j4, remote("v1"), *s, meta);
  EXPECT_EQ(record(j4.id).counts.embedded, 3u);
}

}  // namespace
}  // namespace rez::kg_jobs
