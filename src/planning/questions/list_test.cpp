// A project's questions read from records files the test writes into a
// temporary projects root.
#include "planning/questions/list.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::questions {
namespace {

namespace rt = rez::testing;
namespace fs = std::filesystem;

std::string record_list(const std::string& fields) {
  return R"({"id":"r","title":"r","fields":)" + fields +
         R"(,"origin":"authored","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";
}

const std::string kStamps = R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z")";

TEST(QuestionRecords, WhatReadsAsAQuestionAndItsKind) {
  struct Case {
    std::string fields;
    std::optional<std::string> type;  // none: not a question
  } cases[] = {
      {R"({"id":"q1","title":"Pick","status":"open","type":"design",)" + kStamps + "}", "design"},
      // Written before kinds: the origin says brainstorming, else decision.
      {R"({"id":"q","title":"t","status":"open",)" + kStamps + "}", "decision"},
      {R"({"id":"q","title":"t","status":"open","source":"bank:b1",)" + kStamps + "}", "brainstorming"},
      {R"({"id":"q","title":"t","status":"open","source":"brainstorm:x",)" + kStamps + "}", "brainstorming"},
      {R"({"id":"q","title":"t","status":"open","source":"other",)" + kStamps + "}", "decision"},
      {R"({"id":"q","title":"t","status":"open","askedBy":{"actor":"agent:a","role":"brainstorm"},)" + kStamps + "}",
       "brainstorming"},
      // Members the record does not name are ignored.
      {R"({"id":"q","title":"t","status":"answered","whatever":[1],"answer":{"optionIds":["a"],)"
       R"("answeredBy":"human","answeredAt":"t","via":"inbox"},)" +
           kStamps + "}",
       "decision"},
      // A required member missing, or any member of the wrong kind: not a question.
      {R"({"id":"q","status":"open",)" + kStamps + "}", std::nullopt},
      {R"({"id":"q","title":"t",)" + kStamps + "}", std::nullopt},
      {R"({"id":"q","title":"t","status":"open","createdAt":"x"})", std::nullopt},
      {R"({"id":"q","title":"t","status":"open","multi":"yes",)" + kStamps + "}", std::nullopt},
      {R"({"id":"q","title":"t","status":"open","options":[{"id":"a"}],)" + kStamps + "}", std::nullopt},
      {R"({"id":"q","title":"t","status":"open","priority":2,)" + kStamps + "}", std::nullopt},
      {R"("not an object")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = from_record(*json::parse(record_list(c.fields)));
    ASSERT_EQ(q.has_value(), c.type.has_value()) << c.fields;
    if (q) EXPECT_EQ(q->type, *c.type) << c.fields;
  }
  auto q = from_record(*json::parse(record_list(R"({"id":"q1","title":"Pick","status":"open",)" + kStamps + "}")));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->priority, "p2");
  EXPECT_EQ(q->created_at, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(from_record(*json::parse(R"({"id":"r"})")));
}

TEST(QuestionRecords, AProjectsQuestionsInStoredOrder) {
  rt::TempDir root;
  fs::create_directories(root / "p1");
  // No records file: no questions.
  auto none = list_raw(root.path(), "p1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  rt::write_file(root / "p1/records/ask_questions.json",
                 R"({"next":3,"records":[)" +
                     record_list(R"({"id":"q2","title":"Second first","status":"open",)" + kStamps + "}") + "," +
                     record_list(R"({"id":"bad","status":"open"})") + "," +
                     record_list(R"({"id":"q1","title":"Then this","status":"dismissed",)" + kStamps + "}") + "]}");
  auto listed = list_raw(root.path(), "p1");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "q2");
  EXPECT_EQ((*listed)[1].id, "q1");
  EXPECT_EQ((*listed)[1].status, "dismissed");
  // A records file that does not parse, or a project id that is not one, is the loader's sentence.
  rt::write_file(root / "p1/records/ask_questions.json", "{not json");
  EXPECT_FALSE(list_raw(root.path(), "p1"));
  EXPECT_FALSE(list_raw(root.path(), "../p1"));
}

}  // namespace
}  // namespace rez::questions
