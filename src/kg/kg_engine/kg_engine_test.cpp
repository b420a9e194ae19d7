// The open project graphs over real file stores in a temporary projects
// root: one handle per project, its graph built once and shared, eviction
// by idle time and budget that spares handles in use and projects with a
// job, and the settings read from the environment.
#include "kg/kg_engine/kg_engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "kg/kg/job_table.hpp"
#include "zid/traverse/test_graph.hpp"

namespace rez::kg_engine {
namespace {

using namespace std::chrono_literals;
namespace tg = traverse_test;

class KgEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    set_open_hook([this](const fs::path&, const std::string& id, GraphHandle&, bool opened) {
      std::lock_guard lock(mu_);
      opens_.push_back(id + (opened ? ":opened" : ":hit"));
    });
  }
  void TearDown() override {
    set_open_hook({});
    for (const auto& id : open_project_ids()) forget(id);
  }
  // A project folder whose kg store holds a file, a symbol and the link.
  void project(const std::string& id) {
    tg::fill_store(root_ / (id + "/kg"), {tg::file("src/a.ts", "typescript"), tg::sym("src/a.ts", "run", 1, 2)},
                   {tg::edge("file:src/a.ts", "contains", "symbol:src/a.ts#run")});
  }
  std::vector<std::string> opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  rez::testing::TempDir root_;
  std::mutex mu_;
  std::vector<std::string> opens_;
};

TEST_F(KgEngine, OneHandleAProjectAndItsGraphBuiltOnce) {
  project("e1");
  auto first = cached_graph(root_.path(), "e1");
  ASSERT_TRUE(first) << first.error().message;
  auto second = cached_graph(root_.path(), "e1");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(opens(), (std::vector<std::string>{"e1:opened", "e1:hit"}));

  // Callers asking at once share one graph; a release leaves theirs
  // whole and the next ask builds a fresh one.
  std::vector<std::shared_ptr<const graph::Graph>> got(4);
  std::vector<std::thread> askers;
  for (auto& g : got) askers.emplace_back([&g, h = *first] { g = *h->graph(); });
  for (auto& t : askers) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(got[0]->counts(), (std::pair<std::size_t, std::size_t>{2, 1}));
  const std::uint64_t store_only = (*first)->shared_store()->footprint();
  EXPECT_EQ((*first)->footprint(), store_only + 2 * kBytesPerNode + kBytesPerEdge);
  (*first)->release_graph();
  EXPECT_EQ((*first)->footprint(), store_only);
  auto fresh = (*first)->graph();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), got[0].get());
  EXPECT_EQ(got[0]->counts().first, 2u);

  // Two callers missing a project at once open its store once.
  project("e2");
  std::vector<Handle> both(2);
  std::thread a([&] { both[0] = *cached_graph(root_.path(), "e2"); });
  std::thread b([&] { both[1] = *cached_graph(root_.path(), "e2"); });
  a.join();
  b.join();
  EXPECT_EQ(both[0].get(), both[1].get());

  // A project whose folder went away is not opened, and leaves the cache.
  std::filesystem::remove_all(root_ / "e1");
  auto gone = cached_graph(root_.path(), "e1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no such project: e1");
  EXPECT_EQ(open_project_ids(), std::vector<std::string>{"e2"});
}

TEST_F(KgEngine, AGraphLastsUntilItsStoreIsWritten) {
  project("w1");
  auto h = *cached_graph(root_.path(), "w1");
  auto first = *h->graph();
  // No write: every ask, through this handle or the cache again, reuses it.
  EXPECT_EQ(h->graph()->get(), first.get());
  EXPECT_EQ((*cached_graph(root_.path(), "w1"))->graph()->get(), first.get());

  // Each write through the project's store makes the next ask read it
  // again; a holder keeps the graph it had.
  struct Write {
    const char* what;
    std::function<bool(graph_store::GraphStore&)> write;
    std::pair<std::size_t, std::size_t> counts;
  } writes[] = {
      {"a caller added",
       [](graph_store::GraphStore& s) {
         model::Batch b;
         b.nodes.push_back(*json::read<model::Node>(tg::sym("src/a.ts", "main", 5, 9)));
         b.edges.push_back(*json::read<model::Edge>(tg::edge("symbol:src/a.ts#main", "calls", "symbol:src/a.ts#run")));
         return s.apply(b).has_value();
       },
       {3, 2}},
      {"a write refused (an edge without an id)",
       [](graph_store::GraphStore& s) {
         model::Batch b;
         b.edges.emplace_back();
         return !s.apply(b).has_value();
       },
       {3, 2}},
      {"the store cleared", [](graph_store::GraphStore& s) { return s.clear().has_value(); }, {0, 0}},
  };
  auto held = first;
  for (const auto& w : writes) {
    ASSERT_TRUE(w.write(h->store())) << w.what;
    auto fresh = h->graph();
    ASSERT_TRUE(fresh) << w.what;
    EXPECT_NE(fresh->get(), held.get()) << w.what;
    EXPECT_EQ((*fresh)->counts(), w.counts) << w.what;
    EXPECT_EQ(h->graph()->get(), fresh->get()) << w.what << ": read once";
    held = *fresh;
  }
  EXPECT_EQ(first->counts(), (std::pair<std::size_t, std::size_t>{2, 1}));
}

TEST_F(KgEngine, TheBudgetCountsTheInMemoryGraphs) {
  for (const char* id : {"b1", "b2"}) {
    project(id);
    ASSERT_TRUE((*cached_graph(root_.path(), id))->graph());
  }
  auto b1 = *cached_handle("b1");
  auto b2 = *cached_handle("b2");
  const std::uint64_t b1_store = b1->shared_store()->footprint();
  const std::uint64_t b2_whole = b2->footprint();
  ASSERT_GT(b1->footprint(), b1_store);
  b1.reset();
  b2.reset();
  const auto later = std::chrono::steady_clock::now() + 1s;
  const Limits room{std::chrono::hours(1), b1_store + b2_whole};

  // b1 without its graph fits beside b2; with it, the least recent goes.
  (*cached_handle("b1"))->release_graph();
  EXPECT_TRUE(evict_idle(room, later).empty());
  ASSERT_TRUE((*cached_handle("b1"))->graph());
  EXPECT_EQ(evict_idle(room, later), std::vector<std::string>{"b1"});
  EXPECT_EQ(open_project_ids(), std::vector<std::string>{"b2"});
}

TEST_F(KgEngine, EvictionSparesHandlesInUseAndProjectsWithAJob) {
  for (const char* id : {"v1", "v2", "v3", "v4"}) {
    project(id);
    ASSERT_TRUE(cached_graph(root_.path(), id));
  }
  auto held = *cached_handle("v2");  // a long request holds it
  auto job = kg::job_table().start_job("v3", jobs::ReindexRequest{});
  ASSERT_TRUE(job);
  ASSERT_TRUE(held->graph());
  const auto later = std::chrono::steady_clock::now() + 1s;

  // Budget 0: the least recent that may go, never the most recent (v4).
  Limits tight{std::chrono::hours(1), 0};
  EXPECT_EQ(evict_idle(tight, later), std::vector<std::string>{"v1"});
  EXPECT_EQ(open_project_ids(), (std::vector<std::string>{"v2", "v3", "v4"}));
  EXPECT_TRUE(held->graph_built());

  // Idle time 0: all but the held one and the one with a job.
  Limits idle{0ns, UINT64_MAX};
  EXPECT_EQ(evict_idle(idle, later), std::vector<std::string>{"v4"});
  EXPECT_EQ(open_project_ids(), (std::vector<std::string>{"v2", "v3"}));
  EXPECT_TRUE(held->graph_built());
  kg::job_table().update_job(job->id, [](jobs::Job& j) { jobs::mark_done(j); });

  // Let go, past half the idle time: the graph is released, the store kept.
  Limits half{4s, UINT64_MAX};
  auto store = held->shared_store();
  store.reset();
  held.reset();
  EXPECT_TRUE(evict_idle(half, later + 1500ms).empty());
  auto again = cached_handle("v2");
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->graph_built());
  again->reset();
  EXPECT_EQ(evict_idle(half, later + 4s), (std::vector<std::string>{"v2", "v3"}));

  drop_idle_engines();
  EXPECT_TRUE(open_project_ids().empty());
}

TEST(KgEngineLimits, SettingsFromTheEnvironment) {
  struct Case {
    const char* idle;
    const char* mb;
    std::int64_t secs;
    std::uint64_t bytes;
  } cases[] = {
      {nullptr, nullptr, 600, 256ull << 20}, {"abc", "", 600, 256ull << 20}, {"-5", "+", 600, 256ull << 20},
      {" 600", "1 ", 600, 256ull << 20},     {"+30", "0", 30, 0},            {"0", "+2", 0, 2ull << 20},
      {"99999999999999999999", "3", 600, 3ull << 20},
  };
  for (const auto& c : cases) {
    rez::testing::ScopedEnv idle("REZ_KG_ENGINE_IDLE_SECS", c.idle ? std::optional<std::string>(c.idle) : std::nullopt);
    rez::testing::ScopedEnv mb("REZ_KG_ENGINE_MB", c.mb ? std::optional<std::string>(c.mb) : std::nullopt);
    auto l = limits_from_env();
    EXPECT_EQ(l.idle, std::chrono::seconds(c.secs)) << (c.idle ? c.idle : "(unset)");
    EXPECT_EQ(l.budget, c.bytes) << (c.mb ? c.mb : "(unset)");
  }
}

}  // namespace
}  // namespace rez::kg_engine
