#include "project/workflow_origins/workflow_origins.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "base/clock/clock.hpp"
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
  EXPECT_EQ(r2->previous->actor.agent, "alice");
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
  // A note is an object only: its grant, agent and seat stand beside its own keys.
  for (const char* bad : {R"({"workflows":null})", R"({"workflows":{"w":{"grant":"g","agent":"a","at":1,"nonce":"n"}}})",
                          R"({"workflows":{"w":["g","a",false,1,"n"]}})", "[1"}) {
    rez::testing::write_file(wo::file_path(), bad);
    EXPECT_TRUE(wo::load().empty()) << bad;
  }
  rez::testing::write_file(wo::file_path(), R"({"workflows":{"w":{"nonce":"n","at":-5,"seat":false,"agent":"a","grant":"g","x":1}}})");
  EXPECT_EQ(wo::load().at("w").at, -5);
}

TEST(WorkflowOrigins, PendingCreatesStandInUntilTheirTimeAndTheAnswerNamesTheWorkflow) {
  rez::clock::ManualMonotonic mono;
  {
    std::optional<wo::PendingOrigin> older(std::in_place, "hp1", wo::Origin{"g1", "first", true});
    wo::PendingOrigin newer("hp1", wo::Origin{"g2", "second", true});
    EXPECT_EQ(wo::owner_for("unknown", std::string("hp1"))->agent, "first");
    EXPECT_FALSE(wo::owner_for("unknown", std::string("hp2")));
    EXPECT_FALSE(wo::owner_for("unknown", std::nullopt));
    older.reset();  // forgotten
    EXPECT_EQ(wo::owner_for("unknown", std::string("hp1"))->agent, "second");
    newer.keep();
  }
  // Kept: ten minutes more, to the millisecond.
  mono.advance(599'999);
  EXPECT_EQ(wo::owner_for("unknown", std::string("hp1"))->agent, "second");
  mono.advance(1);
  EXPECT_FALSE(wo::owner_for("unknown", std::string("hp1")));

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

// A create that throws, or is dropped before it decides, leaves nothing
// behind: later nodes of the project run for no one. A moved guard is
// released once, by its new holder.
TEST(WorkflowOrigins, AThrownOrCancelledCreateLeavesNoPendingOrigin) {
  rez::clock::ManualMonotonic mono;
  auto hub_call_that_throws = [] {
    wo::PendingOrigin pending("hp3", wo::Origin{"g", "thrower", true});
    ASSERT_EQ(wo::owner_for("unknown", std::string("hp3"))->agent, "thrower");
    throw std::runtime_error("hub client failed");
  };
  EXPECT_THROW(hub_call_that_throws(), std::runtime_error);
  EXPECT_FALSE(wo::owner_for("unknown", std::string("hp3")));

  std::optional<wo::PendingOrigin> held;
  {
    wo::PendingOrigin first("hp3", wo::Origin{"g", "mover", true});
    held.emplace(std::move(first));
  }
  EXPECT_EQ(wo::owner_for("unknown", std::string("hp3"))->agent, "mover") << "the moved-from guard released nothing";
  held->keep();
  held.reset();
  mono.advance(60'000);
  EXPECT_EQ(wo::owner_for("unknown", std::string("hp3"))->agent, "mover");
  { wo::PendingOrigin cancelled("hp3", wo::Origin{"g", "cancelled", true}); }
  EXPECT_EQ(wo::owner_for("unknown", std::string("hp3"))->agent, "mover");
  mono.advance(540'000);
  EXPECT_FALSE(wo::owner_for("unknown", std::string("hp3")));
}

// The file's bounds over written files: 5,000 notes, the oldest going for a
// new id and none for an id already there; a note 7,776,000 s old is stale,
// one a second younger still counts.
TEST(WorkflowOrigins, TheFullFileDropsItsOldestAndStaleNotesGoAtTheirAge) {
  const std::int64_t t = 1800000000;
  rez::clock::ManualClock clock(t * 1000);
  auto note = [](const std::string& id, std::int64_t at) {
    return "\"" + id + R"(":{"grant":"g","agent":"a","seat":false,"at":)" + std::to_string(at) + R"(,"nonce":"n"})";
  };
  std::string full = R"({"workflows":{)";
  for (int i = 1; i <= 5000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "w%04d", i);
    full += (i > 1 ? "," : "") + note(id, t - i);
  }
  full += "}}";
  rez::testing::write_file(wo::file_path(), full);
  ASSERT_EQ(wo::load().size(), 5000u);
  ASSERT_TRUE(wo::record("new", wo::Origin{"g", "b", false}));
  auto map = wo::load();
  EXPECT_EQ(map.size(), 5000u);
  EXPECT_FALSE(map.contains("w5000"));  // the oldest
  EXPECT_TRUE(map.contains("w4999"));
  EXPECT_TRUE(map.contains("new"));
  ASSERT_TRUE(wo::record("w0001", wo::Origin{"g", "c", false}));
  map = wo::load();
  EXPECT_EQ(map.size(), 5000u);
  EXPECT_TRUE(map.contains("w4999"));
  EXPECT_EQ(map.at("w0001").actor.agent, "c");

  rez::testing::write_file(wo::file_path(), R"({"workflows":{)" + note("old", t - 7776000) + "," +
                                                note("edge", t - 7775999) + "}}");
  EXPECT_FALSE(wo::owner_for("old", std::nullopt));
  ASSERT_TRUE(wo::owner_for("edge", std::nullopt));
  EXPECT_EQ(wo::owner_for("edge", std::nullopt)->agent, "a");
  ASSERT_TRUE(wo::record("x", wo::Origin{"g", "b", false}));
  map = wo::load();
  EXPECT_FALSE(map.contains("old"));
  EXPECT_TRUE(map.contains("edge"));
  EXPECT_TRUE(map.contains("x"));
}

}  // namespace
