#include "project/workflow_origins/workflow_origins.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace wo = rez::workflow_origins;

TEST(WorkflowOrigins, RecordsUndoByNonceAndKeepTheirLimits) {
  const wo::Origin a{"g1", "alice", true}, b{"g2", "bob", false};
  auto r1 = wo::record("w1", a);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->nonce.size(), 12u);
  EXPECT_FALSE(r1->previous);
  auto r2 = wo::record("w1", b);
  ASSERT_TRUE(r2 && r2->previous);
  EXPECT_EQ(r2->previous->agent, "alice");
  EXPECT_EQ(wo::owner_for("w1", std::nullopt), b);
  // An undo of the older record leaves the newer one; the newer's puts the older back.
  ASSERT_TRUE(wo::undo("w1", *r1));
  EXPECT_EQ(wo::owner_for("w1", std::nullopt), b);
  ASSERT_TRUE(wo::undo("w1", *r2));
  EXPECT_EQ(wo::owner_for("w1", std::nullopt), a);

  // Ids of 1 to 200 bytes with an agent only.
  ASSERT_TRUE(wo::record(std::string(201, 'x'), a));
  ASSERT_TRUE(wo::record(std::string(200, 'y'), a));
  ASSERT_TRUE(wo::record("w2", wo::Origin{"g", "", false}));
  const auto map = wo::load();
  EXPECT_FALSE(map.contains(std::string(201, 'x')));
  EXPECT_TRUE(map.contains(std::string(200, 'y')));
  EXPECT_FALSE(map.contains("w2"));

  // The file: keys in byte order, the note's members in their order.
  const std::string text = rez::testing::read_file(wo::file_path());
  EXPECT_LT(text.find("\"w1\""), text.find("\"yyy"));
  EXPECT_NE(text.find("\"grant\": \"g1\",\n      \"agent\": \"alice\",\n      \"seat\": true,\n      \"at\": "),
            std::string::npos)
      << text;
  for (const char* bad : {R"({"workflows":null})", R"({"workflows":{"w":{"grant":"g","agent":"a","at":1,"nonce":"n"}}})",
                          "[1"}) {
    rez::testing::write_file(wo::file_path(), bad);
    EXPECT_TRUE(wo::load().empty()) << bad;
  }
  rez::testing::write_file(wo::file_path(), R"({"workflows":{"w":{"nonce":"n","at":-5,"seat":false,"agent":"a","grant":"g","x":1}}})");
  EXPECT_EQ(wo::load().at("w").at, -5);
}

TEST(WorkflowOrigins, PendingCreatesStandInUntilTheirTimeAndTheAnswerNamesTheWorkflow) {
  auto older = wo::begin_pending("hp1", wo::Origin{"g1", "first", true});
  auto newer = wo::begin_pending("hp1", wo::Origin{"g2", "second", true});
  EXPECT_EQ(wo::owner_for("unknown", std::string("hp1"))->agent, "first");
  EXPECT_FALSE(wo::owner_for("unknown", std::string("hp2")));
  EXPECT_FALSE(wo::owner_for("unknown", std::nullopt));
  wo::end_pending(older);  // dropped
  EXPECT_EQ(wo::owner_for("unknown", std::string("hp1"))->agent, "second");
  newer.keep = true;
  wo::end_pending(newer);  // kept ten minutes
  EXPECT_EQ(wo::owner_for("unknown", std::string("hp1"))->agent, "second");

  struct Case {
    const char* answer;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"workflow":{"id":"a"},"id":"b"})", "a"},
      {R"({"id":5,"workflowId":"c"})", "c"},
      {R"({"workflow":{"id":""},"id":"b"})", std::nullopt},
      {R"({"workflow":{"id":7}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wo::workflow_id_of(*rez::json::parse(c.answer)), c.id) << c.answer;
}

}  // namespace
