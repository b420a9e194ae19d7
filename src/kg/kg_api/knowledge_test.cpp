// The knowledge entries of a guide's blocks and the count of their tags.
#include "kg/kg_api/knowledge.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez::kg_api {
namespace {

// Builds one step from pairs of block type and JSON text, numbering the blocks blk_1, blk_2 and
// on. Each text must parse to an object, since the result is dereferenced directly.
project::Step step_of(std::vector<std::pair<std::string, std::string>> blocks) {
  project::Step s;
  s.id = "stp_1";
  s.title = "Basics";
  int n = 0;
  for (auto& [type, data] : blocks) {
    project::Block b;
    b.id = "blk_" + std::to_string(++n);
    b.type = type;
    b.rest = json::parse(data)->as_object();
    s.blocks.push_back(std::move(b));
  }
  return s;
}

// Seven blocks go in and four entries come out: the last three have no title, an empty concept and
// no concept.
TEST(KnowledgeEntries, BodiesTitlesAndSources) {
  const auto entries = knowledge_entries({step_of({
      {"note", R"({"concept":"Debounce","text":"wait"})"},
      {"note", R"({"concept":"Both","text":"t","body":"b"})"},
      {"note", R"({"concept":"Numeric","text":3,"body":"never read"})"},  // a present key does not fall back
      {"note", R"({"concept":"Content","content":"c"})"},
      {"knowledge", R"({"body":"no title"})"},
      {"note", R"({"concept":"","text":"empty title"})"},
      {"note", R"({"text":"no concept"})"},
  })});
  std::vector<std::string> seen;
  // Joins title, body and source, so "Numeric=/note" shows an empty body.
  for (const auto& e : entries) seen.push_back(e.title + "=" + e.body + "/" + e.source);
  EXPECT_EQ(seen, (std::vector<std::string>{"Debounce=wait/note", "Both=t/note", "Numeric=/note", "Content=c/note"}));
}

// The tag a counts 1 + 1 + 2 = 4, as entry C carries it twice; the number 1 is skipped, and b and
// c tie at one.
TEST(KnowledgeEntries, TagsCountedMostUsedFirstTiesByBytes) {
  const auto entries = knowledge_entries({step_of({
      {"knowledge", R"({"title":"A","tags":["a","c",1]})"},
      {"knowledge", R"({"title":"B","tags":["a","b"]})"},
      {"knowledge", R"({"title":"C","tags":["a","a"]})"},
  })});
  std::string counted;
  for (const auto& t : tag_counts(entries)) counted += t.tag + ":" + std::to_string(t.count) + " ";
  EXPECT_EQ(counted, "a:4 b:1 c:1 ");
}

}  // namespace
}  // namespace rez::kg_api
