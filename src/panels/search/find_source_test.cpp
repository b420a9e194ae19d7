// The project find over the project search's index, lent as its keyword
// source: the hits are the index's documents as find hits, the snippet the
// document's whole text, the kinds filter by the documents' sources.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "panels/search/find_source.hpp"
#include "planning/find/find.hpp"
#include "kg/ask/ask.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"

namespace {

using namespace rez;

struct LentFindSource {
  rez::testing::TempDir root;
  LentFindSource() {
    project::Project p;
    p.meta.id = "p1";
    p.meta.title = "Shop";
    p.meta.domain = "coding";
    p.meta.difficulty = "beginner";
    project::Step step;
    step.id = "s1";
    step.title = "Deploy the shop";
    p.steps.push_back(step);
    EXPECT_TRUE(project::save(root.path(), p));
    for (const char* t : {R"({"title":"Deploy pipeline","body":"build, push, then switch traffic to the new pods"})",
                          R"({"title":"Write release notes"})"})
      EXPECT_TRUE(collections::create_task(root.path(), "p1", *json::parse(t)->get_object()));
    find::set_keyword_source(&project_search::find_keywords);
  }
  ~LentFindSource() { find::set_keyword_source(nullptr); }
};

TEST(ProjectSearchFindSource, TheFindReadsTheSearchIndex) {
  LentFindSource s;
  struct Case {
    std::string q;
    std::vector<std::string> kinds;
    std::vector<std::string> titles;  // of the hits, best first
  } cases[] = {
      {"deploy", {"task"}, {"Deploy pipeline"}},
      {"deploy", {"step"}, {"Deploy the shop"}},
      {"release notes", {"task"}, {"Write release notes"}},
      {"a", {}, {}},
      {"zzqxv", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = find::keyword_search(s.root.path(), c.q, c.kinds, 5)("p1", 0);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> titles;
    for (const auto& h : got->hits) {
      titles.push_back(h.title);
      EXPECT_EQ(h.source, "search");
      EXPECT_EQ(h.project_id, "p1");
    }
    EXPECT_EQ(titles, c.titles) << c.q;
  }
  auto task = find::keyword_search(s.root.path(), "traffic", {"task"}, 5)("p1", 0);
  ASSERT_TRUE(task);
  ASSERT_EQ(task->hits.size(), 1u);
  EXPECT_NE(task->hits[0].snippet.find("Deploy pipeline\n"), std::string::npos) << task->hits[0].snippet;
  EXPECT_NE(task->hits[0].snippet.find("switch traffic to the new pods"), std::string::npos);
  auto gone = find::keyword_search(s.root.path(), "deploy", {}, 5)("nope", 0);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("nope"), std::string::npos) << gone.error().message;
}

// A project ask of a project without a graph index: its context is the
// keyword index's best documents for the question, narrowed to the job's
// sources, each with its reference; a question without terms finds none.
TEST(ProjectSearchFindSource, AnAskWithoutAGraphTakesTheSearchIndex) {
  LentFindSource s;
  ask::AskJob job;
  job.projectId = "p1";
  job.engine = "legacy";
  struct Case {
    std::string question;
    std::optional<std::set<std::string>> sources;
    std::string titles;
  } cases[] = {
      {"deploy?", std::set<std::string>{"tasks", "steps"}, "Deploy the shop|Deploy pipeline|"},
      {"deploy?", std::set<std::string>{"tasks"}, "Deploy pipeline|"},
      {"traffic", std::set<std::string>{"tasks"}, "Deploy pipeline|"},
      {"a ?", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    job.sources = c.sources;
    auto got = project_search::ask_context(s.root.path(), job, c.question, 12);
    ASSERT_TRUE(got) << got.error().message;
    std::string titles;
    for (const auto& p : *got) {
      titles += p.ref.as_object().find("title")->as_string() + "|";
      EXPECT_EQ(p.text.rfind("(search: " + p.ref.as_object().find("title")->as_string() + ")\n", 0), 0u) << p.text;
    }
    EXPECT_EQ(titles, c.titles) << c.question << " " << (c.sources ? c.sources->size() : 0);
  }
  job.sources = std::set<std::string>{"tasks"};
  auto body = project_search::ask_context(s.root.path(), job, "traffic", 12);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 1u);
  EXPECT_NE((*body)[0].text.find("switch traffic to the new pods"), std::string::npos) << (*body)[0].text;
}

}  // namespace
