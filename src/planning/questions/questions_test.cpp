#include "planning/questions/questions.hpp"
#include "planning/questions/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace rez::questions {
namespace {

// A real Postgres cluster in a temp folder, bootstrapped with the schema.
TEST(QuestionDocs, EveryProjectsQuestionsAndNothingElse) {
  EXPECT_EQ(read_question_docs(question_docs_statement()).error().message, "no database connected");
  rez::testing::PgCluster pg;
  ASSERT_TRUE(db::connect(pg.url()));
  // Before the schema is made there is nothing to read, and no failure.
  auto before = read_question_docs(question_docs_statement());
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_TRUE(before->empty());
  ASSERT_TRUE(db::bootstrap_shared());
  ASSERT_TRUE(db::pg_write_record("p1", "ask_questions", *json::parse(R"({"questions":[{"id":"q1"}]})")));
  ASSERT_TRUE(db::pg_write_record("p1", "notes", *json::parse(R"({"n":1})")));
  ASSERT_TRUE(db::pg_write_record("p2", "ask_questions", *json::parse(R"({"questions":[]})")));
  auto docs = read_question_docs(question_docs_statement());
  ASSERT_TRUE(docs) << docs.error().message;
  std::vector<std::string> got;
  for (const auto& [project, doc] : *docs) got.push_back(project + " " + json::write(doc));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"(p1 {"questions":[{"id":"q1"}]})", R"(p2 {"questions":[]})"}));
  // A statement the server refuses is named as the questions' read.
  auto bad = read_question_docs("select project_id, doc from rez.no_such_table where collection = $1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("read questions: ", 0), 0u) << bad.error().message;
  // With the projects in the database, the Inbox's gather reads them all
  // at once: the records that read as questions, by project.
  ASSERT_TRUE(db::pg_write_record(
      "p3", "ask_questions",
      *json::parse(R"({"next":1,"records":[{"id":"q1","title":"T","fields":{"id":"q1","title":"T","status":"open",)"
                   R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"}},{"id":"bad","fields":{}}]})")));
  auto all = gather_all("/nonexistent-root");
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].first, "p3");
  ASSERT_EQ((*all)[0].second.size(), 1u);
  EXPECT_EQ((*all)[0].second[0].id, "q1");
  db::disconnect();
}

}  // namespace
}  // namespace rez::questions
