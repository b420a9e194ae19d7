// The hand-off log in a plain project folder and in a folder store.
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "terminals/handoff_log/handoff_log.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "project/project_store/project.hpp"

namespace handoffs = rez::handoffs;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// Sets a variable for as long as the object lives. The end unsets it and does not bring back an
// earlier value.
struct Env_tab_handoffs_handoffs {
  std::string name;
  Env_tab_handoffs_handoffs(const char* n, const char* v) : name(n) { rez::env::set_process(n, v); }
  ~Env_tab_handoffs_handoffs() { rez::env::unset_process(name.c_str()); }
};

// Returns void because ASSERT_TRUE leaves the function it stands in with a plain return. A failure
// therefore ends this helper, not the test that called it.
void make_project_tab_handoffs_handoffs(const fs::path& root, const std::string& id) {
  rez::project::Project p;
  p.meta.id = id;
  p.meta.title = "T";
  ASSERT_TRUE(p.meta.id == id && rez::project::save(root, p));
}

// Sender and time are fixed, so the notes differ only in target and summary.
handoffs::NewHandoff note_tab_handoffs_handoffs(std::string to, std::string summary) { return {"human", std::move(to), std::move(summary), "2026-01-01T00:00:00Z"}; }

}  // namespace

// Follows one log through its life: missing, filled, delivered, read, and at last damaged by hand.
TEST(HandoffLog, APlainFolderKeepsItsLogInOneFileThatIsNeverWrittenOverWhenItDoesNotParse) {
  rez::testing::TempDir root;
  // Set before the project is saved, so that the project is made in the plain form and its log
  // goes to the file read below.
  Env_tab_handoffs_handoffs plain("REZ_STORE_FORMAT", "1");
  make_project_tab_handoffs_handoffs(root.path(), "p1");
  auto empty = handoffs::load(root.path(), "p1");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->items.empty());

  auto first = handoffs::create(root.path(), "p1", note_tab_handoffs_handoffs("triage", "  a word "));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "h_001");
  EXPECT_EQ(first->summary, "a word");
  EXPECT_EQ(first->status, "pending");
  EXPECT_EQ(handoffs::create(root.path(), "p1", note_tab_handoffs_handoffs("plan", "b"))->id, "h_002");
  const fs::path file = root / "p1" / ".rez" / "handoffs.json";
  auto doc = json::parse(rez::testing::read_file(file));
  ASSERT_TRUE(doc);
  // The counter holds the last number given out, not the one to come: after h_001 and h_002 it is
  // 2.
  EXPECT_EQ(doc->find("next")->as_uint(), 2u);
  // Looks at the text itself, since parsing would hide the indentation.
  EXPECT_NE(rez::testing::read_file(file).find("\n  \"items\": ["), std::string::npos);
  EXPECT_TRUE(rez::testing::read_file(file).starts_with("{\n  \"next\": 2,\n  \"items\": [")) << "next, then items";
  // A pending hand-off: id, from, to, summary, status, at, and nothing else.
  const auto& pending = doc->find("items")->as_array()[0].as_object();
  // The keys are gathered in their written order, so an early delivered_at or read_at fails the
  // comparison, and so does a changed order.
  std::vector<std::string> keys;
  for (const auto& m : pending) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "from", "to", "summary", "status", "at"}));

  // An unknown id: delivered saves the log as it was; read refuses.
  EXPECT_TRUE(handoffs::mark_delivered(root.path(), "p1", "h_9", "2026-01-02T00:00:00Z"));
  auto unknown = handoffs::mark_read(root.path(), "p1", "h_9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no such handoff 'h_9'");
  ASSERT_TRUE(handoffs::mark_delivered(root.path(), "p1", "h_001", "2026-01-02T00:00:00Z"));
  auto read = handoffs::mark_read(root.path(), "p1", "h_001");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "read");
  // Reading leaves delivered_at in place, so the record ends up with both times.
  EXPECT_EQ(read->delivered_at, std::optional<std::string>("2026-01-02T00:00:00Z"));
  EXPECT_TRUE(read->read_at);

  // JSON cut off in the middle makes the load fail. create must then stop before its save, and the
  // last check shows the file unchanged.
  rez::testing::write_file(file, "{\"items\": [");
  auto broken = handoffs::create(root.path(), "p1", note_tab_handoffs_handoffs("plan", "c"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with(file.string() + " does not parse (")) << broken.error().message;
  EXPECT_TRUE(broken.error().message.ends_with(") \xE2\x80\x94 fix or move the file; it is not overwritten")) << broken.error().message;
  EXPECT_EQ(rez::testing::read_file(file), "{\"items\": [");
}

// Sixteen threads each add one hand-off to the same project, first in a plain folder and then in a
// folder store. A lost change would show as a repeated id or as one missing from the stored log.
TEST(HandoffLog, ConcurrentHandoffsGetDistinctIdsInBothForms) {
  for (const char* format : {"1", ""}) {
    rez::testing::TempDir root;
    // Optional, so the variable is set in the first round only; it is unset at the end of that
    // round, and the second round gets a folder store.
    std::optional<Env_tab_handoffs_handoffs> plain;
    if (*format) plain.emplace("REZ_STORE_FORMAT", format);
    // Counted ids make the folder store's numbering predictable, so both rounds can look for h_001
    // and h_016.
    Env_tab_handoffs_handoffs counter("REZ_STORE_IDS", "counter");
    make_project_tab_handoffs_handoffs(root.path(), "p1");
    std::vector<std::thread> ts;
    // Sized before the threads start, and each thread writes only its own slot, so the vector
    // needs no lock.
    std::vector<std::string> ids(16);
    // i is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < 16; ++i)
      ts.emplace_back([&, i] {
        auto h = handoffs::create(root.path(), "p1", note_tab_handoffs_handoffs("triage", "n" + std::to_string(i)));
        // A failure's text lands among the ids, where it matches no stored id and so fails the
        // comparison below.
        ids[i] = h ? h->id : "failed: " + h.error().message;
      });
    for (auto& t : ts) t.join();
    const std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 16u) << "format '" << format << "'";
    auto doc = handoffs::load(root.path(), "p1");
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->from_folder, !*format);
    std::set<std::string> stored;
    for (const auto& h : doc->items) stored.insert(h.id);
    // Equal sets mean that each id given out is in the log and that the log holds no other.
    EXPECT_EQ(stored, distinct) << "format '" << format << "'";
    EXPECT_TRUE(distinct.count("h_001") && distinct.count("h_016")) << "format '" << format << "'";
  }
}

TEST(HandoffLog, TheListFiltersExactlyAndPutsTheNewestFirst) {
  auto h = [](std::string id, std::string to, std::string status, std::string at) {
    handoffs::Handoff x;
    x.id = std::move(id);
    x.to = std::move(to);
    x.status = std::move(status);
    x.at = std::move(at);
    return x;
  };
  // The records are chosen for the edges: b has "Plan" with a capital, which "plan" must not
  // match, d has an empty target and a time without the final Z, and a and c share one time.
  const std::vector<handoffs::Handoff> items = {
      h("a", "plan", "pending", "2026-01-01T00:00:00Z"), h("b", "Plan", "read", "2026-01-03T00:00:00Z"),
      h("c", "plan", "read", "2026-01-01T00:00:00Z"),    h("d", "", "pending", "2026-01-01T00:00:00"),
      h("e", "plan", "pending", "2026-01-02T00:00:00Z"),
  };
  // ids lists the expected records in order. For "plan", the records a, c and e pass; e is a day
  // newer and comes first, and a stays ahead of c.
  struct Case {
    std::optional<std::string> to, status;
    std::string ids;
  } cases[] = {
      {std::nullopt, std::nullopt, "b e a c d"},  // equal times keep their order; a prefix is the smaller
      {"plan", std::nullopt, "e a c"},
      {"", std::nullopt, "d"},
      {std::nullopt, "read", "b c"},
      {"plan", "pending", "e a"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& x : handoffs::listed(items, c.to, c.status)) got += (got.empty() ? "" : " ") + x.id;
    EXPECT_EQ(got, c.ids) << c.to.value_or("-") << " " << c.status.value_or("-");
  }
}
