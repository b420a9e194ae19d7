#include "automations/automation_spec.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::automation_spec {
namespace {

constexpr std::string_view kGood =
    R"({"version":1,"id":"auto_abcdefgh","name":"N","scope":{"project":"p"},"enabled":false,)"
    R"("trigger":{"kind":"git","events":["push"],"branch":"*","paths":["src/**"]},)"
    R"("guard":{"concurrency":"skip","maxPerDay":20,"precheck":{"script":"s"}},)"
    R"("action":{"kind":"script","script":"custom:.:x"},"params":[{"name":"n","type":"text"}],"runner":"local",)"
    R"("createdBy":"owner","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";

// The good document with one member of one object replaced (or removed,
// with a null `with`).
json::Value with_member(std::string_view object, std::string_view key, std::optional<std::string_view> with) {
  json::Value doc = *json::parse(kGood);
  json::Value* o = object.empty() ? &doc : doc.get_object()->find(object);
  if (!with) o->as_object().erase(key);
  else o->as_object().set(std::string(key), *json::parse(*with));
  return doc;
}

TEST(AutomationSpec, EachMemberThatDoesNotFitIsOneProblem) {
  auto good = parse(*json::parse(kGood));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->id, "auto_abcdefgh");
  EXPECT_EQ(good->project, "p");
  EXPECT_EQ(good->trigger_kind, "git");
  EXPECT_EQ(good->action_kind, "script");
  EXPECT_EQ(good->runner, "local");
  EXPECT_FALSE(good->enabled);
  // A document that does not say is switched on.
  auto unsaid = parse(with_member("", "enabled", std::nullopt));
  ASSERT_TRUE(unsaid);
  EXPECT_TRUE(unsaid->enabled);

  struct Case {
    std::string_view object, key;
    std::optional<std::string_view> with;
    std::string want;  // every problem, joined by " | "
  } cases[] = {
      {"", "name", std::nullopt, "missing field `name`"},
      {"", "createdBy", std::nullopt, "missing field `createdBy`"},
      {"", "enabled", "\"no\"", "enabled: invalid type: string \"no\", expected a boolean"},
      {"", "version", "2", "version: this build reads version 1, got 2"},
      {"", "version", "-1", "version: invalid type: number -1, expected a non-negative integer"},
      {"", "runner", "\"moon\"", "runner: unknown variant `moon`, expected one of local, cloud"},
      {"", "scope", "{}", "scope: missing field `project`"},
      {"", "scope", R"({"project":null})", ""},
      {"", "trigger", R"({"kind":"cron"})",
       "trigger.kind: unknown variant `cron`, expected one of manual, schedule, git, event, log, webhook"},
      {"", "trigger", R"({"cron":"* * * * *"})", "trigger: missing field `kind`"},
      {"trigger", "events", R"(["push",1])", "trigger.events: invalid type: a sequence, expected a sequence of strings"},
      {"", "trigger", R"({"kind":"schedule","missed":"later"})",
       "trigger.missed: unknown variant `later`, expected one of run_once, skip"},
      {"", "action", R"({"kind":"loop"})", "action: missing field `template`"},
      {"", "action", R"({"kind":"n8n","workflowId":"w","mode":"run"})",
       "action.mode: unknown variant `run`, expected one of editor, webhook, activate, deactivate"},
      {"", "action", R"({"kind":7})", "action.kind: invalid type: number 7, expected a string"},
      {"guard", "maxPerDay", "1.5", "guard.maxPerDay: invalid type: number 1.5, expected a non-negative integer"},
      {"guard", "precheck", R"({"script":3})", "guard.precheck.script: invalid type: number 3, expected a string"},
      {"", "params", R"([{"name":"n","type":"date"},"x"])",
       "params[0].type: unknown variant `date`, expected one of text, number, bool, choice | params[1]: invalid "
       "type: string \"x\", expected a map"},
      // Members this reader does not know stay as they are.
      {"", "note", "null", ""},
  };
  for (const auto& c : cases) {
    auto read = parse(with_member(c.object, c.key, c.with));
    std::string got;
    if (!read)
      for (const auto& p : read.error()) got += (got.empty() ? "" : " | ") + problem_text(p);
    EXPECT_EQ(got, c.want) << c.object << "." << c.key;
  }
  EXPECT_EQ(problem_text(parse(json::Value(json::Array{})).error().at(0)), "invalid type: a sequence, expected a map");
}

}  // namespace
}  // namespace rez::automation_spec
