// The n8n event source's looks, over listings the test gives.
#include "automations/n8n_events/n8n_events.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

using namespace rez;

namespace {

// A text that does not parse becomes null, so a mistyped listing shows up as missing events rather
// than a crash.
json::Value events_parse(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// Seven entries go in and two events come out. The others drop out for their status, for having no
// id, or for not being an object.
TEST(N8nEvents, FailedExecutionsBecomeEvents) {
  n8n_events::N8nEvents source(
      [] {
        // The first id is a number and the second a text; both must end up as text in the event.
        return n8n::N8nResult<json::Value>(events_parse(R"({"executions":[
          {"id":57,"workflowId":"abc","workflowName":"Orders","status":"error","mode":"trigger",
           "startedAt":"s","stoppedAt":"t","error":{"node":"HTTP Request","message":"it failed"}},
          {"id":"58","workflowId":"abc","status":"crashed","error":{"node":{"name":"x"}}},
          {"id":"59","status":"canceled"},{"id":"60","status":"success"},{"id":"61","status":"waiting"},
          {"status":"error"},"not a record"]})"));
      },
      [] { return std::string("http://127.0.0.1:5999/"); });
  EXPECT_EQ(source.kind(), "event:n8n");
  EXPECT_EQ(source.source_name(), "n8n");
  EXPECT_EQ(source.poll_interval(), std::chrono::seconds(30));
  auto batch = source.poll({});
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->events.size(), 2u);
  const auto& first = batch->events[0];
  EXPECT_EQ(first.id, "57");
  EXPECT_EQ(first.names, (std::vector<std::string>{"abc", "Orders"}));
  // Compared as written text, so the order of the payload's members is pinned too. The base ends
  // in a slash, yet the page address has only one there.
  EXPECT_EQ(json::write(first.payload),
            R"({"workflowId":"abc","workflowName":"Orders","executionId":"57","status":"error","mode":"trigger",)"
            R"("startedAt":"s","stoppedAt":"t","node":"HTTP Request","message":"it failed",)"
            R"("url":"http://127.0.0.1:5999/workflow/abc/executions/57"})");
  EXPECT_TRUE(batch->events[1].payload.find("node")->is_null()) << "a node that is not a text";
  // Without a workflow name, the id is the only name to match by.
  EXPECT_EQ(batch->events[1].names, (std::vector<std::string>{"abc"}));
}

TEST(N8nEvents, LongMessagesAreCutAndFailedLooksSaySo) {
  const std::string long_message(3000, 'm');
  auto e = n8n_events::event_of("http://h", events_parse(R"({"id":"1","status":"error","error":{"message":")" +
                                                         long_message + R"("}})"));
  ASSERT_TRUE(e);
  // 3,000 characters come back as exactly 1,000, with no cut mark among them.
  EXPECT_EQ(e->payload.find("message")->as_string(), std::string(1000, 'm'));
  // The record has no workflow id, which leaves an empty segment between the two slashes.
  EXPECT_EQ(e->payload.find("url")->as_string(), "http://h/workflow//executions/1");
  EXPECT_EQ(n8n_events::look_failure(n8n::N8nError::not_connected("no key")), "REZ is not connected to n8n: no key");
  EXPECT_EQ(n8n_events::look_failure(n8n::N8nError::bad_status("busy", 503)), "n8n answered 503: busy");
  EXPECT_EQ(n8n_events::look_failure(n8n::N8nError::unreachable("refused")), "n8n is not answering: refused");
  // The listing always fails here, which shows that poll passes its error through look_failure.
  // The base is still needed, since poll asks for it first.
  n8n_events::N8nEvents away([] { return n8n::N8nResult<json::Value>(std::unexpected(n8n::N8nError::not_connected("x"))); },
                             [] { return std::string("http://h"); });
  auto failed = away.poll({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "REZ is not connected to n8n: x");
}

}  // namespace
