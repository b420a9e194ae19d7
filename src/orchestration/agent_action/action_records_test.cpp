// The action objects of the workflow, loop, agent and n8n kinds read as
// their records, from objects and from arrays of their values.
#include <gtest/gtest.h>

#include "automations/n8n_action/n8n_action.hpp"
#include "automations/workflow_action/workflow_action.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "orchestration/agent_action/agent_action.hpp"
#include "orchestration/loop_action/loop_action.hpp"

using namespace rez;

namespace {

// Reads text as a T and gives "read" or the reader's error message, so both results compare as
// plain strings. Text that is not JSON is read as a default Value, which avoids dereferencing a
// failed parse.
template <class T>
std::string record_error(const std::string& text) {
  auto v = json::parse(text);
  auto r = json::from_value<T>(v ? *v : json::Value());
  return r ? std::string("read") : r.error().message;
}

TEST(ActionRecords, ObjectsAndArrays) {
  // In an array the values are taken by position. Too few of them are reported with the length
  // found and the record's full count, so adding a field to a record changes these messages.
  EXPECT_EQ(record_error<workflow_action::WorkflowSpec>("[]"), "invalid length 0, expected struct WorkflowSpec with 4 elements");
  EXPECT_EQ(record_error<loop_action::LoopSpec>(R"(["loop"])"), "invalid length 1, expected struct LoopSpec with 4 elements");
  EXPECT_EQ(record_error<n8n_action::N8nSpec>(R"(["n8n"])"), "invalid length 1, expected struct N8nSpec with 4 elements");
  EXPECT_EQ(record_error<agent_action::AgentSpec>("[]"), "invalid length 0, expected struct AgentSpec with 8 elements");
  EXPECT_EQ(record_error<loop_action::LoopSpec>(R"({"kind":"loop"})"), "missing field `template`");
  EXPECT_EQ(record_error<n8n_action::N8nSpec>(R"({"kind":"n8n"})"), "missing field `workflowId`");
  EXPECT_EQ(record_error<workflow_action::WorkflowSpec>(R"({"goal":"g"})"), "missing field `kind`");
  // One value more than the record's four is refused, not ignored.
  EXPECT_EQ(record_error<loop_action::LoopSpec>(R"(["loop","task",null,false,1])"),
            "invalid length 5, expected fewer elements in array");
  // Keys of other kinds are skipped.
  EXPECT_EQ(record_error<agent_action::AgentSpec>(R"({"kind":"agent","workflowId":"w","mode":"x"})"), "read");
  auto loop = json::from_value<loop_action::LoopSpec>(*json::parse(R"(["loop","task"])"));
  ASSERT_TRUE(loop);
  // The string "task" is only the second value, not the field of that name; the two fields left
  // out of the array stay unset.
  EXPECT_FALSE(loop->task);
  EXPECT_FALSE(loop->from_payload);
}

}  // namespace
