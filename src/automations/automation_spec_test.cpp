/*
 * Checks reading a document into an Automation and writing it back, without running `validate`.
 * Most cases start from one good document, change a single member through with_member and look at
 * the record or the error that parse returns. The expected messages are compared word for word, so
 * rewording an error in the JSON readers or reordering an enumeration's words breaks these tests.
 */
#include "automations/automation_spec.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"

namespace rez::automation_spec {
namespace {

// Values differ from the defaults where that matters: enabled is false, so a true seen later must
// come from the default. It has no remote, proposedBy or proposal, which shows that these may be
// missing.
constexpr std::string_view kGood =
    R"({"version":1,"id":"auto_abcdefgh","name":"N","scope":{"project":"p"},"enabled":false,)"
    R"("trigger":{"kind":"git","events":["push"],"branch":"*","paths":["src/**"]},)"
    R"("guard":{"concurrency":"skip","maxPerDay":20,"precheck":{"script":"s"}},)"
    R"("action":{"kind":"script","script":"custom:.:x"},"params":[{"name":"n","type":"text"}],"runner":"local",)"
    R"("createdBy":"owner","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";

// The good document with one member of one object replaced (or removed,
// with a null `with`).
json::Value with_member(std::string_view object, std::string_view key, std::optional<std::string_view> with) {
  // `object` is empty for the root or names a top-level object of the good document, because the
  // result of find is used without a check. `with` must be valid JSON. Passing nullopt erases the
  // member, whereas the text "null" keeps it with a null value; a key that is not there yet, such
  // as activeHours in guard, is added.
  json::Value doc = *json::parse(kGood);
  json::Value* o = object.empty() ? &doc : doc.get_object()->find(object);
  if (!with) o->as_object().erase(key);
  else o->as_object().set(std::string(key), *json::parse(*with));
  return doc;
}

TEST(AutomationSpec, TheDocumentReadsAsItsRecord) {
  auto good = parse(*json::parse(kGood));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(good) << problem_text(good.error().at(0));
  EXPECT_EQ(good->id, "auto_abcdefgh");
  EXPECT_EQ(good->scope.project, "p");
  EXPECT_EQ(trigger_kind(good->trigger), "git");
  EXPECT_EQ(std::get<GitTrigger>(good->trigger).paths, std::vector<std::string>{"src/**"});
  EXPECT_EQ(good->action.kind, "script");
  EXPECT_EQ(good->runner, Runner::Local);
  EXPECT_FALSE(good->enabled);
  EXPECT_EQ(good->guard.max_per_day, 20u);
  ASSERT_TRUE(good->guard.precheck);
  EXPECT_EQ(good->guard.precheck->script, "s");

  // A document that leaves out what has a default.
  json::Value bare = *json::parse(kGood);
  for (const char* k : {"guard", "enabled", "runner", "params"}) bare.as_object().erase(k);
  // The scope itself has no default and stays in the document; only its project may be null, which
  // reads as machine-wide.
  bare.as_object().set("scope", *json::parse(R"({"project":null})"));
  auto least = parse(bare);
  ASSERT_TRUE(least);
  EXPECT_TRUE(least->enabled);
  EXPECT_EQ(least->runner, Runner::Local);
  EXPECT_TRUE(least->params.empty());
  EXPECT_FALSE(least->scope.project);
  EXPECT_EQ(least->guard.concurrency, Concurrency::Skip);
  EXPECT_EQ(least->guard.cooldown_sec, 0u);
  EXPECT_FALSE(least->guard.max_per_day || least->guard.precheck || least->guard.active_hours ||
               least->guard.failure_streak);
  EXPECT_FALSE(least->guard.auto_pause);
  // A null member counts as absent.
  EXPECT_TRUE(parse(with_member("", "enabled", "null"))->enabled);
}

TEST(AutomationSpec, NestedRecordsKeepWhatTheyAreGiven) {
  // ManualTrigger has no fields, so the stray cron member is passed over instead of failing the
  // read.
  auto manual = parse(with_member("", "trigger", R"({"kind":"manual","cron":"* * * * *"})"));
  ASSERT_TRUE(manual);
  EXPECT_TRUE(std::holds_alternative<ManualTrigger>(manual->trigger));

  // The number 5 as default of a text parameter shows that reading does not compare the default
  // with the declared type.
  auto p = parse(with_member("", "params", R"([{"name":"n","type":"text","default":5}])"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->params.at(0).default_value);
  EXPECT_EQ(json::write(*p->params[0].default_value), "5");

  auto days = parse(with_member("guard", "activeHours", R"({"from":"09:00","to":"17:00","days":["mon",2,"fri"]})"));
  ASSERT_TRUE(days && days->guard.active_hours);
  // The days go back into a JSON array so that one comparison covers the order and the mix of
  // names and numbers.
  EXPECT_EQ(json::write(json::Value(json::Array(days->guard.active_hours->days.begin(),
                                                 days->guard.active_hours->days.end()))),
            R"(["mon",2,"fri"])");
  EXPECT_TRUE(parse(with_member("guard", "activeHours", R"({"from":"09:00","to":"17:00"})"))->guard.active_hours->days.empty());

  // The action keeps its settings in their order, unread; the kind's own
  // reader takes them from the object built again.
  auto n8n = parse(with_member("", "action", R"({"workflowId":"w1","kind":"n8n","mode":"webhook"})"));
  ASSERT_TRUE(n8n);
  EXPECT_EQ(n8n->action.kind, "n8n");
  EXPECT_EQ(json::write(json::Value(n8n->action.settings)), R"({"workflowId":"w1","mode":"webhook"})");
  EXPECT_EQ(json::write(n8n->action.object()), R"({"kind":"n8n","workflowId":"w1","mode":"webhook"})");
  // Nothing inside action.body is touched, nulls included.
  auto body = parse(with_member("", "action", R"({"kind":"n8n","workflowId":"w","body":{"a":null}})"));
  ASSERT_TRUE(body);
  EXPECT_EQ(json::write(*body->action.settings.find("body")), R"({"a":null})");
}

TEST(AutomationSpec, WhatDoesNotReadIsOneProblem) {
  // Each row changes one member and gives the text expected after the common prefix "not an
  // automation document: ". A nullopt in `with` stands for a removed member.
  struct Case {
    std::string_view object, key;
    std::optional<std::string_view> with;
    std::string want;
  } cases[] = {
      {"", "name", std::nullopt, "missing field `name`"},
      {"", "trigger", "7", "invalid type: integer `7`, expected internally tagged enum Trigger"},
      {"", "trigger", R"({"cron":"* * * * *"})", "missing field `kind`"},
      {"", "trigger", R"({"kind":"cron"})",
       "unknown variant `cron`, expected one of `manual`, `schedule`, `git`, `event`, `log`, `webhook`"},
      {"", "runner", "\"moon\"", "unknown variant `moon`, expected `local` or `cloud`"},
      {"", "params", R"([{"name":"n","type":"date"}])",
       "unknown variant `date`, expected one of `text`, `number`, `bool`, `choice`"},
      {"guard", "concurrency", "\"wait\"", "unknown variant `wait`, expected `skip` or `queue`"},
      {"", "action", R"({"script":"s"})", "missing field `kind`"},
      {"", "action", R"({"kind":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = parse(with_member(c.object, c.key, c.with));
    ASSERT_FALSE(read) << c.key;
    // Reading stops with a single problem and an empty path, even when the fault lies deeper, as
    // in the type of a parameter or the concurrency of the guard.
    ASSERT_EQ(read.error().size(), 1u);
    EXPECT_EQ(read.error()[0].path, "");
    EXPECT_EQ(read.error()[0].message, "not an automation document: " + c.want) << c.object << "." << c.key;
  }
}

TEST(AutomationSpec, TheRecordWritesBackToADocumentThatReadsTheSame) {
  auto a = parse(*json::parse(kGood));
  ASSERT_TRUE(a);
  const json::Value doc = to_value(*a);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_object()) keys.push_back(k);
  // The order is that of the record's table: the good document has guard before action and params,
  // yet it is written after both. proposedBy appears although it was never given, and proposal
  // does not.
  EXPECT_EQ(text::join(keys, ","),
            "version,id,name,scope,enabled,trigger,params,action,guard,runner,createdBy,proposedBy,createdAt,updatedAt");
  EXPECT_EQ(json::write(*doc.find("action")), R"({"kind":"script","script":"custom:.:x"})");
  // GitTrigger's own table has no `kind` field, so this one comes from the tagged codec on
  // writing.
  EXPECT_EQ(json::write(*doc.find("trigger")->find("kind")), R"("git")");
  // The written form differs from the input in order and in the added proposedBy, so the round
  // trip is judged from here on: a second read and write must give exactly the same text.
  auto again = parse(doc);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::write(to_value(*again)), json::write(doc));
  // With a proposal link it is written too.
  json::Value linked = *json::parse(kGood);
  // answeredBy and decision are left out to show that a link reads without them.
  linked.as_object().set("proposal", *json::parse(R"({"question":"q1","answer":"enable","answeredAt":"t"})"));
  auto l = parse(linked);
  ASSERT_TRUE(l && l->proposal);
  EXPECT_EQ(l->proposal->question, "q1");
  EXPECT_FALSE(l->proposal->answered_by);
  EXPECT_TRUE(to_value(*l).find("proposal"));
}

}  // namespace
}  // namespace rez::automation_spec
