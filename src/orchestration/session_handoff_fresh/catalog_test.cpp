/*
 * Exercises the catalog through real files in temporary folders, and the in-memory prompt table
 * directly. The catalog tests append entries or write raw text, then compare what the backward
 * reader returns, covering order, damaged lines, chunk edges, parallel writers and a folder in the
 * file's place. The lookup test builds entries that differ in one field at a time, so a wrong
 * match shows up as another document's path.
 */
#include "orchestration/session_handoff_fresh/catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace hf = rez::session_handoff_fresh;
namespace json = rez::json;
namespace fs = std::filesystem;

std::vector<std::string> seqs(const std::vector<json::Value>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(json::write(e));
  return out;
}

TEST(HandoffCatalog, AppendCreatesAndRecentReadsNewestFirst) {
  rez::testing::TempDir d;
  // Reading before the first append finds no file and gives an empty list.
  EXPECT_TRUE(hf::catalog_recent(d.path(), 50).empty());
  for (int i = 1; i <= 60; ++i) hf::catalog_append(d.path(), json::Object{{"n", i}});
  ASSERT_TRUE(fs::exists(d.path() / ".rez-catalog" / "handoffs.jsonl"));
  auto r = hf::catalog_recent(d.path(), 50);
  ASSERT_EQ(r.size(), 50u);
  EXPECT_EQ(json::write(r.front()), R"({"n":60})");
  // Fifty entries back from 60, counting 60 itself, ends at 11.
  EXPECT_EQ(json::write(r.back()), R"({"n":11})");
}

TEST(HandoffCatalog, DamagedLinesCarriageReturnsAndChunkEdges) {
  rez::testing::TempDir d;
  fs::create_directories(d.path() / ".rez-catalog");
  // Lines longer than a read chunk, so lines cross chunk edges both ways.
  const std::string big(70000, 'x');
  std::string text = "{\"n\":1}\r\n{\"n\":2,\"pad\":\"" + big + "\"}\nnot json\n{\"n\":3}\r\n\n{\"n\":4,\"pad\":\"" +
                     big + "\"}\n{\"n\":5}\n{broken";
  rez::testing::write_file(d.path() / ".rez-catalog" / "handoffs.jsonl", text);
  auto r = hf::catalog_recent(d.path(), 50);
  std::vector<std::string> ns;
  for (const auto& e : r) ns.push_back(json::write(*e.find("n")));
  EXPECT_EQ(ns, (std::vector<std::string>{"5", "4", "3", "2", "1"}));
  // With n = 2 the broken tail is passed over without using up a place, so entries 5 and 4 come
  // back.
  EXPECT_EQ(seqs(hf::catalog_recent(d.path(), 2)), (std::vector<std::string>{R"({"n":5})", json::write(r[1])}));
}

TEST(HandoffCatalog, ConcurrentAppendsStayWholeLines) {
  rez::testing::TempDir d;
  {
    // The jthreads join when this block ends, so all appends are finished before the count below.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) hf::catalog_append(d.path(), json::Object{{"t", t}, {"pad", std::string(3000, 'p')}});
      });
  }
  // 8 threads times 50 appends. Lines mixed into each other would not parse, and the count would
  // fall short of 400.
  EXPECT_EQ(hf::catalog_recent(d.path(), 1000).size(), 400u);
}

TEST(HandoffCatalog, NotAFileReadsEmpty) {
  rez::testing::TempDir d;
  // A folder stands where the file belongs, so neither reading nor appending finds a regular file.
  fs::create_directories(d.path() / ".rez-catalog" / "handoffs.jsonl");
  EXPECT_TRUE(hf::catalog_recent(d.path(), 5).empty());
  hf::catalog_append(d.path(), json::Object{{"n", 1}});  // no throw, nothing written
}

TEST(HandoffCatalog, TheDocumentOfTheNewestHandOffIntoASeat) {
  rez::testing::TempDir d;
  auto entry = [&](std::string project, std::string to, json::Value session, json::Value doc) {
    json::Object from{{"seat", "w1"}};
    // A null session leaves the key out altogether; the entry for x-c2 further down covers a key
    // that is present but null.
    if (!session.is_null()) from.push_back("session", std::move(session));
    hf::catalog_append(d.path(), json::Object{{"project", std::move(project)},
                                              {"from", json::Value(std::move(from))},
                                              {"to", json::Value(json::Object{{"seat", std::move(to)}})},
                                              {"handoff", std::move(doc)}});
  };
  entry("p1", "w1-c2", "s1", "/p1/a-1.md");
  entry("p1", "w1-c2", "s1", "/p1/a-2.md");  // newer: wins
  entry("p1", "w1-c2", nullptr, "/p1/none-1.md");
  entry("p2", "w1-c2", "s1", "/p2/a-1.md");
  entry("p1", "w9-c2", "s1", "/p1/other.md");
  // Matches a lookup without a session, because null is not a string, but the number 7 is no
  // document, so the answer is none.
  hf::catalog_append(d.path(), json::Object{{"project", "p1"}, {"to", json::Value(json::Object{{"seat", "x-c2"}})},
                                            {"from", json::Value(json::Object{{"session", nullptr}})},
                                            {"handoff", 7}});
  // Each row is a lookup and the document it should give. The s2 and p3 rows differ from stored
  // entries in the session or the project alone.
  struct Case {
    std::string project, seat;
    std::optional<std::string> session;
    std::optional<std::string> doc;
  } cases[] = {
      {"p1", "w1-c2", "s1", "/p1/a-2.md"}, {"p1", "w1-c2", std::nullopt, "/p1/none-1.md"},
      {"p2", "w1-c2", "s1", "/p2/a-1.md"}, {"p1", "w1-c2", "s2", std::nullopt},
      {"p3", "w1-c2", "s1", std::nullopt}, {"p1", "x-c2", std::nullopt, std::nullopt},  // not a text
  };
  for (const auto& c : cases)
    EXPECT_EQ(hf::handoff_doc_of_seat(d.path(), c.project, c.seat, c.session), c.doc) << c.project << " " << c.seat;
  // Only the newest 200 lines are searched.
  for (int i = 0; i < 200; ++i) hf::catalog_append(d.path(), json::Object{{"n", i}});
  // The 200 fillers take up the whole search window and push the matching entries out of it.
  EXPECT_FALSE(hf::handoff_doc_of_seat(d.path(), "p1", "w1-c2", std::string("s1")));
}

TEST(HandoffCatalog, FirstPromptEvent) {
  auto e = hf::first_prompt_event("w1-c2", std::nullopt, "agent_blocked: a dialog");
  // The time changes from run to run, so it is removed before the exact comparison, which also
  // fixes the order of the keys.
  e.erase("at");
  EXPECT_EQ(json::write(json::Value(e)),
            R"({"event":"first_prompt_failed","seat":"w1-c2","session":null,"error":"agent_blocked: a dialog"})");
}

TEST(RememberedPrompts, BoundedTableAndCut) {
  // Fills the table exactly to its limit without emptying it.
  for (int i = 0; i < 256; ++i) hf::remember_text("s" + std::to_string(i), "t");
  hf::remember_text("s5", "again");  // a stored name: nothing emptied
  EXPECT_EQ(hf::recall_text("s0"), "t");
  EXPECT_EQ(hf::recall_text("s5"), "again");
  // The 257th name empties the table first, which is why s0 is gone afterwards. The outer spaces
  // are trimmed, and the 7000 letters are cut to 6000 with an ellipsis added.
  hf::remember_text("new", "  " + std::string(7000, 'a') + " ");
  EXPECT_FALSE(hf::recall_text("s0"));
  EXPECT_EQ(hf::recall_text("new"), std::string(6000, 'a') + "…");
}

}  // namespace
