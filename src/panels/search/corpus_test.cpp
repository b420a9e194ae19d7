// The corpus over a real projects root: a project saved through the store,
// tasks and records made through the collection writers, files on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "panels/search/corpus.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"

namespace rez::project_search {
namespace {

json::Value parse(const std::string& s) { return *json::parse(s); }

class SearchCorpusOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.meta.id = "p1";
    p_.meta.title = "Shop";
    p_.meta.domain = "coding";
    p_.meta.difficulty = "beginner";
    project::Step step;
    step.id = "s1";
    step.title = "Start";
    step.eyebrow = "First things";
    project::Block text{"b1", "text", *parse(R"({"text":"  Write the intro  ","tags":["intro",3,"draft"]})").get_object()};
    project::Block idea{"b2", "note", *parse(R"({"concept":"Idempotence"})").get_object()};
    project::Block know{"b3", "knowledge", *parse(R"({"text":"Cache keys"})").get_object()};
    project::Block empty{"b4", "text", *parse(R"({"text":"   ","n":4,"ok":true})").get_object()};
    step.blocks = {text, idea, know, empty};
    p_.steps.push_back(step);
    project::CollectionSpec bugs;
    bugs.id = "bugs";
    bugs.label = "Bugs";
    bugs.item = "bug";
    bugs.status = "state";
    project::FieldSpec notes, code, state;
    notes.name = "notes";
    notes.type = project::FieldType::Markdown;
    code.name = "code";
    code.type = project::FieldType::String;
    state.name = "state";
    state.type = project::FieldType::String;
    bugs.fields = {notes, code, state};
    p_.collections.push_back(bugs);
    ASSERT_TRUE(project::save(dir_.path(), p_));
  }
  const SearchDoc* find(const Built& b, const std::string& source, const std::string& id) {
    for (const auto& d : b.corpus.documents)
      if (d.source == source && d.id == id) return &d;
    return nullptr;
  }
  Built build() {
    auto b = build_corpus(dir_.path(), dir_.path() / "memory", "p1");
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    return b ? std::move(*b) : Built{};
  }
  testing::TempDir dir_;
  project::Project p_;
};

TEST_F(SearchCorpusOnDisk, StepsBlocksTasksRecordsAndTheBriefing) {
  auto made = collections::create_task(
      dir_.path(), "p1",
      *parse(R"({"title":"Deploy pipeline","fields":{"labels":["ops"],"checklist":[{"text":"build"},{"text":"ship"}]}})")
           .get_object());
  ASSERT_TRUE(made) << made.error().text;
  auto rec = collections::create(dir_.path(), "p1", "bugs",
                                 *parse(R"({"title":"Crash","fields":{"notes":"on save","code":"E42","state":"open"}})")
                                      .get_object());
  ASSERT_TRUE(rec) << rec.error().diagnostic();
  const Built b = build();

  const auto* step = find(b, "steps", "s1");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->tags, std::vector<std::string>{"step"});
  EXPECT_EQ(step->body, "First things");
  const auto* b1 = find(b, "steps", "b1");
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b1->title, "Start");
  EXPECT_EQ(b1->body, "Write the intro\nintro\ndraft");
  EXPECT_EQ(b1->tags, (std::vector<std::string>{"text", "intro", "draft"}));
  const auto* b2 = find(b, "steps", "b2");
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->tags, (std::vector<std::string>{"note", "knowledge"}));
  EXPECT_EQ(*b2->ref.find("viewId"), json::Value("knowledge"));
  EXPECT_EQ(find(b, "steps", "b3")->tags, std::vector<std::string>{"knowledge"});
  EXPECT_EQ(find(b, "steps", "b4"), nullptr) << "a block with no text has no document";

  const auto* brief = find(b, "briefing", "briefing");
  ASSERT_NE(brief, nullptr);
  EXPECT_EQ(brief->tags, std::vector<std::string>{"composed"});
  EXPECT_NE(brief->body.find("Shop"), std::string::npos);

  const SearchDoc* task = nullptr;
  for (const auto& d : b.corpus.documents)
    if (d.source == "tasks") task = &d;
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->title, "Deploy pipeline");
  EXPECT_EQ(task->body, "build\nship");
  ASSERT_GE(task->tags.size(), 2u);
  EXPECT_EQ(task->tags[1], "ops");

  const SearchDoc* bug = nullptr;
  for (const auto& d : b.corpus.documents)
    if (d.source == "records:bugs") bug = &d;
  ASSERT_NE(bug, nullptr);
  EXPECT_EQ(bug->body, "on save") << "only text and markdown fields are the body";
  EXPECT_EQ(bug->tags, (std::vector<std::string>{"bugs", "open"}));
  EXPECT_EQ(b.collections.front(), "records:bugs");
  EXPECT_TRUE(b.corpus.skipped.empty()) << b.corpus.skipped.front();
}

TEST_F(SearchCorpusOnDisk, AnEditedBriefingIsTakenByteForByteAndABlankOneIsNot) {
  {
    std::ofstream(dir_.path() / "p1" / "briefing.md") << " \n  \n";
  }
  EXPECT_EQ(find(build(), "briefing", "briefing")->tags, std::vector<std::string>{"composed"});
  {
    std::ofstream(dir_.path() / "p1" / "briefing.md") << "\n  Our house style  \n";
  }
  const Built b = build();
  EXPECT_EQ(find(b, "briefing", "briefing")->tags, std::vector<std::string>{"edited"});
  EXPECT_EQ(find(b, "briefing", "briefing")->body, "\n  Our house style  \n");
}

TEST_F(SearchCorpusOnDisk, AnIndexIsReusedUntilTheRevisionMoves) {
  auto first = index_for(dir_.path(), dir_.path() / "memory", "p1", false);
  ASSERT_TRUE(first) << first.error().message;
  auto again = index_for(dir_.path(), dir_.path() / "memory", "p1", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  auto forced = index_for(dir_.path(), dir_.path() / "memory", "p1", true);
  ASSERT_TRUE(forced);
  EXPECT_NE(*first, *forced);
  ASSERT_TRUE(collections::create_task(dir_.path(), "p1", *parse(R"({"title":"Later"})").get_object()));
  auto moved = index_for(dir_.path(), dir_.path() / "memory", "p1", false);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *forced);
  EXPECT_GT((*moved)->stats.rev, (*forced)->stats.rev);
  EXPECT_FALSE(index_for(dir_.path(), dir_.path() / "memory", "nope", false));
}

TEST(SearchValueText, StringsTrimmedInOrderOthersNothing) {
  std::string out;
  value_text(parse(R"({"a":" x ","b":[1,"y",null,{"c":"z"}],"d":true,"e":"  "})"), out);
  EXPECT_EQ(out, "x\ny\nz");
}

}  // namespace
}  // namespace rez::project_search
