/*
 * Checks settings parsing, the key transport rule, batch size, status, remote requests, the query
 * cache and the pending pass. The network tests use the fixture, which installs a real HTTP client
 * as the host hook and starts a stub server on loopback; they then read the stub's log to see what
 * was sent and how often. The module's state is process-wide, so tests that touch it reset it
 * before and after. The pending pass runs against a store in memory and against a real file store.
 */
#include "zid/embed/embed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "service/daemon/http_client.hpp"
#include "zid/embed/embed_stub.hpp"
#include "zid/embed/graph_vectors.hpp"
#include "zid/file_store/store.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::embed {
namespace {

using rez::testing::TempDir;

// The host side as the service installs it: a real libcurl client.
HostHooks real_hooks(std::map<std::string, std::string> secrets = {}) {
  HostHooks h;
  // The map is captured by value, so the hook outlives the call that built it.
  h.read_secret = [secrets](const std::string& name) -> Result<std::string> {
    auto it = secrets.find(name);
    if (it == secrets.end()) return fail("no vault entry named " + name);
    return it->second;
  };
  h.post = [](const HttpPost& p) -> Result<HttpReply> {
    auto client = daemon::HttpClient::make(std::chrono::seconds(5), p.timeout, 64 << 20);
    if (!client) return fail("no HTTP client");
    daemon::HttpExchange x{"POST", p.url, p.headers, p.body};
    auto a = client->send(x);
    if (!a) return fail(a.error().text);
    // A 401 is passed on as a reply, leaving request to turn the status into its error.
    return HttpReply{a->status, a->body};
  };
  return h;
}

KgSettings remote_settings(const std::string& url, const std::string& model, const std::string& key_ref = "") {
  // Only the remote part is filled in; the settings' own model name keeps its default, which
  // differs from the endpoint's model in these tests.
  KgSettings s;
  s.remote = RemoteEmbedConfig{url, model, key_ref};
  return s;
}

class EmbedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Embedders cached by an earlier test would otherwise answer here and hide the creation steps
    // under test.
    reset_for_tests();
    set_host_hooks(real_hooks({{"embed-key", "sekrit"}}));
    // Port 0 means the stub did not start; the fatal assertion in SetUp then skips the test body.
    ASSERT_GT(stub_.port(), 0);
  }
  void TearDown() override {
    reset_for_tests();
    // reset_for_tests leaves the hooks alone, so they are taken out separately.
    set_host_hooks({});
  }
  // The framework builds a new fixture for each test, so every test has its own stub and log, and
  // request counts start at zero.
  EmbedStub stub_;
};

TEST(EmbedSettings, DefaultsAndKeyOrder) {
  auto v = json::to_value(KgSettings{});
  // Compared as one string because the order of the keys matters as well as their values.
  EXPECT_EQ(json::write(v),
            "{\"model\":\"bge-small-en-v1.5\",\"autoIndex\":true,\"watch\":true,\"embed\":true,\"remote\":null,"
            "\"sourcesDisabled\":[],\"razud\":{\"enabled\":true,\"fileCap\":5000,\"deepProvider\":\"anthropic\","
            "\"deepModel\":\"claude-haiku-4-5-20251001\",\"deepKeyRef\":null,\"deepBaseUrl\":null,\"push\":true,"
            "\"nightlyDeep\":false}}");
  // Keys left out keep their defaults, inside the nested object too.
  auto read = json::read<KgSettings>("{\"watch\":false,\"razud\":{\"push\":false}}");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->watch);
  EXPECT_FALSE(read->razud.push);
  EXPECT_EQ(read->razud.fileCap, 5000u);
  // The remote embedder has no such leniency: without its key reference it is refused.
  EXPECT_FALSE(json::read<RemoteEmbedConfig>("{\"url\":\"https://h\",\"model\":\"m\"}"));
  // The array forms may end before any key; the remote embedder must be whole.
  struct Case {
    const char* text;
    // Null means the text must be accepted. The columns in the refusals count from 1 to the end of
    // the offending value: 14 is the closing quote of "yes", 27 the bracket that ends the short
    // array.
    const char* out;  // the settings written back, or the refusal
  } cases[] = {
      {"[]", nullptr},
      {"[\"m\",false,true,true]", nullptr},
      {"[\"m\",true,true,true,null,[],[true,10,\"openai\",\"gpt\"]]", nullptr},
      {"{\"watch\":\"yes\"}", "watch: invalid type: string \"yes\", expected a boolean at line 1 column 14"},
      {"{\"remote\":[\"https://h\",\"m\"]}", "remote: invalid length 2, expected struct RemoteEmbedConfig with 3 elements at line 1 column 27"},
  };
  for (const auto& c : cases) {
    auto r = json::read<KgSettings>(c.text);
    if (!c.out) {
      // The detail is read only on failure, since a successful result holds no error.
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().detail());
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().detail(), c.out) << c.text;
  }
  // Array entries are matched to keys by position, in the order written above: the seventh is
  // razud, and its second, 10, is the file cap. Its list stops after four, so push keeps its
  // default of true.
  auto razud = json::read<KgSettings>("[\"m\",true,true,true,null,[],[true,10,\"openai\",\"gpt\"]]");
  ASSERT_TRUE(razud);
  EXPECT_EQ(razud->razud.fileCap, 10u);
  EXPECT_FALSE(razud->razud.deepKeyRef);
  EXPECT_FALSE(razud->remote);
  EXPECT_TRUE(razud->razud.push);
}

TEST(EmbedSettings, WhereAKeyMayGo) {
  // The host has to be compared whole. One case merely begins like a loopback address, and in
  // another the loopback name stands before an "@", where a URL holds user information and not the
  // host. The ftp case shows that a loopback host does not excuse another scheme.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"https://embed.example/v1", true}, {"http://127.0.0.1:9/v1", true}, {"http://localhost/v1", true},
               {"http://127.8.9.10/", true},       {"http://[::1]:80/", true},    {"http://example.com/v1", false},
               {"http://127.0.0.1.evil.com/", false}, {"http://localhost@evil.com/", false},
               {"ftp://127.0.0.1/", false}};
  // The function returns a refusal or nothing, so the negation reads as "allowed".
  for (const auto& c : cases) EXPECT_EQ(!key_transport_refusal(c.url), c.allowed) << c.url;
  EXPECT_EQ(*key_transport_refusal("http://h/"),
            "remote.url sends the key in the clear: use https:// (http:// only to a loopback host) \u2014 got "
            "'http://h/'");
}

TEST(EmbedBatch, TheEnvironmentSetsTheBatchSize) {
  // Surrounding blanks and a plus sign are accepted. Zero, a negative number, letters and a number
  // too large to hold fall back to 16.
  struct Case {
    std::optional<std::string> value;
    std::size_t want;
  } cases[] = {{" 32 ", 32}, {"+8", 8}, {"-8", 16}, {"0", 16}, {"abc", 16}, {"", 16}, {std::nullopt, 16},
               {"99999999999999999999999", 16}};
  for (const auto& c : cases) {
    rez::testing::ScopedEnv env("REZ_EMBED_BATCH", c.value);
    // The variable is read on each call and not kept, which lets one process run through the whole
    // table.
    EXPECT_EQ(batch_size(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(EmbedStatus, NoRemoteMeansUnavailableWithTheBuildsSentence) {
  // This test has no fixture, so it resets the shared state itself at both ends.
  reset_for_tests();
  EXPECT_EQ(active_model_name().state, EmbedderStatus::State::Off);
  auto got = embed_texts_local(KgSettings{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNoEmbedder);
  // The failed call recorded its reason, and with no embedder cached the status now reports it
  // instead of off.
  auto st = active_model_name();
  EXPECT_EQ(st.state, EmbedderStatus::State::Unavailable);
  EXPECT_EQ(st.reason, kNoEmbedder);
  reset_for_tests();
}

TEST_F(EmbedTest, TheRequestCarriesModelThenInputAndNoKeyWhenNoneIsNamed) {
  // The trailing slash is deliberate: the logged path must show a single slash before
  // "embeddings".
  auto e = embed_texts_local(remote_settings(stub_.url("v1/"), "stub-embed"));
  ASSERT_TRUE(e) << e.error().message;
  auto v = (*e)->embed({"alpha", "beta", "gamma"});
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].size(), 8u);
  // Known only after the first answer; before it, dims would be empty.
  EXPECT_EQ((*e)->dims(), 8u);
  auto reqs = stub_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(*reqs[0].find("path")->get_string(), "/v1/embeddings");
  EXPECT_FALSE(reqs[0].find("headers")->find("authorization"));
  EXPECT_EQ(*reqs[0].find("body")->get_string(), "{\"model\":\"stub-embed\",\"input\":[\"alpha\",\"beta\",\"gamma\"]}");
  // Ready comes from the cached embedder, not from a stored status, and the width from its first
  // answer.
  auto st = active_model_name();
  EXPECT_EQ(st.state, EmbedderStatus::State::Ready);
  EXPECT_EQ(st.model, "stub-embed");
  EXPECT_EQ(st.dims, 8u);
  EXPECT_EQ(json::write(status_value(st)), "{\"state\":\"ready\",\"model\":\"stub-embed\",\"dims\":8}");
  EXPECT_EQ(json::write(status_value({})), "{\"state\":\"off\"}");
  EXPECT_EQ(json::write(status_value({EmbedderStatus::State::Unavailable, {}, 0, "why"})),
            "{\"state\":\"unavailable\",\"reason\":\"why\"}");
}

TEST_F(EmbedTest, TheStatusNamesTheEmbedderTheSettingsNameNow) {
  // The order matters: "alpha-embed" sorts before "zeta-embed" in the cache, so a status that just
  // took the first entry would pass the second round but fail the check after the loop.
  for (const char* m : {"zeta-embed", "alpha-embed"}) {
    auto e = embed_texts_local(remote_settings(stub_.url("v1"), m));
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)->embed({"x"}));
    EXPECT_EQ(active_model_name().model, m);
  }
  // Both embedders stay cached; changing the settings alone must switch the name.
  remember_settings(remote_settings(stub_.url("v1"), "zeta-embed"));
  EXPECT_EQ(active_model_name().model, "zeta-embed");
}

TEST_F(EmbedTest, AKeyGoesAsBearerToLoopbackAndNeverInTheClearElsewhere) {
  // The stub is on loopback, where a key may travel over plain http.
  auto e = embed_texts_local(remote_settings(stub_.url("v1"), "m", "embed-key"));
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->embed({"x"}));
  EXPECT_EQ(*stub_.requests().at(0).find("headers")->find("authorization")->get_string(), "Bearer sekrit");

  // Settings written by hand with a plain remote address: refused, nothing sent.
  auto far = embed_texts_local(remote_settings("http://embed.example.invalid/v1", "m", "embed-key"));
  // Making the embedder succeeds, since the transport rule is applied when a request is about to
  // go out.
  ASSERT_TRUE(far);
  auto refused = (*far)->embed({"x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "remote.url sends the key in the clear: use https:// (http:// only to a loopback host) \u2014 got "
            "'http://embed.example.invalid/v1'");
  // Still the one request from above, so the refusal came before any sending to the stub.
  EXPECT_EQ(stub_.requests().size(), 1u);

  // A different model name is needed: the same url with "m" is already cached and would be
  // returned without reading the secret.
  auto missing = embed_texts_local(remote_settings(stub_.url("v1"), "other", "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "remote embedder key 'nope' could not be read: no vault entry named nope");
}

TEST_F(EmbedTest, AnswersAreReorderedByIndexAndRefusalsNamed) {
  auto e = embed_texts_local(remote_settings(stub_.url("reversed"), "m"));
  ASSERT_TRUE(e);
  // A different url gives a separate cache entry, so both embedders exist side by side.
  auto plain = embed_texts_local(remote_settings(stub_.url("v1"), "m"));
  ASSERT_TRUE(plain);
  auto a = (*e)->embed({"one", "two", "three"});
  auto b = (*plain)->embed({"one", "two", "three"});
  ASSERT_TRUE(a && b);
  // Equal only if request sorted the answer by index, because the same texts went to both in the
  // same order.
  EXPECT_EQ(*a, *b);

  auto denied = embed_texts_local(remote_settings(stub_.url("denied"), "m"));
  ASSERT_TRUE(denied);
  auto r = (*denied)->embed({"x"});
  ASSERT_FALSE(r);
  // The phrase after the number comes from the module's own table, and the body follows the colon.
  EXPECT_EQ(r.error().message, "remote embedder at " + stub_.url("denied") + "/embeddings returned 401 Unauthorized: bad key");

  auto gone = embed_texts_local(remote_settings("http://127.0.0.1:1/v1", "m"));
  ASSERT_TRUE(gone);
  auto g = (*gone)->embed({"x"});
  ASSERT_FALSE(g);
  // The rest of the sentence is the HTTP client's wording, so only the part this module writes is
  // compared.
  EXPECT_TRUE(g.error().message.starts_with("remote embedder request to http://127.0.0.1:1/v1/embeddings failed: "))
      << g.error().message;
}

TEST_F(EmbedTest, QueryVectorsAreCachedForTheLastFourQueries) {
  auto e = embed_texts_local(remote_settings(stub_.url("v1"), "nomic-embed-text-v1.5"));
  ASSERT_TRUE(e);
  // Four different queries fill the cache, at one request each.
  for (const char* q : {"q1", "q2", "q3", "q4"}) ASSERT_TRUE(query_vector(**e, q));
  EXPECT_EQ(stub_.requests().size(), 4u);
  // Answered from the cache, so the count stays at 4.
  ASSERT_TRUE(query_vector(**e, "q2"));
  EXPECT_EQ(stub_.requests().size(), 4u);
  ASSERT_TRUE(query_vector(**e, "q5"));  // evicts q1
  ASSERT_TRUE(query_vector(**e, "q1"));
  auto reqs = stub_.requests();
  // Four to fill the cache, one for q5 and one for q1, which had been pushed out: 4 + 1 + 1 = 6.
  EXPECT_EQ(reqs.size(), 6u);
  EXPECT_EQ(*reqs[0].find("body")->get_string(),
            "{\"model\":\"nomic-embed-text-v1.5\",\"input\":[\"search_query: q1\"]}");
  // The same model gets the document prefix through embed, which bypasses the query cache.
  ASSERT_TRUE((*e)->embed({"doc"}));
  EXPECT_EQ(*stub_.requests().back().find("body")->get_string(),
            "{\"model\":\"nomic-embed-text-v1.5\",\"input\":[\"search_document: doc\"]}");
}

// A store of pending chunks in memory.
class MemoryVectors final : public VectorStore {
 public:
  explicit MemoryVectors(int n) {
    for (int i = 0; i < n; ++i) pending_.push_back({"c" + std::to_string(i), "h" + std::to_string(i), "text " + std::to_string(i)});
  }
  Result<std::vector<PendingChunk>> pending_chunks(const std::string&, std::size_t n) override {
    std::vector<PendingChunk> out;
    // The list never shrinks; a chunk counts as pending until a vector is stored under its id.
    // That is what lets the loop in embed_pending come to an end.
    for (const auto& c : pending_) {
      if (out.size() >= n) break;
      if (!stored_.count(c.id)) out.push_back(c);
    }
    return out;
  }
  Status put_vectors(const std::string& model, std::vector<VectorItem> items) override {
    for (auto& i : items) stored_[i.chunk_id] = std::move(i.vector);
    return {};
  }
  Status flush() override {
    // Counted so that a test can tell one flush at the end from one per batch.
    ++flushes_;
    return {};
  }
  std::vector<PendingChunk> pending_;
  std::map<std::string, Vector> stored_;
  int flushes_ = 0;
};

TEST_F(EmbedTest, ThePendingPassEmbedsInBatchesAndRefusesACountMismatch) {
  rez::testing::ScopedEnv batch("REZ_EMBED_BATCH", "2");
  MemoryVectors none(0);
  // The fixture configures no remote, so this succeeds only because the pass looks for pending
  // chunks before it asks for an embedder.
  auto zero = embed_pending(none, "bge-small-en-v1.5", {});  // no remote configured, nothing to do
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);

  // embed_pending takes no settings argument; it picks up the remote from these remembered ones.
  remember_settings(remote_settings(stub_.url("v1"), "stub-embed"));
  MemoryVectors five(5);
  std::vector<std::uint64_t> seen;
  auto done = embed_pending(five, "bge-small-en-v1.5", [&](std::uint64_t d, std::uint64_t) { seen.push_back(d); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, 5u);
  // Five chunks in batches of two go as 2, 2 and 1, giving running totals 2, 4 and 5 and three
  // requests.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 4, 5}));
  EXPECT_EQ(five.stored_.size(), 5u);
  EXPECT_EQ(five.flushes_, 1);
  EXPECT_EQ(stub_.requests().size(), 3u);

  remember_settings(remote_settings(stub_.url("short"), "stub-embed"));
  MemoryVectors three(3);
  auto bad = embed_pending(three, "bge-small-en-v1.5", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "the embedder returned 1 vectors for 2 texts \u2014 refusing to guess which is which");
  // The first batch already fails the count check, which comes before put_vectors, so not even the
  // one vector received is kept.
  EXPECT_TRUE(three.stored_.empty());
}

TEST_F(EmbedTest, ThePendingPassFillsAFileStoreAndRefusesAnotherWidth) {
  rez::testing::ScopedEnv batch("REZ_EMBED_BATCH", "2");
  TempDir dir;
  auto opened = file_store::FileStore::open(dir.path() / "p1/kg", "p1");
  ASSERT_TRUE(opened) << opened.error().message;
  // A reference into the opened result, which must stay alive as long as the store and its adapter
  // are used.
  auto& store = **opened;
  model::Batch b;
  model::Node n;
  n.id = "file:a";
  n.kind = "file";
  n.source = "code";
  b.nodes.push_back(n);
  for (std::uint32_t i = 0; i < 3; ++i) {
    model::Chunk c;
    // Names the node added to the same batch above.
    c.node_id = "file:a";
    c.ord = i;
    // The id is built from the node and the position; the first comes out as "file:a#0", the id
    // used at the end of this test.
    c.id = model::chunk_id(c.node_id, i);
    c.text = "text " + std::to_string(i);
    c.hash = graph_util::sha256_hex(c.text);
    b.chunks.push_back(c);
  }
  ASSERT_TRUE(store.apply(b));

  remember_settings(remote_settings(stub_.url("v1"), "stub-embed"));
  GraphStoreVectors vectors(store);
  auto done = embed_pending(vectors, "bge-small-en-v1.5", {});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, 3u);
  // The limit of 10 exceeds the three chunks, so an empty list means none was left over.
  EXPECT_TRUE(store.chunks_missing_embedding("bge-small-en-v1.5", 10)->empty());
  // The pass ends with a flush: the vectors are on disk, 8 floats each.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "p1/kg/vectors/bge-small-en-v1.5.bin"), 3u * 8u * 4u);

  // Chunk id and hash are those of a stored chunk, which leaves the width, 4 against the table's
  // 8, as the reason for the refusal.
  auto wide = vectors.put_vectors("bge-small-en-v1.5", {{"file:a#0", b.chunks[0].hash, Vector(4, 1.0f)}});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message,
            "the embedder returned 4-dimension vectors but the bge-small-en-v1.5 table holds 8: nothing was stored");
}

}  // namespace
}  // namespace rez::embed
